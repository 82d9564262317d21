#include "platform/ui/centred_column.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

namespace velmora::ui {

QVBoxLayout *centreColumn(QWidget *container, QWidget *column, int maxWidth)
{
    column->setMaximumWidth(maxWidth);
    auto *outer = new QVBoxLayout(container);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The column's stretch outweighs the two spacers until it reaches its
    // maximum width; what is left is shared by the spacers, which centres it.
    row->addStretch(1);
    row->addWidget(column, 1000);
    row->addStretch(1);
    outer->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    return outer;
}

} // namespace velmora::ui
