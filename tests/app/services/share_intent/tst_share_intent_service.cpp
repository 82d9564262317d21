/*
 * Checks the share-intent service singleton against a fake host side of its engine method channel,
 * which each test installs as a table of answers or as a recording handler. Because the service is
 * a singleton whose flags and pending content outlive each test function, init clears the handler
 * and resets those fields before every test. Tests then drive wasLaunchedWithShareIntent,
 * getSharedData and handleShareIntent, and observe results through return values, the
 * shareDataStream signal, the service fields and a real Navigator. A last test checks that the
 * notification, startup and notification-click singletons start up once.
 */
#include "app/notifications/notification_service_desktop.h"
#include "app/services/notification_click_service.h"
#include "app/services/share_intent_service.h"
#include "app/services/startup_service.h"
#include "platform/ui/navigator.h"

#include "platform/engine/engine.h"

#include <algorithm>

#include <QApplication>
#include <QtTest>

#include "velmora_test/await_task.h"

using namespace velmora::app;
using velmora::engine::Engine;
using velmora::engine::MethodCall;
using velmora::engine::MethodResult;
using velmora::test_support::awaitTask;

namespace {
// The fake host handlers are registered on this channel name, so the service's calls reach them
// only if it uses the same channel.
const QString kChannel = QStringLiteral("com.velmora.share_intent");
}

class TestShareIntentService : public QObject {
    Q_OBJECT

private:
    // Every test shares this one instance, so a field set in one test stays set unless init resets
    // it.
    ShareIntentService &service() { return ShareIntentService::instance(); }

    // A host side of the share channel answering from a table.
    void answer(const QVariantMap &answers)
    {
        // The table is captured by value, so the handler stays valid after the caller's map is
        // gone. A method missing from the table gets notImplemented, which is how tests simulate a
        // host that does not answer a method, such as getSourceApp.
        Engine::instance().setMethodCallHandler(kChannel, [answers](const MethodCall &call) {
            if (!answers.contains(call.method))
                return MethodResult::notImplemented();
            return MethodResult::success(answers.value(call.method));
        });
    }

private slots:
    // QtTest calls init before each test function. Installing an empty handler leaves no handler
    // at all, which withoutAHandlerNothingIsShared checks through hasMethodCallHandler.
    void init()
    {
        Engine::instance().setMethodCallHandler(kChannel, {});
        service().pendingShareData.reset();
        service().deferNavigation = true;
        service().shareInProgress = false;
        service().quickShareScreenActive = false;
    }

    void startsDeferredWithNothingPending()
    {
        QVERIFY(service().deferNavigation);
        QVERIFY(!service().shareInProgress);
        QVERIFY(!service().pendingShareData);
    }

    // With no host, every query gives the empty answer and handleShareIntent neither emits nor
    // marks a share as in progress.
    void withoutAHandlerNothingIsShared()
    {
        QVERIFY(!Engine::instance().hasMethodCallHandler(kChannel));
        QSignalSpy announced(&service(), &ShareIntentService::shareDataStream);
        QCOMPARE(awaitTask(service().wasLaunchedWithShareIntent()), false);
        QVERIFY(!awaitTask(service().getSharedData()));
        awaitTask(service().handleShareIntent());
        QCOMPARE(announced.count(), 0);
        QVERIFY(!service().shareInProgress);
    }

    // Pending content answers the question without asking the host, even when its text is empty.
    void pendingContentCountsAsLaunchedWithIt()
    {
        service().pendingShareData = QVariantMap{{QStringLiteral("text"), QString()}};
        QCOMPARE(awaitTask(service().wasLaunchedWithShareIntent()), true);
    }

