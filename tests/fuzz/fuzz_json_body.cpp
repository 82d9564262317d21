// A request body (or any JSON text from outside) as the backend reads it:
// what is taken nests no deeper than the bound, and survives being copied,
// compared, written and read again.

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(text);
    const auto value = velmora::fuzz::readOutsideJson(text);
    if (!value)
        return 0;
    FUZZ_CHECK(velmora::fuzz::depthOf(*value) <= velmora::server::kMaxJsonDepth);
    velmora::fuzz::useJson(*value);
    return 0;
}
