/*
 * Drives the confirmation of a pending e-mail change through a page widget and a thin wrapper
 * around it. Each step first asks the server, through the `vud` RPC, for the pending change and
 * its id. It then calls the service step for that id: mailing the code, mailing it again, or
 * finalising the change with the six digits typed. The state widget keeps its progress in flags
 * (sending, resending, verifying, succeeded, the countdown), and the handlers end by calling
 * `refresh`, which rebuilds the visible texts and states from those flags. The send step must
 * succeed before the code area and the resend control appear.
 */
#include "app/ui/screens/new_email_confirmation_screen.h"

#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/look.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/utils/signin_errors.h"
#include "app/ui/widgets/submit_on_enter.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

namespace {

// RPC `vud` with one action; its answer as it came.
QCoro::Task<QJsonValue> vud(const QString &action)
{
    auto calling = SupabaseService::instance().emailChangeAction(action);
    const QJsonValue answer = co_await calling;
    co_return answer;
}

// The id of the pending change as `get_status` reports it: none when there
// is no pending change (`missingChange`) or it has no id.
QCoro::Task<std::optional<QString>> pendingChangeId(bool &missingChange)
{
    // The verify step needs this distinction. An answer without a `pending_changes` object sets
    // `missingChange`. An object without an `id` leaves it false and still yields none, so the two
    // cases can be worded apart.
    const QJsonValue status = co_await vud(QStringLiteral("get_status"));
    const std::optional<QJsonObject> pending = json::optObject(status.toObject(), QStringLiteral("pending_changes"));
    missingChange = !pending.has_value();
    if (!pending)
        co_return std::nullopt;
    co_return json::optString(*pending, QStringLiteral("id"));
}

} // namespace

