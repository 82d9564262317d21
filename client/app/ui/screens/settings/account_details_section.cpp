/*
 * Builds the account details card: labelled name, e-mail, country and hear-about fields above a
 * row of Reset and Save buttons, with user actions passed on through the section's callback
 * members. The free helpers and the SettingsFieldBuilders functions create each label-over-field
 * column. The constructor creates all widgets once and never deletes them. arrange() then moves
 * the same widgets between a one-column and a two-column grid when setMobile changes.
 * styleFields() rewrites the style sheets whenever the narrow flag or the look changes, and
 * setCountry fills the country list under a guard flag so that filling it does not fire
 * onCountryChanged.
 */
#include "app/ui/screens/settings/account_details_section.h"

#include "app/ui/screens/settings/settings_ui.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/style.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;

namespace {

// The text comes from translate, so the label follows language changes. The object name
// "fieldLabel" is the selector that styleFields uses to shrink labels to 11px in narrow windows.
QLabel *smallLabel(const char *key)
{
    auto *label = new QLabel;
    settings::translate(label, key);
    label->setObjectName(QStringLiteral("fieldLabel"));
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    label->setFont(font);
    ui::Style::setTextRole(label, ui::TextRole::LabelMedium);
    return label;
}

// Stacks the label, then the field, then an optional widget aligned to the right, with 6px between
// them. The box has no margins, so the grid's spacing alone separates the fields.
QWidget *labelled(QLabel *label, QWidget *field, QWidget *below = nullptr)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(label);
    column->addWidget(field);
    if (below)
        column->addWidget(below, 0, Qt::AlignRight);
    return box;
}

} // namespace

// The returned Field holds the column widget plus its label, edit and counter, so callers can
// reach each part. counter stays null when maxLength is 0 or less.
SettingsFieldBuilders::Field SettingsFieldBuilders::formField(const char *labelKey, bool enabled, int maxLength)
{
    Field f;
    f.label = smallLabel(labelKey);
    f.edit = new QLineEdit;
    QLineEdit *edit = f.edit;
    // The placeholder is built from two translations, so it runs through followLook and is rebuilt
    // whenever the language changes.
    ui::followLook(edit, [edit, labelKey] { edit->setPlaceholderText(t("client_custom.settings.enter_field", {t(labelKey)})); });
    // A disabled field is read-only, greyed and unfocusable, so Tab skips it and it cannot be
    // edited.
    if (!enabled) {
        f.edit->setReadOnly(true);
        f.edit->setEnabled(false);
        f.edit->setFocusPolicy(Qt::NoFocus);
    }
    if (maxLength > 0) {
        f.edit->setMaxLength(maxLength);
        f.counter = new QLabel;
        f.counter->setObjectName(QStringLiteral("counter"));
        ui::Style::setTextRole(f.counter, ui::TextRole::BodySmall);
        QLabel *counter = f.counter;
        // Shows characters used against the limit. For example, "Anna" with a limit of 50 reads
        // "4/50".
        auto update = [counter, maxLength](const QString &text) {
            counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(maxLength));
        };
        QObject::connect(f.edit, &QLineEdit::textChanged, counter, update);
        // Fills the counter before any typing, so it starts at "0/50" rather than blank.
        update(QString());
    }
    f.widget = labelled(f.label, f.edit, f.counter);
    return f;
}

QWidget *SettingsFieldBuilders::dropdownField(const char *labelKey, QComboBox **combo)
{
    *combo = new QComboBox;
    return labelled(smallLabel(labelKey), *combo);
}

QWidget *SettingsFieldBuilders::displayField(const char *labelKey, QLabel **value)
{
    *value = new QLabel;
    (*value)->setObjectName(QStringLiteral("displayBox"));
    (*value)->setTextInteractionFlags(Qt::NoTextInteraction);
    return labelled(smallLabel(labelKey), *value);
}

// Delegates to isNarrowFieldWindow with the widget whose window is measured.
bool SettingsFieldBuilders::isMobile(const QWidget *context) { return isNarrowFieldWindow(context); }

