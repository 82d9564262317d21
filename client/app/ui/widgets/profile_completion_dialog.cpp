/*
 * Builds the form that asks for a first and last name, a country and how the user heard of the
 * service (with details for some answers), then saves these as a profile through SupabaseService
 * and closes the enclosing modal dialog. The country list is read once from a bundled
 * tab-separated resource and shared for the process's life, and each flag is a pair of
 * regional-indicator emoji. ProfileCompletionDialogState owns the fields and the choices. Its look
 * callback fills every text, icon and colour both at build time and on each theme or language
 * switch. The country panel is a floating card that is reparented onto the modal host and kept
 * under the field by placePanel on scroll and resize. ProfileCompletionDialog wraps the state in a
 * width-limited frame, and open() shows it so that a click outside does not close it.
 */
#include "app/ui/widgets/profile_completion_dialog.h"

#include "platform/core/error.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/look.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/utils/signin_errors.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QPixmap>
#include <QIcon>
#include <QHash>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

const QList<Country> &countryList()
{
    // The lambda runs on the first call only (function-local static initialisation), and every
    // later call returns the same list.
    static const QList<Country> countries = [] {
        QList<Country> list;
        QFile file(QStringLiteral(":/assets/data/countries.tsv"));
        // A missing resource ends the process through qFatal; the list is never left empty because
        // of a failed open.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            qFatal("The country list is missing from the resources");
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // Blank lines and lines starting with '#' are skipped.
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            // Each line is split at its first tab into a code before it and a name after it. On a
            // line with no tab, indexOf gives -1, so mid(0) and left(-1) both return the whole
            // line.
            const qsizetype tab = line.indexOf(QLatin1Char('\t'));
            list.append(Country{line.mid(tab + 1), line.left(tab)});
        }
        return list;
    }();
    return countries;
}

QString flagEmoji(const QString &code)
{
    // Only exactly two ASCII letters pass. An empty code, a three-letter code or non-Latin letters
    // give an empty string, so no flag is drawn.
    if (code.size() != 2 || !code.at(0).isLetter() || !code.at(1).isLetter() || code.at(0).unicode() > 0x7f
        || code.at(1).unicode() > 0x7f)
        return {};
    QString flag;
    for (const QChar c : code.toUpper()) {
        // Each upper-cased letter is offset from regional indicator A; for example "de" becomes
        // U+1F1E9 U+1F1EA, a pair that emoji fonts draw as one flag.
        const char32_t symbol = 0x1F1E6 + (c.unicode() - u'A');
        // fromUcs4 with a length of 1 turns the code point into its UTF-16 surrogate pair.
        flag += QString::fromUcs4(&symbol, 1);
    }
    return flag;
}

QFont withEmojiFont(QFont font)
{
    // families() can be empty when only a single family was set, so that family is kept first in
    // the list.
    QStringList families = font.families();
    if (families.isEmpty())
        families << font.family();
    // The emoji family is appended last, so ordinary text keeps its own font and falls back only
    // for glyphs it lacks. The contains check keeps repeated calls from adding the family twice.
    if (!families.contains(QStringLiteral("Noto Color Emoji")))
        families << QStringLiteral("Noto Color Emoji");
    font.setFamilies(families);
    return font;
}

namespace {

// A country's flag as an icon for the list, drawn once per country.
QIcon flagIcon(const QString &code, const QFont &textFont)
{
    // The cache is keyed by code alone and is never cleared, so the font passed on a code's first
    // call decides its icon for the whole process.
    static QHash<QString, QIcon> drawn;
    if (const auto it = drawn.constFind(code); it != drawn.constEnd())
        return *it;
    // 24 by 18 matches the icon size that the country list sets.
    QPixmap pixmap(24, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = withEmojiFont(textFont);
    font.setPixelSize(14);
    painter.setFont(font);
    // An invalid code draws nothing, and the transparent icon is still cached.
    painter.drawText(pixmap.rect(), Qt::AlignCenter, flagEmoji(code));
    painter.end();
    const QIcon icon(pixmap);
    drawn.insert(code, icon);
    return icon;
}

// What the dialog shows for a chosen option; the key itself is stored.
QString optionText(const QString &key)
{
    // The option keys are listed whole in the translation files; only the prefix is shared here.
    static const QString prefix = QStringLiteral("client_custom.profile_completion.option_");
    return l10n::Localization::instance().translate(prefix + key);
}

// Required and at most `max` characters (UTF-16 code units), both on the
// trimmed text: a name or detail made of blanks alone is refused.
ui::FieldRule requiredTrimmed(const char *emptyKey, int max)
{
    // The rule keeps the emptyKey pointer, so the string must outlive the field; callers pass
    // literals. With a max of 50, "   " trims to empty and gets the translated message, while a
    // trimmed 51-character text gets the untranslated "Max 50 characters".
    return [emptyKey, max](const QString &text) -> std::optional<QString> {
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty())
            return t(emptyKey);
        if (trimmed.size() > max)
            return QStringLiteral("Max %1 characters").arg(max);
        // nullopt marks the text as valid.
        return std::nullopt;
    };
}

} // namespace

