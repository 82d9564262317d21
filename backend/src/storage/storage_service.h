#pragma once

// /storage/v1: buckets (public or private), objects stored as files named by
// their id under DATA/storage/objects (never by their key), bodies streamed
// between socket and disk, signed upload and download addresses that expire.

#include "rest/rest_engine.h"
#include "core/http_types.h"
#include "storage/upload_body.h"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velmora::server {

class Server;

// Read: its bytes. List: its name and metadata in a listing. Write: create
// it, or replace it. Remove: delete it.
enum class StorageOp { Read, List, Write, Remove };

// Decides whether `caller` may do `op` to the object `key` of a bucket;
// `owner` is the user who uploaded the existing object, if any.
using StoragePolicy = std::function<bool(const Caller &caller, StorageOp op, const std::string &key, const std::optional<std::string> &owner)>;

// The rule of the public buckets users write into (bug-report screenshots,
// support attachments): anyone reads, since the objects are linked by their
// public address; a signed-in user writes only below "<own id>/" and never
// over someone else's object, and lists and removes only their own objects.
// service_role may do everything.
StoragePolicy publicReadOwnFolderPolicy();

// The rows a listing of a bucket reads for a signed-in caller (the service
// role's listings read every row, anyone else's none); it must name exactly
// the objects the bucket's rule lets the caller `List`.
enum class ListScope {
    Own,            // the caller's own objects
    OwnFolder,      // the caller's own objects below "<own id>/"
    OwnAndUnowned,  // the caller's own objects and those nobody owns (the default rule)
    None,           // nothing
};

// Where the body of an upload goes when the bucket's owner keeps it in a
// file of its own (the parts of a file being assembled): that file, written
// in place from `offset`, and what the owner holds while the body is written.
struct BodyPlacement {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::shared_ptr<void> lease;
};

// The placement of the body of `key`, `length` bytes long (nullopt when the
// request did not say), or the answer that refuses it.
using Placement = std::function<std::variant<BodyPlacement, HttpResponse>(const std::string &key, std::optional<std::uint64_t> length)>;

struct StoredObject {
    std::string id;
    std::string bucket;
    std::string key;
    std::optional<std::string> owner;
    std::string mimetype;
    std::uint64_t size = 0;
    std::filesystem::path file;
};

// The SQL of a listing: every row of the bucket below the folder (no
// scope: the service role's), or the signed-in caller's per `scope`. By
// name: those rows in the index's order (the listing groups and pages them
// as it reads); by a time: the entries, sorted and paged.
std::string listingQuery(std::optional<ListScope> scope, const std::string &column, bool ascending);

class StorageService {
public:
    // An object's metadata (`x-metadata`, a form's `metadata` field), as the
    // JSON text it is stored as: at most 8 KiB. A raw upload carries it
    // as base64 in a header, where 8 KiB take about 11 KiB of the 16 KiB
    // that a Node server (the platform's storage server is one) takes for all
    // headers by default. It counts in the account's quota beside the
    // object's bytes.
    static constexpr std::uint64_t kMaxObjectMetadataBytes = 8 * 1024;

    explicit StorageService(Server &server);
    ~StorageService();

    void createBucket(const std::string &id, bool isPublic);
    // Replaces the default rule of a bucket (service role: everything;
    // signed-in users: write new objects, read and overwrite their own);
    // `listScope` is what the rule lets a signed-in user list.
    void setPolicy(const std::string &bucket, StoragePolicy policy, ListScope listScope = ListScope::Own);
    // Uploads into `bucket` are written where `placement` says, and only
    // recorded as objects (with no object file of their own).
    void setPlacement(const std::string &bucket, Placement placement);
    // What uploads into `bucket` may be (size, media types); anything when unset.
    void setLimits(const std::string &bucket, BucketLimits limits);
    // Holds what each account owns in `bucket` to the server's quota
    // (ServerOptions::storageAccountQuotaBytes and ...Objects).
    void setAccountQuota(const std::string &bucket);

    // Work the storage does beside the requests. startServing() (from
    // Server::start, before the first request) removes the bodies of
    // uploads an earlier run left unfinished and the object files whose rows
    // are gone (a removal cut short after its commit), runs the sweeps once
    // and then every `kSweepInterval` on a thread of its own until
    // stopServing(). A feature adds a sweep with addSweep (say, uploads left
    // unfinished); runSweeps() runs them all now.
    static constexpr std::chrono::minutes kSweepInterval{10};
    void addSweep(std::function<void()> sweep);
    void startServing();
    void stopServing();
    void runSweeps();

    // The file of the object `id` (whether or not it exists).
    std::filesystem::path objectFile(const std::string &id) const;
    // Removes the rows of `bucket`'s object `key` and of every object below
    // "key/" in one transaction, then their files; how many rows went.
    std::size_t removeTree(const std::string &bucket, const std::string &key);
    // Signed addresses, relative to /storage/v1, as the platform answers them.
    std::string signedDownloadPath(const std::string &bucket, const std::string &key, std::int64_t expiresIn);
    std::string signedUploadPath(const std::string &bucket, const std::string &key, bool upsert, const std::optional<std::string> &owner);

