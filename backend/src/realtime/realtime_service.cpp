#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "realtime/realtime_service.h"

#include "auth/jwt.h"
#include "rest/sql_values.h"
#include "server/http_types.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstring>
#include <iostream>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxFrame = 1 << 20;   // bytes of one incoming frame
constexpr std::size_t kMaxChannels = 100;     // joined channels per socket

// A filter operand compared with a captured value: texts as they are,
// numbers and booleans in their JSON spelling.
std::string valueText(const json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "null";
    return v.dump();
}

std::string upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

json frame(const std::string &topic, const std::string &event, json payload, json ref)
{
    return {{"topic", topic}, {"event", event}, {"payload", std::move(payload)}, {"ref", std::move(ref)}};
}

json reply(const std::string &topic, const json &ref, const std::string &status, json response)
{
    return frame(topic, "phx_reply", {{"status", status}, {"response", std::move(response)}}, ref);
}

struct Column {
    std::string name;
    ColumnType type;
    bool primaryKey = false;
};

struct Table {
    PublishedTable spec;
    std::vector<Column> columns;
};

struct Binding {
    std::int64_t id = 0;
    std::string event;    // INSERT, UPDATE, DELETE or *
    std::string table;
    std::optional<std::pair<std::string, std::string>> filter;   // column, value (eq)
    bool active = false;  // false when the table or filter was refused
};

struct Channel {
    std::string topic;
    std::string joinRef;
    Caller caller;
    std::int64_t expires = 0;   // token expiry, seconds; 0 = none (API key)
    std::string token;
    std::vector<Binding> bindings;
};

struct Change {
    std::string table;
    std::string type;
    json record;       // null for DELETE
    json oldRecord;    // null for INSERT
};

} // namespace

// One websocket connection. The websocket stream lives in the serving
// coroutine; everything else reaches it only through `send`, which runs on
// the connection's strand and checks `closed` first.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(asio::any_io_executor ex) : executor(std::move(ex)) {}

    asio::any_io_executor executor;
    websocket::stream<tcp::socket &> *ws = nullptr;   // strand only
    tcp::socket *socket = nullptr;                    // strand only
    std::deque<std::string> queue;                    // strand only
    bool writing = false;                             // strand only
    bool closed = false;                              // strand only

    std::mutex mutex;                                 // guards channels
    std::map<std::string, Channel> channels;          // by topic

    void send(std::string text)
    {
        asio::post(executor, [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->closed)
                return;
            self->queue.push_back(std::move(text));
            if (!self->writing) {
                self->writing = true;
                asio::co_spawn(self->executor, self->writeLoop(), asio::detached);
            }
        });
    }
    void send(const json &j) { send(j.dump()); }

    asio::awaitable<void> writeLoop()
    {
        auto self = shared_from_this();
        boost::system::error_code ec;
        while (!closed && !queue.empty()) {
            std::string text = std::move(queue.front());
            queue.pop_front();
            ws->text(true);
            co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
        }
        writing = false;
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
    explicit Impl(Server &s) : server(s), work(asio::make_work_guard(dispatchIo)) {}

    Server &server;

    mutable std::mutex tablesMutex;
    std::map<std::string, Table> tables;

    mutable std::mutex connectionsMutex;
    std::set<std::shared_ptr<Connection>> connections;

    // Changes are read on a thread of their own, once the writer's lock is free.
    asio::io_context dispatchIo;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread dispatcher;
    std::atomic<bool> drainQueued{false};

    static void updateHook(void *self, int operation, const char *database, const char *table, sqlite3_int64)
    {
        auto *impl = static_cast<Impl *>(self);
        if (operation != SQLITE_INSERT || std::strcmp(database, "temp") != 0 || std::strcmp(table, "realtime_changes") != 0)
            return;
        if (!impl->drainQueued.exchange(true))
            asio::post(impl->dispatchIo, [impl] { impl->drain(); });
    }

    std::optional<Caller> verify(const std::string &token, std::string &reason, std::int64_t &expires) const;
    void handleFrame(Connection &conn, const json &msg, const std::string &socketToken);
    void join(Connection &conn, const std::string &topic, const json &ref, const json &payload, const std::string &socketToken);
    void drain();
    void deliver(const std::vector<Change> &changes);
    bool mayRead(SQLite::Database &db, const Table &table, const Caller &caller, const json &row);
};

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

