#include "app/services/device_service.h"

#include "app/utils/signin_errors.h"

#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "platform/backend/auth.h"
#include "platform/backend/postgrest.h"
#include "platform/prefs/preferences.h"
#include "app/services/auth_refresh_guard.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/shared_flight.h"

#include <algorithm>

#include <QDateTime>
#include <QJsonArray>
#include <QTimeZone>

namespace velmora::app {

namespace {

// One cached read, process-wide. The answer belongs to `userId`; a request
// in flight answers for `inFlightUser`. `generation` moves on at every clear,
// so an answer that arrives after its clear is not kept.
template <typename T>
struct CachedRead {
    std::optional<T> value;
    std::optional<qint64> fetchedAt;
    QString userId;
    std::shared_ptr<Flight<T>> inFlight;
    QString inFlightUser;
    quint64 generation = 0;

    void clear()
    {
        value.reset();
        fetchedAt.reset();
        userId.clear();
        inFlight.reset();
        inFlightUser.clear();
        ++generation;
    }
    std::optional<T> fresh(const QString &user, qint64 now, qint64 lifetimeMs) const
    {
        if (value && fetchedAt && userId == user && now - *fetchedAt < lifetimeMs)
            return value;
        return std::nullopt;
    }
    void store(quint64 atGeneration, const QString &user, T answer, qint64 now)
    {
        if (atGeneration != generation)
            return;
        value = std::move(answer);
        fetchedAt = now;
        userId = user;
    }
};

CachedRead<DeviceList> &deviceListCache()
{
    static CachedRead<DeviceList> cache;
    return cache;
}

CachedRead<bool> &registrationCache()
{
    static CachedRead<bool> cache;
    return cache;
}

// The cached read for `user`: the fresh answer, else the request in flight
// for the same user, else a new request through `perform`, which never
// throws and stores its own answer.
template <typename T, typename Perform>
QCoro::Task<T> sharedRead(CachedRead<T> &cache, QString user, qint64 now, qint64 lifetimeMs, velmora::Clock &clock, Perform perform)
{
    if (auto cached = cache.fresh(user, now, lifetimeMs))
        co_return *cached;
    if (auto running = cache.inFlight; running && cache.inFlightUser == user) {
        co_await awaitFlight(running, clock);
        co_return running->result.value_or(T{});
    }
    auto flight = std::make_shared<Flight<T>>();
    cache.inFlight = flight;
    cache.inFlightUser = user;
    T answer = co_await perform(user, cache.generation);
    if (cache.inFlight == flight) {
        cache.inFlight.reset();
        cache.inFlightUser.clear();
    }
    flight->complete(answer);
    co_return answer;
}

DeviceList deviceListOf(const QJsonArray &rows)
{
    DeviceList list;
    list.reserve(rows.size());
    for (const QJsonValue &row : rows)
        list.append(DeviceRecord::fromJson(row));
    return list;
}

QString utcText(qint64 epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs, QTimeZone::utc()).toString(Qt::ISODateWithMs);
}

// This computer's row of `userId` (at most one) in the given columns. Where
// an older version left several rows for one computer, the oldest (then the
// lowest id) is the one: every read names the same row.
QCoro::Task<backend::PostgrestResponse> ownRow(SupabaseService &session, QString userId, QString hardwareId, QString columns)
{
    co_return co_await session.client()
        .from(QStringLiteral("devices"))
        .select(columns)
        .eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("device_id"), hardwareId)
        .order(QStringLiteral("created_at"), {.ascending = true, .nullsFirst = false})
        .order(QStringLiteral("id"))
        .limit(1)
        .execute();
}

// The `id` of the first row of an answer, none for an empty list; anything
// but a list of rows with a text id is no answer.
std::optional<QString> firstRowId(const backend::PostgrestResponse &answer, bool *readable)
{
    *readable = false;
    if (!answer.data.isArray())
        return std::nullopt;
    const QJsonArray rows = answer.data.toArray();
    if (rows.isEmpty()) {
        *readable = true;
        return std::nullopt;
    }
    const QJsonValue id = rows.first().toObject().value(QStringLiteral("id"));
    if (!id.isString())
        return std::nullopt;
    *readable = true;
    return id.toString();
}

QString orUnknown(const QString &value, const QString &fallback)
{
    return value.isEmpty() ? fallback : value;
}

} // namespace

