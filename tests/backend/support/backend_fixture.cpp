/*
 * Test helpers around the backend server. BackendFixture owns a temporary data folder from
 * construction, and an in-process Server from start() until stop() or destruction; each request
 * helper builds a new HttpClient on that server's URL. Accounts come from sign-ups at addresses
 * drawn from a per-fixture counter, and mail checks read the server's outbox newest first.
 * BackendProcess instead forks and runs the backend executable, polls its log until an address
 * appears, then reads the anon key from its data folder. The free functions cover polling, shell
 * commands, token claims, PKCE challenges and URL parameters.
 */
#include "backend_fixture.h"

#include "core/crypto.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

namespace velmora::server::testing {

BackendFixture::BackendFixture()
{
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the created
    // folder's path; an empty TMPDIR falls back to /tmp just as an unset one does.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-backend-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary data folder");
    dataDir_ = pattern;
}

BackendFixture::~BackendFixture()
{
    // The server stops before its data folder is removed, and removal errors land in ec, so the
    // destructor never throws.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
}

void BackendFixture::start(const std::function<void(ServerOptions &)> &configure)
{
    ServerOptions options;
    options.dataDir = dataDir_.string();
    options.port = 0;
    options.threads = 2;
    options.testControl = true;
    options.fastPasswordHashing = true;
    options.quiet = true;
    options.devIdentityProviders = {"apple", "google"};
    // Every test client is 127.0.0.1 and a test class may share one server
    // over many cases (and resend codes on a clock of its own): no attempt
    // limits unless a test asks for them (o.rateLimits = RateLimits{} gives
    // the server's defaults).
    options.rateLimits = RateLimits::none();
    // configure runs after every default is set, so whatever it assigns wins; an empty function is
    // skipped.
    if (configure)
        configure(options);
    // A second start() without stop() replaces the earlier server object.
    server_ = std::make_unique<Server>(options);
    server_->start();
}

void BackendFixture::stop()
{
    // After the first call server_ is null, so later calls, including the destructor's, do
    // nothing.
    if (server_) {
        server_->stop();
        server_.reset();
    }
}

// These accessors dereference server_, so they need start() to have run and stop() not to have.
std::string BackendFixture::url() const { return server_->url(); }
std::string BackendFixture::anonKey() const { return server_->anonKey(); }
Server &BackendFixture::server() { return *server_; }
HttpClient BackendFixture::http() const { return HttpClient(server_->url()); }

Headers BackendFixture::headers(const std::string &accessToken, const std::string &prefer) const
{
    // With no token the anon key fills both apikey and the bearer, as a client that is not signed
    // in sends them.
    Headers h = {{"apikey", anonKey()}, {"Authorization", "Bearer " + (accessToken.empty() ? anonKey() : accessToken)}, {"X-Supabase-Api-Version", "2024-01-01"}};
    if (!prefer.empty())
        h.emplace_back("Prefer", prefer);
    return h;
}

HttpResult BackendFixture::rpc(const std::string &name, const nlohmann::json &params, const std::string &accessToken) const
{
    // name goes into the path unescaped.
    return http().postJson("/rest/v1/rpc/" + name, params, headers(accessToken));
}

HttpResult BackendFixture::fn(const std::string &name, const nlohmann::json &body, const std::string &accessToken) const
{
    return http().postJson("/functions/v1/" + name, body, headers(accessToken));
}

std::string BackendFixture::uniqueEmail(const std::string &prefix)
{
    return prefix + std::to_string(++counter_) + "@example.test";
}

nlohmann::json BackendFixture::signUp(const std::string &email, const std::string &password, const nlohmann::json &data)
{
    const auto r = http().postJson("/auth/v1/signup", {{"email", email}, {"password", password}, {"data", data}}, headers());
    // A 200 that carries no access_token, i.e. no session, also counts as a failure.
    if (r.status != 200 || !r.json().contains("access_token"))
        throw std::runtime_error("sign-up failed: " + std::to_string(r.status) + ' ' + r.body);
    return r.json();
}

BackendFixture::Account BackendFixture::newAccount(const std::string &prefix, const std::string &password)
{
    Account a;
    a.email = uniqueEmail(prefix);
    const auto session = signUp(a.email, password);
    // These conversions throw when the fields are missing or are not strings.
    a.id = session["user"]["id"];
    a.token = session["access_token"];
    return a;
}

nlohmann::json BackendFixture::signIn(const std::string &email, const std::string &password)
{
    // Unlike signUp, only the status is checked here.
    const auto r = http().postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}}, headers());
    if (r.status != 200)
        throw std::runtime_error("sign-in failed: " + std::to_string(r.status) + ' ' + r.body);
    return r.json();
}

