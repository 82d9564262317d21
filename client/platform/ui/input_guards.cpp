/*
 * Carries out the application-wide input rules through one InputGuards object, which is made on
 * first install(), parented to the application and set as its event filter, so it sees every event
 * of every object. When a combo or spin box is polished, wheel focus is dropped from its policy.
 * Wheel events over such a box that has no focus are sent again to the viewport of the nearest
 * scroll area around it. A bare Esc in a focused editable text field clears the field, or moves
 * the focus out of a field that is already empty, unless BackRequests passes back keys from that
 * field. The helpers above walk parent chains and stop at the window.
 */
#include "platform/ui/input_guards.h"

#include "platform/ui/back_requests.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QWheelEvent>

#include <optional>

namespace velmora::ui {

namespace {

InputGuards *&installed()
{
    // The one filter, returned by reference so install() can set it and isInstalled() can read it.
    static InputGuards *guards = nullptr;
    return guards;
}

// The combo or spin box that `widget` is, or is a part of (a spin box's
// inner line edit, an editable combo's line edit).
QWidget *valueBoxOf(QWidget *widget)
{
    // Starts at the widget itself and stops at its window, so a box is only found within the same
    // window.
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (qobject_cast<QComboBox *>(w) || qobject_cast<QAbstractSpinBox *>(w))
            return w;
        if (w->isWindow())
            break;
    }
    return nullptr;
}

bool isPartOfValueBox(const QWidget *field)
{
    // Only ancestors count, so the inner line edit of a spin box or editable combo is not treated
    // as a field of its own, and Esc in it is left to the box.
    return field->parentWidget() && valueBoxOf(field->parentWidget());
}

QAbstractScrollArea *scrollAreaAround(QWidget *widget)
{
    // Starts above the box and stops at its window; the first QAbstractScrollArea found receives
    // the wheel.
    for (QWidget *w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(w))
            return area;
        if (w->isWindow())
            break;
    }
    return nullptr;
}

// The text of an editable text field; none for other views.
std::optional<QString> editableText(const QWidget *w)
{
    // A read-only field gives none, so Esc is left to it and holdsTypedText skips it; an editable
    // empty field gives an empty string, which lets Esc tell "clear" from "leave".
    if (auto *line = qobject_cast<const QLineEdit *>(w))
        return line->isReadOnly() || isPartOfValueBox(line) ? std::nullopt : std::optional<QString>(line->text());
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(w))
        return plain->isReadOnly() ? std::nullopt : std::optional<QString>(plain->toPlainText());
    if (auto *rich = qobject_cast<const QTextEdit *>(w))
        return rich->isReadOnly() ? std::nullopt : std::optional<QString>(rich->toPlainText());
    return std::nullopt;
}

// The text field that `widget` is or belongs to (a text edit's viewport
// receives its events).
QWidget *textFieldOf(QWidget *widget)
{
    if (!widget)
        return nullptr;
    if (editableText(widget))
        return widget;
    // A text edit's viewport is its child: the editor is reached through the parent, and a
    // read-only editor still yields null.
    if (QWidget *parent = widget->parentWidget(); parent && (qobject_cast<QPlainTextEdit *>(parent) || qobject_cast<QTextEdit *>(parent)))
        return editableText(parent) ? parent : nullptr;
    return nullptr;
}

void clearField(QWidget *field)
{
    if (auto *line = qobject_cast<QLineEdit *>(field)) {
        // Through the edit history, so Ctrl+Z brings the text back.
        line->selectAll();
        line->del();
    } else if (auto *plain = qobject_cast<QPlainTextEdit *>(field)) {
        plain->selectAll();
        // textCursor() returns a cursor that carries the selection selectAll() just made; removing
        // through it edits the document as one undoable step.
        plain->textCursor().removeSelectedText();
    } else if (auto *rich = qobject_cast<QTextEdit *>(field)) {
        rich->selectAll();
        rich->textCursor().removeSelectedText();
    }
}

