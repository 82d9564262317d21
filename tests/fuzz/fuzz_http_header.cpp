// A request's header as the server reads it: Beast's parser with the
// server's header limit, then `requestFromHeader` (server/request_header):
// the target's path percent-decoded, header names in lower case, repeated
// headers joined. Checked: a `Content-Length` taken is the number every
// such header says; each header's value is its values joined in order;
// the path is the raw path decoded, and percent-encoding it again decodes
// to it; the target is the raw path and query put back together.

#include "fuzz_support.h"

#include "server/request_header.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>
#include <map>

using namespace velmora::server;
namespace http = boost::beast::http;

namespace {

std::string lowered(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool allDigits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

void checkHeader(const http::request<http::empty_body> &h, const http::request_parser<http::empty_body> &hp)
{
    const auto req = requestFromHeader(h, "127.0.0.1");
    // The path and query.
    FUZZ_CHECK(req.path == percentDecode(req.rawPath));
    FUZZ_CHECK(percentDecode(percentEncode(req.path)) == req.path);
    FUZZ_CHECK(req.target == (req.rawQuery.empty() && req.target.find('?') == std::string::npos ? req.rawPath : req.rawPath + "?" + req.rawQuery));
    // Each header: its values in order, joined.
    std::map<std::string, std::string> joined;
    for (const auto &f : h) {
        const auto name = lowered(std::string(f.name_string()));
        auto [it, inserted] = joined.emplace(name, std::string(f.value()));
        if (!inserted)
            it->second += ", " + std::string(f.value());
    }
    FUZZ_CHECK(joined == req.headers);
    for (const auto &[name, value] : req.headers)
        FUZZ_CHECK(lowered(name) == name && req.header(name) == value);
    // The length the body is read by.
    if (const auto length = hp.content_length()) {
        FUZZ_CHECK(!hp.chunked());
        std::size_t fields = 0;
        for (const auto &f : h) {
            if (f.name() != http::field::content_length)
                continue;
            ++fields;
            // One number, or a list of the same number ("5, 5").
            std::string_view rest = f.value();
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                auto item = rest.substr(0, comma);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                    item.remove_prefix(1);
                while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                    item.remove_suffix(1);
                std::string value(item);
                FUZZ_CHECK(allDigits(value));
                value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));   // leading zeros say nothing
                FUZZ_CHECK(value.size() <= 20 && std::stoull(value) == *length);
            }
        }
        FUZZ_CHECK(fields >= 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    // Percent-decoding alone, of any text.
    const std::string text(input);
    FUZZ_CHECK(percentDecode(percentEncode(text)) == text);
    percentDecode(text, true);
    // The input as a request's header, whole and in two pieces.
    for (const std::size_t cut : {size, size / 2}) {
        http::request_parser<http::empty_body> hp;
        hp.header_limit(64 * 1024);
        hp.eager(false);
        boost::beast::error_code ec;
        std::size_t used = hp.put(boost::asio::buffer(data, cut), ec);
        if (ec == http::error::need_more && cut < size) {
            ec = {};
            // What was not taken is given again with the rest.
            used += hp.put(boost::asio::buffer(data + used, size - used), ec);
        }
        if (!ec && hp.is_header_done())
            checkHeader(hp.get(), hp);
    }
    return 0;
}
