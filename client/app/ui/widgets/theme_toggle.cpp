/*
 * Builds the theme toggle button and keeps its icon, tooltip and accessible name matched to the
 * theme provider's mode. A click only asks the provider to toggle. The button redraws when the
 * provider emits stateChanged and when the look changes, and these two connections are its only
 * calls to showThemeMode, so the icon's OnSurface colour follows the current theme.
 */
#include "app/ui/widgets/theme_toggle.h"

#include "app/providers/theme_provider.h"
#include "app/ui/widgets/dashboard_sidebar.h"
#include "platform/l10n/localization.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QToolButton>

namespace velmora::app {

namespace {

void showThemeMode(QToolButton *toggle)
{
    const ThemeMode mode = themeProviderProvider().state();
    // Light maps to the sun and Dark to the moon; any other mode shows the system-theme icon.
    const ui::FormIcon icon = mode == ThemeMode::Light  ? ui::FormIcon::Sun
                              : mode == ThemeMode::Dark ? ui::FormIcon::Moon
                                                        : ui::FormIcon::SystemTheme;
    toggle->setIcon(ui::formIcon(icon, ui::Style::instance().color(ui::ColorRole::OnSurface), 22));
    toggle->setProperty("themeMode", themeModeName(mode));
    toggle->setToolTip(l10n::Localization::instance().translate(DashboardSidebar::themeModeLabelKey(int(mode))));
    // The accessible name copies the tooltip, so it must be set after the tooltip.
    toggle->setAccessibleName(toggle->toolTip());
}

} // namespace

QToolButton *makeThemeToggle(QWidget *parent)
{
    auto *toggle = new QToolButton(parent);
    toggle->setObjectName(QStringLiteral("themeToggle"));
    toggle->setAutoRaise(true);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setIconSize(QSize(22, 22));
    toggle->setFixedSize(40, 40);
    QObject::connect(toggle, &QToolButton::clicked, toggle, [] {
        // The task toggleTheme returns is dropped; the new icon arrives through stateChanged.
        auto saving = themeProviderProvider().toggleTheme();
        Q_UNUSED(saving);
    });
    const auto refresh = [toggle] { showThemeMode(toggle); };
    QObject::connect(&themeProviderProvider(), &ThemeProvider::stateChanged, toggle, refresh);
    ui::followLook(toggle, refresh);
    return toggle;
}

} // namespace velmora::app
