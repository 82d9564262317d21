#pragma once

// Form pieces shared by the registration, password reset and profile
// completion forms: a labelled text field with its error line under it, and
// a button that shows a small progress ring in place of its text while busy.

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLineEdit;
class QLabel;

namespace velmora::ui {
class PlainLabel;
class ProgressIndicator;
}

namespace velmora::app {

// A field's rule: nothing when the text is valid, else the message shown
// under the field.
using FieldRule = std::function<std::optional<QString>(const QString &text)>;

// Label above, line edit, error line below (hidden while there is no error).
// The form is validated only when asked (validate()), never while typing.
class FormField : public QWidget {
    Q_OBJECT
public:
    FormField(const QString &label, const QString &hint, QWidget *parent = nullptr);

    QLineEdit *edit() const { return m_edit; }
    ui::PlainLabel *labelWidget() const { return m_label; }
    QString text() const;
    void setText(const QString &text);
    void setRule(FieldRule rule) { m_rule = std::move(rule); }
    // Runs the rule and shows its message (or hides the line); true when valid.
    bool validate();
    void setError(const std::optional<QString> &message);
    // The message under the field; empty while none is shown.
    QString errorText() const;
    void setLabelText(const QString &text);
    // Smaller label on narrow windows.
    void setCompact(bool compact);
    // A leading icon drawn inside the field.
    void setLeadingIcon(const QIcon &icon);
    // Hidden text with a trailing eye button that flips it.
    void makePasswordField();
    bool isObscured() const;

signals:
    void obscureChanged(bool obscured);

private:
    ui::PlainLabel *m_label = nullptr;
    QLineEdit *m_edit = nullptr;
    ui::PlainLabel *m_error = nullptr;
    QAction *m_eye = nullptr;
    FieldRule m_rule;
};

// Runs every field's rule (all of them, so each shows its own message);
// true when all pass.
bool validateFields(std::initializer_list<FormField *> fields);

// A push button that swaps its text for a small progress ring while busy
// (and is disabled meanwhile).
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(const QString &text, QWidget *parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    // The text shown next to the ring while busy (none by default).
    void setBusyText(const QString &text) { m_busyText = text; }
    void setIdleText(const QString &text);
    ui::ProgressIndicator *ring() const { return m_ring; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeRing();
    QString m_idleText;
    QString m_busyText;
    bool m_busy = false;
    ui::ProgressIndicator *m_ring = nullptr;
};

// Symbols drawn in code for the form icons (mail, lock, eye, person, ...), so
// the forms need no icon font.
enum class FormIcon { Mail, Lock, Eye, EyeOff, Person, Pin, Search, Clear, ArrowUp, ArrowDown, Check, Send, Refresh, Back, OpenMail, LockOpen, Sun, Moon, ImageMissing };
QIcon formIcon(FormIcon icon, const QColor &color = {}, int size = 20);

} // namespace velmora::app
