/*
 * Turns a parsed request header and the peer's address into an HttpRequest. The target is cut at
 * its first '?' into a percent-decoded path and a parsed query. Header names are lowered so
 * look-ups ignore case, and a repeated name keeps one entry whose values are joined by ", ".
 */
#include "server/request_header.h"

#include <cctype>

namespace velmora::server {

HttpRequest requestFromHeader(const boost::beast::http::request<boost::beast::http::empty_body> &h, const std::string &remote)
{
    HttpRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    const auto q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    req.rawQuery = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    req.path = percentDecode(req.rawPath);
    req.query = parseQueryString(req.rawQuery);
    for (const auto &f : h) {
        std::string name(f.name_string());
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto [it, inserted] = req.headers.emplace(name, std::string(f.value()));
        if (!inserted)
            it->second += ", " + std::string(f.value());
    }
    req.remoteAddress = remote;
    return req;
}

} // namespace velmora::server
