#pragma once

// A page that scrolls: a frameless scroll area whose widget follows its
// size, holding a column centred at most a given width (see centreColumn).

#include <QMargins>
#include <functional>
#include <optional>

class QScrollArea;
class QWidget;

namespace velmora::ui {

struct ScrollingPageOptions {
    // The column's greatest width; 0: no centred column, the page itself
    // holds the content.
    int maxWidth = 0;
    // Around the centred column; none keeps the layout's own.
    std::optional<QMargins> margins;
    // Off: the page never scrolls sideways.
    bool horizontalScrollBar = true;
    // Builds the column inside the page; a plain widget when unset.
    std::function<QWidget *(QWidget *page)> makeColumn;
};

struct ScrollingPage {
    QScrollArea *scroll = nullptr;
    // The scroll area's widget.
    QWidget *page = nullptr;
    // The centred column (the page itself without a width).
    QWidget *column = nullptr;
};

// The scroll area is a child of `parent`; the caller places it.
ScrollingPage makeScrollingPage(QWidget *parent, ScrollingPageOptions options);

// The same, filling `owner` through a new vertical layout without margins.
ScrollingPage fillWithScrollingPage(QWidget *owner, ScrollingPageOptions options);

} // namespace velmora::ui
