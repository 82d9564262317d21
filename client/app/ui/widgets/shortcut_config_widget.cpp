/*
 * A settings row for one global shortcut action, bound to the GlobalShortcutService singleton: the
 * action is the open-send one when its id equals kOpenSend and the open-app one otherwise. The
 * switch enables or disables that action, and the field below shows the current shortcut. While
 * editing, the field captures key presses and turns them into strings such as "ctrl+shift+k"; the
 * suggestions popup offers preset strings. Both paths save through updateShortcut. While a save
 * runs, a progress indicator stands in for the switch, and failures appear as red snack bars.
 * redraw derives every visible state from the member flags and the service.
 */
#include "app/ui/widgets/shortcut_config_widget.h"

#include "app/services/global_shortcut_service.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

namespace velmora::app {

namespace {
// How long each error snack bar stays up, in milliseconds (3 s).
constexpr int kErrorMs = 3000;
// Upper bounds for the suggestions popup; showSuggestions shrinks them further to the window size
// less this margin on each side.
constexpr int kSuggestionsMaxWidth = 560;
constexpr int kSuggestionsMaxHeight = 520;
constexpr int kSuggestionsMargin = 24;

// The light bulb of the suggestions button: the settings page's tips colour.
const QColor kBulb(0xFFFF9800);

// Any id other than kOpenSend counts as the open-app action, so the service reads and setters in
// this file pick between just these two.
bool isSendAction(const QString &actionId)
{
    return actionId == QLatin1String(GlobalShortcutService::kOpenSend);
}
} // namespace

ShortcutConfigWidget::ShortcutConfigWidget(QString actionId, QString title, QString description,
                                           std::function<void()> onShortcutChanged, QWidget *parent)
    : QWidget(parent)
    , m_service(GlobalShortcutService::instance())
    , m_actionId(std::move(actionId))
    , m_onShortcutChanged(std::move(onShortcutChanged))
{
    // Key presses can reach the widget itself as well as the field; keyPressEvent sends both to
    // handleKeyPress.
    setFocusPolicy(Qt::StrongFocus);
    // These cached flags are what refresh compares against, so it can tell whether the service
    // changed since the last redraw.
    m_isEnabled = m_service.hotKeysEnabled;
    m_isKindEnabled = serviceKindEnabled();
    m_currentShortcut = isSendAction(m_actionId) ? m_service.openSendShortcut : m_service.openAppShortcut;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    auto *header = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    // Emphasised as the global switch's title above it.
    auto *titleLabel = new ui::PlainLabel(title, this);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    auto *descriptionLabel = new ui::PlainLabel(description, ui::TextRole::BodySmall, this);
    descriptionLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(descriptionLabel);
    header->addLayout(texts, 1);
    m_switch = new ui::Switch(this);
    m_switch->setChecked(serviceKindEnabled());
    connect(m_switch, &QCheckBox::clicked, this, &ShortcutConfigWidget::onSwitchClicked);
    header->addWidget(m_switch, 0, Qt::AlignTop);
    // The 18 px spinner takes the switch's place while m_isSaving is set; redraw shows exactly one
    // of the two.
    m_busy = new ui::ProgressIndicator(18, 2.0, this);
    m_busy->hide();
    header->addWidget(m_busy, 0, Qt::AlignTop);
    column->addLayout(header);

    m_unavailableLine = new QLabel(l10n::t("settings.hotkeys_unavailable"), this);
    m_unavailableLine->setWordWrap(true);
    column->addWidget(m_unavailableLine);

    m_details = new QWidget(this);
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    m_field = new QLineEdit(m_details);
    // Read-only with no context menu, so nothing typed or pasted reaches the text. The event
    // filter hands key presses to the capture code instead.
    m_field->setReadOnly(true);
    m_field->setContextMenuPolicy(Qt::NoContextMenu);
    m_field->setPlaceholderText(l10n::t("settings.press_keys"));
    m_field->setText(GlobalShortcutService::formatShortcutForDisplay(m_currentShortcut));
    m_field->installEventFilter(this);
    row->addWidget(m_field, 1);
    m_editButton = new QToolButton(m_details);
    m_editButton->setObjectName(QStringLiteral("shortcutEdit"));
    m_editButton->setAutoRaise(true);
    m_editButton->setIconSize(QSize(20, 20));
    // One button both starts capture and cancels it; redraw swaps its icon and tooltip between
    // edit and close.
    connect(m_editButton, &QToolButton::clicked, this, [this] {
        if (m_isEditing)
            cancelEditing();
        else
            startEditing();
    });
    row->addWidget(m_editButton);
    m_suggestionsButton = new QPushButton(materialIcon(QStringLiteral("lightbulb"), kBulb), l10n::t("settings.suggestions"), m_details);
    ui::Style::setButtonVariant(m_suggestionsButton, ui::ButtonVariant::Tonal);
    connect(m_suggestionsButton, &QPushButton::clicked, this, &ShortcutConfigWidget::showSuggestions);
    row->addWidget(m_suggestionsButton);
    details->addLayout(row);
    m_activeLine = new QLabel(m_details);
    m_activeLine->setWordWrap(true);
    details->addWidget(m_activeLine);
    column->addWidget(m_details);
    // Icons and the editing outline use theme colours, so redraw runs again on each change of
    // look.
    ui::followLook(this, [this] { redraw(); });
}

// Reads the service live, unlike m_isKindEnabled, which keeps the value seen at the last refresh
// or successful toggle.
bool ShortcutConfigWidget::serviceKindEnabled() const
{
    return isSendAction(m_actionId) ? m_service.openSendEnabled : m_service.openAppEnabled;
}

void ShortcutConfigWidget::refresh()
{
    const bool enabled = m_service.hotKeysEnabled;
    const bool kind = serviceKindEnabled();
    // Nothing is redrawn unless the global flag or this action's flag changed since the last sync.
    if (enabled == m_isEnabled && kind == m_isKindEnabled)
        return;
    m_isEnabled = enabled;
    m_isKindEnabled = kind;
    redraw();
}

void ShortcutConfigWidget::redraw()
{
    // The switch is reset from the service on every redraw, so a click refused or failed snaps it
    // back to the stored state.
    m_switch->setChecked(serviceKindEnabled());
    m_switch->setVisible(!m_isSaving);
    m_busy->setVisible(m_isSaving);
    m_unavailableLine->setVisible(!m_service.hotKeysAvailable());
    m_details->setVisible(serviceKindEnabled());
    m_editButton->setIcon(materialIcon(m_isEditing ? QStringLiteral("close") : QStringLiteral("edit"), ui::themeColor(ui::ColorRole::OnSurfaceVariant)));
    m_editButton->setToolTip(m_isEditing ? l10n::t("settings.close") : l10n::t("settings.edit"));
    // The outline shows that key capture is on.
    m_field->setStyleSheet(m_isEditing ? QStringLiteral("QLineEdit { border: 2px solid %1; border-radius: 4px; }").arg(ui::themeColor(ui::ColorRole::Primary).name())
                                       : QString());
    const char *activeKey = isSendAction(m_actionId) ? "client_custom.shortcut.shortcut_active_send"
                                                     : "client_custom.shortcut.shortcut_active_app";
    m_activeLine->setText(l10n::t(activeKey, {GlobalShortcutService::formatShortcutForDisplay(m_currentShortcut)}));
}

void ShortcutConfigWidget::setSaving(bool saving)
{
    m_isSaving = saving;
    redraw();
}

void ShortcutConfigWidget::onSwitchClicked(bool value)
{
    // With global hot keys off, a per-action toggle is refused, and the redraw undoes the switch's
    // own visual flip.
    if (!m_service.hotKeysEnabled) {
        showError(l10n::t("settings.error_enable_shortcuts"));
        redraw();
        return;
    }
    // The task is not awaited; it shows its own result through the saving state and snack bars.
    auto run = toggleEnabled(value);
    Q_UNUSED(run);
}

QCoro::Task<void> ShortcutConfigWidget::toggleEnabled(bool value)
{
    // The widget may be destroyed while the service call is pending; after resuming, members are
    // touched only if the pointer is still set.
    QPointer<ShortcutConfigWidget> self(this);
    setSaving(true);
    try {
        auto change = m_service.setShortcutEnabled(m_actionId, value);
        const bool ok = co_await change;
        if (!self)
            co_return;
        // On success the cached flag follows the new value, and the owner's callback runs so it
        // can react to the change.
        if (ok) {
            m_isKindEnabled = value;
            if (m_onShortcutChanged)
                m_onShortcutChanged();
        } else {
            showError(l10n::t("settings.failed_toggle_shortcut",
                              {value ? QStringLiteral("enable") : QStringLiteral("disable")}));
        }
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        showError(l10n::t("settings.error_generic", {QString::fromUtf8(error.what())}));
    }
    // Reached after success, failure or a caught exception, so the spinner always clears while the
    // widget lives.
    setSaving(false);
}

void ShortcutConfigWidget::startEditing()
{
    m_isEditing = true;
    redraw();
    m_field->setFocus(Qt::OtherFocusReason);
    m_field->selectAll();
}

void ShortcutConfigWidget::cancelEditing()
{
    m_isEditing = false;
    m_field->setText(GlobalShortcutService::formatShortcutForDisplay(m_currentShortcut));
    redraw();
}

// Only letters, digits and F1 to F12 map, relying on the contiguous Qt key codes: Key_C gives "c",
// Key_7 gives "7", Key_F5 gives "f5". Any other key gives an empty string.
QString ShortcutConfigWidget::getKeyString(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar(char16_t(u'a' + (key - Qt::Key_A))));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar(char16_t(u'0' + (key - Qt::Key_0))));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return QStringLiteral("f") + QString::number(key - Qt::Key_F1 + 1);
    return {};
}

