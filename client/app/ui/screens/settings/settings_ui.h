#pragma once

// Pieces the settings page's cards and dialogs share: header icons, button
// rows and widths of the dialogs (all in the kit's dialogs::DialogFrame), the
// centred result message, snack bars and the colours of the action cards.

#include "platform/dialogs/dialog_frame.h"
#include "platform/ui/snack_bars.h"

#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora::dialogs {
class ModalDialog;
} // namespace velmora::dialogs

namespace velmora::ui {
class BusyButton;
}

namespace velmora::app {
class CodeField;
} // namespace velmora::app

namespace velmora::app::settings {

// Colours of the action cards and messages (errors and destructive actions
// take the theme's ui::ColorRole::Error).
inline const QColor kBlue{0x21, 0x96, 0xF3};
inline const QColor kOrange{0xFF, 0x98, 0x00};
inline const QColor kGreen{0x4C, 0xAF, 0x50};

// A colour the page draws with: one of the fixed colours above, or a role of
// the theme, read each time it is drawn (so it follows a switch of theme).
class Tint {
public:
    Tint(const QColor &fixed) : m_fixed(fixed) {}
    Tint(ui::ColorRole role) : m_role(role) {}
    QColor color() const;

private:
    QColor m_fixed;
    std::optional<ui::ColorRole> m_role;
};

// The page's mobile layout covers windows up to 768 logical pixels; dialogs
// and the account fields go compact below their own width of 600.
inline constexpr int kMobileMaxWidth = 768;
inline constexpr int kCompactBelow = 600;
bool isMobileWindow(const QWidget *widget);
// The window narrower than 600 (599 is compact, 600 is not).
bool isCompactWindow(const QWidget *widget);
// The field styling's own test: the window at most 600 wide.
bool isNarrowFieldWindow(const QWidget *widget);
int windowWidth(const QWidget *widget);

// A fraction of the window's width, between `minimum` and `maximum`, and
// never more than the window leaves room for (see fittingDialogWidth).
int dialogWidth(const QWidget *anchor, double fraction, int maximum, int minimum = 280);
// `wanted`, or less where the window leaves less room for a dialog's content
// (the barrier's margin and the card's padding on either side).
int fittingDialogWidth(const QWidget *anchor, int wanted);

// Glyphs of the page drawn in code (no icon font needed).
enum class Glyph { Mail, Lock, Shield, Verified, Warning, Error, Login, Logout, Delete, Qr, Check, Refresh, Send, Person, Palette, Forward, CheckCircle, Circle };
QIcon glyph(Glyph which, const QColor &color, int size = 24);

QLabel *iconLabel(const QIcon &icon, int size, QWidget *parent = nullptr);
// A label `size` square showing `draw(colour)` in the tint's colour, drawn
// again after each switch of theme.
QLabel *tintedLabel(std::function<QIcon(const QColor &)> draw, Tint tint, int size);
// The same for a glyph drawn `glyphSize` large.
QLabel *glyphLabel(Glyph which, Tint tint, int size, int glyphSize = 24);
// The glyph inside one end of a line edit, in the tint's colour, drawn again
// after each switch of theme.
void addFieldGlyph(QLineEdit *edit, Glyph which, Tint tint, int size = 18);

// The translation of `key` as the widget's text, set again after each switch
// of language: for a text that several keys share in one language, which the
// relabelling pass cannot tell apart ("Passwort ändern" is two texts in
// English).
void translate(QLabel *label, const char *key);
void translate(QAbstractButton *button, const char *key);
void translate(ui::BusyButton *button, const char *key);

// An authenticator code entry added to `column`: its label over the
// program's code field, both centred; at most six characters.
CodeField *codeEntry(QBoxLayout *column, const QString &label, const QString &hint = QStringLiteral("000000"));

// A dialog header's icon, tinted for the dialog's tone (the danger tone for
// a dialog whose main action cannot be undone).
QIcon headerIcon(Glyph which, dialogs::DialogTone tone = dialogs::DialogTone::Normal);

// Opens `content` as a dialog over the window of anchor; the settings
// dialogs do not close on a press outside them.
dialogs::ModalDialog *openDialog(QWidget *anchor, QWidget *content, bool dismissible = false);
// Closes the dialog holding `content` (nothing when none).
void closeDialogOf(QWidget *content, const QVariant &result = {});

// A centred result message, 400 wide, that a press outside closes: the
// glyph and the button in the tone (the theme's primary for a success). Its
// one button is the dialog's default: Return and Enter press it.
struct CentredMessage {
    Glyph glyph;
    Tint tone;
    QString title;
    QString message;
    bool isSuccess = false;
    QString button;
};
dialogs::ModalDialog *showCentredMessage(QWidget *anchor, const CentredMessage &message);

enum class Snack { Plain, Success, Failure };
// A floating bar of the kind's colour; `sign` before its text when given.
void showSnack(const QWidget *anchor, const QString &text, Snack kind, ui::SnackSign sign = ui::SnackSign::None);

// The text a failure is reported with ("Exception: <message>" for the
// client's own failures).
QString failureText(const std::exception &error);

// A rounded card frame with a vertical layout; its outline in `frame`, a
// role of the theme, when given.
QWidget *cardFrame(QVBoxLayout **layout, QWidget *parent = nullptr, std::optional<ui::ColorRole> frame = std::nullopt);

// The head of a card, added to its column: the icon (28 px, at the top)
// beside the title and, under it, the wrapped description.
struct CardHeader {
    QLabel *title = nullptr;
    QLabel *description = nullptr;
};
CardHeader cardHeader(QVBoxLayout *column, Glyph icon, Tint tint, const QString &title, const QString &description);

// The Cancel / confirm pair of a dialog's button row: a text button that
// dismisses and a confirm button that shows a ring while busy.
struct DialogActions {
    QPushButton *cancel = nullptr;
    ui::BusyButton *confirm = nullptr;
    // The ring on the confirm button; Cancel cannot be pressed meanwhile.
    void setBusy(bool busy) const;
};
// Adds the pair to the frame's button row; `confirm` is Filled, or Danger for
// an action that cannot be undone.
DialogActions dialogActions(dialogs::DialogFrame *frame, const QString &cancelText, const QString &confirmText,
                            const QString &confirmName, ui::ButtonVariant confirm = ui::ButtonVariant::Filled,
                            ui::ButtonVariant cancel = ui::ButtonVariant::Text);

} // namespace velmora::app::settings
