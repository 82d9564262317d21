#pragma once

// The content of a small modal dialog: a title, an optional text, room for
// further widgets and a row of action buttons. A pressed button only emits
// actionPressed; the owner decides what happens and when the dialog closes.
//
//   auto *content = new ActionDialog(t("devices.remove_device_title"), text,
//       {{"cancel", t("devices.cancel")}, {"remove", t("devices.remove"), ActionStyle::Danger}});
//   dialogs::ModalDialog::open(anchor, content);
//   connect(content, &ActionDialog::actionPressed, ...);

#include <QList>
#include <QString>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace velmora::app {

enum class ActionStyle { Text, Filled, Danger };

struct DialogAction {
    QString value;
    QString label;
    ActionStyle style = ActionStyle::Text;
};

class ActionDialog : public QWidget {
    Q_OBJECT

public:
    ActionDialog(const QString &title, const QString &text, const QList<DialogAction> &actions, QWidget *parent = nullptr);

    // Between the text and the actions.
    QVBoxLayout *body() const { return m_body; }
    QPushButton *button(const QString &value) const;
    QString title() const { return m_title; }
    QString text() const { return m_text; }

signals:
    void actionPressed(const QString &value);

private:
    QString m_title;
    QString m_text;
    QVBoxLayout *m_body = nullptr;
};

} // namespace velmora::app
