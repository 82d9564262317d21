/*
 * Turns the payload of a clicked system notification into a TransactionView and hands it to
 * whoever listens on quickOpenStream. A payload is either JSON or colon-separated fields;
 * parseTransferPayload makes a map of both, and convertToTransactionFormat reads that map into the
 * view. handleNotificationClick handles ordinary clicks and keeps the view in pendingNotification
 * until a click context exists. Quick-open clicks go through handleQuickOpen, which first brings
 * the window forward. showPendingNotification records the context and replays the stored view.
 */
#include "app/services/notification_click_service.h"

#include "app/notifications/clock_wait.h"
#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "app/shell/app_shell.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QRegularExpression>

namespace velmora::app {

Q_LOGGING_CATEGORY(lcClicks, "velmora.notifications.click")

namespace {

// A read key: absent or null is none; a text is the text; anything else
// makes the payload unreadable.
std::optional<QString> optionalText(const QJsonObject &map, const char *key)
{
    const QJsonValue v = map.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw velmora::Error(QStringLiteral("%1 is not a text").arg(QLatin1String(key)));
    // Shown as the notification showed it: without control and direction
    // characters.
    return bidi::withoutControls(v.toString(), bidi::LineBreaks::Kept);
}

// Any kind other than the four known ones, an empty one included, reads as "Transfer".
QString typeOfKind(const QString &kind)
{
    if (kind == QStringLiteral("text"))
        return QStringLiteral("Text Message");
    if (kind == QStringLiteral("image"))
        return QStringLiteral("Image Transfer");
    if (kind == QStringLiteral("file"))
        return QStringLiteral("File Transfer");
    if (kind == QStringLiteral("link"))
        return QStringLiteral("Link Transfer");
    return QStringLiteral("Transfer");
}

} // namespace

NotificationClickService &NotificationClickService::instance()
{
    static NotificationClickService *service = new NotificationClickService;
    return *service;
}

std::optional<QJsonObject> NotificationClickService::parseTransferPayload(const QString &payload)
{
    // A payload starting with a brace or bracket is read only as JSON; an array or broken JSON
    // gives none and does not fall back to the colon form.
    if (payload.startsWith(QLatin1Char('{')) || payload.startsWith(QLatin1Char('['))) {
        const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
        if (!doc.isObject())
            return std::nullopt;
        return doc.object();
    }
    // "t:abc:text:hello" gives transferId abc, kind text, textPayload hello and a null fileName.
    // The first field is ignored, and the sender is always "Someone".
    const QStringList fields = payload.split(QLatin1Char(':'));
    if (fields.size() < 3)
        return std::nullopt;
    QJsonObject map;
    map.insert(QStringLiteral("transferId"), fields[1]);
    map.insert(QStringLiteral("kind"), fields[2]);
    map.insert(QStringLiteral("textPayload"), fields.size() > 3 ? QJsonValue(fields[3]) : QJsonValue(QJsonValue::Null));
    map.insert(QStringLiteral("fileName"), fields.size() > 4 ? QJsonValue(fields[4]) : QJsonValue(QJsonValue::Null));
    map.insert(QStringLiteral("senderName"), QStringLiteral("Someone"));
    return map;
}

std::optional<QString> NotificationClickService::calculateSize(const QString &textPayload, const QString &fileName)
{
    // fileName is accepted but not used.
    Q_UNUSED(fileName);
    // Counts QString units: "hello" gives "5 characters".
    if (!textPayload.isEmpty())
        return QStringLiteral("%1 characters").arg(textPayload.size());
    // The payload carries no size: unknown stays unknown.
    return std::nullopt;
}

TransactionView NotificationClickService::convertToTransactionFormat(const QJsonObject &map)
{
    // A non-text value under any of these keys throws from optionalText; the callers catch it and
    // drop the click.
    const auto transferId = optionalText(map, "transferId");
    const auto kind = optionalText(map, "kind");
    const auto textPayload = optionalText(map, "textPayload");
    const auto fileName = optionalText(map, "fileName");
    const auto senderName = optionalText(map, "senderName");
    const QString sender = senderName.value_or(QStringLiteral("Someone"));
    const QString text = textPayload.value_or(QString());

    QStringList lines;
    if (kind && *kind == QStringLiteral("text")) {
        if (!text.isEmpty())
            lines << text;
    } else {
        // Static, so the pattern is compiled once. Names split on '|', ',' or newlines, so "a.pdf
        // | b.png" gives two lines.
        static const QRegularExpression separators(QStringLiteral("[|,\\n]+"));
        for (const QString &part : fileName.value_or(QString()).split(separators)) {
            const QString trimmed = part.trimmed();
            if (!trimmed.isEmpty())
                lines << trimmed;
        }
        // An absent or empty fileName shows "1 file"; a name made only of separators leaves no
        // lines at all.
        if (!fileName || fileName->isEmpty())
            lines = QStringList{QStringLiteral("1 file")};
    }

    // Date and time are those of the click, not of the transfer. The date is day/month/year with
    // day and month padded, so 5 becomes 05.
    const QDateTime now = QDateTime::currentDateTime();
    TransactionView entry;
    entry.id = transferId.value_or(QStringLiteral("unknown"));
    entry.status = QStringLiteral("Completed");
    entry.type = typeOfKind(kind.value_or(QString()));
    entry.date = QStringLiteral("%1/%2/%3")
                     .arg(now.date().day(), 2, 10, QLatin1Char('0'))
                     .arg(now.date().month(), 2, 10, QLatin1Char('0'))
                     .arg(now.date().year());
    entry.time = now.toString(QStringLiteral("HH:mm"));
    entry.size = calculateSize(text, fileName.value_or(QString()));
    // Only the presence of originDeviceId picks the prefix; its value is not read.
    entry.display_info = (map.contains(QStringLiteral("originDeviceId")) ? QStringLiteral("From: ") : QStringLiteral("To: ")) + sender;
    entry.kind = kind.value_or(QStringLiteral("transfer"));
    entry.text_payload = text;
    entry.file_name = fileName;
    entry.content_lines = lines;
    entry.is_text = kind && *kind == QStringLiteral("text");
    entry.created_at = now.toString(Qt::ISODateWithMs);
    return entry;
}

void NotificationClickService::deliver(const TransactionView &entry)
{
    // Stored first, so a view that no slot received stays for showPendingNotification.
    pendingNotification = entry;
    // Checked before emitting, since emit gives no sign of whether anyone heard it.
    const bool heard = isSignalConnected(QMetaMethod::fromSignal(&NotificationClickService::quickOpenStream));
    emit quickOpenStream(entry);
    // Delivered to a listener: it must not open a second time later.
    if (heard)
        pendingNotification.reset();
}

void NotificationClickService::handleNotificationClick(const QString &payload)
{
    if (payload.startsWith(QLatin1Char('{')) || payload.startsWith(QLatin1Char('['))) {
        const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
        if (doc.isObject()) {
            const QJsonObject o = doc.object();
            const QJsonValue action = o.value(QStringLiteral("action"));
            const QJsonValue quickOpen = o.value(QStringLiteral("quick_open"));
            // A copy-text action is ignored here.
            if (action.isString() && action.toString() == QStringLiteral("copy_text"))
                return;
            if (quickOpen.isBool() && quickOpen.toBool()) {
                // Started and left running: the payload is moved into the coroutine frame, and any
                // error from handleQuickOpen is swallowed so it cannot escape a task that nobody
                // awaits.
                [](QString p) -> QCoro::Task<void> {
                    try {
                        auto opening = NotificationClickService::instance().handleQuickOpen(std::move(p));
                        co_await opening;
                    } catch (...) {
                    }
                }(payload);
                return;
            }
        }
    }
    // Everything that is not a quick open, copy action included, is read the ordinary way.
    // Unreadable payloads and maps with non-text fields are dropped without a trace.
    const auto parsed = parseTransferPayload(payload);
    if (!parsed)
        return;
    TransactionView entry;
    try {
        entry = convertToTransactionFormat(*parsed);
    } catch (const std::exception &) {
        return;
    }
    pendingNotification = entry;
    // Without a context, the view waits in pendingNotification until showPendingNotification
    // supplies one.
    if (clickContext) {
        deliver(entry);
        // The legacy path clears with a context even without a listener.
        pendingNotification.reset();
    }
}

QCoro::Task<void> NotificationClickService::handleQuickOpen(QString payload)
{
    const auto parsed = parseTransferPayload(payload);
    if (!parsed)
        co_return;
    // A failure to raise the window, or of the pause, is only logged, and the entry is still
    // delivered.
    try {
        auto showing = AppShell::bringToFront();
        co_await showing;
        // A pause on the service's clock between the window coming forward and the entry being
        // sent.
        auto pause = waitFor(clock(), 300);
        co_await pause;
    } catch (const std::exception &e) {
        qCInfo(lcClicks) << "window not brought forward:" << e.what();
    }
    TransactionView entry;
    try {
        entry = convertToTransactionFormat(*parsed);
    } catch (const std::exception &) {
        co_return;
    }
    deliver(entry);
}

void NotificationClickService::showPendingNotification(QObject *context)
{
    if (!pendingNotification)
        return;
    // Kept, so later clicks through handleNotificationClick deliver at once.
    clickContext = context;
    showStoredNotification();
}

void NotificationClickService::showStoredNotification()
{
    if (!pendingNotification)
        return;
    const TransactionView entry = *pendingNotification;
    // Cleared before emitting, so a listener that asks again finds nothing to replay.
    pendingNotification.reset();
    emit quickOpenStream(entry);
}

} // namespace velmora::app
