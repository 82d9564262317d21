#include "platform/ui/poll_while_shown.h"

#include <QEvent>

namespace velmora::ui {

PollWhileShown::PollWhileShown(QWidget *page, Clock &clock, std::function<void()> check)
    : QObject(page), m_page(page), m_clock(clock), m_check(std::move(check))
{
    page->installEventFilter(this);
}

void PollWhileShown::start()
{
    m_running = true;
    m_startedAt = m_clock.now();
    ++m_generation;
    m_waiting = false;
    schedule();
}

void PollWhileShown::stop()
{
    m_running = false;
    m_waiting = false;
    ++m_generation;
}

bool PollWhileShown::isShown() const
{
    if (!m_page || !m_page->isVisible())
        return false;
    return !m_page->window()->isMinimized();
}

int PollWhileShown::intervalMs() const
{
    return m_clock.now() - m_startedAt < kFastPeriodMs ? kFastIntervalMs : kSlowIntervalMs;
}

void PollWhileShown::schedule()
{
    watchWindow();
    // Before the page is first shown (it is built before its navigator shows
    // it) the first poll is still scheduled; it pauses then if need be.
    m_waiting = true;
    const quint64 generation = m_generation;
    m_clock.callAfter(intervalMs(), this, [this, generation] {
        if (generation == m_generation)
            poll();
    });
}

void PollWhileShown::poll()
{
    m_waiting = false;
    if (!m_running)
        return;
    if (!isShown())
        return;   // paused: shownChanged() resumes
    schedule();
    m_check();
}

void PollWhileShown::shownChanged()
{
    if (!m_running)
        return;
    if (!isShown()) {
        // Nothing is asked while nobody can see the answer.
        ++m_generation;
        m_waiting = false;
        return;
    }
    if (m_waiting)
        return;
    // Shown again after a pause: ask at once.
    ++m_generation;
    poll();
}

void PollWhileShown::watchWindow()
{
    // The page is often built before it is placed in its window, so the
    // window is looked up again as it may have changed.
    QWidget *window = m_page ? m_page->window() : nullptr;
    if (window == m_window || window == m_page)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
}

bool PollWhileShown::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
        if (watched == m_page)
            watchWindow();
        shownChanged();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmora::ui
