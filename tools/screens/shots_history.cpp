// The history page with 60 rows of mixed kinds and statuses, its filter
// dialog (also with filters chosen), the page under active filters, its
// empty list, the details dialog of a text, of one file and of
// many files (seven, and eight), the details of a transfer another computer sent, and a
// download's progress bar over the details dialog.
// The rows come from a loader of this file, so no account is needed.

#include "screens.h"

#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transactions_screen.h"
#include "platform/core/clock.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/snack_bars.h"

#include <QDateTime>
#include <QJsonArray>
#include <QPointer>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

// The moment the demo rows are dated from: the run's wall clock, so a shot
// built twice (--check-switch) shows the same times, also across a minute.
QDateTime shotNow() { return runClock().currentDateTime(); }

TransactionView demoRow(int i)
{
    static const char *const statuses[] = {"Completed", "Pending", "Delivered", "Declined", "Expired"};
    static const char *const devices[] = {"Laptop", "Phone", "Desk, Phone", "Tablet"};
    const QDateTime when = shotNow().addSecs(-qint64(i) * 5400);
    const bool text = i % 3 == 1;
    QJsonObject item{{"id", QStringLiteral("3f2c%1-8a1e-4c55-9d0b-7e21c0a4%2").arg(i, 4, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0'))},
                     {"kind", text ? "text" : "file"},
                     {"created_at", when.toUTC().toString(Qt::ISODateWithMs)},
                     {"expires_at", when.addDays(3).toUTC().toString(Qt::ISODateWithMs)},
                     {"overall_status", QString::fromLatin1(statuses[i % 5]).toLower()},
                     {"target_device_name", devices[i % 4]},
                     {"file_size", qint64(i + 1) * 734003}};
    if (text)
        item.insert("text_payload", i % 2 ? QStringLiteral("Meeting notes for Thursday") : QStringLiteral("https://example.org/agenda"));
    else if (i == 5)
        item.insert("file_name", QStringLiteral("README | LICENSE | Makefile"));
    else if (i % 4 == 0)
        item.insert("file_name", QStringLiteral("quarterly report.pdf | photo 0%1.jpg | budget.xlsx | slides.key | notes.txt | map.png | draft.docx").arg(i));
    else
        item.insert("file_name", QStringLiteral("invoice-%1.pdf").arg(1000 + i));
    return TransactionView::fromJson(item);
}

QList<TransactionView> demoRows()
{
    QList<TransactionView> rows;
    for (int i = 0; i < 60; ++i)
        rows.append(demoRow(i));
    return rows;
}

// A history page over the whole window, filled with the demo rows (none
// when empty).
TransactionsScreen *historyPage(ShotContext &c, bool empty = false, bool unreachable = false)
{
    auto *page = new TransactionsScreen(c.window, false);
    page->setObjectName(QStringLiteral("historyShotPage"));
    page->state().setLoader([empty, unreachable](int limit, int offset) -> QCoro::Task<HistoryPage> {
        if (unreachable)
            co_return HistoryPage::unreachable(QStringLiteral("The server could not be reached: no connection could be made"));
        const QList<TransactionView> rows = empty ? QList<TransactionView>{} : demoRows();
        HistoryPage page;
        for (int i = offset; i < std::min<int>(rows.size(), offset + limit); ++i)
            page.transactions.append(rows.at(i));
        HistoryPagination pagination;
        pagination.total_count = rows.size();
        page.pagination = pagination;
        co_return page;
    });
    page->setGeometry(c.window->rect());
    page->setProperty(kOverlayProperty, true);
    page->setAutoFillBackground(true);
    page->show();
    page->raise();
    page->start();
    c.waitFor([page] { return !page->state().isLoading(); }, 3000);
    c.settle(300);
    return page;
}

void tidy(ShotContext &c)
{
    if (auto *bars = c.window->findChild<velmora::ui::SnackBars *>()) {
        bars->clearQueue();
        bars->removeCurrent();
    }
    for (auto *dialog : c.window->findChildren<velmora::dialogs::ModalDialog *>())
        dialog->close();
    for (auto *old : c.window->findChildren<TransactionsScreen *>(QStringLiteral("historyShotPage")))
        delete old;
    c.settle(100);
}

// The page under a status filter, the "Devices" target and a from date three
// days back.
TransactionsScreen *filteredPage(ShotContext &c, const QString &status)
{
    tidy(c);
    TransactionsScreen *page = historyPage(c);
    page->state().applyFilters(status, QStringLiteral("Devices"), QDate::currentDate().addDays(-3), std::nullopt);
    c.waitFor([page] { return !page->state().isLoading(); }, 3000);
    c.settle(300);
    return page;
}

void details(ShotContext &c, const TransactionView &row)
{
    tidy(c);
    TransactionsScreen *page = historyPage(c);
    TransactionDetailsDialog::open(page, row);
    c.settle(500);
}

} // namespace

VELMORA_SHOT("history_page", ShotNeeds::Nothing, [](ShotContext &c) {
    tidy(c);
    historyPage(c);
});

VELMORA_SHOT("history_filter_dialog", ShotNeeds::Nothing, [](ShotContext &c) {
    tidy(c);
    historyPage(c)->showFilterDialog();
    c.settle(400);
});

// Filters in use: the chips of the active filters over the rows they keep,
// and the filter dialog opened on them (its chosen chips drawn chosen).
VELMORA_SHOT("history_page_filtered", ShotNeeds::Nothing, [](ShotContext &c) { filteredPage(c, QStringLiteral("In Progress")); });

VELMORA_SHOT("history_filter_dialog_chosen", ShotNeeds::Nothing, [](ShotContext &c) {
    filteredPage(c, QStringLiteral("Failed"))->showFilterDialog();
    c.settle(400);
});

VELMORA_SHOT("history_details_text", ShotNeeds::Nothing, [](ShotContext &c) { details(c, demoRow(1)); });
VELMORA_SHOT("history_details_one_file", ShotNeeds::Nothing, [](ShotContext &c) { details(c, demoRow(2)); });
VELMORA_SHOT("history_details_many_files", ShotNeeds::Nothing, [](ShotContext &c) { details(c, demoRow(8)); });
// Eight files: at 700 x 900 every card fits whole, the expiry card's edge too.
VELMORA_SHOT("history_details_eight_files", ShotNeeds::Nothing, [](ShotContext &c) {
    TransactionView row = demoRow(8);
    row.content_lines.append(QStringLiteral("summary.pdf"));
    details(c, row);
});

VELMORA_SHOT("history_page_empty", ShotNeeds::Nothing, [](ShotContext &c) {
    tidy(c);
    historyPage(c, true);
});

// On the receiving computer: the row reads "To: Laptop" (the account's
// history), and the dialog names the computer that sent it.
VELMORA_SHOT("history_details_received", ShotNeeds::Nothing, [](ShotContext &c) {
    TransactionDetailsDialogState::setOriginLookup([](QString) -> QCoro::Task<std::optional<TransferService::TransferOrigin>> {
        co_return TransferService::TransferOrigin{false, QStringLiteral("birch-desktop")};
    });
    TransactionView row = demoRow(2);
    details(c, row);
    TransactionDetailsDialogState::setOriginLookup({});
});

// A download under way: its bar, over the dialog, with the share and rate.
VELMORA_SHOT("history_download_progress", ShotNeeds::Nothing, [](ShotContext &c) {
    details(c, demoRow(8));
    if (auto *bars = c.window->findChild<velmora::ui::SnackBars *>()) {
        velmora::ui::SnackBar bar{QStringLiteral("Downloading\u2026\nquarterly report.pdf\n45% \u00B7 12.30 MB/s"), velmora::ui::SnackKind::Plain,
                                  std::nullopt, 0};
        bar.untilEnded = true;
        bar.progress = 0.45;
        bars->show(bar);
        c.settle(400);
    }
});

// The backend cannot be reached: the failure and Retry, no empty history.
VELMORA_SHOT("history_page_unreachable", ShotNeeds::Nothing, [](ShotContext &c) {
    tidy(c);
    historyPage(c, false, true);
});

// Files stored without an extension, with a message: each a file line,
// download all, and the message on its own line.
VELMORA_SHOT("history_details_stored_files", ShotNeeds::Nothing, [](ShotContext &c) {
    TransferRecord stored;
    stored.id = QStringLiteral("shot-readme");
    stored.r2_key = QStringLiteral("uploads/u/1/README,uploads/u/1/LICENSE,uploads/u/1/Makefile");
    stored.file_name = QStringLiteral("README | LICENSE | Makefile");
    TransactionDetailsDialogState::setRecordLookup([stored](QString) -> QCoro::Task<std::optional<TransferRecord>> { co_return stored; });
    TransactionView row = TransactionView::fromJson(QJsonObject{{"id", "shot-readme"}, {"kind", "file"}, {"file_name", "README | LICENSE | Makefile"},
                                                                {"text_payload", "The project's files, as promised"},
                                                                {"overall_status", "completed"}, {"file_size", 18000},
                                                                {"created_at", shotNow().toUTC().toString(Qt::ISODateWithMs)},
                                                                {"target_devices", QJsonArray{QJsonObject{{"name", "Laptop"}}}}});
    details(c, row);
    c.settle(300);
    TransactionDetailsDialogState::setRecordLookup({});
});

// Opened from a notification whose transfer is not among the latest rows:
// the entry made from the notification, its size read from the transfer.
VELMORA_SHOT("history_details_clicked_file", ShotNeeds::Nothing, [](ShotContext &c) {
    TransferRecord stored;
    stored.id = QStringLiteral("shot-clicked");
    stored.r2_key = QStringLiteral("uploads/u/1/holiday.mov,uploads/u/1/route.gpx");
    stored.file_name = QStringLiteral("holiday.mov | route.gpx");
    stored.file_size = 48234496;
    TransactionDetailsDialogState::setRecordLookup([stored](QString) -> QCoro::Task<std::optional<TransferRecord>> { co_return stored; });
    TransactionView entry;
    entry.id = stored.id;
    entry.status = QStringLiteral("Completed");
    entry.type = QStringLiteral("File Transfer");
    entry.date = shotNow().date().toString(QStringLiteral("dd/MM/yyyy"));
    entry.time = shotNow().time().toString(QStringLiteral("HH:mm"));
    entry.display_info = QStringLiteral("From: Robin");
    entry.kind = QStringLiteral("file");
    entry.file_name = stored.file_name;
    entry.content_lines = QStringList{QStringLiteral("holiday.mov"), QStringLiteral("route.gpx")};
    entry.created_at = shotNow().toString(Qt::ISODateWithMs);
    details(c, entry);
    c.settle(300);
    TransactionDetailsDialogState::setRecordLookup({});
});

// Names with direction controls: read without them ("invoicefdp.exe", never
// a PDF), each device name keeping to itself in the row and in the details.
VELMORA_SHOT("history_details_hostile_names", ShotNeeds::Nothing, [](ShotContext &c) {
    TransactionView row = TransactionView::fromJson(QJsonObject{
        {"id", "shot-names"}, {"kind", "file"}, {"file_name", QStringLiteral("invoice\u202Efdp.exe | exe.jpg")}, {"overall_status", "completed"}, {"file_size", 1200},
        {"created_at", shotNow().toUTC().toString(Qt::ISODateWithMs)},
        {"target_devices", QJsonArray{QJsonObject{{"name", QStringLiteral("Lab3 \u202EB\u00FCro Rechner")}}, QJsonObject{{"name", "<b>bold</b>"}},
                                      QJsonObject{{"name", "Phone"}}}}});
    details(c, row);
});

// The saved bar over the details dialog: its action and its dismiss
// control above the dialog's backdrop; it stays until used.
VELMORA_SHOT("history_saved_bar_over_dialog", ShotNeeds::Nothing, [](ShotContext &c) {
    details(c, demoRow(8));
    if (auto *bars = c.window->findChild<velmora::ui::SnackBars *>()) {
        velmora::ui::SnackBar bar{QStringLiteral("File saved\nquarterly report.pdf"), velmora::ui::SnackKind::Success, QColor(0xFF166534), 10000,
                                  velmora::ui::SnackBarAction{QStringLiteral("Show in folder"), [] {}}};
        bar.sign = velmora::ui::SnackSign::Check;
        bars->show(bar);
        c.settle(400);
    }
});
