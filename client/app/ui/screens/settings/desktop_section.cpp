/*
 * Provides the desktop-only part of the settings page: a launch-at-startup card and a
 * global-shortcuts card with two ShortcutConfigWidgets. The state lives in m_startupSupported,
 * m_startupEnabled and m_shortcutsEnabled, and rebuild() copies all of it into the widgets. Each
 * handler therefore updates those fields and then calls rebuild. The real values arrive only
 * through initializeShortcutService; until it finishes, rebuild shows the members' initial values.
 * The switch handlers apply a change at once and then correct it from the service's answer.
 */
#include "app/ui/screens/settings/desktop_section.h"

#include "app/services/global_shortcut_service.h"
#include "app/services/startup_service.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/widgets/shortcut_config_widget.h"
#include "platform/crash/crash_reporter.h"
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;

namespace {

Q_LOGGING_CATEGORY(lcDesktopSettings, "velmora.settings.desktop")

constexpr int kTipsWidth = 520;

// Logs the exception under this file's category and hands it to the crash reporter; the startup
// coroutines' catch blocks use it.
void reportUnexpected(const std::exception &error)
{
    qCWarning(lcDesktopSettings) << error.what();
    crash::CrashReporter::instance().captureException(error);
}

// A material symbol `size` large in the tint's colour.
QLabel *symbolLabel(const QString &name, Tint tint, int size)
{
    return tintedLabel([name](const QColor &color) { return materialIcon(name, color); }, tint, size);
}

QLabel *wrapped(const QString &text, ui::TextRole role)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    ui::Style::setTextRole(label, role);
    return label;
}

// One line of the tips dialog: an 18 px icon and its text, both at the top.
QWidget *tipRow(const QString &icon, const QString &text)
{
    // The 6 px top and bottom margins provide all the space between tips, since the tips column
    // has zero spacing.
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("tipRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->addWidget(symbolLabel(icon, ui::ColorRole::Primary, 18), 0, Qt::AlignTop);
    auto *label = wrapped(text, ui::TextRole::BodyMedium);
    label->setObjectName(QStringLiteral("tipText"));
    layout->addWidget(label, 1, Qt::AlignTop);
    return row;
}

// A card's opening: the icon at the top left, then a column whose first
// line holds the title (and whatever the caller adds beside it).
struct CardOpening {
    // card is the frame and layout its main column. row holds the icon, the texts and anything the
    // caller appends at the right. texts is the column beside the icon, and titleRow is its first
    // line.
    QWidget *card = nullptr;
    QVBoxLayout *layout = nullptr;
    QHBoxLayout *row = nullptr;
    QVBoxLayout *texts = nullptr;
    QHBoxLayout *titleRow = nullptr;
};

CardOpening openCard(const char *objectName, const char *icon, Tint colour, const char *titleKey)
{
    CardOpening c;
    c.card = cardFrame(&c.layout);
    c.card->setObjectName(QString::fromLatin1(objectName));
    c.row = new QHBoxLayout;
    c.row->addWidget(symbolLabel(QString::fromLatin1(icon), colour, 28), 0, Qt::AlignTop);
    c.texts = new QVBoxLayout;
    c.titleRow = new QHBoxLayout;
    auto *title = new QLabel(t(titleKey));
    ui::Style::setTextRole(title, ui::TextRole::TitleLarge);
    c.titleRow->addWidget(title);
    c.texts->addLayout(c.titleRow);
    // texts takes stretch 1, so widgets the caller adds to row afterwards (the switch, the tips
    // button) sit at the right edge.
    c.row->addLayout(c.texts, 1);
    c.layout->addLayout(c.row);
    return c;
}

} // namespace

DesktopSection::DesktopSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("desktopSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    column->addWidget(buildStartupSection());
    column->addWidget(buildShortcutsSection());
    // Runs only after both cards exist, because rebuild touches widgets in both.
    rebuild();
}

