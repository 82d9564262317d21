// Uploads of transfer files over real sockets: the signed single PUT, the
// multipart road (parts joined in order, every part checked) and the signed
// download address, with each refusal of another user's folder, upload or
// object, and of expired or misdirected signed addresses.

#include "test_transfers_fixture.h"

#include "raw_connection.h"

#include "storage/storage_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Fixture for multipart uploads on top of TransfersTest. Each helper sends its request with the
// token of the account it is given, so a test checks ownership refusals by passing a different
// account to the same upload.
class TransferUploads : public TransfersTest {
protected:
    // What multipart-init answered for one upload. `parts` starts empty and the helpers never fill
    // it: each test builds its own completion list.
    struct Multipart {
        std::string uploadId;
        std::string objectKey;
        std::int64_t partSize = 0;
        json parts = json::array();
    };

    // Opens an upload with the MIME type fixed to video/mp4 and kind "file". A refused init only
    // records a failure here: fields missing from the answer fall back to empty strings and a part
    // size of 0, so the calls that follow fail on their own.
    Multipart init(const Account &a, const std::string &name, std::int64_t size)
    {
        const auto r = call("multipart-init", {{"filename", name}, {"mime_type", "video/mp4"}, {"size_bytes", size}, {"kind", "file"}}, a.token);
        EXPECT_EQ(r.status, 200) << r.body;
        return {r.json().value("upload_id", ""), r.json().value("object_key", ""), r.json().value("part_size", std::int64_t(0)), json::array()};
    }

    // Returns the whole answer, not just the address, so tests can check refusals by status and
    // error text.
    HttpResult sign(const Account &a, const Multipart &m, std::int64_t part)
    {
        return call("multipart-sign-part", {{"object_key", m.objectKey}, {"upload_id", m.uploadId}, {"part_number", part}}, a.token);
    }

    // Uploads part `n` (1-based) of `content`; answers its ETag.
    std::string uploadPart(const Account &a, const Multipart &m, const std::string &content, std::int64_t n)
    {
        const auto s = sign(a, m, n);
        EXPECT_EQ(s.status, 200) << s.body;
        // Parts are numbered from 1, so part n starts at (n - 1) part sizes. With the 4 MiB part
        // size, part 3 starts at 8 MiB.
        const auto from = static_cast<std::size_t>((n - 1) * m.partSize);
        // `substr` stops at the end of `content`, so the last part goes out short. In the ten-part
        // test, part 10 carries only 123457 bytes.
        const auto r = put(s.json()["url"].get<std::string>(), content.substr(from, static_cast<std::size_t>(m.partSize)));
        EXPECT_EQ(r.status, 200) << r.body;
        // This ETag is what a completion list must name for the part. It changes whenever the part
        // is sent again.
        return r.header("etag");
    }

    // Sends the list exactly as given, with no sorting or checks. This lets tests pass lists that
    // are out of order, duplicated or malformed.
    HttpResult complete(const Account &a, const Multipart &m, const json &parts)
    {
        return call("multipart-complete", {{"object_key", m.objectKey}, {"upload_id", m.uploadId}, {"parts", parts}}, a.token);
    }

    // The file a multipart upload's parts are written into.
    std::filesystem::path assemblyFile(const Multipart &m)
    {
        // The upload's own entry in multipart-parts is looked up by upload id alone. If there is
        // no entry, an empty path comes back, which tests check with `empty()`.
        const auto o = backend.server().storage().object("multipart-parts", m.uploadId);
        return o ? o->file : std::filesystem::path();
    }

    // Takes the bucket-prefixed key ("velmora/..."), asks for a 900-second address and fetches its
    // bytes. The address is passed through `local()` before the GET.
    std::string download(const Account &a, const std::string &storedKey)
    {
        const auto r = call("download-url", {{"object_key", storedKey}, {"ttl_seconds", 900}}, a.token);
        EXPECT_EQ(r.status, 200) << r.body;
        const auto body = backend.http().get(local(r.json()["url"].get<std::string>()));
        EXPECT_EQ(body.status, 200);
        return body.body;
    }
};

