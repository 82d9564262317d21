#include "rest/rest_engine.h"

#include "db/out_of_space.h"
#include "db/read_connections.h"
#include "db/statement_cache.h"
#include "rest/like_match.h"
#include "rest/preferences.h"
#include "rest/query_parser.h"
#include "db/sql_values.h"
#include "core/json_reader.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>

namespace velmora::server {

namespace {

// Sql::add refuses a value once the map holds this many entries; the caller's four named values
// share the map and count toward it.
constexpr std::size_t maxSqlParameters = 10000;
// How a trigger that keeps a uniqueness begins its refusal.
constexpr std::string_view kDuplicateKey = "duplicate key value violates unique constraint";
// The plain array type; objectType below replaces it when the Accept header asks for one object.
constexpr const char *jsonType = "application/json; charset=utf-8";
constexpr const char *objectType = "application/vnd.pgrst.object+json; charset=utf-8";

// How a column fills itself when an insert leaves it out: a fresh UUID, the clock's current time,
// or nothing. Set by registerTable from the column's declared default.
enum class Generated { None, Uuid, Now };

// One column as the engine sees it: its name, the type used to convert values in and out, and its
// generated default.
struct ColumnInfo {
    std::string name;
    ColumnType type = ColumnType::Text;
    Generated generated = Generated::None;
};

// A registered table: its spec plus what registerTable read from the schema. `uniques` holds every
// column set a conflict target may name, each listed once.
struct TableInfo {
    TableSpec spec;
    std::vector<ColumnInfo> columns;
    std::vector<std::string> primaryKey;
    std::vector<std::vector<std::string>> uniques;   // primary key first

    // Linear search in declaration order; nullptr for a name the table lacks, which callers turn
    // into 42703 or PGRST204 errors.
    const ColumnInfo *find(const std::string &name) const
    {
        for (const auto &column : columns)
            if (column.name == name)
                return &column;
        return nullptr;
    }
    // Whether a column is filled from the caller's user id for callers other than the service
    // role.
    bool isOwner(const std::string &name) const
    {
        return std::find(spec.ownerColumns.begin(), spec.ownerColumns.end(), name) != spec.ownerColumns.end();
    }
};

std::string dumpJson(const nlohmann::json &value)
{
    // Compact output (indent -1, no ASCII escaping); invalid UTF-8 is replaced instead of making
    // dump throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rows of a read written straight as JSON text, exactly as dumpJson would
// write them as objects (keys in sorted order, a key named twice taking its
// last column's value), without building a JSON object per row.
class RowsText {
public:
    // Sorts the output positions by key, stably, so equal keys keep their column order; then skips
    // every entry whose sorted neighbour has the same key, keeping the last. Example: keys id,
    // name, id at positions 0, 1, 2 sort to 0, 2, 1; position 0 is skipped, so keys_ holds id from
    // column 2 and name from column 1. A key's column index is its statement column, because
    // selectListSql writes the columns in output order.
    explicit RowsText(const std::vector<std::pair<std::string, const ColumnInfo *>> &output)
        : serializer_(nlohmann::detail::output_adapter<char, std::string>(text_), ' ', nlohmann::json::error_handler_t::replace)
    {
        std::vector<std::size_t> order(output.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return output[a].first < output[b].first; });
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto &key = output[order[i]].first;
            if (i + 1 < order.size() && output[order[i + 1]].first == key)
                continue;   // the last column of a name wins
            keys_.push_back({quotedKey(key), static_cast<int>(order[i]), output[order[i]].second->type});
        }
        // The opening bracket; array() adds the closing one.
        text_ = "[";
    }

    // Writes one row from the statement's current step. The byte span of the first row is kept so
    // a single-object answer can be cut out of the same text.
    void add(SQLite::Statement &statement)
    {
        if (rows_++)
            text_ += ',';
        const auto start = text_.size();
        text_ += '{';
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (i)
                text_ += ',';
            text_ += keys_[i].quoted;
            // Each value is converted by the column's declared type, then dumped without pretty
            // printing or ASCII escaping, like dumpJson.
            serializer_.dump(jsonFromColumn(statement.getColumn(keys_[i].column), keys_[i].type), false, false, 0);
        }
        text_ += '}';
        if (rows_ == 1)
            firstRow_ = {start, text_.size() - start};
    }

    std::size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    // Rvalue-qualified because it moves the text out; read uses either this or firstRow for one
    // response, never both.
    std::string array() &&
    {
        text_ += ']';
        return std::move(text_);
    }
    // Needs add to have run at least once; with no rows it gives an empty string.
    std::string firstRow() const { return text_.substr(firstRow_.first, firstRow_.second); }

private:
    // `"name":`; plain names (the usual column names) need no escaping.
    static std::string quotedKey(const std::string &key)
    {
        // Keys of printable ASCII other than quote and backslash are written as they are; any
        // other key goes through dumpJson for escaping, so a key a"b becomes "a\"b".
        const bool plain = std::all_of(key.begin(), key.end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u >= 0x20 && u < 0x7f && ch != '"' && ch != '\\';
        });
        return (plain ? '"' + key + '"' : dumpJson(key)) + ':';
    }

    struct Key {
        std::string quoted;   // "name":
        int column;
        ColumnType type;
    };
    // Declared before serializer_ on purpose: the serializer's output adapter holds a reference to
    // this string, so the string must be built first.
    std::string text_;
    nlohmann::detail::serializer<nlohmann::json> serializer_;
    std::vector<Key> keys_;
    // Counts rows added; also tells add whether a comma is due and which row is the first.
    std::size_t rows_ = 0;
    std::pair<std::size_t, std::size_t> firstRow_{0, 0};
};

// Joins with the separator between names only; an empty list gives an empty string.
std::string joinNames(const std::vector<std::string> &names, const std::string &separator)
{
    std::string out;
    for (const auto &name : names) {
        if (!out.empty())
            out += separator;
        out += name;
    }
    return out;
}

// SQL text with named parameters (:p1, :p2, ... plus the caller's :uid,
// :role, :email, :aal). Values never enter the text.
struct Sql {
    std::string text;
    std::map<std::string, SqlValue> params;

    // Names come from the map size, so they never repeat while entries are only added. Example:
    // after addCallerParams has put its four names in, the first value added is :p5.
    std::string add(SqlValue value)
    {
        if (params.size() >= maxSqlParameters)
            throw RestFailure(400, "PGRST100", "too many values in the request");
        std::string name = ":p" + std::to_string(params.size() + 1);
        params.emplace(name, std::move(value));
        return name;
    }
};

// getIndex gives 0 for a name the statement text does not contain, so unused names, such as :email
// when no rule mentions it, are skipped.
void bindAll(SQLite::Statement &statement, const std::map<std::string, SqlValue> &params)
{
    for (const auto &[name, value] : params) {
        const int index = statement.getIndex(name.c_str());
        if (index > 0)
            bindValue(statement, index, value);
    }
}

// Looks up the exact key; this file always asks for lower-case names, so the headers map must be
// keyed in lower case.
std::string headerValue(const std::map<std::string, std::string> &headers, const std::string &name)
{
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool wantsSingleObject(const std::map<std::string, std::string> &headers)
{
    // A substring test, so any Accept value that contains the object media type, alone or in a
    // list, asks for a single object.
    return headerValue(headers, "accept").find("application/vnd.pgrst.object") != std::string::npos;
}

RestResponse errorResponse(const RestFailure &failure)
{
    RestResponse response;
    response.status = failure.status;
    // An empty details or hint becomes JSON null, not an empty string.
    nlohmann::json body = {
        {"code", failure.code},
        {"details", failure.details.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure.details)},
        {"hint", failure.hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure.hint)},
        {"message", failure.message},
    };
    response.body = dumpJson(body);
    response.headers.emplace_back("Content-Type", jsonType);
    return response;
}

