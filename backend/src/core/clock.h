#pragma once

// The server's clock: wall time plus an offset that the test control can
// advance, so expiry rules are tested without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::server {

class Clock {
public:
    std::int64_t nowMillis() const
    {
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return wall + offsetMillis_.load();
    }
    std::int64_t nowSeconds() const { return nowMillis() / 1000; }
    void advance(std::chrono::milliseconds by) { offsetMillis_ += by.count(); }

private:
    std::atomic<std::int64_t> offsetMillis_{0};
};

// RFC 3339 with microseconds and 'Z', the form of the platform's user objects.
std::string formatTimestamp(std::int64_t millis);

} // namespace velmora::server
