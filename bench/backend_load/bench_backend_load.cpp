// The local backend under load. N clients, each a thread with one libcurl
// handle (one kept-alive connection), send requests back to back for a fixed
// time in three phases:
//   jwks   GET /auth/v1/.well-known/jwks.json, which touches no database
//          (the baseline of what the HTTP side alone answers);
//   reads  GET /rest/v1/devices?select=* as signed-in users;
//   mix    every tenth client signs in with a password over and over (each
//          sign-in hashes for tens of milliseconds, so a client doing them
//          at random would spend the phase queued behind the hashing); the
//          others send REST reads (65%), the RPCs nud and tud (25%) and
//          small uploads (10%, 4 KiB, overwriting the client's own object).
// Each phase prints operations/s (those answered within the phase's time),
// and per kind the count, p50 and p99 latency and errors; the server's peak
// resident memory follows. The server runs in
// a child process with its default options (real password hashing), rate
// limits off. Each client connects from a loopback address of its own
// (127.0.0.1 to 127.0.0.250, then 127.0.1.1, ...), as clients of a server
// come from many addresses: the server shares its connections by client
// address, so one address could not hold them all. A phase with a failed request, or a kind of request that never
// got an answer, makes the exit status 1.
//
//   bench_backend_load [--clients N] [--seconds S] [--accounts A]
//                      [--phases jwks,reads,mix] [--no-sign-in] [--quick]
//
// --quick: 4 clients, 1 account, 1 s per phase (a check that every phase
// still runs; its figures mean nothing).

#include "bench_backend.h"
#include "bench_http.h"
#include "server/server.h"
#include "storage/storage_service.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::server;
using SteadyClock = std::chrono::steady_clock;

using velmora::bench::BenchHttp;

namespace {

enum Kind { Jwks, SignIn, Read, Rpc, Upload, KindCount };
constexpr std::array<const char *, KindCount> kKindNames = {"jwks", "sign-in", "read", "rpc", "upload"};
constexpr const char *kPassword = "bench-password-1";

struct Account {
    std::string email;
    std::string userId;
    std::string token;
};

struct Options {
    int clients = 50;
    int seconds = 10;
    int accounts = 20;
    bool signIns = true;
    std::vector<std::string> phases = {"jwks", "reads", "mix"};
};

struct KindStats {
    std::vector<std::uint32_t> micros;   // latency of every answered request
    long inTime = 0;                     // answered within the phase's time
    long errors = 0;
    std::string firstError;
};

using Stats = std::array<KindStats, KindCount>;

bool signsIn(int client, const std::string &phase, bool signIns)
{
    return phase == "mix" && signIns && client % 10 == 0;
}

// The weights of a client's requests, per kind.
std::array<int, KindCount> mixWeights(int client, const std::string &phase, bool signIns)
{
    if (phase == "jwks")
        return {1, 0, 0, 0, 0};
    if (phase == "reads")
        return {0, 0, 1, 0, 0};
    if (signsIn(client, phase, signIns))
        return {0, 1, 0, 0, 0};
    return {0, 0, 65, 25, 10};
}

// The loopback address client `index` connects from.
std::string loopbackAddress(int index)
{
    return "127.0." + std::to_string(index / 250 % 256) + '.' + std::to_string(index % 250 + 1);
}

void runClient(int index, const std::string &url, const std::string &anonKey, const Account &account, const std::string &phase,
               bool signIns, SteadyClock::time_point start, SteadyClock::time_point end, Stats &stats)
{
    BenchHttp http(url);
    http.from(loopbackAddress(index));
    const std::string apikey = "apikey: " + anonKey;
    const std::string bearer = "Authorization: Bearer " + account.token;
    curl_slist *plain = http.headers({apikey});
    curl_slist *user = http.headers({apikey, bearer});
    curl_slist *json = http.headers({apikey, "Content-Type: application/json"});
    curl_slist *userJson = http.headers({apikey, bearer, "Content-Type: application/json"});
    curl_slist *upload = http.headers({bearer, "Content-Type: application/octet-stream", "x-upsert: true", "Expect:"});
    const std::string signInBody = nlohmann::json{{"email", account.email}, {"password", kPassword}}.dump();
    const std::string uploadPath = "/storage/v1/object/bench/" + account.userId + "/client-" + std::to_string(index) + ".bin";
    const std::string uploadBody(4096, 'v');

    const auto weights = mixWeights(index, phase, signIns);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 17u);
    unsigned rpcTurn = 0;