TEST_F(TransferUploads, SinglePutStoresTheBytesUnderTheCallersFolder)
{
    // 3 MiB plus 17 bytes, so the size is not a whole number of MiB.
    const auto bytes = pattern(3 * 1024 * 1024 + 17);
    // The key lies in the caller's own uploads/<uid>/ folder. The refusals test shows that other
    // folders answer 403.
    const auto key = "uploads/" + alice.uid + "/1700000000000/My_Photo_1.JPG";
    const auto r = call("signed-url", {{"key", key}, {"contentType", "image/jpeg"}}, alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["upload"]["key"], key);
    const auto signedUrl = r.json()["signed_url"].get<std::string>();
    ASSERT_EQ(put(signedUrl, bytes, "image/jpeg").status, 200);

    // The object sits in the velmora bucket under the bare key. The transfer and the download
    // below use the "velmora/"-prefixed form of the same key.
    const auto stored = backend.server().storage().object("velmora", key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->owner, alice.uid);
    EXPECT_EQ(stored->size, bytes.size());
    // The address takes one PUT: a second one may not replace the object.
    EXPECT_NE(put(signedUrl, "other bytes").status, 200);
    // A new address for a key that is taken is refused up front.
    EXPECT_EQ(call("signed-url", {{"key", key}}, alice.token).status, 409);

    // download-url only serves objects that belong to one of the caller's transfers, so the
    // transfer must exist before `download()` is called.
    const auto id = createTransfer(alice, {alice.devices[1].id}, "file", "velmora/" + key, "My Photo (1).JPG");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(download(alice, "velmora/" + key), bytes);
}

