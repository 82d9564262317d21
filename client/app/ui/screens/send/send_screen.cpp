/*
 * Runs a two-step send wizard: step 0 collects files, picked or dropped, and a message, and step 1
 * picks recipient devices from the account's list. SendScreenState keeps the chosen files, the
 * chosen devices and the upload progress, rebuilds the file card and the device grid from them,
 * and ends each change with updateNav and the stateChanged signal. The Back and Next/Send row
 * lives in a bar laid over the page; placeNav positions it over a slot in the column, or pins it
 * to the viewport's bottom when that slot is out of view. Sending asks for confirmation, then
 * either sends the text alone or uploads the files behind a modal that is refreshed from the
 * page's fields and closed on a clock after success. A file picker, a confirmation answer and a
 * clock can be swapped in through static setters that all instances share.
 */
#include "app/ui/screens/send/send_screen.h"

#include "app/services/device_service.h"
#include "app/services/send_service.h"
#include "app/ui/screens/send/send_widgets.h"
#include "app/ui/widgets/action_dialog.h"
#include "app/ui/widgets/device_visuals.h"
#include "app/ui/widgets/line_icons.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/widgets/rebuild.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QFile>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using l10n::tn;
using ui::ColorRole;
using ui::Style;
using ui::darkTheme;
using ui::themeColor;
using ui::withAlpha;

namespace {

// A function-local static shared by every SendScreenState; when it is empty, selectFiles falls
// back to UploadService::pickFiles.
SendScreenState::FilePicker &filePicker()
{
    static SendScreenState::FilePicker picker;
    return picker;
}

// When set, confirmSend returns its answer directly and opens no dialog.
std::function<bool()> &confirmation()
{
    static std::function<bool()> answer;
    return answer;
}

// Null means the system clock; see SendScreenState::clock below.
velmora::Clock *&closeClock()
{
    static velmora::Clock *clock = nullptr;
    return clock;
}

// Prefixes the exception's UTF-8 message with "Exception: " before it is placed in a translated
// failure text.
QString failureText(const std::exception &e) { return QStringLiteral("Exception: ") + QString::fromUtf8(e.what()); }

// Around and between the listed file rows.
constexpr int kRowEdge = 6;
// kRowEdge is used for the drop zone's outer margins and kRowGap between rows once the entrance
// has settled; applyEntrance adds the slide to both.
constexpr int kRowGap = 8;

// A card with a title row; its title and icon take their text and colour
// from the page's look (SendScreenState::applyLook).
QWidget *card(const QString &icon, QWidget *parent, QVBoxLayout **body, QLabel **title, MaterialIcon **titleIcon)
{
    // Returns the card and, through the three out-pointers, its body layout, title label and title
    // icon, which the caller fills in and applyLook later words and colours.
    auto *box = new QWidget(parent);
    box->setAttribute(Qt::WA_StyledBackground);
    Style::setComponent(box, ui::Component::Card);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(20, 18, 20, 20);
    column->setSpacing(14);
    auto *head = new QHBoxLayout;
    head->setSpacing(10);
    auto *glyph = new MaterialIcon(icon, 22, box);
    head->addWidget(glyph);
    auto *label = new ui::PlainLabel(QString(), ui::TextRole::TitleMedium, box);
    label->setObjectName(QStringLiteral("cardTitle"));
    Style::setTextWeight(label, QFont::DemiBold);
    head->addWidget(label, 1);
    column->addLayout(head);
    *body = column;
    *title = label;
    *titleIcon = glyph;
    return box;
}

} // namespace

// The row of Back and Next/Send. It stands under the step's content; when
// that lies below the window's edge it stays at the bottom of the page on
// the page's own background, so the step's buttons are always in view.
class SendNavBar final : public QWidget {
public:
    using QWidget::QWidget;
    // Set by placeNav on every placement; when false the bar paints nothing and the page shows
    // through behind it.
    bool floating = false;

protected:
    // When floating, the bar paints the page's background, so scrolled content does not show
    // behind the buttons, and a 1 px outline line along its top edge.
    void paintEvent(QPaintEvent *) override
    {
        if (!floating)
            return;
        QPainter p(this);
        p.fillRect(rect(), themeColor(ColorRole::PageBackground));
        p.fillRect(QRect(0, 0, width(), 1), themeColor(ColorRole::OutlineVariant));
    }
};


void SendScreenState::setFilePicker(FilePicker picker) { filePicker() = std::move(picker); }
void SendScreenState::setConfirmation(std::function<bool()> answer) { confirmation() = std::move(answer); }
void SendScreenState::setClock(velmora::Clock *clock) { closeClock() = clock; }
// Because m_pulse and m_entrance take their clock when the page is constructed, setClock has to be
// called before construction to reach their timing.
velmora::Clock &SendScreenState::clock() { return closeClock() ? *closeClock() : velmora::Clock::system(); }

SendScreen::SendScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sendScreen"));
    auto *l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    m_state = new SendScreenState(this);
    l->addWidget(m_state);
}

// ---------------------------------------------------------------- tables

QString SendScreenState::getDeviceIcon(const QString &platform)
{
    // Matching is case-insensitive through toLower, so "iOS" and "ios" give the same icon; any
    // unknown platform gets device_unknown.
    const QString p = platform.toLower();
    if (p == QLatin1String("ios")) return QStringLiteral("phone_iphone");
    if (p == QLatin1String("android")) return QStringLiteral("phone_android");
    if (p == QLatin1String("macos")) return QStringLiteral("laptop_mac");
    if (p == QLatin1String("windows")) return QStringLiteral("laptop_windows");
    if (p == QLatin1String("linux")) return QStringLiteral("laptop");
    if (p == QLatin1String("web")) return QStringLiteral("language");
    return QStringLiteral("device_unknown");
}

