#include "app/utils/validation.h"

#include "platform/l10n/localization.h"

#include <QRegularExpression>

#include <unicode/uchar.h>

namespace velmora::app {

namespace {

// anchoredPattern wraps the pattern in \A(?:...)\z: unlike "$", "\z" does not
// match before a final line break.
const QRegularExpression &emailPattern()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([^\s@"<>()\[\]\\,;:]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)"
                       R"((?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+)")));
    return re;
}

const QRegularExpression &sixDigitPattern()
{
    // Without UseUnicodePropertiesOption "\d" is the ASCII digits only.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(R"(\d{6})")));
    return re;
}

// A character that shows as nothing or as a blank, or moves the text around
// it: control characters, format characters (zero-width, direction marks and
// overrides), every blank (the no-break spaces among them), line and
// paragraph separators, lone surrogates and the default ignorables (fillers,
// variation selectors). Two addresses differing only by one print alike; the
// backend refuses them.
bool isHiddenCharacter(char32_t c)
{
    switch (u_charType(UChar32(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
        return true;
    default:
        return u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(UChar32(c), UCHAR_BIDI_CONTROL);
    }
}

} // namespace

bool isValidEmailAddress(const QString &text)
{
    if (text.toUtf8().size() > 255 || !emailPattern().match(text).hasMatch())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(text.at(i), text.at(++i));
        if (isHiddenCharacter(c))   // a lone surrogate among them
            return false;
    }
    // The top-level domain: two characters or more, not only digits.
    const QStringView top = QStringView(text).mid(text.lastIndexOf(QLatin1Char('.')) + 1);
    return top.size() >= 2 && !std::all_of(top.begin(), top.end(), [](QChar c) { return c.isDigit(); });
}

bool isSixDigitCode(const QString &text)
{
    return sixDigitPattern().match(text).hasMatch();
}

std::optional<QString> validateEmail(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return l10n::t("auth.login.enterEmail");
    if (!isValidEmailAddress(*text))
        return l10n::t("auth.login.validEmail");
    return std::nullopt;
}

} // namespace velmora::app
