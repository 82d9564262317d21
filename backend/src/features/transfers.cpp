// Transfers between the devices of one account: creation (`create-transfer`),
// the notification rows of the target devices (`notifications`), the status
// of each target (`update-status`) and the history (RPC `tud`). Tables are
// readable through /rest/v1 under their row rules and written only here.

#include "db/sql_values.h"
#include "server/server.h"
#include "storage/storage_service.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace velmora::server {

using json = nlohmann::json;
using namespace transfers;

namespace {

// Caps the page size of `tud`: a larger `p_limit` is cut down to this many rows and not refused,
// and the response reports the reduced limit.
constexpr std::int64_t kMaxHistoryLimit = 10000;

// Kinds `create-transfer` accepts; of these, "file" and "image" also need at least one key in
// `r2_key`.
const std::set<std::string> kKinds = {"file", "text", "image", "link"};
// Statuses `update-status` accepts. Any of them may replace any other, so a target can go from
// "completed" back to "pending".
const std::set<std::string> kStatuses = {"pending", "delivered", "completed", "opened", "declined"};

// Who may see a transfer: its sender and the owner of any of its targets.
const char *const kVisibleTransfer =
    "(t.sender_id = :uid OR EXISTS (SELECT 1 FROM transfer_targets tt WHERE tt.transfer_id = t.id AND tt.owner_id = :uid))";

json nullable(const std::optional<std::string> &value)
{
    return value ? json(*value) : json();
}

// An absent value is bound as SQL NULL rather than as empty text, so the row keeps the difference
// between "not given" and "".
void bindNullable(SQLite::Statement &q, int index, const std::optional<std::string> &value)
{
    if (value)
        q.bind(index, *value);
    else
        q.bind(index);
}

// A NULL column becomes no value, so `tud` leaves the key out of the item instead of sending an
// empty string.
std::optional<std::string> columnText(const SQLite::Column &c)
{
    if (c.isNull())
        return std::nullopt;
    return c.getString();
}

// One status for the whole transfer from its targets' statuses and expiry.
std::string overallStatus(const std::vector<std::string> &statuses, bool expired)
{
    // Counts the statuses that equal any one of the names given in `of`.
    const auto count = [&](std::initializer_list<const char *> of) {
        return std::count_if(statuses.begin(), statuses.end(), [&](const std::string &s) {
            return std::any_of(of.begin(), of.end(), [&](const char *o) { return s == o; });
        });
    };
    const auto n = static_cast<std::ptrdiff_t>(statuses.size());
    // The order of these tests decides ties. Targets that are all completed or opened win even
    // after expiry. Expiry then wins over "all declined". For ["declined", "delivered"] while not
    // expired the result is "delivered". The `n > 0` guards keep a transfer with no targets from
    // counting as all completed or all declined, so it is "pending", or "expired" once past its
    // expiry.
    if (n > 0 && count({"completed", "opened"}) == n)
        return "completed";
    if (expired)
        return "expired";
    if (n > 0 && count({"declined"}) == n)
        return "declined";
    if (count({"delivered", "completed", "opened"}) > 0)
        return "delivered";
    return "pending";
}

// ---------------------------------------------------------------- tud

std::int64_t integerParam(const json &params, const char *name, std::int64_t fallback)
{
    // A missing or null parameter gives `fallback`. A JSON integer is taken as it is. A string
    // counts only when `stoll` consumes all of it: "20" gives 20, while "20x" ends in the 400
    // error.
    const auto it = params.find(name);
    if (it == params.end() || it->is_null())
        return fallback;
    if (it->is_number_integer() || it->is_number_unsigned())
        return it->get<std::int64_t>();
    if (it->is_string()) {
        const auto &text = it->get_ref<const std::string &>();
        std::size_t used = 0;
        // `stoll` throws on text with no digits or out of range. The exception is swallowed so
        // that those cases reach the same 22P02 refusal below.
        try {
            const auto value = std::stoll(text, &used);
            if (used == text.size())
                return value;
        } catch (const std::exception &) {
        }
    }
    throw RestFailure(400, "22P02", "invalid input syntax for type integer: \"" + (it->is_string() ? it->get<std::string>() : it->dump()) + "\"");
}

// "YYYY-MM-DD" of the month asked for: the bounds of that calendar month (UTC).
std::pair<std::string, std::string> monthBounds(const std::string &text)
{
    // `tail` catches any character after the day: a match then returns 4, not 3, and is refused.
    // The length check refuses unpadded forms such as "2024-3-5". The day is only checked to lie
    // in 1..31, since only the year and month are used.
    int y = 0, m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || text.size() != 10 || m < 1 || m > 12 || d < 1 || d > 31 || y < 1)
        throw RestFailure(400, "22007", "invalid input syntax for type date: \"" + text + "\"");
    char from[32], to[32];
    // The range runs from the first instant of the month to the first instant of the next one. For
    // month 12 the upper bound rolls over to January of the following year.
    std::snprintf(from, sizeof from, "%04d-%02d-01T00:00:00.000000+00:00", y, m);
    std::snprintf(to, sizeof to, "%04d-%02d-01T00:00:00.000000+00:00", m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1);
    return {from, to};
}

