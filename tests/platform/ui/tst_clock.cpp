#include "platform/ui/animation_controller.h"
#include "platform/core/clock.h"
#include "platform/ui/progress_indicator.h"

#include <QSignalSpy>
#include <QtTest>

using velmora::ui::AnimationController;
using velmora::ui::Tween;
using velmora::ManualClock;

class TestClock : public QObject {
    Q_OBJECT
private slots:
    void callbacksRunInDueOrderWithTheirOwnTime()
    {
        ManualClock clock;
        QList<QPair<QString, qint64>> ran;
        clock.callAfter(300, nullptr, [&] { ran << qMakePair(QStringLiteral("b"), clock.now()); });
        clock.callAfter(100, nullptr, [&] {
            ran << qMakePair(QStringLiteral("a"), clock.now());
            // Scheduled from inside a callback and due within the same advance.
            clock.callAfter(50, nullptr, [&] { ran << qMakePair(QStringLiteral("a2"), clock.now()); });
        });
        clock.callAfter(300, nullptr, [&] { ran << qMakePair(QStringLiteral("c"), clock.now()); });
        clock.advance(299);
        QCOMPARE(ran.size(), 2);
        clock.advance(1);
        const QList<QPair<QString, qint64>> expected{{"a", 100}, {"a2", 150}, {"b", 300}, {"c", 300}};
        QCOMPARE(ran, expected);
        QCOMPARE(clock.now(), 300);
        QCOMPARE(clock.pending(), 0);
    }

    void destroyedContextCancels()
    {
        ManualClock clock;
        bool ran = false;
        auto *context = new QObject;
        clock.callAfter(10, context, [&] { ran = true; });
        clock.callAfter(10, nullptr, [] {});
        QCOMPARE(clock.pending(), 2);
        delete context;
        // What can no longer run is no longer due.
        QCOMPARE(clock.pending(), 1);
        clock.advance(20);
        QVERIFY(!ran);
    }

    // The wall clock moves only when told to, apart from the timers.
    void manualWallClockIsSetAndShiftedApartFromAdvance()
    {
        ManualClock clock;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        clock.shiftEpochMs(-3'600'000);
        const qint64 shifted = clock.epochMs();
        QVERIFY(shifted >= before - 3'600'000 && shifted <= QDateTime::currentMSecsSinceEpoch() - 3'600'000);

        clock.setEpochMs(1'700'000'000'000);
        clock.advance(5000);
        QCOMPARE(clock.epochMs(), 1'700'000'000'000);
        clock.shiftEpochMs(60'000);
        QCOMPARE(clock.epochMs(), 1'700'000'060'000);
        QCOMPARE(clock.currentDateTime().toUTC(), QDateTime::fromMSecsSinceEpoch(1'700'000'060'000, Qt::UTC));

        // A fixed time is read exactly; none follows the system again with
        // the shifts made so far (-60 min + 1 min).
        clock.setEpochMs(1'000);
        QCOMPARE(clock.epochMs(), 1'000);
        clock.setEpochMs(std::nullopt);
        QVERIFY(qAbs(clock.epochMs() - (QDateTime::currentMSecsSinceEpoch() - 3'540'000)) < 30'000);
    }

    void controllerRunsOverItsDuration()
    {
        ManualClock clock;
        AnimationController controller(600, QEasingCurve::Linear, clock);
        QSignalSpy done(&controller, &AnimationController::completed);
        controller.forward();
        QCOMPARE(controller.value(), 0.0);
        clock.advance(304); // 19 frames of 16 ms
        QVERIFY(qAbs(controller.progress() - 304.0 / 600.0) < 1e-9);
        QVERIFY(controller.isAnimating());
        QCOMPARE(done.count(), 0);
        clock.advance(400);
        QCOMPARE(controller.progress(), 1.0);
        QCOMPARE(controller.value(), 1.0);
        QVERIFY(!controller.isAnimating());
        QCOMPARE(done.count(), 1);
        QCOMPARE(clock.pending(), 0);
    }

    void easingShapesTheValue()
    {
        ManualClock clock;
        AnimationController controller(100, QEasingCurve::InQuad, clock);
        controller.forward();
        clock.advance(48);
        QVERIFY(qAbs(controller.value() - 0.48 * 0.48) < 1e-9);
    }

    // Durations that are not a whole number of frames end on time, not a
    // frame later.
    void controllerEndsOnItsDuration_data()
    {
        QTest::addColumn<int>("durationMs");
        for (int ms : {200, 240, 250, 420, 1})
            QTest::addRow("%d ms", ms) << ms;
    }

    void controllerEndsOnItsDuration()
    {
        QFETCH(int, durationMs);
        ManualClock clock;
        AnimationController controller(durationMs, QEasingCurve::Linear, clock);
        controller.forward();
        clock.advance(durationMs - 1);
        QVERIFY(controller.progress() < 1.0);
        clock.advance(1);
        QCOMPARE(controller.progress(), 1.0);
        QCOMPARE(clock.pending(), 0);
    }

    // A tween goes from wherever it stands to each new target.
    void tweenTurnsAroundFromWhereItStands()
    {
        ManualClock clock;
        Tween tween(200, 0.0, clock);
        QCOMPARE(tween.value(), 0.0);
        tween.setTarget(1.0);
        clock.advance(96); // six frames of 16 ms
        QCOMPARE(tween.value(), 0.48);
        tween.setTarget(0.0);
        QCOMPARE(tween.value(), 0.48);
        clock.advance(96);
        QCOMPARE(tween.value(), 0.48 * (1.0 - 0.48));
        clock.advance(200);
        QCOMPARE(tween.value(), 0.0);
        QVERIFY(!tween.isAnimating());
        // The same target again starts nothing.
        tween.setTarget(0.0);
        QCOMPARE(clock.pending(), 0);
    }

    void stopHoldsTheValue()
    {
        ManualClock clock;
        AnimationController controller(600, QEasingCurve::Linear, clock);
        controller.forward();
        clock.advance(160);
        controller.stop();
        const double held = controller.value();
        clock.advance(1000);
        QCOMPARE(controller.value(), held);
        controller.complete();
        QCOMPARE(controller.value(), 1.0);
    }

    // The turning arc moves with its clock, 6 degrees a 16 ms frame, only
    // while shown; two spinners on one clock stand at the same angle however
    // long the machine took in between.
    void spinnerTurnsOnItsClockWhileShown()
    {
        ManualClock clock;
        QWidget host;
        auto *spinner = new velmora::ui::ProgressIndicator(20, 2.0, &host, clock);
        host.show();
        QCOMPARE(spinner->angle(), 0);
        clock.advance(160);
        QCOMPARE(spinner->angle(), 60);
        spinner->hide();
        clock.advance(160);
        QCOMPARE(spinner->angle(), 60);
        spinner->show();
        clock.advance(16 * 60);
        QCOMPARE(spinner->angle(), (60 + 6 * 60) % 360);
        // No frame of the earlier showing runs on beside the new one.
        QCOMPARE(clock.pending(), 1);
    }
};

QTEST_MAIN(TestClock)
#include "tst_clock.moc"
