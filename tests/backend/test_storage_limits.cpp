// What buckets take and how objects are served: the bug-report screenshots
// bucket takes PNG and JPEG pictures of at most 10 MiB (refused before the
// body when the header tells, else as the body arrives), each account keeps
// at most its quota in the buckets users write into, and no bucket serves a
// type a browser could run inline from the API's own origin.

#include "backend_fixture.h"

#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Checks over HTTP what the storage routes accept and refuse, and how they serve what they store,
// against a backend started for each test with one fresh account. StorageLimits builds uploads in
// three forms: a raw body, a multipart form, and metadata in the x-metadata header. Its helpers
// read the JSON error (statusCode, code, message), the storage_objects rows under the server's
// database lock, and the storage/tmp directory. StorageQuota reuses these helpers with a server
// whose configure() sets a quota of 100 bytes and 3 objects per account and bucket, and adds
// chunked, form and PUT uploads. kScreenshotLimit is 10 << 20 = 10,485,760 bytes, the inclusive
// cap of bug-reports.
constexpr std::size_t kScreenshotLimit = 10 << 20;

class StorageLimits : public ::testing::Test {
protected:
    // The backend is started with the options a subclass returns from configure(), and only then
    // is the account made whose id begins every key these tests upload.
    void SetUp() override
    {
        backend.start(configure());
        user = backend.newAccount("shots");
    }
    // An empty std::function, so start gets no changes to its options; StorageQuota overrides this
    // to set its quota.
    virtual std::function<void(ServerOptions &)> configure() const { return {}; }

    // The account's bearer headers, plus a Content-Type only when one is given; an empty string
    // sends none, as the sign and GET calls do.
    Headers auth(const std::string &contentType) const
    {
        auto h = backend.headers(user.token);
        if (!contentType.empty())
            h.emplace_back("Content-Type", contentType);
        return h;
    }

    // The key is <user id>/<name>, so every upload lands in the account's own folder of the
    // bucket.
    HttpResult upload(const std::string &bucket, const std::string &name, const std::string &bytes, const std::string &contentType)
    {
        return backend.http().request("POST", "/storage/v1/object/" + bucket + "/" + user.id + "/" + name, bytes, auth(contentType));
    }

    // Storage errors answer HTTP 400 and carry the real status as a string in statusCode, e.g.
    // "413" for a body over a cap; code names the error.
    static void expectStorageError(const HttpResult &r, const std::string &statusCode, const std::string &code)
    {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["statusCode"], statusCode) << r.body;
        EXPECT_EQ(r.json()["code"], code) << r.body;
    }

    // True when nothing is left in <dataDir>/storage/tmp; refused, partial and replaced uploads
    // are all expected to leave it empty.
    bool tempIsEmpty() const { return std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp"); }

    // A JSON object whose text takes exactly `bytes` bytes (at least 8).
    static std::string metadataOf(std::size_t bytes) { return R"({"k":")" + std::string(bytes - 8, 'm') + R"("})"; }

    // Standard base64 with padding through libsodium. sodium_base64_ENCODED_LEN counts the
    // terminating NUL, so for 3 bytes the buffer is 5 and the text 4 characters.
    static std::string base64(const std::string &bytes)
    {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);   // the terminating NUL
        return out;
    }

    // An upload of `bytes` to support-attachments with `metadata` in the
    // x-metadata header (raw body) or in a form's metadata field.
    HttpResult withMetadata(bool inForm, const std::string &name, const std::string &bytes, const std::string &metadata)
    {
        const std::string path = "/storage/v1/object/support-attachments/" + user.id + "/" + name;
        if (inForm) {
            // The metadata field comes before the file part, whose field name is empty and whose
            // filename is the object name; the boundary "b" matches the Content-Type below.
            const std::string body = "--b\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata
                                     + "\r\n--b\r\nContent-Disposition: form-data; name=\"\"; filename=\"" + name
                                     + "\"\r\nContent-Type: text/plain\r\n\r\n" + bytes + "\r\n--b--\r\n";
            return backend.http().request("POST", path, body, auth("multipart/form-data; boundary=b"));
        }
        // The raw route takes the metadata base64-encoded, so 8192 bytes of JSON become a header
        // of 2731 × 4 = 10,924 characters; the bound applies to the decoded text.
        auto h = auth("text/plain");
        h.emplace_back("x-metadata", base64(metadata));
        return backend.http().request("POST", path, bytes, h);
    }

    // Counts rows under the full key <user id>/<name> while holding the server's database lock, so
    // a refused upload can be shown to have left no row.
    int objectsNamed(const std::string &name)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT count(*) FROM storage_objects WHERE name = ?");
        q.bind(1, user.id + "/" + name);
        q.executeStep();
        return q.getColumn(0).getInt();
    }

    BackendFixture backend;
    BackendFixture::Account user;
};