// Needs a signed-in caller. Lists the transfers the caller may see, newest first, a page at a
// time. Each item carries its targets and the status derived from them, and the response adds the
// total number of matching transfers.
json tud(Server &server, SQLite::Database &db, const Caller &caller, const json &params)
{
    if (!caller.userId)
        throw RestFailure(401, "42501", "permission denied for function tud");
    const auto limit = integerParam(params, "p_limit", 50);
    const auto offset = integerParam(params, "p_offset", 0);
    if (limit < 0 || offset < 0)
        throw RestFailure(400, "22023", "p_limit and p_offset must not be negative");
    // A limit of 0 is accepted. The page then stays empty, and the first row found only sets
    // `has_more`.
    const auto pageSize = std::min(limit, kMaxHistoryLimit);

    std::optional<std::pair<std::string, std::string>> month;
    if (const auto it = params.find("p_month"); it != params.end() && !it->is_null()) {
        if (!it->is_string())
            throw RestFailure(400, "22007", "invalid input syntax for type date: " + it->dump());
        month = monthBounds(it->get<std::string>());
    }

    std::string sql = "SELECT t.id, t.created_at, t.kind, t.file_size, t.text_payload, t.file_name, t.expires_at, t.mime_type "
                      "FROM transfers t WHERE " + std::string(kVisibleTransfer);
    if (month)
        sql += " AND t.created_at >= :from AND t.created_at < :to";
    // `t.id` breaks ties between equal timestamps, so paging with an offset neither repeats nor
    // skips rows that share a time.
    sql += " ORDER BY t.created_at DESC, t.id DESC LIMIT :limit OFFSET :offset";
    SQLite::Statement q(db, sql);
    q.bind(":uid", *caller.userId);
    if (month) {
        q.bind(":from", month->first);
        q.bind(":to", month->second);
    }
    q.bind(":limit", pageSize + 1);   // one more tells whether more follow
    q.bind(":offset", offset);

    const auto now = timestampNow(server);
    // Prepared once and reset and rebound for each transfer. Ordering by `rowid` lists the targets
    // in the order they were inserted.
    SQLite::Statement targets(db, "SELECT device_id, device_name, status FROM transfer_targets WHERE transfer_id = ? ORDER BY rowid");
    json items = json::array();
    bool hasMore = false;
    while (q.executeStep()) {
        // The row past the page is only a signal and is not returned. With a limit of 50 and 51
        // rows fetched, the response has 50 items and `has_more` true.
        if (static_cast<std::int64_t>(items.size()) == pageSize) {
            hasMore = true;
            break;
        }
        json item = json::object();
        const auto id = q.getColumn(0).getString();
        const auto expiresAt = q.getColumn(6).getString();
        item["id"] = id;
        item["created_at"] = q.getColumn(1).getString();
        item["kind"] = q.getColumn(2).getString();
        item["file_size"] = q.getColumn(3).isNull() ? 0 : q.getColumn(3).getInt64();
        if (auto text = columnText(q.getColumn(4)))
            item["text_payload"] = *text;
        if (auto name = columnText(q.getColumn(5)))
            item["file_name"] = *name;
        if (auto mime = columnText(q.getColumn(7)))
            item["mime_type"] = *mime;

        json devices = json::array();
        std::vector<std::string> statuses;
        std::string names;
        targets.reset();
        targets.bind(1, id);
        while (targets.executeStep()) {
            // A NULL device name becomes "" in `target_devices` and is left out of the
            // comma-joined `target_device_name`.
            const auto name = targets.getColumn(1).isNull() ? std::string() : targets.getColumn(1).getString();
            statuses.push_back(targets.getColumn(2).getString());
            devices.push_back({{"id", targets.getColumn(0).getString()}, {"name", name}, {"status", statuses.back()}});
            if (!name.empty())
                names += (names.empty() ? "" : ", ") + name;
        }
        item["target_devices"] = devices;
        item["target_device_name"] = names;
        item["target_count"] = devices.size();
        // A transfer counts as expired from the instant `expires_at` equals the current timestamp.
        item["overall_status"] = overallStatus(statuses, expiresAt <= now);
        item["expires_at"] = expiresAt;
        items.push_back(std::move(item));
    }
    // The true number of rows under the same conditions, whatever the page.
    std::string countSql = "SELECT COUNT(*) FROM transfers t WHERE " + std::string(kVisibleTransfer);
    // Applies the same visibility and month conditions as the page query, but without limit or
    // offset, so `total_count` does not depend on the page asked for.
    if (month)
        countSql += " AND t.created_at >= :from AND t.created_at < :to";
    SQLite::Statement count(db, countSql);
    count.bind(":uid", *caller.userId);
    if (month) {
        count.bind(":from", month->first);
        count.bind(":to", month->second);
    }
    count.executeStep();
    const auto total = count.getColumn(0).getInt64();
    return {{"items", items},
            {"pagination", {{"has_more", hasMore}, {"offset", offset}, {"limit", pageSize}, {"total_count", total}}},
            {"usage", {{"history_days", server.options().transferHistoryDays}}}};
}

