#pragma once

// The authenticator's provisioning URI as the settings page hands it to the
// authenticator app.

#include <QString>

namespace velmora::app::settings {

// The URI as the authenticator app should list it: label "Velmora:<account>"
// (the account from the URI's label, else `email`), issuer "Velmora",
// non-default period, digits and algorithm kept; the label re-encoded as a
// URI path. Anything but an otpauth://totp URI comes back unchanged.
QString modifyTotpUri(const QString &uri, const QString &email);

} // namespace velmora::app::settings
