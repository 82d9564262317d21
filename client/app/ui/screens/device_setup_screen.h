#pragma once

#include "ui/placeholder_view.h"

namespace velmora::app {

// The first-run device registration screen; a placeholder page until the screen itself is built.
class DeviceSetupScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit DeviceSetupScreen(QWidget *parent = nullptr);
};

} // namespace velmora::app
