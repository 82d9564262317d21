/*
 * Reads content that other applications share, over a host method channel, and passes it on.
 * handleShareIntent is the entry point. It reads fresh content through getSharedData, falls back
 * to the pending content, and announces the result on shareDataStream. It then routes to the
 * quick-share page, unless a quick-share screen is open or navigation is deferred. The public
 * flags and the pending content are shared state that other parts of the application change
 * between calls. A failing channel call reads as no content.
 */
#include "app/services/share_intent_service.h"

#include "app/shell/app_shell.h"

#include "platform/engine/method_channel.h"

#include <exception>

namespace velmora::app {

ShareIntentService &ShareIntentService::instance()
{
    // Created on first use and never deleted.
    static ShareIntentService *service = new ShareIntentService;
    return *service;
}

QCoro::Task<bool> ShareIntentService::wasLaunchedWithShareIntent()
{
    if (pendingShareData)
        co_return true;
    try {
        const QVariant answer = co_await engine::MethodChannel(QString::fromLatin1(kChannel))
                                    .invokeMethod(QStringLiteral("hasShareData"));
        // Only a boolean true counts; a string "true" or a number reads as false.
        co_return answer.typeId() == QMetaType::Bool && answer.toBool();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<std::optional<QVariantMap>> ShareIntentService::getSharedData()
{
    const engine::MethodChannel channel(QString::fromLatin1(kChannel));
    try {
        const QVariant has = co_await channel.invokeMethod(QStringLiteral("hasShareData"));
        // Asks first, so no part is read when the host reports nothing.
        if (has.typeId() != QMetaType::Bool || !has.toBool())
            co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }

    QVariant text;
    try {
        const QVariant answer = co_await channel.invokeMethod(QStringLiteral("getSharedText"));
        // Each part is read on its own: a failing or wrongly typed part stays null, and the other
        // parts still count.
        if (answer.typeId() == QMetaType::QString)
            text = answer;
    } catch (...) {
    }

    QVariant files;
    try {
        const QVariant answer = co_await channel.invokeMethod(QStringLiteral("getSharedFiles"));
        // A plain string is refused even though it converts to a list, and a single non-string
        // item discards the whole list.
        if (answer.canConvert<QVariantList>() && answer.typeId() != QMetaType::QString) {
            QStringList paths;
            bool allText = true;
            for (const QVariant &item : answer.toList()) {
                if (item.typeId() != QMetaType::QString) {
                    allText = false;
                    break;
                }
                paths << item.toString();
            }
            if (allText)
                files = paths;
        }
    } catch (...) {
    }

    QVariant app;
    try {
        const QVariant answer = co_await channel.invokeMethod(QStringLiteral("getSourceApp"));
        if (answer.typeId() == QMetaType::QString)
            app = answer;
    } catch (...) {
    }

    // Content needs text or at least one file path; a source application alone is not enough.
    if (text.isNull() && files.toStringList().isEmpty())
        co_return std::nullopt;
    QVariantMap content;
    content.insert(QStringLiteral("text"), text);
    content.insert(QStringLiteral("files"), files);
    content.insert(QStringLiteral("app"), app.isNull() ? QStringLiteral("macOS App") : app.toString());
    content.insert(QStringLiteral("fromShareSheet"), true);
    co_return content;
}

QCoro::Task<void> ShareIntentService::handleShareIntent(QObject *contextObject, QObject *navigatorObject)
{
    // Held weakly: either may go while the channel is read.
    const QPointer<QObject> context(contextObject);
    const QPointer<QObject> navigator(navigatorObject);
    try {
        std::optional<QVariantMap> content = co_await getSharedData();
        // Fresh channel content wins, and it replaces any pending content below.
        if (!content)
            content = pendingShareData;
        if (!content)
            co_return;
        // Kept pending before it is announced, so it survives when routing is deferred or fails.
        pendingShareData = content;
        shareInProgress = true;
        emit shareDataStream(*content);
        if (quickShareScreenActive) {
            // The open screen takes the content from the stream, so nothing is left pending.
            pendingShareData.reset();
            co_return;
        }
        if (deferNavigation)
            co_return;

        // The pending content is cleared only after a successful push; otherwise a later call
        // picks it up again through the fallback above.
        const bool routed = AppShell::pushNamed(QStringLiteral("/quick-share"), *content, navigator, context);
        if (routed)
            pendingShareData.reset();
    } catch (...) {
        // Shared content is optional; a failure reads as none.
    }
}

QCoro::Task<void> ShareIntentService::minimizeApp()
{
    try {
        auto call = engine::MethodChannel(QString::fromLatin1(kChannel)).invokeMethod(QStringLiteral("minimizeApp"));
        co_await call;
    } catch (...) {
    }
}

QCoro::Task<void> ShareIntentService::clearShareIntent()
{
    try {
        auto call = engine::MethodChannel(QString::fromLatin1(kChannel)).invokeMethod(QStringLiteral("clearShareData"));
        co_await call;
    } catch (...) {
    }
}

} // namespace velmora::app