TEST_F(StorageLimits, ScreenshotsBucketTakesPngAndJpegOnly)
{
    struct Case {
        std::string name, contentType, stored;   // stored: "" when refused
    };
    // The stored type comes from the declared type and the key's extension together. A declared
    // image/png or image/jpeg is kept whatever the name (c.bin). application/octet-stream falls
    // back to the extension, ignoring case (e.JPEG gives image/jpeg). Any other declared type, or
    // octet-stream with a foreign or missing extension, is refused; g.png with text/html is
    // refused despite its name.
    const std::vector<Case> cases{
        {"a.png", "image/png", "image/png"},
        {"b.jpg", "image/jpeg", "image/jpeg"},
        {"c.bin", "image/jpeg", "image/jpeg"},
        // The client's storage upload says no type of its own: the key's tells.
        {"d.png", "application/octet-stream", "image/png"},
        {"e.JPEG", "application/octet-stream", "image/jpeg"},
        {"f.html", "text/html", ""},
        {"g.png", "text/html", ""},
        {"h.svg", "image/svg+xml", ""},
        {"i.xml", "application/xml", ""},
        {"j.js", "text/javascript", ""},
        {"k.gif", "image/gif", ""},
        {"l.txt", "text/plain;charset=UTF-8", ""},
        {"m.html", "application/octet-stream", ""},
        {"noext", "application/octet-stream", ""},
    };
    for (const auto &c : cases) {
        // The body is the same plain text in every case, so acceptance rests on the type and the
        // name alone, never on the bytes.
        const auto r = upload("bug-reports", c.name, "picture", c.contentType);
        if (c.stored.empty()) {
            expectStorageError(r, "415", "InvalidMimeType");
            EXPECT_FALSE(backend.server().storage().object("bug-reports", user.id + "/" + c.name)) << c.name;
            continue;
        }
        ASSERT_EQ(r.status, 200) << c.name << ' ' << r.body;
        // Accepted pictures come back through the public route with the stored type and no
        // content-disposition, that is, shown inline.
        const auto served = backend.http().get("/storage/v1/object/public/bug-reports/" + user.id + "/" + c.name);
        EXPECT_EQ(served.header("content-type"), c.stored) << c.name;
        EXPECT_EQ(served.header("content-disposition"), "") << c.name;
    }
    // Other buckets keep any type.
    EXPECT_EQ(upload("support-attachments", "page.html", "<p>x</p>", "text/html").status, 200);
    // Who uploads is checked before what: a bad token is refused as such.
    const auto forged = backend.http().request("POST", "/storage/v1/object/bug-reports/" + user.id + "/x.html", "x",
                                               {{"Authorization", "Bearer " + user.token + "x"}, {"Content-Type", "text/html"}});
    // The .html key with text/html would be refused for its type; getting 403 AccessDenied instead
    // shows the token is checked first.
    expectStorageError(forged, "403", "AccessDenied");
}

