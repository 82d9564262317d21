#pragma once

// Going back must not throw away what the user typed without a word: when
// the page about to go holds typed text, a small dialog asks first.

#include <functional>

class QWidget;

namespace velmora::app {

// Runs `leave` at once when `page` holds no typed text (see
// ui::InputGuards::holdsTypedText); otherwise opens the dialog over the
// page's window, and runs `leave` only when the user chooses to leave.
void leaveUnlessTextIsTyped(QWidget *page, std::function<void()> leave);

} // namespace velmora::app
