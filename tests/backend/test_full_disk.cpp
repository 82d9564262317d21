// A disk that fills up: the backend runs as a child process whose files may
// not grow past a few MiB (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write
// fails as on a full disk), or, lowered from outside while it runs, past
// nothing at all. An upload, a sign-up, a table write and a function's write
// answer 507 in the storage error shape, leave nothing half-made, and the
// server goes on serving. A mailed code whose mail cannot be written is not
// kept.

#include "backend_fixture.h"
#include "test_account_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr rlim_t kFileSizeLimit = 3 << 20;

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend_ = std::make_unique<BackendProcess>(VELMORA_BACKEND_EXE, "full-disk", [] {
            rlimit limit{kFileSizeLimit, kFileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        });
        ASSERT_TRUE(backend_->started()) << "the backend did not start";
        dir_ = backend_->dir();
        child_ = backend_->pid();
        url_ = backend_->url();
        anonKey_ = backend_->anonKey();
    }

    // The child's file size limit from now on (the hard limit stays).
    void limitFileSize(rlim_t bytes) const
    {
        const rlimit limit{bytes, kFileSizeLimit};
        ASSERT_EQ(::prlimit(child_, RLIMIT_FSIZE, &limit, nullptr), 0);
    }

    Headers headers(const std::string &token = {}) const
    {
        return {{"apikey", anonKey_}, {"Authorization", "Bearer " + (token.empty() ? anonKey_ : token)}, {"X-Supabase-Api-Version", "2024-01-01"}};
    }

    std::size_t filesUnder(const fs::path &p) const
    {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            n += it->is_regular_file();
        return n;
    }

    std::unique_ptr<BackendProcess> backend_;
    fs::path dir_;
    pid_t child_ = -1;
    std::string url_;
    std::string anonKey_;
};

TEST_F(FullDisk, AnUploadThatCannotBeWrittenAnswers507AndLeavesNothing)
{
    HttpClient http(url_);
    const auto session = http.postJson("/auth/v1/signup", {{"email", "full@example.test"}, {"password", "correct-horse-1"}}, headers());
    ASSERT_EQ(session.status, 200) << session.body;
    const auto token = session.json()["access_token"].get<std::string>();
    const auto userId = session.json()["user"]["id"].get<std::string>();
    auto h = headers(token);
    h.emplace_back("Content-Type", "application/octet-stream");

    const auto small = http.request("POST", "/storage/v1/object/support-attachments/" + userId + "/small.bin", std::string(1000, 's'), h);
    ASSERT_EQ(small.status, 200) << small.body;
    const auto storage = dir_ / "data" / "storage";
    const auto filesBefore = filesUnder(storage);

    const auto big = http.request("POST", "/storage/v1/object/support-attachments/" + userId + "/big.bin", std::string(kFileSizeLimit + (1 << 20), 'b'), h);
    EXPECT_EQ(big.status, 507) << big.body;
    EXPECT_EQ(big.json()["statusCode"], "507") << big.body;
    EXPECT_EQ(big.json()["code"], "InsufficientStorage") << big.body;
    EXPECT_EQ(filesUnder(storage), filesBefore);   // no partial file, in the objects or the temporary folder

    // No object row either, and the server goes on.
    const auto missing = http.get("/storage/v1/object/authenticated/support-attachments/" + userId + "/big.bin", headers(token));
    EXPECT_EQ(missing.json()["code"], "NoSuchKey") << missing.body;
    const auto again = http.request("POST", "/storage/v1/object/support-attachments/" + userId + "/after.bin", std::string(1000, 'a'), h);
    EXPECT_EQ(again.status, 200) << again.body;
}

