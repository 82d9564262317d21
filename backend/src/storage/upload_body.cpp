/*
 * Filters an upload's body on its way to disk: a plain body goes whole to the Keep callback, while
 * a multipart/form-data body runs through a state machine (Preamble, AfterDelimiter, Headers,
 * Body, Done) that keeps the fields before the file and writes only the first file part. feed
 * joins held-back bytes with new ones and calls step, which finds delimiters and hands each part's
 * header block to startPart. startPart settles the part's kind and, for the file, its media type
 * through storedMediaType, and keepBytes then applies the size, quota and field caps. The first
 * refusal is stored and stops all further reading, and incomplete is asked once the body has
 * ended.
 */
#include "storage/upload_body.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::server {

namespace {

constexpr std::size_t kMaxPartHeader = 16 << 10;   // one part's header block
constexpr std::size_t kMaxFieldBytes = 1 << 20;    // all fields of a form together
// At most this many distinct field names are kept per form; a further new name refuses the form.
constexpr std::size_t kMaxFields = 64;
constexpr std::size_t kJoin = 64 << 10;            // bytes joined at a time to what was held back

// Lower-cases byte by byte through std::tolower; the unsigned char cast keeps bytes above 127 from
// reaching it as negative values.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips only spaces and tabs at both ends; a string made only of them yields an empty view.
std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "type/subtype" of a media type, lower case, without its parameters.
std::string essence(std::string_view type)
{
    // Example: " Multipart/Form-Data ; boundary=x" gives "multipart/form-data"; a value without
    // ';' is taken whole.
    return lower(trim(type.substr(0, type.find(';'))));
}

// The parameters of a header value such as `form-data; name="a"; filename="b.png"`
// (names lower case; quoted values unquoted), after its first item.
std::map<std::string, std::string> headerParams(std::string_view value)
{
    std::map<std::string, std::string> out;
    std::size_t pos = value.find(';');
    // Each round starts just past a ';'; a trailing ';' leaves pos at the end and stops the loop.
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        const auto eq = value.find('=', pos);
        const auto semi = value.find(';', pos);
        // A segment with no '=' before the next ';' is skipped, so `form-data; a; name="x"` still
        // yields name.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            pos = semi;
            continue;
        }
        const auto name = lower(trim(value.substr(pos, eq - pos)));
        std::size_t i = eq + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                v += value[i];
            }
            // pos lands on the closing quote (or the end), and the next ';' after it starts the
            // next round, so text between the quote and that ';' is dropped.
            pos = value.find(';', i);
        } else {
            const auto end = value.find(';', i);
            v = std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            pos = end;
        }
        // emplace leaves an existing entry alone, so the first of two same-named parameters is
        // kept.
        out.emplace(name, std::move(v));
    }
    return out;
}

// The image type of a key's extension, for uploads that did not say theirs.
std::optional<std::string> imageTypeOfKey(const std::string &key)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{
        {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}}};
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole key is the name;
    // "uploads/u/Photo.JPG" gives ext "jpg" and image/jpeg.
    const auto name = key.substr(key.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const auto ext = lower(name.substr(dot + 1));
    for (const auto &[e, type] : kTypes)
        if (e == ext)
            return std::string(type);
    return std::nullopt;
}

bool typeAllowed(const std::vector<std::string> &allowed, const std::string &type)
{
    const auto slash = type.find('/');
    // A type with no '/' matches no entry.
    if (slash == std::string::npos)
        return false;
    for (const auto &a : allowed) {
        const auto s = a.find('/');
        if (s == std::string::npos || a.compare(0, s, type, 0, slash) != 0)
            continue;
        if (a.compare(s + 1, std::string::npos, "*") == 0 || a.compare(s + 1, std::string::npos, type, slash + 1) == 0)
            return true;
    }
    return false;
}

// Where `needle` first occurs in `hay`; glibc's memmem stays linear on any
// input (a body full of near-delimiters costs no more than any other).
std::size_t find(std::string_view hay, std::string_view needle)
{
    const void *at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char *>(at) - hay.data()) : std::string_view::npos;
}

// Every malformed-form refusal shares status 400 and code InvalidRequest; only the message
// differs.
HttpResponse brokenForm(const std::string &message) { return storageError("400", "InvalidRequest", "Invalid Input", message); }

} // namespace