TEST_F(TransferUploads, SignedUrlRefusals)
{
    // Each case gives the request body, the token and the expected status. Another folder answers
    // 403, a malformed key 400, and a missing or anonymous credential 401.
    const std::vector<Refusal> cases = {
        {"another user's folder", {{"key", "uploads/" + bob.uid + "/1/a.txt"}}, alice.token, 403},
        {"outside the upload folders", {{"key", "velmora/a.txt"}}, alice.token, 403},
        {"a dot segment", {{"key", "uploads/" + alice.uid + "/../" + bob.uid + "/a.txt"}}, alice.token, 400},
        {"the folder alone", {{"key", "uploads/" + alice.uid + "/"}}, alice.token, 400},
        {"no key", json::object(), alice.token, 400},
        {"a key that is not a text", {{"key", 7}}, alice.token, 400},
        {"no session", {{"key", "uploads/" + alice.uid + "/1/a.txt"}}, "", 401},
        {"the anonymous key", {{"key", "uploads/" + alice.uid + "/1/a.txt"}}, backend.anonKey(), 401},
    };
    for (const auto &c : cases) {
        const auto r = call("signed-url", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // The error text is checked only when a token was sent. Without one, only the status is
        // checked.
        if (!c.token.empty())
            EXPECT_TRUE(r.json()["error"].is_string()) << c.what << ": " << r.body;
    }
    // A GET is not how the functions are called.
    const auto get = backend.http().request("GET", "/functions/v1/signed-url", {}, {{"Authorization", "Bearer " + alice.token}});
    // Calling a function with GET answers 405, and the body still carries a JSON error.
    EXPECT_EQ(get.status, 405);
    EXPECT_TRUE(get.json()["error"].is_string());
}

TEST_F(TransferUploads, SignedAddressesAcceptOnlyTheirObjectAndExpire)
{
    const auto key = "uploads/" + alice.uid + "/5/a.txt";
    // One address for a/b: the test reuses its token for another object below.
    const auto signedUrl = call("signed-url", {{"key", key}}, alice.token).json()["signed_url"].get<std::string>();
    // The same token aimed at another object of the same folder.
    auto elsewhere = signedUrl;
    // Only the object name changes and the token is kept. 8 is the length of "/5/a.txt".
    elsewhere.replace(elsewhere.find("/5/a.txt"), 8, "/5/b.txt");
    EXPECT_NE(put(elsewhere, "x").status, 200);
    // The refused PUT leaves no object behind.
    EXPECT_FALSE(backend.server().storage().object("velmora", "uploads/" + alice.uid + "/5/b.txt"));

    // Download addresses expire after the lifetime asked for.
    const auto stored = uploadSingle(alice, "c.txt", "content");
    // This transfer is what makes download-url hand out an address for `stored`.
    createTransfer(alice, {alice.devices[1].id}, "file", stored, "c.txt");
    const auto r = call("download-url", {{"object_key", stored}, {"ttl_seconds", 60}}, alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto path = local(r.json()["url"].get<std::string>());
    EXPECT_EQ(backend.http().get(path).body, "content");
    // The address was asked for with a 60-second lifetime, so 61 seconds puts the clock one second
    // past it.
    backend.advanceClock(std::chrono::seconds(61));
    EXPECT_NE(backend.http().get(path).status, 200);

    // The clock already stands 61 seconds on. Moving it by a whole upload-address lifetime more
    // takes the first signed PUT address past its lifetime too.
    backend.advanceClock(std::chrono::seconds(backend.server().options().signedUploadUrlLifetime));
    const auto late = put(signedUrl, "late");
    EXPECT_NE(late.status, 200);
    // The refusal names the cause as "jwt expired", and no object is created under the key.
    EXPECT_NE(late.body.find("jwt expired"), std::string::npos) << late.body;
    EXPECT_FALSE(backend.server().storage().object("velmora", key));
}

TEST_F(TransferUploads, MultipartJoinsPartsInPartOrderByteExact)
{
    // Ten parts of 4 MiB, the last one short; uploaded out of order.
    const auto content = pattern(9 * kPartSize + 123457, 7);
    auto m = init(alice, "Holiday film (final).mp4", static_cast<std::int64_t>(content.size()));
    // 9 whole parts plus 123457 bytes gives ten parts, the tenth one short.
    ASSERT_EQ(m.partSize, kPartSize);
    EXPECT_EQ(m.objectKey.rfind("uploads/" + alice.uid + "/", 0), 0u) << m.objectKey;
    // The server sets the stored file name. As the expected value shows, "Holiday film
    // (final).mp4" turns into "Holiday_film_final_.mp4", with each run of spaces and parentheses
    // becoming one underscore.
    EXPECT_EQ(m.objectKey.substr(m.objectKey.rfind('/') + 1), "Holiday_film_final_.mp4");

    // The completion list names the parts in the order they were uploaded,
    // not by number: the join must follow the part numbers, not the list.
    json parts = json::array();
    // Upload order differs from part order, and the list follows the upload order, so a join in
    // list order would give different bytes.
    for (int n : {10, 3, 1, 7, 2, 9, 4, 8, 6, 5}) {
        const auto etag = uploadPart(alice, m, content, n);
        // The tag comes back quoted.
        EXPECT_EQ(etag.front(), '"');
        parts.push_back({{"PartNumber", n}, {"ETag", etag}});
    }
    const auto r = complete(alice, m, parts);
    ASSERT_EQ(r.status, 200) << r.body;

    const auto stored = backend.server().storage().object("velmora", m.objectKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, content.size());
    EXPECT_EQ(stored->mimetype, "video/mp4");
    // The parts are gone once joined, and the upload is closed.
    for (int n = 1; n <= 10; ++n)
        EXPECT_FALSE(backend.server().storage().object("multipart-parts", m.uploadId + "/" + std::to_string(n)));
    // A completed upload is closed: signing for it answers 404, the same as for an unknown upload
    // id.
    EXPECT_EQ(sign(alice, m, 1).status, 404);

    createTransfer(alice, {alice.devices[1].id}, "file", "velmora/" + m.objectKey, "Holiday film (final).mp4");
    const auto back = download(alice, "velmora/" + m.objectKey);
    ASSERT_EQ(back.size(), content.size());
    // `EXPECT_TRUE` with `==` is used rather than `EXPECT_EQ`, which would print both strings of
    // some 40 MiB on failure.
    EXPECT_TRUE(back == content) << "joined object differs from the source";
}

TEST_F(TransferUploads, PartsSentAtOnceOnTheirOwnConnectionsLandInPlace)
{
    // Six parts, each on a connection of its own, all under way together:
    // their writes into the one upload file take turns and none lands on
    // another's bytes.
    const auto content = pattern(5 * kPartSize + 4099, 11);
    auto m = init(alice, "together.bin", static_cast<std::int64_t>(content.size()));
    std::vector<std::string> urls;
    // All addresses are signed on the test thread first, so only the PUTs overlap. An ASSERT
    // inside a sender thread could not end the test.
    for (int n = 1; n <= 6; ++n) {
        const auto s = sign(alice, m, n);
        ASSERT_EQ(s.status, 200) << s.body;
        urls.push_back(s.json()["url"].get<std::string>());
    }
    // Sized before the threads start. Each thread writes only its own slot, so the vector needs no
    // lock.
    std::vector<HttpResult> answers(urls.size());
    {
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < urls.size(); ++i)
            senders.emplace_back([&, i] { answers[i] = put(urls[i], content.substr(i * kPartSize, kPartSize)); });
        for (auto &t : senders)
            t.join();
    }
    json parts = json::array();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].status, 200) << "part " << i + 1 << ": " << answers[i].body;
        // Part numbers are i + 1 to match the slices sent above.
        parts.push_back({{"PartNumber", i + 1}, {"ETag", answers[i].header("etag")}});
    }
    // Before completion, the single assembly file already has the whole size, because each part
    // was written at its own offset.
    EXPECT_EQ(std::filesystem::file_size(assemblyFile(m)), content.size());
    const auto r = complete(alice, m, parts);
    ASSERT_EQ(r.status, 200) << r.body;
    createTransfer(alice, {alice.devices[1].id}, "file", "velmora/" + m.objectKey, "together.bin");
    EXPECT_TRUE(download(alice, "velmora/" + m.objectKey) == content) << "joined object differs from the source";
}

