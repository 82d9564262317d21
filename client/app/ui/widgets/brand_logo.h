#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <optional>

class QPainter;

namespace velmora::app {

// The product logo: a rounded "send" symbol (a paper plane pointing right)
// of the given size, in the given colour or else the theme's primary colour.
class BrandLogo : public QWidget {
    Q_OBJECT
public:
    explicit BrandLogo(int size, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);

    int logoSize() const { return m_size; }
    // The colour it is drawn in now.
    QColor effectiveColor() const;

    QSize sizeHint() const override { return {m_size, m_size}; }

    // The symbol's outline on a 24 x 24 grid.
    static QPainterPath sendSymbol();
    // Paints the symbol into box (square), corners rounded.
    static void paintSendSymbol(QPainter &painter, const QRectF &box, const QColor &color);
    // The application icon as a round badge of `size` logical pixels, its
    // edge smoothed; null when the icon cannot be loaded.
    static QPixmap roundAppIcon(int size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_size;
    std::optional<QColor> m_color;
};

} // namespace velmora::app
