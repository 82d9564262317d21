#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "realtime/realtime_service.h"

#include "realtime/channel_config.h"
#include "realtime/change_filter.h"
#include "realtime/held_bytes.h"
#include "realtime/message_reader.h"
#include "realtime/realtime_message.h"

#include "core/jwt.h"
#include "db/read_connections.h"
#include "db/sql_values.h"
#include "core/body_budget.h"
#include "server/connection_deadline.h"
#include "core/fair_share.h"
#include "core/http_types.h"
#include "core/json_reader.h"
#include "server/rate_limiter.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

struct Connection;

namespace {

constexpr std::size_t kMaxFrame = 1 << 20;   // bytes of one incoming frame
constexpr std::size_t kMaxChannels = 100;     // joined channels per socket
constexpr std::size_t kTrimAfter = 1 << 20;   // freed queue bytes after which memory goes back to the system
// What closing sockets give back, about (the bench measures 13-15 KiB an
// idle socket and 744 KiB for 1,000 bindings): once sockets that held
// kTrimAfter in all have closed, the memory goes back to the system.
constexpr std::size_t kSocketBytes = 16 << 10;
constexpr std::size_t kBindingBytes = 768;
constexpr int kSocketThreads = 2;              // threads serving realtime sockets
// What an address or account holding little may still take of the held
// bytes' reserve: a socket's channels at their default bound, or a frame of
// a large row.
constexpr std::size_t kHeldAllowance = 2 << 20;

// A change waiting for a holder counts this beside its row's text and data.
constexpr std::size_t kPendingChangeBytes = 512;
// What a holder with nothing waiting may always queue (see FairShare).
constexpr std::size_t kPendingAllowance = 64 << 10;
// Told to a holder's channels when its changes pass its bound, in the
// platform's words for a tenant past its rate.
constexpr std::string_view kTooManyChanges = "Too many messages per second";
// What a row of the capture log costs beside its texts (its key, table and
// type, its cell): counted in its transaction's bound and in what the log
// holds.
constexpr std::size_t kCapturedRowBytes = 64;
// A row too large for one message keeps only the values of at most this
// many bytes (as JSON) and says so in `errors`, as the platform's does.
constexpr std::size_t kCutValueBytes = 64;
constexpr std::string_view kPayloadTooLarge = "Error 413: Payload Too Large";
// The log is read in batches of at most this many rows (under the writer's
// lock, released between them) and about this many bytes.
constexpr int kTakeRows = 100;
// Past a transaction's bound, the distinct rows its rules read that are kept
// to find whom to tell (each table's after these: every holder bound on it).
constexpr std::size_t kMaxOverflowRows = 8192;
constexpr std::size_t kTakeBytes = 4 << 20;

// Every text we send goes through here: invalid UTF-8 in a stored value is
// replaced rather than failing the frame.
std::string dump(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One message to a client in its version. 1.0.0 carries no join_ref.
std::string encodeMessage(Vsn vsn, const json &joinRef, const json &ref, const std::string &topic, const std::string &event, const json &payload)
{
    if (vsn == Vsn::V1)
        return dump({{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}});
    return dump(json::array({joinRef, ref, topic, event, payload}));
}

// A frame waiting to be sent: `head`, then the shared `body` (the change
// data every receiving channel sends alike), then `tail`.
struct OutFrame {
    std::string head;
    std::shared_ptr<const std::string> body;
    std::string tail;
    std::size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
    // What it makes the server hold while it waits, as the heap blocks they
    // take: its slot in the queue and its own texts, and the change data it
    // keeps alive (a string and its text, in the block make_shared took for
    // them). Frames of one change that follow each other in a queue (one
    // for each of the socket's channels it reaches) keep the same data
    // alive: the queue counts it once, with the first of them still waiting.
    std::size_t ownCost() const { return sizeof(OutFrame) + heapOf(head) + heapOf(tail); }
    std::size_t bodyCost() const { return body ? heapBlock(2 * sizeof(void *) + sizeof(std::string)) + heapOf(*body) : 0; }
    std::size_t charged = 0;   // what its queue counts for it
};

// A postgres_changes frame around the shared change data. Like the
// platform's, it goes out without a join ref.
OutFrame changeFrame(Vsn vsn, const std::string &topic, const json &ids, std::shared_ptr<const std::string> data)
{
    OutFrame f;
    f.body = std::move(data);
    if (vsn == Vsn::V1) {
        f.head = R"({"event":"postgres_changes","payload":{"data":)";
        f.tail = R"(,"ids":)" + dump(ids) + R"(},"ref":null,"topic":)" + dump(topic) + "}";
    } else {
        f.head = "[null,null," + dump(topic) + R"(,"postgres_changes",{"data":)";
        f.tail = R"(,"ids":)" + dump(ids) + "}]";
    }
    return f;
}

struct Column {
    std::string name;
    ColumnType type;
    bool primaryKey = false;
};

struct Table {
    PublishedTable spec;
    std::vector<Column> columns;
    std::vector<std::string> ruleColumns;   // the columns its select rule and audience read, captured for them alone
    std::string ruleSql;   // the select rule over a captured row bound as :realtime_row
    std::string audienceSql;   // the accounts that may be offered a captured row; empty: any
};

// A joined channel. Its topic, connection and bindings stay as joined;
// the token fields change (access_token) under the connection's mutex.
struct Channel : std::enable_shared_from_this<Channel> {
    std::string topic;
    json joinRef;
    Caller caller;
    std::int64_t expires = 0;   // token expiry, seconds; 0 = none (API key)
    std::string token;
    std::vector<Binding> bindings;
    Connection *conn = nullptr;
    // In the delivery index, under whose bindings, with how many that no
    // filter value narrows; under the index's mutex.
    bool indexed = false;
    std::string holder;
    std::size_t unnarrowed = 0;
    std::size_t heldBytes = 0;   // charged to its socket while joined (channelBytes)
    std::size_t places() const
    {
        std::size_t n = 0;
        for (const auto &b : bindings)
            n += b.places();
        return n;
    }
};

// The channels whose bindings share one key of the delivery index, each with
// the positions of those bindings in its list.
using Subscribers = std::unordered_map<Channel *, std::vector<std::uint32_t>>;

// The filtered bindings on one column, by operator and operand.
struct ColumnSubscribers {
    ColumnType type = ColumnType::Text;
    FilterIndex<Subscribers> index;
};

// One holder's active bindings on one published table: those without a
// filter, and those with one by its column, operator and operand. A change
// walks only the bindings that can match it: the unfiltered ones, and for
// each filtered column the bindings whose filter the row's value passes.
struct HolderSubscribers {
    Subscribers unfiltered;
    std::map<std::string, ColumnSubscribers> filtered;
    bool empty() const { return unfiltered.empty() && filtered.empty(); }
};

// One published table's active bindings by their holder: an account (its
// user id), the service key, or the public key alone from one client
// address. A change is offered only to the holders that may see its row.
using TableSubscribers = std::map<std::string, HolderSubscribers>;
constexpr std::string_view kServiceHolder = "\x01service";
constexpr char kAnonHolder = '\x02';   // then the client address's key

// What a joined channel makes the server hold, as the heap blocks it takes:
// the channel, its topic (also the key of the socket's map), join ref, token
// and the claims read from it, its bindings with their filters' operands,
// and for each place in the delivery index an entry keyed by a copy of its
// operand, the channel's node in it and its binding's position.
std::size_t channelBytes(const Channel &c)
{
    const auto operand = [](const SqlValue &v) { return std::holds_alternative<std::string>(v) ? heapOf(std::get<std::string>(v)) : 0; };
    constexpr std::size_t kTreeNode = 32, kHashNode = 16;
    std::size_t n = heapBlock(2 * sizeof(void *) + sizeof(Channel)) + 2 * heapOf(c.topic) +
                    heapBlock(kTreeNode + sizeof(std::string) + sizeof(std::shared_ptr<Channel>)) + heapOf(c.joinRef) + heapOf(c.token) +
                    heapOf(c.caller.claims) + heapOf(c.caller.role) + (c.caller.userId ? heapOf(*c.caller.userId) : 0) + heapOf(c.caller.email) +
                    heapOf(c.caller.aal) + 2 * heapBlock(64) /* its holder's key, in the channel and the index */ + heapBlock(c.bindings.capacity() * sizeof(Binding));
    constexpr std::size_t kIndexPlace = heapBlock(kTreeNode + sizeof(SqlValue) + sizeof(Subscribers)) +
                                        heapBlock(kHashNode + sizeof(Channel *) + sizeof(std::vector<std::uint32_t>)) + heapBlock(sizeof(std::uint32_t)) +
                                        2 * sizeof(void *);
    for (const auto &b : c.bindings) {
        n += heapOf(b.event) + heapOf(b.table) + kIndexPlace * b.places();
        if (!b.filter)
            continue;
        n += 2 * heapOf(b.filter->column) + heapBlock(b.filter->operands.capacity() * sizeof(SqlValue));
        for (const auto &v : b.filter->operands)
            n += 2 * operand(v);   // its own, and the index's key
    }
    return n;
}

// A change as read from the log: the columns its rule and audience read,
// and its rows as stored, read as JSON only once someone may receive it:
// [record, old_record] (null for the one its type lacks; of a deleted row
// its primary key), with a third element when the row was cut.
struct Change {
    std::string table;
    std::string type;
    std::string ruleRow;
    std::string data;
    std::string writer;   // whose request wrote it (ChangeWriterScope)
};

// Runs `work` on `io`'s thread unless a run is already waiting there
// (`queued`, which the work clears as it starts); its thread outlives a
// failure, which is logged as `what`.
template <class F>
void postOnce(asio::io_context &io, std::atomic<bool> &queued, const char *what, F work)
{
    if (!queued.exchange(true))
        asio::post(io, [work = std::move(work), what] {
            try {
                work();
            } catch (const std::exception &e) {
                std::clog << "[realtime] " << what << " failed: " << e.what() << std::endl;
            }
        });
}

// What a change read from the log is counted as while it waits for its
// writer's turn: its texts and the rest.
std::size_t stagedBytes(const Change &c)
{
    constexpr std::size_t kStagedChangeBytes = 256;
    return kStagedChangeBytes + c.table.size() + c.type.size() + c.writer.size() + c.ruleRow.size() + c.data.size();
}

// The writer's key in the pool of waiting changes, apart from the holders'.
std::string writerKey(const std::string &writer)
{
    return '\x03' + writer;
}

thread_local std::string currentWriter;

// A row of a change cut to what one message may carry: its values of more
// than kCutValueBytes left out.
std::string cutRow(std::string_view text)
{
    auto read = readJson(text, JsonLimits{kMaxJsonDepth + 1, std::numeric_limits<std::size_t>::max()});
    if (!read.ok() || !read.value.is_object())
        return "null";
    json kept = json::object();
    for (auto &[name, value] : read.value.items())
        if (dump(value).size() <= kCutValueBytes)
            kept[name] = std::move(value);
    return dump(kept);
}

} // namespace

// One websocket connection. The websocket stream lives in the serving
// coroutine; everything else reaches it only through `send`, which runs on
// the connection's strand and checks `closed` first.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::any_io_executor ex, Vsn v, std::string clientKey, HeldBytes &pools, std::size_t maxState, std::size_t maxQueue,
               std::shared_ptr<std::atomic<std::size_t>> total)
        : executor(std::move(ex)), vsn(v), client(std::move(clientKey)), held(pools, client, maxState, maxQueue), totalQueued(std::move(total)) {}

    asio::any_io_executor executor;
    const Vsn vsn;
    const std::string client;                         // the client address's key (IPv6 by its /64)
    // What it makes the server hold: its channels' state (under `mutex`)
    // and its unsent frames (on the strand).
    HeldBytes::Socket held;
    std::shared_ptr<std::atomic<std::size_t>> totalQueued;   // over all connections
    websocket::stream<tcp::socket &> *ws = nullptr;   // strand only
    tcp::socket *socket = nullptr;                    // strand only
    std::deque<OutFrame> queue;                       // strand only
    std::size_t queuedBytes = 0;                      // strand only: what the frames cost (OutFrame::charged), the frame in flight included
    std::size_t inFlight = 0;                         // strand only: the cost of the frame in flight
    bool writing = false;                             // strand only
    bool closed = false;                              // strand only
    bool closeWhenSent = false;                       // strand only: a closing handshake follows the queue

    std::mutex mutex;                                 // guards channels, bindings and accounts
    std::map<std::string, std::shared_ptr<Channel>> channels;   // by topic
    std::size_t bindings = 0;                         // places of postgres_changes bindings over its channels
    std::size_t mostBindings = 0;                     // the most it held at once
    std::size_t mostHeld = 0;                         // strand only: the largest buffer a message took
    std::map<std::string, int> accountChannels;       // cap holder -> channels joined with its tokens

    std::string message(const json &joinRef, const json &ref, const std::string &topic, const std::string &event, const json &payload) const
    {
        return encodeMessage(vsn, joinRef, ref, topic, event, payload);
    }
    // The reply to a client's message.
    std::string reply(const Incoming &in, const std::string &status, json response) const
    {
        return message(in.joinRef, in.ref, in.topic, "phx_reply", {{"status", status}, {"response", std::move(response)}});
    }
    // A push of the server's own on a joined channel.
    std::string push(const std::string &topic, const json &joinRef, const std::string &event, const json &payload) const
    {
        return message(joinRef, nullptr, topic, event, payload);
    }
    // phx_close carries the join ref as its ref.
    std::string closeChannel(const std::string &topic, const json &joinRef) const { return message(joinRef, joinRef, topic, "phx_close", json::object()); }
    // A `system` error, then phx_close: the server ends a channel.
    void endFrames(std::vector<OutFrame> &out, const Channel &channel, const std::string &why) const
    {
        out.push_back({push(channel.topic, channel.joinRef, "system",
                            {{"extension", "system"}, {"status", "error"}, {"message", why}, {"channel", channel.topic.substr(std::string_view("realtime:").size())}}),
                       nullptr, {}});
        out.push_back({closeChannel(channel.topic, channel.joinRef), nullptr, {}});
    }

    // `queued`, when given, runs on the strand once the frames are queued
    // or dropped.
    void send(std::vector<OutFrame> frames, std::function<void()> queued = {})
    {
        if (frames.empty())
            return;
        asio::post(executor, [self = shared_from_this(), frames = std::move(frames), queued = std::move(queued)]() mutable {
            struct Done {
                std::function<void()> &f;
                ~Done()
                {
                    if (f)
                        f();
                }
            } done{queued};
            if (self->closed)
                return;
            // The frames of one call (one change's for this socket, or an
            // answer) are queued together or not at all.
            std::size_t n = 0;
            const std::string *previous = self->queue.empty() ? nullptr : self->queue.back().body.get();
            for (auto &f : frames) {
                f.charged = f.ownCost() + (f.body && f.body.get() != previous ? f.bodyCost() : 0);
                previous = f.body.get();
                n += f.charged;
            }
            // A reader that falls this far behind (frames past its own bound
            // waiting behind the one being written, or past its address's or
            // account's share of what every socket's frames may hold) is
            // closed: its queue would otherwise grow with every change.
            if (self->held.chargeQueue(n, self->queued() == 0 ? self->account() : std::string(), self->inFlight) != HeldBytes::Refusal::None) {
                self->overflow();
                return;
            }
            self->queuedBytes += n;
            *self->totalQueued += n;
            for (auto &f : frames)
                self->queue.push_back(std::move(f));
            if (!self->writing) {
                self->writing = true;
                asio::co_spawn(self->executor, self->writeLoop(), asio::detached);
            }
        });
    }
    void send(std::string text)
    {
        std::vector<OutFrame> one;
        one.push_back({std::move(text), nullptr, {}});
        send(std::move(one));
    }

    asio::awaitable<void> writeLoop()
    {
        auto self = shared_from_this();
        boost::system::error_code ec;
        while (!closed && !queue.empty()) {
            // The frame in flight is the coroutine's own, so a queue dropped
            // meanwhile never pulls its bytes from under the write.
            OutFrame f = std::move(queue.front());
            queue.pop_front();
            // The change data it shares with the next frame stays counted
            // with that one.
            if (f.body && !queue.empty() && queue.front().body == f.body && f.charged >= f.ownCost() + f.bodyCost()) {
                queue.front().charged += f.bodyCost();
                f.charged -= f.bodyCost();
            }
            inFlight = f.charged;
            const std::array<asio::const_buffer, 3> pieces = {asio::buffer(f.head), f.body ? asio::buffer(*f.body) : asio::const_buffer(),
                                                               asio::buffer(f.tail)};
            ws->text(true);
            co_await ws->async_write(pieces, asio::redirect_error(asio::use_awaitable, ec));
            release(inFlight);
            inFlight = 0;
            if (ec)
                break;
        }
        if (!closed && !ec && closeWhenSent) {
            closeWhenSent = false;
            co_await ws->async_close(websocket::close_reason(websocket::close_code::normal), asio::redirect_error(asio::use_awaitable, ec));
        }
        writing = false;
    }

    void release(std::size_t bytes)
    {
        queuedBytes -= bytes;
        *totalQueued -= bytes;
        held.releaseQueue(bytes);
    }
    std::size_t queued() const { return queuedBytes; }
    // Whose share its unsent frames take: the first account with a channel
    // here (none for the public key or the service key alone).
    std::string account()
    {
        std::lock_guard lock(mutex);
        for (const auto &[holder, n] : accountChannels)
            if (!holder.empty())
                return holder;
        return {};
    }

    // Strand only: drops every queued frame and gives the memory back.
    void clearQueue()
    {
        const std::size_t freed = queuedBytes - inFlight;
        release(freed);
        std::deque<OutFrame>().swap(queue);
        if (freed >= kTrimAfter)
            ::malloc_trim(0);
    }

    // Strand only: the queue passed its bound.
    void overflow()
    {
        closed = true;
        clearQueue();
        if (socket) {
            boost::system::error_code ec;
            socket->shutdown(tcp::socket::shutdown_both, ec);
            socket->close(ec);
        }
    }

    // Closes the socket with a closing handshake once the frames queued
    // before it are sent.
    void closeAfterQueued()
    {
        asio::post(executor, [self = shared_from_this()] {
            if (self->closed)
                return;
            self->closeWhenSent = true;
            if (!self->writing) {
                self->writing = true;
                asio::co_spawn(self->executor, self->writeLoop(), asio::detached);
            }
        });
    }

    void drop()
    {
        asio::post(executor, [self = shared_from_this()] {
            if (self->closed || !self->socket)
                return;
            boost::system::error_code ec;
            self->socket->shutdown(tcp::socket::shutdown_both, ec);
            self->socket->close(ec);
        });
    }
};