void RealtimeService::Impl::join(Connection &conn, const std::string &topic, const json &ref, const json &payload, const std::string &socketToken)
{
    if (topic == "realtime:") {
        conn.send(reply(topic, ref, "error", {{"reason", "TopicNameRequired: You must provide a topic name"}}));
        return;
    }
    std::string token = socketToken;
    if (payload.contains("access_token") && payload["access_token"].is_string())
        token = payload["access_token"].get<std::string>();
    else if (payload.contains("user_token") && payload["user_token"].is_string())
        token = payload["user_token"].get<std::string>();

    Channel channel;
    channel.topic = topic;
    channel.joinRef = ref.is_string() ? ref.get<std::string>() : ref.dump();
    channel.token = token;
    std::string reason;
    auto caller = verify(token, reason, channel.expires);
    if (!caller) {
        conn.send(reply(topic, ref, "error", {{"reason", reason}}));
        return;
    }
    channel.caller = std::move(*caller);

    json echoed = json::array();
    std::string refusal;
    const json *config = payload.contains("config") && payload["config"].is_object() ? &payload["config"] : nullptr;
    const json *changes = config && config->contains("postgres_changes") ? &(*config)["postgres_changes"] : nullptr;
    if (changes && !changes->is_array()) {
        conn.send(reply(topic, ref, "error", {{"reason", "MalformedChannelConfig: postgres_changes must be a list"}}));
        return;
    }
    if (changes) {
        for (const auto &params : *changes) {
            if (!params.is_object()) {
                conn.send(reply(topic, ref, "error", {{"reason", "MalformedChannelConfig: each postgres_changes entry must be an object"}}));
                return;
            }
            Binding b;
            const std::string event = params.contains("event") && params["event"].is_string() ? upper(params["event"].get<std::string>()) : "*";
            b.event = (event == "INSERT" || event == "UPDATE" || event == "DELETE") ? event : "*";
            const std::string schema = params.contains("schema") && params["schema"].is_string() ? params["schema"].get<std::string>() : "public";
            b.table = params.contains("table") && params["table"].is_string() ? params["table"].get<std::string>() : std::string();
            b.active = true;
            {
                std::lock_guard lock(tablesMutex);
                if (schema != "public" || !tables.count(b.table)) {
                    b.active = false;
                    refusal = "Unable to subscribe to changes with given parameters: the table " + schema + "." + b.table + " is not published";
                }
            }
            if (params.contains("filter") && params["filter"].is_string() && !params["filter"].get<std::string>().empty()) {
                const auto filter = params["filter"].get<std::string>();
                const auto eq = filter.find('=');
                const bool ok = eq != std::string::npos && eq > 0 && filter.compare(eq + 1, 3, "eq.") == 0;
                if (ok)
                    b.filter = std::make_pair(filter.substr(0, eq), filter.substr(eq + 4));
                else {
                    b.active = false;
                    refusal = "Error parsing `filter` params: " + filter;
                }
                if (ok) {
                    std::lock_guard lock(tablesMutex);
                    auto it = tables.find(b.table);
                    if (it != tables.end() && std::none_of(it->second.columns.begin(), it->second.columns.end(), [&](const Column &c) { return c.name == b.filter->first; })) {
                        b.active = false;
                        refusal = "Error parsing `filter` params: no column " + b.filter->first;
                    }
                }
            }
            // The same parameters give the same id, as on the platform.
            b.id = static_cast<std::int64_t>(std::hash<std::string>{}(params.dump()) & 0x7fffffff);
            json e = params;
            e["id"] = b.id;
            echoed.push_back(std::move(e));
            channel.bindings.push_back(std::move(b));
        }
    }

    std::optional<std::string> replacedJoinRef;
    {
        std::lock_guard lock(conn.mutex);
        if (auto it = conn.channels.find(topic); it != conn.channels.end())
            replacedJoinRef = it->second.joinRef;
        else if (conn.channels.size() >= kMaxChannels) {
            conn.send(reply(topic, ref, "error", {{"reason", "ChannelRateLimitReached: Too many channels"}}));
            return;
        }
        conn.channels[topic] = channel;
    }
    if (replacedJoinRef)
        conn.send(frame(topic, "phx_close", json::object(), *replacedJoinRef));
    conn.send(reply(topic, ref, "ok", {{"postgres_changes", echoed}}));
    if (changes && !changes->empty()) {
        const std::string name = topic.substr(std::string_view("realtime:").size());
        if (refusal.empty())
            conn.send(frame(topic, "system", {{"extension", "postgres_changes"}, {"status", "ok"}, {"message", "Subscribed to PostgreSQL"}, {"channel", name}}, nullptr));
        else
            conn.send(frame(topic, "system", {{"extension", "postgres_changes"}, {"status", "error"}, {"message", refusal}, {"channel", name}}, nullptr));
    }
}

