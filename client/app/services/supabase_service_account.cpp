// Operations on the signed-in account outside the ordinary sign-in: the
// authenticator factor (raw calls of the authentication API), the RPCs that
// name it, the e-mail change, account deletion and bug reports.

#include "app/services/supabase_service.h"

#include "platform/backend/supabase_client.h"

#include "app/services/screenshot_images.h"
#include "platform/backend/functions.h"
#include "platform/backend/postgrest.h"
#include "platform/backend/storage.h"
#include "platform/core/error.h"
#include "platform/core/json_read.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace velmora::app {

namespace {

// Names the JSON kind with the words used in the "Unexpected RPC result type" error below;
// Undefined falls through to the same "Null" as a real null.
QString jsonTypeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("Null");
    case QJsonValue::Bool: return QStringLiteral("bool");
    case QJsonValue::Double: return QStringLiteral("num");
    case QJsonValue::String: return QStringLiteral("String");
    case QJsonValue::Array: return QStringLiteral("List");
    case QJsonValue::Object: return QStringLiteral("Map");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("Null");
}

// Renders a value for an error message: objects and arrays as compact JSON, strings bare, numbers
// through QString::number's default format (1234567 reads "1.23457e+06").
QString jsonText(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(value.toDouble());
    return QStringLiteral("null");
}

// The first value of a map in the server's key order is not kept by
// QJsonObject; a one-key answer (the RPCs' shape) is unambiguous.
std::optional<QJsonValue> firstValue(const QJsonObject &map)
{
    if (map.isEmpty())
        return std::nullopt;
    return map.begin().value();
}

// The single parameter every user-scoped RPC here takes, so the key name is written once.
QJsonObject userParams(const QString &userId)
{
    QJsonObject params;
    params.insert(QStringLiteral("p_user_id"), userId);
    return params;
}

} // namespace

std::optional<QString> SupabaseService::currentAccessToken()
{
    return client().auth().currentAccessToken();
}

// Sends one raw authentication-API call for the factor paths and hands back the body unparsed; any
// status outside 200 to 299 throws, e.g. a 422 on enrolling becomes "Failed to enroll TOTP: 422 "
// followed by the server's body.
QCoro::Task<QByteArray> SupabaseService::factorRequest(QByteArray method, QString path, std::optional<QJsonObject> body,
                                                       QString failurePrefix)
{
    auto calling = client().auth().factorEndpoint(method, path, body);
    const http::Response response = co_await calling;
    if (response.status < 200 || response.status > 299)
        throw Error(failurePrefix + QString::number(response.status) + QLatin1Char(' ') + QString::fromUtf8(response.body));
    QByteArray answer = response.body;
    co_return answer;
}

TotpEnrollment TotpEnrollment::fromJson(const QJsonObject &json)
{
    const QJsonObject totp = json.value(QLatin1String("totp")).toObject();
    return TotpEnrollment{json.value(QLatin1String("id")).toString(), totp.value(QLatin1String("uri")).toString(),
                          totp.value(QLatin1String("secret")).toString()};
}

QCoro::Task<TotpEnrollment> SupabaseService::enrollTotpFactor(QString friendlyName)
{
    QJsonObject request;
    request.insert(QStringLiteral("factor_type"), QStringLiteral("totp"));
    request.insert(QStringLiteral("friendly_name"), friendlyName);
    const QByteArray body = co_await factorRequest(QByteArrayLiteral("POST"), QStringLiteral("/factors"), request,
                                                   QStringLiteral("Failed to enroll TOTP: "));
    // A body that is not a JSON object parses to an empty object, so the enrollment comes back
    // with empty id, uri and secret rather than an error.
    co_return TotpEnrollment::fromJson(QJsonDocument::fromJson(body).object());
}

QCoro::Task<QString> SupabaseService::createTotpChallenge(QString factorId)
{
    const QByteArray body = co_await factorRequest(QByteArrayLiteral("POST"), QStringLiteral("/factors/%1/challenge").arg(factorId), QJsonObject(),
                                                   QStringLiteral("Failed to create challenge: "));
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    // Both answer shapes are accepted; "id" wins whenever the key exists, so an "id" present but
    // not a string throws even if "challenge_id" holds one.
    const QJsonValue id = answer.contains(QStringLiteral("id")) ? answer.value(QStringLiteral("id"))
                                                                : answer.value(QStringLiteral("challenge_id"));
    if (!id.isString())
        throw Error(QStringLiteral("Invalid challenge response"));
    QString challengeId = id.toString();
    co_return challengeId;
}