QWidget *DesktopSection::buildStartupSection()
{
    const CardOpening c = openCard("startupCard", "play_circle", kGreen, "settings.launch_startup");
    QLabel *info = symbolLabel(QStringLiteral("info_outline"), QColor(Qt::gray), 18);
    info->setObjectName(QStringLiteral("startupInfo"));
    info->setToolTip(QStringLiteral("Launches minimized to tray so shortcuts work immediately after login."));
    c.titleRow->addWidget(info);
    // The stretch keeps the title and its info icon at the left of the line.
    c.titleRow->addStretch(1);
    m_notSupported = new QLabel(t("settings.not_supported"));
    m_notSupported->setObjectName(QStringLiteral("notSupportedBadge"));
    // The orange badge is selected by its object name, so the style applies to this label only.
    m_notSupported->setStyleSheet(QStringLiteral("#notSupportedBadge { border-radius: 8px; padding: 2px 8px; background: %1; color: white; }")
                                      .arg(kOrange.name()));
    c.texts->addWidget(m_notSupported, 0, Qt::AlignLeft);
    c.texts->addWidget(wrapped(t("settings.launch_desc"), ui::TextRole::BodyMedium));
    c.texts->addWidget(wrapped(t("settings.launch_note"), ui::TextRole::BodySmall));
    m_startupSwitch = new ui::Switch;
    m_startupSwitch->setObjectName(QStringLiteral("startupSwitch"));
    // Uses clicked rather than toggled, so the setChecked calls in rebuild do not re-enter the
    // handler.
    connect(m_startupSwitch, &QCheckBox::clicked, this, [this](bool value) { onStartupChanged(value); });
    c.row->addWidget(m_startupSwitch, 0, Qt::AlignTop);
    return c.card;
}

QWidget *DesktopSection::buildShortcutsSection()
{
    const CardOpening c = openCard("shortcutsCard", "keyboard", kBlue, "settings.global_shortcuts");
    QVBoxLayout *layout = c.layout;
    c.texts->addWidget(wrapped(t("settings.global_shortcuts_desc"), ui::TextRole::BodyMedium));
    m_tips = new QPushButton(materialIcon(QStringLiteral("lightbulb"), kOrange), t("settings.tips"));
    m_tips->setObjectName(QStringLiteral("tipsButton"));
    ui::Style::setButtonVariant(m_tips, ui::ButtonVariant::Tonal);
    connect(m_tips, &QPushButton::clicked, this, &DesktopSection::showShortcutTips);
    c.row->addWidget(m_tips, 0, Qt::AlignTop);

    auto *switchRow = new QHBoxLayout;
    auto *switchTexts = new QVBoxLayout;
    auto *switchTitle = new QLabel(t("settings.enable_global_shortcuts"));
    QFont bold = switchTitle->font();
    bold.setBold(true);
    switchTitle->setFont(bold);
    switchTexts->addWidget(switchTitle);
    switchTexts->addWidget(wrapped(t("settings.enable_global_shortcuts_desc"), ui::TextRole::BodySmall));
    switchRow->addLayout(switchTexts, 1);
    m_shortcutsSwitch = new ui::Switch;
    m_shortcutsSwitch->setObjectName(QStringLiteral("shortcutsSwitch"));
    connect(m_shortcutsSwitch, &QCheckBox::clicked, this, [this](bool value) { onShortcutsChanged(value); });
    switchRow->addWidget(m_shortcutsSwitch, 0, Qt::AlignTop);
    layout->addLayout(switchRow);

    // Said at once where the desktop has no system-wide hot keys, so that a
    // switch that will not turn on is explained.
    m_unavailable = wrapped(t("settings.hotkeys_unavailable"), ui::TextRole::BodySmall);
    m_unavailable->setObjectName(QStringLiteral("hotKeysUnavailable"));
    layout->addWidget(m_unavailable);

    // Holds both shortcut editors; rebuild shows it only while shortcuts are enabled.
    m_panels = new QWidget;
    auto *panels = new QVBoxLayout(m_panels);
    panels->setContentsMargins(0, 8, 0, 0);
    panels->setSpacing(16);
    // Either editor's change reruns rebuild, which also refreshes the other editor.
    auto changed = [this] { rebuild(); };
    m_openApp = new ShortcutConfigWidget(QString::fromLatin1(GlobalShortcutService::kOpenApp), t("settings.open_app_shortcut_title"),
                                         t("settings.open_app_shortcut_desc"), changed);
    m_openSend = new ShortcutConfigWidget(QString::fromLatin1(GlobalShortcutService::kOpenSend), t("settings.open_send_shortcut_title"),
                                          t("settings.open_send_shortcut_desc"), changed);
    panels->addWidget(m_openApp);
    panels->addWidget(m_openSend);
    layout->addWidget(m_panels);
    return c.card;
}

void DesktopSection::rebuild()
{
    m_startupSwitch->setChecked(m_startupEnabled);
    m_startupSwitch->setEnabled(m_startupSupported);
    m_notSupported->setVisible(!m_startupSupported);
    m_shortcutsSwitch->setChecked(m_shortcutsEnabled);
    // Hot-key availability is queried from the service on every rebuild, not stored.
    m_unavailable->setVisible(!GlobalShortcutService::instance().hotKeysAvailable());
    m_panels->setVisible(m_shortcutsEnabled);
    m_openApp->refresh();
    m_openSend->refresh();
}

