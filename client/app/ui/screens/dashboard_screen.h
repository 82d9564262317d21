#pragma once

#include "platform/ui/global_key.h"
#include "platform/ui/placeholder_view.h"

namespace velmora::app {

class DashboardScreen;
using DashboardKey = ui::GlobalKey<DashboardScreen>;

// The signed-in dashboard; a placeholder page until the dashboard is built.
// Built with the application's dashboard key for the generated routes, and
// without one for "/dashboard" and "/devices".
class DashboardScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit DashboardScreen(DashboardKey *key = nullptr, QWidget *parent = nullptr);

    DashboardKey *key() const { return m_key; }

private:
    DashboardKey *m_key;
};

} // namespace velmora::app