// Same matching as getDeviceIcon, but the result is a translated label; applyLook calls it again
// on each change of language.
QString SendScreenState::getDeviceType(const QString &platform)
{
    const QString p = platform.toLower();
    if (p == QLatin1String("ios")) return t("client_custom.quick_share.device_type_ios");
    if (p == QLatin1String("android")) return t("client_custom.quick_share.device_type_android");
    if (p == QLatin1String("macos")) return t("client_custom.quick_share.device_type_mac");
    if (p == QLatin1String("windows")) return t("client_custom.quick_share.device_type_windows");
    if (p == QLatin1String("linux")) return t("client_custom.quick_share.device_type_linux");
    if (p == QLatin1String("web")) return t("client_custom.quick_share.device_type_browser");
    return t("client_custom.quick_share.device_type_generic");
}

// Kinds are matched case-insensitively; any other kind gets the generic file icon.
QString SendScreenState::getFileIcon(const QString &kind)
{
    const QString k = kind.toLower();
    if (k == QLatin1String("image")) return QStringLiteral("image");
    if (k == QLatin1String("video")) return QStringLiteral("video_file");
    if (k == QLatin1String("audio")) return QStringLiteral("audio_file");
    if (k == QLatin1String("pdf")) return QStringLiteral("picture_as_pdf");
    if (k == QLatin1String("document")) return QStringLiteral("description");
    return QStringLiteral("insert_drive_file");
}

QColor SendScreenState::getFileColor(const QString &kind)
{
    const QString k = kind.toLower();
    // Each known kind maps to a fixed colour, video and pdf share one, and every other kind gets a
    // neutral fallback colour.
    if (k == QLatin1String("image")) return QColor(0x9C, 0x27, 0xB0);
    if (k == QLatin1String("video") || k == QLatin1String("pdf")) return QColor(0xF4, 0x43, 0x36);
    if (k == QLatin1String("audio")) return QColor(0xFF, 0x98, 0x00);
    if (k == QLatin1String("document")) return QColor(0x21, 0x96, 0xF3);
    return QColor(0x9E, 0x9E, 0x9E);
}

QColor SendScreenState::getDeviceAccentFromId(const QString &id)
{
    static const QColor palette[12] = {
        QColor(0x21, 0x96, 0xF3), QColor(0x4C, 0xAF, 0x50), QColor(0xFF, 0x98, 0x00), QColor(0x9C, 0x27, 0xB0),
        QColor(0xF4, 0x43, 0x36), QColor(0x00, 0x96, 0x88), QColor(0x3F, 0x51, 0xB5), QColor(0xE9, 0x1E, 0x63),
        QColor(0xFF, 0xC1, 0x07), QColor(0x00, 0xBC, 0xD4), QColor(0xCD, 0xDC, 0x39), QColor(0xFF, 0x57, 0x22),
    };
    // A 31-multiplier string hash kept to 31 bits, so a given id always gets the same colour.
    // Example: "ab" gives 97, then 97*31+98 = 3105, and 3105 % 12 = 9, so palette[9].
    quint64 h = 0;
    for (const QChar unit : id)
        h = (h * 31 + unit.unicode()) & 0x7FFFFFFFu;
    return palette[h % 12];
}

std::pair<QString, QStringList> SendScreenState::confirmationText(int files, int recipients, bool hasText)
{
    // A message with no files names only the recipients; the device count is passed through the
    // plural-aware tn.
    if (files == 0)
        return {QStringLiteral("client_custom.send.message_recipients"), {tn("client_custom.send.n_devices", recipients)}};
    const QStringList args{tn("client_custom.send.n_files", files), tn("client_custom.send.n_devices", recipients)};
    // Example: 3 files, 2 devices and a non-empty message give the files_message_recipients key
    // with the 3-file and 2-device phrases as its two arguments.
    return {hasText ? QStringLiteral("client_custom.send.files_message_recipients") : QStringLiteral("client_custom.send.files_recipients"), args};
}

SelectedFileEntryPtr SendScreenState::makeEntry(const PickedFile &file)
{
    // Size and type are worked out once here from the picked file, which is kept whole so that
    // handleSend can upload it.
    return std::make_shared<const SelectedFileEntry>(
        SelectedFileEntry{file.name, UploadService::formatFileSize(file.size), UploadService::getFileType(file.name), file});
}

DeviceEntry SendScreenState::makeDeviceEntry(const DeviceRecord &record, const std::optional<QString> &currentDeviceId)
{
    DeviceEntry entry;
    entry.id = record.id;
    entry.name = record.name.value_or(QString());
    entry.short_name = record.short_name.value_or(QString());
    entry.type = getDeviceType(record.platform);
    // The icon chosen for the device; the platform's only when none was chosen.
    entry.icon = deviceIconNames().contains(record.icon) ? record.icon : getDeviceIcon(record.platform);
    entry.platform = record.platform;
    entry.isOnline = record.is_online;
    // The current device is matched on device_id, while selection and tiles go by id; with no
    // known current id, no entry is marked current.
    entry.isCurrent = currentDeviceId.has_value() && *currentDeviceId == record.device_id;
    entry.device_id = record.device_id;
    return entry;
}

// ---------------------------------------------------------------- the page