struct RealtimeService::Impl : std::enable_shared_from_this<RealtimeService::Impl> {
    explicit Impl(Server &s) : server(s), work(asio::make_work_guard(dispatchIo))
    {
        held.onAccountReleased([this](const std::string &account) { drained(account); });
    }

    Server &server;

    // What every socket makes the server hold (channel state, unsent
    // frames), shared by client address and, for frames, by account.
    HeldBytes held{server.options().realtimeMaxHeldBytes, server.options().realtimeMaxHeldBytesPerClient, server.options().realtimeMaxHeldBytesPerAccount,
                   kHeldAllowance};

    mutable std::mutex tablesMutex;
    std::map<std::string, Table> tables;
    std::map<std::string, std::shared_ptr<const Table>> shared;   // the same, held by the changes that wait

    mutable std::mutex connectionsMutex;
    std::set<std::shared_ptr<Connection>> connections;
    // Open sockets, shared by client address; made at the first upgrade
    // (the caps are fitted at start).
    std::optional<FairShare> openSockets;

    std::mutex accountsMutex;                   // after a connection's mutex
    std::map<std::string, int> accountSockets;  // cap holder -> sockets with a channel of it
    // Sockets with a channel of the public key alone, shared by client
    // address; made at the first such join (the caps are fitted at start).
    std::optional<FairShare> anonSockets;

    // The active bindings of every joined channel, by table. After a
    // connection's mutex; delivery takes it alone.
    mutable std::mutex indexMutex;
    std::map<std::string, TableSubscribers> subscribers;
    std::size_t indexedBindings = 0;
    std::map<std::string, std::size_t> unnarrowedByHolder;

    std::shared_ptr<std::atomic<std::size_t>> totalQueued = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> freedSinceTrim{0};   // about, by sockets closed since memory last went back

    // Indexed bindings by published table: the capturing triggers log a
    // change only while its table has one (realtime_listened). Entries are
    // made by publishTable under the writer's lock and the index's mutex,
    // and read under either.
    std::map<std::string, std::atomic<std::size_t>> listened;
    std::atomic<std::uint64_t> capturedCount{0};   // changes read from the log

    // The open transaction's rows in the log (by the key each took, with the
    // bytes it had captured up to them) and, past its bound, the marks of
    // what it no longer holds (by the key each took): a table and the
    // columns its rules read of a change not held (each such row once), or
    // the table alone once kMaxOverflowRows such rows are marked. Under the
    // writer's lock: the triggers run under it, and a transaction holds it
    // whole.
    struct CapturedRow {
        std::int64_t seq;
        std::size_t bytes, used;
    };
    struct Mark {
        std::int64_t seq;
        std::string table;
        std::string type;                     // of the change it stands for
        std::optional<std::string> ruleRow;   // none: every holder bound on the table, of any type
    };
    struct Capture {
        std::vector<CapturedRow> rows;
        std::vector<Mark> marks;
        std::set<std::string> marked;   // the marks' keys: table, NUL, rule row (or the table alone)
    } capturing;
    std::atomic<std::int64_t> capturedHeld{0};        // bytes of the log's rows
    std::atomic<std::size_t> largestCapture{0};       // the most one transaction held

    // Under the writer's lock, from the capturing triggers:
    // realtime_capture(table, the log's last key, record, old record, rule
    // row, type) answers what the log keeps of the change: [record, old_record]
    // (cut when too large for one message); past the transaction's bound ''
    // to mark the change's rule row (whose audience is told), '*' to mark
    // the table (every holder bound on it is told), or NULL when it is
    // marked already.
    void capture(sqlite3_context *ctx, sqlite3_value **argv);
    static void sqlCapture(sqlite3_context *ctx, int, sqlite3_value **argv)
    {
        static_cast<Impl *>(sqlite3_user_data(ctx))->capture(ctx, argv);
    }
    // realtime_holding(table, the log's last key): whether a change of the
    // table would still be kept or marked; once the table itself is marked,
    // its rows are not read at all.
    static void sqlHolding(sqlite3_context *ctx, int, sqlite3_value **argv)
    {
        auto *impl = static_cast<Impl *>(sqlite3_user_data(ctx));
        impl->forgetRolledBack(sqlite3_value_int64(argv[1]));
        const auto *name = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
        sqlite3_result_int(ctx, !name || !impl->capturing.marked.count(markKey(name)));
    }
    // realtime_keeping(): whether the open transaction still keeps its
    // changes (after realtime_holding, in the same trigger); past its bound
    // the rows are not read as JSON, only the columns the rules read.
    static void sqlKeeping(sqlite3_context *ctx, int, sqlite3_value **)
    {
        sqlite3_result_int(ctx, static_cast<Impl *>(sqlite3_user_data(ctx))->capturing.marks.empty());
    }
    // The open transaction's rows past the log's last key were rolled back
    // (to a savepoint, or a whole transaction before this one): they count
    // no more. The log is transactional; this keeps the counts with it.
    void forgetRolledBack(std::int64_t last)
    {
        Capture &c = capturing;
        while (!c.rows.empty() && c.rows.back().seq > last) {
            capturedHeld -= static_cast<std::int64_t>(c.rows.back().bytes);
            c.rows.pop_back();
        }
        while (!c.marks.empty() && c.marks.back().seq > last) {
            capturedHeld -= static_cast<std::int64_t>(markBytes(c.marks.back()));
            c.marked.erase(markKey(c.marks.back()));
            c.marks.pop_back();
        }
    }
    static std::size_t markBytes(const Mark &m) { return kCapturedRowBytes + 2 * (m.table.size() + (m.ruleRow ? m.ruleRow->size() : 0)); }
    // A mark's key: its table alone when it stands for the table, else the
    // table, the type and the rule row.
    static std::string markKey(std::string_view table, std::string_view type = {}, const std::optional<std::string> &ruleRow = std::nullopt)
    {
        std::string key(table);
        if (ruleRow) {
            key += '\0';
            key += type;
            key += '\0';
            key += *ruleRow;
        }
        return key;
    }
    static std::string markKey(const Mark &m) { return markKey(m.table, m.type, m.ruleRow); }
    // A transaction's rows are in the log for good once it commits (a
    // rolled-back one's are dropped from `capturing` at the next capture, by
    // their keys, or once the log is found empty).
    static int committed(void *self)
    {
        auto &c = static_cast<Impl *>(self)->capturing;
        c.rows.clear();
        c.marks.clear();
        c.marked.clear();
        return 0;
    }
    // Memory freed (by closed sockets, read changes) goes back to the system
    // once kTrimAfter of it has been.
    void freed(std::size_t bytes)
    {
        if (freedSinceTrim.fetch_add(bytes) + bytes >= kTrimAfter) {
            freedSinceTrim = 0;
            ::malloc_trim(0);
        }
    }

