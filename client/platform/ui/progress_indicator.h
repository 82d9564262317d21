#pragma once

#include "platform/ui/theme.h"

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace velmora::ui {

// An indeterminate circular progress indicator: a turning arc of the given
// diameter and stroke, in a colour role of the current theme (or a fixed
// colour).
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(int diameter = 20, qreal stroke = 2.0, QWidget *parent = nullptr);

    void setColorRole(ColorRole role);
    void setColor(const QColor &color);
    QColor effectiveColor() const;
    qreal stroke() const { return m_stroke; }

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
    QTimer m_timer;
};

} // namespace velmora::ui