SendScreenState::SendScreenState(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sendScreenState"));
    setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(this, ColorRole::PageBackground);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The horizontal scroll bar is always off and the canvas resizes with the view, so content
    // only ever scrolls vertically.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(m_scroll);

    auto *canvas = new QWidget(m_scroll);
    canvas->setObjectName(QStringLiteral("sendCanvas"));
    auto *centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(24, 24, 24, 24);
    m_column = new QWidget(canvas);
    // The column is capped at kMaxContentWidth and centred by the canvas's stretch layout with 24
    // px margins, which applyEntrance later adjusts.
    m_column->setMaximumWidth(kMaxContentWidth);
    centre->addWidget(m_column, 1);
    m_scroll->setWidget(canvas);

    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    m_stepper = new StepperHeader(m_column);
    column->addWidget(m_stepper);

    // Step 0: the file card and the text card.
    m_step0 = new QWidget(m_column);
    auto *step0 = new QVBoxLayout(m_step0);
    step0->setContentsMargins(0, 0, 0, 0);
    step0->setSpacing(18);
    QVBoxLayout *fileBody = nullptr;
    // Cards 0 to 2 fill m_cardTitles and m_cardIcons in order (files, text, recipients), matching
    // the indices applyLook uses.
    m_fileCard = card(QStringLiteral("folder_open"), m_step0, &fileBody, &m_cardTitles[0], &m_cardIcons[0]);
    m_dropZone = new DropZone(m_fileCard);
    fileBody->addWidget(m_dropZone);
    connect(m_dropZone, &DropZone::dragEntered, this, [this] { setDragging(true); });
    connect(m_dropZone, &DropZone::dragLeft, this, [this] { setDragging(false); });
    // Desktop drops are checked and added by handleDesktopDroppedFiles; the drag flags only change
    // the zone's highlight.
    connect(m_dropZone, &DropZone::filesDropped, this, [this](const QStringList &paths) {
        auto drop = handleDesktopDroppedFiles(paths);
        Q_UNUSED(drop);
    });
    step0->addWidget(m_fileCard);
    QVBoxLayout *textBody = nullptr;
    auto *textCard = card(QStringLiteral("chat_bubble_outline"), m_step0, &textBody, &m_cardTitles[1], &m_cardIcons[1]);
    m_message = new QPlainTextEdit(textCard);
    m_message->setObjectName(QStringLiteral("messageField"));
    // Tab moves the focus out of the message box instead of typing a tab character.
    m_message->setTabChangesFocus(true);
    m_message->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Each edit resizes the box and re-enables or disables Next, since text alone is enough to
    // move on.
    connect(m_message, &QPlainTextEdit::textChanged, this, [this] {
        updateTextHeight();
        updateNav();
        emit stateChanged();
    });
    textBody->addWidget(m_message);
    step0->addWidget(textCard);
    column->addWidget(m_step0);

    // Step 1: the recipients card.
    QVBoxLayout *recipientsBody = nullptr;
    // Step 1 is the recipients card itself; updateStep shows either m_step0 or this card.
    m_step1 = card(QStringLiteral("people_outline"), m_column, &recipientsBody, &m_cardTitles[2], &m_cardIcons[2]);
    m_step1->setObjectName(QStringLiteral("recipientsCard"));
    // A device set up a moment ago shows up without waiting for the
    // device list's cache: the reload reads the list afresh.
    auto *reloadRow = new QHBoxLayout;
    reloadRow->addStretch(1);
    m_reloadDevices = new QToolButton(m_step1);
    m_reloadDevices->setObjectName(QStringLiteral("reloadRecipients"));
    m_reloadDevices->setToolTip(QStringLiteral("Reload devices"));
    m_reloadDevices->setAutoRaise(true);
    connect(m_reloadDevices, &QToolButton::clicked, this, [this] {
        auto reloading = reloadDevices();
        Q_UNUSED(reloading);
    });
    reloadRow->addWidget(m_reloadDevices);
    recipientsBody->addLayout(reloadRow);
    // A list that could not be read: why, and a retry, in place of a grid.
    m_devicesFailure = new QWidget(m_step1);
    m_devicesFailure->setObjectName(QStringLiteral("recipientsFailure"));
    auto *failureRow = new QHBoxLayout(m_devicesFailure);
    failureRow->setContentsMargins(0, 0, 0, 0);
    m_devicesFailureText = new ui::PlainLabel(QString(), m_devicesFailure);
    m_devicesFailureText->setObjectName(QStringLiteral("recipientsFailureText"));
    m_devicesFailureText->setWordWrap(true);
    ui::Style::setColorRole(m_devicesFailureText, ColorRole::Error);
    failureRow->addWidget(m_devicesFailureText, 1);
    m_devicesRetry = new QPushButton(m_devicesFailure);
    m_devicesRetry->setObjectName(QStringLiteral("recipientsRetry"));
    connect(m_devicesRetry, &QPushButton::clicked, this, [this] {
        auto reloading = reloadDevices();
        Q_UNUSED(reloading);
    });
    failureRow->addWidget(m_devicesRetry);
    m_devicesFailure->hide();
    recipientsBody->addWidget(m_devicesFailure);
    // The grid is filled by rebuildRecipients once loadDevices has a list.
    m_grid = new DeviceGrid(m_step1);
    recipientsBody->addWidget(m_grid);
    column->addWidget(m_step1);

    // Navigation row: its place in the column, and the bar that shows it
    // (placeNav).
    m_navBar = new SendNavBar(this);
    // The bar's parent is the page itself, not the column, so it can be laid over the scroll area;
    // the column holds only the empty m_navSlot.
    m_navBar->setObjectName(QStringLiteral("sendNav"));
    auto *nav = new QHBoxLayout(m_navBar);
    nav->setContentsMargins(0, 0, 0, 0);
    m_backButton = new QPushButton(m_navBar);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    Style::setButtonVariant(m_backButton, ui::ButtonVariant::Outlined);
    m_backButton->setMinimumHeight(kNavButtonHeight);
    connect(m_backButton, &QPushButton::clicked, this, &SendScreenState::goBack);
    nav->addWidget(m_backButton);
    nav->addStretch(1);
    m_mainButton = new QPushButton(m_navBar);
    m_mainButton->setObjectName(QStringLiteral("mainButton"));
    Style::setButtonVariant(m_mainButton, ui::ButtonVariant::Filled);
    m_mainButton->setMinimumHeight(kNavButtonHeight);
    m_mainButton->setMinimumWidth(140);
    // On step 0 the button moves on to recipients; on step 1 it sends, and handleSend checks
    // canSend again.
    connect(m_mainButton, &QPushButton::clicked, this, [this] {
        if (m_currentStep == 0) {
            handleNextFromContent();
        } else {
            auto send = handleSend();
            Q_UNUSED(send);
        }
    });
    nav->addWidget(m_mainButton);
    m_navSlot = new QWidget(m_column);
    m_navSlot->setObjectName(QStringLiteral("sendNavSlot"));
    // The slot takes the row's natural height, so the column leaves exactly the room the bar
    // covers when it does not float.
    m_navSlot->setFixedHeight(nav->sizeHint().height());
    column->addWidget(m_navSlot);
    // The trailing stretch keeps the steps and the slot at the top when the content is shorter
    // than the view.
    column->addStretch(1);
    // The row follows its slot: the slot moves in the column, the column in
    // the canvas (the entrance lets it rise into place), the canvas resizes.
    m_navSlot->installEventFilter(this);
    m_column->installEventFilter(this);
    canvas->installEventFilter(this);
    // Scrolling moves the slot without resizing anything, so the bar is placed again on every
    // scroll step too.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &SendScreenState::placeNav);

    m_fade = new QGraphicsOpacityEffect(m_column);
    m_column->setGraphicsEffect(m_fade);
    // The bar has its own fade because it is not inside the faded column.
    m_navFade = new QGraphicsOpacityEffect(m_navBar);
    m_navBar->setGraphicsEffect(m_navFade);
    // The empty drop box's pulse: one for the page, from 0.8 to 1.0 and back,
    // 2 s each way, running while an empty box stands; a box made later
    // (after a send, after the last file was removed) goes on where it stood.
    m_pulse = new ui::AnimationController(kPulseMs, QEasingCurve(QEasingCurve::InOutCubic), clock(), this);
    // Each frame rescales the empty box, if one is shown, using the direction-aware value from
    // pulseAnimation.
    connect(m_pulse, &ui::AnimationController::valueChanged, this, [this] {
        if (m_emptyBox)
            m_emptyBox->setScale(pulseAnimation());
    });
    // At each end of a run the direction flips and the controller restarts from zero, so the scale
    // keeps going back and forth.
    connect(m_pulse, &ui::AnimationController::completed, this, [this] {
        m_pulseRising = !m_pulseRising;
        m_pulse->rewind();
        m_pulse->forward();
    });
    m_entrance = new ui::AnimationController(kEntranceMs, ui::easeOut(), clock(), this);
    connect(m_entrance, &ui::AnimationController::valueChanged, this, &SendScreenState::applyEntrance);

    // Built and switched alike: colours and texts, then the file rows and
    // device tiles drawn from the page's state.
    ui::followLook(this, [this] { applyLook(); });
    updateStep();
    updateTextHeight();
    // Applies the entrance's current value before it starts running, so the first frame already
    // shows the faded, lowered state.
    applyEntrance();
    m_entrance->forward();

    // Both loads start from the constructor; the current device id is started first, and
    // loadDevices reads it for each entry's isCurrent.
    auto id = loadCurrentDeviceId();
    Q_UNUSED(id);
    auto devices = loadDevices();
    Q_UNUSED(devices);
}

