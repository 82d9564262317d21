#pragma once

// The body of an upload on its way to disk: the bytes as they come, or the
// file part of a multipart/form-data body (with the form's fields beside
// it), held to what the bucket takes: a size cap and a list of media types.

#include "core/http_types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::server {

// Storage answers most failures with HTTP 400 (500 for its own faults) and
// the real status as a string inside the body.
HttpResponse storageError(const std::string &statusCode, const std::string &code, const std::string &error, const std::string &message);

// What a bucket takes. No size cap and no list: anything.
struct BucketLimits {
    std::optional<std::uint64_t> fileSizeLimit;   // bytes
    // "type/subtype" or "type/*". A generic declared type (none, or
    // application/octet-stream) is read from the key's extension instead.
    std::vector<std::string> allowedMimeTypes;
};

// The media type an object is stored with, given the type its upload
// declared and its key; or the refusal when the bucket does not take it.
std::variant<std::string, HttpResponse> storedMediaType(const BucketLimits &limits, const std::string &declared, const std::string &key);

HttpResponse objectTooLarge();
// An upload that would take its account past its quota in the bucket.
HttpResponse quotaExceeded();

// The boundary of a multipart/form-data Content-Type; nullopt for any other
// type, "" when the form names no usable boundary.
std::optional<std::string> formBoundary(const std::string &contentType);

class UploadBody final : public BodyFilter {
public:
    // The bytes as they come, up to the bucket's cap.
    UploadBody(BucketLimits limits, std::string key);
    // The first file part of a form with this boundary.
    UploadBody(BucketLimits limits, std::string key, const std::string &boundary);

    // Refuses the body once the file passes `bytes` (what its account may
    // still store in the bucket).
    void holdToQuota(std::uint64_t bytes) { quotaLeft_ = bytes; }

    Verdict feed(const char *data, std::size_t size, const Keep &keep) override;
    HttpResponse refusal() const override;

    bool isForm() const { return form_; }
    // After the whole body: nullopt when a file was read whole (for a form:
    // its file part and the closing boundary), else why not.
    std::optional<HttpResponse> incomplete() const;
    // Of a form: the file part's stored type, and the fields sent before it.
    const std::string &mediaType() const { return mediaType_; }
    std::optional<std::string> field(const std::string &name) const;
    std::uint64_t kept() const { return kept_; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
    enum class Part { Field, File, Ignored };

    std::size_t step(std::string_view in, const Keep &keep, bool &diskFailed);
    bool startPart(std::string_view headers);
    bool keepBytes(std::string_view bytes, const Keep &keep, bool &diskFailed);
    Verdict refuse(HttpResponse why);

    BucketLimits limits_;
    std::string key_;
    bool form_ = false;
    std::string delimiter_;   // CRLF "--" boundary
    State state_ = State::Preamble;
    Part part_ = Part::Ignored;
    bool fileSeen_ = false;
    std::string fieldName_;
    std::string pending_;     // bytes not yet decided on (a possible delimiter's start, a part's header)
    std::map<std::string, std::string> fields_;
    std::size_t fieldBytes_ = 0;
    std::string mediaType_;
    std::uint64_t kept_ = 0;
    std::optional<std::uint64_t> quotaLeft_;
    std::optional<HttpResponse> refusal_;
};

} // namespace velmora::server
