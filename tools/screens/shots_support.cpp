// The support page with each status tab, the new-ticket form, a
// conversation with the staff's and the user's own messages and image
// thumbnails, and the bug report dialog. The tickets and the staff's
// replies are seeded by scripts/screens (the demo user's tickets over REST,
// the replies with `velmora-backend support reply`).

#include "screens.h"

#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/support/bug_report_dialog.h"
#include "app/ui/screens/support/support_ticket_detail_screen.h"
#include "app/ui/screens/support/support_tickets_list_screen.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/navigator.h"

#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <stdexcept>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

// Opens a fresh dashboard in place of the current route and closes any modal dialogs the window
// holds. It then switches to the tab at index 4, whose page must be a SupportTicketsListScreen or
// the shot throws. Finally it waits up to 8000 ms for the ticket list to finish loading.
SupportTicketsListScreen *supportPage(ShotContext &c)
{
    c.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
    auto *d = qobject_cast<DashboardScreen *>(c.navigator->currentPage());
    if (!d)
        throw std::runtime_error("no dashboard");
    c.settle(600);
    // Dialogs are closed before the tab changes, so none stands over the picture.
    for (auto *dialog : c.window->findChildren<velmora::dialogs::ModalDialog *>())
        dialog->close();
    d->onTabChanged(4);
    auto *page = qobject_cast<SupportTicketsListScreen *>(d->currentPage());
    if (!page)
        throw std::runtime_error("no support page");
    c.waitFor([page] { return !page->isLoading(); }, 8000);
    c.settle(400);
    return page;
}

// Each status tab starts from a freshly loaded support page and sets the filter by its status
// value, for example "in_progress".
void tab(ShotContext &c, const char *value)
{
    SupportTicketsListScreen *page = supportPage(c);
    page->setFilter(QLatin1String(value));
    c.settle(300);
}

} // namespace

VELMORA_SHOT("support_list_all", ShotNeeds::SignedIn, [](ShotContext &c) { tab(c, "all"); });
VELMORA_SHOT("support_list_open", ShotNeeds::SignedIn, [](ShotContext &c) { tab(c, "open"); });
VELMORA_SHOT("support_list_in_progress", ShotNeeds::SignedIn, [](ShotContext &c) { tab(c, "in_progress"); });
VELMORA_SHOT("support_list_resolved", ShotNeeds::SignedIn, [](ShotContext &c) { tab(c, "resolved"); });
VELMORA_SHOT("support_list_closed", ShotNeeds::SignedIn, [](ShotContext &c) { tab(c, "closed"); });

VELMORA_SHOT("support_new_ticket", ShotNeeds::SignedIn, [](ShotContext &c) {
    SupportTicketsListScreen *page = supportPage(c);
    // The form is opened first, because its fields are looked up by object name; a field that is
    // not found is left empty rather than failing the shot.
    page->setShowNewTicketForm(true);
    if (auto *subject = page->findChild<QLineEdit *>(QStringLiteral("subjectField")))
        subject->setText(QStringLiteral("Upload stops at 30 %"));
    if (auto *description = page->findChild<QPlainTextEdit *>(QStringLiteral("descriptionField")))
        description->setPlainText(QStringLiteral("Sending a 2 GB video to my phone stops at 30 % every time."));
    c.settle(400);
});

VELMORA_SHOT("support_conversation", ShotNeeds::SignedIn, [](ShotContext &c) {
    SupportTicketsListScreen *page = supportPage(c);
    // Only the first ticket with status "in_progress" is opened. With none, detail() stays null
    // and the check below throws.
    for (const SupportTicketRecord &ticket : page->tickets()) {
        if (ticket.status == QLatin1String("in_progress")) {
            page->openTicket(ticket.id);
            break;
        }
    }
    if (!page->detail())
        throw std::runtime_error("no ticket in progress");
    // Waits for the detail to load and for more than one reply, so the conversation shows at least
    // two messages.
    c.waitFor([page] { return page->detail() && !page->detail()->isLoading() && page->detail()->replies().size() > 1; }, 8000);
    // A reply being written, with its count under it.
    if (auto *input = page->detail()->findChild<QPlainTextEdit *>(QStringLiteral("messageInput")))
        input->setPlainText(QStringLiteral("Thanks! The log from this morning is attached."));
    // The long settle gives the image thumbnails time to arrive before the capture.
    c.settle(1500);   // thumbnails
});

VELMORA_SHOT("support_bug_report", ShotNeeds::SignedIn, [](ShotContext &c) {
    // Called only for the support page it leaves beneath the dialog; its return value is not
    // needed.
    supportPage(c);
    BugReportDialog::show(c.window);
    c.settle(400);
});