    // Changes are read from the log, and handed to the holders that may see
    // them, on a thread of their own, once the writer's lock is free.
    asio::io_context dispatchIo;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread dispatcher;
    std::atomic<bool> drainQueued{false};
    // The log's two statements, prepared once on the writer: the writer's
    // lock is held while they run. Under that lock.
    std::unique_ptr<SQLite::Statement> readChanges, clearChanges;
    // Changes read wait by writer, and a third thread offers them, one
    // change of each writer in turn: finds the holders that may see each
    // and that hold a binding it matches, and queues it for them.
    asio::io_context stageIo;
    asio::executor_work_guard<asio::io_context::executor_type> stageWork = asio::make_work_guard(stageIo);
    std::thread stager;
    std::atomic<bool> stageQueued{false};
    // Each holder's changes are then served in turns on another thread.
    asio::io_context deliveryIo;
    asio::executor_work_guard<asio::io_context::executor_type> deliveryWork = asio::make_work_guard(deliveryIo);
    std::thread deliverer;
    std::atomic<bool> serveQueued{false};

    static void updateHook(void *self, int operation, const char *database, const char *table, sqlite3_int64)
    {
        auto *impl = static_cast<Impl *>(self);
        if (operation != SQLITE_INSERT || std::strcmp(database, "temp") != 0 || std::strcmp(table, "realtime_changes") != 0)
            return;
        if (!impl->drainQueued.exchange(true))
            asio::post(impl->dispatchIo, [impl] {
                try {
                    impl->take();
                } catch (const std::exception &e) {
                    // The dispatch thread outlives a failed read.
                    std::clog << "[realtime] reading changes failed: " << e.what() << std::endl;
                }
            });
    }

    // realtime_writer(): whom the changes written on this thread count
    // against (ChangeWriterScope); the log's default for its writer.
    static void sqlWriter(sqlite3_context *ctx, int, sqlite3_value **)
    {
        sqlite3_result_text(ctx, currentWriter.data(), static_cast<int>(currentWriter.size()), SQLITE_TRANSIENT);
    }

    // realtime_listened(table): whether any binding is indexed on the table.
    static void sqlListened(sqlite3_context *ctx, int, sqlite3_value **argv)
    {
        auto *impl = static_cast<Impl *>(sqlite3_user_data(ctx));
        const auto *name = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
        const auto it = name ? impl->listened.find(name) : impl->listened.end();
        sqlite3_result_int(ctx, it != impl->listened.end() && it->second.load() > 0);
    }

    // Realtime sockets run here, apart from the HTTP connections' loops.
    std::unique_ptr<asio::io_context> socketsIo = std::make_unique<asio::io_context>();
    asio::executor_work_guard<asio::io_context::executor_type> socketsWork = asio::make_work_guard(*socketsIo);
    std::vector<std::thread> socketThreads;

    asio::awaitable<void> serve(tcp::socket socket, beast::http::request<beast::http::empty_body> request, std::string remoteAddress);
    // Work the sockets' messages make (reading them as JSON, handling them)
    // is taken by client address in rounds (see FairTurns): an address
    // with many sockets sending at once gets a turn as one with a single
    // socket does, and another address's message waits behind at most one
    // of each. At most one runner a thread takes turns, one at a time, and
    // goes to the back of the threads' queue after each: the sockets' reads
    // wait behind no more than a turn of each runner.
    FairTurns<std::function<void()>> messageTurns;
    std::mutex turnsMutex;
    std::size_t turnsWaiting = 0;   // under turnsMutex, and the three below
    int turnRunners = 0;
    std::optional<std::size_t> turnsAllowed;   // test control: how many turns may still be taken; none: any
    void takeTurn(const std::string &client, std::function<void()> work)
    {
        messageTurns.push(client, std::move(work));
        std::lock_guard lock(turnsMutex);
        ++turnsWaiting;
        startRunnersLocked();
    }
    void startRunnersLocked()
    {
        while (turnsAllowed.value_or(1) > 0 && turnRunners < kSocketThreads && static_cast<std::size_t>(turnRunners) < turnsWaiting) {
            ++turnRunners;
            asio::post(*socketsIo, [this] { runTurn(); });
        }
    }
    void runTurn()
    {
        {
            std::lock_guard lock(turnsMutex);
            if (turnsAllowed == 0u || turnsWaiting == 0) {
                --turnRunners;
                return;
            }
            --turnsWaiting;
            if (turnsAllowed)
                --*turnsAllowed;
        }
        if (auto next = messageTurns.pop())
            (*next)();
        asio::post(*socketsIo, [this] { runTurn(); });
    }
    // Runs `work` in its client address's turn and resumes the socket's
    // coroutine after it.
    template <class Work>
    asio::awaitable<void> inTurn(const std::string &client, Work &&work);
    std::optional<Caller> verify(const std::string &token, std::string &reason, std::int64_t &expires) const;
    void handleFrame(Connection &conn, Incoming &in, const std::string &socketToken);
    void join(Connection &conn, const Incoming &in, const std::string &socketToken);
    // A change ready to be offered: its frame's data serialised once, the
    // row its filters and its rule are checked on.
    struct Ready {
        std::shared_ptr<const Table> table;
        std::string type;
        json filterRow;
        std::string ruleRow;
        std::shared_ptr<const std::string> dataText;
        std::size_t bytes = 0;   // what it is counted as while it waits
    };
    // What waits: the changes read, by writer, until their turn to be
    // offered, then for each holder, until their turn to be delivered. Both
    // are counted in bytes in one pool, the writers' (writerKey) and the
    // holders' shares apart.
    struct Staged {
        Change change;
        std::string commitTimestamp;
    };
    FairTurns<std::shared_ptr<const Staged>> staged;
    struct Waiting {
        std::string holder;
        std::shared_ptr<const Ready> change;
    };
    FairTurns<Waiting> backlog;
    FairShare pendingBytes{std::max<std::size_t>(1, server.options().realtimeMaxPendingChangeBytes),
                           std::max<std::size_t>(1, server.options().realtimeMaxPendingChangeBytesPerAccount), kPendingAllowance};

    // Reads the committed changes from the log and stages them by writer.
    void take();
    void queue(std::vector<Change> &changes);
    // Stages a change for its writer's turn, or, past the writer's bound,
    // drops everything of the writer's waiting and tells whom it could reach.
    void stage(Change change, const std::string &commitTimestamp);
    // Offers the staged changes, one of each writer in turn, until none is
    // left.
    void offerStaged();
    // Finds the holders that may see a change and hold a binding it
    // matches, and queues it for them.
    void offer(const Staged &staged);
    // Queues a change for a holder, or, past the holder's bound, drops
    // everything waiting for it and ends its channels on the tables of what
    // was dropped.
    void enqueue(const std::string &holder, const std::shared_ptr<const Ready> &change);
    // What was dropped: the tables, each with the types of its changes
    // (INSERT, UPDATE, DELETE).
    using Dropped = std::map<std::string, std::set<std::string>>;
    // Ends the holder's channels (every holder's when `holder` is empty)
    // with a binding that one of the dropped changes could have reached (its
    // table and type), with the overflow's word.
    void overflow(const std::string &holder, const Dropped &dropped);
    // Rows of changes that were dropped, as the rules read them, by table
    // (each an unclosed JSON array, and the changes' types), whose audiences
    // are told so.
    struct RuleRows {
        std::map<std::string, std::pair<std::string, std::set<std::string>>> byTable;
        void add(const std::string &table, const std::string &ruleRow, const std::string &type)
        {
            auto &[array, types] = byTable[table];
            array += array.empty() ? "[" : ",";
            array += ruleRow.empty() ? "null" : ruleRow;
            types.insert(type);
        }
    };
    // Ends, with the overflow's word, the channels of the holders that may
    // see one of the rows on the rows' tables.
    void tell(const RuleRows &rows);
    // Serves the queued changes, one a holder in turn, until none is left
    // but those of paused holders.
    void serve();
    // A holder whose sockets' unsent frames hold more than pauseAbove() is
    // paused: its next change waits in its backlog until they are written,
    // while that backlog holds at most pauseBacklog() (then its changes go
    // on, and sockets that do not read pass their bounds as ever).
    //
    // A pause waits only for sockets that are being written: a holder
    // paused through two checks in a row (realtimePauseCheckMs apart) without a byte
    // written is stalled (its sockets stopped reading, or hold frames that
    // nothing new will follow), and is not paused again until its unsent
    // frames are back under pauseAbove(). Its other sockets' changes so go
    // on, and its sockets that do not read pass their bounds as before.
    std::size_t pauseAbove() const { return held.accountShare() / 2; }
    std::size_t pauseBacklog() const { return server.options().realtimeMaxPendingChangeBytesPerAccount / 8; }
    std::size_t unsent(const std::string &holder) const { return held.usedByAccount(holder) + sending.usedBy(holder); }
    bool pauses(const std::string &holder)
    {
        const bool over = unsent(holder) > pauseAbove();
        std::lock_guard lock(stalledMutex);
        if (!over) {
            stalled.erase(holder);
            return false;
        }
        return !stalled.count(holder) && pendingBytes.usedBy(holder) <= pauseBacklog();
    }
    // Frames delivered, by holder, that their sockets' threads have not
    // queued yet: the delivery thread runs ahead of them.
    FairShare sending{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(), 0};
    // An account's frames gave bytes back: once under pauseAbove(), its
    // paused changes are served again.
    void drained(const std::string &account);
    // Holders found stalled, and those whose sockets wrote (or dropped)
    // frames since the last check while any holder was paused; asked from
    // any thread, under stalledMutex, which is taken within the backlog's
    // lock, never around it.
    std::mutex stalledMutex;
    std::unordered_set<std::string> stalled;
    std::unordered_set<std::string> written;
    // The check of paused holders, on the delivery thread while one is
    // paused, and the holders paused at the last one.
    asio::steady_timer pauseTimer{deliveryIo};
    bool pauseTimerSet = false;
    std::unordered_set<std::string> pausedAtLastCheck;
    void checkPausesLater();
    void checkPauses();
    // Offers one change to the channels of one holder.
    void deliver(const std::string &holder, const Ready &change);
    // The accounts that may be offered the rows (a JSON array of captured
    // rows); nullopt: anyone.
    std::optional<std::vector<std::string>> audience(StatementCache &statements, const Table &table, const std::string &rows);
    // Ends the channels whose sessions are gone among those of the given
    // sessions and users, and closes a socket left without a channel.
    void endSessions(const std::set<std::string> &sessionIds, const std::set<std::string> &userIds);
    bool mayRead(StatementCache &statements, const Table &table, const Caller &caller, const std::string &row);

    // Accounts hold sockets while a channel of theirs is joined there, and
    // so do channels joined with the public key alone, whose sockets are
    // shared fairly by client address (see FairShare). Under the
    // connection's mutex. Answers the refusal when a cap is reached, else
    // an empty text.
    std::string admitAccount(Connection &conn, const Caller &caller);
    std::string unnarrowedRefusal() const
    {
        return "PostgresChangesLimitReached: Too many postgres_changes bindings without an eq or in filter for this account (at most " +
               std::to_string(std::max(0, server.options().realtimeMaxUnnarrowedBindingsPerAccount)) + ")";
    }
    void releaseAccount(Connection &conn, const Caller &caller);
    // Why a channel's state was refused, as its `system` error says.
    std::string heldRefusal(HeldBytes::Refusal refusal) const
    {
        if (refusal == HeldBytes::Refusal::Socket)
            return "Channels on this socket would hold more than " + std::to_string(server.options().realtimeMaxChannelBytesPerSocket) + " bytes";
        if (refusal == HeldBytes::Refusal::Client)
            return "Realtime channels from this client address hold all the memory they may";
        return "Realtime channels hold all the memory the server gives them";
    }
    // Under the connection's mutex: a channel joins or leaves the socket,
    // its account's place and the delivery index.
    void addChannel(Connection &conn, std::shared_ptr<Channel> channel);
    void removeChannel(Connection &conn, std::map<std::string, std::shared_ptr<Channel>>::iterator it);
    // Adds a channel to the delivery index or takes it out. Adding answers
    // false, and adds nothing, when it would take its holder past the bound
    // of bindings no filter value narrows (beside `credit` of them that a
    // channel it replaces gives back).
    bool index(Channel &channel, bool add, std::size_t credit = 0);
    struct Match {
        std::shared_ptr<Connection> conn;
        std::shared_ptr<Channel> channel;
        json ids;
    };
    // The channels a change reaches by their bindings, with the binding ids
    // it matches; grouped by connection, each connection's by topic.
    std::vector<Match> matches(const std::string &table, const std::string &holder, const std::string &type, const json &filterRow) const;
    // Whether any binding of the holder matches the change.
    bool anyMatch(const std::string &table, const std::string &holder, const std::string &type, const json &filterRow) const;
    // Under the index's mutex: calls `f(channel, position)` for each binding
    // of the holder that the change matches, until it answers false.
    template <class F>
    void walkMatches(const std::string &table, const std::string &holder, const std::string &type, const json &filterRow, F &&f) const;
    // The holders with bindings on `table` that may be offered a row whose
    // audience is `audience` (nullopt: anyone), the audience's own first.
    std::vector<std::string> holdersFor(const std::string &table, const std::optional<std::vector<std::string>> &audience, bool anonMayRead) const;
};

