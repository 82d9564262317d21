/*
 * Runs the e-mail code confirmation as two steps inside one dialog frame: the send step asks
 * OTPService to mail a code, and once a send is accepted refresh() swaps to the code step. Typing
 * goes through onCodeEdited, which trims the field to digits and starts verifyOTP at the sixth
 * digit. send, verifyOTP and the countdown only change the flags m_sending, m_checking,
 * m_codeSent, m_countdown and m_error, and refresh() turns those flags into what the widgets show.
 * finish() records the verdict and closes the dialog, which is what ask() waits on.
 */
#include "app/ui/screens/settings/email_code_dialog.h"

#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "app/ui/widgets/otp_verification_widget.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/style.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;
using ui::BusyButton;
using ui::FormField;
using ui::FormIcon;
using ui::formIcon;
using ui::validateFields;

// Without a clock, m_clock is bound to Clock::system(). Only a reference is kept, so a clock
// handed in must outlive the dialog.
EmailCodeDialog::EmailCodeDialog(QString email, OTPType type, Clock *clock, QWidget *parent)
    : DialogFrame(parent), m_email(std::move(email)), m_type(type), m_clock(clock ? *clock : Clock::system())
{
    setObjectName(QStringLiteral("emailCodeDialog"));
    setHeader([] { return headerIcon(Glyph::Mail); }, t("settings.email_verification_req"), t("settings.email_verification_desc"));
    QVBoxLayout *body = this->body();
    auto *title = new QLabel(t("settings.verify_your_email"));
    ui::Style::setTextRole(title, ui::TextRole::TitleMedium);
    body->addWidget(title);

    // Send step.
    m_sendStep = new QWidget;
    auto *send = new QVBoxLayout(m_sendStep);
    send->setContentsMargins(0, 0, 0, 0);
    auto *hint = new QLabel(t("settings.click_to_send_code"));
    hint->setWordWrap(true);
    send->addWidget(hint);
    auto *address = new QLabel(m_email);
    address->setObjectName(QStringLiteral("addressBox"));
    address->setTextFormat(Qt::PlainText);
    send->addWidget(address);
    m_send = new BusyButton(t("settings.send_code"));
    m_send->setObjectName(QStringLiteral("sendCode"));
    m_send->setBusyText(t("settings.sending"));
    ui::Style::setButtonVariant(m_send, ui::ButtonVariant::Filled);
    send->addWidget(m_send);
    body->addWidget(m_sendStep);

    // Enter-code step.
    m_codeStep = new QWidget;
    auto *code = new QVBoxLayout(m_codeStep);
    code->setContentsMargins(0, 0, 0, 0);
    auto *sent = new QLabel(t("settings.we_sent_code"));
    sent->setAlignment(Qt::AlignCenter);
    code->addWidget(sent);
    auto *sentTo = new QLabel(m_email);
    sentTo->setAlignment(Qt::AlignCenter);
    sentTo->setTextFormat(Qt::PlainText);
    ui::Style::setTextRole(sentTo, ui::TextRole::TitleSmall);
    code->addWidget(sentTo);
    auto *enter = new QLabel(t("settings.enter_6_digit"));
    enter->setAlignment(Qt::AlignCenter);
    code->addWidget(enter);
    m_code = new CodeField;
    m_code->setPlaceholderText(QStringLiteral("123456"));
    code->addWidget(m_code, 0, Qt::AlignHCenter);
    // The sixth digit starts the check by itself; the button checks a full
    // code as well (with fewer digits it does nothing; after a check that got
    // no answer it checks the same code again) and is busy while a check runs.
    m_verify = new BusyButton(t("settings.verify_code"));
    m_verify->setObjectName(QStringLiteral("verifyCode"));
    m_verify->setBusyText(t("client_custom.new_email_confirm.verifying"));
    ui::Style::setButtonVariant(m_verify, ui::ButtonVariant::Filled);
    code->addWidget(m_verify);
    m_resend = new QPushButton;
    m_resend->setObjectName(QStringLiteral("resendCode"));
    ui::Style::setButtonVariant(m_resend, ui::ButtonVariant::Text);
    code->addWidget(m_resend, 0, Qt::AlignHCenter);
    body->addWidget(m_codeStep);

    m_errorLabel = new QLabel;
    m_errorLabel->setObjectName(QStringLiteral("errorBox"));
    m_errorLabel->setWordWrap(true);
    ui::Style::setColorRole(m_errorLabel, ui::ColorRole::Error);
    body->addWidget(m_errorLabel);
    m_cancel = addButton(t("settings.cancel"), ui::ButtonVariant::Text);
    m_cancel->setObjectName(QStringLiteral("cancel"));

    // Send and Resend share send(); the flag only chooses the wording of a failure message.
    connect(m_send, &QPushButton::clicked, this, [this] { this->send(false); });
    connect(m_resend, &QPushButton::clicked, this, [this] { this->send(true); });
    connect(m_verify, &QPushButton::clicked, this, [this] {
        const QString digits = digitsOf(m_code->text());
        if (digits.size() != 6)
            return;
        // A message from an earlier try is cleared before the check, so it does not stand beside
        // the busy button.
        setError({});
        verifyOTP(digits);
    });
    connect(m_code, &QLineEdit::textChanged, this, &EmailCodeDialog::onCodeEdited);
    // Cancel closes with false, which ask() passes on as its answer.
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(false); });
    // The resend icon, then the resend line's count, the error and the
    // verify icon, drawn and worded again after each switch of theme or
    // language (the count and the error also each second).
    ui::followLook(this, [this] {
        m_resend->setIcon(glyph(Glyph::Refresh, dialogs::toneColor(dialogs::DialogTone::Normal), 18));
        refresh();
    });
}