// ---------------------------------------------------------------- create-transfer

FunctionResponse createTransfer(Server &server, const FunctionRequest &request)
{
    // Request fields are checked first, then the storage keys, then device ownership under the
    // database lock. The transfer and its target rows are written last, inside one transaction.
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto &body = request.body;
    const auto &uid = *request.caller.userId;

    const auto kind = stringField(body, "kind");
    if (!kind || !kKinds.count(*kind))
        return failure(400, "kind must be one of file, text, image, link");
    bool present = false;
    // Each of the five text fields is read in turn. A field that is present but not read as text
    // is refused; one that is left out stays without a value and is stored as NULL.
    std::optional<std::string> text[5];
    const char *const textNames[5] = {"text_payload", "file_name", "file_url", "mime_type", "r2_key"};
    for (int i = 0; i < 5; ++i) {
        text[i] = stringField(body, textNames[i], &present);
        if (present && !text[i])
            return failure(400, std::string(textNames[i]) + " must be a text or null");
    }
    // Names the array's elements in the same order as `textNames`.
    const auto &[textPayload, fileName, fileUrl, mimeType, r2Key] = text;
    if (mimeType && !validMediaType(*mimeType))
        return failure(400, "mime_type must be a media type such as text/plain");
    const auto fileSize = integerField(body, "file_size", &present);
    if (present && (!fileSize || *fileSize < 0))
        return failure(400, "file_size must be a whole number of bytes or null");
    const auto targetsIt = body.find("target_device_ids");
    if (targetsIt == body.end() || !targetsIt->is_array())
        return failure(400, "target_device_ids must be a list");
    const auto origin = stringField(body, "origin_device_id");
    if (!origin)
        return failure(400, "origin_device_id is required");

    // Files: every key must be an existing object of the caller's own uploads.
    const auto keys = r2Key ? splitKeys(*r2Key) : std::vector<std::string>();
    // Text and link transfers may carry no keys at all.
    if ((*kind == "file" || *kind == "image") && keys.empty())
        return failure(400, "r2_key is required for a " + *kind + " transfer");
    for (const auto &stored : keys) {
        const auto key = objectKeyOf(stored);
        if (!ownsKey(uid, key))
            return failure(403, "Object key is not one of your uploads: " + stored);
        if (!server.storage().object(kBucket, key))
            return failure(400, "Object not found: " + stored);
    }

    auto lock = server.lockDatabase();
    auto &db = server.database();
    if (!ownsHardwareId(db, uid, *origin))
        return failure(403, "Origin device is not one of your devices");
    std::vector<OwnedDevice> targets;
    for (const auto &id : *targetsIt) {
        // A non-string id or a device outside the caller's account refuses the request with 403.
        const auto device = id.is_string() ? ownedDevice(db, uid, id.get<std::string>()) : std::nullopt;
        if (!device)
            return failure(403, "Target device is not one of your devices: " + (id.is_string() ? id.get<std::string>() : id.dump()));
        // A repeated device id adds no second target: ["a", "a"] yields one target row.
        if (std::none_of(targets.begin(), targets.end(), [&](const OwnedDevice &d) { return d.id == device->id; }))
            targets.push_back(*device);
    }

    const auto transferId = randomUuid();
    // The transfer row and its target rows are committed together. If an insert throws, the
    // transaction object rolls back when it is destroyed, so no transfer is left without its
    // targets.
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db, "INSERT INTO transfers (id, sender_id, kind, text_payload, file_name, file_url, file_size, mime_type, r2_key, origin_device_id, created_at, expires_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, transferId);
    ins.bind(2, uid);
    ins.bind(3, *kind);
    bindNullable(ins, 4, textPayload);
    bindNullable(ins, 5, fileName);
    bindNullable(ins, 6, fileUrl);
    if (fileSize)
        ins.bind(7, *fileSize);
    else
        ins.bind(7);
    bindNullable(ins, 8, mimeType);
    bindNullable(ins, 9, r2Key);
    ins.bind(10, *origin);
    ins.bind(11, timestampNow(server));
    // Widened to 64 bits before multiplying by 86400, so a large number of history days does not
    // overflow an `int`.
    ins.bind(12, timestampAfter(server, static_cast<std::int64_t>(server.options().transferHistoryDays) * 86400));
    ins.exec();
    // Every target starts as "pending", and its owner is the caller, since only the caller's
    // devices pass the checks above.
    SQLite::Statement target(db, "INSERT INTO transfer_targets (transfer_id, device_id, owner_id, device_name, status, updated_at) VALUES (?, ?, ?, ?, 'pending', ?)");
    for (const auto &device : targets) {
        target.reset();
        target.bind(1, transferId);
        target.bind(2, device.id);
        target.bind(3, uid);
        target.bind(4, device.name);
        target.bind(5, timestampNow(server));
        target.exec();
    }
    tx.commit();
    return success({{"transfer_id", transferId}});
}