NewEmailConfirmationScreenState::NewEmailConfirmationScreenState(QString newEmail, velmora::Clock *clock, QWidget *parent)
    : QWidget(parent), m_newEmail(std::move(newEmail)), m_clock(clock ? *clock : velmora::Clock::system())
{
    setObjectName(QStringLiteral("newEmailConfirmationScreenState"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::PageBackground);
    // The scrolling page caps the column at `kMaxWidth` (500) with 24 px margins on every side;
    // everything below is laid out in its column widget.
    QWidget *columnWidget = ui::fillWithScrollingPage(this, {kMaxWidth, QMargins(24, 24, 24, 24), false}).column;

    auto *column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    column->addWidget(new BrandLogo(72, std::nullopt, columnWidget), 0, Qt::AlignHCenter);

    auto *card = new QFrame(columnWidget);
    ui::Style::setComponent(card, ui::Component::Card);
    column->addWidget(card);
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->setSpacing(14);

    auto *lock = new QLabel(card);
    // The icon is drawn again on each change of look, so it always takes the current primary
    // color.
    ui::followLook(lock, [lock] { lock->setPixmap(ui::formIcon(ui::FormIcon::LockOpen, ui::Style::instance().color(ui::ColorRole::Primary), 48).pixmap(48, 48)); });
    cardColumn->addWidget(lock, 0, Qt::AlignHCenter);
    auto *title = new ui::PlainLabel(t("client_custom.new_email_confirm.title"), ui::TextRole::HeadlineSmall, card);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    cardColumn->addWidget(title);
    // Left empty here: `refresh` chooses its wording from `m_codeSent`.
    m_description = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, card);
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    ui::Style::setColorRole(m_description, ui::ColorRole::OnSurfaceVariant);
    cardColumn->addWidget(m_description);
    auto *address = new ui::PlainLabel(m_newEmail, ui::TextRole::TitleMedium, card);
    address->setObjectName(QStringLiteral("newEmail"));
    address->setAlignment(Qt::AlignCenter);
    ui::Style::setColorRole(address, ui::ColorRole::Primary);
    cardColumn->addWidget(address);

    m_send = new ui::BusyButton(t("client_custom.new_email_confirm.send_code"), card);
    m_send->setObjectName(QStringLiteral("sendCodeButton"));
    m_send->setBusyText(t("client_custom.new_email_confirm.sending_code"));
    ui::followLook(m_send, [this] { m_send->setIcon(ui::formIcon(ui::FormIcon::Send, ui::Style::instance().color(ui::ColorRole::OnPrimary))); });
    ui::Style::setButtonVariant(m_send, ui::ButtonVariant::Filled);
    connect(m_send, &QPushButton::clicked, this, [this] { sendInitialCode(); });
    cardColumn->addWidget(m_send);

    // Hidden until a code has been mailed; `refresh` shows it once `m_codeSent` is set.
    m_codeArea = new QWidget(card);
    auto *codeColumn = new QVBoxLayout(m_codeArea);
    codeColumn->setContentsMargins(0, 0, 0, 0);
    codeColumn->setSpacing(12);
    auto *enter = new ui::PlainLabel(t("client_custom.new_email_confirm.desc_enter_code"), ui::TextRole::BodyMedium, m_codeArea);
    enter->setAlignment(Qt::AlignCenter);
    enter->setWordWrap(true);
    codeColumn->addWidget(enter);
    m_code = new QLineEdit(m_codeArea);
    m_code->setObjectName(QStringLiteral("codeField"));
    // The length cap and the validator together accept only up to six digits, so a length of 6
    // always means a complete code.
    m_code->setMaxLength(6);
    m_code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_code));
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->setPlaceholderText(QStringLiteral("123456"));
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setMinimumHeight(52);
    QFont codeFont = m_code->font();
    codeFont.setPixelSize(24);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    m_code->setFont(codeFont);
    // Any edit clears the error line. Reaching six digits starts the check by itself, unless one
    // is already running or the change has already succeeded, so a pasted code needs no button
    // press.
    connect(m_code, &QLineEdit::textChanged, this, [this](const QString &text) {
        setError({});
        if (text.size() == 6 && !m_verifying && !m_succeeded)
            verifyOTP();
    });
    codeColumn->addWidget(m_code);
    m_verify = new ui::BusyButton(t("client_custom.new_email_confirm.verify_code"), m_codeArea);
    m_verify->setObjectName(QStringLiteral("verifyButton"));
    m_verify->setBusyText(t("client_custom.new_email_confirm.verifying"));
    ui::followLook(m_verify, [this] { m_verify->setIcon(ui::formIcon(ui::FormIcon::Check, ui::Style::instance().color(ui::ColorRole::OnPrimary))); });
    ui::Style::setButtonVariant(m_verify, ui::ButtonVariant::Filled);
    // A click with fewer than six digits, or while a check runs, does nothing; `verifyOTP` also
    // refuses once the change has succeeded.
    connect(m_verify, &QPushButton::clicked, this, [this] {
        if (!m_verifying && m_code->text().size() == 6)
            verifyOTP();
    });
    submitOnEnter({m_code}, m_verify);
    codeColumn->addWidget(m_verify);
    cardColumn->addWidget(m_codeArea);

    m_errorLabel = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, card);
    m_errorLabel->setObjectName(QStringLiteral("errorLine"));
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    ui::Style::setColorRole(m_errorLabel, ui::ColorRole::Error);
    cardColumn->addWidget(m_errorLabel);

    m_resend = new QPushButton(card);
    m_resend->setObjectName(QStringLiteral("resendButton"));
    ui::Style::setButtonVariant(m_resend, ui::ButtonVariant::Text);
    // The ring is a child of the button, placed 8 px from its left edge in a 16 px square, and
    // shown only while a resend is under way.
    m_resendRing = new ui::ProgressIndicator(16, 2.0, m_resend);
    m_resendRing->setGeometry(8, 10, 16, 16);
    connect(m_resend, &QPushButton::clicked, this, [this] { handleResendOTP(); });
    cardColumn->addWidget(m_resend, 0, Qt::AlignHCenter);

    // Refreshing on each change of look also rewords every text, the stored error line included,
    // in the current language.
    ui::followLook(this, [this] { refresh(); });
}

NewEmailConfirmationScreenState::~NewEmailConfirmationScreenState()
{
    stopResendTimer();
}

void NewEmailConfirmationScreenState::setError(std::function<QString()> message)
{
    // The message is kept as a function rather than a text and is called by each `refresh`, so a
    // later language switch rewords it; an empty function means no error line.
    m_error = std::move(message);
    refresh();
}