EmailCodeDialog::~EmailCodeDialog() = default;

QCoro::Task<bool> EmailCodeDialog::ask(QWidget *anchor, QString email, OTPType type, Clock *clock)
{
    if (email.isEmpty())
        co_return false;
    auto *content = new EmailCodeDialog(email, type, clock);
    content->setFixedWidth(dialogWidth(anchor, 0.6, 600));
    QPointer<dialogs::ModalDialog> dialog = openDialog(anchor, content);
    // A null pointer here means no dialog to wait on, and the answer is false.
    if (!dialog)
        co_return false;
    QCoro::Task<QVariant> closed = dialog->result();
    // The closing value is read as a bool; an empty QVariant reads as false.
    const QVariant result = co_await std::move(closed);
    co_return result.toBool();
}

// Keeps only ASCII 0-9 and stops at the sixth digit, so "12-34 5678" gives "123456" and "abc"
// gives an empty string.
QString EmailCodeDialog::digitsOf(const QString &text)
{
    QString digits;
    for (const QChar c : text) {
        if (c >= u'0' && c <= u'9')
            digits.append(c);
        if (digits.size() == 6)
            break;
    }
    return digits;
}

void EmailCodeDialog::onCodeEdited(const QString &text)
{
    const QString digits = digitsOf(text);
    // Text with anything but digits, or with more than six, is replaced. setText emits textChanged
    // again, and on that second pass digits equals text, so the code goes on. Pasting "123 456"
    // sets "123456", and that pass starts the check.
    if (digits != text) {
        m_code->setText(digits);   // comes back here with the kept digits
        return;
    }
    // Any edit wipes the message shown. setError already refreshes, so refresh() runs directly
    // only when there was no message.
    if (m_error)
        setError({});
    else
        refresh();
    if (digits.size() == 6)
        verifyOTP(digits);
}