TEST_F(StorageLimits, ScreenshotsOverTenMebibytesAreRefused)
{
    // Exactly kScreenshotLimit bytes is stored, so the cap is inclusive; one byte more is refused
    // below.
    const std::string exact(kScreenshotLimit, 'p');
    EXPECT_EQ(upload("bug-reports", "exact.png", exact, "image/png").status, 200);

    // The declared length says it: refused before the body is read.
    const auto over = upload("bug-reports", "over.png", exact + "x", "image/png");
    expectStorageError(over, "413", "EntityTooLarge");
    EXPECT_EQ(over.json()["message"], "The object exceeded the maximum allowed size");
    EXPECT_FALSE(backend.server().storage().object("bug-reports", user.id + "/over.png"));

    // No length given (chunked): refused once the bytes pass the cap, and
    // nothing of them stays on disk.
    std::string request = "POST /storage/v1/object/bug-reports/" + user.id + "/chunked.png HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + user.token
                          + "\r\nContent-Type: image/png\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Eleven chunks, each announced as hex 100000 = 1,048,576 bytes, make 11 MiB, one mebibyte
    // past the cap, so the server must refuse partway through the body.
    const std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 11; ++i)
        request += "100000\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    const auto response = backend.http().raw(request);
    EXPECT_NE(response.find("EntityTooLarge"), std::string::npos) << response.substr(0, 300);
    // The refusal comes before the body ends, so the connection must be closed; otherwise the
    // unread chunks would be taken as the next request.
    EXPECT_NE(response.find("Connection: close"), std::string::npos) << response.substr(0, 300);
    EXPECT_FALSE(backend.server().storage().object("bug-reports", user.id + "/chunked.png"));
    // Bytes already spooled for the refused chunked upload must be gone from storage/tmp.
    EXPECT_TRUE(tempIsEmpty());

    // A bucket without a cap takes more.
    EXPECT_EQ(upload("support-attachments", "big.bin", exact + "x", "application/octet-stream").status, 200);
}

TEST_F(StorageLimits, ActiveContentIsServedAsAnAttachmentFromEveryRoute)
{
    struct Case {
        std::string name, contentType;
        bool inlineAllowed;
    };
    // inlineAllowed marks the types served inline: PNG, JPEG, plain text and MP4. HTML in any
    // letter case or with parameters, SVG, XML, XHTML, JavaScript, PDF and octet-stream must carry
    // an attachment disposition named after the object.
    const std::vector<Case> cases{
        {"page.html", "text/html", false},
        {"page2.html", "TEXT/HTML; charset=utf-8", false},
        {"drawing.svg", "image/svg+xml", false},
        {"feed.xml", "application/xml", false},
        {"page.xhtml", "application/xhtml+xml", false},
        {"script.js", "text/javascript", false},
        {"doc.pdf", "application/pdf", false},
        {"blob.bin", "application/octet-stream", false},
        {"shot.png", "image/png", true},
        {"photo.jpg", "image/jpeg", true},
        {"notes.txt", "text/plain; charset=utf-8", true},
        {"clip.mp4", "video/mp4", true},
    };
    // The second argument false makes private-files not public, so its objects are reached here
    // through the signed and authenticated routes.
    backend.server().storage().createBucket("private-files", false);
    for (const auto &c : cases) {
        // Every body is markup whatever its declared type, so the disposition must follow the
        // stored type, not the content.
        ASSERT_EQ(upload("support-attachments", c.name, "<html><script>alert(1)</script></html>", c.contentType).status, 200) << c.name;
        ASSERT_EQ(upload("private-files", c.name, "<svg onload=alert(1)>", c.contentType).status, 200) << c.name;
        // Signs a 60-second download; signedURL is relative to /storage/v1, hence the prefix added
        // in routes.
        const auto sign = backend.http().postJson("/storage/v1/object/sign/private-files/" + user.id + "/" + c.name, {{"expiresIn", 60}}, auth(""));
        ASSERT_EQ(sign.status, 200) << sign.body;
        const std::vector<std::string> routes{
            "/storage/v1/object/public/support-attachments/" + user.id + "/" + c.name,
            "/storage/v1" + sign.json()["signedURL"].get<std::string>(),
        };
        for (const auto &route : routes) {
            const auto r = backend.http().get(route);
            ASSERT_EQ(r.status, 200) << route;
            // nosniff stops a browser from reading an inline text/plain or image body as HTML.
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << route;
            EXPECT_EQ(r.header("content-disposition"), c.inlineAllowed ? "" : "attachment; filename=\"" + c.name + "\"") << route;
        }
        // The owner's authenticated route must give the same disposition as the public and signed
        // routes.
        const auto own = backend.http().get("/storage/v1/object/authenticated/private-files/" + user.id + "/" + c.name, auth(""));
        EXPECT_EQ(own.header("content-disposition"), c.inlineAllowed ? "" : "attachment; filename=\"" + c.name + "\"") << c.name;
    }
}

