#pragma once

// The bytes of request bodies held in memory at once, over all connections:
// a body is read into memory only while the whole of it fits under the
// limit beside the others.

#include <atomic>
#include <cstddef>
#include <utility>

namespace velmora::server {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget &) = delete;
    BodyBudget &operator=(const BodyBudget &) = delete;

    // One body's share: grown as the body needs, given back when it goes.
    class Share {
    public:
        explicit Share(BodyBudget &budget) : budget_(budget) {}
        ~Share() { release(); }
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;

        // Holds `bytes` in all; false (and nothing more held) when they do
        // not fit.
        bool cover(std::size_t bytes)
        {
            if (bytes <= held_)
                return true;
            if (!budget_.take(bytes - held_))
                return false;
            held_ = bytes;
            return true;
        }
        std::size_t held() const { return held_; }
        void release() { budget_.used_.fetch_sub(std::exchange(held_, 0)); }

    private:
        BodyBudget &budget_;
        std::size_t held_ = 0;
    };

    std::size_t used() const { return used_.load(); }
    std::size_t limit() const { return limit_; }

private:
    bool take(std::size_t bytes)
    {
        auto used = used_.load();
        do {
            if (bytes > limit_ || used > limit_ - bytes)
                return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }

    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

} // namespace velmora::server
