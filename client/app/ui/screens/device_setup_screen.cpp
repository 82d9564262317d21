/*
 * Runs the first-time setup of this computer as a device of the signed-in account: the user names
 * it, picks a short name, an icon and a colour, then registers it or signs out.
 * DeviceSetupScreenState holds the form's values and the registering flag, and emits changed after
 * every edit; DeviceSetupScreen listens to that signal and redraws fields, counters, tiles and the
 * busy button in refresh. The painted tiles, circles and preview read the state directly in their
 * paint events, so refresh only has to ask them to repaint. The detected-device details load one
 * event-loop turn after construction. Registration logs each step to the explanation log and, on a
 * token failure, refreshes the session once and retries.
 */
#include "app/ui/screens/device_setup_screen.h"

#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/crash/crash_reporter.h"
#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/form_field.h"
#include "platform/ui/look.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/busy_button.h"
#include "app/ui/screens/device_setup_screen_glyphs.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/ui/widgets/device_removed_notice.h"
#include "app/ui/widgets/device_visuals.h"
#include "app/utils/explanation_log.h"
#include "app/ui/widgets/submit_on_enter.h"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QValidator>
#include <QVBoxLayout>

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace velmora::app {

using l10n::t;

namespace {

// The colour the form starts with and the one getSuggestedColor returns.
const QColor kBlue = QColor::fromRgba(0xFF2196F3);
// Background of non-error snack bars; error bars keep the snack bar's own failure look.
const QColor kNoticeOrange = QColor::fromRgba(0xFFFF9800);

// Readable class name of a caught exception for the failure log, falling back to the raw typeid
// name when demangling fails.
QString typeName(const std::exception &e)
{
    int status = 0;
    // __cxa_demangle allocates the result with malloc when given null buffers, so it is released
    // with std::free below; freeing a null result is a no-op.
    char *name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    const QString out = status == 0 && name ? QString::fromLatin1(name) : QString::fromLatin1(typeid(e).name());
    std::free(name);
    return out;
}

// Case-insensitive substring test for failure texts that point at an expired or rejected session
// token; for example "JWT expired" lowers to "jwt expired" and matches on "jwt".
bool isTokenFailure(const QString &text)
{
    const QString lower = text.toLower();
    for (const char *word : {"jwt", "expired", "unauthorized", "pgrst303"})
        if (lower.contains(QLatin1String(word)))
            return true;
    return false;
}

// A tile that reports presses to a callback.
class Pressable : public QWidget {
public:
    // Called on a completed left click; an empty callback makes the widget inert.
    std::function<void()> onPressed;
    using QWidget::QWidget;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Fires on release, and only while the pointer is still inside, so a press dragged off the
        // tile is cancelled.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onPressed)
            onPressed();
    }
};

// One selectable device icon: a rounded box with the glyph and its translated label, outlined in
// the chosen colour when it is the selected icon.
class IconTile final : public Pressable {
public:
    IconTile(DeviceSetupScreenState *state, DeviceIconChoice choice, QWidget *parent)
        : Pressable(parent), m_state(state), m_choice(std::move(choice))
    {
        // The "icon_" prefix plus the icon name is what DeviceSetupScreen::iconTile searches for.
        setObjectName(QStringLiteral("icon_") + m_choice.name);
        setMinimumSize(64, 72);
        setCursor(Qt::PointingHandCursor);
        // Selecting goes through the state, whose changed signal leads refresh to repaint every
        // tile, so the previous selection loses its outline.
        onPressed = [this] { m_state->selectIcon(m_choice.name); };
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Selection and accent are read at paint time, so a colour change repaints this tile in
        // the new accent without rebuilding it.
        const bool selected = m_state->selectedIcon() == m_choice.name;
        const QColor accent = m_state->selectedColor();
        const QColor text = ui::Style::instance().color(ui::ColorRole::OnSurface);
        const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (selected) {
            QColor tint = accent;
            tint.setAlphaF(0.15);
            painter.setBrush(tint);
            painter.setPen(QPen(accent, 2));
        } else {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(ui::Style::instance().color(ui::ColorRole::OutlineVariant), 1));
        }
        painter.drawRoundedRect(box, 12, 12);
        // The glyph takes 42% of the box's shorter side; at the 64x72 minimum the box is 60x68 and
        // the glyph about 25 px, set 8 px below the top.
        const qreal glyph = qMin(box.width(), box.height()) * 0.42;
        paintDeviceGlyph(painter, QRectF(box.center().x() - glyph / 2, box.top() + 8, glyph, glyph), m_choice.name, selected ? accent : text);
        painter.setPen(selected ? accent : text);
        QFont f = font();
        f.setPixelSize(11);
        painter.setFont(f);
        // The label starts 12 px below the glyph's top edge plus the glyph height, in the
        // remaining height of the box.
        painter.drawText(QRectF(box.left(), box.top() + 12 + glyph, box.width(), box.height() - 12 - glyph), Qt::AlignHCenter | Qt::AlignTop,
                         t(m_choice.labelKey.toUtf8().constData()));
    }

private:
    DeviceSetupScreenState *m_state;
    DeviceIconChoice m_choice;
};

