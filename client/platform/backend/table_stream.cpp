/*
 * Keeps an in-memory copy of the rows of one table that match one filter, and keeps it current
 * over a realtime channel. start() joins the channel and registers two callbacks: each successful
 * join runs reload(), which reads the whole matching set and replaces m_rows, and each change
 * event runs apply(), which folds one insert, update or delete into m_rows by primary key. Both
 * paths end in sortAndEmit(). m_reloads numbers the reads so that only the latest one lands, and
 * QPointer guards keep callbacks and reads from touching a destroyed stream.
 */
#include "platform/backend/table_stream.h"

#include "platform/backend/realtime.h"
#include "platform/backend/supabase_client.h"

#include <QJsonArray>

#include <algorithm>
#include <exception>

namespace velmora::backend {

TableStream::TableStream(SupabaseClient &client, TableStreamSpec spec, QObject *parent)
    : QObject(parent), m_client(client), m_spec(std::move(spec))
{
}

TableStream::~TableStream()
{
    // m_channel is a QPointer, so this leaves the channel only if start() made one and it still
    // exists.
    if (m_channel)
        m_client.realtime().removeChannel(m_channel);
}

void TableStream::start()
{
    // A second start() while the channel exists does nothing.
    if (m_channel)
        return;
    // For example, column "ticket_id" and value "42" give the filter "ticket_id=eq.42" and the
    // channel name "support_ticket_replies:42".
    const QString filter = m_spec.column + QStringLiteral("=eq.") + m_spec.value;
    m_channel = m_client.realtime().channel(m_spec.table + QLatin1Char(':') + m_spec.value);
    QPointer<TableStream> self(this);
    m_channel->onPostgresChanges({QStringLiteral("*"), QStringLiteral("public"), m_spec.table, filter}, [self](const PostgresChange &change) {
        if (self)
            self->apply(change.eventType, change.newRecord, change.oldRecord);
    });
    m_channel->subscribe([self](RealtimeSubscribeStatus status, const QString &error) {
        if (!self)
            return;
        // A plain close without an error stays silent. Any other status is reported with its error
        // text, or with the status name when the text is empty.
        if (status == RealtimeSubscribeStatus::subscribed)
            self->reload();   // also after a rejoin: changes missed meanwhile come in whole
        else if (status != RealtimeSubscribeStatus::closed || !error.isEmpty())
            emit self->failed(error.isEmpty() ? realtimeSubscribeStatusName(status) : error);
    });
}

void TableStream::reload()
{
    // Each reload takes a new generation. If two joins start reads 1 and 2 and read 1 finishes
    // last, read 1 is dropped at the check below.
    const quint64 generation = ++m_reloads;
    // The coroutine takes self and generation by value, so both live in its frame. The returned
    // task is not kept.
    [](QPointer<TableStream> self, quint64 generation) -> QCoro::Task<void> {
        QList<QJsonObject> rows;
        QString failure;
        try {
            // Up to the first co_await this runs synchronously inside reload(), so self is still
            // this here.
            PostgrestBuilder query = self->m_client.from(self->m_spec.table);
            query.select(QStringLiteral("*")).eq(self->m_spec.column, self->m_spec.value);
            auto reading = query.execute();
            const PostgrestResponse answer = co_await reading;
            for (const auto &row : answer.rows())
                rows.append(row.toObject());
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        // This is checked after the await, because the stream may be gone or a newer reload may
        // have started meanwhile.
        if (!self || generation != self->m_reloads)
            co_return;
        if (!failure.isEmpty()) {
            emit self->failed(failure);
            co_return;
        }
        // The read replaces m_rows whole, including any rows apply() added before it finished.
        // Setting m_loaded lets later changes emit.
        self->m_rows = rows;
        self->m_loaded = true;
        self->sortAndEmit();
    }(QPointer<TableStream>(this), generation);
}

void TableStream::apply(const QString &type, const QJsonObject &newRow, const QJsonObject &oldRow)
{
    const QString &key = m_spec.primaryKey;
    // A DELETE takes the key from the old record; every other event takes it from the new one.
    const QJsonValue id = type == QLatin1String("DELETE") ? oldRow.value(key) : newRow.value(key);
    const auto same = [&](const QJsonObject &row) { return row.value(key) == id; };
    // Every row with that key is removed first, so an update replaces its row and a repeated
    // insert adds no duplicate. The row then sits at the end until sorted.
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(), same), m_rows.end());
    if (type != QLatin1String("DELETE"))
        m_rows.append(newRow);
    // Changes that come before the first read completes are stored but not emitted.
    if (m_loaded)
        sortAndEmit();
}

void TableStream::sortAndEmit()
{
    if (!m_spec.orderColumn.isEmpty()) {
        const QString &column = m_spec.orderColumn;
        std::stable_sort(m_rows.begin(), m_rows.end(), [&](const QJsonObject &a, const QJsonObject &b) {
            // QJsonValue::toString() gives an empty string for non-string values, so numbers sort
            // as empty text. stable_sort keeps rows with equal keys in their current order.
            return a.value(column).toString() < b.value(column).toString();
        });
    }
    emit rowsChanged(m_rows);
}

} // namespace velmora::backend