    std::this_thread::sleep_until(start);
    while (SteadyClock::now() < end) {
        const int kind = pick(random);
        const auto t0 = SteadyClock::now();
        long status = 0;
        switch (kind) {
        case Jwks:
            status = http.get("/auth/v1/.well-known/jwks.json", plain);
            break;
        case SignIn:
            status = http.post("/auth/v1/token?grant_type=password", json, signInBody);
            break;
        case Read:
            status = http.get("/rest/v1/devices?select=*", user);
            break;
        case Rpc:
            status = (rpcTurn++ % 2) ? http.post("/rest/v1/rpc/tud", userJson, R"({"p_limit":20})") : http.post("/rest/v1/rpc/nud", userJson, "{}");
            break;
        case Upload:
            status = http.post(uploadPath, upload, uploadBody);
            break;
        }
        const auto t1 = SteadyClock::now();
        auto &s = stats[kind];
        if (status >= 200 && status < 300) {
            s.inTime += t1 <= end ? 1 : 0;
            s.micros.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
        } else {
            ++s.errors;
            if (s.firstError.empty())
                s.firstError = "status " + std::to_string(status) + ": " + http.answer().substr(0, 200);
        }
    }
}

double percentileMs(std::vector<std::uint32_t> &v, double p)
{
    if (v.empty())
        return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at] / 1000.0;
}