// One colour swatch; the selected one gets an inner white ring and a check mark.
class ColorCircle final : public Pressable {
public:
    ColorCircle(DeviceSetupScreenState *state, QColor color, int index, QWidget *parent)
        : Pressable(parent), m_state(state), m_color(color)
    {
        // The index in the palette names the circle, matching
        // DeviceSetupScreen::colorCircle(index).
        setObjectName(QStringLiteral("color_%1").arg(index));
        setFixedSize(44, 44);
        setCursor(Qt::PointingHandCursor);
        onPressed = [this] { m_state->selectColor(m_color); };
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 3 px inset on the fixed 44 px square gives a 38 px disc.
        const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(box);
        // Colours are compared by their rgba value, so a colour equal in value but built another
        // way still counts as selected.
        if (m_state->selectedColor().rgba() == m_color.rgba()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(Qt::white, 3));
            painter.drawEllipse(box.adjusted(3, 3, -3, -3));
            painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF c = box.center();
            // A check mark of two strokes around the disc's centre: down-right from (-6, 0) to
            // (-2, 4), then up to (6, -4).
            painter.drawPolyline(QPolygonF({c + QPointF(-6, 0), c + QPointF(-2, 4), c + QPointF(6, -4)}));
        }
    }

private:
    DeviceSetupScreenState *m_state;
    QColor m_color;
};

// The large preview: a 96 px disc in the selected colour with the selected icon's glyph in white.
class Preview final : public QWidget {
public:
    Preview(DeviceSetupScreenState *state, QWidget *parent) : QWidget(parent), m_state(state) { setFixedSize(96, 96); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_state->selectedColor());
        painter.drawEllipse(QRectF(rect()));
        // The glyph box is 48 px, centred by its 24 px offset on each side.
        paintDeviceGlyph(painter, QRectF(24, 24, 48, 48), m_state->selectedIcon(), Qt::white);
    }

private:
    DeviceSetupScreenState *m_state;
};

} // namespace

// ============================================================ state

DeviceSetupScreenState::DeviceSetupScreenState(DeviceSetupScreen *view)
    : QObject(view), m_view(view), m_selectedColor(kBlue)
{
}

// The icon choices in grid order; name is both the glyph key and the tile's object-name suffix,
// labelKey the translation key of its caption.
const QList<DeviceIconChoice> &DeviceSetupScreenState::availableIcons()
{
    // Built once on first call and shared by every screen.
    static const QList<DeviceIconChoice> icons = {
        {QStringLiteral("phone_iphone"), QStringLiteral("client_custom.device_setup.icon_iphone")},
        {QStringLiteral("phone_android"), QStringLiteral("client_custom.device_setup.icon_android")},
        {QStringLiteral("laptop_mac"), QStringLiteral("client_custom.device_setup.icon_macbook")},
        {QStringLiteral("laptop_windows"), QStringLiteral("client_custom.device_setup.icon_windows")},
        {QStringLiteral("desktop_windows"), QStringLiteral("client_custom.device_setup.icon_pc")},
        {QStringLiteral("tablet_mac"), QStringLiteral("client_custom.device_setup.icon_ipad")},
        {QStringLiteral("watch"), QStringLiteral("client_custom.device_setup.icon_watch")},
        {QStringLiteral("language"), QStringLiteral("client_custom.device_setup.icon_browser")},
    };
    return icons;
}

const QList<QColor> &DeviceSetupScreenState::availableColors()
{
    return deviceColors();
}

// Turns any name that is not a known icon into "phone_iphone", for example an empty selection
// before device info loads.
QString DeviceSetupScreenState::getIconName(const QString &icon)
{
    return deviceIconNames().contains(icon) ? icon : QStringLiteral("phone_iphone");
}

