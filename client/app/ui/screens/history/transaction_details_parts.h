#pragma once

// What the details dialog's files share: its accent colours and small
// helpers for its texts and style sheets.

#include "platform/ui/style.h"

#include <QColor>
#include <QString>

namespace velmora::app::details {

inline const QColor kBlue{0xFF2196F3};
inline const QColor kGreen{0xFF4CAF50};
inline const QColor kOrange{0xFFFF9800};

// An empty text of an entry reads as absent.
inline QString textOr(const QString &value, const QString &fallback)
{
    return !value.isEmpty() ? value : fallback;
}

inline QString css(const QColor &c)
{
    return ui::Style::cssColor(c);
}

inline QColor tint(QColor c, qreal alpha)
{
    c.setAlphaF(alpha);
    return c;
}

// The cards' background: white in the light theme, the surface in the dark.
inline QColor cardBackground()
{
    return ui::darkTheme() ? ui::themeColor(ui::ColorRole::Surface) : QColor(Qt::white);
}

// A fixed accent colour (kind, status, expiry) as drawn on a card: its hue,
// made just dark (or light) enough to read as text there.
inline QColor onCard(const QColor &accent)
{
    return ui::readableOn(accent, cardBackground());
}

} // namespace velmora::app::details
