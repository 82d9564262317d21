// Names of this computer (picked files, shared paths, the account's own
// names) are shown as names from outside are: without direction and control
// characters, on one line with a blank where a tab or line break stood. A
// name with a right-to-left override read reversed ("invoiceexe.pdf") and one
// with a line feed was drawn on two clipped lines over the file's size.

#include "app/ui/app_theme.h"
#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "app/ui/widgets/dashboard_header.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/style.h"

#include <QTest>

using namespace velmora::app;

namespace {

const QChar kOverride(0x202E);

SelectedFileEntryPtr entryNamed(const QString &name)
{
    PickedFile file;
    file.path = QStringLiteral("/home/ada/") + name;
    file.name = name;
    file.size = 2048;
    return std::make_shared<const SelectedFileEntry>(SelectedFileEntry{name, QStringLiteral("2.00 KB"), QStringLiteral("document"), file});
}

// The send list's row for `name`, as drawn.
QImage drawnRow(const QString &name)
{
    FileRow row(entryNamed(name));
    row.resize(420, 64);
    return row.grab().toImage();
}

} // namespace

class TestLocalNames : public QObject {
    Q_OBJECT

    static void names()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("override") << QStringLiteral("invoice") + kOverride + QStringLiteral("fdp.exe") << QStringLiteral("invoicefdp.exe");
        QTest::newRow("line feed") << QStringLiteral("two\nlines.pdf") << QStringLiteral("two lines.pdf");
        QTest::newRow("carriage return and line feed") << QStringLiteral("two\r\nlines.pdf") << QStringLiteral("two lines.pdf");
        QTest::newRow("tab") << QStringLiteral("tab\there.txt") << QStringLiteral("tab here.txt");
        QTest::newRow("isolate") << QStringLiteral("a") + QChar(0x2067) + QStringLiteral("b.txt") << QStringLiteral("ab.txt");
        QTest::newRow("ordinary") << QStringLiteral("Report (final).pdf") << QStringLiteral("Report (final).pdf");
    }

private slots:
    void initTestCase() { velmora::ui::Style::instance().apply(buildLightTheme()); }

    void sendListDrawsTheShownName_data() { names(); }
    void uploadDialogShowsTheShownName_data() { names(); }
    void otherLocalNames_data() { names(); }

    // The send list draws the name as the cleaned name is drawn.
    void sendListDrawsTheShownName()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(drawnRow(name), drawnRow(shown));
    }

    // The upload dialog's file list shows and draws the cleaned name, the
    // current file's as well as a waiting one's.
    void uploadDialogShowsTheShownName()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        UploadModalView view;
        UploadModalSnapshot s;
        s.fileNames = {name, name};
        s.currentFileNumber = 1;
        s.totalFileCount = 2;
        view.refresh(s);
        view.resize(480, 420);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const auto labels = view.findChildren<velmora::ui::ElidedLabel *>(QStringLiteral("uploadFileName"));
        QCOMPARE(labels.size(), 2);
        for (velmora::ui::ElidedLabel *label : labels) {
            QCOMPARE(label->text(), shown);
            QCOMPARE(label->shownText(), shown);
        }
    }

    // The quick-share preview of one shared file, and the account's own name
    // in the header.
    void otherLocalNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(QuickShareScreenState::previewFor(std::nullopt, {QStringLiteral("/home/ada/") + name}).text, shown);
        QCOMPARE(DashboardHeader::displayName(name, QStringLiteral("Lovelace"), QStringLiteral("ada@example.org")),
                 shown + QStringLiteral(" Lovelace"));
    }
};

QTEST_MAIN(TestLocalNames)
#include "tst_local_names.moc"
