/*
 * Builds the dashboard's side navigation panel: tappable page entries, a desktop-app download
 * button, theme and language controls, bug-report and logout buttons, and a version line.
 * DashboardSidebar keeps its settings in m_args and rebuilds its whole content widget from them
 * whenever the args, the theme provider's state or the look change; each rebuild replaces the
 * previous content. SidebarNavItem paints one entry itself and reports a tap by passing its index
 * to a callback. The callbacks in the args (tab change, collapse toggle, logout) run only when
 * they are set, and the collapsed layout is used only when the sidebar is not mobile.
 */
#include "app/ui/widgets/dashboard_sidebar.h"

#include "app/providers/theme_provider.h"
#include "app/shell/desktop_links.h"
#include "app/ui/screens/dashboard/dashboard_pages.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/l10n/localization.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using ui::ColorRole;
using ui::Style;
using ui::darkTheme;
using ui::themeColor;
using ui::withAlpha;

namespace {

// Function-local static shared by every sidebar; it stays empty until setVersionSource is called,
// and while it is empty versionText falls back to the application version.
std::function<QString()> &versionSource()
{
    static std::function<QString()> source;
    return source;
}

// One navigation entry: the page index handed to onTabChanged, the icon name passed to the icon
// painter, and the translated label.
struct NavEntry {
    int index;
    const char *icon;
    QString label;
};

// The indexes skip 3, so no entry ever reports 3; index 4 is the support entry that rebuild marks
// with the unread dot. Labels are translated on each call, so a rebuild after a locale change
// picks up the new text.
QList<NavEntry> navEntries()
{
    return {{0, "receipt", t("sidebar.transactions")},
            {1, "devices", t("sidebar.myDevices")},
            {2, "send", t("sidebar.send")},
            {4, "support_agent", t("sidebar.support")},
            {5, "settings", t("sidebar.settings")}};
}

// Outlined push button with a 20px icon tinted in the given colour; the expanded theme, language,
// bug and logout buttons use it.
QPushButton *outlinedButton(const QString &icon, const QString &label, const QColor &color, QWidget *parent)
{
    auto *b = new QPushButton(materialIcon(icon, color), label, parent);
    Style::setButtonVariant(b, ui::ButtonVariant::Outlined);
    b->setIconSize(QSize(20, 20));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Square 40x40 auto-raised tool button whose tooltip carries the text, since no label is shown;
// the collapsed controls and the head toggles use it.
QToolButton *iconButton(const QString &icon, const QString &tooltip, const QColor &color, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setIcon(materialIcon(icon, color));
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedSize(40, 40);
    return b;
}

} // namespace

// ---------------------------------------------------------------- entry

SidebarNavItem::SidebarNavItem(int index, QString icon, QString label, bool selected, bool collapsed, bool showUnreadDot,
                               std::function<void(int)> onTap, QWidget *parent)
    : QWidget(parent), m_index(index), m_icon(std::move(icon)), m_label(std::move(label)), m_selected(selected),
      m_collapsed(collapsed), m_dot(showUnreadDot), m_onTap(std::move(onTap))
{
    // The height is fixed at 48 while the width expands to fill the column; the accessible name
    // carries the label, because the label is painted rather than held by a child widget and is
    // not drawn at all when collapsed.
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_label);
    setFixedHeight(48);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SidebarNavItem::sizeHint() const
{
    // Collapsed items are square. Expanded width covers the layout in paintEvent (16 + 24 + 14 px
    // before the text and 8 after it) plus a little slack, so a 100px label gives a 172px hint.
    if (m_collapsed)
        return {48, 48};
    return {fontMetrics().horizontalAdvance(m_label) + 72, 48};
}

void SidebarNavItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = themeColor(ColorRole::Primary);
    const QColor onSurface = themeColor(ColorRole::OnSurface);
    // Collapsed items are inset 8px on each side so the highlight hugs the icon; the 2px top and
    // bottom inset leaves a 44px box inside the 48px row.
    const QRectF box = QRectF(rect()).adjusted(m_collapsed ? 8 : 0, 2, m_collapsed ? -8 : 0, -2);
    if (m_selected) {
        QPainterPath path;
        path.addRoundedRect(box, 12, 12);
        // The selection tint is stronger in the dark theme: 20% alpha of the primary colour
        // against 10% in the light theme.
        p.fillPath(path, withAlpha(primary, darkTheme() ? 0.2 : 0.1));
    }
    const QColor iconColor = m_selected ? primary : withAlpha(onSurface, darkTheme() ? 0.6 : 0.7);
    const QColor textColor = m_selected ? primary : withAlpha(onSurface, darkTheme() ? 0.7 : 0.8);
    const qreal iconSide = 24;
    // Collapsed items centre the 24px icon in the box; expanded items place it 16px from the left
    // edge, vertically centred.
    const QRectF iconBox = m_collapsed ? QRectF(box.center().x() - iconSide / 2, box.center().y() - iconSide / 2, iconSide, iconSide)
                                       : QRectF(box.left() + 16, box.center().y() - iconSide / 2, iconSide, iconSide);
    paintMaterialIcon(p, iconBox, m_icon, iconColor);
    if (m_dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(themeColor(ColorRole::Error));
        // The unread dot is an 8px circle overlapping the icon's top-right corner, starting 5px in
        // from its right edge and 2px above it.
        p.drawEllipse(QRectF(iconBox.right() - 5, iconBox.top() - 2, 8, 8));
    }
    if (!m_collapsed) {
        QFont f = font();
        f.setPixelSize(15);
        f.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
        p.setFont(f);
        p.setPen(textColor);
        // The text starts 14px after the icon and ends 8px before the box's right edge (22 = 14 +
        // 8), and it is elided with a trailing ellipsis when it does not fit.
        const QRectF textBox(iconBox.right() + 14, box.top(), box.right() - iconBox.right() - 22, box.height());
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, QFontMetrics(f).elidedText(m_label, Qt::ElideRight, int(textBox.width())));
    }
}

