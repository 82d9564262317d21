/*
 * Runs the emailed-code check. The widget keeps the address and the code type, and its state
 * object builds the entry and success cards, sends the code and verifies it through OTPService. On
 * opening, a registration code recorded in the preferences for the signed-in account is reused
 * while it lives; otherwise a code is sent. Each digit box passes focus on as it fills, and
 * filling the last one runs verify. A success switches to the success card, and once its animation
 * and a pause end, onSuccess receives the code once. A generation counter retires stale
 * resend-countdown ticks.
 */
#include "app/ui/widgets/otp_verification_widget.h"
#include "app/services/supabase_service.h"
#include "platform/prefs/preferences.h"

#include "platform/l10n/localization.h"
#include "platform/core/shared_flight.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/back_requests.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

CodeField::CodeField(Shape shape, QWidget *parent) : QLineEdit(parent), m_shape(shape)
{
    setObjectName(QStringLiteral("codeField"));
    setAlignment(Qt::AlignCenter);
    setInputMethodHints(Qt::ImhDigitsOnly);
    // Whole is the single wide field and Box one of the narrow per-digit boxes; only Whole gets
    // letter spacing, so its digits stand apart.
    setFixedSize(shape == Shape::Whole ? kWholeWidth : kBoxWidth, kHeight);
    QFont type = font();
    type.setPixelSize(kDigitPixelSize);
    type.setWeight(QFont::DemiBold);
    if (shape == Shape::Whole)
        type.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    setFont(type);
    // The size and weight again through the style sheet, whose field rule
    // would otherwise decide them; the padding leaves the digits room.
    setStyleSheet(QStringLiteral("QLineEdit { font-size: %1px; font-weight: 600; padding: %2; }")
                      .arg(kDigitPixelSize)
                      .arg(shape == Shape::Whole ? QStringLiteral("6px 10px") : QStringLiteral("6px 2px")));
}

void CodeField::actionEvent(QActionEvent *event)
{
    // When actions are added or removed, a Whole field widens by kIconRoom for each one: two
    // trailing icons make it kWholeWidth + 2 * kIconRoom, so the digits keep their room. Box
    // fields keep their size.
    QLineEdit::actionEvent(event);
    if (m_shape == Shape::Whole)
        setFixedWidth(kWholeWidth + kIconRoom * int(actions().size()));
}

namespace {

// The confirmation card: a green disc with a white check mark, scaled by the
// success animation.
class SuccessBadge : public QWidget {
public:
    explicit SuccessBadge(ui::AnimationController *controller, QWidget *parent)
        : QWidget(parent), m_controller(controller)
    {
        setFixedSize(96, 96);
        // Each new animation value repaints the badge.
        connect(controller, &ui::AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The scale is clamped at 0, so an easing value below zero never draws a flipped badge.
        // Translating first makes the scale grow from the centre.
        const double scale = qMax(0.0, m_controller->value());
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale, scale);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF4CAF50));
        p.drawEllipse(QPointF(0, 0), 40, 40);
        QPen pen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        // The check mark's points are relative to the disc's centre and lie inside its 40-unit
        // radius.
        p.drawPolyline(QPolygonF({QPointF(-17, 0), QPointF(-5, 12), QPointF(18, -12)}));
    }

private:
    ui::AnimationController *m_controller;
};

} // namespace

// Same as the full constructor with default Options.
OTPVerificationWidget::OTPVerificationWidget(QString email, OTPType type, QString title, QString subtitle,
                                             QString description, std::function<void(QString)> onSuccess,
                                             QWidget *parent)
    : OTPVerificationWidget(std::move(email), type, std::move(title), std::move(subtitle), std::move(description),
                            std::move(onSuccess), Options{}, parent)
{
}

OTPVerificationWidget::OTPVerificationWidget(QString email, OTPType type, QString title, QString subtitle,
                                             QString description, std::function<void(QString)> onSuccess,
                                             Options options, QWidget *parent)
    : QWidget(parent), m_email(std::move(email)), m_type(type)
{
    // The state is built after the email and type it reads through the widget are set; it lays out
    // the whole view on the widget.
    m_state = std::make_unique<OTPVerificationWidgetState>(this, std::move(title), std::move(subtitle),
                                                           std::move(description), std::move(onSuccess), options);
}

