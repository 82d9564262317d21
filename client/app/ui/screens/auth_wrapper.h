#pragma once

#include "ui/placeholder_view.h"

namespace velmora::app {

// The authentication gate behind "/auth"; a placeholder page until the screen itself is built.
class AuthWrapper : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit AuthWrapper(QWidget *parent = nullptr);
};

} // namespace velmora::app