// ------------------------------------------------------------ options

const QStringList &ProfileCompletionDialogState::hearAboutOptions()
{
    // The order here is the combo's item order and the index that selectHearAbout looks up. The
    // keys, not the shown texts, are stored and sent.
    static const QStringList options{
        QStringLiteral("google"),          QStringLiteral("instagram"),         QStringLiteral("tiktok"),
        QStringLiteral("facebook"),        QStringLiteral("twitter"),           QStringLiteral("reddit"),
        QStringLiteral("quora"),           QStringLiteral("youtube"),           QStringLiteral("onlineAdvertisement"),
        QStringLiteral("friendFamily"),    QStringLiteral("influencerCreator"), QStringLiteral("communityForum"),
        QStringLiteral("appStore"),        QStringLiteral("blogArticle"),       QStringLiteral("other"),
    };
    return options;
}

bool ProfileCompletionDialogState::requiresAdditionalInput(const QString &key)
{
    // These four answers show the details field and make it required on submit.
    return key == QLatin1String("other") || key == QLatin1String("blogArticle")
        || key == QLatin1String("influencerCreator") || key == QLatin1String("communityForum");
}

QString ProfileCompletionDialogState::getAdditionalInputLabel(const QString &key)
{
    // Returns localisation keys, not texts; updateDetails translates them. Any other key falls
    // back to the generic details key.
    if (key == QLatin1String("influencerCreator"))
        return QStringLiteral("client_custom.profile_completion.label_influencer");
    if (key == QLatin1String("communityForum"))
        return QStringLiteral("client_custom.profile_completion.label_forum");
    if (key == QLatin1String("blogArticle"))
        return QStringLiteral("client_custom.profile_completion.label_blog");
    if (key == QLatin1String("other"))
        return QStringLiteral("client_custom.profile_completion.label_other");
    return QStringLiteral("client_custom.profile_completion.please_provide_details");
}

// Follows the same key-to-key mapping as the label, with its own fallback.
QString ProfileCompletionDialogState::getAdditionalInputPlaceholder(const QString &key)
{
    if (key == QLatin1String("influencerCreator"))
        return QStringLiteral("client_custom.profile_completion.placeholder_influencer");
    if (key == QLatin1String("communityForum"))
        return QStringLiteral("client_custom.profile_completion.placeholder_forum");
    if (key == QLatin1String("blogArticle"))
        return QStringLiteral("client_custom.profile_completion.placeholder_blog");
    if (key == QLatin1String("other"))
        return QStringLiteral("client_custom.profile_completion.placeholder_other");
    return QStringLiteral("client_custom.profile_completion.placeholder_details");
}

// ------------------------------------------------------------ view

