/*
 * Names colour and text roles for stylesheet selectors and measures colour contrast: relative
 * luminance feeds contrastRatio, and blend flattens a translucent colour onto an opaque one.
 * readableOn and readableThrough both hand a contrast test to one lightness search. That search
 * first picks a direction, darker or lighter, from whether black or white stands out more against
 * the background. It then walks the colour's HSL lightness until the test passes. readableThrough
 * compares colours as they look after dimming and blending, not the raw colours.
 */
#include "platform/ui/theme.h"

#include <algorithm>
#include <cmath>

namespace velmora::ui {

QString roleName(ColorRole role)
{
    // Count is only a size marker; it and any value outside the enum fall through to the empty
    // string below, so a selector built from it gets an empty name.
    switch (role) {
    case ColorRole::Primary: return QStringLiteral("primary");
    case ColorRole::OnPrimary: return QStringLiteral("onPrimary");
    case ColorRole::PrimaryContainer: return QStringLiteral("primaryContainer");
    case ColorRole::OnPrimaryContainer: return QStringLiteral("onPrimaryContainer");
    case ColorRole::Secondary: return QStringLiteral("secondary");
    case ColorRole::OnSecondary: return QStringLiteral("onSecondary");
    case ColorRole::Tertiary: return QStringLiteral("tertiary");
    case ColorRole::OnTertiary: return QStringLiteral("onTertiary");
    case ColorRole::Error: return QStringLiteral("error");
    case ColorRole::OnError: return QStringLiteral("onError");
    case ColorRole::ErrorContainer: return QStringLiteral("errorContainer");
    case ColorRole::OnErrorContainer: return QStringLiteral("onErrorContainer");
    case ColorRole::Surface: return QStringLiteral("surface");
    case ColorRole::OnSurface: return QStringLiteral("onSurface");
    case ColorRole::SurfaceContainerHighest: return QStringLiteral("surfaceContainerHighest");
    case ColorRole::OnSurfaceVariant: return QStringLiteral("onSurfaceVariant");
    case ColorRole::Outline: return QStringLiteral("outline");
    case ColorRole::OutlineVariant: return QStringLiteral("outlineVariant");
    case ColorRole::Background: return QStringLiteral("background");
    case ColorRole::OnBackground: return QStringLiteral("onBackground");
    case ColorRole::PageBackground: return QStringLiteral("pageBackground");
    case ColorRole::TopBarBackground: return QStringLiteral("topBarBackground");
    case ColorRole::TopBarForeground: return QStringLiteral("topBarForeground");
    case ColorRole::Success: return QStringLiteral("success");
    case ColorRole::Notice: return QStringLiteral("notice");
    case ColorRole::Count: break;
    }
    return {};
}

QString roleName(TextRole role)
{
    // As with colours, Count and unknown values give an empty string.
    switch (role) {
    case TextRole::DisplayLarge: return QStringLiteral("displayLarge");
    case TextRole::DisplayMedium: return QStringLiteral("displayMedium");
    case TextRole::DisplaySmall: return QStringLiteral("displaySmall");
    case TextRole::HeadlineLarge: return QStringLiteral("headlineLarge");
    case TextRole::HeadlineMedium: return QStringLiteral("headlineMedium");
    case TextRole::HeadlineSmall: return QStringLiteral("headlineSmall");
    case TextRole::TitleLarge: return QStringLiteral("titleLarge");
    case TextRole::TitleMedium: return QStringLiteral("titleMedium");
    case TextRole::TitleSmall: return QStringLiteral("titleSmall");
    case TextRole::BodyLarge: return QStringLiteral("bodyLarge");
    case TextRole::BodyMedium: return QStringLiteral("bodyMedium");
    case TextRole::BodySmall: return QStringLiteral("bodySmall");
    case TextRole::LabelLarge: return QStringLiteral("labelLarge");
    case TextRole::LabelMedium: return QStringLiteral("labelMedium");
    case TextRole::LabelSmall: return QStringLiteral("labelSmall");
    case TextRole::TopBarTitle: return QStringLiteral("topBarTitle");
    case TextRole::Count: break;
    }
    return {};
}

namespace {

double relativeLuminance(const QColor &color)
{
    // Linearises one sRGB channel in 0..1: small values scale straight down, the rest follow the
    // 2.4 power curve; the weights below sum to 1, so white gives 1 and black 0.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // Taking the larger luminance on top makes the ratio symmetric and at least 1; black against
    // white gives (1 + 0.05) / (0 + 0.05) = 21, and a colour against itself gives 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor blend(const QColor &top, const QColor &under)
{
    const QColor t = top.toRgb();
    const QColor u = under.toRgb();
    // Only the top colour's alpha counts; the under colour's alpha is ignored and the result is
    // opaque. Half-transparent white over black gives 0.5 in each channel.
    const double a = t.alphaF();
    return QColor::fromRgbF(float(t.redF() * a + u.redF() * (1 - a)), float(t.greenF() * a + u.greenF() * (1 - a)),
                            float(t.blueF() * a + u.blueF() * (1 - a)));
}

namespace {

// `color`, or the nearest colour of its hue and saturation for which
// `ratio(candidate)` reaches `minimum`: darker when `darken`, else lighter,
// in small steps of lightness.
template <typename Ratio>
QColor adjustedUntil(const QColor &color, bool darken, double minimum, Ratio ratio)
{
    // A colour that already passes comes back unchanged, alpha included; every adjusted candidate
    // is opaque.
    if (ratio(color) >= minimum)
        return color;
    float h = 0, sat = 0, l = 0, a = 0;
    color.toHsl().getHslF(&h, &sat, &l, &a);
    // At most 100 steps of 0.01, enough to cross the whole lightness range; darkening from
    // lightness 0.3 clamps to 0 after 30 steps, and the bound check below ends the loop.
    for (int step = 0; step < 100; ++step) {
        l = darken ? std::max(0.0f, l - 0.01f) : std::min(1.0f, l + 0.01f);
        const QColor candidate = QColor::fromHslF(h, sat, l, 1.0f).toRgb();
        if (ratio(candidate) >= minimum)
            return candidate;
        if (l <= 0.0f || l >= 1.0f)
            break;
    }
    // Even the far end of the range failed the test, so that end is returned whatever its ratio.
    return darken ? QColor(Qt::black) : QColor(Qt::white);
}

bool darkerReads(const QColor &background)
{
    // On a tie black wins, so the search darkens.
    return contrastRatio(Qt::black, background) >= contrastRatio(Qt::white, background);
}

} // namespace

QColor readableOn(const QColor &color, const QColor &background, double minimum)
{
    return adjustedUntil(color, darkerReads(background), minimum, [&](const QColor &c) { return contrastRatio(c, background); });
}

QColor readableThrough(const QColor &color, const QColor &background, double opacity, const QColor &under, double minimum)
{
    // How a colour looks when drawn at `opacity` times its own alpha over `under`; an opaque
    // colour at opacity 0.4 over white keeps 40% of itself.
    const auto seen = [&](const QColor &c) { return blend(withAlpha(c, opacity * c.alphaF()), under); };
    const QColor seenBackground = seen(background);
    // The direction comes from the blended background, and each candidate is blended the same way
    // before comparing, so the dimming of both sides counts.
    return adjustedUntil(color, darkerReads(seenBackground), minimum, [&](const QColor &c) { return contrastRatio(seen(c), seenBackground); });
}

QColor textOn(const QColor &background)
{
    // On a tie white wins, the reverse of darkerReads.
    return contrastRatio(Qt::white, background) >= contrastRatio(Qt::black, background) ? QColor(Qt::white) : QColor(Qt::black);
}

} // namespace velmora::ui
