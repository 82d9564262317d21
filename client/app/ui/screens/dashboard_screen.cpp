/*
 * Builds the dashboard as a placeholder view titled "Dashboard" at "/dashboard", and attaches it
 * to its key when one is given.
 */
#include "app/ui/screens/dashboard_screen.h"

namespace velmora::app {

DashboardScreen::DashboardScreen(DashboardKey *key, QWidget *parent)
    : ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard"), parent), m_key(key)
{
    if (m_key)
        m_key->attach(this);
}

} // namespace velmora::app