TEST_F(TransferUploads, MultipartCompletionChecksEveryPart)
{
    // 2 parts plus 10 bytes gives three parts, the third one 10 bytes long.
    const auto content = pattern(2 * kPartSize + 10, 3);
    auto m = init(alice, "big.bin", static_cast<std::int64_t>(content.size()));
    const auto e1 = uploadPart(alice, m, content, 1);
    // Part 2 is not sent yet, so none of the lists below can describe a complete upload.
    const auto e3 = uploadPart(alice, m, content, 3);
    const json p1{{"PartNumber", 1}, {"ETag", e1}}, p3{{"PartNumber", 3}, {"ETag", e3}};

    struct Case {
        const char *what;
        json parts;
    };
    // Each case must answer 400 with a text error. After the loop, the test checks that no object
    // was stored.
    const std::vector<Case> cases = {
        {"part 2 not listed", json::array({p1, p3})},
        {"part 2 listed but never uploaded", json::array({p1, {{"PartNumber", 2}, {"ETag", e1}}, p3})},
        {"a part listed twice", json::array({p1, p1, p3})},
        {"a part beyond the file", json::array({p1, p3, {{"PartNumber", 4}, {"ETag", e1}}})},
        {"an entry without ETag", json::array({p1, {{"PartNumber", 2}}, p3})},
        {"parts not a list", json("1,2,3")},
    };
    for (const auto &c : cases) {
        const auto r = complete(alice, m, c.parts);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_TRUE(r.json()["error"].is_string()) << c.what;
    }
    // The refusal for a missing part names it as "Part 2".
    EXPECT_NE(complete(alice, m, json::array({p1, p3})).json()["error"].get<std::string>().find("Part 2"), std::string::npos);
    EXPECT_FALSE(backend.server().storage().object("velmora", m.objectKey));

    // A stale tag (the part was sent again since) is refused too.
    const auto e2 = uploadPart(alice, m, content, 2);
    // Sending part 2 again gives a new tag, and e2 stops matching the bytes held.
    const auto e2again = uploadPart(alice, m, content, 2);
    EXPECT_NE(e2, e2again);
    EXPECT_EQ(complete(alice, m, json::array({p1, {{"PartNumber", 2}, {"ETag", e2}}, p3})).status, 400);
    // A part of the wrong length is refused.
    const auto shortTag = put(sign(alice, m, 3).json()["url"].get<std::string>(), "short").header("etag");
    EXPECT_EQ(complete(alice, m, json::array({p1, {{"PartNumber", 2}, {"ETag", e2again}}, {{"PartNumber", 3}, {"ETag", shortTag}}})).status, 400);

    // Part 3 is sent whole again, so the final list carries its latest tag rather than the short
    // one.
    const auto e3again = uploadPart(alice, m, content, 3);
    const auto ok = complete(alice, m, json::array({p1, {{"PartNumber", 2}, {"ETag", e2again}}, {{"PartNumber", 3}, {"ETag", e3again}}}));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(backend.server().storage().object("velmora", m.objectKey)->size, content.size());
}

