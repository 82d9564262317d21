#pragma once

#include "platform/core/clock.h"
#include "platform/ui/theme.h"

#include <QColor>
#include <QWidget>

namespace velmora::ui {

// A circular progress indicator: a turning arc of the given diameter and
// stroke, in a colour role of the current theme (or a fixed colour). Given a
// fraction done (setValue) it shows that part of the circle instead. The arc
// turns 6 degrees a 16 ms frame of its clock while shown.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(int diameter = 20, qreal stroke = 2.0, QWidget *parent = nullptr);
    ProgressIndicator(int diameter, qreal stroke, QWidget *parent, Clock &clock);

    void setColorRole(ColorRole role);
    void setColor(const QColor &color);
    QColor effectiveColor() const;
    qreal stroke() const { return m_stroke; }
    // The fraction done, 0 to 1; a negative value (the default) turns.
    void setValue(qreal fraction);
    qreal value() const { return m_value; }
    // Where the turning arc begins, in degrees.
    int angle() const { return m_angle; }

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    static constexpr int kFrameMs = 16;
    void turn(quint64 generation);

    Clock &m_clock;
    quint64 m_turning = 0;   // the frames of an earlier showing stop
    int m_diameter;
    qreal m_stroke;
    ColorRole m_role = ColorRole::Primary;
    QColor m_color;
    int m_angle = 0;
    qreal m_value = -1.0;
};

} // namespace velmora::ui
