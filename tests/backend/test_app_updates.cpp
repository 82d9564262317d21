// Program updates: the publisher's command code (signed package and
// manifest in the public bucket LinuxUpdates), tags and 304 on public reads,
// and a bucket only the publisher writes into.

#include "backend_fixture.h"

#include "features/app_updates.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>

#include <fstream>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Each test gets a started backend, a fresh update key pair and a 200000-byte package file in the
// data folder; `publish` signs and publishes that package under a given version.
class AppUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start();
        keys = makeUpdateKeyPair();
        package = backend.dataDir() / "package.tar";
        // The fixed size and content let the tests compare the served body and the manifest's
        // `size` without reading the file again.
        std::ofstream(package, std::ios::binary) << std::string(200000, 'p');
    }

    json publish(const std::string &version)
    {
        UpdatePublication p;
        p.package = package;
        p.version = version;
        p.secretKeyBase64 = keys.secretKey;
        // The base ends in a slash here but not in the refused publications below, and the
        // manifest test still expects a single slash before `storage`.
        p.publicUrl = backend.url() + "/";
        p.changelog = "Notes";
        return publishUpdate(backend.server(), p);
    }

    static std::string decode(const std::string &base64)
    {
        // Decoded data is shorter than its base64, so a buffer of the input's length is enough; it
        // is cut to the decoded size afterwards.
        std::string out(base64.size(), '\0');
        std::size_t size = 0;
        // The original alphabet with padding, and no characters skipped; a bad input fails the
        // expectation and leaves `size` at what the call wrote.
        EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), base64.data(), base64.size(), nullptr, &size,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        out.resize(size);
        return out;
    }

    // The Ed25519ph check the client makes.
    static bool verifies(const std::string &bytes, const std::string &signature, const std::string &publicKey)
    {
        // The multi-part form of libsodium signing hashes the whole message first, so this checks
        // the prehashed signature and not the plain one.
        crypto_sign_state state;
        crypto_sign_init(&state);
        crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        // The lengths are checked before the final call, which reads a fixed number of bytes from
        // both buffers; a wrong length is simply false.
        return signature.size() == crypto_sign_BYTES && publicKey.size() == crypto_sign_PUBLICKEYBYTES
            && crypto_sign_final_verify(&state, reinterpret_cast<const unsigned char *>(signature.data()),
                                        reinterpret_cast<const unsigned char *>(publicKey.data()))
            == 0;
    }

    BackendFixture backend;
    UpdateKeyPair keys;
    std::filesystem::path package;
};

TEST_F(AppUpdates, PublishedManifestNamesASignedPackage)
{
    const auto manifest = publish("1.4.0.2");
    EXPECT_EQ(manifest["version"], "1.4.0.2");
    // The size is the package's byte count, 200000.
    EXPECT_EQ(manifest["size"], 200000);
    EXPECT_EQ(manifest["changelog"], "Notes");
    const std::string url = manifest["package_url"];
    const std::string prefix = backend.url() + "/storage/v1/object/public/LinuxUpdates/";
    // `rfind` from position 0 is true only when the address starts with the public LinuxUpdates
    // prefix.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;

    const auto served = backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json");
    ASSERT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(json::parse(served.body), manifest);
    // The address is cut back to its path, because the client sends paths relative to the backend.
    const auto body = backend.http().get(url.substr(backend.url().size()));
    ASSERT_EQ(body.status, 200);
    EXPECT_EQ(body.body, std::string(200000, 'p'));

    const auto signature = decode(manifest["signature"]);
    EXPECT_TRUE(verifies(body.body, signature, decode(keys.publicKey)));
    // One extra byte or another key's public half must both fail, so the check is not true for any
    // input.
    EXPECT_FALSE(verifies(body.body + "x", signature, decode(keys.publicKey)));
    EXPECT_FALSE(verifies(body.body, signature, decode(makeUpdateKeyPair().publicKey)));
}