// The sender of a transfer, when it exists; the owner of each target.
struct TransferAccess {
    std::string senderId;
    std::map<std::string, std::string> targetOwners;   // device row id -> owner
};

// An id that does not normalise and an id with no transfer both give no value, so callers answer
// both with the same "not found". The map is keyed by the normalised device id.
std::optional<TransferAccess> transferAccess(SQLite::Database &db, const std::string &transferId)
{
    const auto id = normaliseUuid(transferId);
    if (!id)
        return std::nullopt;
    SQLite::Statement q(db, "SELECT sender_id FROM transfers WHERE id = ?");
    q.bind(1, *id);
    if (!q.executeStep())
        return std::nullopt;
    TransferAccess access{q.getColumn(0).getString(), {}};
    SQLite::Statement t(db, "SELECT device_id, owner_id FROM transfer_targets WHERE transfer_id = ?");
    t.bind(1, *id);
    while (t.executeStep())
        access.targetOwners[t.getColumn(0).getString()] = t.getColumn(1).getString();
    return access;
}

// ---------------------------------------------------------------- notifications

FunctionResponse notifications(Server &server, const FunctionRequest &request)
{
    // Only the sender of the transfer may add notifications. Each listed device must be one of the
    // transfer's targets, and it gets one row owned by that target's owner.
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto &body = request.body;
    const auto &uid = *request.caller.userId;
    const auto transferId = stringField(body, "transfer_id");
    const auto targetsIt = body.find("target_device_ids");
    if (!transferId || targetsIt == body.end() || !targetsIt->is_array())
        return failure(400, "transfer_id and target_device_ids are required");
    bool present = false;
    const auto title = stringField(body, "title", &present);
    if (present && !title)
        return failure(400, "title must be a text or null");
    const auto text = stringField(body, "body", &present);
    if (present && !text)
        return failure(400, "body must be a text or null");

    auto lock = server.lockDatabase();
    auto &db = server.database();
    const auto access = transferAccess(db, *transferId);
    // A transfer sent by someone else gets the same 404 as one that does not exist.
    if (!access || access->senderId != uid)
        return failure(404, "Transfer not found");
    std::vector<std::pair<std::string, std::string>> targets;   // device, owner
    for (const auto &id : *targetsIt) {
        const auto device = id.is_string() ? normaliseUuid(id.get<std::string>()) : std::nullopt;
        const auto owner = device ? access->targetOwners.find(*device) : access->targetOwners.end();
        if (owner == access->targetOwners.end())
            return failure(403, "Device is not a target of this transfer: " + (id.is_string() ? id.get<std::string>() : id.dump()));
        // Repeated ids are not collapsed here, so listing a device twice inserts two notification
        // rows for it.
        targets.emplace_back(owner->first, owner->second);
    }

    // The payload the receiving desktop reads, under its own key names.
    json payload = json::object();
    const std::pair<const char *, const char *> keys[] = {{"kind", "kind"},
                                                           {"content", "content"},
                                                           {"fileName", "file_name"},
                                                           {"textPayload", "text_payload"},
                                                           {"originDeviceId", "origin_device_id"},
                                                           {"senderName", "sender_name"}};
    // `transferAccess` has already normalised this id successfully, so `value()` holds the same
    // normalised id here.
    payload["transferId"] = normaliseUuid(*transferId).value();
    // Only fields that are read as text are copied into the payload; any other value is left out
    // without an error.
    for (const auto &[to, from] : keys)
        if (auto value = stringField(body, from))
            payload[to] = *value;

    json ids = json::array();
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db, "INSERT INTO realtime_notifications (id, user_id, device_id, transfer_id, title, body, data, seen, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)");
    for (const auto &[device, owner] : targets) {
        // Each row gets its own copy of the payload, holding that row's `deviceId`.
        auto data = payload;
        data["deviceId"] = device;
        const auto id = randomUuid();
        ins.reset();
        ins.bind(1, id);
        ins.bind(2, owner);
        ins.bind(3, device);
        ins.bind(4, payload["transferId"].get<std::string>());
        bindNullable(ins, 5, title);
        bindNullable(ins, 6, text);
        ins.bind(7, data.dump());
        ins.bind(8, timestampNow(server));
        ins.exec();
        ids.push_back(id);
    }
    tx.commit();
    return success({{"notification_ids", ids}});
}

