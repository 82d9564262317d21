// Password hashing and checks run on workers of their own: while sign-ins
// wait there, the connections' threads go on answering everything else.
// The work waiting for them is bounded, and work for a client that has gone
// is not started. The hash cost: the server's own is interactive; the test
// fixture, and the executable when asked, use the cheapest.

#include "backend_fixture.h"
#include "raw_connection.h"

#include "auth/auth_service.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// The cost an argon2id hash was made with, as its text names it.
std::string costOf(const std::string &hash)
{
    static const std::regex cost(R"(\$m=(\d+),t=(\d+),)");
    std::smatch m;
    return std::regex_search(hash, m, cost) ? "m=" + m[1].str() + ",t=" + m[2].str() : "none in " + hash;
}

std::string costOf(unsigned long long ops, std::size_t mem)
{
    return "m=" + std::to_string(mem / 1024) + ",t=" + std::to_string(ops);
}

const std::string kInteractive = costOf(crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
const std::string kCheapest = costOf(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);

std::string storedHash(SQLite::Database &db, const std::string &email)
{
    SQLite::Statement q(db, "SELECT encrypted_password FROM auth_users WHERE email = ?");
    q.bind(1, email);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

std::string storedHash(Server &server, const std::string &email)
{
    const auto lock = server.lockDatabase();
    return storedHash(server.database(), email);
}

Headers keyHeaders(const std::string &anonKey)
{
    return {{"apikey", anonKey}, {"Authorization", "Bearer " + anonKey}, {"X-Supabase-Api-Version", "2024-01-01"}};
}

TEST(PasswordWorkers, OtherRequestsAreAnsweredWhileHashesAreInFlight)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) {
        o.threads = 1;           // one connection thread: a hash on it would stop everything
        o.passwordThreads = 2;
    });
    const auto email = backend.uniqueEmail();
    const auto token = backend.signUp(email)["access_token"].get<std::string>();

    auto &control = backend.server().testControl();
    control.holdPasswordWork(true);
    std::vector<std::future<HttpResult>> signIns;
    for (int i = 0; i < 4; ++i)
        signIns.push_back(std::async(std::launch::async, [&backend, &email, i] {
            return backend.http().postJson("/auth/v1/token?grant_type=password",
                                           {{"email", email}, {"password", i % 2 ? "correct-horse-1" : "a-wrong-guess"}}, backend.headers());
        }));
    ASSERT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 2; })) << control.passwordWorkWaiting();

    // Both workers are taken and two more sign-ins queue behind them; the
    // connection thread still answers a key lookup, a table read and a
    // token refresh.
    EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json", backend.headers()).status, 200);
    EXPECT_EQ(backend.http().get("/rest/v1/users?select=id", backend.headers(token)).status, 200);
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers(token)).status, 200);
    EXPECT_LE(control.passwordWorkWaiting(), 2);   // the pool is bounded
    for (auto &f : signIns)
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    control.holdPasswordWork(false);
    int accepted = 0, refused = 0;
    for (auto &f : signIns) {
        const auto r = f.get();
        accepted += r.status == 200;
        refused += r.status == 400;
    }
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(refused, 2);
}

TEST(PasswordWorkers, EveryPasswordRouteGoesThroughTheWorkers)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.passwordThreads = 1; });
    const auto email = backend.uniqueEmail();
    const auto token = backend.signUp(email)["access_token"].get<std::string>();
    auto &control = backend.server().testControl();

    struct Route {
        const char *name;
        std::function<HttpResult()> send;
    };
    const Route routes[] = {
        {"sign-up", [&] { return backend.http().postJson("/auth/v1/signup", {{"email", backend.uniqueEmail()}, {"password", "correct-horse-1"}}, backend.headers()); }},
        {"sign-in", [&] { return backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers()); }},
        {"password change", [&] { return backend.http().putJson("/auth/v1/user", {{"password", "correct-horse-1"}}, backend.headers(token)); }},
        {"delete-account", [&] { return backend.http().postJson("/functions/v1/delete-account", {{"confirmation", "nope"}}, backend.headers(token)); }},
    };
    for (const auto &route : routes) {
        control.holdPasswordWork(true);
        auto answer = std::async(std::launch::async, route.send);
        EXPECT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 1; })) << route.name;
        control.holdPasswordWork(false);
        EXPECT_NE(answer.get().status, 0) << route.name;
    }
}

