#pragma once

class QVBoxLayout;
class QWidget;

namespace velmora::ui {

// Lays a page's content out as a column at most `maxWidth` wide, centred
// across `container` and between two vertical stretches, and answers the
// container's new layout (for its margins).
//
// Unlike a column added with a centring alignment, which only ever gets its
// preferred width while its height is reckoned for the full row, the column
// here gets the room there is up to its maximum, and word-wrapped text in it
// is measured at the width it really has, so nothing below it is cut off.
QVBoxLayout *centreColumn(QWidget *container, QWidget *column, int maxWidth);

} // namespace velmora::ui
