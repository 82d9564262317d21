#pragma once

// The account details card: first and last name (50 characters, with a
// counter), the e-mail address read-only, the country, and the stored
// hear-about answer; Reset and Save call back into the page.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora::app {

// Labelled fields of the card: a small label (the translation of its key,
// following the language) above a text field, a single-choice list or a
// read-only box.
class SettingsFieldBuilders {
public:
    struct Field {
        QWidget *widget = nullptr;
        QLabel *label = nullptr;
        QLineEdit *edit = nullptr;
        QLabel *counter = nullptr;   // only with a maximum length
    };
    static Field formField(const char *labelKey, bool enabled = true, int maxLength = 0);
    static QWidget *dropdownField(const char *labelKey, QComboBox **combo);
    static QWidget *displayField(const char *labelKey, QLabel **value);
    // True when the window is at most 600 logical pixels wide.
    static bool isMobile(const QWidget *context);
};

class AccountDetailsSection : public QWidget {
    Q_OBJECT
public:
    explicit AccountDetailsSection(QWidget *parent = nullptr);

    std::function<void(const QString &)> onCountryChanged;
    std::function<void()> onReset;
    std::function<void()> onSave;

    // The items offered: the list of 30, and a stored country outside it
    // first, so it stays selectable.
    void setCountry(const QString &selected, const QStringList &countries);
    void setHearAbout(const QString &text);
    void setMobile(bool mobile);
    // The field styling of windows at most 600 wide.
    void setNarrowFields(bool narrow);
    bool narrowFields() const { return m_narrow.value_or(false); }
    bool isMobile() const { return m_mobile; }
    // True while the fields stand in two columns.
    bool twoColumns() const;

    QLineEdit *firstName() const { return m_first.edit; }
    QLineEdit *lastName() const { return m_last.edit; }
    QLineEdit *email() const { return m_email.edit; }
    QLabel *firstNameCounter() const { return m_first.counter; }
    QLabel *emailCounter() const { return m_email.counter; }
    QComboBox *country() const { return m_country; }
    QLabel *hearAbout() const { return m_hearAbout; }
    QPushButton *resetButton() const { return m_reset; }
    QPushButton *saveButton() const { return m_save; }

private:
    void arrange();
    // The fields' padding and text size for the width, the hear-about box's
    // outline in the theme's colour.
    void styleFields();
    bool m_mobile = false;
    std::optional<bool> m_narrow;
    bool m_updatingCountry = false;
    QWidget *m_card = nullptr;
    SettingsFieldBuilders::Field m_first, m_last, m_email;
    QWidget *m_countryField = nullptr;
    QWidget *m_hearField = nullptr;
    QComboBox *m_country = nullptr;
    QLabel *m_hearAbout = nullptr;
    QGridLayout *m_grid = nullptr;
    QGridLayout *m_buttons = nullptr;
    QPushButton *m_reset = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace velmora::app