ProfileCompletionDialogState::ProfileCompletionDialogState(QWidget *parent)
    : QWidget(parent), m_countries(countryList())
{
    setObjectName(QStringLiteral("profileCompletionDialogState"));
    // The scroll area is kept because placePanel and sizeHint both need it.
    const ui::ScrollingPage scrolling = ui::fillWithScrollingPage(this, {0, std::nullopt, false});
    m_scroll = scrolling.scroll;
    // The panel sits outside the scroll area, so it must be moved again whenever the form scrolls
    // under it.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placePanel(); });
    QWidget *content = scrolling.page;
    // The form stands on the dialog's own card, no second panel under it.
    m_scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    // The dialog's card gives the padding around the form.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto *avatar = new QLabel(content);
    column->addWidget(avatar, 0, Qt::AlignHCenter);
    // Texts start empty and are filled by the look callback below, so building and language
    // switching share one code path.
    auto *title = new ui::PlainLabel(QString(), ui::TextRole::HeadlineSmall, content);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto *subtitle = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    ui::Style::setColorRole(subtitle, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(subtitle);

    // Names, side by side (one above the other on narrow windows).
    m_namesRow = new QWidget(content);
    // A plain QBoxLayout rather than QHBoxLayout lets applyNarrow flip its direction.
    auto *names = new QBoxLayout(QBoxLayout::LeftToRight, m_namesRow);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(12);
    m_firstName = new ui::FormField(QString(), QString(), m_namesRow);
    m_firstName->setObjectName(QStringLiteral("firstNameField"));
    // The icon is empty until the look callback sets it; the returned action is kept for that.
    QAction *firstNameIcon = ui::addFieldIcon(m_firstName->edit(), QIcon(), QLineEdit::LeadingPosition);
    m_firstName->setRule(requiredTrimmed("client_custom.profile_completion.enter_first_name", kMaxNameLength));
    m_lastName = new ui::FormField(QString(), QString(), m_namesRow);
    m_lastName->setObjectName(QStringLiteral("lastNameField"));
    QAction *lastNameIcon = ui::addFieldIcon(m_lastName->edit(), QIcon(), QLineEdit::LeadingPosition);
    m_lastName->setRule(requiredTrimmed("client_custom.profile_completion.enter_last_name", kMaxNameLength));
    names->addWidget(m_firstName, 1, Qt::AlignTop);
    names->addWidget(m_lastName, 1, Qt::AlignTop);
    column->addWidget(m_namesRow);
    // m_labels gathers the labels whose text role applyNarrow switches.
    m_labels << m_firstName->labelWidget() << m_lastName->labelWidget();

    // Country: a read-only field that opens the list.
    auto *countryLabel = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    m_labels << countryLabel;
    // Label, field and message close together, as in the name fields.
    auto *countryGroup = new QVBoxLayout;
    countryGroup->setSpacing(6);
    column->addLayout(countryGroup);
    countryGroup->addWidget(countryLabel);
    m_countryBox = new QFrame(content);
    m_countryBox->setObjectName(QStringLiteral("countryBox"));
    auto *countryRow = new QHBoxLayout(m_countryBox);
    countryRow->setContentsMargins(0, 0, 0, 0);
    countryRow->setSpacing(0);
    // Read-only blocks typing; presses reach eventFilter, which opens and closes the list.
    m_countryField = new QLineEdit(m_countryBox);
    m_countryField->setObjectName(QStringLiteral("countryField"));
    m_countryField->setReadOnly(true);
    m_countryField->setMinimumHeight(44);
    m_countryField->setCursor(Qt::PointingHandCursor);
    // The margins leave room for the overlaid labels: 34 on the left for the flag (x 6, width 26)
    // and 30 on the right for the 28-wide arrow.
    m_countryField->setTextMargins(34, 0, 30, 0);
    m_countryField->installEventFilter(this);
    countryRow->addWidget(m_countryField);
    m_flag = new QLabel(m_countryField);
    m_flag->setObjectName(QStringLiteral("countryFlag"));
    m_flag->setFont(withEmojiFont(m_flag->font()));
    m_flag->setAlignment(Qt::AlignCenter);
    // The overlays let clicks fall through to the field, so its event filter sees every press.
    m_flag->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_arrow = new QLabel(m_countryField);
    m_arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    countryGroup->addWidget(m_countryBox);
    m_countryError = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, content);
    m_countryError->setObjectName(QStringLiteral("countryError"));
    ui::Style::setColorRole(m_countryError, ui::ColorRole::Error);
    // Shown only by validate; hidden again when a country is chosen.
    m_countryError->hide();
    countryGroup->addWidget(m_countryError);

    // How-heard.
    auto *howLabel = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    m_labels << howLabel;
    auto *howGroup = new QVBoxLayout;
    howGroup->setSpacing(6);
    column->addLayout(howGroup);
    howGroup->addWidget(howLabel);
    m_hearAboutBox = new QComboBox(content);
    m_hearAboutBox->setObjectName(QStringLiteral("hearAboutBox"));
    m_hearAboutBox->setMinimumHeight(44);
    for (const QString &key : hearAboutOptions())
        m_hearAboutBox->addItem(QString(), key);
    // Index -1 shows the placeholder and leaves m_hearAbout empty, so validation asks for a
    // choice.
    m_hearAboutBox->setCurrentIndex(-1);
    // activated fires only on user choices, so the setCurrentIndex call in selectHearAbout does
    // not loop back here.
    connect(m_hearAboutBox, &QComboBox::activated, this,
            [this](int index) { selectHearAbout(m_hearAboutBox->itemData(index).toString()); });
    howGroup->addWidget(m_hearAboutBox);
    m_hearAboutError = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, content);
    m_hearAboutError->setObjectName(QStringLiteral("hearAboutError"));
    ui::Style::setColorRole(m_hearAboutError, ui::ColorRole::Error);
    m_hearAboutError->hide();
    howGroup->addWidget(m_hearAboutError);

    // Details, for the options that ask for them.
    m_details = new ui::FormField(QString(), QString(), content);
    m_details->setObjectName(QStringLiteral("detailsField"));
    m_details->setRule(requiredTrimmed("client_custom.profile_completion.please_provide_details", kMaxDetailsLength));
    m_labels << m_details->labelWidget();
    column->addWidget(m_details);

    m_submit = new ui::BusyButton(QString(), content);
    m_submit->setObjectName(QStringLiteral("submitButton"));
    // White keeps the busy ring visible on the filled button.
    m_submit->ring()->setColor(Qt::white);
    ui::Style::setButtonVariant(m_submit, ui::ButtonVariant::Filled);
    connect(m_submit, &QPushButton::clicked, this, [this] { handleSubmit(); });
    column->addWidget(m_submit);
    column->addStretch();

    // The country list panel, anchored below the country field over the rest
    // of the dialog (see placePanel).
    m_panel = new QFrame(this);
    m_panel->setObjectName(QStringLiteral("countryPanel"));
    ui::Style::setComponent(m_panel, ui::Component::Card);
    auto *panelColumn = new QVBoxLayout(m_panel);
    panelColumn->setContentsMargins(8, 8, 8, 8);
    panelColumn->setSpacing(6);
    m_search = new QLineEdit(m_panel);
    m_search->setObjectName(QStringLiteral("countrySearch"));
    QAction *searchIcon = ui::addFieldIcon(m_search, QIcon(), QLineEdit::LeadingPosition);
    QAction *clear = ui::addFieldIcon(m_search, QIcon(), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clearSearch"));
    // The clear action stays hidden while the search is empty, and the textChanged handler toggles
    // it.
    clear->setVisible(false);
    connect(clear, &QAction::triggered, this, [this] { m_search->clear(); });
    // Each keystroke rebuilds the list from the full country list.
    connect(m_search, &QLineEdit::textChanged, this, [this, clear](const QString &text) {
        m_searchText = text;
        clear->setVisible(!text.isEmpty());
        refillCountryList();
    });
    panelColumn->addWidget(m_search);
    m_list = new QListWidget(m_panel);
    m_list->setObjectName(QStringLiteral("countryList"));
    // The names in the list's own text font; the flags are icons drawn with
    // the emoji font (set on the whole item, its spaces took the emoji font's
    // width: "Antigua   and   Barbuda").
    m_list->setIconSize(QSize(24, 18));
    // Uniform sizes let every row share row 0's height, which the row-multiple sizing in
    // placePanel also relies on.
    m_list->setUniformItemSizes(true);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        // UserRole holds the index into the full m_countries list, so a filtered view still picks
        // the right country; the bounds check rejects anything else.
        const int index = item->data(Qt::UserRole).toInt();
        if (index >= 0 && index < m_countries.size())
            selectCountry(m_countries.at(index));
    });
    panelColumn->addWidget(m_list, 1);
    // Hidden until setCountryListOpen(true).
    m_panel->hide();

    // Built and switched alike: every text and colour the dialog takes from
    // the translations and the theme, then what is drawn from its choices
    // (the country field's ends, the details' label); a message shown is
    // said again in the new language.
    ui::followLook(this, [=, this] {
        const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
        // A 128 by 128 pixmap at device pixel ratio 2 draws as a 64-pixel circle that stays sharp
        // on high-density screens.
        QPixmap circle(QSize(64, 64) * 2);
        circle.setDevicePixelRatio(2);
        circle.fill(Qt::transparent);
        QPainter p(&circle);
        p.setRenderHint(QPainter::Antialiasing);
        QColor tint = primary;
        // The circle is the primary colour at 12% opacity.
        tint.setAlphaF(0.12);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawEllipse(QRectF(0, 0, 64, 64));
        // The 36-pixel icon is centred in the 64-pixel circle: (64 - 36) / 2 = 14.
        ui::formIcon(ui::FormIcon::Person, primary, 36).paint(&p, QRect(14, 14, 36, 36));
        p.end();
        avatar->setPixmap(circle);
        title->setText(t("client_custom.profile_completion.title"));
        subtitle->setText(t("client_custom.profile_completion.subtitle"));
        m_firstName->setLabelText(t("client_custom.profile_completion.first_name"));
        m_firstName->edit()->setPlaceholderText(t("client_custom.profile_completion.first_name"));
        firstNameIcon->setIcon(ui::formIcon(ui::FormIcon::Person));
        m_lastName->setLabelText(t("client_custom.profile_completion.last_name"));
        m_lastName->edit()->setPlaceholderText(t("client_custom.profile_completion.last_name"));
        lastNameIcon->setIcon(ui::formIcon(ui::FormIcon::Person));
        countryLabel->setText(t("client_custom.profile_completion.country"));
        m_countryField->setPlaceholderText(t("client_custom.profile_completion.search_country"));
        m_countryError->setText(t("client_custom.profile_completion.select_country"));
        howLabel->setText(t("client_custom.profile_completion.how_hear"));
        m_hearAboutBox->setPlaceholderText(t("client_custom.profile_completion.select_option"));
        for (int i = 0; i < m_hearAboutBox->count(); ++i)
            m_hearAboutBox->setItemText(i, optionText(m_hearAboutBox->itemData(i).toString()));
        m_hearAboutError->setText(t("client_custom.profile_completion.select_option"));
        // Only fields that already show an error are validated again, so their message moves to
        // the new language without flagging fields that were never touched.
        for (ui::FormField *field : {m_firstName, m_lastName, m_details})
            if (!field->errorText().isEmpty())
                field->validate();
        m_submit->setIdleText(t("client_custom.profile_completion.complete_registration"));
        m_submit->setBusyText(t("client_custom.profile_completion.saving"));
        m_submit->setIcon(ui::formIcon(ui::FormIcon::Check, ui::Style::instance().color(ui::ColorRole::OnPrimary)));
        // Its edge marks it off from the dialog it stands over.
        m_panel->setStyleSheet(QStringLiteral("#countryPanel { border: 1px solid %1; }").arg(ui::themeColor(ui::ColorRole::Outline).name()));
        m_search->setPlaceholderText(t("client_custom.profile_completion.search_countries"));
        searchIcon->setIcon(ui::formIcon(ui::FormIcon::Search));
        clear->setIcon(ui::formIcon(ui::FormIcon::Clear));
        // Redraws the flag and the arrow from the current choice, and relabels the details field
        // for the chosen answer.
        updateCountryField();
        updateDetails();
    });
    // Without a breakpoint scope, the layout stays as the constructor's single applyNarrow call
    // set it.
    if (auto *scope = ui::BreakpointScope::of(this)) {
        connect(scope, &ui::BreakpointScope::breakpointChanged, this,
                [this](const QString &name) { applyNarrow(name == QLatin1String("MOBILE")); });
    }
    applyNarrow(ui::BreakpointScope::isNarrow(this));
}

