#pragma once

// /auth/v1: accounts, sessions with rotating refresh tokens, browser sign-in
// through the local identity provider, mail links, ID-token sign-in and
// authenticator-app factors, in the platform's JSON shapes and error bodies.

#include "core/http_types.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmora::server {

class Server;

class AuthService {
public:
    explicit AuthService(Server &server);

    HttpResponse handle(HttpRequest &req);

    // An error in the shape the request asked for (X-Supabase-Api-Version).
    HttpResponse error(const HttpRequest &req, int status, const std::string &code, const std::string &message,
                       const nlohmann::json &extra = nlohmann::json::object()) const;

    // For features and tests.
    std::optional<nlohmann::json> user(const std::string &userId);   // the User object
    std::optional<std::string> userIdByEmail(const std::string &email);
    nlohmann::json userMetadata(const std::string &userId);         // {} when unknown
    std::string createUser(const std::string &email, const std::string &password, bool confirmed,
                           const nlohmann::json &userMetadata = nlohmann::json::object());
    bool deleteUser(const std::string &userId);
    bool setEmail(const std::string &userId, const std::string &email);   // immediate, confirmed

private:
    Server &server_;
};

} // namespace velmora::server
