/*
 * Hosts the signed-in dashboard: a collapsible sidebar, a header, one page at a time, and a drawer
 * overlay that takes the sidebar's place on narrow widths. Page changes go through onTabChanged,
 * which records a back history, and buildPage, which discards the old page and creates the new
 * one. refreshSidebar then pushes the selection, the collapse state and the unread count into the
 * docked sidebar and, when one is open, the drawer. Services reach the screen through signals:
 * global shortcuts, notification clicks that copy text or quick-open a transfer, and back
 * requests. Work that needs a shown window runs once, on the event-loop turn after the first
 * showEvent, and each coroutine checks a QPointer after its awaits.
 */
#include "app/ui/screens/dashboard/dashboard_screen.h"

#include "app/services/global_shortcut_service.h"
#include "app/services/notification_click_service.h"
#include "app/services/share_intent_service.h"
#include "app/services/supabase_service.h"
#include "app/services/transfer_service.h"
#include "app/services/update_service.h"
#include "app/ui/screens/dashboard/dashboard_pages.h"
#include "app/ui/widgets/dashboard_header.h"
#include "app/ui/widgets/dashboard_sidebar.h"
#include "app/ui/widgets/leave_guard.h"
#include "app/ui/widgets/profile_completion_dialog.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/back_requests.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/window/window_manager.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace velmora::app {

using l10n::t;

// This flag is process-wide and never reset. Only the first DashboardScreen ever constructed runs
// the update check, even if it is later replaced by another.
bool updateCheckScheduled = false;

namespace {

// The function-local static is one source shared by every dashboard. An empty source means zero
// unread tickets.
std::function<QCoro::Task<int>()> &unreadSource()
{
    static std::function<QCoro::Task<int>()> source;
    return source;
}

// A null clock means the system clock; clock() makes that choice at each use, so setClock takes
// effect for later waits.
velmora::Clock *&waitClock()
{
    static velmora::Clock *clock = nullptr;
    return clock;
}

velmora::Clock &clock() { return waitClock() ? *waitClock() : velmora::Clock::system(); }

QString failureText(const std::exception &e) { return QStringLiteral("Exception: ") + QString::fromUtf8(e.what()); }

// Does nothing when SnackBars::of finds no snack host for the widget.
void showSnack(QWidget *from, const QString &text, ui::SnackKind kind, int durationMs = 4000)
{
    if (auto *bars = ui::SnackBars::of(from))
        bars->show(ui::SnackBar{text, kind, std::nullopt, durationMs, std::nullopt});
}

// The drawer's scrim: a press beside the drawer closes it.
class DrawerScrim : public QWidget {
public:
    DrawerScrim(std::function<void()> onPress, QWidget *parent) : QWidget(parent), m_onPress(std::move(onPress))
    {
        setObjectName(QStringLiteral("drawerScrim"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 138));
    }
    // The press is accepted, and onPress runs on the next event-loop turn rather than inside this
    // handler.
    void mousePressEvent(QMouseEvent *) override { QTimer::singleShot(0, this, m_onPress); }

private:
    std::function<void()> m_onPress;
};

QCoro::Task<int> noUnreadTickets() { co_return 0; }

} // namespace

// The constructor queries the source at once, so it must be set before a dashboard is built.
void DashboardScreen::setUnreadSupportCountSource(std::function<QCoro::Task<int>()> source) { unreadSource() = std::move(source); }

void DashboardScreen::setClock(velmora::Clock *c) { waitClock() = c; }

