#pragma once

#include "platform/ui/error_banner.h"
#include "app/services/otp_service.h"
#include "platform/core/clock.h"

#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace velmora::ui {
class AnimationController;
}

namespace velmora::app {

class OTPVerificationWidgetState;
class SupabaseService;

// The one entry of a six-digit code, wherever the program asks for one: large
// semi-bold digits, centred in the kit's field frame. `Whole` takes the code
// in one field (200 wide for the digits, the digits widely spaced); `Box` is one cell of a
// six-box entry. The owner sets the hint and what may be typed (a length
// limit, a filter of digits).
class CodeField : public QLineEdit {
    Q_OBJECT
public:
    enum class Shape { Whole, Box };
    static constexpr int kLength = 6;
    static constexpr int kDigitPixelSize = 24;
    static constexpr int kHeight = 52;
    static constexpr int kWholeWidth = 200;
    static constexpr int kBoxWidth = 44;
    static constexpr int kIconRoom = 32;

    explicit CodeField(Shape shape = Shape::Whole, QWidget *parent = nullptr);
    explicit CodeField(QWidget *parent) : CodeField(Shape::Whole, parent) {}
    Shape shape() const { return m_shape; }

protected:
    // A leading icon widens the field by its room: the six spaced digits
    // keep their 200 pixels.
    void actionEvent(QActionEvent *event) override;

private:
    Shape m_shape;
};

// The six-box entry of a mailed one-time code: sends a code when it opens,
// checks the code once the sixth digit is typed (or on the verify button),
// offers a resend after 60 s and, after an accepted code, plays the
// confirmation and then hands the code to `onSuccess`.
class OTPVerificationWidget : public QWidget {
    Q_OBJECT
public:
    struct Options {
        velmora::Clock *clock = nullptr;   // countdown, send time limit, animation; default: the system clock
        OTPService *otp = nullptr;    // default: OTPService::instance()
        SupabaseService *session = nullptr;   // the signed-in account; default: SupabaseService::instance()
    };

    OTPVerificationWidget(QString email, OTPType type, QString title, QString subtitle, QString description,
                          std::function<void(QString)> onSuccess, Options options, QWidget *parent = nullptr);
    OTPVerificationWidget(QString email, OTPType type, QString title, QString subtitle, QString description,
                          std::function<void(QString)> onSuccess, QWidget *parent = nullptr);
    ~OTPVerificationWidget() override;

    OTPVerificationWidgetState &state() const { return *m_state; }
    QString email() const { return m_email; }
    OTPType type() const { return m_type; }

private:
    friend class OTPVerificationWidgetState;
    QString m_email;
    OTPType m_type;
    std::unique_ptr<OTPVerificationWidgetState> m_state;
};

class OTPVerificationWidgetState : public QObject {
    Q_OBJECT
public:
    static constexpr int kBoxes = 6;
    static constexpr int kResendSeconds = 60;
    static constexpr int kSendTimeoutMs = 15000;
    static constexpr int kSuccessAnimationMs = 800;
    static constexpr int kSuccessPauseMs = 1500;
    // How long the backend keeps a mailed code good.
    static constexpr qint64 kCodeLifetimeMs = 600 * 1000;
    // Preference: the account and wall-clock time (ms) of the last
    // registration code mailed from this computer, "<user id> <ms>".
    static constexpr const char *kRegistrationCodeSentKey = "registration_code_sent_at";
    // When the last registration code went to `account`; none when not known.
    static std::optional<qint64> registrationCodeSentAt(const QString &account);
    // The signed-in account's id ("" when none).
    QString signedInAccount() const;

    OTPVerificationWidgetState(OTPVerificationWidget *widget, QString title, QString subtitle, QString description,
                               std::function<void(QString)> onSuccess, OTPVerificationWidget::Options options);
    ~OTPVerificationWidgetState() override;

    // Send a code (also the resend button) / check the six boxes (also the verify button).
    QCoro::Task<void> sendCode();
    QCoro::Task<void> verify();

    bool isLoading() const { return m_isLoading; }
    bool showSuccess() const { return m_showSuccess; }
    // The localisation key of the banner, none when no banner.
    const std::optional<QString> &errorMessage() const { return m_errorKey; }
    int resendCountdown() const { return m_resendCountdown; }
    double successAnimationValue() const;

    CodeField *box(int index) const { return m_boxes.at(std::size_t(index)); }
    QPushButton *verifyButton() const { return m_verify; }
    QPushButton *resendButton() const { return m_resend; }
    QLabel *bannerLabel() const { return m_bannerText; }
    // The line that says a code was sent: hidden while no send of this
    // entry has succeeded and one has failed (it would contradict the banner).
    QLabel *sentLine() const { return m_sentLine; }
    ui::ErrorBanner *banner() const { return m_banner; }
    QWidget *successCard() const { return m_successCard; }
    QString code() const;

signals:
    // A send or a check ran to its end.
    void requestFinished();

private:
    void buildView(const QString &title, const QString &subtitle, const QString &description);
    void onBoxChanged(int index);
    void onBoxEdited(int index, const QString &text);
    void setError(std::optional<QString> key, const QString &text = {});
    void setLoading(bool loading);
    // At opening: a code is mailed, unless a registration code of this
    // account is still good (then the resend waits out its 60 s).
    void sendAtOpening();
    void startResendCountdown(int seconds = kResendSeconds);
    void tick(quint64 generation);
    void updateResendButton();
    void clearBoxes();
    void runSuccess(const QString &code);

    OTPVerificationWidget *m_widget;
    std::function<void(QString)> m_onSuccess;
    velmora::Clock &m_clock;
    OTPService &m_otp;
    SupabaseService *m_session;
    bool m_isLoading = false;
    bool m_showSuccess = false;
    std::optional<QString> m_errorKey;
    int m_resendCountdown = 0;
    quint64 m_tickerGeneration = 0;
    bool m_successCalled = false;
    bool m_codeSent = false;   // a send of this entry succeeded
    ui::AnimationController *m_successController = nullptr;

    std::array<CodeField *, kBoxes> m_boxes{};
    QStackedLayout *m_stack = nullptr;
    QWidget *m_entryCard = nullptr;
    QLabel *m_sentLine = nullptr;
    QWidget *m_successCard = nullptr;
    QWidget *m_successBody = nullptr;
    ui::ErrorBanner *m_banner = nullptr;
    QLabel *m_bannerText = nullptr;
    QPushButton *m_verify = nullptr;
    QPushButton *m_resend = nullptr;
};

} // namespace velmora::app
