// The realtime endpoint under load, over loopback:
//
//   bench_realtime [subscribers, default 1000] [transfers, default 200]
//
// 1. Latency: one subscriber joined for a device; `transfers` times, the
//    sending computer calls create-transfer and notifications; the time from
//    the start of create-transfer to the INSERT frame at the subscriber.
//    Prints the median and p99.
// 2. Fan-out: `subscribers` idle sockets, each joined with a postgres_changes
//    binding for the same device; one insert; the time until every socket
//    has its frame, and the server's peak resident memory.
//
// The server runs in a child process so its memory is measured alone.

#include <utility>

#include "bench_child.h"
#include "rest/sql_values.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::server;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

size_t collect(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

json post(const std::string &url, const json &body, const std::string &token)
{
    CURL *curl = curl_easy_init();
    std::string answer;
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    const std::string text = body.dump();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return json::parse(answer, nullptr, false);
}

struct Subscriber {
    explicit Subscriber(asio::io_context &io) : ws(io) {}
    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer buffer;
};

// Connects and joins synchronously; answers false on any failure.
bool join(Subscriber &s, const std::string &port, const std::string &anonKey, const std::string &token, const std::string &device)
{
    beast::error_code ec;
    asio::ip::tcp::resolver resolver(s.ws.get_executor());
    asio::connect(s.ws.next_layer(), resolver.resolve("127.0.0.1", port), ec);
    if (ec)
        return false;
    s.ws.handshake("127.0.0.1:" + port, "/realtime/v1/websocket?apikey=" + anonKey + "&vsn=1.0.0", ec);
    if (ec)
        return false;
    json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"}, {"filter", "device_id=eq." + device}};
    json payload = {{"access_token", token}, {"config", {{"postgres_changes", json::array({binding})}}}};
    const json frame = {{"topic", "realtime:device_notifications"}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"}, {"payload", payload}};
    s.ws.write(asio::buffer(frame.dump()), ec);
    if (ec)
        return false;
    for (;;) {   // the reply, then the "system" confirmation
        s.buffer.clear();
        s.ws.read(s.buffer, ec);
        if (ec)
            return false;
        const auto f = json::parse(beast::buffers_to_string(s.buffer.data()), nullptr, false);
        if (f.value("event", "") == "system")
            return true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int subscribers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int transfers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A socket each side per subscriber: raise the descriptor limit (the child inherits it).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const auto dir = std::filesystem::temp_directory_path() / ("bench-realtime-" + std::to_string(::getpid()));

    velmora::bench::ChildServer child;
    const bool up = child.start([&](const velmora::bench::ChildServer::Ready &ready) {
        ServerOptions options;
        options.dataDir = dir.string();
        options.quiet = true;
        options.fastPasswordHashing = true;
        Server server(options);
        server.start();
        // One account with two computers, made directly in the database.
        const std::string uid = randomUuid();
        const std::string target = randomUuid();
        const std::string origin = randomUuid();
        {
            auto lock = server.lockDatabase();
            auto &db = server.database();
            SQLite::Statement user(db, "INSERT INTO auth_users (id, email, created_at, updated_at) VALUES (?, 'bench@example.com', 0, 0)");
            user.bind(1, uid);
            user.exec();
            SQLite::Statement dev(db, "INSERT INTO devices (id, user_id, device_id, name, color) VALUES (?, ?, ?, ?, 'ff2196f3')");
            for (const auto &[id, hw] : {std::pair{target, std::string("hw-target")}, std::pair{origin, std::string("hw-origin")}}) {
                dev.reset();
                dev.bind(1, id);
                dev.bind(2, uid);
                dev.bind(3, hw);
                dev.bind(4, hw);
                dev.exec();
            }
        }
        const auto now = server.now();
        const std::string token = server.signJwt({{"sub", uid}, {"role", "authenticated"}, {"aud", "authenticated"}, {"iat", now}, {"exp", now + 86400}});
        ready(server.url() + '\n' + server.anonKey() + '\n' + token + '\n' + target + '\n' + std::to_string(server.port()) + '\n');
    });
    if (!up) {
        std::fprintf(stderr, "bench_realtime: the server did not start\n");
        return 1;
    }
    const std::string url = velmora::bench::helloLine(child.hello(), 0);
    const std::string anonKey = velmora::bench::helloLine(child.hello(), 1);
    const std::string token = velmora::bench::helloLine(child.hello(), 2);
    const std::string target = velmora::bench::helloLine(child.hello(), 3);
    const std::string port = velmora::bench::helloLine(child.hello(), 4);

    const auto sendOne = [&] {
        const json created = post(url + "/functions/v1/create-transfer",
                                  {{"kind", "text"}, {"text_payload", "bench"}, {"target_device_ids", {target}}, {"origin_device_id", "hw-origin"}}, token);
        post(url + "/functions/v1/notifications",
             {{"transfer_id", created.value("transfer_id", "")}, {"target_device_ids", {target}}, {"kind", "text"}, {"text_payload", "bench"},
              {"sender_name", "bench"}, {"title", "New Text"}, {"body", "bench"}},
             token);
    };

    // 1. Latency.
    {
        asio::io_context io;
        Subscriber s(io);
        if (!join(s, port, anonKey, token, target)) {
            std::fprintf(stderr, "bench_realtime: the latency subscriber could not join\n");
            return 1;
        }
        std::vector<double> ms;
        for (int i = 0; i < transfers; ++i) {
            const auto start = Steady::now();
            sendOne();
            for (;;) {
                s.buffer.clear();
                s.ws.read(s.buffer);
                if (json::parse(beast::buffers_to_string(s.buffer.data()), nullptr, false).value("event", "") == "postgres_changes")
                    break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("latency create-transfer -> INSERT frame over %d transfers: median %.2f ms, p99 %.2f ms, max %.2f ms\n", transfers,
                    ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    }

    // 2. Fan-out to idle subscribers.
    {
        asio::io_context io;
        std::vector<std::unique_ptr<Subscriber>> subs;
        for (int i = 0; i < subscribers; ++i) {
            auto s = std::make_unique<Subscriber>(io);
            if (!join(*s, port, anonKey, token, target)) {
                std::fprintf(stderr, "bench_realtime: subscriber %d could not join\n", i);
                return 1;
            }
            subs.push_back(std::move(s));
        }
        const double idleRss = velmora::bench::peakRssMiB(child.pid());
        std::atomic<int> received{0};
        Steady::time_point last;
        for (auto &s : subs) {
            s->buffer.clear();
            s->ws.async_read(s->buffer, [&, sub = s.get()](beast::error_code ec, std::size_t) {
                if (!ec && json::parse(beast::buffers_to_string(sub->buffer.data()), nullptr, false).value("event", "") == "postgres_changes") {
                    ++received;
                    last = Steady::now();
                }
            });
        }
        const auto start = Steady::now();
        sendOne();
        io.run_for(std::chrono::seconds(30));
        std::printf("fan-out: %d of %d idle sockets got the insert in %.1f ms; server peak RSS %.1f MiB with the sockets joined, %.1f MiB after\n",
                    received.load(), subscribers, std::chrono::duration<double, std::milli>(last - start).count(), idleRss,
                    velmora::bench::peakRssMiB(child.pid()));
    }
    child.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