TEST_F(AppUpdates, PublicReadsCarryATagAndAnswer304ForIt)
{
    publish("1.0.0");
    const auto first = backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json");
    const auto tag = first.headers.at("etag");
    ASSERT_FALSE(tag.empty());
    // The exact tag, its weak form, a list holding it, and the wildcard all count as a match, and
    // each 304 comes without a body.
    for (const std::string &header : std::vector<std::string>{tag, "W/" + tag, "\"other\", " + tag, "*"}) {
        const auto again = backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json", {{"If-None-Match", header}});
        EXPECT_EQ(again.status, 304) << header;
        EXPECT_TRUE(again.body.empty()) << header;
    }
    // A tag that does not match gets the full body.
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json", {{"If-None-Match", "\"other\""}}).status, 200);
    // A new publication is a new body with a new tag.
    publish("1.1.0");
    // The old tag no longer matches, so the client gets the new manifest.
    const auto changed = backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json", {{"If-None-Match", tag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.headers.at("etag"), tag);
}

TEST_F(AppUpdates, OnlyThePublisherWritesTheBucket)
{
    const auto user = backend.signUp(backend.uniqueEmail("mallory"));
    auto h = backend.headers(user["access_token"]);
    h.emplace_back("Content-Type", "application/json");
    // A signed-in user who is not the publisher tries to overwrite the manifest.
    const auto r = backend.http().request("POST", "/storage/v1/object/LinuxUpdates/latest.json", R"({"version":"99"})", h);
    // The refusal comes back as HTTP 400 with a storage-style body whose `statusCode` holds the
    // 403.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["statusCode"], "403");
    // Nothing was published and the write was refused, so the manifest does not exist.
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json").json()["statusCode"], "404");
}

