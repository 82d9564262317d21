#pragma once

// The lock of the one database writer: recursive (a request's helpers take
// it again on the thread that holds it), taken in the order it was asked
// for, so that a stream of writers cannot keep one waiting, and with a way
// in ahead of them for the reader of the change log: every change waits in
// that log until it is read, so each writer that went first would add to
// the delay of every change, others' included.
//
// Meets Lockable, for std::unique_lock and std::scoped_lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velmora::server {

class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

    void lock()
    {
        std::unique_lock guard(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return;
        }
        const std::uint64_t ticket = nextTicket_++;
        freed_.wait(guard, [&] { return depth_ == 0 && first_ == 0 && serving_ == ticket; });
        ++serving_;
        own();
    }

    // Ahead of every writer that waits (not of the one holding it).
    void lockFirst()
    {
        std::unique_lock guard(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return;
        }
        ++first_;
        freed_.wait(guard, [&] { return depth_ == 0; });
        --first_;
        own();
    }

    bool try_lock()
    {
        std::lock_guard guard(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return true;
        }
        if (depth_ != 0 || first_ != 0 || serving_ != nextTicket_)
            return false;
        own();
        return true;
    }

    void unlock()
    {
        {
            std::lock_guard guard(mutex_);
            if (--depth_ > 0)
                return;
            owner_ = {};
        }
        freed_.notify_all();
    }

    // Threads waiting for it.
    std::size_t waiting()
    {
        std::lock_guard guard(mutex_);
        return nextTicket_ - serving_ + first_;
    }

private:
    void own()
    {
        owner_ = std::this_thread::get_id();
        depth_ = 1;
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    unsigned first_ = 0;             // waiting in lockFirst
    std::uint64_t nextTicket_ = 0;   // the next writer's place in line
    std::uint64_t serving_ = 0;      // the place whose turn it is
};

} // namespace velmora::server
