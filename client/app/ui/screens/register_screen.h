#pragma once

#include "ui/placeholder_view.h"

namespace velmora::app {

// The registration screen; a placeholder page until the screen itself is built.
class RegisterScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit RegisterScreen(QWidget *parent = nullptr);
};

} // namespace velmora::app
