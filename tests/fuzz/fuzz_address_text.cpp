// An e-mail address as typed (core/address_text, auth/request_checks): the
// plain-text check, the stored form, the confusable skeleton, whether it
// misleads by itself, and the address rule of sign-up. The input is one
// address, or two separated by a newline (compared as the same account or
// not).

#include "fuzz_support.h"

#include "core/address_text.h"
#include "auth/request_checks.h"

#include <algorithm>

using namespace velmora::server;

namespace {

void checkOne(const std::string &typed)
{
    const bool plain = isPlainAddressText(typed);
    const auto normal = normalizedAddress(typed);
    // The stored form is already stored form: normalised twice is the same.
    FUZZ_CHECK(normalizedAddress(normal) == normal);
    const auto skeleton = addressSkeleton(normal);
    if (plain) {
        // Well-formed text names the account it names, and has a skeleton.
        FUZZ_CHECK(sameAddress(typed, typed));
        FUZZ_CHECK(sameAddress(typed, normal));
        FUZZ_CHECK(normal.empty() || !skeleton.empty());
    }
    misleadingAddress(normal);
    // The address rule (applied to the stored form): plain text of one '@',
    // within 255 bytes, none of the characters a mail header or an address
    // list reads.
    if (authn::validEmail(normal)) {
        FUZZ_CHECK(isPlainAddressText(normal));
        FUZZ_CHECK(normal.size() <= 255);
        FUZZ_CHECK(std::count(normal.begin(), normal.end(), '@') == 1);
        FUZZ_CHECK(normal.find_first_of(std::string(" \t\r\n\"<>()[]\\,;:\0", 16)) == std::string::npos);
        FUZZ_CHECK(!skeleton.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [first, second] = velmora::fuzz::splitAt(input, '\n');
    const std::string a(first), b(second);
    checkOne(std::string(input));
    checkOne(a);
    if (!b.empty()) {
        checkOne(b);
        // Naming the same account goes both ways.
        FUZZ_CHECK(sameAddress(a, b) == sameAddress(b, a));
        if (sameAddress(a, b))
            FUZZ_CHECK(addressSkeleton(normalizedAddress(a)) == addressSkeleton(normalizedAddress(b)));
    }
    return 0;
}
