// Uploads and downloads of transfer files: the signed single-PUT address,
// multipart uploads (open, sign a part, join the parts in order) and the
// signed download address of an object that one of the caller's transfers
// names. Objects live in the private bucket "velmora"; parts in a bucket of
// their own that only signed addresses reach.
//
// A multipart upload's bytes are assembled in one file from the start: the
// upload opens it (an object "<upload id>" of the parts bucket, so it goes
// with its owner's account), each part's body is written in place at the
// part's offset and only recorded as the object "<upload id>/<n>", and
// completion checks every part and then stores that file as the object, with
// no copy. A part being written holds its upload open: completion waits for
// no body, it refuses while one is still arriving.

#include "db/sql_values.h"
#include "server/server.h"
#include "storage/storage_service.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

namespace velmora::server {

using json = nlohmann::json;
using namespace transfers;

namespace {

constexpr std::int64_t kMaxParts = 10000;
constexpr std::int64_t kDefaultTtl = 900;
constexpr std::int64_t kMaxTtl = 7 * 24 * 3600;

// How many parts of `partSize` bytes hold `size` bytes (both at least 0 and
// 1): divided first, so no size a request can name overflows.
std::int64_t partsFor(std::int64_t size, std::int64_t partSize)
{
    return size / partSize + (size % partSize != 0 ? 1 : 0);
}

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

    std::int64_t partCount() const { return partsFor(size, partSize); }
    std::int64_t partLength(std::int64_t n) const { return std::min(partSize, size - (n - 1) * partSize); }
    std::string partKey(std::int64_t n) const { return id + '/' + std::to_string(n); }
    // The object whose file the parts are written into.
    const std::string &assemblyKey() const { return id; }
};

// Part bodies being written: how many per upload, and which parts. The
// mutex is taken before the database lock.
struct Writers {
    std::mutex mutex;
    std::map<std::string, int> active;
    std::set<std::string> parts;
};

Writers &writers()
{
    static Writers w;
    return w;
}

std::optional<MultipartUpload> uploadById(Server &server, const std::string &uploadId)
{
    auto lock = server.lockDatabase();
    SQLite::Statement q(server.database(), "SELECT id, user_id, object_key, mime_type, size_bytes, part_size FROM multipart_uploads WHERE id = ?");
    q.bind(1, uploadId);
    if (!q.executeStep())
        return std::nullopt;
    MultipartUpload u;
    u.id = q.getColumn(0).getString();
    u.userId = q.getColumn(1).getString();
    u.objectKey = q.getColumn(2).getString();
    u.mimeType = q.getColumn(3).getString();
    u.size = q.getColumn(4).getInt64();
    u.partSize = q.getColumn(5).getInt64();
    return u;
}

// In the storage's error shape: HTTP 400, the real status inside.
HttpResponse partRefusal(const std::string &message, const std::string &status = "400")
{
    return HttpResponse::json(400, {{"statusCode", status}, {"error", status == "409" ? "Conflict" : "Invalid Input"}, {"message", message}});
}

// Where the body of the part "<upload id>/<n>" goes: its place in the
// upload's file, when the upload is open, the body is exactly as long as the
// part and no other body of the part is arriving. The lease counts the body
// as being written until it is released. The part's earlier record goes at
// once: its bytes are being overwritten, so until this body is complete the
// part counts as not uploaded.
std::variant<BodyPlacement, HttpResponse> placePart(Server &server, const std::string &key, std::optional<std::uint64_t> length)
{
    const auto slash = key.find('/');
    const auto number = slash == std::string::npos ? std::string() : key.substr(slash + 1);
    if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos)
        return partRefusal("Not a part of an upload");
    const auto n = std::stoll(number);
    std::lock_guard lock(writers().mutex);
    const auto upload = uploadById(server, key.substr(0, slash));
    if (!upload || n < 1 || n > upload->partCount())
        return partRefusal("Not a part of an open upload");
    if (!length || static_cast<std::int64_t>(*length) != upload->partLength(n))
        return partRefusal("Part " + number + " must be sent with a Content-Length of " + std::to_string(upload->partLength(n)) + " bytes");
    const auto assembly = server.storage().object(kPartsBucket, upload->assemblyKey());
    if (!assembly)
        return partRefusal("Not a part of an open upload");
    if (!writers().parts.insert(key).second)
        return partRefusal("Part " + number + " is already being sent", "409");
    ++writers().active[upload->id];
    server.storage().removeObject(kPartsBucket, key);
    BodyPlacement place;
    place.file = assembly->file;
    place.offset = static_cast<std::uint64_t>((n - 1) * upload->partSize);
    place.lease = std::shared_ptr<void>(nullptr, [id = upload->id, key](void *) {
        std::lock_guard released(writers().mutex);
        writers().parts.erase(key);
        if (--writers().active[id] == 0)
            writers().active.erase(id);
    });
    return place;
}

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
    auto u = uploadById(server, *uploadId);
    if (!u)
        return failure(404, "Upload not found");
    if (u->userId != *request.caller.userId)
        return failure(403, "Upload does not belong to you");
    if (u->objectKey != *key)
        return failure(400, "object_key does not match the upload");
    return *u;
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
    if (partsFor(*size, partSize) > kMaxParts)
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
    // The file the parts are written into, empty until they come.
    {
        const auto empty = server.storage().newTempFile();
        const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::close(fd) != 0 || !server.storage().storeFile(kPartsBucket, id, empty, "application/octet-stream", uid, false))
            return failure(500, "Failed to open the upload");
    }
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
    // Under the writers' lock no part body can start or still be arriving
    // while the parts are checked and the upload is closed.
    std::lock_guard lock(writers().mutex);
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
    if (writers().active.count(upload.id))
        return failure(409, "A part of this upload is still being sent");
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
    }

    // The parts are in place in the upload's file: it becomes the object.
    const auto assembly = server.storage().object(kPartsBucket, upload.assemblyKey());
    if (!assembly)
        return failure(500, "Failed to join the parts");
    // Stored through a second name, so that a failure leaves the upload as
    // it was.
    const auto link = server.storage().newTempFile();
    std::error_code ec;
    std::filesystem::create_hard_link(assembly->file, link, ec);
    if (ec)
        return failure(500, "Failed to join the parts");
    if (!server.storage().storeFile(kBucket, upload.objectKey, link, upload.mimeType, upload.userId, false))
        return failure(409, "An object with this key already exists");

    for (std::int64_t n = 1; n <= upload.partCount(); ++n)
        server.storage().removeObject(kPartsBucket, upload.partKey(n));
    server.storage().removeObject(kPartsBucket, upload.assemblyKey());
    {
        auto db = server.lockDatabase();
        SQLite::Statement del(server.database(), "DELETE FROM multipart_uploads WHERE id = ?");
        del.bind(1, upload.id);
        del.exec();
    }
    return success({{"object_key", upload.objectKey}, {"size_bytes", upload.size}});
}

