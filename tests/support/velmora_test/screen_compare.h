#pragma once

// What a window shows on its screen against what its widgets draw afresh:
// grab() paints a widget again, so it cannot see one the screen still shows
// in an older state (a widget that changed without asking for a paint).
//
// Needs Qt Test and Qt Widgets.

#include "velmora_test/look_compare.h"
#include "velmora_test/waits.h"

#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>

namespace velmora::test_support {

// Whether the screen shows `widget` as it draws afresh now (what was painted
// into its window and not painted over since): grab() paints the widget
// again, so it cannot see one left unpainted after a change. Paints asked
// for come with the window's next update, so this waits for the two to
// agree, up to the suite's one wait; `why` tells the last difference.
inline bool screenShowsWhatIsDrawn(QWidget *widget, QString *why)
{
    QWidget *window = widget->window();
    QImage shown, drawn;
    const bool same = QTest::qWaitFor(
        [&] {
            const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
            drawn = window->grab(area).toImage();   // with what lies beneath its corners
            shown = window->screen()->grabWindow(window->winId(), area.x(), area.y(), area.width(), area.height()).toImage();
            return samePixels(shown, drawn, why);
        },
        kWaitMs);
    if (!same) {
        *why = QStringLiteral("the screen shows another picture than %1 draws: %2").arg(widget->objectName(), *why);
        // VELMORA_LOOK_PICTURES=<folder> keeps the two pictures.
        if (qEnvironmentVariableIsSet("VELMORA_LOOK_PICTURES")) {
            static int n = 0;
            const QString stem = qEnvironmentVariable("VELMORA_LOOK_PICTURES") + QStringLiteral("/screen-%1-").arg(++n);
            shown.save(stem + QStringLiteral("shown.png"));
            drawn.save(stem + QStringLiteral("drawn.png"));
        }
    }
    return same;
}

} // namespace velmora::test_support
