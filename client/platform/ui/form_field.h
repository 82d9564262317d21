#pragma once

// A labelled text field with its error line under it, as the forms use it.

#include "platform/ui/form_icons.h"

#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>

class QAction;
class QIcon;

namespace velmora::ui {

class PlainLabel;
enum class FormIcon;

// The height of every text field of the forms (one look across the screens).
constexpr int kFieldHeight = 44;

// A field's rule: nothing when the text is valid, else the message shown
// under the field.
using FieldRule = std::function<std::optional<QString>(const QString &text)>;

// Label above, line edit, error line below (hidden while there is no error,
// its room kept so the form does not jump when a message comes or goes).
// The form is validated only when asked (validate()), never while typing; a
// message shown goes once an edit makes the field valid.
class FormField : public QWidget {
    Q_OBJECT
public:
    FormField(const QString &label, const QString &hint, QWidget *parent = nullptr);

    QLineEdit *edit() const { return m_edit; }
    PlainLabel *labelWidget() const { return m_label; }
    QString text() const;
    void setText(const QString &text);
    void setRule(FieldRule rule) { m_rule = std::move(rule); }
    // Runs the rule and shows its message (or hides the line); true when valid.
    bool validate();
    void setError(const std::optional<QString> &message);
    // A shown message goes once the rule passes (for a rule that reads
    // another field too: called when that field changes). Raises nothing.
    void recheck();
    // The message under the field; empty while none is shown.
    QString errorText() const;
    // Runs the rule again while its message is shown, so the message reads
    // in the language now in force (a view's look function calls it for
    // fields whose messages come from their rule).
    void rewordError();
    void setLabelText(const QString &text);
    // Smaller label on narrow windows.
    void setCompact(bool compact);
    // Keeps room under the field for the tallest of these messages at the
    // field's width, so nothing below moves when one of them shows.
    void reserveRoomFor(const QStringList &messages);
    // A leading icon drawn inside the field: one of the form icons in the
    // theme's muted colour, drawn again on a change of theme; or an icon as
    // given (kept as it is).
    void setLeadingIcon(FormIcon icon);
    void setLeadingIcon(const QIcon &icon);
    // Hidden text with a trailing eye button that flips it.
    void makePasswordField();
    bool isObscured() const;

signals:
    void obscureChanged(bool obscured);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void keepReservedRoom();

    PlainLabel *m_label = nullptr;
    QLineEdit *m_edit = nullptr;
    PlainLabel *m_error = nullptr;
    QAction *m_eye = nullptr;
    FieldRule m_rule;
    QStringList m_reserved;
};

// Puts an icon (or an action) inside one end of a line edit and marks that
// end, so every field with icons has the same text padding.
QAction *addFieldIcon(QLineEdit *edit, QAction *action, QLineEdit::ActionPosition position);
QAction *addFieldIcon(QLineEdit *edit, const QIcon &icon, QLineEdit::ActionPosition position);

// Runs every field's rule (all of them, so each shows its own message);
// true when all pass.
bool validateFields(std::initializer_list<FormField *> fields);

} // namespace velmora::ui