// Multipart uploads not completed within `abandonedUploadLifetime` of their
// opening go, with their parts and the bytes written so far: the parts and
// the upload's file first, then its record (a sweep cut in between finds the
// record again and finishes). An upload with a part body still arriving is
// left for the next sweep.
void removeAbandonedUploads(Server &server)
{
    const auto lifetime = server.options().abandonedUploadLifetime;
    if (lifetime <= 0)
        return;
    std::vector<std::string> ids;
    {
        auto lock = server.lockDatabase();
        SQLite::Statement q(server.database(), "SELECT id FROM multipart_uploads WHERE created_at < ?");
        q.bind(1, timestampAfter(server, -lifetime));
        while (q.executeStep())
            ids.push_back(q.getColumn(0).getString());
    }
    for (const auto &id : ids) {
        // Under the writers' lock no part body starts and completion waits.
        std::lock_guard writing(writers().mutex);
        if (writers().active.count(id))
            continue;
        server.storage().removeTree(kPartsBucket, id);
        auto lock = server.lockDatabase();
        SQLite::Statement del(server.database(), "DELETE FROM multipart_uploads WHERE id = ?");
        del.bind(1, id);
        del.exec();
    }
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
    server.storage().setPolicy(kPartsBucket, [](const Caller &, StorageOp, const std::string &, const std::optional<std::string> &) { return false; },
                               ListScope::None);
    server.storage().setPlacement(kPartsBucket, [&server](const std::string &key, std::optional<std::uint64_t> length) {
        return placePart(server, key, length);
    });

    server.storage().addSweep([&server] { removeAbandonedUploads(server); });

    server.registerFunction("signed-url", signedUrl);
    server.registerFunction("multipart-init", multipartInit);
    server.registerFunction("multipart-sign-part", multipartSignPart);
    server.registerFunction("multipart-complete", multipartComplete);
    server.registerFunction("download-url", downloadUrl);
}

} // namespace velmora::server
