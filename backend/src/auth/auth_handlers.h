#pragma once

// The /auth/v1 endpoints, one function each, grouped by file: token grants,
// user endpoints, the browser flow (mail links and the local identity
// provider) and authenticator-app factors.

#include "auth/auth_txn.h"

namespace velmora::server::authn {

// token_grants.cpp
HttpResponse signup(Server &server, const HttpRequest &req, const json &body);
HttpResponse passwordGrant(Server &server, const HttpRequest &req, const json &body);
HttpResponse refreshGrant(Server &server, const HttpRequest &req, const json &body);
HttpResponse pkceGrant(Server &server, const HttpRequest &req, const json &body);
HttpResponse idTokenGrant(Server &server, const HttpRequest &req, const json &body);
// Finds the user of an external identity, linking it to an account with
// the same address or creating one.
std::string userForIdentity(AuthTxn &t, const std::string &provider, const std::string &subject, const std::string &email, bool emailVerified);

// user_endpoints.cpp
HttpResponse getUser(Server &server, const HttpRequest &req);
HttpResponse updateUser(Server &server, const HttpRequest &req, const json &body);
HttpResponse logout(Server &server, const HttpRequest &req);
HttpResponse recover(Server &server, const HttpRequest &req, const json &body);
HttpResponse resend(Server &server, const HttpRequest &req, const json &body);

// browser_flow.cpp
HttpResponse verifyLink(Server &server, const HttpRequest &req);
HttpResponse authorize(Server &server, const HttpRequest &req);
HttpResponse callback(Server &server, const HttpRequest &req);

// factors.cpp
HttpResponse enrollFactor(Server &server, const HttpRequest &req, const json &body);
HttpResponse challengeFactor(Server &server, const HttpRequest &req, const std::string &factorId);
HttpResponse verifyFactor(Server &server, const HttpRequest &req, const std::string &factorId, const json &body);
HttpResponse unenrollFactor(Server &server, const HttpRequest &req, const std::string &factorId);

} // namespace velmora::server::authn