SendScreenState::~SendScreenState() = default;

void SendScreenState::applyLook()
{
    // Every text and theme-dependent colour is set here, so a change of language or theme re-runs
    // this method instead of rebuilding the page.
    const QColor primary = themeColor(ColorRole::Primary);
    m_cardTitles[0]->setText(t("send.select_files"));
    m_cardTitles[1]->setText(t("send.text"));
    m_cardTitles[2]->setText(t("send.select_recipients"));
    for (MaterialIcon *icon : m_cardIcons)
        icon->setColor(primary);
    m_message->setPlaceholderText(t("send.type_message"));
    m_reloadDevices->setIcon(lineIcon(LineIcon::Refresh, themeColor(ColorRole::OnSurface)));
    m_devicesRetry->setText(t("dashboard.retry"));
    m_backButton->setText(t("send.back"));
    // The app's stylesheet puts its own, lower minimum (42) on a pill button
    // each time it is applied: after a switch of theme the row's buttons
    // stood 2 pixels lower than built.
    m_backButton->setMinimumHeight(kNavButtonHeight);
    m_mainButton->setMinimumHeight(kNavButtonHeight);
    // A device's type line is a translation: the devices listed and chosen
    // name theirs in the language now shown.
    for (QList<DeviceEntry> *devices : {&m_availableDevices, &m_selectedRecipients})
        for (DeviceEntry &device : *devices)
            device.type = getDeviceType(device.platform);
    // The file card and the grid are rebuilt, since their rows and tiles take texts and colours
    // when they are made.
    rebuildFileCard();
    rebuildRecipients();
    updateNav();
    // An open upload modal is refreshed as well, so its texts follow the change.
    refreshModal();
    // The stepper, the drop zone and the tiles paint their texts and
    // colours as they are now.
    m_stepper->update();
    update();
}

dialogs::ModalDialog *SendScreenState::uploadModal() const { return m_modal; }

UploadModalView *SendScreenState::uploadModalView() const { return m_modalView; }

QString SendScreenState::messageText() const { return m_message->toPlainText(); }

// Whitespace-only text counts as empty; any file alone is enough to move on.
bool SendScreenState::canGoNext() const { return !messageText().trimmed().isEmpty() || !m_selectedFiles.isEmpty(); }

// A failed device read blocks sending even with recipients chosen, so nothing is sent to devices
// the list could not confirm.
bool SendScreenState::canSend() const { return canGoNext() && !m_selectedRecipients.isEmpty() && !m_devicesError; }

void SendScreenState::updateNav()
{
    // There is no Back on step 0, and the main button's label and enabled state follow the current
    // step.
    m_backButton->setVisible(m_currentStep > 0);
    m_mainButton->setText(m_currentStep == 0 ? t("send.next") : t("send.send"));
    m_mainButton->setEnabled(m_currentStep == 0 ? canGoNext() : canSend());
}

void SendScreenState::updateStep()
{
    // Must run after each change of m_currentStep; it also refreshes the navigation row.
    m_stepper->setStep(m_currentStep);
    m_step0->setVisible(m_currentStep == 0);
    m_step1->setVisible(m_currentStep == 1);
    updateNav();
}

