#include "device/machine_info.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

namespace velmora::device {

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// DMI fields that firmware vendors leave with a filler instead of a value.
bool isDmiFiller(const QString &value)
{
    static const QStringList fillers = {
        QStringLiteral("to be filled by o.e.m."), QStringLiteral("default string"), QStringLiteral("system product name"),
        QStringLiteral("not applicable"), QStringLiteral("none"), QStringLiteral("n/a"), QStringLiteral("o.e.m."),
    };
    return value.isEmpty() || fillers.contains(value.toLower());
}

} // namespace

MachineInfoSource::~MachineInfoSource() = default;

LinuxMachineInfoSource::LinuxMachineInfoSource(QString root)
    : m_root(root.isEmpty() ? QStringLiteral("/") : std::move(root))
{
}

QString LinuxMachineInfoSource::machineIdFromText(const QByteArray &text)
{
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-fA-F]{32}\\z"));
    const QString id = QString::fromLatin1(text).trimmed();
    return hex.match(id).hasMatch() ? id.toLower() : QString();
}

QString LinuxMachineInfoSource::envFileValue(const QByteArray &text, const QString &key)
{
    const QString prefix = key + QLatin1Char('=');
    for (const QString &raw : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.startsWith(prefix))
            continue;
        QString value = line.mid(prefix.size()).trimmed();
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) && value.back() == value.front()) {
            const QChar quote = value.front();
            value = value.mid(1, value.size() - 2);
            if (quote == QLatin1Char('"')) {
                QString out;
                for (int i = 0; i < value.size(); ++i) {
                    if (value[i] == QLatin1Char('\\') && i + 1 < value.size())
                        ++i;
                    out += value[i];
                }
                value = out;
            }
        }
        return value;
    }
    return {};
}

MachineFacts LinuxMachineInfoSource::read() const
{
    const QDir root(m_root);
    auto file = [&root](const char *path) { return readSmallFile(root.filePath(QString::fromLatin1(path))); };

    MachineFacts facts;
    facts.hardwareId = machineIdFromText(file("etc/machine-id"));
    if (facts.hardwareId.isEmpty())
        facts.hardwareId = machineIdFromText(file("var/lib/dbus/machine-id"));

    facts.hostName = QSysInfo::machineHostName();
    facts.computerName = envFileValue(file("etc/machine-info"), QStringLiteral("PRETTY_HOSTNAME"));
    if (facts.computerName.isEmpty())
        facts.computerName = facts.hostName;

    for (const char *path : {"sys/class/dmi/id/product_name", "sys/class/dmi/id/board_name"}) {
        const QString value = QString::fromUtf8(file(path)).trimmed();
        if (!isDmiFiller(value)) {
            facts.model = value;
            break;
        }
    }

    facts.arch = QSysInfo::currentCpuArchitecture();
    QByteArray osRelease = file("etc/os-release");
    if (osRelease.isEmpty())
        osRelease = file("usr/lib/os-release");
    facts.systemVersion = envFileValue(osRelease, QStringLiteral("PRETTY_NAME"));
    return facts;
}

} // namespace velmora::device
