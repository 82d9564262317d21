/*
 * Counts attempts per kind of request in fixed windows keyed by address or client network, and
 * refuses an attempt once a window it checks holds its rule's count. attempt and attemptAddresses
 * check and then count through countAll. Password sign-in is split in two. attemptPassword checks
 * the client window and the account's failure window, and counts only the client. settlePassword
 * either counts a failure against the account or, on success, remembers the client as known to
 * that account for kKnownClientDays days; a known client passes a full account window. One mutex
 * guards the windows and the known clients, and sweep bounds both.
 */
#include "server/rate_limiter.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdio>

namespace velmora::server {

namespace {

// Windows kept at most: beyond it (after dropping the finished ones) the
// oldest-looking ones go, so a flood of fresh addresses cannot grow memory.
constexpr std::size_t kMaxWindows = 200'000;
// Finished windows are swept at most this often, unless the number of windows reaches its cap
// first.
constexpr std::int64_t kSweepEveryMs = 60'000;

bool parseInt(std::string_view text, int &out)
{
    const auto *end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    // Accepts only a whole non-negative number with nothing after it: "5" passes, while "5s" and
    // "-1" fail.
    return r.ec == std::errc() && r.ptr == end && out >= 0;
}

} // namespace

bool applyRateLimitSpec(RateLimits &limits, std::string_view spec, std::string *error)
{
    auto refuse = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    const auto dot = spec.find('.');
    const auto eq = spec.find('=');
    const auto slash = spec.find('/');
    // The three marks must come in this order, as in "sign-in.address=5/60", which sets
    // signIn.perAddress to 5 attempts per 60 seconds.
    if (dot == std::string_view::npos || eq == std::string_view::npos || slash == std::string_view::npos || !(dot < eq && eq < slash))
        return refuse("a rate limit reads KIND.SCOPE=COUNT/SECONDS");
    const auto kind = spec.substr(0, dot);
    const auto scope = spec.substr(dot + 1, eq - dot - 1);
    RateLimit *limit = kind == "sign-in" ? &limits.signIn
                     : kind == "sign-up" ? &limits.signUp
                     : kind == "mail"    ? &limits.mailSend
                     : kind == "verify"  ? &limits.verify
                     : kind == "lookup"  ? &limits.lookup
                     : kind == "session-password" ? &limits.sessionPassword
                                         : nullptr;
    if (!limit)
        return refuse("unknown rate limit kind \"" + std::string(kind) + "\" (sign-in, sign-up, mail, verify, lookup, session-password)");
    RateRule *rule = scope == "address" ? &limit->perAddress : scope == "client" ? &limit->perClient : nullptr;
    if (!rule)
        return refuse("unknown rate limit scope \"" + std::string(scope) + "\" (address, client)");
    RateRule parsed;
    // A count of 0 is accepted with any seconds, but a positive count needs a positive window.
    // Parsing into a temporary leaves the rule unchanged when the spec is refused.
    if (!parseInt(spec.substr(eq + 1, slash - eq - 1), parsed.count) || !parseInt(spec.substr(slash + 1), parsed.windowSeconds)
        || (parsed.count > 0 && parsed.windowSeconds <= 0))
        return refuse("a rate limit's count and seconds are whole numbers, the seconds above 0");
    *rule = parsed;
    return true;
}

// Maps an address to the key of its client: IPv4 stays as is, IPv4-mapped IPv6 becomes its IPv4
// form, and other IPv6 becomes its /64 network, so 2001:db8:0:1::5 becomes
// "2001:0db8:0000:0001::/64". Text that is not an address is kept whole.
std::string clientKey(std::string_view remoteAddress)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(remoteAddress), ec);
    if (ec)
        return std::string(remoteAddress);
    if (address.is_v4())
        return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    const auto bytes = v6.to_bytes();
    std::string key;
    char part[5];
    for (int i = 0; i < 8; i += 2) {
        std::snprintf(part, sizeof part, "%02x%02x", bytes[i], bytes[i + 1]);
        key += part;
        key += ':';
    }
    return key + ":/64";
}