    std::optional<StoredObject> object(const std::string &bucket, const std::string &key);
    bool removeObject(const std::string &bucket, const std::string &key);

    // Moves `file` in as the object `key` of `bucket` (the file is taken:
    // renamed into the store, or removed on failure). An existing object is
    // replaced when `upsert`; otherwise nothing changes and nullopt comes back.
    std::optional<StoredObject> storeFile(const std::string &bucket, const std::string &key, const std::filesystem::path &file,
                                          const std::string &mimetype, const std::optional<std::string> &owner, bool upsert,
                                          const std::string &cacheControl = "no-cache",
                                          const nlohmann::json &metadata = nlohmann::json::object());

    // Whether `key` is a key the store accepts (safe characters, no empty or
    // dot segments, at most 1024 bytes).
    static bool isValidKey(const std::string &key);

    // Used by the connection code.
    bool streamsBody(const HttpRequest &req) const;
    std::optional<HttpResponse> precheckUpload(const HttpRequest &req);
    // Decides where the body of a checked upload goes (req.bodyFile and, when
    // placed, req.bodyFileOffset and req.bodyLease); the refusal otherwise.
    std::optional<HttpResponse> placeBody(HttpRequest &req, std::optional<std::uint64_t> length);
    HttpResponse handle(HttpRequest &req);
    std::filesystem::path newTempFile() const;
    // The answer to an upload that could not be written (a full disk): 507
    // in the storage error shape.
    HttpResponse insufficientStorage() const;

    struct Target;   // what a storage path names (storage_service.cpp)

private:
    struct Upload;
    // Checks an upload and gathers what it stores; before its body is read
    // (`bodyRead` false) only what the header tells.
    std::optional<HttpResponse> prepareUpload(const HttpRequest &req, Upload &out, bool bodyRead);
    HttpResponse download(const HttpRequest &req, const std::string &bucket, const std::string &key, bool checkAccess, bool publicOnly);
    HttpResponse list(const HttpRequest &req, const std::string &bucket);
    ListScope listScope(const Caller &caller, const std::string &bucket);
    // Bytes and objects `owner` keeps in `bucket`, leaving out `except`.
    struct Usage {
        std::uint64_t bytes = 0;
        std::uint64_t objects = 0;
    };
    Usage usage(SQLite::Database &db, const std::string &bucket, const std::string &owner, const std::optional<std::string> &except);
    // Whether one more object of `bytes` fits beside `used`.
    bool fitsQuota(const Usage &used, std::uint64_t bytes) const;
    bool hasAccountQuota(const std::string &bucket);
    // Bytes `owner` may still add to `bucket` after replacing `except`;
    // nullopt when the bucket has no quota; the refusal when the account
    // is already at its quota.
    std::variant<std::optional<std::uint64_t>, HttpResponse> quotaLeft(const std::string &bucket, const std::optional<std::string> &owner,
                                                                       const std::optional<std::string> &except);
    void removeOrphanFiles();
    HttpResponse removeMany(const HttpRequest &req, const std::string &bucket);
    BucketLimits limits(const std::string &bucket);
    bool allowed(const Caller &caller, StorageOp op, const std::string &bucket, const std::string &key, const std::optional<std::string> &owner);
    // Records `id` as the object `key` (replacing an existing one when
    // `upsert`), unless the key is taken or the owner's quota would be
    // passed. The replaced object's file, if any, in `replaced`.
    enum class Insert { Stored, KeyTaken, OverQuota };
    Insert insertRow(const std::string &id, const std::string &bucket, const std::string &key, std::uint64_t size, const std::string &mimetype,
                     const std::optional<std::string> &owner, bool upsert, const std::string &cacheControl, const nlohmann::json &metadata,
                     std::optional<std::filesystem::path> &replaced);
    // storeFile, telling a taken key from a full quota.
    std::variant<StoredObject, Insert> store(const std::string &bucket, const std::string &key, const std::filesystem::path &file,
                                             const std::string &mimetype, const std::optional<std::string> &owner, bool upsert,
                                             const std::string &cacheControl, const nlohmann::json &metadata);

    Server &server_;
    std::filesystem::path objects_;
    std::filesystem::path temp_;
    std::mutex policiesMutex_;
    std::map<std::string, StoragePolicy> policies_;
    std::map<std::string, Placement> placements_;
    std::map<std::string, BucketLimits> limits_;
    std::map<std::string, ListScope> listScopes_;
    std::set<std::string> quotaBuckets_;
    std::vector<std::function<void()>> sweeps_;
    std::mutex sweepMutex_;   // one run of the sweeps at a time
    std::mutex serveMutex_;
    std::condition_variable serveWake_;
    bool serving_ = false;
    std::thread sweeper_;
};

} // namespace velmora::server