QCoro::Task<void> EmailCodeDialog::send(bool resend)
{
    // Ignored while a send runs. After the await, self is checked, and no member is touched if the
    // dialog was deleted meanwhile.
    if (m_sending)
        co_return;
    QPointer<EmailCodeDialog> self(this);
    m_sending = true;
    // The old error is cleared directly, and the refresh below shows the busy state at once.
    m_error = {};
    refresh();
    bool accepted = false;
    std::optional<QString> failure;
    try {
        QCoro::Task<bool> request = OTPService::instance().sendOTPEmail(m_email, m_type);
        accepted = co_await std::move(request);
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    m_sending = false;
    if (failure) {
        // The failure text is built once here from an English prefix and failureText of the
        // exception. Unlike the other messages, it is not worded again on a switch of language.
        m_error = [text = (resend ? QStringLiteral("Failed to resend code: ") : QStringLiteral("Failed to send verification code: ")) + *failure] {
            return text;
        };
    } else if (!accepted) {
        // A request answered with false gets the localized generic message.
        m_error = [] { return t("client_custom.otp.failed_send_code"); };
    } else {
        // Only an accepted send moves to the code step and starts the kResendSeconds wait.
        // m_codeSent is never set back, so later resends stay on the code step.
        m_codeSent = true;
        startCountdown();
    }
    refresh();
}

QCoro::Task<void> EmailCodeDialog::verifyOTP(QString code)
{
    // One check at a time: the code as it stands when the running check
    // ends is checked then (see below).
    if (m_checking || m_accepted || m_email.isEmpty())
        co_return;
    QPointer<EmailCodeDialog> self(this);
    m_checking = true;
    refresh();
    OTPVerificationResult result;
    bool answered = true;
    try {
        QCoro::Task<OTPVerificationResult> check = OTPService::instance().verifyOTP(m_email, code, m_type);
        result = co_await std::move(check);
        // The service words a request that got no answer this way.
        answered = result.success || !result.message.startsWith(QLatin1String("Network error: "));
    } catch (...) {
        // A thrown check counts as unanswered, which shows the check-failed message rather than
        // incorrect code.
        result.success = false;
        answered = false;
    }
    if (!self)
        co_return;
    m_checking = false;
    if (result.success) {
        // A success closes with true even when the field changed during the check.
        finish(true);
        co_return;
    }
    // The field changed while the check ran: its verdict is about a code no
    // longer shown. Say nothing of it; a full code now in the field is
    // checked in its place.
    const QString current = digitsOf(m_code->text());
    if (current != code) {
        refresh();
        if (current.size() == 6)
            verifyOTP(current);
        co_return;
    }
    if (!answered) {
        setError([] { return t("client_custom.otp.check_failed"); });
        co_return;
    }
    setError([] { return t("settings.incorrect_code"); });
}

void EmailCodeDialog::setError(std::function<QString()> message)
{
    m_error = std::move(message);
    refresh();
}

// Each start takes a new generation number. A tick scheduled by an earlier countdown carries the
// old number and does nothing, so a resend restarts at 60 with a single ticking chain.
void EmailCodeDialog::startCountdown()
{
    stopCountdown();
    m_countdown = kResendSeconds;
    m_timerGeneration = ++m_nextGeneration;
    const quint64 generation = m_timerGeneration;
    m_clock.callAfter(1000, this, [this, generation] { tick(generation); });
}

// m_nextGeneration is pre-incremented from 0, so generation 0 is never handed out, and every
// pending tick finds a mismatch.
void EmailCodeDialog::stopCountdown() { m_timerGeneration = 0; }

// Each tick lowers the count by one and schedules the next only while the count stays above zero.
// At zero the generation is reset, so countdownRunning() turns false. From 60 this takes 60 ticks,
// and the last one, going from 1 to 0, enables Resend.
void EmailCodeDialog::tick(quint64 generation)
{
    if (generation != m_timerGeneration)
        return;
    if (m_countdown > 0)
        --m_countdown;
    if (m_countdown > 0)
        m_clock.callAfter(1000, this, [this, generation] { tick(generation); });
    else
        m_timerGeneration = 0;
    refresh();
}

void EmailCodeDialog::finish(bool accepted)
{
    // m_accepted is set before closing, so verifyOTP refuses further checks. Stopping the
    // countdown makes any pending tick return without effect.
    m_accepted = accepted;
    stopCountdown();
    closeDialogOf(this, accepted);
}

// Derives all shown state from the flags and may be called at any point.
void EmailCodeDialog::refresh()
{
    m_sendStep->setVisible(!m_codeSent);
    m_codeStep->setVisible(m_codeSent);
    // Send shows busy only on the send step; a running resend shows as the disabled Resend button
    // instead.
    m_send->setBusy(m_sending && !m_codeSent);
    m_verify->setBusy(m_checking);
    // The ring stands where the icon was.
    m_verify->setIcon(m_checking ? QIcon() : glyph(Glyph::Check, ui::Style::instance().color(ui::ColorRole::OnPrimary), 18));
    const bool waiting = m_countdown > 0;
    // Resend stays off while the count runs and while a send is in flight.
    m_resend->setEnabled(!waiting && !m_sending);
    m_resend->setText(waiting ? t("settings.resend_in", {QString::number(m_countdown)}) : t("settings.resend_code"));
    m_errorLabel->setVisible(bool(m_error));
    // The message is worded at each refresh, so the followLook callback rewords it after a switch
    // of language.
    m_errorLabel->setText(m_error ? m_error() : QString());
}

} // namespace velmora::app
