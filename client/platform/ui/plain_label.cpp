#include "platform/ui/plain_label.h"

#include "platform/ui/style.h"

namespace velmora::ui {

PlainLabel::PlainLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    QLabel::setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setText(text);
}

PlainLabel::PlainLabel(const QString &text, TextRole role, QWidget *parent) : PlainLabel(text, parent)
{
    Style::setTextRole(this, role);
}

} // namespace velmora::ui