// Keeps only the characters isShortNameChar accepts, in order, and stops once the result reaches
// kShortNameMaxLength, so rejected characters do not count toward the limit.
QString DeviceSetupScreenState::filterShortName(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        // Checked before adding, so the output never exceeds the limit even when later input
        // characters would be accepted.
        if (out.size() == kShortNameMaxLength)
            break;
        if (isShortNameChar(c))
            out += c;
    }
    return out;
}

void DeviceSetupScreenState::setName(const QString &text)
{
    // Truncates rather than rejects, so pasted text longer than kNameMaxLength keeps its first
    // kNameMaxLength characters.
    m_name = text.left(kNameMaxLength);
    emit changed();
}

void DeviceSetupScreenState::setShortName(const QString &text)
{
    // The filtered text can differ from what was typed; refresh then writes it back into the
    // field.
    m_shortName = filterShortName(text);
    emit changed();
}

void DeviceSetupScreenState::selectIcon(const QString &name)
{
    m_selectedIcon = name;
    emit changed();
}

void DeviceSetupScreenState::selectColor(const QColor &color)
{
    m_selectedColor = color;
    emit changed();
}

// The name put into an empty name field: the detected device name, else the model, else the
// translated "my device" text.
QString DeviceSetupScreenState::getDefaultDeviceName() const
{
    if (m_deviceInfo.isEmpty())
        return t("client_custom.device_setup.my_device");
    const QString name = m_deviceInfo.value(QStringLiteral("device_name"));
    // A device name equal to the translated "unknown device" text is treated as missing, so the
    // model is tried next.
    if (!name.isEmpty() && name != t("client_custom.device_setup.unknown_device"))
        return name;
    const QString model = m_deviceInfo.value(QStringLiteral("model"));
    if (!model.isEmpty())
        return model;
    return t("client_custom.device_setup.my_device");
}

// Picks a tile from the lowercased model text, with "phone_iphone" when nothing matches or no info
// is loaded.
QString DeviceSetupScreenState::getSuggestedIcon() const
{
    if (m_deviceInfo.isEmpty())
        return QStringLiteral("phone_iphone");
    const QString model = m_deviceInfo.value(QStringLiteral("model")).toLower();
    // Any model containing "mac" takes the Mac laptop tile; this test comes first, so it wins over
    // the computer test below.
    if (model.contains(QLatin1String("mac")))
        return QStringLiteral("laptop_mac");
    // A Linux computer takes the nearer of the two computer tiles, so one
    // tile is always marked.
    if (model.contains(QLatin1String("windows")) || device::platformName() == QLatin1String("linux")) {
        // Portable models by keyword; for example a Linux model "ThinkPad X1" lowers to "thinkpad
        // x1" and gives "laptop_windows".
        const bool portable = model.contains(QLatin1String("laptop")) || model.contains(QLatin1String("notebook"))
            || model.contains(QLatin1String("thinkpad"));
        return portable ? QStringLiteral("laptop_windows") : QStringLiteral("desktop_windows");
    }
    return QStringLiteral("phone_iphone");
}

QColor DeviceSetupScreenState::getSuggestedColor() const
{
    return kBlue;
}

// Fills the state from the device service one event-loop turn later, after the constructor has
// connected changed to refresh.
void DeviceSetupScreenState::loadDeviceInfo()
{
    QPointer<DeviceSetupScreenState> self(this);
    // With this as context the timer is dropped if the state dies first; the QPointer check covers
    // the same case inside the call.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        try {
            // May throw; then the catch below marks loading done and keeps the earlier (possibly
            // empty) info, so the detected box stays hidden when nothing was read.
            self->m_deviceInfo = DeviceService::instance().getDeviceInfo();
            self->m_deviceInfoLoaded = true;
            // A name the user already typed is kept; only an empty name takes the default, cut to
            // kNameMaxLength.
            if (self->m_name.isEmpty())
                self->m_name = self->getDefaultDeviceName().left(kNameMaxLength);
            // The icon and colour are replaced with the suggestions, including any the user picked
            // before loading finished.
            self->m_selectedIcon = self->getSuggestedIcon();
            self->m_selectedColor = self->getSuggestedColor();
        } catch (...) {
            self->m_deviceInfoLoaded = true;
        }
        emit self->changed();
    });
}

// Appends a line to the explanation log without waiting for the write.
void DeviceSetupScreenState::log(const QString &line)
{
    writeLogToFileAsync(line);
}

