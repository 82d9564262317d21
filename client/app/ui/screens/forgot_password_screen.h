#pragma once

#include "ui/placeholder_view.h"

namespace velmora::app {

// The password reset screen; a placeholder page until the screen itself is built.
class ForgotPasswordScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit ForgotPasswordScreen(QWidget *parent = nullptr);
};

} // namespace velmora::app