void ProfileCompletionDialogState::applyNarrow(bool narrow)
{
    // qobject_cast gives null for any layout that is not a box layout, and then the direction is
    // left alone.
    if (auto *row = qobject_cast<QBoxLayout *>(m_namesRow->layout()))
        row->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    for (ui::PlainLabel *label : m_labels) {
        // Narrow windows use the smaller text role, and both roles use medium weight.
        ui::Style::setTextRole(label, narrow ? ui::TextRole::BodySmall : ui::TextRole::BodyMedium, QFont::Medium);
    }
}

bool ProfileCompletionDialogState::eventFilter(QObject *watched, QEvent *event)
{
    // The press is consumed, so it never reaches the read-only edit; each press flips the list.
    if (watched == m_countryField && event->type() == QEvent::MouseButtonPress) {
        toggleCountryList();
        return true;
    }
    // The flag and the chevron keep to the field's ends at every width.
    if (watched == m_countryField && event->type() == QEvent::Resize)
        updateCountryField();
    return QWidget::eventFilter(watched, event);
}

QSize ProfileCompletionDialogState::sizeHint() const
{
    // The scroll area's widget is the form page built in the constructor.
    QWidget *form = m_scroll->widget();
    QLayout *layout = form ? form->layout() : nullptr;
    if (!layout)
        return QWidget::sizeHint();
    QSize formHint = layout->sizeHint();
    // Wrapped texts (the subtitle, the messages) at the width they get.
    const int width = this->width() > formHint.width() ? this->width() : formHint.width();
    if (layout->hasHeightForWidth())
        formHint.setHeight(layout->totalHeightForWidth(width));
    // Adds the scroll area's frame at both the top and the bottom.
    return {formHint.width(), formHint.height() + 2 * m_scroll->frameWidth()};
}

