/*
 * Builds and sends requests to the REST service under /rest/v1. The builder methods only collect
 * state: the request kind, an ordered list of query pairs, Prefer values and a JSON body.
 * method(), url(), requestHeaders() and body() turn that state into the wire request. execute()
 * hands a copy of the builder to run(), which adds the bearer headers from the shared
 * ClientContext, sends the request, retries once after an expired-token refresh and decodes the
 * answer into PostgrestResponse or a thrown PostgrestError. select() reads the kind already set,
 * so it must come after insert/upsert/update/delete_() to ask for the written rows back.
 */
#include "platform/backend/postgrest.h"

#include "platform/backend/client_context.h"
#include "platform/core/json_read.h"
#include "platform/http/http_client.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace velmora::backend {

// ---------------------------------------------------------------- errors

PostgrestError::PostgrestError(QString message, QString code, QString details, QString hint, int status)
    : velmora::Error(std::move(message))
    , m_code(std::move(code))
    , m_details(std::move(details))
    , m_hint(std::move(hint))
    , m_status(status)
{
}

// Turns one member of an error answer into text: a string as it is, null or missing as empty
// (unlike filterValueText, which gives "null"), numbers and booleans as filterValueText writes
// them, and objects or arrays as compact JSON. A numeric code 42501 becomes "42501".
static QString textOf(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isNull() || v.isUndefined())
        return {};
    if (v.isDouble())
        return filterValueText(v);
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString::fromUtf8(v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)
                                          : QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
}

// A body that is not a JSON object gives its trimmed text as the message, or "Request failed with
// status N" when that text is empty, with code, details and hint empty. An object without a usable
// message gets the same status fallback.
PostgrestError PostgrestError::fromResponse(int status, const QByteArray &body)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        const QString text = QString::fromUtf8(body).trimmed();
        return PostgrestError(text.isEmpty() ? QStringLiteral("Request failed with status %1").arg(status) : text, {}, {},
                              {}, status);
    }
    const QJsonObject o = doc.object();
    QString message = textOf(o.value(u"message"));
    if (message.isEmpty())
        message = QStringLiteral("Request failed with status %1").arg(status);
    return PostgrestError(message, textOf(o.value(u"code")), textOf(o.value(u"details")), textOf(o.value(u"hint")),
                          status);
}

// ---------------------------------------------------------------- values

QString filterValueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        // The shortest form that reads back as the same number, as JSON writes it.
        QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // QJsonDocument cannot hold a bare scalar, so the number is written inside a one-element
        // array and the brackets are cut off: 2.5 is written as "[2.5]" and comes back as "2.5".
        return QString::fromLatin1(text.mid(1, text.size() - 2));
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QStringLiteral("null");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return {};
}

