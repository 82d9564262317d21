#pragma once

#include "platform/ui/style.h"

#include <QIcon>
#include <functional>
#include <QWidget>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace velmora::dialogs {

// Distances of the dialog frame: blocks of the body lie kBlockSpacing apart,
// the button row kButtonGap under the body. The card around the frame gives
// the outer padding, so the frame has no margins of its own.
inline constexpr int kBlockSpacing = 16;
inline constexpr int kButtonGap = 24;
inline constexpr int kHeaderIconSize = 28;

// How a dialog's header icon is tinted: Danger for a dialog whose main
// action cannot be undone (sign out, delete, turn off), Normal otherwise.
enum class DialogTone { Normal, Danger };
QColor toneColor(DialogTone tone);

// The one frame every dialog of the program is built in:
//
//   auto *frame = new DialogFrame;
//   frame->setHeader(icon, tr("Sign out"), tr("Do you really ..."));
//   frame->body()->addWidget(field);
//   frame->addButton(tr("Cancel"), ui::ButtonVariant::Text);
//   frame->addButton(tr("Sign out"), ui::ButtonVariant::Danger);
//   ModalDialog::open(anchor, frame);
//
// Header: icon, title and subtitle on the card itself (no coloured band),
// with an optional flat close button at the top right. Body: a column whose
// blocks are kBlockSpacing apart. Buttons: one row, right-aligned, under the
// body; the dismissive one is a Text button ("Cancel" where the dialog asks
// for a decision or input, "Close" where it only shows something), the main
// action Filled, a main action that cannot be undone Danger.
class DialogFrame : public QWidget {
    Q_OBJECT
public:
    explicit DialogFrame(QWidget *parent = nullptr);

    // Sets (or replaces) the header. A null icon leaves the icon out; an
    // empty subtitle hides it.
    void setHeader(const QIcon &icon, const QString &title, const QString &subtitle = {});
    // The same with an icon drawn in theme colours: `icon` draws it, now and
    // again after each change of theme (see ui/look.h).
    void setHeader(std::function<QIcon()> icon, const QString &title, const QString &subtitle = {});
    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    void setIcon(const QIcon &icon);
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    QWidget *header() const { return m_header; }

    // The flat close button at the header's top right (made on first call).
    // A press emits closeRequested and, when nothing is connected to it,
    // closes the dialog that holds the frame.
    QToolButton *closeButton(const QString &tooltip);

    // The column the dialog's own content goes into.
    QVBoxLayout *body() const { return m_body; }

    // Adds a button to the row, in the order of the calls, styled as variant.
    QPushButton *addButton(const QString &text, ui::ButtonVariant variant);
    // Adds a button made elsewhere (a busy button) to the row.
    void addButton(QPushButton *button, ui::ButtonVariant variant);
    // Adds a widget at the row's left end (a secondary link, a hint).
    void addRowStart(QWidget *widget);
    QHBoxLayout *buttonRow() const { return m_buttons; }
    // Hides the button row (a dialog step that has no buttons).
    void setButtonRowVisible(bool visible);

signals:
    void closeRequested();

private:
    void paintCloseIcon();
    std::function<QIcon()> m_drawIcon;

    QWidget *m_header = nullptr;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QToolButton *m_close = nullptr;
    QVBoxLayout *m_body = nullptr;
    QWidget *m_buttonBar = nullptr;
    QHBoxLayout *m_buttons = nullptr;
    int m_rowStart = 0;
};

} // namespace velmora::dialogs
