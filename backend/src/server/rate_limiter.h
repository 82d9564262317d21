#pragma once

// Attempt counting for what an outsider can repeat cheaply: password
// sign-in, sign-up, mail sends (links and codes), code checks and look-ups
// of accounts by address, each per address (the e-mail address or account
// it is about) and per client address (the peer's IP; an IPv6 peer by its
// /64 network). Fixed windows on
// the server clock, kept in memory: a restart starts every window afresh.

#include "core/clock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::server {

struct RateRule {
    int count = 0;            // attempts per window; 0 (or less): no limit
    int windowSeconds = 0;
};

struct RateLimit {
    RateRule perAddress;
    RateRule perClient;
};

// SignIn: password sign-in (attemptPassword); SessionPassword: a password
// checked in a signed-in session (a new password, account deletion),
// counted per session.
enum class RateKind { SignIn, SignUp, MailSend, Verify, Lookup, SessionPassword };

// The hosted platform's own defaults: 30 sign-ins and sign-ups per 5
// minutes from one client address, 30 code checks per 5 minutes, one mail
// of a kind per address a minute. Password sign-in beyond that: 100 wrong
// passwords per 5 minutes for one account over every client address (more
// than one client address can send: at most 60 in that time, across two
// of its windows), which stops only the addresses the account has not
// signed in from (attemptPassword). A
// session's own password checks: 30 per 5 minutes per session. Look-ups of
// an account by its address (a friend request names one): 60 an hour per
// account and 300 an hour per client address, far above what a person
// adding friends sends, far below what walking a list of addresses needs.
struct RateLimits {
    RateLimit signIn{{100, 300}, {30, 300}};
    RateLimit signUp{{30, 300}, {30, 300}};
    RateLimit mailSend{{1, 60}, {30, 3600}};
    RateLimit verify{{30, 300}, {30, 300}};
    RateLimit lookup{{60, 3600}, {300, 3600}};
    RateLimit sessionPassword{{30, 300}, {}};

    RateLimit &of(RateKind kind);
    const RateLimit &of(RateKind kind) const { return const_cast<RateLimits *>(this)->of(kind); }

    // Every rule off.
    static RateLimits none();
};

// Changes one rule from text "KIND.SCOPE=COUNT/SECONDS" (KIND: sign-in,
// sign-up, mail, verify, lookup, session-password; SCOPE: address, client;
// COUNT 0: no limit). False,
// with `error` set, when the text is not such a rule.
bool applyRateLimitSpec(RateLimits &limits, std::string_view spec, std::string *error = nullptr);

// The key a client address is counted under: an IPv4 address as it is
// (also when mapped into IPv6), an IPv6 address by its first 64 bits.
std::string clientKey(std::string_view remoteAddress);

class RateLimiter {
public:
    RateLimiter(const RateLimits &limits, const Clock &clock) : limits_(limits), clock_(clock) {}

    struct Verdict {
        bool allowed = true;
        bool byAddress = false;     // refused for the address (else for the client)
        int retryAfterSeconds = 0;  // when refused: until the window ends (at least 1)
    };

    // One attempt of `kind` about `address` (empty: none) from the client
    // address `client`. A refused attempt is not counted.
    Verdict attempt(RateKind kind, std::string_view address, std::string_view client);
    // One attempt of `kind` under the address rule alone, about keys beside
    // the address as spelled (the account it names, a flow of that account),
    // whose client was counted with the first: refused while the window of
    // any key of `checked` is full; when allowed, every key of `checked` and
    // of `countedToo` counts one.
    Verdict attemptAddresses(RateKind kind, const std::vector<std::string> &checked, const std::vector<std::string> &countedToo = {});

    // A password sign-in to the account `account` from `client`, before its
    // hash: counted against the client's budget (signIn.perClient); refused
    // too while the account's wrong passwords fill signIn.perAddress, unless
    // the account has signed in from this client with its password within
    // kKnownClientDays. A stranger's guesses thus stop the guessers, never
    // the owner where the owner has signed in before, while guesses from
    // many addresses stay bounded. settlePassword() tells the outcome.
    Verdict attemptPassword(std::string_view account, std::string_view client);
    void settlePassword(std::string_view account, std::string_view client, bool right);
    static constexpr int kKnownClientDays = 30;
    // Whether the account signed in from `client` with its password within
    // kKnownClientDays (kept while the sign-in or the mail rule per address
    // is on): a sign of its owner, for the limits that must never stop one.
    bool knowsClient(std::string_view account, std::string_view client);

private:
    struct Window {
        std::int64_t endMs = 0;
        int count = 0;
    };
    struct Counted {
        const RateRule *rule;
        std::string key;
        bool byAddress;
        bool checked;   // refuses when full (else only counted)
    };
    void sweep(std::int64_t nowMs);
    Verdict count(RateKind kind, std::string_view address, const std::string_view *client);
    Verdict countAll(const std::vector<Counted> &counted);
    bool knownLocked(std::string_view account, std::string_view client, std::int64_t nowMs) const;   // mutex_ held

    RateLimits limits_;
    const Clock &clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
    std::unordered_map<std::string, std::int64_t> knownClients_;   // account + client -> until (ms)
    std::int64_t lastSweepMs_ = 0;
};

// What a refused attempt answers (status 429): the platform's error code
// and message.
const char *rateLimitCode(RateKind kind);
std::string rateLimitMessage(RateKind kind, const RateLimiter::Verdict &verdict);

} // namespace velmora::server
