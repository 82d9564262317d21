// Uploads sent as multipart/form-data, as the official clients send files:
// the first file part's bytes are the object, its type applies (or the
// form's contentType field), cacheControl and metadata come from the fields
// sent before it; the body is decoded as it streams to disk, however it is
// cut, and a broken or refused form stores nothing.

#include "backend_fixture.h"

#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <random>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// The boundary every form uses unless a case passes its own; trickyBytes builds near-copies of it.
const std::string kBoundary = "----formdata-test-5b1f0c";

// One multipart part; form() adds the blank line after the headers and the delimiters around the
// part.
struct Part {
    std::string headers;   // lines without the final blank line
    std::string body;
};

// A plain field has a name and no filename or type.
Part field(const std::string &name, const std::string &value)
{
    return {"Content-Disposition: form-data; name=\"" + name + "\"", value};
}

Part file(const std::string &name, const std::string &filename, const std::string &contentType, const std::string &bytes)
{
    std::string h = "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"";
    // An empty contentType leaves the part without a Content-Type header, which the untyped case
    // needs.
    if (!contentType.empty())
        h += "\r\nContent-Type: " + contentType;
    return {h, bytes};
}

// Writes each part as "--boundary", CRLF, its headers, a blank line, its body and CRLF, and close
// adds the final "--boundary--". For example, one field a=1 gives "--B\r\nContent-Disposition:
// form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n". With close false the form has no end, as in the
// cut-off cases.
std::string form(const std::vector<Part> &parts, const std::string &boundary = kBoundary, bool close = true)
{
    std::string out;
    for (const auto &p : parts)
        out += "--" + boundary + "\r\n" + p.headers + "\r\n\r\n" + p.body + "\r\n";
    if (close)
        out += "--" + boundary + "--\r\n";
    return out;
}

// Bytes that look like the form's own delimiters without being one.
std::string trickyBytes()
{
    std::string b;
    // Fills 3000 bytes with (i * 37) % 256. Because 37 is odd, every value from 0 to 255 comes up,
    // including CR, LF and '-'. For example, i = 7 gives 259 % 256 = 3.
    for (int i = 0; i < 3000; ++i)
        b.push_back(static_cast<char>((i * 37) % 256));
    // Adds near-delimiters: the boundary with its last character changed to X, a bare "--" line,
    // and the true boundary preceded only by LF and followed only by CR. None of these ends the
    // part.
    b += "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "X\r\n--\r\n\r\n" + "\n--" + kBoundary + "\r";
    // Adds 70,000 CRs, each of which could start a CRLF delimiter until the next byte shows
    // otherwise; the trailing "end" shows the whole run reached the object.
    b += std::string(70000, '\r');
    b += "end";
    return b;
}

// Each test gets a freshly started backend and a new account. Object paths put the account id
// first, the folder that the foreign-upload check below relies on.
class StorageForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start();
        user = backend.newAccount("forms");
    }

    // Posts body to bucket/<user id>/name with the account's token and a multipart type naming
    // boundary; extra headers such as x-upsert are appended last.
    HttpResult post(const std::string &bucket, const std::string &name, const std::string &body, const std::string &boundary = kBoundary,
                    Headers extra = {})
    {
        auto h = backend.headers(user.token);
        h.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        for (auto &e : extra)
            h.push_back(e);
        return backend.http().request("POST", "/storage/v1/object/" + bucket + "/" + user.id + "/" + name, body, h);
    }

    std::string publicBody(const std::string &bucket, const std::string &name)
    {
        return backend.http().get("/storage/v1/object/public/" + bucket + "/" + user.id + "/" + name).body;
    }

    json storedMetadata(const std::string &bucket, const std::string &name)
    {
        // Holds the server's database lock while reading its connection directly.
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT metadata FROM storage_objects WHERE bucket_id = ? AND name = ?");
        q.bind(1, bucket);
        q.bind(2, user.id + "/" + name);
        // Metadata is stored as JSON text, and a null json means no row was found.
        return q.executeStep() ? json::parse(q.getColumn(0).getString()) : json();
    }

    void expectNothingStored(const std::string &bucket, const std::string &name)
    {
        EXPECT_FALSE(backend.server().storage().object(bucket, user.id + "/" + name)) << name;
        // An empty storage/tmp shows the upload's temporary file was removed as well.
        EXPECT_TRUE(std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp")) << name;
    }

    BackendFixture backend;
    BackendFixture::Account user;
};