void RealtimeService::Impl::handleFrame(Connection &conn, const json &msg, const std::string &socketToken)
{
    if (!msg.is_object() || !msg.contains("topic") || !msg["topic"].is_string() || !msg.contains("event") || !msg["event"].is_string() ||
        !msg.contains("payload") || !msg.contains("ref"))
        return;   // not a Phoenix message: dropped
    const auto topic = msg["topic"].get<std::string>();
    const auto event = msg["event"].get<std::string>();
    const json &ref = msg["ref"];
    const json payload = msg["payload"].is_object() ? msg["payload"] : json::object();

    if (topic == "phoenix" && event == "heartbeat") {
        conn.send(reply(topic, ref, "ok", json::object()));
        return;
    }
    if (event == "phx_join") {
        if (topic.rfind("realtime:", 0) != 0) {
            conn.send(reply(topic, ref, "error", {{"reason", "unmatched topic"}}));
            return;
        }
        join(conn, topic, ref, payload, socketToken);
        return;
    }
    std::optional<Channel> channel;
    {
        std::lock_guard lock(conn.mutex);
        if (auto it = conn.channels.find(topic); it != conn.channels.end())
            channel = it->second;
    }
    if (!channel) {
        conn.send(reply(topic, ref, "error", {{"reason", "unmatched topic"}}));
        return;
    }
    if (event == "phx_leave") {
        {
            std::lock_guard lock(conn.mutex);
            conn.channels.erase(topic);
        }
        conn.send(reply(topic, ref, "ok", json::object()));
        conn.send(frame(topic, "phx_close", json::object(), channel->joinRef));
        return;
    }
    if (event == "access_token") {
        // No reply; the same token again, or none, is ignored.
        if (!payload.contains("access_token") || !payload["access_token"].is_string())
            return;
        const auto token = payload["access_token"].get<std::string>();
        if (token == channel->token || token.rfind("sb_", 0) == 0)
            return;
        std::string reason;
        std::int64_t expires = 0;
        auto caller = verify(token, reason, expires);
        std::lock_guard lock(conn.mutex);
        auto it = conn.channels.find(topic);
        if (it == conn.channels.end())
            return;
        if (!caller) {
            conn.channels.erase(it);
            conn.send(frame(topic, "system", {{"extension", "system"}, {"status", "error"}, {"message", reason.substr(reason.find(": ") + 2)}, {"channel", topic.substr(9)}}, nullptr));
            conn.send(frame(topic, "phx_close", json::object(), channel->joinRef));
            return;
        }
        it->second.caller = std::move(*caller);
        it->second.expires = expires;
        it->second.token = token;
        return;
    }
    // Broadcast and presence are not served: acknowledged and dropped.
    if (ref.is_string())
        conn.send(reply(topic, ref, "ok", json::object()));
}