void SidebarNavItem::mouseReleaseEvent(QMouseEvent *event)
{
    // Fires only for a left-button release inside the item, so pressing and then dragging off
    // cancels the tap; with no callback nothing happens.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap)
        m_onTap(m_index);
}

// ---------------------------------------------------------------- sidebar

DashboardSidebar::DashboardSidebar(DashboardSidebarArgs args, QWidget *parent) : QWidget(parent), m_args(std::move(args))
{
    setObjectName(QStringLiteral("dashboardSidebar"));
    // Without WA_StyledBackground a plain QWidget would not paint the surface background set by
    // the style.
    setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(this, ColorRole::Surface);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Colours from themeColor are baked into icons, paths and style sheets at build time, so theme
    // and look changes rebuild all content rather than repainting it.
    connect(&themeProviderProvider(), &ThemeProvider::stateChanged, this, &DashboardSidebar::rebuild);
    ui::followLook(this, [this] { rebuild(); });
}

void DashboardSidebar::setArgs(DashboardSidebarArgs args)
{
    // Any change to the args rebuilds the whole content, not only the parts that changed.
    m_args = std::move(args);
    rebuild();
}

// Static, so it replaces the source for every sidebar; the new text appears at each sidebar's next
// rebuild, because buildFoot reads it.
void DashboardSidebar::setVersionSource(std::function<QString()> source) { versionSource() = std::move(source); }

QString DashboardSidebar::versionText()
{
    // An empty std::function counts as no source.
    if (versionSource())
        return versionSource()();
    return QCoreApplication::applicationVersion();
}

// Locale codes paired with display names, in menu order; buildControlsRow compares the codes with
// the current locale to place the check mark.
const QList<QPair<QString, QString>> &DashboardSidebar::languages()
{
    static const QList<QPair<QString, QString>> list = {
        {"en", "English"},
        {"ar", QString::fromUtf8("العربية (Arabic)")},
        {"fr", QString::fromUtf8("Français (French)")},
        {"es", QString::fromUtf8("Español (Spanish)")},
        {"de", "Deutsch (German)"},
        {"tr", QString::fromUtf8("Türkçe (Turkish)")},
        {"pt", QString::fromUtf8("Português (Portuguese)")},
        {"it", "Italiano (Italian)"},
        {"zh", QString::fromUtf8("中文 (Chinese)")},
        {"ja", QString::fromUtf8("日本語 (Japanese)")},
        {"ko", QString::fromUtf8("한국어 (Korean)")},
        {"hi", QString::fromUtf8("हिन्दी (Hindi)")},
        {"ru", QString::fromUtf8("Русский (Russian)")},
        {"nl", "Nederlands (Dutch)"},
        {"pl", "Polski (Polish)"},
        {"sv", "Svenska (Swedish)"},
        {"th", QString::fromUtf8("ไทย (Thai)")},
        {"vi", QString::fromUtf8("Tiếng Việt (Vietnamese)")},
        {"id", "Bahasa Indonesia (Indonesian)"},
        {"uk", QString::fromUtf8("Українська (Ukrainian)")},
    };
    return list;
}

