#include "platform/dialogs/modal_dialog.h"

#include "platform/ui/style.h"

#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace velmora::dialogs {

ModalDialog::ModalDialog(QWidget *window, QWidget *content, ModalOptions options)
    : QWidget(window), m_options(options), m_content(content)
{
    setObjectName(QStringLiteral("modalDialogBarrier"));
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("modalDialogCard"));
    ui::Style::setComponent(m_card, ui::Component::Dialog);
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 80));
    m_card->setGraphicsEffect(shadow);
    auto *layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(24, 24, 24, 24);
    if (content)
        layout->addWidget(content);

    window->installEventFilter(this);
    // Content that changes its size (a dialog moving to its next step) takes
    // the card along.
    m_card->installEventFilter(this);
    setGeometry(window->rect());
    layoutCard();
}

ModalDialog *ModalDialog::open(QWidget *anchor, QWidget *content, ModalOptions options)
{
    QWidget *window = anchor ? anchor->window() : nullptr;
    if (!window) {
        delete content;
        return nullptr;
    }
    auto *dialog = new ModalDialog(window, content, options);
    dialog->show();
    dialog->raise();
    dialog->setFocus(Qt::PopupFocusReason);
    return dialog;
}

ModalDialog *ModalDialog::of(const QWidget *widget)
{
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *dialog = qobject_cast<ModalDialog *>(w))
            return dialog;
    }
    return nullptr;
}

void ModalDialog::close(const QVariant &result)
{
    if (m_closed)
        return;
    m_closed = true;
    m_result = result;
    hide();
    emit finished(result);
    // A receiver may be queued (an awaiting result() is): the deletion then
    // queues behind it, or a flush of deferred deletes in between would drop
    // the call and the awaiting coroutine would never resume.
    if (isSignalConnected(QMetaMethod::fromSignal(&ModalDialog::finished)))
        QMetaObject::invokeMethod(this, &QObject::deleteLater, Qt::QueuedConnection);
    else
        deleteLater();
}

QCoro::Task<QVariant> ModalDialog::result()
{
    if (m_closed)
        co_return m_result;
    const QVariant value = co_await qCoro(this, &ModalDialog::finished);
    co_return value;
}

void ModalDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_options.barrierColor);
}

void ModalDialog::mousePressEvent(QMouseEvent *event)
{
    // Presses on the card never reach here; everything else is the barrier.
    if (m_options.barrierDismissible && !m_card->geometry().contains(event->position().toPoint()))
        close();
    event->accept();
}

void ModalDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_options.barrierDismissible)
            close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ModalDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    if (watched == m_card && event->type() == QEvent::LayoutRequest)
        layoutCard();
    return QWidget::eventFilter(watched, event);
}

void ModalDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutCard();
}

void ModalDialog::layoutCard()
{
    const QSize room = (size() - QSize(48, 48)).expandedTo(QSize(0, 0));
    const QSize hint = m_card->sizeHint().expandedTo(QSize(280, 0)).boundedTo(room);
    m_card->resize(hint);
    m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
}

QCoro::Task<QVariant> showModal(QWidget *anchor, QWidget *content, ModalOptions options)
{
    ModalDialog *dialog = ModalDialog::open(anchor, content, options);
    if (!dialog)
        co_return QVariant();
    co_return co_await dialog->result();
}

} // namespace velmora::dialogs
