#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora::app {

class SupabaseService;

// The kind of a mailed code; on the wire its name as written here.
enum class OTPType { registration, twoFactorSetup, twoFactorDisable };
QString otpTypeWireName(OTPType type);

struct OTPVerificationResult {
    bool success = false;
    // The server's message on success, the reason on failure.
    QString message;
};

// Mailed six-digit codes through the backend's functions send-otp-email and
// verify-otp. Stateless; neither call throws.
class OTPService {
public:
    static OTPService &instance();

    // `session` null: SupabaseService::instance() (tests hand their own).
    explicit OTPService(SupabaseService *session = nullptr) : m_session(session) {}

    // True only for status 200 with a JSON object whose `success` is true.
    QCoro::Task<bool> sendOTPEmail(QString email, OTPType type);
    QCoro::Task<OTPVerificationResult> verifyOTP(QString email, QString otp, OTPType type);
    // Exactly six ASCII digits, nothing else.
    static bool isValidOTPFormat(const QString &text);

private:
    SupabaseService &session() const;
    SupabaseService *m_session = nullptr;
};

} // namespace velmora::app