QCoro::Task<void> SupabaseService::verifyTotpCode(QString challengeId, QString code, QString factorId)
{
    QJsonObject request;
    request.insert(QStringLiteral("challenge_id"), challengeId);
    request.insert(QStringLiteral("code"), code);
    const QByteArray body = co_await factorRequest(QByteArrayLiteral("POST"), QStringLiteral("/factors/%1/verify").arg(factorId),
                                                   request, QStringLiteral("Failed to verify TOTP: "));
    // The answer is the session at aal2. Keep it: the server asks for it (new
    // devices, e-mail change) and has retired the refresh token held so far.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QString access = json::readString(answer, u"access_token");
    const QString refresh = json::readString(answer, u"refresh_token");
    // With either token missing the held session is left as it is; a 2xx answer without them still
    // counts as verified.
    if (!access.isEmpty() && !refresh.isEmpty())
        co_await client().auth().setSession(access, refresh);
}

QCoro::Task<void> SupabaseService::disableMfaFactor(QString factorId)
{
    co_await factorRequest(QByteArrayLiteral("DELETE"), QStringLiteral("/factors/%1").arg(factorId), std::nullopt,
                           QStringLiteral("Failed to disable factor: "));
}

// Returns none instead of throwing when the RPC answers null, an empty string, an array or a
// one-key map whose value is not a non-empty string; only a missing signed-in user throws.
QCoro::Task<std::optional<QString>> SupabaseService::fetchTotpFactorIdViaRpc()
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        throw Error(QStringLiteral("No user"));
    const backend::PostgrestResponse response =
        co_await client().rpc(QStringLiteral("user_totp_factor_id"), userParams(user->id())).execute();
    std::optional<QString> id;
    if (response.data.isString() && !response.data.toString().isEmpty()) {
        id = response.data.toString();
    } else if (response.data.isObject()) {
        const auto first = firstValue(response.data.toObject());
        if (first && first->isString() && !first->toString().isEmpty())
            id = first->toString();
    }
    co_return id;
}

// Accepts, in this order, a bare bool, a map keyed by the RPC's own name, the map's first value if
// it is a bool, or a number where anything but 0 is true (1 gives true, 0 false); any other answer
// throws, e.g. the string "yes" gives "Unexpected RPC result type: String value: yes".
QCoro::Task<bool> SupabaseService::fetchTotpEnabledViaRpc()
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        throw Error(QStringLiteral("No user"));
    const backend::PostgrestResponse response =
        co_await client().rpc(QStringLiteral("user_totp_enabled"), userParams(user->id())).execute();
    const QJsonValue data = response.data;
    if (data.isBool())
        co_return data.toBool();
    if (data.isObject()) {
        const QJsonObject map = data.toObject();
        const QJsonValue named = map.value(QStringLiteral("user_totp_enabled"));
        if (named.isBool())
            co_return named.toBool();
        const auto first = firstValue(map);
        if (first && first->isBool())
            co_return first->toBool();
    } else if (data.isDouble()) {
        co_return data.toDouble() != 0;
    }
    throw Error(QStringLiteral("Unexpected RPC result type: ") + jsonTypeName(data) + QStringLiteral(" value: ") + jsonText(data));
}

// The steps must run in this order: the challenge needs the factor id, and the verify needs both
// the challenge id and the same factor id.
QCoro::Task<void> SupabaseService::verifyWithAuthenticator(QString code)
{
    const std::optional<QString> factorId = co_await fetchTotpFactorIdViaRpc();
    if (!factorId)
        throw Error(QStringLiteral("2FA not properly configured"));
    const QString challengeId = co_await createTotpChallenge(*factorId);
    co_await verifyTotpCode(challengeId, code, *factorId);
}

QCoro::Task<void> SupabaseService::initiateEmailChangeWith2FA(QString newEmail, QString password, QString code)
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        throw Error(QStringLiteral("No current user email found"));
    // The id is taken before the password sign-in and the code check below, so the RPC names the
    // user who was signed in when the call began.
    const QString userId = user->id();
    QCoro::Task<QString> reading = accountEmail();
    const QString currentEmail = co_await std::move(reading);
    // Any failure of the sign-in, whatever its cause, is reported as a wrong password; the
    // original exception is dropped.
    bool reauthenticated = true;
    try {
        co_await signInWithEmail(currentEmail, password);
    } catch (...) {
        reauthenticated = false;
    }
    if (!reauthenticated)
        throw Error(QStringLiteral("Current password is incorrect"));

    // Runs only after the password passed, and a wrong code throws here, so the pending change
    // below is created only when both checks succeed.
    QCoro::Task<void> verifying = verifyWithAuthenticator(code);
    co_await std::move(verifying);

    QJsonObject params = userParams(userId);
    params.insert(QStringLiteral("p_old_email"), currentEmail);
    params.insert(QStringLiteral("p_new_email"), newEmail);
    const backend::PostgrestBuilder change = client().rpc(QStringLiteral("create_pending_email_change"), params);
    const backend::PostgrestResponse response = co_await change.execute();
    // A string answer is taken as the change id for the confirmation mail; the mail's success flag
    // is not checked, and any other answer sends nothing.
    if (response.data.isString())
        co_await sendNewEmailConfirmation(response.data.toString());
}