    // The string "true" and the number 1 would both convert to true, yet only a real boolean true
    // counts as launched.
    void hasShareDataMustBeABooleanTrue_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<bool>("launched");
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("none") << QVariant() << false;
        QTest::newRow("text") << QVariant(QStringLiteral("true")) << false;
        QTest::newRow("number") << QVariant(1) << false;
    }

    void hasShareDataMustBeABooleanTrue()
    {
        QFETCH(QVariant, answer);
        QFETCH(bool, launched);
        // The QFETCH local named answer hides the member function, so the call needs this->.
        this->answer({{QStringLiteral("hasShareData"), answer}});
        QCOMPARE(awaitTask(service().wasLaunchedWithShareIntent()), launched);
    }

    void contentReadFromTheChannel()
    {
        answer({{QStringLiteral("hasShareData"), true},
                {QStringLiteral("getSharedText"), QStringLiteral("hello")},
                {QStringLiteral("getSharedFiles"), QVariantList{QStringLiteral("/a"), QStringLiteral("/b")}}});
        const auto content = awaitTask(service().getSharedData());
        QVERIFY(content);
        QCOMPARE(content->value(QStringLiteral("text")).toString(), QStringLiteral("hello"));
        QCOMPARE(content->value(QStringLiteral("files")).toStringList(), (QStringList{QStringLiteral("/a"), QStringLiteral("/b")}));
        // "getSourceApp" is not answered: the default source name.
        QCOMPARE(content->value(QStringLiteral("app")).toString(), QStringLiteral("macOS App"));
        // Content read from the channel is marked as coming from the share sheet.
        QCOMPARE(content->value(QStringLiteral("fromShareSheet")).toBool(), true);
    }

    // One non-string entry makes the whole file list count as no files, and with no text there is
    // no content at all.
    void fileListWithANonTextCountsAsNone()
    {
        answer({{QStringLiteral("hasShareData"), true},
                {QStringLiteral("getSharedFiles"), QVariantList{QStringLiteral("/a"), 3}}});
        // Neither text nor files: nothing.
        QVERIFY(!awaitTask(service().getSharedData()));
    }

    // deferNavigation is still true from init, so the content is kept and announced but no screen
    // is pushed. An empty text string still counts as content.
    void deferredContentStaysPendingAndIsAnnounced()
    {
        answer({{QStringLiteral("hasShareData"), true}, {QStringLiteral("getSharedText"), QString()}});
        QSignalSpy announced(&service(), &ShareIntentService::shareDataStream);
        velmora::ui::Navigator navigator;
        navigator.addRoute(QStringLiteral("/quick-share"), [](const QVariantMap &) { return new QWidget; });
        // Passing no context with an explicit navigator shows that deferral wins over a navigator
        // that is available.
        awaitTask(service().handleShareIntent({}, &navigator));
        QCOMPARE(announced.count(), 1);
        QVERIFY(service().shareInProgress);
        QVERIFY(service().pendingShareData);
        QCOMPARE(service().pendingShareData->value(QStringLiteral("text")), QVariant(QString()));
        QCOMPARE(navigator.depth(), 0);
    }

    void routedThroughTheNavigatorOfTheContext()
    {
        answer({{QStringLiteral("hasShareData"), true}, {QStringLiteral("getSharedText"), QStringLiteral("x")}});
        service().deferNavigation = false;
        velmora::ui::Navigator navigator;
        QVariantMap routedWith;
        navigator.addRoute(QStringLiteral("/"), [](const QVariantMap &) { return new QWidget; });
        navigator.addRoute(QStringLiteral("/quick-share"), [&](const QVariantMap &args) {
            routedWith = args;
            return new QWidget;
        });
        // A page must be on the stack so the test has a widget to use as the context.
        navigator.pushNamed(QStringLiteral("/"));
        QPointer<QWidget> context = navigator.currentPage();
        // No navigator is passed, so the quick-share route can only be reached through the
        // navigator that owns the context widget. Its route arguments carry the content, and
        // nothing is left pending.
        awaitTask(service().handleShareIntent(context, {}));
        QCOMPARE(navigator.currentRouteName(), QStringLiteral("/quick-share"));
        QCOMPARE(routedWith.value(QStringLiteral("text")).toString(), QStringLiteral("x"));
        QVERIFY(!service().pendingShareData);
    }

    // While the quick-share screen is open, new content goes only through the signal, so no second
    // screen is stacked on it.
    void anOpenQuickShareScreenTakesTheContentFromTheStream()
    {
        answer({{QStringLiteral("hasShareData"), true},
                {QStringLiteral("getSharedFiles"), QVariantList{QStringLiteral("/tmp/more.txt")}}});
        service().deferNavigation = false;
        service().quickShareScreenActive = true;
        velmora::ui::Navigator navigator;
        navigator.addRoute(QStringLiteral("/quick-share"), [](const QVariantMap &) { return new QWidget; });
        QSignalSpy announced(&service(), &ShareIntentService::shareDataStream);
        awaitTask(service().handleShareIntent({}, &navigator));
        QCOMPARE(announced.count(), 1);
        // The spy records the argument list of each emission, and the first argument is the
        // content map.
        QCOMPARE(announced.first().first().toMap().value(QStringLiteral("files")).toStringList(),
                 QStringList{QStringLiteral("/tmp/more.txt")});
        QCOMPARE(navigator.depth(), 0); // no second screen
        QVERIFY(!service().pendingShareData);
    }

    // Both host calls are made in order and reach the handler even though the first one fails, and
    // neither failure escapes the awaited task.
    void minimiseAndClearAskTheHostAndIgnoreFailures()
    {
        // No handler: nothing is thrown.
        awaitTask(service().minimizeApp());
        awaitTask(service().clearShareIntent());
        QStringList calls;
        Engine::instance().setMethodCallHandler(kChannel, [&calls](const MethodCall &call) {
            calls << call.method;
            return MethodResult::error(QStringLiteral("FAILED"));
        });
        awaitTask(service().minimizeApp());
        awaitTask(service().clearShareIntent());
        QCOMPARE(calls, (QStringList{QStringLiteral("minimizeApp"), QStringLiteral("clearShareData")}));
    }

    // The other desktop-integration services as far as they exist now.
    void desktopServicesStartOnce()
    {
        // These are process-wide singletons, so this test assumes nothing earlier in the run has
        // started them.
        auto &notifications = NotificationServiceDesktop::instance();
        QVERIFY(!notifications.isInitialized());
        // Asking for permissions first initialises the service and counts exactly one request, and
        // a later initialize keeps it initialised.
        awaitTask(notifications.requestPermissions());
        QVERIFY(notifications.isInitialized()); // initialised first
        QCOMPARE(notifications.permissionRequests(), 1);
        awaitTask(notifications.initialize());
        QVERIFY(notifications.isInitialized());

        auto &startup = StartupService::instance();
        awaitTask(startup.initialize());
        const QStringList report = startup.lastReport();
        // The icon report starts with the program and ends with the
        // launch-at-login entry.
        QVERIFY(!report.isEmpty());
        // The first report line ends with this test program's own path.
        QVERIFY(report.at(0).endsWith(QCoreApplication::applicationFilePath()));
        QVERIFY(std::any_of(report.cbegin(), report.cend(), [](const QString &line) { return line.contains(QStringLiteral("Autostart entry: ")); }));

        // Nothing has been clicked, so there is no click context and no pending notification.
        QVERIFY(!NotificationClickService::instance().clickContext);
        QVERIFY(!NotificationClickService::instance().pendingNotification);
    }
};

// QTEST_MAIN creates the QApplication the widgets need and runs the private slots, calling init
// before each one.
QTEST_MAIN(TestShareIntentService)
#include "tst_share_intent_service.moc"
