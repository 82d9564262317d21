/*
 * Builds the settings form of one device inside a scroll area: name, short name, push switch, icon
 * tiles and colour swatches. The tiles and swatches are ChoiceTiles whose paint callbacks read the
 * dialog's current m_icon and m_color on each paint, so a choice only stores the value and
 * repaints. Texts and theme colours are set in the followLook callback. Save checks the short
 * name, sends one update through DeviceService, then patches the page's card and reloads the list
 * before closing. The page is held by a guarded pointer, since it can disappear while a request is
 * awaited.
 */
#include "app/ui/screens/devices/device_settings_dialog.h"

#include "app/ui/screens/device_setup_screen_glyphs.h"
#include "app/ui/widgets/device_visuals.h"
#include "app/ui/widgets/line_icons.h"
#include "platform/core/bidi_text.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>
#include <functional>

namespace velmora::app {

using l10n::t;

namespace {

// A tile or swatch that reports presses and paints itself from the dialog.
class ChoiceTile final : public QWidget {
public:
    ChoiceTile(DeviceSettingsDialog *dialog, std::function<void(QPainter &, const QRectF &)> paint, std::function<void()> press, QSize size,
               QWidget *parent)
        : QWidget(parent), m_paint(std::move(paint)), m_press(std::move(press))
    {
        Q_UNUSED(dialog);
        setFixedSize(size);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The callback gets the widget rectangle inset by 2 px on each side, which leaves room for
        // the swatch's outer ring drawn 1 px outside that box.
        m_paint(painter, QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acts on release, and only when the pointer is still inside, so a press dragged off the
        // tile selects nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_press();
    }

private:
    std::function<void(QPainter &, const QRectF &)> m_paint;
    std::function<void()> m_press;
};

} // namespace

// The order sets each tile's place: icon i goes to row i / 4, column i % 4, so the eight icons
// fill two rows of four.
const QStringList &DeviceSettingsDialog::offeredIcons()
{
    static const QStringList icons = {
        QStringLiteral("phone_iphone"), QStringLiteral("phone_android"), QStringLiteral("laptop_mac"), QStringLiteral("desktop_windows"),
        QStringLiteral("tablet_mac"),   QStringLiteral("watch"),         QStringLiteral("language"),   QStringLiteral("tv"),
    };
    return icons;
}

// Icon, colour and push value start from the device and live only in the dialog until save. The
// name fields start from the device too, and a missing short name shows as an empty field.
DeviceSettingsDialog::DeviceSettingsDialog(DevicesScreenState *page, const DeviceView &device, QWidget *parent)
    : dialogs::DialogFrame(parent), m_page(page), m_device(device), m_icon(device.icon), m_color(device.color), m_push(device.push_enabled)
{
    setObjectName(QStringLiteral("device_settings_dialog"));
    setMinimumWidth(360);
    setMaximumWidth(460);
    // The name is isolated so that a right-to-left device name does not reorder the appended "
    // Settings".
    setHeader([] { return lineIcon(LineIcon::Settings, ui::themeColor(ui::ColorRole::Primary), dialogs::kHeaderIconSize); },
              bidi::isolated(device.name) + QStringLiteral(" Settings"));
    titleLabel()->setObjectName(QStringLiteral("settings_title"));

    // The form stands on the dialog's own surface and scrolls only where
    // the window is too low for it.
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body()->addWidget(scroll, 1);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settings_form"));
    scroll->setWidget(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto *nameLabel = new ui::PlainLabel(QString(), ui::TextRole::LabelLarge, content);
    column->addWidget(nameLabel);
    m_name = new QLineEdit(device.name, content);
    m_name->setObjectName(QStringLiteral("settings_name"));
    column->addWidget(m_name);

    auto *shortLabel = new ui::PlainLabel(QString(), ui::TextRole::LabelLarge, content);
    shortLabel->setObjectName(QStringLiteral("settings_short_name_label"));
    column->addWidget(shortLabel);
    m_shortName = new QLineEdit(device.short_name.value_or(QString()), content);
    m_shortName->setObjectName(QStringLiteral("settings_short_name"));
    m_shortName->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
    m_shortName->setValidator(new ShortNameValidator(m_shortName));
    column->addWidget(m_shortName);
    auto *helper = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, content);
    helper->setWordWrap(true);
    ui::Style::setColorRole(helper, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(helper);

    auto *pushRow = new QHBoxLayout;
    auto *bell = new QLabel(content);
    pushRow->addWidget(bell);
    auto *pushLabel = new ui::PlainLabel(QString(), ui::TextRole::BodyLarge, content);
    pushRow->addWidget(pushLabel, 1);
    m_pushSwitch = new ui::Switch(content);
    m_pushSwitch->setObjectName(QStringLiteral("settings_push"));
    m_pushSwitch->setChecked(m_push);
    // The switch only updates m_push; nothing is sent until save.
    connect(m_pushSwitch, &QCheckBox::toggled, this, [this](bool on) { m_push = on; });
    pushRow->addWidget(m_pushSwitch);
    column->addLayout(pushRow);

    auto *iconLabel = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, content);
    column->addWidget(iconLabel);
    auto *icons = new QGridLayout;
    icons->setSpacing(8);
    const auto &offered = offeredIcons();
    for (int i = 0; i < offered.size(); ++i) {
        const QString glyph = offered.at(i);
        auto *tile = new ChoiceTile(
            this,
            [this, glyph](QPainter &painter, const QRectF &box) {
                // The mark is decided at paint time from m_icon, so a device whose icon is not one
                // of the eight offered marks no tile.
                const bool marked = m_icon == glyph;
                const QColor accent = QColor::fromRgba(m_color);
                const auto &style = ui::Style::instance();
                // The marked tile is filled with the accent mixed into the dialog background at
                // 0.15, with a 2 px ring in a colour deviceGlyphColor picks for it. Unmarked tiles
                // use neutral theme roles.
                const QColor tile = marked ? deviceTileFill(accent, style.theme().dialog.background, 0.15)
                                           : style.color(ui::ColorRole::SurfaceContainerHighest);
                painter.setBrush(tile);
                if (marked)
                    painter.setPen(QPen(deviceGlyphColor(accent, style.theme().dialog.background), 2));
                else
                    painter.setPen(QPen(style.color(ui::ColorRole::OutlineVariant), 1));
                painter.drawRoundedRect(box, 10, 10);
                // The glyph takes 55% of the tile: a 52 px tile inset to 48 px gives a 26.4 px
                // glyph box, centred.
                const qreal g = box.width() * 0.55;
                paintDeviceGlyph(painter, QRectF(box.center().x() - g / 2, box.center().y() - g / 2, g, g), glyph,
                                 marked ? deviceGlyphColor(accent, tile) : style.color(ui::ColorRole::OnSurfaceVariant));
            },
            [this, glyph] { selectIcon(glyph); }, QSize(52, 52), content);
        // The object name tile_<icon> is what iconTile looks up.
        tile->setObjectName(QStringLiteral("tile_") + glyph);
        icons->addWidget(tile, i / 4, i % 4);
    }
    column->addLayout(icons);

    auto *colorLabel = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, content);
    column->addWidget(colorLabel);
    auto *swatches = new QGridLayout;
    swatches->setSpacing(8);
    const auto &colors = deviceColors();
    for (int i = 0; i < colors.size(); ++i) {
        const QRgb value = colors.at(i).rgba();
        auto *swatch = new ChoiceTile(
            this,
            [this, value](QPainter &painter, const QRectF &box) {
                // Exact QRgb comparison, alpha included, so a swatch is marked only when the
                // stored colour equals its palette entry.
                const bool marked = m_color == value;
                painter.setPen(Qt::NoPen);
                painter.setBrush(QColor::fromRgba(value));
                painter.drawEllipse(box.adjusted(2, 2, -2, -2));
                painter.setBrush(Qt::NoBrush);
                // Every swatch gets a 3 px ring: white when not chosen, black on the chosen one.
                painter.setPen(QPen(marked ? Qt::black : Qt::white, 3));
                painter.drawEllipse(box.adjusted(2, 2, -2, -2));
                // The black ring of the chosen swatch is lost on a dark
                // dialog: a ring in the text colour around it keeps it seen.
                if (marked) {
                    painter.setPen(QPen(ui::themeColor(ui::ColorRole::OnSurface), 2));
                    painter.drawEllipse(box.adjusted(-1, -1, 1, 1));
                }
            },
            [this, value] { selectColor(value); }, QSize(40, 40), content);
        swatch->setObjectName(QStringLiteral("swatch_%1").arg(i));
        // Six swatches per row: swatch i sits at row i / 6, column i % 6, and colorSwatch finds it
        // again by the name swatch_i.
        swatches->addWidget(swatch, i / 6, i % 6);
    }
    column->addLayout(swatches);

