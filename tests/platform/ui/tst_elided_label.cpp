// The eliding label: a name of any length lets its page keep the window's
// width, is drawn cut with an ellipsis, and shows in full (as plain text)
// when hovered; a short one is drawn whole with no tool tip of its own.

#include "platform/ui/elided_label.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

using namespace velmora::ui;

namespace {

// A 159-character name with no blank to break at.
const QString kLongName = QStringLiteral("W").repeated(9) + QStringLiteral("o").repeated(150);

// A window of `width` with a card row: avatar square, the label, a button.
struct Page {
    QWidget window;
    QLabel *label = nullptr;
    QWidget *content = nullptr;

    template <typename Label>
    explicit Page(Label *made, int width)
    {
        window.resize(width, 400);
        auto *outer = new QVBoxLayout(&window);
        auto *scroll = new QScrollArea(&window);
        scroll->setWidgetResizable(true);
        outer->addWidget(scroll);
        content = new QWidget;
        auto *row = new QHBoxLayout(content);
        auto *avatar = new QWidget(content);
        avatar->setFixedSize(48, 48);
        row->addWidget(avatar);
        made->setParent(content);
        row->addWidget(made, 1);
        auto *button = new QWidget(content);
        button->setFixedSize(32, 32);
        row->addWidget(button);
        scroll->setWidget(content);
        label = made;
        window.show();
    }
};

} // namespace

class TestElidedLabel : public QObject {
    Q_OBJECT
private slots:
    // What the helper mends: a plain label with the same name makes the page
    // wider than the window.
    void aPlainLabelWidensThePage()
    {
        Page page(new PlainLabel(kLongName), 1000);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QVERIFY(page.content->minimumSizeHint().width() > 1000);
    }

    void aLongNameKeepsThePageInTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("1000") << 1000;
        QTest::newRow("700") << 700;
        QTest::newRow("360") << 360;
    }

    void aLongNameKeepsThePageInTheWindow()
    {
        QFETCH(int, width);
        auto *label = new ElidedLabel(kLongName);
        Page page(label, width);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QVERIFY2(page.content->minimumSizeHint().width() <= width, qPrintable(QString::number(page.content->minimumSizeHint().width())));
        QVERIFY(page.content->width() <= width);
        QVERIFY(label->geometry().right() < page.content->width());
        // Drawn cut, in the room there is; the text itself stays whole.
        QCOMPARE(label->text(), kLongName);
        QVERIFY(label->isElided());
        QVERIFY(label->shownText().endsWith(QChar(0x2026)));
        QVERIFY(label->shownText().startsWith(QStringLiteral("WWWWWWWWW")));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->shownText()) <= label->contentsRect().width());
        // Hovering shows all of it.
        QTextDocument tip;
        tip.setHtml(label->shownToolTip());
        QCOMPARE(tip.toPlainText(), kLongName);
    }

    void aShortNameIsWholeWithoutToolTip()
    {
        auto *label = new ElidedLabel(QStringLiteral("Ann Archer"));
        Page page(label, 1000);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QVERIFY(!label->isElided());
        QCOMPARE(label->shownText(), QStringLiteral("Ann Archer"));
        QVERIFY(label->shownToolTip().isEmpty());
        // A tool tip of the caller's own stays.
        label->setToolTip(QStringLiteral("Friend"));
        QCOMPARE(label->shownToolTip(), QStringLiteral("Friend"));
    }

    void textChangesAreFollowed()
    {
        auto *label = new ElidedLabel(QStringLiteral("Short"));
        Page page(label, 700);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QVERIFY(!label->isElided());
        static_cast<QLabel *>(label)->setText(kLongName);   // through the base class as any caller
        QTRY_VERIFY(label->isElided());
        QVERIFY(page.content->minimumSizeHint().width() <= 700);
    }

    // Markup in a name is shown as the characters typed, in the label and in
    // its tool tip.
    void markupStaysText()
    {
        const QString name = QStringLiteral("<b>Bold</b> & <img src=x> ") + kLongName;
        auto *label = new ElidedLabel(name);
        Page page(label, 500);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->shownText().startsWith(QStringLiteral("<b>Bold</b> & <img")));
        QTextDocument tip;
        tip.setHtml(label->shownToolTip());
        QCOMPARE(tip.toPlainText(), name);
        QVERIFY(!label->shownToolTip().contains(QStringLiteral("<b>")));
        QCOMPARE(plainToolTip(QString()), QString());
    }

    void anIdIsCutInTheMiddle()
    {
        const QString id = QStringLiteral("3f6c1a92-") + QStringLiteral("0").repeated(120) + QStringLiteral("-tail42");
        auto *label = new ElidedLabel(id);
        label->setElideMode(Qt::ElideMiddle);
        Page page(label, 400);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        const QString shown = label->shownText();
        QVERIFY(shown.startsWith(QStringLiteral("3f6c1a92")));
        QVERIFY(shown.endsWith(QStringLiteral("tail42")));
        QVERIFY(shown.contains(QChar(0x2026)));
    }

    void hoveringShowsTheWholeText()
    {
        auto *label = new ElidedLabel(kLongName);
        Page page(label, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QHelpEvent help(QEvent::ToolTip, label->rect().center(), label->mapToGlobal(label->rect().center()));
        QCoreApplication::sendEvent(label, &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QTextDocument tip;
        tip.setHtml(QToolTip::text());
        QCOMPARE(tip.toPlainText(), kLongName);
        QToolTip::hideText();
    }
};

QTEST_MAIN(TestElidedLabel)
#include "tst_elided_label.moc"
