#include "platform/ui/text_divider.h"

#include "platform/ui/style.h"

#include <QFrame>
#include <QHBoxLayout>

namespace velmora::ui {

QHBoxLayout *textDivider(QWidget *parent, QWidget *text)
{
    auto *row = new QHBoxLayout;
    const auto rule = [parent] {
        // A thin rule in the theme's outline colour (a plain frame line
        // would take the text colour and stand out heavy and black).
        auto *line = new QFrame(parent);
        line->setFrameShape(QFrame::NoFrame);
        line->setFixedHeight(1);
        Style::setSurfaceRole(line, ColorRole::Outline);
        return line;
    };
    row->addWidget(rule(), 1);
    row->addWidget(text);
    row->addWidget(rule(), 1);
    return row;
}

} // namespace velmora::ui
