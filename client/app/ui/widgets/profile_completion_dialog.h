#pragma once

// The profile completion dialog: first and last name, country and how the
// user heard of the service (with details for some answers). It writes the
// answers into the user metadata and the user's `users` row, then closes. It
// cannot be dismissed otherwise: no barrier press, no Escape.

#include "platform/dialogs/dialog_frame.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QScrollArea;

namespace velmora::dialogs {
class ModalDialog;
}
namespace velmora::ui {
class BusyButton;
class FormField;
class PlainLabel;
}

namespace velmora::app {

// One entry of the country list: the English name (shown, searched and
// stored) and the lower-case ISO 3166-1 code (only for the flag).
struct Country {
    QString name;
    QString code;
};

// The 194 countries in alphabetical order of name.
const QList<Country> &countryList();
// The flag of a two-letter code: its two regional indicator symbols (the
// code in upper case), drawn by the emoji font. Empty for anything else.
QString flagEmoji(const QString &code);
// The emoji font the flags are drawn with, after the default family.
QFont withEmojiFont(QFont font);

class ProfileCompletionDialogState : public QWidget {
    Q_OBJECT
public:
    explicit ProfileCompletionDialogState(QWidget *parent = nullptr);

    // Validates and saves; closes the dialog on success.
    QCoro::Task<void> handleSubmit();

    // The how-heard options, by key, in the order offered.
    static const QStringList &hearAboutOptions();
    static bool requiresAdditionalInput(const QString &key);
    // Localisation keys of the details field's label and hint.
    static QString getAdditionalInputLabel(const QString &key);
    static QString getAdditionalInputPlaceholder(const QString &key);

    // The countries whose name contains the search text (case-insensitive,
    // not trimmed), in list order; all of them for an empty search.
    QList<Country> filteredCountries() const;

    QString selectedCountryName() const { return m_countryName; }
    QString selectedCountryCode() const { return m_countryCode; }
    QString hearAbout() const { return m_hearAbout; }
    QString searchText() const { return m_searchText; }
    bool isCountryListOpen() const { return m_countryListOpen; }
    bool isSubmitting() const { return m_submitting; }

    void toggleCountryList();
    void selectCountry(const Country &country);
    void selectHearAbout(const QString &key);

    ui::FormField *firstNameField() const { return m_firstName; }
    ui::FormField *lastNameField() const { return m_lastName; }
    ui::FormField *detailsField() const { return m_details; }
    QLineEdit *countryField() const { return m_countryField; }
    QLabel *countryFlag() const { return m_flag; }
    ui::PlainLabel *countryError() const { return m_countryError; }
    QComboBox *hearAboutBox() const { return m_hearAboutBox; }
    ui::PlainLabel *hearAboutError() const { return m_hearAboutError; }
    QFrame *countryPanel() const { return m_panel; }
    QLineEdit *searchField() const { return m_search; }
    QListWidget *countryListView() const { return m_list; }
    ui::BusyButton *submitButton() const { return m_submit; }

    static constexpr int kMaxNameLength = 50;
    static constexpr int kMaxDetailsLength = 200;
    static constexpr int kPanelMaxHeight = 250;
    static constexpr int kDialogWidth = 500;

    // The whole form's height: the dialog takes it where the window has
    // room and scrolls the form only where it has not.
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setSubmitting(bool submitting);
    void setCountryListOpen(bool open);
    void refillCountryList();
    void placePanel();
    void updateCountryField();
    void updateDetails();
    void applyNarrow(bool narrow);
    bool validate();

    QList<Country> m_countries;
    QString m_countryName;
    QString m_countryCode;
    QString m_hearAbout;
    QString m_searchText;
    bool m_countryListOpen = false;
    bool m_submitting = false;

    QScrollArea *m_scroll = nullptr;
    QWidget *m_namesRow = nullptr;
    ui::FormField *m_firstName = nullptr;
    ui::FormField *m_lastName = nullptr;
    QWidget *m_countryBox = nullptr;
    QLineEdit *m_countryField = nullptr;
    QLabel *m_flag = nullptr;
    QLabel *m_arrow = nullptr;
    ui::PlainLabel *m_countryError = nullptr;
    QComboBox *m_hearAboutBox = nullptr;
    ui::PlainLabel *m_hearAboutError = nullptr;
    ui::FormField *m_details = nullptr;
    QFrame *m_panel = nullptr;
    QLineEdit *m_search = nullptr;
    QListWidget *m_list = nullptr;
    ui::BusyButton *m_submit = nullptr;
    QList<ui::PlainLabel *> m_labels;
};

class ProfileCompletionDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit ProfileCompletionDialog(QWidget *parent = nullptr);
    ProfileCompletionDialogState *state() const { return m_state; }

    // Shows the dialog over the window of `anchor` as a modal dialog whose
    // barrier does not dismiss it; the opener does not use its result.
    static dialogs::ModalDialog *open(QWidget *anchor);

private:
    ProfileCompletionDialogState *m_state = nullptr;
};

} // namespace velmora::app