// Shows a bar through the nearest snack-bar host above the view; with no view or no host the
// message is dropped.
void DeviceSetupScreenState::showSnack(const QString &text, bool error)
{
    if (!m_view)
        return;
    if (auto *bars = ui::SnackBars::of(m_view)) {
        ui::SnackBar bar;
        bar.text = text;
        bar.kind = error ? ui::SnackKind::Failure : ui::SnackKind::Notice;
        if (!error)
            bar.background = kNoticeOrange;
        bars->show(bar);
    }
}

// Replaces this screen in the navigator rather than pushing over it, so back cannot return to
// setup.
void DeviceSetupScreenState::replaceWith(const QString &route)
{
    if (!m_view)
        return;
    if (auto *nav = ui::Navigator::of(m_view))
        nav->pushReplacementNamed(route);
}

// Logs the signed-in user and the session's expiry, and when fewer than 5 minutes remain asks for
// a refresh and logs the outcome.
QCoro::Task<void> DeviceSetupScreenState::logSessionReport()
{
    SupabaseService &service = SupabaseService::instance();
    const auto user = service.signedInUser();
    // A missing user is logged as "null", and so is an empty email.
    log(QStringLiteral("Current user: ") + (user ? user->id : QStringLiteral("null")));
    log(QStringLiteral("User email: ") + (user && !user->email.isEmpty() ? user->email : QStringLiteral("null")));
    try {
        const auto session = service.currentSession();
        if (!session) {
            log(QStringLiteral("❌ ERROR: No session found! User needs to re-login."));
            co_return;
        }
        log(QStringLiteral("Session exists: true"));
        std::optional<qint64> minutes;
        // An expires_at of 0 or less counts as unknown, so no minutes are computed and no refresh
        // is attempted.
        if (session->expires_at > 0) {
            log(QStringLiteral("Session expires at: ") + QDateTime::fromSecsSinceEpoch(session->expires_at).toString(Qt::ISODate));
            // Seconds to milliseconds, minus the current epoch time, divided into whole minutes;
            // for example 299,999 ms left gives 4 and triggers the refresh below.
            minutes = (session->expires_at * 1000 - service.epochMs()) / 60000;
        } else {
            log(QStringLiteral("Session expires at: null"));
        }
        log(QStringLiteral("Time until expiry: ") + (minutes ? QString::number(*minutes) : QStringLiteral("null")) + QStringLiteral(" minutes"));
        if (minutes && *minutes < 5) {
            log(QStringLiteral("⚠️ WARNING: Session expires soon! Attempting to refresh..."));
            std::optional<QString> refreshFailure;
            bool refreshed = false;
            try {
                const auto answer = co_await service.refreshSessionIfAllowed();
                // A refresh counts as successful only when the answer carries a session; a refresh
                // that returns none logs "failed" without an exception.
                refreshed = answer.session.has_value();
            } catch (const std::exception &e) {
                refreshFailure = DeviceService::failureText(e);
            }
            // The failure text is logged outside the catch because co_await is not allowed in a
            // handler.
            if (refreshFailure)
                log(QStringLiteral("❌ Session refresh failed: ") + *refreshFailure);
            else
                log(QStringLiteral("Session refresh result: ") + (refreshed ? QStringLiteral("success") : QStringLiteral("failed")));
        }
    } catch (const std::exception &e) {
        log(QStringLiteral("Error checking session: ") + DeviceService::failureText(e));
    }
}