AccountDetailsSection::AccountDetailsSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("accountDetails"));
    QVBoxLayout *column = nullptr;
    // cardFrame hands back through column the layout inside the card. All the content below goes
    // into that layout, and the card alone fills this widget's margin-free outer layout.
    m_card = cardFrame(&column, this);
    QWidget *card = m_card;
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    auto *title = new QLabel(t("settings.account_details"));
    ui::Style::setTextRole(title, ui::TextRole::TitleLarge);
    column->addWidget(title);

    m_first = SettingsFieldBuilders::formField("settings.first_name", true, 50);
    m_first.edit->setObjectName(QStringLiteral("firstName"));
    m_last = SettingsFieldBuilders::formField("settings.last_name", true, 50);
    m_last.edit->setObjectName(QStringLiteral("lastName"));
    m_email = SettingsFieldBuilders::formField("settings.email", false);
    m_email.edit->setObjectName(QStringLiteral("email"));
    // Read-only: the address shows from its start.
    QLineEdit *email = m_email.edit;
    // Setting text on this read-only field would otherwise leave the cursor at the end and scroll
    // a long address out of view.
    connect(email, &QLineEdit::textChanged, email, [email] { email->setCursorPosition(0); });
    m_countryField = SettingsFieldBuilders::dropdownField("settings.country", &m_country);
    m_country->setObjectName(QStringLiteral("country"));
    m_hearField = SettingsFieldBuilders::displayField("settings.hear_about", &m_hearAbout);
    // The grid starts empty. arrange() at the end of the constructor places the five field columns
    // in it.
    m_grid = new QGridLayout;
    m_grid->setHorizontalSpacing(20);
    m_grid->setVerticalSpacing(14);
    column->addLayout(m_grid);

    m_reset = new QPushButton(t("settings.reset"));
    m_reset->setObjectName(QStringLiteral("reset"));
    ui::Style::setButtonVariant(m_reset, ui::ButtonVariant::Outlined);
    m_save = new QPushButton(t("settings.save_changes"));
    m_save->setObjectName(QStringLiteral("save"));
    ui::Style::setButtonVariant(m_save, ui::ButtonVariant::Filled);
    m_buttons = new QGridLayout;
    m_buttons->setSpacing(12);
    column->addLayout(m_buttons);

    connect(m_country, &QComboBox::currentTextChanged, this, [this](const QString &name) {
        // m_updatingCountry is true while setCountry refills or reselects the list, and clearing
        // the list reports an empty name. Neither case should reach the page.
        if (m_updatingCountry || name.isEmpty())
            return;
        if (onCountryChanged)
            onCountryChanged(name);
    });
    connect(m_reset, &QPushButton::clicked, this, [this] {
        if (onReset)
            onReset();
    });
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (onSave)
            onSave();
    });
    // Starts the box on the "not specified" text rather than an empty label.
    setHearAbout(QString());
    // Engaged as false before followLook runs styleFields. From here on, setNarrowFields restyles
    // only when the value actually changes.
    m_narrow = false;
    ui::followLook(this, [this] { styleFields(); });
    arrange();
}

// For example, with selected "Iceland" missing from the list, "Iceland" is prepended and becomes
// index 0. With an empty selected, indexOf gives -1 and the combo shows no selection.
void AccountDetailsSection::setCountry(const QString &selected, const QStringList &countries)
{
    QStringList items = countries;
    if (!selected.isEmpty() && !items.contains(selected))
        items.prepend(selected);
    m_updatingCountry = true;
    QStringList shown;
    for (int i = 0; i < m_country->count(); ++i)
        shown << m_country->itemText(i);
    // The combo is rebuilt only when its items differ, so an identical list keeps the existing
    // items untouched.
    if (shown != items) {
        m_country->clear();
        m_country->addItems(items);
    }
    m_country->setCurrentIndex(int(items.indexOf(selected)));
    m_updatingCountry = false;
}

void AccountDetailsSection::setHearAbout(const QString &text)
{
    m_hearAbout->setText(text.isEmpty() ? t("settings.not_specified") : text);
}

void AccountDetailsSection::setMobile(bool mobile)
{
    // Repeated calls with the same value skip the remove-and-re-add pass over both grids.
    if (mobile == m_mobile)
        return;
    m_mobile = mobile;
    arrange();
}

