#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <qcoro/qcorotask.h>

namespace velmora::dialogs {

struct ModalOptions {
    // A press on the barrier (the dimmed area around the dialog) or Escape
    // closes the dialog with no result; when false, only the dialog itself
    // closes it.
    bool barrierDismissible = true;
    QColor barrierColor = QColor(0, 0, 0, 138);
};

// A modal dialog inside the application window: a barrier covers the whole
// window and blocks input to it, the content sits centred on a dialog card.
// The dialog deletes itself once closed. Return, or Enter of the keypad, that
// nothing inside used press the content's default button
// (QPushButton::setDefault), when it is shown and enabled; a message with one
// button makes that button its default.
class ModalDialog : public QWidget {
    Q_OBJECT
public:
    // Opens content (the dialog takes it) over the window of anchor.
    static ModalDialog *open(QWidget *anchor, QWidget *content, ModalOptions options = {});
    // The dialog that holds widget, for content that closes itself.
    static ModalDialog *of(const QWidget *widget);
    // The room a dialog's content has over `window`: the window less the
    // barrier's margin around the card and the card's padding. Content that
    // follows the window's size measures it with this.
    static QSize contentRoom(const QWidget *window);

    // Closes with a result; a second close does nothing.
    void close(const QVariant &result = {});
    bool isClosed() const { return m_closed; }
    bool barrierDismissible() const { return m_options.barrierDismissible; }
    // Content that must not be dismissed for a while (a request running)
    // turns the barrier and Escape off and on again.
    void setBarrierDismissible(bool dismissible) { m_options.barrierDismissible = dismissible; }
    QWidget *content() const { return m_content; }
    QWidget *card() const { return m_card; }

    // Completes with the result once the dialog closed (an invalid QVariant
    // when dismissed through the barrier).
    QCoro::Task<QVariant> result();

signals:
    void finished(const QVariant &result);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutCard();
    ModalDialog(QWidget *window, QWidget *content, ModalOptions options);

    ModalOptions m_options;
    QPointer<QWidget> m_content;
    QWidget *m_card = nullptr;
    // The card's shadow as last made, and what it was made for.
    QImage m_shadow;
    QSize m_shadowSize;
    qreal m_shadowScale = 0;
    qreal m_shadowRadius = -1;
    bool m_closed = false;
    QVariant m_result;
};

// Opens a dialog and waits for its result.
QCoro::Task<QVariant> showModal(QWidget *anchor, QWidget *content, ModalOptions options = {});

} // namespace velmora::dialogs