DeviceRecord DeviceRecord::fromJson(const QJsonValue &value)
{
    const QJsonObject row = value.toObject();
    const auto text = [&row](QStringView key) { return json::readString(row, key); };
    // Names that another program may have saved are shown, as this one saves
    // them, without control and direction characters.
    const auto name = [&row](QStringView key) -> std::optional<QString> {
        const std::optional<QString> value = json::optString(row, key);
        return value ? std::optional<QString>(bidi::withoutControls(*value)) : std::nullopt;
    };
    DeviceRecord r;
    r.id = text(u"id");
    r.user_id = text(u"user_id");
    r.device_id = text(u"device_id");
    r.name = name(u"name");
    r.short_name = name(u"short_name");
    r.icon = text(u"icon");
    r.color = text(u"color");
    r.platform = text(u"platform");
    r.device_fingerprint = text(u"device_fingerprint");
    r.device_model = name(u"device_model").value_or(QString());
    r.device_brand = name(u"device_brand").value_or(QString());
    r.device_name = name(u"device_name").value_or(QString());
    r.system_version = text(u"system_version");
    r.is_online = json::readBool(row, u"is_online", false);
    r.push_enabled = json::readBool(row, u"push_enabled", true);
    r.fcm_token = json::optString(row, u"fcm_token");
    r.created_at = text(u"created_at");
    r.updated_at = text(u"updated_at");
    return r;
}

DeviceService &DeviceService::instance()
{
    static DeviceService *service = new DeviceService;
    return *service;
}

DeviceService::DeviceService() = default;

void DeviceService::configure(DeviceServiceOptions options)
{
    m_options = std::move(options);
    clearDeviceIdCache();
}

SupabaseService &DeviceService::session() const
{
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

Clock &DeviceService::clock() const
{
    return m_options.clock ? *m_options.clock : session().clock();
}

qint64 DeviceService::epochMs() const
{
    return clock().epochMs();
}

device::MachineInfoSource &DeviceService::machine() const
{
    if (!m_options.machine)
        const_cast<DeviceService *>(this)->m_options.machine = std::make_shared<device::LinuxMachineInfoSource>();
    return *m_options.machine;
}

QString DeviceService::failureText(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const velmora::Error *>(&error)) {
        if (isBackendApiError(error))
            return own->message();
        return QStringLiteral("Exception: ") + own->message();
    }
    return QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
}

QString DeviceService::colorHex(const QColor &color)
{
    return QStringLiteral("%1").arg(quint32(color.rgba()), 8, 16, QLatin1Char('0'));
}

// ------------------------------------------------------------ identity

QString DeviceService::getDeviceId()
{
    if (m_cachedDeviceId)
        return *m_cachedDeviceId;
    QString id = machine().read().hardwareId;
    if (id.isEmpty()) {
        Preferences &prefs = Preferences::instance();
        id = prefs.getString(QString::fromLatin1(kGeneratedIdKey));
        if (id.isEmpty()) {
            id = device::platformName() + QStringLiteral("_unknown_") + QString::number(epochMs());
            prefs.setValue(QString::fromLatin1(kGeneratedIdKey), id);
        }
    }
    m_cachedDeviceId = id;
    return id;
}

QString DeviceService::getDeviceFingerprint()
{
    if (m_cachedFingerprint)
        return *m_cachedFingerprint;
    const QString id = getDeviceId();
    m_cachedFingerprint = device::platformName() + QLatin1Char('_') + id + QLatin1Char('_') + QString::number(epochMs());
    return *m_cachedFingerprint;
}

MachineInfo DeviceService::getDeviceInfo()
{
    const device::MachineFacts facts = machine().read();
    MachineInfo info;
    info.insert(QStringLiteral("device_id"), facts.hardwareId.isEmpty()
                                                 ? device::platformName() + QStringLiteral("_unknown_") + QString::number(epochMs())
                                                 : facts.hardwareId);
    info.insert(QStringLiteral("device_name"), facts.computerName);
    info.insert(QStringLiteral("model"), facts.model);
    info.insert(QStringLiteral("host_name"), facts.hostName);
    info.insert(QStringLiteral("arch"), facts.arch);
    info.insert(QStringLiteral("system_version"), facts.systemVersion);
    return info;
}

QString DeviceService::refreshDeviceId()
{
    clearDeviceIdCache();
    return getDeviceId();
}

void DeviceService::clearDeviceIdCache()
{
    m_cachedDeviceId.reset();
    m_cachedFingerprint.reset();
}

// ------------------------------------------------------------ registration

