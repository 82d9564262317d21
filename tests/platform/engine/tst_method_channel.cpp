/*
 * Tests that a MethodChannel call is routed through the process-wide Engine::instance() handler
 * registry, looked up by channel name. A call on a name with no handler throws
 * MissingPluginException. A handler's MethodResult comes back as a returned value, a
 * NotImplementedException or a PlatformException. Since the engine is a singleton shared by every
 * test, handlers are put on the fixed names "test.channel" and "test.other", and cleanup() unbinds
 * both after each test. The last test checks that the engine stores the argument list and main
 * window it is given.
 */
#include "platform/engine/engine.h"
#include "platform/engine/method_channel.h"

#include <QApplication>
#include <QWidget>
#include <QtTest>

#include "velmora_test/await_task.h"

using velmora::test_support::awaitTask;

using namespace velmora::engine;

class TestMethodChannel : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test. Passing an empty handler unregisters a name
    // (removingTheHandlerMakesCallsMissAgain relies on this), so each test starts with neither
    // name bound on the shared engine.
    void cleanup()
    {
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"), {});
        Engine::instance().setMethodCallHandler(QStringLiteral("test.other"), {});
    }

    void callWithoutHandlerIsMissingPlugin()
    {
        MethodChannel channel(QStringLiteral("test.channel"));
        try {
            // cleanup() left no handler on this name, so the awaited task has to throw; reaching
            // QFAIL means it returned a value instead.
            awaitTask(channel.invokeMethod(QStringLiteral("anything")));
            QFAIL("a call without handler must fail");
        } catch (const MissingPluginException &e) {
            QCOMPARE(e.channel(), QStringLiteral("test.channel"));
            QCOMPARE(e.method(), QStringLiteral("anything"));
            // The message must name the channel, not only carry it in channel().
            QVERIFY(e.message().contains(QLatin1String("test.channel")));
        }
    }

    void handlerReceivesMethodAndArguments()
    {
        MethodCall seen;
        int calls = 0;
        // Captures by reference because the handler runs inside awaitTask, while seen and calls
        // are still in scope. It answers twice the map's "x" entry, so x = 21 gives 42.
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"), [&](const MethodCall &call) {
            seen = call;
            ++calls;
            return MethodResult::success(call.arguments.toMap().value(QStringLiteral("x")).toInt() * 2);
        });
        MethodChannel channel(QStringLiteral("test.channel"));
        const QVariant answer = awaitTask(
            channel.invokeMethod(QStringLiteral("double"), QVariantMap{{QStringLiteral("x"), 21}}));
        QCOMPARE(answer.toInt(), 42);
        // Exactly one call: the channel must not call the handler again for the same invocation.
        QCOMPARE(calls, 1);
        QCOMPARE(seen.method, QStringLiteral("double"));
    }

    void handlersAreKeptApartByChannelName()
    {
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"),
                                                [](const MethodCall &) { return MethodResult::success(1); });
        Engine::instance().setMethodCallHandler(QStringLiteral("test.other"),
                                                [](const MethodCall &) { return MethodResult::success(2); });
        // Each channel reaches only its own handler: 1 comes from test.channel and 2 from
        // test.other.
        QCOMPARE(awaitTask(MethodChannel(QStringLiteral("test.channel")).invokeMethod(QStringLiteral("m"))).toInt(), 1);
        QCOMPARE(awaitTask(MethodChannel(QStringLiteral("test.other")).invokeMethod(QStringLiteral("m"))).toInt(), 2);
        // A name that differs only in case is another channel.
        QVERIFY_THROWS_EXCEPTION(MissingPluginException,
                                 awaitTask(MethodChannel(QStringLiteral("Test.Channel")).invokeMethod(QStringLiteral("m"))));
    }

    void notImplementedAnswerThrowsNotImplemented()
    {
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"),
                                                [](const MethodCall &) { return MethodResult::notImplemented(); });
        try {
            awaitTask(MethodChannel(QStringLiteral("test.channel")).invokeMethod(QStringLiteral("toggle")));
            QFAIL("not implemented must fail");
        } catch (const MissingPluginException &) {
            QFAIL("a registered handler is not a missing plugin");
        } catch (const NotImplementedException &e) {
            QCOMPARE(e.method(), QStringLiteral("toggle"));
        }
    }

    void errorAnswerThrowsPlatformException()
    {
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"), [](const MethodCall &) {
            // The third argument becomes details(), which is read back below as 7.
            return MethodResult::error(QStringLiteral("E_DISK"), QStringLiteral("disk full"), 7);
        });
        try {
            awaitTask(MethodChannel(QStringLiteral("test.channel")).invokeMethod(QStringLiteral("write")));
            QFAIL("an error answer must fail");
        } catch (const PlatformException &e) {
            QCOMPARE(e.code(), QStringLiteral("E_DISK"));
            QCOMPARE(e.details().toInt(), 7);
            QVERIFY(e.message().contains(QLatin1String("disk full")));
        }
    }

    void removingTheHandlerMakesCallsMissAgain()
    {
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"),
                                                [](const MethodCall &) { return MethodResult::success(true); });
        QVERIFY(Engine::instance().hasMethodCallHandler(QStringLiteral("test.channel")));
        // Setting an empty handler is how a name is unbound; hasMethodCallHandler must then report
        // false.
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"), {});
        QVERIFY(!Engine::instance().hasMethodCallHandler(QStringLiteral("test.channel")));
        QVERIFY_THROWS_EXCEPTION(MissingPluginException,
                                 awaitTask(MethodChannel(QStringLiteral("test.channel")).invokeMethod(QStringLiteral("m"))));
    }

    void handlerMayRemoveItselfWhileAnswering()
    {
        Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"), [](const MethodCall &) {
            // The handler unbinds its own name while it is running. The call must still deliver
            // this handler's answer, and afterwards no handler may remain.
            Engine::instance().setMethodCallHandler(QStringLiteral("test.channel"), {});
            return MethodResult::success(QStringLiteral("last"));
        });
        QCOMPARE(awaitTask(MethodChannel(QStringLiteral("test.channel")).invokeMethod(QStringLiteral("m"))).toString(),
                 QStringLiteral("last"));
        QVERIFY(!Engine::instance().hasMethodCallHandler(QStringLiteral("test.channel")));
    }

    void engineHoldsWindowAndArgumentsUnchanged()
    {
        // The same flag appears twice, bare and with a value, so the test shows the list is stored
        // exactly as given and not parsed or merged.
        const QStringList args{QStringLiteral("/opt/velmora/velmora"), QStringLiteral("--minimized"),
                               QStringLiteral("--minimized=1")};
        Engine::instance().setArguments(args);
        QCOMPARE(Engine::instance().arguments(), args);

        // The spy is created before setMainWindow, so it counts exactly the one change that call
        // emits.
        QSignalSpy changed(&Engine::instance(), &Engine::mainWindowChanged);
        auto *window = new QWidget;
        Engine::instance().setMainWindow(window);
        QCOMPARE(Engine::instance().mainWindow(), window);
        QCOMPARE(changed.count(), 1);
        // Deleting the window has to clear the engine's pointer, which the comparison below
        // checks.
        delete window;
        // The engine does not keep a dangling window.
        QCOMPARE(Engine::instance().mainWindow(), nullptr);
    }
};

// QTEST_MAIN supplies main() and the application object; QApplication is included because the last
// test creates a QWidget.
QTEST_MAIN(TestMethodChannel)
#include "tst_method_channel.moc"
