// The send page's upload modal: while a file uploads, and finished (the
// transfer created: every file done, nothing of a running upload left).
// The quick-share screen with a device chosen, idle and while its send
// runs, and the registration screen's continue button while it registers.

#include "screens.h"

#include "app/ui/screens/device_setup_screen.h"
#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/navigator.h"

#include <QPointer>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

QPointer<velmora::dialogs::ModalDialog> &openModal()
{
    static QPointer<velmora::dialogs::ModalDialog> modal;
    return modal;
}

void showModal(ShotContext &c, bool finished)
{
    if (openModal())
        openModal()->close();
    auto *view = new UploadModalView;
    UploadModalSnapshot s;
    s.fileNames = {QStringLiteral("quarterly report.pdf"), QStringLiteral("holiday video.mp4"), QStringLiteral("notes.txt")};
    s.totalFileCount = 3;
    s.targetCount = 2;
    s.currentFileNumber = finished ? 3 : 2;
    s.progress = finished ? 1.0 : 0.42;
    s.speed = finished ? 0 : 2.04;
    s.complete = finished;
    s.statusText = QStringLiteral("Uploading file %1 of 3\u2026").arg(s.currentFileNumber);
    openModal() = velmora::dialogs::ModalDialog::open(c.window, view, {.barrierDismissible = false});
    view->refresh(s);
    c.settle(400);
}

// The quick-share screen holding a text, the first device that is not this
// computer chosen; its send button busy when asked (the look only: nothing
// is sent).
void quickShare(ShotContext &c, bool busy)
{
    auto *screen = new QuickShareScreen(QStringLiteral("Slides for tomorrow"), std::nullopt, std::nullopt);
    c.navigator->pushReplacement(screen, QStringLiteral("/quick-share"));
    QuickShareScreenState *state = screen->state();
    c.waitFor([state] { return !state->isLoading(); }, 8000);
    for (QuickShareDeviceItem *item : state->deviceItems())
        if (!item->isCurrent()) {
            emit item->tapped();
            break;
        }
    c.settle(700);
    if (auto *button = qobject_cast<velmora::ui::BusyButton *>(state->sendButton()); button && busy) {
        button->setBusy(true);
        c.settle(300);
    }
}

} // namespace

VELMORA_SHOT("quick_share_chosen", ShotNeeds::SignedIn, [](ShotContext &c) { quickShare(c, false); });
VELMORA_SHOT("quick_share_sending", ShotNeeds::SignedIn, [](ShotContext &c) { quickShare(c, true); });
VELMORA_SHOT("device_setup_registering", ShotNeeds::SignedIn, [](ShotContext &c) {
    auto *screen = new DeviceSetupScreen;
    c.navigator->pushReplacement(screen, QStringLiteral("/device-setup"));
    c.settle(700);
    if (auto *button = qobject_cast<velmora::ui::BusyButton *>(screen->continueButton()))
        button->setBusy(true);
    c.settle(300);
});

VELMORA_SHOT("send_modal_uploading", ShotNeeds::Nothing, [](ShotContext &c) { showModal(c, false); });
VELMORA_SHOT("send_modal_finished", ShotNeeds::Nothing, [](ShotContext &c) { showModal(c, true); });
VELMORA_SHOT("send_modal_zz_reset", ShotNeeds::Nothing, [](ShotContext &c) {
    if (openModal())
        openModal()->close();
    c.settle(100);
});
