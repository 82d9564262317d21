/*
 * Builds the quick-share screen and the steps it takes from shared content to a finished send.
 * QuickShareScreen turns route arguments into text and file paths and hands copies to
 * QuickShareScreenState, which lays out a header, a preview card, a stacked body and a send
 * button. The constructor marks the intake flag, subscribes to further shared content, and starts
 * loading the account's devices into device items. Taps toggle a list of selected device ids; the
 * send takes a snapshot of that list and the content, then goes through the transfer or send
 * service. dispose runs once, from leaving or from the destructor; g_clock and g_flagOwner are
 * shared by every screen.
 */
#include "app/ui/screens/quick_share_screen.h"

#include "app/services/device_service.h"
#include "app/services/send_service.h"
#include "app/services/share_intent_service.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/widgets/material_icon.h"
#include "app/utils/signin_errors.h"
#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/rise_in_effect.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using l10n::tn;

namespace {

// Clock set through QuickShareScreenState::setClock; while null, clock() falls back to the system
// clock.
velmora::Clock *g_clock = nullptr;
// The screen that set the quick-share flag last: only it lowers the flag, so
// a screen on its way out cannot lower the flag of one opened after it.
const QuickShareScreenState *g_flagOwner = nullptr;
// Used for the entrance effects and the wait before leaving after a send, so one clock swap times
// all of them.
velmora::Clock &clock() { return g_clock ? *g_clock : velmora::Clock::system(); }

// Background of the notice shown when Send is pressed with no device chosen.
const QColor kOrange{0xFF, 0x98, 0x00};

// Does nothing when no snack-bar host is found for the anchor; without a background the bar keeps
// its kind's default colour.
void showSnack(const QWidget *anchor, const QString &text, ui::SnackKind kind, std::optional<QColor> background = {})
{
    if (auto *bars = ui::SnackBars::of(anchor)) {
        ui::SnackBar bar{text, kind};
        bar.background = background;
        bars->show(bar);
    }
}

// Only a value stored as a QString counts: a missing key gives an invalid QVariant, and a number
// or list is not converted, so both yield nullopt.
std::optional<QString> stringArgument(const QVariantMap &arguments, const QString &key)
{
    const QVariant value = arguments.value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

// A text cut after `limit` UTF-16 code units, followed by "...".
QString cut(const QString &text, int limit)
{
    // For example, a 35-unit text with limit 30 becomes its first 30 units plus "...", 33 in all;
    // a text of exactly 30 units is returned whole.
    return text.size() > limit ? text.left(limit) + QStringLiteral("...") : text;
}

// A prefix check plus a loose ".com" test anywhere in the text; only the preview icon depends on
// it.
bool looksLikeLink(const QString &text)
{
    return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"))
        || text.startsWith(QLatin1String("www.")) || text.contains(QLatin1String(".com"));
}

// The part of a path after its last "/" (the whole path when it has none).
QString lastComponent(const QString &path)
{
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// Exact matches only, so a path that merely contains "%1" among other characters is not caught
// here.
bool isUnexpandedPlaceholder(const QString &path)
{
    return path == QLatin1String("%1") || path == QLatin1String("\"%1\"") || path == QLatin1String("'%1'");
}

// `text` laid out in `width`, at most two lines, the second ending in an
// ellipsis when the text goes on.
QString twoLines(const QString &text, const QFont &font, int width)
{
    // With no width yet, such as before the first layout, or with empty text, nothing is measured
    // and the text comes back as is.
    if (width <= 0 || text.isEmpty())
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList lines;
    int consumed = 0;
    // Lays out at most two lines; consumed ends up at the end of the last line taken.
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    // When two lines hold everything, the original text is returned without inserted line breaks.
    if (consumed >= text.size())
        return text;
    const QFontMetrics metrics(font);
    // The second line is redone from its own start to the end of the text, elided to the width.
    // For a 100-unit text laid out as 0–40 and 40–80, consumed is 80, so units 40–99 are elided
    // into the second line.
    lines.last() = metrics.elidedText(text.mid(consumed - lines.last().size()), Qt::ElideRight, width);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// ---------------------------------------------------------------- device item

QuickShareDeviceItem::QuickShareDeviceItem(const QuickShareRecipient &recipient, bool selected, QWidget *parent)
    : QWidget(parent), m_recipient(recipient), m_selected(selected)
{
    // The object names are the style-sheet selectors used in the look callback below.
    setObjectName(QStringLiteral("quickShareDevice"));
    setAttribute(Qt::WA_StyledBackground, false);
    const QString platform = recipient.device.platform;
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    // The platform's icon on a round badge tinted with the primary colour.
    auto *badge = new QWidget(this);
    badge->setObjectName(QStringLiteral("deviceBadge"));
    badge->setFixedSize(40, 40);
    badge->setAttribute(Qt::WA_StyledBackground);
    auto *badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    // The glyph depends only on the platform string, so it is fixed for the item's life; its
    // colour follows the look.
    auto *icon = new MaterialIcon(QuickShareScreenState::getDeviceIcon(platform), 22, badge);
    badgeLayout->addWidget(icon, 0, Qt::AlignCenter);
    row->addWidget(badge);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    auto *name = new QLabel(this);
    name->setObjectName(QStringLiteral("deviceName"));
    name->setTextFormat(Qt::PlainText);
    // A device without a name shows an empty label.
    name->setText(recipient.device.name.value_or(QString()));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    texts->addWidget(name);
    auto *type = new QLabel(this);
    type->setObjectName(QStringLiteral("deviceType"));
    ui::Style::setTextRole(type, ui::TextRole::BodySmall);
    texts->addWidget(type);
    row->addLayout(texts, 1);
    // Kept as a member because setSelected swaps its glyph and colour later.
    m_check = new MaterialIcon(checkIcon(), 24, this);
    row->addWidget(m_check);
    // Built and switched alike.
    ui::followLook(this, [this, badge, icon, type, platform] {
        const QColor primary = ui::themeColor(ui::ColorRole::Primary);
        const QColor tint = ui::withAlpha(primary, 0.12);
        badge->setStyleSheet(QStringLiteral("#deviceBadge { background: %1; border-radius: 20px; }").arg(ui::Style::cssColor(tint)));
        // The badge tint is only 12% opaque, so the contrast is checked against that tint blended
        // over the surface, the colour that actually shows.
        icon->setColor(ui::readableOn(primary, ui::blend(tint, ui::themeColor(ui::ColorRole::Surface)), ui::kControlContrast));
        type->setText(QuickShareScreenState::getDeviceType(platform));
        // Selected items take the primary colour; unselected ones clear it so the icon uses its
        // default colour.
        m_check->setColor(m_selected ? std::optional(primary) : std::nullopt);
    });
    // This computer is listed but cannot be chosen: it comes in dimmed (the
    // list's entrance sets the dimming).
    setCursor(isCurrent() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

bool QuickShareDeviceItem::isCurrent() const { return m_recipient.isCurrent; }

QString QuickShareDeviceItem::checkIcon() const
{
    return m_selected ? QStringLiteral("check_circle") : QStringLiteral("radio_button_unchecked");
}

// Returns early on no change; otherwise swaps the glyph and colour, and update() repaints the
// selected background drawn in paintEvent.
void QuickShareDeviceItem::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    m_check->setName(checkIcon());
    m_check->setColor(selected ? std::optional(ui::themeColor(ui::ColorRole::Primary)) : std::nullopt);
    update();
}

void QuickShareDeviceItem::mouseReleaseEvent(QMouseEvent *event)
{
    // Only a left-button release still inside the item, on an item that is not this computer,
    // counts as a tap; anything else goes to QWidget's handling.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && !isCurrent()) {
        event->accept();
        emit tapped();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void QuickShareDeviceItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Only a selected item paints anything: a rounded fill of the primary colour at 8% opacity
    // over the whole rect.
    if (m_selected) {
        QColor tint = ui::themeColor(ui::ColorRole::Primary);
        tint.setAlphaF(0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(rect(), 12, 12);
    }
}

// ---------------------------------------------------------------- state

void QuickShareScreenState::setClock(velmora::Clock *c) { g_clock = c; }

// Claiming the flag's ownership here means a newer screen takes over, and an older screen's
// dispose then leaves the flag alone.
QuickShareScreenState::QuickShareScreenState(std::optional<QString> text, std::optional<QStringList> files, QWidget *parent)
    : QWidget(parent), m_text(std::move(text))
{
    setObjectName(QStringLiteral("quickShareScreenState"));
    auto &intake = ShareIntentService::instance();
    intake.quickShareScreenActive = true;
    g_flagOwner = this;
    // Without files the list starts empty; later shared content can still add to it.
    if (files)
        m_sharedFiles = *files;
    // The connection is kept so dispose can end it; with this as context it also ends when the
    // widget goes.
    m_shareDataSubscription = connect(&intake, &ShareIntentService::shareDataStream, this,
                                      [this](const QVariantMap &content) { onSharedContent(content); });
    build();
    // The task runs until its first await and goes on by itself; the screen does not wait for the
    // list.
    auto loading = loadRecipients();
    Q_UNUSED(loading);
}

QuickShareScreenState::~QuickShareScreenState() { dispose(); }

// Guarded by m_disposed because both leaveForDashboard and the destructor call it, and the
// clearing must happen once.
void QuickShareScreenState::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    auto &intake = ShareIntentService::instance();
    // Only the screen that set the flag last lowers it.
    if (g_flagOwner == this) {
        intake.quickShareScreenActive = false;
        g_flagOwner = nullptr;
    }
    disconnect(m_shareDataSubscription);
    // Clearing is started, not awaited.
    auto clearing = intake.clearShareIntent();
    Q_UNUSED(clearing);
}

// Only the files of later content are taken; its text is ignored. Paths already listed are skipped
// by exact string match, and the preview is redrawn only when at least one path was new.
void QuickShareScreenState::onSharedContent(const QVariantMap &content)
{
    const auto files = QuickShareScreen::pathListArgument(content, QStringLiteral("files"));
    if (!files || files->isEmpty())
        return;
    bool added = false;
    for (const QString &path : *files) {
        if (!m_sharedFiles.contains(path)) {
            m_sharedFiles.append(path);
            added = true;
        }
    }
    if (added)
        updatePreview();
}

// Cases in order: text and files, text alone, one file, several files, nothing. For example,
// "hello" with two files gives the attach_file icon and "hello + " followed by the two-files
// phrase. An empty text counts as no text.
QuickShareScreenState::Preview QuickShareScreenState::previewFor(const std::optional<QString> &text, const QStringList &files)
{
    // What another program handed over, shown in its own order: a shared
    // text keeps its lines, a file's name is one line.
    const QString shown = text ? bidi::withoutControls(*text, bidi::LineBreaks::Kept) : QString();
    const bool hasText = text && !text->isEmpty();
    // Text shares the line with the file count here, so it is cut at 30 units instead of the 60
    // used for text alone.
    if (hasText && !files.isEmpty())
        return {QStringLiteral("attach_file"),
                cut(shown, 30) + QStringLiteral(" + ") + tn("client_custom.send.n_files", files.size())};
    if (hasText)
        return {looksLikeLink(*text) ? QStringLiteral("link") : QStringLiteral("format_quote"), cut(shown, 60)};
    if (files.size() == 1)
        return {QStringLiteral("file_present"), bidi::withoutControls(lastComponent(files.first()))};
    if (files.size() > 1)
        return {QStringLiteral("file_present"), tn("client_custom.quick_share.sharing_files_selected", files.size())};
    return {QStringLiteral("share"), QString()};
}

QString QuickShareScreenState::getDeviceType(const QString &platform)
{
    // The labels are the send page's own.
    return SendScreenState::getDeviceType(platform);
}

QString QuickShareScreenState::getDeviceIcon(const QString &platform)
{
    // Case-insensitive: "iOS" and "ios" give the same glyph; any other or empty platform falls
    // through to devices_other.
    const QString p = platform.toLower();
    if (p == QLatin1String("ios")) return QStringLiteral("phone_iphone");
    if (p == QLatin1String("android")) return QStringLiteral("phone_android");
    if (p == QLatin1String("macos")) return QStringLiteral("laptop_mac");
    if (p == QLatin1String("windows")) return QStringLiteral("laptop_windows");
    if (p == QLatin1String("linux")) return QStringLiteral("laptop_chromebook");
    if (p == QLatin1String("web")) return QStringLiteral("language");
    return QStringLiteral("devices_other");
}

// The look callback near the end calls updatePreview and updateSendButton, so every widget they
// touch must exist before it is registered.
void QuickShareScreenState::build()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(16);
    setAutoFillBackground(true);

    // Header.
    auto *header = new QHBoxLayout;
    auto *title = new QLabel(this);
    title->setObjectName(QStringLiteral("quickShareTitle"));
    ui::Style::setTextRole(title, ui::TextRole::HeadlineSmall, QFont::Bold);
    header->addWidget(title, 1);
    m_closeButton = new QPushButton(this);
    m_closeButton->setObjectName(QStringLiteral("quickShareClose"));
    m_closeButton->setFixedSize(36, 36);
    m_closeButton->setStyleSheet(QStringLiteral("#quickShareClose { border-radius: 18px; }"));
    connect(m_closeButton, &QPushButton::clicked, this, &QuickShareScreenState::close);
    header->addWidget(m_closeButton);
    column->addLayout(header);

    // Preview card.
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("quickSharePreview"));
    auto *cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(16, 12, 16, 12);
    m_previewIcon = new MaterialIcon(QStringLiteral("share"), 28, card);
    cardRow->addWidget(m_previewIcon, 0, Qt::AlignTop);
    m_previewText = new QLabel(card);
    m_previewText->setObjectName(QStringLiteral("quickSharePreviewText"));
    m_previewText->setTextFormat(Qt::PlainText);
    m_previewText->setMinimumWidth(1);
    // Ignored horizontal policy keeps long preview text from widening the card; twoLines then fits
    // the text to whatever width the label gets.
    m_previewText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cardRow->addWidget(m_previewText, 1);
    column->addWidget(card);

    auto *section = new QLabel(this);
    ui::Style::setTextRole(section, ui::TextRole::TitleMedium);
    column->addWidget(section);

    // Spinner, the no-devices text, or the list.
    m_body = new QStackedWidget(this);
    auto *spinnerBox = new QWidget;
    auto *spinnerLayout = new QVBoxLayout(spinnerBox);
    m_spinner = new ui::ProgressIndicator(32, 3.0, spinnerBox);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_body->addWidget(spinnerBox);
    m_noDevices = new QLabel;
    m_noDevices->setObjectName(QStringLiteral("quickShareNoDevices"));
    m_noDevices->setAlignment(Qt::AlignCenter);
    m_body->addWidget(m_noDevices);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The list stands on the screen's own surface, not on a panel of its own.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, #quickShareList { background: transparent; }"));
    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("quickShareList"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(8);
    scroll->setWidget(m_list);
    m_body->addWidget(scroll);
    column->addWidget(m_body, 1);

    // The send button, only while a device is chosen.
    auto *sendRow = new QHBoxLayout;
    // While a send runs it shows its ring alone.
    m_sendButton = new ui::BusyButton(QString(), this);
    m_sendButton->setObjectName(QStringLiteral("quickShareSend"));
    m_sendButton->setMinimumSize(260, 48);
    ui::Style::setButtonVariant(m_sendButton, ui::ButtonVariant::Filled);
    m_sendButton->setStyleSheet(QStringLiteral("#quickShareSend { border-radius: 22px; }"));
    // A second press during a send is dropped here; the task itself is not awaited.
    connect(m_sendButton, &QPushButton::clicked, this, [this] {
        if (m_isSending)
            return;
        auto sending = handleQuickSend();
        Q_UNUSED(sending);
    });
    sendRow->addStretch(1);
    sendRow->addWidget(m_sendButton);
    sendRow->addStretch(1);
    column->addLayout(sendRow);

    // Built and switched alike: colours and texts, the preview and the send
    // button; the device entries follow on their own.
    ui::followLook(this, [this, title, card, section] {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, ui::themeColor(ui::ColorRole::Surface));
        setPalette(palette);
        title->setText(t("client_custom.quick_share.share_with_velmora"));
        m_closeButton->setIcon(materialIcon(QStringLiteral("close"), ui::themeColor(ui::ColorRole::OnSurface)));
        card->setStyleSheet(QStringLiteral("#quickSharePreview { border-radius: 12px; background: %1; }")
                                .arg(ui::themeColor(ui::ColorRole::SurfaceContainerHighest).name()));
        m_previewIcon->setColor(ui::themeColor(ui::ColorRole::Primary));
        section->setText(t("client_custom.quick_share.my_devices"));
        m_noDevices->setText(t("client_custom.quick_share.no_devices_found"));
        updatePreview();
        updateSendButton();
    });
    buildRecipientsList();
}

// The preview is re-laid on every resize because twoLines depends on the label's current width.
void QuickShareScreenState::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updatePreview();
}

// m_previewFull and the tooltip keep the whole text, while the label shows the two-line cut.
void QuickShareScreenState::updatePreview()
{
    const Preview preview = previewFor(m_text, m_sharedFiles);
    m_previewIcon->setName(preview.icon);
    m_previewFull = preview.text;
    m_previewText->setToolTip(ui::plainToolTip(preview.text));
    m_previewText->setText(twoLines(preview.text, m_previewText->font(), m_previewText->width()));
}

// Direct children only; items being rebuilt have already lost their parent, so they are not
// returned.
QList<QuickShareDeviceItem *> QuickShareScreenState::deviceItems() const
{
    return m_list->findChildren<QuickShareDeviceItem *>(QString(), Qt::FindDirectChildrenOnly);
}

// Linear scan returning the first item whose device id matches.
QuickShareDeviceItem *QuickShareScreenState::itemFor(const QString &deviceRowId) const
{
    for (QuickShareDeviceItem *item : deviceItems())
        if (item->recipient().device.id == deviceRowId)
            return item;
    return nullptr;
}

// Rebuilds every item from m_recipients, so it can run again after loading, after failure and at
// build time.
void QuickShareScreenState::buildRecipientsList()
{
    for (QuickShareDeviceItem *item : deviceItems()) {
        m_listLayout->removeWidget(item);
        // Detached at once so deviceItems stops finding it; the object itself is deleted later by
        // the event loop.
        item->setParent(nullptr);
        item->deleteLater();
    }
    // With the items gone, the only remaining layout item is the stretch from the last build; on
    // the first build the layout is empty and takeAt returns null.
    if (QLayoutItem *stretch = m_listLayout->takeAt(0))
        delete stretch;
    int position = 0;
    for (const QuickShareRecipient &recipient : std::as_const(m_recipients)) {
        const QString id = recipient.device.id;
        // Selection survives a rebuild because it is looked up by device id in
        // m_selectedDeviceIds.
        auto *item = new QuickShareDeviceItem(recipient, m_selectedDeviceIds.contains(id), m_list);
        // The id is captured by value, so a tap toggles the right device even after the recipient
        // list changes.
        connect(item, &QuickShareDeviceItem::tapped, this, [this, id] { toggle(id); });
        m_listLayout->addWidget(item);
        // Each entry rises 10 into place while it fades in, the later ones longer.
        auto *entrance = new ui::RiseInEffect(kItemRise, itemEntranceMs(position++), clock(), item->isCurrent() ? kCurrentOpacity : 1.0);
        item->setGraphicsEffect(entrance);
        entrance->start();
    }
    m_listLayout->addStretch(1);
    // Loading wins over everything else; after loading, an empty list shows the no-devices page.
    m_body->setCurrentIndex(m_isLoading ? 0 : (m_recipients.isEmpty() ? 1 : 2));
    updateSendButton();
}

void QuickShareScreenState::updateSendButton()
{
    const auto count = m_selectedDeviceIds.size();
    // The entrance plays only when a selection makes a hidden button appear, not on every update.
    if (count > 0 && m_sendButton->isHidden()) {
        // The button comes in: up 20 into place while it fades in.
        auto *entrance = new ui::RiseInEffect(kSendRise, kSendEntranceMs, clock());
        m_sendButton->setGraphicsEffect(entrance);
        entrance->start();
    }
    m_sendButton->setVisible(count > 0);
    // The label always carries the current count, even while the button is hidden.
    m_sendButton->setIdleText(tn("client_custom.quick_share.send_to_recipients", count));
    // Busy state is set only when it differs, so repeated updates do not restart the ring.
    if (m_sendButton->isBusy() != m_isSending)
        m_sendButton->setBusy(m_isSending);
}

void QuickShareScreenState::toggle(const QString &deviceRowId)
{
    // The selection stands still while a send runs.
    if (m_isSending)
        return;
    // Selected ids stay in the order they were chosen, which is the order passed to the send.
    if (m_selectedDeviceIds.contains(deviceRowId))
        m_selectedDeviceIds.removeAll(deviceRowId);
    else
        m_selectedDeviceIds.append(deviceRowId);
    for (QuickShareDeviceItem *item : deviceItems())
        item->setSelected(m_selectedDeviceIds.contains(item->recipient().device.id));
    updateSendButton();
}

// The QPointer lets the code after the await see whether the screen was destroyed meanwhile.
QCoro::Task<void> QuickShareScreenState::loadRecipients()
{
    QPointer<QuickShareScreenState> self(this);
    m_isLoading = true;
    // Shows the spinner page before the fetch starts.
    buildRecipientsList();
    try {
        const QString deviceId = DeviceService::instance().getDeviceId();
        auto fetching = DeviceService::instance().getUserDevices();
        const DeviceList devices = co_await fetching;
        if (!self)
            co_return;
        QList<QuickShareRecipient> rows;
        for (const DeviceRecord &record : devices)
            rows.append(QuickShareRecipient{record, record.device_id == deviceId});
        m_recipients = rows;
        m_isLoading = false;
        buildRecipientsList();
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        m_isLoading = false;
        buildRecipientsList();
        showSnack(this, t("client_custom.quick_share.failed_load_recipients", {errorFullText(error)}), ui::SnackKind::Failure);
    }
}

QCoro::Task<void> QuickShareScreenState::handleQuickSend()
{
    QPointer<QuickShareScreenState> self(this);
    // With nothing selected no send starts and the button is left as it was.
    if (m_selectedDeviceIds.isEmpty()) {
        showSnack(this, t("send.select_recipient"), ui::SnackKind::Notice, kOrange);
        co_return;
    }
    // Set before any await so presses and toggles are locked for the whole send.
    m_isSending = true;
    updateSendButton();
    // What the send works on is fixed here: content arriving later is shown
    // but does not join this send, and the screen may go while it runs.
    const QStringList targets = m_selectedDeviceIds;
    const QStringList paths = m_sharedFiles;
    // An empty text is treated like no text at all.
    const std::optional<QString> text = m_text && !m_text->isEmpty() ? m_text : std::nullopt;
    try {
        if (paths.isEmpty()) {
            // With neither files nor text the error goes to the catch below and shows as a failed
            // send.
            if (!text)
                throw Error(QStringLiteral("No content to share"));
            // A text alone: no size and no MIME type.
            auto creating = TransferService::instance().createTransfer(std::nullopt, QStringLiteral("text"), std::nullopt, targets, text);
            co_await creating;
        } else {
            QList<PickedFile> files;
            for (const QString &path : paths) {
                // Each path is checked before anything is uploaded, so one bad path stops the
                // whole send.
                if (isUnexpandedPlaceholder(path))
                    throw Error(QStringLiteral("Windows integration error: File path placeholder was not expanded."));
                const QFileInfo info(path);
                if (!info.isFile())
                    throw Error(QStringLiteral("File not found: ") + path);
                files.append(PickedFile{path, lastComponent(path), info.size(), std::nullopt});
            }
            // The send page's road: single uploads below 100 MiB, parts from
            // there on, every file streamed from its path.
            auto sending = SendService::instance().sendFiles(files, targets, text, {}, [](double, double) {});
            co_await sending;
        }
    } catch (const std::exception &error) {
        // When the screen is gone or already closed, nothing of it is touched.
        if (!self || m_disposed)
            co_return;
        // Only failure returns the button to idle; after success m_isSending stays true until the
        // screen leaves.
        m_isSending = false;
        updateSendButton();
        showSnack(this, t("client_custom.quick_share.failed_send", {errorFullText(error)}), ui::SnackKind::Failure);
        co_return;
    }
    if (!self || m_disposed)
        co_return;
    showSnack(this, tn("client_custom.quick_share.sent_to_recipients", targets.size()), ui::SnackKind::Success);
    // If the screen is closed during the wait, leaveForDashboard sees m_disposed and does nothing.
    clock().callAfter(kLeaveAfterSuccessMs, this, [this] { leaveForDashboard(); });
}

void QuickShareScreenState::close() { leaveForDashboard(); }

void QuickShareScreenState::leaveForDashboard()
{
    // A second leave, such as close after a successful send, returns here.
    if (m_disposed)
        return;
    auto minimizing = ShareIntentService::instance().minimizeApp();
    Q_UNUSED(minimizing);
    // Taken before dispose, and guarded, because the navigator may be gone by the time it is used.
    QPointer<ui::Navigator> navigator = ui::Navigator::of(this);
    // Closed from here on, although the page itself goes a little later.
    dispose();
    if (navigator)
        navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
}

// ---------------------------------------------------------------- view

std::optional<QStringList> QuickShareScreen::pathListArgument(const QVariantMap &arguments, const QString &key)
{
    // A QStringList passes as is; a QVariantList passes only when every entry is a string, so one
    // other entry rejects the whole list. An empty list gives an empty result, which
    // onSharedContent ignores.
    const QVariant value = arguments.value(key);
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList paths;
    for (const QVariant &item : value.toList()) {
        if (item.typeId() != QMetaType::QString)
            return std::nullopt;
        paths << item.toString();
    }
    return paths;
}

QuickShareScreen::QuickShareScreen(std::optional<QString> text, std::optional<QStringList> files,
                                   std::optional<QString> app, QWidget *parent)
    : QWidget(parent), m_text(std::move(text)), m_files(std::move(files)), m_app(std::move(app))
{
    setObjectName(QStringLiteral("quickShareScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The state receives copies of text and files; the app name is kept on this view only.
    m_state = new QuickShareScreenState(m_text, m_files, this);
    layout->addWidget(m_state);
}

// Each argument is read on its own, so one of the wrong type is absent without affecting the
// others.
QuickShareScreen *QuickShareScreen::fromArguments(const QVariantMap &arguments, QWidget *parent)
{
    return new QuickShareScreen(stringArgument(arguments, QStringLiteral("text")),
                                pathListArgument(arguments, QStringLiteral("files")),
                                stringArgument(arguments, QStringLiteral("app")), parent);
}

} // namespace velmora::app