QString DashboardSidebar::themeModeLabelKey(int mode)
{
    // The int is cast to ThemeMode; System and any value other than Light or Dark fall through to
    // the system-theme key.
    switch (ThemeMode(mode)) {
    case ThemeMode::Light: return QStringLiteral("sidebar.lightMode");
    case ThemeMode::Dark: return QStringLiteral("sidebar.darkMode");
    case ThemeMode::System: break;
    }
    return QStringLiteral("sidebar.systemTheme");
}

QString DashboardSidebar::themeModeIcon(int mode)
{
    switch (ThemeMode(mode)) {
    case ThemeMode::Light: return QStringLiteral("light_mode");
    case ThemeMode::Dark: return QStringLiteral("dark_mode");
    case ThemeMode::System: break;
    }
    return QStringLiteral("brightness_auto");
}

// 85% of the screen width, clamped to 280..320: 360 gives 306, 300 gives 255 and is raised to 280,
// and 1000 gives 850 and is cut to 320.
int DashboardSidebar::drawerWidth(int screenWidth) { return qBound(280, int(screenWidth * 0.85), 320); }

// The anchor is a QPointer, so if the widget is destroyed while the open is awaited it reads as
// null and no snack bar is shown.
QCoro::Task<void> DashboardSidebar::launchURL(QPointer<QWidget> anchor)
{
    const QUrl page = downloadPageUrl();
    try {
        // Checked as attachments are: a system without a program for web
        // pages takes the address and opens nothing.
        auto opening = openUrlChecked(page);
        co_await std::move(opening);
    } catch (const std::exception &e) {
        qDebug().noquote() << "Error launching URL: " + QString::fromUtf8(e.what());
        // A failure is always logged; a snack bar appears only if the anchor is still alive and a
        // SnackBars host is found for it.
        if (ui::SnackBars *bars = anchor ? ui::SnackBars::of(anchor) : nullptr)
            bars->show(ui::SnackBar{t("sidebar.downloadPageFailed", {page.toString()}), ui::SnackKind::Failure});
    }
}

// findChildren searches recursively, so it reaches the items inside the scroll list; old content
// already unparented by rebuild is not included.
QList<SidebarNavItem *> DashboardSidebar::navItems() const { return findChildren<SidebarNavItem *>(); }

void DashboardSidebar::rebuild()
{
    if (m_content) {
        // The tapped entry may be inside the old content.
        m_content->hide();
        // Unparenting takes the old content out of the layout and out of child lookups at once,
        // while deleteLater keeps the object alive until control returns to the event loop.
        m_content->setParent(nullptr);
        m_content->deleteLater();
    }
    // Mobile drawers never collapse, whatever isCollapsed says.
    const bool collapsed = m_args.isCollapsed && !m_args.isMobile;
    m_content = new QWidget(this);
    // The outer layout was created in the constructor; each rebuild adds exactly one content
    // widget to it.
    layout()->addWidget(m_content);
    auto *column = new QVBoxLayout(m_content);
    // Collapsed margins shrink from 16 to 8px horizontally to fit the narrow column.
    column->setContentsMargins(collapsed ? 8 : 16, 16, collapsed ? 8 : 16, 12);
    column->setSpacing(8);

    column->addWidget(buildHead());
    column->addSpacing(12);

    // The entries and the download button scroll when the window is short.
    auto *scroll = new QScrollArea(m_content);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("sidebarList"));
    auto *entries = new QVBoxLayout(list);
    entries->setContentsMargins(0, 0, 0, 0);
    entries->setSpacing(4);
    for (const NavEntry &e : navEntries()) {
        // An entry is selected when its index equals selectedIndex, so a value such as 3
        // highlights nothing; only the support entry gets the dot, and only when the unread count
        // is positive. Every item receives its own copy of onTabChanged.
        auto *item = new SidebarNavItem(e.index, QString::fromLatin1(e.icon), e.label, e.index == m_args.selectedIndex, collapsed,
                                        e.index == 4 && m_args.unreadSupportCount > 0, m_args.onTabChanged, list);
        // Names run nav_0 to nav_5 (without nav_3), so an entry can be found by its page index.
        item->setObjectName(QStringLiteral("nav_%1").arg(e.index));
        entries->addWidget(item);
    }
    entries->addSpacing(16);
    entries->addWidget(buildDownloadButton(collapsed));
    // The stretch keeps the entries at the top when the list is shorter than the viewport.
    entries->addStretch(1);
    scroll->setWidget(list);
    // The list stands on the sidebar's own surface.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    column->addWidget(scroll, 1);

    column->addWidget(buildControlsRow(collapsed));
    column->addWidget(buildFoot(collapsed));
}

