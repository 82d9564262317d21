// The send page's upload modal: while a file uploads, and finished (the
// transfer created: every file done, nothing of a running upload left).

#include "screens.h"

#include "app/ui/screens/send/send_widgets.h"
#include "platform/dialogs/modal_dialog.h"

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

} // namespace

VELMORA_SHOT("send_modal_uploading", ShotNeeds::Nothing, [](ShotContext &c) { showModal(c, false); });
VELMORA_SHOT("send_modal_finished", ShotNeeds::Nothing, [](ShotContext &c) { showModal(c, true); });
VELMORA_SHOT("send_modal_zz_reset", ShotNeeds::Nothing, [](ShotContext &c) {
    if (openModal())
        openModal()->close();
    c.settle(100);
});
