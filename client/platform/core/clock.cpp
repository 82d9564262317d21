/*
 * Provides the system clock singleton and the behaviour of ManualClock. SystemClock measures now()
 * with an elapsed timer and schedules with QTimer. ManualClock queues callbacks under the key (due
 * time, sequence), so callbacks with equal due times run in scheduling order. advance() runs them
 * one by one and sets now() to each callback's due time.
 */
#include "platform/core/clock.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QTimer>

namespace velmora {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
public:
    SystemClock() { m_timer.start(); }

    qint64 now() const override { return m_timer.elapsed(); }
    qint64 epochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }

    void callAfter(int delayMs, QObject *context, std::function<void()> fn) override
    {
        // With a context, Qt drops the call if the context is destroyed first. A negative delay is
        // clamped to 0.
        if (context)
            QTimer::singleShot(qMax(0, delayMs), context, std::move(fn));
        else
            QTimer::singleShot(qMax(0, delayMs), std::move(fn));
    }

private:
    QElapsedTimer m_timer;
};

} // namespace

Clock &Clock::system()
{
    // This is built on the first call, and its timer starts then, so now() counts from first use.
    static SystemClock clock;
    return clock;
}

qint64 ManualClock::epochMs() const
{
    return m_fixedEpoch.value_or(QDateTime::currentMSecsSinceEpoch()) + m_epochShift;
}

void ManualClock::setEpochMs(std::optional<qint64> ms)
{
    // Kept apart from the shift, so following the system again keeps it.
    m_fixedEpoch = ms ? std::optional<qint64>(*ms - m_epochShift) : std::nullopt;
}

void ManualClock::callAfter(int delayMs, QObject *context, std::function<void()> fn)
{
    // hadContext tells a callback scheduled with no context apart from one whose context has since
    // been destroyed.
    Entry entry{QPointer<QObject>(context), context != nullptr, std::move(fn)};
    m_queue.emplace(std::make_pair(m_now + qMax(0, delayMs), m_sequence++), std::move(entry));
}

int ManualClock::pending() const
{
    return int(std::count_if(m_queue.begin(), m_queue.end(), [](const auto &item) { return !item.second.hadContext || item.second.context; }));
}

void ManualClock::advance(qint64 ms)
{
    const qint64 target = m_now + qMax<qint64>(0, ms);
    // Callbacks may schedule further callbacks; those that fall due before
    // the target run within this same advance.
    while (!m_queue.empty() && m_queue.begin()->first.first <= target) {
        // The entry is extracted before it runs, so the callback can add entries without
        // disturbing the loop.
        auto node = m_queue.extract(m_queue.begin());
        m_now = node.key().first;
        Entry &entry = node.mapped();
        if (entry.hadContext && !entry.context)
            continue;
        entry.fn();
    }
    // now() reaches the target even when no callback was due. A negative ms is clamped to 0.
    m_now = target;
}

} // namespace velmora
