#pragma once

// Small line icons drawn in one colour, for buttons, fields and menus of the
// device and friends pages (our own drawings on a 24 x 24 grid).

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace velmora::app {

enum class LineIcon {
    Search, Close, Refresh, Bell, BellOff, AddCircle, Settings, RemoveCircle, Check, Star, StarOutline,
    PersonAdd, PersonRemove, People, Send, Clock, Email, MoreVert, Info,
};

void paintLineIcon(QPainter &painter, const QRectF &box, LineIcon icon, const QColor &color);
QIcon lineIcon(LineIcon icon, const QColor &color, int size = 24);

} // namespace velmora::app
