#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// Tables and RPCs (/rest/v1): a query builder with the URL grammar of the
// REST service.
//
//   auto rows = co_await client.from("devices")
//                   .select("id, name")
//                   .eq("user_id", userId)
//                   .order("created_at", {.ascending = false, .nullsFirst = false})
//                   .execute();          // rows.data is a QJsonArray
//
// A builder is a small value: copy it freely; execute() may be awaited after
// the builder itself is gone. Rows stay QJsonObject under their wire names.
// Filter values are written as the REST service reads them: text as is,
// numbers as JSON numbers, booleans true/false, null "null"; values inside
// in(...) and or(...) are double-quoted when they hold , . : ( ) " \ or blanks,
// and everything is percent-encoded once in the query string.

#include "platform/core/error.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace velmora::backend {

class ClientContext;

// An error answer of the REST service, or a failed request (status 0 and
// code empty for transport failures).
class PostgrestError : public velmora::Error {
public:
    PostgrestError(QString message, QString code, QString details, QString hint, int status);

    const QString &code() const { return m_code; }
    const QString &details() const { return m_details; }
    const QString &hint() const { return m_hint; }
    int status() const { return m_status; }

    // Builds the error from an error answer ({code,message,details,hint}).
    static PostgrestError fromResponse(int status, const QByteArray &body);

private:
    QString m_code;
    QString m_details;
    QString m_hint;
    int m_status;
};

struct PostgrestResponse {
    int status = 0;
    // Array for lists; object for single()/maybeSingle() and object RPCs;
    // a bare value for scalar RPCs; null for empty answers (return=minimal,
    // void RPCs, maybeSingle() without a row).
    QJsonValue data;
    // With count(): the total from Content-Range.
    std::optional<qint64> count;

    QJsonArray rows() const { return data.toArray(); }
    QJsonObject row() const { return data.toObject(); }
};

enum class CountMethod { exact, planned, estimated };

struct OrderOptions {
    bool ascending = true;
    // nullopt leaves the service's default (nulls last ascending, first descending).
    std::optional<bool> nullsFirst;
    QString referencedTable;
};

// Quotes one value for use inside in.(...) or or=(...): reserved characters
// (, . : ( ) " \ and blanks) make it double-quoted, with " and \ escaped.
QString quoteFilterValue(const QString &value);
// The text of a filter value (see the header comment).
QString filterValueText(const QJsonValue &value);

class PostgrestBuilder {
public:
    PostgrestBuilder(std::shared_ptr<ClientContext> context, QString table);

    // ---- the kind of request
    // A read; after insert/update/upsert/delete it asks for the written rows
    // back (return=representation) shaped by `columns`.
    PostgrestBuilder &select(const QString &columns = QStringLiteral("*"));
    PostgrestBuilder &insert(const QJsonValue &rows, bool defaultToNull = true);
    PostgrestBuilder &upsert(const QJsonValue &rows, const QString &onConflict = {}, bool ignoreDuplicates = false,
                             bool defaultToNull = true);
    PostgrestBuilder &update(const QJsonObject &values);
    PostgrestBuilder &delete_();

    // ---- filters (each one more AND-ed condition)
    PostgrestBuilder &eq(const QString &column, const QJsonValue &value);
    PostgrestBuilder &neq(const QString &column, const QJsonValue &value);
    PostgrestBuilder &gt(const QString &column, const QJsonValue &value);
    PostgrestBuilder &gte(const QString &column, const QJsonValue &value);
    PostgrestBuilder &lt(const QString &column, const QJsonValue &value);
    PostgrestBuilder &lte(const QString &column, const QJsonValue &value);
    PostgrestBuilder &like(const QString &column, const QString &pattern);
    PostgrestBuilder &ilike(const QString &column, const QString &pattern);
    // value: null, true or false (written is.null / is.true / is.false).
    PostgrestBuilder &is(const QString &column, const QJsonValue &value);
    PostgrestBuilder &in(const QString &column, const QJsonArray &values);
    // `filters` in the service's own syntax, e.g. "status.eq.done,id.gt.5";
    // several or_() calls are AND-ed (one `or` parameter each).
    PostgrestBuilder &or_(const QString &filters, const QString &referencedTable = {});
    // column=not.<op>.<value>; `value` is used as is (already in the
    // operator's syntax, e.g. "(1,2)" for in).
    PostgrestBuilder &not_(const QString &column, const QString &op, const QString &value);
    // column=<op>.<value>, value used as is.
    PostgrestBuilder &filter(const QString &column, const QString &op, const QString &value);
    // eq for every key of `query`.
    PostgrestBuilder &match(const QJsonObject &query);

    // ---- shaping the answer
    PostgrestBuilder &order(const QString &column, OrderOptions options = {});
    PostgrestBuilder &limit(qint64 count, const QString &referencedTable = {});
    PostgrestBuilder &offset(qint64 count, const QString &referencedTable = {});
    // Rows from..to inclusive (offset=from, limit=to-from+1).
    PostgrestBuilder &range(qint64 from, qint64 to, const QString &referencedTable = {});
    // Exactly one row as an object; 0 or several rows fail with PGRST116.
    PostgrestBuilder &single();
    // At most one row: an object, or null when none; several fail (PGRST116).
    PostgrestBuilder &maybeSingle();
    PostgrestBuilder &count(CountMethod method = CountMethod::exact);
    // Adds one Prefer value (e.g. "missing=default").
    PostgrestBuilder &prefer(const QString &preference);

    // ---- sending
    // Throws PostgrestError. A 401 "JWT expired" (PGRST303) refreshes the
    // session once and repeats the request.
    QCoro::Task<PostgrestResponse> execute() const;

    // What execute() would send (for inspection and logging without values).
    QByteArray method() const;
    QUrl url() const;
    QList<QPair<QByteArray, QByteArray>> requestHeaders() const;
    QByteArray body() const;

private:
    friend class SupabaseClient;
    enum class Kind { read, insert, upsert, update, remove, rpc };
    PostgrestBuilder &addFilter(const QString &column, const QString &opAndValue);
    static QCoro::Task<PostgrestResponse> run(PostgrestBuilder builder);

    std::shared_ptr<ClientContext> m_context;
    QString m_path;   // "/rest/v1/<table>" or "/rest/v1/rpc/<fn>"
    Kind m_kind = Kind::read;
    QList<QPair<QString, QString>> m_query;
    QStringList m_prefer;
    QJsonValue m_body;
    bool m_hasSelect = false;
    bool m_single = false;
    bool m_maybeSingle = false;
};

} // namespace velmora::backend