QWidget *DashboardSidebar::buildHead()
{
    auto *head = new QWidget(m_content);
    auto *row = new QHBoxLayout(head);
    row->setContentsMargins(0, 0, 0, 0);
    const QColor onSurface = themeColor(ColorRole::OnSurface);
    // Mobile or expanded shows the logo, title and a toggle (close on mobile, collapse otherwise);
    // collapsed shows only a centred expand toggle. Every toggle calls onToggleCollapse when it is
    // set.
    if (m_args.isMobile || !m_args.isCollapsed) {
        row->addWidget(new BrandLogo(32, std::nullopt, head));
        auto *title = new ui::PlainLabel(QStringLiteral("Velmora"), ui::TextRole::TitleLarge, head);
        Style::setTextWeight(title, QFont::Bold);
        row->addWidget(title, 1);
        QToolButton *toggle = m_args.isMobile ? iconButton(QStringLiteral("close"), t("sidebar.closeSidebar"), onSurface, head)
                                              : iconButton(QStringLiteral("menu_open"), t("sidebar.collapse"), onSurface, head);
        toggle->setObjectName(QStringLiteral("collapseButton"));
        connect(toggle, &QToolButton::clicked, this, [this] {
            if (m_args.onToggleCollapse)
                m_args.onToggleCollapse();
        });
        row->addWidget(toggle);
    } else {
        auto *toggle = iconButton(QStringLiteral("menu"), t("sidebar.expand"), onSurface, head);
        toggle->setObjectName(QStringLiteral("collapseButton"));
        connect(toggle, &QToolButton::clicked, this, [this] {
            if (m_args.onToggleCollapse)
                m_args.onToggleCollapse();
        });
        row->addWidget(toggle, 0, Qt::AlignHCenter);
    }
    return head;
}

QWidget *DashboardSidebar::buildDownloadButton(bool collapsed)
{
    // Apple hosts get the Mac label and icon; every other host gets the Windows one.
    const bool apple = isAppleOs(hostOsKind());
    const QString label = apple ? t("client_custom.sidebar.get_mac_app") : t("client_custom.sidebar.get_desktop_app");
    const QString icon = apple ? QStringLiteral("desktop_mac") : QStringLiteral("desktop_windows");
    QAbstractButton *button;
    if (collapsed) {
        // The collapsed form is icon-only, so the label becomes its tooltip.
        button = iconButton(icon, label, themeColor(ColorRole::Primary), m_content);
    } else {
        const QString emoji = apple ? QString::fromUtf8("🖥️") : QString::fromUtf8("💻");
        auto *b = new QPushButton(emoji + QStringLiteral("  ") + label, m_content);
        Style::setButtonVariant(b, ui::ButtonVariant::Outlined);
        Style::setTextWeight(b, QFont::Bold);
        // Left alignment with padding makes the emoji and label read like the list entries above.
        b->setStyleSheet(QStringLiteral("text-align: left; padding-left: 16px;"));
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumHeight(44);
        button = b;
    }
    button->setObjectName(QStringLiteral("downloadButton"));
    connect(button, &QAbstractButton::clicked, this, [this] {
        // The click does not wait for the page to open; failures are reported inside launchURL
        // itself.
        auto opening = launchURL(this);
        Q_UNUSED(opening);
    });
    auto *holder = new QWidget(m_content);
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    // The expanded button stretches to the full width, while the collapsed icon keeps its own size
    // and stays centred.
    row->addWidget(button, collapsed ? 0 : 1, collapsed ? Qt::AlignHCenter : Qt::Alignment());
    return holder;
}

