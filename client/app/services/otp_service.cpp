/*
 * Asks the backend to mail a six-digit code and to check one, both by invoking a backend function
 * with a JSON body that holds the email, the type's wire name and, when checking, the code. Each
 * call turns its failures into a false or into a failed result with a reason. The session is the
 * one handed to the constructor, or else the shared service.
 */
#include "app/services/otp_service.h"

#include "platform/backend/functions.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace velmora::app {

QString otpTypeWireName(OTPType type)
{
    switch (type) {
    case OTPType::registration: return QStringLiteral("registration");
    case OTPType::twoFactorSetup: return QStringLiteral("twoFactorSetup");
    case OTPType::twoFactorDisable: return QStringLiteral("twoFactorDisable");
    }
    // Reached only for a value outside the enum's three members; such a value goes on the wire as
    // a registration.
    return QStringLiteral("registration");
}

OTPService &OTPService::instance()
{
    static OTPService service;
    return service;
}

SupabaseService &OTPService::session() const
{
    // A null session falls back to the shared service on each call, not once at construction.
    return m_session ? *m_session : SupabaseService::instance();
}

QCoro::Task<bool> OTPService::sendOTPEmail(QString email, OTPType type)
{
    try {
        QJsonObject body;
        body.insert(QStringLiteral("email"), email);
        body.insert(QStringLiteral("type"), otpTypeWireName(type));
        const backend::FunctionResult result =
            co_await session().client().functions().invoke(QStringLiteral("send-otp-email"), body);
        const QJsonValue success = result.data.toObject().value(QStringLiteral("success"));
        // A 200 whose body lacks a boolean `success`, or holds false, still counts as not sent;
        // for example, {"success":"true"} gives false.
        co_return result.status == 200 && result.data.isObject() && success.isBool() && success.toBool();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<OTPVerificationResult> OTPService::verifyOTP(QString email, QString otp, OTPType type)
{
    OTPVerificationResult outcome;
    const QString failed = QStringLiteral("Failed to verify OTP");
    try {
        QJsonObject body;
        body.insert(QStringLiteral("email"), email);
        body.insert(QStringLiteral("otp"), otp);
        body.insert(QStringLiteral("type"), otpTypeWireName(type));
        const backend::FunctionResult result =
            co_await session().client().functions().invoke(QStringLiteral("verify-otp"), body);
        if (result.status == 200 && result.data.isObject()) {
            const QJsonValue message = result.data.toObject().value(QStringLiteral("message"));
            outcome.success = true;
            // Any 200 with an object body counts as verified, whatever the object holds; only the
            // message depends on its contents.
            outcome.message = message.isString() ? message.toString() : QStringLiteral("OTP verified successfully");
        } else {
            outcome.message = failed;
        }
    } catch (const backend::FunctionsHttpError &e) {
        // An HTTP refusal takes its text from the error, with the generic failure text as the
        // fallback.
        outcome.message = e.refusalMessage(failed);
    } catch (const std::exception &e) {
        outcome.message = QStringLiteral("Network error: ") + QString::fromUtf8(e.what());
    }
    co_return outcome;
}

bool OTPService::isValidOTPFormat(const QString &text)
{
    // \A and \z anchor the whole text, so "123456\n" and " 123456" both fail; [0-9] admits ASCII
    // digits only.
    static const QRegularExpression sixDigits(QStringLiteral("\\A[0-9]{6}\\z"));
    return sixDigits.match(text).hasMatch();
}

} // namespace velmora::app