void ProfileCompletionDialogState::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Keeps the open panel under the field when the dialog changes size.
    placePanel();
}

void ProfileCompletionDialogState::toggleCountryList()
{
    setCountryListOpen(!m_countryListOpen);
}

void ProfileCompletionDialogState::setCountryListOpen(bool open)
{
    // Set first, because refilling and updateCountryField read it to pick the arrow.
    m_countryListOpen = open;
    // Both opening and closing start the next opening from the whole list.
    m_search->clear();
    m_searchText.clear();
    refillCountryList();
    if (open) {
        // Over the whole dialog, not inside the form: the list is never cut
        // by the form's edge and never scrolls along with it.
        QWidget *host = dialogs::ModalDialog::of(this);
        if (!host)
            host = this;
        // setParent hides a widget, which is why visibility is set only after this step.
        if (m_panel->parentWidget() != host)
            m_panel->setParent(host);
    }
    m_panel->setVisible(open);
    updateCountryField();
    if (open) {
        placePanel();
        // Raised above the host's other children so the form cannot cover it.
        m_panel->raise();
        m_search->setFocus();
    }
}

void ProfileCompletionDialogState::placePanel()
{
    // Nothing to place while the list is closed.
    if (!m_panel->isVisible() && !m_countryListOpen)
        return;
    QWidget *host = m_panel->parentWidget();
    constexpr int kGap = 4;
    // The field's top-left corner in host coordinates, since the panel is a child of the host.
    const QPoint fieldTop = m_countryField->mapTo(host, QPoint(0, 0));
    // Leaves a gap below the field and another at the host's bottom edge. For example, with a host
    // 700 high, a field top of 300 and a field height of 44, roomBelow is 700 - 348 - 4 = 348 and
    // roomAbove is 300 - 8 = 292.
    const int roomBelow = host->height() - (fieldTop.y() + m_countryField->height() + kGap) - kGap;
    const int roomAbove = fieldTop.y() - 2 * kGap;
    // Below the field; above it only when the window leaves more room there.
    const bool above = roomBelow < kPanelMaxHeight && roomAbove > roomBelow;
    // The chosen room is clamped between 0 and kPanelMaxHeight.
    const int room = qMin(kPanelMaxHeight, qMax(0, above ? roomAbove : roomBelow));
    // The list shows whole rows: its height is cut to a multiple of a row.
    const QMargins margins = m_panel->layout()->contentsMargins();
    // chrome covers everything in the panel except the list rows: the margins, the search box, the
    // spacing and the list's frames.
    const int chrome = margins.top() + margins.bottom() + m_search->sizeHint().height() + m_panel->layout()->spacing()
        + 2 * m_list->frameWidth();
    // An empty list (a search with no match) has no row 0, so the height falls back to the font
    // height plus 8.
    const int row = qMax(1, m_list->sizeHintForRow(0) > 0 ? m_list->sizeHintForRow(0) : m_list->fontMetrics().height() + 8);
    // At least one row is shown even when there is no room. For example, room 300, chrome 60 and
    // row 30 give 8 rows.
    const int rows = qMax(1, (room - chrome) / row);
    m_list->setFixedHeight(rows * row + 2 * m_list->frameWidth());
    // chrome already includes the list's frames, so only the rows are added.
    const int height = chrome + rows * row;
    // Above the field, the panel's bottom edge sits kGap above the field's top.
    const int y = above ? fieldTop.y() - kGap - height : fieldTop.y() + m_countryField->height() + kGap;
    // Same left edge and width as the field.
    m_panel->setGeometry(fieldTop.x(), y, m_countryField->width(), height);
}