DashboardScreen::DashboardScreen(DashboardKey *key, QWidget *parent) : QWidget(parent), m_key(key)
{
    setObjectName(QStringLiteral("dashboardScreen"));
    if (m_key)
        m_key->attach(this);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground);
    ui::Style::setSurfaceRole(this, ui::ColorRole::Surface);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_sidebarBox = new QWidget(this);
    m_sidebarBox->setObjectName(QStringLiteral("sidebarBox"));
    auto *boxLayout = new QVBoxLayout(m_sidebarBox);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    m_sidebar = new DashboardSidebar({}, m_sidebarBox);
    boxLayout->addWidget(m_sidebar);
    // The box starts at kCollapsedWidth, and toggleSidebar animates its fixed width from there.
    m_sidebarBox->setFixedWidth(kCollapsedWidth);
    row->addWidget(m_sidebarBox);

    auto *line = new QWidget(this);
    line->setFixedWidth(1);
    line->setAttribute(Qt::WA_StyledBackground);
    ui::Style::setSurfaceRole(line, ui::ColorRole::OutlineVariant);
    line->setObjectName(QStringLiteral("sidebarLine"));
    row->addWidget(line);

    m_contentColumn = new QWidget(this);
    auto *column = new QVBoxLayout(m_contentColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new DashboardHeader(m_contentColumn);
    connect(m_header, &DashboardHeader::menuRequested, this, &DashboardScreen::openDrawer);
    column->addWidget(m_header);
    m_pageHost = new QWidget(m_contentColumn);
    m_pageHost->setObjectName(QStringLiteral("pageHost"));
    auto *hostLayout = new QVBoxLayout(m_pageHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_pageHost, 1);
    row->addWidget(m_contentColumn, 1);

    m_sidebarAnimation = new QVariantAnimation(this);
    m_sidebarAnimation->setDuration(kSidebarAnimationMs);
    m_sidebarAnimation->setEasingCurve(QEasingCurve::InOutCubic);
    // Each animation step sets the fixed width, so the content column reflows as the sidebar grows
    // or shrinks.
    connect(m_sidebarAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { m_sidebarBox->setFixedWidth(v.toInt()); });

    // Start-up (the first frame's work runs from showEvent).
    if (!updateCheckScheduled) {
        // The process's one update check belongs to the first dashboard.
        updateCheckScheduled = true;
        // The check itself waits for runFirstFrame, once the screen is shown.
        m_runsUpdateCheck = true;
    }
    // The count check is started and not awaited. Its result reaches the sidebar through
    // refreshSidebar when it finishes.
    auto unread = checkUnreadSupportTickets();
    Q_UNUSED(unread);

    auto &shortcuts = GlobalShortcutService::instance();
    auto init = shortcuts.initialize();
    Q_UNUSED(init);
    connect(&shortcuts, &GlobalShortcutService::actionsStream, this, [this](const QString &action) {
        auto run = handleShortcutAction(action);
        Q_UNUSED(run);
    });
    auto &clicks = NotificationClickService::instance();
    connect(&clicks, &NotificationClickService::copyTextStream, this, [this](const QString &text) {
        // Only a visible dashboard copies, so a hidden dashboard lower in the stack neither copies
        // nor shows a snack.
        if (!isVisible())
            return;
        QApplication::clipboard()->setText(text);
        if (auto *bars = ui::SnackBars::of(this)) {
            // hideCurrent runs first, so the two-second copy notice replaces any snack already
            // showing.
            bars->hideCurrent();
            showSnack(this, QStringLiteral("Text copied to clipboard!"), ui::SnackKind::Plain, 2000);
        }
    });
    connect(&clicks, &NotificationClickService::quickOpenStream, this, &DashboardScreen::handleQuickOpen);

    // Back requests: Esc, Alt+Left, the mouse back button.
    new ui::BackRequests(this, [this] { handleBackRequest(); });

    // buildPage creates the page for the initial m_selectedIndex, and updateForm then applies the
    // narrow or wide layout for the current width.
    buildPage();
    updateForm();
}

DashboardScreen::~DashboardScreen() = default;

DashboardSidebar *DashboardScreen::drawer() const { return m_drawerOverlay ? m_drawerSidebar : nullptr; }