QCoro::Task<void> DeviceService::registerCurrentDevice(QColor color, QString icon, QString name, QString shortName)
{
    const auto user = session().currentUser();
    if (!user)
        throw velmora::Error(notSignedInMessage());
    backend::SupabaseClient &client = session().client();

    // A session about to end is renewed first; whatever happens here, the
    // insert goes on (and reports an expired token itself).
    try {
        const auto current = client.auth().currentSession();
        if (current && current->expiresAt > 0) {
            const qint64 minutesLeft = (current->expiresAt * 1000 - epochMs()) / 60000;
            if (minutesLeft < 5)
                co_await AuthRefreshGuard::refreshIfAllowed(client);
        }
    } catch (...) {
    }

    const QString hardwareId = getDeviceId();
    const QString fingerprint = getDeviceFingerprint();
    const MachineInfo info = getDeviceInfo();

    QJsonObject row;
    row.insert(QStringLiteral("user_id"), user->id());
    row.insert(QStringLiteral("device_id"), hardwareId);
    // Names are saved without control or direction characters, so that
    // one name cannot turn the text around it (other names, a file type).
    row.insert(QStringLiteral("name"), bidi::withoutControls(name));
    row.insert(QStringLiteral("short_name"), bidi::withoutControls(shortName));
    row.insert(QStringLiteral("icon"), icon);
    row.insert(QStringLiteral("color"), colorHex(color));
    row.insert(QStringLiteral("platform"), device::platformName());
    row.insert(QStringLiteral("device_fingerprint"), fingerprint);
    row.insert(QStringLiteral("device_model"), orUnknown(info.value(QStringLiteral("model")), QStringLiteral("Unknown")));
    row.insert(QStringLiteral("device_brand"), QStringLiteral("Unknown"));
    row.insert(QStringLiteral("device_name"), orUnknown(info.value(QStringLiteral("device_name")), QStringLiteral("Unknown Device")));
    row.insert(QStringLiteral("system_version"), orUnknown(info.value(QStringLiteral("system_version")), QStringLiteral("Unknown")));
    row.insert(QStringLiteral("is_online"), true);
    row.insert(QStringLiteral("push_enabled"), true);
    row.insert(QStringLiteral("fcm_token"), QJsonValue::Null);
    row.insert(QStringLiteral("created_at"), utcText(epochMs()));
    row.insert(QStringLiteral("updated_at"), utcText(epochMs()));

    // One computer, one row: a row this computer already has in the account
    // (a registration check that could not read sent a registered computer
    // here) is taken over, keeping its id, which other computers send to.
    // A read that fails stops the registration: a row is never added beside
    // one that could not be seen.
    std::optional<QString> existing;
    try {
        auto reading = ownRow(session(), user->id(), hardwareId, QStringLiteral("id"));
        const backend::PostgrestResponse rows = co_await std::move(reading);
        bool readable = false;
        existing = firstRowId(rows, &readable);
        if (!readable)
            throw velmora::Error(QStringLiteral("Invalid response"));
    } catch (const backend::PostgrestError &e) {
        throw backend::PostgrestError(registrationCheckFailedMessage(e.message()), e.code(), e.details(), e.hint(), e.status());
    } catch (const std::exception &e) {
        throw velmora::Error(registrationCheckFailedMessage(QString::fromUtf8(e.what())));
    }
    if (existing) {
        // What the user chose now and the facts read now; the row keeps its
        // id, owner, hardware id, creation time and push setting.
        QJsonObject changes = row;
        for (const char *kept : {"user_id", "device_id", "push_enabled", "fcm_token", "created_at"})
            changes.remove(QLatin1String(kept));
        auto updating = client.from(QStringLiteral("devices"))
                            .update(changes)
                            .eq(QStringLiteral("id"), *existing)
                            .eq(QStringLiteral("user_id"), user->id())
                            .select(QStringLiteral("id"))
                            .execute();
        const backend::PostgrestResponse updated = co_await std::move(updating);
        if (updated.rows().isEmpty())
            existing.reset();   // removed meanwhile: registered anew below
    }
    if (!existing)
        co_await client.from(QStringLiteral("devices")).insert(row).execute();
    clearDeviceListCache();
    clearRegistrationCheckCache();
    noteRegistered(user->id());
    emit currentDeviceRegistered();
}

// ------------------------------------------------------------ device list

QCoro::Task<DeviceList> DeviceService::getSharedDevicesData()
{
    DeviceService &self = instance();
    const auto user = self.session().currentUser();
    if (!user)
        co_return DeviceList{};
    co_return co_await sharedRead(deviceListCache(), user->id(), self.clock().now(), kDeviceListLifetimeMs, self.clock(),
                                  &DeviceService::performDevicesRequest);
}

QCoro::Task<DeviceList> DeviceService::getUserDevices()
{
    co_return co_await getSharedDevicesData();
}

QCoro::Task<DeviceList> DeviceService::performDevicesRequest(QString userId, quint64 generation)
{
    try {
        auto requesting = requestDevices(userId, generation);
        co_return co_await requesting;
    } catch (...) {
        co_return DeviceList{};
    }
}