void NewEmailConfirmationScreenState::refresh()
{
    m_description->setText(m_codeSent ? t("client_custom.new_email_confirm.desc_sent")
                                      : t("client_custom.new_email_confirm.desc_click"));
    // The send button and the code area swap places once the first code is out.
    m_send->setVisible(!m_codeSent);
    m_send->setBusy(m_sending);
    m_codeArea->setVisible(m_codeSent);
    // The verify button is never disabled; a press while busy does nothing.
    m_verify->setBusy(m_verifying);
    m_verify->setEnabled(true);
    m_errorLabel->setText(m_error ? m_error() : QString());
    m_errorLabel->setVisible(bool(m_error));
    m_resend->setVisible(m_codeSent);
    // Resend stays disabled while a resend is under way and while any countdown second remains.
    m_resend->setEnabled(!m_resending && m_countdown <= 0);
    m_resendRing->setVisible(m_resending);
    m_resend->setIcon(m_resending ? QIcon() : ui::formIcon(ui::FormIcon::Refresh, ui::Style::instance().color(ui::ColorRole::Primary)));
    // Example: with 42 seconds left, the label is the `resend_in` text filled with "42"; at 0 it
    // becomes the plain resend text.
    const QString label = m_countdown > 0 ? t("client_custom.new_email_confirm.resend_in", {QString::number(m_countdown)})
                                          : t("client_custom.new_email_confirm.resend_code");
    // The six leading spaces leave room for the ring drawn inside the button's left edge.
    m_resend->setText(m_resending ? QStringLiteral("      ") + label : label);
}

QCoro::Task<void> NewEmailConfirmationScreenState::sendInitialCode()
{
    if (m_sending)
        co_return;
    // The page can be destroyed while a request is awaited. `self` then turns null, and the steps
    // that touch members are skipped.
    QPointer<NewEmailConfirmationScreenState> self(this);
    m_sending = true;
    setError({});
    try {
        // The server must answer with an object whose `action_result.change_id` names the pending
        // change; anything else is thrown and reported by the catch below.
        const QJsonValue answer = co_await vud(QStringLiteral("send_email_confirmation"));
        if (!answer.isObject())
            throw Error(QStringLiteral("Failed to get change ID"));
        const QJsonObject result = json::optObject(answer.toObject(), QStringLiteral("action_result")).value_or(QJsonObject());
        const std::optional<QString> changeId = json::optString(result, QStringLiteral("change_id"));
        if (!changeId)
            throw Error(QStringLiteral("No pending email change found"));
        // The answer is not consulted: the code entry follows either way.
        co_await SupabaseService::instance().sendNewEmailConfirmation(*changeId);
        // The code area appears only after both calls return. A thrown error leaves `m_codeSent`
        // false, so the send button stays for another try.
        if (self) {
            m_codeSent = true;
            if (auto *bars = ui::SnackBars::of(self))
                bars->show(ui::SnackBar{t("client_custom.new_email_confirm.code_sent"), ui::SnackKind::Success});
        }
    } catch (const std::exception &error) {
        // Set directly rather than through `setError`, since the `refresh` below shows it. The
        // failure text is captured now; only the sentence around it is worded when shown.
        if (self)
            m_error = [failure = errorFullText(error)] { return t("client_custom.new_email_confirm.failed_send_code", {failure}); };
    }
    if (!self)
        co_return;
    // Reached on success and on failure alike, so the busy state ends whenever the page still
    // exists.
    m_sending = false;
    refresh();
}

void NewEmailConfirmationScreenState::startResendTimer()
{
    stopResendTimer();
    // `m_nextGeneration` only grows and starts at 0, so each run gets a fresh non-zero number and
    // 0 stays free to mean "no timer".
    m_countdown = kResendSeconds;
    m_timerGeneration = ++m_nextGeneration;
    const quint64 generation = m_timerGeneration;
    // Only one tick is pending at a time; each tick schedules the next.
    m_clock.callAfter(1000, this, [this, generation] { tick(generation); });
    refresh();
}

void NewEmailConfirmationScreenState::tick(quint64 generation)
{
    if (generation != m_timerGeneration)
        return;   // a stopped timer
    // Trace: the countdown starts at 60, and the ticks at 1 s through 60 s count it down to 0. The
    // tick at 61 s finds 0, clears the generation and ends the resending state, which enables the
    // button again.
    if (m_countdown > 0) {
        --m_countdown;
        m_clock.callAfter(1000, this, [this, generation] { tick(generation); });
    } else {
        m_timerGeneration = 0;
        m_resending = false;
    }
    refresh();
}

void NewEmailConfirmationScreenState::stopResendTimer()
{
    // Only the generation changes. A tick already scheduled is not cancelled but returns at its
    // start, and callers reset the countdown themselves where needed.
    m_timerGeneration = 0;
}

