// Uploads and downloads of transfer files: the signed single-PUT address,
// multipart uploads (open, sign a part, join the parts in order) and the
// signed download address of an object that one of the caller's transfers
// names. Objects live in the private bucket "velmora"; parts in a bucket of
// their own that only signed addresses reach.

#include "rest/sql_values.h"
#include "server/server.h"
#include "storage/storage_service.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

namespace velmora::server {

using json = nlohmann::json;
using namespace transfers;

namespace {

constexpr std::int64_t kMaxParts = 10000;
constexpr std::int64_t kDefaultTtl = 900;
constexpr std::int64_t kMaxTtl = 7 * 24 * 3600;

// A file name as the last segment of an object key: letters, digits, "_",
// "-" and "." kept, every other character (and every run of them) one "_".
std::string keySafeName(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        const bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_';
        const char next = keep ? static_cast<char>(c) : '_';
        if (next == '_' && !out.empty() && out.back() == '_')
            continue;
        out += next;
    }
    while (!out.empty() && out.front() == '_')
        out.erase(0, 1);
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    if (out.find_first_not_of('.') == std::string::npos)
        out = "file";
    return out.substr(0, 200);
}

struct MultipartUpload {
    std::string id;
    std::string userId;
    std::string objectKey;
    std::string mimeType;
    std::int64_t size = 0;
    std::int64_t partSize = 1;

    std::int64_t partCount() const { return (size + partSize - 1) / partSize; }
    std::int64_t partLength(std::int64_t n) const { return std::min(partSize, size - (n - 1) * partSize); }
    std::string partKey(std::int64_t n) const { return id + '/' + std::to_string(n); }
};

// The upload that `object_key` and `upload_id` of the body name, when the
// request may go on and the upload is the caller's; otherwise the refusal.
std::variant<MultipartUpload, FunctionResponse> openUpload(Server &server, const FunctionRequest &request)
{
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto key = stringField(request.body, "object_key");
    const auto uploadId = stringField(request.body, "upload_id");
    if (!key || !uploadId)
        return failure(400, "object_key and upload_id are required");
    auto lock = server.lockDatabase();
    SQLite::Statement q(server.database(), "SELECT id, user_id, object_key, mime_type, size_bytes, part_size FROM multipart_uploads WHERE id = ?");
    q.bind(1, *uploadId);
    if (!q.executeStep())
        return failure(404, "Upload not found");
    MultipartUpload u;
    u.id = q.getColumn(0).getString();
    u.userId = q.getColumn(1).getString();
    u.objectKey = q.getColumn(2).getString();
    u.mimeType = q.getColumn(3).getString();
    u.size = q.getColumn(4).getInt64();
    u.partSize = q.getColumn(5).getInt64();
    if (u.userId != *request.caller.userId)
        return failure(403, "Upload does not belong to you");
    if (u.objectKey != *key)
        return failure(400, "object_key does not match the upload");
    return u;
}

// Appends the whole of `from` to the open descriptor `out`, in the kernel
// where it can, else through a 1 MiB buffer.
bool appendFile(int out, const std::filesystem::path &from, std::int64_t length)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    std::int64_t left = length;
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (left > 0) {
        ssize_t n = -1;
        if (kernelCopy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(std::min<std::int64_t>(left, 1LL << 30)), 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size()))));
            for (ssize_t done = 0; n > 0 && done < n;) {
                const auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w <= 0) {
                    n = -1;
                    break;
                }
                done += w;
            }
        }
        if (n <= 0)
            break;
        left -= n;
    }
    ::close(in);
    return left == 0;
}

FunctionResponse signedUrl(Server &server, const FunctionRequest &request)
{
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto key = stringField(request.body, "key");
    if (!key)
        return failure(400, "key is required");
    const auto &uid = *request.caller.userId;
    if (key->compare(0, uploadPrefix(uid).size(), uploadPrefix(uid)) != 0)
        return failure(403, "Object key must begin with " + uploadPrefix(uid));
    if (!ownsKey(uid, *key))
        return failure(400, "Invalid object key");
    if (server.storage().object(kBucket, *key))
        return failure(409, "An object with this key already exists");
    const auto path = server.storage().signedUploadPath(kBucket, *key, false, uid);
    return success({{"signed_url", signedStorageUrl(server, path, kBucket, *key)}, {"upload", {{"key", *key}}}});
}

