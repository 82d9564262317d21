#pragma once

#include <QPlainTextEdit>

namespace velmora::ui {

// A plain-text field that takes at most maxLength() characters (UTF-16 code
// units; a new line counts one), however the text comes in: typed, pasted,
// dropped or composed by an input method. What would pass the limit is cut
// from the text coming in, never from the text already there: a key pressed
// at the limit does nothing, a paste that would pass it inserts what fits.
// The cursor stays where the user put it and every step can be undone.
// Text the program sets (setPlainText) is taken whole.
class LimitedTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LimitedTextEdit(int maxLength, QWidget *parent = nullptr);

    int maxLength() const { return m_maxLength; }
    void setMaxLength(int maxLength) { m_maxLength = maxLength; }
    // The text's length, as the limit counts it.
    int length() const;

    // `text` cut to at most `room` characters as the field would insert it
    // (a CR LF pair is one new line); a surrogate pair is never split.
    static QString fitted(QString text, int room);

signals:
    // After every change of the text.
    void lengthChanged(int length);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    // What may still come in at the cursor, in place of the selection.
    int room() const;

    int m_maxLength;
};

} // namespace velmora::ui
