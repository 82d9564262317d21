#pragma once

// The pages the dashboard hosts, by index, made in this one place. A page
// is created when it is selected and deleted when another page is selected;
// choosing the page already shown keeps it.
//
//   0 history   1 devices   2 send (the start page)   3 friends
//   4 support   5 settings

#include "app/services/transfer_records.h"

#include <QString>

class QWidget;

namespace velmora::dialogs {
class ModalDialog;
}

namespace velmora::app {

enum DashboardPageIndex {
    kHistoryPage = 0,
    kDevicesPage = 1,
    kSendPage = 2,
    kFriendsPage = 3,
    kSupportPage = 4,
    kSettingsPage = 5,
    kDashboardPageCount = 6,
};

// The page at index (0 to 5), owned by parent.
QWidget *createDashboardPage(int index, QWidget *parent);

// The page's English name ("history", "devices", ...), for object names and
// screenshots.
QString dashboardPageName(int index);

// The transfer details dialog for a notification quick-open, over anchor's
// window (a barrier press closes it); the caller may await its result.
dialogs::ModalDialog *showTransactionDetails(QWidget *anchor, const TransactionView &transaction);

// The bug report dialog, over anchor's window; not waited for.
void showBugReportDialog(QWidget *anchor);

} // namespace velmora::app