// Validates the form, registers this device, and on success replaces the screen with "/dashboard";
// on a token failure it refreshes the session once and retries with the state's current values.
QCoro::Task<void> DeviceSetupScreenState::registerDevice()
{
    // A second press while a registration runs does nothing.
    if (m_isRegistering)
        co_return;
    // Bidi control characters are removed before trimming, so a name made only of such characters
    // and spaces counts as empty.
    const QString name = bidi::withoutControls(m_name).trimmed();
    const QString shortName = bidi::withoutControls(m_shortName).trimmed();
    if (name.isEmpty()) {
        showSnack(t("devices.enter_device_name"), false);
        co_return;
    }
    if (shortName.isEmpty()) {
        showSnack(t("client_custom.device_setup.enter_short_name_toast"), false);
        co_return;
    }
    // Set before the first await so the button turns busy and sign-out disables while the request
    // runs.
    m_isRegistering = true;
    emit changed();

    // The coroutine can outlive the state (the screen may be replaced while awaiting), so state
    // access after each await goes through this guard.
    QPointer<DeviceSetupScreenState> self(this);
    // Unknown icon names are sent as "phone_iphone".
    const QString icon = getIconName(m_selectedIcon);
    const QColor color = m_selectedColor;
    log(QStringLiteral("========== STARTING DEVICE REGISTRATION =========="));
    log(QStringLiteral("Device name: ") + name);
    log(QStringLiteral("Short name: ") + shortName);
    log(QStringLiteral("Icon: ") + icon);
    // The colour is logged as its rgba value in hex.
    log(QStringLiteral("Color: ") + QString::number(quint32(color.rgba()), 16));

    // Only logs and perhaps refreshes the session; it does not stop registration when no session
    // is found.
    co_await logSessionReport();

    // Failure details are collected in the catch and handled after it, since awaiting the retry
    // inside a handler is not allowed.
    std::optional<QString> failure;
    QString failureType;
    QString failureTrace;
    try {
        writeLogToFileAsync(QStringLiteral("Calling DeviceService().registerCurrentDevice..."));
        co_await DeviceService::instance().registerCurrentDevice(color, icon, name, shortName);
        writeLogToFileAsync(QStringLiteral("✅ Device registration successful, redirecting..."));
        // A successful registration navigates only while the state still exists.
        if (self)
            self->replaceWith(QStringLiteral("/dashboard"));
    } catch (const std::exception &e) {
        failure = DeviceService::failureText(e);
        failureType = typeName(e);
        // The stack trace is taken at the catch, not where the exception was thrown.
        failureTrace = crash::currentStackTrace();
    }

    if (failure) {
        writeLogToFileAsync(QStringLiteral("❌ Device registration failed: Error: ") + *failure + QStringLiteral(", type: ") + failureType);
        writeLogToFileAsync(QStringLiteral("Stack trace: ") + failureTrace);
        // Stays false when the refresh returns no session, the state is gone, or the retry throws;
        // each of those ends in the snack bar with the first failure's text.
        bool retried = false;
        // Only failures whose text names a token problem are retried; any other failure goes
        // straight to the snack bar.
        if (isTokenFailure(*failure)) {
            writeLogToFileAsync(QStringLiteral("🔴 JWT EXPIRATION ERROR DETECTED!"));
            writeLogToFileAsync(QStringLiteral("Attempting to refresh session and retry..."));
            std::optional<QString> retryFailure;
            try {
                // The true argument is passed to this refresh only, unlike the refresh in
                // logSessionReport.
                const auto answer = co_await SupabaseService::instance().refreshSessionIfAllowed(true);
                if (answer.session && self) {
                    writeLogToFileAsync(QStringLiteral("Session refreshed successfully, retrying registration..."));
                    // The retry reads the fields again from the state, so edits made while the
                    // first request ran are sent.
                    const QString retryName = bidi::withoutControls(self->m_name).trimmed();
                    const QString retryShort = bidi::withoutControls(self->m_shortName).trimmed();
                    co_await DeviceService::instance().registerCurrentDevice(self->m_selectedColor, getIconName(self->m_selectedIcon), retryName,
                                                                             retryShort);
                    writeLogToFileAsync(QStringLiteral("✅ Retry successful after session refresh!"));
                    if (self)
                        self->replaceWith(QStringLiteral("/dashboard"));
                    // Set only after the retried registration returns without throwing.
                    retried = true;
                }
            } catch (const std::exception &e) {
                retryFailure = DeviceService::failureText(e);
            }
            // The retry's own failure goes to the log only; the user sees the original failure
            // text below.
            if (retryFailure)
                writeLogToFileAsync(QStringLiteral("❌ Retry after refresh failed: ") + *retryFailure);
        }
        if (!retried && self) {
            writeLogToFileAsync(QStringLiteral("Other exception, showing snackbar"));
            // The translated failure message takes the failure text as its argument.
            self->showSnack(t("client_custom.device_setup.failed_register", {*failure}), true);
        }
    }

    // Reached on success, failure and retry alike, so the busy state is always cleared while the
    // state exists.
    if (self) {
        self->m_isRegistering = false;
        emit self->changed();
    }
    // A 48-character rule closes this registration's block in the log.
    writeLogToFileAsync(QString(48, QLatin1Char('=')));
}

// Signs out and then decides by the result: to "/login" when no user remains signed in, even if
// the call threw, else a failure snack bar.
QCoro::Task<void> DeviceSetupScreenState::signOut()
{
    QPointer<DeviceSetupScreenState> self(this);
    std::optional<QString> failure;
    try {
        co_await SupabaseService::instance().signOut();
    } catch (const std::exception &e) {
        failure = DeviceService::failureText(e);
    }
    // The screen may have been replaced while awaiting; then nothing else is done.
    if (!self)
        co_return;
    // A remaining user without a failure leaves the screen as it is.
    if (!SupabaseService::instance().signedInUser())
        self->replaceWith(QStringLiteral("/login"));
    else if (failure)
        self->showSnack(*failure, true);
}