bool ShortcutConfigWidget::handleKeyPress(QKeyEvent *event)
{
    // Outside edit mode, and for auto-repeats, the event is left to the normal handling.
    if (!m_isEditing || event->type() != QEvent::KeyPress || event->isAutoRepeat())
        return false;
    QStringList parts;
    const Qt::KeyboardModifiers held = event->modifiers();
    // Modifiers always come in the order ctrl, alt, shift, cmd, and Meta is written as "cmd"; for
    // example, Ctrl+Shift+K becomes "ctrl+shift+k".
    if (held & Qt::ControlModifier)
        parts << QStringLiteral("ctrl");
    if (held & Qt::AltModifier)
        parts << QStringLiteral("alt");
    if (held & Qt::ShiftModifier)
        parts << QStringLiteral("shift");
    if (held & Qt::MetaModifier)
        parts << QStringLiteral("cmd");
    const QString key = getKeyString(event->key());
    // A bare key with no modifier is rejected, and so is a lone modifier press, whose key has no
    // mapping.
    if (key.isEmpty() || parts.isEmpty())
        return true; // swallowed: key capture never writes into the field
    parts << key;
    auto run = updateShortcut(parts.join(QLatin1Char('+')));
    Q_UNUSED(run);
    return true;
}

void ShortcutConfigWidget::keyPressEvent(QKeyEvent *event)
{
    if (!handleKeyPress(event))
        QWidget::keyPressEvent(event);
}

