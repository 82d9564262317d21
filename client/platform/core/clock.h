#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QtGlobal>
#include <functional>
#include <map>
#include <optional>

namespace velmora {

// The one time source of the client: timers, cache ages and time limits
// (now, callAfter) and the wall clock (epochMs). Production code uses
// Clock::system(), which runs on QTimer and the system's clock; tests hand a
// ManualClock in and move time forward explicitly, so no test ever sleeps.
// Screens take it through their options; services through their options, or
// a static setClock where their state is process-wide; nullptr means the
// system clock.
class Clock {
public:
    virtual ~Clock();

    // Milliseconds on a monotonic scale (the origin is arbitrary).
    virtual qint64 now() const = 0;

    // Wall-clock milliseconds since the epoch (what tokens' claims and
    // stored times are compared with).
    virtual qint64 epochMs() const = 0;
    // The wall clock as a local date and time.
    QDateTime currentDateTime() const { return QDateTime::fromMSecsSinceEpoch(epochMs()); }

    // Runs fn once, delayMs from now, on the UI thread; never when context
    // has been destroyed in the meantime.
    virtual void callAfter(int delayMs, QObject *context, std::function<void()> fn) = 0;

    static Clock &system();
};

// A clock that only moves when told to. Callbacks due within an advance() run
// in order of their due time (ties in order of scheduling), and now() reads
// each callback's own due time while it runs.
//
// Its wall clock is kept apart from advance(): the system's wall clock
// shifted by shiftEpochMs() (so tokens a live server issues keep their
// meaning), or a fixed time set with setEpochMs().
class ManualClock final : public Clock {
public:
    qint64 now() const override { return m_now; }
    qint64 epochMs() const override;
    void callAfter(int delayMs, QObject *context, std::function<void()> fn) override;

    void advance(qint64 ms);
    // Callbacks still due (those whose context is gone never run, so they
    // do not count).
    int pending() const;

    // Moves the wall clock by `ms` (either way).
    void shiftEpochMs(qint64 ms) { m_epochShift += ms; }
    // Fixes the wall clock at `ms`; none: the system's again, with the
    // shifts made so far.
    void setEpochMs(std::optional<qint64> ms);
    void setDateTime(const QDateTime &time) { setEpochMs(time.toMSecsSinceEpoch()); }

private:
    struct Entry {
        QPointer<QObject> context;
        bool hadContext = false;
        std::function<void()> fn;
    };
    qint64 m_now = 0;
    quint64 m_sequence = 0;
    std::multimap<std::pair<qint64, quint64>, Entry> m_queue;
    std::optional<qint64> m_fixedEpoch;
    qint64 m_epochShift = 0;
};

} // namespace velmora
