#pragma once

// What a click on a transfer notification opens. The click handler
// (NotificationServiceDesktop::handleNotificationResponse) hands the
// notification's payload text here; the service brings the main window
// forward and turns the payload into a small history entry (a
// `TransactionView`), which goes out on quickOpenStream. The dashboard
// listens there and opens the transfer's details.
//
// An entry is also kept as the pending entry until a listener has received
// it: a click while no dashboard listens waits, and the first dashboard that
// calls showPendingNotification gets it once.

#include "app/services/transfer_records.h"
#include "platform/core/clock.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora::app {

class NotificationClickService : public QObject {
    Q_OBJECT

public:
    static NotificationClickService &instance();

    // Tests: the clock of the 300 ms pause after the window is shown.
    void setClock(Clock *clock) { m_clock = clock; }

    // The view context: set by the application view once its first frame is
    // drawn and by showPendingNotification. With a context, a legacy click
    // emits its entry at once.
    QPointer<QObject> clickContext;

    // The entry of the last click that no listener has received yet.
    std::optional<TransactionView> pendingNotification;

    // The legacy click path: JSON payloads with "quick_open" start a quick
    // open; colon-form payloads ("x:<id>:<kind>[:<text>[:<file>]]") become an
    // entry without bringing the window forward. Returns at once.
    void handleNotificationClick(const QString &payload);

    // Shows, restores and focuses the main window, then emits the payload's
    // entry. Completes when emitted, or early when the payload reads as
    // nothing.
    QCoro::Task<void> handleQuickOpen(QString payload);

    // Emits the pending entry, if any, recording `context`.
    void showPendingNotification(QObject *context);

    // A JSON object payload as a map, or the colon form read into one.
    static std::optional<QJsonObject> parseTransferPayload(const QString &payload);
    // The entry for a parsed payload. Throws velmora::Error when a read key
    // holds something other than a text.
    static TransactionView convertToTransactionFormat(const QJsonObject &map);
    // "<n> characters" for a text; none (unknown) otherwise: the payload
    // carries no file size.
    static std::optional<QString> calculateSize(const QString &textPayload, const QString &fileName);

signals:
    // Broadcast stream of entries to open.
    void quickOpenStream(const velmora::app::TransactionView &entry);
    // Broadcast stream of texts to copy (no operation emits on it; the copy
    // action writes the clipboard itself).
    void copyTextStream(const QString &text);

private:
    NotificationClickService() = default;
    Clock &clock() const { return m_clock ? *m_clock : Clock::system(); }
    // Emits `entry`; it stays pending unless somebody received it.
    void deliver(const TransactionView &entry);
    void showStoredNotification();

    Clock *m_clock = nullptr;
};

} // namespace velmora::app