// ============================================================ view

DeviceSetupScreen::DeviceSetupScreen(QWidget *parent)
    : QWidget(parent)
    , m_state(new DeviceSetupScreenState(this))
{
    ui::Style::setSurfaceRole(this, ui::ColorRole::PageBackground);
    // All widgets below live in the page's content column, which scrolls when the window is
    // shorter than the form.
    QWidget *content = ui::fillWithScrollingPage(this, {500}).column;

    auto *column = new QVBoxLayout(content);
    column->setSpacing(12);

    // 1. Brand
    auto *brand = new QHBoxLayout;
    brand->addStretch();
    brand->addWidget(new BrandLogo(48, std::nullopt, content));
    brand->addWidget(new ui::PlainLabel(QStringLiteral("Velmora"), ui::TextRole::HeadlineSmall, content));
    brand->addStretch();
    column->addLayout(brand);

    // Why this registered computer is here again: it was removed from the
    // account on another computer.
    m_removedNotice = deviceRemovedNotice(DeviceService::instance().wasCurrentDeviceRemoved(), content);
    column->addWidget(m_removedNotice);

    // 2. Preview
    m_preview = new Preview(m_state, content);
    // The preview paints from the state, so it follows icon and colour choices without its own
    // signal.
    column->addWidget(m_preview, 0, Qt::AlignHCenter);

    // 3. Title and description
    auto *title = new ui::PlainLabel(QString(), ui::TextRole::HeadlineMedium, content);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto *desc = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    desc->setAlignment(Qt::AlignHCenter);
    desc->setWordWrap(true);
    column->addWidget(desc);

    // 4. Detected device
    auto *box = new QFrame(content);
    ui::Style::setComponent(box, ui::Component::Card);
    auto *boxColumn = new QVBoxLayout(box);
    auto *detectedTitle = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, box);
    boxColumn->addWidget(detectedTitle);
    // Translation keys of the four detected rows, in the order refresh fills m_detectedValues:
    // name, model, brand, system.
    static const char *const detectedKeys[] = {"client_custom.device_setup.label_name", "client_custom.device_setup.label_model",
                                               "client_custom.device_setup.label_brand", "client_custom.device_setup.label_system"};
    QList<ui::PlainLabel *> detectedLabels;
    // Each row pairs a caption label with a stretching value label; captions get their text in the
    // look callback below.
    for (int i = 0; i < 4; ++i) {
        auto *row = new QHBoxLayout;
        detectedLabels << new ui::PlainLabel(QString(), ui::TextRole::BodySmall, box);
        row->addWidget(detectedLabels.last());
        auto *value = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, box);
        row->addWidget(value, 1);
        m_detectedValues.append(value);
        boxColumn->addLayout(row);
    }
    // Hidden until refresh finds loaded, non-empty device info.
    box->setVisible(false);
    m_detectedBox = box;
    column->addWidget(box);

    // 5. Name
    auto *nameLabel = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, content);
    nameLabel->setObjectName(QStringLiteral("device_name_label"));
    column->addWidget(nameLabel);
    m_nameField = new QLineEdit(content);
    m_nameField->setObjectName(QStringLiteral("device_name"));
    // Limits typed input to the same length that setName cuts to.
    m_nameField->setMaxLength(DeviceSetupScreenState::kNameMaxLength);
    m_nameField->setMinimumHeight(ui::kFieldHeight);
    column->addWidget(m_nameField);
    m_nameCounter = new ui::PlainLabel(QString(), ui::TextRole::LabelSmall, content);
    m_nameCounter->setAlignment(Qt::AlignRight);
    column->addWidget(m_nameCounter);
    // textEdited fires only on user edits, not on the setText in refresh, so writing the state
    // back into the field does not loop.
    connect(m_nameField, &QLineEdit::textEdited, m_state, &DeviceSetupScreenState::setName);

    // 6. Short name
    auto *shortLabel = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, content);
    shortLabel->setObjectName(QStringLiteral("short_name_label"));
    column->addWidget(shortLabel);
    auto *shortDesc = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, content);
    shortDesc->setWordWrap(true);
    column->addWidget(shortDesc);
    m_shortNameField = new QLineEdit(content);
    m_shortNameField->setObjectName(QStringLiteral("short_name"));
    // Hints to on-screen keyboards to prefer capitals and skip prediction; the validator and the
    // state's filter decide what is kept.
    m_shortNameField->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
    m_shortNameField->setValidator(new ShortNameValidator(m_shortNameField));
    m_shortNameField->setMinimumHeight(ui::kFieldHeight);
    column->addWidget(m_shortNameField);
    // The state filters again, so even text the validator lets through is cut to the allowed
    // characters and length.
    connect(m_shortNameField, &QLineEdit::textEdited, m_state, &DeviceSetupScreenState::setShortName);

    // 7. Icons
    auto *iconsTitle = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, content);
    column->addWidget(iconsTitle);
    m_iconArea = new QWidget(content);
    m_iconGrid = new QGridLayout(m_iconArea);
    m_iconGrid->setContentsMargins(0, 0, 0, 0);
    // Tiles are created unplaced; layOutIcons puts them in the grid for the current width.
    for (const DeviceIconChoice &choice : DeviceSetupScreenState::availableIcons())
        m_iconTiles.append(new IconTile(m_state, choice, m_iconArea));
    column->addWidget(m_iconArea);

    // 8. Colours
    auto *colorsTitle = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, content);
    column->addWidget(colorsTitle);
    auto *colors = new QWidget(content);
    auto *colorGrid = new QGridLayout(colors);
    colorGrid->setContentsMargins(0, 0, 0, 0);
    // Six circles per row; for example palette index 7 goes to row 1, column 1.
    const auto &palette = DeviceSetupScreenState::availableColors();
    for (int i = 0; i < palette.size(); ++i) {
        auto *circle = new ColorCircle(m_state, palette[i], i, colors);
        m_colorCircles.append(circle);
        colorGrid->addWidget(circle, i / 6, i % 6, Qt::AlignCenter);
    }
    column->addWidget(colors);

    // 9. Continue, and the way out, after the choices they confirm: the
    // form is taller than most windows, and a footer standing over the
    // scrolling part would cut through whatever reaches the fold.
    column->addSpacing(12);
    auto *continueRow = new QHBoxLayout;
    m_continue = new ui::BusyButton(QString(), content);
    m_continue->setObjectName(QStringLiteral("continue"));
    ui::Style::setButtonVariant(m_continue, ui::ButtonVariant::Filled);
    continueRow->addStretch();
    continueRow->addWidget(m_continue);
    continueRow->addStretch();
    column->addLayout(continueRow);
    // The returned task is not awaited; the click only starts registration, and the state's guard
    // blocks a second start.
    connect(m_continue, &QPushButton::clicked, m_state, [this] { m_state->registerDevice(); });
    // Enter in either field presses Continue, going through the same guard.
    submitOnEnter({m_nameField, m_shortNameField}, m_continue);

    m_signOut = new QPushButton(content);
    m_signOut->setObjectName(QStringLiteral("sign_out"));
    ui::Style::setButtonVariant(m_signOut, ui::ButtonVariant::Text);
    column->addWidget(m_signOut, 0, Qt::AlignHCenter);
    connect(m_signOut, &QPushButton::clicked, m_state, [this] { m_state->signOut(); });
    column->addStretch();

    // Connected before loadDeviceInfo so the deferred load's changed signal reaches refresh.
    connect(m_state, &DeviceSetupScreenState::changed, this, &DeviceSetupScreen::refresh);
    // Places the tiles for the initial width; resizeEvent places them again later.
    layOutIcons();
    // Built and switched alike: the texts (the labels composed with their
    // colon or required mark among them), then what the state shows.
    ui::followLook(this, [=, this] {
        title->setText(t("client_custom.device_setup.set_up_title"));
        desc->setText(t("client_custom.device_setup.set_up_desc"));
        detectedTitle->setText(t("client_custom.device_setup.detected_device"));
        for (int i = 0; i < detectedLabels.size(); ++i)
            detectedLabels[i]->setText(t(detectedKeys[i]) + QLatin1Char(':'));
        nameLabel->setText(requiredFieldLabel(t("client_custom.device_setup.device_name")));
        m_nameField->setPlaceholderText(t("client_custom.device_setup.name_hint"));
        shortLabel->setText(requiredFieldLabel(t("client_custom.device_setup.short_name")));
        shortDesc->setText(t("client_custom.device_setup.short_name_desc"));
        m_shortNameField->setPlaceholderText(t("client_custom.device_setup.short_name_hint"));
        iconsTitle->setText(t("client_custom.device_setup.choose_icon"));
        colorsTitle->setText(t("client_custom.device_setup.choose_color"));
        m_signOut->setText(t("client_custom.device_setup.sign_out"));
        refresh();
    });
    // Started last, once every widget refresh touches exists.
    m_state->loadDeviceInfo();
}