QString quoteFilterValue(const QString &value)
{
    static const QRegularExpression reserved(QStringLiteral("[,.:()\"\\\\]|^\\s|\\s$"));
    if (!value.contains(reserved))
        return value;
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// ---------------------------------------------------------------- builder

PostgrestBuilder::PostgrestBuilder(std::shared_ptr<ClientContext> context, QString table)
    : m_context(std::move(context))
    , m_path(QStringLiteral("/rest/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(table)))
{
}

// Replaces the value of the first pair with this key, else appends one. Parameters such as select,
// limit, offset, order and columns use it, so a later call overrides an earlier one. Filters go
// through addFilter instead, so they accumulate.
static void setParam(QList<QPair<QString, QString>> &query, const QString &key, const QString &value)
{
    for (auto &item : query) {
        if (item.first == key) {
            item.second = value;
            return;
        }
    }
    query.emplaceBack(key, value);
}

// Gives the first value stored under the key, or empty when the key is absent.
static QString paramValue(const QList<QPair<QString, QString>> &query, const QString &key)
{
    for (const auto &item : query) {
        if (item.first == key)
            return item.second;
    }
    return {};
}

PostgrestBuilder &PostgrestBuilder::select(const QString &columns)
{
    // Blanks outside double quotes carry no meaning; drop them.
    QString cleaned;
    // Tracks whether the scan is inside double quotes, so that `id, "my col"` becomes `id,"my
    // col"` with the quoted blank kept.
    bool quoted = false;
    for (const QChar c : columns) {
        if (c.isSpace() && !quoted)
            continue;
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        cleaned.append(c);
    }
    // An argument made only of blanks falls back to "*".
    setParam(m_query, QStringLiteral("select"), cleaned.isEmpty() ? QStringLiteral("*") : cleaned);
    // Only writes ask for their rows back, and m_hasSelect keeps a second select() from adding the
    // same Prefer value twice.
    if (m_kind != Kind::read && m_kind != Kind::rpc && !m_hasSelect)
        m_prefer.append(QStringLiteral("return=representation"));
    m_hasSelect = true;
    return *this;
}

// For an array of rows, collects every key that appears in any row, in first-seen order and
// double-quoted, into the columns parameter. [{a:1},{a:2,b:3}] gives columns="a","b". A single
// object, or an array without keys, adds no parameter.
static QJsonValue withColumns(const QJsonValue &rows, QList<QPair<QString, QString>> &query)
{
    if (!rows.isArray())
        return rows;
    QStringList columns;
    for (const QJsonValue &row : rows.toArray()) {
        for (const QString &key : row.toObject().keys()) {
            const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
            if (!columns.contains(quoted))
                columns.append(quoted);
        }
    }
    if (!columns.isEmpty())
        setParam(query, QStringLiteral("columns"), columns.join(QLatin1Char(',')));
    return rows;
}

// With defaultToNull false, Prefer missing=default is added.
PostgrestBuilder &PostgrestBuilder::insert(const QJsonValue &rows, bool defaultToNull)
{
    m_kind = Kind::insert;
    m_body = withColumns(rows, m_query);
    if (!defaultToNull)
        m_prefer.append(QStringLiteral("missing=default"));
    return *this;
}

PostgrestBuilder &PostgrestBuilder::upsert(const QJsonValue &rows, const QString &onConflict, bool ignoreDuplicates,
                                           bool defaultToNull)
{
    // The resolution Prefer is always added. on_conflict is set only for a non-empty column list.
    m_kind = Kind::upsert;
    m_prefer.append(ignoreDuplicates ? QStringLiteral("resolution=ignore-duplicates")
                                     : QStringLiteral("resolution=merge-duplicates"));
    if (!onConflict.isEmpty())
        setParam(m_query, QStringLiteral("on_conflict"), onConflict);
    m_body = withColumns(rows, m_query);
    if (!defaultToNull)
        m_prefer.append(QStringLiteral("missing=default"));
    return *this;
}

PostgrestBuilder &PostgrestBuilder::update(const QJsonObject &values)
{
    m_kind = Kind::update;
    m_body = values;
    return *this;
}

PostgrestBuilder &PostgrestBuilder::delete_()
{
    // The body is cleared, and body() sends nothing for a delete either way.
    m_kind = Kind::remove;
    m_body = QJsonValue();
    return *this;
}

PostgrestBuilder &PostgrestBuilder::addFilter(const QString &column, const QString &opAndValue)
{
    // Always appends, even when the column is already present, so two filters on one column are
    // both sent and both must hold.
    m_query.emplaceBack(column, opAndValue);
    return *this;
}

// These values are not quoted: quoting is only needed inside in(...) and or(...). The patterns of
// like and ilike go out raw.
PostgrestBuilder &PostgrestBuilder::eq(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("eq.") + filterValueText(v)); }
PostgrestBuilder &PostgrestBuilder::neq(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("neq.") + filterValueText(v)); }
PostgrestBuilder &PostgrestBuilder::gt(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("gt.") + filterValueText(v)); }
PostgrestBuilder &PostgrestBuilder::gte(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("gte.") + filterValueText(v)); }
PostgrestBuilder &PostgrestBuilder::lt(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("lt.") + filterValueText(v)); }
PostgrestBuilder &PostgrestBuilder::lte(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("lte.") + filterValueText(v)); }
PostgrestBuilder &PostgrestBuilder::like(const QString &c, const QString &p) { return addFilter(c, QStringLiteral("like.") + p); }
PostgrestBuilder &PostgrestBuilder::ilike(const QString &c, const QString &p) { return addFilter(c, QStringLiteral("ilike.") + p); }
PostgrestBuilder &PostgrestBuilder::is(const QString &c, const QJsonValue &v) { return addFilter(c, QStringLiteral("is.") + filterValueText(v)); }

PostgrestBuilder &PostgrestBuilder::in(const QString &column, const QJsonArray &values)
{
    // Strings are quoted where they hold reserved characters, and other values are written as
    // filterValueText writes them: ["a,b", 3, null] gives in.("a,b",3,null).
    QStringList items;
    for (const QJsonValue &v : values)
        items.append(v.isString() ? quoteFilterValue(v.toString()) : filterValueText(v));
    return addFilter(column, QStringLiteral("in.(") + items.join(QLatin1Char(',')) + QLatin1Char(')'));
}

PostgrestBuilder &PostgrestBuilder::or_(const QString &filters, const QString &referencedTable)
{
    // On a referenced table the key becomes "<table>.or". Each call appends its own parameter.
    const QString key = referencedTable.isEmpty() ? QStringLiteral("or") : referencedTable + QStringLiteral(".or");
    return addFilter(key, QLatin1Char('(') + filters + QLatin1Char(')'));
}