OTPVerificationWidget::~OTPVerificationWidget() = default;

// A missing clock or service in the options falls back to the system clock and the shared
// OTPService. A missing session is looked up in signedInAccount when needed.
OTPVerificationWidgetState::OTPVerificationWidgetState(OTPVerificationWidget *widget, QString title, QString subtitle,
                                                       QString description, std::function<void(QString)> onSuccess,
                                                       OTPVerificationWidget::Options options)
    : m_widget(widget), m_onSuccess(std::move(onSuccess)),
      m_clock(options.clock ? *options.clock : velmora::Clock::system()),
      m_otp(options.otp ? *options.otp : OTPService::instance()),
      m_session(options.session)
{
    // Created before buildView, because the success badge connects to it there.
    m_successController = new ui::AnimationController(kSuccessAnimationMs, QEasingCurve::OutElastic, m_clock, this);
    buildView(title, subtitle, description);
    // The box signals are wired after buildView has created the boxes. sendAtOpening runs last,
    // since it uses the sent line and the resend button.
    for (int i = 0; i < kBoxes; ++i) {
        QLineEdit *b = m_boxes[std::size_t(i)];
        connect(b, &QLineEdit::textChanged, this, [this, i] { onBoxChanged(i); });
        connect(b, &QLineEdit::textEdited, this, [this, i](const QString &text) { onBoxEdited(i, text); });
    }
    sendAtOpening();
}

QString OTPVerificationWidgetState::signedInAccount() const
{
    // Any exception from the session is swallowed and read as no account, which skips both the
    // reuse and the recording of registration codes.
    try {
        SupabaseService &session = m_session ? *m_session : SupabaseService::instance();
        if (const auto user = session.signedInUser())
            return user->id;
    } catch (...) {
    }
    return {};
}

std::optional<qint64> OTPVerificationWidgetState::registrationCodeSentAt(const QString &account)
{
    if (account.isEmpty())
        return std::nullopt;
    const QString stored = Preferences::instance().getString(QLatin1String(kRegistrationCodeSentKey));
    // The stored value is the account, a space and the send time in epoch milliseconds, split at
    // the last space: "u1 5000" gives 5000 for account u1. No space, an empty account, another
    // account or an unreadable number give nothing.
    const qsizetype space = stored.lastIndexOf(QLatin1Char(' '));
    if (space <= 0 || stored.left(space) != account)
        return std::nullopt;
    bool ok = false;
    const qint64 at = stored.mid(space + 1).toLongLong(&ok);
    return ok ? std::optional<qint64>(at) : std::nullopt;
}

void OTPVerificationWidgetState::sendAtOpening()
{
    // A registration code mailed a short while ago (before a restart, or on
    // the way back to this page) is still good: a new one only when the user
    // asks for it or once that one has expired.
    if (m_widget->type() == OTPType::registration) {
        if (const std::optional<qint64> sentAt = registrationCodeSentAt(signedInAccount())) {
            const qint64 age = m_clock.epochMs() - *sentAt;
            // A negative age means the stored time lies ahead of the clock, so it is not reused. A
            // code younger than kCodeLifetimeMs is reused without mailing again.
            if (age >= 0 && age < kCodeLifetimeMs) {
                m_codeSent = true;
                m_sentLine->setVisible(true);
                // The resend wait counts from the original send: a code 25 s old leaves
                // kResendSeconds - 25 seconds, and no wait once that time has passed.
                const qint64 wait = kResendSeconds - age / 1000;
                if (wait > 0)
                    startResendCountdown(int(wait));
                else
                    updateResendButton();
                // Emitted as after a send, so anything waiting on the opening send is released the
                // same way.
                emit requestFinished();
                return;
            }
        }
    }
    sendCode();
}

OTPVerificationWidgetState::~OTPVerificationWidgetState()
{
    // Raising the generation makes any pending tick see a mismatch and stop.
    ++m_tickerGeneration;
}

