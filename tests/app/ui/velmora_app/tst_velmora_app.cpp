/*
 * Tests the main application window: its route table maps each named path to an exact screen
 * class, a few unlisted paths are generated into the dashboard under a shared key, and unknown
 * paths fall through to the navigator's unknown-route signal. It also checks how push arguments
 * reach the screens. Further cases check the work done after the first frame (tray menu
 * relabelling and the notification click context), the breakpoint and snack-bar scopes wrapped
 * around pages, and the layout direction following the locale. Each test builds its own app, but
 * localization, the tray manager and the notification click service are process-wide singletons,
 * so several tests put back the locale or tray probe they change.
 */
#include "platform/l10n/localization.h"
#include "app/services/notification_click_service.h"
#include "platform/tray/tray_manager.h"
#include "platform/ui/breakpoints.h"
#include "app/ui/screens/auth_wrapper.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/device_setup_screen.h"
#include "app/ui/screens/email_confirmation_screen.h"
#include "app/ui/screens/forgot_password_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/screens/register_screen.h"
#include "app/ui/screens/splash_screen.h"
#include "app/ui/screens/test_share_screen.h"
#include "platform/ui/snack_bars.h"
#include "app/ui/velmora_app.h"

#include <QSignalSpy>
#include <QtTest>

using namespace velmora::app;
using velmora::ui::Navigator;

namespace {

// True when the widget's dynamic type is T or derives from it, using Qt's meta-object cast; a null
// widget gives false.
template <typename T>
bool is(QWidget *w)
{
    return qobject_cast<T *>(w) != nullptr;
}

} // namespace

