#pragma once

// Sign in with Apple as the session service reaches it: the system's own
// dialog asks the user and answers an Apple ID credential whose identity
// token carries the hashed nonce it was given.
//
// Only the system that offers the service has a real implementation; this
// platform's answers "Sign in with Apple is not available on this system".
// Tests install a provider of their own (install()) whose tokens the local
// backend's test issuer signed, so the nonce and the token exchange run for
// real.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmora::signin {

enum class AppleIdScope { email, fullName };

struct AppleIdCredential {
    std::optional<QString> identityToken;       // a JWT; none when the system gave none
    std::optional<QString> authorizationCode;
    QString userIdentifier;
    std::optional<QString> email;
    std::optional<QString> givenName;
    std::optional<QString> familyName;
};

class AppleIdCredentialProvider {
public:
    virtual ~AppleIdCredentialProvider();

    // Asks the user for an Apple ID credential with the given scopes and the
    // hashed nonce (64 lower-case hex digits). A cancelled dialog or an
    // unavailable service fails with velmora::Error carrying the system's text.
    virtual QCoro::Task<AppleIdCredential> getAppleIdCredential(QList<AppleIdScope> scopes, QString hashedNonce) = 0;

    // The provider in use: the platform's own unless one was installed.
    static AppleIdCredentialProvider &current();
    // Replaces the provider in use (nullptr puts the platform's back).
    static void install(std::unique_ptr<AppleIdCredentialProvider> provider);
};

// This platform's provider: the service does not exist here.
class UnavailableAppleIdCredentialProvider final : public AppleIdCredentialProvider {
public:
    QCoro::Task<AppleIdCredential> getAppleIdCredential(QList<AppleIdScope> scopes, QString hashedNonce) override;

    static QString unavailableMessage() { return QStringLiteral("Sign in with Apple is not available on this system"); }
};

} // namespace velmora::signin
