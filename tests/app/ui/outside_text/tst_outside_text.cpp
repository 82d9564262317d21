// Text that comes from the server or from another computer (file names,
// texts, device names) is shown as written in every widget that shows it:
// labels in plain text, tool tips escaped. One table: each widget that shows
// such text, with names that Qt would otherwise read as markup (an image it
// would load, bold, a link; velmora_test/hostile_names.h, which the support
// conversation's test uses too).

#include "app/ui/screens/devices/devices_screen.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transactions_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/snack_bars.h"

#include "velmora_test/await_task.h"
#include "velmora_test/hostile_names.h"

#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include <functional>
#include <memory>

using namespace velmora::app;

namespace {

// Builds a widget that shows `outside` wherever its kind of widget shows
// outside text; the root owns everything.
using Build = std::function<std::unique_ptr<QWidget>(const QString &outside)>;

TransactionView hostileRow(const QString &outside)
{
    TransactionView row;
    row.id = "t1";
    row.type = "File Transfer";
    row.status = "Completed";
    row.size = "1.00 KB";
    row.date = "2025-01-01";
    row.time = "10:00";
    row.display_info = QStringLiteral("To: ") + outside;
    row.target_device_name = outside;
    row.files = outside + QStringLiteral(" | a.pdf");
    row.text_payload = outside;
    row.content_lines = QStringList{outside, outside + QStringLiteral(".pdf"), QStringLiteral("a.pdf")};
    row.is_text = false;
    return row;
}

std::unique_ptr<QWidget> detailsDialog(const QString &outside)
{
    return std::make_unique<TransactionDetailsDialog>(hostileRow(outside));
}

std::unique_ptr<QWidget> detailsDialogFromNotification(const QString &outside)
{
    // The smaller entry of a clicked notification: the sender's name and a file.
    TransactionView entry;
    entry.id = "t2";
    entry.status = "Completed";
    entry.display_info = QStringLiteral("From: ") + outside;
    entry.file_name = outside + QStringLiteral(".bin");
    entry.content_lines = QStringList{outside + QStringLiteral(".bin")};
    return std::make_unique<TransactionDetailsDialog>(entry);
}

std::unique_ptr<QWidget> historyRow(const QString &outside)
{
    auto screen = std::make_unique<TransactionsScreen>(nullptr, false);
    screen->state().setLoader([outside](int, int) -> QCoro::Task<HistoryPage> {
        HistoryPagination pagination;
        pagination.total_count = 1;
        pagination.total_pages = 1;
        co_return HistoryPage{{hostileRow(outside)}, pagination};
    });
    screen->start();
    // A page that never loaded shows nothing to check: no widget, and the
    // test says so.
    if (!QTest::qWaitFor([&] { return !screen->state().isLoading() && !screen->state().transactions().isEmpty(); }, velmora::test_support::kWaitMs))
        return nullptr;
    return screen;
}

std::unique_ptr<QWidget> uploadModal(const QString &outside)
{
    auto modal = std::make_unique<UploadModalView>();
    UploadModalSnapshot s;
    s.fileNames = {outside, outside + QStringLiteral(".pdf")};
    s.currentFileNumber = 1;
    s.totalFileCount = 2;
    modal->refresh(s);
    return modal;
}

std::unique_ptr<QWidget> devicesPageCard(const QString &outside)
{
    auto page = std::make_unique<DevicesScreen>();
    DeviceView view;
    view.id = QStringLiteral("d1");
    view.name = outside;
    view.short_name = outside.left(4);
    view.type = QStringLiteral("Linux");
    view.os = QStringLiteral("Linux");
    view.icon = QStringLiteral("laptop");
    new DeviceCard(&page->state(), view, false, page.get());
    return page;
}

std::unique_ptr<QWidget> snackBar(const QString &outside)
{
    auto host = std::make_unique<QWidget>();
    host->resize(800, 600);
    auto *bars = new velmora::ui::SnackBars(host.get());
    bars->showText(QStringLiteral("Downloading ") + outside);
    return host;
}

} // namespace

Q_DECLARE_METATYPE(Build)

class TestOutsideText : public QObject {
    Q_OBJECT

private slots:
    void outsideTextIsPlain_data()
    {
        QTest::addColumn<QString>("outside");
        QTest::addColumn<Build>("build");
        const QList<QPair<const char *, Build>> widgets{
            {"details dialog", detailsDialog},
            {"details dialog from a notification", detailsDialogFromNotification},
            {"history row", historyRow},
            {"upload modal", uploadModal},
            {"devices page card", devicesPageCard},
            {"snack bar", snackBar},
        };
        for (const auto &[widget, build] : widgets)
            for (const auto &[name, text] : velmora::test_support::hostileNames())
                QTest::addRow("%s: %s", widget, name) << text << build;
    }

    void outsideTextIsPlain()
    {
        QFETCH(QString, outside);
        QFETCH(Build, build);
        const std::unique_ptr<QWidget> root = build(outside);
        QVERIFY(root);
        QList<QWidget *> all = root->findChildren<QWidget *>();
        all.prepend(root.get());
        int shown = 0;
        for (QWidget *w : all) {
            if (auto *label = qobject_cast<QLabel *>(w); label && label->text().contains(outside)) {
                ++shown;
                QVERIFY2(label->textFormat() == Qt::PlainText,
                         qPrintable(QStringLiteral("label %1 reads its text as markup: %2").arg(label->objectName(), label->text())));
            }
            const QString tip = w->toolTip();
            QVERIFY2(!tip.contains(outside), qPrintable(QStringLiteral("tool tip of %1 carries raw markup: %2").arg(w->objectName(), tip)));
            if (!tip.isEmpty() && Qt::mightBeRichText(tip)) {
                // A rich tool tip shows its text only through escapes.
                QTextDocument doc;
                doc.setHtml(tip);
                if (doc.toPlainText().contains(outside))
                    ++shown;
            }
        }
        QVERIFY2(shown > 0, "the widget did not show the text at all");
    }

    // The helper itself: what it gives back reads as the very text.
    void plainToolTipShowsTheTextAsWritten()
    {
        for (const QString &text : {QStringLiteral("<img src=\"/dev/zero\">.bin"), QStringLiteral("a & b < c"), QStringLiteral("two\nlines")}) {
            const QString tip = velmora::ui::plainToolTip(text);
            QVERIFY(Qt::mightBeRichText(tip));
            QVERIFY(!tip.contains(QStringLiteral("<img")));
            QTextDocument doc;
            doc.setHtml(tip);
            QCOMPARE(doc.toPlainText().simplified(), QString(text).simplified());
        }
        QCOMPARE(velmora::ui::plainToolTip(QString()), QString());
    }
};

QTEST_MAIN(TestOutsideText)
#include "tst_outside_text.moc"
