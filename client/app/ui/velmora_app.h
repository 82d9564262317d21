#pragma once

#include "platform/ui/navigator.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"

#include <QPointer>
#include <QWidget>
#include <optional>

namespace velmora::ui {
class BreakpointScope;
class SnackBars;
class SystemColorScheme;
} // namespace velmora::ui

namespace velmora::app {

class ThemeProvider;

// The application navigator, published by VelmoraApp when it starts; null
// until then (and again once the view is gone).
extern QPointer<ui::Navigator> appNavigatorKey;

// The root view of the normal UI: the navigator with the application's
// routes (initial route "/"), the light or dark theme chosen from the theme
// mode, the language of the localisation layer, the breakpoint scope and the
// snack bars around every page. After its first frame it relabels the tray
// menu in the user's language and hands itself to the notification click
// service as its view context.
class VelmoraApp : public QWidget {
    Q_OBJECT
public:
    explicit VelmoraApp(QWidget *parent = nullptr);
    ~VelmoraApp() override;

    ui::Navigator *navigator() const { return m_navigator; }
    DashboardKey *dashboardKey() { return &m_dashboardKey; }
    ui::BreakpointScope *breakpointScope() const { return m_breakpoints; }
    ui::SnackBars *snackBars() const { return m_snackBars; }

    // The named routes; the table is consulted first.
    static QHash<QString, ui::RouteFactory> routeTable();
    // The generated routes, for names missing from the table: "/send",
    // "/friends", "/support" and "/settings" open the dashboard with the
    // dashboard key under the name "/dashboard"; other names yield nothing.
    std::optional<ui::BuiltRoute> onGenerateRoute(const QString &name, const QVariantMap &arguments);

    // Whether the dark theme is applied now.
    bool isDark() const { return m_dark; }
    bool firstFrameDone() const { return m_firstFrameDone; }

    static constexpr int kThemeAnimationMs = 200;

signals:
    void firstFrameHandled();

private:
    void applyTheme(bool animate);
    void applyLanguage();
    void afterFirstFrame();
    // The server ended the session: every signed-in page and dialog goes,
    // and the sign-in screen says why.
    // Closes every page and dialog and opens `route` alone.
    void closeSignedInPages(const QString &route, const QVariantMap &arguments);
    void onSessionEnded();
    void onCurrentDeviceRemoved();

    ui::Navigator *m_navigator = nullptr;
    DashboardKey m_dashboardKey;
    ui::BreakpointScope *m_breakpoints = nullptr;
    ui::SnackBars *m_snackBars = nullptr;
    bool m_dark = false;
    bool m_themeApplied = false;
    bool m_firstFrameDone = false;
};

} // namespace velmora::app
