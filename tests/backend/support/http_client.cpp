/*
 * A test HTTP client: each HttpClient keeps only a host, a port and an optional source address
 * taken from a base URL. Every request opens a new TCP connection, sends one HTTP/1.1 request
 * marked not keep-alive, reads the full response into an HttpResult and shuts the socket. raw()
 * bypasses HTTP framing, writing bytes as given and reading until the connection ends. HttpResult
 * stores header names in lower case, so header() must be asked with lower-case names.
 */
#include <utility>

#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace velmora::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpResult::header(const std::string &lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json HttpResult::json() const
{
    // Parsing without exceptions; a body that is not JSON, an empty one included, yields JSON
    // null.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

HttpClient::HttpClient(const std::string &baseUrl)
{
    const std::string prefix = "http://";
    // rfind from position 0 matches only a prefix.
    if (baseUrl.rfind(prefix, 0) != 0)
        throw std::invalid_argument("only http:// URLs: " + baseUrl);
    auto rest = baseUrl.substr(prefix.size());
    if (auto slash = rest.find('/'); slash != std::string::npos)
        rest.resize(slash);
    const auto colon = rest.rfind(':');
    host_ = rest.substr(0, colon);
    port_ = colon == std::string::npos ? "80" : rest.substr(colon + 1);
    if (!host_.empty() && host_.front() == '[')
        host_ = host_.substr(1, host_.size() - 2);
}

HttpClient HttpClient::from(const std::string &sourceAddress) const
{
    // A copy differing only in source, so the original still connects from any local address.
    HttpClient c = *this;
    c.source_ = sourceAddress;
    return c;
}

HttpResult HttpClient::request(const std::string &method, const std::string &target, const std::string &body, const Headers &headers) const
{
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    if (source_.empty()) {
        stream.connect(resolver.resolve(host_, port_));
    } else {
        // With a source address only the first resolved endpoint is tried, after binding to that
        // address on a system-chosen port.
        const tcp::endpoint to = *resolver.resolve(host_, port_).begin();
        stream.socket().open(to.protocol());
        stream.socket().bind(tcp::endpoint(asio::ip::make_address(source_), 0));
        stream.socket().connect(to);
    }

    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host_ + ':' + port_);
    bool hasType = false;
    for (const auto &[k, v] : headers) {
        req.set(k, v);
        // A caller's Content-Type, matched case-insensitively, is kept; otherwise a nonempty body
        // is labelled JSON.
        hasType = hasType || beast::iequals(k, "content-type");
    }
    if (!body.empty() && !hasType)
        req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.keep_alive(false);
    // Fills in Content-Length and the Connection header that keep_alive(false) asks for.
    req.prepare_payload();
    http::write(stream, req);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised to 4 GiB so a large body is not cut off by Beast's smaller default limit.
    parser.body_limit(1ULL << 32);
    // A HEAD answer may carry Content-Length with no body; skip stops the parser waiting for one.
    if (method == "HEAD")
        parser.skip(true);
    http::read(stream, buffer, parser);
    const auto &res = parser.get();

    HttpResult out;
    out.status = static_cast<int>(res.result_int());
    for (const auto &f : res) {
        std::string name(f.name_string());
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ec;
    // The connection is done either way, so a shutdown error is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

HttpResult HttpClient::get(const std::string &target, const Headers &headers) const
{
    return request("GET", target, {}, headers);
}

HttpResult HttpClient::postJson(const std::string &target, const nlohmann::json &body, const Headers &headers) const
{
    return request("POST", target, body.dump(), headers);
}

HttpResult HttpClient::putJson(const std::string &target, const nlohmann::json &body, const Headers &headers) const
{
    return request("PUT", target, body.dump(), headers);
}

std::string HttpClient::raw(const std::string &bytes, bool halfClose) const
{
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    asio::connect(socket, resolver.resolve(host_, port_));
    beast::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);   // the server may answer and stop reading early
    if (halfClose)
        socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[4096];
    for (;;) {
        // Any error, end of stream included, ends the loop, and what arrived before it is
        // returned.
        const auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec)
            break;
        out.append(buf, n);
    }
    return out;
}

} // namespace velmora::server::testing
