#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// Intake of content that another application shares with this one, read from
// the host over the channel "com.velmora.share_intent". The host of this
// program registers no handler for that channel, so every call fails and is
// read as "no shared content".
//
// A shared content is a `SharedContent` map: `text` (string or null),
// `files` (list of path strings or null), `app` (string), `fromShareSheet`
// (true).
class ShareIntentService : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kChannel = "com.velmora.share_intent";

    static ShareIntentService &instance();

    // Set when shared content has been received; cleared by the
    // authentication gate when the signed-in state ends.
    bool shareInProgress = false;
    // While set, received content stays pending instead of being routed;
    // cleared by the authentication gate and the dashboard when they take over.
    bool deferNavigation = true;
    // Set by the quick-share screen while it is open: further content goes
    // to it through shareDataStream and no second screen is opened.
    bool quickShareScreenActive = false;
    // The last content received and not yet routed.
    std::optional<QVariantMap> pendingShareData;

    // True when content is pending, else the channel's answer to
    // "hasShareData" (no answer, or any failure: false). Never throws.
    QCoro::Task<bool> wasLaunchedWithShareIntent();

    // Reads the shared content (else takes the pending one), keeps it pending,
    // sets shareInProgress and announces it on shareDataStream; then, while a
    // quick-share screen is open, forgets it (the screen took it from the
    // stream); else, unless navigation is deferred, pushes "/quick-share" with the content through
    // `navigator` (a ui::Navigator), else through the navigator that holds
    // `context` (a view), by way of the app shell. Never throws.
    QCoro::Task<void> handleShareIntent(QObject *context = nullptr, QObject *navigator = nullptr);

    // Ask the host to hide the application and to drop its shared content.
    // The host of this program has no handler for the channel, so neither
    // has an effect here; failures are ignored.
    QCoro::Task<void> minimizeApp();
    QCoro::Task<void> clearShareIntent();

    // Reads the content from the channel: nothing when the channel has none
    // or fails.
    QCoro::Task<std::optional<QVariantMap>> getSharedData();

signals:
    // The broadcast stream of SharedContent maps.
    void shareDataStream(const QVariantMap &content);

private:
    ShareIntentService() = default;
};

} // namespace velmora::app