HttpResponse storageError(const std::string &statusCode, const std::string &code, const std::string &error, const std::string &message)
{
    // Only a three-character code starting with '5' becomes HTTP 500; "413" and "415" are sent as
    // 400, with the real code in the JSON body.
    const int http = statusCode.size() == 3 && statusCode[0] == '5' ? 500 : 400;
    return HttpResponse::json(http, {{"statusCode", statusCode}, {"code", code}, {"error", error}, {"message", message}});
}

HttpResponse objectTooLarge()
{
    return storageError("413", "EntityTooLarge", "Payload too large", "The object exceeded the maximum allowed size");
}

HttpResponse quotaExceeded()
{
    return storageError("413", "EntityTooLarge", "Payload too large", "The object exceeded the account's storage quota in this bucket");
}

std::variant<std::string, HttpResponse> storedMediaType(const BucketLimits &limits, const std::string &declared, const std::string &key)
{
    // An upload that names no type is treated as application/octet-stream before validation.
    std::string type = declared.empty() ? std::string("application/octet-stream") : declared;
    if (!validMediaType(type))
        return storageError("400", "InvalidMimeType", "Invalid Input", "The content type is not a valid media type");
    // Without an allow-list the declared type is stored as is, with no guess from the key.
    if (limits.allowedMimeTypes.empty())
        return type;
    auto base = essence(type);
    // Only the generic type is replaced by the extension's image type, and the stored type then
    // loses its parameters too: "application/octet-stream" with key "a/b.webp" is stored as
    // "image/webp".
    if (base == "application/octet-stream") {
        if (auto fromKey = imageTypeOfKey(key))
            type = base = *fromKey;
    }
    if (!typeAllowed(limits.allowedMimeTypes, base))
        return storageError("415", "InvalidMimeType", "invalid_mime_type", "mime type " + type + " is not supported");
    return type;
}

std::optional<std::string> formBoundary(const std::string &contentType)
{
    if (essence(contentType) != "multipart/form-data")
        return std::nullopt;
    const auto params = headerParams(contentType);
    const auto it = params.find("boundary");
    // A missing, empty, longer-than-70 or line-breaking boundary gives "" rather than nullopt, so
    // a caller can tell a broken form from a non-form body.
    if (it == params.end() || it->second.empty() || it->second.size() > 70
        || it->second.find_first_of("\r\n") != std::string::npos)
        return std::string();
    return it->second;
}

// A raw body goes straight to the file: part_ starts as File and state_ is never consulted.
UploadBody::UploadBody(BucketLimits limits, std::string key) : limits_(std::move(limits)), key_(std::move(key)), part_(Part::File) {}

UploadBody::UploadBody(BucketLimits limits, std::string key, const std::string &boundary)
    : limits_(std::move(limits)), key_(std::move(key)), form_(true), delimiter_("\r\n--" + boundary), pending_("\r\n")
{
    // The first delimiter may open the body without a line break before it:
    // one is put in front, so that every delimiter reads the same.
}

BodyFilter::Verdict UploadBody::refuse(HttpResponse why)
{
    // Only the first refusal is kept, so refusal() and incomplete() report what stopped reading
    // first.
    if (!refusal_)
        refusal_ = std::move(why);
    return Verdict::Refuse;
}

HttpResponse UploadBody::refusal() const
{
    // Falls back to a generic 400 when asked before anything was refused.
    return refusal_ ? *refusal_ : brokenForm("The upload was refused");
}

