#pragma once

// The content of a small modal dialog in the program's dialog frame: a
// title, an optional text, room for further widgets and a row of action
// buttons. A pressed button only emits
// actionPressed; the owner decides what happens and when the dialog closes.
//
//   auto *content = new ActionDialog(t("devices.remove_device_title"), text,
//       {{"cancel", t("devices.cancel")}, {"remove", t("devices.remove"), ActionStyle::Danger}});
//   dialogs::ModalDialog::open(anchor, content);
//   connect(content, &ActionDialog::actionPressed, ...);

#include "platform/dialogs/dialog_frame.h"

#include <QList>
#include <QString>

class QPushButton;

namespace velmora::app {

enum class ActionStyle { Text, Filled, Danger };

struct DialogAction {
    QString value;
    QString label;
    ActionStyle style = ActionStyle::Text;
};

class ActionDialog : public dialogs::DialogFrame {
    Q_OBJECT

public:
    ActionDialog(const QString &title, const QString &text, const QList<DialogAction> &actions, QWidget *parent = nullptr);

    QPushButton *button(const QString &value) const;
    QString title() const { return m_title; }
    QString text() const { return m_text; }

signals:
    void actionPressed(const QString &value);

private:
    QString m_title;
    QString m_text;
};

} // namespace velmora::app
