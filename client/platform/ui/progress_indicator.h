#pragma once

#include "platform/ui/theme.h"

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace velmora::ui {

// A circular progress indicator: a turning arc of the given diameter and
// stroke, in a colour role of the current theme (or a fixed colour). Given a
// fraction done (setValue) it shows that part of the circle instead.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(int diameter = 20, qreal stroke = 2.0, QWidget *parent = nullptr);

    void setColorRole(ColorRole role);
    void setColor(const QColor &color);
    QColor effectiveColor() const;
    qreal stroke() const { return m_stroke; }
    // The fraction done, 0 to 1; a negative value (the default) turns.
    void setValue(qreal fraction);
    qreal value() const { return m_value; }

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    qreal m_stroke;
    ColorRole m_role = ColorRole::Primary;
    QColor m_color;
    int m_angle = 0;
    qreal m_value = -1.0;
    QTimer m_timer;
};

} // namespace velmora::ui