// On a narrow width with the box hidden, the width is 0. Otherwise it is the box's present width,
// including mid-animation values.
int DashboardScreen::sidebarWidth() const { return m_sidebarBox->isVisible() || !m_mobile ? m_sidebarBox->width() : 0; }

// ---------------------------------------------------------------- pages

void DashboardScreen::showSelectedPage(int index)
{
    // Only a page change discards the page shown: choosing it again (its
    // sidebar entry, the send hot key, a back request that lands on it)
    // keeps what it holds and redraws the sidebar.
    if (index == m_selectedIndex && m_page) {
        refreshSidebar();
        return;
    }
    // The index is stored before buildPage, which reads it to create the page.
    m_selectedIndex = index;
    buildPage();
}

void DashboardScreen::buildPage()
{
    // The old page is hidden at once but deleted on a later event-loop turn, so a call made from
    // inside that page's own handler does not delete it under itself.
    if (m_page) {
        m_page->hide();
        m_page->deleteLater();
    }
    // An unknown index leaves the host empty, but the sidebar is still refreshed and pageChanged
    // still emitted.
    m_page = createDashboardPage(m_selectedIndex, m_pageHost);
    if (m_page)
        m_pageHost->layout()->addWidget(m_page);
    refreshSidebar();
    emit pageChanged(m_selectedIndex);
}

void DashboardScreen::onTabChanged(int index)
{
    // The page being left is recorded unless it is reselected or the target is the last recorded
    // page, so switching back and forth does not grow the history. From 2 to 5 the history becomes
    // [2]; going from 5 back to 2 leaves it at [2].
    if (index != m_selectedIndex && !(!m_pageHistory.isEmpty() && m_pageHistory.last() == index))
        m_pageHistory.append(m_selectedIndex);
    showSelectedPage(index);
    // Opening the support page fetches the unread count again.
    if (index == kSupportPage) {
        auto unread = checkUnreadSupportTickets();
        Q_UNUSED(unread);
    }
}

bool DashboardScreen::onWillPop()
{
    // Returns true only when no page history is left, so that the route itself pops. Otherwise it
    // steps back one page and keeps the route.
    if (m_pageHistory.isEmpty())
        return true;
    showSelectedPage(m_pageHistory.takeLast());
    return false;
}

void DashboardScreen::handleBackRequest()
{
    if (isDrawerOpen()) {
        closeDrawer();
        return;
    }
    ui::Navigator *nav = ui::Navigator::of(this);
    if (m_pageHistory.isEmpty() && !(nav && nav->canPop()))
        return;   // nowhere to go back to: the page and its text stay
    QPointer<DashboardScreen> self(this);
    // leaveUnlessTextIsTyped decides whether the page may be left. The callback may run later, so
    // it checks self again.
    leaveUnlessTextIsTyped(m_page, [self] {
        if (!self)
            return;
        if (self->onWillPop())
            if (auto *nav = ui::Navigator::of(self))
                nav->pop();
    });
}

// ---------------------------------------------------------------- forms

void DashboardScreen::toggleSidebar()
{
    // Stopping the animation and restarting it from the box's present width lets a toggle made
    // mid-animation turn back from wherever the width is.
    m_sidebarCollapsed = !m_sidebarCollapsed;
    m_sidebarAnimation->stop();
    m_sidebarAnimation->setStartValue(m_sidebarBox->width());
    m_sidebarAnimation->setEndValue(sidebarTargetWidth());
    m_sidebarAnimation->start();
    refreshSidebar();
}

