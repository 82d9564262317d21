// An upload's body as storage reads it: "<Content-Type>\n<body>". The type is
// checked as a media type and against a bucket's list; a body that is no
// form is kept as it comes; a multipart form is read twice, in one piece and
// in pieces of sizes drawn from the input, and both reads must agree on
// what is kept, the fields and the verdict. Its metadata field is then read
// as the upload reads it. The same body is also read as a url-encoded form
// (the backend's own pages post those), and the type line as an
// x-metadata header (base64 JSON).

#include "fuzz_support.h"

#include "core/crypto.h"
#include "core/http_types.h"
#include "storage/upload_body.h"

using namespace velmora::server;

namespace {

const std::string kKey = "folder/picture.png";

struct Outcome {
    bool refused = false;
    std::string kept;
    std::optional<int> incomplete;   // the status it answers, when incomplete
    std::string mediaType;
    std::optional<std::string> fields[4];
};

std::uint64_t mix(std::string_view text)
{
    std::uint64_t h = 1469598103934665603ULL;   // FNV-1a
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

Outcome read(UploadBody &body, std::string_view bytes, std::uint64_t pieces)
{
    Outcome out;
    const BodyFilter::Keep keep = [&](const char *data, std::size_t size) {
        out.kept.append(data, size);
        return true;
    };
    std::size_t at = 0;
    while (at < bytes.size() && !out.refused) {
        std::size_t n = bytes.size() - at;
        if (pieces) {
            n = std::min<std::size_t>(n, 1 + pieces % 67);
            pieces = pieces * 6364136223846793005ULL + 1442695040888963407ULL;
            pieces ^= pieces >> 29;
        }
        out.refused = body.feed(bytes.data() + at, n, keep) == BodyFilter::Verdict::Refuse;
        at += n;
    }
    FUZZ_CHECK(body.kept() == out.kept.size() || out.refused);
    if (const auto why = body.incomplete())
        out.incomplete = why->status;
    out.mediaType = body.mediaType();
    const char *names[] = {"metadata", "userMetadata", "cacheControl", "contentType"};
    for (std::size_t i = 0; i < 4; ++i)
        out.fields[i] = body.field(names[i]);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [typeLine, body] = velmora::fuzz::splitAt(input, '\n');
    const std::string contentType(typeLine);
    const auto h = mix(input);

    BucketLimits limits;
    if (h & 1)
        limits.fileSizeLimit = (h >> 8) & 0xfff;
    if (h & 2)
        limits.allowedMimeTypes = {"image/*", "text/plain"};
    const auto stored = storedMediaType(limits, contentType, kKey);
    if (const auto *type = std::get_if<std::string>(&stored))
        FUZZ_CHECK(validMediaType(*type));

    parseQueryString(body);
    if (const auto raw = base64Decode(typeLine))
        if (const auto meta = velmora::fuzz::readOutsideJson(*raw))
            velmora::fuzz::useJson(*meta);

    const auto boundary = formBoundary(contentType);
    if (!boundary || boundary->empty()) {
        UploadBody plain(limits, kKey);
        const auto out = read(plain, body, h | 1);
        FUZZ_CHECK(out.refused || out.kept == body);
        return 0;
    }
    UploadBody whole(limits, kKey, *boundary);
    UploadBody inPieces(limits, kKey, *boundary);
    if (h & 4) {
        whole.holdToQuota((h >> 20) & 0xffff);
        inPieces.holdToQuota((h >> 20) & 0xffff);
    }
    const auto a = read(whole, body, 0);
    const auto b = read(inPieces, body, h | 1);
    FUZZ_CHECK(a.refused == b.refused);
    if (a.refused)
        return 0;
    FUZZ_CHECK(a.kept == b.kept);
    FUZZ_CHECK(a.incomplete == b.incomplete);
    FUZZ_CHECK(a.mediaType == b.mediaType);
    for (std::size_t i = 0; i < 4; ++i)
        FUZZ_CHECK(a.fields[i] == b.fields[i]);
    if (limits.fileSizeLimit)
        FUZZ_CHECK(a.kept.size() <= *limits.fileSizeLimit);
    if (a.incomplete)
        return 0;
    // As the upload reads its metadata: a JSON object, or nothing.
    if (const auto meta = velmora::fuzz::readOutsideJson(a.fields[0].value_or(a.fields[1].value_or(std::string())))) {
        if (meta->is_object()) {
            FUZZ_CHECK(velmora::fuzz::depthOf(*meta) <= velmora::server::kMaxJsonDepth);
            velmora::fuzz::useJson(*meta);
        }
    }
    return 0;
}
