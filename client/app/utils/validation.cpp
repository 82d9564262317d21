#include "app/utils/validation.h"

#include "platform/l10n/localization.h"

#include <QRegularExpression>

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

} // namespace

bool isValidEmailAddress(const QString &text)
{
    return text.toUtf8().size() <= 255 && emailPattern().match(text).hasMatch();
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