void DashboardScreen::refreshSidebar()
{
    DashboardSidebarArgs args;
    args.selectedIndex = m_selectedIndex;
    args.isCollapsed = m_sidebarCollapsed;
    // The docked sidebar always gets the wide form. The drawer's copy below is switched to the
    // mobile, expanded form.
    args.isMobile = false;
    args.unreadSupportCount = m_unreadSupportCount;
    args.onTabChanged = [this](int i) { onTabChanged(i); };
    args.onToggleCollapse = [this] { toggleSidebar(); };
    args.onLogout = [this] { showLogoutDialog(); };
    m_sidebar->setArgs(args);
    if (m_drawerOverlay) {
        args.isCollapsed = false;
        args.isMobile = true;
        // In the drawer, choosing a page also closes the drawer, and the collapse button closes it
        // instead of collapsing.
        args.onTabChanged = [this](int i) {
            onTabChanged(i);
            closeDrawer();
        };
        args.onToggleCollapse = [this] { closeDrawer(); };
        m_drawerSidebar->setArgs(args);
    }
}

void DashboardScreen::updateForm()
{
    const bool mobile = ui::Breakpoints::isNarrow(width());
    // Nothing changes unless the breakpoint flipped or the box's visibility disagrees with it.
    if (mobile == m_mobile && m_sidebarBox->isVisible() == !mobile)
        return;
    m_mobile = mobile;
    m_sidebarBox->setVisible(!mobile);
    // findChild relies on the "sidebarLine" object name set in the constructor.
    findChild<QWidget *>(QStringLiteral("sidebarLine"))->setVisible(!mobile);
    m_header->setMobile(mobile);
    // Crossing back to the wide layout closes an open drawer.
    if (!mobile)
        closeDrawer();
}

void DashboardScreen::openDrawer()
{
    if (m_drawerOverlay)
        return;
    // The scrim covers the screen and is the drawer sidebar's parent, so deleting the scrim
    // removes both.
    auto *overlay = new DrawerScrim([this] { closeDrawer(); }, this);
    m_drawerOverlay = overlay;
    m_drawerSidebar = new DashboardSidebar({}, overlay);
    m_drawerSidebar->setObjectName(QStringLiteral("drawerSidebar"));
    refreshSidebar();
    placeDrawer();
    overlay->show();
    overlay->raise();
}

void DashboardScreen::closeDrawer()
{
    if (!m_drawerOverlay)
        return;
    // Both pointers are cleared before the scrim is hidden and deleted, so drawer() returns
    // nullptr at once and a second call does nothing.
    QWidget *overlay = m_drawerOverlay;
    m_drawerOverlay = nullptr;
    m_drawerSidebar = nullptr;
    overlay->hide();
    overlay->deleteLater();
}

void DashboardScreen::placeDrawer()
{
    if (!m_drawerOverlay)
        return;
    // The scrim fills the whole screen, and drawerWidth derives the drawer's width from the
    // screen's width.
    m_drawerOverlay->setGeometry(rect());
    m_drawerSidebar->setGeometry(0, 0, DashboardSidebar::drawerWidth(width()), height());
}

void DashboardScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateForm();
    placeDrawer();
}

// ---------------------------------------------------------------- first frame

void DashboardScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show schedules the work. Later shows, such as returning from a pushed page,
    // do not repeat it.
    if (m_firstFrameScheduled)
        return;
    m_firstFrameScheduled = true;
    setFocus();
    // Queued, so that runFirstFrame starts after the show event has been handled.
    QTimer::singleShot(0, this, [this] {
        auto run = runFirstFrame();
        Q_UNUSED(run);
    });
}

void DashboardScreen::checkProfileCompletion()
{
    const auto user = SupabaseService::instance().signedInUser();
    if (!user)
        return;
    const QString first = user->first_name.trimmed();
    // The prompt opens only when the trimmed first name is empty and the dashboard is visible.
    if (first.isEmpty() && isVisible())
        ProfileCompletionDialog::open(this);
}