void OTPVerificationWidgetState::buildView(const QString &title, const QString &subtitle, const QString &description)
{
    auto *root = new QVBoxLayout(m_widget);
    root->setContentsMargins(0, 0, 0, 0);
    auto *stackHost = new QWidget(m_widget);
    m_stack = new QStackedLayout(stackHost);
    root->addWidget(stackHost);

    m_entryCard = new QWidget(stackHost);
    ui::Style::setComponent(m_entryCard, ui::Component::Card);
    auto *col = new QVBoxLayout(m_entryCard);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(12);
    auto *titleLabel = new ui::PlainLabel(title, m_entryCard);
    ui::Style::setTextRole(titleLabel, ui::TextRole::HeadlineSmall);
    titleLabel->setAlignment(Qt::AlignCenter);
    auto *subtitleLabel = new ui::PlainLabel(subtitle, m_entryCard);
    subtitleLabel->setObjectName(QStringLiteral("otpSentLine"));
    subtitleLabel->setAlignment(Qt::AlignCenter);
    subtitleLabel->setWordWrap(true);
    // The subtitle doubles as the sent line; sendCode and sendAtOpening set its visibility from
    // m_codeSent.
    m_sentLine = subtitleLabel;
    auto *emailBox = new ui::PlainLabel(m_widget->email(), m_entryCard);
    emailBox->setAlignment(Qt::AlignCenter);
    // The address in bold on the card itself (a tinted box read as
    // selected text).
    emailBox->setObjectName(QStringLiteral("otpEmail"));
    ui::Style::setTextRole(emailBox, ui::TextRole::TitleSmall);
    emailBox->setContentsMargins(12, 8, 12, 8);
    auto *descriptionLabel = new ui::PlainLabel(description, m_entryCard);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setAlignment(Qt::AlignCenter);

    m_banner = new ui::ErrorBanner(m_entryCard);
    m_bannerText = m_banner->textLabel();

    auto *boxesRow = new QHBoxLayout;
    boxesRow->setSpacing(8);
    boxesRow->addStretch();
    for (int i = 0; i < kBoxes; ++i) {
        auto *b = new CodeField(CodeField::Shape::Box, m_entryCard);
        b->setObjectName(QStringLiteral("otpBox%1").arg(i));
        // Esc and Alt+Left go back from the boxes as from anywhere on the page.
        ui::BackRequests::passBackKeysFrom(b);
        m_boxes[std::size_t(i)] = b;
        boxesRow->addWidget(b);
    }
    boxesRow->addStretch();

    m_verify = new QPushButton(m_entryCard);
    ui::Style::setButtonVariant(m_verify, ui::ButtonVariant::Filled);
    m_verify->setMinimumHeight(44);
    // The spinner sits inside the verify button, centred by stretches, and stays hidden until
    // setLoading finds it by object name.
    auto *spinnerRow = new QHBoxLayout(m_verify);
    auto *spinner = new ui::ProgressIndicator(18, 2.0, m_verify);
    spinner->setObjectName(QStringLiteral("verifySpinner"));
    spinnerRow->addStretch();
    spinnerRow->addWidget(spinner);
    spinnerRow->addStretch();
    spinner->hide();
    connect(m_verify, &QPushButton::clicked, this, [this] { verify(); });

    m_resend = new QPushButton(m_entryCard);
    ui::Style::setButtonVariant(m_resend, ui::ButtonVariant::Text);
    connect(m_resend, &QPushButton::clicked, this, [this] { sendCode(); });

    col->addWidget(titleLabel);
    col->addWidget(subtitleLabel);
    col->addWidget(emailBox);
    col->addWidget(descriptionLabel);
    col->addWidget(m_banner);
    col->addLayout(boxesRow);
    col->addWidget(m_verify);
    col->addWidget(m_resend);
    m_stack->addWidget(m_entryCard);

    m_successCard = new QWidget(stackHost);
    ui::Style::setComponent(m_successCard, ui::Component::Card);
    auto *successCol = new QVBoxLayout(m_successCard);
    successCol->setContentsMargins(24, 32, 24, 32);
    auto *badge = new SuccessBadge(m_successController, m_successCard);
    auto *successTitle = new ui::PlainLabel(t("auth.verify.successTitle"), m_successCard);
    ui::Style::setTextRole(successTitle, ui::TextRole::HeadlineSmall);
    successTitle->setAlignment(Qt::AlignCenter);
    auto *successDesc = new ui::PlainLabel(t("auth.verify.successDesc"), m_successCard);
    successDesc->setAlignment(Qt::AlignCenter);
    successDesc->setWordWrap(true);
    successCol->addWidget(badge, 0, Qt::AlignHCenter);
    successCol->addWidget(successTitle);
    successCol->addWidget(successDesc);
    m_stack->addWidget(m_successCard);
    m_stack->setCurrentWidget(m_entryCard);

    // Sets the idle texts and states of both buttons before any send.
    setLoading(false);
    updateResendButton();
}

