#include "storage/storage_service.h"

#include "auth/auth_service.h"
#include "core/crypto.h"
#include "core/jwt.h"
#include "db/read_connections.h"
#include "core/json_reader.h"
#include "server/server.h"
#include "storage/object_keys.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

namespace velmora::server {

using json = nlohmann::json;

namespace {

HttpResponse noSuchBucket() { return storageError("404", "NoSuchBucket", "Bucket not found", "Bucket not found"); }
HttpResponse noSuchKey() { return storageError("404", "NoSuchKey", "not_found", "Object not found"); }
HttpResponse accessDenied(const std::string &message) { return storageError("403", "AccessDenied", "Unauthorized", message); }
HttpResponse invalidKey(const std::string &key) { return storageError("400", "InvalidKey", "Invalid Input", "Invalid key: " + key); }
HttpResponse invalidRequest(const std::string &message) { return storageError("400", "InvalidRequest", "Invalid Input", message); }

// A whole number in a request body as the platform's checks read it: a JSON
// integer, or a string of decimal digits ("60", as some clients send it).
std::optional<std::int64_t> wholeNumber(const json &v)
{
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(v.get<std::int64_t>()) : std::nullopt;
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const auto &text = v.get_ref<const std::string &>();
        const std::string_view digits = !text.empty() && text[0] == '-' ? std::string_view(text).substr(1) : std::string_view(text);
        if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return std::stoll(text);
    }
    return std::nullopt;
}

// The longest lifetime of a signed address (its expiry must stay a safe
// integer of milliseconds, as the platform's own check has it).
constexpr std::int64_t kMaxExpiry = 9007199254740991LL / 1000;

// Media types a browser may show inline from the API's own origin: pictures,
// sound, video and plain text; none of them runs anything. Every other object
// is served as an attachment.
bool servedInline(const std::string &mimetype)
{
    static const std::set<std::string, std::less<>> kInline{
        "image/png",  "image/jpeg", "image/gif",  "image/webp", "image/avif", "image/bmp",  "text/plain", "audio/mpeg",
        "audio/ogg",  "audio/wav",  "audio/webm", "audio/mp4",  "audio/aac",  "audio/flac", "video/mp4",  "video/webm",
        "video/ogg",  "video/quicktime"};
    std::string essence = mimetype.substr(0, mimetype.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
        essence.pop_back();
    for (auto &c : essence)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kInline.count(essence) > 0;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string bearer(const HttpRequest &req)
{
    const auto h = req.header("authorization");
    if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0))
        return h.substr(7);
    return req.header("apikey");
}

} // namespace

// What a storage path names.
struct StorageService::Target {
    enum Kind { None, Upload, SignedUploadCreate, SignedUpload, SignDownload, SignedDownload, PublicRead, AuthenticatedRead, List, RemoveMany } kind = None;
    std::string bucket;
    std::string key;
};

struct StorageService::Upload {
    std::string bucket, key;
    bool upsert = false;
    std::optional<std::string> owner;
    std::string mimetype;
    std::string cacheControl;
    json metadata = json::object();
    bool signedUpload = false;
};

static StorageService::Target parseTarget(const HttpRequest &req);

StoragePolicy publicReadOwnFolderPolicy()
{
    return [](const Caller &caller, StorageOp op, const std::string &key, const std::optional<std::string> &owner) {
        if (caller.role == "service_role" || op == StorageOp::Read)
            return true;
        if (caller.role != "authenticated" || !caller.userId)
            return false;
        const auto prefix = *caller.userId + '/';
        const bool ownFolder = key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
        if (op == StorageOp::Write)
            return ownFolder && (!owner || owner == caller.userId);
        return ownFolder && owner == caller.userId;   // List, Remove
    };
}

StorageService::StorageService(Server &server)
    : server_(server), objects_(server.dataDir() / "storage" / "objects"), temp_(server.dataDir() / "storage" / "tmp")
{
    std::filesystem::create_directories(objects_);
    std::filesystem::create_directories(temp_);
    // Bodies an earlier run left behind are removed when a server starts
    // serving (Server::start), not here: an operator command builds a
    // Server beside a running one, whose uploads in flight live there.
}

void StorageService::createBucket(const std::string &id, bool isPublic)
{
    auto lock = server_.lockDatabase();
    SQLite::Statement q(server_.database(), "INSERT INTO storage_buckets (id, public, created_at) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET public = excluded.public");
    q.bind(1, id);
    q.bind(2, isPublic ? 1 : 0);
    q.bind(3, server_.clock().nowMillis());
    q.exec();
}

StorageService::~StorageService()
{
    stopServing();
}

void StorageService::setPolicy(const std::string &bucket, StoragePolicy policy, ListScope listScope)
{
    std::lock_guard lock(policiesMutex_);
    policies_[bucket] = std::move(policy);
    listScopes_[bucket] = listScope;
}

void StorageService::setAccountQuota(const std::string &bucket)
{
    std::lock_guard lock(policiesMutex_);
    quotaBuckets_.insert(bucket);
}

bool StorageService::hasAccountQuota(const std::string &bucket)
{
    std::lock_guard lock(policiesMutex_);
    return quotaBuckets_.count(bucket) > 0;
}

void StorageService::setPlacement(const std::string &bucket, Placement placement)
{
    std::lock_guard lock(policiesMutex_);
    placements_[bucket] = std::move(placement);
}

void StorageService::setLimits(const std::string &bucket, BucketLimits limits)
{
    std::lock_guard lock(policiesMutex_);
    limits_[bucket] = std::move(limits);
}

BucketLimits StorageService::limits(const std::string &bucket)
{
    std::lock_guard lock(policiesMutex_);
    const auto it = limits_.find(bucket);
    return it == limits_.end() ? BucketLimits{} : it->second;
}