QCoro::Task<void> DashboardScreen::runFirstFrame()
{
    QPointer<DashboardScreen> self(this);
    if (m_runsUpdateCheck) {
        // The flag is cleared before the check starts, so the check runs at most once; it is not
        // awaited.
        m_runsUpdateCheck = false;
        auto check = UpdateService::instance().checkForUpdates(QPointer<QWidget>(this));
        Q_UNUSED(check);
    }
    checkProfileCompletion();
    auto &share = ShareIntentService::instance();
    share.deferNavigation = false;
    bool launched = false;
    try {
        auto ask = share.wasLaunchedWithShareIntent();
        launched = co_await ask;
        if (!self)
            co_return;
        // A share launch takes over: firstFrameDone is emitted without showing the pending
        // notification.
        if (launched) {
            auto handle = share.handleShareIntent(QPointer<QWidget>(this), QPointer<ui::Navigator>(ui::Navigator::of(this)));
            co_await handle;
            if (self)
                emit self->firstFrameDone();
            co_return;
        }
    } catch (...) {
        if (!self)
            co_return;
    }
    // A notification click that arrived before the dashboard existed.
    NotificationClickService::instance().showPendingNotification(this);
    if (self)
        emit self->firstFrameDone();
}

// ---------------------------------------------------------------- unread count

QCoro::Task<void> DashboardScreen::checkUnreadSupportTickets()
{
    QPointer<DashboardScreen> self(this);
    int count = 0;
    try {
        // Any exception from the source counts as zero unread tickets.
        auto ask = unreadSource() ? unreadSource()() : noUnreadTickets();
        count = co_await ask;
    } catch (...) {
        count = 0;
    }
    if (!self)
        co_return;
    m_unreadSupportCount = count;
    refreshSidebar();
}

// ---------------------------------------------------------------- hot keys

QCoro::Task<void> DashboardScreen::handleShortcutAction(QString action)
{
    QPointer<DashboardScreen> self(this);
    // Only open_send and open_app are handled; any other action returns at once.
    if (action != QLatin1String("open_send") && action != QLatin1String("open_app"))
        co_return;
    try {
        auto &wm = window::WindowManager::instance();
        if (wm.isMinimized()) {
            auto restore = wm.restore();
            co_await restore;
        }
        auto show = wm.show();
        co_await show;
        auto focus = wm.focus();
        co_await focus;
    } catch (...) {
        // Window steps are skipped; the page still changes.
    }
    // open_app only brings the window forward. open_send also selects the send page 100 ms later
    // on the shared clock.
    if (!self || action != QLatin1String("open_send"))
        co_return;
    clock().callAfter(100, this, [this] { onTabChanged(kSendPage); });
}

// ---------------------------------------------------------------- quick-open

bool DashboardScreen::isInRouteStack() const
{
    // With a navigator, being in the stack means having a route entry. Without one, visibility is
    // used instead.
    if (ui::Navigator *nav = ui::Navigator::of(this))
        return nav->routeOf(this) != nullptr;
    return isVisible();
}

bool DashboardScreen::isTopDashboard() const
{
    const ui::Navigator *nav = ui::Navigator::of(this);
    if (!nav)
        return isVisible();
    const ui::RouteEntry *mine = nav->routeOf(this);
    if (!mine)
        return false;
    const auto &stack = nav->stack();
    // Scans from the top of the stack. Meeting this dashboard's own route first means it is the
    // upper one; meeting another route that is, or contains, a DashboardScreen means it is not.
    // With a stack of dashboards A then B, A meets B first and returns false.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (&*it == mine)
            return true;
        const QWidget *page = it->page;
        if (page && (qobject_cast<const DashboardScreen *>(page) || page->findChild<DashboardScreen *>()))
            return false;
    }
    return false;
}

void DashboardScreen::handleQuickOpen(const TransactionView &entry)
{
    // A page pushed over the dashboard (the e-mail change's confirmation,
    // say) does not stop it: the details open over that page, on the
    // history page beneath it. Of two dashboards in the stack (the address
    // change replaces its page with a new one) the upper one opens them:
    // one click, one dialog.
    if (m_handlingQuickOpen || !isInRouteStack() || !isTopDashboard())
        return;
    // The history page is selected first. The dialog follows after 300 ms, one more event-loop
    // turn and a further 150 ms in lookUpQuickOpen.
    if (m_selectedIndex != kHistoryPage)
        onTabChanged(kHistoryPage);
    clock().callAfter(300, this, [this, entry] {
        // After the next frame.
        QTimer::singleShot(0, this, [this, entry] { lookUpQuickOpen(entry); });
    });
}

