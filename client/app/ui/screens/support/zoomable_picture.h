#pragma once
// The picture of the image preview: shown whole, scaled to fit, and zoomed
// with the wheel (or a pinch) and panned by dragging while zoomed in.

#include <QPixmap>
#include <QPointF>
#include <QWidget>

#include <optional>

namespace velmora::app {

class ZoomablePicture : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal kMaxZoom = 4.0;

    explicit ZoomablePicture(const QPixmap &picture, QWidget *parent = nullptr);

    // 1 shows the whole picture fitted into the widget.
    qreal zoom() const { return m_zoom; }
    // How far the picture's centre stands from the widget's centre.
    QPointF pan() const { return m_pan; }
    // Zooms by `factor` keeping the picture's point under `anchor` in place.
    void zoomBy(qreal factor, QPointF anchor);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    qreal fitScale() const;
    QRectF pictureRect() const;
    void keepInside();

    QPixmap m_picture;
    qreal m_zoom = 1.0;
    QPointF m_pan;
    std::optional<QPointF> m_dragFrom;
};

} // namespace velmora::app