TEST_F(TransferUploads, MultipartUploadsBelongToTheirOpener)
{
    // One byte over one part, so there are two parts.
    const auto content = pattern(kPartSize + 1);
    auto m = init(alice, "a.bin", static_cast<std::int64_t>(content.size()));
    const auto e1 = uploadPart(alice, m, content, 1);
    const auto e2 = uploadPart(alice, m, content, 2);
    const json parts = json::array({{{"PartNumber", 1}, {"ETag", e1}}, {{"PartNumber", 2}, {"ETag", e2}}});

    // Bob holds a valid session, but the upload is alice's: both signing and completion answer
    // 403.
    EXPECT_EQ(sign(bob, m, 1).status, 403);
    EXPECT_EQ(complete(bob, m, parts).status, 403);
    auto otherKey = m;
    otherKey.objectKey = "uploads/" + alice.uid + "/elsewhere.bin";
    // The right upload id paired with another key in alice's own folder answers 400, not 403.
    EXPECT_EQ(sign(alice, otherKey, 1).status, 400);
    EXPECT_EQ(complete(alice, otherKey, parts).status, 400);
    auto unknown = m;
    unknown.uploadId = randomUuid();
    EXPECT_EQ(sign(alice, unknown, 1).status, 404);
    // 0 and -1 lie below the first part, and 3 lies past the last of two parts.
    for (std::int64_t bad : {0, 3, -1})
        EXPECT_EQ(sign(alice, m, bad).status, 400) << bad;
    // A negative size, a size sent as text and a missing session are each refused before any
    // upload opens.
    EXPECT_EQ(call("multipart-init", {{"filename", "a"}, {"size_bytes", -5}}, alice.token).status, 400);
    EXPECT_EQ(call("multipart-init", {{"filename", "a"}, {"size_bytes", "10"}}, alice.token).status, 400);
    EXPECT_EQ(call("multipart-init", {{"filename", "a"}, {"size_bytes", 10}}, "").status, 401);
    // Parts are reachable only through their signed addresses.
    auto h = backend.headers(bob.token);
    // Even with a session, writing straight into the parts bucket is refused. Bytes reach it only
    // through signed addresses.
    EXPECT_NE(backend.http().request("POST", "/storage/v1/object/multipart-parts/" + m.uploadId + "/1", "x", h).status, 200);

    // None of the refusals above disturbed the upload, and it still completes.
    ASSERT_EQ(complete(alice, m, parts).status, 200);
}