// Every write of the database fails (nothing may grow any more): each
// endpoint that writes answers the upload's clear 507 instead of an
// unexpected failure, keeps nothing of what it began, and reads go on.
TEST_F(FullDisk, WritesThatCannotBeStoredAnswer507AndKeepNothing)
{
    HttpClient http(url_);
    const auto session = http.postJson("/auth/v1/signup", {{"email", "first@example.test"}, {"password", "correct-horse-1"}}, headers());
    ASSERT_EQ(session.status, 200) << session.body;
    const auto token = session.json()["access_token"].get<std::string>();
    const json signUp = {{"email", "late@example.test"}, {"password", "correct-horse-1"}};
    const json ticket = {{"subject", "Cannot send"}, {"description", "Full"}, {"category", "bug_report"}, {"attached_files", json::array()}};

    limitFileSize(1);
    struct Write {
        const char *name;
        HttpResult result;
    } writes[] = {
        {"sign-up", http.postJson("/auth/v1/signup", signUp, headers())},
        {"table insert", http.postJson("/rest/v1/support_tickets", ticket, headers(token))},
        {"function", http.postJson("/functions/v1/send-otp-email", {{"email", "first@example.test"}, {"type", "registration"}}, headers(token))},
    };
    for (const auto &w : writes) {
        EXPECT_EQ(w.result.status, 507) << w.name << ": " << w.result.body;
        EXPECT_EQ(w.result.json()["statusCode"], "507") << w.name;
        EXPECT_EQ(w.result.json()["code"], "InsufficientStorage") << w.name;
        EXPECT_EQ(w.result.json()["message"], "The change could not be stored: no space left on the server") << w.name;
    }
    EXPECT_EQ(http.get("/rest/v1/support_tickets?select=id", headers(token)).status, 200);   // reads go on

    // Room again: nothing of the refused writes was kept, so they go through.
    limitFileSize(kFileSizeLimit);
    EXPECT_EQ(http.get("/rest/v1/support_tickets?select=id", headers(token)).json(), json::array());
    EXPECT_EQ(http.postJson("/auth/v1/signup", signUp, headers()).status, 200);   // not "User already registered"
    EXPECT_EQ(http.postJson("/rest/v1/support_tickets", ticket, headers(token)).status, 201);
}

// A mail that cannot be written (here its folder is swapped for a file, so
// no mail file can be made, as on a full disk): the code it would carry is
// not kept, and the code mailed before still works. For both mailers of
// codes: the address check and the change of address.
class UnwritableMail : public AccountTest {
protected:
    void breakOutbox()
    {
        fs::rename(outbox(), kept());
        std::ofstream(outbox()) << "not a folder";
    }
    void restoreOutbox()
    {
        fs::remove(outbox());
        fs::rename(kept(), outbox());
    }
    fs::path outbox() const { return backend.dataDir() / "outbox"; }
    fs::path kept() const { return backend.dataDir() / "outbox.kept"; }
};

TEST_F(UnwritableMail, ANewCodeIsKeptOnlyOnceItsMailIsWritten)
{
    struct Mailer {
        const char *name;
        // Prepares `p` (answers where the code goes), mails a code, checks one.
        std::function<std::string(Person &)> prepare;
        std::function<HttpResult(const Person &)> send;
        std::function<HttpResult(const Person &, const std::string &)> check;
    };
    std::string changeId;
    const std::vector<Mailer> mailers = {
        {"send-otp-email", [](Person &p) { return p.email; },
         [&](const Person &p) { return backend.fn("send-otp-email", {{"email", p.email}, {"type", "registration"}}, p.token); },
         [&](const Person &p, const std::string &code) {
             return backend.fn("verify-otp", {{"email", p.email}, {"otp", code}, {"type", "registration"}}, p.token);
         }},
        {"send-email-change-confirmation",
         [&](Person &p) {
             const auto to = backend.uniqueEmail("moving");
             const auto started = backend.rpc("vud", {{"p_action", "initiate_email_change"}, {"p_email", to}}, p.token);
             EXPECT_EQ(started.status, 200) << started.body;
             changeId = started.json()["action_result"].value("change_id", std::string());
             return to;
         },
         [&](const Person &p) { return backend.fn("send-email-change-confirmation", {{"change_id", changeId}}, p.token); },
         [&](const Person &p, const std::string &code) { return backend.fn("finalize-email-change", {{"change_id", changeId}, {"otp", code}}, p.token); }},
    };
    for (const auto &mailer : mailers) {
        SCOPED_TRACE(mailer.name);
        auto p = newPerson();
        const auto to = mailer.prepare(p);
        ASSERT_EQ(mailer.send(p).status, 200);
        const auto first = mailedCode(to);
        ASSERT_TRUE(first);
        const auto mails = mailsTo(to);
        backend.advanceClock(std::chrono::seconds(61));   // one mail a minute

        breakOutbox();
        const auto failed = mailer.send(p);
        restoreOutbox();
        EXPECT_GE(failed.status, 500) << failed.body;
        EXPECT_EQ(failed.body.find("success"), std::string::npos) << failed.body;
        EXPECT_EQ(mailsTo(to), mails);

        const auto checked = mailer.check(p, *first);
        EXPECT_EQ(checked.status, 200) << checked.body;
    }
}

} // namespace