TEST_F(StorageLimits, LimitsOfAFeatureBucketApplyToSignedUploadsToo)
{
    backend.server().storage().createBucket("capped", false);
    backend.server().storage().setLimits("capped", {16, {"image/*"}});
    // Asks for a signed upload address with an empty body; the url it returns is relative to
    // /storage/v1.
    const auto sign = backend.http().request("POST", "/storage/v1/object/upload/sign/capped/" + user.id + "/x.webp", {}, auth(""));
    ASSERT_EQ(sign.status, 200) << sign.body;
    const std::string put = "/storage/v1" + sign.json()["url"].get<std::string>();
    expectStorageError(backend.http().request("PUT", put, "tiny", {{"Content-Type", "text/html"}}), "415", "InvalidMimeType");
    expectStorageError(backend.http().request("PUT", put, std::string(17, 'w'), {{"Content-Type", "image/webp"}}), "413", "EntityTooLarge");
    // The same signed address still works after two refused attempts.
    EXPECT_EQ(backend.http().request("PUT", put, std::string(16, 'w'), {{"Content-Type", "image/webp"}}).status, 200);
}

// An object's metadata is stored with it: at most 8 KiB of JSON text,
// whichever way it comes (a form field holds up to 1 MiB).
TEST_F(StorageLimits, ObjectMetadataIsBounded)
{
    struct Case {
        const char *what;
        bool inForm;
        std::size_t bytes;
        bool stored;
    };
    // bytes is the JSON text's length as metadataOf builds it; 8192 is the inclusive bound on both
    // routes. A 1,000,000-byte field, within a form's 1 MiB, is refused by the metadata bound with
    // its own message.
    const Case cases[] = {
        {"header, at the bound", false, 8192, true},
        {"header, one byte past it", false, 8193, false},
        {"form, at the bound", true, 8192, true},
        {"form, one byte past it", true, 8193, false},
        {"form, a megabyte", true, 1'000'000, false},
    };
    // n gives each case its own object name, so a refused case cannot be counted with a row an
    // earlier case stored.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = "meta-" + std::to_string(n++) + ".txt";
        const auto r = withMetadata(c.inForm, name, "x", metadataOf(c.bytes));
        if (c.stored) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            expectStorageError(r, "400", "InvalidRequest");
            EXPECT_EQ(r.json()["message"], "The object's metadata takes more than 8192 bytes") << r.body;
        }
        // A refused upload must leave neither a row nor a temporary file.
        EXPECT_EQ(objectsNamed(name), c.stored ? 1 : 0);
        EXPECT_TRUE(tempIsEmpty());
    }
}

// A quota of 100 bytes and 3 objects per account and bucket.
class StorageQuota : public StorageLimits {
protected:
    // Only these two options are changed; the lambda runs when SetUp starts the backend, before
    // the account exists.
    std::function<void(ServerOptions &)> configure() const override
    {
        return [](ServerOptions &o) {
            o.storageAccountQuotaBytes = 100;
            o.storageAccountQuotaObjects = 3;
        };
    }

    // Sends the body as a single chunk with its size in hex (41 bytes gives "29"), so the server
    // never sees a Content-Length and must count the quota as the bytes arrive.
    HttpResult chunked(const std::string &name, const std::string &bytes)
    {
        std::ostringstream size;
        size << std::hex << bytes.size();
        return fromRaw(backend.http().raw("POST /storage/v1/object/support-attachments/" + user.id + "/" + name
                                                    + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + user.token
                                                    + "\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size.str()
                                                    + "\r\n" + bytes + "\r\n0\r\n\r\n"));
    }