TEST_F(StorageForms, TheFilePartIsTheObjectWithItsTypeAndTheFieldsBeforeIt)
{
    const auto bytes = trickyBytes();
    // As the JavaScript client sends a Blob: cacheControl, metadata (JSON
    // text), then the file under an empty name.
    const auto r = post("support-attachments", "js.png",
                        form({field("cacheControl", "3600"), field("metadata", R"({"source":"js"})"), file("", "blob", "image/png", bytes)}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["Key"], "support-attachments/" + user.id + "/js.png");
    EXPECT_TRUE(r.json()["Id"].is_string());
    const auto served = backend.http().get("/storage/v1/object/public/support-attachments/" + user.id + "/js.png");
    EXPECT_EQ(served.body.size(), bytes.size());
    EXPECT_EQ(served.body, bytes);
    EXPECT_EQ(served.header("content-type"), "image/png");
    // The cacheControl field "3600" is served as max-age=3600.
    EXPECT_EQ(served.header("cache-control"), "max-age=3600");
    // The metadata field's text is stored parsed, not as a string.
    EXPECT_EQ(storedMetadata("support-attachments", "js.png"), json({{"source", "js"}}));

    // As the Python client sends it: the file under "file" after the fields.
    ASSERT_EQ(post("support-attachments", "py.txt", form({field("cacheControl", "60"), file("file", "py.txt", "text/plain", "hello")})).status, 200);
    EXPECT_EQ(publicBody("support-attachments", "py.txt"), "hello");

    struct Case {
        std::string name;
        std::vector<Part> parts;
        std::string type, cacheControl, body;
    };
    // Each case names the object, its parts, and the type, cache-control and body it must be
    // served with. Without a cacheControl field that counts, no-cache is served.
    const std::vector<Case> cases{
        {"override.bin", {field("contentType", "image/jpeg"), file("f", "x.bin", "application/octet-stream", "jpeg")}, "image/jpeg", "no-cache", "jpeg"},
        {"untyped.bin", {file("f", "x", "", "plain")}, "text/plain", "no-cache", "plain"},
        // Fields after the file do not count; nor does a second file.
        {"after.bin", {file("f", "a", "image/gif", "first"), field("cacheControl", "10"), file("g", "b", "image/png", "second")}, "image/gif", "no-cache", "first"},
        // A part that is a file by its type alone.
        {"octet.bin", {{"Content-Disposition: form-data; name=\"data\"\r\nContent-Type: application/octet-stream", "raw"}}, "application/octet-stream", "no-cache", "raw"},
        {"empty.bin", {field("cacheControl", "5"), file("f", "e", "text/plain", "")}, "text/plain", "max-age=5", ""},
    };
    // In override.bin, the contentType field beats the part's own type. In untyped.bin, a file
    // part with no type is served as text/plain. In empty.bin, an empty file part still becomes an
    // object.
    for (const auto &c : cases) {
        const auto res = post("support-attachments", c.name, form(c.parts));
        ASSERT_EQ(res.status, 200) << c.name << ' ' << res.body;
        const auto got = backend.http().get("/storage/v1/object/public/support-attachments/" + user.id + "/" + c.name);
        EXPECT_EQ(got.body, c.body) << c.name;
        EXPECT_EQ(got.header("content-type"), c.type) << c.name;
        EXPECT_EQ(got.header("cache-control"), c.cacheControl) << c.name;
    }
    // Successful uploads leave no temporary files either.
    EXPECT_TRUE(std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp"));
}

TEST_F(StorageForms, AFormCutIntoTinyChunksIsReadTheSame)
{
    const auto bytes = trickyBytes();
    // Text before the first delimiter is a preamble and is skipped; the field after the file is
    // ignored.
    const auto body = "preamble to be skipped\r\n"
                      + form({field("cacheControl", "120"), file("", "blob", "application/octet-stream", bytes), field("ignored", "x")}, kBoundary);
    // Cut sizes run from one byte up to 4099, so delimiters, CRs and chunk edges fall at different
    // places in each run.
    for (const std::size_t cut : {1u, 7u, 70u, 4099u}) {
        const std::string name = "cut" + std::to_string(cut) + ".bin";
        // The boundary is quoted in the Content-Type header here and must be read the same as
        // unquoted.
        std::string request = "POST /storage/v1/object/support-attachments/" + user.id + "/" + name + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                              + user.token + "\r\nContent-Type: multipart/form-data; boundary=\"" + kBoundary
                              + "\"\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += cut) {
            const auto chunk = body.substr(at, cut);
            char size[32];
            // Each chunk is written as its size in hex, CRLF, the bytes and CRLF. A 4099-byte
            // chunk is headed 1003, and the last chunk of a run may be shorter because substr
            // stops at the end.
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            request += size + chunk + "\r\n";
        }
        // The zero-size chunk ends the body.
        request += "0\r\n\r\n";
        const auto response = backend.http().raw(request);
        ASSERT_NE(response.find("200 OK"), std::string::npos) << cut << ' ' << response.substr(0, 400);
        EXPECT_EQ(publicBody("support-attachments", name), bytes) << cut;
    }
}

TEST_F(StorageForms, BrokenFormsAreRefusedAndStoreNothing)
{
    struct Case {
        // what names the case, and boundary goes into the header. An empty message means only the
        // status and code are checked.
        std::string what, body, boundary, message;
    };
    // A body with no file part or no delimiter at all reports "No content provided". A form that
    // stops before its closing delimiter, even inside the file, reports "Unexpected end of form".
    // In the metadata cases, { plus 64 '[' makes 65 levels, one past the limit of 64, and 100,000
    // levels must meet the same refusal.
    const std::vector<Case> cases{
        {"no file part", form({field("cacheControl", "3600")}), kBoundary, "No content provided"},
        {"no closing delimiter", form({file("f", "a.txt", "text/plain", "abc")}, kBoundary, false), kBoundary, "Unexpected end of form"},
        {"cut inside the file", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nabc", kBoundary, "Unexpected end of form"},
        {"not a form at all", "just bytes", kBoundary, "No content provided"},
        {"garbage after a delimiter", "--" + kBoundary + "garbage\r\n\r\nabc\r\n--" + kBoundary + "--", kBoundary, ""},
        {"endless part header", "--" + kBoundary + "\r\nX-Long: " + std::string(20000, 'h') + "\r\n\r\nabc\r\n--" + kBoundary + "--", kBoundary, ""},
        {"no boundary", form({file("f", "a", "text/plain", "abc")}), "", ""},
        // Metadata is read as any JSON from outside, however far past the bounds.
        {"metadata nested 100,000 levels",
         form({field("metadata", "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}"), file("f", "a.txt", "text/plain", "abc")}),
         kBoundary, "metadata: JSON nested deeper than 64 levels"},
        {"metadata nested 65 levels", form({field("metadata", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"), file("f", "a.txt", "text/plain", "abc")}),
         kBoundary, "metadata: JSON nested deeper than 64 levels"},
    };
    for (const auto &c : cases) {
        auto h = backend.headers(user.token);
        // An empty boundary sends multipart/form-data with no boundary parameter.
        h.emplace_back("Content-Type", c.boundary.empty() ? std::string("multipart/form-data") : "multipart/form-data; boundary=" + c.boundary);
        const auto r = backend.http().request("POST", "/storage/v1/object/support-attachments/" + user.id + "/broken.txt", c.body, h);
        EXPECT_EQ(r.status, 400) << c.what << ' ' << r.body;
        // statusCode is the string "400", not a number.
        EXPECT_EQ(r.json()["statusCode"], "400") << c.what;
        EXPECT_EQ(r.json()["code"], "InvalidRequest") << c.what;
        if (!c.message.empty())
            EXPECT_EQ(r.json()["message"], c.message) << c.what;
        // This is checked after every case, since each one posts to the same name.
        expectNothingStored("support-attachments", "broken.txt");
    }
}

TEST_F(StorageForms, TheBucketsLimitsHoldForForms)
{
    // The screenshots bucket: the file part's type decides, before its bytes are kept.
    const auto html = post("bug-reports", "page.png", form({file("", "page.html", "text/html", "<script>alert(1)</script>")}));
    // The bucket refuses text/html with 415, judged from the file part's type. expectNothingStored
    // shows its bytes were not kept.
    EXPECT_EQ(html.json()["statusCode"], "415") << html.body;
    EXPECT_EQ(html.json()["code"], "InvalidMimeType");
    expectNothingStored("bug-reports", "page.png");
    // A contentType field of image/svg+xml overrides the part's image/png and is refused the same
    // way.
    const auto svg = post("bug-reports", "s.png", form({field("contentType", "image/svg+xml"), file("", "blob", "image/png", "<svg/>")}));
    EXPECT_EQ(svg.json()["statusCode"], "415") << svg.body;

    // (10 << 20) + 1 is 10,485,761 bytes, one over 10 MiB, and is refused with 413; exactly 10 <<
    // 20 is accepted below.
    const std::string over((10 << 20) + 1, 'p');
    const auto big = post("bug-reports", "big.png", form({file("", "blob", "image/png", over)}));
    EXPECT_EQ(big.json()["statusCode"], "413") << big.body.substr(0, 200);
    EXPECT_EQ(big.json()["code"], "EntityTooLarge");
    expectNothingStored("bug-reports", "big.png");

    const auto shot = post("bug-reports", "shot.png", form({file("", "blob", "application/octet-stream", std::string(10 << 20, 's'))}));
    ASSERT_EQ(shot.status, 200) << shot.body;
    // An upload sent as application/octet-stream is recorded as image/png in this bucket.
    EXPECT_EQ(backend.server().storage().object("bug-reports", user.id + "/shot.png")->mimetype, "image/png");

    // No overwriting without x-upsert; with it, the form replaces the object.
    const auto again = post("bug-reports", "shot.png", form({file("", "blob", "image/png", "second")}));
    // Uploading to an existing object without x-upsert gives 409.
    EXPECT_EQ(again.json()["statusCode"], "409") << again.body;
    EXPECT_EQ(post("bug-reports", "shot.png", form({file("", "blob", "image/png", "second")}), kBoundary, {{"x-upsert", "true"}}).status, 200);
    EXPECT_EQ(publicBody("bug-reports", "shot.png"), "second");
    // Another user's folder stays closed to forms as to raw bodies.
    const auto other = backend.newAccount("other");
    auto h = backend.headers(other.token);
    h.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    // The other account posts into the first account's folder and gets 403.
    const auto foreign = backend.http().request("POST", "/storage/v1/object/bug-reports/" + user.id + "/x.png", form({file("", "b", "image/png", "x")}), h);
    EXPECT_EQ(foreign.json()["statusCode"], "403") << foreign.body;
}

TEST_F(StorageForms, MangledFormsAreAnsweredAndLeaveNoTemporaryFiles)
{
    // A valid form, then the same with bytes cut out, doubled or changed at
    // places a fixed seed picks: every one is stored or refused, none breaks
    // the server.
    const auto valid = form({field("cacheControl", "60"), field("metadata", "{\"a\":1}"), file("", "blob", "image/png", "picture bytes"), field("x", "y")});
    // A fixed seed makes the same 150 mutations on every run.
    std::mt19937 random(26);
    int stored = 0, refused = 0;
    for (int i = 0; i < 150; ++i) {
        auto body = valid;
        // Draws positions over the whole body; each mutation takes fresh draws.
        std::uniform_int_distribution<std::size_t> at(0, body.size() - 1);
        switch (i % 3) {
        // Removes 1 to 40 bytes at a random place; erase stops at the end of the body.
        case 0: body.erase(at(random), 1 + at(random) % 40); break;
        // Inserts a copy of 1 to 60 bytes taken from another place; substr stops at the end.
        case 1: body.insert(at(random), body.substr(at(random), 1 + at(random) % 60)); break;
        // Overwrites one byte with a random value.
        case 2: body[at(random)] = static_cast<char>(random() & 0xff); break;
        }
        const auto r = post("support-attachments", "mangled" + std::to_string(i) + ".png", body);
        // Each mangled form is either stored or refused with 400; any other status stops the test.
        ASSERT_TRUE(r.status == 200 || r.status == 400) << i << ' ' << r.status << ' ' << r.body;
        if (r.status == 200)
            ++stored;
        else {
            ++refused;
            EXPECT_TRUE(r.json()["statusCode"].is_string()) << i << ' ' << r.body;
        }
    }
    // Both outcomes must occur, so the mutations reach both the storing and the refusing paths.
    EXPECT_GT(stored, 0);
    EXPECT_GT(refused, 0);
    // The server still stores a valid form afterwards, and no temporary file remains from any run.
    EXPECT_EQ(post("support-attachments", "after.png", valid).status, 200);
    EXPECT_TRUE(std::filesystem::is_empty(backend.dataDir() / "storage" / "tmp"));
}

TEST_F(StorageForms, ASignedUploadTakesAFormToo)
{
    // Creates the bucket that the signed upload targets, with false passed as its second argument.
    backend.server().storage().createBucket("inbox", false);
    // Signing needs the user's token, and the url in the reply is relative to /storage/v1.
    const auto sign = backend.http().request("POST", "/storage/v1/object/upload/sign/inbox/" + user.id + "/doc.pdf", {}, backend.headers(user.token));
    ASSERT_EQ(sign.status, 200) << sign.body;
    // The PUT carries no token, only the multipart type, so the signed url alone admits it.
    const auto put = backend.http().request("PUT", "/storage/v1" + sign.json()["url"].get<std::string>(),
                                            form({field("cacheControl", "30"), file("file", "doc.pdf", "application/pdf", "%PDF-1.7")}),
                                            {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
    ASSERT_EQ(put.status, 200) << put.body;
    // The signed upload answers with a Key only, without an Id.
    EXPECT_EQ(put.json(), json({{"Key", "inbox/" + user.id + "/doc.pdf"}}));
    const auto o = backend.server().storage().object("inbox", user.id + "/doc.pdf");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->mimetype, "application/pdf");
    // 8 is the length of "%PDF-1.7", the file part's bytes.
    EXPECT_EQ(o->size, 8u);
}

} // namespace
