/*
 * Implements the request and response helpers, file handles, URL and query encoding, media-type
 * checks and HTML escaping. Services build answers through the HttpResponse factories, which set
 * status, body and Content-Type together. OpenFile keeps a descriptor alive for as long as any
 * holder of its shared pointer remains. The percent-encoding, query-parsing and form-encoding
 * functions are used to parse incoming targets and build outgoing URLs and forms.
 */
#include "core/http_types.h"

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::server {

std::string HttpRequest::header(const std::string &lowerName) const
{
    // Header names are stored lower case, so a mixed-case name never matches.
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::queryValue(const std::string &name) const
{
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

bool HttpRequest::hasQuery(const std::string &name) const
{
    return query.find(name) != query.end();
}

void HttpResponse::setHeader(const std::string &name, const std::string &value)
{
    // Names compare case-sensitively: setting "content-type" after "Content-Type" adds a second
    // header.
    for (auto &h : headers) {
        if (h.first == name) {
            h.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string HttpResponse::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (h.first == name)
            return h.second;
    return {};
}

HttpResponse HttpResponse::json(int status, const nlohmann::json &body)
{
    HttpResponse r;
    r.status = status;
    // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing while
    // dumping.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.setHeader("Content-Type", "application/json");
    return r;
}

HttpResponse HttpResponse::text(int status, std::string body, const std::string &contentType)
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.setHeader("Content-Type", contentType);
    return r;
}

HttpResponse HttpResponse::redirect(int status, const std::string &location)
{
    HttpResponse r;
    r.status = status;
    r.setHeader("Location", location);
    return r;
}

std::shared_ptr<OpenFile> OpenFile::open(const std::filesystem::path &path)
{
    // O_CLOEXEC keeps the descriptor out of any program this process execs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : std::shared_ptr<OpenFile>(new OpenFile(fd));
}

OpenFile::~OpenFile()
{
    ::close(fd_);
}

std::optional<std::uint64_t> OpenFile::size() const
{
    struct stat st {};
    // fstat goes through the descriptor, so it reports the opened file's length even after its
    // name is removed or reused.
    if (::fstat(fd_, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

HttpResponse HttpResponse::empty(int status)
{
    HttpResponse r;
    r.status = status;
    return r;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::string percentEncode(std::string_view text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only RFC 3986 unreserved characters pass through. Anything else becomes %XX in
        // upper-case hex, so a space becomes "%20", not '+'.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::multimap<std::string, std::string> parseQueryString(std::string_view query)
{
    std::multimap<std::string, std::string> out;
    size_t pos = 0;
    // Using <= lets the last part be read when no '&' follows it. Empty parts, as from "a=1&&b",
    // are skipped, and a part without '=' gets an empty value, so that example gives a="1" and
    // b="".
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string_view::npos)
            amp = query.size();
        const auto part = query.substr(pos, amp - pos);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos)
                out.emplace(percentDecode(part, true), std::string());
            else
                out.emplace(percentDecode(part.substr(0, eq), true), percentDecode(part.substr(eq + 1), true));
        }
        pos = amp + 1;
    }
    return out;
}

std::string appendToQuery(const std::string &url, const std::string &params)
{
    if (params.empty())
        return url;
    const auto hash = url.find('#');
    std::string base = hash == std::string::npos ? url : url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    // Chooses a separator. There is '?' when the URL has no query, nothing when the query already
    // ends in '?' or '&', and '&' otherwise. The fragment is then put back after the params. For
    // example, "x#f" with "a=1" gives "x?a=1#f".
    base += base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
    if (!base.empty() && base.back() == '\0')
        base.pop_back();
    return base + params + fragment;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>> &params)
{
    std::string out;
    for (const auto &[k, v] : params) {
        if (!out.empty())
            out += '&';
        // Keys and values are each encoded separately, and '=' and '&' are added between them.
        out += percentEncode(k) + '=' + percentEncode(v);
    }
    return out;
}

namespace {

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Rejects controls, space, DEL and any non-ASCII byte. The separators below are rejected too,
    // leaving the characters that may appear in a type, subtype or parameter name.
    if (u <= 32 || u >= 127)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Reads a token at `i`; false when there is none.
bool readToken(std::string_view s, std::size_t &i)
{
    const auto start = i;
    while (i < s.size() && isTokenChar(s[i]))
        ++i;
    return i > start;
}

void skipSpaces(std::string_view s, std::size_t &i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
}

} // namespace

bool validMediaType(std::string_view s)
{
    if (s.empty() || s.size() > 255)
        return false;
    std::size_t i = 0;
    // The form must be a token, '/', then a token, so "text/plain" passes and "text/" or "/plain"
    // fail.
    if (!readToken(s, i) || i >= s.size() || s[i] != '/')
        return false;
    ++i;
    if (!readToken(s, i))
        return false;
    for (;;) {
        skipSpaces(s, i);
        if (i == s.size())
            return true;
        if (s[i] != ';')
            return false;
        ++i;
        skipSpaces(s, i);
        if (!readToken(s, i) || i >= s.size() || s[i] != '=')
            return false;
        ++i;
        // A quoted value may hold any non-control byte. A backslash escapes the next byte, and it
        // must be followed by one. The closing quote is required, so a value with an unterminated
        // quote like "a\"b" fails.
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                const auto u = static_cast<unsigned char>(s[i]);
                if (u < 32 || u == 127)
                    return false;
                if (s[i] == '\\' && ++i == s.size())
                    return false;
            }
            if (i == s.size())
                return false;
            ++i;
        } else if (!readToken(s, i)) {
            return false;
        }
    }
}

std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

HttpResponse htmlPage(int status, const std::string &title, const std::string &content)
{
    // Only the title is escaped here. The content is inserted as given.
    auto res = HttpResponse::text(status,
                                  "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title)
                                      + "</title><style>body{font-family:sans-serif;max-width:28em;margin:4em auto}"
                                        "input{width:100%;padding:.5em;margin:.5em 0}button{padding:.5em 1.5em}</style>"
                                        "</head><body><h1>" + htmlEscape(title) + "</h1>" + content + "</body></html>",
                                  "text/html; charset=utf-8");
    // These headers keep the page out of caches, stop it from being framed and send no referrer
    // from its links.
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("X-Frame-Options", "DENY");
    return res;
}

} // namespace velmora::server
