// The realtime endpoint under load, over loopback, with the server in a
// child process (its memory measured alone):
//
//   bench_realtime [--quick] [--others N] [--heavy N] [--transfers N] [--idle N,M] [--partial SOCKETS,ROUNDS] [--fanout SOCKETS,CHANNELS] [--writes N] [--rounds N]
//                  [--operands SOCKETS,CHANNELS] [--stalled SOCKETS,ROWS]
//                  [--bulk ROWS,SECONDS,SOCKETS,CHANNELS] [--attack ACCOUNTS,SECONDS,SOCKETS,CHANNELS] [--capture ROWS,KIB]
//                  [--flood SOCKETS,ADDRESSES] [--halves SOCKETS]
//
// Accounts are real: each signs up through /auth/v1/signup and registers its
// devices through REST, so every token has its session.
//
// 1. Resident memory of the server idle, then with each count of idle
//    sockets (each joined to one channel) open at once, and once they have
//    closed (the server's open descriptors back where they were, its
//    memory settled). Then SOCKETS sockets from five client addresses that
//    each begin a message of 1 MiB and never end it, ROUNDS times: the
//    memory with them and after they closed, each round.
// 2. Notify latency: one subscriber joined for a device of account A; A's
//    `notifications` call inserts the row; the time from that call's start
//    to the INSERT frame at the subscriber (where the receiving client calls
//    notify), beside the call's own round trip. Median and p99, first with
//    no other socket, then with `others` sockets of account B subscribed to
//    the same table (each change is checked against their channels), then
//    with `heavy` sockets of account B that each hold the most bindings a
//    socket may (channels of the most a channel may), filtered on devices
//    that do not exist: bindings no change of A's can match. Beside it, the
//    server's resident memory before those sockets, with them, and after
//    they closed.
// 3. What one client makes the server hold: SOCKETS sockets from one
//    address (50) that each join CHANNELS channels (100) whose binding has an
//    eq operand of 0.9 MB, as many as the server takes (the others are
//    refused); then SOCKETS sockets of account B (40) that never read while B
//    writes ROWS rows of 1 MB (12) that reach each of them. Each time the
//    server's resident memory before, with them and once they closed, and A's
//    notify latency (as in 2) while they are held.
// 4. Write latency of account B (POST /rest/v1/bug_reports) alone, and
//    while account A keeps inserting support ticket replies that fan out to
//    SOCKETS x CHANNELS of its own channels (read as they come). The two
//    take turns, ROUNDS times each, WRITES in all for each: this machine's
//    speed changes over seconds, and two phases measured one after the other
//    compared those stretches as much as the phases. A's sockets stay open
//    throughout; before each turn alone, A stops and its last frames are read.
//    The fan-out's sockets closed by the server are counted; --quick fails
//    when any was (they read as fast as they can).
// 5. SOCKETS sockets from ADDRESSES addresses (1000, 20) sending messages of
//    300 KB holding 99,999 empty objects, each again once the last is
//    written, opened again when the server closes them; beside them
//    another client's heartbeats and A's notify latency (as in 2).
// 6. SOCKETS sockets from two addresses (140) that each send the header of
//    a frame of nearly 1 MiB and 10 bytes of it, and hold it; beside them
//    B's inserts of 900 KB: their statuses and latency.
// 7. Bulk writers with and without subscribers, beside another account's
//    delivery delay and the close of an ended session's socket (see
//    bulkWriters).
// 8. Many writing accounts with many bindings of their own, beside another
//    account's delivery delay (see floodingAccounts).
// 9. One transaction changing many large rows of a published table while
//    their account holds a channel on it: ROWS (1,000) notifications of KIB
//    (100) KiB marked seen in one call, then an account holding ROWS replies
//    of KIB KiB deleted. Each time the server's resident memory before, at
//    its peak, and settled after; another account's inserts meanwhile; and
//    what the channel received (see largeTransactions).
//
// Every wait has a limit: a refused join, a frame that never comes or a
// failed request ends the bench with a message and a non-zero status.
// --quick: small sizes, a few seconds, for `make test` (no figure judged).

#include <utility>

#include "bench_backend.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Any failure ends the bench with its message.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr auto kFrameWait = 10s;   // the longest any frame may take

// Current resident memory (VmRSS) of a process in MiB.
double rssMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Open sockets of a process (its database files left out).
std::size_t openSockets(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        n += std::filesystem::read_symlink(it->path(), ec).string().rfind("socket:", 0) == 0;
    return n;
}

// The server's memory once sockets the bench closed are gone on its side:
// its open sockets back to `sockets` (at most a minute), then its resident
// memory holding still for 200 ms (at most 5 s).
double rssAfterClosing(pid_t pid, std::size_t sockets)
{
    for (const auto until = Steady::now() + 60s; openSockets(pid) > sockets;) {
        if (Steady::now() > until)
            throw Failure("the server still held " + std::to_string(openSockets(pid) - sockets) + " of the closed sockets a minute later");
        std::this_thread::sleep_for(10ms);
    }
    double after = rssMiB(pid);
    for (auto still = Steady::now(), until = Steady::now() + 5s; Steady::now() - still < 200ms && Steady::now() < until;) {
        std::this_thread::sleep_for(20ms);
        if (const double now = rssMiB(pid); now != after)
            after = now, still = Steady::now();
    }
    return after;
}