void DashboardScreen::lookUpQuickOpen(TransactionView entry)
{
    if (m_handlingQuickOpen)
        return;
    // Set here and cleared only when showQuickOpen ends, so clicks that arrive in between are
    // ignored.
    m_handlingQuickOpen = true;
    clock().callAfter(150, this, [this, entry] {
        auto run = showQuickOpen(entry);
        Q_UNUSED(run);
    });
}

QCoro::Task<void> DashboardScreen::showQuickOpen(TransactionView entry)
{
    QPointer<DashboardScreen> self(this);
    TransactionView chosen = entry;
    try {
        // The first 100 transfers are fetched. A row with the same id replaces the copy from the
        // notification, and an empty id skips the search.
        auto fetch = TransferService::fetchTransactionsWithUsage(100, 0);
        const HistoryPage page = co_await fetch;
        if (!self)
            co_return;
        if (!entry.id.isEmpty()) {
            for (const TransactionView &row : page.transactions) {
                if (row.id == entry.id) {
                    chosen = row;
                    break;
                }
            }
        }
    } catch (...) {
        // A failed fetch still shows the entry the notification carried.
        if (!self)
            co_return;
    }
    try {
        dialogs::ModalDialog *dialog = showTransactionDetails(this, chosen);
        if (dialog) {
            auto closed = dialog->result();
            // Awaiting the result keeps m_handlingQuickOpen set until the dialog closes.
            co_await closed;
        }
    } catch (...) {
    }
    if (self)
        self->m_handlingQuickOpen = false;
}

// ---------------------------------------------------------------- sign-out

void DashboardScreen::showLogoutDialog()
{
    QPointer<DashboardScreen> self(this);
    askQuestion(this,
        Question{t("sidebar.logout"), t("sidebar.logoutConfirm"), t("settings.cancel"), t("sidebar.logout"),
                 QStringLiteral("logoutDialog"), QStringLiteral("logoutCancel"), QStringLiteral("logoutConfirm"),
                 true},
        [self] {
            if (self) {
                auto run = self->handleLogout();
                Q_UNUSED(run);
            }
        });
}

QCoro::Task<void> DashboardScreen::handleLogout()
{
    QPointer<DashboardScreen> self(this);
    auto *progress = new QWidget;
    progress->setObjectName(QStringLiteral("logoutProgress"));
    auto *l = new QVBoxLayout(progress);
    l->setContentsMargins(32, 32, 32, 32);
    l->addWidget(new ui::ProgressIndicator(36, 3.5, progress), 0, Qt::AlignCenter);
    // The barrier cannot dismiss this dialog, so it stays up until sign-out ends either way.
    QPointer<dialogs::ModalDialog> dialog = dialogs::ModalDialog::open(this, progress, {.barrierDismissible = false});
    try {
        auto signOut = SupabaseService::instance().signOut();
        co_await signOut;
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        if (dialog)
            dialog->close();
        // On failure the progress dialog is closed, and the snack shows the error text prefixed
        // with "Exception: ".
        showSnack(this, t("sidebar.logoutFailed", {failureText(e)}), ui::SnackKind::Failure);
        co_return;
    }
    if (!self)
        co_return;
    if (dialog)
        dialog->close();
    // The window is captured before the route replacement takes this screen off the stack, and the
    // success snack is shown from that window.
    QWidget *host = window();
    if (auto *nav = ui::Navigator::of(this))
        nav->pushReplacementNamed(QStringLiteral("/auth"));
    showSnack(host, t("sidebar.logoutSuccess"), ui::SnackKind::Success);
}

} // namespace velmora::app
