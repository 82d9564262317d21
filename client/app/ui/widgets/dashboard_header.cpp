#include "app/ui/widgets/dashboard_header.h"

#include "app/services/supabase_service.h"
#include "app/shell/desktop_links.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/widgets/rebuild.h"
#include "platform/core/bidi_text.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using ui::ColorRole;
using ui::Style;
using ui::themeColor;

QToolButton *DashboardHeader::toolButton(const QString &icon, const QString &tooltip, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setIcon(materialIcon(icon, themeColor(ColorRole::OnSurface)));
    b->setIconSize(QSize(24, 24));
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// ---------------------------------------------------------------- header

DashboardHeader::DashboardHeader(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dashboardHeader"));
    setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(this, ColorRole::Surface);
    m_mobile = ui::BreakpointScope::isNarrow(this);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 24, 1);
    row->setSpacing(12);
    m_menu = toolButton(QStringLiteral("menu"), QString(), this);
    m_menu->setObjectName(QStringLiteral("headerMenuButton"));
    connect(m_menu, &QToolButton::clicked, this, &DashboardHeader::menuRequested);
    row->addWidget(m_menu);
    row->addStretch(1);

    m_guide = new QToolButton(this);
    m_guide->setObjectName(QStringLiteral("howToUseButton"));
    m_guide->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_guide->setAutoRaise(true);
    m_guide->setCursor(Qt::PointingHandCursor);
    connect(m_guide, &QToolButton::clicked, this, &DashboardHeader::showHowToUseDialog);
    row->addWidget(m_guide);

    m_bell = new NotificationBell(this);
    connect(m_bell, &NotificationBell::clicked, this, &DashboardHeader::showNotificationsDialog);
    row->addWidget(m_bell);

    m_avatar = new QLabel(this);
    m_avatar->setObjectName(QStringLiteral("userAvatar"));
    m_avatar->setTextFormat(Qt::PlainText);
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setFixedSize(36, 36);
    row->addWidget(m_avatar);
    m_name = new ui::ElidedLabel(QString(), ui::TextRole::LabelLarge, this);
    m_name->setObjectName(QStringLiteral("userName"));
    m_name->setMaximumWidth(220);
    row->addWidget(m_name);

    // A saved profile (the completion dialog writes the names into the
    // user's metadata) shows at once, not after the next start.
    try {
        m_userSubscription = SupabaseService::instance().listenSessionState(this, [this](const SessionState &state) {
            if (!state.hasSession() || state.event != SessionEvent::userUpdated)
                return;
            loadUserData();
            rebuild();
        });
    } catch (...) {
        // No session service: the names stay as read above.
    }
    connect(&SupabaseService::instance(), &SupabaseService::profileSaved, this, [this] {
        loadUserData();
        rebuild();
    });
    // After the bar's parts exist: a saved profile already in the shared
    // cache is applied at once.
    loadUserData();
    ui::followLook(this, [this] { rebuild(); });
    startFeed();
}

void DashboardHeader::setMobile(bool mobile)
{
    m_mobile = mobile;
    rebuild();
}

void DashboardHeader::rebuild()
{
    setFixedHeight(m_mobile ? 64 : 80);
    m_menu->setVisible(m_mobile);
    m_menu->setIcon(materialIcon(QStringLiteral("menu"), themeColor(ColorRole::OnSurface)));
    m_guide->setIcon(materialIcon(QStringLiteral("help_outline"), themeColor(ColorRole::OnSurface)));
    m_guide->setText(t("how_to_use.btn"));
    // Fixed English tool tips, set here so that a change of language (whose
    // relabelling takes a text that equals a translation for one) leaves
    // them as they are.
    m_menu->setToolTip(QStringLiteral("Open menu"));
    m_guide->setToolTip(QStringLiteral("How to use Velmora"));
    m_guide->setToolButtonStyle(m_mobile ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    m_bell->setCount(m_unreadCount);
    m_avatar->setText(m_userInitials);
    m_avatar->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 18px; font-weight: 600; }")
                                .arg(Style::cssColor(themeColor(ColorRole::Primary)), Style::cssColor(themeColor(ColorRole::OnPrimary))));
    m_name->setText(m_userName);
    m_name->setVisible(!m_mobile);
    update();
}

void DashboardHeader::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), themeColor(ColorRole::OutlineVariant));
}

QString DashboardHeader::displayName(const QString &first, const QString &last, const QString &email)
{
    QString name;
    if (!first.isEmpty())
        name = first;
    if (!last.isEmpty())
        name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + last;
    // The names as typed, wherever that was: one line, in their own order.
    name = bidi::withoutControls(name).trimmed();
    if (name.isEmpty()) {
        const int at = email.indexOf(QLatin1Char('@'));
        name = at >= 0 ? email.left(at) : email;
    }
    return name;
}

void DashboardHeader::loadUserData()
{
    try {
        const auto user = SupabaseService::instance().signedInUser();
        if (!user)
            return;
        // The names the session holds, for the first frame ...
        const QString name = displayName(user->first_name, user->last_name, user->email);
        m_userName = name;
        m_userInitials = generateInitials(name);
    } catch (...) {
        return;
    }
    // ... then the profile as saved: the session's copy of the names is the
    // one of its sign-in, and a change made on another computer or through
    // the settings page reaches only the saved profile.
    loadSavedProfile();
}

QCoro::Task<void> DashboardHeader::loadSavedProfile()
{
    QPointer<DashboardHeader> self(this);
    const quint64 read = ++m_profileRead;
    std::optional<AccountSummary> summary;
    try {
        QCoro::Task<std::optional<AccountSummary>> reading = SupabaseService::getSharedSudData();
        summary = co_await std::move(reading);
    } catch (...) {
        co_return;   // the names stay as the session holds them
    }
    // Only the latest read: an older one may carry the names from before a save.
    if (!self || read != m_profileRead || !summary || !summary->well_formed)
        co_return;
    if (summary->first_name.trimmed().isEmpty() && summary->last_name.trimmed().isEmpty())
        co_return;   // no names saved there (yet): the session's stand
    const QString name = displayName(summary->first_name, summary->last_name, summary->email);
    if (name == m_userName)
        co_return;
    m_userName = name;
    m_userInitials = generateInitials(name);
    rebuild();
}

QString DashboardHeader::generateInitials(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("U");
    const QStringList words = name.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2)
        return name.left(1).toUpper();
    return (words[0].left(1) + words[1].left(1)).toUpper();
}

} // namespace velmora::app
