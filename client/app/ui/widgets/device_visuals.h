#pragma once

// What every screen that shows or edits a device shares: the 17 device icon
// names, the 12 device colours, the tile a device's glyph stands on, the
// label of a required field, the short-name input rule and the field
// validator that applies it.

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QValidator>

namespace velmora::app {

// The icon names a device row may carry, each drawn as the glyph of the same name.
const QStringList &deviceIconNames();
// The 12 colours offered for a device, blue first.
const QList<QColor> &deviceColors();

// The tile a device's glyph stands on: a light tint of its colour over what
// lies under the tile.
QColor deviceTileFill(const QColor &device, const QColor &under, double strength = 0.12);
// The device's colour for its glyph on `tile`: its own hue, made just light
// or dark enough to stand out from the tile by 3:1 (a dark indigo on a dark
// tile could not be seen).
QColor deviceGlyphColor(const QColor &device, const QColor &tile);

// The label of a field the form cannot go without: its text and " *".
QString requiredFieldLabel(const QString &text);

// Letters A-Z, a-z and digits: the characters of a short name.
bool isShortNameChar(QChar c);
constexpr int kShortNameMaxLength = 5;

// The short-name field's input rule: other characters are dropped as typed
// (the cursor keeps its place among the rest), and an edit that would make
// the text longer than the limit is refused, wherever the cursor stands.
class ShortNameValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

} // namespace velmora::app