QCoro::Task<DeviceList> DeviceService::requestDevices(QString userId, quint64 generation)
{
    DeviceService &self = instance();
    CachedRead<DeviceList> &cache = deviceListCache();
    if (!self.session().currentUser())
        co_return DeviceList{};

    std::optional<DeviceList> fromRpc;
    bool isList = false;
    try {
        const auto answer = co_await self.session().client().rpc(QStringLiteral("dud")).execute();
        if (!answer.data.isObject())
            co_return DeviceList{};
        const QJsonValue devices = answer.data.toObject().value(QStringLiteral("devices"));
        isList = devices.isArray();
        fromRpc = deviceListOf(devices.toArray());
    } catch (...) {
        // the table itself answers below; its failure is the one reported
    }
    if (fromRpc) {
        cache.store(generation, userId, *fromRpc, self.clock().now());
        // Only a device list tells of this computer's row; a map without one
        // reads as empty, and says nothing.
        if (isList)
            co_await self.notePresence(userId, *fromRpc);
        co_return *fromRpc;
    }
    const auto rows = co_await self.session()
                          .client()
                          .from(QStringLiteral("devices"))
                          .select()
                          .eq(QStringLiteral("user_id"), userId)
                          .order(QStringLiteral("created_at"), {.ascending = false, .nullsFirst = false})
                          .execute();
    DeviceList list = deviceListOf(rows.rows());
    cache.store(generation, userId, list, self.clock().now());
    if (rows.data.isArray())
        co_await self.notePresence(userId, list);
    co_return list;
}

QCoro::Task<DeviceList> DeviceService::readUserDevicesAfresh()
{
    const auto user = session().currentUser();
    if (!user)
        co_return DeviceList{};
    // The answer refills the cache for the other callers.
    auto requesting = requestDevices(user->id(), deviceListCache().generation);
    co_return co_await requesting;
}

void DeviceService::clearDeviceListCache()
{
    deviceListCache().clear();
}

// ------------------------------------------------------------ removed elsewhere

QCoro::Task<void> DeviceService::notePresence(QString userId, DeviceList list)
{
    const auto user = session().currentUser();
    if (!user || user->id() != userId)
        co_return;   // an answer for a user who is no longer signed in
    QString here;
    try {
        here = getDeviceId();
    } catch (...) {
        co_return;
    }
    const bool present = std::any_of(list.cbegin(), list.cend(), [&here](const DeviceRecord &row) { return row.device_id == here; });
    if (present) {
        noteRegistered(userId);
        co_return;
    }
    if (m_knownRegisteredFor != userId)
        co_return;   // not registered yet (the registration screen), nothing was lost
    // Removal closes every page: this computer's own row is read first, and
    // only an answer that holds no such row counts.
    auto confirming = ownRowGone(userId, here);
    const bool gone = co_await std::move(confirming);
    if (!gone || m_knownRegisteredFor != userId)
        co_return;   // still there, not known, or another read said so already
    noteRemoved(userId);
    clearRegistrationCheckCache();
    emit currentDeviceRemoved();
}

QCoro::Task<bool> DeviceService::ownRowGone(QString userId, QString hardwareId)
{
    try {
        const auto rows = co_await ownRow(session(), userId, hardwareId, QStringLiteral("id"));
        const auto user = session().currentUser();
        co_return user && user->id() == userId && rows.data.isArray() && rows.data.toArray().isEmpty();
    } catch (...) {
        co_return false;   // nothing read, nothing learnt
    }
}

void DeviceService::noteRegistered(const QString &userId)
{
    m_knownRegisteredFor = userId;
    if (m_removedFor == userId)
        m_removedFor.clear();
}

void DeviceService::noteRemoved(const QString &userId)
{
    m_knownRegisteredFor.clear();
    m_removedFor = userId;
}

bool DeviceService::wasCurrentDeviceRemoved() const
{
    const auto user = session().currentUser();
    return user && !m_removedFor.isEmpty() && m_removedFor == user->id();
}

QCoro::Task<void> DeviceService::checkCurrentDeviceStillRegistered()
{
    const auto user = session().currentUser();
    if (!user)
        co_return;
    const QString userId = user->id();
    // The server treated this computer as one of the account's: a list
    // without it now means it was removed, whatever was known before.
    const QString knownBefore = m_knownRegisteredFor;
    m_knownRegisteredFor = userId;
    try {
        auto requesting = requestDevices(userId, deviceListCache().generation);
        co_await requesting;   // notes what it finds
    } catch (...) {
        // Nothing read, nothing learnt.
        if (m_knownRegisteredFor == userId)
            m_knownRegisteredFor = knownBefore;
    }
}