// 406 for a single-object request whose result has zero or several rows; `rows` is shown in the
// details.
RestFailure singularFailure(std::size_t rows)
{
    return RestFailure(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                       "The result contains " + std::to_string(rows) + " rows");
}

// "t.a, t.b" after the prefix of an SQLite constraint message -> {a, b}.
std::vector<std::string> constraintColumns(const std::string &message)
{
    std::vector<std::string> columns;
    // Without ": " there is nothing to split and the list is empty. Example: "UNIQUE constraint
    // failed: t.a, t.b" gives {a, b}; an item with no dot is kept whole.
    const auto colon = message.find(": ");
    if (colon == std::string::npos)
        return columns;
    std::string_view rest = std::string_view(message).substr(colon + 2);
    while (!rest.empty()) {
        auto comma = rest.find(", ");
        std::string_view item = rest.substr(0, comma);
        const auto dot = item.find('.');
        columns.emplace_back(dot == std::string_view::npos ? item : item.substr(dot + 1));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 2);
    }
    return columns;
}

// The table of "UNIQUE constraint failed: t.a, t.b".
std::string constraintTable(const std::string &message)
{
    // Cuts from after ": " up to the first dot. Example: "UNIQUE constraint failed: t.a" gives
    // "t"; no colon or no dot gives an empty name.
    const auto colon = message.find(": ");
    if (colon == std::string::npos)
        return {};
    const auto dot = message.find('.', colon);
    return dot == std::string::npos ? std::string() : message.substr(colon + 2, dot - colon - 2);
}

// The user id of the request this thread is answering, read by the SQL
// function auth_uid() (NULL outside a request and for callers without a
// user), so that triggers can tell who changes a row. Per thread: a
// connection runs its statements on the thread that answers the request.
thread_local const std::optional<std::string> *currentUid = nullptr;

// SQLITE_TRANSIENT makes SQLite copy the text, since the string lives in RestEngine::handle's
// frame. NULL when no pointer is set or the optional is empty.
void sqlAuthUid(sqlite3_context *context, int, sqlite3_value **)
{
    if (currentUid && *currentUid)
        sqlite3_result_text(context, (*currentUid)->c_str(), static_cast<int>((*currentUid)->size()), SQLITE_TRANSIENT);
    else
        sqlite3_result_null(context);
}

// A connection a request runs on, with its prepared statements.
struct Conn {
    // Both references come from the same source: the writer with its cache, a leased reader, or
    // the caller's open read.
    SQLite::Database &db;
    StatementCache &statements;
};

} // namespace

struct RestEngine::Impl {
    SQLite::Database &writer;
    // Used only when the constructor gets no outside lock; writerLock then refers to this one.
    WriterLock ownWriterLock;     // when the engine has the database to itself
    WriterLock &writerLock;
    // Prepared statements of the writer connection, used only while writerLock is held.
    StatementCache writerStatements;        // under writerLock
    ReadConnections *readers = nullptr;     // reads go here when set

    // Tables, RPCs and settings: registered at start, read by every request.
    std::shared_mutex registry;
    std::map<std::string, TableInfo> tables;
    struct Rpc {
        RpcFunction fn;
        // When set, a call that passes any argument outside this list is answered as an unknown
        // function. Declared arguments left out are not checked here.
        std::optional<std::vector<std::string>> parameters;   // declared argument names
        // Defaults to Writes, so an RPC runs on the writer unless it is registered as ReadOnly.
        RpcAccess access = RpcAccess::Writes;
    };
    std::map<std::string, Rpc> rpcs;
    // Source of the time for columns generated as Now; setClock replaces it.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // 8 MiB unless setMaxBodyBytes changes it; requestedTable checks it for every request, RPCs
    // included.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;

    // Binds writerLock to the given lock or to ownWriterLock, then registers the SQL functions
    // that rules and filters call on the writer.
    Impl(SQLite::Database &database, WriterLock *lock, ReadConnections *readConnections)
        : writer(database), writerLock(lock ? *lock : ownWriterLock), writerStatements(database), readers(readConnections)
    {
        prepareConnection(writer);
    }

    // The path after /rest/v1/ without slashes at either end.
    static std::string_view trimmedPath(std::string_view path)
    {
        while (path.starts_with('/'))
            path.remove_prefix(1);
        while (path.ends_with('/'))
            path.remove_suffix(1);
        return path;
    }

    // Whether a request only reads: table reads, and RPCs declared read-only.
    // Everything else, and every read inside it, runs on the writer.
    bool readsOnly(const RestRequest &request) const
    {
        // An RPC path names its function after "rpc/"; an unknown function counts as writing, so
        // its not-found error is raised on the writer.
        const std::string_view path = trimmedPath(request.path);
        if (path.starts_with("rpc/")) {
            const auto it = rpcs.find(std::string(path.substr(4)));
            return it != rpcs.end() && it->second.access == RpcAccess::ReadOnly;
        }
        // Any non-RPC request that is not GET or HEAD writes.
        return request.method == "GET" || request.method == "HEAD";
    }

    // A read of a lookup table must name every lookup key with eq.
    static void checkLookup(const TableInfo &table, const ParsedQuery &query, const Caller &caller)
    {
        // The service role may read a lookup table freely. For the others only the top-level
        // children of the filter's And root count: an eq inside an or/and tree, or a negated one,
        // does not name a key.
        if (isService(caller))
            return;
        for (const auto &key : table.spec.rule.lookupKeys) {
            const bool named = std::any_of(query.filter.children.begin(), query.filter.children.end(), [&](const FilterNode &node) {
                return node.kind == FilterNode::Kind::Leaf && !node.negated && node.condition.op == "eq" && node.condition.column == key;
            });
            // 403 for a signed-in caller, 401 for others, as with the other permission errors.
            if (!named)
                throw RestFailure(isSignedIn(caller) ? 403 : 401, "42501",
                                  "permission denied for table " + table.spec.name, "Rows are read one " + key + " at a time (" + key + "=eq.<value>).");
        }
    }

    // ---- caller and rules ------------------------------------------------

    static bool isService(const Caller &caller) { return caller.role == "service_role"; }
    // Needs both the authenticated role and a user id; a token with the role but no id counts as
    // anonymous.
    static bool isSignedIn(const Caller &caller) { return caller.role == "authenticated" && caller.userId.has_value(); }

    // Written straight into the map under fixed names, not through add; :uid is SQL NULL when the
    // caller has no user id.
    static void addCallerParams(Sql &sql, const Caller &caller)
    {
        sql.params[":uid"] = caller.userId ? SqlValue(*caller.userId) : SqlValue(std::monostate{});
        sql.params[":role"] = caller.role;
        sql.params[":email"] = caller.email;
        sql.params[":aal"] = caller.aal;
    }

    static RestFailure permissionDenied(const Caller &caller, const std::string &table)
    {
        return RestFailure(isSignedIn(caller) ? 403 : 401, "42501", "permission denied for table " + table);
    }

    // `usingExpression` marks a refusal caused by the existing row (an upsert that would change a
    // row its update rule forbids) instead of by the new row.
    static RestFailure rowRuleViolation(const Caller &caller, const std::string &table, bool usingExpression = false)
    {
        return RestFailure(isSignedIn(caller) ? 403 : 401, "42501",
                           std::string("new row violates row-level security policy") + (usingExpression ? " (USING expression)" : "")
                               + " for table \"" + table + "\"");
    }

    // The condition rows must meet for one operation, as SQL over the table.
    static std::string ruleCondition(const TableInfo &table, const std::optional<std::string> &rule, const Caller &caller)
    {
        // Checked in this order: the service role passes every row even where no rule exists; a
        // missing rule refuses the whole operation; an anonymous caller on a table without
        // allowAnon gets "0", which matches no rows. The rule is wrapped in parentheses so an OR
        // inside it cannot bind with the " AND " that follows.
        if (isService(caller))
            return "1";
        if (!rule)
            throw permissionDenied(caller, table.spec.name);
        if (!isSignedIn(caller) && !table.spec.rule.allowAnon)
            return "0";
        return "(" + *rule + ")";
    }