// Prints the phase's figures; false when a request failed or a kind the
// phase sends never got an answer.
bool runPhase(const std::string &phase, const Options &o, const std::string &url, const std::string &anonKey,
              const std::vector<Account> &accounts, pid_t server)
{
    std::vector<Stats> perClient(static_cast<std::size_t>(o.clients));
    std::vector<std::thread> threads;
    const auto start = SteadyClock::now() + std::chrono::milliseconds(200);   // every thread begins at once
    const auto end = start + std::chrono::seconds(o.seconds);
    for (int i = 0; i < o.clients; ++i)
        threads.emplace_back(runClient, i, std::cref(url), std::cref(anonKey), std::cref(accounts[static_cast<std::size_t>(i) % accounts.size()]),
                             std::cref(phase), o.signIns, start, end, std::ref(perClient[static_cast<std::size_t>(i)]));
    for (auto &t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double overrun = std::chrono::duration<double>(SteadyClock::now() - end).count();

    Stats total;
    for (auto &client : perClient)
        for (int k = 0; k < KindCount; ++k) {
            auto &from = client[static_cast<std::size_t>(k)];
            auto &into = total[static_cast<std::size_t>(k)];
            into.micros.insert(into.micros.end(), from.micros.begin(), from.micros.end());
            into.errors += from.errors;
            into.inTime += from.inTime;
            if (into.firstError.empty())
                into.firstError = from.firstError;
        }
    long all = 0;
    long errors = 0;
    for (const auto &k : total) {
        all += k.inTime;
        errors += k.errors;
    }
    int signingIn = 0;
    for (int i = 0; i < o.clients; ++i)
        signingIn += signsIn(i, phase, o.signIns) ? 1 : 0;
    std::printf("\n%s: %d clients (%d signing in), %.0f s (last answers %.1f s later): %.0f ops/s, %ld errors\n", phase.c_str(), o.clients,
                signingIn, seconds, overrun, all / seconds, errors);
    std::printf("  %-8s %9s %9s %9s %9s %7s\n", "kind", "count", "ops/s", "p50 ms", "p99 ms", "errors");
    for (int k = 0; k < KindCount; ++k) {
        auto &s = total[static_cast<std::size_t>(k)];
        if (s.micros.empty() && s.errors == 0)
            continue;
        const double p50 = percentileMs(s.micros, 0.50);
        const double p99 = percentileMs(s.micros, 0.99);
        std::printf("  %-8s %9zu %9.0f %9.2f %9.2f %7ld\n", kKindNames[static_cast<std::size_t>(k)], s.micros.size(), s.inTime / seconds, p50,
                    p99, s.errors);
        if (!s.firstError.empty())
            std::printf("           first error: %s\n", s.firstError.c_str());
    }
    std::printf("  server peak RSS so far %.1f MB\n", velmora::bench::peakRssMiB(server));
    std::fflush(stdout);
    bool answered = true;
    for (int i = 0; i < o.clients; ++i) {
        const auto weights = mixWeights(i, phase, o.signIns);
        for (int k = 0; k < KindCount; ++k)
            answered = answered && (weights[static_cast<std::size_t>(k)] == 0 || !total[static_cast<std::size_t>(k)].micros.empty());
    }
    if (!answered)
        std::printf("  a kind of request got no answer at all\n");
    return errors == 0 && answered;
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

bool parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--clients" || arg == "--seconds" || arg == "--accounts") {
            const char *v = value();
            const int n = v ? std::atoi(v) : 0;
            if (n <= 0)
                return false;
            (arg == "--clients" ? o.clients : arg == "--seconds" ? o.seconds : o.accounts) = n;
        } else if (arg == "--phases") {
            const char *v = value();
            if (!v)
                return false;
            o.phases.clear();
            std::string list = v;
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                const std::string name = list.substr(at, comma - at);
                if (name != "jwks" && name != "reads" && name != "mix")
                    return false;
                o.phases.push_back(name);
                at = comma + 1;
            }
        } else if (arg == "--no-sign-in") {
            o.signIns = false;
        } else if (arg == "--quick") {
            o.clients = 4;
            o.accounts = 1;
            o.seconds = 1;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);   // each line as it comes, also into a file
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::cerr << "usage: bench_backend_load [--clients N] [--seconds S] [--accounts A] [--phases jwks,reads,mix] [--no-sign-in] [--quick]\n";
        return 2;
    }
    const std::filesystem::path dataDir = velmora::bench::makeDataDir("velmora-bench-load");
    if (dataDir.empty())
        return 1;

    velmora::bench::ChildServer child;
    const auto backend = velmora::bench::startBackendChild(
        child, "bench_backend_load", dataDir, velmora::bench::BackendKey::Anon,
        [](ServerOptions &o) {
            // A signing-in client signs in thousands of times from its address.
            o.rateLimits = RateLimits::none();
        },
        [](Server &server) { server.storage().createBucket("bench", false); });
    if (!backend)
        return 1;
    const std::string &url = backend->url;
    const std::string &anonKey = backend->key;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Accounts, each with three devices to read.
    std::vector<Account> accounts;
    {
        BenchHttp http(url);
        curl_slist *json = http.headers({"apikey: " + anonKey, "Content-Type: application/json"});
        for (int i = 0; i < o.accounts; ++i) {
            Account a;
            a.email = "bench-" + std::to_string(i) + "@example.test";
            const long status = http.post("/auth/v1/signup", json, nlohmann::json{{"email", a.email}, {"password", kPassword}}.dump());
            const auto session = nlohmann::json::parse(http.answer(), nullptr, false);
            if (status != 200 || !session.is_object() || !session.contains("access_token")) {
                std::cerr << "sign-up failed: " << status << ' ' << http.answer() << '\n';
                return 1;
            }
            a.token = session["access_token"].get<std::string>();
            a.userId = session["user"]["id"].get<std::string>();
            curl_slist *user = http.headers({"apikey: " + anonKey, "Authorization: Bearer " + a.token, "Content-Type: application/json"});
            for (int d = 0; d < 3; ++d) {
                const auto row = nlohmann::json{{"device_id", "hw-" + std::to_string(i) + "-" + std::to_string(d)}, {"name", "Device " + std::to_string(d)}};
                if (http.post("/rest/v1/devices", user, row.dump()) != 201) {
                    std::cerr << "device insert failed: " << http.answer() << '\n';
                    return 1;
                }
            }
            accounts.push_back(std::move(a));
        }
    }

    std::printf("bench_backend_load: %d clients, %d s per phase, %d accounts, sign-ins %s\n", o.clients, o.seconds, o.accounts,
                o.signIns ? "in the mix" : "off");
    std::printf("load average before: %s\n", loadAverage().c_str());
    int rc = 0;
    for (const auto &phase : o.phases)
        if (!runPhase(phase, o, url, anonKey, accounts, child.pid()))
            rc = 1;
    std::printf("\nload average after: %s\n", loadAverage().c_str());
    std::printf("server peak RSS %.1f MB\n", velmora::bench::peakRssMiB(child.pid()));

    child.stop();
    curl_global_cleanup();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
    return rc;
}
