/*
 * Reacts to window events. Closing only hides the window. Gaining focus re-registers the hot keys
 * and, if the app was launched with a share intent, hands it to the published app navigator,
 * waiting one kNavigatorRetryMs pause when the navigator is not yet set.
 */
#include "app/ui/shell/window_handler.h"

#include "app/services/global_shortcut_service.h"
#include "app/services/share_intent_service.h"
#include "platform/ui/navigator.h"
#include "app/ui/velmora_app.h"

#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace velmora::app {

QCoro::Task<void> WindowHandler::onWindowClose()
{
    try {
        co_await window::WindowManager::instance().hide();
    } catch (...) {
    }
}

QCoro::Task<void> WindowHandler::onWindowFocus()
{
    try {
        co_await GlobalShortcutService::instance().reRegisterIfNeeded();
    } catch (...) {
        // A failed hot-key re-registration skips share handling for this focus event.
        co_return;
    }
    try {
        auto &share = ShareIntentService::instance();
        if (!co_await share.wasLaunchedWithShareIntent())
            co_return;
        QPointer<ui::Navigator> navigator = appNavigatorKey;
        // The navigator gets a single wait. If it is still unset afterwards, the share intent is
        // left unhandled.
        if (!navigator) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(kNavigatorRetryMs);
            co_await timer;
            navigator = appNavigatorKey;
        }
        if (!navigator)
            co_return;
        co_await share.handleShareIntent(nullptr, navigator.data());
    } catch (...) {
    }
}

} // namespace velmora::app