// Past the bound on password work (waiting or running) a request is refused
// at once with 503 and Retry-After, and makes nothing; the work already
// admitted (here of two addresses, one each) goes on, and once it is done
// the bound has room again.
TEST(PasswordWorkers, WorkPastTheBoundIsRefusedAtOnceAndMakesNothing)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) {
        o.passwordThreads = 2;
        o.maxPasswordWork = 2;
    });
    const auto person = backend.newAccount("busy");
    auto &control = backend.server().testControl();
    control.holdPasswordWork(true);
    std::vector<std::string> admittedEmails = {backend.uniqueEmail("admitted"), backend.uniqueEmail("admitted")};
    std::vector<std::future<HttpResult>> admitted;
    for (std::size_t i = 0; i < admittedEmails.size(); ++i)
        admitted.push_back(std::async(std::launch::async, [&backend, email = admittedEmails[i], from = "127.0.0." + std::to_string(i + 2)] {
            return backend.http().from(from).postJson("/auth/v1/signup", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers());
        }));
    ASSERT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 2; })) << control.passwordWorkWaiting();

    const auto refusedEmail = backend.uniqueEmail("refused");
    struct Route {
        const char *name;
        std::function<HttpResult()> send;
        bool authShape;
    };
    const Route routes[] = {
        {"sign-up", [&] { return backend.http().postJson("/auth/v1/signup", {{"email", refusedEmail}, {"password", "correct-horse-1"}}, backend.headers()); }, true},
        {"sign-in", [&] { return backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", person.email}, {"password", "correct-horse-1"}}, backend.headers()); }, true},
        {"password change", [&] { return backend.http().putJson("/auth/v1/user", {{"password", "battery-staple-2"}}, backend.headers(person.token)); }, true},
        {"delete-account", [&] { return backend.http().postJson("/functions/v1/delete-account", {{"confirmation", "DELETE"}, {"password", "correct-horse-1"}}, backend.headers(person.token)); }, false},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.name);
        // Answered while the workers are still held: nothing waited for them.
        auto answer = std::async(std::launch::async, route.send);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto r = answer.get();
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.header("retry-after"), "1");
        EXPECT_EQ(r.json().value("code", ""), "server_busy") << r.body;
        if (route.authShape)
            EXPECT_EQ(r.header("x-sb-error-code"), "server_busy");
    }
    EXPECT_FALSE(backend.server().auth().userIdByEmail(refusedEmail));
    EXPECT_TRUE(backend.server().auth().userIdByEmail(person.email));

    control.holdPasswordWork(false);
    for (std::size_t i = 0; i < admitted.size(); ++i) {
        EXPECT_EQ(admitted[i].get().status, 200);
        EXPECT_TRUE(backend.server().auth().userIdByEmail(admittedEmails[i]));
    }
    EXPECT_EQ(backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", person.email}, {"password", "correct-horse-1"}}, backend.headers()).status,
              200);
}

// A sign-up whose client closed its connection while the request waited for
// a worker is not carried out (the worker does not start it, and sign-up
// looks again after its hash): no account is made for an answer nobody hears.
TEST(PasswordWorkers, WorkOfAClientThatHasGoneMakesNothing)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.passwordThreads = 1; });
    auto &control = backend.server().testControl();
    control.holdPasswordWork(true);

    const auto goneEmail = backend.uniqueEmail("gone");
    const std::string body = json{{"email", goneEmail}, {"password", "correct-horse-1"}}.dump();
    const std::string request = "POST /auth/v1/signup HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + backend.anonKey()
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(backend.server().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 1; }));
    ::close(fd);   // the client gives up

    // Queued behind it on the one worker: answered once the first is done.
    const auto stayingEmail = backend.uniqueEmail("staying");
    auto staying = std::async(std::launch::async, [&] {
        return backend.http().postJson("/auth/v1/signup", {{"email", stayingEmail}, {"password", "correct-horse-1"}}, backend.headers());
    });
    control.holdPasswordWork(false);
    EXPECT_EQ(staying.get().status, 200);
    EXPECT_TRUE(backend.server().auth().userIdByEmail(stayingEmail));
    EXPECT_FALSE(backend.server().auth().userIdByEmail(goneEmail));
}

// A sign-up as a client sends it, to be sent on a connection of a chosen
// client address.
std::string signUpRequest(BackendFixture &backend, const std::string &email)
{
    const std::string body = json{{"email", email}, {"password", "correct-horse-1"}}.dump();
    return "POST /auth/v1/signup HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + backend.anonKey()
           + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Password work is shared by client address: an address holds at most a
// quarter, less as more addresses wait, and half is kept for addresses with
// nothing waiting. Sixteen addresses each sending far more than they may
// still leave a place for a newcomer's sign-in.
TEST(PasswordWorkers, SixteenAddressesFillingWhatTheyMayLeaveRoomForANewcomer)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) {
        o.passwordThreads = 1;
        o.maxPasswordWork = 40;   // ten an address at most, twenty kept for newcomers
    });
    auto &control = backend.server().testControl();
    control.holdPasswordWork(true);
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int a = 0; a < 16; ++a) {
        const auto address = "127.0.0." + std::to_string(10 + a);
        for (int i = 0; i < 10; ++i) {
            waiting.push_back(std::make_unique<RawConnection>(backend, address));
            waiting.back()->send(signUpRequest(backend, backend.uniqueEmail("flood")));
        }
        // The first two take their quarter, which fills the shared half;
        // each other address gets one place of the reserve.
        const std::size_t admitted = a < 2 ? 10 : 1;
        ASSERT_TRUE(eventually([&] { return backend.server().passwordRequestsFrom(address) == admitted; }))
            << address << ": " << backend.server().passwordRequestsFrom(address);
    }
    EXPECT_EQ(backend.server().passwordRequests(), 34u);

    const auto email = backend.uniqueEmail("newcomer");
    auto newcomer = std::async(std::launch::async, [&] {
        return backend.http().from("127.0.0.99").postJson("/auth/v1/signup", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers());
    });
    ASSERT_TRUE(eventually([&] { return backend.server().passwordRequestsFrom("127.0.0.99") == 1; }));
    control.holdPasswordWork(false);
    const auto r = newcomer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(backend.server().auth().userIdByEmail(email));
}