bool RealtimeService::Impl::mayRead(SQLite::Database &db, const Table &table, const Caller &caller, const json &row)
{
    if (caller.role == "service_role")
        return true;
    if (caller.role != "authenticated" && !table.spec.allowAnon)
        return false;
    if (table.spec.selectRule.empty())
        return false;
    std::string sql = "SELECT 1 FROM (SELECT ";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i)
            sql += ", ";
        sql += "json_extract(:realtime_row, " + quoteLiteral("$." + quoteIdent(table.columns[i].name)) + ") AS " + quoteIdent(table.columns[i].name);
    }
    sql += ") AS " + quoteIdent(table.spec.name) + " WHERE (" + table.spec.selectRule + ")";
    try {
        SQLite::Statement q(db, sql);
        q.bind(":realtime_row", row.dump());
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

void RealtimeService::Impl::drain()
{
    drainQueued = false;
    std::vector<Change> changes;
    {
        auto lock = server.lockDatabase();
        auto &db = server.database();
        SQLite::Statement q(db, "SELECT tbl, type, record, old_record FROM temp.realtime_changes ORDER BY seq");
        while (q.executeStep()) {
            Change c;
            c.table = q.getColumn(0).getString();
            c.type = q.getColumn(1).getString();
            c.record = q.getColumn(2).isNull() ? json() : json::parse(q.getColumn(2).getString(), nullptr, false);
            c.oldRecord = q.getColumn(3).isNull() ? json() : json::parse(q.getColumn(3).getString(), nullptr, false);
            changes.push_back(std::move(c));
        }
        db.exec("DELETE FROM temp.realtime_changes");
    }
    if (!changes.empty())
        deliver(changes);
}

void RealtimeService::Impl::deliver(const std::vector<Change> &changes)
{
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(connectionsMutex);
        targets.assign(connections.begin(), connections.end());
    }
    if (targets.empty())
        return;
    const std::int64_t now = server.now();
    const std::string commitTimestamp = formatTimestamp(server.clock().nowMillis());

    auto lock = server.lockDatabase();
    auto &db = server.database();
    for (const auto &change : changes) {
        Table table;
        {
            std::lock_guard tl(tablesMutex);
            auto it = tables.find(change.table);
            if (it == tables.end())
                continue;
            table = it->second;
        }
        // What subscribers see of a deleted row: its primary key only.
        json oldShown = change.oldRecord;
        if (change.type == "DELETE" && change.oldRecord.is_object()) {
            oldShown = json::object();
            for (const auto &c : table.columns)
                if (c.primaryKey && change.oldRecord.contains(c.name))
                    oldShown[c.name] = change.oldRecord[c.name];
        }
        const json &filterRow = change.type == "DELETE" ? oldShown : change.record;
        const json &ruleRow = change.type == "DELETE" ? change.oldRecord : change.record;
        json columns = json::array();
        for (const auto &c : table.columns)
            columns.push_back({{"name", c.name}, {"type", postgresTypeName(c.type)}});
        json data = {{"schema", "public"}, {"table", change.table}, {"commit_timestamp", commitTimestamp}, {"type", change.type}, {"columns", columns}};
        if (change.type != "DELETE")
            data["record"] = change.record;
        if (change.type != "INSERT")
            data["old_record"] = oldShown;
        data["errors"] = nullptr;

        for (const auto &conn : targets) {
            std::vector<json> frames;
            std::vector<std::pair<std::string, std::string>> expired;   // topic, join ref
            {
                std::lock_guard cl(conn->mutex);
                for (auto &[topic, channel] : conn->channels) {
                    json ids = json::array();
                    for (const auto &b : channel.bindings) {
                        if (!b.active || b.table != change.table || (b.event != "*" && b.event != change.type))
                            continue;
                        if (b.filter) {
                            if (!filterRow.is_object() || !filterRow.contains(b.filter->first) || valueText(filterRow[b.filter->first]) != b.filter->second)
                                continue;
                        }
                        ids.push_back(b.id);
                    }
                    if (ids.empty())
                        continue;
                    if (channel.expires != 0 && channel.expires <= now) {
                        expired.emplace_back(topic, channel.joinRef);
                        continue;
                    }
                    if (!mayRead(db, table, channel.caller, ruleRow))
                        continue;
                    frames.push_back(frame(topic, "postgres_changes", {{"ids", ids}, {"data", data}}, nullptr));
                }
                for (const auto &[topic, joinRef] : expired) {
                    const auto &channel = conn->channels[topic];
                    frames.push_back(frame(topic, "system",
                                           {{"extension", "system"}, {"status", "error"},
                                            {"message", "Token has expired " + std::to_string(now - channel.expires) + " seconds ago"},
                                            {"channel", topic.substr(9)}},
                                           nullptr));
                    frames.push_back(frame(topic, "phx_close", json::object(), joinRef));
                    conn->channels.erase(topic);
                }
            }
            for (const auto &f : frames)
                conn->send(f);
        }
    }
}

// ---------------------------------------------------------------- RealtimeService

RealtimeService::RealtimeService(Server &server) : d(std::make_shared<Impl>(server))
{
    auto lock = server.lockDatabase();
    auto &db = server.database();
    db.exec("CREATE TEMP TABLE IF NOT EXISTS realtime_changes (seq INTEGER PRIMARY KEY, tbl TEXT NOT NULL, type TEXT NOT NULL, record TEXT, old_record TEXT)");
    sqlite3_update_hook(db.getHandle(), &Impl::updateHook, d.get());
    d->dispatcher = std::thread([impl = d.get()] { impl->dispatchIo.run(); });
}

