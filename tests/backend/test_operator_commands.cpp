// The operator commands of the backend executable run beside a running
// backend on the same data folder and touch only what they change: an
// upload the running backend is receiving survives them.

#include "backend_fixture.h"
#include "raw_connection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::server;
using namespace velmora::server::testing;
namespace fs = std::filesystem;

namespace {

int run(const std::string &args)
{
    return runCommand(std::string(VELMORA_BACKEND_EXE) + " " + args).status;
}

// The bytes received so far of the one upload in the temporary folder
// (waits for them, at most about 20 s).
std::uintmax_t receivedBytes(const fs::path &temp, std::uintmax_t atLeast)
{
    for (int i = 0; i < 4000; ++i) {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(temp, ec))
            if (const auto size = entry.file_size(ec); !ec && size >= atLeast)
                return size;
        ::usleep(5000);
    }
    return 0;
}

TEST(OperatorCommands, AnUploadInFlightSurvivesThem)
{
    BackendFixture backend;
    backend.start();
    const auto account = backend.newAccount("operator");
    const auto data = backend.dataDir().string();
    const auto package = backend.dataDir().parent_path() / (backend.dataDir().filename().string() + "-package.tar");
    const auto secret = backend.dataDir().parent_path() / (backend.dataDir().filename().string() + "-update.secret");
    std::ofstream(package, std::ios::binary) << std::string(1000, 'p');

    // Half of a 4 MiB screenshot, then the commands, then the rest.
    std::string body = "\x89PNG\r\n\x1a\n";
    body.resize(4 << 20, 'i');
    const std::string key = account.id + "/shot.png";
    RawConnection upload(backend);
    upload.send("POST /storage/v1/object/bug-reports/" + key + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + account.token
                + "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::size_t half = body.size() / 2;
    upload.send(body.substr(0, half));
    ASSERT_EQ(receivedBytes(backend.dataDir() / "storage" / "tmp", half), half) << "the backend did not receive the first half";

    EXPECT_EQ(run("post-notice --data-dir '" + data + "' --all --title 'Maintenance tonight'"), 0);
    ASSERT_EQ(run("update-keygen --secret-key-file '" + secret.string() + "'"), 0);
    EXPECT_EQ(run("publish-update --data-dir '" + data + "' --package '" + package.string() + "' --version 9.0.0 --secret-key-file '"
                  + secret.string() + "'"),
              0);
    EXPECT_EQ(run("support list --data-dir '" + data + "' --url " + backend.url()), 0);
    EXPECT_EQ(receivedBytes(backend.dataDir() / "storage" / "tmp", half), half) << "a command touched the upload's file";

    upload.send(body.substr(half));
    const auto answer = upload.readAnswer();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
    const auto stored = backend.http().get("/storage/v1/object/public/bug-reports/" + key);
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == body) << "the stored object differs from the upload";

    // What the commands changed is there for the running backend.
    const auto notices = backend.http().postJson("/rest/v1/rpc/nud", nlohmann::json::object(), backend.headers(account.token));
    EXPECT_NE(notices.body.find("Maintenance tonight"), std::string::npos) << notices.body;
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/LinuxUpdates/latest.json").status, 200);

    std::error_code ec;
    fs::remove(package, ec);
    fs::remove(secret, ec);
}

} // namespace
