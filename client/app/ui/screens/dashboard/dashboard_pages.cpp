/*
 * Maps the dashboard's page indices to freshly built page widgets and to their names, and opens
 * the two dialogs the dashboard shows from outside a page. createDashboardPage builds a new widget
 * on each call and names it from dashboardPageName, so the send page becomes "page_send".
 */
#include "app/ui/screens/dashboard/dashboard_pages.h"

#include "app/ui/screens/devices/devices_screen.h"
#include "app/ui/screens/friends/friends_screen.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transactions_screen.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/settings/settings_screen.h"
#include "app/ui/screens/support/bug_report_dialog.h"
#include "app/ui/screens/support/support_tickets_list_screen.h"
#include "platform/dialogs/modal_dialog.h"

namespace velmora::app {

QString dashboardPageName(int index)
{
    // The order follows DashboardPageIndex: names[2] is "send" because kSendPage is 2.
    static const char *const names[] = {"history", "devices", "send", "friends", "support", "settings"};
    // Indices outside 0 to 5 give an empty string rather than reading past the array.
    return index >= 0 && index < kDashboardPageCount ? QString::fromLatin1(names[index]) : QString();
}

QWidget *createDashboardPage(int index, QWidget *parent)
{
    QWidget *page = nullptr;
    switch (index) {
    case kSendPage:
        page = new SendScreen(parent);
        break;
    case kHistoryPage:
        page = new TransactionsScreen(parent);
        break;
    case kDevicesPage:
        page = new DevicesScreen(parent);
        break;
    case kFriendsPage:
        page = new FriendsScreen(parent);
        break;
    case kSupportPage:
        page = new SupportTicketsListScreen(parent);
        break;
    case kSettingsPage:
        page = new SettingsScreen(parent);
        break;
    default:
        // An unknown index returns nullptr before any object name is set, so callers must check
        // the result.
        return nullptr;
    }
    page->setObjectName(QStringLiteral("page_") + dashboardPageName(index));
    return page;
}

dialogs::ModalDialog *showTransactionDetails(QWidget *anchor, const TransactionView &transaction)
{
    auto *content = new TransactionDetailsDialog(transaction, anchor);
    // A press on the barrier closes the dialog. The barrier is black at alpha 138 of 255.
    return dialogs::ModalDialog::open(anchor, content, {.barrierDismissible = true, .barrierColor = QColor(0, 0, 0, 138)});
}

void showBugReportDialog(QWidget *anchor)
{
    BugReportDialog::show(anchor);
}

} // namespace velmora::app
