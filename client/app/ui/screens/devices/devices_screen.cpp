/*
 * Shows the account's devices as cards, with search, reload, a notification toggle per device,
 * settings and removal. DevicesScreenState owns the device list, the loading and error flags, the
 * search text and the entrance animation. It reads records through DeviceService, turns them into
 * DeviceView values with translated type and system text, and emits changed after each edit.
 * DevicesScreen answers every changed by rebuilding all cards from the state, so a card is never
 * edited in place. Card controls call back into the state by device id, and the settings, remove
 * and add actions open modal dialogs. A load sequence number makes sure only the newest load's
 * result is kept.
 */
#include "app/ui/screens/devices/devices_screen.h"

#include "app/ui/screens/device_setup_screen_glyphs.h"
#include "app/ui/screens/devices/device_settings_dialog.h"
#include "app/services/supabase_service.h"
#include "app/ui/widgets/action_dialog.h"
#include "app/ui/widgets/device_visuals.h"
#include "app/ui/widgets/line_icons.h"
#include "platform/ui/form_field.h"
#include "platform/ui/look.h"
#include "platform/core/bidi_text.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <cctype>
#include <exception>

namespace velmora::app {

using l10n::t;

namespace {

// Clock for the entrance animation of screens built after setAnimationClock. While it is null,
// each new screen uses the system clock.
Clock *s_animationClock = nullptr;

QString failureText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// The square tile with the device's glyph, and the check-mark badge on this
// computer's own.
class DeviceTile final : public QWidget {
public:
    // Copies the device, so the tile paints the values it was built with; changes show because
    // cards are rebuilt.
    DeviceTile(const DeviceView &device, int size, QWidget *parent) : QWidget(parent), m_device(device)
    {
        setObjectName(QStringLiteral("device_tile"));
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = QColor::fromRgba(m_device.color);
        const QColor tile = deviceTileFill(color, ui::listCardFill());
        // The tile is inset 4 px from the top and right so the 16 px badge in the top-right corner
        // overlaps the tile's corner instead of being clipped by the widget.
        const QRectF box = QRectF(rect()).adjusted(1, 4, -4, -1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tile);
        painter.drawRoundedRect(box, 12, 12);
        // The glyph box is 55% of the tile: a 60 px widget gives a 55 px tile and a 30.25 px
        // glyph.
        const qreal g = box.width() * 0.55;
        paintDeviceGlyph(painter, QRectF(box.center().x() - g / 2, box.center().y() - g / 2, g, g), m_device.icon,
                         deviceGlyphColor(color, tile));
        // Only this computer's tile gets the primary-coloured check badge.
        if (m_device.isCurrent) {
            const QRectF badge(width() - 16, 0, 16, 16);
            painter.setPen(Qt::NoPen);
            painter.setBrush(ui::themeColor(ui::ColorRole::Primary));
            painter.drawEllipse(badge);
            paintLineIcon(painter, badge.adjusted(2, 2, -2, -2), LineIcon::Check, ui::themeColor(ui::ColorRole::OnPrimary));
        }
    }

private:
    DeviceView m_device;
};

// A row that reports presses (the notification switch of a card).
class PressRow final : public QPushButton {
public:
    using QPushButton::QPushButton;
};

} // namespace

// ============================================================ state

DevicesScreenState::DevicesScreenState(DevicesScreen *view, Clock &clock) : QObject(view), m_view(view)
{
    // An 800 ms ease-out entrance that starts at once. Its value drives the view's fade, rise and
    // card slide.
    m_animationController = new ui::AnimationController(800, ui::easeOut(), clock, this);
    m_animationController->forward();
    // The end of the session (or another account) empties what the page
    // holds, with the account caches.
    connect(&SupabaseService::instance(), &SupabaseService::accountCachesCleared, this, [this] {
        ++m_loadSeq;
        m_devices.clear();
        m_hasList = false;
        m_loadError.reset();
        m_isLoading = false;
        emit changed();
    });
    // The first read starts together with the state. Its task is not awaited, and it reports
    // through changed like any other load.
    auto first = loadDevices();
    Q_UNUSED(first);
    // The type and system lines are words of the language they were made in.
    connect(&l10n::Localization::instance(), &l10n::Localization::retranslated, this, [this] {
        // Type and system text are rebuilt from the stored raw platform and version, which keep
        // their untranslated form for this.
        for (DeviceView &d : m_devices) {
            d.type = platformToType(d.platform);
            d.os = composeOs(d.platform, d.system_version);
        }
        emit changed();
    });
}

DevicesScreenState::~DevicesScreenState() = default;

DevicesScreen *DevicesScreenState::view() const
{
    return m_view;
}

double DevicesScreenState::fadeAnimation() const
{
    return m_animationController->value();
}

double DevicesScreenState::slideAnimation() const
{
    // The slide offset in pixels: 50 at the start, 25 at value 0.5 and 0 when the entrance ends.
    return 50.0 * (1.0 - m_animationController->value());
}

void DevicesScreenState::setSearchQuery(const QString &text)
{
    m_searchQuery = text;
    emit changed();
}

// Maps the platform, compared case-insensitively, to a translated category: "Android" gives
// devices.mobile, "linux" gives devices.desktop, and an unlisted platform gives devices.device.
QString DevicesScreenState::platformToType(const QString &platform)
{
    const QString p = platform.toLower();
    if (p == QLatin1String("ios") || p == QLatin1String("android"))
        return t("devices.mobile");
    if (p == QLatin1String("macos") || p == QLatin1String("windows") || p == QLatin1String("linux"))
        return t("devices.desktop");
    if (p == QLatin1String("web"))
        return t("devices.browser");
    return t("devices.device");
}

// Examples: ("macOS", "14.2") gives "macOS 14.2"; ("web", "120") gives "Web"; ("Linux", "") gives
// "linux"; ("", "") gives devices.unknown; an unlisted platform with a version gives the version
// alone.
QString DevicesScreenState::composeOs(const QString &platform, const QString &version)
{
    const QString p = platform.toLower();
    if (version.isEmpty())
        return p.isEmpty() ? t("devices.unknown") : p;
    static const QList<QPair<QString, QString>> named = {
        {QStringLiteral("ios"), QStringLiteral("iOS ")},         {QStringLiteral("android"), QStringLiteral("Android ")},
        {QStringLiteral("macos"), QStringLiteral("macOS ")},     {QStringLiteral("windows"), QStringLiteral("Windows ")},
        {QStringLiteral("linux"), QStringLiteral("Linux ")},
    };
    for (const auto &[key, label] : named)
        if (p == key)
            return label + version;
    if (p == QLatin1String("web"))
        return QStringLiteral("Web");
    return version;
}

// A listed platform decides before the model is checked, so the iPad test only applies to
// platforms outside the list. When neither matches, the result is kFallbackGlyph.
QString DevicesScreenState::suggestIcon(const QString &platform, const QString &model)
{
    const QString p = platform.toLower();
    static const QList<QPair<QString, QString>> byPlatform = {
        {QStringLiteral("ios"), QStringLiteral("phone_iphone")},     {QStringLiteral("android"), QStringLiteral("phone_android")},
        {QStringLiteral("macos"), QStringLiteral("laptop_mac")},     {QStringLiteral("windows"), QStringLiteral("desktop_windows")},
        {QStringLiteral("linux"), QStringLiteral("computer")},       {QStringLiteral("web"), QStringLiteral("language")},
    };
    for (const auto &[key, glyph] : byPlatform)
        if (p == key)
            return glyph;
    if (model.toLower().contains(QLatin1String("ipad")))
        return QStringLiteral("tablet_mac");
    return QString::fromLatin1(kFallbackGlyph);
}

QString DevicesScreenState::getIconFromName(const QString &name)
{
    // Keeps the name only when deviceIconNames lists it; otherwise returns kFallbackGlyph.
    return deviceIconNames().contains(name) ? name : QString::fromLatin1(kFallbackGlyph);
}

QString DevicesScreenState::iconToName(const QString &glyph)
{
    return deviceIconNames().contains(glyph) ? glyph : QString::fromLatin1(kFallbackGlyph);
}

// Takes 6 or 8 hex digits with no prefix. Any other length, a character that is not an ASCII hex
// digit, or a failed parse gives kDefaultColor.
QRgb DevicesScreenState::parseColor(const QString &text)
{
    if (text.isEmpty() || (text.size() != 6 && text.size() != 8))
        return kDefaultColor;
    for (const QChar c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 127)
            return kDefaultColor;
    bool ok = false;
    // Eight digits are read in QRgb order, AARRGGBB, so "80FF0000" is red at half alpha. Six
    // digits gain full alpha below, so "FF0000" becomes 0xFFFF0000.
    const quint32 number = text.toUInt(&ok, 16);
    if (!ok)
        return kDefaultColor;
    // Six digits name an RGB colour: shown opaque, never as nothing at all.
    return text.size() == 6 ? (0xFF000000u | number) : number;
}

DeviceView DevicesScreenState::makeView(const DeviceRecord &row, const QString &currentDeviceId)
{
    DeviceView v;
    v.id = row.id;
    // A record without a name shows as "Unknown Device". The platform is lowercased once, and that
    // form feeds the type, the system text and the icon.
    v.name = row.name.value_or(QStringLiteral("Unknown Device"));
    v.short_name = row.short_name;
    const QString platform = row.platform.toLower();
    v.platform = platform;
    v.system_version = row.system_version;
    v.type = platformToType(platform);
    v.os = composeOs(platform, row.system_version);
    // An empty stored icon is suggested from the platform and model; a stored icon is kept only if
    // it is a known icon name.
    v.icon = row.icon.isEmpty() ? suggestIcon(platform, row.device_model) : getIconFromName(row.icon);
    // This computer is recognised by the record's device_id, not its row id, compared with
    // DeviceService's id for this machine.
    v.isCurrent = row.device_id == currentDeviceId;
    v.push_enabled = row.push_enabled;
    v.color = parseColor(row.color);
    return v;
}

QCoro::Task<void> DevicesScreenState::loadDevices()
{
    QPointer<DevicesScreenState> self(this);
    // Each load takes a new number, and its results are applied only while it is still the newest.
    // Example: loads 3 and 4 overlap and 3 finishes last; its rows are dropped, and the loading
    // flag is left for load 4 to clear.
    const quint64 seq = ++m_loadSeq;
    m_isLoading = true;
    emit changed();
    std::optional<QString> failure;
    try {
        // Read afresh: a device registered or renamed a moment ago shows.
        auto listTask = DeviceService::instance().readUserDevicesAfresh();
        const DeviceList rows = co_await listTask;
        const QString currentId = DeviceService::instance().getDeviceId();
        // The list is replaced only after a successful read. From then on m_hasList stays true
        // until the account caches are cleared.
        if (self && seq == m_loadSeq) {
            QList<DeviceView> views;
            for (const auto &row : rows)
                views << makeView(row, currentId);
            m_devices = views;
            m_hasList = true;
        }
    } catch (const std::exception &e) {
        // The list stays as it was.
        failure = QString::fromUtf8(e.what());
    }
    // A superseded load returns without touching the flags, which now belong to the newer load.
    if (!self || seq != m_loadSeq)
        co_return;
    // A success clears any earlier error; a failure keeps the previous list and records the
    // reason.
    m_loadError = failure;
    m_isLoading = false;
    emit changed();
}

QList<DeviceView> DevicesScreenState::filteredDevices() const
{
    // Case-insensitive substring match on the name, type or system text. An empty query returns
    // the whole list.
    const QString q = m_searchQuery.toLower();
    if (q.isEmpty())
        return m_devices;
    QList<DeviceView> out;
    for (const auto &d : m_devices)
        if (d.name.toLower().contains(q) || d.type.toLower().contains(q) || d.os.toLower().contains(q))
            out << d;
    return out;
}

void DevicesScreenState::patchDevice(const DeviceView &device)
{
    // Replaces every entry with the same id. An id that is not in the list changes nothing, but
    // changed is still emitted.
    for (auto &d : m_devices)
        if (d.id == device.id)
            d = device;
    emit changed();
}

void DevicesScreenState::showSnack(const QString &text, bool error)
{
    // Does nothing once the view is gone or when it has no snack bar host.
    if (!m_view)
        return;
    if (auto *bars = ui::SnackBars::of(m_view))
        bars->show(ui::SnackBar{text, error ? ui::SnackKind::Failure : ui::SnackKind::Plain});
}

QCoro::Task<void> DevicesScreenState::toggleDeviceNotifications(DeviceView device)
{
    if (device.id.isEmpty())
        co_return;
    QPointer<DevicesScreenState> self(this);
    // The value shown now (a second tap works on the switched one).
    bool old = device.push_enabled;
    // The current flag comes from the list entry when the device is listed, and from the passed
    // copy otherwise.
    for (const auto &d : m_devices)
        if (d.id == device.id)
            old = d.push_enabled;
    const bool next = !old;
    // Writes the flag into the list entry and emits changed, so the switch flips before the server
    // answers.
    auto setPush = [this, &device](bool value) {
        for (auto &d : m_devices)
            if (d.id == device.id)
                d.push_enabled = value;
        emit changed();
    };
    setPush(next);
    std::optional<QString> failure;
    try {
        auto update = DeviceService::instance().updateDevice(device.id, next);
        co_await update;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        // On failure the earlier value comes back and the error is shown. On success the list is
        // read again below.
        setPush(old);
        showSnack(QStringLiteral("Failed to update notifications: ") + *failure, true);
        co_return;
    }
    auto reload = loadDevices();
    co_await reload;
}

void DevicesScreenState::handleDeviceAction(const QString &action, const DeviceView &device)
{
    // Action names match the data set on the card menu's actions; any other value does nothing.
    if (action == QLatin1String("settings"))
        showDeviceSettings(device);
    else if (action == QLatin1String("remove"))
        showRemoveDialog(device);
}

void DevicesScreenState::showDeviceSettings(const DeviceView &device)
{
    if (!m_view)
        return;
    // The dialog gets the state as its page, so a save can patch the card and reload the list.
    dialogs::ModalDialog::open(m_view, new DeviceSettingsDialog(this, device));
}

void DevicesScreenState::showRemoveDialog(const DeviceView &device)
{
    if (!m_view)
        return;
    auto *content = new ActionDialog(t("devices.remove_device_title"), t("devices.remove_device_desc", {bidi::isolated(device.name)}),
                                     {{QStringLiteral("cancel"), t("devices.cancel")},
                                      {QStringLiteral("remove"), t("devices.remove"), ActionStyle::Danger}});
    content->setObjectName(QStringLiteral("remove_device_dialog"));
    auto *dialog = dialogs::ModalDialog::open(m_view, content);
    // A guarded pointer, so a dialog that is already closed is not touched; qobject_cast of a null
    // pointer yields null.
    QPointer<QWidget> dialogPtr(dialog);
    connect(content, &ActionDialog::actionPressed, this, [this, device, dialogPtr](const QString &value) {
        if (value == QLatin1String("cancel")) {
            if (auto *d = qobject_cast<dialogs::ModalDialog *>(dialogPtr.data()))
                d->close();
        } else if (value == QLatin1String("remove")) {
            // The removal runs on its own, and the dialog stays open until it ends.
            auto task = removeDevice(device, dialogPtr);
            Q_UNUSED(task);
        }
    });
}

QCoro::Task<void> DevicesScreenState::removeDevice(DeviceView device, QPointer<QWidget> dialog)
{
    QPointer<DevicesScreenState> self(this);
    std::optional<QString> failure;
    try {
        auto removal = DeviceService::instance().deleteDevice(device.id);
        co_await removal;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        // Only success removes the device from the list, and it does so without reading the list
        // again. In both cases the dialog is closed afterwards.
        showSnack(t("devices.failed_to_remove", {*failure}), true);
    } else {
        m_devices.removeIf([&](const DeviceView &d) { return d.id == device.id; });
        emit changed();
    }
    if (auto *d = qobject_cast<dialogs::ModalDialog *>(dialog.data()))
        d->close();
}

void DevicesScreenState::showAddDeviceDialog()
{
    if (!m_view)
        return;
    auto *content = new ActionDialog(t("devices.add_new_device"), t("devices.add_device_desc"),
                                     {{QStringLiteral("got_it"), t("devices.got_it"), ActionStyle::Filled}});
    content->setObjectName(QStringLiteral("add_device_dialog"));
    auto *dialog = dialogs::ModalDialog::open(m_view, content);
    // Any action of this one-button dialog closes it.
    connect(content, &ActionDialog::actionPressed, dialog, [dialog] { dialog->close(); });
}

// ============================================================ card

DeviceCard::DeviceCard(DevicesScreenState *state, const DeviceView &device, bool narrow, QWidget *parent)
    : QWidget(parent), m_state(state), m_device(device)
{
    setObjectName(QStringLiteral("device_card"));
    setAttribute(Qt::WA_Hover);
    const QColor color = QColor::fromRgba(device.color);
    // The device's colour as text on the card is raised where it reads
    // below 4.5:1 (a light green or yellow on white did).
    const QColor surface = ui::listCardFill();
    auto *row = new QHBoxLayout(this);
    // Narrow layouts shrink the margins and spacing, and the tile goes from 60 to 48 px.
    row->setContentsMargins(narrow ? 12 : 16, narrow ? 12 : 16, narrow ? 8 : 12, narrow ? 12 : 16);
    row->setSpacing(narrow ? 12 : 16);
    row->addWidget(new DeviceTile(device, narrow ? 48 : 60, this), 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto *name = new ui::ElidedLabel(device.name, ui::TextRole::TitleMedium, this);
    name->setObjectName(QStringLiteral("device_name"));
    ui::Style::setTextWeight(name, QFont::Bold);
    titleRow->addWidget(name);
    // The badge appears only for a non-empty short name, shown in upper case.
    if (device.short_name && !device.short_name->isEmpty()) {
        auto *badge = new ui::PlainLabel(device.short_name->toUpper(), ui::TextRole::LabelSmall, this);
        badge->setObjectName(QStringLiteral("short_name_badge"));
        QColor tint = color;
        tint.setAlphaF(0.15);
        badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 1px 6px; font-weight: bold; }")
                                 .arg(ui::readableOn(color, ui::blend(tint, surface)).name(QColor::HexArgb), tint.name(QColor::HexArgb)));
        titleRow->addWidget(badge);
    }
    if (device.isCurrent) {
        auto *chip = new ui::PlainLabel(t("devices.current"), ui::TextRole::LabelSmall, this);
        chip->setObjectName(QStringLiteral("current_chip"));
        chip->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 1px 8px; }")
                                .arg(ui::themeColor(ui::ColorRole::OnPrimary).name(), ui::themeColor(ui::ColorRole::Primary).name()));
        titleRow->addWidget(chip);
    }
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    auto *detail = new ui::ElidedLabel(device.type + QStringLiteral(" • ") + device.os, ui::TextRole::BodySmall, this);
    detail->setObjectName(QStringLiteral("device_detail"));
    ui::Style::setColorRole(detail, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(detail);

    auto *push = new PressRow(this);
    push->setObjectName(QStringLiteral("notification_row"));
    push->setFlat(true);
    push->setCursor(Qt::PointingHandCursor);
    // On: a ringing bell on a chip tinted in the device colour. Off: the
    // struck bell with no chip, in the lighter weight.
    const bool on = device.push_enabled;
    // When on, the chip is the device colour's tile tint over the card surface; when off, the text
    // sits on the card surface with a transparent border and background, at weight 400 instead of
    // 600.
    const QColor chip = on ? deviceTileFill(color, surface) : surface;
    const QColor pushColor = ui::readableOn(color, chip);
    push->setIcon(lineIcon(on ? LineIcon::Bell : LineIcon::BellOff, pushColor, 16));
    push->setText(t(on ? "devices.notifications_on" : "devices.notifications_off"));
    push->setProperty("on", on);
    push->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; border: 1px solid %2; border-radius: 10px; padding: 2px 10px;"
                                       " background: %2; font-weight: %3; }")
                            .arg(pushColor.name(), on ? chip.name() : QStringLiteral("transparent"), on ? QStringLiteral("600") : QStringLiteral("400")));
    // The click looks the device up by id in the state's current list, so it toggles with the
    // latest values rather than those captured when the card was built. A device that is no longer
    // listed does nothing.
    connect(push, &QPushButton::clicked, state, [state, id = device.id] {
        for (const auto &d : state->devices())
            if (d.id == id) {
                auto task = state->toggleDeviceNotifications(d);
                Q_UNUSED(task);
                return;
            }
    });
    m_notifications = push;
    column->addWidget(push, 0, Qt::AlignLeft);
    row->addLayout(column, 1);

    m_menu = new QToolButton(this);
    m_menu->setObjectName(QStringLiteral("device_menu"));
    m_menu->setIcon(lineIcon(LineIcon::MoreVert, ui::themeColor(ui::ColorRole::OnSurfaceVariant)));
    m_menu->setAutoRaise(true);
    m_menu->setPopupMode(QToolButton::InstantPopup);
    m_menu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));   // the dots say it
    auto *menu = new QMenu(m_menu);
    auto *settings = menu->addAction(lineIcon(LineIcon::Settings, ui::themeColor(ui::ColorRole::OnSurface)), t("devices.settings"));
    settings->setData(QStringLiteral("settings"));
    auto *remove = menu->addAction(lineIcon(LineIcon::RemoveCircle, ui::themeColor(ui::ColorRole::Error)), t("devices.remove"));
    remove->setData(QStringLiteral("remove"));
    // The same lookup by id for menu actions; each action's data carries the action name.
    connect(menu, &QMenu::triggered, state, [state, id = device.id](QAction *action) {
        for (const auto &d : state->devices())
            if (d.id == id) {
                state->handleDeviceAction(action->data().toString(), d);
                return;
            }
    });
    m_menu->setMenu(menu);
    row->addWidget(m_menu, 0, Qt::AlignTop);
}