namespace {

// Who a channel's place under the socket caps belongs to: its account, or
// for the public key alone the empty holder; nullopt (uncounted) for the
// service key.
std::optional<std::string> capHolder(const Caller &caller)
{
    if (caller.userId)
        return *caller.userId;
    if (caller.role == "service_role")
        return std::nullopt;
    return std::string();
}

} // namespace

namespace {

// Whose bindings a channel's are in the delivery index.
std::string indexHolder(const Channel &channel)
{
    if (channel.caller.role == "service_role")
        return std::string(kServiceHolder);
    if (channel.caller.userId)
        return *channel.caller.userId;
    return kAnonHolder + channel.conn->client;
}

} // namespace

bool RealtimeService::Impl::index(Channel &channel, bool add, std::size_t credit)
{
    // A caller without an account is offered no row of a table that lets
    // only accounts read: such bindings wait outside the index (a token
    // change indexes the channel anew).
    const bool signedIn = channel.caller.role == "authenticated" || channel.caller.role == "service_role";
    const auto counted = [&](const Binding &b) { return b.active && (signedIn || b.anonReadable); };
    std::lock_guard lock(indexMutex);
    if (add == channel.indexed)
        return true;
    if (!add) {
        // The channel leaves every key at once: all its bindings go together,
        // also those that share a key.
        channel.indexed = false;
        if (auto u = unnarrowedByHolder.find(channel.holder); u != unnarrowedByHolder.end() && (u->second -= channel.unnarrowed) == 0)
            unnarrowedByHolder.erase(u);
        for (const auto &b : channel.bindings) {
            if (!counted(b))
                continue;
            --indexedBindings;
            if (auto l = listened.find(b.table); l != listened.end())
                --l->second;
            auto t = subscribers.find(b.table);
            if (t == subscribers.end())
                continue;
            auto h = t->second.find(channel.holder);
            if (h == t->second.end())
                continue;
            if (!b.filter) {
                h->second.unfiltered.erase(&channel);
            } else if (auto column = h->second.filtered.find(b.filter->column); column != h->second.filtered.end()) {
                for (const auto &operand : b.filter->operands)
                    column->second.index.erase(b.filter->op, operand, [&](Subscribers &set) { return set.erase(&channel), set.empty(); });
                if (column->second.index.empty())
                    h->second.filtered.erase(column);
            }
            if (h->second.empty())
                t->second.erase(h);
            if (t->second.empty())
                subscribers.erase(t);
        }
        return true;
    }
    // Bindings that every change of their holder's walks are bound per
    // holder (the service key's are not): one account's cost its own
    // changes, never without end. `credit`: what a channel it replaces holds.
    channel.holder = indexHolder(channel);
    channel.unnarrowed = 0;
    for (const auto &b : channel.bindings)
        if (counted(b) && b.unnarrowed())
            channel.unnarrowed += b.places();
    auto &held = unnarrowedByHolder[channel.holder];
    const auto bound = static_cast<std::size_t>(std::max(0, server.options().realtimeMaxUnnarrowedBindingsPerAccount));
    if (channel.unnarrowed > 0 && channel.holder != kServiceHolder && held - std::min(held, credit) + channel.unnarrowed > bound) {
        if (held == 0)
            unnarrowedByHolder.erase(channel.holder);
        return false;
    }
    held += channel.unnarrowed;
    if (held == 0)
        unnarrowedByHolder.erase(channel.holder);
    channel.indexed = true;
    for (std::uint32_t i = 0; i < channel.bindings.size(); ++i) {
        const Binding &b = channel.bindings[i];
        if (!counted(b))
            continue;
        auto &table = subscribers[b.table][channel.holder];
        if (!b.filter) {
            table.unfiltered[&channel].push_back(i);
        } else {
            auto &column = table.filtered[b.filter->column];
            column.type = b.filter->type;
            for (const auto &operand : b.filter->operands)
                column.index.entry(b.filter->op, operand)[&channel].push_back(i);
        }
        ++indexedBindings;
        if (auto l = listened.find(b.table); l != listened.end())
            ++l->second;
    }
    return true;
}

void RealtimeService::Impl::addChannel(Connection &conn, std::shared_ptr<Channel> channel)
{
    channel->conn = &conn;
    conn.bindings += channel->places();
    conn.mostBindings = std::max(conn.mostBindings, conn.bindings);
    const std::string topic = channel->topic;
    conn.channels.insert_or_assign(topic, std::move(channel));
}

void RealtimeService::Impl::removeChannel(Connection &conn, std::map<std::string, std::shared_ptr<Channel>>::iterator it)
{
    Channel &channel = *it->second;
    index(channel, false);
    conn.bindings -= channel.places();
    conn.held.releaseState(channel.heldBytes);
    releaseAccount(conn, channel.caller);
    conn.channels.erase(it);
}