QWidget *DashboardSidebar::buildControlsRow(bool collapsed)
{
    auto *box = new QWidget(m_content);
    // Collapsed stacks the two controls vertically to fit the narrow column; expanded places them
    // side by side with equal stretch.
    QBoxLayout *layout = collapsed ? static_cast<QBoxLayout *>(new QVBoxLayout(box)) : new QHBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(8);
    // The theme mode is read once per build; stateChanged triggers a rebuild, which keeps the icon
    // current.
    const int mode = int(themeProviderProvider().state());
    const QColor onSurface = themeColor(ColorRole::OnSurface);

    QAbstractButton *theme;
    if (collapsed)
        theme = iconButton(themeModeIcon(mode), l10n::Localization::instance().translate(themeModeLabelKey(mode)), onSurface, box);
    else
        theme = outlinedButton(themeModeIcon(mode), t("sidebar.theme"), onSurface, box);
    theme->setObjectName(QStringLiteral("themeButton"));
    // The icon name is exposed as a dynamic property because the painted icon cannot be read back
    // from the button.
    theme->setProperty("themeModeIcon", themeModeIcon(mode));
    connect(theme, &QAbstractButton::clicked, this, [] {
        // The toggle's result is discarded; the new state reaches the sidebar through stateChanged
        // and the rebuild it triggers.
        auto toggle = themeProviderProvider().toggleTheme();
        Q_UNUSED(toggle);
    });

    const QString current = l10n::Localization::instance().locale();
    auto *menu = new QMenu(box);
    menu->setObjectName(QStringLiteral("languageMenu"));
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 36px; padding: 6px 28px 6px 16px; }"));
    for (const auto &[code, name] : languages()) {
        QAction *action = menu->addAction(name);
        action->setData(code);
        action->setCheckable(true);
        // The current locale gets the check mark; a locale missing from the list leaves every item
        // unchecked.
        action->setChecked(code == current);
        // The init-capture copies the code into the lambda, so the lambda does not refer to the
        // loop's element.
        connect(action, &QAction::triggered, this, [code = code] { l10n::Localization::instance().setLocale(code); });
    }
    QAbstractButton *lang;
    if (collapsed) {
        auto *button = new QToolButton(box);
        button->setPopupMode(QToolButton::InstantPopup);
        // Shows the current locale code upper-cased, so "en" becomes "EN".
        button->setText(current.toUpper());
        button->setAutoRaise(true);
        QFont f = button->font();
        f.setBold(true);
        button->setFont(f);
        button->setFixedSize(40, 40);
        // With InstantPopup a click opens the menu directly; the button has no action of its own.
        button->setMenu(menu);
        lang = button;
    } else {
        // The same outlined form as the theme button beside it.
        QPushButton *button = outlinedButton(QStringLiteral("language"), current.toUpper(), onSurface, box);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setMenu(menu);
        lang = button;
    }
    lang->setObjectName(QStringLiteral("languageButton"));
    lang->setToolTip(t("sidebar.changeLanguage"));
    lang->setCursor(Qt::PointingHandCursor);

    if (collapsed) {
        layout->addWidget(theme, 0, Qt::AlignHCenter);
        layout->addWidget(lang, 0, Qt::AlignHCenter);
    } else {
        theme->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        layout->addWidget(theme, 1);
        layout->addWidget(lang, 1);
    }
    return box;
}

QWidget *DashboardSidebar::buildFoot(bool collapsed)
{
    auto *foot = new QWidget(m_content);
    auto *column = new QVBoxLayout(foot);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    const QColor red = themeColor(ColorRole::Error);
    QAbstractButton *bug;
    QAbstractButton *logout;
    if (collapsed) {
        bug = iconButton(QStringLiteral("bug_report"), t("sidebar.reportBug"), themeColor(ColorRole::OnSurface), foot);
        logout = iconButton(QStringLiteral("logout"), t("sidebar.logout"), red, foot);
        // A 20px radius on the 40px button makes the red border a circle.
        logout->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 20px; }").arg(Style::cssColor(red)));
        column->addWidget(bug, 0, Qt::AlignHCenter);
        column->addWidget(logout, 0, Qt::AlignHCenter);
    } else {
        bug = outlinedButton(QStringLiteral("bug_report"), t("sidebar.reportBug"), themeColor(ColorRole::OnSurface), foot);
        logout = outlinedButton(QStringLiteral("logout"), t("sidebar.logout"), red, foot);
        // %1 sets both the text and the border to the error colour.
        logout->setStyleSheet(QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(Style::cssColor(red)));
        column->addWidget(bug);
        column->addWidget(logout);
    }
    bug->setObjectName(QStringLiteral("reportBugButton"));
    logout->setObjectName(QStringLiteral("logoutButton"));
    connect(bug, &QAbstractButton::clicked, this, &DashboardSidebar::openBugReport);
    connect(logout, &QAbstractButton::clicked, this, [this] {
        if (m_args.onLogout)
            m_args.onLogout();
    });

    const QString version = versionText();
    // Collapsed shows the bare version to fit the width; expanded prefixes "v", so "1.2.0" becomes
    // "v1.2.0". An empty version leaves the label empty and hidden.
    auto *line = new ui::PlainLabel(version.isEmpty() ? QString() : (collapsed ? version : QStringLiteral("v") + version),
                                    ui::TextRole::LabelSmall, foot);
    line->setObjectName(QStringLiteral("versionLabel"));
    line->setAlignment(Qt::AlignHCenter);
    Style::setColorRole(line, ColorRole::OnSurfaceVariant);
    line->setVisible(!version.isEmpty());
    column->addWidget(line);
    return foot;
}

// The sidebar is passed as the dialog's parent.
void DashboardSidebar::openBugReport() { showBugReportDialog(this); }

} // namespace velmora::app
