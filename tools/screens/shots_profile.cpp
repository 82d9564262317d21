// The profile completion dialog over the dashboard: as it opens, with its
// messages after an empty submit, and with the country list open on the
// countries whose names have several words.

#include "screens.h"

#include "app/ui/widgets/profile_completion_dialog.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/navigator.h"

#include <QLineEdit>
#include <QPushButton>

#include <stdexcept>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

ProfileCompletionDialogState *openProfileDialog(ShotContext &c)
{
    // The driver closed what the shot before left open.
    c.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
    c.settle(700);
    velmora::dialogs::ModalDialog *dialog = ProfileCompletionDialog::open(c.navigator->currentPage());
    c.settle(400);
    auto *content = dialog ? qobject_cast<ProfileCompletionDialog *>(dialog->content()) : nullptr;
    if (!content)
        throw std::runtime_error("no profile dialog");
    return content->state();
}

} // namespace

VELMORA_SHOT("profile_dialog", ShotNeeds::SignedIn, [](ShotContext &c) { openProfileDialog(c); });

VELMORA_SHOT("profile_dialog_errors", ShotNeeds::SignedIn, [](ShotContext &c) {
    ProfileCompletionDialogState *state = openProfileDialog(c);
    state->submitButton()->click();
    c.settle(300);
});

VELMORA_SHOT("profile_dialog_countries", ShotNeeds::SignedIn, [](ShotContext &c) {
    ProfileCompletionDialogState *state = openProfileDialog(c);
    state->toggleCountryList();
    // Names of several words, as the search finds them.
    state->searchField()->setText(QStringLiteral("and"));
    c.settle(300);
});
