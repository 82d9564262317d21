#pragma once

// What the session service hands screens, in its own types: the signed-in
// user, the sign-in state and the answer of a sign-in. Screens never see the
// client library's types; each record is read from the wire once, here in
// the service (supabase_service.cpp).

#include "platform/core/error.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmora::app {

// The account summary, the answer of the RPCs `sud` and `sud_update`:
// `user_data` (the texts below) and `security_data` (totp_enabled). A missing
// or null section or value reads as empty / false. A section that is not a
// map or a value of another kind reads the same, and `well_formed` says so:
// the settings page refuses such an answer, the way-in gate only needs
// totp_enabled.
struct AccountSummary {
    // user_data
    QString first_name;
    QString last_name;
    QString email;
    QString country;
    QString hear_about;
    // security_data
    bool totp_enabled = false;
    bool well_formed = true;

    static AccountSummary fromJson(const QJsonObject &json);
    bool operator==(const AccountSummary &other) const = default;
};

// A new authenticator factor, the answer of POST /factors: its `id` and the
// `totp` part's `uri` (what the QR code shows) and `secret`. Missing or
// mistyped values read as "".
struct TotpEnrollment {
    QString id;
    QString uri;      // totp.uri
    QString secret;   // totp.secret

    static TotpEnrollment fromJson(const QJsonObject &json);
};

// The signed-in user: the authentication API's user object under its wire
// names, the profile answers taken from its `user_metadata`. A missing or
// mistyped text reads as "", a missing or unreadable `email_confirmed_at`
// as none.
struct SessionUser {
    QString id;
    QString email;
    std::optional<QDateTime> email_confirmed_at;
    // user_metadata.first_name, .last_name, .hear_about
    QString first_name;
    QString last_name;
    QString hear_about;

    static SessionUser fromJson(const QJsonObject &json);
    bool operator==(const SessionUser &other) const = default;
};

// What changed in the sign-in state.
enum class SessionEvent {
    initialSession,
    signedIn,
    signedOut,
    tokenRefreshed,
    userUpdated,
    passwordRecovery,
    mfaChallengeVerified,
};

// One sign-in state: the event and, while a session is held, its user.
struct SessionState {
    SessionEvent event = SessionEvent::initialSession;
    std::optional<SessionUser> user;

    bool hasSession() const { return user.has_value(); }
};

// A session as screens see it: when it ends (`expires_at`, unix seconds, 0
// when unknown) and its user.
struct SessionInfo {
    qint64 expires_at = 0;
    SessionUser user;
};

// The answer of a sign-in, sign-up or refresh: the session it carried (a
// sign-up that waits for the address to be confirmed carries none) and the
// user, when it named one.
struct SignInResult {
    std::optional<SessionInfo> session;
    std::optional<SessionUser> user;
};

// The server checked a code mailed to the new address and refused it (a
// wrong or expired code, or none sent for the change): the message is the
// server's own.
class EmailChangeCodeRefused : public velmora::Error {
public:
    using velmora::Error::Error;
};

} // namespace velmora::app