QList<Country> ProfileCompletionDialogState::filteredCountries() const
{
    // A case-insensitive substring match, the same test that refillCountryList applies.
    if (m_searchText.isEmpty())
        return m_countries;
    const QString needle = m_searchText.toLower();
    QList<Country> matches;
    for (const Country &country : m_countries) {
        if (country.name.toLower().contains(needle))
            matches << country;
    }
    return matches;
}

void ProfileCompletionDialogState::refillCountryList()
{
    m_list->clear();
    // Both sides are lower-cased, so "land" matches both "Finland" and "Iceland".
    const QString needle = m_searchText.toLower();
    for (int i = 0; i < m_countries.size(); ++i) {
        const Country &country = m_countries.at(i);
        if (!needle.isEmpty() && !country.name.toLower().contains(needle))
            continue;
        // Passing m_list as parent appends the item to the list.
        auto *item = new QListWidgetItem(flagIcon(country.code, m_list->font()), country.name, m_list);
        // UserRole stores the index in the full list, and UserRole + 1 stores the name.
        item->setData(Qt::UserRole, i);
        item->setData(Qt::UserRole + 1, country.name);
    }
}

void ProfileCompletionDialogState::selectCountry(const Country &country)
{
    // The name is what gets submitted; the code only draws the flag.
    m_countryName = country.name;
    m_countryCode = country.code;
    m_countryField->setText(country.name);
    // The choice answers "Please select your country".
    m_countryError->hide();
    // Closing also clears the search and flips the arrow back down.
    setCountryListOpen(false);
}

