#include "app/utils/authenticator_code_text.h"

#include "platform/l10n/localization.h"

namespace velmora::app {

QString invalidAuthenticatorCodeText() { return l10n::t(kInvalidAuthenticatorCodeKey); }

bool isRefusedAuthenticatorCode(const QString &failure)
{
    QStringView text(failure);
    const QLatin1String exception("Exception: ");
    if (text.startsWith(exception))
        text = text.mid(exception.size());
    return text.startsWith(QLatin1String("Failed to verify TOTP: 422 "));
}

} // namespace velmora::app
