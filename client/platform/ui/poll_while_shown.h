#pragma once

// A page that waits for something to happen elsewhere (an address confirmed
// through a mail's link or on another computer) asks the server again and
// again. PollWhileShown runs that check: every 2 s for the first minute after
// start(), every 10 s after that, and not at all while the page is not on
// screen (its window hidden, for instance to the tray, or minimised, or the
// page covered by another). The moment the page is shown again it checks at
// once and goes on at the rate of its age. Timers run on the injected clock.

#include "platform/core/clock.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace velmora::ui {

class PollWhileShown : public QObject {
    Q_OBJECT
public:
    static constexpr int kFastIntervalMs = 2000;
    static constexpr int kSlowIntervalMs = 10000;
    static constexpr int kFastPeriodMs = 60000;

    // Lives as long as `page` (its child); `check` runs for each poll. The
    // caller guards against a check that is still running.
    PollWhileShown(QWidget *page, Clock &clock, std::function<void()> check);

    // Starts the polls (the first one interval from now); the first minute
    // counts from here.
    void start();
    // Ends them for good (the awaited thing happened, or the page leaves).
    void stop();

    bool isRunning() const { return m_running; }
    // Whether the page is on screen now, so polls run.
    bool isShown() const;
    // The wait before the poll after one made now.
    int intervalMs() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();
    void poll();
    void shownChanged();
    void watchWindow();

    QPointer<QWidget> m_page;
    QPointer<QWidget> m_window;
    Clock &m_clock;
    std::function<void()> m_check;
    bool m_running = false;
    bool m_waiting = false;      // a poll is scheduled
    quint64 m_generation = 0;    // drops polls scheduled before a pause or stop
    qint64 m_startedAt = 0;
};

} // namespace velmora::ui
