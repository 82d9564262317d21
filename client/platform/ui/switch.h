#pragma once

// An on/off switch: a check box drawn as a rounded track with a sliding
// knob in the theme's colours. It is a QCheckBox underneath, so it toggles
// by click, Space and its accessible action like any check box.

#include <QCheckBox>

namespace velmora::ui {

class Switch : public QCheckBox {
    Q_OBJECT

public:
    explicit Switch(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
};

} // namespace velmora::ui
