/*
 * Paints the header's notification bell: a 24 px bell glyph centred in a 44 x 44 square. When the
 * count is positive, an error-coloured pill with the count sits in the top-right corner. setCount
 * stores the count, mirrors the badge text into the accessible description and repaints.
 */
#include "app/ui/widgets/dashboard_header.h"

#include "app/ui/widgets/material_icon.h"
#include "platform/ui/style.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace velmora::app {

using ui::ColorRole;
using ui::themeColor;

// ---------------------------------------------------------------- bell

NotificationBell::NotificationBell(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("notificationBell"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(44, 44);
}

QString NotificationBell::badgeText(int count)
{
    // Zero and negative counts show no badge, and 100 or more reads "99+", so the badge holds at
    // most three characters.
    if (count <= 0)
        return {};
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

void NotificationBell::setCount(int count)
{
    m_count = count;
    setAccessibleDescription(badgeText(count));
    update();
}

void NotificationBell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintMaterialIcon(p, QRectF(10, 10, 24, 24), QStringLiteral("notifications_none"), themeColor(ColorRole::OnSurface));
    const QString badge = badgeText(m_count);
    if (badge.isEmpty())
        return;
    QFont f = font();
    f.setPixelSize(10);
    f.setBold(true);
    // The pill is the text's width plus 8 px, but at least 18 px, so a narrow text gives an 18 x
    // 18 circle, since the corner radius of 9 is half the height.
    const int w = qMax(18, QFontMetrics(f).horizontalAdvance(badge) + 8);
    const QRectF box(width() - w - 1, 2, w, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(themeColor(ColorRole::Error));
    p.drawRoundedRect(box, 9, 9);
    p.setFont(f);
    // The colour for content on the error colour: white on the light theme's
    // deep red, a dark red on the dark theme's light one.
    p.setPen(themeColor(ColorRole::OnError));
    p.drawText(box, Qt::AlignCenter, badge);
}

void NotificationBell::mouseReleaseEvent(QMouseEvent *event)
{
    // The click fires only when the left button is released inside the bell, so pressing and
    // dragging away cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

} // namespace velmora::app
