#pragma once

// Simple line drawings for the device icon names ("computer", "laptop_mac",
// "phone_iphone", ...), painted in one colour into a square box.

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace velmora::app {

void paintDeviceGlyph(QPainter &painter, const QRectF &box, const QString &iconName, const QColor &color);

} // namespace velmora::app
