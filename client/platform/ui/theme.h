#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <array>
#include <cstddef>

namespace velmora::ui {

// Colour roles of a theme. Screens name roles, never colours.
enum class ColorRole {
    Primary,
    OnPrimary,
    PrimaryContainer,
    OnPrimaryContainer,
    Secondary,
    OnSecondary,
    Tertiary,
    OnTertiary,
    Error,
    OnError,
    ErrorContainer,
    OnErrorContainer,
    Surface,
    OnSurface,
    SurfaceContainerHighest,
    OnSurfaceVariant,
    Outline,
    OutlineVariant,
    Background,
    OnBackground,
    PageBackground,
    TopBarBackground,
    TopBarForeground,
    Success,   // successes (snack bars, inline confirmations)
    Notice,    // neutral notices
    Count
};

enum class TextRole {
    DisplayLarge,
    DisplayMedium,
    DisplaySmall,
    HeadlineLarge,
    HeadlineMedium,
    HeadlineSmall,
    TitleLarge,
    TitleMedium,
    TitleSmall,
    BodyLarge,
    BodyMedium,
    BodySmall,
    LabelLarge,
    LabelMedium,
    LabelSmall,
    TopBarTitle,
    Count
};

// `color` with its opacity set to `alpha` (0..1): the shade of a theme colour
// that painting code lays over a surface.
inline QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// A text style: size in logical pixels, weight, and the colour role it is
// drawn in.
struct TextStyle {
    int size = 14;
    QFont::Weight weight = QFont::Normal;
    ColorRole color = ColorRole::OnSurface;
};

struct CardStyle {
    QColor background;
    int elevation = 1;
    int radius = 12;
};

struct DialogStyle {
    QColor background;
    int radius = 28;
};

struct InputStyle {
    QColor fill;          // invalid: not filled
    int radius = 4;
    int idleBorderWidth = 1;
    QColor idleBorder;
    int focusBorderWidth = 2;
    QColor focusBorder;
    // The drop-down arrow of a combo box (a resource path), or empty.
    QString dropDownArrow;
    // A ticked check box's mark, drawn on the primary colour (a resource
    // path); empty leaves check boxes to the platform.
    QString checkMark;
};

// A complete theme description: colour roles, text styles and the few
// component styles. The style layer (style.h) turns it into a palette and one
// stylesheet.
struct Theme {
    QString name;
    bool dark = false;
    std::array<QColor, std::size_t(ColorRole::Count)> colors{};
    std::array<TextStyle, std::size_t(TextRole::Count)> text{};
    CardStyle card;
    DialogStyle dialog;
    InputStyle input;

    QColor color(ColorRole role) const { return colors[std::size_t(role)]; }
    void setColor(ColorRole role, QColor value) { colors[std::size_t(role)] = value; }
    const TextStyle &textStyle(TextRole role) const { return text[std::size_t(role)]; }
    TextStyle &textStyle(TextRole role) { return text[std::size_t(role)]; }
};

// Stable names of the roles as they appear in the stylesheet's property
// selectors ("primary", "onSurfaceVariant", "headlineSmall", ...).
QString roleName(ColorRole role);
QString roleName(TextRole role);

// The contrast ratio of two colours (1 to 21) as the web's accessibility
// guidelines define it from their relative luminance; text wants at least
// 4.5 against its background.
double contrastRatio(const QColor &a, const QColor &b);

// Contrast the screens keep: text at least 4.5:1 against what it stands on,
// the parts of a control that show its state at least 3:1.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kControlContrast = 3.0;

// `top` (with its alpha) laid over the opaque `under`: the colour one sees.
QColor blend(const QColor &top, const QColor &under);

// `color` when it stands out from `background` by `minimum`; otherwise the
// same hue made just dark enough (on a light background) or light enough
// (on a dark one). For accent colours of fixed tables drawn as text.
QColor readableOn(const QColor &color, const QColor &background, double minimum = kTextContrast);
// The same for text drawn with what it stands on at `opacity` over `under`
// (a dimmed row): the colours as one sees them stand apart by `minimum`.
QColor readableThrough(const QColor &color, const QColor &background, double opacity, const QColor &under, double minimum = kTextContrast);

// Black or white, whichever reads better on `background`.
QColor textOn(const QColor &background);

} // namespace velmora::ui