// Answers false without any call while the service is not initialized; otherwise the quiet
// invoke's own success flag.
QCoro::Task<bool> SupabaseService::postFunctionQuietly(QString name, QJsonObject body)
{
    if (!m_initialized)
        co_return false;
    auto posting = client().functions().invokeQuietly(name, body);
    const bool done = co_await posting;
    co_return done;
}

// Posts the same function as resendEmailChangeConfirmation, but reports failure as false instead
// of throwing the server's message.
QCoro::Task<bool> SupabaseService::sendNewEmailConfirmation(QString changeId)
{
    QJsonObject body;
    body.insert(QStringLiteral("change_id"), changeId);
    co_return co_await postFunctionQuietly(QStringLiteral("send-email-change-confirmation"), body);
}

// Hands back the raw data of the `vud` RPC for the given action, unparsed; no user id is sent,
// unlike the other RPCs here.
QCoro::Task<QJsonValue> SupabaseService::emailChangeAction(QString action)
{
    QJsonObject params;
    params.insert(QStringLiteral("p_action"), action);
    const backend::PostgrestBuilder call = client().rpc(QStringLiteral("vud"), params);
    const backend::PostgrestResponse answer = co_await call.execute();
    co_return answer.data;
}

// Only HTTP refusals of the function are translated; any other exception leaves this method
// unchanged.
QCoro::Task<void> SupabaseService::callEmailChangeFunction(QString name, QJsonObject body)
{
    auto calling = client().functions().invoke(name, body);
    try {
        co_await calling;
    } catch (const backend::FunctionsHttpError &refusal) {
        // The server's own words; the client library's generic line only
        // when the answer holds none.
        const QString words = refusal.refusalMessage(QString::fromUtf8(refusal.what()));
        // Only a 400 from finalize-email-change becomes EmailChangeCodeRefused, so callers can
        // tell a refused code from other failures; every other status, and any 400 from the
        // resend, becomes a plain Error.
        if (name == QLatin1String("finalize-email-change") && refusal.status() == 400)
            throw EmailChangeCodeRefused(words);
        throw Error(words);
    }
}

QCoro::Task<void> SupabaseService::resendEmailChangeConfirmation(QString changeId)
{
    QJsonObject body;
    body.insert(QStringLiteral("change_id"), changeId);
    co_await callEmailChangeFunction(QStringLiteral("send-email-change-confirmation"), body);
}

QCoro::Task<void> SupabaseService::finalizeEmailChange(QString changeId, QString code)
{
    QJsonObject body;
    body.insert(QStringLiteral("change_id"), changeId);
    body.insert(QStringLiteral("otp"), code);
    co_await callEmailChangeFunction(QStringLiteral("finalize-email-change"), body);
    // The account has its new address now: the held user and the shared
    // summary follow.
    QCoro::Task<void> reloading = reloadAccountUser();
    co_await std::move(reloading);
}