RateLimit &RateLimits::of(RateKind kind)
{
    switch (kind) {
    case RateKind::SignIn:
        return signIn;
    case RateKind::SignUp:
        return signUp;
    case RateKind::MailSend:
        return mailSend;
    case RateKind::Lookup:
        return lookup;
    case RateKind::SessionPassword:
        return sessionPassword;
    case RateKind::Verify:
        break;
    }
    // Verify, and any value the switch does not name, answers the verify limit.
    return verify;
}

RateLimits RateLimits::none()
{
    RateLimits limits;
    for (const auto kind : {RateKind::SignIn, RateKind::SignUp, RateKind::MailSend, RateKind::Verify, RateKind::Lookup, RateKind::SessionPassword})
        limits.of(kind) = RateLimit{};
    return limits;
}

void RateLimiter::sweep(std::int64_t nowMs)
{
    if (nowMs - lastSweepMs_ < kSweepEveryMs && windows_.size() < kMaxWindows)
        return;
    lastSweepMs_ = nowMs;
    // Finished windows go first; if the cap is still reached, entries are erased from the front of
    // the container until it is below the cap.
    std::erase_if(windows_, [nowMs](const auto &entry) { return entry.second.endMs <= nowMs; });
    while (windows_.size() >= kMaxWindows)
        windows_.erase(windows_.begin());
    // Known clients go once their expiry time passes, and are trimmed the same way.
    std::erase_if(knownClients_, [nowMs](const auto &entry) { return entry.second <= nowMs; });
    while (knownClients_.size() >= kMaxWindows)
        knownClients_.erase(knownClients_.begin());
}

RateLimiter::Verdict RateLimiter::attempt(RateKind kind, std::string_view address, std::string_view client)
{
    return count(kind, address, &client);
}

RateLimiter::Verdict RateLimiter::attemptAddresses(RateKind kind, const std::vector<std::string> &checked, const std::vector<std::string> &countedToo)
{
    const auto &rule = limits_.of(kind).perAddress;
    if (rule.count <= 0)
        return {};
    // The kind's digit and the scope letter prefix every key, so different kinds and scopes never
    // share a window.
    const char tag = static_cast<char>('0' + static_cast<int>(kind));
    std::vector<Counted> counted;
    // Keys in checked can refuse the attempt and are counted; keys in countedToo are only counted.
    for (const auto &key : checked)
        counted.push_back({&rule, std::string{tag, 'a', ':'} + key, true, true});
    for (const auto &key : countedToo)
        counted.push_back({&rule, std::string{tag, 'a', ':'} + key, true, false});
    return countAll(counted);
}

RateLimiter::Verdict RateLimiter::count(RateKind kind, std::string_view address, const std::string_view *client)
{
    const auto &limit = limits_.of(kind);
    const char tag = static_cast<char>('0' + static_cast<int>(kind));
    std::vector<Counted> counted;
    if (limit.perAddress.count > 0 && !address.empty())
        counted.push_back({&limit.perAddress, std::string{tag, 'a', ':'} + std::string(address), true, true});
    // The per-client rule is keyed by clientKey, so all addresses of one IPv6 /64 share a window.
    if (limit.perClient.count > 0 && client)
        counted.push_back({&limit.perClient, std::string{tag, 'c', ':'} + clientKey(*client), false, true});
    return countAll(counted);
}

RateLimiter::Verdict RateLimiter::countAll(const std::vector<Counted> &counted)
{
    // With no rule in force, nothing is counted and the attempt passes.
    if (counted.empty())
        return {};
    const auto now = clock_.nowMillis();
    std::lock_guard lock(mutex_);
    sweep(now);
    // Every checked window is tested before any window is counted, so a refused attempt is counted
    // in none of them.
    for (const auto &c : counted) {
        if (!c.checked)
            continue;
        const auto it = windows_.find(c.key);
        if (it != windows_.end() && it->second.endMs > now && it->second.count >= c.rule->count) {
            // Seconds left are rounded up, so 1500 ms left gives 2, and at least 1 is always
            // reported.
            const auto left = (it->second.endMs - now + 999) / 1000;
            return {false, c.byAddress, static_cast<int>(std::max<std::int64_t>(1, left))};
        }
    }
    for (const auto &c : counted) {
        auto &w = windows_[c.key];
        // A window starts at the first attempt after the previous window ended and lasts
        // windowSeconds; it does not slide.
        if (w.endMs <= now)
            w = {now + static_cast<std::int64_t>(c.rule->windowSeconds) * 1000, 0};
        ++w.count;
    }
    return {};
}

