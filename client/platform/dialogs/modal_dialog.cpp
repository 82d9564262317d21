#include "platform/dialogs/modal_dialog.h"

#include "platform/ui/style.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace velmora::dialogs {

namespace {

// The barrier's margin around the card, and the card's padding around the
// content.
constexpr int kBarrierMargin = 24;
constexpr int kCardPadding = 24;

} // namespace

ModalDialog::ModalDialog(QWidget *window, QWidget *content, ModalOptions options)
    : QWidget(window), m_options(options), m_content(content)
{
    setObjectName(QStringLiteral("modalDialogBarrier"));
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("modalDialogCard"));
    ui::Style::setComponent(m_card, ui::Component::Dialog);
    // The card's shadow is painted by the barrier beneath it (paintEvent),
    // not by a graphics effect on the card: an effect renders the whole card
    // and blurs it again for every repaint inside it (a pressed button, a
    // busy ring), which held a dialog's clicks back by seconds on a busy
    // machine.
    auto *layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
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

QSize ModalDialog::contentRoom(const QWidget *window)
{
    if (!window)
        return {};
    const int edge = 2 * (kBarrierMargin + kCardPadding);
    return (window->size() - QSize(edge, edge)).expandedTo(QSize(0, 0));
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

namespace {

// The content's default button (QPushButton::setDefault), shown and
// enabled.
QPushButton *defaultButtonOf(const QWidget *content)
{
    if (!content)
        return nullptr;
    for (QPushButton *button : content->findChildren<QPushButton *>())
        if (button->isDefault() && button->isVisible() && button->isEnabled())
            return button;
    return nullptr;
}

constexpr int kShadowBlur = 24;
constexpr int kShadowOffsetY = 8;
const QColor kShadowColor(0, 0, 0, 80);

// The card's shadow: its rounded outline in the shadow's colour, blurred,
// with room for the blur around it. Made once per card size and scale.
QImage cardShadow(QSize card, qreal radius, qreal scale)
{
    QGraphicsScene scene;
    QPixmap outline(card * scale);
    outline.setDevicePixelRatio(scale);
    outline.fill(Qt::transparent);
    {
        QPainter p(&outline);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kShadowColor);
        p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(card)), radius, radius);
    }
    auto *item = scene.addPixmap(outline);
    auto *blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(kShadowBlur);
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    item->setGraphicsEffect(blur);
    const QRectF area(-kShadowBlur, -kShadowBlur, card.width() + 2 * kShadowBlur, card.height() + 2 * kShadowBlur);
    QImage image((area.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    scene.render(&p, QRectF(QPointF(0, 0), area.size()), area);
    return image;
}

} // namespace

void ModalDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_options.barrierColor);
    if (!m_card->isVisible() || m_card->size().isEmpty())
        return;
    const qreal scale = devicePixelRatioF();
    const qreal radius = ui::Style::instance().theme().dialog.radius;
    if (m_shadow.isNull() || m_shadowSize != m_card->size() || m_shadowScale != scale || m_shadowRadius != radius) {
        m_shadow = cardShadow(m_card->size(), radius, scale);
        m_shadowSize = m_card->size();
        m_shadowScale = scale;
        m_shadowRadius = radius;
    }
    painter.drawImage(m_card->pos() + QPoint(-kShadowBlur, -kShadowBlur + kShadowOffsetY), m_shadow);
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
    // Return, or Enter of the keypad, that nothing inside used presses the
    // default button, as in a desktop dialog.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (QPushButton *button = defaultButtonOf(m_content)) {
            button->click();
            event->accept();
            return;
        }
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
    const QSize room = (size() - 2 * QSize(kBarrierMargin, kBarrierMargin)).expandedTo(QSize(0, 0));
    const QSize hint = m_card->sizeHint().expandedTo(QSize(280, 0)).boundedTo(room);
    const QRect before = m_card->geometry();
    m_card->resize(hint);
    m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
    if (m_card->geometry() != before)
        update();   // the shadow follows the card
}

QCoro::Task<QVariant> showModal(QWidget *anchor, QWidget *content, ModalOptions options)
{
    ModalDialog *dialog = ModalDialog::open(anchor, content, options);
    if (!dialog)
        co_return QVariant();
    co_return co_await dialog->result();
}

} // namespace velmora::dialogs
