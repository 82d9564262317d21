// Another account's writes while bucket listings run: a bucket of many small
// objects (written straight into the database, spread over accounts of 1,000
// objects each), then one account inserting rows one after another through
// REST, first alone and then while client threads list the bucket in a loop
// (half of them their own folder of 1,000 objects, half an account with no
// objects listing the bucket's root), and then while the same clients fetch
// the no-database key set (/auth/v1/.well-known/jwks.json): what sharing the
// connection threads costs by itself. Prints the insert median and p99 each
// way, the ratios to alone, and the requests answered per second.
//
//   bench_storage_listing [--objects N] [--listers N] [--inserts N] | --quick
//
// Defaults: 40,000 objects, 16 listers, 400 inserts. --quick: 2,000 objects,
// 4 listers, 40 inserts (a check that every step still runs; its figures mean
// nothing). A failed request makes the exit status 1. The server runs in a
// child process with its default options (rate limits off).

#include "bench_backend.h"
#include "bench_http.h"
#include "db/database.h"
#include "db/sql_values.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace velmora::server;
using json = nlohmann::json;

using velmora::bench::BenchHttp;

namespace {

constexpr int kObjectsPerAccount = 1000;
// A page of listed objects is kept whole for its check.
constexpr size_t kAnswerCap = 1 << 20;

struct Account {
    std::string id;
    std::string token;
};

std::optional<Account> signUp(BenchHttp &http, const std::string &anonKey, int n)
{
    auto *headers = http.headers({"apikey: " + anonKey, "Content-Type: application/json"});
    const auto status = http.post("/auth/v1/signup", headers, json{{"email", "lister-" + std::to_string(n) + "@example.test"}, {"password", "correct-horse-1"}}.dump());
    const auto session = json::parse(http.answer(), nullptr, false);
    if (status != 200 || !session.is_object() || !session.contains("access_token")) {
        std::cerr << "sign-up failed: " << status << ' ' << http.answer().substr(0, 300) << '\n';
        return std::nullopt;
    }
    return Account{session["user"]["id"].get<std::string>(), session["access_token"].get<std::string>()};
}

// `count` screenshots of `owner` in bug-reports, as rows only (a listing
// never opens the files), written through a connection of this process.
bool storeRows(const std::filesystem::path &dataDir, const std::string &owner, int count)
{
    try {
        SQLite::Database db((dataDir / "velmora.db").string(), SQLite::OPEN_READWRITE);
        configureDatabase(db);
        db.exec("PRAGMA busy_timeout = 10000");
        SQLite::Transaction tx(db);
        SQLite::Statement ins(db, "INSERT INTO storage_objects (id, bucket_id, name, owner, mimetype, size, created_at, updated_at) "
                                  "VALUES (?, 'bug-reports', ?, ?, 'image/png', 1234, 0, 0)");
        for (int i = 0; i < count; ++i) {
            ins.reset();
            ins.bind(1, randomUuid());
            ins.bind(2, owner + "/" + std::to_string(i / 10) + "_" + std::to_string(i % 10) + ".png");
            ins.bind(3, owner);
            ins.exec();
        }
        tx.commit();
        return true;
    } catch (const std::exception &e) {
        std::cerr << "storing rows failed: " << e.what() << '\n';
        return false;
    }
}

double percentileMs(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// `count` inserts by `writer`, one after another; their latencies in ms,
// nothing when one failed.
std::optional<std::vector<double>> insertRun(const std::string &url, const std::string &anonKey, const Account &writer, int count)
{
    BenchHttp http(url, kAnswerCap);
    auto *headers = http.headers({"apikey: " + anonKey, "Authorization: Bearer " + writer.token, "Content-Type: application/json"});
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto body = json{{"title", "Bench " + std::to_string(i)}, {"description", "inserted while listings run"}, {"image_paths", json::array()},
                               {"status", "pending"}}
                              .dump();
        const auto t0 = std::chrono::steady_clock::now();
        const auto status = http.post("/rest/v1/bug_reports", headers, body);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (status != 201) {
            std::cerr << "insert failed: " << status << ' ' << http.answer().substr(0, 300) << '\n';
            return std::nullopt;
        }
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    int objects = 40000, listers = 16, inserts = 400;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--quick")
            quick = true;
        else if (arg == "--objects" && hasValue)
            objects = std::atoi(argv[++i]);
        else if (arg == "--listers" && hasValue)
            listers = std::atoi(argv[++i]);
        else if (arg == "--inserts" && hasValue)
            inserts = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: bench_storage_listing [--objects N] [--listers N] [--inserts N] | --quick\n";
            return 2;
        }
    }
    if (quick) {
        objects = 2000;
        listers = 4;
        inserts = 40;
    }
    if (objects < kObjectsPerAccount || listers < 2 || inserts < 1) {
        std::cerr << "bench_storage_listing: at least 1000 objects, 2 listers and 1 insert\n";
        return 2;
    }
    const auto dataDir = velmora::bench::makeDataDir("velmora-bench-listing");
    if (dataDir.empty())
        return 1;
    velmora::bench::ChildServer child;
    const auto backend = velmora::bench::startBackendChild(child, "bench_storage_listing", dataDir, velmora::bench::BackendKey::Anon,
                                                           [](ServerOptions &o) { o.rateLimits = RateLimits{{}, {}, {}, {}}; });
    if (!backend)
        return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = 0;