FunctionResponse multipartInit(Server &server, const FunctionRequest &request)
{
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto filename = stringField(request.body, "filename");
    if (!filename || filename->empty())
        return failure(400, "filename is required");
    const auto size = integerField(request.body, "size_bytes");
    const auto partSize = std::max<std::int64_t>(1, server.options().multipartPartSize);
    if (!size || *size < 0)
        return failure(400, "size_bytes must be a whole number of bytes");
    if ((*size + partSize - 1) / partSize > kMaxParts)
        return failure(400, "File is too large for a multipart upload");
    bool mimePresent = false;
    auto mime = stringField(request.body, "mime_type", &mimePresent);
    if (mimePresent && !mime)
        return failure(400, "mime_type must be a text");
    if (!mime || mime->empty())
        mime = "application/octet-stream";
    if (!validMediaType(*mime))
        return failure(400, "mime_type must be a media type such as text/plain");

    const auto &uid = *request.caller.userId;
    const auto id = randomUuid();
    const auto key = uploadPrefix(uid) + id + '/' + keySafeName(*filename);
    {
        auto lock = server.lockDatabase();
        SQLite::Statement ins(server.database(), "INSERT INTO multipart_uploads (id, user_id, object_key, mime_type, size_bytes, part_size, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        ins.bind(1, id);
        ins.bind(2, uid);
        ins.bind(3, key);
        ins.bind(4, *mime);
        ins.bind(5, *size);
        ins.bind(6, partSize);
        ins.bind(7, timestampNow(server));
        ins.exec();
    }
    return success({{"upload_id", id},
                    {"object_key", key},
                    {"part_size", partSize},
                    {"max_concurrency", std::max(1, server.options().multipartMaxConcurrency)}});
}

FunctionResponse multipartSignPart(Server &server, const FunctionRequest &request)
{
    auto opened = openUpload(server, request);
    if (auto *refusal = std::get_if<FunctionResponse>(&opened))
        return *refusal;
    const auto &upload = std::get<MultipartUpload>(opened);
    const auto part = integerField(request.body, "part_number");
    if (!part || *part < 1 || *part > upload.partCount())
        return failure(400, "part_number must lie between 1 and " + std::to_string(upload.partCount()));
    // A part may be sent again (a retry replaces it).
    const auto path = server.storage().signedUploadPath(kPartsBucket, upload.partKey(*part), true, upload.userId);
    return success({{"url", signedStorageUrl(server, path, kPartsBucket, upload.partKey(*part))}});
}

FunctionResponse multipartComplete(Server &server, const FunctionRequest &request)
{
    auto opened = openUpload(server, request);
    if (auto *refusal = std::get_if<FunctionResponse>(&opened))
        return *refusal;
    const auto &upload = std::get<MultipartUpload>(opened);
    const auto parts = request.body.find("parts");
    if (parts == request.body.end() || !parts->is_array())
        return failure(400, "parts must be a list");

    std::map<std::int64_t, std::string> etags;
    for (const auto &entry : *parts) {
        const auto number = entry.is_object() ? integerField(entry, "PartNumber") : std::nullopt;
        const auto etag = entry.is_object() ? stringField(entry, "ETag") : std::nullopt;
        if (!number || !etag)
            return failure(400, "Each part needs a PartNumber and an ETag");
        if (*number < 1 || *number > upload.partCount())
            return failure(400, "Part " + std::to_string(*number) + " is not a part of this upload");
        if (!etags.emplace(*number, *etag).second)
            return failure(400, "Part " + std::to_string(*number) + " is listed twice");
    }
    std::vector<StoredObject> stored;
    for (std::int64_t n = 1; n <= upload.partCount(); ++n) {
        const auto listed = etags.find(n);
        if (listed == etags.end())
            return failure(400, "Part " + std::to_string(n) + " is missing");
        auto object = server.storage().object(kPartsBucket, upload.partKey(n));
        if (!object)
            return failure(400, "Part " + std::to_string(n) + " was not uploaded");
        if (listed->second != '"' + object->id + '"')
            return failure(400, "ETag of part " + std::to_string(n) + " does not match the uploaded part");
        if (static_cast<std::int64_t>(object->size) != upload.partLength(n))
            return failure(400, "Part " + std::to_string(n) + " has " + std::to_string(object->size) + " bytes, expected " + std::to_string(upload.partLength(n)));
        stored.push_back(std::move(*object));
    }

    // Join in part order into a new file, never through memory.
    const auto joined = server.storage().newTempFile();
    const int out = ::open(joined.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return failure(500, "Failed to join the parts");
    bool ok = true;
    for (const auto &part : stored)
        if (!(ok = appendFile(out, part.file, static_cast<std::int64_t>(part.size))))
            break;
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(joined, ec);
        return failure(500, "Failed to join the parts");
    }
    if (!server.storage().storeFile(kBucket, upload.objectKey, joined, upload.mimeType, upload.userId, false))
        return failure(409, "An object with this key already exists");

    for (std::int64_t n = 1; n <= upload.partCount(); ++n)
        server.storage().removeObject(kPartsBucket, upload.partKey(n));
    {
        auto lock = server.lockDatabase();
        SQLite::Statement del(server.database(), "DELETE FROM multipart_uploads WHERE id = ?");
        del.bind(1, upload.id);
        del.exec();
    }
    return success({{"object_key", upload.objectKey}, {"size_bytes", upload.size}});
}

FunctionResponse downloadUrl(Server &server, const FunctionRequest &request)
{
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto given = stringField(request.body, "object_key");
    if (!given || given->empty())
        return failure(400, "object_key is required");
    bool ttlPresent = false;
    const auto ttl = integerField(request.body, "ttl_seconds", &ttlPresent);
    if (ttlPresent && (!ttl || *ttl < 1 || *ttl > kMaxTtl))
        return failure(400, "ttl_seconds must lie between 1 and " + std::to_string(kMaxTtl));
    const auto key = objectKeyOf(*given);
    if (!StorageService::isValidKey(key))
        return failure(400, "Invalid object key");

    const auto &uid = *request.caller.userId;
    bool granted = false;
    bool current = false;   // named by a transfer whose files are still kept
    {
        auto lock = server.lockDatabase();
        SQLite::Statement q(server.database(),
                            "SELECT r2_key, expires_at > ? FROM transfers t WHERE r2_key IS NOT NULL AND instr(r2_key, ?) > 0 AND "
                            "(sender_id = ? OR EXISTS (SELECT 1 FROM transfer_targets tt WHERE tt.transfer_id = t.id AND tt.owner_id = ?))");
        q.bind(1, timestampNow(server));
        q.bind(2, key);
        q.bind(3, uid);
        q.bind(4, uid);
        while (!current && q.executeStep()) {
            const auto keys = splitKeys(q.getColumn(0).getString());
            if (std::any_of(keys.begin(), keys.end(), [&](const std::string &k) { return objectKeyOf(k) == key; })) {
                granted = true;
                current = q.getColumn(1).getInt() != 0;
            }
        }
    }
    if (!granted)
        return failure(403, "Access denied");
    if (!current)
        return failure(404, "The files of this transfer have expired");
    if (!server.storage().object(kBucket, key))
        return failure(404, "Object not found");
    const auto path = server.storage().signedDownloadPath(kBucket, key, static_cast<int>(ttl.value_or(kDefaultTtl)));
    return success({{"url", signedStorageUrl(server, path, kBucket, key)}});
}

} // namespace

void install_transfer_uploads(Server &server)
{
    server.storage().createBucket(kBucket, false);
    server.storage().createBucket(kPartsBucket, false);
    // Direct storage calls: a user writes new objects only in their own
    // upload folder and reads only their own objects; everything else goes
    // through the signed addresses below.
    server.storage().setPolicy(kBucket, [](const Caller &caller, StorageOp op, const std::string &key, const std::optional<std::string> &owner) {
        if (caller.role != "authenticated" || !caller.userId)
            return false;
        if (op == StorageOp::Write)
            return ownsKey(*caller.userId, key) && (!owner || *owner == *caller.userId);
        return owner && *owner == *caller.userId;
    });
    server.storage().setPolicy(kPartsBucket, [](const Caller &, StorageOp, const std::string &, const std::optional<std::string> &) { return false; });

    server.registerFunction("signed-url", signedUrl);
    server.registerFunction("multipart-init", multipartInit);
    server.registerFunction("multipart-sign-part", multipartSignPart);
    server.registerFunction("multipart-complete", multipartComplete);
    server.registerFunction("download-url", downloadUrl);
}

} // namespace velmora::server
