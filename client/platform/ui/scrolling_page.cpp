/*
 * Builds a frameless scroll area whose widget is a page, with an optional column centred inside it
 * at a capped width. fillWithScrollingPage puts that scroll area into a new margin-free layout of
 * its owner.
 */
#include "platform/ui/scrolling_page.h"

#include "platform/ui/centred_column.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace velmora::ui {

ScrollingPage makeScrollingPage(QWidget *parent, ScrollingPageOptions options)
{
    ScrollingPage out;
    out.scroll = new QScrollArea(parent);
    out.scroll->setWidgetResizable(true);
    out.scroll->setFrameShape(QFrame::NoFrame);
    if (!options.horizontalScrollBar)
        out.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    out.page = new QWidget;
    // With a maxWidth of 0 or below no column is made, and content goes straight into the page.
    if (options.maxWidth > 0) {
        out.column = options.makeColumn ? options.makeColumn(out.page) : new QWidget(out.page);
        QVBoxLayout *centring = centreColumn(out.page, out.column, options.maxWidth);
        if (options.margins)
            centring->setContentsMargins(*options.margins);
    } else {
        out.column = out.page;
    }
    // The page is set only after its centring layout is built, and widgetResizable lets it follow
    // the viewport's size.
    out.scroll->setWidget(out.page);
    return out;
}

ScrollingPage fillWithScrollingPage(QWidget *owner, ScrollingPageOptions options)
{
    auto *outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    ScrollingPage out = makeScrollingPage(owner, std::move(options));
    outer->addWidget(out.scroll);
    return out;
}

} // namespace velmora::ui
