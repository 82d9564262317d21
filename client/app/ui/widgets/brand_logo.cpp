#include "app/ui/widgets/brand_logo.h"

#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QPainter>
#include <QtMath>

namespace velmora::app {

BrandLogo::BrandLogo(int size, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), m_size(qMax(1, size)), m_color(std::move(color))
{
    setUp();
}

BrandLogo::BrandLogo(int size, const QImage &icon, QWidget *parent)
    : QWidget(parent), m_look(Look::Badge), m_size(qMax(1, size)), m_icon(icon)
{
    setUp();
}

BrandLogo *BrandLogo::badge(int size, QWidget *parent, const QImage &icon)
{
    return icon.isNull() ? nullptr : new BrandLogo(size, icon, parent);
}

void BrandLogo::setUp()
{
    setObjectName(m_look == Look::Badge ? QStringLiteral("brandBadge") : QStringLiteral("brandMark"));
    setFixedSize(m_size, m_size);
    setAttribute(Qt::WA_TranslucentBackground);
    ui::followLook(this);
}

QColor BrandLogo::effectiveColor() const
{
    if (m_color && m_color->isValid())
        return *m_color;
    const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
    return primary.isValid() ? primary : palette().color(QPalette::Highlight);
}

QPainterPath BrandLogo::sendSymbol()
{
    // A dart: two wings meeting at the nose on the right, with a notch at
    // the tail.
    QPainterPath path;
    path.moveTo(4.0, 4.6);
    path.lineTo(20.6, 12.0);
    path.lineTo(4.0, 19.4);
    path.lineTo(6.6, 12.0);
    path.closeSubpath();
    return path;
}

void BrandLogo::paintSendSymbol(QPainter &painter, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal scale = qMin(box.width(), box.height()) / 24.0;
    painter.translate(box.center() - QPointF(12.0 * scale, 12.0 * scale));
    painter.scale(scale, scale);
    // The outline stroked with round joins rounds every corner.
    QPen pen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(color);
    painter.drawPath(sendSymbol());
    painter.restore();
}

QImage BrandLogo::appIcon()
{
    return QImage(QStringLiteral(":/assets/all-icons/Android/Icon-512.png"));
}

QImage BrandLogo::badgeImage(const QImage &icon, int pixels)
{
    if (icon.isNull() || pixels <= 0)
        return {};
    // Drawn as a filled circle with the icon as its brush: a clip path is not
    // anti-aliased and leaves a polygon's edge.
    QImage round(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter p(&round);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    // The icon's tile stands 40/1024 in from its edges: cut that margin off,
    // else the circle is flattened on four sides into a polygon.
    const int margin = qRound(icon.width() * 40.0 / 1024.0);
    const QImage tile = icon.copy(icon.rect().adjusted(margin, margin, -margin, -margin));
    p.setBrush(QBrush(tile.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    p.drawEllipse(QRectF(0, 0, pixels, pixels));
    p.end();
    return round;
}

QPixmap BrandLogo::roundAppIcon(int size)
{
    QPixmap round = QPixmap::fromImage(badgeImage(appIcon(), size * 2));
    if (!round.isNull())
        round.setDevicePixelRatio(2.0);
    return round;
}

void BrandLogo::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_look == Look::Mark) {
        paintSendSymbol(painter, QRectF(rect()), effectiveColor());
        return;
    }
    const int pixels = qCeil(m_size * devicePixelRatioF());
    if (m_badge.width() != pixels)
        m_badge = badgeImage(m_icon, pixels);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect()), m_badge);
}

} // namespace velmora::app
