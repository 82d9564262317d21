#pragma once

// What this computer tells about itself: the facts the device service turns
// into the machine information of the registration screen and into the
// hardware id of this computer's `devices` row.
//
//   velmora::device::MachineFacts facts = velmora::device::LinuxMachineInfoSource().read();
//   if (facts.hardwareId.isEmpty()) ...   // the system gives none
//
// On Linux the hardware id is the machine id of systemd / D-Bus
// (/etc/machine-id, else /var/lib/dbus/machine-id; the file QSysInfo::
// machineUniqueId reads), the model comes from the firmware's DMI table
// where it is readable, and the release from /etc/os-release.

#include <QString>

namespace velmora::device {

// The platform name written into `devices.platform` and at the head of the
// fingerprint.
inline QString platformName() { return QStringLiteral("linux"); }

struct MachineFacts {
    QString hardwareId;      // empty when the system gives none
    QString computerName;    // the pretty host name when set, else the host name
    QString model;           // DMI product name (board name as a fallback); may be empty
    QString hostName;
    QString arch;            // e.g. "x86_64"
    QString systemVersion;   // e.g. "Debian GNU/Linux 12 (bookworm)"; may be empty
};

class MachineInfoSource {
public:
    virtual ~MachineInfoSource();
    // Reads anew on every call; never throws for a missing or unreadable file.
    virtual MachineFacts read() const = 0;
};

// Reads the facts from the files under `root` ("/" on a real system; tests
// point it at a folder of their own). Host name and architecture are the
// running system's.
class LinuxMachineInfoSource final : public MachineInfoSource {
public:
    explicit LinuxMachineInfoSource(QString root = QStringLiteral("/"));
    MachineFacts read() const override;

    // The machine id in a file's text: 32 hexadecimal digits (as lower case),
    // or empty for anything else (a missing file, "uninitialized" on a first
    // boot, a broken line).
    static QString machineIdFromText(const QByteArray &text);
    // The value of `key` in an os-release / machine-info style file (KEY=value,
    // shell quoting), empty when missing.
    static QString envFileValue(const QByteArray &text, const QString &key);

private:
    QString m_root;
};

} // namespace velmora::device
