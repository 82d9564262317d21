#pragma once

#include "platform/ui/placeholder_view.h"

namespace velmora::app {

// A test page of the share flow; a placeholder page until the screen itself is built.
class TestShareScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit TestShareScreen(QWidget *parent = nullptr);
};

} // namespace velmora::app