QString OTPVerificationWidgetState::code() const
{
    QString joined;
    // Empty boxes add nothing, so a partly filled code comes out shorter and fails the format
    // check in verify.
    for (QLineEdit *b : m_boxes)
        joined += b->text();
    return joined;
}

double OTPVerificationWidgetState::successAnimationValue() const
{
    return m_successController->value();
}

void OTPVerificationWidgetState::setError(std::optional<QString> key, const QString &text)
{
    m_errorKey = std::move(key);
    // No key clears the text and hides the banner; text is shown only together with a key.
    m_bannerText->setText(m_errorKey ? text : QString());
    m_banner->setVisible(m_errorKey.has_value());
}

void OTPVerificationWidgetState::setLoading(bool loading)
{
    m_isLoading = loading;
    m_verify->setEnabled(!loading);
    m_verify->setText(loading ? QString() : t("auth.verify.verifyBtn"));
    // While loading, the button's text is blanked so the spinner stands alone on it.
    if (auto *spinner = m_verify->findChild<QWidget *>(QStringLiteral("verifySpinner")))
        spinner->setVisible(loading);
}

QCoro::Task<void> OTPVerificationWidgetState::sendCode()
{
    // The guard lets the coroutine stop if the state was destroyed while it waited.
    QPointer<OTPVerificationWidgetState> self(this);
    setLoading(true);
    setError(std::nullopt);
    // The send runs on; a late answer after the time limit is dropped.
    auto flight = std::make_shared<Flight<bool>>();
    // The inner coroutine starts at once and is not awaited. It holds its own share of the flight,
    // so a reply that comes after the time limit, or after the state is gone, still lands in a
    // live flight and is ignored.
    [](OTPService &otp, QString email, OTPType type, std::shared_ptr<Flight<bool>> f) -> QCoro::Task<void> {
        const bool sent = co_await otp.sendOTPEmail(email, type);
        f->complete(sent);
    }(m_otp, m_widget->email(), m_widget->type(), flight);
    // This is false when kSendTimeoutMs passes before the reply.
    const bool answered = co_await awaitFlight(flight, m_clock, kSendTimeoutMs);
    if (!self)
        co_return;
    const bool sent = answered && flight->result.value_or(false);
    // Once any code has gone out the flag stays set, so a failed resend does not hide the sent
    // line.
    m_codeSent = m_codeSent || sent;
    // "We sent a code" only beside a code that went out.
    m_sentLine->setVisible(m_codeSent);
    if (!answered) {
        setError(QStringLiteral("client_custom.otp.network_error"), t("client_custom.otp.network_error"));
    } else if (sent) {
        if (m_widget->type() == OTPType::registration) {
            const QString account = signedInAccount();
            // Records this send for the account, so that a reopened page can reuse the code (see
            // sendAtOpening).
            if (!account.isEmpty())
                Preferences::instance().setValue(QLatin1String(kRegistrationCodeSentKey),
                                                 account + QLatin1Char(' ') + QString::number(m_clock.epochMs()));
        }
        startResendCountdown();
        // The snack bar is tried only for a widget that is on screen or inside a parent, and only
        // when SnackBars::of finds bars for it.
        if (m_widget->isVisible() || m_widget->parentWidget()) {
            if (ui::SnackBars *bars = ui::SnackBars::of(m_widget))
                bars->show(ui::SnackBar{t("auth.verify.codeSent", {m_widget->email()}), ui::SnackKind::Success});
        }
    } else {
        setError(QStringLiteral("client_custom.otp.failed_send_code"), t("client_custom.otp.failed_send_code"));
    }
    // Every outcome, error or not, ends loading and reports requestFinished.
    setLoading(false);
    emit requestFinished();
}

void OTPVerificationWidgetState::startResendCountdown(int seconds)
{
    m_resendCountdown = seconds;
    // A fresh generation orphans any chain of ticks still running from an earlier countdown.
    const quint64 generation = ++m_tickerGeneration;
    updateResendButton();
    m_clock.callAfter(1000, this, [this, generation] { tick(generation); });
}