std::vector<MailMessage> BackendFixture::outbox()
{
    return server_->outbox().messages();
}

std::optional<std::string> BackendFixture::lastMailLink(const std::string &to)
{
    // Compiled once and shared by every call.
    static const std::regex link(R"(https?://\S+)");
    return lastMailMatch(to, link);
}

std::optional<std::string> BackendFixture::lastMailMatch(const std::string &to, const std::regex &pattern, std::size_t group)
{
    const auto mails = outbox();
    // Walks newest first; the first mail to `to` decides, and when it does not match, older mail
    // to the same address is not searched.
    for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
        if (it->to != to)
            continue;
        std::smatch m;
        if (std::regex_search(it->body, m, pattern))
            return m[group].str();
        return std::nullopt;
    }
    return std::nullopt;
}

void BackendFixture::advanceClock(std::chrono::seconds by)
{
    server_->clock().advance(by);
}

bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // holds is tried before the deadline, so a condition already true returns true even with a
    // zero limit; each miss costs a 5 ms sleep, so the loop can run past limit by about one poll.
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::unique_ptr<Server> startServer(const std::string &dataDir)
{
    ServerOptions options;
    options.dataDir = dataDir;
    // Only folder, port and quiet are set, unlike start(): no test control, fast hashing, dev
    // identity providers or disabled rate limits.
    options.port = 0;
    options.quiet = true;
    auto server = std::make_unique<Server>(options);
    server->start();
    return server;
}

CommandRun runCommand(const std::string &commandLine)
{
    CommandRun run;
    // Standard error is dropped by the shell redirect; when popen fails the result keeps status -1
    // and empty output.
    FILE *pipe = ::popen((commandLine + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe))
        run.out += buffer.data();
    const int status = ::pclose(pipe);
    // A command ended by a signal reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

BackendProcess::BackendProcess(const std::string &exe, const std::string &name, const std::function<void()> &inChild)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-" + name + "-XXXXXX";
    // On a failed mkdtemp or fork the object stays unstarted: url_ empty, and child_ not positive,
    // so the destructor sends no signal.
    if (!::mkdtemp(pattern.data()))
        return;
    dir_ = pattern;
    const auto log = dir_ / "backend.log";
    const auto data = (dir_ / "data").string();
    child_ = ::fork();
    if (child_ < 0)
        return;
    if (child_ == 0) {
        // In the child, standard output and error both go to the log that the parent polls below.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2)
            ::close(fd);
        if (inChild)
            inChild();
        ::execl(exe.c_str(), exe.c_str(), "--data-dir", data.c_str(), "--port", "0", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The child prints its address once it listens.
    const std::regex listening(R"(listening on (http://\S+))");
    // Up to 4000 polls 5 ms apart, about 20 seconds of sleep, rereading the whole log each time
    // until the address line appears.
    for (int i = 0; i < 4000 && url_.empty(); ++i) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (std::regex_search(text, m, listening))
            url_ = m[1].str();
        else
            ::usleep(5000);
    }
    // Read even when the child never listened; anonKey_ then stays empty if the file is absent.
    std::ifstream key(dir_ / "data" / "anon_key");
    std::getline(key, anonKey_);
}

BackendProcess::~BackendProcess()
{
    // SIGTERM followed by a blocking wait, so the child is reaped before its folder is removed.
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        ::waitpid(child_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
}

std::uint16_t BackendProcess::port() const
{
    return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

nlohmann::json jwtClaims(const std::string &jwt)
{
    const auto a = jwt.find('.');
    // Takes the text between the first and second dots, the payload of header.payload.signature,
    // then base64url-decodes and parses it as JSON.
    return nlohmann::json::parse(*base64UrlDecode(jwt.substr(a + 1, jwt.find('.', a + 1) - a - 1)));
}

std::string challengeOf(const std::string &verifier)
{
    // S256 is the base64url encoding of the verifier's SHA-256 digest.
    return base64UrlEncode(sha256(verifier));
}

std::string queryParam(const std::string &url, const std::string &name)
{
    // name is spliced into the pattern as is, so it must hold no regex metacharacters; the leading
    // ?, & or # lets query and fragment parameters match alike, the first occurrence winning.
    const std::regex re("[?&#]" + name + "=([^&#]*)");
    std::smatch m;
    return std::regex_search(url, m, re) ? percentDecode(m[1].str(), true) : std::string();
}

} // namespace velmora::server::testing