void DesktopSection::setMobile(bool mobile)
{
    // Only hides the section; nothing is laid out differently for mobile.
    m_mobile = mobile;
    setVisible(!mobile);
}

QCoro::Task<void> DesktopSection::initializeShortcutService()
{
    QPointer<DesktopSection> self(this);
    try {
        auto starting = GlobalShortcutService::instance().initialize();
        // The shortcut service is initialised before the startup queries, and hotKeysEnabled is
        // read from it only afterwards.
        co_await starting;
        auto &startup = StartupService::instance();
        auto supported = startup.isSupported();
        const bool isSupported = co_await supported;
        if (self)
            m_startupSupported = isSupported;
        auto enabled = startup.isEnabled();
        const bool isEnabled = co_await enabled;
        // Returns if the section was destroyed during either await; no widget is touched then.
        if (!self)
            co_return;
        m_startupEnabled = isEnabled;
        m_shortcutsEnabled = GlobalShortcutService::instance().hotKeysEnabled;
        m_initialized = true;
        rebuild();
    } catch (const std::exception &error) {
        // State stored before the failure stays. For example, if isEnabled throws,
        // m_startupSupported is already updated but rebuild has not run.
        reportUnexpected(error);
    }
}

QCoro::Task<void> DesktopSection::onStartupChanged(bool enabled)
{
    // When startup launch is unsupported, rebuild puts the switch back to the stored state,
    // undoing the click.
    if (!m_startupSupported) {
        rebuild();
        co_return;
    }
    QPointer<DesktopSection> self(this);
    // Shown at once, before the host answers.
    m_startupEnabled = enabled;
    rebuild();
    try {
        auto change = StartupService::instance().setEnabled(enabled);
        const bool answer = co_await change;
        // The host's answer read back after the change, not the request.
        if (self) {
            m_startupEnabled = answer;
            rebuild();
        }
    } catch (const std::exception &error) {
        reportUnexpected(error);
    }
}

QCoro::Task<void> DesktopSection::onShortcutsChanged(bool enabled)
{
    QPointer<DesktopSection> self(this);
    // Applied at once. For example, a false answer to turning shortcuts on restores hotKeysEnabled
    // from the service, and the snack appears only if hot keys are unavailable; a failed turn-off
    // is reverted without a message.
    m_shortcutsEnabled = enabled;
    rebuild();
    auto change = GlobalShortcutService::instance().setEnabled(enabled);
    const bool answer = co_await change;
    if (!answer && self) {
        m_shortcutsEnabled = GlobalShortcutService::instance().hotKeysEnabled;
        rebuild();
        if (enabled && !GlobalShortcutService::instance().hotKeysAvailable())
            showSnack(this, t("settings.hotkeys_unavailable"), Snack::Failure);
    }
}

void DesktopSection::showShortcutTips()
{
    // A new dialog is built on every press and sized to fit within 520 px of this section's
    // window.
    auto *content = new dialogs::DialogFrame;
    content->setObjectName(QStringLiteral("shortcutTips"));
    content->setFixedWidth(fittingDialogWidth(this, kTipsWidth));
    content->setHeader([] { return materialIcon(QStringLiteral("tips_and_updates"), dialogs::toneColor(dialogs::DialogTone::Normal)); },
                       t("settings.tips_shortcuts"));
    QVBoxLayout *column = content->body();
    column->setSpacing(0);
    const std::pair<const char *, const char *> tips[] = {
        {"keyboard_command_key", "Use Ctrl, Alt, Shift (or Cmd on macOS) with a main key."},
        {"block", "Avoid single keys; they can conflict with other apps."},
        {"content_paste_off", "System reserves shortcuts like Ctrl+C / Ctrl+V."},
        {"sync", "App must be running in background to catch shortcuts."},
        {"public", "Shortcuts work globally across apps when enabled."},
        {"desktop_windows", "Desktop only: Windows, macOS, Linux."},
    };
    // Each pair becomes one row: a material symbol name and its text, decoded as UTF-8.
    for (const auto &[icon, text] : tips)
        column->addWidget(tipRow(QString::fromLatin1(icon), QString::fromUtf8(text)));
    QPushButton *close = content->addButton(t("settings.close"), ui::ButtonVariant::Text);
    close->setObjectName(QStringLiteral("tipsClose"));
    close->setDefault(true);   // its one button: Return and Enter press it
    // The dialog itself is the connection context, so the handler goes away with it.
    connect(close, &QPushButton::clicked, content, [content] { closeDialogOf(content); });
    openDialog(this, content, true);
}

} // namespace velmora::app
