#include "storage/storage_service.h"

#include "auth/auth_service.h"
#include "auth/crypto.h"
#include "auth/jwt.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fstream>
#include <regex>

namespace velmora::server {

using json = nlohmann::json;

namespace {

// Storage answers most failures with HTTP 400 and the real status as a
// string inside the body.
HttpResponse storageError(const std::string &statusCode, const std::string &code, const std::string &error, const std::string &message)
{
    const int http = statusCode.size() == 3 && statusCode[0] == '5' ? 500 : 400;
    return HttpResponse::json(http, {{"statusCode", statusCode}, {"code", code}, {"error", error}, {"message", message}});
}

HttpResponse noSuchBucket() { return storageError("404", "NoSuchBucket", "Bucket not found", "Bucket not found"); }
HttpResponse noSuchKey() { return storageError("404", "NoSuchKey", "not_found", "Object not found"); }
HttpResponse accessDenied(const std::string &message) { return storageError("403", "AccessDenied", "Unauthorized", message); }
HttpResponse invalidKey(const std::string &key) { return storageError("400", "InvalidKey", "Invalid Input", "Invalid key: " + key); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keys: what the platform calls S3-safe characters, no empty or dot segments.
bool validKey(const std::string &key)
{
    static const std::regex chars(R"(^[A-Za-z0-9_/!\-.*'() &$@=;:+,?]+$)");
    if (key.empty() || key.size() > 1024 || !std::regex_match(key, chars))
        return false;
    size_t pos = 0;
    while (pos <= key.size()) {
        auto slash = key.find('/', pos);
        if (slash == std::string::npos)
            slash = key.size();
        const auto seg = key.substr(pos, slash - pos);
        if (seg.empty() || seg == "." || seg == "..")
            return false;
        pos = slash + 1;
    }
    return true;
}

// "<bucket>/<key>" from the rest of a path; leading slashes dropped.
bool splitBucketKey(std::string rest, std::string &bucket, std::string &key)
{
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    bucket = rest.substr(0, slash);
    key = rest.substr(slash + 1);
    while (!key.empty() && key.front() == '/')
        key.erase(0, 1);
    return true;
}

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
    enum Kind { None, Upload, SignedUploadCreate, SignedUpload, SignDownload, SignedDownload, PublicRead, AuthenticatedRead } kind = None;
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
        return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 && (!owner || owner == caller.userId);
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

void StorageService::setPolicy(const std::string &bucket, StoragePolicy policy)
{
    std::lock_guard lock(policiesMutex_);
    policies_[bucket] = std::move(policy);
}

void StorageService::setPlacement(const std::string &bucket, Placement placement)
{
    std::lock_guard lock(policiesMutex_);
    placements_[bucket] = std::move(placement);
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
    if (!placement) {
        req.bodyFile = newTempFile();
        return std::nullopt;
    }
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

bool StorageService::insertRow(const std::string &id, const std::string &bucket, const std::string &key, std::uint64_t size,
                               const std::string &mimetype, const std::optional<std::string> &owner, bool upsert, const std::string &cacheControl,
                               const json &metadata, std::optional<std::filesystem::path> &replaced)
{
    auto lock = server_.lockDatabase();
    SQLite::Transaction tx(server_.database());
    SQLite::Statement old(server_.database(), "SELECT id FROM storage_objects WHERE bucket_id = ? AND name = ?");
    old.bind(1, bucket);
    old.bind(2, key);
    if (old.executeStep()) {
        if (!upsert)
            return false;
        replaced = objectPath(objects_, old.getColumn(0).getString());
        SQLite::Statement del(server_.database(), "DELETE FROM storage_objects WHERE id = ?");
        del.bind(1, old.getColumn(0).getString());
        old.reset();
        del.exec();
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
    return true;
}

std::optional<StoredObject> StorageService::storeFile(const std::string &bucket, const std::string &key, const std::filesystem::path &file,
                                                     const std::string &mimetype, const std::optional<std::string> &owner, bool upsert,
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
        if (!insertRow(id, bucket, key, size, mimetype, owner, upsert, cacheControl, metadata, replaced)) {
            std::filesystem::remove(target, ec);
            return std::nullopt;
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

std::string StorageService::signedDownloadPath(const std::string &bucket, const std::string &key, int expiresIn)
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

std::optional<HttpResponse> StorageService::prepareUpload(const HttpRequest &req, Upload &out)
{
    const auto t = parseTarget(req);
    out.bucket = t.bucket;
    out.key = t.key;
    if (!validKey(t.key))
        return invalidKey(t.key);
    if (req.header("content-type").rfind("multipart/", 0) == 0)
        return storageError("400", "InvalidRequest", "Invalid Input", "multipart uploads are not accepted here; send the file's bytes as the body");
    if (!bucketIsPublic(server_, t.bucket))
        return noSuchBucket();
    out.mimetype = req.header("content-type").empty() ? "application/octet-stream" : req.header("content-type");
    if (!validMediaType(out.mimetype))
        return storageError("400", "InvalidMimeType", "Invalid Input", "The content type is not a valid media type");
    out.cacheControl = req.header("cache-control").empty() ? "no-cache" : req.header("cache-control");
    if (const auto meta = req.header("x-metadata"); !meta.empty()) {
        auto raw = base64Decode(meta);
        auto j = raw ? json::parse(*raw, nullptr, false) : json();
        if (!j.is_object())
            return storageError("400", "InvalidRequest", "Invalid Input", "x-metadata must be a base64 encoded JSON object");
        out.metadata = j;
    }
    const auto existing = object(t.bucket, t.key);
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
        Caller caller;
        if (auto refusal = storageCaller(server_, req, caller))
            return refusal;
        out.upsert = req.method == "PUT" || req.header("x-upsert") == "true";
        out.owner = caller.userId;
        if (!allowed(caller, StorageOp::Write, t.bucket, t.key, existing && out.upsert ? existing->owner : std::nullopt))
            return accessDenied("new row violates row-level security policy");
    }
    if (existing && !out.upsert)
        return storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
    return std::nullopt;
}

std::optional<HttpResponse> StorageService::precheckUpload(const HttpRequest &req)
{
    Upload u;
    return prepareUpload(req, u);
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
    auto o = object(bucket, key);
    if (!o)
        return noSuchKey();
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
    std::error_code ec;
    const auto size = std::filesystem::file_size(o->file, ec);
    if (ec)
        return storageError("500", "InternalError", "Internal Server Error", "The object's data is missing");
    HttpResponse res;
    res.setHeader("ETag", etag);
    res.file = o->file;
    res.fileSize = size;
    // Objects stored before types were checked may hold anything.
    res.setHeader("Content-Type", validMediaType(o->mimetype) ? o->mimetype : std::string("application/octet-stream"));
    res.setHeader("X-Content-Type-Options", "nosniff");
    {
        auto lock = server_.lockDatabase();
        SQLite::Statement q(server_.database(), "SELECT cache_control FROM storage_objects WHERE id = ?");
        q.bind(1, o->id);
        if (q.executeStep())
            res.setHeader("Cache-Control", q.getColumn(0).getString());
    }
    if (req.hasQuery("download")) {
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
        if (auto refusal = prepareUpload(req, u))
            return std::move(*refusal);
        std::string id;
        if (req.bodyFileOffset) {
            // Written in place into its owner's file: only recorded here.
            id = newUuid();
            std::optional<std::filesystem::path> replaced;
            if (!insertRow(id, u.bucket, u.key, req.bodySize, u.mimetype, u.owner, u.upsert, u.cacheControl, u.metadata, replaced))
                return storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
        } else {
            std::filesystem::path body = req.bodyFile;
            if (body.empty()) {
                body = newTempFile();
                std::ofstream(body, std::ios::binary).flush();
            }
            const auto stored = storeFile(u.bucket, u.key, body, u.mimetype, u.owner, u.upsert, u.cacheControl, u.metadata);
            if (!stored)
                return storageError("409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
            id = stored->id;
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
        const auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
        const auto expiresIn = body.is_object() ? body.value("expiresIn", json()) : json();
        if (!expiresIn.is_number() || expiresIn.get<double>() < 1)
            return storageError("400", "InvalidRequest", "Invalid Input", "body/expiresIn must be a positive number");
        const auto o = object(t.bucket, t.key);
        if (!o || !allowed(caller, StorageOp::Read, t.bucket, t.key, o->owner))
            return noSuchKey();
        return HttpResponse::json(200, {{"signedURL", signedDownloadPath(t.bucket, t.key, static_cast<int>(expiresIn.get<double>()))}});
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
    }
    return noSuchKey();
}

} // namespace velmora::server
