// The dashboard: every page, the sidebar's forms, the header's panels, the
// send wizard's steps and its progress modal mid-send.

#include "screens.h"

#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "app/ui/widgets/dashboard_header.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/navigator.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QStandardPaths>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

// Replaces whatever route the shot before left with /dashboard, so every dashboard shot starts
// from the same page. It throws if the page there is not a DashboardScreen, then waits 900 ms so
// the layout and first data show.
DashboardScreen *dashboard(ShotContext &c)
{
    c.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
    auto *d = qobject_cast<DashboardScreen *>(c.navigator->currentPage());
    if (!d)
        throw std::runtime_error("no dashboard");
    c.settle(900);
    return d;
}

// Expects the dashboard's current page to be the send page and throws otherwise. It waits up to 5
// s for the device list, but ignores the wait's result, so a slow load still goes on to the
// picture.
SendScreenState *sendPage(DashboardScreen *d, ShotContext &c)
{
    auto *send = qobject_cast<SendScreen *>(d->currentPage());
    if (!send)
        throw std::runtime_error("no send page");
    c.waitFor([send] { return send->state()->devicesLoaded(); }, 5000);
    return send->state();
}

// Makes a file of exactly `size` bytes under the temp folder's velmora-screens directory by
// resizing it, with no content written. For example, 2400000 gives a 2.4 MB PDF entry. If the open
// fails, the path is still returned and the file may not exist.
QString demoFile(const QString &name, qint64 size)
{
    const QString dir = QDir::temp().filePath(QStringLiteral("velmora-screens"));
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.resize(size);
    return path;
}

// Shows tab `index` with the sidebar in the asked state. Dialogs are closed first so the tab
// change and sidebar toggle act on a bare page.
void page(ShotContext &c, int index, bool expanded)
{
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    // Toggles only when the current state differs from the asked one. For example, with expanded
    // true and a collapsed sidebar, true != !true holds, so it toggles. It is skipped on the
    // mobile layout, where the sidebar is not toggled this way.
    if (expanded != !d->isSidebarCollapsed() && !d->isMobile())
        d->toggleSidebar();
    d->onTabChanged(index);
    c.settle(700);
}

} // namespace

// Tab indexes follow the shot names: 0 history through 5 settings. Send is drawn both collapsed
// and expanded, and support only expanded.
VELMORA_SHOT("dashboard_0_history", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 0, false); });
VELMORA_SHOT("dashboard_1_devices", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 1, false); });
VELMORA_SHOT("dashboard_2_send", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 2, false); });
VELMORA_SHOT("dashboard_2_send_expanded", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 2, true); });
VELMORA_SHOT("dashboard_3_friends", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 3, false); });
VELMORA_SHOT("dashboard_4_support", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 4, true); });
VELMORA_SHOT("dashboard_5_settings", ShotNeeds::SignedIn, [](ShotContext &c) { page(c, 5, false); });

VELMORA_SHOT("dashboard_drawer", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    d->openDrawer();   // the narrow form's drawer; on a wide window it shows over the page too
    c.settle(400);
});

VELMORA_SHOT("dashboard_notifications", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    c.waitFor([d] { return !d->header()->notificationList().isEmpty(); }, 3000);
    d->header()->showNotificationsDialog();
    c.settle(400);
});

VELMORA_SHOT("dashboard_usage_guide", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    d->header()->showHowToUseDialog();
    c.settle(400);
});

VELMORA_SHOT("dashboard_logout_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    d->showLogoutDialog();
    c.settle(400);
});

VELMORA_SHOT("send_content_with_files", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    SendScreenState *s = sendPage(d, c);
    // Three files of different sizes, one with a name too long for a line. The returned value is
    // not needed for the picture.
    auto drop = s->handleDesktopDroppedFiles({demoFile(QStringLiteral("Quarterly report.pdf"), 2400000),
                                              demoFile(QStringLiteral("holiday-photo.jpg"), 5300000),
                                              demoFile(QStringLiteral("a file with a rather long name that will not fit on one line.zip"), 800)});
    Q_UNUSED(drop);
    s->messageController()->setPlainText(QStringLiteral("Here are the files for tomorrow's meeting."));
    c.settle(600);
});

VELMORA_SHOT("send_recipients", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    SendScreenState *s = sendPage(d, c);
    s->messageController()->setPlainText(QStringLiteral("Hello"));
    // Moves the wizard from content to the recipients step. This needs a non-empty message, hence
    // the "Hello" text first.
    s->handleNextFromContent();
    c.settle(200);
    // Chooses the first device that is not this computer. If there is none, the picture shows no
    // recipient chosen.
    for (const auto &device : s->availableDevices())
        if (!device.isCurrent) {
            s->toggleRecipient(device);
            break;
        }
    c.settle(600);
});

VELMORA_SHOT("send_modal_mid_send", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *d = dashboard(c);
    closeDialogs(c);
    // The progress modal is fed a fixed snapshot (45 %, file 2 of 3), so no real upload runs.
    auto *view = new UploadModalView;
    UploadModalSnapshot snap;
    snap.progress = 0.45;
    snap.speed = 87.34;
    snap.statusText = QStringLiteral("Uploading file 2 of 3…");
    snap.currentFileNumber = 2;
    snap.totalFileCount = 3;
    snap.targetCount = 2;
    snap.fileNames = {QStringLiteral("Quarterly report.pdf"), QStringLiteral("holiday-photo.jpg"),
                      QStringLiteral("a file with a rather long name that will not fit on one line.zip")};
    view->refresh(snap);
    // It cannot be dismissed by a click outside. The driver closes it after the picture.
    velmora::dialogs::ModalDialog::open(d, view, {.barrierDismissible = false});
    c.settle(500);
});
