/*
 * Drives a push button between an idle state showing its idle text and a busy state that disables
 * it, shows a progress ring child and shows either no text or the busy text after leading blanks.
 * setBusy, resizes and relabelling each end in placeRing. With no busy text, placeRing centres the
 * ring. Otherwise it puts the ring where the centred text begins, on the blanks.
 */
#include "platform/ui/busy_button.h"

#include "platform/l10n/localization.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

#include <QResizeEvent>
#include <QStyle>

namespace velmora::ui {

// The ring is created hidden and is only shown by setBusy(true). The minimum height of 44 matches
// the floor sizeHint keeps.
BusyButton::BusyButton(const QString &text, QWidget *parent) : QPushButton(text, parent), m_idleText(text)
{
    setMinimumHeight(44);
    setCursor(Qt::PointingHandCursor);
    m_ring = new ProgressIndicator(18, 2.0, this);
    m_ring->setObjectName(QStringLiteral("busyRing"));
    m_ring->setColorRole(ColorRole::OnPrimary);
    m_ring->hide();
}

void BusyButton::relabelKeptTexts()
{
    // The text the old kept texts would show, taken before they change. A relabel that yields
    // nothing leaves that kept text as it was.
    const QString before = shownText();
    for (QString *kept : {&m_idleText, &m_busyText})
        if (auto relabelled = l10n::Localization::instance().relabel(*kept))
            *kept = *relabelled;
    // The shown text is replaced only while the button still shows what its kept texts give, so a
    // text a view set straight with setText is left alone.
    if (text() == before) {
        setText(shownText());
        placeRing();
    }
}

QString BusyButton::shownText() const
{
    // Blanks keep the busy text clear of the ring drawn at the start.
    return m_busy ? (m_busyText.isEmpty() ? QString() : QStringLiteral("      ") + m_busyText) : m_idleText;
}

void BusyButton::setIdleText(const QString &text)
{
    m_idleText = text;
    if (!m_busy)
        setText(text);
}

void BusyButton::setBusy(bool busy)
{
    m_busy = busy;
    // The stylesheet keeps a busy button's colours although it is disabled.
    setProperty("busy", busy);
    // Unpolishing then polishing makes the style sheet read the new "busy" property again.
    style()->unpolish(this);
    style()->polish(this);
    setEnabled(!busy);
    setText(shownText());
    m_ring->setVisible(busy);
    // Runs after setText because, with a busy text, the ring's place is measured from text().
    placeRing();
}

QSize BusyButton::sizeHint() const
{
    QSize hint = QPushButton::sizeHint();
    hint.setHeight(qMax(hint.height(), 44));
    return hint;
}

void BusyButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    placeRing();
}

void BusyButton::placeRing()
{
    const QSize ring = m_ring->sizeHint();
    if (m_busyText.isEmpty()) {
        m_ring->setGeometry(QRect(QPoint((width() - ring.width()) / 2, (height() - ring.height()) / 2), ring));
        return;
    }
    const int textWidth = fontMetrics().horizontalAdvance(text());
    // Example: width 200, text advance 120 gives x = 40. A text wider than the button clamps x to
    // 8.
    const int x = qMax(8, (width() - textWidth) / 2);
    m_ring->setGeometry(QRect(QPoint(x, (height() - ring.height()) / 2), ring));
}

} // namespace velmora::ui
