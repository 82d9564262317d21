#pragma once

#include "ui/placeholder_view.h"

namespace velmora::app {

// The sign-in screen; a placeholder page until the screen itself is built.
class LoginScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit LoginScreen(QWidget *parent = nullptr);
};

} // namespace velmora::app
