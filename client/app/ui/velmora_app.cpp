#include "app/ui/velmora_app.h"

#include "app/ui/app_theme.h"
#include "platform/ui/look.h"
#include "platform/l10n/localization.h"
#include "app/providers/theme_provider.h"
#include "app/services/device_service.h"
#include "app/services/notification_click_service.h"
#include "app/services/supabase_service.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/tray/tray_manager.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/input_guards.h"
#include "app/ui/screens/auth_wrapper.h"
#include "app/ui/screens/device_setup_screen.h"
#include "app/ui/screens/email_confirmation_screen.h"
#include "app/ui/screens/forgot_password_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/screens/register_screen.h"
#include "app/ui/screens/splash_screen.h"
#include "app/ui/screens/test_share_screen.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/ui/system_color_scheme.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

namespace velmora::app {

QPointer<ui::Navigator> appNavigatorKey;

VelmoraApp::VelmoraApp(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("velmoraApp"));
    setWindowTitle(QStringLiteral("Velmora"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_navigator = new ui::Navigator(this);
    m_navigator->setObjectName(QStringLiteral("appNavigator"));
    layout->addWidget(m_navigator);
    m_navigator->setRoutes(routeTable());
    m_navigator->setOnGenerateRoute(
        [this](const QString &name, const QVariantMap &arguments) { return onGenerateRoute(name, arguments); });

    m_breakpoints = new ui::BreakpointScope(this);
    // Esc stays with text fields; the wheel scrolls pages past value boxes.
    ui::InputGuards::install();
    m_snackBars = new ui::SnackBars(this);

    // 1. Publish the navigator.
    appNavigatorKey = m_navigator;

    // The theme follows the theme mode and, in system mode, the desktop.
    ThemeProvider &themes = themeProviderProvider();
    connect(&themes, &ThemeProvider::stateChanged, this, [this] { applyTheme(true); });
    ui::SystemColorScheme &system = ui::SystemColorScheme::instance();
    connect(&system, &ui::SystemColorScheme::changed, this, [this] { applyTheme(true); });
    system.start();
    applyTheme(false);

    applyLanguage();
    connect(&l10n::Localization::instance(), &l10n::Localization::retranslated, this, [this] { applyLanguage(); });
    // Every view follows the theme and the language from here on.
    ui::Look::instance();

    // A session the server ended leaves no signed-in screen behind.
    connect(&SupabaseService::instance(), &SupabaseService::sessionEnded, this, [this] { onSessionEnded(); });
    // So does this computer's removal from the account on another computer:
    // the gate leads on to the device registration, which says why.
    connect(&DeviceService::instance(), &DeviceService::currentDeviceRemoved, this, [this] { onCurrentDeviceRemoved(); });

    m_navigator->pushNamed(QStringLiteral("/"));

    // 2. After the first frame (the first turn of the event loop, where the
    // first paint happens).
    QTimer::singleShot(0, this, [this] { afterFirstFrame(); });
}

VelmoraApp::~VelmoraApp()
{
    if (appNavigatorKey == m_navigator)
        appNavigatorKey = nullptr;
}

QHash<QString, ui::RouteFactory> VelmoraApp::routeTable()
{
    return {
        {QStringLiteral("/"), [](const QVariantMap &) -> QWidget * { return new SplashScreen; }},
        {QStringLiteral("/auth"), [](const QVariantMap &) -> QWidget * { return new AuthWrapper; }},
        {QStringLiteral("/login"),
         [](const QVariantMap &arguments) -> QWidget * {
             auto *screen = new LoginScreen;
             if (arguments.value(LoginScreen::sessionEndedArgument()).toBool())
                 screen->showSessionEnded();
             return screen;
         }},
        {QStringLiteral("/register"), [](const QVariantMap &) -> QWidget * { return new RegisterScreen; }},
        // An unconfirmed account coming back (after a restart): what it was
        // mailed at registration is a code, so its code page opens again (a
        // fresh code only once the last one expired, or when asked for; a
        // confirmation made elsewhere leads on by itself); the link screen
        // only without an address.
        {QStringLiteral("/email-confirmation"),
         [](const QVariantMap &) -> QWidget * {
             const auto user = SupabaseService::instance().signedInUser();
             if (user && !user->email.isEmpty())
                 return OTPVerificationScreen::forRegistration(user->email);
             return new EmailConfirmationScreen(QString());
         }},
        {QStringLiteral("/device-setup"), [](const QVariantMap &) -> QWidget * { return new DeviceSetupScreen; }},
        {QStringLiteral("/forgot-password"),
         [](const QVariantMap &) -> QWidget * { return new ForgotPasswordScreen; }},
        {QStringLiteral("/devices"), [](const QVariantMap &) -> QWidget * { return new DashboardScreen; }},
        {QStringLiteral("/dashboard"), [](const QVariantMap &) -> QWidget * { return new DashboardScreen; }},
        {QStringLiteral("/test-share"), [](const QVariantMap &) -> QWidget * { return new TestShareScreen; }},
        {QStringLiteral("/quick-share"),
         [](const QVariantMap &arguments) -> QWidget * { return QuickShareScreen::fromArguments(arguments); }},
    };
}

std::optional<ui::BuiltRoute> VelmoraApp::onGenerateRoute(const QString &name, const QVariantMap &)
{
    static const QStringList dashboardPages{QStringLiteral("/send"), QStringLiteral("/friends"),
                                            QStringLiteral("/support"), QStringLiteral("/settings")};
    if (!dashboardPages.contains(name))
        return std::nullopt;
    return ui::BuiltRoute{QStringLiteral("/dashboard"), new DashboardScreen(&m_dashboardKey)};
}

void VelmoraApp::applyTheme(bool animate)
{
    const bool dark = themeProviderProvider().isDark(ui::SystemColorScheme::instance().prefersDark());
    if (m_themeApplied && dark == m_dark && ui::Style::instance().hasTheme())
        return;

    // Theme changes cross-fade: the old look lies over the new one and fades
    // out.
    QLabel *previous = nullptr;
    if (animate && m_themeApplied && isVisible() && width() > 0 && height() > 0) {
        previous = new QLabel(this);
        previous->setPixmap(grab());
        previous->setGeometry(rect());
        previous->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    m_dark = dark;
    m_themeApplied = true;
    ui::Style::instance().apply(dark ? buildDarkTheme() : buildLightTheme());

    if (previous) {
        previous->show();
        previous->raise();
        auto *effect = new QGraphicsOpacityEffect(previous);
        previous->setGraphicsEffect(effect);
        auto *fade = new ui::AnimationController(kThemeAnimationMs, QEasingCurve::Linear, velmora::Clock::system(),
                                                 previous);
        connect(fade, &ui::AnimationController::valueChanged, effect,
                [effect](double value) { effect->setOpacity(1.0 - value); });
        connect(fade, &ui::AnimationController::completed, previous, &QObject::deleteLater);
        fade->forward();
    }
}

void VelmoraApp::applyLanguage()
{
    const QString code = l10n::Localization::instance().locale();
    if (code.isEmpty())
        return;
    setLocale(QLocale(code));
    setLayoutDirection(code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
}

void VelmoraApp::closeSignedInPages(const QString &route, const QVariantMap &arguments)
{
    // Dialogs of the signed-in pages (transfer details, settings dialogs)
    // close with them.
    if (QWidget *top = window()) {
        for (auto *dialog : top->findChildren<dialogs::ModalDialog *>())
            if (!dialog->isClosed())
                dialog->close();
    }
    m_navigator->popUntil([](const ui::RouteEntry &) { return false; });
    m_navigator->pushReplacementNamed(route, arguments);
}

void VelmoraApp::onSessionEnded()
{
    closeSignedInPages(QStringLiteral("/login"), {{LoginScreen::sessionEndedArgument(), true}});
}

void VelmoraApp::onCurrentDeviceRemoved()
{
    // The registration answer is dropped already, so the gate asks anew.
    closeSignedInPages(QStringLiteral("/auth"), {});
}

void VelmoraApp::afterFirstFrame()
{
    if (m_firstFrameDone)
        return;
    m_firstFrameDone = true;

    // a. The tray menu again, now in the user's language.
    try {
        tray::TrayManager::instance().setContextMenu({
            tray::MenuItem{QStringLiteral("show"), l10n::t("client_custom.tray.show")},
            tray::MenuItem{QStringLiteral("exit"), l10n::t("client_custom.tray.exit")},
        });
    } catch (...) {
        // No tray here, or it refused the menu: the labels stay.
    }

    // b. The view context for notification clicks.
    try {
        NotificationClickService::instance().clickContext = this;
    } catch (...) {
    }
    emit firstFrameHandled();
}

} // namespace velmora::app
