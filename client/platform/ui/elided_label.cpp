#include "platform/ui/elided_label.h"

#include "platform/ui/style.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace velmora::ui {

namespace {
// The least a cut label keeps: a few characters' room with the ellipsis.
constexpr int kMinimumCharacters = 4;
} // namespace

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : PlainLabel(text, parent)
{
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

ElidedLabel::ElidedLabel(const QString &text, TextRole role, QWidget *parent) : ElidedLabel(text, parent)
{
    Style::setTextRole(this, role);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    update();
}

QString ElidedLabel::shownText() const
{
    const QString full = text();
    // One line: the label's line breaks would be drawn as blanks anyway.
    QString line = full;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const int room = contentsRect().width() - 2 * margin() - (indent() > 0 ? indent() : 0);
    const QString shown = fontMetrics().elidedText(line, m_mode, qMax(0, room));
    return shown == line ? full : shown;
}

QString ElidedLabel::shownToolTip() const
{
    if (!toolTip().isEmpty())
        return toolTip();
    return isElided() ? plainToolTip(text()) : QString();
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QSize full = PlainLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("M")) * kMinimumCharacters
                      + m.left() + m.right() + 2 * margin();
    return {qMin(full.width(), least), full.height()};
}

bool ElidedLabel::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = shownToolTip();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), tip, this, rect());
        }
        return true;
    }
    return PlainLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    // The frame and any styled background as a label draws them, then the
    // one line of text cut to the room there is.
    QFrame::paintEvent(event);
    QPainter p(this);
    QRect box = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    if (indent() > 0)
        box.setLeft(box.left() + indent());
    const int flags = (alignment() & ~Qt::TextWordWrap) | Qt::TextSingleLine;
    style()->drawItemText(&p, box, flags, palette(), isEnabled(), shownText(), foregroundRole());
}

} // namespace velmora::ui
