// The operations of the settings page: the profile save, the authenticator
// status, and the password proof in front of a password or address change.

#include "app/services/supabase_service.h"

#include "platform/backend/supabase_client.h"

#include "platform/backend/postgrest.h"
#include "platform/core/error.h"

namespace velmora::app {

namespace {

// Reads `key` of `map` as a map; missing counts as empty, any other kind fails.
QJsonObject mapOrEmpty(const QJsonObject &map, const QString &key, const QString &failure)
{
    const QJsonValue value = map.value(key);
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isObject())
        throw Error(failure);
    return value.toObject();
}

} // namespace

QCoro::Task<AccountSummary> SupabaseService::updateProfile(QString firstName, QString lastName, QString country)
{
    QJsonObject params;
    params.insert(QStringLiteral("p_first_name"), firstName);
    params.insert(QStringLiteral("p_last_name"), lastName);
    params.insert(QStringLiteral("p_country"), country);
    const std::optional<backend::User> user = currentUser();
    const backend::PostgrestBuilder call = client().rpc(QStringLiteral("sud_update"), params);
    const backend::PostgrestResponse response = co_await call.execute();
    if (!response.data.isObject())
        throw Error(QStringLiteral("Invalid SUD Update RPC response format"));
    AccountSummary summary = AccountSummary::fromJson(response.data.toObject());
    // Only while the account that saved is still the signed-in one.
    const std::optional<backend::User> now = currentUser();
    if (user && now && user->id() == now->id()) {
        storeSharedSudData(summary);
        emit profileSaved();
    }
    co_return summary;
}

QCoro::Task<std::optional<bool>> SupabaseService::fetchTotpStatus()
{
    QJsonObject params;
    params.insert(QStringLiteral("p_action"), QStringLiteral("status"));
    const backend::PostgrestBuilder call = client().rpc(QStringLiteral("sud_totp_management"), params);
    const backend::PostgrestResponse response = co_await call.execute();
    if (!response.data.isObject())
        co_return std::nullopt;
    const QString failure = QStringLiteral("Invalid TOTP status response");
    const QJsonObject action = mapOrEmpty(response.data.toObject(), QStringLiteral("totp_action"), failure);
    const QJsonValue enabled = action.value(QStringLiteral("enabled"));
    if (enabled.isUndefined() || enabled.isNull())
        co_return false;
    if (!enabled.isBool())
        throw Error(failure);
    co_return enabled.toBool();
}

QCoro::Task<QString> SupabaseService::accountEmail()
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        throw Error(QStringLiteral("No current user email found"));
    // The held session keeps the address it was signed in with, also after
    // the address changed (and after a restart): the server's is the one a
    // password sign-in takes.
    QString email = user->email();
    try {
        QCoro::Task<SessionUser> reading = fetchCurrentUser();
        const SessionUser fresh = co_await std::move(reading);
        if (!fresh.email.isEmpty())
            email = fresh.email;
    } catch (...) {
        // Unreachable server: the proof that follows fails on its own.
    }
    if (email.isEmpty())
        throw Error(QStringLiteral("No current user email found"));
    co_return email;
}

QCoro::Task<void> SupabaseService::verifyCurrentPassword(QString password)
{
    QCoro::Task<QString> reading = accountEmail();
    const QString email = co_await std::move(reading);
    bool proved = true;
    try {
        QCoro::Task<void> proof = client().auth().verifyPassword(email, password);
        co_await std::move(proof);
    } catch (...) {
        proved = false;
    }
    if (!proved)
        throw Error(QStringLiteral("Current password is incorrect"));
}

QCoro::Task<void> SupabaseService::setNewPassword(QString newPassword)
{
    backend::UserAttributes attributes;
    attributes.password = newPassword;
    bool secondLevel = false;
    try {
        QCoro::Task<backend::User> update = client().auth().updateUser(attributes);
        co_await std::move(update);
    } catch (const backend::AuthError &e) {
        // An account with an authenticator changes its password only from a
        // session that passed the authenticator (a registered computer signs
        // in without it).
        if (e.code() != QLatin1String("insufficient_aal"))
            throw;
        secondLevel = true;
    }
    if (secondLevel)
        throw Error(QStringLiteral("2FA_REQUIRED"));
}

QCoro::Task<void> SupabaseService::changePassword(QString currentPassword, QString newPassword)
{
    QCoro::Task<void> proof = verifyCurrentPassword(currentPassword);
    co_await std::move(proof);
    QCoro::Task<void> update = setNewPassword(newPassword);
    co_await std::move(update);
}

QCoro::Task<void> SupabaseService::changePasswordWith2FA(QString currentPassword, QString newPassword, QString code)
{
    QCoro::Task<void> proof = verifyCurrentPassword(currentPassword);
    co_await std::move(proof);
    QCoro::Task<void> verifying = verifyWithAuthenticator(code);
    co_await std::move(verifying);
    QCoro::Task<void> update = setNewPassword(newPassword);
    co_await std::move(update);
}

QCoro::Task<bool> SupabaseService::initiateEmailChange(QString newEmail, QString currentPassword)
{
    QCoro::Task<void> proof = verifyCurrentPassword(currentPassword);
    co_await std::move(proof);
    QJsonObject params;
    params.insert(QStringLiteral("p_action"), QStringLiteral("initiate_email_change"));
    params.insert(QStringLiteral("p_email"), newEmail);
    const backend::PostgrestBuilder call = client().rpc(QStringLiteral("vud"), params);
    const backend::PostgrestResponse response = co_await call.execute();
    if (!response.data.isObject() || response.data.toObject().isEmpty())
        throw Error(QStringLiteral("Invalid VUD response"));
    const QJsonValue status = response.data.toObject().value(QStringLiteral("verification_status"));
    co_return status.toObject().value(QStringLiteral("totp_enabled")) == QJsonValue(true);
}

bool SupabaseService::hasLocalSession()
{
    return m_initialized && client().auth().currentSession().has_value();
}

} // namespace velmora::app