void ProfileCompletionDialogState::updateCountryField()
{
    // At least 44 so the overlays get a sensible place before the field's first layout.
    const int h = qMax(m_countryField->height(), 44);
    // With no country chosen, a pin icon shows; otherwise the flag emoji does. Each branch clears
    // the other kind of content.
    if (m_countryCode.isEmpty()) {
        m_flag->setText(QString());
        m_flag->setPixmap(ui::formIcon(ui::FormIcon::Pin).pixmap(20, 20));
    } else {
        m_flag->setPixmap(QPixmap());
        m_flag->setText(flagEmoji(m_countryCode));
    }
    // A 24-high box centred vertically: at h 44 it sits at y 10, inside the 34-pixel left margin.
    m_flag->setGeometry(6, (h - 24) / 2, 26, 24);
    // The combo boxes' arrow (the theme's, at their size and place), turned
    // over while the list is open.
    constexpr int kArrow = 14;
    // The theme's drop-down image is drawn at the widget's device pixel ratio.
    const QPixmap down = QIcon(ui::Style::instance().theme().input.dropDownArrow).pixmap(QSize(kArrow, kArrow), devicePixelRatioF());
    QPixmap up = down.transformed(QTransform().rotate(180));
    // The turned copy takes the same ratio, so both arrows draw at 14 logical pixels.
    up.setDevicePixelRatio(down.devicePixelRatio());
    m_arrow->setPixmap(m_countryListOpen ? up : down);
    m_arrow->setAlignment(Qt::AlignCenter);
    // 28 wide, 1 pixel in from the right edge, and centred vertically: at h 44, y is 15.
    m_arrow->setGeometry(m_countryField->width() - 1 - 28, (h - kArrow) / 2, 28, kArrow);
    m_arrow->setObjectName(m_countryListOpen ? QStringLiteral("arrowUp") : QStringLiteral("arrowDown"));
}

void ProfileCompletionDialogState::selectHearAbout(const QString &key)
{
    m_hearAbout = key;
    // An empty key leaves the current error as it is.
    if (!key.isEmpty())
        m_hearAboutError->hide();
    // A key missing from the options gives -1, which clears the combo.
    const int index = hearAboutOptions().indexOf(key);
    if (m_hearAboutBox->currentIndex() != index)
        m_hearAboutBox->setCurrentIndex(index);
    // Typed details stay for an option that asks for them too.
    if (!requiresAdditionalInput(key))
        m_details->setText(QString());
    updateDetails();
}

void ProfileCompletionDialogState::updateDetails()
{
    const bool shown = requiresAdditionalInput(m_hearAbout);
    m_details->setVisible(shown);
    // Showing or hiding the details changes the form's height, so the dialog must recompute its
    // size hint.
    updateGeometry();
    if (!shown)
        return;
    // The keys are translated at call time, so the look callback reapplies them in the new
    // language.
    m_details->setLabelText(l10n::Localization::instance().translate(getAdditionalInputLabel(m_hearAbout)));
    m_details->edit()->setPlaceholderText(l10n::Localization::instance().translate(getAdditionalInputPlaceholder(m_hearAbout)));
}