void SendScreenState::updateTextHeight()
{
    // One line when empty, growing with the text up to 100 lines.
    const int lines = qBound(1, m_message->document()->lineCount(), 100);
    // Example: 3 lines with 17 px spacing, a document margin of 4 and a 1 px frame give 51 + 8 + 2
    // + 8 = 69 px.
    const int lineHeight = m_message->fontMetrics().lineSpacing();
    const int frame = int(m_message->document()->documentMargin() * 2) + m_message->frameWidth() * 2 + 8;
    m_message->setFixedHeight(lines * lineHeight + frame);
}

void SendScreenState::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The empty box turns compact on narrow windows; the rows shown when files are chosen have no
    // compact form.
    if (m_emptyBox)
        m_emptyBox->setCompact(ui::Breakpoints::isNarrow(window()->width()));
    applyEntrance();
    placeNav();
}

bool SendScreenState::eventFilter(QObject *watched, QEvent *event)
{
    // The slot, the column and the canvas all move or resize without this page resizing, so their
    // events re-place the bar.
    if ((watched == m_navSlot || watched == m_column || watched == m_scroll->widget())
        && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeNav();
    return QWidget::eventFilter(watched, event);
}

void SendScreenState::placeNav()
{
    if (!m_navBar || !m_navSlot)
        return;
    // The viewport's rectangle in this page's coordinates, the same space as the slot's position
    // and the bar's geometry.
    const QWidget *viewport = m_scroll->viewport();
    const QRect view(viewport->mapTo(this, QPoint(0, 0)), viewport->size());
    const QPoint slot = m_navSlot->mapTo(this, QPoint(0, 0));
    const int rowHeight = m_navSlot->height();
    const int margin = ui::Breakpoints::isNarrow(window()->width()) ? 12 : 24;
    // The highest the row may sit: its bottom a margin above the viewport's bottom. Example:
    // viewport bottom 599, margin 24 and row 48 give 600 - 24 - 48 = 528.
    const int lowest = view.bottom() + 1 - margin - rowHeight;
    // The bar floats when its slot lies below that line, for example a slot at y = 700 against
    // 528.
    const bool floating = slot.y() > lowest;
    const int pad = floating ? 12 : 0;
    // A floating bar starts 12 px above the lowest line and reaches the viewport's bottom: 516 to
    // 599 in the example, 12 + 48 + 24 = 84 px high.
    const int top = (floating ? lowest : slot.y()) - pad;
    const int bottom = floating ? margin : 0;
    m_navBar->floating = floating;
    m_navBar->setGeometry(view.left(), top, view.width(), pad + rowHeight + bottom);
    // The horizontal margins line the buttons up with the slot's edges in the column while the bar
    // spans the whole viewport width.
    m_navBar->layout()->setContentsMargins(slot.x() - view.left(), pad, view.right() - (slot.x() + m_navSlot->width() - 1), bottom);
    m_navBar->raise();
    m_navBar->update();
}

bool SendScreenState::navFloating() const { return m_navBar && m_navBar->floating; }

double SendScreenState::pulseAnimation() const
{
    const double v = m_pulse->value();
    // Either direction starts where the other ended: rising runs 0.8 to 1.0 and falling runs 1.0
    // to 0.8; at v = 0.5 both give 0.9.
    return m_pulseRising ? 0.8 + 0.2 * v : 1.0 - 0.2 * v;
}

double SendScreenState::fadeAnimation() const { return m_entrance->value(); }

// Starts at 50 px when the entrance value is 0 and falls to 0 at 1.
double SendScreenState::slideAnimation() const { return 50.0 * (1.0 - m_entrance->value()); }

void SendScreenState::applyEntrance()
{
    const double value = fadeAnimation();
    m_fade->setOpacity(value);
    // The opacity effects are disabled once fully opaque, so the settled page draws without them.
    m_fade->setEnabled(value < 1.0);
    m_navFade->setOpacity(value);
    m_navFade->setEnabled(value < 1.0);
    const int margin = ui::Breakpoints::isNarrow(window()->width()) ? 12 : 24;
    // The column starts lowered by a tenth of its height and rises into place; a column 800 px
    // high at value 0.5 sits 40 px lower.
    if (auto *canvas = m_scroll->widget())
        canvas->layout()->setContentsMargins(margin, margin + int(0.1 * m_column->height() * (1.0 - value)), margin, margin);
    // The listed rows: each one further down the further down it is listed.
    if (!m_selectedFiles.isEmpty()) {
        const int slide = int(slideAnimation());
        // Margins and gaps are set only while files are listed; rebuildFileCard leaves the empty
        // box at zero margins.
        m_dropZone->layout()->setContentsMargins(kRowEdge, kRowEdge + slide, kRowEdge, kRowEdge);
        static_cast<QVBoxLayout *>(m_dropZone->layout())->setSpacing(kRowGap + slide);
    }
}

void SendScreenState::handleNextFromContent()
{
    // Jumps straight to step 1; the step's devices are read afresh each time it is entered.
    m_currentStep = 1;
    updateStep();
    emit stateChanged();
    // The step shows the account's devices as they are now.
    auto reading = reloadDevices();
    Q_UNUSED(reading);
}

void SendScreenState::goBack()
{
    // Never goes below step 0.
    if (m_currentStep > 0)
        --m_currentStep;
    updateStep();
    emit stateChanged();
}

// ---------------------------------------------------------------- content step

void SendScreenState::rebuildFileCard()
{
    // Every child of the drop zone is thrown away, including the old empty box, so its pointer is
    // cleared right away.
    discardContent(m_dropZone);
    m_emptyBox = nullptr;
    auto *column = new QVBoxLayout(m_dropZone);
    // The listed rows' margins and gaps follow the entrance (applyEntrance).
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kRowGap);
    // With no files, the pulsing empty box is shown; the pulse is started only when idle, so a box
    // made later picks up the current scale.
    if (m_selectedFiles.isEmpty()) {
        auto *empty = new EmptyDropBox(ui::Breakpoints::isNarrow(window()->width()), m_dropZone);
        empty->setScale(pulseAnimation());
        m_emptyBox = empty;
        if (!m_pulse->isAnimating())
            m_pulse->forward();
        connect(empty, &EmptyDropBox::clicked, this, [this] {
            auto pick = selectFiles();
            Q_UNUSED(pick);
        });
        column->addWidget(empty);
    } else {
        m_pulse->stop();   // no box to draw it on
        for (const SelectedFileEntryPtr &entry : m_selectedFiles) {
            auto *row = new FileRow(entry, m_dropZone);
            connect(row, &FileRow::removeRequested, this, &SendScreenState::removeFile);
            column->addWidget(row);
        }
        // The list ends with an add-more button that opens the same picker as the empty box.
        column->addSpacing(4);
        auto *more = new QPushButton(materialIcon(QStringLiteral("add"), themeColor(ColorRole::Primary)), t("send.add_more_files"), m_dropZone);
        more->setObjectName(QStringLiteral("addMoreFiles"));
        Style::setButtonVariant(more, ui::ButtonVariant::Outlined);
        more->setMinimumHeight(40);
        connect(more, &QPushButton::clicked, this, [this] {
            auto pick = selectFiles();
            Q_UNUSED(pick);
        });
        column->addWidget(more);
    }
    // The new content takes on the current drag highlight.
    m_dropZone->setDragging(m_isDragging);
    applyEntrance();
}

