// What buckets take and how objects are served: the bug-report screenshots
// bucket takes PNG and JPEG pictures of at most 10 MiB (refused before the
// body when the header tells, else as the body arrives), and no bucket
// serves a type a browser could run inline from the API's own origin.

#include "backend_fixture.h"

#include "storage/storage_service.h"

#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

constexpr std::size_t kScreenshotLimit = 10 << 20;

class StorageLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start();
        user = backend.newAccount("shots");
    }

    Headers auth(const std::string &contentType) const
    {
        auto h = backend.headers(user.token);
        if (!contentType.empty())
            h.emplace_back("Content-Type", contentType);
        return h;
    }

    HttpResult upload(const std::string &bucket, const std::string &name, const std::string &bytes, const std::string &contentType)
    {
        return backend.http().request("POST", "/storage/v1/object/" + bucket + "/" + user.id + "/" + name, bytes, auth(contentType));
    }

    static void expectStorageError(const HttpResult &r, const std::string &statusCode, const std::string &code)
    {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["statusCode"], statusCode) << r.body;
        EXPECT_EQ(r.json()["code"], code) << r.body;
    }

    bool tempIsEmpty() const { return std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp"); }

    BackendFixture backend;
    BackendFixture::Account user;
};

TEST_F(StorageLimits, ScreenshotsBucketTakesPngAndJpegOnly)
{
    struct Case {
        std::string name, contentType, stored;   // stored: "" when refused
    };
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
        const auto r = upload("bug-reports", c.name, "picture", c.contentType);
        if (c.stored.empty()) {
            expectStorageError(r, "415", "InvalidMimeType");
            EXPECT_FALSE(backend.server().storage().object("bug-reports", user.id + "/" + c.name)) << c.name;
            continue;
        }
        ASSERT_EQ(r.status, 200) << c.name << ' ' << r.body;
        const auto served = backend.http().get("/storage/v1/object/public/bug-reports/" + user.id + "/" + c.name);
        EXPECT_EQ(served.header("content-type"), c.stored) << c.name;
        EXPECT_EQ(served.header("content-disposition"), "") << c.name;
    }
    // Other buckets keep any type.
    EXPECT_EQ(upload("support-attachments", "page.html", "<p>x</p>", "text/html").status, 200);
    // Who uploads is checked before what: a bad token is refused as such.
    const auto forged = backend.http().request("POST", "/storage/v1/object/bug-reports/" + user.id + "/x.html", "x",
                                               {{"Authorization", "Bearer " + user.token + "x"}, {"Content-Type", "text/html"}});
    expectStorageError(forged, "403", "AccessDenied");
}

TEST_F(StorageLimits, ScreenshotsOverTenMebibytesAreRefused)
{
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
    const std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 11; ++i)
        request += "100000\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    const auto response = backend.http().raw(request);
    EXPECT_NE(response.find("EntityTooLarge"), std::string::npos) << response.substr(0, 300);
    EXPECT_NE(response.find("Connection: close"), std::string::npos) << response.substr(0, 300);
    EXPECT_FALSE(backend.server().storage().object("bug-reports", user.id + "/chunked.png"));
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
    backend.server().storage().createBucket("private-files", false);
    for (const auto &c : cases) {
        ASSERT_EQ(upload("support-attachments", c.name, "<html><script>alert(1)</script></html>", c.contentType).status, 200) << c.name;
        ASSERT_EQ(upload("private-files", c.name, "<svg onload=alert(1)>", c.contentType).status, 200) << c.name;
        const auto sign = backend.http().postJson("/storage/v1/object/sign/private-files/" + user.id + "/" + c.name, {{"expiresIn", 60}}, auth(""));
        ASSERT_EQ(sign.status, 200) << sign.body;
        const std::vector<std::string> routes{
            "/storage/v1/object/public/support-attachments/" + user.id + "/" + c.name,
            "/storage/v1" + sign.json()["signedURL"].get<std::string>(),
        };
        for (const auto &route : routes) {
            const auto r = backend.http().get(route);
            ASSERT_EQ(r.status, 200) << route;
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << route;
            EXPECT_EQ(r.header("content-disposition"), c.inlineAllowed ? "" : "attachment; filename=\"" + c.name + "\"") << route;
        }
        const auto own = backend.http().get("/storage/v1/object/authenticated/private-files/" + user.id + "/" + c.name, auth(""));
        EXPECT_EQ(own.header("content-disposition"), c.inlineAllowed ? "" : "attachment; filename=\"" + c.name + "\"") << c.name;
    }
}

TEST_F(StorageLimits, LimitsOfAFeatureBucketApplyToSignedUploadsToo)
{
    backend.server().storage().createBucket("capped", false);
    backend.server().storage().setLimits("capped", {16, {"image/*"}});
    const auto sign = backend.http().request("POST", "/storage/v1/object/upload/sign/capped/" + user.id + "/x.webp", {}, auth(""));
    ASSERT_EQ(sign.status, 200) << sign.body;
    const std::string put = "/storage/v1" + sign.json()["url"].get<std::string>();
    expectStorageError(backend.http().request("PUT", put, "tiny", {{"Content-Type", "text/html"}}), "415", "InvalidMimeType");
    expectStorageError(backend.http().request("PUT", put, std::string(17, 'w'), {{"Content-Type", "image/webp"}}), "413", "EntityTooLarge");
    EXPECT_EQ(backend.http().request("PUT", put, std::string(16, 'w'), {{"Content-Type", "image/webp"}}).status, 200);
}

} // namespace
