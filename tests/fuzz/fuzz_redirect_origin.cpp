// A `redirect_to` address (auth/request_checks): its origin (`originOf`),
// the loopback check (`isLoopbackUrl`) and the comparison with the site's
// origin that mail and browser flows make. An address judged local, or the
// site's, is one as a browser reads it: the host a browser would go to is
// localhost, 127.0.0.1 or [::1] (or the site's host and port).

#include "fuzz_support.h"

#include "auth/request_checks.h"

#include <algorithm>

using namespace velmora::server::authn;

namespace {

struct Place {
    std::string host;
    std::string port;   // empty: the scheme's own
    bool ok = false;
};

// The host and port a browser goes to for `url` (the WHATWG URL rules, in
// what they do to an http(s) address): tabs and line breaks are dropped,
// leading and trailing controls and spaces trimmed, the authority ends at
// '/', '\', '?' or '#', and what precedes its last '@' is user data.
Place browserPlace(std::string url)
{
    url.erase(std::remove_if(url.begin(), url.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }), url.end());
    const auto first = url.find_first_not_of(std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 30));
    if (first == std::string::npos)
        return {};
    url = url.substr(first);
    const auto lowered = lower(url);
    std::size_t at;
    if (lowered.rfind("http://", 0) == 0)
        at = 7;
    else if (lowered.rfind("https://", 0) == 0)
        at = 8;
    else
        return {};
    while (at < url.size() && (url[at] == '/' || url[at] == '\\'))
        ++at;   // extra slashes before the authority are skipped
    const auto end = url.find_first_of("/\\?#", at);
    auto authority = lower(url.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (const auto userEnd = authority.rfind('@'); userEnd != std::string::npos)
        authority = authority.substr(userEnd + 1);
    Place p;
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        p.host = authority.substr(0, colon);
        p.port = authority.substr(colon + 1);
    } else {
        p.host = authority;
    }
    p.ok = true;
    return p;
}

bool digits(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string kSite = "http://localhost:3000";

void check(const std::string &url)
{
    const auto origin = originOf(url);
    if (!origin.empty()) {
        FUZZ_CHECK(url.size() <= kMaxUrlLength);
        // The origin is the address's start, in lower case, and its own origin.
        FUZZ_CHECK(lower(url).rfind(origin, 0) == 0);
        FUZZ_CHECK(originOf(origin) == origin);
    }
    if (isLoopbackUrl(url)) {
        const auto p = browserPlace(url);
        FUZZ_CHECK(p.ok);
        FUZZ_CHECK(p.host == "localhost" || p.host == "127.0.0.1" || p.host == "[::1]");
        FUZZ_CHECK(digits(p.port) && p.port.size() <= 5);
    }
    if (!origin.empty() && origin == originOf(kSite)) {
        const auto p = browserPlace(url);
        FUZZ_CHECK(p.ok && p.host == "localhost" && p.port == "3000");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    check(std::string(input));
    // The same after each scheme, so every input reaches the host.
    check("http://" + std::string(input));
    check("https://" + std::string(input));
    return 0;
}