// ------------------------------------------------------------ this computer's row

QCoro::Task<std::optional<QString>> DeviceService::getDatabaseDeviceId()
{
    const auto user = session().currentUser();
    if (!user)
        co_return std::nullopt;
    try {
        const QString hardwareId = getDeviceId();
        const auto rows = co_await ownRow(session(), user->id(), hardwareId, QStringLiteral("id"));
        const QJsonArray list = rows.rows();
        if (list.isEmpty())
            co_return std::nullopt;
        const QJsonValue id = list.first().toObject().value(QStringLiteral("id"));
        if (!id.isString())
            co_return std::nullopt;
        co_return id.toString();
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> DeviceService::isCurrentDeviceRegistered()
{
    const auto user = session().currentUser();
    if (!user)
        co_return false;
    co_return co_await sharedRead(registrationCache(), user->id(), clock().now(), kRegistrationLifetimeMs, clock(),
                                  &DeviceService::performDeviceRegistrationCheck);
}

QCoro::Task<bool> DeviceService::performDeviceRegistrationCheck(QString userId, quint64 generation)
{
    DeviceService &self = instance();
    CachedRead<bool> &cache = registrationCache();
    if (!self.session().currentUser())
        co_return false;
    QString hardwareId;
    try {
        hardwareId = self.getDeviceId();
    } catch (...) {
        co_return false;
    }

    std::optional<bool> registered;
    try {
        const auto answer = co_await self.session().client().rpc(QStringLiteral("dud")).execute();
        if (answer.data.isObject()) {
            registered = false;
            for (const QJsonValue &item : answer.data.toObject().value(QStringLiteral("devices")).toArray()) {
                if (DeviceRecord::fromJson(item).device_id == hardwareId) {
                    registered = true;
                    break;
                }
            }
        }
    } catch (...) {
    }
    if (!registered) {
        try {
            const auto rows = co_await ownRow(self.session(), userId, hardwareId, QStringLiteral("id, name, device_id"));
            registered = !rows.rows().isEmpty();
        } catch (...) {
            co_return false;
        }
    }
    cache.store(generation, userId, *registered, self.clock().now());
    if (*registered) {
        self.noteRegistered(userId);
    } else if (self.m_knownRegisteredFor == userId) {
        // Seen gone by the check itself, once its own row is read gone too:
        // the gate is deciding already and leads to the registration.
        auto confirming = self.ownRowGone(userId, hardwareId);
        if (co_await std::move(confirming) && self.m_knownRegisteredFor == userId)
            self.noteRemoved(userId);
    }
    co_return *registered;
}

void DeviceService::clearRegistrationCheckCache()
{
    registrationCache().clear();
}

// ------------------------------------------------------------ changes

QCoro::Task<void> DeviceService::updateDevice(QString deviceId, bool pushEnabled, DeviceChanges changes)
{
    if (!session().currentUser())
        co_return;
    auto text = [](const std::optional<QString> &value) { return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null); };
    // Saved names hold no control or direction characters.
    auto name = [](const std::optional<QString> &value) {
        return value ? QJsonValue(bidi::withoutControls(*value)) : QJsonValue(QJsonValue::Null);
    };
    QJsonObject params;
    params.insert(QStringLiteral("p_device_id"), deviceId);
    params.insert(QStringLiteral("p_name"), name(changes.name));
    params.insert(QStringLiteral("p_short_name"), name(changes.shortName));
    params.insert(QStringLiteral("p_icon"), text(changes.icon));
    params.insert(QStringLiteral("p_color"), changes.color ? QJsonValue(colorHex(*changes.color)) : QJsonValue(QJsonValue::Null));
    params.insert(QStringLiteral("p_push_enabled"), pushEnabled);
    const auto answer = co_await session().client().rpc(QStringLiteral("dud_update_device"), params).execute();
    if (!answer.data.isObject() || answer.data.toObject().value(QStringLiteral("success")) != QJsonValue(true))
        throw velmora::Error(invalidUpdateMessage());
    clearDeviceListCache();
}

QCoro::Task<void> DeviceService::deleteDevice(QString deviceId)
{
    const auto user = session().currentUser();
    if (!user)
        throw velmora::Error(notSignedInMessage());
    co_await session()
        .client()
        .from(QStringLiteral("devices"))
        .delete_()
        .eq(QStringLiteral("id"), deviceId)
        .eq(QStringLiteral("user_id"), user->id())
        .execute();
    clearDeviceListCache();
    clearRegistrationCheckCache();
}

} // namespace velmora::app
