// The waiting pages' server checks: every 2 s in the first minute, every
// 10 s after it, none while the page is off screen, one at once when it is
// shown again; all on a manual clock.

#include "platform/ui/poll_while_shown.h"
#include "platform/core/clock.h"

#include <QVBoxLayout>
#include <QtTest>

using velmora::ManualClock;
using velmora::ui::PollWhileShown;

namespace {

// A window holding a page whose poll records the clock's time of each check.
struct Page {
    ManualClock clock;
    QWidget window;
    QWidget *page = nullptr;
    PollWhileShown *poll = nullptr;
    QList<qint64> checks;   // seconds after start

    Page()
    {
        page = new QWidget;
        // Built before it is placed in its window, as a navigator's pages are.
        poll = new PollWhileShown(page, clock, [this] { checks << clock.now() / 1000; });
        poll->start();
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(page);
        window.resize(200, 200);
        window.show();
    }

    // Moves the clock forward in whole seconds, one second at a time.
    void advanceSeconds(int seconds)
    {
        for (int i = 0; i < seconds; ++i)
            clock.advance(1000);
    }
};

QList<qint64> range(qint64 from, qint64 to, qint64 step)
{
    QList<qint64> out;
    for (qint64 t = from; t <= to; t += step)
        out << t;
    return out;
}

} // namespace

class TestPollWhileShown : public QObject {
    Q_OBJECT
private slots:
    void everyTwoSecondsForAMinuteThenEveryTen()
    {
        Page p;
        p.advanceSeconds(1);
        QVERIFY(p.checks.isEmpty());
        p.advanceSeconds(89);
        QCOMPARE(p.checks, range(2, 60, 2) + QList<qint64>({70, 80, 90}));
        QCOMPARE(p.poll->intervalMs(), PollWhileShown::kSlowIntervalMs);
    }

    // Off screen in each way a page can be: nothing is asked, however long;
    // shown again it asks at once, then at the rate of its age.
    void offScreenAsksNothingAndShownAgainAsksAtOnce_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("window hidden") << QStringLiteral("hide");
        QTest::newRow("window minimised") << QStringLiteral("minimise");
        QTest::newRow("page covered") << QStringLiteral("page");
    }
    void offScreenAsksNothingAndShownAgainAsksAtOnce()
    {
        QFETCH(QString, how);
        Page p;
        p.advanceSeconds(4);
        QCOMPARE(p.checks, (QList<qint64>{2, 4}));

        if (how == QLatin1String("hide"))
            p.window.hide();
        else if (how == QLatin1String("minimise"))
            p.window.setWindowState(Qt::WindowMinimized);
        else
            p.page->hide();
        QVERIFY(!p.poll->isShown());
        p.advanceSeconds(120);
        QCOMPARE(p.checks, (QList<qint64>{2, 4}));
        QCOMPARE(p.clock.pending(), 0);   // nothing waits to run either

        if (how == QLatin1String("hide"))
            p.window.show();
        else if (how == QLatin1String("minimise"))
            p.window.setWindowState(Qt::WindowNoState);
        else
            p.page->show();
        QVERIFY(p.poll->isShown());
        QCOMPARE(p.checks, (QList<qint64>{2, 4, 124}));
        p.advanceSeconds(20);
        QCOMPARE(p.checks, (QList<qint64>{2, 4, 124, 134, 144}));
    }

    // Hidden and shown again within one interval: it asks at once, the poll
    // that was waiting is dropped rather than doubled, and the next comes one
    // interval after the new one.
    void aShortHideAsksAtOnceWithoutDoublingThePolls()
    {
        Page p;
        p.advanceSeconds(3);
        p.window.hide();
        p.window.show();
        QCOMPARE(p.checks, (QList<qint64>{2, 3}));
        p.advanceSeconds(5);
        QCOMPARE(p.checks, (QList<qint64>{2, 3, 5, 7}));
    }

    void stoppedAsksNothingMore()
    {
        Page p;
        p.advanceSeconds(2);
        p.poll->stop();
        p.advanceSeconds(30);
        p.window.hide();
        p.window.show();
        QCOMPARE(p.checks, QList<qint64>{2});
        QVERIFY(!p.poll->isRunning());
    }

    void aCheckMayStopThePolls()
    {
        ManualClock clock;
        QWidget page;
        int checks = 0;
        PollWhileShown *poll = nullptr;
        poll = new PollWhileShown(&page, clock, [&] {
            if (++checks == 3)
                poll->stop();
        });
        page.show();
        poll->start();
        for (int i = 0; i < 30; ++i)
            clock.advance(1000);
        QCOMPARE(checks, 3);
    }
};

QTEST_MAIN(TestPollWhileShown)
#include "tst_poll_while_shown.moc"
