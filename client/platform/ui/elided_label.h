#pragma once

#include "platform/ui/plain_label.h"

namespace velmora::ui {

// A one-line plain-text label for names, addresses and ids of any length in
// a width the layout decides: it asks for its full text's width but accepts
// far less, and draws what does not fit cut with an ellipsis. Hovering a cut
// text shows the whole text as a plain-text tool tip (unless the label has a
// tool tip of its own). text() stays the whole text; set it with setText()
// as with any label.
class ElidedLabel : public PlainLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);
    ElidedLabel(const QString &text, TextRole role, QWidget *parent = nullptr);

    // Where the ellipsis goes: at the end (names) or in the middle (ids).
    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return m_mode; }

    // The text as drawn in the current width, and whether it is cut.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }
    // What hovering shows: the whole text when it is cut, else the label's own
    // tool tip (often none).
    QString shownToolTip() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Qt::TextElideMode m_mode = Qt::ElideRight;
};

} // namespace velmora::ui
