#pragma once

// This computer's identity towards the backend and the one place that reads
// and writes the `devices` table: the hardware id and fingerprint, the
// machine information of the registration screen, registration, the
// account's device list (cached 300 s, one request at a time), update and
// delete, this computer's row id and whether it is registered (cached
// 1800 s for the signed-in user).
//
//   DeviceService &devices = DeviceService::instance();
//   if (!co_await devices.isCurrentDeviceRegistered()) ...
//   co_await devices.registerCurrentDevice(QColor(0xFF2196F3), "computer", "Work PC", "WPC");
//   DeviceList rows = co_await DeviceService::getSharedDevicesData();
//
// Every operation works for the user the session service answers at the
// moment of the call. The two caches belong to the user they were filled
// for: another user never gets them, and the session service empties them
// whenever a session ends.

#include "platform/device/machine_info.h"
#include "platform/core/clock.h"

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::app {

class SupabaseService;

// One `devices` row under its wire names, as the RPC `dud` and the table
// answer it. Text that is missing or not text reads as empty (or none where
// the field is optional).
struct DeviceRecord {
    QString id;                          // the row id: transfers target it
    QString user_id;
    QString device_id;                   // the hardware id
    std::optional<QString> name;
    std::optional<QString> short_name;
    QString icon;                        // a glyph name, or empty
    QString color;                       // ARGB as lower-case hexadecimal, as stored
    QString platform;
    QString device_fingerprint;
    QString device_model;
    QString device_brand;
    QString device_name;
    QString system_version;
    bool is_online = false;              // false unless a boolean says otherwise
    bool push_enabled = true;            // true unless a boolean says otherwise
    std::optional<QString> fcm_token;
    QString created_at;                  // as stored
    QString updated_at;

    // The one reading of a row; anything but an object gives the empty row.
    static DeviceRecord fromJson(const QJsonValue &row);
};
using DeviceList = QList<DeviceRecord>;
// Exactly the keys device_id, device_name, model, host_name, arch, system_version.
using MachineInfo = QMap<QString, QString>;

// Optional changes of updateDevice; what is left unset stays as it is.
struct DeviceChanges {
    std::optional<QColor> color;
    std::optional<QString> icon;
    std::optional<QString> name;
    std::optional<QString> shortName;
};

struct DeviceServiceOptions {
    // The facts of this computer (the Linux files under "/" when unset).
    std::shared_ptr<device::MachineInfoSource> machine;
    // The session service (SupabaseService::instance() when unset).
    SupabaseService *session = nullptr;
    // Ages of the two caches, and the wall clock of generated ids,
    // fingerprints, times written and minutes left of a session (the
    // session service's clock when unset).
    Clock *clock = nullptr;
};

class DeviceService : public QObject {
    Q_OBJECT

public:
    static DeviceService &instance();

    // Replaces the options (tests); clears the hardware id and fingerprint.
    void configure(DeviceServiceOptions options);

    // This computer's hardware id: the system's machine id, or when it gives
    // none an id generated once ("linux_unknown_<epoch ms>") and kept in the
    // preferences, so the computer keeps its identity across starts.
    QString getDeviceId();
    // "linux_<hardware id>_<epoch ms>", kept until clearDeviceIdCache.
    QString getDeviceFingerprint();
    // Read anew on every call. device_id is the machine id, or
    // "linux_unknown_<epoch ms now>" when the system gives none.
    MachineInfo getDeviceInfo();

    // Registers this computer for the signed-in user; refreshes a session
    // that ends within 5 minutes first (through the refresh guard, failures
    // ignored). One computer, one row: when the account already has this
    // computer's row (see getDatabaseDeviceId) it is updated with the new
    // choices and keeps its id; otherwise a row is inserted. Throws "User not
    // logged in" when signed out; a failed read of the existing row throws
    // registrationCheckFailedMessage(reason) (a PostgrestError keeps its
    // code and status) and writes nothing; write failures reach the caller
    // unchanged.
    QCoro::Task<void> registerCurrentDevice(QColor color, QString icon, QString name, QString shortName);

    // The account's devices (RPC `dud`, the table as a fallback), cached
    // 300 s; concurrent callers share one request. Never throws: empty when
    // signed out or when every read failed.
    static QCoro::Task<DeviceList> getSharedDevicesData();
    QCoro::Task<DeviceList> getUserDevices();
    // The account's devices read afresh, past the cache (which the answer
    // refills): what a screen shows when it opens. Empty when signed out;
    // throws the failure when neither the RPC nor the table could be read.
    QCoro::Task<DeviceList> readUserDevicesAfresh();

    // This computer's `devices.id`, none when signed out, unregistered or on
    // any failure. Not cached. Where an older version left several rows of
    // this computer, the oldest (`created_at`, then the lowest id) is the
    // one, the row registration takes over too.
    QCoro::Task<std::optional<QString>> getDatabaseDeviceId();

    // Whether this computer has a row of the signed-in user, cached 1800 s
    // for that user. Never throws: false on any failure.
    QCoro::Task<bool> isCurrentDeviceRegistered();

    // RPC `dud_update_device`; unset changes are sent as null. Nothing
    // happens when signed out. "Failed to update device: Invalid response"
    // unless the answer holds success = true; backend errors propagate.
    QCoro::Task<void> updateDevice(QString deviceId, bool pushEnabled, DeviceChanges changes = {});

    // Deletes one of the signed-in user's rows. Throws "User not logged in"
    // when signed out; backend errors propagate.
    QCoro::Task<void> deleteDevice(QString deviceId);

    QString refreshDeviceId();
    void clearDeviceIdCache();

    // This computer can be removed from the account on another computer. It
    // is found gone by a device list read without its row (a map without a
    // list tells nothing), confirmed by a read of its own row, once it was
    // known to be registered (a registration check or a list read that found it, or its
    // own registration), and by checkCurrentDeviceStillRegistered. Then the
    // registration answer is dropped and currentDeviceRemoved() is emitted,
    // once; wasCurrentDeviceRemoved() says so for the signed-in user until
    // this computer registers again.
    bool wasCurrentDeviceRemoved() const;
    // The server refused this computer (as a transfer's origin): reads the
    // list afresh and, when this computer's row is not in it, handles it as
    // removed. Never throws.
    QCoro::Task<void> checkCurrentDeviceStillRegistered();

    // Empty the device list / the registration answer (with any request in
    // flight: its answer is then not kept).
    static void clearDeviceListCache();
    static void clearRegistrationCheckCache();

    // The text of a failure as the registration screen shows it: the backend
    // client's own text for its database and authentication errors,
    // "Exception: " and the message for any other failure.
    static QString failureText(const std::exception &error);

    // The colour as 8 lower-case hexadecimal digits of its ARGB value.
    static QString colorHex(const QColor &color);
    // Preference key of a generated hardware id.
    static constexpr const char *kGeneratedIdKey = "device_generated_hardware_id";
    static constexpr qint64 kDeviceListLifetimeMs = 300 * 1000;
    static constexpr qint64 kRegistrationLifetimeMs = 1800 * 1000;
    static QString notSignedInMessage() { return QStringLiteral("User not logged in"); }
    static QString invalidUpdateMessage() { return QStringLiteral("Failed to update device: Invalid response"); }
    static QString registrationCheckFailedMessage(const QString &reason)
    {
        return QStringLiteral("Could not check whether this computer is registered already: ") + reason;
    }

signals:
    // This computer's row was inserted (registerCurrentDevice succeeded).
    void currentDeviceRegistered();
    // This computer's row was found gone from the signed-in account.
    void currentDeviceRemoved();

private:
    DeviceService();

    SupabaseService &session() const;
    Clock &clock() const;
    qint64 epochMs() const;
    device::MachineInfoSource &machine() const;

    static QCoro::Task<DeviceList> performDevicesRequest(QString userId, quint64 generation);
    // One read of the list (RPC, then the table); throws the table's failure.
    static QCoro::Task<DeviceList> requestDevices(QString userId, quint64 generation);
    static QCoro::Task<bool> performDeviceRegistrationCheck(QString userId, quint64 generation);
    // What a successful read of `userId`'s device list says of this
    // computer's row; a list without it counts as a removal only once a read
    // of this computer's own row (ownRowGone) finds none.
    QCoro::Task<void> notePresence(QString userId, DeviceList list);
    // Whether a read of this computer's row of `userId` answered a list
    // without it; false on any failure or any other answer.
    QCoro::Task<bool> ownRowGone(QString userId, QString hardwareId);
    // This computer's row was seen in `userId`'s account, or seen gone from it
    // after it had been there.
    void noteRegistered(const QString &userId);
    void noteRemoved(const QString &userId);

    DeviceServiceOptions m_options;
    std::optional<QString> m_cachedDeviceId;
    std::optional<QString> m_cachedFingerprint;
    QString m_knownRegisteredFor;   // the user this computer is known to be registered to
    QString m_removedFor;           // the user this computer was found removed from
};

} // namespace velmora::app