// The worker takes the waiting requests by address in rounds: a request of
// an address that already has one waiting goes behind that of an address
// with none.
TEST(PasswordWorkers, AnAddressThatAlreadyWaitsGoesBehindOneThatDoesNot)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.passwordThreads = 1; });
    auto &control = backend.server().testControl();
    control.holdPasswordWork(true);

    std::map<std::string, std::string> addressOf;   // e-mail -> client address
    std::vector<std::unique_ptr<RawConnection>> sent;
    const auto signUpFrom = [&](const std::string &address) {
        const auto email = backend.uniqueEmail("turn");
        addressOf[email] = address;
        sent.push_back(std::make_unique<RawConnection>(backend, address));
        sent.back()->send(signUpRequest(backend, email));
    };
    // One address's first sign-up takes the worker, three more of its own wait...
    signUpFrom("127.0.0.2");
    ASSERT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 1; }));
    for (int i = 0; i < 3; ++i)
        signUpFrom("127.0.0.2");
    ASSERT_TRUE(eventually([&] { return backend.server().passwordRequestsFrom("127.0.0.2") == 4; }));
    // ...when another address's first comes.
    signUpFrom("127.0.0.3");
    ASSERT_TRUE(eventually([&] { return backend.server().passwordRequestsFrom("127.0.0.3") == 1; }));

    control.holdPasswordWork(false);
    for (auto &c : sent)
        EXPECT_NE(c->readAnswer().find("200 OK"), std::string::npos);
    // One worker: the accounts were made in the order the requests were taken.
    std::vector<std::string> order;
    {
        const auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT email FROM auth_users ORDER BY rowid");
        while (q.executeStep())
            if (const auto it = addressOf.find(q.getColumn(0).getString()); it != addressOf.end())
                order.push_back(it->second);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.2"}));
}

// The hash cost: the server's own options hash at libsodium's interactive
// cost; the test fixture asks for the cheapest, where the cost is not what a
// test checks.
TEST(PasswordHashCost, TheServerHashesInteractivelyAndTheFixtureCheaply)
{
    BackendFixture fixture;
    fixture.start();
    const auto cheap = fixture.newAccount("cheap");
    EXPECT_EQ(costOf(storedHash(fixture.server(), cheap.email)), kCheapest);

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-hash-cost-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    {
        const auto server = startServer(pattern);
        const auto email = "interactive@example.com";
        const auto r = HttpClient(server->url()).postJson("/auth/v1/signup", {{"email", email}, {"password", "correct-horse-1"}}, keyHeaders(server->anonKey()));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(costOf(storedHash(*server, email)), kInteractive);
    }
    std::filesystem::remove_all(pattern);
}

// The executable hashes interactively unless started for tests with
// --fast-password-hashing.
TEST(PasswordHashCost, TheExecutableHashesCheaplyOnlyWhenAsked)
{
    const char *tmp = std::getenv("TMPDIR");
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "--fast-password-hashing" : "default");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-hash-cost-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        const std::filesystem::path dir = pattern;
        const auto log = dir / "backend.log";
        const auto data = (dir / "data").string();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!std::freopen(log.c_str(), "w", stdout) || ::dup2(::fileno(stdout), 2) < 0)
                ::_exit(126);
            if (fast)
                ::execl(VELMORA_BACKEND_EXE, VELMORA_BACKEND_EXE, "--data-dir", data.c_str(), "--port", "0", "--fast-password-hashing",
                        static_cast<char *>(nullptr));
            else
                ::execl(VELMORA_BACKEND_EXE, VELMORA_BACKEND_EXE, "--data-dir", data.c_str(), "--port", "0", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        std::string url;
        const std::regex listening(R"(listening on (http://\S+))");
        EXPECT_TRUE(eventually([&] {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            std::smatch m;
            if (std::regex_search(text, m, listening))
                url = m[1].str();
            return !url.empty();
        })) << "the backend did not start";
        if (!url.empty()) {
            std::string anonKey;
            std::getline(std::ifstream(dir / "data" / "anon_key"), anonKey);
            const auto r = HttpClient(url).postJson("/auth/v1/signup", {{"email", "executable@example.com"}, {"password", "correct-horse-1"}},
                                                    keyHeaders(anonKey));
            EXPECT_EQ(r.status, 200) << r.body;
        }
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        if (!url.empty()) {
            SQLite::Database db((dir / "data" / "velmora.db").string(), SQLite::OPEN_READONLY);
            EXPECT_EQ(costOf(storedHash(db, "executable@example.com")), fast ? kCheapest : kInteractive);
        }
        std::filesystem::remove_all(dir);
    }
}

} // namespace
