// The database writer's lock on its own: writers get it in the order they
// asked, the change log's reader ahead of them, and the thread holding it
// takes it again.

#include "core/writer_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using velmora::server::WriterLock;

// Waits until `n` threads wait for the lock.
void untilWaiting(WriterLock &lock, std::size_t n)
{
    while (lock.waiting() < n)
        std::this_thread::yield();
}

TEST(WriterLock, WritersInTheOrderTheyAskedAndTheLogReaderAheadOfThem)
{
    // Each case: who asks while the lock is held, in that order (true: the
    // log's reader), and the order they get it in.
    struct Case {
        const char *what;
        std::vector<bool> first;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"writers only", {false, false, false, false}, {0, 1, 2, 3}},
        {"the reader after two writers", {false, false, true}, {2, 0, 1}},
        {"the reader first, writers after", {true, false, false}, {0, 1, 2}},
        {"the reader between writers", {false, true, false, false}, {1, 0, 2, 3}},
    };
    for (const auto &c : cases) {
        WriterLock lock;
        std::mutex orderMutex;
        std::vector<int> order;
        std::vector<std::thread> threads;
        lock.lock();
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            threads.emplace_back([&, i] {
                if (c.first[i])
                    lock.lockFirst();
                else
                    lock.lock();
                {
                    std::lock_guard g(orderMutex);
                    order.push_back(static_cast<int>(i));
                }
                lock.unlock();
            });
            untilWaiting(lock, i + 1);
        }
        lock.unlock();
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(order, c.expected) << c.what;
        EXPECT_EQ(lock.waiting(), 0u) << c.what;
    }
}

TEST(WriterLock, TheHolderTakesItAgainAndOthersWaitUntilItIsGivenBackAsOftenAsTaken)
{
    WriterLock lock;
    lock.lock();
    lock.lockFirst();
    ASSERT_TRUE(lock.try_lock());

    bool others = true;
    std::thread([&] { others = lock.try_lock(); }).join();
    EXPECT_FALSE(others);

    lock.unlock();
    lock.unlock();
    std::thread([&] { others = lock.try_lock(); }).join();
    EXPECT_FALSE(others) << "given back twice of three times";

    lock.unlock();
    std::thread([&] {
        others = lock.try_lock();
        if (others)
            lock.unlock();
    }).join();
    EXPECT_TRUE(others);
}

} // namespace
