#pragma once

// The bytes the backend benches send: position-dependent, so that what comes
// back can be checked, and made by copying from a table instead of one
// multiplication per byte (which held uploads to about 230 MiB/s, below what
// the server takes in). Header only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::bench {

// The byte at `pos` of every generated body.
inline unsigned char patternByte(std::uint64_t pos)
{
    return static_cast<unsigned char>((pos * 2654435761u) >> 13);
}

// Bytes [pos, pos + n) of the pattern into `out`. The pattern repeats every
// 2 MiB (the byte is bits 13..20 of pos * an odd number), so it is copied
// from one period.
inline void fillPattern(char *out, std::uint64_t pos, std::size_t n)
{
    constexpr std::size_t kPeriod = std::size_t(1) << 21;
    static const std::vector<char> period = [] {
        std::vector<char> p(kPeriod);
        for (std::size_t i = 0; i < kPeriod; ++i)
            p[i] = static_cast<char>(patternByte(i));
        return p;
    }();
    while (n > 0) {
        const std::size_t at = static_cast<std::size_t>(pos % kPeriod);
        const std::size_t take = std::min(n, kPeriod - at);
        std::memcpy(out, period.data() + at, take);
        out += take;
        pos += take;
        n -= take;
    }
}

} // namespace velmora::bench