void SendScreenState::setDragging(bool dragging)
{
    // Repeated enter or leave signals with the same state emit nothing.
    if (m_isDragging == dragging)
        return;
    m_isDragging = dragging;
    m_dropZone->setDragging(dragging);
    emit stateChanged();
}

void SendScreenState::removeFile(const SelectedFileEntryPtr &entry)
{
    // Removes by pointer identity, so of two entries for the same file only the one whose row was
    // pressed goes.
    m_selectedFiles.removeIf([&entry](const SelectedFileEntryPtr &e) { return e == entry; });
    rebuildFileCard();
    updateNav();
    emit stateChanged();
}

void SendScreenState::showFailure(const QString &text)
{
    if (auto *bars = ui::SnackBars::of(this))
        bars->showText(text, ui::SnackKind::Failure);
}

QCoro::Task<void> SendScreenState::selectFiles()
{
    QPointer<SendScreenState> self(this);
    std::optional<QList<PickedFile>> picked;
    try {
        // The swapped-in picker is used when set, otherwise the platform picker.
        auto pick = filePicker() ? filePicker()() : UploadService::pickFiles();
        picked = co_await pick;
    } catch (const std::exception &e) {
        if (self)
            self->showFailure(t("send.failed_select", {failureText(e)}));
        co_return;
    }
    // A cancelled pick (no list or an empty list) or a page destroyed while the picker was open
    // ends quietly.
    if (!picked || picked->isEmpty() || !self)
        co_return;
    QList<SelectedFileEntryPtr> accepted;
    // Entries without a name are dropped; if none remain, nothing changes.
    for (const PickedFile &file : *picked)
        if (!file.name.isEmpty())
            accepted.append(makeEntry(file));
    if (accepted.isEmpty())
        co_return;
    // Picks add to the files already chosen and never replace them.
    m_selectedFiles.append(accepted);
    rebuildFileCard();
    updateNav();
    emit stateChanged();
}

QCoro::Task<void> SendScreenState::handleDesktopDroppedFiles(QStringList paths)
{
    // A dropped file keeps its path and size; its content is read when it is
    // sent (streamed from the path), never whole at the drop. A file that
    // cannot be opened for reading fails the whole drop.
    QList<SelectedFileEntryPtr> accepted;
    try {
        for (const QString &path : paths) {
            const QFileInfo info(path);
            // Missing paths and folders are skipped without a message.
            if (!info.exists() || !info.isFile())
                continue;
            QFile probe(path);
            // One unreadable file throws, and the catch below then drops every file in this drop,
            // including those already accepted.
            if (!probe.open(QIODevice::ReadOnly))
                throw std::runtime_error(QStringLiteral("PathAccessException: Cannot open file, path = '%1' (%2)")
                                             .arg(path, probe.errorString())
                                             .toStdString());
            probe.close();
            // The shown name is the part after the last '/', so "/tmp/report.pdf" becomes
            // "report.pdf"; a path without '/' is used whole.
            accepted.append(makeEntry(PickedFile{path, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), info.size(), std::nullopt}));
        }
    } catch (const std::exception &e) {
        showFailure(t("send.failed_dropped", {QString::fromUtf8(e.what())}));
        co_return;
    }
    if (accepted.isEmpty())
        co_return;
    m_selectedFiles.append(accepted);
    rebuildFileCard();
    updateNav();
    emit stateChanged();
}

// ---------------------------------------------------------------- recipients

QCoro::Task<void> SendScreenState::loadCurrentDeviceId()
{
    try {
        // Any failure to read the id leaves none, so no device is marked as the current one.
        m_currentDeviceId = DeviceService::instance().getDeviceId();
    } catch (...) {
        m_currentDeviceId.reset();
    }
    m_deviceIdDone = true;
    co_return;
}