std::optional<HttpResponse> StorageService::placeBody(HttpRequest &req, std::optional<std::uint64_t> length)
{
    const auto t = parseTarget(req);
    Placement placement;
    {
        std::lock_guard lock(policiesMutex_);
        if (auto it = placements_.find(t.bucket); it != placements_.end())
            placement = it->second;
    }
    const auto boundary = formBoundary(req.header("content-type"));
    if (!placement) {
        // What the uploading account may still store here (the header was
        // checked already; the body is held to it as it arrives).
        std::optional<std::uint64_t> quota;
        if (hasAccountQuota(t.bucket)) {
            Upload u;
            if (auto refusal = prepareUpload(req, u, false))
                return refusal;
            auto left = quotaLeft(t.bucket, u.owner, u.upsert ? std::optional<std::string>(t.key) : std::nullopt);
            if (auto *refusal = std::get_if<HttpResponse>(&left))
                return std::move(*refusal);
            quota = std::get<std::optional<std::uint64_t>>(left);
        }
        req.bodyFile = newTempFile();
        // A form keeps only its file part; a capped bucket counts what it keeps.
        const auto caps = limits(t.bucket);
        std::shared_ptr<UploadBody> filter;
        if (boundary)
            filter = std::make_shared<UploadBody>(caps, t.key, *boundary);
        else if (caps.fileSizeLimit || quota)
            filter = std::make_shared<UploadBody>(caps, t.key);
        if (filter && quota)
            filter->holdToQuota(*quota);
        req.bodyFilter = std::move(filter);
        return std::nullopt;
    }
    // A part of a file being assembled is its bytes, written in place.
    if (boundary)
        return invalidRequest("multipart uploads are not accepted here; send the file's bytes as the body");
    auto placed = placement(t.key, length);
    if (auto *refusal = std::get_if<HttpResponse>(&placed))
        return std::move(*refusal);
    auto &where = std::get<BodyPlacement>(placed);
    req.bodyFile = where.file;
    req.bodyFileOffset = where.offset;
    req.bodyLease = std::move(where.lease);
    return std::nullopt;
}

bool StorageService::allowed(const Caller &caller, StorageOp op, const std::string &bucket, const std::string &key, const std::optional<std::string> &owner)
{
    if (caller.role == "service_role")
        return true;
    StoragePolicy policy;
    {
        std::lock_guard lock(policiesMutex_);
        auto it = policies_.find(bucket);
        if (it != policies_.end())
            policy = it->second;
    }
    if (policy)
        return policy(caller, op, key, owner);
    if (caller.role != "authenticated" || !caller.userId)
        return false;
    if (op == StorageOp::Remove)
        return owner == caller.userId;
    return !owner || *owner == *caller.userId;
}

std::filesystem::path StorageService::newTempFile() const
{
    return temp_ / newUuid();
}

HttpResponse StorageService::insufficientStorage() const
{
    auto res = storageError("507", "InsufficientStorage", "Insufficient Storage", "The object could not be stored: no space left on the server");
    res.status = 507;
    return res;
}

static std::filesystem::path objectPath(const std::filesystem::path &root, const std::string &id)
{
    return root / id.substr(0, 2) / id;
}

std::filesystem::path StorageService::objectFile(const std::string &id) const
{
    return objectPath(objects_, id);
}

std::size_t StorageService::removeTree(const std::string &bucket, const std::string &key)
{
    std::vector<std::string> ids;
    {
        auto lock = server_.lockDatabase();
        SQLite::Transaction tx(server_.database());
        SQLite::Statement q(server_.database(), "DELETE FROM storage_objects WHERE bucket_id = ? AND (name = ? OR substr(name, 1, length(?)) = ?) RETURNING id");
        q.bind(1, bucket);
        q.bind(2, key);
        q.bind(3, key + '/');
        q.bind(4, key + '/');
        while (q.executeStep())
            ids.push_back(q.getColumn(0).getString());
        q.reset();
        tx.commit();
    }
    std::error_code ec;
    for (const auto &id : ids)
        std::filesystem::remove(objectFile(id), ec);
    return ids.size();
}

void StorageService::addSweep(std::function<void()> sweep)
{
    std::lock_guard lock(sweepMutex_);
    sweeps_.push_back(std::move(sweep));
}

void StorageService::runSweeps()
{
    std::lock_guard lock(sweepMutex_);
    for (const auto &sweep : sweeps_) {
        try {
            sweep();
        } catch (const std::exception &e) {
            // A sweep that failed (a full disk, say) is tried again next time.
            if (!server_.options().quiet)
                std::fprintf(stderr, "velmora-backend: a storage sweep failed: %s\n", e.what());
        }
    }
}

