#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <optional>

class QPainter;

namespace velmora::app {

// The product logo, the one widget every screen draws it with. Two looks of
// the same symbol, a rounded "send" symbol (a paper plane pointing right):
// - the mark: the bare symbol of the given size, in the given colour or else
//   the theme's primary colour;
// - the badge: the application icon (the symbol, white, on the blue tile)
//   clipped to a circle with a smooth edge.
class BrandLogo : public QWidget {
    Q_OBJECT
public:
    enum class Look { Mark, Badge };

    // The mark.
    explicit BrandLogo(int size, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);
    // The badge of `icon`, by default the application icon; null when that
    // image is null.
    static BrandLogo *badge(int size, QWidget *parent = nullptr, const QImage &icon = appIcon());

    Look look() const { return m_look; }
    int logoSize() const { return m_size; }
    // The colour the mark is drawn in now.
    QColor effectiveColor() const;

    QSize sizeHint() const override { return {m_size, m_size}; }

    // The symbol's outline on a 24 x 24 grid.
    static QPainterPath sendSymbol();
    // Paints the symbol into box (square), corners rounded.
    static void paintSendSymbol(QPainter &painter, const QRectF &box, const QColor &color);
    // The application icon as shipped; null when it cannot be loaded.
    static QImage appIcon();
    // `icon` as a round badge of `pixels` x `pixels`, its edge smoothed.
    static QImage badgeImage(const QImage &icon, int pixels);
    // The application icon as a round badge of `size` logical pixels (drawn
    // for a 2x screen); null when the icon cannot be loaded.
    static QPixmap roundAppIcon(int size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    BrandLogo(int size, const QImage &icon, QWidget *parent);
    void setUp();

    Look m_look = Look::Mark;
    int m_size;
    std::optional<QColor> m_color;
    QImage m_icon;
    QImage m_badge; // m_icon drawn round at the last painted resolution
};

} // namespace velmora::app
