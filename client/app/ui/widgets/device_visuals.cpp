/*
 * Holds the shared device lists, the tile and glyph colour helpers and the short-name check. Both
 * lists are function-local statics, built on the first call and then returned by reference. The
 * validator filters through isShortNameChar and caps the result at kShortNameMaxLength.
 */
#include "app/ui/widgets/device_visuals.h"

#include "platform/ui/style.h"

namespace velmora::app {

const QStringList &deviceIconNames()
{
    static const QStringList names = {
        QStringLiteral("phone_iphone"),   QStringLiteral("phone_android"), QStringLiteral("phone"),          QStringLiteral("laptop_mac"),
        QStringLiteral("laptop"),         QStringLiteral("laptop_windows"), QStringLiteral("desktop_windows"), QStringLiteral("desktop_mac"),
        QStringLiteral("computer"),       QStringLiteral("tablet_mac"),    QStringLiteral("tablet"),         QStringLiteral("tablet_android"),
        QStringLiteral("watch"),          QStringLiteral("language"),      QStringLiteral("videogame_asset"), QStringLiteral("tv"),
        QStringLiteral("speaker"),
    };
    return names;
}

const QList<QColor> &deviceColors()
{
    static const QList<QColor> colors = {
        QColor::fromRgba(0xFF2196F3), QColor::fromRgba(0xFF4CAF50), QColor::fromRgba(0xFFFF9800), QColor::fromRgba(0xFF9C27B0),
        QColor::fromRgba(0xFFF44336), QColor::fromRgba(0xFF009688), QColor::fromRgba(0xFF3F51B5), QColor::fromRgba(0xFFE91E63),
        QColor::fromRgba(0xFFFFC107), QColor::fromRgba(0xFF00BCD4), QColor::fromRgba(0xFFCDDC39), QColor::fromRgba(0xFFFF5722),
    };
    return colors;
}

QColor deviceTileFill(const QColor &device, const QColor &under, double strength)
{
    QColor tint = device;
    // The tint's alpha is the strength times the colour's own alpha: an opaque colour at the
    // default 0.12 gets alpha 0.12, and ui::blend then combines that tint with under.
    tint.setAlphaF(strength * device.alphaF());
    return ui::blend(tint, under);
}

QColor deviceGlyphColor(const QColor &device, const QColor &tile)
{
    QColor opaque = device;
    // Full opacity first, so ui::readableOn gets the plain hue whatever alpha the stored colour
    // carries.
    opaque.setAlphaF(1.0);
    return ui::readableOn(opaque, tile, ui::kControlContrast);
}

QString requiredFieldLabel(const QString &text)
{
    return text + QStringLiteral(" *");
}

bool isShortNameChar(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

QValidator::State ShortNameValidator::validate(QString &input, int &pos) const
{
    QString kept;
    // The cursor moves left once for each dropped character before it: "a-b" with the cursor at 2
    // becomes "ab" with the cursor at 1.
    int keptPos = pos;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (isShortNameChar(input.at(i)))
            kept += input.at(i);
        else if (i < pos)
            --keptPos;
    }
    // The limit applies to the filtered text, so dropped characters never count toward it; a
    // refused edit leaves input and pos untouched.
    if (kept.size() > kShortNameMaxLength)
        return Invalid;
    input = kept;
    pos = keptPos;
    return Acceptable;
}

} // namespace velmora::app
