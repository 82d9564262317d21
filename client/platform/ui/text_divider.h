#pragma once

class QHBoxLayout;
class QWidget;

namespace velmora::ui {

// A row of a thin horizontal rule, `text` (e.g. "or continue with") and a
// second rule; the rules are children of `parent`.
QHBoxLayout *textDivider(QWidget *parent, QWidget *text);

} // namespace velmora::ui
