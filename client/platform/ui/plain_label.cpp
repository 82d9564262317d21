#include "platform/ui/plain_label.h"

#include "platform/ui/style.h"

#include <QTextDocument>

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

QString plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Escaped and wrapped as rich text: the escapes are read back as the
    // characters they stand for, and nothing in it is taken for a tag.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace velmora::ui
