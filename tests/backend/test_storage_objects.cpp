// Object storage over real sockets: uploads without overwrite, public and
// authenticated reads, signed upload and download addresses, the status
// quirk of storage errors, objects kept as files named by id, and reads
// beside overwrites.

#include "backend_test.h"

#include "core/crypto.h"
#include "storage/storage_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Each test gets a fresh backend with one public and one private bucket and two signed-up users.
// The sign-up JSON kept in alice and bob supplies "access_token" for requests and "user"/"id" for
// keys under a user's own folder.
class Storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start();
        // The second argument marks the bucket public. open-bucket serves /object/public reads,
        // while closed-bucket answers them with NoSuchBucket, as the public-read test checks.
        backend.server().storage().createBucket("open-bucket", true);
        backend.server().storage().createBucket("closed-bucket", false);
        alice = backend.signUp(backend.uniqueEmail("alice"));
        bob = backend.signUp(backend.uniqueEmail("bob"));
    }

    // Sends the bytes to /storage/v1/object/<path> as the session's user. A null session passes an
    // empty token to backend.headers. The text/plain Content-Type goes in first and the headers in
    // `extra` are appended after it, so a test can add an x-upsert or a second Content-Type. The
    // method argument lets the same helper send a PUT.
    HttpResult upload(const std::string &path, const std::string &bytes, const json &session, Headers extra = {}, const std::string &method = "POST")
    {
        auto h = backend.headers(session.is_null() ? std::string() : session["access_token"].get<std::string>());
        h.emplace_back("Content-Type", "text/plain;charset=UTF-8");
        for (auto &e : extra)
            h.push_back(e);
        return backend.http().request(method, "/storage/v1/object/" + path, bytes, h);
    }

    // Storage errors carry their real status only in the JSON body. The HTTP status is 500 when
    // the body's statusCode starts with '5' and 400 for every other code, including 403, 404 and
    // 409. For example, statusCode "409" expects HTTP 400 with "409" in the body's statusCode.
    static void expectStorageError(const HttpResult &r, const std::string &statusCode, const std::string &code)
    {
        EXPECT_EQ(r.status, statusCode[0] == '5' ? 500 : 400) << r.body;
        EXPECT_EQ(r.json()["statusCode"], statusCode) << r.body;
        EXPECT_EQ(r.json()["code"], code) << r.body;
        EXPECT_TRUE(r.json()["message"].is_string());
    }

    BackendFixture backend;
    json alice, bob;
};

TEST_F(Storage, UploadAnswersIdAndKeyAndRefusesOverwriteWithoutUpsert)
{
    const auto r = upload("open-bucket/reports/one.txt", "first", alice);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["Key"], "open-bucket/reports/one.txt");
    // Key echoes bucket and path as sent, while Id is a fresh UUID for the stored object.
    EXPECT_TRUE(isUuid(r.json()["Id"].get<std::string>()));

    // Without x-upsert a second upload to an existing key is refused, and the public read below
    // shows the first bytes are untouched.
    expectStorageError(upload("open-bucket/reports/one.txt", "second", alice), "409", "ResourceAlreadyExists");
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/open-bucket/reports/one.txt").body, "first");

    const auto upserted = upload("open-bucket/reports/one.txt", "second", alice, {{"x-upsert", "true"}});
    ASSERT_EQ(upserted.status, 200);
    // An upsert answers a different Id from the first upload, so the replaced object is not kept
    // under its old id.
    EXPECT_NE(upserted.json()["Id"], r.json()["Id"]);
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/open-bucket/reports/one.txt").body, "second");
    // Another user may not overwrite alice's object.
    expectStorageError(upload("open-bucket/reports/one.txt", "third", bob, {{"x-upsert", "true"}}), "403", "AccessDenied");
    // Bob's refused upsert leaves alice's second version in place.
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/open-bucket/reports/one.txt").body, "second");
}

