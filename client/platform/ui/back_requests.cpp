/*
 * Filters key and mouse events on the page and across the whole application, and calls onBack for
 * three cases: a back key the page itself received, a back key from a marked field inside the
 * visible page, or the mouse back button pressed on the visible page or its descendants. Each of
 * these events is consumed.
 */
#include "platform/ui/back_requests.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

namespace velmora::ui {

BackRequests::BackRequests(QWidget *page, std::function<void()> onBack)
    : QObject(page), m_page(page), m_onBack(std::move(onBack))
{
    page->installEventFilter(this);
    // The application-wide filter sees events for every widget before they are delivered, which is
    // how presses on descendants and marked fields are caught.
    qApp->installEventFilter(this);
}

BackRequests::~BackRequests()
{
    qApp->removeEventFilter(this);
}

bool BackRequests::isBackKey(const QKeyEvent *event)
{
    return (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier)
        || (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
}

namespace {
const char *const kPassesBackKeys = "velmoraPassesBackKeys";
}

void BackRequests::passBackKeysFrom(QWidget *field)
{
    field->setProperty(kPassesBackKeys, true);
}

bool BackRequests::passesBackKeys(const QWidget *field)
{
    return field && field->property(kPassesBackKeys).toBool();
}

bool BackRequests::eventFilter(QObject *watched, QEvent *event)
{
    // Once the page is destroyed, the filter lets every event through.
    if (!m_page)
        return false;
    if (event->type() == QEvent::KeyPress && isBackKey(static_cast<QKeyEvent *>(event))) {
        // Reached the page itself: no view inside it used the key. A field
        // that passes the back keys on is taken before its own handling
        // (a line edit would keep Alt+Left).
        auto *w = qobject_cast<QWidget *>(watched);
        if (w == m_page || (passesBackKeys(w) && m_page->isAncestorOf(w) && m_page->isVisible())) {
            m_onBack();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() == Qt::BackButton) {
        auto *w = qobject_cast<QWidget *>(watched);
        if (w && (w == m_page || m_page->isAncestorOf(w)) && m_page->isVisible()) {
            m_onBack();
            return true;
        }
    }
    return false;
}

} // namespace velmora::ui