QString DeviceCard::nameText() const
{
    // Test helpers find their labels by object name. shortNameText returns empty when no badge was
    // made.
    return findChild<QLabel *>(QStringLiteral("device_name"))->text();
}

QString DeviceCard::shortNameText() const
{
    const auto *badge = findChild<QLabel *>(QStringLiteral("short_name_badge"));
    return badge ? badge->text() : QString();
}

bool DeviceCard::showsCurrentChip() const
{
    return findChild<QLabel *>(QStringLiteral("current_chip")) != nullptr;
}

QString DeviceCard::detailText() const
{
    return findChild<QLabel *>(QStringLiteral("device_detail"))->text();
}

QString DeviceCard::notificationText() const
{
    return static_cast<QPushButton *>(m_notifications)->text();
}

void DeviceCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor outline = QColor::fromRgba(m_device.color);
    // This computer's card gets a 2 px outline in its full colour; other cards get 1 px at a fifth
    // of the colour's alpha.
    const qreal width = m_device.isCurrent ? 2.0 : 1.0;
    if (!m_device.isCurrent)
        outline.setAlphaF(0.2 * outline.alphaF());
    QColor fill = ui::listCardFill();
    // Where the pointer is now: Qt's own mark stays on a card that moved
    // away under a still pointer (the entrance) until the pointer moves.
    const QWidget *pointed = QApplication::widgetAt(QCursor::pos());
    if (pointed && (pointed == this || isAncestorOf(pointed)))
        fill = fill.lightness() > 128 ? fill.darker(103) : fill.lighter(110);
    painter.setPen(QPen(outline, width));
    painter.setBrush(fill);
    // Inset by half the pen width so the whole stroke lands inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 16, 16);
}