TEST_F(Storage, PublicReadServesBytesTypeAndDispositionOnlyForPublicBuckets)
{
    // i*7 is taken modulo 256 by the char cast, and since 7 is odd this visits every byte value,
    // NUL and bytes above 127 included, so the round trip checks raw binary over 70000 bytes.
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary.push_back(static_cast<char>(i * 7));
    auto h = backend.headers(alice["access_token"]);
    h.emplace_back("Content-Type", "image/png");
    h.emplace_back("Cache-Control", "max-age=3600");
    // %20 in the path is decoded, so the object's name is "a b.png", as the download disposition
    // below shows.
    ASSERT_EQ(backend.http().request("POST", "/storage/v1/object/open-bucket/shots/a%20b.png", binary, h).status, 200);

    const auto r = backend.http().get("/storage/v1/object/public/open-bucket/shots/a%20b.png");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, binary);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "max-age=3600");
    // content-length is the stored size in bytes, 70000 here.
    EXPECT_EQ(r.header("content-length"), std::to_string(binary.size()));
    // A bare ?download names the file after the key's last segment in decoded form, so a%20b.png
    // becomes "a b.png".
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/open-bucket/shots/a%20b.png?download").header("content-disposition"),
              "attachment; filename=\"a b.png\"");
    // ?download=<name> overrides the filename. The decoded x"y.png loses its double quote and
    // becomes xy.png inside the quoted filename.
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/open-bucket/shots/a%20b.png?download=x%22y.png").header("content-disposition"),
              "attachment; filename=\"xy.png\"");

    ASSERT_EQ(upload("closed-bucket/secret.txt", "hidden", alice).status, 200);
    // A private bucket answers a public read as though it did not exist, with the same code as the
    // bucket that is really missing on the next lines.
    expectStorageError(backend.http().get("/storage/v1/object/public/closed-bucket/secret.txt"), "404", "NoSuchBucket");
    // A missing key in a public bucket gives NoSuchKey, not NoSuchBucket.
    expectStorageError(backend.http().get("/storage/v1/object/public/open-bucket/missing.txt"), "404", "NoSuchKey");
    expectStorageError(backend.http().get("/storage/v1/object/public/no-bucket/x.txt"), "404", "NoSuchBucket");
}

TEST_F(Storage, AuthenticatedReadFollowsOwnership)
{
    ASSERT_EQ(upload("closed-bucket/alice/doc.txt", "alice's", alice).status, 200);
    const auto own = backend.http().get("/storage/v1/object/authenticated/closed-bucket/alice/doc.txt", backend.headers(alice["access_token"]));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "alice's");
    // The plain /object/<bucket>/<key> path reads the same bytes as /authenticated with the same
    // token.
    EXPECT_EQ(backend.http().get("/storage/v1/object/closed-bucket/alice/doc.txt", backend.headers(alice["access_token"])).body, "alice's");
    // Another user's read, and the anonymous read on the next line, both answer NoSuchKey: the
    // same answer as an object that is missing, not AccessDenied.
    expectStorageError(backend.http().get("/storage/v1/object/authenticated/closed-bucket/alice/doc.txt", backend.headers(bob["access_token"])), "404", "NoSuchKey");
    expectStorageError(backend.http().get("/storage/v1/object/authenticated/closed-bucket/alice/doc.txt", backend.headers()), "404", "NoSuchKey");
    // The service role key as bearer reads an object owned by a user.
    EXPECT_EQ(backend.http().get("/storage/v1/object/authenticated/closed-bucket/alice/doc.txt", {{"Authorization", "Bearer " + backend.server().serviceRoleKey()}}).body,
              "alice's");

    // 3601 seconds puts the clock one second past an hour, after which alice's token counts as
    // expired. The read is then 403 AccessDenied with "jwt expired", unlike the NoSuchKey of an
    // anonymous read.
    backend.advanceClock(std::chrono::seconds(3601));
    const auto expired = backend.http().get("/storage/v1/object/authenticated/closed-bucket/alice/doc.txt", backend.headers(alice["access_token"]));
    expectStorageError(expired, "403", "AccessDenied");
    EXPECT_EQ(expired.json()["message"], "jwt expired");
    // Anonymous callers may not upload at all.
    expectStorageError(upload("open-bucket/anon.txt", "x", json()), "403", "AccessDenied");
}

TEST_F(Storage, BadKeysAreRefusedAndObjectsAreFilesNamedById)
{
    // Each key is refused with 400 InvalidKey. The keys are an empty segment, a parent and a
    // current directory segment, and percent-encoded newline, tab and backslash.
    for (const std::string key : {"a//b", "../escape", "a/./b", "with%0Anewline", "tab%09key", "back%5Cslash"}) {
        const auto r = upload("open-bucket/" + key, "x", alice);
        EXPECT_EQ(r.status, 400) << key;
        EXPECT_EQ(r.json()["code"], "InvalidKey") << key << ' ' << r.body;
    }
    const auto r = upload("open-bucket/dir/name.txt", "contents", alice);
    ASSERT_EQ(r.status, 200);
    const std::string id = r.json()["Id"];
    // Objects are kept under storage/objects/<first two characters of id>/<id>. For an id starting
    // "3f", the file is objects/3f/<id>.
    const auto file = backend.dataDir() / "storage" / "objects" / id.substr(0, 2) / id;
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "contents");
    // No file or directory under the data directory carries the key's name, so the stored file is
    // reachable only through its id.
    for (const auto &e : std::filesystem::recursive_directory_iterator(backend.dataDir()))
        EXPECT_EQ(e.path().filename().string().find("name.txt"), std::string::npos) << e.path();
    // Once the upload is answered, storage/tmp holds no leftover file from it.
    EXPECT_TRUE(std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp"));
}