// Any failure (no row, more than one, a network error) and any non-bool value read as false, so
// callers cannot tell "not confirmed" from "could not read".
QCoro::Task<bool> SupabaseService::fetchEmailConfirmed(QString userId)
{
    try {
        QCoro::Task<backend::PostgrestResponse> request = client()
                                                              .from(QStringLiteral("users"))
                                                              .select(QStringLiteral("email_confirmed"))
                                                              .eq(QStringLiteral("id"), userId)
                                                              .single()
                                                              .execute();
        const backend::PostgrestResponse answer = co_await std::move(request);
        const QJsonValue value = answer.row().value(QStringLiteral("email_confirmed"));
        co_return value.isBool() && value.toBool();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> SupabaseService::saveProfile(QJsonObject profile)
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        throw Error(QStringLiteral("No logged in user found"));
    backend::UserAttributes attributes;
    attributes.data = profile;
    // The metadata update comes first; if it throws, neither the row nor the shared summary is
    // touched and no signal is sent.
    auto updating = client().auth().updateUser(attributes);
    co_await updating;

    // The profile row: inserted, or these columns merged into it. The
    // metadata above already holds the answers, so a failure here is left
    // alone.
    QJsonObject row = profile;
    // These keys are inserted after the profile's own, so a profile entry named id, email,
    // is_online or updated_at is replaced by these values.
    row.insert(QStringLiteral("id"), user->id());
    row.insert(QStringLiteral("email"), user->email());
    row.insert(QStringLiteral("is_online"), true);
    // UTC with its zone, so the server reads the moment it was.
    row.insert(QStringLiteral("updated_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    try {
        const backend::PostgrestBuilder upsert = client().from(QStringLiteral("users")).upsert(row);
        co_await upsert.execute();
    } catch (const std::exception &) {
    }
    // The summary read before (empty names, no country) is out of date now:
    // the next read asks the server, and every view of the profile reads again.
    forgetSharedSudData();
    emit profileSaved();
}

QCoro::Task<bool> SupabaseService::deleteAccount(QString confirmation, QString password, std::optional<QString> code)
{
    // QJsonObject sorts its keys; the order on the wire carries no meaning.
    QJsonObject body;
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("confirmation"), confirmation);
    // An empty code is treated like none, and the key is then left out of the body entirely.
    if (code && !code->isEmpty())
        body.insert(QStringLiteral("totp_code"), *code);
    // False means either the service was not initialized or the function call failed; the two are
    // not told apart.
    co_return co_await postFunctionQuietly(QStringLiteral("delete-account"), body);
}

QString SupabaseService::bugReportObjectKey(const QString &userId, qint64 epochMs, int index, const QString &filePath)
{
    // Only the file's own name counts (never a folder of the local path), and
    // of its extension only letters and digits, so the key cannot leave the
    // user's folder or carry separators.
    const QString baseName = QFileInfo(filePath).fileName();
    // The last dot counts: "/home/x/pic.tar.gz" keeps "gz"; "raw" or "pic." yields no extension
    // and the key gets no dot.
    const qsizetype dot = baseName.lastIndexOf(QLatin1Char('.'));
    QString extension;
    if (dot >= 0)
        for (const QChar ch : baseName.mid(dot + 1))
            if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9'))
                extension.append(ch);
    // For user "u1", time 5000, index 2 and "shot.P n-G" the key is "u1/5000_2.PnG"; non-ASCII
    // letters are dropped too.
    QString key = userId + QLatin1Char('/') + QString::number(epochMs) + QLatin1Char('_') + QString::number(index);
    if (!extension.isEmpty())
        key += QLatin1Char('.') + extension;
    return key;
}

QCoro::Task<int> SupabaseService::submitBugReport(QString description, QStringList images, QString title)
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        throw Error(QStringLiteral("You must be logged in to submit a bug report."));
    const QString userId = user->id();
    // The public address is the project URL without its trailing slash plus the bucket's public
    // path; each uploaded key is appended to it for the stored row.
    const QString publicBase = client().projectUrl().toString(QUrl::StripTrailingSlash)
        + QStringLiteral("/storage/v1/object/public/bug-reports/");
    QJsonArray imagePaths;
    int notAttached = 0;
    // The index in each key is the image's place in the given list, so skipped images leave gaps,
    // and two images uploaded in the same millisecond still get different keys.
    for (int i = 0; i < images.size(); ++i) {
        // Only pictures within the bucket's limit go up; anything else is
        // counted as not attached, unsent.
        const QString type = screenshot_images::uploadableImageType(images.at(i));
        if (type.isEmpty()) {
            ++notAttached;
            continue;
        }
        const QString key = bugReportObjectKey(userId, epochMs(), i, images.at(i));
        try {
            const backend::StorageFileApi bucket = client().storage().from(QStringLiteral("bug-reports"));
            backend::FileOptions options;
            options.contentType = type;
            co_await bucket.upload(key, images.at(i), options);
            imagePaths.append(publicBase + key);
        } catch (...) {
            ++notAttached;
        }
    }
    QJsonObject row;
    row.insert(QStringLiteral("user_id"), userId);
    row.insert(QStringLiteral("title"), title);
    row.insert(QStringLiteral("description"), description);
    row.insert(QStringLiteral("image_paths"), imagePaths);
    row.insert(QStringLiteral("status"), QStringLiteral("pending"));
    backend::PostgrestBuilder insert = client().from(QStringLiteral("bug_reports"));
    insert.insert(row);
    // A failure here throws after the uploads have already run, so the count of unattached images
    // is returned only when the row was inserted.
    co_await insert.execute();
    co_return notAttached;
}

} // namespace velmora::app