size_t collect(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// One kept-alive HTTP connection (a CURL handle), used by one thread.
class Http {
public:
    Http(std::string url, std::string anonKey) : url_(std::move(url)), anonKey_(std::move(anonKey)), curl_(curl_easy_init()) {}
    ~Http() { curl_easy_cleanup(curl_); }
    Http(const Http &) = delete;
    Http &operator=(const Http &) = delete;

    // POSTs JSON; answers the parsed body, or throws unless the status is `expected`.
    json post(const std::string &path, const json &body, const std::string &token, long expected, const char *what)
    {
        std::string answer;
        CURLcode rc = CURLE_OK;
        const long status = perform(path, body.dump(), token, true, answer, rc);
        if (rc != CURLE_OK)
            throw Failure(std::string(what) + ": " + curl_easy_strerror(rc));
        if (status != expected)
            throw Failure(std::string(what) + ": HTTP " + std::to_string(status) + " " + answer.substr(0, 300));
        return json::parse(answer, nullptr, false);
    }

    // POSTs a body as it is; answers the status (0 when no answer came).
    long postStatus(const std::string &path, const std::string &text, const std::string &token)
    {
        std::string answer;
        CURLcode rc = CURLE_OK;
        const long status = perform(path, text, token, false, answer, rc);
        return rc == CURLE_OK ? status : 0;
    }

private:
    long perform(const std::string &path, const std::string &text, const std::string &token, bool representation, std::string &answer, CURLcode &rc)
    {
        curl_slist *headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, ("apikey: " + anonKey_).c_str());
        headers = curl_slist_append(headers, ("Authorization: Bearer " + (token.empty() ? anonKey_ : token)).c_str());
        if (representation)
            headers = curl_slist_append(headers, "Prefer: return=representation");
        curl_easy_setopt(curl_, CURLOPT_URL, (url_ + path).c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
        rc = curl_easy_perform(curl_);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        return status;
    }

    std::string url_;
    std::string anonKey_;
    CURL *curl_;
};

struct Account {
    std::string token;
    std::string uid;
    std::string device;         // a device row id (a notification's target)
    std::string hardwareId;     // its hardware id (a transfer's origin)
};

// Signs a new account up (a real session) and registers one device.
Account signUp(Http &http, const std::string &name)
{
    const auto email = name + "-" + std::to_string(::getpid()) + "@bench.example.com";
    const json session = http.post("/auth/v1/signup", {{"email", email}, {"password", "bench-password-1"}}, "", 200, "sign-up");
    if (!session.contains("access_token"))
        throw Failure("sign-up of " + email + " answered no session");
    Account a;
    a.token = session["access_token"];
    a.uid = session["user"]["id"];
    a.hardwareId = "hw-bench-" + name;
    const json device = http.post("/rest/v1/devices", {{"device_id", a.hardwareId}, {"name", name}, {"color", "ff2196f3"}, {"platform", "linux"}}, a.token, 201,
                                  "registering a device");
    a.device = device.at(0).at("id");
    return a;
}

json binding(const std::string &table, const std::string &filter = {})
{
    json b = {{"event", "INSERT"}, {"schema", "public"}, {"table", table}};
    if (!filter.empty())
        b["filter"] = filter;
    return b;
}

// A websocket client on the bench's own loop; every wait is bounded.
double millisSince(Steady::time_point start);

class Socket {
public:
    explicit Socket(asio::io_context &io) : io_(io), ws_(io) {}

    // From `source` (a loopback address) when one is given.
    void open(const std::string &port, const std::string &anonKey, const std::string &source = {})
    {
        // Without one, each socket comes from a loopback address of its own,
        // as each comes from a client of its own: the server shares its
        // sockets by address.
        static unsigned opened = 0;
        const unsigned n = opened++;
        const auto from = source.empty() ? asio::ip::make_address_v4((127u << 24) | (((n / 250) % 256) << 8) | (n % 250 + 1))
                                         : asio::ip::make_address_v4(source);
        beast::error_code ec;
        auto &socket = ws_.next_layer();
        socket.open(asio::ip::tcp::v4(), ec);
        if (!ec)
            socket.bind({from, 0}, ec);
        if (!ec)
            socket.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, ec);
        if (!ec)
            ws_.handshake("127.0.0.1:" + port, "/realtime/v1/websocket?apikey=" + anonKey + "&vsn=1.0.0", ec);
        if (ec)
            throw Failure("opening a realtime socket from " + from.to_string() + ": " + ec.message());
    }

    // Joins `topic` and waits for the reply and the subscription's
    // confirmation; a refused join ends the bench with its reason.
    void join(const std::string &topic, const std::string &token, const json &bindings)
    {
        const json frame = {{"topic", topic}, {"event", "phx_join"}, {"ref", topic}, {"join_ref", topic},
                            {"payload", {{"access_token", token}, {"config", {{"postgres_changes", bindings}}}}}};
        ws_.write(asio::buffer(frame.dump()));
        const json reply = nextOf(topic);
        if (reply.value("event", "") != "phx_reply" || reply["payload"].value("status", "") != "ok")
            throw Failure("the join of " + topic + " was refused: " + reply.dump());
        const json system = nextOf(topic);
        if (system.value("event", "") != "system" || system["payload"].value("status", "") != "ok")
            throw Failure("the subscription of " + topic + " failed: " + system.dump());
    }

    // Joins `topic`; false when the server ends the join instead (a
    // `system` error, then phx_close), as it does past a bound of memory.
    bool tryJoin(const std::string &topic, const std::string &token, const json &bindings)
    {
        const json frame = {{"topic", topic}, {"event", "phx_join"}, {"ref", topic}, {"join_ref", topic},
                            {"payload", {{"access_token", token}, {"config", {{"postgres_changes", bindings}}}}}};
        ws_.write(asio::buffer(frame.dump()));
        const json first = nextOf(topic);
        if (first.value("event", "") == "system" && first["payload"].value("status", "") == "error") {
            nextOf(topic);   // phx_close
            return false;
        }
        if (first.value("event", "") != "phx_reply" || first["payload"].value("status", "") != "ok")
            throw Failure("the join of " + topic + " was refused: " + first.dump().substr(0, 300));
        nextOf(topic);   // the subscription's answer
        return true;
    }

    // The next frame of `topic`: changes for the socket's other channels,
    // which rows written earlier may still bring, are passed over.
    json nextOf(const std::string &topic)
    {
        for (;;) {
            json frame = next();
            if (frame.value("topic", "") == topic)
                return frame;
        }
    }

    // The first part of a text message that does not end. False when the
    // server closed the socket instead of taking it.
    bool beginMessage(const std::string &bytes)
    {
        beast::error_code ec;
        ws_.write_some(false, asio::buffer(bytes), ec);
        return !ec;
    }

    // A heartbeat, and the time until its reply, in milliseconds.
    double heartbeat(const std::string &ref)
    {
        const auto start = Steady::now();
        ws_.write(asio::buffer(json({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", ref}}).dump()));
        nextOf("phoenix");
        return millisSince(start);
    }

    // Bytes as they are, past the websocket's framing (a frame's header
    // and part of what it announces).
    void sendRaw(const std::string &bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

    // Sends `frame` over and over, each as soon as the last is written,
    // reading and dropping what comes, until the socket fails; then counts
    // it in `closed`.
    void floodForever(std::shared_ptr<const std::string> frame, std::atomic<int> &closed, std::atomic<std::uint64_t> &sent)
    {
        drain_.resize(64 << 10);
        readAndDrop();
        writeAgain(std::move(frame), closed, sent);
    }

    // The next frame, within kFrameWait.
    json next()
    {
        buffer_.clear();
        bool done = false;
        beast::error_code result;
        ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        io_.restart();
        const auto until = Steady::now() + kFrameWait;
        while (!done && Steady::now() < until)
            io_.run_for(until - Steady::now());
        if (!done) {
            beast::error_code ignored;
            ws_.next_layer().close(ignored);
            io_.restart();
            io_.run_for(1s);
            throw Failure("no frame within 10 s");
        }
        if (result)
            throw Failure("the realtime socket failed: " + result.message());
        return json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
    }

    // The next postgres_changes frame (others skipped).
    json nextChange()
    {
        for (;;) {
            json f = next();
            if (f.value("event", "") == "postgres_changes")
                return f;
        }
    }

    // Reads and drops everything until the socket closes (on the loop),
    // counting a close in `closed` and the bytes in `received`. The bytes are
    // dropped unparsed: these sockets only load the server, and parsing their
    // frames here would load the machine the server shares with the bench
    // instead.
    void drainForever(std::atomic<int> &closed, std::atomic<std::uint64_t> &received)
    {
        drain_.resize(256 << 10);
        ws_.next_layer().async_read_some(asio::buffer(drain_), [this, &closed, &received](beast::error_code ec, std::size_t n) {
            received += n;
            if (!ec)
                drainForever(closed, received);
            else
                ++closed;
        });
    }

    void close()
    {
        beast::error_code ec;
        ws_.next_layer().close(ec);
    }

    // Whether a flood's write failed (the server closed the socket).
    bool failed() const { return failed_; }

private:
    void readAndDrop()
    {
        ws_.next_layer().async_read_some(asio::buffer(drain_), [this](beast::error_code ec, std::size_t) {
            if (!ec)
                readAndDrop();
        });
    }
    void writeAgain(std::shared_ptr<const std::string> frame, std::atomic<int> &closed, std::atomic<std::uint64_t> &sent)
    {
        ws_.text(true);
        ws_.async_write(asio::buffer(*frame), [this, frame, &closed, &sent](beast::error_code ec, std::size_t n) {
            sent += n;
            if (ec) {
                ++closed;
                failed_ = true;
                return;
            }
            writeAgain(frame, closed, sent);
        });
    }

    asio::io_context &io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::vector<char> drain_;
    bool failed_ = false;
};

struct Stats {
    double median = 0, p99 = 0;
};

Stats stats(std::vector<double> ms)
{
    if (ms.empty())
        throw Failure("no samples");
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double millisSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Sizes {
    int transfers = 200;
    int others = 1000;
    int heavy = 100;     // sockets holding the most bindings (one account's whole cap)
    std::vector<int> idle = {1000, 10000};
    int partialSockets = 1000;   // sockets that each begin a message of 1 MiB, from five addresses
    int partialRounds = 3;
    int fanoutSockets = 100;
    int fanoutChannels = 50;
    int writes = 1000;   // B's writes each way, over all the turns
    int rounds = 5;      // the phases take turns, so that both meet the machine's slower and quicker stretches alike
    int operandSockets = 50;     // sockets from one address joining channels with long eq operands
    int operandChannels = 100;
    int stalledSockets = 40;     // sockets of one account that never read
    int stalledRows = 12;        // rows of 1 MB its account writes meanwhile
    int bulkRows = 2000;     // rows of one of A's bulk inserts
    int bulkSeconds = 10;    // how long A writes in each bulk shape
    int bulkSockets = 10;    // A's own sockets and channels each in the fan-out shape
    int bulkChannels = 10;
    int attackAccounts = 6;   // accounts writing replies in bulk, each from an address of its own
    int attackSeconds = 10;
    int attackSockets = 2;    // each one's sockets, of channels with 5 bindings on its ticket
    int attackChannels = 100;
    int captureRows = 1000;   // rows one transaction changes in section 9
    int captureKib = 100;     // of this many KiB each
    int floodSockets = 1000;     // sockets sending large messages of many values, over and over
    int floodAddresses = 20;     // the addresses they come from
    int halfSockets = 140;       // sockets from two addresses that each send a frame's header and 10 bytes of it
};

std::vector<int> numbers(const std::string &text)
{
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        out.push_back(std::max(1, std::atoi(text.substr(at, comma - at).c_str())));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

// Sets the fields from a list of numbers ("A,B,..."): the first is needed,
// the others keep their values when the list is shorter.
void setFrom(const std::string &text, std::initializer_list<int *> fields)
{
    const auto v = numbers(text);
    auto value = v.begin();
    for (int *field : fields)
        if (value != v.end())
            *field = *value++;
}


// Account B's changes beside other writers: B inserts a reply to its own
// ticket every 250 ms for `seconds`, read on its channel on `socket`. For
// each, the insert's own time, and the time from its answer to its frame.
struct Probe {
    std::vector<double> inserts, delays;
};

Probe probeDelays(Http &bHttp, Socket &socket, const Account &b, const std::string &bTicket, int seconds)
{
    Probe p;
    for (const auto started = Steady::now(); Steady::now() - started < std::chrono::seconds(seconds);) {
        const auto tick = Steady::now();
        bHttp.post("/rest/v1/support_ticket_replies", {{"ticket_id", bTicket}, {"message", "probe"}}, b.token, 201, "B's reply");
        const auto answered = Steady::now();
        p.inserts.push_back(millisSince(tick));
        socket.nextChange();
        p.delays.push_back(millisSince(answered));
        std::this_thread::sleep_until(tick + 250ms);
    }
    return p;
}

std::string openTicket(Http &http, const Account &who)
{
    const json t = http.post("/rest/v1/support_tickets", {{"subject", "bench"}, {"description", "bench"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                             who.token, 201, "opening a support ticket");
    return t.at(0).at("id");
}

// The figures of a probe: "median M ms, max X ms".
std::string medianMax(const std::vector<double> &ms)
{
    char text[96];
    std::snprintf(text, sizeof text, "median %.2f ms, max %.2f ms", stats(ms).median, *std::max_element(ms.begin(), ms.end()));
    return text;
}

// 7. Bulk writers: account A inserts support ticket replies ROWS a request,
// as fast as they are answered, for SECONDS; meanwhile account B inserts a
// reply to its own ticket every 250 ms, read on its own channel, and the
// time from B's insert to its frame is B's delivery delay. Then B's second
// session, holding a channel, signs out, and the time from the sign-out to
// its socket's close is measured beside the same writes. Shapes: A holds no
// binding (its rows are logged, as B listens to the table, and reach no
// one), A holds one binding that matches nothing, A's own rows fan out to
// SOCKETS x CHANNELS of its channels (read as they come; past its bound its
// channels are told and end).
struct BulkShape {
    const char *what;
    bool nothingMatches = false;
    bool fanOut = false;
};

void bulkWriters(const std::string &url, const std::string &port, const std::string &anonKey, pid_t server, Http &http, const Account &a, const Account &b,
                 const std::string &bEmail, int rows, int seconds, int fanSockets, int fanChannels)
{
    const std::string aTicket = openTicket(http, a), bTicket = openTicket(http, b);
    const std::vector<BulkShape> shapes = {{"A holds no binding"}, {"A holds one binding that matches nothing", true}, {"A's rows fan out to its own channels", false, true}};
    for (const auto &shape : shapes) {
        // The loops before the sockets on them, which go first.
        asio::io_context io, fanIo;
        std::atomic<int> aClosed{0};
        std::atomic<std::uint64_t> aBytes{0};
        Socket bSocket(io);
        bSocket.open(port, anonKey);
        bSocket.join("realtime:bulk-b", b.token, json::array({binding("support_ticket_replies", "ticket_id=eq." + bTicket)}));
        std::vector<std::unique_ptr<Socket>> aSockets;
        if (shape.nothingMatches) {
            aSockets.push_back(std::make_unique<Socket>(fanIo));
            aSockets.back()->open(port, anonKey);
            aSockets.back()->join("realtime:nothing", a.token, json::array({binding("support_ticket_replies", "ticket_id=eq.00000000-0000-4000-8000-000000000000")}));
        }
        for (int s = 0; shape.fanOut && s < fanSockets; ++s) {
            aSockets.push_back(std::make_unique<Socket>(fanIo));
            aSockets.back()->open(port, anonKey);
            for (int c = 0; c < fanChannels; ++c)
                aSockets.back()->join("realtime:fan-" + std::to_string(c), a.token, json::array({binding("support_ticket_replies", "ticket_id=eq." + aTicket)}));
        }
        for (auto &s : aSockets)
            s->drainForever(aClosed, aBytes);
        // (The joins ran the loop out of work, which stops it.)
        fanIo.restart();
        std::thread fanReading([&] { fanIo.run(); });

        std::atomic<bool> stop{false};
        std::atomic<long> written{0};
        std::string writerError;
        std::thread writer([&] {
            try {
                Http poster(url, anonKey);
                json body = json::array();
                for (int i = 0; i < rows; ++i)
                    body.push_back({{"ticket_id", aTicket}, {"message", std::string(100, 'm')}});
                while (!stop) {
                    poster.post("/rest/v1/support_ticket_replies", body, a.token, 201, "a bulk insert of replies");
                    written += rows;
                }
            } catch (const std::exception &e) {
                writerError = e.what();
            }
        });
        const auto started = Steady::now();
        Probe probe;
        double closeMs = -1;
        std::string failure;
        try {
            Http bHttp(url, anonKey);
            probe = probeDelays(bHttp, bSocket, b, bTicket, seconds);
            // An ended session's socket, beside the same writes.
            const json session = bHttp.post("/auth/v1/token?grant_type=password", {{"email", bEmail}, {"password", "bench-password-1"}}, "", 200, "signing in again");
            const std::string second = session.at("access_token");
            Socket ended(io);
            ended.open(port, anonKey);
            ended.join("realtime:ended", second, json::array({binding("support_ticket_replies", "ticket_id=eq." + bTicket)}));
            const auto out = Steady::now();
            bHttp.post("/auth/v1/logout?scope=local", json::object(), second, 204, "signing out");
            try {
                for (;;)
                    ended.next();
            } catch (const Failure &e) {
                if (std::string(e.what()).find("no frame") != std::string::npos)
                    throw Failure("the ended session's socket was not closed within 10 s");
                closeMs = millisSince(out);
            }
        } catch (const std::exception &e) {
            failure = e.what();
        }
        const double wrote = std::chrono::duration<double>(Steady::now() - started).count();
        stop = true;
        writer.join();
        const double rss = rssMiB(server);
        for (auto &s : aSockets)
            s->close();
        fanIo.stop();
        fanReading.join();
        bSocket.close();
        if (!failure.empty())
            throw Failure(std::string(shape.what) + ": " + failure);
        if (!writerError.empty())
            throw Failure(writerError);
        std::printf("bulk writes (%s%s): A inserted %ld rows in %.1f s (%.0f rows/s, %d a request); B's delivery delay from its insert's answer: %s "
                    "(%zu of B's changes, all delivered; B's insert itself: %s); an ended session's socket closed %.2f ms after its "
                    "sign-out; server resident memory %.1f MiB\n",
                    shape.what, shape.fanOut ? (", " + std::to_string(fanSockets) + " sockets x " + std::to_string(fanChannels) + " channels, " +
                                                std::to_string(aClosed.load()) + " of them closed").c_str()
                                             : "",
                    written.load(), wrote, written.load() / wrote, rows, medianMax(probe.delays).c_str(), probe.delays.size(), medianMax(probe.inserts).c_str(),
                    closeMs, rss);
    }
}
// 8. Flooding accounts: ACCOUNTS accounts, each from a loopback address of
// its own, each holding SOCKETS sockets of CHANNELS channels with 5 bindings
// on its own ticket (read as they come), each inserting 100 short replies a
// request as fast as it is answered; meanwhile B probes (probeDelays) for
// SECONDS. Then once more with no flooding account: B alone.
void floodingAccounts(const std::string &url, const std::string &port, const std::string &anonKey, pid_t server, Http &http, const Account &b, int accounts,
                      int seconds, int sockets, int channels)
{
    const std::string bTicket = openTicket(http, b);
    for (const bool flood : {false, true}) {
        asio::io_context io, floodIo;
        Socket bSocket(io);
        bSocket.open(port, anonKey);
        bSocket.join("realtime:flood-b", b.token, json::array({binding("support_ticket_replies", "ticket_id=eq." + bTicket)}));
        std::vector<Account> writers;
        std::vector<std::string> tickets;
        std::vector<std::unique_ptr<Socket>> floodSockets;
        for (int k = 0; flood && k < accounts; ++k) {
            writers.push_back(signUp(http, "flood" + std::to_string(k) + "-" + std::to_string(::getpid() % 10000)));
            tickets.push_back(openTicket(http, writers.back()));
            json five = json::array();
            for (int i = 0; i < 5; ++i)
                five.push_back(binding("support_ticket_replies", "ticket_id=eq." + tickets.back()));
            for (int s = 0; s < sockets; ++s) {
                floodSockets.push_back(std::make_unique<Socket>(floodIo));
                floodSockets.back()->open(port, anonKey, "127.0.1." + std::to_string(k + 1));
                for (int c = 0; c < channels; ++c)
                    floodSockets.back()->join("realtime:flood-" + std::to_string(c), writers.back().token, five);
            }
        }
        std::atomic<int> closed{0};
        std::atomic<std::uint64_t> received{0};
        for (auto &s : floodSockets)
            s->drainForever(closed, received);
        floodIo.restart();   // (the joins ran it out of work)
        std::thread reading([&] { floodIo.run(); });
        std::atomic<bool> stop{false};
        std::atomic<long> written{0};
        std::mutex errorMutex;
        std::string writerError;
        std::vector<std::thread> writing;
        for (std::size_t k = 0; k < writers.size(); ++k)
            writing.emplace_back([&, k] {
                try {
                    Http poster(url, anonKey);
                    json body = json::array();
                    for (int i = 0; i < 100; ++i)
                        body.push_back({{"ticket_id", tickets[k]}, {"message", "flood"}});
                    while (!stop) {
                        poster.post("/rest/v1/support_ticket_replies", body, writers[k].token, 201, "a flooding insert of replies");
                        written += 100;
                    }
                } catch (const std::exception &e) {
                    std::lock_guard lock(errorMutex);
                    writerError = e.what();
                }
            });
        const auto started = Steady::now();
        Probe probe;
        std::string failure;
        try {
            Http bHttp(url, anonKey);
            probe = probeDelays(bHttp, bSocket, b, bTicket, seconds);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        const double wrote = std::chrono::duration<double>(Steady::now() - started).count();
        stop = true;
        for (auto &t : writing)
            t.join();
        const double rss = rssMiB(server);
        for (auto &s : floodSockets)
            s->close();
        floodIo.stop();
        reading.join();
        bSocket.close();
        if (!failure.empty())
            throw Failure(std::string("beside flooding accounts: ") + failure);
        if (!writerError.empty())
            throw Failure(writerError);
        if (!flood) {
            std::printf("flooding accounts: none; B's delivery delay from its insert's answer: %s (%zu changes; B's insert itself: %s)\n",
                        medianMax(probe.delays).c_str(), probe.delays.size(), medianMax(probe.inserts).c_str());
            continue;
        }
        std::printf("flooding accounts: %d accounts from %d addresses, each %d sockets x %d channels x 5 bindings on its ticket (%d of the sockets closed by the "
                    "server), inserted %ld replies in %.1f s (%.0f rows/s, 100 a request; %.0f MB of frames read); B's delivery delay from its insert's answer: %s "
                    "(%zu changes, all delivered; B's insert itself: %s); server resident memory %.1f MiB\n",
                    accounts, accounts, sockets, channels, closed.load(), written.load(), wrote, written.load() / wrote, received.load() / 1e6,
                    medianMax(probe.delays).c_str(), probe.delays.size(), medianMax(probe.inserts).c_str(), rss);
    }
}
// 9. One transaction that changes `rows` rows of `kib` KiB of a published
// table while their account holds a channel bound on it.
void largeTransactions(const std::string &url, const std::string &port, const std::string &anonKey, pid_t server, const std::filesystem::path &dir, Http &http,
                       const Account &b, int rows, int kib)
{
    const std::string big(static_cast<std::size_t>(kib) << 10, 'n');
    // Runs `act` (the transaction) while account B inserts as fast as it is
    // answered and the server's memory is sampled; then reads what the
    // channel on `topic` received, until it is closed or quiet for 10 s.
    const auto measure = [&](const std::string &what, Socket &watcher, const std::string &topic, const std::function<void()> &act) {
        const double before = rssAfterClosing(server, openSockets(server));
        std::atomic<bool> done{false}, acted{false};
        double peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, rssMiB(server));
                std::this_thread::sleep_for(5ms);
            }
        });
        std::vector<double> others;
        std::string otherError;
        std::thread other([&] {
            try {
                Http h(url, anonKey);
                // At least one, also when the transaction ends before this
                // thread gets to run.
                do {
                    const auto tick = Steady::now();
                    h.post("/rest/v1/bug_reports", {{"title", "Crash"}, {"description", "bench"}, {"image_paths", json::array()}, {"status", "pending"}}, b.token, 201,
                           "B's insert");
                    others.push_back(millisSince(tick));
                } while (!acted);
            } catch (const std::exception &e) {
                otherError = e.what();
            }
        });
        const auto started = Steady::now();
        std::string failure;
        try {
            act();
        } catch (const std::exception &e) {
            failure = e.what();
        }
        const double took = millisSince(started);
        acted = true;
        other.join();
        int changes = 0;
        std::string told = "nothing";
        try {
            while (failure.empty()) {
                const json f = watcher.nextOf(topic);
                if (f.value("event", "") == "postgres_changes")
                    ++changes;
                else if (f.value("event", "") == "system")
                    told = "\"" + f["payload"].value("message", "") + "\"";
                else if (f.value("event", "") == "phx_close")
                    break;
            }
        } catch (const Failure &) {
            // quiet for 10 s: every change it was sent has come
        }
        done = true;
        sampler.join();
        if (!failure.empty())
            throw Failure(what + ": " + failure);
        if (!otherError.empty())
            throw Failure(otherError);
        const auto settled = Steady::now();
        const double after = rssAfterClosing(server, openSockets(server));
        const auto o = stats(others);
        std::printf("%s: %.0f ms; the channel received %d changes and was told %s; server resident memory %.1f MiB before, %.1f MiB at the peak, %.1f MiB "
                    "settled (%.1f s after); account B's %zu inserts meanwhile: median %.2f ms, max %.2f ms\n",
                    what.c_str(), took, changes, told.c_str(), before, peak, after, millisSince(settled) / 1000.0, others.size(), o.median,
                    others.empty() ? 0.0 : *std::max_element(others.begin(), others.end()));
    };

    asio::io_context io;
    // Notifications of one account written straight into the database (no
    // function writes rows this large), then marked seen in one call.
    {
        const Account c = signUp(http, "c");
        std::vector<std::string> ids;
        {
            SQLite::Database db((dir / "velmora.db").string(), SQLite::OPEN_READWRITE);
            db.setBusyTimeout(10'000);
            std::mt19937_64 random(std::random_device{}());
            const auto uuid = [&] {
                char text[37];
                const auto a = random(), z = random();
                std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16) & 0xffff,
                              static_cast<unsigned>(a) & 0xfff, static_cast<unsigned>(z >> 48) & 0xfff, static_cast<unsigned long long>(z) & 0xffffffffffffULL);
                return std::string(text);
            };
            SQLite::Statement insert(db, "INSERT INTO realtime_notifications (id, user_id, device_id, title, body, data, seen, created_at) "
                                         "VALUES (?, ?, ?, 'New Text Message', ?, '{}', 0, '2026-12-17T00:00:00.000Z')");
            db.exec("BEGIN");
            for (int i = 0; i < rows; ++i) {
                ids.push_back(uuid());
                insert.reset();
                insert.bind(1, ids.back());
                insert.bind(2, c.uid);
                insert.bind(3, c.device);
                insert.bind(4, big);
                insert.exec();
            }
            db.exec("COMMIT");
        }
        Socket watcher(io);
        watcher.open(port, anonKey);
        watcher.join("realtime:seen", c.token,
                     json::array({{{"event", "UPDATE"}, {"schema", "public"}, {"table", "realtime_notifications"}, {"filter", "device_id=eq." + c.device}}}));
        measure(std::to_string(rows) + " notifications of " + std::to_string(kib) + " KiB marked seen in one call", watcher, "realtime:seen",
                [&] { http.post("/rest/v1/rpc/mark_notifications_seen", {{"p_notification_ids", ids}}, c.token, 204, "marking notifications seen"); });
        watcher.close();
    }
    // An account holding replies of its ticket deleted, while account B
    // holds a binding on the replies (so that they are captured; it sees
    // none of them).
    {
        const Account d = signUp(http, "d");
        const json ticket = http.post("/rest/v1/support_tickets", {{"subject", "bench"}, {"description", "bench"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                                      d.token, 201, "opening a support ticket");
        const int batch = std::max(1, (8 << 10) / std::max(1, kib));
        for (int written = 0; written < rows; written += batch) {
            json body = json::array();
            for (int i = written; i < std::min(rows, written + batch); ++i)
                body.push_back({{"ticket_id", ticket.at(0).at("id")}, {"message", big}});
            http.post("/rest/v1/support_ticket_replies", body, d.token, 201, "inserting replies");
        }
        Socket watcher(io);
        watcher.open(port, anonKey);
        watcher.join("realtime:gone", b.token, json::array({{{"event", "DELETE"}, {"schema", "public"}, {"table", "support_ticket_replies"}}}));
        measure("an account holding " + std::to_string(rows) + " replies of " + std::to_string(kib) + " KiB deleted", watcher, "realtime:gone", [&] {
            http.post("/functions/v1/delete-account", {{"confirmation", "DELETE"}, {"password", "bench-password-1"}}, d.token, 200, "deleting the account");
        });
        watcher.close();
    }
}

} // namespace

int main(int argc, char **argv)
{
    Sizes sizes;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_realtime: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--quick") {
            quick = true;
            sizes = {10, 20, 2, {50, 200}, 20, 2, 5, 5, 30, 2, 2, 3, 3, 2, 200, 1, 2, 2, 2, 1, 1, 5, 20, 10, 20, 2, 10};
        } else if (arg == "--transfers")
            sizes.transfers = numbers(value()).at(0);
        else if (arg == "--others")
            sizes.others = numbers(value()).at(0);
        else if (arg == "--heavy")
            sizes.heavy = numbers(value()).at(0);
        else if (arg == "--idle")
            sizes.idle = numbers(value());
        else if (arg == "--partial")
            setFrom(value(), {&sizes.partialSockets, &sizes.partialRounds});
        else if (arg == "--fanout")
            setFrom(value(), {&sizes.fanoutSockets, &sizes.fanoutChannels});
        else if (arg == "--writes")
            sizes.writes = numbers(value()).at(0);
        else if (arg == "--rounds")
            sizes.rounds = numbers(value()).at(0);
        else if (arg == "--operands")
            setFrom(value(), {&sizes.operandSockets, &sizes.operandChannels});
        else if (arg == "--stalled")
            setFrom(value(), {&sizes.stalledSockets, &sizes.stalledRows});
        else if (arg == "--flood")
            setFrom(value(), {&sizes.floodSockets, &sizes.floodAddresses});
        else if (arg == "--halves")
            sizes.halfSockets = numbers(value()).at(0);
        else if (arg == "--bulk")
            setFrom(value(), {&sizes.bulkRows, &sizes.bulkSeconds, &sizes.bulkSockets, &sizes.bulkChannels});
        else if (arg == "--attack")
            setFrom(value(), {&sizes.attackAccounts, &sizes.attackSeconds, &sizes.attackSockets, &sizes.attackChannels});
        else if (arg == "--capture")
            setFrom(value(), {&sizes.captureRows, &sizes.captureKib});
        else {
            std::fprintf(stderr, "usage: bench_realtime [--quick] [--others N] [--heavy N] [--transfers N] [--idle N,M] [--partial SOCKETS,ROUNDS] [--fanout SOCKETS,CHANNELS] [--writes N] "
                                 "[--rounds N] [--operands SOCKETS,CHANNELS] [--stalled SOCKETS,ROWS] [--bulk ROWS,SECONDS,SOCKETS,CHANNELS] "
                                 "[--attack ACCOUNTS,SECONDS,SOCKETS,CHANNELS] [--capture ROWS,KIB] [--flood SOCKETS,ADDRESSES] [--halves SOCKETS]\n");
            return 2;
        }
    }
    const int mostSockets = std::max({sizes.attackAccounts * sizes.attackSockets, sizes.others, sizes.heavy, sizes.fanoutSockets, sizes.partialSockets, sizes.operandSockets, sizes.stalledSockets,
                                      sizes.floodSockets, sizes.halfSockets,
                                      *std::max_element(sizes.idle.begin(), sizes.idle.end())});

    // A descriptor each side per socket: raise the limit (the child inherits it).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < static_cast<rlim_t>(mostSockets) + 200) {
        std::fprintf(stderr, "bench_realtime: %d sockets need more open files than this machine allows (%llu); raise the hard limit (ulimit -Hn)\n",
                     mostSockets, static_cast<unsigned long long>(files.rlim_cur));
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto dir = velmora::bench::makeDataDir("bench-realtime");
    if (dir.empty())
        return 1;

    velmora::bench::ChildServer child;
    const auto backend = velmora::bench::startBackendChild(child, "bench_realtime", dir, velmora::bench::BackendKey::Anon, [&](velmora::server::ServerOptions &o) {
        o.fastPasswordHashing = true;
        o.rateLimits = {};
        // Room for every socket the bench opens; the idle rule stays at its
        // default (the bench heartbeats nothing, and each part ends well
        // within a minute of its sockets opening).
        o.realtimeMaxSockets = mostSockets + 100;
        o.realtimeMaxSocketsPerClient = mostSockets + 100;
        o.realtimeMaxSocketsPerAccount = mostSockets + 100;
    });
    if (!backend)
        return 1;
    const std::string port = backend->url.substr(backend->url.rfind(':') + 1);
    int status = 0;
    try {
        Http http(backend->url, backend->key);
        const double idleRss = rssMiB(child.pid());
        const Account a = signUp(http, "a");
        const Account b = signUp(http, "b");
        std::printf("bench_realtime%s: server at %s, accounts signed up\n", quick ? " --quick" : "", backend->url.c_str());

        asio::io_context io;
        // 1. Resident memory with idle sockets.
        std::printf("server resident memory: %.1f MiB idle (started, before the accounts)\n", idleRss);
        const std::size_t files = openSockets(child.pid());
        for (const int count : sizes.idle) {
            const double before = rssMiB(child.pid());
            std::vector<std::unique_ptr<Socket>> sockets;
            for (int i = 0; i < count; ++i) {
                sockets.push_back(std::make_unique<Socket>(io));
                sockets.back()->open(port, backend->key);
                sockets.back()->join("realtime:idle", b.token, json::array({binding("realtime_notifications", "device_id=eq." + b.device)}));
            }
            const double with = rssMiB(child.pid());
            for (auto &s : sockets)
                s->close();
            const double after = rssAfterClosing(child.pid(), files);
            std::printf("server resident memory with %d idle sockets (each joined): %.1f MiB (%.1f MiB before them, %.1f KiB a socket); after they closed: %.1f MiB\n",
                        count, with, before, (with - before) * 1024.0 / count, after);
        }
        // Messages begun and never ended, from five addresses; the server
        // holds what its memory budget lets it and closes the rest.
        for (int round = 1; round <= sizes.partialRounds && sizes.partialSockets > 0; ++round) {
            const double before = rssMiB(child.pid());
            const std::string part((1 << 20) - 1024, ' ');
            std::vector<std::unique_ptr<Socket>> sockets;
            int taken = 0;
            for (int i = 0; i < sizes.partialSockets; ++i) {
                sockets.push_back(std::make_unique<Socket>(io));
                sockets.back()->open(port, backend->key, "127.0.0." + std::to_string(1 + i % 5));
                taken += sockets.back()->beginMessage(part);
            }
            const double with = rssMiB(child.pid());
            for (auto &s : sockets)
                s->close();
            const double after = rssAfterClosing(child.pid(), files);
            std::printf("server resident memory, round %d, with %d sockets from 5 addresses each beginning a 1 MiB message (%d written whole): %.1f MiB (%.1f MiB before "
                        "them); after they closed: %.1f MiB\n",
                        round, sizes.partialSockets, taken, with, before, after);
        }

        // 2. Notify latency, with no other socket and with `others`.
        const auto notifyLatency = [&](const char *label, asio::io_context &on) {
            Socket subscriber(on);
            subscriber.open(port, backend->key);
            subscriber.join("realtime:device_notifications", a.token, json::array({binding("realtime_notifications", "device_id=eq." + a.device)}));
            std::vector<double> toFrame, roundTrip;
            for (int i = 0; i < sizes.transfers; ++i) {
                const json created = http.post("/functions/v1/create-transfer",
                                               {{"kind", "text"}, {"text_payload", "bench"}, {"target_device_ids", {a.device}}, {"origin_device_id", a.hardwareId}},
                                               a.token, 200, "create-transfer");
                const auto start = Steady::now();
                http.post("/functions/v1/notifications",
                          {{"transfer_id", created.value("transfer_id", "")}, {"target_device_ids", {a.device}}, {"kind", "text"}, {"text_payload", "bench"},
                           {"origin_device_id", a.hardwareId}, {"sender_name", "bench"}, {"title", "New Text"}, {"body", "bench"}},
                          a.token, 200, "notifications");
                roundTrip.push_back(millisSince(start));
                subscriber.nextChange();
                toFrame.push_back(millisSince(start));
            }
            subscriber.close();
            const auto f = stats(toFrame);
            const auto r = stats(roundTrip);
            std::printf("notify latency (notifications call -> INSERT frame), %s, %d transfers: median %.2f ms, p99 %.2f ms "
                        "(the call's own round trip: median %.2f ms, p99 %.2f ms)\n",
                        label, sizes.transfers, f.median, f.p99, r.median, r.p99);
        };
        notifyLatency("no other socket", io);
        {
            std::vector<std::unique_ptr<Socket>> others;
            for (int i = 0; i < sizes.others; ++i) {
                others.push_back(std::make_unique<Socket>(io));
                others.back()->open(port, backend->key);
                others.back()->join("realtime:other", b.token, json::array({binding("realtime_notifications")}));
            }
            notifyLatency((std::to_string(sizes.others) + " other subscribed sockets").c_str(), io);
            for (auto &s : others)
                s->close();
        }
        {
            const velmora::server::ServerOptions limits;
            const int perChannel = limits.realtimeMaxBindingsPerChannel;
            const int channels = limits.realtimeMaxBindingsPerSocket / perChannel;
            // The sockets before are gone on the server's side, and so is
            // their memory, so that what these take is not what those left.
            const double before = rssAfterClosing(child.pid(), files);
            std::vector<std::unique_ptr<Socket>> heavy;
            int made = 0;
            for (int i = 0; i < sizes.heavy; ++i) {
                heavy.push_back(std::make_unique<Socket>(io));
                heavy.back()->open(port, backend->key);
                for (int c = 0; c < channels; ++c) {
                    json bindings = json::array();
                    for (int k = 0; k < perChannel; ++k)
                        bindings.push_back(binding("realtime_notifications", "device_id=eq.00000000-0000-4000-8000-" + std::to_string(100000000000LL + made++)));
                    heavy.back()->join("realtime:heavy-" + std::to_string(c), b.token, bindings);
                }
            }
            const double with = rssMiB(child.pid());
            notifyLatency((std::to_string(sizes.heavy) + " sockets of another account holding " + std::to_string(made) + " bindings").c_str(), io);
            for (auto &s : heavy)
                s->close();
            heavy.clear();
            const double after = rssAfterClosing(child.pid(), files);
            std::printf("server resident memory with %d sockets x %d bindings (%d channels of %d): %.1f MiB (%.1f MiB before them, %.1f KiB a socket); "
                        "after they closed: %.1f MiB\n",
                        sizes.heavy, channels * perChannel, channels, perChannel, with, before, (with - before) * 1024.0 / sizes.heavy, after);
        }

        // 3. What one client makes the server hold. Sockets from one address
        // joining channels with long eq operands, until the server refuses
        // them; beside them, account A's notify latency.
        {
            const double before = rssAfterClosing(child.pid(), files);
            const std::string operand(900'000, 'o');
            std::vector<std::unique_ptr<Socket>> hogs;
            int joined = 0, refused = 0;
            for (int i = 0; i < sizes.operandSockets; ++i) {
                hogs.push_back(std::make_unique<Socket>(io));
                hogs.back()->open(port, backend->key, "127.0.0.200");
                for (int c = 0; c < sizes.operandChannels; ++c) {
                    if (hogs.back()->tryJoin("realtime:long-" + std::to_string(c), b.token,
                                             json::array({binding("support_ticket_replies", "message=eq." + std::to_string(c) + operand)})))
                        ++joined;
                    else
                        ++refused;
                }
            }
            const double with = rssMiB(child.pid());
            notifyLatency((std::to_string(sizes.operandSockets) + " sockets of one address holding channels with 0.9 MB eq operands").c_str(), io);
            for (auto &s : hogs)
                s->close();
            hogs.clear();
            const double after = rssAfterClosing(child.pid(), files);
            std::printf("server resident memory with %d sockets from one address joining %d channels each with 0.9 MB eq operands (%d joined, %d refused): "
                        "%.1f MiB (%.1f MiB before them); after they closed: %.1f MiB\n",
                        sizes.operandSockets, sizes.operandChannels, joined, refused, with, before, after);
        }
        // Sockets of account B that never read while B writes rows of 1 MB
        // that reach each of them; beside them, account A's notify latency.
        {
            const double before = rssAfterClosing(child.pid(), files);
            const json bTicket = http.post("/rest/v1/support_tickets",
                                           {{"subject", "bench"}, {"description", "bench"}, {"category", "bug_report"}, {"attached_files", json::array()}}, b.token, 201,
                                           "opening a support ticket");
            const json bReplies = json::array({binding("support_ticket_replies", "ticket_id=eq." + bTicket.at(0).at("id").get<std::string>())});
            std::vector<std::unique_ptr<Socket>> stalled;
            for (int i = 0; i < sizes.stalledSockets; ++i) {
                stalled.push_back(std::make_unique<Socket>(io));
                stalled.back()->open(port, backend->key);
                stalled.back()->join("realtime:stalled", b.token, bReplies);
            }
            const std::string row(1'000'000, 'r');
            for (int i = 0; i < sizes.stalledRows; ++i)
                http.post("/rest/v1/support_ticket_replies", {{"ticket_id", bTicket.at(0).at("id")}, {"message", row}}, b.token, 201, "inserting a 1 MB reply");
            notifyLatency((std::to_string(sizes.stalledSockets) + " sockets of another account that never read, sent " + std::to_string(sizes.stalledRows) +
                           " rows of 1 MB")
                              .c_str(),
                          io);
            const double with = rssMiB(child.pid());
            const std::size_t stillOpen = openSockets(child.pid()) - std::min(openSockets(child.pid()), files);
            for (auto &s : stalled)
                s->close();
            stalled.clear();
            const auto closed = Steady::now();
            const double after = rssAfterClosing(child.pid(), files);
            std::printf("server resident memory with %d sockets of one account that never read, sent %d rows of 1 MB each (%zu still open, the others closed "
                        "by the server): %.1f MiB (%.1f MiB before them); after they closed: %.1f MiB (settled %.1f s after)\n",
                        sizes.stalledSockets, sizes.stalledRows, stillOpen, with, before, after, millisSince(closed) / 1000.0);
        }

        // 4. One account's writes while another fans out, in turns.
        const auto writeLatency = [&](Http &writer, int count, std::vector<double> &ms) {
            for (int i = 0; i < count; ++i) {
                const auto start = Steady::now();
                writer.post("/rest/v1/bug_reports", {{"title", "Crash"}, {"description", "bench"}, {"image_paths", json::array()}, {"status", "pending"}}, b.token,
                            201, "POST /rest/v1/bug_reports");
                ms.push_back(millisSince(start));
            }
        };
        Http writer(backend->url, backend->key);
        const json ticket = http.post("/rest/v1/support_tickets", {{"subject", "bench"}, {"description", "bench"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                                      a.token, 201, "opening a support ticket");
        const std::string ticketId = ticket.at(0).at("id");
        std::vector<std::unique_ptr<Socket>> fans;
        const json replies = json::array({binding("support_ticket_replies", "ticket_id=eq." + ticketId)});
        for (int s = 0; s < sizes.fanoutSockets; ++s) {
            fans.push_back(std::make_unique<Socket>(io));
            fans.back()->open(port, backend->key);
            for (int c = 0; c < sizes.fanoutChannels; ++c)
                fans.back()->join("realtime:ticket-" + std::to_string(c), a.token, replies);
        }
        std::atomic<int> fansClosed{0};
        std::atomic<std::uint64_t> fanBytes{0};
        for (auto &s : fans)
            s->drainForever(fansClosed, fanBytes);
        io.restart();
        std::thread reading([&] { io.run(); });

        // A inserts while `inserting` is set; `idle` says it has stopped.
        std::mutex turnMutex;
        std::condition_variable turn;
        bool insertingWanted = false, stop = false, insertsIdle = true;
        std::atomic<int> inserted{0};   // counted under turnMutex, read anywhere
        std::string fanoutError;        // under turnMutex
        std::thread inserter([&] {
            try {
                Http poster(backend->url, backend->key);
                const std::string message(1024, 'm');
                for (;;) {
                    {
                        std::unique_lock lock(turnMutex);
                        if (!insertingWanted) {
                            insertsIdle = true;
                            turn.notify_all();
                            turn.wait(lock, [&] { return insertingWanted || stop; });
                        }
                        if (stop)
                            break;
                        insertsIdle = false;
                    }
                    poster.post("/rest/v1/support_ticket_replies", {{"ticket_id", ticketId}, {"message", message}}, a.token, 201, "inserting a reply");
                    std::lock_guard lock(turnMutex);
                    ++inserted;
                    turn.notify_all();
                }
            } catch (const std::exception &e) {
                std::lock_guard lock(turnMutex);
                fanoutError = e.what();
                insertsIdle = true;
                turn.notify_all();
            }
        });
        const auto setInserting = [&](bool on) {
            std::unique_lock lock(turnMutex);
            insertingWanted = on;
            turn.notify_all();
            if (!on)
                turn.wait(lock, [&] { return insertsIdle; });
        };
        // After A stops: the fan-out's last frames, read until none came for
        // 20 ms, so that a turn alone is alone.
        const auto waitFanoutQuiet = [&] {
            const auto until = Steady::now() + 120s;
            std::uint64_t seen = fanBytes;
            auto quietSince = Steady::now();
            while (Steady::now() - quietSince < 20ms) {
                if (Steady::now() > until)
                    throw Failure("the fan-out was still sending two minutes after the inserts stopped");
                std::this_thread::sleep_for(2ms);
                if (const std::uint64_t now = fanBytes; now != seen)
                    seen = now, quietSince = Steady::now();
            }
        };
        const auto finishInserts = [&] {
            {
                std::lock_guard lock(turnMutex);
                stop = true;
                turn.notify_all();
            }
            inserter.join();
            io.stop();
            reading.join();
        };

        std::vector<double> aloneMs, loadedMs;
        int insertedMeanwhile = 0;
        const int rounds = std::clamp(sizes.rounds, 1, sizes.writes);
        try {
            for (int round = 0; round < rounds; ++round) {
                const int count = sizes.writes / rounds + (round < sizes.writes % rounds ? 1 : 0);
                setInserting(false);
                waitFanoutQuiet();
                writeLatency(writer, count, aloneMs);
                const int before = inserted;
                setInserting(true);
                // Measured once A's inserts are under way.
                {
                    std::unique_lock lock(turnMutex);
                    if (!turn.wait_for(lock, 10s, [&] { return inserted != before || !fanoutError.empty(); }))
                        throw Failure("the fanning account's insert did not come back within 10 s");
                    if (inserted == before)
                        throw Failure(fanoutError);
                }
                const int from = inserted;
                writeLatency(writer, count, loadedMs);
                insertedMeanwhile += inserted - from;
            }
            setInserting(false);
        } catch (...) {
            finishInserts();
            throw;
        }
        const int closedMeanwhile = fansClosed.load();
        finishInserts();
        // Their addresses hold sockets no more: an address's share of
        // sockets shrinks with the addresses that hold some.
        for (auto &s : fans)
            s->close();
        fans.clear();
        if (!fanoutError.empty())
            throw Failure(fanoutError);
        const Stats alone = stats(aloneMs);
        const Stats loaded = stats(loadedMs);
        std::printf("account B's inserts (POST /rest/v1/bug_reports), %d writes each way in %d turns: alone median %.2f ms, p99 %.2f ms; while account A fans out "
                    "(%d sockets x %d channels, %d replies inserted meanwhile, %d of its sockets closed by the server) median %.2f ms, p99 %.2f ms "
                    "(%.2fx the median alone)\n",
                    sizes.writes, rounds, alone.median, alone.p99, sizes.fanoutSockets, sizes.fanoutChannels, insertedMeanwhile, closedMeanwhile, loaded.median,
                    loaded.p99, loaded.median / alone.median);
        if (quick && closedMeanwhile > 0)
            throw Failure(std::to_string(closedMeanwhile) + " of the fan-out's sockets, which read as fast as they can, were closed by the server");

        // 5. Sockets of many addresses sending messages of many values (300 KB
        // of 99,999 empty objects, as many as a body may hold), each again as
        // soon as the last is written, and opened again when the server
        // closes them; beside them another client's heartbeats and A's
        // deliveries.
        if (sizes.floodSockets > 0) {
            std::string objects;
            for (int i = 0; i < 99'999; ++i)
                objects += i ? ",{}" : "{}";
            const auto frame = std::make_shared<const std::string>(R"({"topic":"phoenix","event":"heartbeat","ref":"f","payload":{"x":[)" + objects + "]}}");
            asio::io_context floodIo;
            std::atomic<int> closed{0};
            std::atomic<std::uint64_t> sent{0};
            std::vector<std::unique_ptr<Socket>> flood(sizes.floodSockets);
            std::vector<int> open(sizes.floodSockets, 0);
            int reopened = 0;
            const auto openOne = [&](int i) {
                if (flood[i] && !flood[i]->failed())
                    return;
                try {
                    auto s = std::make_unique<Socket>(floodIo);
                    s->open(port, backend->key, "127.0.0." + std::to_string(100 + i % sizes.floodAddresses));
                    s->floodForever(frame, closed, sent);
                    if (flood[i])
                        flood[i]->close();
                    flood[i] = std::move(s);
                    ++reopened;
                } catch (const Failure &) {
                    // refused for now (the address's share): tried again
                }
            };
            for (int i = 0; i < sizes.floodSockets; ++i)
                openOne(i);
            reopened = 0;
            // Sockets the server closed are opened again, as an attacker would.
            std::atomic<bool> stop{false};
            std::thread attacker([&] {
                int seenClosed = 0;
                while (!stop) {
                    floodIo.run_for(50ms);
                    if (closed.load() != seenClosed) {
                        seenClosed = closed.load();
                        for (int i = 0; i < sizes.floodSockets && !stop; ++i)
                            openOne(i);
                    }
                }
            });
            std::this_thread::sleep_for(quick ? 200ms : 2s);
            asio::io_context probeIo;
            Socket probe(probeIo);
            probe.open(port, backend->key, "127.0.0.2");
            std::vector<double> beats;
            for (int i = 0; i < (quick ? 5 : 50); ++i)
                beats.push_back(probe.heartbeat("p" + std::to_string(i)));
            const auto hb = stats(beats);
            const double rss = rssMiB(child.pid());
            std::printf("another client's heartbeat beside %d sockets from %d addresses sending 300 KB messages of 99,999 empty objects: median %.2f ms, max %.2f "
                        "ms; server resident memory %.1f MiB\n",
                        sizes.floodSockets, sizes.floodAddresses, hb.median, *std::max_element(beats.begin(), beats.end()), rss);
            notifyLatency((std::to_string(sizes.floodSockets) + " sockets sending 300 KB messages of 99,999 empty objects").c_str(), probeIo);
            stop = true;
            attacker.join();
            std::printf("   (the flood: %.0f MB written, %d sockets closed by the server and %d opened again)\n", sent.load() / 1e6, closed.load(), reopened);
            floodIo.stop();
            for (auto &f : flood)
                if (f)
                    f->close();
            flood.clear();
            probe.close();
        }

        // 6. Sockets from two addresses that each send the header of a frame
        // of nearly 1 MiB and 10 bytes of it (24 bytes a socket), and hold
        // it; beside them B's inserts of 900 KB.
        if (sizes.halfSockets > 0) {
            std::string head = {'\x81', '\xff', 0, 0, 0, 0, 0, '\x0f', '\xff', '\xff', 0, 0, 0, 0};
            head += std::string(10, ' ');
            std::vector<std::unique_ptr<Socket>> halves;
            for (int i = 0; i < sizes.halfSockets; ++i) {
                halves.push_back(std::make_unique<Socket>(io));
                halves.back()->open(port, backend->key, i % 2 ? "127.0.0.151" : "127.0.0.150");
                halves.back()->sendRaw(head);
            }
            std::this_thread::sleep_for(200ms);
            Http writer(backend->url, backend->key);
            const std::string body =
                json({{"title", "Large"}, {"description", std::string(900 << 10, 'd')}, {"image_paths", json::array()}, {"status", "pending"}}).dump();
            std::map<long, int> statuses;
            std::vector<double> ms;
            for (int i = 0; i < (quick ? 3 : 20); ++i) {
                const auto start = Steady::now();
                ++statuses[writer.postStatus("/rest/v1/bug_reports", body, b.token)];
                ms.push_back(millisSince(start));
            }
            std::string answered;
            for (const auto &[status, n] : statuses)
                answered += (answered.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(status);
            const auto w = stats(ms);
            std::printf("B's inserts of 900 KB beside %d sockets from 2 addresses each holding a frame's header and 10 bytes (%d bytes in all): %s; median %.2f ms\n",
                        sizes.halfSockets, sizes.halfSockets * 24, answered.c_str(), w.median);
            for (auto &h : halves)
                h->close();
        }

        bulkWriters(backend->url, port, backend->key, child.pid(), http, a, b, "b-" + std::to_string(::getpid()) + "@bench.example.com", sizes.bulkRows,
                    sizes.bulkSeconds, sizes.bulkSockets, sizes.bulkChannels);
        floodingAccounts(backend->url, port, backend->key, child.pid(), http, b, sizes.attackAccounts, sizes.attackSeconds, sizes.attackSockets,
                         sizes.attackChannels);
        largeTransactions(backend->url, port, backend->key, child.pid(), dir, http, b, sizes.captureRows, sizes.captureKib);
        std::printf("server peak resident memory: %.1f MiB\n", velmora::bench::peakRssMiB(child.pid()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_realtime: FAILED: %s\n", e.what());
        status = 1;
    }
    child.stop();
    std::filesystem::remove_all(dir);
    curl_global_cleanup();
    return status;
}
