// The Prefer header of a REST request (rest/preferences). What is read is
// what the header says (each preference taken names its item), and the
// preferences written back as a header read as the same.

#include "fuzz_support.h"

#include "rest/preferences.h"

using namespace velmora::server;

namespace {

Preferences read(const std::string &text)
{
    return parsePreferences({{"prefer", text}});
}

std::string written(const Preferences &p)
{
    std::string text = p.representation ? "return=representation" : "return=minimal";
    if (p.countExact)
        text += ", count=exact";
    if (p.resolution)
        text += ", resolution=" + *p.resolution;
    if (p.missingDefault)
        text += ",missing=default";
    return text;
}

bool same(const Preferences &a, const Preferences &b)
{
    return a.representation == b.representation && a.countExact == b.countExact && a.resolution == b.resolution
           && a.missingDefault == b.missingDefault;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const std::string text(input);
    const auto p = read(text);
    if (p.representation)
        FUZZ_CHECK(text.find("return=representation") != std::string::npos);
    if (p.countExact)
        FUZZ_CHECK(text.find("count=") != std::string::npos);
    if (p.resolution) {
        FUZZ_CHECK(*p.resolution == "merge-duplicates" || *p.resolution == "ignore-duplicates");
        FUZZ_CHECK(text.find("resolution=" + *p.resolution) != std::string::npos);
    }
    if (p.missingDefault)
        FUZZ_CHECK(text.find("missing=default") != std::string::npos);
    FUZZ_CHECK(same(read(written(p)), p));
    // No header reads as none asked.
    FUZZ_CHECK(same(parsePreferences({}), Preferences{}));
    return 0;
}