    // Runs on the request's own connection, inside its transaction, so the rule sees the row as
    // just written. True when the row exists and meets the condition.
    bool rowMeets(Conn &c, const TableInfo &table, std::int64_t rowid, const std::string &condition, const Caller &caller)
    {
        Sql sql;
        addCallerParams(sql, caller);
        sql.text = "SELECT 1 FROM " + quoteIdent(table.spec.name) + " WHERE rowid = " + sql.add(rowid) + " AND " + condition;
        auto statementLease = c.statements.prepare(sql.text);
        SQLite::Statement &statement = *statementLease;
        bindAll(statement, sql.params);
        return statement.executeStep();
    }

    // ---- registration ----------------------------------------------------

    void registerTable(const TableSpec &spec)
    {
        // Everything is read into a local TableInfo and stored only at the end, so a table that
        // fails a check is not registered.
        TableInfo info;
        info.spec = spec;
        {
            // Columns come in declaration order (cid), which is also the order "*" and an absent
            // select list use.
            SQLite::Statement columns(writer, "SELECT name, type, dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
            columns.bind(1, spec.name);
            std::vector<std::pair<int, std::string>> pk;
            while (columns.executeStep()) {
                ColumnInfo column;
                column.name = columns.getColumn(0).getString();
                column.type = columnTypeFromDeclared(columns.getColumn(1).getString());
                // The declared default is normalised by removing spaces and lowering case, so
                // "gen_random_uuid ()" and "GEN_RANDOM_UUID()" both match. Other defaults leave
                // the column as Generated::None.
                std::string fallback = columns.getColumn(2).getString();
                fallback.erase(std::remove(fallback.begin(), fallback.end(), ' '), fallback.end());
                std::transform(fallback.begin(), fallback.end(), fallback.begin(), [](unsigned char c) { return std::tolower(c); });
                if (fallback == "(gen_random_uuid())" || fallback == "gen_random_uuid()")
                    column.generated = Generated::Uuid;
                else if (fallback == "(now())" || fallback == "now()" || fallback == "current_timestamp")
                    column.generated = Generated::Now;
                // pk is the column's 1-based position in the primary key and 0 outside it. Sorting
                // by position gives the key's own order: (2, b) and (1, a) become {a, b}.
                if (columns.getColumn(3).getInt() > 0)
                    pk.emplace_back(columns.getColumn(3).getInt(), column.name);
                info.columns.push_back(std::move(column));
            }
            std::sort(pk.begin(), pk.end());
            for (auto &[order, name] : pk)
                info.primaryKey.push_back(name);
        }
        if (info.columns.empty())
            throw std::invalid_argument("no table " + spec.name + " in the schema");
        // The primary key goes first, so it is the entry the find below compares index column
        // lists against.
        if (!info.primaryKey.empty())
            info.uniques.push_back(info.primaryKey);
        {
            // Only full unique indexes are gathered; partial ones are left out, so conflictTarget
            // never matches them. An index whose column list is already present, such as the one
            // backing the primary key, is skipped.
            SQLite::Statement indexes(writer, "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND partial = 0");
            indexes.bind(1, spec.name);
            while (indexes.executeStep()) {
                SQLite::Statement parts(writer, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
                parts.bind(1, indexes.getColumn(0).getString());
                std::vector<std::string> names;
                while (parts.executeStep())
                    names.push_back(parts.getColumn(0).getString());
                if (!names.empty() && std::find(info.uniques.begin(), info.uniques.end(), names) == info.uniques.end())
                    info.uniques.push_back(names);
            }
        }
        // The spec's column names are checked once here, so requests can rely on table.find
        // succeeding for them.
        for (const auto &owner : spec.ownerColumns)
            if (!info.find(owner))
                throw std::invalid_argument("owner column " + owner + " is not a column of " + spec.name);
        for (const auto &[name, value] : spec.insertValues)
            if (!info.find(name))
                throw std::invalid_argument("server-set column " + name + " is not a column of " + spec.name);
        for (const auto &key : spec.rule.lookupKeys)
            if (!info.find(key))
                throw std::invalid_argument("lookup key " + key + " is not a column of " + spec.name);
        // Each rule is compiled, but not run, against the table; a rule that does not compile
        // stops registration. Named values such as :uid compile as unbound parameters.
        for (const auto *rule : {&spec.rule.select, &spec.rule.insert, &spec.rule.update, &spec.rule.remove}) {
            if (!*rule)
                continue;
            try {
                SQLite::Statement check(writer, "SELECT 1 FROM " + quoteIdent(spec.name) + " WHERE (" + **rule + ")");
            } catch (const SQLite::Exception &e) {
                throw std::invalid_argument("row rule of " + spec.name + " does not compile: " + e.what());
            }
        }
        // Registering a name again replaces the earlier entry.
        tables[spec.name] = std::move(info);
    }

    // ---- SQL building ----------------------------------------------------

    static const ColumnInfo &column(const TableInfo &table, const std::string &name)
    {
        // 42703 names the column as table.column.
        if (const auto *found = table.find(name))
            return *found;
        throw RestFailure(400, "42703", "column " + table.spec.name + "." + name + " does not exist");
    }

    // Only '*' is translated: "ab*" becomes "ab%". velmora_like then takes the pattern; its third
    // argument is 1 for ilike and 0 for like.
    static std::string likePattern(const std::string &value)
    {
        std::string pattern = value;
        std::replace(pattern.begin(), pattern.end(), '*', '%');
        return pattern;
    }

    // Recursive over the filter tree; every operand is added as a parameter, converted from text
    // by the column's type, and only quoted column names and fixed SQL words enter the text.
    static std::string conditionSql(const TableInfo &table, const FilterNode &node, Sql &sql)
    {
        std::string text;
        if (node.kind == FilterNode::Kind::Leaf) {
            const Condition &c = node.condition;
            const ColumnInfo &col = column(table, c.column);
            const std::string name = quoteIdent(col.name);
            static const std::map<std::string, std::string> comparisons = {
                {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
            // Example: age=gte.18 becomes "age" >= :p5, with 18 bound as the age column's type.
            if (auto it = comparisons.find(c.op); it != comparisons.end()) {
                text = name + " " + it->second + " " + sql.add(sqlFromText(c.value, col.type));
            } else if (c.op == "like" || c.op == "ilike") {
                text = "velmora_like(" + name + ", " + sql.add(likePattern(c.value)) + ", " + (c.op == "ilike" ? "1" : "0") + ")";
            } else if (c.op == "is") {
                // null and unknown both test for NULL; true and false are only allowed on boolean
                // columns, where they test the stored 1 or 0.
                if (c.value == "null" || c.value == "unknown")
                    text = name + " IS NULL";
                else if (c.value == "not_null")
                    text = name + " IS NOT NULL";
                else if (col.type != ColumnType::Boolean)
                    throw RestFailure(400, "42804", "argument of IS " + std::string(c.value == "true" ? "TRUE" : "FALSE")
                                                       + " must be type boolean, not type " + postgresTypeName(col.type));
                else
                    text = name + (c.value == "true" ? " IS 1" : " IS 0");
            } else if (c.op == "in") {
                // An empty list matches no row.
                if (c.list.empty()) {
                    text = "0";
                } else {
                    text = name + " IN (";
                    for (std::size_t i = 0; i < c.list.size(); ++i)
                        text += (i ? ", " : "") + sql.add(sqlFromText(c.list[i], col.type));
                    text += ")";
                }
            } else {
                // Only these operators reach SQL; any other becomes a PGRST100 error.
                throw RestFailure(400, "PGRST100", "unknown operator " + c.op);
            }
        } else if (node.children.empty()) {
            // An empty And is "1" and an empty Or is "0", the neutral value of each, so a request
            // with no filters keeps every row the rule allows.
            text = node.kind == FilterNode::Kind::And ? "1" : "0";
        } else {
            const char *joiner = node.kind == FilterNode::Kind::And ? " AND " : " OR ";
            text = "(";
            for (std::size_t i = 0; i < node.children.size(); ++i)
                text += (i ? joiner : "") + conditionSql(table, node.children[i], sql);
            text += ")";
        }
        // Negation wraps the whole node, whether leaf or tree.
        return node.negated ? "NOT (" + text + ")" : text;
    }

    static std::string orderSql(const TableInfo &table, const std::vector<OrderItem> &order)
    {
        std::string text;
        for (const auto &item : order) {
            const ColumnInfo &col = column(table, item.column);
            // With no explicit choice, nulls go with the descending flag: age.desc gives DESC
            // NULLS FIRST, age.asc gives ASC NULLS LAST.
            const bool nullsFirst = item.nullsFirst.value_or(item.descending);
            text += (text.empty() ? " ORDER BY " : ", ") + quoteIdent(col.name) + (item.descending ? " DESC" : " ASC")
                    + (nullsFirst ? " NULLS FIRST" : " NULLS LAST");
        }
        return text;
    }

    // The output columns: (key in the answer, column).
    static std::vector<std::pair<std::string, const ColumnInfo *>> outputColumns(const TableInfo &table, const ParsedQuery &query)
    {
        std::vector<std::pair<std::string, const ColumnInfo *>> out;
        if (!query.selectGiven) {
            for (const auto &col : table.columns)
                out.emplace_back(col.name, &col);
            return out;
        }
        for (const auto &item : query.select) {
            if (item.column == "*") {
                for (const auto &col : table.columns)
                    out.emplace_back(col.name, &col);
            } else {
                const ColumnInfo &col = column(table, item.column);
                out.emplace_back(item.alias.empty() ? col.name : item.alias, &col);
            }
            // Checked after each item, so a "*" that pushes the count past kMaxSelectColumns fails
            // as soon as it is spread.
            if (out.size() > kMaxSelectColumns)
                failTooManySelectColumns(query.selectText);
        }
        return out;
    }

    static std::string selectListSql(const std::vector<std::pair<std::string, const ColumnInfo *>> &output)
    {
        std::string text;
        for (const auto &[key, col] : output)
            text += (text.empty() ? "" : ", ") + quoteIdent(col->name);
        // A select list that names nothing still needs an expression, so "1" is selected and each
        // row comes out as an empty object.
        return text.empty() ? "1" : text;
    }

    static nlohmann::json rowJson(SQLite::Statement &statement, const std::vector<std::pair<std::string, const ColumnInfo *>> &output)
    {
        // Assigning a repeated key overwrites it, so the last column wins, as in RowsText.
        nlohmann::json row = nlohmann::json::object();
        for (std::size_t i = 0; i < output.size(); ++i)
            row[output[i].first] = jsonFromColumn(statement.getColumn(static_cast<int>(i)), output[i].second->type);
        return row;
    }

    // Rows by rowid, in the given order, shaped by the select list.
    nlohmann::json rowsByRowid(Conn &c, const TableInfo &table, const ParsedQuery &query, const std::vector<std::int64_t> &rowids)
    {
        // One prepared statement is reset and rebound per rowid; rows follow the rowids' order,
        // and a rowid with no row is skipped.
        const auto output = outputColumns(table, query);
        auto statementLease = c.statements.prepare("SELECT " + selectListSql(output) + " FROM " + quoteIdent(table.spec.name) + " WHERE rowid = ?");
        SQLite::Statement &statement = *statementLease;
        nlohmann::json rows = nlohmann::json::array();
        for (auto rowid : rowids) {
            statement.reset();
            statement.bind(1, rowid);
            if (statement.executeStep())
                rows.push_back(rowJson(statement, output));
        }
        return rows;
    }

    // ---- reading ---------------------------------------------------------

    RestResponse read(Conn &c, const TableInfo &table, const RestRequest &request)
    {
        // The lookup rule is checked before the table's beforeRead hook, and the hook is skipped
        // for the service role.
        ParsedQuery query = parseTableQuery(request.rawQuery);
        checkLookup(table, query, request.caller);
        if (table.spec.beforeRead && !isService(request.caller))
            table.spec.beforeRead(request);
        // lookupValue rewrites the value of each top-level eq on a lookup key before any SQL is
        // built, so the bound parameter is the rewritten value.
        if (table.spec.lookupValue) {
            const auto &keys = table.spec.rule.lookupKeys;
            for (auto &node : query.filter.children) {
                auto &condition = node.condition;
                if (node.kind == FilterNode::Kind::Leaf && !node.negated && condition.op == "eq"
                    && std::find(keys.begin(), keys.end(), condition.column) != keys.end())
                    condition.value = table.spec.lookupValue(c.db, condition.column, condition.value);
            }
        }
        const Preferences prefs = parsePreferences(request.headers);
        const auto output = outputColumns(table, query);

        // A query offset wins over the Range header's; a limit becomes the smaller of the two.
        // Example: limit=50 with "Range: 0-9" (count 10) reads 10 rows.
        std::optional<std::int64_t> limit = query.limit;
        std::int64_t offset = query.offset.value_or(0);
        if (auto range = parseRangeHeader(headerValue(request.headers, "range"))) {
            if (!query.offset)
                offset = range->offset;
            if (range->count)
                limit = limit ? std::min(*limit, *range->count) : *range->count;
        }

        // The FROM and WHERE part and its parameters are shared by the count and the page, so both
        // count the same rows.
        Sql where;
        addCallerParams(where, request.caller);
        where.text = " FROM " + quoteIdent(table.spec.name) + " WHERE " + ruleCondition(table, table.spec.rule.select, request.caller)
                     + " AND " + conditionSql(table, query.filter, where);

        // Count and rows from one state; a lone statement reads one state anyway.
        std::optional<SQLite::Transaction> snapshot;
        std::optional<std::int64_t> total;
        if (prefs.countExact) {
            if (sqlite3_get_autocommit(c.db.getHandle()))   // else the caller's transaction is the one state
                snapshot.emplace(c.db);
            // count(*) runs only when the Prefer header asks for an exact count.
            auto countLease = c.statements.prepare("SELECT count(*)" + where.text);
            SQLite::Statement &count = *countLease;
            bindAll(count, where.params);
            count.executeStep();
            total = count.getColumn(0).getInt64();
        }

        // The copy keeps the caller's values and the filter's :pN parameters, and numbering goes
        // on from there. A LIMIT of -1 means no limit in SQLite.
        Sql sql = where;
        sql.text = "SELECT " + selectListSql(output) + where.text + orderSql(table, query.order);
        sql.text += " LIMIT " + sql.add(limit.value_or(-1)) + " OFFSET " + sql.add(offset);
        auto statementLease = c.statements.prepare(sql.text);
        SQLite::Statement &statement = *statementLease;
        bindAll(statement, sql.params);
        // Rows go straight to JSON text as they are stepped, without a JSON object per row.
        RowsText rows(output);
        while (statement.executeStep())
            rows.add(statement);
        // Ends the read-only transaction opened for the count, once the page has been read.
        if (snapshot)
            snapshot->commit();

        // 416 only past the end; an offset equal to the count is an empty page
        if (total && offset > *total)
            throw RestFailure(416, "PGRST103", "Requested range not satisfiable",
                              "An offset of " + std::to_string(offset) + " was requested, but there are only " + std::to_string(*total)
                                  + " rows.");

        RestResponse response;
        const std::string totalText = total ? std::to_string(*total) : "*";
        response.headers.emplace_back("Content-Range", rows.empty() ? "*/" + totalText
                                                                    : std::to_string(offset) + "-" + std::to_string(offset + rows.size() - 1)
                                                                          + "/" + totalText);
        // 206 only when the total is known, a limit applied and the page ends before the total: 20
        // + 5 < 42 above.
        if (total && limit && offset + static_cast<std::int64_t>(rows.size()) < *total)
            response.status = 206;
        if (wantsSingleObject(request.headers)) {
            // A single object needs exactly one row; zero or several give 406 with the row count.
            if (rows.size() != 1)
                throw singularFailure(rows.size());
            response.body = rows.firstRow();
            response.headers.emplace_back("Content-Type", objectType);
        } else {
            response.body = std::move(rows).array();
            response.headers.emplace_back("Content-Type", jsonType);
        }
        return response;
    }

    // ---- writing ---------------------------------------------------------

    nlohmann::json parseBody(const std::string &body)
    {
        // A body over the reader's bounds gets the reader's own message; every other fault gets
        // the generic one.
        auto read = readJson(body);
        if (read.overBound())
            throw RestFailure(400, "PGRST102", jsonFaultMessage(read.fault));
        if (!read.ok())
            throw RestFailure(400, "PGRST102", "Empty or invalid json");
        return std::move(read.value);
    }

    // Unknown body keys are refused with PGRST204, not the 42703 that column() gives for query
    // names.
    static void checkBodyColumn(const TableInfo &table, const std::string &name)
    {
        if (!table.find(name))
            throw RestFailure(400, "PGRST204", "Could not find the '" + name + "' column of '" + table.spec.name + "' in the schema cache");
    }

    SqlValue ownerValue(const ColumnInfo &col, const Caller &caller)
    {
        // NULL when the caller has no user id, converted by the column's type.
        return sqlFromJson(caller.userId ? nlohmann::json(*caller.userId) : nlohmann::json(nullptr), col.type);
    }

    RestResponse writeResponse(Conn &c, int status, const TableInfo &table, const ParsedQuery &query, const RestRequest &request,
                               const Preferences &prefs, const std::vector<std::int64_t> &rowids, nlohmann::json rows = nullptr)
    {
        RestResponse response;
        response.status = status;
        const bool single = wantsSingleObject(request.headers);
        if (prefs.representation) {
            if (rows.is_null())
                rows = rowsByRowid(c, table, query, rowids);
            if (single && rows.size() != 1)
                throw singularFailure(rows.size());
            response.status = status == 204 ? 200 : status;
            response.body = dumpJson(single ? rows[0] : rows);
            response.headers.emplace_back("Content-Type", single ? objectType : jsonType);
        }
        response.headers.emplace_back("Content-Range", rowids.empty() || status == 201 ? "*/*" : "0-" + std::to_string(rowids.size() - 1) + "/*");
        return response;
    }

    std::vector<std::string> conflictTarget(const TableInfo &table, const ParsedQuery &query)
    {
        // Without on_conflict the primary key is the target; a table without one cannot take a
        // resolution.
        if (query.onConflict.empty()) {
            if (table.primaryKey.empty())
                throw RestFailure(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
            return table.primaryKey;
        }
        // Every named column must exist (42703) before the set is compared.
        for (const auto &name : query.onConflict)
            column(table, name);
        // Order does not count: on_conflict=b,a matches a unique index on (a, b), and the
        // request's own order is returned.
        const std::set<std::string> wanted(query.onConflict.begin(), query.onConflict.end());
        for (const auto &unique : table.uniques)
            if (std::set<std::string>(unique.begin(), unique.end()) == wanted)
                return query.onConflict;
        throw RestFailure(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
    }

    // What an insert takes from its request alone: read and checked before
    // the writer's lock, so that only the statements run under it.
    struct InsertPlan {
        ParsedQuery query;
        Preferences prefs;
        // A lone object is wrapped into a one-element array, so insert always walks an array.
        nlohmann::json body;                 // an array of row objects
        std::vector<std::string> columns;    // the columns written
        bool service = false;
        // "1" for the service role, else the rule text from ruleCondition, checked against every
        // inserted row.
        std::string insertRule;
        // Empty unless the Prefer header asks for a resolution.
        std::vector<std::string> target;     // the conflict target, with a resolution
        bool merge = false;
    };

    // Does all parsing and checking that needs no database statement, so the writer's lock is only
    // held while insert runs.
    InsertPlan planInsert(const TableInfo &table, const RestRequest &request)
    {
        InsertPlan plan;
        plan.query = parseTableQuery(request.rawQuery);
        plan.prefs = parsePreferences(request.headers);
        const ParsedQuery &query = plan.query;
        // Its result is dropped; only the error for an unknown select column matters here.
        outputColumns(table, query);   // unknown select columns fail before anything is written
        nlohmann::json &body = plan.body;
        body = parseBody(request.body);
        if (body.is_object())
            body = nlohmann::json::array({body});
        if (!body.is_array() || !std::all_of(body.begin(), body.end(), [](const auto &row) { return row.is_object(); }))
            throw RestFailure(400, "PGRST102", "Empty or invalid json", "The body must be an object or an array of objects");

        // The columns written: the `columns` parameter, else every key of the body.
        std::vector<std::string> &columns = plan.columns;
        // The columns parameter fixes the written columns even when rows have more keys. Otherwise
        // the keys of all rows, in first-seen order: [{a:1},{b:2}] gives {a, b}.
        if (query.columns) {
            columns = *query.columns;
        } else {
            for (const auto &row : body)
                for (const auto &[key, value] : row.items())
                    if (std::find(columns.begin(), columns.end(), key) == columns.end())
                        columns.push_back(key);
        }
        for (const auto &name : columns)
            checkBodyColumn(table, name);

        const Caller &caller = request.caller;
        plan.service = isService(caller);
        plan.insertRule = "1";
        // An anonymous caller on a table without allowAnon is refused before anything is written.
        if (!plan.service) {
            plan.insertRule = ruleCondition(table, table.spec.rule.insert, caller);
            if (plan.insertRule == "0")
                throw rowRuleViolation(caller, table.spec.name);
        }
        if (plan.prefs.resolution)
            plan.target = conflictTarget(table, query);
        plan.merge = plan.prefs.resolution == "merge-duplicates";
        return plan;
    }

    // Plans on the spot when handle was called without a plan read ahead.
    RestResponse insert(Conn &c, const TableInfo &table, const RestRequest &request) { return insert(c, table, request, planInsert(table, request)); }

    RestResponse insert(Conn &c, const TableInfo &table, const RestRequest &request, const InsertPlan &plan)
    {
        const ParsedQuery &query = plan.query;
        const Preferences &prefs = plan.prefs;
        const nlohmann::json &body = plan.body;
        const std::vector<std::string> &columns = plan.columns;
        const Caller &caller = request.caller;
        const bool service = plan.service;
        const std::string &insertRule = plan.insertRule;
        const std::vector<std::string> &target = plan.target;
        const bool merge = plan.merge;

        // One transaction for all rows: a refusal of any row rolls back the rows before it.
        SQLite::Transaction transaction(c.db);
        std::vector<std::int64_t> rowids;
        for (const auto &row : body) {
            std::vector<std::pair<const ColumnInfo *, SqlValue>> values;
            // Owner and server-set columns are left out for other callers, since the loop below
            // fills them whatever the body says.
            for (const auto &name : columns) {
                const ColumnInfo &col = *table.find(name);
                if (!service && (table.isOwner(name) || table.spec.insertValues.contains(name)))
                    continue;
                auto it = row.find(name);
                // A missing key is written as NULL, unless the missing=default preference is set,
                // in which case the column is left out so its SQL default applies.
                if (it != row.end())
                    values.emplace_back(&col, sqlFromJson(*it, col.type));
                else if (!prefs.missingDefault)
                    values.emplace_back(&col, std::monostate{});
            }
            auto has = [&](const std::string &name) {
                return std::any_of(values.begin(), values.end(), [&](const auto &v) { return v.first->name == name; });
            };
            // The values taken from the body; only these may be changed by a merge's DO UPDATE
            // SET.
            const std::size_t provided = values.size();
            // Filled from the server: the owner from the caller and the spec's fixed values (both
            // only for callers other than the service role), then generated UUIDs and times for
            // columns the row did not give.
            for (const auto &col : table.columns) {
                if (!service && table.isOwner(col.name))
                    values.emplace_back(&col, ownerValue(col, caller));
                else if (auto fixed = table.spec.insertValues.find(col.name); !service && fixed != table.spec.insertValues.end())
                    values.emplace_back(&col, sqlFromJson(fixed->second, col.type));
                else if (!has(col.name) && col.generated == Generated::Uuid)
                    values.emplace_back(&col, randomUuid());
                else if (!has(col.name) && col.generated == Generated::Now)
                    values.emplace_back(&col, formatColumnTimestamp(clock()));
            }

            // The conflicting row is looked up first so that an ignored duplicate is skipped and a
            // merged one can be checked against the update rule before it changes.
            std::optional<std::int64_t> existing;
            if (prefs.resolution)
                existing = findConflicting(c, table, target, values);
            if (existing && !merge)
                continue;   // ignore-duplicates: the existing row stays as it is
            // The existing row must meet the update rule before a merge may change it; a refusal
            // names the USING expression.
            if (existing && !service) {
                const std::string updateRule = ruleCondition(table, table.spec.rule.update, caller);
                if (!rowMeets(c, table, *existing, updateRule, caller))
                    throw rowRuleViolation(caller, table.spec.name, true);
            }

            Sql sql;
            std::string names, placeholders;
            for (const auto &[col, value] : values) {
                names += (names.empty() ? "" : ", ") + quoteIdent(col->name);
                placeholders += (placeholders.empty() ? "" : ", ") + sql.add(value);
            }
            // A row with no values at all is inserted with DEFAULT VALUES.
            sql.text = "INSERT INTO " + quoteIdent(table.spec.name)
                       + (values.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + placeholders + ")");
            if (prefs.resolution) {
                std::vector<std::string> quoted;
                for (const auto &name : target)
                    quoted.push_back(quoteIdent(name));
                sql.text += " ON CONFLICT (" + joinNames(quoted, ", ") + ")";
                // A merge sets each provided column outside the target. With none, the first
                // target column is set from excluded, which leaves it as it is, since conflicting
                // rows hold equal values there: target {id} and body {id:5} give SET "id" =
                // excluded."id".
                if (merge) {
                    std::string set;
                    for (std::size_t i = 0; i < provided; ++i) {
                        const std::string &name = values[i].first->name;
                        if (std::find(target.begin(), target.end(), name) == target.end())
                            set += (set.empty() ? "" : ", ") + quoteIdent(name) + " = excluded." + quoteIdent(name);
                    }
                    if (set.empty())
                        set = quoted[0] + " = excluded." + quoted[0];
                    sql.text += " DO UPDATE SET " + set;
                } else {
                    sql.text += " DO NOTHING";
                }
            }
            // RETURNING gives no row when DO NOTHING skipped the insert.
            sql.text += " RETURNING rowid";
            auto statementLease = c.statements.prepare(sql.text);
            SQLite::Statement &statement = *statementLease;
            bindAll(statement, sql.params);
            try {
                if (!statement.executeStep())
                    continue;   // ignored as a duplicate of a row inserted a moment ago
            } catch (const SQLite::Exception &e) {
                // Unique, not-null, foreign-key and check failures become errors that name this
                // table and the values being written.
                throw constraintFailure(&table, e, &values, c.db.getHandle());
            }
            const std::int64_t rowid = statement.getColumn(0).getInt64();
            if (!service) {
                // The stored row is checked against the rule of what happened to it: the insert
                // rule for a new row, the update rule for a merged one.
                const std::string check = existing ? ruleCondition(table, table.spec.rule.update, caller) : insertRule;
                if (!rowMeets(c, table, rowid, check, caller))
                    throw rowRuleViolation(caller, table.spec.name);
            }
            rowids.push_back(rowid);
        }
        // Built before the commit, so a failing single-object answer or read-back throws and the
        // whole insert rolls back.
        RestResponse response = writeResponse(c, 201, table, query, request, prefs, rowids);
        transaction.commit();
        return response;
    }

    std::optional<std::int64_t> findConflicting(Conn &c, const TableInfo &table, const std::vector<std::string> &target,
                                                const std::vector<std::pair<const ColumnInfo *, SqlValue>> &values)
    {
        Sql sql;
        // Starts from "WHERE 1" so each target column can be added with " AND ". No caller values
        // are bound: the search sees every row, whatever the rules allow.
        sql.text = "SELECT rowid FROM " + quoteIdent(table.spec.name) + " WHERE 1";
        for (const auto &name : target) {
            auto it = std::find_if(values.begin(), values.end(), [&](const auto &v) { return v.first->name == name; });
            // A missing or NULL value in any target column means no conflict, as NULL is never
            // equal in a unique index.
            if (it == values.end() || std::holds_alternative<std::monostate>(it->second))
                return std::nullopt;   // NULL never conflicts
            sql.text += " AND " + quoteIdent(name) + " = " + sql.add(it->second);
        }
        auto statementLease = c.statements.prepare(sql.text);
        SQLite::Statement &statement = *statementLease;
        bindAll(statement, sql.params);
        if (!statement.executeStep())
            return std::nullopt;
        return statement.getColumn(0).getInt64();
    }

    // The rows a PATCH or DELETE acts on: those the rule allows and the filters pick.
    std::vector<std::int64_t> targetRows(Conn &c, const TableInfo &table, const ParsedQuery &query, const std::string &rule, const Caller &caller)
    {
        Sql sql;
        addCallerParams(sql, caller);
        // Order is applied before the optional limit and offset, so a limit picks the first rows
        // in the requested order.
        sql.text = "SELECT rowid FROM " + quoteIdent(table.spec.name) + " WHERE " + rule + " AND " + conditionSql(table, query.filter, sql)
                   + orderSql(table, query.order);
        // LIMIT and OFFSET appear only when the query gives one of them; then the other defaults
        // to no limit (-1) or 0.
        if (query.limit || query.offset)
            sql.text += " LIMIT " + sql.add(query.limit.value_or(-1)) + " OFFSET " + sql.add(query.offset.value_or(0));
        auto statementLease = c.statements.prepare(sql.text);
        SQLite::Statement &statement = *statementLease;
        bindAll(statement, sql.params);
        std::vector<std::int64_t> rowids;
        while (statement.executeStep())
            rowids.push_back(statement.getColumn(0).getInt64());
        return rowids;
    }

    RestResponse update(Conn &c, const TableInfo &table, const RestRequest &request)
    {
        // Everything the request carries is parsed and checked before the transaction opens.
        const ParsedQuery query = parseTableQuery(request.rawQuery);
        const Preferences prefs = parsePreferences(request.headers);
        outputColumns(table, query);
        const nlohmann::json body = parseBody(request.body);
        if (!body.is_object())
            throw RestFailure(400, "PGRST102", "Empty or invalid json", "The body must be a JSON object");
        const Caller &caller = request.caller;
        const bool service = isService(caller);
        std::vector<std::pair<const ColumnInfo *, SqlValue>> values;
        for (const auto &[key, value] : body.items()) {
            // Every key must be a column; an owner column is then dropped silently for callers
            // other than the service role.
            checkBodyColumn(table, key);
            if (!service && table.isOwner(key))
                continue;   // the owner of a row is never changed by its users
            const ColumnInfo &col = *table.find(key);
            values.emplace_back(&col, sqlFromJson(value, col.type));
        }
        // Also throws permission denied here when the table has no update rule and the caller is
        // not the service role.
        const std::string rule = ruleCondition(table, table.spec.rule.update, caller);

        SQLite::Transaction transaction(c.db);
        // Rows are chosen once, before any change, and then updated one by one by rowid, so an
        // update cannot change which rows it acts on.
        const std::vector<std::int64_t> rowids = targetRows(c, table, query, rule, caller);
        // An empty body changes nothing, but the matched rows are still counted and returned.
        if (!values.empty()) {
            Sql sql;
            std::string set;
            for (const auto &[col, value] : values)
                set += (set.empty() ? "" : ", ") + quoteIdent(col->name) + " = " + sql.add(value);
            sql.text = "UPDATE " + quoteIdent(table.spec.name) + " SET " + set + " WHERE rowid = :rowid";
            auto statementLease = c.statements.prepare(sql.text);
            SQLite::Statement &statement = *statementLease;
            for (auto rowid : rowids) {
                statement.reset();
                bindAll(statement, sql.params);
                statement.bind(":rowid", rowid);
                try {
                    statement.exec();
                } catch (const SQLite::Exception &e) {
                    throw constraintFailure(&table, e, &values, c.db.getHandle());
                }
                // The same rule that picked the row must still hold for its new values; otherwise
                // the whole update rolls back.
                if (!service && !rowMeets(c, table, rowid, rule, caller))
                    throw rowRuleViolation(caller, table.spec.name);
            }
        }
        RestResponse response = writeResponse(c, 204, table, query, request, prefs, rowids);
        transaction.commit();
        return response;
    }

    RestResponse remove(Conn &c, const TableInfo &table, const RestRequest &request)
    {
        const ParsedQuery query = parseTableQuery(request.rawQuery);
        const Preferences prefs = parsePreferences(request.headers);
        outputColumns(table, query);
        // Throws permission denied when the table has no delete rule and the caller is not the
        // service role.
        const std::string rule = ruleCondition(table, table.spec.rule.remove, request.caller);

        SQLite::Transaction transaction(c.db);
        const std::vector<std::int64_t> rowids = targetRows(c, table, query, rule, request.caller);
        // With return=representation the rows are read before they are deleted, since they cannot
        // be read afterwards.
        nlohmann::json rows = prefs.representation ? rowsByRowid(c, table, query, rowids) : nlohmann::json(nullptr);
        auto statementLease = c.statements.prepare("DELETE FROM " + quoteIdent(table.spec.name) + " WHERE rowid = ?");
        SQLite::Statement &statement = *statementLease;
        for (auto rowid : rowids) {
            statement.reset();
            statement.bind(1, rowid);
            try {
                statement.exec();
            } catch (const SQLite::Exception &e) {
                throw constraintFailure(&table, e, nullptr, c.db.getHandle());
            }
        }
        RestResponse response = writeResponse(c, 204, table, query, request, prefs, rowids, std::move(rows));
        transaction.commit();
        return response;
    }

    // ---- errors of the database ------------------------------------------

    static std::string valueText(const SqlValue &value)
    {
        // Text of a value for an error's details: "null", the string as it is, or the number in
        // decimal.
        return std::visit(
            [](const auto &v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return "null";
                else if constexpr (std::is_same_v<T, std::string>)
                    return v;
                else
                    return std::to_string(v);
            },
            value);
    }

    // A failed statement as the platform's error; `table` and `values` (the
    // row being written) sharpen the message when known. `db` is the
    // connection that failed, `lastErrno` errno as the catching code found
    // it. A write the disk had no room for throws OutOfSpace instead, which
    // the server answers for every layer alike.
    static RestFailure constraintFailure(const TableInfo *table, const SQLite::Exception &e,
                                         const std::vector<std::pair<const ColumnInfo *, SqlValue>> *values, sqlite3 *db,
                                         int lastErrno = errno)
    {
        // Checked first, with the errno captured where the exception was caught, so a full disk
        // never turns into a constraint message.
        if (isOutOfSpace(e, db, lastErrno))
            throw OutOfSpace();
        const std::string message = e.what();
        const auto columns = constraintColumns(message);
        std::string tableName = table ? table->spec.name : constraintTable(message);
        const std::vector<std::string> primaryKey = table ? table->primaryKey : std::vector<std::string>();
        switch (e.getExtendedErrorCode()) {
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_UNIQUE: {
            // Named after the table: a failure on exactly the primary key gives "<table>_pkey",
            // any other gives "<table>_<cols>_key", e.g. users_email_key.
            const std::string name = !primaryKey.empty() && columns == primaryKey ? tableName + "_pkey"
                                                                                  : tableName + "_" + joinNames(columns, "_") + "_key";
            std::string details;
            // Details are shown only when the value of every failing column is among the values
            // being written, e.g. Key (code)=(7) already exists.
            if (values) {
                std::vector<std::string> shown;
                for (const auto &col : columns)
                    for (const auto &[info, value] : *values)
                        if (info->name == col)
                            shown.push_back(valueText(value));
                if (shown.size() == columns.size())
                    details = "Key (" + joinNames(columns, ", ") + ")=(" + joinNames(shown, ", ") + ") already exists.";
            }
            return RestFailure(409, "23505", "duplicate key value violates unique constraint \"" + name + "\"", details);
        }
        // The column comes from the message, e.g. "NOT NULL constraint failed: t.c" gives c.
        case SQLITE_CONSTRAINT_NOTNULL:
            return RestFailure(400, "23502", "null value in column \"" + (columns.empty() ? std::string() : columns[0]) + "\" of relation \""
                                                 + tableName + "\" violates not-null constraint");
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return RestFailure(409, "23503", "insert or update on table \"" + tableName + "\" violates foreign key constraint");
        case SQLITE_CONSTRAINT_CHECK:
            return RestFailure(400, "23514", "new row for relation \"" + tableName + "\" violates check constraint");
        case SQLITE_CONSTRAINT_TRIGGER:
            // A uniqueness an index cannot hold (rows from before the rule
            // stay) is kept by a trigger that refuses in the words of a
            // unique index.
            if (message.rfind(kDuplicateKey, 0) == 0)
                return RestFailure(409, "23505", message);
            return databaseFailure(e);
        default:
            return databaseFailure(e);
        }
    }

    static RestFailure databaseFailure(const SQLite::Exception &e)
    {
        // Judged by the primary result code: busy or locked is 503, a constraint without a more
        // specific code is 400, everything else 500.
        const int code = e.getErrorCode();
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            return RestFailure(503, "55P03", "the database is busy, try again");
        if (code == SQLITE_CONSTRAINT)
            return RestFailure(400, "23000", "the row violates a constraint of the table");
        return RestFailure(500, "XX000", "internal database error");
    }

    // ---- RPC ---------------------------------------------------------------

    RestResponse rpc(Conn &c, const std::string &name, const RestRequest &request)
    {
        nlohmann::json params = nlohmann::json::object();
        // A POST with an empty body calls the function without arguments; a body must be a JSON
        // object.
        if (request.method == "POST") {
            if (!request.body.empty()) {
                params = parseBody(request.body);
                if (!params.is_object())
                    throw RestFailure(400, "PGRST102", "Empty or invalid json", "The arguments must be a JSON object");
            }
        } else if (request.method == "GET" || request.method == "HEAD") {
            // GET and HEAD take the non-reserved query parameters as arguments, each as a string.
            for (auto &[key, value] : parseRpcQuery(request.rawQuery).plain)
                params[key] = value;
        } else {
            throw RestFailure(405, "PGRST101", "Cannot use the " + request.method + " method on RPC");
        }
        auto it = rpcs.find(name);
        bool matches = it != rpcs.end();
        // With declared parameters, any given argument outside them makes the call not found; the
        // error lists the arguments given.
        if (matches && it->second.parameters) {
            const auto &declared = *it->second.parameters;
            for (const auto &[key, value] : params.items()) {
                if (std::find(declared.begin(), declared.end(), key) == declared.end())
                    matches = false;
            }
        }
        if (!matches) {
            std::vector<std::string> keys;
            for (const auto &[key, value] : params.items())
                keys.push_back(key);
            const std::string shownName = "public." + name;
            throw RestFailure(404, "PGRST202",
                              "Could not find the function " + shownName + (keys.empty() ? " without parameters" : "(" + joinNames(keys, ", ") + ")")
                                  + " in the schema cache",
                              "Searched for the function " + shownName
                                  + (keys.empty() ? " without parameters" : " with parameters " + joinNames(keys, ", "))
                                  + ", but no matches were found in the schema cache.");
        }

        nlohmann::json result;
        // The savepoint lets a failing function undo its own changes without ending a transaction
        // that encloses the call; after rolling back to it, RELEASE removes it.
        c.db.exec("SAVEPOINT velmora_rpc");
        try {
            result = it->second.fn(c.db, request.caller, params);
            c.db.exec("RELEASE velmora_rpc");
        } catch (...) {
            c.db.exec("ROLLBACK TO velmora_rpc");
            c.db.exec("RELEASE velmora_rpc");
            throw;
        }

        RestResponse response;
        // A discarded result means no content: 204 with no body.
        if (result.is_discarded()) {
            response.status = 204;
            return response;
        }
        // Single-object answers apply only to array results; any other result is sent as it is.
        if (wantsSingleObject(request.headers) && result.is_array()) {
            if (result.size() != 1)
                throw singularFailure(result.size());
            result = result[0];
            response.headers.emplace_back("Content-Type", objectType);
        } else {
            response.headers.emplace_back("Content-Type", jsonType);
        }
        if (request.method != "HEAD")
            response.body = dumpJson(result);
        return response;
    }

    // ---- entry -----------------------------------------------------------

    // The table a request names; nullptr for an RPC.
    const TableInfo *requestedTable(const RestRequest &request) const
    {
        // The size is checked before the path, so an oversized body is refused even for a path
        // that names nothing.
        if (request.body.size() > maxBodyBytes)
            throw RestFailure(413, "54000", "Request body too large",
                              "The body has " + std::to_string(request.body.size()) + " bytes; at most " + std::to_string(maxBodyBytes) + " are accepted.");
        const std::string_view path = trimmedPath(request.path);
        if (path.starts_with("rpc/"))
            return nullptr;
        // The trimmed path must equal a registered table name exactly; "a/b" is not found.
        auto it = tables.find(std::string(path));
        if (it == tables.end())
            throw RestFailure(404, "PGRST205", "Could not find the table 'public." + std::string(path) + "' in the schema cache");
        return &it->second;
    }

    RestResponse handle(Conn &c, const RestRequest &request) { return handle(c, request, requestedTable(request)); }

    // `found`: requestedTable's answer for the request; `plan`: its insert,
    // when that was read ahead.
    RestResponse handle(Conn &c, const RestRequest &request, const TableInfo *found, const InsertPlan *plan = nullptr)
    {
        // A null table means an RPC; the name is what follows "rpc/".
        if (!found)
            return rpc(c, std::string(trimmedPath(request.path).substr(4)), request);
        const TableInfo &table = *found;
        if (request.method == "GET" || request.method == "HEAD")
            return read(c, table, request);
        if (request.method == "POST")
            return plan ? insert(c, table, request, *plan) : insert(c, table, request);
        if (request.method == "PATCH")
            return update(c, table, request);
        if (request.method == "DELETE")
            return remove(c, table, request);
        // Other methods on a table get 405.
        throw RestFailure(405, "PGRST117", "Unsupported HTTP method: " + request.method);
    }
};

// No outside lock and no readers: every request runs on this one connection, under the engine's
// own lock.
RestEngine::RestEngine(SQLite::Database &db) : d(std::make_unique<Impl>(db, nullptr, nullptr)) {}

RestEngine::RestEngine(SQLite::Database &writer, WriterLock &writerLock, ReadConnections &readers)
    : d(std::make_unique<Impl>(writer, &writerLock, &readers))
{
}

RestEngine::~RestEngine() = default;

// Every connection that runs request SQL needs these functions, since filters call velmora_like
// and rules and triggers may call auth_uid.
void RestEngine::prepareConnection(SQLite::Database &db)
{
    registerLikeFunction(db);
    sqlite3_create_function_v2(db.getHandle(), "auth_uid", 0, SQLITE_UTF8, nullptr, sqlAuthUid, nullptr, nullptr, nullptr);
}

bool RestEngine::readsTable(const std::string &method, const std::string &path)
{
    // RPCs never count here, even read-only ones.
    return (method == "GET" || method == "HEAD") && !Impl::trimmedPath(path).starts_with("rpc/");
}

RestResponse RestEngine::handle(const RestRequest &request, const OpenRead *openRead)
{
    // Held shared for the whole request, so registrations and setters wait until no request runs.
    std::shared_lock registry(d->registry);
    // Only an authenticated caller's id reaches auth_uid; other roles see NULL even when they
    // carry an id.
    const std::optional<std::string> uid = request.caller.role == "authenticated" ? request.caller.userId : std::nullopt;
    currentUid = &uid;
    struct ClearCaller {
        // Clears the pointer on every way out, throws included, since it points at this frame's
        // local.
        ~ClearCaller() { currentUid = nullptr; }
    } clearCaller;
    RestResponse response;
    try {
        // Table reads use the caller's open read connection when one is given; such a request
        // never touches the writer.
        if (openRead && readsTable(request.method, request.path)) {
            Conn c{openRead->db, openRead->statements};
            response = d->handle(c, request);
        } else if (d->readers && d->readsOnly(request)) {
            // No lock: the connection is this request's alone while it reads.
            auto lease = d->readers->acquire();
            Conn c{lease.database(), lease.statements()};
            response = d->handle(c, request);
        } else {
            // An insert into a table is read and checked first; under the
            // writer's lock only its statements run.
            const TableInfo *table = d->requestedTable(request);
            std::optional<Impl::InsertPlan> plan;
            if (table && request.method == "POST")
                plan = d->planInsert(*table, request);
            std::lock_guard writing(d->writerLock);
            Conn c{d->writer, d->writerStatements};
            response = d->handle(c, request, table, plan ? &*plan : nullptr);
        }
    } catch (const RestFailure &failure) {
        response = errorResponse(failure);
    } catch (const OutOfSpace &) {
        // Not turned into a response: the server answers it the same for every layer.
        throw;
    } catch (const SQLite::Exception &e) {
        // errno is read first, before any further call can change it. The writer's handle is the
        // one passed for judging a full disk.
        const int lastErrno = errno;
        response = errorResponse(Impl::constraintFailure(nullptr, e, nullptr, d->writer.getHandle(), lastErrno));
    } catch (const nlohmann::json::exception &) {
        response = errorResponse(RestFailure(400, "PGRST102", "Empty or invalid json"));
    } catch (const std::exception &) {
        response = errorResponse(RestFailure(500, "XX000", "internal error"));
    }
    if (request.method == "HEAD")
        response.body.clear();   // HEAD answers carry the headers only
    return response;
}

void RestEngine::registerRpc(const std::string &name, RpcFunction fn, std::optional<std::vector<std::string>> parameters, RpcAccess access)
{
    std::unique_lock lock(d->registry);
    // A name registered again replaces the earlier function.
    d->rpcs[name] = Impl::Rpc{std::move(fn), std::move(parameters), access};
}

void RestEngine::registerTable(const TableSpec &spec)
{
    std::unique_lock lock(d->registry);
    // The writer lock is taken too, because registration prepares statements on the writer
    // connection.
    std::lock_guard writing(d->writerLock);
    d->registerTable(spec);
}

void RestEngine::setClock(std::function<std::chrono::system_clock::time_point()> clock)
{
    std::unique_lock lock(d->registry);
    // Under the registry lock, since insert reads the clock while requests hold that lock shared.
    d->clock = std::move(clock);
}

void RestEngine::setMaxBodyBytes(std::size_t bytes)
{
    std::unique_lock lock(d->registry);
    d->maxBodyBytes = bytes;
}

} // namespace velmora::server