void StorageService::startServing()
{
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(temp_, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        std::filesystem::remove(it->path(), ec);
    removeOrphanFiles();
    runSweeps();
    std::lock_guard lock(serveMutex_);
    if (serving_)
        return;
    serving_ = true;
    sweeper_ = std::thread([this] {
        std::unique_lock lock(serveMutex_);
        while (!serveWake_.wait_for(lock, kSweepInterval, [this] { return !serving_; })) {
            lock.unlock();
            runSweeps();
            lock.lock();
        }
    });
}

void StorageService::stopServing()
{
    {
        std::lock_guard lock(serveMutex_);
        serving_ = false;
    }
    serveWake_.notify_all();
    if (sweeper_.joinable())
        sweeper_.join();
}

// Object files whose rows are gone: a removal commits its rows first and
// removes their files after, so a process killed in between leaves files no
// row names. Only the serving server runs this, before its first request.
void StorageService::removeOrphanFiles()
{
    auto reader = server_.readConnections().acquire();
    auto lease = reader.statements().prepare("SELECT 1 FROM storage_objects WHERE id = ?");
    std::error_code ec;
    for (auto dir = std::filesystem::directory_iterator(objects_, ec); !ec && dir != std::filesystem::directory_iterator(); dir.increment(ec)) {
        if (!dir->is_directory(ec))
            continue;
        std::error_code inner;
        for (auto it = std::filesystem::directory_iterator(dir->path(), inner); !inner && it != std::filesystem::directory_iterator(); it.increment(inner)) {
            const auto id = it->path().filename().string();
            SQLite::Statement &q = *lease;
            q.reset();
            q.clearBindings();
            q.bind(1, id);
            if (!q.executeStep()) {
                std::error_code removed;
                std::filesystem::remove(it->path(), removed);
            }
        }
    }
}

static StorageService::Target parseTarget(const HttpRequest &req)
{
    StorageService::Target t;
    std::string rest = req.path.substr(std::string_view("/storage/v1/object").size());
    auto take = [&](std::string_view prefix, StorageService::Target::Kind kind) {
        if (!startsWith(rest, prefix))
            return false;
        if (splitBucketKey(rest.substr(prefix.size()), t.bucket, t.key))
            t.kind = kind;
        return true;
    };
    if (!startsWith(req.path, "/storage/v1/object/"))
        return t;
    const auto &m = req.method;
    // A bucket's listing and its removal of many objects name the bucket alone.
    auto bucketOnly = [&](std::string_view prefix, StorageService::Target::Kind kind) {
        const auto bucket = std::string_view(rest).substr(prefix.size());
        if (!startsWith(rest, prefix) || bucket.empty() || bucket.find('/') != std::string_view::npos)
            return false;
        t.kind = kind;
        t.bucket = std::string(bucket);
        return true;
    };
    if ((m == "POST" && bucketOnly("/list/", StorageService::Target::List)) || (m == "DELETE" && bucketOnly("/", StorageService::Target::RemoveMany)))
        return t;
    if (take("/upload/sign/", m == "POST" ? StorageService::Target::SignedUploadCreate : m == "PUT" ? StorageService::Target::SignedUpload : StorageService::Target::None))
        return t;
    if (take("/sign/", m == "POST" ? StorageService::Target::SignDownload : (m == "GET" || m == "HEAD") ? StorageService::Target::SignedDownload : StorageService::Target::None))
        return t;
    if (take("/public/", (m == "GET" || m == "HEAD") ? StorageService::Target::PublicRead : StorageService::Target::None))
        return t;
    if (take("/authenticated/", (m == "GET" || m == "HEAD") ? StorageService::Target::AuthenticatedRead : StorageService::Target::None))
        return t;
    if (m == "POST" || m == "PUT")
        take("/", StorageService::Target::Upload);
    else if (m == "GET" || m == "HEAD")
        take("/", StorageService::Target::AuthenticatedRead);
    return t;
}

bool StorageService::streamsBody(const HttpRequest &req) const
{
    const auto t = parseTarget(req);
    return t.kind == Target::Upload || t.kind == Target::SignedUpload;
}

std::optional<StoredObject> StorageService::object(const std::string &bucket, const std::string &key)
{
    auto lock = server_.lockDatabase();
    SQLite::Statement q(server_.database(), "SELECT id, owner, mimetype, size FROM storage_objects WHERE bucket_id = ? AND name = ?");
    q.bind(1, bucket);
    q.bind(2, key);
    if (!q.executeStep())
        return std::nullopt;
    StoredObject o;
    o.id = q.getColumn(0).getString();
    o.bucket = bucket;
    o.key = key;
    if (!q.getColumn(1).isNull())
        o.owner = q.getColumn(1).getString();
    o.mimetype = q.getColumn(2).getString();
    o.size = static_cast<std::uint64_t>(q.getColumn(3).getInt64());
    o.file = objectPath(objects_, o.id);
    return o;
}

bool StorageService::removeObject(const std::string &bucket, const std::string &key)
{
    auto o = object(bucket, key);
    if (!o)
        return false;
    {
        auto lock = server_.lockDatabase();
        SQLite::Statement q(server_.database(), "DELETE FROM storage_objects WHERE id = ?");
        q.bind(1, o->id);
        q.exec();
    }
    std::error_code ec;
    std::filesystem::remove(o->file, ec);
    return true;
}

namespace {

// An object's metadata is stored beside it and counts with its bytes: the
// text it is stored as, an empty object nothing. The SQL reads the same
// from a row.
std::uint64_t metadataBytes(const json &metadata)
{
    return metadata.empty() ? 0 : metadata.dump().size();
}
constexpr const char *kSqlMetadataBytes = "CASE WHEN metadata = '{}' THEN 0 ELSE length(CAST(metadata AS BLOB)) END";

} // namespace

StorageService::Usage StorageService::usage(SQLite::Database &db, const std::string &bucket, const std::string &owner,
                                            const std::optional<std::string> &except)
{
    SQLite::Statement q(db, std::string("SELECT count(*), coalesce(sum(size + ") + kSqlMetadataBytes
                                + "), 0) FROM storage_objects WHERE bucket_id = ? AND owner = ? AND name IS NOT ?");
    q.bind(1, bucket);
    q.bind(2, owner);
    if (except)
        q.bind(3, *except);
    else
        q.bind(3);
    q.executeStep();
    return {static_cast<std::uint64_t>(q.getColumn(1).getInt64()), static_cast<std::uint64_t>(q.getColumn(0).getInt64())};
}

bool StorageService::fitsQuota(const Usage &used, std::uint64_t bytes) const
{
    const auto maxBytes = server_.options().storageAccountQuotaBytes;
    const auto maxObjects = server_.options().storageAccountQuotaObjects;
    return (!maxObjects || used.objects < maxObjects) && (!maxBytes || (used.bytes <= maxBytes && bytes <= maxBytes - used.bytes));
}

std::variant<std::optional<std::uint64_t>, HttpResponse> StorageService::quotaLeft(const std::string &bucket, const std::optional<std::string> &owner,
                                                                                   const std::optional<std::string> &except)
{
    if (!owner || !hasAccountQuota(bucket))
        return std::optional<std::uint64_t>();
    Usage used;
    {
        auto reader = server_.readConnections().acquire();
        used = usage(reader.database(), bucket, *owner, except);
    }
    if (!fitsQuota(used, 0))
        return quotaExceeded();
    const auto maxBytes = server_.options().storageAccountQuotaBytes;
    return maxBytes ? std::optional<std::uint64_t>(maxBytes - used.bytes) : std::nullopt;
}

StorageService::Insert StorageService::insertRow(const std::string &id, const std::string &bucket, const std::string &key, std::uint64_t size,
                                                 const std::string &mimetype, const std::optional<std::string> &owner, bool upsert,
                                                 const std::string &cacheControl, const json &metadata, std::optional<std::filesystem::path> &replaced)
{
    auto lock = server_.lockDatabase();
    SQLite::Transaction tx(server_.database());
    std::optional<std::filesystem::path> old;
    {
        SQLite::Statement q(server_.database(), "SELECT id FROM storage_objects WHERE bucket_id = ? AND name = ?");
        q.bind(1, bucket);
        q.bind(2, key);
        if (q.executeStep()) {
            if (!upsert)
                return Insert::KeyTaken;
            const auto oldId = q.getColumn(0).getString();
            old = objectPath(objects_, oldId);
            SQLite::Statement del(server_.database(), "DELETE FROM storage_objects WHERE id = ?");
            del.bind(1, oldId);
            q.reset();
            del.exec();
        }
    }
    // The account's quota, counted under the writer's lock: uploads that
    // passed their checks side by side cannot all land past it.
    if (owner && hasAccountQuota(bucket)) {
        if (!fitsQuota(usage(server_.database(), bucket, *owner, key), size + metadataBytes(metadata)))
            return Insert::OverQuota;   // rolled back: a replaced object stays
    }
    SQLite::Statement ins(server_.database(), "INSERT INTO storage_objects (id, bucket_id, name, owner, mimetype, cache_control, size, metadata, created_at, updated_at) "
                                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const auto now = server_.clock().nowMillis();
    ins.bind(1, id);
    ins.bind(2, bucket);
    ins.bind(3, key);
    if (owner)
        ins.bind(4, *owner);
    else
        ins.bind(4);
    ins.bind(5, mimetype);
    ins.bind(6, cacheControl);
    ins.bind(7, static_cast<std::int64_t>(size));
    ins.bind(8, metadata.dump());
    ins.bind(9, now);
    ins.bind(10, now);
    ins.exec();
    tx.commit();
    replaced = std::move(old);
    return Insert::Stored;
}

std::optional<StoredObject> StorageService::storeFile(const std::string &bucket, const std::string &key, const std::filesystem::path &file,
                                                     const std::string &mimetype, const std::optional<std::string> &owner, bool upsert,
                                                     const std::string &cacheControl, const json &metadata)
{
    auto stored = store(bucket, key, file, mimetype, owner, upsert, cacheControl, metadata);
    if (auto *o = std::get_if<StoredObject>(&stored))
        return std::move(*o);
    return std::nullopt;
}

std::variant<StoredObject, StorageService::Insert> StorageService::store(const std::string &bucket, const std::string &key,
                                                                         const std::filesystem::path &file, const std::string &mimetype,
                                                                         const std::optional<std::string> &owner, bool upsert,
                                                                         const std::string &cacheControl, const json &metadata)
{
    const auto id = newUuid();
    const auto target = objectPath(objects_, id);
    std::error_code ec;
    try {
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::rename(file, target);
    } catch (...) {
        std::filesystem::remove(file, ec);
        throw;
    }
    const auto size = std::filesystem::file_size(target, ec);
    std::optional<std::filesystem::path> replaced;
    try {
        const auto inserted = insertRow(id, bucket, key, size, mimetype, owner, upsert, cacheControl, metadata, replaced);
        if (inserted != Insert::Stored) {
            std::filesystem::remove(target, ec);
            return inserted;
        }
    } catch (...) {
        std::filesystem::remove(target, ec);
        throw;
    }
    if (replaced)
        std::filesystem::remove(*replaced, ec);
    StoredObject o;
    o.id = id;
    o.bucket = bucket;
    o.key = key;
    o.owner = owner;
    o.mimetype = mimetype;
    o.size = size;
    o.file = target;
    return o;
}

bool StorageService::isValidKey(const std::string &key)
{
    return validKey(key);
}

static std::optional<bool> bucketIsPublic(Server &server, const std::string &bucket)
{
    auto lock = server.lockDatabase();
    SQLite::Statement q(server.database(), "SELECT public FROM storage_buckets WHERE id = ?");
    q.bind(1, bucket);
    if (!q.executeStep())
        return std::nullopt;
    return q.getColumn(0).getInt() != 0;
}

std::string StorageService::signedDownloadPath(const std::string &bucket, const std::string &key, std::int64_t expiresIn)
{
    const auto now = server_.now();
    const auto token = server_.signJwt({{"url", bucket + '/' + key}, {"typ", "storage_download"}, {"iat", now}, {"exp", now + expiresIn}});
    return "/object/sign/" + bucket + '/' + key + "?token=" + token;
}

std::string StorageService::signedUploadPath(const std::string &bucket, const std::string &key, bool upsert, const std::optional<std::string> &owner)
{
    const auto now = server_.now();
    json claims{{"url", bucket + '/' + key}, {"typ", "storage_upload"}, {"upsert", upsert}, {"iat", now}, {"exp", now + server_.options().signedUploadUrlLifetime}};
    claims["owner"] = owner ? json(*owner) : json();
    return "/object/upload/sign/" + bucket + '/' + key + "?token=" + server_.signJwt(claims);
}

// Reads a signed-URL token: made by this server, of the given kind, for
// exactly this object, not expired.
static std::optional<HttpResponse> checkSignedToken(Server &server, const std::string &token, const std::string &typ, const std::string &url, json &claims)
{
    if (token.empty())
        return storageError("400", "InvalidRequest", "Invalid Input", "Missing token");
    const auto r = server.verifyJwt(token);
    if (r.status == JwtStatus::Expired)
        return storageError("400", "InvalidJWT", "Unauthorized", "jwt expired");
    if (!r.ok())
        return storageError("400", "InvalidJWT", "Unauthorized", "invalid signature");
    if (r.claims.value("typ", json()) != typ || r.claims.value("url", json()) != url)
        return storageError("400", "InvalidSignature", "Unauthorized", "The token is not valid for this object");
    claims = r.claims;
    return std::nullopt;
}

// The caller of a storage request: its bearer token (or API key); a request
// with neither is anonymous.
static std::optional<HttpResponse> storageCaller(Server &server, const HttpRequest &req, Caller &caller)
{
    const auto token = bearer(req);
    if (token.empty()) {
        caller.role = "anon";
        return std::nullopt;
    }
    bool expired = false;
    auto c = server.callerFromToken(token, &expired);
    if (!c)
        return accessDenied(expired ? "jwt expired" : "invalid signature");
    caller = std::move(*c);
    return std::nullopt;
}

std::optional<HttpResponse> StorageService::prepareUpload(const HttpRequest &req, Upload &out, bool bodyRead)
{
    const auto t = parseTarget(req);
    out.bucket = t.bucket;
    out.key = t.key;
    if (!validKey(t.key))
        return invalidKey(t.key);
    const auto boundary = formBoundary(req.header("content-type"));
    if (boundary && boundary->empty())
        return invalidRequest("The multipart form names no boundary");
    if (!bucketIsPublic(server_, t.bucket))
        return noSuchBucket();
    // Who uploads comes first (a bad or expired token is refused as such);
    // what is uploaded next; whether they may write it last.
    Caller caller;
    if (t.kind == Target::SignedUpload) {
        json claims;
        if (auto refusal = checkSignedToken(server_, req.queryValue("token"), "storage_upload", t.bucket + '/' + t.key, claims))
            return refusal;
        out.signedUpload = true;
        out.upsert = claims.value("upsert", false);
        if (claims.contains("owner") && claims["owner"].is_string()) {
            out.owner = claims["owner"].get<std::string>();
            // An address handed out before its account was deleted stores nothing.
            if (!server_.auth().user(*out.owner))
                return accessDenied("the account of this upload address no longer exists");
        }
    } else {
        if (auto refusal = storageCaller(server_, req, caller))
            return refusal;
        out.upsert = req.method == "PUT" || req.header("x-upsert") == "true";
        out.owner = caller.userId;
    }
    const auto caps = limits(t.bucket);
    if (boundary) {
        // A form: the file part is the object, its type applies (or the
        // form's contentType field); cacheControl and metadata are fields.
        // Its type and size are checked as its bytes arrive.
        if (bodyRead) {
            const auto *form = dynamic_cast<const UploadBody *>(req.bodyFilter.get());
            if (!form || !form->isForm())
                return invalidRequest("No content provided");
            if (auto why = form->incomplete())
                return why;
            out.mimetype = form->mediaType();
            const auto cacheTime = form->field("cacheControl").value_or(std::string());
            out.cacheControl = cacheTime.empty() ? "no-cache" : "max-age=" + cacheTime;
            // Metadata that is no JSON object is left out, as the platform
            // does; past the bounds it is refused.
            auto meta = readJson(form->field("metadata").value_or(form->field("userMetadata").value_or(std::string())));
            if (meta.overBound())
                return invalidRequest("metadata: " + jsonFaultMessage(meta.fault));
            if (meta.value.is_object())
                out.metadata = std::move(meta.value);
        }
    } else {
        auto type = storedMediaType(caps, req.header("content-type"), t.key);
        if (auto *refused = std::get_if<HttpResponse>(&type))
            return std::move(*refused);
        out.mimetype = std::get<std::string>(type);
        if (caps.fileSizeLimit && !req.header("content-length").empty()) {
            const auto length = wholeNumber(json(req.header("content-length")));
            if (!length || static_cast<std::uint64_t>(*length) > *caps.fileSizeLimit)
                return objectTooLarge();
        }
        out.cacheControl = req.header("cache-control").empty() ? "no-cache" : req.header("cache-control");
        if (const auto meta = req.header("x-metadata"); !meta.empty()) {
            auto raw = base64Decode(meta);
            auto j = raw ? readJson(*raw) : JsonRead{};
            if (j.overBound())
                return invalidRequest("x-metadata: " + jsonFaultMessage(j.fault));
            if (!j.value.is_object())
                return invalidRequest("x-metadata must be a base64 encoded JSON object");
            out.metadata = std::move(j.value);
        }
    }
    if (metadataBytes(out.metadata) > kMaxObjectMetadataBytes)
        return invalidRequest("The object's metadata takes more than " + std::to_string(kMaxObjectMetadataBytes) + " bytes");
    const auto existing = object(t.bucket, t.key);
    if (!out.signedUpload && !allowed(caller, StorageOp::Write, t.bucket, t.key, existing && out.upsert ? existing->owner : std::nullopt))
        return accessDenied("new row violates row-level security policy");
    if (existing && !out.upsert)
        return storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
    // The account's quota, before the body when its length is told (the
    // body is held to it as it arrives, and the row is checked again).
    if (!bodyRead) {
        auto left = quotaLeft(t.bucket, out.owner, existing ? std::optional<std::string>(t.key) : std::nullopt);
        if (auto *refusal = std::get_if<HttpResponse>(&left))
            return std::move(*refusal);
        const auto quota = std::get<std::optional<std::uint64_t>>(left);
        if (quota && !boundary && !req.header("content-length").empty()) {
            const auto length = wholeNumber(json(req.header("content-length")));
            if (!length || static_cast<std::uint64_t>(*length) + metadataBytes(out.metadata) > *quota)
                return quotaExceeded();
        }
    }
    return std::nullopt;
}

std::optional<HttpResponse> StorageService::precheckUpload(const HttpRequest &req)
{
    Upload u;
    return prepareUpload(req, u, false);
}

static std::string dispositionName(std::string name)
{
    std::string out;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != 0x7f)
            out += c;
    return out.empty() ? "download" : out;
}

// Whether an If-None-Match header names `etag` ("*", or a comma-separated
// list of tags, weak ones compared by their opaque part).
static bool ifNoneMatchHolds(const std::string &header, const std::string &etag)
{
    std::size_t pos = 0;
    while (pos <= header.size()) {
        auto end = header.find(',', pos);
        if (end == std::string::npos)
            end = header.size();
        auto item = header.substr(pos, end - pos);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        if (item.rfind("W/", 0) == 0)
            item.erase(0, 2);
        if (item == "*" || item == etag)
            return true;
        pos = end + 1;
    }
    return false;
}

HttpResponse StorageService::download(const HttpRequest &req, const std::string &bucket, const std::string &key, bool checkAccess, bool publicOnly)
{
    if (!validKey(key))
        return invalidKey(key);
    const auto isPublic = bucketIsPublic(server_, bucket);
    if (!isPublic || (publicOnly && !*isPublic))
        return noSuchBucket();
    // The row, its file and its cache header are read under the database
    // lock. A replacement or removal commits its row change under that lock
    // and only then removes the old file, so the file opened here is the
    // version the row named; held open until the answer is sent, its bytes
    // stay readable even when a newer version replaces it meanwhile.
    std::optional<StoredObject> o;
    std::shared_ptr<OpenFile> file;
    std::optional<std::string> cacheControl;
    {
        auto lock = server_.lockDatabase();
        o = object(bucket, key);
        if (!o)
            return noSuchKey();
        file = OpenFile::open(o->file);
        SQLite::Statement q(server_.database(), "SELECT cache_control FROM storage_objects WHERE id = ?");
        q.bind(1, o->id);
        if (q.executeStep())
            cacheControl = q.getColumn(0).getString();
    }
    if (checkAccess) {
        Caller caller;
        if (auto refusal = storageCaller(server_, req, caller))
            return std::move(*refusal);
        if (!*isPublic && !allowed(caller, StorageOp::Read, bucket, key, o->owner))
            return noSuchKey();
    }
    // Each stored body has its own tag (the object's id, quoted, as the
    // upload answered it); a client that holds it gets 304 and no body.
    const std::string etag = '"' + o->id + '"';
    if (ifNoneMatchHolds(req.header("if-none-match"), etag)) {
        auto unchanged = HttpResponse::empty(304);
        unchanged.setHeader("ETag", etag);
        return unchanged;
    }
    const auto size = file ? file->size() : std::nullopt;
    if (!size)
        return storageError("500", "InternalError", "Internal Server Error", "The object's data is missing");
    HttpResponse res;
    res.setHeader("ETag", etag);
    res.file = o->file;
    res.openFile = std::move(file);
    res.fileSize = *size;
    // Objects stored before types were checked may hold anything.
    res.setHeader("Content-Type", validMediaType(o->mimetype) ? o->mimetype : std::string("application/octet-stream"));
    res.setHeader("X-Content-Type-Options", "nosniff");
    if (cacheControl)
        res.setHeader("Cache-Control", *cacheControl);
    // Asked for as a file, or of a type a browser could run (a page, a
    // drawing with scripts): an attachment, never shown from this origin.
    if (req.hasQuery("download") || !servedInline(o->mimetype)) {
        auto name = req.queryValue("download");
        if (name.empty())
            name = key.substr(key.rfind('/') + 1);
        res.setHeader("Content-Disposition", "attachment; filename=\"" + dispositionName(name) + "\"");
    }
    return res;
}

// A valid key in an existing bucket, and who asks for it.
static std::optional<HttpResponse> openTarget(Server &server, const HttpRequest &req, const StorageService::Target &t, Caller &caller)
{
    if (!validKey(t.key))
        return invalidKey(t.key);
    if (!bucketIsPublic(server, t.bucket))
        return noSuchBucket();
    return storageCaller(server, req, caller);
}

HttpResponse StorageService::handle(HttpRequest &req)
{
    const auto t = parseTarget(req);
    switch (t.kind) {
    case Target::None:
        return storageError("404", "NotFound", "not_found", "Route " + req.method + ":" + req.path + " not found");

    case Target::Upload:
    case Target::SignedUpload: {
        Upload u;
        if (auto refusal = prepareUpload(req, u, true))
            return std::move(*refusal);
        std::string id;
        if (req.bodyFileOffset) {
            // Written in place into its owner's file: only recorded here.
            id = newUuid();
            std::optional<std::filesystem::path> replaced;
            if (const auto inserted = insertRow(id, u.bucket, u.key, req.bodySize, u.mimetype, u.owner, u.upsert, u.cacheControl, u.metadata, replaced);
                inserted != Insert::Stored)
                return inserted == Insert::OverQuota ? quotaExceeded() : storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
        } else {
            std::filesystem::path body = req.bodyFile;
            if (body.empty()) {
                body = newTempFile();
                std::ofstream(body, std::ios::binary).flush();
            }
            const auto stored = store(u.bucket, u.key, body, u.mimetype, u.owner, u.upsert, u.cacheControl, u.metadata);
            if (const auto *refused = std::get_if<Insert>(&stored))
                return *refused == Insert::OverQuota ? quotaExceeded() : storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
            id = std::get<StoredObject>(stored).id;
        }
        // Each stored body gets its own tag: the object's id, quoted.
        auto answer = u.signedUpload ? HttpResponse::json(200, {{"Key", u.bucket + '/' + u.key}}) : HttpResponse::json(200, {{"Id", id}, {"Key", u.bucket + '/' + u.key}});
        answer.setHeader("ETag", '"' + id + '"');
        return answer;
    }

    case Target::SignedUploadCreate: {
        Caller caller;
        if (auto refusal = openTarget(server_, req, t, caller))
            return std::move(*refusal);
        const bool upsert = req.header("x-upsert") == "true";
        const auto existing = object(t.bucket, t.key);
        if (!allowed(caller, StorageOp::Write, t.bucket, t.key, existing && upsert ? existing->owner : std::nullopt))
            return accessDenied("new row violates row-level security policy");
        if (existing && !upsert)
            return storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
        const auto url = signedUploadPath(t.bucket, t.key, upsert, caller.userId);
        return HttpResponse::json(200, {{"url", url}, {"token", url.substr(url.find("?token=") + 7)}});
    }

    case Target::SignDownload: {
        Caller caller;
        if (auto refusal = openTarget(server_, req, t, caller))
            return std::move(*refusal);
        const auto read = readJson(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
        if (read.overBound())
            return invalidRequest(jsonFaultMessage(read.fault));
        const auto &body = read.value;
        const auto expiresIn = wholeNumber(body.is_object() ? body.value("expiresIn", json()) : json());
        if (!expiresIn)
            return invalidRequest("body/expiresIn must be integer");
        if (*expiresIn < 1 || *expiresIn > kMaxExpiry - server_.now())
            return storageError("400", "InvalidParameter", "Invalid Input", "Invalid Parameter expiresIn");
        const auto o = object(t.bucket, t.key);
        if (!o || !allowed(caller, StorageOp::Read, t.bucket, t.key, o->owner))
            return noSuchKey();
        return HttpResponse::json(200, {{"signedURL", signedDownloadPath(t.bucket, t.key, *expiresIn)}});
    }

    case Target::SignedDownload: {
        json claims;
        if (auto refusal = checkSignedToken(server_, req.queryValue("token"), "storage_download", t.bucket + '/' + t.key, claims))
            return std::move(*refusal);
        return download(req, t.bucket, t.key, false, false);
    }

    case Target::PublicRead:
        return download(req, t.bucket, t.key, false, true);

    case Target::AuthenticatedRead:
        return download(req, t.bucket, t.key, true, false);

    case Target::List:
        return list(req, t.bucket);

    case Target::RemoveMany:
        return removeMany(req, t.bucket);
    }
    return noSuchKey();
}

// ------------------------------------------------------------ listing and removal

namespace {

struct ObjectRow {
    std::string id, name;
    std::optional<std::string> owner;
    std::string mimetype, cacheControl, userMetadata;
    std::int64_t size = 0, createdAt = 0, updatedAt = 0;
};

constexpr const char *kRowColumns = "id, name, owner, mimetype, cache_control, size, created_at, updated_at, metadata";

// The columns of kRowColumns, from the statement's column `first` on.
ObjectRow readRow(SQLite::Statement &q, int first = 0)
{
    ObjectRow r;
    r.id = q.getColumn(first).getString();
    r.name = q.getColumn(first + 1).getString();
    if (!q.getColumn(first + 2).isNull())
        r.owner = q.getColumn(first + 2).getString();
    r.mimetype = q.getColumn(first + 3).getString();
    r.cacheControl = q.getColumn(first + 4).getString();
    r.size = q.getColumn(first + 5).getInt64();
    r.createdAt = q.getColumn(first + 6).getInt64();
    r.updatedAt = q.getColumn(first + 7).getInt64();
    r.userMetadata = q.getColumn(first + 8).getString();
    return r;
}

// An object as the platform lists it: `name` relative to the listed folder,
// its times, and the stored body's facts in `metadata`.
json listedObject(const ObjectRow &r, const std::string &name)
{
    const auto updated = formatTimestamp(r.updatedAt);
    return {{"name", name},
            {"id", r.id},
            {"updated_at", updated},
            {"created_at", formatTimestamp(r.createdAt)},
            {"last_accessed_at", updated},
            {"metadata",
             {{"eTag", '"' + r.id + '"'},
              {"size", r.size},
              {"mimetype", r.mimetype},
              {"cacheControl", r.cacheControl},
              {"lastModified", updated},
              {"contentLength", r.size},
              {"httpStatusCode", 200}}}};
}

std::string lowerAscii(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// `text` as a LIKE pattern that matches it literally (escape character '\').
std::string likeLiteral(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The most entries one listing answers.
constexpr std::int64_t kMaxListed = 1500;

} // namespace

std::string listingQuery(std::optional<ListScope> scope, const std::string &column, bool ascending)
{
    // The caller's rows below the folder (`name` between :low and :high
    // without case, which the indexes on (bucket, owner, name) and (bucket,
    // name) serve; LIKE then matches exactly), each named relative to it.
    std::string rows = "SELECT id, name, owner, mimetype, cache_control, size, created_at, updated_at, metadata, substr(name, length(:prefix) + 1) AS rel "
                       "FROM storage_objects WHERE bucket_id = :bucket";
    const std::string below = " AND name COLLATE NOCASE >= :low AND name COLLATE NOCASE < :high AND name LIKE :pattern ESCAPE '\\'";
    if (!scope) {
        rows += below;
    } else if (*scope == ListScope::OwnAndUnowned) {
        rows = rows + " AND owner = :owner" + below + " UNION ALL " + rows + " AND owner IS NULL" + below;
    } else {
        rows += " AND owner = :owner" + below;
        if (*scope == ListScope::OwnFolder)
            rows += " AND substr(name, 1, length(:folder)) = :folder";
    }
    const std::string direction = ascending ? " ASC" : " DESC";
    // By name: the rows themselves, in their index's own order (names
    // without case; ties by name). The rows of a subfolder come one after
    // another, and a subfolder sorts as its first object would, so the
    // listing groups them as it reads and stops once its page is full.
    if (column == "name")
        return rows + " ORDER BY 2 COLLATE NOCASE" + direction + ", 2 ASC";
    // By a time: every row below the folder is read. Each is an object of
    // the folder, or lies in a subfolder: the name up to the first "/" after
    // the search text. Subfolders are one entry whatever the case of their
    // letters, named as their first row (by name) names them, and come first
    // by name; then the objects by the time.
    const std::string time = column == "created_at" ? "created_at" : "updated_at";
    const std::string order = "id IS NOT NULL, CASE WHEN id IS NULL THEN entry END" + direction + ", " + time + direction + ", entry ASC, first_name ASC";
    return "WITH rows AS (" + rows + "), "
           "cut AS (SELECT *, instr(substr(rel, length(:search) + 1), '/') AS slash FROM rows), "
           "folders AS (SELECT lower(substr(rel, 1, length(:search) + slash - 1)) AS folder, min(name) AS first_name, rel AS first_rel "
           "FROM cut WHERE slash > 0 GROUP BY folder), "
           "entries AS ("
           "SELECT rel AS entry, lower(rel) AS sort_name, name AS first_name, id, owner, mimetype, cache_control, size, created_at, updated_at, metadata "
           "FROM cut WHERE slash = 0 "
           "UNION ALL "
           "SELECT substr(first_rel, 1, length(folder)), folder || '/', first_name, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM folders) "
           "SELECT entry, id, first_name, owner, mimetype, cache_control, size, created_at, updated_at, metadata FROM entries ORDER BY "
           + order + " LIMIT :limit OFFSET :offset";
}

namespace {

// Who asks, and the JSON object the request carries; or the refusal.
std::optional<HttpResponse> callerAndBody(Server &server, const HttpRequest &req, Caller &caller, json &body)
{
    if (auto refusal = storageCaller(server, req, caller))
        return refusal;
    auto read = readJson(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (read.overBound())
        return invalidRequest(jsonFaultMessage(read.fault));
    body = std::move(read.value);
    if (!body.is_object())
        return invalidRequest("body must be object");
    return std::nullopt;
}

bool present(const json &body, const char *name) { return body.contains(name) && !body[name].is_null(); }

} // namespace

// The objects and folders directly below `prefix` (a folder: "a/b" reads as
// "a/b/") whose names go on with `search`, as the platform lists them:
// sorted by name (folders among the files, case folded) or by a time
// (folders first), then `offset` skipped and at most `limit` answered. Only
// objects the caller may list count, folders included.
HttpResponse StorageService::list(const HttpRequest &req, const std::string &bucket)
{
    Caller caller;
    json parsed;
    if (auto refusal = callerAndBody(server_, req, caller, parsed))
        return std::move(*refusal);
    const json &body = parsed;
    if (!body.contains("prefix") || !body["prefix"].is_string())
        return invalidRequest("body must have required property 'prefix'");
    std::string prefix = body["prefix"];
    auto number = [&](const char *name, std::int64_t fallback, std::int64_t minimum) -> std::optional<std::int64_t> {
        if (!present(body, name))
            return fallback;
        const auto n = wholeNumber(body[name]);
        return n && *n >= minimum ? n : std::nullopt;
    };
    const auto limit = number("limit", 100, 1);
    if (!limit)
        return invalidRequest("body/limit must be an integer >= 1");
    const auto offset = number("offset", 0, 0);
    if (!offset)
        return invalidRequest("body/offset must be an integer >= 0");
    std::string search;
    if (present(body, "search")) {
        if (!body["search"].is_string())
            return invalidRequest("body/search must be string");
        search = body["search"];
    }
    std::string column = "name";
    bool ascending = true;
    if (present(body, "sortBy")) {
        const auto &sortBy = body["sortBy"];
        if (!sortBy.is_object() || !sortBy.contains("column") || !sortBy["column"].is_string())
            return invalidRequest("body/sortBy must have required property 'column'");
        column = sortBy["column"];
        if (column != "name" && column != "updated_at" && column != "created_at" && column != "last_accessed_at")
            return invalidRequest("body/sortBy/column must be equal to one of the allowed values");
        if (present(sortBy, "order")) {
            const auto order = sortBy["order"].is_string() ? sortBy["order"].get<std::string>() : std::string();
            if (order != "asc" && order != "desc")
                return invalidRequest("body/sortBy/order must be equal to one of the allowed values");
            ascending = order == "asc";
        }
    }
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';

    const auto scope = listScope(caller, bucket);
    if (scope == ListScope::None)
        return HttpResponse::json(200, json::array());
    const auto sql = listingQuery(caller.role == "service_role" ? std::nullopt : std::optional<ListScope>(scope), column, ascending);
    // On a read connection, with no lock the writer takes: a listing reads
    // what was committed when it began, through the bucket's index, and only
    // the caller's rows below the folder.
    auto reader = server_.readConnections().acquire();
    auto lease = reader.statements().prepare(sql);
    SQLite::Statement &q = *lease;
    // Each shape of the query names only the values it needs.
    const auto bind = [&](const char *name, const auto &value) {
        if (q.getIndex(name) > 0)
            q.bind(name, value);
    };
    const auto begins = prefix + search;
    bind(":bucket", bucket);
    bind(":prefix", prefix);
    bind(":search", search);
    bind(":pattern", likeLiteral(begins) + '%');
    bind(":low", begins);
    // Above every name that begins with `begins` (whatever the case of its
    // ASCII letters): no UTF-8 text holds the byte 0xff.
    bind(":high", begins + '\xff');
    const auto pageSize = static_cast<std::size_t>(std::min<std::int64_t>(*limit, kMaxListed));
    bind(":limit", static_cast<std::int64_t>(pageSize));
    bind(":offset", *offset);
    if (caller.role != "service_role") {
        bind(":owner", *caller.userId);
        bind(":folder", *caller.userId + '/');
    }
    json out = json::array();
    const auto folderEntry = [](const std::string &name) {
        return json{{"name", name}, {"id", nullptr}, {"updated_at", nullptr}, {"created_at", nullptr}, {"last_accessed_at", nullptr}, {"metadata", nullptr}};
    };
    if (column != "name") {
        while (q.executeStep()) {
            const auto entry = q.getColumn(0).getString();
            if (q.getColumn(1).isNull()) {   // a folder
                out.push_back(folderEntry(entry));
                continue;
            }
            const auto r = readRow(q, 1);
            // The query reads what the bucket's rule lets the caller list;
            // the rule itself still has the last word on every object.
            if (allowed(caller, StorageOp::List, bucket, r.name, r.owner))
                out.push_back(listedObject(r, entry));
        }
        return HttpResponse::json(200, out);
    }

    // By name, as the rows come: `offset` entries skipped, then at most
    // `limit` answered, and no row read past the last of them.
    auto skip = static_cast<std::uint64_t>(*offset);
    const auto add = [&](json entry) {
        if (skip > 0)
            --skip;
        else
            out.push_back(std::move(entry));
    };
    std::optional<std::string> folderKey;   // the subfolder being read (case folded)
    std::string folderFirst, folderName;    // its first row by name, and the name it gives it
    const auto endFolder = [&] {
        if (folderKey)
            add(folderEntry(folderName));
        folderKey.reset();
    };
    while (out.size() < pageSize && q.executeStep()) {
        const auto r = readRow(q);
        if (!allowed(caller, StorageOp::List, bucket, r.name, r.owner))
            continue;
        const auto relative = r.name.substr(std::min(prefix.size(), r.name.size()));
        const auto slash = relative.find('/', search.size());
        if (slash == std::string::npos) {
            endFolder();
            if (out.size() < pageSize)
                add(listedObject(r, relative));
            continue;
        }
        const auto folder = relative.substr(0, slash);
        const auto key = lowerAscii(folder);
        if (folderKey && *folderKey == key) {
            if (r.name < folderFirst) {
                folderFirst = r.name;
                folderName = folder;
            }
            continue;
        }
        endFolder();
        if (out.size() >= pageSize)
            break;
        folderKey = key;
        folderFirst = r.name;
        folderName = folder;
    }
    if (out.size() < pageSize)
        endFolder();
    return HttpResponse::json(200, out);
}

ListScope StorageService::listScope(const Caller &caller, const std::string &bucket)
{
    if (caller.role == "service_role")
        return ListScope::Own;   // every row: the query names no owner
    if (caller.role != "authenticated" || !caller.userId)
        return ListScope::None;
    std::lock_guard lock(policiesMutex_);
    if (!policies_.count(bucket))
        return ListScope::OwnAndUnowned;
    const auto it = listScopes_.find(bucket);
    return it == listScopes_.end() ? ListScope::Own : it->second;
}

// Removes those of the named objects the caller may remove; answers them.
HttpResponse StorageService::removeMany(const HttpRequest &req, const std::string &bucket)
{
    constexpr std::size_t kMaxPrefixes = 1000;
    Caller caller;
    json parsed;
    if (auto refusal = callerAndBody(server_, req, caller, parsed))
        return std::move(*refusal);
    const json &body = parsed;
    if (!body.contains("prefixes") || !body["prefixes"].is_array())
        return invalidRequest("body must have required property 'prefixes'");
    const auto &prefixes = body["prefixes"];
    if (prefixes.empty())
        return invalidRequest("body/prefixes must NOT have fewer than 1 items");
    if (prefixes.size() > kMaxPrefixes)
        return invalidRequest("Bulk object requests are limited to " + std::to_string(kMaxPrefixes) + " objects per request.");
    std::set<std::string> names;
    for (const auto &p : prefixes) {
        if (!p.is_string())
            return invalidRequest("body/prefixes must be array of strings");
        names.insert(p.get<std::string>());
    }

    std::vector<ObjectRow> found;
    {
        auto lock = server_.lockDatabase();
        SQLite::Statement q(server_.database(), std::string("SELECT ") + kRowColumns + " FROM storage_objects WHERE bucket_id = ? AND name = ?");
        for (const auto &name : names) {
            q.reset();
            q.bind(1, bucket);
            q.bind(2, name);
            if (q.executeStep())
                found.push_back(readRow(q));
        }
    }
    std::erase_if(found, [&](const ObjectRow &r) { return !allowed(caller, StorageOp::Remove, bucket, r.name, r.owner); });

    json out = json::array();
    std::vector<std::filesystem::path> files;
    {
        auto lock = server_.lockDatabase();
        SQLite::Transaction tx(server_.database());
        SQLite::Statement del(server_.database(), "DELETE FROM storage_objects WHERE id = ?");
        for (const auto &r : found) {
            del.reset();
            del.bind(1, r.id);
            if (del.exec() == 0)
                continue;   // replaced or removed meanwhile: no longer the object that was allowed
            auto entry = listedObject(r, r.name);
            entry["bucket_id"] = bucket;
            if (r.owner) {
                entry["owner"] = *r.owner;
                entry["owner_id"] = *r.owner;
            }
            auto userMetadata = readJson(r.userMetadata).value;
            entry["user_metadata"] = userMetadata.is_object() ? std::move(userMetadata) : json::object();
            out.push_back(std::move(entry));
            files.push_back(objectPath(objects_, r.id));
        }
        tx.commit();
    }
    std::error_code ec;
    for (const auto &f : files)
        std::filesystem::remove(f, ec);
    return HttpResponse::json(200, out);
}

} // namespace velmora::server