std::vector<std::string> RealtimeService::Impl::holdersFor(const std::string &table, const std::optional<std::vector<std::string>> &audience,
                                                           bool anonMayRead) const
{
    std::vector<std::string> out;
    std::lock_guard lock(indexMutex);
    const auto t = subscribers.find(table);
    if (t == subscribers.end())
        return out;
    if (!audience) {
        for (const auto &entry : t->second)
            out.push_back(entry.first);
        return out;
    }
    for (const auto &id : *audience)
        if (t->second.count(id) && std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    // The service key's and the public key's holders are looked up by their
    // keys: the other accounts holding bindings on the table cost nothing.
    if (t->second.count(std::string(kServiceHolder)))
        out.push_back(std::string(kServiceHolder));
    for (auto it = t->second.lower_bound(std::string(1, kAnonHolder)); anonMayRead && it != t->second.end() && it->first[0] == kAnonHolder; ++it)
        out.push_back(it->first);
    return out;
}

template <class F>
void RealtimeService::Impl::walkMatches(const std::string &table, const std::string &holder, const std::string &type, const json &filterRow, F &&f) const
{
    const auto byHolder = subscribers.find(table);
    if (byHolder == subscribers.end())
        return;
    const auto t = byHolder->second.find(holder);
    if (t == byHolder->second.end())
        return;
    bool more = true;
    const auto take = [&](const Subscribers &set) {
        for (auto it = set.begin(); more && it != set.end(); ++it) {
            for (const auto i : it->second) {
                const std::string &event = it->first->bindings[i].event;
                if ((event == "*" || event == type) && !(more = f(it->first, i)))
                    break;
            }
        }
    };
    take(t->second.unfiltered);
    if (filterRow.is_object()) {
        for (const auto &[column, filtered] : t->second.filtered) {
            if (!more)
                return;
            const auto field = filterRow.find(column);
            if (field == filterRow.end())
                continue;
            if (const auto value = filterValue(*field, filtered.type))
                filtered.index.forEachMatch(*value, take);
        }
    }
}

bool RealtimeService::Impl::anyMatch(const std::string &table, const std::string &holder, const std::string &type, const json &filterRow) const
{
    bool found = false;
    std::lock_guard lock(indexMutex);
    walkMatches(table, holder, type, filterRow, [&](Channel *, std::uint32_t) { return !(found = true); });
    return found;
}

std::vector<RealtimeService::Impl::Match> RealtimeService::Impl::matches(const std::string &table, const std::string &holder, const std::string &type,
                                                                         const json &filterRow) const
{
    // Binding positions per channel, from every key the change can match.
    std::map<Channel *, std::vector<std::uint32_t>> found;
    std::vector<Match> out;
    std::lock_guard lock(indexMutex);
    walkMatches(table, holder, type, filterRow, [&](Channel *channel, std::uint32_t i) {
        found[channel].push_back(i);
        return true;
    });
    out.reserve(found.size());
    for (auto &[channel, positions] : found) {
        // In the order the join listed them, as the platform's ids are.
        std::sort(positions.begin(), positions.end());
        json ids = json::array();
        for (const auto i : positions)
            ids.push_back(channel->bindings[i].id);
        // Indexed channels live until they are taken out, under this lock,
        // and so do their connections.
        out.push_back({channel->conn->shared_from_this(), channel->shared_from_this(), std::move(ids)});
    }
    std::sort(out.begin(), out.end(), [](const Match &a, const Match &b) {
        return a.conn != b.conn ? a.conn < b.conn : a.channel->topic < b.channel->topic;
    });
    return out;
}

std::optional<Caller> RealtimeService::Impl::verify(const std::string &token, std::string &reason, std::int64_t &expires) const
{
    const JwtResult r = server.verifyJwt(token);
    if (r.status == JwtStatus::Expired) {
        const auto exp = r.claims.is_object() && r.claims.contains("exp") && r.claims["exp"].is_number() ? r.claims["exp"].get<std::int64_t>() : 0;
        reason = "InvalidJWTToken: Token has expired " + std::to_string(std::max<std::int64_t>(0, server.now() - exp)) + " seconds ago";
        return std::nullopt;
    }
    auto caller = server.callerFromToken(token);
    if (!caller) {
        reason = r.status == JwtStatus::BadSignature ? "InvalidJWTToken: Failed to validate JWT signature" : "InvalidJWTToken: The token provided is not a valid JWT";
        return std::nullopt;
    }
    expires = caller->claims.contains("exp") && caller->claims["exp"].is_number() ? caller->claims["exp"].get<std::int64_t>() : 0;
    return caller;
}

std::string RealtimeService::Impl::admitAccount(Connection &conn, const Caller &caller)
{
    const auto holder = capHolder(caller);
    if (!holder)
        return {};
    auto &held = conn.accountChannels[*holder];
    if (held == 0) {
        const bool anon = holder->empty();
        const int cap = std::max(1, anon ? server.options().realtimeMaxAnonSockets : server.options().realtimeMaxSocketsPerAccount);
        std::string refusal;
        if (anon) {
            // The public key's sockets are shared by every client address.
            std::lock_guard lock(accountsMutex);
            if (!anonSockets)
                anonSockets.emplace(static_cast<std::size_t>(cap), static_cast<std::size_t>(std::max(1, cap / 4)), 1);
            const auto verdict = anonSockets->take(conn.client, 1);
            if (verdict == FairShare::Verdict::Full)
                refusal = "TooManyConnections: Too many realtime connections with the public key";
            else if (verdict == FairShare::Verdict::OverShare)
                refusal = "TooManyConnections: Too many realtime connections with the public key from this client address";
        } else {
            std::lock_guard lock(accountsMutex);
            auto &sockets = accountSockets[*holder];
            if (sockets >= cap)
                refusal = "TooManyConnections: Too many realtime connections for this account";
            if (refusal.empty())
                ++sockets;
            else if (sockets == 0)
                accountSockets.erase(*holder);
        }
        if (!refusal.empty()) {
            conn.accountChannels.erase(*holder);
            return refusal;
        }
    }
    ++held;
    return {};
}

void RealtimeService::Impl::releaseAccount(Connection &conn, const Caller &caller)
{
    const auto holder = capHolder(caller);
    if (!holder)
        return;
    auto it = conn.accountChannels.find(*holder);
    if (it == conn.accountChannels.end() || --it->second > 0)
        return;
    conn.accountChannels.erase(it);
    std::lock_guard lock(accountsMutex);
    if (holder->empty())
        anonSockets->give(conn.client, 1);
    else if (auto s = accountSockets.find(*holder); s != accountSockets.end() && --s->second <= 0)
        accountSockets.erase(s);
}

void RealtimeService::Impl::join(Connection &conn, const Incoming &in, const std::string &socketToken)
{
    const std::string &topic = in.topic;
    const json &payload = in.payload;
    if (topic == "realtime:") {
        conn.send(conn.reply(in, "error", {{"reason", "TopicNameRequired: You must provide a topic name"}}));
        return;
    }
    const std::string token = joinToken(payload, socketToken);

    auto made = std::make_shared<Channel>();
    Channel &channel = *made;
    channel.topic = topic;
    // 1.0.0 frames carry no join ref back: the join's own ref stands for it.
    channel.joinRef = conn.vsn == Vsn::V2 && !in.joinRef.is_null() ? in.joinRef : in.ref;
    channel.token = token;
    std::string reason;
    auto caller = verify(token, reason, channel.expires);
    if (!caller) {
        conn.send(conn.reply(in, "error", {{"reason", reason}}));
        return;
    }
    channel.caller = std::move(*caller);
    const ServerOptions &opt = server.options();
    const auto bindingsPerChannel = static_cast<std::size_t>(std::max(1, opt.realtimeMaxBindingsPerChannel));
    const auto bindingsPerSocket = static_cast<std::size_t>(std::max(1, opt.realtimeMaxBindingsPerSocket));

    ChannelConfig config = readChannelConfig(payload, bindingsPerChannel, [this](const std::string &name) -> std::optional<PublishedColumns> {
        std::lock_guard lock(tablesMutex);
        const auto published = tables.find(name);
        if (published == tables.end())
            return std::nullopt;
        return PublishedColumns{published->second.spec.allowAnon, [this, name](const std::string &column) -> std::optional<ColumnType> {
                                    std::lock_guard lock(tablesMutex);
                                    const auto table = tables.find(name);
                                    if (table != tables.end())
                                        for (const auto &c : table->second.columns)
                                            if (c.name == column)
                                                return c.type;
                                    return std::nullopt;
                                }};
    });
    if (!config.error.empty()) {
        conn.send(conn.reply(in, "error", {{"reason", config.error}}));
        return;
    }
    channel.bindings = std::move(config.bindings);

    std::optional<json> replacedJoinRef;
    {
        std::lock_guard lock(conn.mutex);
        auto it = conn.channels.find(topic);
        if (it == conn.channels.end() && conn.channels.size() >= kMaxChannels) {
            conn.send(conn.reply(in, "error", {{"reason", "ChannelRateLimitReached: Too many channels"}}));
            return;
        }
        const std::size_t kept = conn.bindings - (it != conn.channels.end() ? it->second->places() : 0);
        if (kept + channel.places() > bindingsPerSocket) {
            conn.send(conn.reply(in, "error", {{"reason", "PostgresChangesLimitReached: Too many postgres_changes bindings on this socket (at most " +
                                                              std::to_string(bindingsPerSocket) + ")"}}));
            return;
        }
        // What the channel will hold, against the socket's bound and its
        // address's share (beside what a channel it replaces gives back):
        // past either it is ended as it begins.
        channel.heldBytes = channelBytes(channel);
        if (const auto over = conn.held.chargeState(channel.heldBytes, it != conn.channels.end() ? it->second->heldBytes : 0);
            over != HeldBytes::Refusal::None) {
            std::vector<OutFrame> frames;
            conn.endFrames(frames, channel, heldRefusal(over));
            conn.send(std::move(frames));
            return;
        }
        if (const auto full = admitAccount(conn, channel.caller); !full.empty()) {
            conn.held.releaseState(channel.heldBytes);
            conn.send(conn.reply(in, "error", {{"reason", full}}));
            return;
        }
        channel.conn = &conn;
        const std::size_t credit = it != conn.channels.end() && it->second->holder == indexHolder(channel) ? it->second->unnarrowed : 0;
        if (!index(channel, true, credit)) {
            conn.held.releaseState(channel.heldBytes);
            releaseAccount(conn, channel.caller);
            conn.send(conn.reply(in, "error", {{"reason", unnarrowedRefusal()}}));
            return;
        }
        if (it != conn.channels.end()) {
            replacedJoinRef = it->second->joinRef;
            removeChannel(conn, it);
        }
        addChannel(conn, std::move(made));
        // Queued before the lock is given back: a change served to the
        // channel from now on is queued after them, never ahead of the
        // join's reply.
        if (replacedJoinRef)
            conn.send(conn.closeChannel(topic, *replacedJoinRef));
        conn.send(conn.reply(in, "ok", {{"postgres_changes", config.echoed}}));
        if (config.asked) {
            const std::string name = topic.substr(std::string_view("realtime:").size());
            const json joinRef = conn.vsn == Vsn::V2 && !in.joinRef.is_null() ? in.joinRef : in.ref;
            if (config.refusal.empty())
                conn.send(conn.push(topic, joinRef, "system", {{"extension", "postgres_changes"}, {"status", "ok"}, {"message", "Subscribed to PostgreSQL"}, {"channel", name}}));
            else
                conn.send(conn.push(topic, joinRef, "system", {{"extension", "postgres_changes"}, {"status", "error"}, {"message", config.refusal}, {"channel", name}}));
        }
    }
}

void RealtimeService::Impl::handleFrame(Connection &conn, Incoming &in, const std::string &socketToken)
{
    const std::string &topic = in.topic;
    const std::string &event = in.event;
    if (topic == "phoenix" && event == "heartbeat") {
        conn.send(conn.reply(in, "ok", json::object()));
        return;
    }
    if (event == "phx_join") {
        if (topic.rfind("realtime:", 0) != 0) {
            conn.send(conn.reply(in, "error", {{"reason", "unmatched topic"}}));
            return;
        }
        join(conn, in, socketToken);
        return;
    }
    // What the channel's own events need of it, read under the lock.
    struct Joined {
        json joinRef;
        std::string token;
    };
    std::optional<Joined> channel;
    {
        std::lock_guard lock(conn.mutex);
        if (auto it = conn.channels.find(topic); it != conn.channels.end())
            channel = Joined{it->second->joinRef, it->second->token};
    }
    if (!channel) {
        conn.send(conn.reply(in, "error", {{"reason", "unmatched topic"}}));
        return;
    }
    if (event == "phx_leave") {
        {
            std::lock_guard lock(conn.mutex);
            if (auto it = conn.channels.find(topic); it != conn.channels.end())
                removeChannel(conn, it);
        }
        conn.send(conn.reply(in, "ok", json::object()));
        conn.send(conn.closeChannel(topic, channel->joinRef));
        return;
    }
    if (event == "access_token") {
        // No reply; the same token again, or none, is ignored.
        const auto update = tokenUpdate(in.payload, channel->token);
        if (!update)
            return;
        const std::string &token = *update;
        std::string reason;
        std::int64_t expires = 0;
        auto caller = verify(token, reason, expires);
        std::lock_guard lock(conn.mutex);
        auto it = conn.channels.find(topic);
        if (it == conn.channels.end())
            return;
        Channel &joined = *it->second;
        // A token of another account (or of the public key alone) moves the
        // channel's place among the sockets of each; at the new one's cap
        // it ends.
        if (caller && capHolder(*caller) != capHolder(joined.caller)) {
            if (auto full = admitAccount(conn, *caller); full.empty())
                releaseAccount(conn, joined.caller);
            else {
                reason = std::move(full);
                caller.reset();
            }
        }
        if (!caller) {
            std::vector<OutFrame> frames;
            conn.endFrames(frames, joined, reason.substr(reason.find(": ") + 2));
            removeChannel(conn, it);
            conn.send(std::move(frames));
            return;
        }
        index(joined, false);
        joined.caller = std::move(*caller);
        // Under another holder the channel's bindings count there, and past
        // its bound the channel ends (its place under the caps is the new
        // holder's by now, and goes with it).
        if (!index(joined, true)) {
            std::vector<OutFrame> frames;
            conn.endFrames(frames, joined, unnarrowedRefusal().substr(std::string_view("PostgresChangesLimitReached: ").size()));
            removeChannel(conn, it);
            conn.send(std::move(frames));
            return;
        }
        joined.expires = expires;
        joined.token = token;
        // Its new token and claims are held in place of the old.
        const std::size_t bytes = channelBytes(joined);
        if (bytes > joined.heldBytes) {
            if (const auto over = conn.held.chargeState(bytes - joined.heldBytes); over != HeldBytes::Refusal::None) {
                std::vector<OutFrame> frames;
                conn.endFrames(frames, joined, heldRefusal(over));
                removeChannel(conn, it);
                conn.send(std::move(frames));
                return;
            }
        } else {
            conn.held.releaseState(joined.heldBytes - bytes);
        }
        joined.heldBytes = bytes;
        return;
    }
    // Broadcast and presence are not served: acknowledged and dropped.
    if (in.ref.is_string())
        conn.send(conn.reply(in, "ok", json::object()));
}

bool RealtimeService::Impl::mayRead(StatementCache &statements, const Table &table, const Caller &caller, const std::string &row)
{
    if (caller.role == "service_role")
        return true;
    if (caller.role != "authenticated" && !table.spec.allowAnon)
        return false;
    if (table.ruleSql.empty())
        return false;
    try {
        auto lease = statements.prepare(table.ruleSql);
        SQLite::Statement &q = *lease;
        q.bind(":realtime_row", row);
        const auto bindIf = [&](const char *name, const std::optional<std::string> &value) {
            const int index = q.getIndex(name);
            if (index <= 0)
                return;
            if (value)
                q.bind(index, *value);
            else
                q.bind(index);
        };
        bindIf(":uid", caller.userId);
        bindIf(":role", caller.role);
        bindIf(":email", caller.email);
        bindIf(":aal", caller.aal);
        return q.executeStep();
    } catch (const std::exception &e) {
        std::clog << "[realtime] row rule of " << table.spec.name << " failed: " << e.what() << std::endl;
        return false;
    }
}

void RealtimeService::Impl::capture(sqlite3_context *ctx, sqlite3_value **argv)
{
    const auto text = [](sqlite3_value *v) -> std::optional<std::string_view> {
        if (sqlite3_value_type(v) == SQLITE_NULL)
            return std::nullopt;
        const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
        return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    };
    const std::string_view table = text(argv[0]).value_or("");
    const std::int64_t last = sqlite3_value_int64(argv[1]);
    const auto record = text(argv[2]), old = text(argv[3]);
    const std::string_view rule = text(argv[4]).value_or("");
    const std::size_t ruleBytes = rule.size();
    Capture &c = capturing;
    forgetRolledBack(last);
    const ServerOptions &opt = server.options();
    if (c.marks.empty()) {
        const std::size_t rowBytes = record.value_or("null").size() + old.value_or("null").size();
        const bool cut = rowBytes > opt.realtimeMaxRecordBytes;
        const std::string recordText = !record ? "null" : cut ? cutRow(*record) : std::string();
        const std::string oldText = !old ? "null" : cut ? cutRow(*old) : std::string();
        const std::size_t dataBytes = cut ? recordText.size() + oldText.size() + 8 : rowBytes + 3;
        const std::size_t bytes = dataBytes + ruleBytes + kCapturedRowBytes;
        const std::size_t used = (c.rows.empty() ? 0 : c.rows.back().used) + bytes;
        if (c.rows.size() < opt.realtimeMaxCaptureRowsPerTransaction && used <= opt.realtimeMaxCaptureBytesPerTransaction) {
            std::string data;
            data.reserve(dataBytes);
            data += '[';
            data += cut || !record ? std::string_view(recordText) : *record;
            data += ',';
            data += cut || !old ? std::string_view(oldText) : *old;
            data += cut ? ",true]" : "]";
            c.rows.push_back({last + 1, bytes, used});
            capturedHeld += static_cast<std::int64_t>(bytes);
            for (auto most = largestCapture.load(); used > most && !largestCapture.compare_exchange_weak(most, used);)
                ;
            sqlite3_result_text64(ctx, data.data(), data.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return;
        }
    }
    // Past the bound: the rest of the transaction's changes are not held.
    // What their rules read is marked, each row once, so that the holders
    // that may see them are told; past kMaxOverflowRows such rows, the table
    // is marked and every holder bound on it is told.
    const bool wholeTable = c.marks.size() >= kMaxOverflowRows;
    Mark mark{last + 1, std::string(table), std::string(text(argv[5]).value_or("")), wholeTable ? std::nullopt : std::optional<std::string>(rule)};
    if (c.marked.count(markKey(table)) || !c.marked.insert(markKey(mark)).second) {
        sqlite3_result_null(ctx);
        return;
    }
    capturedHeld += static_cast<std::int64_t>(markBytes(mark));
    c.marks.push_back(std::move(mark));
    sqlite3_result_text(ctx, wholeTable ? "*" : "", wholeTable ? 1 : 0, SQLITE_STATIC);
}

void RealtimeService::Impl::take()
{
    drainQueued = false;
    // In batches, the writer's lock taken for each and released between
    // them: a long log neither holds the lock nor the memory of all of it at
    // once.
    std::size_t drained = 0;
    for (;;) {
        std::vector<Change> changes;
        Dropped overflowed;                 // tables whose every holder is told
        RuleRows notHeld;                   // rows whose audience is told
        {
            // Only the log's own rows under the writer's lock; nothing else.
            // Taken ahead of the writers waiting: each one let in first would
            // add its time to every change's, other writers' included.
            auto lock = server.lockDatabaseFirst();
            if (!readChanges)
                return;   // the service is closing
            SQLite::Statement &q = *readChanges;
            q.tryReset();   // a read that failed last time starts afresh
            std::int64_t last = 0;
            std::size_t bytes = 0;
            while (bytes < kTakeBytes && q.executeStep()) {
                last = q.getColumn(0).getInt64();
                Change c{q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getString(), q.getColumn(4).getString(),
                         q.getColumn(5).getString()};
                bytes += c.ruleRow.size() + c.data.size() + kCapturedRowBytes;
                if (c.type == "OVERFLOW") {
                    // A mark's data is the type of the change it stands for.
                    if (c.ruleRow.empty())
                        overflowed[c.table].insert({"INSERT", "UPDATE", "DELETE"});
                    else
                        notHeld.add(c.table, c.ruleRow, c.data);
                } else {
                    changes.push_back(std::move(c));
                }
            }
            q.reset();
            if (last == 0) {
                // The log is empty: whatever was counted for it is gone, a
                // rolled-back transaction's rows too.
                if (sqlite3_get_autocommit(server.database().getHandle())) {
                    capturing.rows.clear();
                    capturing.marks.clear();
                    capturing.marked.clear();
                    capturedHeld = 0;
                }
                break;
            }
            clearChanges->tryReset();
            clearChanges->bind(1, static_cast<std::int64_t>(last));
            clearChanges->exec();
            capturedHeld -= static_cast<std::int64_t>(bytes);
            drained += bytes;
        }
        if (!changes.empty())
            queue(changes);
        // Changes that were not held: the holders that may see them, or
        // every holder bound on a table marked whole, are told, as when a
        // holder passes its bound.
        tell(notHeld);
        if (!overflowed.empty())
            overflow(std::string(), overflowed);
    }
    // The log's pages went back at once (its temporary database vacuums
    // itself); the blocks the rows took on their way go back here.
    freed(drained);
}

void RealtimeService::Impl::queue(std::vector<Change> &changes)
{
    const std::string commitTimestamp = formatTimestamp(server.clock().nowMillis());
    for (auto &c : changes)
        stage(std::move(c), commitTimestamp);
    postOnce(stageIo, stageQueued, "offering changes", [this] { offerStaged(); });
}

void RealtimeService::Impl::stage(Change change, const std::string &commitTimestamp)
{
    const std::string key = writerKey(change.writer);
    const std::size_t bytes = stagedBytes(change);
    if (pendingBytes.take(key, bytes) == FairShare::Verdict::Taken) {
        const std::string writer = change.writer;
        staged.push(writer, std::make_shared<const Staged>(Staged{std::move(change), commitTimestamp}));
        return;
    }
    // Past the writer's bound: what waits of its changes is dropped with
    // this one, and every holder that may see one of them, and holds a
    // binding on its table, is told (each table's rows are given to its
    // audience query at once).
    RuleRows rows;
    const auto dropped = staged.drop(change.writer);
    for (const auto &d : dropped) {
        pendingBytes.give(key, stagedBytes(d->change));
        rows.add(d->change.table, d->change.ruleRow, d->change.type);
    }
    rows.add(change.table, change.ruleRow, change.type);
    capturedCount += dropped.size() + 1;
    tell(rows);
}

void RealtimeService::Impl::tell(const RuleRows &rows)
{
    std::map<std::string, Dropped> told;   // by holder
    if (rows.byTable.empty())
        return;
    auto reader = server.readConnections().acquire();
    for (const auto &[name, dropped] : rows.byTable) {
        const auto &[array, types] = dropped;
        std::shared_ptr<const Table> table;
        {
            std::lock_guard tl(tablesMutex);
            if (auto it = shared.find(name); it != shared.end())
                table = it->second;
        }
        if (!table)
            continue;
        for (const auto &holder : holdersFor(name, audience(reader.statements(), *table, array + "]"), table->spec.allowAnon))
            told[holder][name].insert(types.begin(), types.end());
    }
    for (const auto &[holder, what] : told)
        overflow(holder, what);
}

void RealtimeService::Impl::offerStaged()
{
    stageQueued = false;
    // One change of each writer in turn: a writer with a long backlog (a
    // bulk insert, many writes) delays another's change by one change, not
    // by its backlog. Changes read meanwhile join the turns as they come.
    while (auto next = staged.pop()) {
        const Staged &s = **next;
        if (server.options().testControl)
            server.testControl().passPoint("realtime offer");
        try {
            offer(s);
        } catch (const std::exception &e) {
            std::clog << "[realtime] a change of " << s.change.table << " was not offered: " << e.what() << std::endl;
        }
        pendingBytes.give(writerKey(s.change.writer), stagedBytes(s.change));
        // Counted once offered: a test that sees the count knows it waits
        // for its holders (or reaches none).
        ++capturedCount;
    }
}

void RealtimeService::Impl::offer(const Staged &staged)
{
    {
        std::lock_guard lock(connectionsMutex);
        if (connections.empty())
            return;
    }
    const Change &change = staged.change;
    auto ready = std::make_shared<Ready>();
    {
        std::lock_guard tl(tablesMutex);
        auto it = shared.find(change.table);
        if (it == shared.end())
            return;
        ready->table = it->second;
    }
    const Table &table = *ready->table;
    ready->type = change.type;
    ready->ruleRow = change.ruleRow;
    // Only the holders that may see the row, the row's own first, and of
    // those only the ones a binding of which the change matches: other
    // accounts' bindings on the table, and bindings naming other values,
    // cost the change nothing, and a change no one may see is not even
    // read as JSON. Committed data on a read connection: the writer goes on
    // meanwhile.
    std::vector<std::string> holders;
    {
        auto reader = server.readConnections().acquire();
        holders = holdersFor(change.table, audience(reader.statements(), table, "[" + (ready->ruleRow.empty() ? "null" : ready->ruleRow) + "]"),
                             table.spec.allowAnon);
    }
    if (holders.empty())
        return;
    // Each column was bounded when written; the rows are two levels
    // around them. A row nested deeper is left out rather than read.
    auto read = readJson(change.data, JsonLimits{kMaxJsonDepth + 2, std::numeric_limits<std::size_t>::max()});
    if (!read.ok() || !read.value.is_array() || read.value.size() < 2) {
        std::clog << "[realtime] a change of " << change.table << " was not delivered: its row does not parse" << std::endl;
        return;
    }
    json record = std::move(read.value[0]), oldRecord = std::move(read.value[1]);
    const bool cut = read.value.size() > 2;
    // What subscribers see of a deleted row: its primary key only.
    json oldShown = oldRecord;
    if (change.type == "DELETE" && oldRecord.is_object()) {
        oldShown = json::object();
        for (const auto &c : table.columns)
            if (c.primaryKey && oldRecord.contains(c.name))
                oldShown[c.name] = oldRecord[c.name];
    }
    ready->filterRow = change.type == "DELETE" ? oldShown : record;
    std::erase_if(holders, [&](const std::string &holder) { return !anyMatch(change.table, holder, change.type, ready->filterRow); });
    if (holders.empty())
        return;
    json columns = json::array();
    for (const auto &c : table.columns)
        columns.push_back({{"name", c.name}, {"type", postgresTypeName(c.type)}});
    json data = {{"schema", "public"}, {"table", change.table}, {"commit_timestamp", staged.commitTimestamp}, {"type", change.type}, {"columns", columns}};
    if (change.type != "DELETE")
        data["record"] = record;
    if (change.type != "INSERT")
        data["old_record"] = oldShown;
    data["errors"] = cut ? json::array({kPayloadTooLarge}) : json(nullptr);
    // Serialised once; every receiving channel sends the same bytes.
    ready->dataText = std::make_shared<const std::string>(dump(data));
    // The row as read (about twice its text), the data and the rest.
    ready->bytes = kPendingChangeBytes + 2 * ready->ruleRow.size() + ready->dataText->size();
    for (const auto &holder : holders)
        enqueue(holder, ready);
    postOnce(deliveryIo, serveQueued, "delivery", [this] { serve(); });
}

void RealtimeService::Impl::enqueue(const std::string &holder, const std::shared_ptr<const Ready> &change)
{
    if (pendingBytes.take(holder, change->bytes) == FairShare::Verdict::Taken) {
        backlog.push(holder, Waiting{holder, change});
        // A paused holder's backlog past what a pause holds is served again.
        if (backlog.pausing() > 0 && !pauses(holder))
            backlog.resume(holder);
        return;
    }
    // Past its bound: what waits for the holder is dropped with the change,
    // and its channels on every table of what was dropped are told.
    Dropped what;
    what[change->table->spec.name].insert(change->type);
    for (const auto &dropped : backlog.drop(holder)) {
        pendingBytes.give(holder, dropped.change->bytes);
        what[dropped.change->table->spec.name].insert(dropped.change->type);
    }
    overflow(holder, what);
}

void RealtimeService::Impl::overflow(const std::string &holder, const Dropped &dropped)
{
    // The holder's channels with a binding on the tables are told, as the
    // platform tells a tenant past its rate, and end: their clients read
    // what they missed again, and once they are gone the holder's changes
    // cost nothing more here.
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(connectionsMutex);
        all.assign(connections.begin(), connections.end());
    }
    for (const auto &conn : all) {
        std::vector<OutFrame> frames;
        {
            std::lock_guard cl(conn->mutex);
            for (auto it = conn->channels.begin(); it != conn->channels.end();) {
                const Channel &channel = *it->second;
                const bool bound = channel.indexed && (holder.empty() || channel.holder == holder) &&
                                   std::any_of(channel.bindings.begin(), channel.bindings.end(), [&](const Binding &b) {
                                       const auto it = b.active ? dropped.find(b.table) : dropped.end();
                                       return it != dropped.end() && (b.event == "*" || it->second.count(b.event));
                                   });
                if (!bound) {
                    ++it;
                    continue;
                }
                conn->endFrames(frames, channel, std::string(kTooManyChanges));
                removeChannel(*conn, it++);
            }
        }
        conn->send(std::move(frames));
    }
}

void RealtimeService::Impl::serve()
{
    serveQueued = false;
    // One change for one holder at a time, the holders in turn: a holder
    // with a long backlog (many changes, many bindings) delays the others by
    // one change each, never by its whole backlog. Changes queued meanwhile
    // join the turns as they come.
    //
    // A holder whose sockets hold more than pauseAbove() of unsent frames
    // (they read as fast as they can, but these threads make frames faster
    // than the sockets' threads write them) is left out of the turns, what
    // waits for it kept in its share of the pending pool, until its sockets'
    // writes bring it under again (drained). Sockets that never read are
    // still closed at their own bound: the pause holds at most
    // pauseBacklog() of a holder's changes.
    while (auto next = backlog.pop([&](const std::string &holder) { return pauses(holder); })) {
        if (server.options().testControl)
            server.testControl().passRealtimeDeliveryGate();
        deliver(next->holder, *next->change);
        pendingBytes.give(next->holder, next->change->bytes);
    }
    if (backlog.pausing() > 0)
        checkPausesLater();
}

void RealtimeService::Impl::checkPausesLater()
{
    if (std::exchange(pauseTimerSet, true))
        return;
    pauseTimer.expires_after(std::chrono::milliseconds(std::max(1, server.options().realtimePauseCheckMs)));
    pauseTimer.async_wait([this](const boost::system::error_code &ec) {
        if (ec)
            return;
        pauseTimerSet = false;
        checkPauses();
    });
}

void RealtimeService::Impl::checkPauses()
{
    std::unordered_set<std::string> wrote;
    {
        std::lock_guard lock(stalledMutex);
        wrote.swap(written);
    }
    const auto paused = backlog.paused();
    std::vector<std::string> stuck;
    for (const auto &holder : paused)
        if (pausedAtLastCheck.count(holder) && !wrote.count(holder))
            stuck.push_back(holder);   // paused through the whole time, and not a byte written
    pausedAtLastCheck = {paused.begin(), paused.end()};
    if (!stuck.empty()) {
        {
            std::lock_guard lock(stalledMutex);
            stalled.insert(stuck.begin(), stuck.end());
        }
        bool resumed = false;
        for (const auto &holder : stuck)
            resumed = backlog.resume(holder) || resumed;
        if (resumed)
            postOnce(deliveryIo, serveQueued, "delivery", [this] { serve(); });
    }
    if (backlog.pausing() > 0)
        checkPausesLater();
    else
        pausedAtLastCheck.clear();
}

void RealtimeService::Impl::drained(const std::string &account)
{
    // Holders are asked whether to pause after the count is raised, and
    // these bytes were given back before it is read: a holder paused on
    // what it held before is seen here.
    if (backlog.pausing() == 0)
        return;
    {
        std::lock_guard lock(stalledMutex);
        written.insert(account);
    }
    if (pauses(account))
        return;
    if (backlog.resume(account))
        postOnce(deliveryIo, serveQueued, "delivery", [this] { serve(); });
}

std::optional<std::vector<std::string>> RealtimeService::Impl::audience(StatementCache &statements, const Table &table, const std::string &rows)
{
    if (table.audienceSql.empty())
        return std::nullopt;
    try {
        auto lease = statements.prepare(table.audienceSql);
        SQLite::Statement &q = *lease;
        q.bind(":realtime_rows", rows);
        std::vector<std::string> out;
        while (q.executeStep())
            if (!q.getColumn(0).isNull())
                out.push_back(q.getColumn(0).getString());
        q.reset();
        return out;
    } catch (const std::exception &e) {
        // Offered to every holder instead: the row rule still decides.
        std::clog << "[realtime] audience of " << table.spec.name << " failed: " << e.what() << std::endl;
        return std::nullopt;
    }
}

void RealtimeService::Impl::deliver(const std::string &holder, const Ready &change)
{
    const Table &table = *change.table;
    // The channels whose bindings can match: other sockets' bindings on
    // other tables or other filter values cost nothing here.
    const auto reached = matches(table.spec.name, holder, change.type, change.filterRow);
    if (reached.empty())
        return;
    const std::int64_t now = server.now();
    auto reader = server.readConnections().acquire();
    // Whether each channel token still stands (its session, as REST checks it).
    std::map<std::string, bool> tokenStands;
    const auto stands = [&](const Channel &channel) {
        auto [it, fresh] = tokenStands.try_emplace(channel.token, false);
        if (fresh)
            it->second = server.callerFromToken(channel.token).has_value();
        return it->second;
    };
    // The row rule depends only on the row and on who asks: checked once
    // per caller, whatever the number of channels.
    std::map<std::string, bool> readable;
    const auto mayReadAs = [&](const Caller &caller) {
        const std::string key = caller.role + '\x01' + (caller.userId ? '\x01' + *caller.userId : std::string("\x02")) + '\x01' + caller.email + '\x01' + caller.aal;
        auto [it, fresh] = readable.try_emplace(key, false);
        if (fresh)
            it->second = mayRead(reader.statements(), table, caller, change.ruleRow);
        return it->second;
    };
    for (std::size_t first = 0; first < reached.size();) {
        Connection &conn = *reached[first].conn;
        std::size_t end = first;
        while (end < reached.size() && reached[end].conn.get() == &conn)
            ++end;
        std::vector<OutFrame> frames;
        std::lock_guard cl(conn.mutex);
        for (std::size_t m = first; m < end; ++m) {
            const Channel &channel = *reached[m].channel;
            // Left or replaced since it was matched: not served.
            const auto it = conn.channels.find(channel.topic);
            if (it == conn.channels.end() || it->second != reached[m].channel)
                continue;
            // A channel whose token expired, or whose session ended
            // (sign-out, account deletion, a second factor's sign-in
            // ending the others), is closed instead of served.
            if (channel.expires != 0 && channel.expires <= now) {
                conn.endFrames(frames, channel, "Token has expired " + std::to_string(now - channel.expires) + " seconds ago");
                removeChannel(conn, it);
                continue;
            }
            if (!stands(channel)) {
                conn.endFrames(frames, channel, "Session from session_id claim in JWT does not exist");
                removeChannel(conn, it);
                continue;
            }
            if (mayReadAs(channel.caller))
                frames.push_back(changeFrame(conn.vsn, channel.topic, reached[m].ids, change.dataText));
        }
        // Counted with the holder's unsent frames until its socket's thread
        // has queued them (see pauses).
        std::size_t bytes = 0;
        for (const auto &f : frames)
            bytes += f.ownCost() + f.bodyCost();
        if (bytes > 0)
            sending.take(holder, bytes);
        conn.send(std::move(frames), [this, holder, bytes] {
            sending.give(holder, bytes);
            drained(holder);
        });
        first = end;
    }
}

void RealtimeService::Impl::endSessions(const std::set<std::string> &sessionIds, const std::set<std::string> &userIds)
{
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(connectionsMutex);
        all.assign(connections.begin(), connections.end());
    }
    // The ids only name whom to look at: a channel ends when its token's
    // session is found gone, as a delivery would find it.
    std::map<std::string, bool> tokenStands;
    for (const auto &conn : all) {
        std::vector<OutFrame> frames;
        bool emptied = false;
        {
            std::lock_guard cl(conn->mutex);
            for (auto it = conn->channels.begin(); it != conn->channels.end();) {
                const Channel &channel = *it->second;
                const auto session = channel.caller.claims.find("session_id");
                const bool named = (channel.caller.userId && userIds.count(*channel.caller.userId)) ||
                                   (session != channel.caller.claims.end() && session->is_string() && sessionIds.count(session->get<std::string>()));
                auto [stands, fresh] = tokenStands.try_emplace(channel.token, true);
                if (named && fresh)
                    stands->second = server.callerFromToken(channel.token).has_value();
                if (!named || stands->second) {
                    ++it;
                    continue;
                }
                conn->endFrames(frames, channel, "Session from session_id claim in JWT does not exist");
                removeChannel(*conn, it++);
            }
            emptied = !frames.empty() && conn->channels.empty();
        }
        conn->send(std::move(frames));
        if (emptied)
            conn->closeAfterQueued();
    }
}