void AccountDetailsSection::setNarrowFields(bool narrow)
{
    // If m_narrow is unset, the styles are applied whatever the value is.
    if (m_narrow && *m_narrow == narrow)
        return;
    m_narrow = narrow;
    styleFields();
}

void AccountDetailsSection::styleFields()
{
    const bool narrow = narrowFields();
    // Narrow: labels at 11, field text at 14 and 10 above and below; wider
    // windows: the theme's label size, field text at 15 and 12 all round.
    const QString padding = narrow ? QStringLiteral("10px 12px") : QStringLiteral("12px 12px");
    const QString text = narrow ? QStringLiteral(" font-size: 14px;") : QStringLiteral(" font-size: 15px;");
    QString css = QStringLiteral("QLineEdit, QComboBox { padding: %1;%2 }\n"
                                 "QComboBox::drop-down { border: none; width: 28px; subcontrol-position: center right; }\n"
                                 "QComboBox::down-arrow { image: url(:/assets/icons/chevron_down.svg); width: 14px; height: 14px; }\n")
                      .arg(padding, text);
    if (narrow)
        css += QStringLiteral("QLabel#fieldLabel { font-size: 11px; }\n");
    // Set on the card, so it reaches every line edit and combo box inside it.
    m_card->setStyleSheet(css);
    // The hear-about QLabel is not matched by the card's QLineEdit/QComboBox rule. It therefore
    // gets its own padding and text size, plus an outline in the theme's OutlineVariant colour,
    // which is read again on each look change.
    m_hearAbout->setStyleSheet(QStringLiteral("#displayBox { border: 1px solid %1; border-radius: 8px; padding: %2;%3 }")
                                   .arg(ui::Style::instance().color(ui::ColorRole::OutlineVariant).name(), padding, text));
}

void AccountDetailsSection::arrange()
{
    // The widgets are taken out first, so re-adding them never leaves a widget in two cells after
    // a switch between layouts.
    for (QWidget *w : {m_first.widget, m_last.widget, m_email.widget, m_countryField, m_hearField})
        m_grid->removeWidget(w);
    if (m_mobile) {
        int row = 0;
        for (QWidget *w : {m_first.widget, m_last.widget, m_email.widget, m_countryField, m_hearField})
            m_grid->addWidget(w, row++, 0);
        // Clears the stretch of the column that the two-column layout uses.
        m_grid->setColumnStretch(1, 0);
    } else {
        // Two columns: first name, e-mail and country on the left; last name and hear-about on the
        // right. Each field is top-aligned and both columns share the width equally.
        m_grid->addWidget(m_first.widget, 0, 0, Qt::AlignTop);
        m_grid->addWidget(m_email.widget, 1, 0, Qt::AlignTop);
        m_grid->addWidget(m_countryField, 2, 0, Qt::AlignTop);
        m_grid->addWidget(m_last.widget, 0, 1, Qt::AlignTop);
        m_grid->addWidget(m_hearField, 1, 1, Qt::AlignTop);
        m_grid->setColumnStretch(0, 1);
        m_grid->setColumnStretch(1, 1);
    }
    m_buttons->removeWidget(m_reset);
    m_buttons->removeWidget(m_save);
    if (m_mobile) {
        // Narrow: the buttons are stacked full width, Reset above Save.
        m_buttons->addWidget(m_reset, 0, 0);
        m_buttons->addWidget(m_save, 1, 0);
        m_buttons->setColumnStretch(0, 1);
    } else {
        // Wide: the empty stretching column 0 pushes Reset and Save to the right end of the row.
        m_buttons->setColumnStretch(0, 1);
        m_buttons->addWidget(m_reset, 0, 1);
        m_buttons->addWidget(m_save, 0, 2);
    }
}

bool AccountDetailsSection::twoColumns() const
{
    int row = -1, col = -1, rs = 0, cs = 0;
    // Reads the grid cell of the last-name column: arrange() puts it in column 1 only in the
    // two-column layout.
    m_grid->getItemPosition(m_grid->indexOf(m_last.widget), &row, &col, &rs, &cs);
    return col == 1;
}

} // namespace velmora::app
