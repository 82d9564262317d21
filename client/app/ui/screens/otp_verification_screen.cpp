/*
 * Hosts the code entry widget on a full page with the product logo and a back button, and decides
 * where the page goes next. The entry's success callback replaces the page with `m_route`. On
 * registration pages, a poll that finds the address confirmed elsewhere does the same. Leaving for
 * the sign-in signs out any held session and clears the navigation stack before showing "/login".
 * `m_leaving` is set once by that path and then stops both the poll and further back requests.
 */
#include "app/ui/screens/otp_verification_screen.h"

#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"
#include "app/services/supabase_service.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/ui/widgets/leave_guard.h"
#include "platform/l10n/localization.h"
#include "platform/ui/back_requests.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

OTPVerificationScreen::OTPVerificationScreen(QString email, OTPType type, QString title, QString subtitle,
                                             QString description, QString route,
                                             OTPVerificationWidget::Options options, QWidget *parent)
    : QWidget(parent), m_route(std::move(route)), m_clock(options.clock ? *options.clock : velmora::Clock::system()),
      m_session(options.session ? *options.session : SupabaseService::instance())
{
    ui::Style::setSurfaceRole(this, ui::ColorRole::PageBackground);
    QWidget *column = ui::fillWithScrollingPage(this, {kMaxWidth, QMargins(24, 32, 24, 32)}).column;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    // The product's round icon, as on the sign-in page (the bare symbol
    // when the icon is missing).
    const QPixmap icon = BrandLogo::roundAppIcon(72);
    QWidget *logo = nullptr;
    if (icon.isNull()) {
        logo = new BrandLogo(72, std::nullopt, column);
    } else {
        auto *label = new QLabel(column);
        label->setPixmap(icon);
        label->setFixedSize(72, 72);
        logo = label;
    }
    logo->setObjectName(QStringLiteral("otpLogo"));
    col->addWidget(logo, 0, Qt::AlignHCenter);
    col->addSpacing(24);

    QPointer<OTPVerificationScreen> self(this);
    m_entry = new OTPVerificationWidget(
        std::move(email), type, std::move(title), std::move(subtitle), std::move(description),
        [self](const QString &) {
            if (!self)
                return;
            if (ui::Navigator *nav = ui::Navigator::of(self))
                nav->pushReplacementNamed(self->m_route);
        },
        options, column);
    col->addWidget(m_entry);

    col->addSpacing(12);
    m_back = new QPushButton(l10n::t("auth.verify.backToSignIn"), column);
    m_back->setObjectName(QStringLiteral("otpBackToSignIn"));
    ui::Style::setButtonVariant(m_back, ui::ButtonVariant::Text);
    col->addWidget(m_back, 0, Qt::AlignHCenter);
    connect(m_back, &QPushButton::clicked, this, [this] { backToSignIn(); });
    // Back keys and mouse back requests take the same path as the button, so every way out asks
    // and signs out alike.
    new ui::BackRequests(this, [this] { backToSignIn(); });
    setFocusPolicy(Qt::StrongFocus);
    // The address may be confirmed elsewhere meanwhile (the sign-up mail's
    // link, the code typed on another computer): watched while shown.
    if (type == OTPType::registration) {
        // Only registration pages poll, so `m_poll` stays null for other types.
        m_poll = new ui::PollWhileShown(this, m_clock, [this] { checkConfirmedElsewhere(); });
        m_poll->start();
    }
}

QCoro::Task<void> OTPVerificationScreen::checkConfirmedElsewhere()
{
    // Each poll first stops itself once the page is leaving or the entry already shows success.
    if (m_leaving || m_entry->state().showSuccess()) {
        m_poll->stop();
        co_return;
    }
    // `m_checking` keeps a slow request from overlapping the next poll.
    if (m_checking)
        co_return;
    m_checking = true;
    QPointer<OTPVerificationScreen> self(this);
    bool confirmed = false;
    try {
        // Without a signed-in user there is nothing to ask, and the check counts as not confirmed.
        if (m_session.signedInUser()) {
            // The held session keeps the user as it was at sign-in; only the
            // user read anew shows a confirmation made since.
            QCoro::Task<SessionUser> reading = m_session.fetchCurrentUser();
            const SessionUser fresh = co_await std::move(reading);
            confirmed = fresh.email_confirmed_at.has_value();
        }
    } catch (...) {
        // A failed request counts as not confirmed; the next poll tries again.
        confirmed = false;
    }
    if (!self)
        co_return;
    m_checking = false;
    // Checked again after the await, since a leave or a success may have happened while the
    // request ran.
    if (m_leaving || m_entry->state().showSuccess()) {
        m_poll->stop();
        co_return;
    }
    emit confirmationChecked(confirmed);
    if (!confirmed)
        co_return;
    m_poll->stop();
    // The same destination as an accepted code.
    if (ui::Navigator *nav = ui::Navigator::of(this))
        nav->pushReplacementNamed(m_route);
}

OTPVerificationScreen *OTPVerificationScreen::forRegistration(const QString &email, OTPVerificationWidget::Options options)
{
    return new OTPVerificationScreen(email, OTPType::registration, l10n::t("auth.verify.title"), l10n::t("auth.verify.subtitle"),
                                     l10n::t("auth.verify.description"), QStringLiteral("/auth"), options);
}

void OTPVerificationScreen::backToSignIn()
{
    if (m_leaving)
        return;
    QPointer<OTPVerificationScreen> self(this);
    // The leave runs only once the user agrees, or at once when no digits are typed. The guarded
    // pointer covers the page being gone by then.
    leaveUnlessTextIsTyped(this, [self] {
        if (self) {
            // The task is started but not awaited; its handle is discarded.
            auto leaving = self->leaveForSignIn();
            Q_UNUSED(leaving);
        }
    });
}

QCoro::Task<void> OTPVerificationScreen::leaveForSignIn()
{
    if (m_leaving)
        co_return;
    m_leaving = true;
    if (m_poll)
        m_poll->stop();
    // Disabled before the sign-out, so the button cannot be pressed during the wait.
    m_back->setEnabled(false);
    QPointer<OTPVerificationScreen> self(this);
    // The sign-up opened a session for the unconfirmed address; going back
    // to the sign-in ends it (the gate would only lead here again).
    try {
        auto &session = SupabaseService::instance();
        if (session.signedInUser()) {
            QCoro::Task<void> signingOut = session.signOut();
            co_await std::move(signingOut);
        }
    } catch (...) {
        // The local session is gone all the same.
    }
    if (!self)
        co_return;
    if (ui::Navigator *nav = ui::Navigator::of(this)) {
        // A predicate that never matches pops pages as far as the navigator allows; the
        // replacement then puts "/login" in place.
        nav->popUntil([](const ui::RouteEntry &) { return false; });
        nav->pushReplacementNamed(QStringLiteral("/login"));
    }
    emit leftForSignIn();
}

} // namespace velmora::app