TEST_F(Storage, SignedUploadAcceptsOnlyItsObjectUntilItExpires)
{
    // Signing an upload needs the user's token. The answer's url is relative to /storage/v1 and
    // carries the upload token as its query parameter.
    const auto sign = backend.http().request("POST", "/storage/v1/object/upload/sign/closed-bucket/transfers/t1.bin", {}, backend.headers(alice["access_token"]));
    ASSERT_EQ(sign.status, 200) << sign.body;
    const std::string url = sign.json()["url"];
    const std::string token = sign.json()["token"];
    EXPECT_EQ(url, "/object/upload/sign/closed-bucket/transfers/t1.bin?token=" + token);

    // No apikey, no bearer: the token is the permission.
    const auto wrongObject = backend.http().request("PUT", "/storage/v1/object/upload/sign/closed-bucket/transfers/other.bin?token=" + token, "x");
    // The token is bound to t1.bin, so using it for another object of the same bucket is
    // InvalidSignature.
    expectStorageError(wrongObject, "400", "InvalidSignature");
    // A token with one extra character fails to verify, which is InvalidJWT. InvalidSignature, by
    // contrast, is kept for a token that verifies but names another object or is of another kind,
    // as on the next lines.
    expectStorageError(backend.http().request("PUT", "/storage/v1/object/upload/sign/closed-bucket/transfers/t1.bin?token=" + token + "x", "x"), "400", "InvalidJWT");
    // A PUT to the signed route with no token at all is InvalidRequest.
    expectStorageError(backend.http().request("PUT", "/storage/v1/object/upload/sign/closed-bucket/transfers/t1.bin", "x"), "400", "InvalidRequest");
    // A user's access token is no upload token.
    expectStorageError(backend.http().request("PUT", "/storage/v1/object/upload/sign/closed-bucket/transfers/t1.bin?token=" + alice["access_token"].get<std::string>(), "x"),
                       "400", "InvalidSignature");

    // url.substr(7) drops the seven characters of "/object" from the signed url, so
    // "/storage/v1/object" plus the rest rebuilds the full path.
    const auto put = backend.http().request("PUT", "/storage/v1/object" + url.substr(7), "payload", {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(put.status, 200) << put.body;
    // The signed upload answers only Key, without the Id a plain upload returns.
    EXPECT_EQ(put.json(), json({{"Key", "closed-bucket/transfers/t1.bin"}}));
    // The same token does not write over the object it already created.
    expectStorageError(backend.http().request("PUT", "/storage/v1/object" + url.substr(7), "again"), "409", "ResourceAlreadyExists");
    // The uploader owns the object.
    EXPECT_EQ(backend.http().get("/storage/v1/object/authenticated/closed-bucket/transfers/t1.bin", backend.headers(alice["access_token"])).body, "payload");

    const auto later = backend.http().request("POST", "/storage/v1/object/upload/sign/closed-bucket/transfers/t2.bin", {}, backend.headers(alice["access_token"])).json();
    // 7201 seconds, one past two hours, lets this upload token expire before it is used.
    backend.advanceClock(std::chrono::seconds(7201));
    const auto expired = backend.http().request("PUT", "/storage/v1/object" + later["url"].get<std::string>().substr(7), "late");
    expectStorageError(expired, "400", "InvalidJWT");
    EXPECT_EQ(expired.json()["message"], "jwt expired");
    // The refused PUT stored nothing, as the storage service's own lookup confirms.
    EXPECT_FALSE(backend.server().storage().object("closed-bucket", "transfers/t2.bin"));
}

TEST_F(Storage, SignedDownloadExpiresAndNamesOneObject)
{
    ASSERT_EQ(upload("closed-bucket/a.txt", "A", alice).status, 200);
    ASSERT_EQ(upload("closed-bucket/b.txt", "B", alice).status, 200);
    // expiresIn is in seconds, 60 here, and the expiry is tested below by advancing 61. The
    // answer's signedURL is relative to /storage/v1.
    const auto sign = backend.http().postJson("/storage/v1/object/sign/closed-bucket/a.txt", {{"expiresIn", 60}}, backend.headers(alice["access_token"]));
    ASSERT_EQ(sign.status, 200) << sign.body;
    const std::string signedUrl = sign.json()["signedURL"];
    // +6 skips the six characters of "token=", leaving only the token.
    const auto token = signedUrl.substr(signedUrl.find("token=") + 6);

    EXPECT_EQ(backend.http().get("/storage/v1" + signedUrl).body, "A");
    // A download token for a.txt is refused for b.txt, even in the same bucket and with the same
    // owner.
    expectStorageError(backend.http().get("/storage/v1/object/sign/closed-bucket/b.txt?token=" + token), "400", "InvalidSignature");
    // Bob cannot sign alice's object; a bad expiresIn is refused.
    expectStorageError(backend.http().postJson("/storage/v1/object/sign/closed-bucket/a.txt", {{"expiresIn", 60}}, backend.headers(bob["access_token"])), "404",
                       "NoSuchKey");
    // A non-numeric expiresIn is refused as InvalidRequest.
    expectStorageError(backend.http().postJson("/storage/v1/object/sign/closed-bucket/a.txt", {{"expiresIn", "soon"}}, backend.headers(alice["access_token"])), "400",
                       "InvalidRequest");
    // An upload token does not download.
    const auto up = backend.http().request("POST", "/storage/v1/object/upload/sign/closed-bucket/a.txt", {}, {{"Authorization", "Bearer " + alice["access_token"].get<std::string>()}, {"x-upsert", "true"}}).json();
    // An upload token signed for the same a.txt is refused by the download route as
    // InvalidSignature.
    expectStorageError(backend.http().get("/storage/v1/object/sign/closed-bucket/a.txt?token=" + up["token"].get<std::string>()), "400", "InvalidSignature");

    // 61 seconds is one past the 60 of expiresIn, so the same signed URL that read "A" above is
    // now InvalidJWT.
    backend.advanceClock(std::chrono::seconds(61));
    expectStorageError(backend.http().get("/storage/v1" + signedUrl), "400", "InvalidJWT");
}

TEST_F(Storage, PublicBucketsOfTheClientExistFromTheStart)
{
    // Neither bucket is created in SetUp: both exist on a fresh backend, are public, and accept a
    // user's upload.
    for (const std::string bucket : {"bug-reports", "support-attachments"}) {
        // The key's first folder is the caller's own user id.
        const std::string key = alice["user"]["id"].get<std::string>() + "/1700000000000_0.png";
        ASSERT_EQ(upload(bucket + "/" + key, "png bytes", alice, {{"Content-Type", "image/png"}}).status, 200) << bucket;
        EXPECT_EQ(backend.http().get("/storage/v1/object/public/" + bucket + "/" + key).body, "png bytes") << bucket;
    }
}

TEST_F(Storage, PolicyHookReplacesTheDefaultRule)
{
    // The hook receives the caller, the operation, the key and an optional string, and returns
    // whether to allow. Here every Read is allowed, and any other operation only for a signed-in
    // caller whose key starts with "<userId>/", since rfind(prefix, 0) == 0 checks for a prefix.
    backend.server().storage().setPolicy("closed-bucket", [](const Caller &caller, StorageOp op, const std::string &key, const std::optional<std::string> &) {
        return op == StorageOp::Read || (caller.userId && key.rfind(*caller.userId + "/", 0) == 0);
    });
    const std::string aliceId = alice["user"]["id"];
    EXPECT_EQ(upload("closed-bucket/" + aliceId + "/x.txt", "mine", alice).status, 200);
    // Bob writing under alice's folder fails the prefix test in the hook.
    expectStorageError(upload("closed-bucket/" + aliceId + "/y.txt", "not mine", bob), "403", "AccessDenied");
    // Bob's read of alice's object passes, although without the hook such a read answered
    // NoSuchKey in the ownership test.
    EXPECT_EQ(backend.http().get("/storage/v1/object/authenticated/closed-bucket/" + aliceId + "/x.txt", backend.headers(bob["access_token"])).body, "mine");
}

TEST_F(Storage, RefusedUploadIsAnsweredBeforeTheBodyIsSent)
{
    ASSERT_EQ(upload("open-bucket/taken.txt", "x", alice).status, 200);
    const std::string body(4096, 'z');
    // Expect: 100-continue lets the server answer before the body is sent. With taken.txt present
    // and no x-upsert, the reply is the 409 error with no interim 100 Continue, and storage/tmp
    // stays empty. The body is still written to the socket after the headers.
    const auto response = backend.http().raw("POST /storage/v1/object/open-bucket/taken.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                             + alice["access_token"].get<std::string>() + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size())
                                             + "\r\n\r\n" + body);
    EXPECT_EQ(response.find("100 Continue"), std::string::npos);
    EXPECT_NE(response.find("ResourceAlreadyExists"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp"));
}

TEST_F(Storage, ChunkedUploadIsStoredWhole)
{
    const auto response = backend.http().raw("POST /storage/v1/object/open-bucket/chunked.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                             + alice["access_token"].get<std::string>()
                                             + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/open-bucket/chunked.txt").body, "hello world");
}

// Objects replaced while they are being read: every read answers one
// version whole (never an error, a short body or a mix of two), and once
// the readers are done only the last version's file is left.
TEST_F(Storage, ReadsDuringOverwritesAnswerOneWholeVersion)
{
    // 3 writers each store 150 versions, 450 overwrites in all. 6 readers each stop after 1000
    // reads or once every writer has finished.
    constexpr int kWriters = 3;
    constexpr int kReaders = 6;
    constexpr int kVersionsPerWriter = 150;
    constexpr int kMostReadsPerReader = 1000;
    constexpr std::size_t kSize = 16 * 1024;
    const std::string key = alice["user"]["id"].get<std::string>() + "/busy.bin";
    // A version's body: its name, then bytes that follow from it, so a body
    // cut short or joined from two versions never passes for one.
    auto version = [&](const std::string &name) {
        std::string body = name + ':';
        for (std::size_t i = body.size(); i < kSize; ++i)
            body.push_back(static_cast<char>('a' + (i * 31 + name.size() * 7 + static_cast<unsigned char>(name.back())) % 26));
        return body;
    };
    // Counts regular files anywhere under storage/objects.
    auto storedFiles = [&] {
        std::size_t n = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(backend.dataDir() / "storage" / "objects"))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    };
    ASSERT_EQ(upload("open-bucket/" + key, version("first"), alice).status, 200);
    // Baseline after one stored version, compared at the end to show that replaced versions leave
    // no file behind.
    const auto filesBefore = storedFiles();

    // Faults from every thread are gathered here and checked only after all threads have joined.
    Violations faults;
    // Readers loop only while this is above zero, so the reading overlaps the overwrites.
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int v = 0; v < kVersionsPerWriter; ++v) {
                // Names like "w0v0" to "w2v149" give each version its own bytes.
                const auto r = upload("open-bucket/" + key, version("w" + std::to_string(w) + "v" + std::to_string(v)), alice, {{"x-upsert", "true"}});
                if (r.status != 200)
                    faults.add("overwrite answered " + std::to_string(r.status) + ": " + r.body);
            }
            writersLeft.fetch_sub(1);
        });
    }
    const auto auth = backend.headers(alice["access_token"].get<std::string>());
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            // A reader that starts after every writer has ended does no reads, so the total can be
            // well below 6000.
            for (int n = 0; n < kMostReadsPerReader && writersLeft.load() > 0; ++n) {
                try {
                    // Odd readers use the public route, even ones the authenticated route with
                    // alice's headers.
                    const auto r = i % 2 ? backend.http().get("/storage/v1/object/public/open-bucket/" + key)
                                         : backend.http().get("/storage/v1/object/authenticated/open-bucket/" + key, auth);
                    // With no ':' in the body, find gives npos and substr takes the whole body.
                    // That name then fails the version() comparison.
                    const auto name = r.body.substr(0, r.body.find(':'));
                    if (r.status != 200)
                        faults.add("read answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
                    else if (r.body.size() != kSize || name.empty() || r.body != version(name))
                        faults.add("read answered " + std::to_string(r.body.size()) + " bytes that are no whole version");
                } catch (const std::exception &e) {
                    // An exception from the client means the read did not complete, which counts
                    // as a fault like a bad body.
                    faults.add(std::string("read cut off: ") + e.what());
                }
                reads.fetch_add(1);
            }
        });
    }
    for (auto &t : threads)
        t.join();

    // At least one read must have overlapped the writers, or the test proves nothing.
    EXPECT_GT(reads.load(), 0);
    // gtest builds the failure message only when the expectation fails, so front() is only called
    // on a non-empty list.
    EXPECT_TRUE(faults.list.empty()) << faults.list.size() << " faults, the first: " << faults.list.front();
    const auto last = backend.http().get("/storage/v1/object/public/open-bucket/" + key);
    ASSERT_EQ(last.status, 200);
    // Whichever writer stored last, the final body is that version whole.
    EXPECT_EQ(last.body, version(last.body.substr(0, last.body.find(':'))));
    // The same count as after the first upload: each overwrite left exactly one file for the
    // object.
    EXPECT_EQ(storedFiles(), filesBefore) << "the files of replaced versions stay behind";
}

} // namespace
