/*
 * Shows a waiting page until the signed-in user's address is confirmed, then plays a success
 * animation and replaces the route with the gate. The screen widget only holds the address and
 * owns a state object, which builds the page on the screen, runs the spinner, polls the server and
 * reacts to session events. Confirmation can arrive from the initial session, a sign-in event or a
 * poll, and all three paths end in confirm(). Confirm stops the poll and spinner, restyles the
 * page and starts the animation. The resend and leave actions are coroutines guarded by flags, and
 * they use a QPointer so that a state destroyed during an await touches nothing afterwards.
 */
#include "app/ui/screens/email_confirmation_screen.h"

#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/poll_while_shown.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/utils/explanation_log.h"
#include "app/utils/signin_errors.h"
#include "platform/ui/look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

namespace {

// Widest the centred content column may grow, passed to the scrolling page.
constexpr int kMaxWidth = 400;
// Delay between spinner ticks, which is about sixty repaints a second.
constexpr int kFrameMs = 16;

// Stroke colour of the check mark in the confirmed icon.
const QColor kGreen(0xFF4CAF50);

// The 200-wide main icon: while waiting a mail symbol inside a ring whose
// gradient turns with the spinner; once confirmed a white disc with a green
// check mark that grows with the success animation.
class MainIcon : public QWidget {
public:
    // The state is read again on every paint, so the icon keeps no copy of its values.
    explicit MainIcon(EmailConfirmationScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
    {
        setFixedSize(200, 200);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The origin moves to the centre, so the disc, ring and rotation all use centre-relative
        // points; radius 90 inside 200 leaves a 10 px margin.
        p.translate(width() / 2.0, height() / 2.0);
        if (m_state->isConfirmed()) {
            // The elastic curve overshoots above 1, which briefly enlarges the disc; qMax keeps
            // the scale from going negative.
            const double scale = qMax(0.0, m_state->successValue());
            p.scale(scale, scale);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(0, 0), 90, 90);
            p.setPen(QPen(kGreen, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({QPointF(-38, 0), QPointF(-10, 28), QPointF(40, -26)}));
            return;
        }
        const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
        p.save();
        // spinnerValue lies in [0, 1) and maps to one full turn, so 0.25 rotates the ring by 90
        // degrees.
        p.rotate(360.0 * m_state->spinnerValue());
        // The colour is full at 0, fades to alpha 40 at 0.75 and returns to full at 1, so the
        // rotating ring shows a bright head with a fading tail.
        QConicalGradient sweep(QPointF(0, 0), 0);
        sweep.setColorAt(0.0, primary);
        sweep.setColorAt(0.75, QColor(primary.red(), primary.green(), primary.blue(), 40));
        sweep.setColorAt(1.0, primary);
        p.setPen(QPen(QBrush(sweep), 8));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(0, 0), 90, 90);
        // Restoring here keeps the envelope upright while the ring turns.
        p.restore();
        // An unread mail: the envelope with a dot.
        p.setPen(QPen(primary, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRoundedRect(QRectF(-40, -28, 80, 56), 6, 6);
        p.drawPolyline(QPolygonF({QPointF(-40, -24), QPointF(0, 6), QPointF(40, -24)}));
        p.setPen(Qt::NoPen);
        p.setBrush(primary);
        // The filled dot sits on the envelope's top-right corner.
        p.drawEllipse(QPointF(38, -30), 10, 10);
    }

private:
    EmailConfirmationScreenState *m_state;
};

} // namespace

// Delegates with default options, which means the system clock and the shared service.
EmailConfirmationScreen::EmailConfirmationScreen(const QString &email, QWidget *parent)
    : EmailConfirmationScreen(email, Options{}, parent)
{
}

EmailConfirmationScreen::EmailConfirmationScreen(const QString &email, Options options, QWidget *parent)
    : QWidget(parent), m_email(email)
{
    // The state's constructor builds the page on this widget and may read email() through
    // updateView, so m_email is set in the initialiser list first.
    m_state = std::make_unique<EmailConfirmationScreenState>(this, options);
}

EmailConfirmationScreen::~EmailConfirmationScreen() = default;

EmailConfirmationScreenState::EmailConfirmationScreenState(EmailConfirmationScreen *screen,
                                                           EmailConfirmationScreen::Options options)
    : m_screen(screen), m_options(options), m_clock(options.clock ? *options.clock : velmora::Clock::system())
{
    // setupAnimations
    m_successController = new ui::AnimationController(kSuccessAnimationMs, QEasingCurve::OutElastic, m_clock, this);
    // Phase zero of the spinner; every tick measures its angle from this time.
    m_spinnerStart = m_clock.now();
    // Each tick carries this generation, and a tick whose value is stale returns without
    // rescheduling.
    const quint64 generation = ++m_spinnerGeneration;
    m_clock.callAfter(kFrameMs, this, [this, generation] { spinnerFrame(generation); });
    // The widgets must exist before confirm() can run below, because confirm updates and connects
    // them.
    buildView();
    // The checks of startPeriodicCheck: the server is asked while the screen
    // is shown, until it is confirmed.
    m_poll = new ui::PollWhileShown(m_screen, m_clock, [this] {
        // Stopping from inside the callback ends polling once confirmed, or once the route is
        // gone.
        if (m_isConfirmed || !isMounted()) {
            m_poll->stop();
            return;
        }
        // Overlapping reloads are skipped inside checkEmailConfirmation itself.
        checkEmailConfirmation();
    });
    // The listener is registered before the initial check, so a sign-in event arriving meanwhile
    // is not missed.
    listenForAuthChanges();
    // checkInitialState
    if (const auto user = session().signedInUser(); user && user->email_confirmed_at)
        confirm();
    // An already confirmed session never starts polling.
    if (!m_isConfirmed)
        m_poll->start();
}

EmailConfirmationScreenState::~EmailConfirmationScreenState()
{
    // Any queued tick now sees a newer generation and stops.
    ++m_spinnerGeneration;
    // The listener callback captures this, so it is cancelled before the state goes away.
    m_authSubscription.cancel();
}

SupabaseService &EmailConfirmationScreenState::session() const
{
    // Injected service when given, otherwise the shared instance.
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

bool EmailConfirmationScreenState::isMounted() const
{
    const ui::Navigator *nav = ui::Navigator::of(m_screen);
    // With no navigator the screen counts as mounted; inside one it counts only while a route for
    // it remains, which is false after a pop or replacement.
    return !nav || nav->routeOf(m_screen) != nullptr;
}

QString EmailConfirmationScreenState::confirmationAddress() const
{
    // The explicit address wins. After that comes the signed-in user's address, and an empty
    // string when neither exists.
    if (!m_screen->email().isEmpty())
        return m_screen->email();
    const auto user = session().signedInUser();
    return user ? user->email : QString();
}

double EmailConfirmationScreenState::spinnerValue() const
{
    return m_spinnerValue;
}

double EmailConfirmationScreenState::successValue() const
{
    return m_successController->value();
}

void EmailConfirmationScreenState::spinnerFrame(quint64 generation)
{
    if (generation != m_spinnerGeneration)
        return;
    // For example, 4500 ms elapsed gives 4500 % 2000 = 500, and 500 / 2000 = 0.25, which is a
    // quarter turn.
    m_spinnerValue = double((m_clock.now() - m_spinnerStart) % kSpinnerPeriodMs) / kSpinnerPeriodMs;
    // The first tick is scheduled before buildView, so the icon may not exist yet.
    if (m_mainIcon)
        m_mainIcon->update();
    // Each tick schedules the next with the same generation.
    m_clock.callAfter(kFrameMs, this, [this, generation] { spinnerFrame(generation); });
}

void EmailConfirmationScreenState::buildView()
{
    const ui::ScrollingPage scrolling = ui::fillWithScrollingPage(m_screen, {kMaxWidth});
    // This name is the selector that the confirmed-state stylesheet uses to paint the gradient.
    scrolling.page->setObjectName(QStringLiteral("emailConfirmationContent"));
    QWidget *column = scrolling.column;

    auto *col = new QVBoxLayout(column);
    col->setSpacing(16);
    auto *headerRow = new QHBoxLayout;
    headerRow->addStretch();
    headerRow->addWidget(new BrandLogo(48, std::nullopt, column));
    m_header = new QLabel(QStringLiteral("Velmora"), column);
    ui::Style::setTextRole(m_header, ui::TextRole::TitleLarge);
    headerRow->addWidget(m_header);
    headerRow->addStretch();

    m_mainIcon = new MainIcon(this, column);
    m_title = new QLabel(column);
    m_title->setAlignment(Qt::AlignCenter);
    ui::Style::setTextRole(m_title, ui::TextRole::HeadlineSmall);
    m_text = new QLabel(column);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_address = new ui::PlainLabel(QString(), column);
    m_address->setAlignment(Qt::AlignCenter);
    ui::Style::setColorRole(m_address, ui::ColorRole::Primary);

    // The info card gets its own surface colour, separate from the page.
    m_info = new QWidget(column);
    ui::Style::setSurfaceRole(m_info, ui::ColorRole::SurfaceContainerHighest);
    auto *infoRow = new QHBoxLayout(m_info);
    m_infoIcon = new QLabel(m_info);
    m_infoIcon->setObjectName(QStringLiteral("emailConfirmationInfoIcon"));
    infoRow->addWidget(m_infoIcon, 0, Qt::AlignTop);
    auto *infoText = new QLabel(t("client_custom.confirm_email.check_email_desc"), m_info);
    infoText->setWordWrap(true);
    infoRow->addWidget(infoText, 1);

    m_resend = new QPushButton(column);
    ui::Style::setButtonVariant(m_resend, ui::ButtonVariant::Outlined);
    connect(m_resend, &QPushButton::clicked, this, [this] { resendConfirmation(); });
    m_back = new QPushButton(t("auth.verify.backToSignIn"), column);
    ui::Style::setButtonVariant(m_back, ui::ButtonVariant::Text);
    connect(m_back, &QPushButton::clicked, this, [this] { back(); });
    m_signOut = new QPushButton(t("client_custom.device_setup.sign_out"), column);
    m_signOut->setObjectName(QStringLiteral("emailConfirmationSignOut"));
    ui::Style::setButtonVariant(m_signOut, ui::ButtonVariant::Text);
    connect(m_signOut, &QPushButton::clicked, this, [this] { signOut(); });

    col->addLayout(headerRow);
    col->addWidget(m_mainIcon, 0, Qt::AlignHCenter);
    col->addWidget(m_title);
    col->addWidget(m_text);
    col->addWidget(m_address);
    col->addWidget(m_info);
    col->addWidget(m_resend);
    auto *leaveRow = new QHBoxLayout;
    leaveRow->addStretch();
    leaveRow->addWidget(m_back);
    leaveRow->addWidget(m_signOut);
    leaveRow->addStretch();
    col->addLayout(leaveRow);
    // updateView reruns whenever the theme or language changes, so texts and drawn icons stay
    // current.
    ui::followLook(this, [this] { updateView(); });
}

void EmailConfirmationScreenState::updateView()
{
    if (m_isConfirmed) {
        // The confirmed page switches to a green gradient with white labels.
        m_screen->setStyleSheet(QStringLiteral(
            "QScrollArea, #emailConfirmationContent { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, "
            "stop:0 #4CAF50, stop:0.5 #45A049, stop:1 #2E7D32); } QLabel { color: white; }"));
        m_title->setText(t("client_custom.confirm_email.email_confirmed"));
        m_text->setText(t("client_custom.confirm_email.confirmed_redirect"));
        // Every control is hidden, leaving only the header, icon and confirmed texts.
        m_address->hide();
        m_info->hide();
        m_resend->hide();
        m_back->hide();
        m_signOut->hide();
    } else {
        // Waiting state: the themed page background replaces any earlier stylesheet colouring.
        ui::Style::setSurfaceRole(m_screen, ui::ColorRole::PageBackground);
        m_title->setText(t("client_custom.confirm_email.check_email"));
        m_text->setText(t("client_custom.confirm_email.sent_link"));
        m_address->setText(confirmationAddress());
        // The button is disabled while a resend runs, and its text switches to the sending label.
        m_resend->setEnabled(!m_isResending);
        m_resend->setText(m_isResending ? t("client_custom.confirm_email.sending") : t("client_custom.confirm_email.resend_email"));
        // Drawn icons in the theme's colours (the theme may have changed).
        const ui::Style &style = ui::Style::instance();
        m_resend->setIcon(m_isResending ? QIcon() : ui::formIcon(ui::FormIcon::Refresh, style.color(ui::ColorRole::Primary), 18));
        m_back->setIcon(ui::formIcon(ui::FormIcon::Back, style.color(ui::ColorRole::Primary), 18));
        m_infoIcon->setPixmap(ui::formIcon(ui::FormIcon::Info, style.color(ui::ColorRole::Primary), 20).pixmap(20, 20));
    }
    // The icon's drawing depends on m_isConfirmed, so it is repainted in both branches.
    m_mainIcon->update();
}

void EmailConfirmationScreenState::listenForAuthChanges()
{
    try {
        m_authSubscription = session().listenSessionState(this, [this](const SessionState &state) {
            // Only signed-in events that carry a user are considered.
            if (state.event != SessionEvent::signedIn || !state.user)
                return;
            // A user without a confirmation time, or a screen already left, is ignored.
            if (!state.user->email_confirmed_at || !isMounted())
                return;
            confirm();
        });
    } catch (...) {
        // Without the session service the checks still run.
    }
}

QCoro::Task<void> EmailConfirmationScreenState::checkEmailConfirmation()
{
    // The QPointer is taken before any await so that destruction during the reload can be
    // detected.
    QPointer<EmailConfirmationScreenState> self(this);
    // Only one reload runs at a time; a poll arriving meanwhile returns at once without emitting
    // checkFinished.
    if (m_checkRunning)
        co_return;
    bool confirmed = false;
    // A confirmed user already in the local session needs no network call.
    if (const auto user = session().signedInUser(); user && user->email_confirmed_at) {
        confirmed = true;
    } else if (user) {
        // The held session keeps the user as it was at sign-in; a confirmation
        // through the mail link shows only in the user read anew.
        m_checkRunning = true;
        try {
            const SessionUser fresh = co_await session().fetchCurrentUser();
            // The reloaded user counts as confirmed only if it carries a confirmation time.
            confirmed = fresh.email_confirmed_at.has_value();
        } catch (...) {
            // A failed reload counts as unconfirmed, and the next poll tries again.
            confirmed = false;
        }
        // If the state was destroyed during the await, no member may be touched.
        if (!self)
            co_return;
        m_checkRunning = false;
    }
    // Confirmation is applied only while the screen still has its route.
    if (confirmed && isMounted())
        confirm();
    emit checkFinished();
}

void EmailConfirmationScreenState::confirm()
{
    // Several paths can call this, so only the first call has effect.
    if (m_isConfirmed)
        return;
    m_isConfirmed = true;
    m_poll->stop();
    ++m_spinnerGeneration;   // the spinner stops
    updateView();
    // The icon repaints on each animation step only from this point on, while the success
    // animation runs.
    connect(m_successController, &ui::AnimationController::valueChanged, m_mainIcon, qOverload<>(&QWidget::update));
    // A single-shot connection makes the completion schedule navigation only once.
    connect(m_successController, &ui::AnimationController::completed, this, [this] {
        m_clock.callAfter(kSuccessPauseMs, this, [this] {
            // The pause may outlast the screen, so the route is checked again before replacing.
            if (!isMounted())
                return;
            if (ui::Navigator *nav = ui::Navigator::of(m_screen))
                nav->pushReplacementNamed(QStringLiteral("/auth"));
        });
    }, Qt::SingleShotConnection);
    // Starts the elastic animation that the icon reads through successValue.
    m_successController->forward();
}

QCoro::Task<void> EmailConfirmationScreenState::resendConfirmation()
{
    QPointer<EmailConfirmationScreenState> self(this);
    // A second click during a resend does nothing.
    if (m_isResending)
        co_return;
    m_isResending = true;
    // Redraws the button as disabled, showing the sending label.
    updateView();
    std::optional<QString> failure;
    try {
        co_await session().resendSignupConfirmation(confirmationAddress());
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // A state destroyed during the request stops here.
    if (!self)
        co_return;
    // The snack bar appears only on a mounted screen that has a snack-bar host.
    if (isMounted()) {
        if (ui::SnackBars *bars = ui::SnackBars::of(m_screen)) {
            if (failure)
                bars->show(ui::SnackBar{t("client_custom.confirm_email.failed_resend", {*failure}), ui::SnackKind::Failure});
            else
                bars->show(ui::SnackBar{t("client_custom.confirm_email.email_sent"), ui::SnackKind::Success});
        }
    }
    // The resending flag is cleared whether or not a snack bar was shown, which enables the button
    // again.
    m_isResending = false;
    updateView();
    emit resendFinished();
}

QCoro::Task<void> EmailConfirmationScreenState::back()
{
    // Back and sign-out follow the same path.
    QCoro::Task<void> leaving = signOut();
    co_await leaving;
}

QCoro::Task<void> EmailConfirmationScreenState::signOut()
{
    // m_leaving stays set, so the leave sequence runs only once for this screen.
    if (m_leaving)
        co_return;
    m_leaving = true;
    // Both leave buttons are disabled at once, which also prevents clicks on the other button.
    m_back->setEnabled(false);
    m_signOut->setEnabled(false);
    QPointer<EmailConfirmationScreenState> self(this);
    // No later check may carry on to the gate.
    m_authSubscription.cancel();
    try {
        QCoro::Task<void> signingOut = session().signOut();
        co_await signingOut;
    } catch (const std::exception &error) {
        // The local session is gone all the same; the sign-in screen follows.
        writeLogToFileAsync(QStringLiteral("EMAIL CONFIRMATION SIGN-OUT FAILED - ") + errorFullText(error));
    }
    // A state destroyed during sign-out stops here.
    if (!self)
        co_return;
    // Usually the only page (the gate replaced itself with it): then the
    // sign-in screen takes its place.
    if (ui::Navigator *nav = ui::Navigator::of(m_screen); nav && isMounted()) {
        // Pops when a page lies below; otherwise the login route replaces this one.
        if (nav->canPop())
            nav->pop();
        else
            nav->pushReplacementNamed(QStringLiteral("/login"));
    }
    // Emitted even when no navigation happened, for example without a navigator or when unmounted.
    emit leftForSignIn();
}

} // namespace velmora::app
