#pragma once

// A tiny synchronous HTTP/1.1 client for tests (Boost.Beast): one connection
// per request, the whole answer in memory. Redirects are not followed.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::server::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
    int status = 0;
    std::map<std::string, std::string> headers;   // lower-case names
    std::string body;

    std::string header(const std::string &lowerName) const;
    // The body as JSON; a JSON null when it does not parse.
    nlohmann::json json() const;
};

class HttpClient {
public:
    explicit HttpClient(const std::string &baseUrl);   // http://host:port
    // Requests from this local address (say 127.0.0.2, another client on loopback).
    HttpClient from(const std::string &sourceAddress) const;

    HttpResult request(const std::string &method, const std::string &target, const std::string &body = {}, const Headers &headers = {}) const;
    HttpResult get(const std::string &target, const Headers &headers = {}) const;
    HttpResult postJson(const std::string &target, const nlohmann::json &body, const Headers &headers = {}) const;
    HttpResult putJson(const std::string &target, const nlohmann::json &body, const Headers &headers = {}) const;

    // Sends raw bytes as they are (a whole request, for malformed input) and
    // reads until the server closes. With `halfClose` the sending side is shut
    // after the bytes, so a server waiting for more sees the end; without it
    // the client stays as an ordinary one does, waiting for its answer (the
    // server drops password work of a client whose side has closed).
    std::string raw(const std::string &bytes, bool halfClose = true) const;

    const std::string &host() const { return host_; }
    const std::string &port() const { return port_; }

private:
    std::string host_;
    std::string port_;
    std::string source_;
};

} // namespace velmora::server::testing
