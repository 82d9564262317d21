#pragma once

// The request and answer shapes the services see; the connection code
// (server.cpp) turns sockets into these and back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::server {

class BodyFilter;

struct HttpRequest {
    std::string method;                              // upper case
    std::string target;                              // as sent
    std::string path;                                // percent-decoded, without query
    std::string rawPath;                             // still encoded
    std::string rawQuery;                            // after '?', still encoded
    std::multimap<std::string, std::string> query;   // decoded ('+' read as space)
    std::map<std::string, std::string> headers;      // lower-case names; repeated ones joined with ", "
    std::string body;                                // for bodies read into memory
    std::filesystem::path bodyFile;                  // for bodies streamed to disk
    std::uint64_t bodySize = 0;                      // length of the body file
    // Set when the body goes into a part of an existing file at this offset
    // (the file is then never created, cut or removed for the request), with
    // what the file's owner holds while the body is being written.
    std::optional<std::uint64_t> bodyFileOffset;
    std::shared_ptr<void> bodyLease;
    // Set when not every byte of a streamed body is kept as it comes.
    std::shared_ptr<BodyFilter> bodyFilter;
    std::string remoteAddress;
    // Set for requests handled on the password workers: true once the client
    // has closed its connection (nobody would hear the answer).
    std::function<bool()> clientGone;

    std::string header(const std::string &lowerName) const;
    std::string queryValue(const std::string &name) const;   // first value or ""
    bool hasQuery(const std::string &name) const;
};

// A file opened for reading, closed when its last holder lets go. An answer
// that holds one streams from it even when the file's name is removed or
// reused meanwhile (an object replaced while it is being read).
class OpenFile {
public:
    // The file opened, or nullptr when it cannot be.
    static std::shared_ptr<OpenFile> open(const std::filesystem::path &path);
    ~OpenFile();
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    int descriptor() const { return fd_; }
    // Its length in bytes now, or nullopt when it cannot be told.
    std::optional<std::uint64_t> size() const;

private:
    explicit OpenFile(int fd) : fd_(fd) {}
    int fd_;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::filesystem::path file;          // when set, the body is this file, streamed
    std::shared_ptr<OpenFile> openFile;  // when set, the body is this file, streamed (`file` is not opened)
    std::uint64_t fileSize = 0;
    bool closeConnection = false;        // set when the request body was not read

    void setHeader(const std::string &name, const std::string &value);
    std::string header(const std::string &name) const;

    static HttpResponse json(int status, const nlohmann::json &body);
    static HttpResponse text(int status, std::string body, const std::string &contentType = "text/plain; charset=utf-8");
    static HttpResponse redirect(int status, const std::string &location);
    static HttpResponse empty(int status);
};

// Sees a streamed body's bytes before they reach its file: passes on what is
// kept (the bytes as they come, or only those of one part of a form) and may
// refuse the body part-way, which then ends with refusal() and the
// connection closes.
class BodyFilter {
public:
    enum class Verdict { Go, DiskFailed, Refuse };
    using Keep = std::function<bool(const char *data, std::size_t size)>;   // false when the disk failed

    virtual ~BodyFilter() = default;
    virtual Verdict feed(const char *data, std::size_t size, const Keep &keep) = 0;
    virtual HttpResponse refusal() const = 0;
};

std::string percentDecode(std::string_view text, bool plusIsSpace = false);
std::string percentEncode(std::string_view text);      // encodes everything but unreserved characters
std::multimap<std::string, std::string> parseQueryString(std::string_view query);

// A media type as a Content-Type header carries it ("type/subtype" and
// optional "; name=value" parameters, value a token or a quoted string),
// at most 255 characters and without control characters; what may be
// stored and later answered as a header.
bool validMediaType(std::string_view text);

// Appends `params` (already encoded as k=v&...) to a URL's query, or to its fragment.
std::string appendToQuery(const std::string &url, const std::string &params);
// Text for HTML: the five reserved characters as entities.
std::string htmlEscape(std::string_view text);
// A small page for a browser (a link from a mail): `content` is HTML the
// caller built and escaped. Such pages carry one-time secrets, so they are
// never cached, never framed and send no referrer on.
HttpResponse htmlPage(int status, const std::string &title, const std::string &content);
std::string formEncode(const std::vector<std::pair<std::string, std::string>> &params);

} // namespace velmora::server