// ---------------------------------------------------------------- RealtimeService

RealtimeService::RealtimeService(Server &server) : d(std::make_shared<Impl>(server))
{
    auto lock = server.lockDatabase();
    auto &db = server.database();
    // The log lives only as long as this connection: keeping it (and its
    // journal) in a file would cost every write a few file operations under
    // the lock, as its pages were written at each commit. An in-memory
    // temporary database journals in memory too. Set before anything
    // temporary exists on the writer: the setting drops what there is.
    db.exec("PRAGMA temp_store = MEMORY");
    // Pages the read rows leave are given back at each commit (the drain's
    // included), not kept for the next rows: a large transaction's capture
    // does not stay in memory after it is read.
    db.exec("PRAGMA temp.auto_vacuum = FULL");
    // Each change's writer is whom the request that wrote it counts as
    // (ChangeWriterScope): the log's default, the triggers name it not.
    sqlite3_create_function_v2(db.getHandle(), "realtime_writer", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, d.get(), &Impl::sqlWriter, nullptr, nullptr, nullptr);
    // `rule`: the columns the table's rule and audience read; `data`: what
    // realtime_capture keeps of the rows (NULL in a mark that a
    // transaction's changes of the table were not held: type OVERFLOW).
    db.exec("CREATE TEMP TABLE IF NOT EXISTS realtime_changes (seq INTEGER PRIMARY KEY, tbl TEXT NOT NULL, type TEXT NOT NULL, rule TEXT, data TEXT, "
            "writer TEXT NOT NULL DEFAULT (realtime_writer()))");
    d->readChanges = std::make_unique<SQLite::Statement>(
        db, "SELECT seq, tbl, type, rule, data, writer FROM temp.realtime_changes ORDER BY seq LIMIT " + std::to_string(kTakeRows));
    d->clearChanges = std::make_unique<SQLite::Statement>(db, "DELETE FROM temp.realtime_changes WHERE seq <= ?");
    sqlite3_create_function_v2(db.getHandle(), "realtime_listened", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, d.get(), &Impl::sqlListened, nullptr, nullptr, nullptr);
    // Not deterministic: called once per change, its answer used as given.
    sqlite3_create_function_v2(db.getHandle(), "realtime_holding", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, d.get(), &Impl::sqlHolding, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db.getHandle(), "realtime_keeping", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, d.get(), &Impl::sqlKeeping, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db.getHandle(), "realtime_capture", 6, SQLITE_UTF8 | SQLITE_INNOCUOUS, d.get(), &Impl::sqlCapture, nullptr, nullptr, nullptr);
    sqlite3_commit_hook(db.getHandle(), &Impl::committed, d.get());
    sqlite3_update_hook(db.getHandle(), &Impl::updateHook, d.get());
    d->dispatcher = std::thread([impl = d.get()] { impl->dispatchIo.run(); });
    d->stager = std::thread([impl = d.get()] { impl->stageIo.run(); });
    d->deliverer = std::thread([impl = d.get()] { impl->deliveryIo.run(); });
    for (int i = 0; i < kSocketThreads; ++i)
        d->socketThreads.emplace_back([impl = d.get()] { impl->socketsIo->run(); });
}