    // Reads only the status and the body from raw response text: the status is the three digits
    // after "HTTP/1.1 ", and the body is everything after the first blank line. Text that matches
    // neither leaves them at their defaults.
    static HttpResult fromRaw(const std::string &raw)
    {
        HttpResult r;
        if (raw.rfind("HTTP/1.1 ", 0) == 0)
            r.status = std::stoi(raw.substr(9, 3));
        if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos)
            r.body = raw.substr(end + 4);
        return r;
    }

    // A multipart upload with one file part, so the form route's bytes are checked against the
    // same quota as a raw body.
    HttpResult form(const std::string &name, const std::string &bytes)
    {
        const std::string body = "--b\r\nContent-Disposition: form-data; name=\"\"; filename=\"" + name + "\"\r\nContent-Type: text/plain\r\n\r\n" + bytes
                                 + "\r\n--b--\r\n";
        return backend.http().request("POST", "/storage/v1/object/support-attachments/" + user.id + "/" + name, body,
                                      auth("multipart/form-data; boundary=b"));
    }

    // PUT on the object route replaces an existing object; the steps use it to resize a.txt.
    HttpResult put(const std::string &name, const std::string &bytes)
    {
        return backend.http().request("PUT", "/storage/v1/object/support-attachments/" + user.id + "/" + name, bytes, auth("text/plain"));
    }

    // A quota refusal is the same 413 EntityTooLarge as a size cap, told apart only by its
    // message.
    static void expectStoredOrOverQuota(const HttpResult &r, bool stored, const std::string &what)
    {
        if (stored) {
            EXPECT_EQ(r.status, 200) << what << ' ' << r.body;
        } else {
            expectStorageError(r, "413", "EntityTooLarge");
            EXPECT_EQ(r.json()["message"], "The object exceeded the account's storage quota in this bucket") << what;
        }
    }

    // Bytes and objects the account keeps in the bucket.
    std::pair<std::int64_t, int> used(const std::string &bucket, const std::string &owner)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT coalesce(sum(size), 0), count(*) FROM storage_objects WHERE bucket_id = ? AND owner = ?");
        q.bind(1, bucket);
        q.bind(2, owner);
        q.executeStep();
        return {q.getColumn(0).getInt64(), q.getColumn(1).getInt()};
    }
};

TEST_F(StorageQuota, AnAccountKeepsAtMostItsQuotaInEachBucketUsersWriteTo)
{
    struct Step {
        std::string what;
        std::function<HttpResult()> send;
        bool stored;
        std::int64_t bytesAfter;
        int objectsAfter;
    };
    const std::string sixty(60, 'a');
    // The steps share one account and run in order, and bytesAfter and objectsAfter are the totals
    // after each step. 60 + 41 = 101 is refused by every route, while 60 + 40 = 100 is stored.
    // Replacing a.txt's 60 bytes with 50 leaves 40 + 50 = 90; 61 would make 101 and keeps the 50.
    // The empty f.txt is the third object, and g.txt would be a fourth.
    const std::vector<Step> steps{
        {"under the quota", [&] { return upload("support-attachments", "a.txt", sixty, "text/plain"); }, true, 60, 1},
        {"past it, length told", [&] { return upload("support-attachments", "b.txt", std::string(41, 'b'), "text/plain"); }, false, 60, 1},
        {"past it, chunked", [&] { return chunked("c.txt", std::string(41, 'c')); }, false, 60, 1},
        {"past it, in a form", [&] { return form("d.txt", std::string(41, 'd')); }, false, 60, 1},
        {"up to it exactly", [&] { return upload("support-attachments", "e.txt", std::string(40, 'e'), "text/plain"); }, true, 100, 2},
        {"replacing an object counts what it leaves", [&] { return put("a.txt", std::string(50, 'A')); }, true, 90, 2},
        {"replacing past it keeps the old object", [&] { return put("a.txt", std::string(61, 'A')); }, false, 90, 2},
        {"an empty object", [&] { return upload("support-attachments", "f.txt", "", "text/plain"); }, true, 90, 3},
        {"one object too many", [&] { return upload("support-attachments", "g.txt", "", "text/plain"); }, false, 90, 3},
    };
    for (const auto &step : steps) {
        expectStoredOrOverQuota(step.send(), step.stored, step.what);
        // The totals are checked after refused steps too, so a refusal must not leave a row
        // counted.
        EXPECT_EQ(used("support-attachments", user.id), std::make_pair(step.bytesAfter, step.objectsAfter)) << step.what;
        EXPECT_TRUE(tempIsEmpty()) << step.what;
    }
    // a.txt still holds the 50-byte replacement, not the refused 61-byte one.
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/support-attachments/" + user.id + "/a.txt").body, std::string(50, 'A'));
    int files = 0;
    // Three files on disk for a.txt, e.txt and f.txt; a refused body or a replaced version must
    // leave no file.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(backend.dataDir() / "storage" / "objects"))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 3) << "a file for each stored object, none for the refused ones";

    // A signed upload address is held to the account that asked for it.
    const auto sign = backend.http().request("POST", "/storage/v1/object/upload/sign/support-attachments/" + user.id + "/late.txt", {}, auth(""));
    ASSERT_EQ(sign.status, 200) << sign.body;
    expectStorageError(backend.http().request("PUT", "/storage/v1" + sign.json()["url"].get<std::string>(), "x", {{"Content-Type", "text/plain"}}),
                       "413", "EntityTooLarge");

    // Each bucket counts apart, each account on its own, and the service
    // role's objects count for nobody.
    EXPECT_EQ(upload("bug-reports", "s.png", std::string(100, 'p'), "image/png").status, 200);
    // A second account starts from zero in the same bucket, so its 100 bytes fit exactly.
    const auto other = backend.newAccount("other");
    auto h = backend.headers(other.token);
    h.emplace_back("Content-Type", "text/plain");
    EXPECT_EQ(backend.http().request("POST", "/storage/v1/object/support-attachments/" + other.id + "/o.txt", std::string(100, 'o'), h).status, 200);
    // The service-role key writes 500 bytes, five times the quota, into the user's folder; the
    // user's totals stay at 90 bytes and 3 objects because that row's owner is not the user.
    auto service = backend.headers(backend.server().serviceRoleKey());
    service.emplace_back("Content-Type", "text/plain");
    EXPECT_EQ(backend.http().request("POST", "/storage/v1/object/support-attachments/" + user.id + "/staff.txt", std::string(500, 's'), service).status, 200);
    EXPECT_EQ(used("support-attachments", user.id), std::make_pair(std::int64_t{90}, 3));
}

