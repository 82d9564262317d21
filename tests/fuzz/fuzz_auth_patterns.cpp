// The patterns /auth/v1 matches outside text against (auth/request_checks):
// a PKCE challenge and its method ("<method>\n<challenge>"), and the API
// version a request names (the whole input as X-Supabase-Api-Version).

#include "fuzz_support.h"

#include "auth/request_checks.h"

#include <algorithm>

using namespace velmora::server;
using namespace velmora::server::authn;

namespace {

bool challengeCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
}

void checkChallenge(const std::string &challenge, const std::string &methodSent)
{
    std::string method = methodSent;
    try {
        validateChallenge(challenge, method);
    } catch (const AuthFailure &f) {
        FUZZ_CHECK(f.status == 400 && f.code == "validation_failed" && !f.message.empty());
        FUZZ_CHECK(!challenge.empty() || !methodSent.empty());
        return;
    }
    if (challenge.empty() && methodSent.empty())
        return;
    // Taken: a known method (in lower case) and 43 to 128 unreserved characters.
    FUZZ_CHECK(method == "s256" || method == "plain");
    FUZZ_CHECK(lower(methodSent) == method);
    FUZZ_CHECK(challenge.size() >= 43 && challenge.size() <= 128);
    FUZZ_CHECK(std::all_of(challenge.begin(), challenge.end(), challengeCharacter));
}

void checkApiVersion(const std::string &version)
{
    HttpRequest req;
    req.headers["x-supabase-api-version"] = version;
    if (!modernErrors(req))
        return;
    // A date of the form YYYY-MM-DD, 2024-01-01 or later.
    FUZZ_CHECK(version.size() == 10 && version[4] == '-' && version[7] == '-');
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        FUZZ_CHECK(version[i] >= '0' && version[i] <= '9');
    FUZZ_CHECK(version >= "2024-01-01");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [method, challenge] = velmora::fuzz::splitAt(input, '\n');
    checkChallenge(std::string(challenge), std::string(method));
    checkChallenge(std::string(input), "S256");
    checkApiVersion(std::string(input));
    return 0;
}