QCoro::Task<void> NewEmailConfirmationScreenState::handleResendOTP()
{
    // A resend is refused during a running countdown. The countdown starts before the request, so
    // repeated clicks are blocked at once.
    if (m_resending || m_countdown > 0)
        co_return;
    QPointer<NewEmailConfirmationScreenState> self(this);
    m_resending = true;
    // Cleared directly, because `startResendTimer` refreshes right after.
    m_error = {};
    startResendTimer();
    try {
        bool missingChange = false;
        const std::optional<QString> changeId = co_await pendingChangeId(missingChange);
        // No pending change, or no id: nothing to send; the countdown runs on.
        if (!changeId || !self)
            co_return;
        // On success the resending state is not ended here. It lasts, with the ring shown, until
        // the countdown's final tick clears it.
        co_await SupabaseService::instance().resendEmailChangeConfirmation(*changeId);
        if (self) {
            if (auto *bars = ui::SnackBars::of(self))
                bars->show(ui::SnackBar{t("client_custom.new_email_confirm.code_resent"), ui::SnackKind::Success});
        }
    } catch (const std::exception &error) {
        if (self) {
            // The control is usable again at once.
            stopResendTimer();
            m_countdown = 0;
            m_resending = false;
            setError([failure = errorFullText(error)] { return t("client_custom.new_email_confirm.failed_resend_code", {failure}); });
        }
    }
}

void NewEmailConfirmationScreenState::verifyOTP()
{
    const QString code = m_code->text();
    // The guard shared by the text-change path and the verify button: only a complete code, with
    // no check running and no success yet, starts a check.
    if (code.size() != 6 || m_verifying || m_succeeded)
        return;
    // The returned task is started but not awaited; its own guards keep the page state consistent.
    handleOTPVerificationSuccess(code);
}

QCoro::Task<void> NewEmailConfirmationScreenState::handleOTPVerificationSuccess(QString code)
{
    QPointer<NewEmailConfirmationScreenState> self(this);
    m_verifying = true;
    setError({});
    try {
        bool missingChange = false;
        // The change id is read anew for each attempt rather than kept from the send step.
        const std::optional<QString> changeId = co_await pendingChangeId(missingChange);
        if (!self)
            co_return;
        if (!changeId) {
            m_verifying = false;
            // `missingChange` separates "no pending change at all" from "a pending change without
            // an id".
            setError([missingChange] {
                return missingChange ? t("client_custom.new_email_confirm.no_pending_change")
                                     : t("client_custom.new_email_confirm.invalid_change_id");
            });
            co_return;
        }
        // A wrong code surfaces as `EmailChangeCodeRefused` and is caught apart from other errors
        // below.
        co_await SupabaseService::instance().finalizeEmailChange(*changeId, code);
        if (!self)
            co_return;
        // `m_succeeded` stays set, so later edits of the field never start another check.
        m_succeeded = true;
        m_verifying = false;
        refresh();
        // The dashboard below, from which this screen was opened, stays.
        if (auto *nav = ui::Navigator::of(this))
            nav->pushReplacementNamed(QStringLiteral("/dashboard"));
    } catch (const EmailChangeCodeRefused &) {
        // Said as every other code step says it, not as a fault.
        if (!self)
            co_return;
        m_verifying = false;
        setError([] { return t("settings.incorrect_code"); });
        clearOTPInputs();
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        m_verifying = false;
        setError([failure = errorFullText(error)] { return t("client_custom.new_email_confirm.failed_email_change", {failure}); });
        clearOTPInputs();
    }
}

void NewEmailConfirmationScreenState::clearOTPInputs()
{
    // Emptying the field must not wipe the error line it just received.
    const std::function<QString()> error = m_error;
    // Clearing emits `textChanged`, whose handler calls `setError({})`; the saved error is put
    // back just after.
    m_code->clear();
    m_error = error;
    refresh();
    // Focus returns to the field so the next code can be typed at once.
    m_code->setFocus();
}

NewEmailConfirmationScreen::NewEmailConfirmationScreen(QString newEmail, velmora::Clock *clock, QWidget *parent)
    : QWidget(parent), m_newEmail(newEmail)
{
    setObjectName(QStringLiteral("newEmailConfirmationScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The state widget fills the wrapper with no margins; all of the behaviour lives in it.
    m_state = new NewEmailConfirmationScreenState(std::move(newEmail), clock, this);
    layout->addWidget(m_state);
}

} // namespace velmora::app
