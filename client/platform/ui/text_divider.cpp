#include "platform/ui/text_divider.h"

#include <QFrame>
#include <QHBoxLayout>

namespace velmora::ui {

QHBoxLayout *textDivider(QWidget *parent, QWidget *text)
{
    auto *row = new QHBoxLayout;
    const auto rule = [parent] {
        auto *line = new QFrame(parent);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        return line;
    };
    row->addWidget(rule(), 1);
    row->addWidget(text);
    row->addWidget(rule(), 1);
    return row;
}

} // namespace velmora::ui