// ============================================================ view

void DevicesScreen::setAnimationClock(Clock *clock)
{
    // Affects only screens constructed afterwards. The clock is not owned, so it must outlive
    // those screens.
    s_animationClock = clock;
}

DevicesScreen::DevicesScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("devices_screen"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::PageBackground);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("devices_column"));
    scroll->setWidget(m_column);
    // The opacity starts at 0, so the page stays invisible until applyAnimation runs.
    m_fade = new QGraphicsOpacityEffect(m_column);
    m_fade->setOpacity(0.0);
    m_column->setGraphicsEffect(m_fade);
    auto *column = new QVBoxLayout(m_column);
    column->setSpacing(24);

    // 1. Quick actions
    auto *actions = new QWidget(m_column);
    actions->setObjectName(QStringLiteral("quick_actions"));
    ui::Style::setComponent(actions, ui::Component::Card);
    auto *actionsRow = new QHBoxLayout(actions);
    auto *add = new QPushButton(actions);
    add->setObjectName(QStringLiteral("add_device"));
    ui::Style::setButtonVariant(add, ui::ButtonVariant::Filled);
    add->setCursor(Qt::PointingHandCursor);
    actionsRow->addWidget(add);
    m_addDevice = add;
    column->addWidget(actions);

    // 2. Devices section: header, then the progress, the empty panel or the cards
    m_header = new QWidget(m_column);
    // A box layout so that rebuild can turn the header from a row into a column on narrow windows.
    auto *header = new QBoxLayout(QBoxLayout::LeftToRight, m_header);
    header->setContentsMargins(0, 0, 0, 0);
    auto *title = new ui::PlainLabel(QString(), ui::TextRole::TitleLarge, m_header);
    title->setObjectName(QStringLiteral("devices_title"));
    header->addWidget(title, 1);
    auto *searchRow = new QHBoxLayout;
    m_search = new QLineEdit(m_header);
    m_search->setObjectName(QStringLiteral("device_search"));
    m_search->setMinimumWidth(220);
    QAction *searchIcon = ui::addFieldIcon(m_search, QIcon(), QLineEdit::LeadingPosition);
    auto *clear = ui::addFieldIcon(m_search, QIcon(), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clear_search"));
    clear->setToolTip(QStringLiteral("Clear"));
    // The clear icon shows only while the search has text.
    clear->setVisible(false);
    searchRow->addWidget(m_search, 1);
    m_reload = new QToolButton(m_header);
    m_reload->setObjectName(QStringLiteral("reload_devices"));
    m_reload->setToolTip(QStringLiteral("Reload devices"));
    m_reload->setAutoRaise(true);
    searchRow->addWidget(m_reload);
    header->addLayout(searchRow, 1);
    column->addWidget(m_header);

    m_progress = new ui::ProgressIndicator(32, 3.0, m_column);
    m_progress->setObjectName(QStringLiteral("devices_progress"));
    column->addWidget(m_progress, 0, Qt::AlignHCenter);

    m_empty = new QWidget(m_column);
    m_empty->setObjectName(QStringLiteral("no_devices"));
    ui::Style::setComponent(m_empty, ui::Component::Card);
    auto *emptyLayout = new QVBoxLayout(m_empty);
    auto *emptyText = new ui::PlainLabel(QString(), ui::TextRole::BodyLarge, m_empty);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyText);
    column->addWidget(m_empty);

    // A failed read: what failed and a retry, in place of the list.
    m_error = new QWidget(m_column);
    m_error->setObjectName(QStringLiteral("devices_error"));
    ui::Style::setComponent(m_error, ui::Component::Card);
    auto *errorLayout = new QHBoxLayout(m_error);
    m_errorText = new ui::PlainLabel(QString(), ui::TextRole::BodyLarge, m_error);
    m_errorText->setObjectName(QStringLiteral("devices_error_text"));
    m_errorText->setWordWrap(true);
    ui::Style::setColorRole(m_errorText, ui::ColorRole::Error);
    errorLayout->addWidget(m_errorText, 1);
    auto *retry = new QPushButton(m_error);
    retry->setObjectName(QStringLiteral("devices_retry"));
    errorLayout->addWidget(retry);
    column->addWidget(m_error);

    // A failed reload: the list read before stays below, said to be so.
    m_reloadError = new ui::ErrorBanner(m_column);
    m_reloadError->setObjectName(QStringLiteral("devices_reload_error"));
    m_reloadError->setMessage(std::nullopt);
    column->addWidget(m_reloadError);

    m_list = new QWidget(m_column);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(12);
    column->addWidget(m_list);
    column->addStretch(1);

    // Any changed that the state emits during its own construction comes before the connections
    // below and reaches no slot here.
    m_state = new DevicesScreenState(this, s_animationClock ? *s_animationClock : Clock::system());
    connect(m_state, &DevicesScreenState::changed, this, &DevicesScreen::rebuild);
    connect(&m_state->animationController(), &ui::AnimationController::valueChanged, this, &DevicesScreen::applyAnimation);
    connect(add, &QPushButton::clicked, m_state, &DevicesScreenState::showAddDeviceDialog);
    connect(m_search, &QLineEdit::textChanged, this, [this, clear](const QString &text) {
        clear->setVisible(!text.isEmpty());
        m_state->setSearchQuery(text);
    });
    connect(clear, &QAction::triggered, m_search, &QLineEdit::clear);
    const auto reload = [this] {
        auto task = m_state->loadDevices();
        Q_UNUSED(task);
    };
    // Reload and retry both start a fresh load. The state is the context, so these connections end
    // with it.
    connect(m_reload, &QToolButton::clicked, m_state, reload);
    connect(retry, &QPushButton::clicked, m_state, reload);
    // Built and switched alike: the page's colours and texts, then the
    // cards drawn from its state.
    ui::followLook(this, [=, this] {
        const QColor muted = ui::themeColor(ui::ColorRole::OnSurfaceVariant);
        add->setIcon(lineIcon(LineIcon::AddCircle, ui::themeColor(ui::ColorRole::OnPrimary)));
        add->setText(t("devices.add_device"));
        title->setText(t("devices.connected_devices"));
        m_search->setPlaceholderText(t("devices.search_devices"));
        searchIcon->setIcon(lineIcon(LineIcon::Search, muted));
        clear->setIcon(lineIcon(LineIcon::Close, muted));
        m_reload->setIcon(lineIcon(LineIcon::Refresh, ui::themeColor(ui::ColorRole::OnSurface)));
        emptyText->setText(t("devices.no_devices"));
        retry->setText(t("dashboard.retry"));
        rebuild();
    });
    applyAnimation();
}