namespace {

std::string passwordWindowKey(std::string_view account)
{
    return "0w:" + std::string(account);
}

std::string knownClientKey(std::string_view account, std::string_view client)
{
    return std::string(account) + '\n' + clientKey(client);
}

} // namespace

RateLimiter::Verdict RateLimiter::attemptPassword(std::string_view account, std::string_view client)
{
    const auto &limit = limits_.signIn;
    const auto now = clock_.nowMillis();
    std::lock_guard lock(mutex_);
    sweep(now);
    auto refusal = [now](const Window &w, bool byAddress) {
        return Verdict{false, byAddress, static_cast<int>(std::max<std::int64_t>(1, (w.endMs - now + 999) / 1000))};
    };
    const auto clientWindow = std::string("0c:") + clientKey(client);
    if (limit.perClient.count > 0) {
        const auto it = windows_.find(clientWindow);
        if (it != windows_.end() && it->second.endMs > now && it->second.count >= limit.perClient.count)
            return refusal(it->second, false);
    }
    // The account's window holds only failed passwords; when it is full, it refuses any client
    // that this account has not marked as known.
    if (limit.perAddress.count > 0 && !account.empty()) {
        const auto it = windows_.find(passwordWindowKey(account));
        if (it != windows_.end() && it->second.endMs > now && it->second.count >= limit.perAddress.count) {
            if (!knownLocked(account, client, now))
                return refusal(it->second, true);
        }
    }
    // Only the client window is counted here; the account's window is counted by settlePassword
    // once the password proves wrong.
    if (limit.perClient.count > 0) {
        auto &w = windows_[clientWindow];
        if (w.endMs <= now)
            w = {now + static_cast<std::int64_t>(limit.perClient.windowSeconds) * 1000, 0};
        ++w.count;
    }
    return {};
}

void RateLimiter::settlePassword(std::string_view account, std::string_view client, bool right)
{
    if (account.empty())
        return;
    const auto &rule = limits_.signIn.perAddress;
    const auto now = clock_.nowMillis();
    if (right) {
        // Kept while a rule asks for the owner's addresses.
        if (rule.count <= 0 && limits_.mailSend.perAddress.count <= 0)
            return;
        std::lock_guard lock(mutex_);
        sweep(now);
        // Remembers this client for this account for kKnownClientDays days from now; each later
        // right password pushes the expiry further out.
        knownClients_[knownClientKey(account, client)] = now + std::int64_t{kKnownClientDays} * 24 * 3600 * 1000;
        return;
    }
    if (rule.count <= 0)
        return;
    std::lock_guard lock(mutex_);
    // A wrong password counts against the account's window whichever client sent it.
    auto &w = windows_[passwordWindowKey(account)];
    if (w.endMs <= now)
        w = {now + static_cast<std::int64_t>(rule.windowSeconds) * 1000, 0};
    ++w.count;
}

bool RateLimiter::knowsClient(std::string_view account, std::string_view client)
{
    if (account.empty())
        return false;
    const auto now = clock_.nowMillis();
    std::lock_guard lock(mutex_);
    return knownLocked(account, client, now);
}

bool RateLimiter::knownLocked(std::string_view account, std::string_view client, std::int64_t nowMs) const
{
    const auto known = knownClients_.find(knownClientKey(account, client));
    // An expired entry that has not yet been swept still reads as unknown.
    return known != knownClients_.end() && known->second > nowMs;
}

const char *rateLimitCode(RateKind kind)
{
    // Mail sending has its own error code; every other kind shares one.
    return kind == RateKind::MailSend ? "over_email_send_rate_limit" : "over_request_rate_limit";
}

std::string rateLimitMessage(RateKind kind, const RateLimiter::Verdict &verdict)
{
    if (kind != RateKind::MailSend)
        return "Request rate limit reached";
    // Only a mail refusal by address names the seconds to wait.
    if (verdict.byAddress)
        return "For security purposes, you can only request this after " + std::to_string(verdict.retryAfterSeconds) + " seconds.";
    return "email rate limit exceeded";
}

} // namespace velmora::server