QCoro::Task<void> SendScreenState::loadDevices()
{
    QPointer<SendScreenState> self(this);
    // Each read takes a new number; only the read that still holds the latest number writes its
    // result.
    const quint64 seq = ++m_devicesSeq;
    QList<DeviceEntry> entries;
    std::optional<QString> failure;
    try {
        // Read afresh: a device registered or renamed a moment ago shows.
        auto fetch = DeviceService::instance().readUserDevicesAfresh();
        const DeviceList records = co_await fetch;
        // A page destroyed during the read stops here, before any member is touched.
        if (!self)
            co_return;
        for (const DeviceRecord &record : records)
            entries.append(makeDeviceEntry(record, m_currentDeviceId));
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        // No grid of devices (nor their presence) the server did not confirm.
        entries.clear();
        failure = QString::fromUtf8(e.what());
    }
    if (seq != m_devicesSeq)
        co_return;   // a later read decides
    m_availableDevices = entries;
    m_devicesLoaded = true;
    // Cleared on success, so a retry that works also hides the failure row and allows sending
    // again.
    m_devicesError = failure;
    m_devicesFailure->setVisible(failure.has_value());
    m_devicesFailureText->setText(failure ? t("client_custom.devices.failed_to_load", {*failure}) : QString());
    rebuildRecipients();
    emit stateChanged();
}

QCoro::Task<void> SendScreenState::reloadDevices()
{
    QPointer<SendScreenState> self(this);
    // The reload button stays disabled while a read is running, on every path through this method.
    m_reloadDevices->setEnabled(false);
    auto loading = loadDevices();
    co_await loading;
    if (!self)
        co_return;
    // The chosen devices are the entries of the new list (by id); a device
    // that is gone is no longer chosen. A read that failed takes no choice
    // away (nor does it let a send go to devices not shown).
    if (m_devicesError) {
        // On a failed read the current choice stays as it is; canSend already refuses while the
        // error stands.
        m_reloadDevices->setEnabled(true);
        updateNav();
        emit stateChanged();
        co_return;
    }
    QList<DeviceEntry> kept;
    // Each chosen device is replaced by its fresh entry with the same id, so renames show; devices
    // that are gone or are now the current one drop out.
    for (const DeviceEntry &chosen : m_selectedRecipients)
        for (const DeviceEntry &device : m_availableDevices)
            if (device.id == chosen.id && !device.isCurrent)
                kept.append(device);
    m_selectedRecipients = kept;
    m_reloadDevices->setEnabled(true);
    rebuildRecipients();
    updateNav();
    emit stateChanged();
}

void SendScreenState::rebuildRecipients()
{
    // Whether a device is chosen is decided by id, not by whole-entry equality.
    auto isChosen = [this](const DeviceEntry &device) {
        return std::any_of(m_selectedRecipients.begin(), m_selectedRecipients.end(),
                           [&device](const DeviceEntry &e) { return e.id == device.id; });
    };
    // The same devices as shown: the tiles stay and change their look, so a
    // choice fades in instead of the grid being drawn anew.
    const QList<DeviceTile *> shown = m_grid->tiles();
    // Tiles are reused only when the same entries stand in the same order, compared with
    // DeviceEntry equality.
    const bool sameDevices = shown.size() == m_availableDevices.size()
        && std::equal(shown.begin(), shown.end(), m_availableDevices.begin(),
                      [](const DeviceTile *tile, const DeviceEntry &device) { return tile->device() == device; });
    if (sameDevices) {
        for (DeviceTile *tile : shown)
            tile->setChosen(isChosen(tile->device()));
        return;
    }
    QList<DeviceTile *> tiles;
    for (const DeviceEntry &device : m_availableDevices) {
        // New tiles are built from scratch and handed to the grid, and each tile's tap toggles its
        // device.
        auto *tile = new DeviceTile(device, isChosen(device));
        connect(tile, &DeviceTile::tapped, this, &SendScreenState::toggleRecipient);
        tiles.append(tile);
    }
    m_grid->setTiles(tiles);
}

void SendScreenState::toggleRecipient(const DeviceEntry &device)
{
    // The current device can never be chosen as a recipient.
    if (device.isCurrent)
        return;
    const QString id = device.id;
    // Removing by id and counting makes one call do both: a device already chosen is unchosen,
    // otherwise the device is added.
    const qsizetype removed = m_selectedRecipients.removeIf([&id](const DeviceEntry &e) { return e.id == id; });
    if (removed == 0)
        m_selectedRecipients.append(device);
    rebuildRecipients();
    updateNav();
    emit stateChanged();
}

// ---------------------------------------------------------------- sending

QCoro::Task<bool> SendScreenState::confirmSend(QString key, QStringList args)
{
    // A swapped-in answer skips the dialog entirely.
    if (confirmation())
        co_return confirmation()();
    auto *content = new ActionDialog(t("send.send_title"), l10n::Localization::instance().translate(key, args),
                                     {{QStringLiteral("cancel"), t("send.cancel")}, {QStringLiteral("send"), t("send.send"), ActionStyle::Filled}});
    content->setObjectName(QStringLiteral("sendConfirmation"));
    content->button(QStringLiteral("cancel"))->setObjectName(QStringLiteral("confirmCancel"));
    content->button(QStringLiteral("send"))->setObjectName(QStringLiteral("confirmSend"));
    auto *dialog = dialogs::ModalDialog::open(this, content);
    // Only the send action closes the dialog with true; cancel closes it with false.
    connect(content, &ActionDialog::actionPressed, dialog, [dialog](const QString &value) { dialog->close(value == QLatin1String("send")); });
    auto answer = dialog->result();
    const QVariant result = co_await answer;
    // A dialog closed without a value, for example dismissed, counts as no.
    co_return result.isValid() && result.toBool();
}

void SendScreenState::showUploadModal()
{
    // Cleared first, so a close request left from an earlier send cannot shut the new modal.
    m_closeModalRequested = false;
    auto *view = new UploadModalView;
    m_modalView = view;
    // The modal cannot be dismissed by clicking outside it; it closes only through closeModal or
    // the timers in handleSend.
    m_modal = dialogs::ModalDialog::open(this, view, {.barrierDismissible = false});
    refreshModal();
}

void SendScreenState::refreshModal()
{
    if (!m_modalView)
        return;
    if (m_closeModalRequested) {
        closeModal();
        return;
    }
    // Starts from the view's own snapshot, so values set only on the view, such as file names and
    // target count, are kept.
    UploadModalSnapshot s = m_modalView->snapshot();
    s.progress = m_uploadProgress;
    s.speed = m_uploadSpeed;
    s.complete = m_uploadComplete;
    s.statusText = m_uploadStatusText;
    s.currentFileNumber = m_currentFileNumber;
    s.totalFileCount = m_totalFileCount;
    m_modalView->refresh(s);
}