RealtimeService::~RealtimeService()
{
    {
        auto lock = d->server.lockDatabase();
        sqlite3_update_hook(d->server.database().getHandle(), nullptr, nullptr);
        sqlite3_commit_hook(d->server.database().getHandle(), nullptr, nullptr);
        d->readChanges.reset();
        d->clearChanges.reset();
    }
    d->work.reset();
    d->dispatchIo.stop();
    if (d->dispatcher.joinable())
        d->dispatcher.join();
    d->stageWork.reset();
    d->stageIo.stop();
    if (d->stager.joinable())
        d->stager.join();
    d->deliveryWork.reset();
    d->deliveryIo.stop();
    if (d->deliverer.joinable())
        d->deliverer.join();
    dropAll();
    d->socketsWork.reset();
    d->socketsIo->stop();
    for (auto &t : d->socketThreads)
        t.join();
    // Turns never taken: their sockets' coroutines end with them.
    while (d->messageTurns.pop()) {
    }
    // The sockets' coroutines end here, while everything they touch exists.
    d->socketsIo.reset();
}

void RealtimeService::publishTable(const PublishedTable &spec)
{
    Table table;
    table.spec = spec;
    auto lock = d->server.lockDatabase();
    auto &db = d->server.database();
    SQLite::Statement info(db, "SELECT name, type, pk FROM pragma_table_info(?)");
    info.bind(1, spec.name);
    while (info.executeStep())
        table.columns.push_back({info.getColumn(0).getString(), columnTypeFromDeclared(info.getColumn(1).getString()), info.getColumn(2).getInt() > 0});
    if (table.columns.empty())
        throw std::invalid_argument("no table " + spec.name + " to publish");

    // The select rule over a captured row: the same text for every change
    // and caller (the row and the caller are bound), so each read
    // connection prepares it once.
    if (!spec.selectRule.empty()) {
        table.ruleSql = "SELECT 1 FROM (SELECT ";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (i)
                table.ruleSql += ", ";
            table.ruleSql += "json_extract(:realtime_row, " + quoteLiteral("$." + quoteIdent(table.columns[i].name)) + ") AS " + quoteIdent(table.columns[i].name);
        }
        table.ruleSql += ") AS " + quoteIdent(spec.name) + " WHERE (" + spec.selectRule + ")";
    }
    // The audience reads the captured rows (a JSON array: one change's, or
    // all those a writer past its bound left) as the table itself.
    if (!spec.audience.empty()) {
        table.audienceSql = "WITH " + quoteIdent(spec.name) + " AS (SELECT ";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (i)
                table.audienceSql += ", ";
            table.audienceSql += "json_extract(value, " + quoteLiteral("$." + quoteIdent(table.columns[i].name)) + ") AS " + quoteIdent(table.columns[i].name);
        }
        table.audienceSql += " FROM json_each(:realtime_rows)) " + spec.audience;
    }

    // The columns the rule and the audience read: every column whose name
    // stands in their text as a word (more than they need at worst).
    {
        std::set<std::string> words;
        for (const std::string *sql : {&spec.selectRule, &spec.audience}) {
            std::string word;
            for (const char ch : *sql + ' ') {
                if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || static_cast<unsigned char>(ch) >= 0x80) {
                    word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                } else if (!word.empty()) {
                    words.insert(std::move(word));
                    word.clear();
                }
            }
        }
        for (const auto &c : table.columns) {
            std::string lower = c.name;
            for (auto &ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (words.count(lower))
                table.ruleColumns.push_back(c.name);
        }
    }
    const auto isRuleColumn = [&](const Column &c) { return std::find(table.ruleColumns.begin(), table.ruleColumns.end(), c.name) != table.ruleColumns.end(); };
    const auto rowJson = [&](const char *prefix, const std::function<bool(const Column &)> &keep) {
        std::string out = "json_object(";
        bool first = true;
        for (const auto &c : table.columns) {
            if (!keep(c))
                continue;
            const std::string ref = std::string(prefix) + "." + quoteIdent(c.name);
            if (!first)
                out += ", ";
            first = false;
            out += quoteLiteral(c.name) + ", ";
            if (c.type == ColumnType::Json)
                out += "CASE WHEN json_valid(" + ref + ") THEN json(" + ref + ") ELSE " + ref + " END";
            else if (c.type == ColumnType::Boolean)
                out += "CASE WHEN " + ref + " IS NULL THEN NULL WHEN " + ref + " THEN json('true') ELSE json('false') END";
            else
                out += ref;
        }
        return out + ")";
    };
    const auto all = [](const Column &) { return true; };
    const auto primaryKey = [](const Column &c) { return c.primaryKey; };
    const std::string t = quoteIdent(spec.name);
    const std::string name = quoteLiteral(spec.name);
    const std::string stem = "realtime_" + spec.name;
    db.exec("DROP TRIGGER IF EXISTS temp." + quoteIdent(stem + "_insert"));
    db.exec("DROP TRIGGER IF EXISTS temp." + quoteIdent(stem + "_update"));
    db.exec("DROP TRIGGER IF EXISTS temp." + quoteIdent(stem + "_delete"));
    // A change is logged only while a binding on its table is held: one
    // nobody listens to costs its write a test of a counter. What is logged
    // is what delivery needs: the rule's and audience's columns, the new row
    // and the old one, of a deleted row its primary key alone (what its
    // message shows), as realtime_capture keeps them within the
    // transaction's bound.
    // (The capture's subquery has a LIMIT so that it runs once a change,
    // not once for each use of its answer; a second run would count the same
    // change again but for the keys, by which it takes the first's place.)
    const std::string when = " WHEN realtime_listened(" + name + ") AND realtime_holding(" + name + ", (SELECT max(seq) FROM realtime_changes))";
    const auto log = [&](const std::string &type, const char *row, const std::string &record, const std::string &old) {
        const std::string rule = rowJson(row, isRuleColumn);
        const auto kept = [](const std::string &row) { return row == "NULL" ? row : "CASE WHEN realtime_keeping() THEN " + row + " END"; };
        return " BEGIN INSERT INTO realtime_changes (tbl, type, rule, data) SELECT " + name + ", CASE WHEN d IN ('', '*') THEN 'OVERFLOW' ELSE '" + type +
               "' END, CASE WHEN d <> '*' THEN " + rule + " END, CASE WHEN d NOT IN ('', '*') THEN d ELSE '" + type + "' END FROM (SELECT realtime_capture(" + name +
               ", (SELECT max(seq) FROM realtime_changes), " + kept(record) + ", " + kept(old) + ", " + rule + ", '" + type + "') AS d LIMIT 1) WHERE d IS NOT NULL; END";
    };
    db.exec("CREATE TEMP TRIGGER " + quoteIdent(stem + "_insert") + " AFTER INSERT ON main." + t + when + log("INSERT", "NEW", rowJson("NEW", all), "NULL"));
    db.exec("CREATE TEMP TRIGGER " + quoteIdent(stem + "_update") + " AFTER UPDATE ON main." + t + when +
            log("UPDATE", "NEW", rowJson("NEW", all), rowJson("OLD", all)));
    db.exec("CREATE TEMP TRIGGER " + quoteIdent(stem + "_delete") + " AFTER DELETE ON main." + t + when + log("DELETE", "OLD", "NULL", rowJson("OLD", primaryKey)));
    {
        // Under the writer's lock (held) and the index's mutex, so that
        // neither reader of `listened` meets the map changing.
        std::lock_guard il(d->indexMutex);
        d->listened.try_emplace(spec.name, 0);
    }
    std::lock_guard tl(d->tablesMutex);
    d->shared[spec.name] = std::make_shared<const Table>(table);
    d->tables[spec.name] = std::move(table);
}

