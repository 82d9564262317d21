/*
 * Builds the content of a modal dialog from a title, an optional text and a list of actions, and
 * turns each action into a button named "action_" plus the action's value. Pressing a button only
 * emits actionPressed with that value, so the owner decides what happens and closes the dialog.
 * button() finds a button again by that same name.
 */
#include "app/ui/widgets/action_dialog.h"

#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

ActionDialog::ActionDialog(const QString &title, const QString &text, const QList<DialogAction> &actions, QWidget *parent)
    : DialogFrame(parent), m_title(title), m_text(text)
{
    setMinimumWidth(320);
    setMaximumWidth(480);
    setTitle(title);
    titleLabel()->setObjectName(QStringLiteral("dialog_title"));
    if (!text.isEmpty()) {
        auto *line = new ui::PlainLabel(text, ui::TextRole::BodyMedium, this);
        line->setObjectName(QStringLiteral("dialog_text"));
        line->setWordWrap(true);
        body()->addWidget(line);
    }
    for (const auto &action : actions) {
        // Text and Danger map to their own variants; Filled, the remaining style, maps to the
        // filled variant.
        auto *button = addButton(action.label, action.style == ActionStyle::Text     ? ui::ButtonVariant::Text
                                               : action.style == ActionStyle::Danger ? ui::ButtonVariant::Danger
                                                                                     : ui::ButtonVariant::Filled);
        button->setObjectName(QStringLiteral("action_") + action.value);
        // The value is copied into the slot's capture, so the slot does not refer to the caller's
        // action list after the constructor returns.
        const QString value = action.value;
        connect(button, &QPushButton::clicked, this, [this, value] { emit actionPressed(value); });
        // A message with one button ("Got it"): Return and Enter press it.
        button->setDefault(actions.size() == 1);
    }
}

QPushButton *ActionDialog::button(const QString &value) const
{
    // Two actions with the same value give two buttons with the same name, and only one of them is
    // returned.
    return findChild<QPushButton *>(QStringLiteral("action_") + value);
}

} // namespace velmora::app
