#include "app/ui/widgets/promo_panel.h"

#include "platform/ui/plain_label.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/style.h"
#include "platform/ui/theme.h"
#include "app/ui/widgets/brand_logo.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// The illustration on a card of the theme's (tinted) surface, scaled to fit,
// with rounded corners except the bottom-left one; the bare card with an
// image-missing symbol when it cannot be loaded.
class PromoIllustration : public QWidget {
public:
    PromoIllustration(const QString &path, QWidget *parent) : QWidget(parent), m_image(path)
    {
        setObjectName(QStringLiteral("promoIllustration"));
        setMinimumHeight(120);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QRectF box = rect();
        if (!m_image.isNull()) {
            const QSizeF scaled = QSizeF(m_image.size()).scaled(box.size(), Qt::KeepAspectRatio);
            box = QRectF(QPointF(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2), scaled);
        }
        const qreal r = 24;
        QPainterPath clip;
        clip.moveTo(box.left(), box.bottom());
        clip.lineTo(box.left(), box.top() + r);
        clip.quadTo(box.topLeft(), QPointF(box.left() + r, box.top()));
        clip.lineTo(box.right() - r, box.top());
        clip.quadTo(box.topRight(), QPointF(box.right(), box.top() + r));
        clip.lineTo(box.right(), box.bottom() - r);
        clip.quadTo(box.bottomRight(), QPointF(box.right() - r, box.bottom()));
        clip.closeSubpath();
        p.setClipPath(clip);
        // The artwork has no background of its own: the card is the theme's
        // surface with a breath of the primary colour (so the artwork's white
        // pages stand out in the light theme), and follows the dark theme.
        const ui::Style &style = ui::Style::instance();
        QColor tint = style.color(ui::ColorRole::Primary);
        tint.setAlphaF(0.08);
        p.fillRect(box, ui::blend(tint, style.color(ui::ColorRole::Surface)));
        if (!m_image.isNull()) {
            p.drawPixmap(box.toRect(), m_image);
            return;
        }
        ui::formIcon(ui::FormIcon::ImageMissing, {}, 48)
            .paint(&p, QRect(int(box.center().x()) - 24, int(box.center().y()) - 24, 48, 48));
    }

private:
    QPixmap m_image;
};

// The application icon clipped to a circle; null (or the brand mark) when
// the icon cannot be loaded.
QWidget *appIcon(PromoPanel::IconFallback fallback, QWidget *parent)
{
    if (BrandLogo *badge = BrandLogo::badge(36, parent))
        return badge;
    return fallback == PromoPanel::IconFallback::BrandLogo ? new BrandLogo(32, std::nullopt, parent) : nullptr;
}

} // namespace

PromoPanel::PromoPanel(const QString &illustrationPath, IconFallback iconFallback, QWidget *parent) : QWidget(parent)
{
    ui::Style::setSurfaceRole(this, ui::ColorRole::SurfaceContainerHighest);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    auto *content = new QWidget(this);
    content->setMaximumSize(720, 700);
    // Added without an alignment: an aligned item gets only its size hint,
    // while this one takes the free room up to its maximum size and is
    // centred in what is left.
    outer->addWidget(content, 1);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto *brand = new QHBoxLayout;
    brand->setSpacing(12);
    if (QWidget *icon = appIcon(iconFallback, content))
        brand->addWidget(icon);
    auto *name = new ui::PlainLabel(QStringLiteral("Velmora"), ui::TextRole::TitleLarge, content);
    ui::Style::setTextWeight(name, QFont::DemiBold);
    brand->addWidget(name);
    brand->addStretch();
    column->addLayout(brand);

    m_illustration = new PromoIllustration(illustrationPath, content);
    column->addWidget(m_illustration, 1);

    m_title = new ui::PlainLabel(QString(), ui::TextRole::HeadlineSmall, content);
    ui::Style::setTextWeight(m_title, QFont::Bold);
    m_title->setWordWrap(true);
    column->addWidget(m_title);
    m_subtitle = new ui::PlainLabel(QString(), ui::TextRole::BodyLarge, content);
    m_subtitle->setWordWrap(true);
    ui::Style::setColorRole(m_subtitle, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(m_subtitle);
}

} // namespace velmora::app