QList<DeviceCard *> DevicesScreen::cards() const
{
    // Returns only the DeviceCards in the list layout, in layout order.
    QList<DeviceCard *> out;
    for (int i = 0; i < m_listLayout->count(); ++i)
        if (auto *card = qobject_cast<DeviceCard *>(m_listLayout->itemAt(i)->widget()))
            out << card;
    return out;
}

DeviceCard *DevicesScreen::cardFor(const QString &id) const
{
    for (auto *card : cards())
        if (card->device().id == id)
            return card;
    return nullptr;
}

bool DevicesScreen::showsProgress() const
{
    return !m_progress->isHidden();
}

void DevicesScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The breakpoint is judged on the window's width, not this widget's. Cards are rebuilt only
    // when narrow flips, because their sizes depend on it.
    const bool narrow = ui::Breakpoints::isNarrow(window()->width());
    if (narrow != m_narrow) {
        m_narrow = narrow;
        rebuild();
    }
    // The rise depends on the height, so the animation is applied again on every resize.
    applyAnimation();
}

void DevicesScreen::rebuild()
{
    const bool loading = m_state->isLoading();
    m_progress->setVisible(loading);
    m_header->setVisible(!loading);
    static_cast<QBoxLayout *>(m_header->layout())->setDirection(m_narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    m_column->layout()->setContentsMargins(m_narrow ? 12 : 24, m_narrow ? 12 : 24, m_narrow ? 12 : 24, m_narrow ? 12 : 24);

    // Old cards are hidden and deleted later rather than at once. rebuild can run inside a card's
    // own click or menu handler, and deleting that card there would destroy the sender while it is
    // still in use.
    while (auto *item = m_listLayout->takeAt(0)) {
        if (auto *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // A first load that failed has nothing to show: it says so, with a
    // retry, in place of "no devices". A failed reload keeps the list read
    // before, and says above it that it may be out of date.
    const bool failed = !loading && m_state->loadError().has_value() && !m_state->hasList();
    m_error->setVisible(failed);
    if (failed)
        m_errorText->setText(t("client_custom.devices.failed_to_load", {*m_state->loadError()}));
    const bool reloadFailed = !loading && m_state->loadError().has_value() && m_state->hasList();
    m_reloadError->setMessage(reloadFailed ? std::optional(t("client_custom.devices.failed_to_reload", {*m_state->loadError()}))
                                           : std::nullopt);
    // Cards come from the filtered list, so a search with no match shows the no-devices panel.
    const QList<DeviceView> shown = loading || failed ? QList<DeviceView>() : m_state->filteredDevices();
    m_empty->setVisible(!loading && !failed && shown.isEmpty());
    m_list->setVisible(!loading && !failed && !shown.isEmpty());
    for (const auto &device : shown)
        m_listLayout->addWidget(new DeviceCard(m_state, device, m_narrow, m_list));
    // Called last because it replaces the column margins set above with ones that include the
    // current rise.
    applyAnimation();
}

void DevicesScreen::applyAnimation()
{
    const double value = m_state->animationController().value();
    m_fade->setOpacity(value);
    // The effect is switched off once the page is fully opaque, so the finished page is not
    // painted through it.
    m_fade->setEnabled(value < 1.0);
    // The page rises from a tenth of its height; card i starts (i + 1) x 50 below its place.
    const int rise = int(0.1 * height() * (1.0 - value));
    const int m = m_narrow ? 12 : 24;
    m_column->layout()->setContentsMargins(m, m + rise, m, m);
    // Example: on a page 600 px high at value 0.5, the column sits 30 px lower and the list is
    // pushed down 25 px, with 37 px between cards.
    const int slide = int(m_state->slideAnimation());
    m_listLayout->setContentsMargins(0, slide, 0, 0);
    m_listLayout->setSpacing(12 + slide);
}

} // namespace velmora::app
