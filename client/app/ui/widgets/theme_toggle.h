#pragma once

// The theme control of the sign-in and registration screens, over both panes
// in the top-right corner. It shows the mode in force (the system's look
// included: sun, moon or a screen) with the mode's name as its tooltip; a
// press moves on to the next mode (system, light, dark, system), so every
// press changes what it shows, even when the system's look is the one the
// next mode brings.

class QToolButton;
class QWidget;

namespace velmora::app {

QToolButton *makeThemeToggle(QWidget *parent);

} // namespace velmora::app