// Exactly the versions the client's update check reads (UpdateService::isNewer:
// one to four numbers of 64 bits, then perhaps "-" or "+" and a suffix) are
// published, a suffix in characters the package's key and address carry.
TEST_F(AppUpdates, VersionsTheClientReadsArePublished)
{
    struct Case {
        std::string version;
        bool published;
    };
    // Each accepted case has to publish a package the client can later fetch; each refused one has
    // to throw before anything is written.
    const Case cases[] = {
        {"1", true},
        {"1.4.0.2", true},
        {"1.3.0-beta", true},
        {"1.3.0-beta.2+build.7", true},
        {"1.3.0+5", true},
        {"2.0.0-rc1", true},
        {"01.2", true},                       // the client reads it as 1.2
        {"9223372036854775807.0", true},      // the largest part the client reads
        {"", false},
        {"v1", false},
        {"1..2", false},
        {"1.", false},
        {".1", false},
        {"1.2.3.4.5", false},                 // the client compares four parts
        {"1.3-", false},                      // an empty suffix does not read
        {"1.3+", false},
        {"-beta", false},
        {"9223372036854775808", false},       // beyond 64 bits
        {"1.0.\xef\xbc\x91", false},          // a full-width digit
        {" 1.0", false},
        {"1.0-be ta", false},                 // not a key or an address as it is
        {"1.0-a/b", false},
        {"1.0-a?b", false},
        {"1.0-\xc3\xa4", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        if (!c.published) {
            EXPECT_THROW(publish(c.version), std::invalid_argument);
            continue;
        }
        const auto manifest = publish(c.version);
        EXPECT_EQ(manifest["version"], c.version);
        // The package is stored as `velmora-` plus the version plus `.tar`, so the version text
        // itself becomes part of the key and the address.
        const std::string path = "/storage/v1/object/public/LinuxUpdates/velmora-" + c.version + ".tar";
        EXPECT_EQ(manifest["package_url"], backend.url() + path);
        const auto got = backend.http().get(path);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body.size(), 200000u);
        // Each accepted publication replaces `latest.json`, so the manifest always names the
        // version just published.
        EXPECT_EQ(backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json").json()["version"], c.version);
    }
}

TEST_F(AppUpdates, BadPublicationsAreRefused)
{
    // Each of these is one of the refused forms in the table above; all of them are refused here
    // without a storage call.
    for (const std::string version : {"", "1.2.3.4.5", "v1", "1..2", "1.3-"})
        EXPECT_THROW(publish(version), std::invalid_argument) << version;
    UpdatePublication p;
    p.package = package;
    p.version = "1.0.0";
    p.publicUrl = backend.url();
    // A key that is not base64 is refused when it is decoded.
    p.secretKeyBase64 = "not base64!";
    EXPECT_THROW(publishUpdate(backend.server(), p), std::invalid_argument);
    p.secretKeyBase64 = keys.publicKey;   // 32 bytes, not a secret key
    EXPECT_THROW(publishUpdate(backend.server(), p), std::invalid_argument);
    p.secretKeyBase64 = keys.secretKey;
    p.package = backend.dataDir() / "missing.tar";
    // A package that does not exist is refused, and so is an empty one just below.
    EXPECT_THROW(publishUpdate(backend.server(), p), std::invalid_argument);
    std::ofstream(backend.dataDir() / "empty.tar");
    p.package = backend.dataDir() / "empty.tar";
    EXPECT_THROW(publishUpdate(backend.server(), p), std::invalid_argument);
    // None of the refused publications left a manifest behind.
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json").json()["statusCode"], "404");
}

// The commands as the publisher runs them: a key pair, then a package
// published into a data folder that a backend serves afterwards.
TEST_F(AppUpdates, KeygenAndPublishCommands)
{
    // The publisher's folder sits next to the fixture's data folder, so it can be removed as a
    // whole at the end.
    const auto dir = backend.dataDir().string() + "-publisher";
    std::filesystem::create_directories(dir);
    const auto data = dir + "/data";
    const auto secret = dir + "/update.secret";
    // Runs the built backend program through a shell and gives its exit status; the paths are
    // single-quoted for that shell.
    auto run = [](const std::string &args, std::string *out = nullptr) {
        const auto done = runCommand(std::string(VELMORA_BACKEND_EXE) + " " + args);
        if (out)
            *out = done.out;
        return done.status;
    };
    std::string publicKey;
    ASSERT_EQ(run("update-keygen --secret-key-file '" + secret + "'", &publicKey), 0);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The secret key file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first printed line is the base64 public key, 32 bytes once decoded.
    EXPECT_EQ(decode(publicKey.substr(0, publicKey.find('\n'))).size(), 32u);
    // An existing key is never overwritten.
    EXPECT_EQ(run("update-keygen --secret-key-file '" + secret + "'"), 1);
    // A missing key file option is a usage error, code 2, unlike the refusal just above with code
    // 1.
    EXPECT_EQ(run("update-keygen"), 2);

    const std::string common = "publish-update --data-dir '" + data + "' --package '" + package.string() + "' --secret-key-file '" + secret + "'";
    std::string printed;
    ASSERT_EQ(run(common + " --version 2.0.0 --public-url http://updates.example:8080 --changelog 'Faster'", &printed), 0);
    const auto manifest = json::parse(printed);
    EXPECT_EQ(manifest["package_url"], "http://updates.example:8080/storage/v1/object/public/LinuxUpdates/velmora-2.0.0.tar");
    // A version the client cannot read is a refusal, code 1; a missing version or an unknown
    // option is a usage error, code 2.
    EXPECT_EQ(run(common + " --version 2.0.0.0.1"), 1);
    EXPECT_EQ(run(common), 2);
    EXPECT_EQ(run(common + " --version 2.0.0 --nonsense x"), 2);

    // A separate server started on the folder written offline has to serve the same manifest the
    // command printed.
    const auto server = startServer(data);
    HttpClient http(server->url());
    const auto served = http.get("/storage/v1/object/public/LinuxUpdates/latest.json");
    ASSERT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(json::parse(served.body), manifest);
    std::string bytes(200000, 'p');
    // The package bytes are checked against the printed public key, so the key file and the
    // published signature belong together.
    EXPECT_TRUE(verifies(bytes, decode(manifest["signature"]), decode(publicKey.substr(0, publicKey.find('\n')))));
    server->stop();
    std::filesystem::remove_all(dir);
}

} // namespace