std::optional<std::string> UploadBody::field(const std::string &name) const
{
    const auto it = fields_.find(name);
    // Returns a copy of the value; a field sent with no bytes yields an empty string, not nullopt,
    // since startPart creates its entry.
    return it == fields_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<HttpResponse> UploadBody::incomplete() const
{
    // A refusal wins over every other answer; a raw body with none is always complete, since it
    // has no closing delimiter to wait for.
    if (refusal_)
        return *refusal_;
    if (!form_)
        return std::nullopt;
    if (!fileSeen_)
        return brokenForm("No content provided");
    // A file part was found but the closing "--" never came, e.g. the body ended mid-file.
    if (state_ != State::Done)
        return brokenForm("Unexpected end of form");
    return std::nullopt;
}

bool UploadBody::keepBytes(std::string_view bytes, const Keep &keep, bool &diskFailed)
{
    if (bytes.empty())
        return true;
    switch (part_) {
    case Part::File:
        // kept_ grows before the checks, so it counts the refused chunk too: with a 10-byte cap,
        // chunks of 6 and 6 refuse on the second and kept() reads 12.
        kept_ += bytes.size();
        if (limits_.fileSizeLimit && kept_ > *limits_.fileSizeLimit) {
            refuse(objectTooLarge());
            return false;
        }
        if (quotaLeft_ && kept_ > *quotaLeft_) {
            refuse(quotaExceeded());
            return false;
        }
        // Bytes reach keep only after both caps pass; a false from keep is a disk fault, not a
        // refusal, and is reported through diskFailed.
        if (!keep(bytes.data(), bytes.size())) {
            diskFailed = true;
            return false;
        }
        return true;
    case Part::Field:
        // The cap covers all field values together, not each field.
        fieldBytes_ += bytes.size();
        if (fieldBytes_ > kMaxFieldBytes) {
            refuse(storageError("413", "EntityTooLarge", "Payload too large", "The form's fields exceeded the maximum allowed size"));
            return false;
        }
        // fieldName_ was set by startPart; one field's bytes may arrive across several calls and
        // are appended.
        fields_[fieldName_].append(bytes);
        return true;
    case Part::Ignored:
        // Parts after the file, parts whose disposition is not form-data, and repeated fields are
        // read past and dropped.
        return true;
    }
    return true;
}

// Reads one part's header block: a field (its value is kept), the file (its
// type decided now, before any of its bytes are written), or a part that is
// read past (anything after the file).
bool UploadBody::startPart(std::string_view headers)
{
    std::string disposition, contentType;
    std::size_t pos = 0;
    // Header lines are split on CRLF; a line without ':' is skipped, and for a repeated header the
    // last one wins.
    while (pos < headers.size()) {
        auto end = headers.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = headers.size();
        const auto line = headers.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto name = lower(trim(line.substr(0, colon)));
        if (name == "content-disposition")
            disposition = trim(line.substr(colon + 1));
        else if (name == "content-type")
            contentType = trim(line.substr(colon + 1));
    }
    // The part counts as ignored until shown otherwise, so each early return leaves its bytes
    // dropped.
    part_ = Part::Ignored;
    // Once the file is seen no later part is read, and the disposition's first item must be
    // form-data, case aside.
    if (fileSeen_ || lower(trim(std::string_view(disposition).substr(0, disposition.find(';')))) != "form-data")
        return true;
    const auto params = headerParams(disposition);
    // A part is the file by a filename or filename* parameter or, lacking both, by a part type of
    // application/octet-stream.
    const bool isFile = params.count("filename") || params.count("filename*") || essence(contentType) == "application/octet-stream";
    if (!isFile) {
        // A field without a name is stored under "".
        const auto name = params.count("name") ? params.at("name") : std::string();
        if (fields_.count(name)) {
            return true;   // the first value of a field counts
        }
        // Checked only for new names, so 64 distinct fields fit and the 65th refuses the form.
        if (fields_.size() >= kMaxFields) {
            refuse(brokenForm("The form has too many fields"));
            return false;
        }
        fieldName_ = name;
        // Creating the entry now makes an empty field exist and makes a later part with this name
        // count as a repeat.
        fields_[fieldName_];
        part_ = Part::Field;
        return true;
    }
    // The form's own contentType field, sent before the file, wins over the
    // part's type; a part without a type is text.
    auto declared = field("contentType").value_or(std::string());
    if (declared.empty())
        declared = contentType.empty() ? std::string("text/plain") : contentType;
    // A refused type stores its response and returns false, which makes step stop at this part's
    // header with nothing written.
    auto type = storedMediaType(limits_, declared, key_);
    if (auto *refused = std::get_if<HttpResponse>(&type)) {
        refuse(std::move(*refused));
        return false;
    }
    // mediaType_ may differ from the declared type when storedMediaType replaced a generic type by
    // the key's image type.
    mediaType_ = std::get<std::string>(type);
    fileSeen_ = true;
    part_ = Part::File;
    return true;
}

// Reads as much of `in` as can be decided on; answers how much that was.
std::size_t UploadBody::step(std::string_view in, const Keep &keep, bool &diskFailed)
{
    const std::string_view delimiter(delimiter_);
    std::size_t used = 0;
    // The return value is how many bytes of `in` were consumed; the caller keeps the rest for the
    // next call.
    while (used < in.size() && !refusal_ && !diskFailed) {
        const auto rest = in.substr(used);
        switch (state_) {
        case State::Preamble:
        case State::Body: {
            const bool body = state_ == State::Body;
            // In Preamble the bytes before the delimiter are skipped; in Body they belong to the
            // current part.
            if (const auto at = find(rest, delimiter); at != std::string_view::npos) {
                if (body && !keepBytes(rest.substr(0, at), keep, diskFailed))
                    return used;
                used += at + delimiter.size();
                state_ = State::AfterDelimiter;
                // The part ends at its delimiter, so no later byte goes to it before the next
                // header is read.
                part_ = Part::Ignored;
                continue;
            }
            // Everything but what may be the start of the next delimiter.
            std::size_t hold = 0;
            // Tries the longest suffix first for one equal to a prefix of the delimiter; with
            // delimiter "\r\n--xyz" and rest ending "...\r\n-", hold is 3 and those bytes wait for
            // the next call.
            for (auto k = std::min(rest.size(), delimiter.size() - 1); k > 0 && hold == 0; --k)
                if (rest.substr(rest.size() - k) == delimiter.substr(0, k))
                    hold = k;
            if (body && !keepBytes(rest.substr(0, rest.size() - hold), keep, diskFailed))
                return used;
            // Everything before the held tail is consumed even though no delimiter was found.
            return used + rest.size() - hold;
        }
        case State::AfterDelimiter: {
            // "--" closes the form; blanks and a line break open the next part.
            if (rest.size() < 2)
                return used;
            // Whatever follows the closing "--" is consumed unread.
            if (rest.substr(0, 2) == "--") {
                state_ = State::Done;
                return in.size();
            }
            const auto eol = rest.find("\r\n");
            // Waits for a line break for up to 255 bytes; 256 or more without one is refused
            // below.
            if (eol == std::string_view::npos && rest.size() < 256)
                return used;
            // Only spaces and tabs may stand between the boundary and its CRLF.
            if (eol == std::string_view::npos || rest.substr(0, eol).find_first_not_of(" \t") != std::string_view::npos) {
                refuse(brokenForm("The form is malformed: a boundary is followed by neither a line break nor \"--\""));
                return used;
            }
            used += eol + 2;
            state_ = State::Headers;
            continue;
        }
        case State::Headers: {
            if (rest.size() < 2)
                return used;
            // A CRLF right after the delimiter's line means an empty header block, which still
            // reaches startPart and, lacking a disposition, is ignored.
            std::size_t end = 0, skip = 2;   // a part without headers
            if (rest.substr(0, 2) != "\r\n") {
                end = rest.find("\r\n\r\n");
                skip = 4;
                // An unfinished block waits in pending_ for more bytes; this check bounds how far
                // it may grow.
                if (end == std::string_view::npos) {
                    if (rest.size() > kMaxPartHeader)
                        refuse(brokenForm("The form is malformed: a part's header is too long"));
                    return used;
                }
            }
            if (end > kMaxPartHeader) {
                refuse(brokenForm("The form is malformed: a part's header is too long"));
                return used;
            }
            // startPart gets the block without its closing blank line; on refusal the header stays
            // unconsumed and reading ends.
            if (!startPart(rest.substr(0, end)))
                return used;
            used += end + skip;
            state_ = State::Body;
            continue;
        }
        case State::Done:
            return in.size();   // after the closing delimiter: nothing counts
        }
    }
    return used;
}

BodyFilter::Verdict UploadBody::feed(const char *data, std::size_t size, const Keep &keep)
{
    // A body once refused takes no more bytes.
    if (refusal_)
        return Verdict::Refuse;
    bool diskFailed = false;
    std::string_view in(data, size);
    if (!form_) {
        // A raw body has no framing: each chunk goes through keepBytes whole, and its outcome
        // shows in refusal_ and diskFailed.
        keepBytes(in, keep, diskFailed);
    } else {
        // Straight from the caller's buffer while nothing is held back; else
        // what was held back (a delimiter's possible start, an unfinished
        // part header) is joined with the next bytes, a little at a time.
        while (!refusal_ && !diskFailed) {
            if (pending_.empty()) {
                const auto used = step(in, keep, diskFailed);
                // The unused tail, such as a held delimiter start, is copied into pending_; it is
                // empty when step used everything.
                pending_.assign(in.substr(std::min(used, in.size())));
                break;
            }
            // At most 64 KiB of new input is appended per round so pending_ stays small; once step
            // empties pending_, the next round reads the rest of `in` in place.
            const auto take = std::min(in.size(), kJoin);
            pending_.append(in.substr(0, take));
            in.remove_prefix(take);
            // step sees pending_ as one contiguous view, so a delimiter split across two calls is
            // found here.
            pending_.erase(0, step(pending_, keep, diskFailed));
            if (in.empty())
                break;
        }
    }
    if (refusal_)
        return Verdict::Refuse;
    // A refusal outranks a disk failure.
    return diskFailed ? Verdict::DiskFailed : Verdict::Go;
}

} // namespace velmora::server