TEST_F(TransferUploads, InitTakesEverySizeThatFitsTheMostPartsAndRefusesTheRest)
{
    constexpr std::int64_t kMostParts = 10000;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // A negative `parts` marks a size that must be refused. 0 is the empty file, which is accepted
    // with no parts.
    struct Case {
        json size;
        std::int64_t parts;   // 0 when refused
    };
    // The part count rounds up: part size + 1 needs 2 parts. 10000 × part size fits exactly, and
    // one byte more would need 10001 parts. 1 << 63 does not fit a signed 64-bit number at all.
    const std::vector<Case> cases = {
        {0, 0},
        {1, 1},
        {kPartSize, 1},
        {kPartSize + 1, 2},
        {kPartSize * kMostParts, kMostParts},
        {kPartSize * kMostParts + 1, -1},
        {std::int64_t(1) << 62, -1},
        {kLargest - kPartSize + 2, -1},   // the first size whose rounding up passes the largest number
        {kLargest, -1},
        {std::uint64_t(1) << 63, -1},
        {-1, -1},
        {kLargest * -1 - 1, -1},
    };
    for (const auto &c : cases) {
        // Every failure in the pass is tagged with the size being tried.
        SCOPED_TRACE(c.size.dump());
        const auto r = call("multipart-init", {{"filename", "edge.bin"}, {"size_bytes", c.size}}, alice.token);
        if (c.parts < 0) {
            EXPECT_EQ(r.status, 400) << r.body;
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        // The part size is taken as kPartSize rather than read from the answer; the test above
        // checks that the two agree.
        const Multipart m{r.json()["upload_id"].get<std::string>(), r.json()["object_key"].get<std::string>(), kPartSize, json::array()};
        // Every part from the first to the last can be signed, and no other.
        if (c.parts > 0) {
            EXPECT_EQ(sign(alice, m, 1).status, 200);
            EXPECT_EQ(sign(alice, m, c.parts).status, 200);
        }
        // For the empty file the part past the end is part 1, and the message reads "between 1 and
        // 0".
        const auto past = sign(alice, m, c.parts + 1);
        EXPECT_EQ(past.status, 400);
        EXPECT_EQ(past.json().value("error", ""), "part_number must lie between 1 and " + std::to_string(c.parts)) << past.body;
    }
}

TEST_F(TransferUploads, InitAnswersTheServerSettings)
{
    // A name of "..." and a null MIME type are accepted. As the check below shows, the key's last
    // segment for this name is "file".
    const auto r = call("multipart-init", {{"filename", "..."}, {"mime_type", nullptr}, {"size_bytes", 0}, {"kind", "file"}}, alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["part_size"], kPartSize);
    // The init answer also carries how many parts a client may send at once.
    EXPECT_EQ(r.json()["max_concurrency"], 3);
    EXPECT_EQ(r.json()["object_key"].get<std::string>().substr(r.json()["object_key"].get<std::string>().rfind('/') + 1), "file");
    // An empty file has no parts: completion with none stores an empty object.
    const auto done = call("multipart-complete", {{"object_key", r.json()["object_key"]}, {"upload_id", r.json()["upload_id"]}, {"parts", json::array()}}, alice.token);
    ASSERT_EQ(done.status, 200) << done.body;
    // The empty completion list stores an object of size 0.
    EXPECT_EQ(backend.server().storage().object("velmora", r.json()["object_key"])->size, 0u);
}

TEST_F(TransferUploads, DownloadUrlOnlyForObjectsOfTheCallersTransfers)
{
    const auto sent = uploadSingle(alice, "sent.txt", "in a transfer");
    const auto loose = uploadSingle(alice, "loose.txt", "in no transfer");
    // Only `sent` goes into a transfer; `loose` stays outside every transfer.
    createTransfer(alice, {alice.devices[2].id}, "file", sent, "sent.txt");

    EXPECT_EQ(download(alice, sent), "in a transfer");
    // The forms the client may send: stored key, leading slash, bare key.
    const auto bare = sent.substr(std::string("velmora/").size());
    for (const auto &form : {"/" + bare, bare})
        EXPECT_EQ(call("download-url", {{"object_key", form}}, alice.token).status, 200) << form;

    EXPECT_EQ(call("download-url", {{"object_key", sent}}, bob.token).status, 403);
    // Alice's own object that is in no transfer is still refused with 403.
    EXPECT_EQ(call("download-url", {{"object_key", loose}}, alice.token).status, 403);
    // A lifetime of 0 is refused with 400.
    EXPECT_EQ(call("download-url", {{"object_key", sent}, {"ttl_seconds", 0}}, alice.token).status, 400);
    EXPECT_EQ(call("download-url", {{"object_key", sent}}, "").status, 401);
    const auto noKey = call("download-url", json::object(), alice.token);
    EXPECT_EQ(noKey.status, 400);
    EXPECT_TRUE(noKey.json()["error"].is_string());
    // Bob cannot read alice's object straight from the storage either.
    EXPECT_NE(backend.http().get("/storage/v1/object/authenticated/velmora/" + bare, backend.headers(bob.token)).status, 200);

    // Past the transfer's history days its files are no longer handed out.
    backend.advanceClock(std::chrono::hours(24 * backend.server().options().transferHistoryDays) + std::chrono::seconds(1));
    // The clock jump takes the old session past its lifetime, so alice signs in again. The 404
    // that follows comes from the transfer's age, not from a stale token.
    alice.token = backend.signIn(alice.session["user"]["email"].get<std::string>())["access_token"].get<std::string>();
    const auto expired = call("download-url", {{"object_key", sent}}, alice.token);
    // Past the history days the answer is 404, not the 403 given for objects of another user.
    EXPECT_EQ(expired.status, 404) << expired.body;
    EXPECT_TRUE(expired.json()["error"].is_string());
}

TEST_F(TransferUploads, APartBeingSentHoldsTheUploadAndACutPartCountsAsNotSent)
{
    // Three parts, the last one 100 bytes long.
    const auto content = pattern(2 * kPartSize + 100, 5);
    auto m = init(alice, "cut.bin", static_cast<std::int64_t>(content.size()));
    const auto e1 = uploadPart(alice, m, content, 1);
    const auto e2 = uploadPart(alice, m, content, 2);
    const auto e3 = uploadPart(alice, m, content, 3);
    // Key of part 2's entry in the parts bucket.
    const auto partTwo = m.uploadId + "/2";

    // Part 2 again, other bytes, and only half of them before the sender
    // goes away: they land where part 2's bytes were.
    const auto url = local(sign(alice, m, 2).json()["url"].get<std::string>());
    {
        // The headers promise a whole part, but only half the body is sent, and the connection
        // stays open with the request unfinished.
        RawConnection raw(backend);
        raw.send("PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                 + std::to_string(kPartSize) + "\r\n\r\n" + std::string(kPartSize / 2, 'x'));
        // Part 2's old entry disappears once the server starts taking the new body. This wait
        // makes sure the checks below run while the upload is busy.
        ASSERT_TRUE(eventually([&] { return !backend.server().storage().object("multipart-parts", partTwo); }));
        // While it arrives the upload cannot be completed, nor the part sent twice.
        const auto early = complete(alice, m, json::array({{{"PartNumber", 1}, {"ETag", e1}}, {{"PartNumber", 2}, {"ETag", e2}}, {{"PartNumber", 3}, {"ETag", e3}}}));
        // While a part is still arriving, completion answers 409.
        EXPECT_EQ(early.status, 409) << early.body;
        const auto twice = put(sign(alice, m, 2).json()["url"].get<std::string>(), content.substr(kPartSize, kPartSize));
        // Only the status code carried in the body is checked here, not the HTTP status.
        EXPECT_EQ(twice.json().value("statusCode", ""), "409") << twice.body;
        // Closing here cuts part 2 short before the test leaves the block.
        raw.close();
    }
    // The earlier tag no longer stands for part 2's bytes.
    HttpResult stale;
    // Completion is tried again until it stops answering 409, which shows the cut part has been
    // given up.
    ASSERT_TRUE(eventually([&] {
        stale = complete(alice, m, json::array({{{"PartNumber", 1}, {"ETag", e1}}, {{"PartNumber", 2}, {"ETag", e2}}, {{"PartNumber", 3}, {"ETag", e3}}}));
        return stale.status != 409;
    }));
    // The old tag no longer describes part 2's bytes, so completion answers 400 and names Part 2.
    EXPECT_EQ(stale.status, 400) << stale.body;
    EXPECT_NE(stale.body.find("Part 2"), std::string::npos) << stale.body;

    // Only a whole part 2 sent again gives a tag that completion accepts.
    const auto again = uploadPart(alice, m, content, 2);
    const auto ok = complete(alice, m, json::array({{{"PartNumber", 1}, {"ETag", e1}}, {{"PartNumber", 2}, {"ETag", again}}, {{"PartNumber", 3}, {"ETag", e3}}}));
    ASSERT_EQ(ok.status, 200) << ok.body;
    createTransfer(alice, {alice.devices[1].id}, "file", "velmora/" + m.objectKey, "cut.bin");
    EXPECT_TRUE(download(alice, "velmora/" + m.objectKey) == content) << "joined object differs from the source";
}

TEST_F(TransferUploads, APartOfTheWrongLengthIsRefusedBeforeItsBytesLand)
{
    const auto content = pattern(2 * kPartSize, 9);
    auto m = init(alice, "exact.bin", static_cast<std::int64_t>(content.size()));
    const auto e1 = uploadPart(alice, m, content, 1);
    const auto e2 = uploadPart(alice, m, content, 2);
    // Longer than part 1: its tail would run over the start of part 2.
    for (const auto &body : {std::string(kPartSize + 10, 'y'), std::string(10, 'y')}) {
        // Both a longer and a shorter body for part 1 are refused with 400 at the PUT itself. The
        // earlier tags still complete below.
        const auto r = put(sign(alice, m, 1).json()["url"].get<std::string>(), body);
        EXPECT_EQ(r.status, 400) << body.size() << ": " << r.body;
    }
    // This address is signed before completion and used only after it.
    const auto late = sign(alice, m, 1).json()["url"].get<std::string>();
    const auto ok = complete(alice, m, json::array({{{"PartNumber", 1}, {"ETag", e1}}, {{"PartNumber", 2}, {"ETag", e2}}}));
    ASSERT_EQ(ok.status, 200) << ok.body;
    createTransfer(alice, {alice.devices[1].id}, "file", "velmora/" + m.objectKey, "exact.bin");
    EXPECT_TRUE(download(alice, "velmora/" + m.objectKey) == content) << "joined object differs from the source";
    // A part sent after completion, on an address signed before it, has
    // nowhere to go: the stored object keeps its bytes.
    EXPECT_NE(put(late, std::string(kPartSize, 'z')).status, 200);
    // The late PUT left no part entry behind.
    EXPECT_FALSE(backend.server().storage().object("multipart-parts", m.uploadId + "/1"));
    EXPECT_TRUE(download(alice, "velmora/" + m.objectKey) == content) << "a late part changed the stored object";
}

TEST_F(TransferUploads, AnOpenUploadsBytesGoWithTheAccount)
{
    const auto content = pattern(kPartSize + 1, 4);
    auto m = init(alice, "open.bin", static_cast<std::int64_t>(content.size()));
    // One part sent is enough for the assembly file to exist.
    uploadPart(alice, m, content, 1);
    const auto file = assemblyFile(m);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(std::filesystem::exists(file));
    // Deleting the account removes the open upload's assembly file.
    const auto r = call("delete-account", {{"password", "correct-horse-1"}, {"confirmation", "DELETE"}}, alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TransferUploads, AnUploadLeftUnfinishedGoesWithItsPartsOnceItsLifetimeIsOver)
{
    const auto content = pattern(2 * kPartSize, 5);
    const auto size = static_cast<std::int64_t>(content.size());
    auto stale = init(alice, "stale.bin", size);
    uploadPart(alice, stale, content, 1);
    const auto staleFile = assemblyFile(stale);
    ASSERT_TRUE(std::filesystem::exists(staleFile));
    // How long an unfinished upload is kept after it was opened.
    const auto lifetime = std::chrono::seconds(backend.server().options().abandonedUploadLifetime);
    // Tokens of an hour: a fresh one after each step of the clock.
    const auto later = [&](std::chrono::seconds by) {
        // Session tokens last an hour, so after each move of the clock alice signs in again and
        // the helpers pick up the new token.
        backend.advanceClock(by);
        alice.token = backend.signIn(alice.session["user"]["email"].get<std::string>())["access_token"].get<std::string>();
    };
    // The stale upload is one hour short of its lifetime when the recent one opens.
    later(lifetime - std::chrono::hours(1));
    auto recent = init(alice, "recent.bin", size);
    const auto recentPart = uploadPart(alice, recent, content, 1);

    // Not yet over: a sweep leaves both alone.
    backend.server().storage().runSweeps();
    EXPECT_TRUE(std::filesystem::exists(staleFile));
    EXPECT_TRUE(backend.server().storage().object("multipart-parts", stale.uploadId + "/1"));

    // One hour and one second more puts the stale upload one second past its lifetime. The recent
    // one is only just over an hour old.
    later(std::chrono::hours(1) + std::chrono::seconds(1));
    backend.server().storage().runSweeps();
    EXPECT_FALSE(std::filesystem::exists(staleFile));
    // The sweep removes the upload's own entry as well as the entries of its parts.
    EXPECT_FALSE(backend.server().storage().object("multipart-parts", stale.uploadId));
    EXPECT_FALSE(backend.server().storage().object("multipart-parts", stale.uploadId + "/1"));
    // Once swept, the upload answers 404, like an unknown id.
    EXPECT_EQ(sign(alice, stale, 2).status, 404);
    EXPECT_EQ(complete(alice, stale, json::array()).status, 404);

    // The younger upload goes on to completion.
    const auto last = uploadPart(alice, recent, content, 2);
    // The brace list becomes a JSON array of two part entries.
    const auto done = complete(alice, recent, {{{"PartNumber", 1}, {"ETag", recentPart}}, {{"PartNumber", 2}, {"ETag", last}}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(backend.server().storage().object("velmora", recent.objectKey)->size, content.size());
}

} // namespace