// ---------------------------------------------------------------- update-status

FunctionResponse updateStatus(Server &server, const FunctionRequest &request)
{
    // The sender, or the owner of the named target, may set that target's status. No order between
    // statuses is enforced.
    if (auto refusal = checkRequest(request))
        return *refusal;
    const auto &uid = *request.caller.userId;
    const auto transferId = stringField(request.body, "transfer_id");
    const auto device = stringField(request.body, "target_device_id");
    const auto status = stringField(request.body, "status");
    if (!transferId || !device || !status)
        return failure(400, "transfer_id, target_device_id and status are required");
    if (!kStatuses.count(*status))
        return failure(400, "status must be one of pending, delivered, completed, opened, declined");

    auto lock = server.lockDatabase();
    auto &db = server.database();
    const auto access = transferAccess(db, *transferId);
    // A caller who is neither the sender nor the owner of any target gets 404, the same as for a
    // missing transfer.
    const bool visible = access && (access->senderId == uid || std::any_of(access->targetOwners.begin(), access->targetOwners.end(), [&](const auto &t) { return t.second == uid; }));
    if (!visible)
        return failure(404, "Transfer not found");
    const auto deviceId = normaliseUuid(*device);
    const auto owner = deviceId ? access->targetOwners.find(*deviceId) : access->targetOwners.end();
    if (owner == access->targetOwners.end())
        return failure(404, "Device is not a target of this transfer");
    if (access->senderId != uid && owner->second != uid)
        return failure(403, "Only the sender or the target device may change this status");

    SQLite::Statement up(db, "UPDATE transfer_targets SET status = ?, updated_at = ? WHERE transfer_id = ? AND device_id = ?");
    up.bind(1, *status);
    up.bind(2, timestampNow(server));
    // `transferAccess` succeeded with this id, so normalising it again yields a value.
    up.bind(3, *normaliseUuid(*transferId));
    up.bind(4, *deviceId);
    up.exec();
    return success({{"transfer_id", *normaliseUuid(*transferId)}, {"target_device_id", *deviceId}, {"status", *status}});
}

} // namespace

void install_transfers(Server &server)
{
    RestEngine &rest = server.rest();

    RowRule transfersRule;
    // The same visibility as `kVisibleTransfer`, written against the table's own name as the rest
    // engine queries it.
    transfersRule.select = "sender_id = :uid OR EXISTS (SELECT 1 FROM transfer_targets tt WHERE tt.transfer_id = transfers.id AND tt.owner_id = :uid)";
    rest.registerTable({"transfers", transfersRule, {"sender_id"}});

    RowRule notificationsRule;
    notificationsRule.select = "user_id = :uid";
    rest.registerTable({"realtime_notifications", notificationsRule, {"user_id"}});

    // The lambda captures `server` by reference, so the server must outlive the registered RPC.
    rest.registerRpc("tud", [&server](SQLite::Database &db, const Caller &caller, const json &params) { return tud(server, db, caller, params); },
                     {{"p_limit", "p_offset", "p_month"}}, RpcAccess::ReadOnly);

    server.registerFunction("create-transfer", createTransfer);
    server.registerFunction("notifications", notifications);
    server.registerFunction("update-status", updateStatus);
}

} // namespace velmora::server