void SendScreenState::closeModal()
{
    // Both pointers are cleared whether or not a modal was open.
    if (m_modal)
        m_modal->close();
    m_modal = nullptr;
    m_modalView = nullptr;
}

void SendScreenState::clearAfterSend(bool textTransfer)
{
    // The cleared fields confirm the send: a text transfer empties the text,
    // a file transfer its files (the message stays for the next one); the
    // choice of devices is cleared and the wizard stays on the recipients step.
    if (textTransfer)
        m_message->clear();
    else
        m_selectedFiles.clear();
    // The choice of devices is always cleared, and m_currentStep is left as it is, so the page
    // stays on the recipients step.
    m_selectedRecipients.clear();
    rebuildFileCard();
    rebuildRecipients();
    updateStep();
}

void SendScreenState::resetSend()
{
    m_isSending = false;
    m_uploadProgress = 0;
    m_uploadSpeed = 0;
    m_uploadStatusText.clear();
    m_currentFileNumber = 0;
    m_totalFileCount = 0;
    updateNav();
    emit stateChanged();
}

QCoro::Task<void> SendScreenState::handleSend()
{
    // A send is refused when the form is incomplete or a send is already running.
    if (!canSend() || m_isSending)
        co_return;
    QPointer<SendScreenState> self(this);
    const int n = int(m_selectedFiles.size());
    const int r = int(m_selectedRecipients.size());
    // The message counts as present only when it is not blank after trimming.
    const auto [key, args] = confirmationText(n, r, !messageText().trimmed().isEmpty());
    auto ask = confirmSend(key, args);
    const bool yes = co_await ask;
    // Checked again after the dialog: the page may be gone, or another send may have started while
    // the dialog was open.
    if (!yes || !self || m_isSending)
        co_return;
    m_isSending = true;
    m_uploadProgress = 0;
    m_uploadSpeed = 0;
    m_uploadComplete = false;
    emit stateChanged();

    // The send works on copies taken now: the files, the targets and the text.
    QList<PickedFile> files;
    QStringList names;
    for (const SelectedFileEntryPtr &entry : m_selectedFiles) {
        files.append(entry->platformFile);
        names.append(entry->name);
    }
    // Recipients are sent by their id, not by device_id.
    QStringList targets;
    for (const DeviceEntry &device : m_selectedRecipients)
        targets.append(device.id);
    const QString text = messageText();
    // The modal may outlive the page (the dashboard can switch pages while a
    // send runs); it is closed through this pointer.
    QPointer<dialogs::ModalDialog> modal;

    try {
        // Without files, only the text goes out and no modal is shown.
        if (files.isEmpty()) {
            auto create = SendService::instance().sendText(text, targets);
            co_await create;
            if (self) {
                clearAfterSend(true);
                resetSend();
                emit sendFinished(true);
            }
            co_return;
        }
        // The modal is kept in the local QPointer, so it can still be closed if the page goes away
        // during the upload.
        showUploadModal();
        modal = m_modal;
        if (m_modalView) {
            UploadModalSnapshot s;
            s.targetCount = int(targets.size());
            s.fileNames = names;
            m_modalView->refresh(s);
        }
        // Each new file resets the progress and speed and sets the "k of total" status text.
        auto onFile = [self](int k, int total) {
            if (!self)
                return;
            self->m_currentFileNumber = k;
            self->m_totalFileCount = total;
            self->m_uploadProgress = 0;
            self->m_uploadSpeed = 0;
            self->m_uploadStatusText = t("client_custom.send.uploading_status", {QString::number(k), QString::number(total)});
            emit self->stateChanged();
        };
        // Each progress report is shown in the modal straight away.
        auto onProgress = [self](double fraction, double speed) {
            if (!self)
                return;
            self->m_uploadProgress = fraction;
            self->m_uploadSpeed = speed;
            self->refreshModal();
            emit self->stateChanged();
        };
        auto send = SendService::instance().sendFiles(files, targets, text, onFile, onProgress);
        co_await send;
    } catch (const std::exception &e) {
        const QString message = failureText(e);
        if (self) {
            self->showFailure(t("send.failed_send", {message}));
            // Setting this request before refreshModal makes it close the modal instead of
            // redrawing it.
            self->m_closeModalRequested = true;
            self->refreshModal();
            self->resetSend();
            emit self->sendFinished(false);
        }
        // Whatever happened to the page, the modal does not stay open.
        if (modal)
            modal->close();
        co_return;
    }
    // Success of a file transfer.
    velmora::Clock &clock = SendScreenState::clock();
    // On success, the modal stays up for kSuccessCloseMs, then a close is requested, then after
    // kCloseDelayMs it is closed and the page's modal fields are reset.
    if (modal) {
        QPointer<SendScreenState> page = self;
        // The timers take the modal as their context, and each checks its QPointers, since the
        // page or the modal may be gone by then.
        clock.callAfter(kSuccessCloseMs, modal, [modal, page, &clock] {
            if (page)
                page->m_closeModalRequested = true;
            clock.callAfter(kCloseDelayMs, modal, [modal, page] {
                if (modal)
                    modal->close();
                if (page) {
                    page->m_modalView = nullptr;
                    page->m_modal = nullptr;
                    page->m_uploadComplete = false;
                    page->m_closeModalRequested = false;
                }
            });
        });
    }
    if (!self)
        co_return;
    // The modal is shown as complete at 100% before the form is cleared.
    m_uploadComplete = true;
    m_uploadProgress = 1.0;
    refreshModal();
    // After a file send the files are cleared but the message stays, as clearAfterSend(false)
    // does.
    clearAfterSend(false);
    resetSend();
    emit sendFinished(true);
}

} // namespace velmora::app