    m_cancel = addButton(QString(), ui::ButtonVariant::Text);
    m_cancel->setObjectName(QStringLiteral("settings_cancel"));
    m_save = addButton(QString(), ui::ButtonVariant::Filled);
    m_save->setObjectName(QStringLiteral("settings_save"));

    // Built and switched alike: the form's texts (the required mark composed
    // with its label) and the colours it takes from the theme; the tiles
    // paint from the theme as they are drawn.
    ui::followLook(this, [=, this] {
        scroll->setStyleSheet(QStringLiteral("QScrollArea, #settings_form { background: %1; }")
                                  .arg(ui::Style::cssColor(ui::Style::instance().theme().dialog.background)));
        nameLabel->setText(t("devices.device_name"));
        shortLabel->setText(requiredFieldLabel(t("devices.short_name")));
        m_shortName->setPlaceholderText(t("devices.short_name_hint"));
        helper->setText(t("devices.short_name_helper"));
        bell->setPixmap(lineIcon(LineIcon::Bell, ui::Style::instance().color(ui::ColorRole::OnSurface), 20).pixmap(20, 20));
        pushLabel->setText(t("devices.push_notifications"));
        iconLabel->setText(t("devices.icon"));
        colorLabel->setText(t("devices.color"));
        m_cancel->setText(t("devices.cancel"));
        m_save->setText(t("devices.save"));
        update();
    });

