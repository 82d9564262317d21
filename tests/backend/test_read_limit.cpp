// How long a websocket may wait for its peer (ReadLimit), on a clock the
// test moves: a message begun ends within the limit from its first part,
// however its further parts and the pings between them come.

#include "server/connection_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using velmora::server::ReadLimit;
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point testNow;
std::chrono::steady_clock::time_point now()
{
    return testNow;
}

constexpr auto kSilence = 60'000ms;

// What comes from the peer at a moment after the message's first part.
enum class Comes { Part, Ping };
struct Event {
    std::chrono::milliseconds at;
    Comes what;
};

std::vector<Event> every(std::chrono::milliseconds step, std::chrono::milliseconds until, Comes what)
{
    std::vector<Event> events;
    for (auto at = step; at <= until; at += step)
        events.push_back({at, what});
    return events;
}

std::vector<Event> alternating(std::chrono::milliseconds step, std::chrono::milliseconds until)
{
    std::vector<Event> events;
    int n = 0;
    for (auto at = step; at <= until; at += step)
        events.push_back({at, n++ % 2 == 0 ? Comes::Part : Comes::Ping});
    return events;
}

TEST(ReadLimit, AMessageBegunEndsWithinTheLimitFromItsFirstPartHoweverItsPartsCome)
{
    const struct {
        const char *what;
        std::vector<Event> events;
    } cases[] = {
        {"nothing more", {}},
        {"a part every quarter of the limit", every(kSilence / 4, 3 * kSilence, Comes::Part)},
        {"a part every millisecond", every(1ms, kSilence + 10ms, Comes::Part)},
        {"pings every second", every(1000ms, 2 * kSilence, Comes::Ping)},
        {"parts and pings in turn every quarter of the limit", alternating(kSilence / 4, 3 * kSilence)},
        {"a part just before the end", {{kSilence - 1ms, Comes::Part}}},
    };
    const auto start = std::chrono::steady_clock::time_point() + 1000h;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testNow = start;
        ReadLimit limit(kSilence, &now);
        EXPECT_EQ(limit.within(), kSilence);
        limit.messageGoesOn();   // the first part
        // The socket closes when nothing is heard for what within() says:
        // at each event the close moves to now + within(), never past the
        // first part's time plus the limit.
        auto closesAt = testNow + limit.within();
        EXPECT_EQ(closesAt, start + kSilence);
        for (const auto &e : c.events) {
            if (start + e.at >= closesAt)
                break;   // closed before this came
            testNow = start + e.at;
            if (e.what == Comes::Part)
                limit.messageGoesOn();
            closesAt = testNow + limit.within();
            EXPECT_EQ(closesAt, start + kSilence) << "at " << e.at.count() << " ms";
        }
        testNow = start + kSilence;
        EXPECT_EQ(limit.within(), 0ms);
        testNow = start + 2 * kSilence;
        EXPECT_EQ(limit.within(), 0ms);
    }
}

TEST(ReadLimit, SilenceAloneBetweenMessagesAndAFreshLimitForTheNext)
{
    testNow = std::chrono::steady_clock::time_point() + 1000h;
    ReadLimit limit(kSilence, &now);
    // Without a message begun, anything heard gives the whole limit again.
    testNow += 5 * kSilence;
    EXPECT_EQ(limit.within(), kSilence);
    limit.messageGoesOn();
    testNow += 45'000ms;
    limit.messageGoesOn();
    EXPECT_EQ(limit.within(), 15'000ms);
    // The message ends: the next one has a limit of its own.
    limit.messageDone();
    EXPECT_EQ(limit.within(), kSilence);
    testNow += 10'000ms;
    limit.messageGoesOn();
    testNow += 59'000ms;
    EXPECT_EQ(limit.within(), 1'000ms);
}

} // namespace
