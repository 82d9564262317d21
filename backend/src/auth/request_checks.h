#pragma once

// Checks of what requests to /auth/v1 carry, callable without a server:
// the error the handlers throw, the address rule, the redirect origins, the
// PKCE challenge and the API-version header.

#include "core/http_types.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace velmora::server::authn {

using json = nlohmann::json;

// Thrown inside the handlers, turned into an error answer by AuthService::handle().
struct AuthFailure {
    int status;
    std::string code;
    std::string message;
    json extra = json::object();
    bool oauth = false;   // {"error":..., "error_description":...}
};

[[noreturn]] void fail(int status, std::string code, std::string message, json extra = json::object());
[[noreturn]] void failOAuth(std::string error, std::string description);

// Longer redirect addresses are refused (or replaced by the site URL).
constexpr std::size_t kMaxUrlLength = 2048;

bool validEmail(const std::string &email);
std::string lower(std::string s);
// Whether the request asks for errors in the newer form (an
// X-Supabase-Api-Version of 2024-01-01 or later).
bool modernErrors(const HttpRequest &req);
// Loopback addresses by IP or as localhost, any port, http(s).
bool isLoopbackUrl(const std::string &url);
std::string originOf(const std::string &url);
void validateChallenge(const std::string &challenge, std::string &method);

} // namespace velmora::server::authn
