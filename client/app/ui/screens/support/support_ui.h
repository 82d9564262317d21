#pragma once

// What the support page, the conversation and their tests share: ticket
// statuses and priorities as shown, the time labels, initials, the text markers of older messages, and the injectable
// file picker and clock of the support screens.

#include "platform/ui/theme.h"

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QLayout;
class QObject;
class QScrollArea;
class QVBoxLayout;

namespace velmora {
class Clock;
}

namespace velmora::app::support_ui {

struct StatusLook {
    QString label;
    QString icon;   // Material icon name
    QColor color;
};

// A ticket's status on the list's cards (exact values).
StatusLook cardStatus(const QString &status);
// A ticket's status in the conversation (compared lower-cased).
StatusLook conversationStatus(const QString &status);
StatusLook priorityLook(const QString &priority);

// "#" + the first 8 characters of the id in upper case (the whole id when shorter).
QString shortTicketId(const QString &id);

// "support_tickets.days_ago" and the like; "" without a time.
QString timeAgo(const std::optional<QDateTime> &createdAt, const QDateTime &now);
// "Just now", "5m ago", "3h ago", or the date d/M/yyyy; "" without a time.
QString chatTime(const std::optional<QDateTime> &createdAt, const QDateTime &now);
QString initials(const QString &name);

// Message texts of older clients carry markers: an attachment count and a
// "[FILE_URLS:a|b]" list.
QString cleanMessageText(const QString &text);
QStringList parseFileUrlsFromMessage(const QString &text);
bool isImageFile(const QString &fileName);
// "PDF", "DOC", ... and its colour, by extension.
std::pair<QString, QColor> fileType(const QString &fileName);

// The file dialog of the support screens (tests put their own in place).
using FilePicker = std::function<QCoro::Task<std::optional<QStringList>>()>;
void setFilePicker(FilePicker picker);   // unset: the system's dialog
// `nameFilters` narrow the system's dialog (an injected picker answers alone).
QCoro::Task<std::optional<QStringList>> pickFiles(QStringList nameFilters = {});
// The same; a failure of the dialog shows `failureKey` with its text on
// `anchor` (while it lives) as a snack of `kind`, and answers none.
QCoro::Task<std::optional<QStringList>> pickFilesOrSay(QPointer<QWidget> anchor, const char *failureKey, int kind, QStringList nameFilters = {});

// The clock of the time labels (unset: the system clock).
void setClock(Clock *clock);
QDateTime now();

// A snack on the window of `anchor`; `background` in place of the kind's
// colour.
void snack(QWidget *anchor, const QString &text, int kind, int durationMs = 4000, std::optional<QColor> background = std::nullopt);
// The colour of the bar that says an attachment is being opened.
inline const QColor kOpeningFileBlue{0x21, 0x96, 0xF3};

// Opens an attachment with the system's URL opener and says so with a
// notice on `anchor`, or with the failure (also when the system takes the
// address and then finds no program for it). Only an http(s) address of the
// project's own attachment storage (as for images) is opened; any other
// address is refused with the failure snack.
void openAttachment(QWidget *anchor, const QString &url);
QCoro::Task<void> openAttachmentChecked(QPointer<QWidget> anchor, QString url);

// A label that shows its text as plain text.
QLabel *plainLabel(const QString &text);

// The counter of a field ("12/100") that takes at most `maxLength`
// characters, typed or pasted: a line edit or a ui::LimitedTextEdit, whose
// limit it sets.
QLabel *lengthCounter(QWidget *field, int maxLength, QWidget *parent);
// A block of a form: the label over the field (as for lengthCounter), and
// under it `error` at the left and the field's counter at the right.
QWidget *fieldBlock(const QString &label, QWidget *field, int maxLength, QLabel *error);
// A field's label: semi-bold, in the theme's muted text colour.
QLabel *fieldTitle(const QString &text);
// The error line of a field: plain text in the theme's error colour.
QLabel *errorLine(const QString &name);

// A small rounded chip on a tint of `color`: an optional symbol of the icon
// font ("chipIcon") and a plain text ("chipText"), both in `color`, made
// readable where it falls short on the tint laid over `under`.
QWidget *chip(const QString &icon, const QString &text, const QColor &color, const QString &name, ui::ColorRole under, bool bold = false,
              int iconSize = 14);
// A rounded tile tinted with `color` holding the symbol `icon` ("<name>Icon")
// in `color`, made to stand out 3:1 from the tile laid over `under`.
QWidget *symbolTile(const QString &icon, const QColor &color, const QString &name, ui::ColorRole under, int size, int iconSize);
// The colour a chip of `color` draws its text and symbol in over `under`.
QColor chipTextColor(const QColor &color, ui::ColorRole under);
// Takes every item out of `layout`; their widgets hide at once and go later.
void clearLayout(QLayout *layout);

// Fills `layout` (the column inside `scroll`) with the widgets `build` makes
// for the indexes 0 ... count-1, in order, making each only when the list is
// scrolled near it: the widgets on screen and one screenful below are made at
// once, the rest as they come into view. Another call on the same layout, or
// clearing it, ends the earlier filling. A stretch closes the column.
void fillLazily(QScrollArea *scroll, QVBoxLayout *layout, int count, std::function<QWidget *(int index)> build);

// Uploads the files one after the other (chat files under their own key),
// handing each public address to `onUploaded` while `guard` lives; a file
// that cannot be uploaded is skipped. Answers how many were uploaded.
QCoro::Task<int> uploadFiles(QStringList paths, bool chat, QPointer<QObject> guard, std::function<void(const QString &url)> onUploaded);

// Plain text that wraps into at most `maxLines` lines at the width it gets;
// a text that needs more ends its last line with an ellipsis, and hovering it
// shows the whole text. Long words break anywhere rather than run out.
class ClampedText : public QWidget {
public:
    ClampedText(const QString &text, int maxLines, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    int maxLines() const { return m_maxLines; }
    // The lines as drawn at the current width, and whether the text is cut.
    QStringList shownLines() const { return linesFor(contentsRect().width()); }
    bool isClamped() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QStringList linesFor(int width, bool *cut = nullptr) const;

    QString m_text;
    int m_maxLines;
};

} // namespace velmora::app::support_ui
