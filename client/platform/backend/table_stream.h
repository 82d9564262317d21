#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// A live view of the rows of one table that match one `column=eq.value`
// filter, over a realtime channel of its own: the whole current row set
// first (read once the channel is joined, so no change falls between), then
// the set again after every insert, update or delete the channel delivers.
//
//   auto *stream = new TableStream(client, {"support_ticket_replies", "id", "ticket_id", id, "created_at"}, this);
//   connect(stream, &TableStream::rowsChanged, this, [](const QList<QJsonObject> &rows) { ... });
//   stream->start();
//   ...
//   delete stream;   // leaves the channel
//
// Rows are ordered by `orderColumn` (text order, ascending) on every
// delivery. Deliveries reach only rows the signed-in user may read.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

namespace velmora::backend {

class RealtimeChannel;
class SupabaseClient;

struct TableStreamSpec {
    QString table;
    QString primaryKey = QStringLiteral("id");
    QString column;        // the filter column
    QString value;         // rows where column = value
    QString orderColumn;   // ascending; empty: as the backend answers
};

class TableStream : public QObject {
    Q_OBJECT
public:
    TableStream(SupabaseClient &client, TableStreamSpec spec, QObject *parent = nullptr);
    ~TableStream() override;

    // Joins the channel; the first delivery follows the join.
    void start();
    const QList<QJsonObject> &rows() const { return m_rows; }
    bool loaded() const { return m_loaded; }

signals:
    void rowsChanged(const QList<QJsonObject> &rows);
    // The channel or the initial read failed; deliveries may still follow
    // when the channel rejoins.
    void failed(const QString &message);

private:
    void reload();
    void apply(const QString &type, const QJsonObject &newRow, const QJsonObject &oldRow);
    void sortAndEmit();

    SupabaseClient &m_client;
    TableStreamSpec m_spec;
    QPointer<RealtimeChannel> m_channel;
    QList<QJsonObject> m_rows;
    bool m_loaded = false;
    quint64 m_reloads = 0;
};

} // namespace velmora::backend