void leaveField(QWidget *field)
{
    // The first enabled, visible ancestor that takes focus gets it, for example a focusable page
    // around a search field; with none before the window, the focus is simply cleared.
    for (QWidget *w = field->parentWidget(); w; w = w->parentWidget()) {
        if (w->focusPolicy() != Qt::NoFocus && w->isEnabled() && w->isVisible()) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (w->isWindow())
            break;
    }
    field->clearFocus();
}

} // namespace

void InputGuards::install()
{
    // Repeated calls, or calls made before the QApplication exists, do nothing; as a child of qApp
    // the filter is deleted along with it.
    if (installed() || !qApp)
        return;
    installed() = new InputGuards;
    installed()->setParent(qApp);
    qApp->installEventFilter(installed());
}

bool InputGuards::isInstalled()
{
    return installed() != nullptr;
}

bool InputGuards::holdsTypedText(const QWidget *root)
{
    if (!root)
        return false;
    // Editable, not empty and visible; isVisible() is false when any ancestor is hidden, so fields
    // on hidden pages are skipped.
    auto holds = [](const QWidget *w) {
        const auto text = editableText(w);
        return text && !text->isEmpty() && w->isVisible();
    };
    if (holds(root))
        return true;
    // findChildren searches recursively, so fields nested at any depth are checked.
    for (const QWidget *w : root->findChildren<QWidget *>())
        if (holds(w))
            return true;
    return false;
}

bool InputGuards::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    // Polish comes before a widget is first shown, so the policy is changed before any wheel turn
    // arrives; StrongFocus keeps tab and click focus.
    case QEvent::Polish:
        // A box that takes the focus from the wheel would keep every wheel
        // turn that passes over it.
        if (auto *w = qobject_cast<QWidget *>(watched); w && (qobject_cast<QComboBox *>(w) || qobject_cast<QAbstractSpinBox *>(w))
            && (w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
            w->setFocusPolicy(Qt::StrongFocus);
        break;
    case QEvent::Wheel: {
        auto *w = qobject_cast<QWidget *>(watched);
        QWidget *box = w ? valueBoxOf(w) : nullptr;
        // A box that has the focus, or whose inner edit has it, keeps the wheel. A box with no
        // scroll area around it also keeps it, because the event goes on and the box changes its
        // value.
        if (!box || box->hasFocus() || box->isAncestorOf(QApplication::focusWidget()))
            break;
        QAbstractScrollArea *area = scrollAreaAround(box);
        if (!area)
            break;
        // The page scrolls as if the box were not there.
        auto *wheel = static_cast<QWheelEvent *>(event);
        // Only the position is mapped into the viewport; the global position, deltas, buttons,
        // phase and inversion are copied. Returning true keeps the original event from reaching
        // the box.
        const QPointF at = area->viewport()->mapFromGlobal(wheel->globalPosition());
        QWheelEvent forwarded(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                              wheel->modifiers(), wheel->phase(), wheel->inverted());
        QCoreApplication::sendEvent(area->viewport(), &forwarded);
        return true;
    }
    case QEvent::KeyPress:
    // ShortcutOverride arrives before KeyPress; accepting it makes Qt deliver Esc to the field as
    // a key press instead of firing a shortcut.
    case QEvent::ShortcutOverride: {
        auto *key = static_cast<QKeyEvent *>(event);
        // Only a bare Esc; Esc with Shift or any other modifier passes on.
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier)
            break;
        QWidget *field = textFieldOf(qobject_cast<QWidget *>(watched));
        // The field must hold the focus itself or contain the focus widget (its viewport, say).
        if (!field || !(field->hasFocus() || field->isAncestorOf(QApplication::focusWidget())))
            break;
        if (BackRequests::passesBackKeys(field))
            break;   // the page's back request (see BackRequests)
        if (event->type() == QEvent::ShortcutOverride) {
            // The field takes the key before any shortcut does.
            event->accept();
            return true;
        }
        // Not null, because textFieldOf only returns fields that have text. For example, "abc" is
        // cleared by the first Esc, and a second Esc on the now-empty field moves the focus away.
        if (!editableText(field)->isEmpty())
            clearField(field);
        else
            leaveField(field);
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmora::ui
