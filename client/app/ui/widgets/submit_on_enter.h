#pragma once

// Enter (Return or the keypad's Enter) in any field of a form presses the
// form's button, so the form is sent exactly as a click sends it: the
// button's own checks run, and nothing happens while it is disabled (a
// request already running) or hidden.

#include <QAbstractButton>
#include <QLineEdit>
#include <QPointer>

#include <initializer_list>

namespace velmora::app {

inline void submitOnEnter(std::initializer_list<QLineEdit *> fields, QAbstractButton *button)
{
    for (QLineEdit *field : fields) {
        QObject::connect(field, &QLineEdit::returnPressed, button, [button = QPointer<QAbstractButton>(button)] {
            if (button && button->isEnabled() && !button->isHidden())
                button->click();
        });
    }
}

} // namespace velmora::app
