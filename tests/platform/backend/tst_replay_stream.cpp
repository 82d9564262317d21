#include "platform/core/replay_stream.h"

#include <QObject>
#include <QTest>

#include <memory>

using velmora::ReplayStream;
using velmora::Subscription;

class TestReplayStream : public QObject {
    Q_OBJECT
private slots:
    void newListenerGetsLatestAtOnceThenChanges()
    {
        ReplayStream<int> stream;
        stream.add(1);
        stream.add(2);
        QList<int> seen;
        auto sub = stream.listen([&](const int &v) { seen.append(v); });
        QCOMPARE(seen, QList<int>{2});
        stream.add(3);
        QCOMPARE(seen, (QList<int>{2, 3}));
    }

    void listenerBeforeFirstValueGetsNothingUntilAdd()
    {
        ReplayStream<int> stream;
        QList<int> seen;
        auto sub = stream.listen([&](const int &v) { seen.append(v); });
        QVERIFY(seen.isEmpty());
        QVERIFY(!stream.hasValue());
        stream.add(7);
        QCOMPARE(seen, QList<int>{7});
    }

    void initialValueIsReplayed()
    {
        ReplayStream<QString> stream(QStringLiteral("start"));
        QStringList seen;
        auto sub = stream.listen([&](const QString &v) { seen.append(v); });
        QCOMPARE(seen, QStringList{QStringLiteral("start")});
    }

    void cancelStopsDeliveryAndDestructionCancels()
    {
        ReplayStream<int> stream;
        QList<int> a, b;
        auto subA = stream.listen([&](const int &v) { a.append(v); });
        {
            auto subB = stream.listen([&](const int &v) { b.append(v); });
            stream.add(1);
        }
        subA.cancel();
        QVERIFY(!subA.isActive());
        stream.add(2);
        QCOMPARE(a, QList<int>{1});
        QCOMPARE(b, QList<int>{1});
        QCOMPARE(stream.listenerCount(), 0);
    }

    void listenerMayCancelItselfAndOthersDuringDelivery()
    {
        ReplayStream<int> stream;
        QList<int> first, second, third;
        Subscription subSecond;
        Subscription subFirst;
        subFirst = stream.listen([&](const int &v) {
            first.append(v);
            if (v == 1) {
                subFirst.cancel();    // itself
                subSecond.cancel();   // a later listener, before it is reached
            }
        });
        subSecond = stream.listen([&](const int &v) { second.append(v); });
        auto subThird = stream.listen([&](const int &v) { third.append(v); });
        stream.add(1);
        stream.add(2);
        QCOMPARE(first, QList<int>{1});
        QVERIFY(second.isEmpty());
        QCOMPARE(third, (QList<int>{1, 2}));
    }

    void valuesAddedDuringDeliveryKeepTheirOrderForEveryListener()
    {
        ReplayStream<int> stream;
        QList<int> a, b;
        auto subA = stream.listen([&](const int &v) {
            a.append(v);
            if (v == 1)
                stream.add(2);   // re-entrant add
        });
        auto subB = stream.listen([&](const int &v) { b.append(v); });
        stream.add(1);
        QCOMPARE(a, (QList<int>{1, 2}));
        QCOMPARE(b, (QList<int>{1, 2}));
        QCOMPARE(*stream.latest(), 2);
    }

    void listenerAddedDuringDeliveryIsNotHandedTheSameValueTwice()
    {
        ReplayStream<int> stream;
        QList<int> late;
        Subscription lateSub;
        auto sub = stream.listen([&](const int &v) {
            if (v == 1 && !lateSub.isActive())
                lateSub = stream.listen([&](const int &w) { late.append(w); });
        });
        stream.add(1);
        QCOMPARE(late, QList<int>{1});
        stream.add(2);
        QCOMPARE(late, (QList<int>{1, 2}));
    }

    void contextObjectEndsDelivery()
    {
        ReplayStream<int> stream;
        QList<int> seen;
        auto context = std::make_unique<QObject>();
        auto sub = stream.listen(context.get(), [&](const int &v) { seen.append(v); });
        stream.add(1);
        context.reset();
        stream.add(2);
        QCOMPARE(seen, QList<int>{1});
        QCOMPARE(stream.listenerCount(), 0);
    }

    void subscriptionOutlivesStream()
    {
        Subscription sub;
        {
            ReplayStream<int> stream;
            sub = stream.listen([](const int &) {});
        }
        sub.cancel();   // must not touch the destroyed stream
        QVERIFY(!sub.isActive());
    }
};

QTEST_GUILESS_MAIN(TestReplayStream)
#include "tst_replay_stream.moc"
