// An authenticator-app code as typed, against a factor's secret
// (auth/totp): "<code>\n<secret>", the secret a fixed one when none is
// given. A code taken is six digits, of the time step of now or one beside
// it, and it is the code of that step.

#include "fuzz_support.h"

#include "auth/totp.h"

using namespace velmora::server;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

void check(const std::string &secret, const std::string &code)
{
    const auto step = totpStep(secret, code, kNow);
    if (!step)
        return;
    FUZZ_CHECK(code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(*step >= kNow / 30 - 1 && *step <= kNow / 30 + 1);
    FUZZ_CHECK(totpCode(secret, *step * 30) == code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [code, secret] = velmora::fuzz::splitAt(input, '\n');
    const std::string s = secret.empty() ? kSecret : std::string(secret);
    check(s, std::string(code));
    check(kSecret, std::string(input));
    // The code of now, for the secret given, is taken as now's.
    if (const auto now = totpCode(s, kNow)) {
        const auto step = totpStep(s, *now, kNow);
        FUZZ_CHECK(step.has_value());
        FUZZ_CHECK(totpCode(s, *step * 30) == *now);
    }
    return 0;
}