bool ProfileCompletionDialogState::validate()
{
    // Every check below runs even after a failure, so all missing parts are flagged at once.
    bool valid = ui::validateFields({m_firstName, m_lastName});
    const bool countryMissing = m_countryName.isEmpty();
    // The message is reset in the current language before it is shown.
    m_countryError->setText(t("client_custom.profile_completion.select_country"));
    m_countryError->setVisible(countryMissing);
    const bool optionMissing = m_hearAbout.isEmpty();
    m_hearAboutError->setText(t("client_custom.profile_completion.select_option"));
    m_hearAboutError->setVisible(optionMissing);
    valid = valid && !countryMissing && !optionMissing;
    updateGeometry();
    if (requiresAdditionalInput(m_hearAbout))
        valid = m_details->validate() && valid;
    else
        m_details->setError(std::nullopt);
    return valid;
}

void ProfileCompletionDialogState::setSubmitting(bool submitting)
{
    m_submitting = submitting;
    // Shows the busy ring and the busy text while saving.
    m_submit->setBusy(submitting);
}

// ------------------------------------------------------------ submission

QCoro::Task<void> ProfileCompletionDialogState::handleSubmit()
{
    // A second click during a save is ignored; an invalid form shows its messages and stops here.
    if (m_submitting || !validate())
        co_return;
    // The QPointer turns null if this widget is destroyed during the await, for example when the
    // dialog closes.
    QPointer<ProfileCompletionDialogState> self(this);
    setSubmitting(true);

    // The values are copied before the await so edits made during the save do not change what is
    // sent.
    const QString firstName = m_firstName->text().trimmed();
    const QString lastName = m_lastName->text().trimmed();
    const QString country = m_countryName;
    const QString hearAbout = m_hearAbout;
    // Answers that do not ask for details send an empty string.
    const QString details = requiresAdditionalInput(hearAbout) ? m_details->text().trimmed() : QString();

    try {
        const QJsonObject profile{{QStringLiteral("first_name"), firstName},
                                  {QStringLiteral("last_name"), lastName},
                                  {QStringLiteral("country"), country},
                                  {QStringLiteral("hear_about"), hearAbout},
                                  {QStringLiteral("hear_about_details"), details}};
        // Suspends here; an exception thrown by saveProfile lands in the catch below.
        co_await SupabaseService::instance().saveProfile(profile);
        if (self) {
            // On success the enclosing modal, if any, closes.
            if (auto *dialog = dialogs::ModalDialog::of(self))
                dialog->close();
        }
    } catch (const std::exception &error) {
        if (self) {
            // On failure the form stays open for another try, and the full error text appears in
            // the nearest snack bar host, if there is one.
            if (auto *bars = ui::SnackBars::of(self))
                bars->show(ui::SnackBar{t("client_custom.profile_completion.failed_save_profile", {errorFullText(error)}),
                                        ui::SnackKind::Failure});
        }
    }
    // Busy state is cleared only while the widget still exists.
    if (self)
        setSubmitting(false);
}

// ------------------------------------------------------------ dialog

ProfileCompletionDialog::ProfileCompletionDialog(QWidget *parent) : DialogFrame(parent)
{
    setObjectName(QStringLiteral("profileCompletionDialog"));
    // The state widget is a child of the frame and fills its body.
    m_state = new ProfileCompletionDialogState(this);
    body()->addWidget(m_state);
    // 500 wide; on the narrow layout as wide as the window leaves room for.
    const bool narrow = ui::BreakpointScope::isNarrow(parent);
    // Without a parent window, the available room defaults to kDialogWidth.
    const int room = parent && parent->window() ? dialogs::ModalDialog::contentRoom(parent->window()).width() : ProfileCompletionDialogState::kDialogWidth;
    // Narrow layouts take the whole room but no less than 280. Wide layouts take the room, clamped
    // between 280 and kDialogWidth: a room of 200 gives 280, and a room of 400 gives the smaller
    // of 400 and kDialogWidth.
    setFixedWidth(narrow ? qMax(280, room) : qMin(ProfileCompletionDialogState::kDialogWidth, qMax(280, room)));
}

dialogs::ModalDialog *ProfileCompletionDialog::open(QWidget *anchor)
{
    dialogs::ModalOptions options;
    // A click outside the dialog does not close it.
    options.barrierDismissible = false;
    // The dialog is built with the anchor as its parent, so its width follows the anchor's window
    // and breakpoint.
    return dialogs::ModalDialog::open(anchor, new ProfileCompletionDialog(anchor), options);
}

} // namespace velmora::app