// An object's metadata counts in the quota beside its bytes (its stored
// text; an empty object counts nothing), whichever way it comes.
TEST_F(StorageQuota, MetadataCountsInTheQuota)
{
    struct Step {
        const char *what;
        std::function<HttpResult()> send;
        bool stored;
    };
    // 10 bytes plus 81 of metadata is 91, so ten more makes 101 and 1 plus 10 makes 102, both
    // refused, while 9 bytes reaches exactly 100. Replacing a.txt with 10 bytes and 50 of metadata
    // takes it from 91 to 60, leaving 69, so 31 more reaches 100 again.
    const std::vector<Step> steps{
        {"ten bytes with 81 bytes of metadata", [&] { return withMetadata(false, "a.txt", std::string(10, 'a'), metadataOf(81)); }, true},
        {"ten more bytes", [&] { return upload("support-attachments", "b.txt", std::string(10, 'b'), "text/plain"); }, false},
        {"a byte with 10 bytes of metadata in a form", [&] { return withMetadata(true, "c.txt", "c", metadataOf(10)); }, false},
        {"up to it exactly", [&] { return upload("support-attachments", "d.txt", std::string(9, 'd'), "text/plain"); }, true},
        {"replacing with less metadata frees its share",
         [&] {
             // x-upsert: true makes this POST replace a.txt, so the 91 bytes it held are given
             // back before the new 60 are counted.
             auto h = auth("text/plain");
             h.emplace_back("x-metadata", base64(metadataOf(50)));
             h.emplace_back("x-upsert", "true");
             return backend.http().request("POST", "/storage/v1/object/support-attachments/" + user.id + "/a.txt", std::string(10, 'A'), h);
         },
         true},
        {"then 31 bytes more", [&] { return upload("support-attachments", "e.txt", std::string(31, 'e'), "text/plain"); }, true},
    };
    for (const auto &step : steps) {
        expectStoredOrOverQuota(step.send(), step.stored, step.what);
        EXPECT_TRUE(tempIsEmpty()) << step.what;
    }
}

} // namespace
