// The update dialog over the dashboard, as an installed program with the
// publisher's key sees it: as it opens (with a changelog), and after a
// download the backend answered with 404 (the error box, Retry beside
// "Continue without updating"); then as a build without a key sees it.

#include "screens.h"

#include "app/build_settings.h"
#include "app/services/update_installer.h"
#include "app/services/update_service.h"
#include "app/ui/widgets/update_dialog_widget.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/navigator.h"

#include <QDir>

#include <stdexcept>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

// An installed tree and a publisher's key (any 32 bytes: the failing
// download never reaches the signature check), or neither.
void installable(bool yes)
{
    UpdateInstaller::setPublisherKeyOverride(yes ? std::optional<QByteArray>(QByteArray(32, '\x5a')) : std::nullopt);
    UpdateInstaller::setInstalledPrefixOverride(yes ? std::optional<QString>(QDir::tempPath()) : std::nullopt);
}

UpdateDialogWidgetState *openUpdateDialog(ShotContext &c, bool canInstall = true)
{
    installable(canInstall);
    c.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
    c.settle(600);
    for (auto *dialog : c.window->findChildren<velmora::dialogs::ModalDialog *>())
        dialog->close();
    c.settle(100);
    UpdateManifest manifest;
    manifest.version = QStringLiteral("1.4.0");
    manifest.packageUrl = QUrl(velmora::BuildSettings::backendUrl() + QStringLiteral("/storage/v1/object/public/LinuxUpdates/none.tar"));
    manifest.changelog = QStringLiteral("- Faster sends to several devices\n- The quick-share screen lists devices by last use");
    auto *dialog = UpdateDialogWidget::open(c.navigator->currentPage(), manifest);
    installable(false);
    if (!dialog)
        throw std::runtime_error("no update dialog");
    return dialog->state();
}

} // namespace

VELMORA_SHOT("update_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    openUpdateDialog(c);
    c.settle(400);
});

VELMORA_SHOT("update_dialog_cannot_install", ShotNeeds::SignedIn, [](ShotContext &c) {
    openUpdateDialog(c, false);
    c.settle(400);
});

VELMORA_SHOT("update_dialog_error", ShotNeeds::SignedIn, [](ShotContext &c) {
    auto *state = openUpdateDialog(c);
    installable(true);   // for the download itself
    auto run = state->downloadAndInstall();
    Q_UNUSED(run);
    if (!c.waitFor([state] { return state->errorText().has_value(); }, 8000))
        throw std::runtime_error("the download did not fail");
    installable(false);
    c.settle(300);
});