// Installed on the field, so its key presses are captured before the line edit handles them;
// unhandled ones continue as usual.
bool ShortcutConfigWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress)
        return handleKeyPress(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}

// Saves through the setter for this action. On success it stores the raw text, leaves edit mode
// and shows the display form; on failure edit mode stays on so another combination can be tried.
// The final setSaving redraw removes the outline.
QCoro::Task<void> ShortcutConfigWidget::updateShortcut(QString text)
{
    QPointer<ShortcutConfigWidget> self(this);
    setSaving(true);
    try {
        auto change = isSendAction(m_actionId) ? m_service.setOpenSendShortcut(text)
                                                : m_service.setOpenAppShortcut(text);
        const bool ok = co_await change;
        if (!self)
            co_return;
        if (ok) {
            m_currentShortcut = text;
            m_isEditing = false;
            m_field->setText(GlobalShortcutService::formatShortcutForDisplay(text));
            if (m_onShortcutChanged)
                m_onShortcutChanged();
        } else {
            showError(l10n::t("settings.invalid_shortcut"));
        }
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        showError(l10n::t("settings.error_generic", {QString::fromUtf8(error.what())}));
    }
    setSaving(false);
}

void ShortcutConfigWidget::showSuggestions()
{
    // Only one popup is kept at a time; an earlier one is closed before the new one is built.
    if (m_suggestions)
        m_suggestions->close();
    auto *dialog = new QDialog(this, Qt::Popup); // a click outside closes it
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("shortcutSuggestions"));
    // Example: in a 600 x 500 window the limit becomes 552 x 452. The 200 x 200 floor below keeps
    // tiny windows from shrinking the popup further.
    QSize limit(kSuggestionsMaxWidth, kSuggestionsMaxHeight);
    if (QWidget *top = window())
        limit = limit.boundedTo(top->size() - QSize(2 * kSuggestionsMargin, 2 * kSuggestionsMargin));
    dialog->setMaximumSize(limit.expandedTo(QSize(200, 200)));
    auto *column = new QVBoxLayout(dialog);
    ui::Style::setComponent(dialog, ui::Component::Dialog);
    column->setContentsMargins(20, 20, 20, 16);
    column->addWidget(new ui::PlainLabel(l10n::t("client_custom.shortcut.suggested_shortcuts"), ui::TextRole::TitleMedium, dialog));
    // The popup is 320 wide at least, unless the maximum width is smaller.
    dialog->setMinimumWidth(std::min(320, dialog->maximumWidth()));
    auto *scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The rows lie on the dialog itself, not on a panel of their own.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *list = new QWidget(scroll);
    auto *rows = new QVBoxLayout(list);
    for (const QString &suggestion : GlobalShortcutService::getSuggestedShortcuts()) {
        auto *item = new QPushButton(materialIcon(QStringLiteral("keyboard"), ui::themeColor(ui::ColorRole::OnSurfaceVariant)),
                                     GlobalShortcutService::formatShortcutForDisplay(suggestion), list);
        ui::Style::setButtonVariant(item, ui::ButtonVariant::Text);
        item->setStyleSheet(QStringLiteral("QPushButton { text-align: left; }"));
        item->setProperty("shortcutText", suggestion);
        // The popup closes first, then the raw suggestion string, not its display form, is saved
        // the same way as a captured shortcut.
        connect(item, &QPushButton::clicked, this, [this, dialog, suggestion] {
            dialog->close();
            auto run = updateShortcut(suggestion);
            Q_UNUSED(run);
        });
        rows->addWidget(item);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
    auto *closeRow = new QHBoxLayout;
    closeRow->addStretch(1);
    auto *close = new QPushButton(l10n::t("settings.close"), dialog);
    close->setObjectName(QStringLiteral("closeSuggestions"));
    ui::Style::setButtonVariant(close, ui::ButtonVariant::Outlined);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    closeRow->addWidget(close);
    column->addLayout(closeRow);
    m_suggestions = dialog;
    dialog->show();
}

// The message is always kept in m_lastError; the red 3 s snack bar appears only when a snack bar
// host is found for this widget.
void ShortcutConfigWidget::showError(const QString &message)
{
    m_lastError = message;
    if (auto *bars = ui::SnackBars::of(this)) {
        ui::SnackBar bar{message, ui::SnackKind::Failure};
        bar.background = QColor(Qt::red);
        bar.durationMs = kErrorMs;
        bars->show(bar);
    }
}

} // namespace velmora::app
