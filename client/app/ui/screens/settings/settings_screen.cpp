/*
 * Builds the settings page as a centred, scrolling column of cards and keeps it in step with the
 * account. SettingsScreenState wires each section's callbacks back to its own coroutines.
 * loadUserData reads the shared account summary and falls back to the signed-in user when that
 * fails, saveProfile sends the names and country, and refreshMfaStatus asks for the authenticator
 * flag with an RPC fallback. Each of these ends in rebuild, which copies the field texts into the
 * overview and calls applyLook to redraw the avatar, the display name and the cards' inputs.
 * SettingsScreen owns the scroll area and, on resize and show, caps the column's width and calls
 * applyLayout so every section follows the window's breakpoints.
 */
#include "app/ui/screens/settings/settings_screen.h"

#include "app/providers/theme_provider.h"
#include "app/services/supabase_service.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/ui/screens/settings/account_change_dialogs.h"
#include "app/ui/screens/settings/account_details_section.h"
#include "app/ui/screens/settings/danger_zone_section.h"
#include "app/ui/screens/settings/desktop_section.h"
#include "app/ui/screens/settings/security_section.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;
using ui::BusyButton;
using ui::FormField;
using ui::FormIcon;
using ui::formIcon;
using ui::validateFields;

namespace {

// Used when the stored country is empty, and after a failed load when the fields are filled from
// the signed-in user instead; it is also the first entry of countryList.
const QString kDefaultCountry = QStringLiteral("United States");

// One row of the theme choice: the mark (filled check or empty circle) and
// the mode's name, with its second line when it has one (translations of the
// keys, following the language).
QPushButton *themeRow(const char *titleKey, const char *subtitleKey)
{
    // A flat, borderless button carries the whole row, so the line is one click target and one
    // focus stop. markTheme later finds rows by the object name "themeRow" and the mark by
    // "themeMark", so those names must stay as they are.
    auto *row = new QPushButton;
    row->setObjectName(QStringLiteral("themeRow"));
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(QStringLiteral("#themeRow { border: none; background: transparent; padding: 0; }"));
    row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *line = new QHBoxLayout(row);
    line->setSizeConstraint(QLayout::SetMinimumSize);   // a button does not measure its layout
    line->setContentsMargins(4, 12, 4, 12);
    line->setSpacing(14);
    auto *mark = new QLabel;
    mark->setObjectName(QStringLiteral("themeMark"));
    mark->setFixedSize(22, 22);
    line->addWidget(mark, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = new QLabel;
    name->setObjectName(QStringLiteral("themeTitle"));
    ui::Style::setTextRole(name, ui::TextRole::BodyLarge);
    texts->addWidget(name);
    // Stays null for a mode with no subtitle key; the relabel lambda checks it before use, so a
    // null subtitleKey never reaches t().
    QLabel *second = nullptr;
    if (subtitleKey) {
        second = new QLabel;
        second->setObjectName(QStringLiteral("themeSubtitle"));
        ui::Style::setTextRole(second, ui::TextRole::BodySmall);
        texts->addWidget(second);
    }
    // Relabels on each look change, so the accessible name and both texts follow the language. The
    // keys are captured as raw pointers, so they must outlive the row; the string literals passed
    // in do.
    ui::followLook(row, [row, name, second, titleKey, subtitleKey] {
        row->setAccessibleName(t(titleKey));
        name->setText(t(titleKey));
        if (second)
            second->setText(t(subtitleKey));
    });
    line->addLayout(texts, 1);
    // Without this the labels would take the presses, and clicking the text or the mark would not
    // fire the button's clicked signal.
    for (QLabel *label : row->findChildren<QLabel *>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return row;
}

// Gives an empty string for a missing key and for any value that is not a string (number, null,
// object), never a converted value.
QString metadataText(const QJsonObject &metadata, const char *key)
{
    const QJsonValue value = metadata.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

// Built once on first call and returned by reference, so callers share one list; setCountry
// receives it on every rebuild.
const QStringList &SettingsScreenState::countryList()
{
    static const QStringList list{
        QStringLiteral("United States"), QStringLiteral("Canada"),      QStringLiteral("United Kingdom"),
        QStringLiteral("Australia"),     QStringLiteral("Germany"),     QStringLiteral("France"),
        QStringLiteral("Sweden"),        QStringLiteral("Norway"),      QStringLiteral("Denmark"),
        QStringLiteral("Finland"),       QStringLiteral("Netherlands"), QStringLiteral("Belgium"),
        QStringLiteral("Switzerland"),   QStringLiteral("Austria"),     QStringLiteral("Italy"),
        QStringLiteral("Spain"),         QStringLiteral("Portugal"),    QStringLiteral("Ireland"),
        QStringLiteral("New Zealand"),   QStringLiteral("Japan"),       QStringLiteral("South Korea"),
        QStringLiteral("Singapore"),     QStringLiteral("India"),       QStringLiteral("Brazil"),
        QStringLiteral("Mexico"),        QStringLiteral("Argentina"),   QStringLiteral("Chile"),
        QStringLiteral("South Africa"),  QStringLiteral("Egypt"),       QStringLiteral("Nigeria"),
    };
    return list;
}

// Takes the first character of each non-empty name, upper-cased. For example, "ada" and "lovelace"
// give "AL", while "" and "smith" give "S". Two empty names give "", which applyLook turns into
// the person glyph.
QString SettingsScreenState::initialsOf(const QString &firstName, const QString &lastName)
{
    QString initials;
    if (!firstName.isEmpty())
        initials += firstName.left(1).toUpper();
    if (!lastName.isEmpty())
        initials += lastName.left(1).toUpper();
    return initials;
}

// Builds the cards in order from top to bottom, then rebuilds once and starts the first load.
// applyLook calls into m_details and m_security, so the followLook hook and rebuild must come
// after both exist.
SettingsScreenState::SettingsScreenState(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsScreenState"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 32);
    column->setSpacing(20);

    // Header.
    auto *title = new QLabel(t("settings.my_account"));
    ui::Style::setTextRole(title, ui::TextRole::HeadlineSmall);
    column->addWidget(title);
    auto *trail = new QLabel;
    trail->setObjectName(QStringLiteral("settingsTrail"));
    // Joins the two translated titles with a right-pointing angle quotation mark and two spaces on
    // each side.
    const auto labelTrail = [trail] { trail->setText(t("settings.my_account") + QStringLiteral("  \u203A  ") + t("settings.general")); };
    // Two translations in one line: the relabelling pass cannot know it.
    ui::followLook(trail, labelTrail);
    ui::Style::setTextRole(trail, ui::TextRole::BodySmall);
    column->addWidget(trail);

    // Profile overview.
    QVBoxLayout *overviewColumn = nullptr;
    // cardFrame hands back the card's own column through the pointer, so the avatar row lands
    // inside the card.
    QWidget *overview = cardFrame(&overviewColumn);
    auto *overviewRow = new QHBoxLayout;
    m_avatar = new QLabel;
    m_avatar->setObjectName(QStringLiteral("avatar"));
    m_avatar->setAlignment(Qt::AlignCenter);
    overviewRow->addWidget(m_avatar);
    // The account's name as plain text on one line, cut with an ellipsis.
    m_displayName = new ui::ElidedLabel(QString(), ui::TextRole::TitleLarge);
    m_displayName->setObjectName(QStringLiteral("displayName"));
    overviewRow->addWidget(m_displayName, 1);
    overviewColumn->addLayout(overviewRow);
    column->addWidget(overview);

    // The details card reports only through these callbacks; reset reloads from the server and so
    // drops unsaved edits.
    m_details = new AccountDetailsSection;
    m_details->onCountryChanged = [this](const QString &country) { onCountryChanged(country); };
    m_details->onReset = [this] { loadUserData(); };
    m_details->onSave = [this] { saveProfile(); };
    column->addWidget(m_details);

    m_security = new SecuritySection;
    m_security->onRefreshMfaStatus = [this] { refreshMfaStatus(); };
    m_security->onChangeEmail = [this] { showChangeEmailDialog(); };
    m_security->onChangePassword = [this] { showChangePasswordDialog(); };
    column->addWidget(m_security);

    // Appearance.
    QVBoxLayout *appearance = nullptr;
    QWidget *appearanceCard = cardFrame(&appearance);
    cardHeader(appearance, Glyph::Palette, kBlue, t("settings.appearance"), t("settings.choose_theme"));
    struct ModeRow {
        ThemeMode mode;
        const char *title;
        const char *subtitle;
    };
    // Each row stores int(mode) in its "mode" property; markTheme compares that number with the
    // provider's current state, so the order here only sets the display order.
    const std::array<ModeRow, 3> modes{{{ThemeMode::Light, "settings.light", nullptr},
                                        {ThemeMode::Dark, "settings.dark", nullptr},
                                        {ThemeMode::System, "settings.system", "settings.match_system"}}};
    for (std::size_t i = 0; i < modes.size(); ++i) {
        if (i > 0) {
            auto *line = new QFrame;
            line->setObjectName(QStringLiteral("themeDivider"));
            line->setFixedHeight(1);
            ui::followLook(line, [line] { line->setStyleSheet(QStringLiteral("background: %1;").arg(ui::Style::instance().color(ui::ColorRole::OutlineVariant).name())); });
            appearance->addWidget(line);
        }
        QPushButton *row = themeRow(modes[i].title, modes[i].subtitle);
        row->setProperty("mode", int(modes[i].mode));
        const ThemeMode mode = modes[i].mode;
        // The mode is captured by value, so each row sets its own mode even though the loop's
        // variables change.
        connect(row, &QPushButton::clicked, this, [mode] { themeProviderProvider().setThemeMode(mode); });
        appearance->addWidget(row);
        m_themeRows[i] = nullptr;
    }
    // Searches the card for rows instead of keeping pointers, so it covers every row built above.
    // The row whose mode equals the provider's state gets the filled check, the Primary title
    // colour and bold weight; the others get the empty circle and normal text.
    auto markTheme = [appearanceCard] {
        const ThemeMode current = themeProviderProvider().state();
        const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
        const QColor idle = ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant);
        for (QPushButton *row : appearanceCard->findChildren<QPushButton *>(QStringLiteral("themeRow"))) {
            const bool selected = row->property("mode").toInt() == int(current);
            row->setProperty("selected", selected);
            if (auto *mark = row->findChild<QLabel *>(QStringLiteral("themeMark")))
                mark->setPixmap(glyph(selected ? Glyph::CheckCircle : Glyph::Circle, selected ? primary : idle, 22).pixmap(22, 22));
            if (auto *title = row->findChild<QLabel *>(QStringLiteral("themeTitle"))) {
                ui::Style::setColorRole(title, selected ? ui::ColorRole::Primary : ui::ColorRole::OnSurface);
                ui::Style::setTextWeight(title, selected ? std::optional(QFont::Bold) : std::nullopt);
            }
        }
    };
    // Runs on look changes, because the mark colours come from the theme, and on provider state
    // changes. The card is the connection's context, so the link ends when the card is destroyed.
    ui::followLook(appearanceCard, markTheme);
    connect(&themeProviderProvider(), &ThemeProvider::stateChanged, appearanceCard, markTheme);
    column->addWidget(appearanceCard);

    // Launch at login and the global shortcuts (outside the mobile layout).
    m_desktop = new DesktopSection;
    column->addWidget(m_desktop);
    // The shortcut service is started here, once, when the page is built.
    m_desktop->initializeShortcutService();

    m_danger = new DangerZoneSection;
    column->addWidget(m_danger);
    column->addStretch(1);

    // The avatar fill and the fallback name come from the style and the translations, so applyLook
    // must run again after each theme or language switch.
    ui::followLook(this, [this] { applyLook(); });
    // The fields are still empty at this point, so the overview shows the placeholder name and the
    // person glyph until the load completes.
    rebuild();
    loadUserData();
    // A profile saved anywhere (here, or by the profile completion dialog
    // over the dashboard), or a new address, shows at once.
    connect(&SupabaseService::instance(), &SupabaseService::profileSaved, this, [this] { loadUserData(); });
    // The address may have changed since the summary was read (confirmed
    // through the mailed link, or on another computer): the user is read
    // afresh, and a new address reloads the page through profileSaved.
    SupabaseService::instance().reloadAccountUser();
}

SettingsScreenState::~SettingsScreenState() = default;

QLineEdit *SettingsScreenState::firstNameController() const { return m_details->firstName(); }
QLineEdit *SettingsScreenState::lastNameController() const { return m_details->lastName(); }
QLineEdit *SettingsScreenState::emailController() const { return m_details->email(); }

// The overview names are copied before applyLook reads them. Typing into the fields does not
// change the overview until the next rebuild, which comes after a load, a save, an MFA refresh or
// a country change.
void SettingsScreenState::rebuild()
{
    m_overviewFirst = firstNameController()->text();
    m_overviewLast = lastNameController()->text();
    m_details->setCountry(m_selectedCountry, countryList());
    applyLook();
}

void SettingsScreenState::applyLook()
{
    // The overview shows the names as last read, not as being typed, each on
    // one line and in its own order.
    const QString first = bidi::withoutControls(m_overviewFirst);
    const QString last = bidi::withoutControls(m_overviewLast);
    const QString initials = initialsOf(first, last);
    // 80 px wide windows, 64 in the mobile layout. The radius is half the side, which makes a
    // circle, and the text is a third: 80 gives a radius of 40 and 26 px text (integer division).
    const int side = m_mobile ? 64 : 80;
    m_avatar->setFixedSize(side, side);
    m_avatar->setStyleSheet(QStringLiteral("#avatar { border-radius: %1px; background: %2; color: white; font-weight: bold; font-size: %3px; }")
                                .arg(side / 2)
                                .arg(ui::Style::instance().color(ui::ColorRole::Primary).name())
                                .arg(side / 3));
    // Text and pixmap are set as a pair, one cleared and the other filled, so only the initials or
    // only the glyph shows.
    if (initials.isEmpty()) {
        m_avatar->setText(QString());
        m_avatar->setPixmap(glyph(Glyph::Person, Qt::white, side / 2).pixmap(side / 2, side / 2));
    } else {
        m_avatar->setPixmap(QPixmap());
        m_avatar->setText(initials);
    }
    // With only "Ada" set, joined is "Ada " and shows as is. With both names empty it is " ",
    // which trims to empty, so the translated placeholder shows instead.
    const QString joined = first + QLatin1Char(' ') + last;
    m_displayName->setText(joined.trimmed().isEmpty() ? t("settings.user_name") : joined);
    m_details->setHearAbout(m_hearAbout);
    // The security card gets the email field's current text, not the summary's value, so it
    // mirrors whatever the field holds.
    m_security->setInputs(m_totpEnabled, emailController()->text());
}

void SettingsScreenState::applyLayout()
{
    // isMobileWindow measures the top-level window, so the choice follows the window, not this
    // widget's own width.
    const bool mobile = isMobileWindow(this);
    m_mobile = mobile;
    m_details->setMobile(mobile);
    // The fields use their own narrow threshold, which is separate from the page's mobile one.
    m_details->setNarrowFields(SettingsFieldBuilders::isMobile(this));
    m_security->setMobile(mobile);
    m_danger->setMobile(mobile);
    m_desktop->setMobile(mobile);
    applyLook();
}

// A malformed summary throws before any field changes. The names always overwrite the fields.
// Email and hear-about change only when touchContactFields is set, so a save's reply leaves both
// as they were.
void SettingsScreenState::applySummary(const AccountSummary &summary, bool touchContactFields)
{
    if (!summary.well_formed)
        throw Error(QStringLiteral("Invalid SUD RPC response format"));
    const QString &first = summary.first_name;
    const QString &last = summary.last_name;
    const QString &email = summary.email;
    const QString &hear = summary.hear_about;
    const QString &country = summary.country;
    const bool totp = summary.totp_enabled;
    firstNameController()->setText(first);
    lastNameController()->setText(last);
    if (touchContactFields) {
        emailController()->setText(email);
        m_hearAbout = hear;
    }
    // A stored country outside the list stays as stored (and selectable).
    m_selectedCountry = country.isEmpty() ? kDefaultCountry : country;
    m_totpEnabled = totp;
}

QCoro::Task<void> SettingsScreenState::loadUserData()
{
    // A call while a read is in flight only flags a reload, so reads never overlap. The running
    // call then repeats once at its end; for example, a save finishing mid-read gets a fresh read
    // afterwards.
    if (m_loading) {
        // The read on its way may carry the values from before a save.
        m_reloadRequested = true;
        co_return;
    }
    m_loading = true;
    m_reloadRequested = false;
    // The coroutine may resume after the widget is gone; self is null then, and member access
    // after the await is checked against it.
    QPointer<SettingsScreenState> self(this);
    bool failed = false;
    try {
        QCoro::Task<std::optional<AccountSummary>> read = SupabaseService::getSharedSudData();
        const std::optional<AccountSummary> summary = co_await std::move(read);
        // An empty answer is handled like a thrown error: it goes to the fallback below.
        if (!summary)
            throw Error(QStringLiteral("Invalid SUD RPC response format"));
        if (self)
            applySummary(*summary, true);
    } catch (...) {
        // Any exception lands here, including the one applySummary throws for a malformed summary,
        // so the coroutine never fails outward.
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        // Fallback: names, email and hear-about come from the signed-in user, and the country
        // resets to the default. With no signed-in user the fields keep whatever they held.
        if (const std::optional<SessionUser> user = SupabaseService::instance().signedInUser()) {
            firstNameController()->setText(user->first_name);
            lastNameController()->setText(user->last_name);
            m_hearAbout = user->hear_about;
            emailController()->setText(user->email);
            m_selectedCountry = kDefaultCountry;
        }
    }
    // Runs on success and failure alike. m_loading clears before the queued reload starts, so the
    // repeat is not itself swallowed by the guard.
    rebuild();
    m_loading = false;
    if (m_reloadRequested)
        loadUserData();
}

QCoro::Task<void> SettingsScreenState::saveProfile()
{
    QPointer<SettingsScreenState> self(this);
    std::optional<QString> failure;
    AccountSummary saved;
    try {
        QCoro::Task<AccountSummary> save =
            SupabaseService::instance().updateProfile(firstNameController()->text(), lastNameController()->text(), m_selectedCountry);
        saved = co_await std::move(save);
        if (self)
            applySummary(saved, false);
    } catch (const std::exception &e) {
        // Only std::exception types are caught here; failureText turns the error into the text
        // inside the failure snack.
        failure = failureText(e);
    }
    if (!self)
        co_return;
    // Runs before the snack whatever the outcome, so the overview matches the fields either way.
    rebuild();
    if (failure)
        showSnack(this, t("settings.profile_error", {*failure}), Snack::Failure);
    else
        showSnack(this, t("settings.profile_updated"), Snack::Success);
}

QCoro::Task<void> SettingsScreenState::refreshMfaStatus()
{
    QPointer<SettingsScreenState> self(this);
    SupabaseService &service = SupabaseService::instance();
    // Stays empty only if both requests fail, and that path returns before the flag is written.
    std::optional<bool> status;
    bool failed = false;
    try {
        QCoro::Task<std::optional<bool>> ask = service.fetchTotpStatus();
        status = co_await std::move(ask);
        // An answer that is not a map (a list, a text, a number, null) is no
        // failure: it changes nothing and asks nothing more.
        if (!status)
            co_return;
    } catch (...) {
        failed = true;
    }
    // Only a thrown error from the first request tries the RPC. If the RPC throws too,
    // m_totpEnabled keeps its value.
    if (failed) {
        try {
            QCoro::Task<bool> fallback = service.fetchTotpEnabledViaRpc();
            status = co_await std::move(fallback);
        } catch (...) {
            co_return;
        }
    }
    if (!self)
        co_return;
    // status holds a value on both paths that reach here: the first answer was non-empty, or the
    // RPC returned a bool.
    m_totpEnabled = *status;
    rebuild();
}

void SettingsScreenState::onCountryChanged(const QString &country)
{
    // The choice is stored, and rebuild hands it back to the details card through setCountry.
    m_selectedCountry = country;
    rebuild();
}

void SettingsScreenState::showChangePasswordDialog()
{
    auto *content = new ChangePasswordDialog(this);
    // Half the window's width, at most 500, then shrunk to fit inside the window's insets (see
    // dialogWidth).
    content->setFixedWidth(dialogWidth(this, 0.5, 500));
    openDialog(this, content);
}

void SettingsScreenState::showChangeEmailDialog()
{
    // The dialog starts from the email field's current text.
    auto *content = new ChangeEmailDialog(this, emailController()->text());
    content->setFixedWidth(dialogWidth(this, 0.5, 500));
    openDialog(this, content);
}

void SettingsScreenState::showEmailChange2FADialog(const QString &newEmail, const QString &password)
{
    auto *content = new EmailChange2FADialog(this, newEmail, password);
    // Both two-factor steps take their width from TwoFactorStepDialog::widthFor, so they size
    // alike.
    content->setFixedWidth(TwoFactorStepDialog::widthFor(this));
    openDialog(this, content);
}

void SettingsScreenState::showPasswordChange2FADialog(const QString &currentPassword, const QString &newPassword)
{
    auto *content = new PasswordChange2FADialog(this, currentPassword, newPassword);
    content->setFixedWidth(TwoFactorStepDialog::widthFor(this));
    openDialog(this, content);
}

void SettingsScreenState::showCenteredMessage(QWidget *context, const QString &message)
{
    // Title and button text are fixed English strings, not translation keys. isSuccess is false,
    // so the icon and the button take the blue tint.
    settings::showCentredMessage(context, {Glyph::Mail, kBlue, QStringLiteral("Check your new email"), message,
                                           false, QStringLiteral("Got it")});
}

// ------------------------------------------------------------ SettingsScreen

SettingsScreen::SettingsScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto *holder = new QWidget;
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    m_state = new SettingsScreenState;
    m_state->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column takes the room there is up to its maximum, centred by the
    // two spacers (a centring alignment would hold it to its preferred width).
    row->addStretch(1);
    // A stretch factor of 1000 against 1 on each side gives the column nearly all spare width
    // until it reaches its maximum; after that the two spacers split the rest evenly, which
    // centres it.
    row->addWidget(m_state, 1000, Qt::AlignTop);
    row->addStretch(1);
    m_scroll->setWidget(holder);
    layout->addWidget(m_scroll);
}

void SettingsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Centred, at most 1000 wide; no limit in the mobile layout.
    m_state->setMaximumWidth(isMobileWindow(this) ? QWIDGETSIZE_MAX : 1000);
    m_state->applyLayout();
}

void SettingsScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The layout is applied on show as well as on resize, so the sections follow the window's
    // width as it is when the page appears.
    m_state->applyLayout();
}

} // namespace velmora::app