class TestVelmoraApp : public QObject {
    Q_OBJECT
private slots:
    // Runs once before every test, so label comparisons and the left-to-right default start from
    // English in each case.
    void initTestCase()
    {
        velmora::l10n::Localization::instance().initialize(QLocale(QLocale::English));
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("en"));
    }

    // className is the fully qualified name from the meta-object, so a subclass of the expected
    // screen would fail here, unlike the is<T> helper.
    void namedRoutesBuildTheirViews_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("className");
        QTest::newRow("/") << "/" << "velmora::app::SplashScreen";
        QTest::newRow("/auth") << "/auth" << "velmora::app::AuthWrapper";
        QTest::newRow("/login") << "/login" << "velmora::app::LoginScreen";
        QTest::newRow("/register") << "/register" << "velmora::app::RegisterScreen";
        QTest::newRow("/email-confirmation") << "/email-confirmation" << "velmora::app::EmailConfirmationScreen";
        QTest::newRow("/device-setup") << "/device-setup" << "velmora::app::DeviceSetupScreen";
        QTest::newRow("/forgot-password") << "/forgot-password" << "velmora::app::ForgotPasswordScreen";
        QTest::newRow("/devices") << "/devices" << "velmora::app::DashboardScreen";
        QTest::newRow("/dashboard") << "/dashboard" << "velmora::app::DashboardScreen";
        QTest::newRow("/test-share") << "/test-share" << "velmora::app::TestShareScreen";
        QTest::newRow("/quick-share") << "/quick-share" << "velmora::app::QuickShareScreen";
    }
    // On a fresh app the push must succeed, become current under the same name and put exactly
    // that class on top; "/devices" and "/dashboard" both yield DashboardScreen.
    void namedRoutesBuildTheirViews()
    {
        QFETCH(QString, route);
        QFETCH(QString, className);
        VelmoraApp app;
        Navigator *nav = app.navigator();
        QVERIFY(nav->pushNamed(route));
        QCOMPARE(nav->currentRouteName(), route);
        QCOMPARE(QString::fromLatin1(nav->currentPage()->metaObject()->className()), className);
    }

    // Both lists are sorted so order is irrelevant, but any extra or missing key fails; generated
    // paths such as "/send" must not appear in the table.
    void routeTableHoldsExactlyTheNamedRoutes()
    {
        QStringList names = VelmoraApp::routeTable().keys();
        names.sort();
        QStringList expected{"/", "/auth", "/login", "/register", "/email-confirmation", "/device-setup",
                             "/forgot-password", "/devices", "/dashboard", "/test-share", "/quick-share"};
        expected.sort();
        QCOMPARE(names, expected);
    }

    // Constructing the app alone leaves exactly one page on the stack, the splash at "/", with the
    // fixed window title.
    void initialRouteIsTheSplash()
    {
        VelmoraApp app;
        QCOMPARE(app.navigator()->depth(), 1);
        QCOMPARE(app.navigator()->currentRouteName(), QStringLiteral("/"));
        QVERIFY(is<SplashScreen>(app.navigator()->currentPage()));
        QCOMPARE(app.windowTitle(), QStringLiteral("Velmora"));
    }

    // Dashboards built from the named routes carry no key, and after both pushes the app's
    // dashboard key still points at nothing; compare the generated-route test, where the key is
    // attached.
    void namedDashboardHasNoKey()
    {
        VelmoraApp app;
        for (const char *route : {"/dashboard", "/devices"}) {
            app.navigator()->pushNamed(route);
            auto *dashboard = qobject_cast<DashboardScreen *>(app.navigator()->currentPage());
            QVERIFY(dashboard);
            QCOMPARE(dashboard->key(), nullptr);
        }
        QCOMPARE(app.dashboardKey()->current(), nullptr);
    }

    // Paths that are absent from the route table and that onGenerateRoute turns into a dashboard.
    void generatedRoutesOpenTheDashboardUnderItsName_data()
    {
        QTest::addColumn<QString>("route");
        for (const char *r : {"/send", "/friends", "/support", "/settings"})
            QTest::newRow(r) << QString::fromLatin1(r);
    }
    // Each generated path is recorded under "/dashboard" rather than under its own name, and the
    // new dashboard both holds the app's key and is what that key now points at.
    void generatedRoutesOpenTheDashboardUnderItsName()
    {
        QFETCH(QString, route);
        VelmoraApp app;
        QVERIFY(app.navigator()->pushNamed(route));
        QCOMPARE(app.navigator()->currentRouteName(), QStringLiteral("/dashboard"));
        auto *dashboard = qobject_cast<DashboardScreen *>(app.navigator()->currentPage());
        QVERIFY(dashboard);
        QCOMPARE(dashboard->key(), app.dashboardKey());
        QCOMPARE(app.dashboardKey()->current(), dashboard);
    }

    // The push fails, emits unknownRoute once and leaves the splash current; the ignored warning
    // is expected from the navigator and must contain "no route for".
    void unknownRouteIsLeftToTheNavigator()
    {
        VelmoraApp app;
        QSignalSpy unknown(app.navigator(), &Navigator::unknownRoute);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no route for"));
        QVERIFY(!app.navigator()->pushNamed("/nowhere"));
        QCOMPARE(unknown.count(), 1);
        QCOMPARE(app.navigator()->currentRouteName(), QStringLiteral("/"));
        // Only exact generated paths are accepted: an extra segment after "/dashboard" makes
        // onGenerateRoute return an empty optional.
        QVERIFY(!app.onGenerateRoute("/dashboard/extra", {}).has_value());
    }

    // An "email" argument is supplied, yet the screen still reports an empty address; this test
    // fixes that outcome.
    void emailConfirmationGetsAnEmptyAddress()
    {
        VelmoraApp app;
        app.navigator()->pushNamed("/email-confirmation", {{"email", "someone@example.com"}});
        auto *screen = qobject_cast<EmailConfirmationScreen *>(app.navigator()->currentPage());
        QVERIFY(screen);
        QCOMPARE(screen->email(), QString());
    }

    // With no arguments, all three optionals stay empty rather than holding empty strings or
    // lists.
    void quickShareTakesItsArguments()
    {
        VelmoraApp app;
        app.navigator()->pushNamed("/quick-share");
        auto *empty = qobject_cast<QuickShareScreen *>(app.navigator()->currentPage());
        QVERIFY(empty);
        QVERIFY(!empty->text().has_value());
        QVERIFY(!empty->files().has_value());
        QVERIFY(!empty->app().has_value());

        // The unknown "other" key is ignored, and a file path containing a space comes through
        // intact in the QStringList.
        const QVariantMap shared{{"text", "hello"},
                                 {"files", QVariantList{"/tmp/a.txt", "/tmp/b c.png"}},
                                 {"app", "Notes"},
                                 {"other", 12}};
        app.navigator()->pushNamed("/quick-share", shared);
        auto *full = qobject_cast<QuickShareScreen *>(app.navigator()->currentPage());
        QCOMPARE(full->text().value(), QStringLiteral("hello"));
        QCOMPARE(full->files().value(), (QStringList{"/tmp/a.txt", "/tmp/b c.png"}));
        QCOMPARE(full->app().value(), QStringLiteral("Notes"));

        // Values of the wrong type count as absent.
        app.navigator()->pushNamed("/quick-share", {{"text", 5}, {"files", QVariantList{"/ok", 3}}, {"app", QVariant()}});
        auto *odd = qobject_cast<QuickShareScreen *>(app.navigator()->currentPage());
        QVERIFY(!odd->text().has_value());
        // A list holding one non-string entry drops the whole files value, not just the bad entry.
        QVERIFY(!odd->files().has_value());
        QVERIFY(!odd->app().has_value());
    }

    // appNavigatorKey is a guarded pointer: it refers to the navigator while the app exists and
    // becomes null when the inner scope destroys it.
    void navigatorKeyIsPublishedWhileTheViewLives()
    {
        {
            VelmoraApp app;
            QCOMPARE(appNavigatorKey.data(), app.navigator());
        }
        QVERIFY(appNavigatorKey.isNull());
    }

    // The probe forces the tray path on machines without a tray. The menu starts with English
    // labels and the locale is switched to French before the app is built. After the first frame,
    // keys and order must be kept, and each label must equal its translation, not the raw key and
    // not the English start-up text.
    void afterTheFirstFrame()
    {
        velmora::tray::TrayManager &tray = velmora::tray::TrayManager::instance();
        tray.setAvailabilityProbe([] { return true; });
        // The fixed English labels of start-up.
        tray.setContextMenu({{"show", "Show"}, {"exit", "Exit"}});
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("fr"));

        VelmoraApp app;
        QSignalSpy handled(&app, &VelmoraApp::firstFrameHandled);
        app.show();
        // show() does not finish the first-frame work synchronously, so the flag is still false
        // and the spy must wait for the signal.
        QVERIFY(!app.firstFrameDone());
        QVERIFY(handled.wait(velmora::test_support::kWaitMs));
        const auto items = tray.menuItems();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].key, QStringLiteral("show"));
        QCOMPARE(items[1].key, QStringLiteral("exit"));
        QCOMPARE(items[0].label, velmora::l10n::t("client_custom.tray.show"));
        QCOMPARE(items[1].label, velmora::l10n::t("client_custom.tray.exit"));
        QVERIFY(items[0].label != QLatin1String("client_custom.tray.show"));
        QVERIFY(items[0].label != QLatin1String("Show"));
        // The first-frame handling also hands the app to the notification click service as its
        // context.
        QCOMPARE(NotificationClickService::instance().clickContext.data(), &app);
        // Restores English so later tests see the same locale as initTestCase set.
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("en"));
    }

    // With the probe returning false, the first frame is still handled, even without show(), and
    // the click context is still set; the probe is then reset to an empty function.
    void noTrayIsNoProblem()
    {
        velmora::tray::TrayManager::instance().setAvailabilityProbe([] { return false; });
        VelmoraApp app;
        QSignalSpy handled(&app, &VelmoraApp::firstFrameHandled);
        QVERIFY(handled.wait(velmora::test_support::kWaitMs));
        QCOMPARE(NotificationClickService::instance().clickContext.data(), &app);
        velmora::tray::TrayManager::instance().setAvailabilityProbe({});
    }

    // At 700 pixels wide the page reports MOBILE and at 1280 DESKTOP. The window must be exposed
    // first, and the name follows the resize with no extra wait. The page finds the app's own
    // scope and snack-bar host through of().
    void scopesAroundThePages()
    {
        VelmoraApp app;
        app.resize(700, 600);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QWidget *page = app.navigator()->currentPage();
        QCOMPARE(velmora::ui::BreakpointScope::of(page), app.breakpointScope());
        QCOMPARE(velmora::ui::BreakpointScope::nameOf(page), QStringLiteral("MOBILE"));
        app.resize(1280, 800);
        QCOMPARE(velmora::ui::BreakpointScope::nameOf(page), QStringLiteral("DESKTOP"));
        QCOMPARE(velmora::ui::SnackBars::of(page), app.snackBars());
    }

    // The locale is changed after the app is built, so the direction must update on the live
    // widget in both directions.
    void rightToLeftForArabic()
    {
        VelmoraApp app;
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("ar"));
        QCOMPARE(app.layoutDirection(), Qt::RightToLeft);
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("en"));
        QCOMPARE(app.layoutDirection(), Qt::LeftToRight);
    }
};

// Creates the application object and runs the private slots in declaration order, each data slot
// before its test.
QTEST_MAIN(TestVelmoraApp)
#include "tst_velmora_app.moc"
