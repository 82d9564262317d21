#pragma once

#include <QObject>
#include <QPointer>
#include <QtGlobal>
#include <functional>
#include <map>

namespace velmora::ui {

// The time source of every timed piece of the UI kit (pauses, snack bar
// durations, fade-ins). Production code uses Clock::system(), which runs on
// QTimer; tests hand a ManualClock in and move time forward explicitly, so no
// test ever sleeps.
class Clock {
public:
    virtual ~Clock();

    // Milliseconds on a monotonic scale (the origin is arbitrary).
    virtual qint64 now() const = 0;

    // Runs fn once, delayMs from now, on the UI thread; never when context
    // has been destroyed in the meantime.
    virtual void callAfter(int delayMs, QObject *context, std::function<void()> fn) = 0;

    static Clock &system();
};

// A clock that only moves when told to. Callbacks due within an advance() run
// in order of their due time (ties in order of scheduling), and now() reads
// each callback's own due time while it runs.
class ManualClock final : public Clock {
public:
    qint64 now() const override { return m_now; }
    void callAfter(int delayMs, QObject *context, std::function<void()> fn) override;

    void advance(qint64 ms);
    int pending() const { return int(m_queue.size()); }

private:
    struct Entry {
        QPointer<QObject> context;
        bool hadContext = false;
        std::function<void()> fn;
    };
    qint64 m_now = 0;
    quint64 m_sequence = 0;
    std::multimap<std::pair<qint64, quint64>, Entry> m_queue;
};

} // namespace velmora::ui
