#pragma once

// A broadcast stream that replays its latest value: a new listener receives
// the current value at once (when there is one), then every later value in
// order. Values are delivered synchronously on the caller's thread.
//
//   ReplayStream<AuthState> states;
//   Subscription sub = states.listen([](const AuthState &s) { ... });
//   states.add(next);   // every live listener sees `next`
//   sub.cancel();       // or let `sub` go out of scope
//
// Rules:
// - A Subscription cancels itself when destroyed; keep it for as long as the
//   listener should run. cancel() is idempotent and may be called from inside
//   the listener (also for other subscriptions of the same stream).
// - A value added while a delivery is running is queued and delivered after
//   it, so every listener sees the values in the order they were added.
// - A listener that subscribes during a delivery receives the latest value
//   at once and is not handed the value that was being delivered a second time.
// - The stream may be destroyed before its subscriptions; they then go idle.
// - listen(context, fn) stops delivering once the QObject `context` is gone.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel)
        : m_cancel(std::move(cancel))
    {
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    Subscription(Subscription &&other) noexcept
        : m_cancel(std::exchange(other.m_cancel, {}))
    {
    }
    Subscription &operator=(Subscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, {});
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto fn = std::exchange(m_cancel, {}))
            fn();
    }
    bool isActive() const { return static_cast<bool>(m_cancel); }

private:
    std::function<void()> m_cancel;
};

template <typename T>
class ReplayStream {
public:
    using Listener = std::function<void(const T &)>;

    ReplayStream()
        : m_state(std::make_shared<State>())
    {
    }
    explicit ReplayStream(T initial)
        : ReplayStream()
    {
        m_state->latest = std::move(initial);
        m_state->latestSeq = 1;
        m_state->addedSeq = 1;
    }
    ReplayStream(const ReplayStream &) = delete;
    ReplayStream &operator=(const ReplayStream &) = delete;

    [[nodiscard]] Subscription listen(Listener listener)
    {
        return subscribe(std::move(listener), nullptr, false);
    }

    // Delivery stops when `context` is destroyed (as with a Qt connection).
    [[nodiscard]] Subscription listen(const QObject *context, Listener listener)
    {
        return subscribe(std::move(listener), context, true);
    }

    // Stores `value` as the latest and delivers it to every live listener.
    void add(T value)
    {
        auto state = m_state;
        const std::uint64_t seq = ++state->addedSeq;
        state->pending.emplace_back(seq, std::move(value));
        if (state->delivering)
            return;
        state->delivering = true;
        struct Reset {
            State *s;
            ~Reset() { s->delivering = false; }
        } reset{state.get()};
        while (!state->pending.empty()) {
            auto [eventSeq, event] = std::move(state->pending.front());
            state->pending.pop_front();
            state->latest = event;
            state->latestSeq = eventSeq;
            // Iterate over a snapshot: listeners may cancel themselves or
            // others, or subscribe new ones, while we deliver.
            std::vector<std::shared_ptr<Entry>> snapshot = state->entries;
            for (const auto &entry : snapshot) {
                if (!entry->active || entry->joinedSeq >= eventSeq)
                    continue;
                if (entry->hasContext && entry->context.isNull()) {
                    entry->active = false;
                    continue;
                }
                entry->listener(event);
            }
            state->prune();
        }
    }

    const std::optional<T> &latest() const { return m_state->latest; }
    bool hasValue() const { return m_state->latest.has_value(); }
    int listenerCount() const
    {
        int n = 0;
        for (const auto &e : m_state->entries)
            n += (e->active && !(e->hasContext && e->context.isNull())) ? 1 : 0;
        return n;
    }

private:
    struct Entry {
        Listener listener;
        QPointer<const QObject> context;
        bool hasContext = false;
        bool active = true;
        // Sequence number of the value this listener already holds; it only
        // receives values added after it.
        std::uint64_t joinedSeq = 0;
    };
    struct State {
        std::optional<T> latest;
        std::uint64_t latestSeq = 0;
        std::uint64_t addedSeq = 0;
        std::vector<std::shared_ptr<Entry>> entries;
        std::deque<std::pair<std::uint64_t, T>> pending;
        bool delivering = false;

        void prune()
        {
            if (delivering && !pending.empty())
                return;
            std::erase_if(entries, [](const std::shared_ptr<Entry> &e) {
                return !e->active || (e->hasContext && e->context.isNull());
            });
        }
    };

    Subscription subscribe(Listener listener, const QObject *context, bool hasContext)
    {
        auto entry = std::make_shared<Entry>();
        entry->listener = std::move(listener);
        entry->context = context;
        entry->hasContext = hasContext;
        entry->joinedSeq = m_state->addedSeq;
        m_state->entries.push_back(entry);
        std::weak_ptr<State> weakState = m_state;
        std::weak_ptr<Entry> weakEntry = entry;
        Subscription sub([weakState, weakEntry] {
            auto e = weakEntry.lock();
            if (!e)
                return;
            e->active = false;
            if (auto s = weakState.lock(); s && !s->delivering)
                s->prune();
        });
        // Replay the latest value. Values still queued (added during a running
        // delivery) are newer than `latest`; hand the newest of them instead,
        // so the listener starts from the newest state and skips the queue.
        if (!m_state->pending.empty()) {
            T newest = m_state->pending.back().second;
            entry->listener(newest);
        } else if (m_state->latest) {
            T current = *m_state->latest;
            entry->listener(current);
        }
        return sub;
    }

    std::shared_ptr<State> m_state;
};

} // namespace velmora