void OTPVerificationWidgetState::tick(quint64 generation)
{
    if (generation != m_tickerGeneration)
        return;
    --m_resendCountdown;
    updateResendButton();
    // At zero the chain stops and the button is enabled again. Started from 3, the button reads 2,
    // then 1, then the resend text, one second apart.
    if (m_resendCountdown < 1) {
        m_resendCountdown = qMax(0, m_resendCountdown);
        return;
    }
    m_clock.callAfter(1000, this, [this, generation] { tick(generation); });
}

void OTPVerificationWidgetState::updateResendButton()
{
    if (m_resendCountdown > 0) {
        m_resend->setText(t("auth.verify.resendWait", {QString::number(m_resendCountdown)}));
        m_resend->setEnabled(false);
    } else {
        m_resend->setText(t("auth.verify.resendBtn"));
        m_resend->setEnabled(true);
    }
}

void OTPVerificationWidgetState::onBoxChanged(int index)
{
    QLineEdit *b = m_boxes[std::size_t(index)];
    // Focus moves on only from a box that holds exactly one character. textChanged also fires for
    // the digit set by onBoxEdited, so typed and pasted digits both advance.
    if (b->text().size() != 1)
        return;
    if (index == kBoxes - 1) {
        // The last box gives up focus and verification starts at once.
        b->clearFocus();
        verify();
    } else {
        m_boxes[std::size_t(index + 1)]->setFocus();
    }
}

void OTPVerificationWidgetState::onBoxEdited(int index, const QString &text)
{
    QLineEdit *b = m_boxes[std::size_t(index)];
    // Digits only, one per box; of a pasted text only its first digit stays.
    QString digit;
    // textEdited fires only for user edits. The first digit wins: pasting "a12" leaves "1", and
    // text with no digit leaves the box empty.
    for (const QChar ch : text) {
        if (ch >= u'0' && ch <= u'9') {
            digit = ch;
            break;
        }
    }
    if (digit != text)
        b->setText(digit);   // runs the box watcher with the kept digit
    setError(std::nullopt);
    // A box emptied by an edit, such as Backspace, sends focus back to the previous box.
    if (digit.isEmpty() && index > 0)
        m_boxes[std::size_t(index - 1)]->setFocus();
}

void OTPVerificationWidgetState::clearBoxes()
{
    for (CodeField *b : m_boxes) {
        // Blocked signals keep the clearing from running onBoxChanged or onBoxEdited.
        const QSignalBlocker block(b);
        b->clear();
        b->setCursorPosition(0);
    }
    m_boxes[0]->setFocus();
}

QCoro::Task<void> OTPVerificationWidgetState::verify()
{
    QPointer<OTPVerificationWidgetState> self(this);
    const QString typed = code();
    // A malformed code is reported with no loading, no service call and no requestFinished.
    if (!OTPService::isValidOTPFormat(typed)) {
        setError(QStringLiteral("auth.verify.invalidCode"), t("auth.verify.invalidCode"));
        co_return;
    }
    setLoading(true);
    setError(std::nullopt);
    const OTPVerificationResult result = co_await m_otp.verifyOTP(m_widget->email(), typed, m_widget->type());
    if (!self)
        co_return;
    if (result.success) {
        runSuccess(typed);
    } else {
        setError(QStringLiteral("auth.verify.wrongCode"), t("auth.verify.wrongCode"));
        // A wrong code empties every box and returns focus to the first one.
        clearBoxes();
    }
    setLoading(false);
    emit requestFinished();
}

void OTPVerificationWidgetState::runSuccess(const QString &code)
{
    // A second success while the success card is showing does nothing.
    if (m_showSuccess)
        return;
    m_showSuccess = true;
    m_stack->setCurrentWidget(m_successCard);
    // The connection is single-shot, so the pause and callback follow only the first completion.
    // It is made before forward, so the completion cannot be missed, and m_successCalled keeps
    // onSuccess to one call.
    connect(m_successController, &ui::AnimationController::completed, this, [this, code] {
        m_clock.callAfter(kSuccessPauseMs, this, [this, code] {
            if (m_successCalled)
                return;
            m_successCalled = true;
            if (m_onSuccess)
                m_onSuccess(code);
        });
    }, Qt::SingleShotConnection);
    m_successController->forward();
}

} // namespace velmora::app