RealtimeService::~RealtimeService()
{
    {
        auto lock = d->server.lockDatabase();
        sqlite3_update_hook(d->server.database().getHandle(), nullptr, nullptr);
    }
    d->work.reset();
    d->dispatchIo.stop();
    if (d->dispatcher.joinable())
        d->dispatcher.join();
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

    const auto rowJson = [&](const char *prefix) {
        std::string out = "json_object(";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const auto &c = table.columns[i];
            const std::string ref = std::string(prefix) + "." + quoteIdent(c.name);
            if (i)
                out += ", ";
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
    const std::string t = quoteIdent(spec.name);
    const std::string name = quoteLiteral(spec.name);
    const std::string stem = "realtime_" + spec.name;
    db.exec("DROP TRIGGER IF EXISTS temp." + quoteIdent(stem + "_insert"));
    db.exec("DROP TRIGGER IF EXISTS temp." + quoteIdent(stem + "_update"));
    db.exec("DROP TRIGGER IF EXISTS temp." + quoteIdent(stem + "_delete"));
    db.exec("CREATE TEMP TRIGGER " + quoteIdent(stem + "_insert") + " AFTER INSERT ON main." + t +
            " BEGIN INSERT INTO realtime_changes (tbl, type, record) VALUES (" + name + ", 'INSERT', " + rowJson("NEW") + "); END");
    db.exec("CREATE TEMP TRIGGER " + quoteIdent(stem + "_update") + " AFTER UPDATE ON main." + t +
            " BEGIN INSERT INTO realtime_changes (tbl, type, record, old_record) VALUES (" + name + ", 'UPDATE', " + rowJson("NEW") + ", " + rowJson("OLD") + "); END");
    db.exec("CREATE TEMP TRIGGER " + quoteIdent(stem + "_delete") + " AFTER DELETE ON main." + t +
            " BEGIN INSERT INTO realtime_changes (tbl, type, old_record) VALUES (" + name + ", 'DELETE', " + rowJson("OLD") + "); END");
    std::lock_guard tl(d->tablesMutex);
    d->tables[spec.name] = std::move(table);
}

asio::awaitable<void> RealtimeService::serve(tcp::socket &socket, const beast::http::request<beast::http::empty_body> &request)
{
    boost::system::error_code ec;
    websocket::stream<tcp::socket &> ws(socket);
    ws.read_message_max(kMaxFrame);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;

    // The socket's key stands for the caller of channels joined without a token.
    std::string socketToken;
    {
        const std::string target(request.target());
        const auto q = target.find('?');
        const auto query = parseQueryString(q == std::string::npos ? std::string() : target.substr(q + 1));
        if (auto it = query.find("apikey"); it != query.end())
            socketToken = it->second;
        if (auto h = request.find("apikey"); h != request.end())
            socketToken = std::string(h->value());
    }

    auto conn = std::make_shared<Connection>(socket.get_executor());
    conn->ws = &ws;
    conn->socket = &socket;
    {
        std::lock_guard lock(d->connectionsMutex);
        d->connections.insert(conn);
    }
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        if (!ws.got_text())
            continue;
        const auto msg = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (msg.is_discarded())
            continue;
        try {
            d->handleFrame(*conn, msg, socketToken);
        } catch (const std::exception &e) {
            std::clog << "[realtime] frame failed: " << e.what() << std::endl;
        }
    }
    {
        std::lock_guard lock(d->connectionsMutex);
        d->connections.erase(conn);
    }
    // On the strand: no send touches the stream after this, and a running
    // write ends once the socket is closed.
    conn->closed = true;
    socket.close(ec);
    while (conn->writing) {
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    conn->ws = nullptr;
    conn->socket = nullptr;
}

std::size_t RealtimeService::dropAll()
{
    std::lock_guard lock(d->connectionsMutex);
    for (const auto &conn : d->connections)
        conn->drop();
    return d->connections.size();
}

std::size_t RealtimeService::connectionCount() const
{
    std::lock_guard lock(d->connectionsMutex);
    return d->connections.size();
}

} // namespace velmora::server