// Finds a tile by the object name IconTile set; null when no icon has that name.
QWidget *DeviceSetupScreen::iconTile(const QString &name) const
{
    for (QWidget *tile : m_iconTiles)
        if (tile->objectName() == QStringLiteral("icon_") + name)
            return tile;
    return nullptr;
}

QWidget *DeviceSetupScreen::colorCircle(int index) const
{
    // Null for an index outside the palette instead of an out-of-range access.
    return index >= 0 && index < m_colorCircles.size() ? m_colorCircles[index] : nullptr;
}

void DeviceSetupScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The row count depends on the width, so tiles may move between grid positions.
    layOutIcons();
}

void DeviceSetupScreen::layOutIcons()
{
    // One row when the tiles have 600 or more to themselves, else two of four.
    const int available = qMin(width() - 48, 500);
    // The width counted is the window less 48, capped at the 500 of the content column.
    const int rows = available >= 600 ? 1 : 2;
    // Tiles are moved only when the row count changes, not on every resize.
    if (rows == m_iconRows)
        return;
    m_iconRows = rows;
    // Tiles are taken out of the grid and put back in new cells; they stay children of m_iconArea.
    for (QWidget *tile : m_iconTiles)
        m_iconGrid->removeWidget(tile);
    // With the eight icons this gives one row of eight or two rows of four.
    const int perRow = rows == 1 ? 8 : 4;
    for (int i = 0; i < m_iconTiles.size(); ++i)
        m_iconGrid->addWidget(m_iconTiles[i], i / perRow, i % perRow);
}