PostgrestBuilder &PostgrestBuilder::not_(const QString &column, const QString &op, const QString &value)
{
    return addFilter(column, QStringLiteral("not.") + op + QLatin1Char('.') + value);
}

PostgrestBuilder &PostgrestBuilder::filter(const QString &column, const QString &op, const QString &value)
{
    return addFilter(column, op + QLatin1Char('.') + value);
}

PostgrestBuilder &PostgrestBuilder::match(const QJsonObject &query)
{
    for (auto it = query.begin(); it != query.end(); ++it)
        eq(it.key(), it.value());
    return *this;
}

static QString refKey(const QString &referencedTable, const char *name)
{
    // Prefixes a parameter name with the referenced table and a dot, so limit becomes
    // "items.limit" when a table is given.
    return referencedTable.isEmpty() ? QLatin1String(name) : referencedTable + QLatin1Char('.') + QLatin1String(name);
}

PostgrestBuilder &PostgrestBuilder::order(const QString &column, OrderOptions options)
{
    const QString key = refKey(options.referencedTable, "order");
    QString term = column + (options.ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
    if (options.nullsFirst)
        term += *options.nullsFirst ? QStringLiteral(".nullsfirst") : QStringLiteral(".nullslast");
    // Further order() calls on the same key extend the list instead of replacing it: order("a")
    // and then order("b", {.ascending=false, .nullsFirst=true}) give
    // order=a.asc,b.desc.nullsfirst.
    const QString existing = paramValue(m_query, key);
    setParam(m_query, key, existing.isEmpty() ? term : existing + QLatin1Char(',') + term);
    return *this;
}

PostgrestBuilder &PostgrestBuilder::limit(qint64 count, const QString &referencedTable)
{
    setParam(m_query, refKey(referencedTable, "limit"), QString::number(count));
    return *this;
}

PostgrestBuilder &PostgrestBuilder::offset(qint64 count, const QString &referencedTable)
{
    setParam(m_query, refKey(referencedTable, "offset"), QString::number(count));
    return *this;
}

PostgrestBuilder &PostgrestBuilder::range(qint64 from, qint64 to, const QString &referencedTable)
{
    // range(10, 19) sets offset=10 and limit=10.
    offset(from, referencedTable);
    return limit(to - from + 1, referencedTable);
}

PostgrestBuilder &PostgrestBuilder::single()
{
    // single() and maybeSingle() exclude each other, and the last call wins.
    m_single = true;
    m_maybeSingle = false;
    return *this;
}

PostgrestBuilder &PostgrestBuilder::maybeSingle()
{
    m_maybeSingle = true;
    m_single = false;
    return *this;
}

PostgrestBuilder &PostgrestBuilder::count(CountMethod method)
{
    // Each call appends another count= value, so calling it twice sends two of them.
    const char *name = method == CountMethod::exact ? "exact" : method == CountMethod::planned ? "planned" : "estimated";
    m_prefer.append(QStringLiteral("count=") + QLatin1String(name));
    return *this;
}

PostgrestBuilder &PostgrestBuilder::prefer(const QString &preference)
{
    m_prefer.append(preference);
    return *this;
}

QByteArray PostgrestBuilder::method() const
{
    switch (m_kind) {
    case Kind::read: return "GET";
    case Kind::insert:
    case Kind::upsert:
    // RPCs are always POSTed, whatever they do.
    case Kind::rpc: return "POST";
    case Kind::update: return "PATCH";
    case Kind::remove: return "DELETE";
    }
    return "GET";
}

QUrl PostgrestBuilder::url() const
{
    // The path and the query pairs are handed over in the order they were added.
    return m_context->endpoint(m_path, m_query);
}

QList<QPair<QByteArray, QByteArray>> PostgrestBuilder::requestHeaders() const
{
    QList<QPair<QByteArray, QByteArray>> headers;
    const bool isGet = m_kind == Kind::read;
    // Reads name the schema with Accept-Profile and all other kinds with Content-Profile, both
    // always "public".
    if (isGet)
        headers.emplaceBack("Accept-Profile", "public");
    else
        headers.emplaceBack("Content-Profile", "public");
    // Deletes and reads carry no body, so they get no Content-Type.
    if (!isGet && m_kind != Kind::remove)
        headers.emplaceBack("Content-Type", "application/json");
    // maybeSingle() on a read fetches a list and checks it here.
    if (m_single || (m_maybeSingle && !isGet))
        headers.emplaceBack("Accept", "application/vnd.pgrst.object+json");
    else
        headers.emplaceBack("Accept", "application/json");
    if (!m_prefer.isEmpty())
        headers.emplaceBack("Prefer", m_prefer.join(QLatin1Char(',')).toUtf8());
    return headers;
}

// For reads and deletes the body is empty. A body that is neither array nor object, such as an RPC
// without arguments, becomes "{}" through toObject().
QByteArray PostgrestBuilder::body() const
{
    if (m_kind == Kind::read || m_kind == Kind::remove)
        return {};
    if (m_body.isArray())
        return QJsonDocument(m_body.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(m_body.toObject()).toJson(QJsonDocument::Compact);
}

QCoro::Task<PostgrestResponse> PostgrestBuilder::execute() const
{
    // run() takes the builder by value, so the task owns its own copy and may outlive the builder
    // it came from.
    return run(*this);
}

static std::optional<qint64> countFromContentRange(const QByteArray &range)
{
    const int slash = range.lastIndexOf('/');
    if (slash < 0)
        return std::nullopt;
    bool ok = false;
    const qint64 total = range.mid(slash + 1).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(total) : std::nullopt;
}

QCoro::Task<PostgrestResponse> PostgrestBuilder::run(PostgrestBuilder b)
{
    http::Request req;
    req.method = b.method();
    req.url = b.url();
    req.body = b.body();
    http::Response resp;
    QString token;
    // At most two attempts: the loop continues only on the first 401 whose code is PGRST303 and
    // whose refresh succeeds.
    for (int attempt = 0;; ++attempt) {
        // The token is read again on each attempt, so the retry carries the refreshed one.
        token = co_await b.m_context->bearerToken();
        req.headers = b.m_context->headersWithBearer(token);
        req.headers.append(b.requestHeaders());
        try {
            resp = co_await http::HttpClient::instance().send(req);
        } catch (const http::HttpError &e) {
            // Transport failures surface as PostgrestError with status 0 and empty code, details
            // and hint.
            throw PostgrestError(e.message(), {}, {}, {}, 0);
        }
        if (resp.status == 401 && attempt == 0) {
            const PostgrestError err = PostgrestError::fromResponse(resp.status, resp.body);
            // The token expired between reading it and the server checking it.
            if (err.code() == QLatin1String("PGRST303") && co_await b.m_context->refreshExpiredSession())
                continue;
        }
        break;
    }
    // A session the server refuses for any other reason (signed out
    // elsewhere, ended by a stronger sign-in) is checked with the
    // authentication service, which ends it here when it is gone.
    if (resp.status == 401) {
        // This runs for a 401 that was not an expired token, or that failed again after the
        // refresh. It passes the token that was actually sent.
        QCoro::Task<bool> confirming = b.m_context->sessionRefused(token);
        co_await std::move(confirming);
    }

    PostgrestResponse out;
    out.status = resp.status;
    if (!resp.isSuccess()) {
        PostgrestError err = PostgrestError::fromResponse(resp.status, resp.body);
        // maybeSingle() on a write asks for an object, so the service refuses zero rows with
        // PGRST116. When the details mention "0 rows", the refusal becomes a 200 with null data.
        // Several rows still throw.
        if (b.m_maybeSingle && err.code() == QLatin1String("PGRST116") && err.details().contains(QLatin1String("0 rows"))) {
            out.status = 200;
            out.data = QJsonValue::Null;
            co_return out;
        }
        throw err;
    }
    out.count = countFromContentRange(resp.header("Content-Range"));
    // An empty body, as with return=minimal or a void RPC, gives null data.
    if (resp.body.trimmed().isEmpty()) {
        out.data = QJsonValue::Null;
    } else {
        // A bare scalar (scalar RPCs) is valid JSON too: parse it inside an array.
        QJsonParseError err{};
        // The brackets let a scalar answer parse: a body of 42 is read as [42], giving 42. The
        // size check rejects bodies such as "1,2" that would parse as several elements.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + resp.body + "]", &err);
        if (err.error != QJsonParseError::NoError || doc.array().size() != 1)
            throw PostgrestError(QStringLiteral("Unexpected answer from the REST service"), {}, {}, {}, resp.status);
        out.data = doc.array().at(0);
    }
    // On reads, maybeSingle() is applied here to the list the service returned. Zero rows give
    // null and one row gives that object. More than one throws the same PGRST116 with status 406
    // that the service uses.
    if (b.m_maybeSingle && b.m_kind == Kind::read && out.data.isArray()) {
        const QJsonArray rows = out.data.toArray();
        if (rows.size() > 1)
            throw PostgrestError(QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                                 QStringLiteral("PGRST116"),
                                 QStringLiteral("Results contain %1 rows, application/vnd.pgrst.object+json requires 1 row")
                                     .arg(rows.size()),
                                 {}, 406);
        out.data = rows.isEmpty() ? QJsonValue(QJsonValue::Null) : rows.at(0);
    }
    co_return out;
}

} // namespace velmora::backend
