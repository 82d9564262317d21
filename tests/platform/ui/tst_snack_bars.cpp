#include "platform/core/clock.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/ui/theme.h"

#include <QScopeGuard>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace velmora::ui;
using velmora::ManualClock;

class TestSnackBars : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        Theme theme;
        theme.name = QStringLiteral("test");
        theme.setColor(ColorRole::Success, QColor(0xFF00AA00));
        theme.setColor(ColorRole::Error, QColor(0xFFCC0000));
        theme.setColor(ColorRole::Notice, QColor(0xFFFF8800));
        theme.setColor(ColorRole::OnSurface, QColor(0xFF202020));
        theme.setColor(ColorRole::PrimaryContainer, QColor(0xFFE3F2FD));
        Style::instance().apply(theme);
    }

    void queueShowsOneBarAtATime()
    {
        QWidget host;
        host.resize(800, 600);
        ManualClock clock;
        SnackBars bars(&host, clock);
        QSignalSpy shown(&bars, &SnackBars::barShown);
        QSignalSpy closed(&bars, &SnackBars::barClosed);
        bars.show(SnackBar{"first", SnackKind::Plain, std::nullopt, 1000});
        bars.show(SnackBar{"second", SnackKind::Plain, std::nullopt, 2000});
        bars.showText("third");
        QCOMPARE(bars.currentText(), QStringLiteral("first"));
        QCOMPARE(bars.queued(), 2);

        clock.advance(999);
        QCOMPARE(bars.currentText(), QStringLiteral("first"));
        clock.advance(1); // duration over: the exit starts
        QCOMPARE(bars.currentText(), QStringLiteral("first"));
        clock.advance(SnackBars::kExitMs);
        QCOMPARE(bars.currentText(), QStringLiteral("second"));
        QCOMPARE(bars.queued(), 1);

        clock.advance(2000 + SnackBars::kExitMs);
        QCOMPARE(bars.currentText(), QStringLiteral("third"));
        clock.advance(4000 + SnackBars::kExitMs);
        QVERIFY(!bars.hasCurrent());
        QCOMPARE(shown.count(), 3);
        QCOMPARE(closed.count(), 3);
        QCOMPARE(closed.at(1).at(0).toString(), QStringLiteral("second"));
    }

    void hideCurrentExitsThenShowsTheNext()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        bars.showText("one");
        bars.showText("two");
        bars.hideCurrent();
        QCOMPARE(bars.currentText(), QStringLiteral("one"));
        clock.advance(SnackBars::kExitMs - 1);
        QCOMPARE(bars.currentText(), QStringLiteral("one"));
        clock.advance(1);
        QCOMPARE(bars.currentText(), QStringLiteral("two"));
        // The second bar keeps its own full duration.
        clock.advance(3999);
        QCOMPARE(bars.currentText(), QStringLiteral("two"));
    }

    void removeCurrentIsImmediate()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        bars.showText("one");
        bars.showText("two");
        QPointer<QWidget> firstWidget = bars.currentWidget();
        bars.removeCurrent();
        QCOMPARE(bars.currentText(), QStringLiteral("two"));
        QVERIFY(firstWidget.isNull() || !firstWidget->isVisible());
        // A pending exit of a removed bar must not touch the next one.
        bars.hideCurrent();
        bars.removeCurrent();
        QVERIFY(!bars.hasCurrent());
        clock.advance(10000);
        QVERIFY(!bars.hasCurrent());
    }

    void colorsByKind()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        QCOMPARE(SnackBars::colorFor(SnackKind::Success), QColor(0xFF00AA00));
        QCOMPARE(SnackBars::colorFor(SnackKind::Failure), QColor(0xFFCC0000));
        QCOMPARE(SnackBars::colorFor(SnackKind::Notice), QColor(0xFFFF8800));
        bars.showText("saved", SnackKind::Success);
        QCOMPARE(bars.currentBackground(), QColor(0xFF00AA00));
        bars.removeCurrent();
        bars.show(SnackBar{"custom", SnackKind::Failure, QColor(Qt::blue)});
        QCOMPARE(bars.currentBackground(), QColor(Qt::blue));
        // The colour reaches the bar's stylesheet.
        QVERIFY(bars.currentWidget()->styleSheet().contains(QColor(Qt::blue).name()));
    }

    // Every success bar reads alike: one that names no sign shows the check
    // (the "Code sent" bar had none); a named sign and other kinds are kept.
    void successBarsShowTheCheck_data()
    {
        QTest::addColumn<SnackKind>("kind");
        QTest::addColumn<SnackSign>("named");
        QTest::addColumn<SnackSign>("shown");
        QTest::newRow("success") << SnackKind::Success << SnackSign::None << SnackSign::Check;
        QTest::newRow("success, partly") << SnackKind::Success << SnackSign::Warning << SnackSign::Warning;
        QTest::newRow("plain") << SnackKind::Plain << SnackSign::None << SnackSign::None;
        QTest::newRow("failure") << SnackKind::Failure << SnackSign::None << SnackSign::None;
        QTest::newRow("notice") << SnackKind::Notice << SnackSign::None << SnackSign::None;
    }
    void successBarsShowTheCheck()
    {
        QFETCH(SnackKind, kind);
        QFETCH(SnackSign, named);
        QFETCH(SnackSign, shown);
        QWidget host;
        host.resize(600, 400);
        ManualClock clock;
        SnackBars bars(&host, clock);
        SnackBar bar{"Code sent", kind};
        bar.sign = named;
        bars.show(bar);
        QCOMPARE(bars.currentSign(), shown);
        auto *mark = bars.currentWidget()->findChild<QWidget *>("snackBarSign");
        QCOMPARE(mark != nullptr, shown != SnackSign::None);
        if (mark)
            QCOMPARE(mark->property("sign").toInt(), int(shown));
    }

    // A sign stands before the text as a circle that stands out from the
    // bar (3:1, as a control's state must), whatever the bar's colour; a bar
    // without one has no mark.
    void signStandsBeforeTheTextAndOutFromTheBar_data()
    {
        QTest::addColumn<SnackSign>("sign");
        QTest::addColumn<QColor>("bar");
        const QList<QColor> bars{QColor(0xFF166534), QColor(0xFF991B1B), QColor(0xFF92400E), QColor(0xFFF5F5F5), QColor(0xFF00AA00)};
        for (const QColor &bar : bars)
            for (SnackSign sign : {SnackSign::Check, SnackSign::Cross, SnackSign::Warning, SnackSign::Error})
                QTest::addRow("%d on %s", int(sign), qPrintable(bar.name())) << sign << bar;
    }

    void signStandsBeforeTheTextAndOutFromTheBar()
    {
        QFETCH(SnackSign, sign);
        QFETCH(QColor, bar);
        QWidget host;
        host.resize(600, 400);
        host.show();
        ManualClock clock;
        SnackBars bars(&host, clock);
        SnackBar shown{"saved", SnackKind::Plain, bar};
        shown.sign = sign;
        bars.show(shown);
        QCOMPARE(bars.currentSign(), sign);
        auto *mark = bars.currentWidget()->findChild<QWidget *>("snackBarSign");
        QVERIFY(mark);
        QCOMPARE(mark->property("sign").toInt(), int(sign));
        QVERIFY2(contrastRatio(mark->property("circle").value<QColor>(), bar) >= kControlContrast,
                 qPrintable(mark->property("circle").value<QColor>().name()));
        auto *text = bars.currentWidget()->findChild<QLabel *>("snackBarText");
        QTRY_VERIFY(mark->isVisible());
        QVERIFY(mark->geometry().right() < text->geometry().left());
        QCOMPARE(text->text(), QStringLiteral("saved"));

        bars.removeCurrent();
        bars.showText("plain");
        QCOMPARE(bars.currentSign(), SnackSign::None);
        QVERIFY(!bars.currentWidget()->findChild<QWidget *>("snackBarSign"));
    }

    // A bar shown when the theme changes takes the new theme's colours, as
    // the same bar shown afresh in it (its action, and its sign, kept the
    // old colours).
    void shownBarFollowsTheTheme()
    {
        const Theme before = Style::instance().theme();
        auto restore = qScopeGuard([before] { Style::instance().apply(before); });
        const auto styles = [](SnackBars &bars) {
            QStringList out;
            for (const char *name : {"snackBar", "snackBarAction", "snackBarDismiss"}) {
                QWidget *w = bars.currentWidget()->objectName() == QLatin1String(name) ? bars.currentWidget()
                                                                                         : bars.currentWidget()->findChild<QWidget *>(name);
                out << (w ? w->styleSheet() : QStringLiteral("missing"));
            }
            // The sign: its circle and the mark cut out in the bar's colour.
            const QWidget *sign = bars.currentWidget()->findChild<QWidget *>("snackBarSign");
            out << (sign ? sign->property("circle").value<QColor>().name() + sign->property("bar").value<QColor>().name()
                         : QStringLiteral("missing"));
            return out;
        };
        SnackBar bar{"saved", SnackKind::Plain, std::nullopt, 4000, SnackBarAction{"Show", [] {}}};
        bar.sign = SnackSign::Error;
        QWidget host;
        host.resize(600, 400);
        ManualClock clock;
        SnackBars switched(&host, clock);
        switched.show(bar);
        const QStringList old = styles(switched);
        Theme other = before;
        other.name = QStringLiteral("other");
        other.setColor(ColorRole::OnSurface, QColor(0xFFE0E0E0));
        other.setColor(ColorRole::PrimaryContainer, QColor(0xFF102060));
        Style::instance().apply(other);
        QWidget freshHost;
        freshHost.resize(600, 400);
        SnackBars fresh(&freshHost, clock);
        fresh.show(bar);
        QVERIFY(styles(fresh) != old);   // the two themes give the bar other colours
        QCOMPARE(styles(switched), styles(fresh));
    }

    void actionRunsAndClosesTheBar()
    {
        QWidget host;
        host.resize(600, 400);
        ManualClock clock;
        SnackBars bars(&host, clock);
        int pressed = 0;
        bars.show(SnackBar{"deleted", SnackKind::Notice, std::nullopt, 4000, SnackBarAction{"Undo", [&] { ++pressed; }}});
        auto *button = bars.currentWidget()->findChild<QPushButton *>("snackBarAction");
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Undo"));
        button->click();
        QCOMPARE(pressed, 1);
        clock.advance(SnackBars::kExitMs);
        QVERIFY(!bars.hasCurrent());
    }

    // A bar with an action waits for the user: its duration does not end
    // it; pressing its dismiss control, or a bar that waits behind it, does.
    // A bar of running work with an action still ends with its work.
    void actionBarStaysUntilPressedDismissedOrReplaced()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        const SnackBarAction reveal{"Show in folder", [] {}};
        bars.show(SnackBar{"File saved", SnackKind::Success, std::nullopt, 10000, reveal});
        clock.advance(60 * 60 * 1000);
        QCOMPARE(bars.currentText(), QStringLiteral("File saved"));
        auto *dismiss = bars.currentWidget()->findChild<QPushButton *>("snackBarDismiss");
        QVERIFY(dismiss);
        dismiss->click();
        clock.advance(SnackBars::kExitMs);
        QVERIFY(!bars.hasCurrent());

        bars.show(SnackBar{"File saved", SnackKind::Success, std::nullopt, 10000, reveal});
        clock.advance(30000);
        bars.show(SnackBar{"Text copied", SnackKind::Plain, std::nullopt, 2000});
        clock.advance(SnackBars::kQueuedWaitMs + SnackBars::kExitMs);
        QCOMPARE(bars.currentText(), QStringLiteral("Text copied"));
        clock.advance(2000 + SnackBars::kExitMs);
        QVERIFY(!bars.hasCurrent());   // the replaced bar does not come back

        // Plain bars keep their time.
        bars.show(SnackBar{"Plain", SnackKind::Plain, std::nullopt, 4000});
        QVERIFY(!bars.currentWidget()->findChild<QPushButton *>("snackBarDismiss"));
        clock.advance(4000 + SnackBars::kExitMs);
        QVERIFY(!bars.hasCurrent());

        SnackBar work{"Downloading", SnackKind::Plain, std::nullopt, 1000, SnackBarAction{"Cancel", [] {}}};
        work.untilEnded = true;
        const SnackBarId id = bars.show(work);
        clock.advance(60000);
        QCOMPARE(bars.currentText(), QStringLiteral("Downloading"));
        bars.end(id);
        QVERIFY(!bars.hasCurrent());
    }

    void textIsPlain()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        const QString hostile = QStringLiteral("<b>bold</b> <a href='x'>link</a>");
        bars.showText(hostile, SnackKind::Failure);
        auto *label = bars.currentWidget()->findChild<QLabel *>("snackBarText");
        QVERIFY(label);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), hostile);
    }

    void foundFromAnyDescendant()
    {
        QWidget host;
        SnackBars bars(&host);
        auto *inner = new QWidget(new QWidget(&host));
        QCOMPARE(SnackBars::of(inner), &bars);
        QWidget other;
        QCOMPARE(SnackBars::of(&other), nullptr);
    }

    void barSitsAtTheBottomOfTheHost()
    {
        QWidget host;
        host.resize(800, 600);
        ManualClock clock;
        SnackBars bars(&host, clock);
        host.show(); // resize events reach shown widgets only
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        bars.showText("placed");
        QWidget *bar = bars.currentWidget();
        QVERIFY(bar->geometry().bottom() < 600);
        QVERIFY(bar->geometry().bottom() > 500);
        host.resize(400, 300);
        QVERIFY(bar->geometry().bottom() < 300);
        QVERIFY(bar->width() <= 400);
    }

    // A dialog opened over the window (a child of the window raised above
    // the host) does not cover the bar: the bar sits above it, also when
    // the dialog opens while the bar is up.
    void barSitsAboveTheWindowsDialogs()
    {
        ManualClock clock;
        QWidget window;
        window.resize(800, 600);
        auto *host = new QWidget(&window);
        host->setGeometry(100, 50, 700, 550);
        auto *bars = new SnackBars(host, clock);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto above = [&window](QWidget *top, QWidget *below) {
            const QObjectList order = window.children();
            return order.indexOf(top) > order.indexOf(below);
        };
        auto *before = new QWidget(&window);
        before->setGeometry(window.rect());
        before->show();
        before->raise();
        bars->showText(QStringLiteral("over the dialog"));
        QWidget *bar = bars->currentWidget();
        QCOMPARE(bar->parentWidget(), &window);
        QVERIFY(above(bar, before));
        // Placed at the bottom of the host, in the window's coordinates.
        QVERIFY(bar->geometry().bottom() < 600);
        QVERIFY(bar->geometry().bottom() > 500);
        QVERIFY(qAbs(bar->geometry().center().x() - (100 + 350)) <= 1);   // centred on the host

        auto *after = new QWidget(&window);
        after->setGeometry(window.rect());
        after->show();
        after->raise();
        QTRY_VERIFY(above(bar, after));
        QCOMPARE(window.childAt(bar->geometry().center()) == bar || bar->isAncestorOf(window.childAt(bar->geometry().center())), true);
    }

    // The application view makes its bars before the main window takes it
    // in: the bars still go on the window, above a dialog's backdrop that
    // covers the window, and a press on the bar's action reaches the
    // action, not the backdrop.
    void barsFollowTheHostIntoItsWindow()
    {
        ManualClock clock;
        auto *host = new QWidget;
        auto *bars = new SnackBars(host, clock);
        QWidget window;
        window.resize(800, 600);
        host->setParent(&window);
        host->setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *backdrop = new QWidget(&window);   // a modal dialog's barrier
        backdrop->setGeometry(window.rect());
        backdrop->show();
        backdrop->raise();
        int pressed = 0;
        bars->show(SnackBar{"File saved", SnackKind::Success, std::nullopt, 10000, SnackBarAction{"Show in folder", [&] { ++pressed; }}});
        QWidget *bar = bars->currentWidget();
        QCOMPARE(bar->parentWidget(), &window);
        auto *button = bar->findChild<QPushButton *>("snackBarAction");
        QVERIFY(button);
        const QPoint centre = button->mapTo(&window, button->rect().center());
        QCOMPARE(window.childAt(centre), button);
        QTest::mouseClick(window.childAt(centre), Qt::LeftButton);
        QCOMPARE(pressed, 1);

        // A bar already up when the host enters a window moves with it.
        auto *later = new QWidget;
        auto *laterBars = new SnackBars(later, clock);
        laterBars->showText("up early");
        later->setParent(&window);
        later->setGeometry(window.rect());
        later->show();
        QCOMPARE(laterBars->currentWidget()->parentWidget(), &window);
        QVERIFY(laterBars->currentWidget()->isVisible());
    }

    // A bar of running work stays while its work runs and goes when it ends;
    // its duration does not end it.
    void workBarEndsWithItsWork()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        SnackBar work{QStringLiteral("Downloading\na.bin"), SnackKind::Plain, std::nullopt, 1000};
        work.untilEnded = true;
        const SnackBarId id = bars.show(work);
        auto *indicator = bars.currentWidget()->findChild<ProgressIndicator *>(QStringLiteral("snackBarProgress"));
        QVERIFY(indicator);
        QVERIFY(indicator->value() < 0);   // turning: no share known yet
        clock.advance(15 * 60 * 1000);
        QCOMPARE(bars.currentText(), QStringLiteral("Downloading\na.bin"));
        bars.update(id, QStringLiteral("Downloading\na.bin\n45%"), 0.45);
        QCOMPARE(bars.currentText(), QStringLiteral("Downloading\na.bin\n45%"));
        QCOMPARE(bars.currentWidget()->findChild<QLabel *>(QStringLiteral("snackBarText"))->text(), QStringLiteral("Downloading\na.bin\n45%"));
        QCOMPARE(bars.currentWidget()->findChild<ProgressIndicator *>(QStringLiteral("snackBarProgress"))->value(), 0.45);
        QVERIFY(bars.isPending(id));
        bars.end(id);
        QVERIFY(!bars.hasCurrent());
        QVERIFY(!bars.isPending(id));
        // Ending a bar that already went changes nothing.
        bars.showText(QStringLiteral("next"));
        bars.end(id);
        QCOMPARE(bars.currentText(), QStringLiteral("next"));
    }

    // A bar that waits behind a long one follows after kQueuedWaitMs, not
    // after the long one's whole time; a waiting bar that is ended never shows.
    void queuedBarsFollowPromptly()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        bars.show(SnackBar{QStringLiteral("Preparing 3 files..."), SnackKind::Plain, std::nullopt, 120000});
        clock.advance(10000);
        const SnackBarId dropped = bars.showText(QStringLiteral("never shown"));
        bars.show(SnackBar{QStringLiteral("Text copied"), SnackKind::Plain, std::nullopt, 2000});
        bars.end(dropped);
        QCOMPARE(bars.queued(), 1);
        clock.advance(SnackBars::kQueuedWaitMs - 1);
        QCOMPARE(bars.currentText(), QStringLiteral("Preparing 3 files..."));
        clock.advance(1 + SnackBars::kExitMs);
        QCOMPARE(bars.currentText(), QStringLiteral("Text copied"));
        // Nothing waits now: it keeps its own time.
        clock.advance(1999);
        QCOMPARE(bars.currentText(), QStringLiteral("Text copied"));
        clock.advance(1 + SnackBars::kExitMs);
        QVERIFY(!bars.hasCurrent());
    }

    // A bar of running work gives way to a waiting bar and comes back after
    // it, still following its work.
    void workBarGivesWayAndComesBack()
    {
        QWidget host;
        ManualClock clock;
        SnackBars bars(&host, clock);
        SnackBar work{QStringLiteral("Downloading")};
        work.untilEnded = true;
        const SnackBarId id = bars.show(work);
        bars.show(SnackBar{QStringLiteral("Text copied"), SnackKind::Plain, std::nullopt, 2000});
        clock.advance(SnackBars::kQueuedWaitMs + SnackBars::kExitMs);
        QCOMPARE(bars.currentText(), QStringLiteral("Text copied"));
        bars.update(id, QStringLiteral("Downloading 50%"), 0.5);
        clock.advance(2000 + SnackBars::kExitMs);
        QCOMPARE(bars.currentText(), QStringLiteral("Downloading 50%"));
        clock.advance(60000);
        QCOMPARE(bars.currentText(), QStringLiteral("Downloading 50%"));
        bars.end(id);
        QVERIFY(!bars.hasCurrent());

        // Two bars of running work: the one that gives way does not come back
        // to take turns with the other.
        const SnackBarId a = bars.show(work);
        const SnackBarId b = bars.show(work);
        clock.advance(SnackBars::kQueuedWaitMs + SnackBars::kExitMs);
        QVERIFY(!bars.isPending(a));
        QVERIFY(bars.isPending(b));
        QCOMPARE(bars.queued(), 0);
        bars.end(b);
        QVERIFY(!bars.hasCurrent());
    }
};

QTEST_MAIN(TestSnackBars)
#include "tst_snack_bars.moc"