QPushButton *DeviceSetupScreen::continueButton() const
{
    return m_continue;
}

// Writes the state into every widget; runs on each changed signal and on each look or language
// switch.
void DeviceSetupScreen::refresh()
{
    const DeviceSetupScreenState &s = *m_state;
    // The field is rewritten only when it differs, such as after truncation or the default name
    // arriving, so the cursor is not reset on ordinary typing.
    if (m_nameField->text() != s.nameText())
        m_nameField->setText(s.nameText());
    // Counter text such as "5/" followed by kNameMaxLength, from the state's name length.
    m_nameCounter->setText(QStringLiteral("%1/%2").arg(s.nameText().size()).arg(DeviceSetupScreenState::kNameMaxLength));
    if (m_shortNameField->text() != s.shortNameText()) {
        // The cursor is kept where it was, clamped to the filtered length; for example cursor 6
        // with a 4-character result lands at 4.
        const int cursor = qMin(m_shortNameField->cursorPosition(), int(s.shortNameText().size()));
        m_shortNameField->setText(s.shortNameText());
        m_shortNameField->setCursorPosition(cursor);
    }

    const MachineInfo &info = s.deviceInfo();
    // The box needs both a finished load and some info; a failed load with no info keeps it
    // hidden.
    m_detectedBox->setVisible(s.deviceInfoLoaded() && !info.isEmpty());
    if (!info.isEmpty()) {
        const QString unknown = t("client_custom.friends.unknown");
        const QString name = info.value(QStringLiteral("device_name"));
        m_detectedValues[0]->setText(name.isEmpty() ? t("client_custom.device_setup.unknown_device") : name);
        const QString model = info.value(QStringLiteral("model"));
        m_detectedValues[1]->setText(model.isEmpty() ? unknown : model);
        // The brand row has no key in the info map and always shows the unknown text.
        m_detectedValues[2]->setText(unknown);
        const QString system = info.value(QStringLiteral("system_version"));
        m_detectedValues[3]->setText(system.isEmpty() ? unknown : system);
    }

    // Signing out is blocked while a registration runs.
    m_signOut->setEnabled(!s.isRegistering());
    // Both button texts are set on every refresh so a language switch reaches them.
    m_continue->setIdleText(t("client_custom.device_setup.continue"));
    m_continue->setBusyText(t("client_custom.device_setup.setting_up"));
    // setBusy is called only when the busy state changes.
    if (m_continue->isBusy() != s.isRegistering())
        m_continue->setBusy(s.isRegistering());

    // The painted widgets read the state in paint events, so a repaint request is enough to show
    // new choices.
    m_preview->update();
    for (QWidget *tile : m_iconTiles)
        tile->update();
    for (QWidget *circle : m_colorCircles)
        circle->update();
}

} // namespace velmora::app
