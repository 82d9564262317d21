// An object's place in a storage path: "<bucket>/<key>" split off the rest
// of the path, and the key (and the whole input) checked as a key. A key
// taken never leaves its bucket's folder: no segment is empty, "." or "..",
// and nothing in it can end a C string or a path early.

#include "fuzz_support.h"

#include "storage/object_keys.h"

#include <filesystem>

using namespace velmora::server;

namespace {

void check(const std::string &key)
{
    if (!validKey(key))
        return;
    FUZZ_CHECK(!key.empty() && key.size() <= 1024);
    FUZZ_CHECK(key.find('\0') == std::string::npos);
    FUZZ_CHECK(key.front() != '/' && key.back() != '/');
    const auto normal = std::filesystem::path(key).lexically_normal();
    FUZZ_CHECK(!normal.empty() && *normal.begin() != "..");
    for (const auto &segment : std::filesystem::path(key))
        FUZZ_CHECK(segment != "." && segment != "..");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const std::string rest(input);
    check(rest);
    std::string bucket, key;
    if (splitBucketKey(rest, bucket, key)) {
        FUZZ_CHECK(!bucket.empty() && bucket.find('/') == std::string::npos);
        FUZZ_CHECK(key.empty() || key.front() != '/');
        check(key);
    }
    return 0;
}
