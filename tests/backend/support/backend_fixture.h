#pragma once

// Starts the local backend in-process on port 0, on threads of its own, with
// a temporary data folder and the test control on. Free of any test
// framework so GoogleTest and QtTest suites can both use it.

#include "http_client.h"
#include "server/server.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace velmora::server::testing {

class BackendFixture {
public:
    BackendFixture();
    ~BackendFixture();   // stops the server and removes the data folder

    // `configure` may change the options before the server is built
    // (access token lifetime, issuer key, ...). The fixture turns the rate
    // limits off; `o.rateLimits = RateLimits{}` turns the defaults back on.
    void start(const std::function<void(ServerOptions &)> &configure = {});
    void stop();

    std::string url() const;
    std::string anonKey() const;
    Server &server();
    HttpClient http() const;
    const std::filesystem::path &dataDir() const { return dataDir_; }

    // Headers the official clients send: apikey, bearer (the anon key when
    // no token is given) and X-Supabase-Api-Version; with `prefer`, also a
    // Prefer header (say "return=representation").
    Headers headers(const std::string &accessToken = {}, const std::string &prefer = {}) const;
    // headers(accessToken) asking for the written rows in the answer.
    Headers returning(const std::string &accessToken) const { return headers(accessToken, "return=representation"); }

    // POST /rest/v1/rpc/<name> and POST /functions/v1/<name> with a JSON
    // body, as the signed-in holder of `accessToken`.
    HttpResult rpc(const std::string &name, const nlohmann::json &params, const std::string &accessToken) const;
    HttpResult fn(const std::string &name, const nlohmann::json &body, const std::string &accessToken) const;

    // A fresh address on every call, so tests never collide.
    std::string uniqueEmail(const std::string &prefix = "user");

    // POST /auth/v1/signup; the session answer. Throws when it fails.
    nlohmann::json signUp(const std::string &email, const std::string &password = "correct-horse-1",
                          const nlohmann::json &data = nlohmann::json::object());
    // A new account under a fresh address, signed in.
    struct Account {
        std::string email;
        std::string id;
        std::string token;
    };
    Account newAccount(const std::string &prefix = "user", const std::string &password = "correct-horse-1");
    // POST /auth/v1/token?grant_type=password; the session answer. Throws when it fails.
    nlohmann::json signIn(const std::string &email, const std::string &password = "correct-horse-1");

    std::vector<MailMessage> outbox();
    // The first link in the newest mail to `to`.
    std::optional<std::string> lastMailLink(const std::string &to);
    // The first match of `pattern` (its sub-match `group`) in the newest mail
    // to `to`; none when there is no such mail or it does not match.
    std::optional<std::string> lastMailMatch(const std::string &to, const std::regex &pattern, std::size_t group = 0);
    void advanceClock(std::chrono::seconds by);

private:
    std::filesystem::path dataDir_;
    std::unique_ptr<Server> server_;
    unsigned counter_ = 0;
};

// Polls `holds` until it does (true) or `limit` has passed (false): for a
// state the server's own threads or deadlines bring about.
bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A backend with the server's own options (no test control, the default
// limits) serving `dataDir` on port 0, started.
std::unique_ptr<Server> startServer(const std::string &dataDir);

// What a command line run through the shell left: its exit status (-1 when
// it did not exit) and its standard output. Standard error is dropped.
struct CommandRun {
    int status = -1;
    std::string out;
};
CommandRun runCommand(const std::string &commandLine);

// The backend executable `exe` run as a child process on port 0 over a data
// folder (dir()/data) in a temporary folder of its own, its output in
// dir()/backend.log. `inChild` runs in the child just before the program
// starts (to set a limit on it, say). started() once it listens.
class BackendProcess {
public:
    BackendProcess(const std::string &exe, const std::string &name, const std::function<void()> &inChild = {});
    ~BackendProcess();   // stops the child (SIGTERM, waited for) and removes the folder
    BackendProcess(const BackendProcess &) = delete;
    BackendProcess &operator=(const BackendProcess &) = delete;

    bool started() const { return !url_.empty(); }
    const std::string &url() const { return url_; }
    std::uint16_t port() const;
    const std::string &anonKey() const { return anonKey_; }
    int pid() const { return child_; }
    const std::filesystem::path &dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    int child_ = -1;
    std::string url_;
    std::string anonKey_;
};

// The claims (the middle part) of a signed token, as JSON.
nlohmann::json jwtClaims(const std::string &jwt);
// The PKCE challenge (S256) of `verifier`.
std::string challengeOf(const std::string &verifier);
// The value of the query or fragment parameter `name` of `url`, decoded
// (empty when it has none).
std::string queryParam(const std::string &url, const std::string &name);

} // namespace velmora::server::testing