namespace {

// Refuses an upgrade with a plain HTTP answer, {"error": text} as the
// platform's realtime server does.
asio::awaitable<void> refuseUpgrade(tcp::socket &socket, beast::http::status status, const std::string &text)
{
    beast::http::response<beast::http::string_body> res{status, 11};
    res.set(beast::http::field::content_type, "application/json");
    res.body() = dump({{"error", text}});
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await beast::http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
}

} // namespace

void RealtimeService::adopt(const tcp &protocol, tcp::socket::native_handle_type fd, const beast::http::request<beast::http::empty_body> &request,
                            const std::string &remoteAddress)
{
    tcp::socket socket(asio::make_strand(*d->socketsIo));
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    asio::co_spawn(socket.get_executor(), d->serve(std::move(socket), request, remoteAddress), asio::detached);
}

template <class Work>
asio::awaitable<void> RealtimeService::Impl::inTurn(const std::string &client, Work &&work)
{
    co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
        [this, &client, &work](auto handler) {
            auto resume = std::make_shared<decltype(handler)>(std::move(handler));
            takeTurn(client, [&work, resume] {
                try {
                    work();
                } catch (const std::exception &e) {
                    std::clog << "[realtime] frame failed: " << e.what() << std::endl;
                }
                // Back on the socket's strand.
                asio::post(std::move(*resume));
            });
        },
        asio::use_awaitable);
}

asio::awaitable<void> RealtimeService::Impl::serve(tcp::socket socket, beast::http::request<beast::http::empty_body> request, std::string remoteAddress)
{
    const auto self = shared_from_this();
    const ServerOptions &opt = server.options();
    boost::system::error_code ec;
    // Closed when the peer stays silent too long; anything it sends re-arms
    // it, but never past the end a message begun must keep: pings and the
    // message's own fragments do not keep its bytes held for ever.
    ConnectionDeadline deadline(socket);
    ReadLimit limit(std::chrono::milliseconds(std::max(1, opt.realtimeIdleTimeoutMs)));
    deadline.arm(limit.within());
    const auto heard = [&deadline, &limit] { deadline.arm(limit.within()); };

    // The socket's key stands for the caller of channels joined without a token.
    std::string socketToken;
    std::string vsnText;
    {
        const std::string target(request.target());
        const auto q = target.find('?');
        const auto query = parseQueryString(q == std::string::npos ? std::string() : target.substr(q + 1));
        if (auto it = query.find("apikey"); it != query.end())
            socketToken = it->second;
        if (auto h = request.find("apikey"); h != request.end())
            socketToken = std::string(h->value());
        if (auto it = query.find("vsn"); it != query.end())
            vsnText = it->second;
    }
    const auto vsn = parseVsn(vsnText);
    if (!vsn) {
        co_await refuseUpgrade(socket, beast::http::status::forbidden, "Unsupported protocol version; use vsn=1.0.0 or vsn=2.0.0");
        co_return;
    }

    // Admission under the caps: the whole server's, shared by client address.
    const std::string client = clientKey(remoteAddress);
    auto conn = std::make_shared<Connection>(socket.get_executor(), *vsn, client, held, opt.realtimeMaxChannelBytesPerSocket, opt.realtimeMaxQueueBytes,
                                             totalQueued);
    std::string refusal;
    {
        std::lock_guard lock(connectionsMutex);
        if (!openSockets)
            openSockets.emplace(static_cast<std::size_t>(std::max(1, opt.realtimeMaxSockets)),
                                static_cast<std::size_t>(std::max(1, opt.realtimeMaxSocketsPerClient)), 1);
        const auto verdict = openSockets->take(client, 1);
        if (verdict == FairShare::Verdict::Full)
            refusal = "Too many connected users";
        else if (verdict == FairShare::Verdict::OverShare)
            refusal = "Too many realtime connections from this client address";
        else
            connections.insert(conn);
    }
    if (!refusal.empty()) {
        co_await refuseUpgrade(socket, beast::http::status::too_many_requests, refusal);
        co_return;
    }
    // Leaves the caps and the accounts however the coroutine ends (also
    // when the server stops and its frame is destroyed unresumed).
    struct Registration {
        Impl *impl;
        std::shared_ptr<Connection> conn;
        std::string client;
        ~Registration()
        {
            // Its channels (and the places they hold) go first, so a socket
            // no longer counted holds nothing.
            std::size_t held = kSocketBytes + conn->mostHeld;
            {
                std::lock_guard lock(conn->mutex);
                while (!conn->channels.empty())
                    impl->removeChannel(*conn, conn->channels.begin());
                held += conn->mostBindings * kBindingBytes;
            }
            {
                std::lock_guard lock(impl->connectionsMutex);
                impl->connections.erase(conn);
                impl->openSockets->give(client, 1);
            }
            // Blocks freed by sockets that come and go stay with the process
            // (each round of them would leave more) unless handed back.
            impl->freed(held);
        }
    } registration{this, conn, client};

    // Frames go out as they are written: a reply and the push after it
    // must not wait for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket &> ws(socket);
    ws.read_message_max(kMaxFrame);
    ws.control_callback([&heard](websocket::frame_type, beast::string_view) { heard(); });
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;

    conn->ws = &ws;
    conn->socket = &socket;
    // A message is held whole until it is read, its bytes counted with the
    // request bodies held in memory as they arrive (see MessageReader).
    MessageReader reader(server.bodyBudget(), client);
    const JsonLimits limits = clientMessageLimits(static_cast<std::size_t>(std::max(1, opt.realtimeMaxBindingsPerChannel)));
    for (;;) {
        const auto outcome = co_await reader.read(ws, limit, heard, ec);
        conn->mostHeld = reader.mostHeld();
        // A refused socket is told why, and nothing more it sends is read:
        // a peer that goes on sending would keep the closing handshake
        // reading (and dropping) its bytes on the sockets' threads.
        if (outcome == MessageReader::Outcome::Refused) {
            socket.shutdown(tcp::socket::shutdown_receive, ec);
            co_await ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, "The server is busy receiving other messages, try again"),
                                    asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        if (outcome == MessageReader::Outcome::Failed)
            break;
        heard();
        if (!ws.got_text())
            continue;
        // Read no deeper and holding no more values than the largest
        // message needs (a parsed value takes far more room, and time, than
        // its text), and in turn with the messages of other client
        // addresses.
        JsonFault fault = JsonFault::None;
        co_await inTurn(client, [&] {
            auto in = readClientMessage(*vsn, reader.text(), limits, fault);
            if (in)
                handleFrame(*conn, *in, socketToken);
        });
        if (fault != JsonFault::None) {
            socket.shutdown(tcp::socket::shutdown_receive, ec);
            co_await ws.async_close(websocket::close_reason(websocket::close_code::bad_payload, jsonFaultMessage(fault, limits)),
                                    asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
    }
    // On the strand: no send touches the stream after this, and a running
    // write ends once the socket is closed.
    conn->closed = true;
    socket.close(ec);
    while (conn->writing) {
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    conn->clearQueue();
    conn->ws = nullptr;
    conn->socket = nullptr;
}

void RealtimeService::sessionsEnded(std::vector<std::string> sessionIds, std::vector<std::string> userIds)
{
    // Looked at on the sockets' threads: never behind changes waiting to be
    // read or delivered.
    asio::post(*d->socketsIo, [impl = d.get(), sessions = std::set<std::string>(sessionIds.begin(), sessionIds.end()),
                               users = std::set<std::string>(userIds.begin(), userIds.end())] {
        try {
            impl->endSessions(sessions, users);
        } catch (const std::exception &e) {
            std::clog << "[realtime] ending the channels of ended sessions failed: " << e.what() << std::endl;
        }
    });
}

std::size_t RealtimeService::dropAll()
{
    std::lock_guard lock(d->connectionsMutex);
    for (const auto &conn : d->connections)
        conn->drop();
    return d->connections.size();
}

void RealtimeService::holdMessageTurns(std::optional<std::size_t> allowed)
{
    std::lock_guard lock(d->turnsMutex);
    d->turnsAllowed = allowed;
    d->startRunnersLocked();
}

std::size_t RealtimeService::messageTurnsWaiting() const
{
    std::lock_guard lock(d->turnsMutex);
    return d->turnsWaiting;
}

std::size_t RealtimeService::connectionCount() const
{
    std::lock_guard lock(d->connectionsMutex);
    return d->connections.size();
}

std::size_t RealtimeService::queuedBytes() const
{
    return d->totalQueued->load();
}

std::size_t RealtimeService::heldBytes() const
{
    return d->held.used();
}

std::size_t RealtimeService::heldBytesFrom(const std::string &remoteAddress) const
{
    return d->held.usedBy(clientKey(remoteAddress));
}

std::size_t RealtimeService::heldBytesOfAccount(const std::string &userId) const
{
    return d->held.usedByAccount(userId);
}

std::uint64_t RealtimeService::capturedChanges() const
{
    return d->capturedCount.load();
}

std::size_t RealtimeService::stagedChanges() const
{
    return d->staged.size();
}

std::size_t RealtimeService::capturedBytes() const
{
    return static_cast<std::size_t>(std::max<std::int64_t>(0, d->capturedHeld.load()));
}

std::size_t RealtimeService::largestCapture() const
{
    return d->largestCapture.load();
}

std::size_t RealtimeService::pendingChangeBytes() const
{
    return d->pendingBytes.used();
}

ChangeWriterScope::ChangeWriterScope(std::string writer) : previous_(std::exchange(currentWriter, std::move(writer))) {}

ChangeWriterScope::~ChangeWriterScope()
{
    currentWriter = std::move(previous_);
}

std::string changeWriter(const Caller *caller, const std::string &remoteAddress)
{
    if (caller && caller->userId)
        return *caller->userId;
    // No account is a user id: this key is no account's.
    return "address " + clientKey(remoteAddress);
}

std::size_t RealtimeService::bindingCount() const
{
    std::lock_guard lock(d->indexMutex);
    return d->indexedBindings;
}

} // namespace velmora::server
