/*
 * Enforces the length limit at each way text enters a QPlainTextEdit: key presses, input-method
 * commits, and pasted or dropped MIME data. Each path reads room(), the limit minus the text that
 * stays once the selection is replaced. Input that fits goes through untouched; longer input is
 * trimmed with fitted(), which turns CR LF into a single new line and cuts without splitting a
 * surrogate pair. lengthChanged follows textChanged, so it also fires for text the program sets.
 */
#include "platform/ui/limited_text_edit.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <limits>

namespace velmora::ui {

LimitedTextEdit::LimitedTextEdit(int maxLength, QWidget *parent) : QPlainTextEdit(parent), m_maxLength(maxLength)
{
    connect(this, &QPlainTextEdit::textChanged, this, [this] { emit lengthChanged(length()); });
}

int LimitedTextEdit::length() const
{
    // Every block ends in one separator; the last one is not text.
    return document()->characterCount() - 1;
}

int LimitedTextEdit::room() const
{
    const QTextCursor cursor = textCursor();
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    // The selection is replaced, so it is given back: a limit of 10, a length of 8 and 3 selected
    // give 10 - 5 = 5. The result is held at 0 when program-set text is already past the limit.
    return std::max(0, m_maxLength - (length() - selected));
}

QString LimitedTextEdit::fitted(QString text, int room)
{
    // Done before any size check, so a pasted CR LF counts once, as the document stores it.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (room <= 0)
        return {};
    if (text.size() <= room)
        return text;
    QString cut = text.left(room);
    // A high surrogate at the end means its low half was cut off: "ab😀" with room 3 gives "ab"
    // plus a lone high half, and that half is dropped, leaving "ab".
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

void LimitedTextEdit::keyPressEvent(QKeyEvent *event)
{
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // The keys that insert text, as the text control reads them: Enter (a
    // new line, or a line separator with Shift) and printable text or a tab.
    QString incoming;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        incoming = QStringLiteral("\n");
    else if (const QString text = event->text(); !text.isEmpty() && (text.at(0).isPrint() || text.at(0) == QLatin1Char('\t')))
        incoming = text;
    const int space = room();
    // Keys that insert nothing (arrows, Backspace, shortcuts) always go through, whatever the
    // room.
    if (incoming.isEmpty() || incoming.size() <= space) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Accepted so the key does not reach the parent; with no room, the key press does nothing.
    event->accept();
    if (space > 0)
        insertPlainText(fitted(incoming, space));
}

void LimitedTextEdit::inputMethodEvent(QInputMethodEvent *event)
{
    const QString commit = event->commitString();
    // The input method replaces replacementLength characters of existing text, so those count as
    // room too.
    const int space = room() + std::max(0, event->replacementLength());
    if (isReadOnly() || commit.size() <= space) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // The preedit string and attributes are kept; only the commit string is trimmed.
    QInputMethodEvent cut(event->preeditString(), event->attributes());
    cut.setCommitString(fitted(commit, space), event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&cut);
    event->accept();
}

void LimitedTextEdit::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    // The maximum room only normalises line ends, so the size compared matches what would be
    // inserted.
    const QString text = fitted(source->text(), std::numeric_limits<int>::max());
    const int space = room();
    if (text.size() <= space) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    const QString part = fitted(text, space);
    // With no room at all, nothing is pasted.
    if (part.isEmpty())
        return;
    // What fits, inserted as a paste is.
    QMimeData cut;
    cut.setText(part);
    QPlainTextEdit::insertFromMimeData(&cut);
}

} // namespace velmora::ui