    // Accounts holding the objects, one with none, and the writer.
    const int owners = objects / kObjectsPerAccount;
    std::vector<Account> holders;
    std::optional<Account> empty, writer;
    {
        BenchHttp http(backend->url, kAnswerCap);
        for (int i = 0; i < owners && rc == 0; ++i) {
            auto a = signUp(http, backend->key, i);
            if (!a || !storeRows(dataDir, a->id, kObjectsPerAccount))
                rc = 1;
            else
                holders.push_back(*a);
        }
        empty = signUp(http, backend->key, owners);
        writer = signUp(http, backend->key, owners + 1);
        if (!empty || !writer)
            rc = 1;
    }

    // The inserts while `listers` clients send requests back to back: the
    // listings, or (`listing` false) the no-database key set, which shows
    // what sharing the connection threads costs by itself. The inserts'
    // latencies and the clients' requests answered per second.
    struct Beside {
        std::optional<std::vector<double>> inserts;
        double perSecond = 0;
        long errors = 0;
    };
    const auto besideLoad = [&](bool listing) {
        Beside out;
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::atomic<long> answered{0}, errors{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < listers; ++i) {
            threads.emplace_back([&, i] {
                const Account &who = i % 2 == 0 ? holders[static_cast<std::size_t>(i / 2) % holders.size()] : *empty;
                const std::string prefix = i % 2 == 0 ? who.id : std::string();
                BenchHttp http(backend->url, kAnswerCap);
                auto *headers = http.headers({"apikey: " + backend->key, "Authorization: Bearer " + who.token, "Content-Type: application/json"});
                const auto body = json{{"prefix", prefix}, {"limit", 100}, {"offset", 0}, {"sortBy", {{"column", "name"}, {"order", "asc"}}}}.dump();
                const auto expected = i % 2 == 0 ? std::size_t(100) : std::size_t(0);
                ++started;
                while (!stop) {
                    bool ok;
                    if (listing) {
                        const auto status = http.post("/storage/v1/object/list/bug-reports", headers, body);
                        const auto listed = json::parse(http.answer(), nullptr, false);
                        ok = status == 200 && listed.is_array() && listed.size() == expected;
                    } else {
                        ok = http.get("/auth/v1/.well-known/jwks.json", headers) == 200;
                    }
                    ++(ok ? answered : errors);
                }
            });
        }
        while (started < listers)
            std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        const long before = answered;
        out.inserts = insertRun(backend->url, backend->key, *writer, inserts);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.perSecond = seconds > 0 ? static_cast<double>(answered - before) / seconds : 0;
        stop = true;
        for (auto &t : threads)
            t.join();
        out.errors = errors;
        return out;
    };

    if (rc == 0) {
        insertRun(backend->url, backend->key, *writer, std::min(inserts, 20));   // warm the connections and caches
        const auto alone = insertRun(backend->url, backend->key, *writer, inserts);
        const auto listing = besideLoad(true);
        const auto keys = besideLoad(false);
        if (!alone || !listing.inserts || !keys.inserts || listing.errors > 0 || keys.errors > 0) {
            if (listing.errors > 0 || keys.errors > 0)
                std::cerr << listing.errors << " listings and " << keys.errors << " key set requests failed or answered the wrong entries\n";
            rc = 1;
        } else {
            const double aloneMedian = percentileMs(*alone, 0.5);
            const auto ratio = [&](const std::vector<double> &v) { return aloneMedian > 0 ? percentileMs(v, 0.5) / aloneMedian : 0.0; };
            std::printf("bench_storage_listing: %d objects in bug-reports (%d accounts of %d), %d clients beside, %d inserts\n", objects, owners,
                        kObjectsPerAccount, listers, inserts);
            std::printf("inserts alone:                     median %8.2f ms  p99 %8.2f ms\n", aloneMedian, percentileMs(*alone, 0.99));
            std::printf("inserts while listing:             median %8.2f ms  p99 %8.2f ms  (%.2fx of alone; %.0f listings/s)\n",
                        percentileMs(*listing.inserts, 0.5), percentileMs(*listing.inserts, 0.99), ratio(*listing.inserts), listing.perSecond);
            std::printf("inserts while fetching the key set: median %8.2f ms  p99 %8.2f ms  (%.2fx of alone; %.0f requests/s)\n",
                        percentileMs(*keys.inserts, 0.5), percentileMs(*keys.inserts, 0.99), ratio(*keys.inserts), keys.perSecond);
            std::printf("insert median while listing / alone: %.2fx\n", ratio(*listing.inserts));
        }
    }
    child.stop();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
    curl_global_cleanup();
    return rc;
}