    // The whole form where it fits; it scrolls only beyond that.
    scroll->setMinimumHeight(qMin(content->sizeHint().height(), 560));
    // Horizontal scrolling is off, so the viewport must be at least as wide as the form or its
    // right edge would be cut off.
    scroll->setMinimumWidth(content->sizeHint().width());

    connect(m_cancel, &QPushButton::clicked, this, &DeviceSettingsDialog::closeDialog);
    // The save coroutine is started and not awaited here; it reports and closes the dialog by
    // itself.
    connect(m_save, &QPushButton::clicked, this, [this] {
        auto task = save();
        Q_UNUSED(task);
    });
}

void DeviceSettingsDialog::selectIcon(const QString &glyph)
{
    // Every child is repainted because each tile decides from m_icon whether it is marked;
    // repainting them all moves the mark from the old tile to the new one.
    m_icon = glyph;
    for (auto *w : findChildren<QWidget *>())
        w->update();
}

void DeviceSettingsDialog::selectColor(QRgb color)
{
    // The same for the swatches, which read m_color when they paint.
    m_color = color;
    for (auto *w : findChildren<QWidget *>())
        w->update();
}

QString DeviceSettingsDialog::titleText() const
{
    // Finds the header's title label by the object name given to it in the constructor.
    return findChild<QLabel *>(QStringLiteral("settings_title"))->text();
}

QWidget *DeviceSettingsDialog::iconTile(const QString &glyph) const
{
    return findChild<QWidget *>(QStringLiteral("tile_") + glyph);
}

QWidget *DeviceSettingsDialog::colorSwatch(int index) const
{
    return findChild<QWidget *>(QStringLiteral("swatch_%1").arg(index));
}

QString DeviceSettingsDialog::markedIcon() const
{
    // Empty when the dialog's icon is not among the offered eight, which is exactly when no tile
    // paints as marked.
    return offeredIcons().contains(m_icon) ? m_icon : QString();
}

// Returns the index in deviceColors of the entry equal to m_color, alpha included, or -1 when none
// matches.
int DeviceSettingsDialog::markedColor() const
{
    const auto &colors = deviceColors();
    for (int i = 0; i < colors.size(); ++i)
        if (colors.at(i).rgba() == m_color)
            return i;
    return -1;
}

void DeviceSettingsDialog::closeDialog()
{
    // Closes the enclosing modal when the dialog sits in one; otherwise it does nothing.
    if (auto *dialog = dialogs::ModalDialog::of(this))
        dialog->close();
}

QCoro::Task<void> DeviceSettingsDialog::save()
{
    // What is saved: the typed text without control or direction
    // characters (the service strips them too).
    const QString typed = bidi::withoutControls(m_name->text()).trimmed();
    // A blank name field falls back to the device's current name, so the request never carries an
    // empty name.
    const QString name = typed.isEmpty() ? bidi::withoutControls(m_device.name) : typed;
    const QString shortName = bidi::withoutControls(m_shortName->text()).trimmed();
    // A blank short name stops the save with a snack on the page, and the dialog stays open so the
    // user can fill it in.
    if (shortName.isEmpty()) {
        if (m_page)
            m_page->showSnack(t("devices.short_name_required"), false);
        co_return;
    }
    // Guarded pointers, because the dialog or the page can be destroyed while the update or the
    // reload is awaited.
    QPointer<DeviceSettingsDialog> self(this);
    QPointer<DevicesScreenState> page = m_page;
    // The card copy is built from the dialog's values before the request. patched.icon keeps
    // m_icon as it is, while the request sends the icon through iconToName.
    DeviceView patched = m_device;
    patched.name = name;
    patched.short_name = shortName;
    patched.push_enabled = m_push;
    patched.icon = m_icon;
    patched.color = m_color;

    DeviceChanges changes;
    changes.color = QColor::fromRgba(m_color);
    changes.icon = DevicesScreenState::iconToName(m_icon);
    changes.name = name;
    changes.shortName = shortName;
    std::optional<QString> failure;
    try {
        // One request carries the push value together with the edited fields. A thrown exception
        // becomes the failure text shown afterwards.
        auto update = DeviceService::instance().updateDevice(m_device.id, m_push, changes);
        co_await update;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // With the page gone there is nowhere to report or reload, and the dialog is left as it is.
    if (!page)
        co_return;
    if (failure) {
        // On failure the error is shown through the page, and the dialog still closes below.
        page->showSnack(t("devices.failed_to_save", {*failure}), true);
    } else {
        // On success the card is patched at once. The whole list is then read again and awaited
        // before the dialog closes.
        page->patchDevice(patched);
        auto reload = page->loadDevices();
        co_await reload;
    }
    if (page && self)
        self->closeDialog();
}

} // namespace velmora::app
