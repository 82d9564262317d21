/*
 * Gathers machine facts on Linux from files under a configurable root, plus host name and CPU
 * architecture from QSysInfo. read takes the machine id from etc/machine-id or the D-Bus copy, the
 * pretty host name from etc/machine-info, a model from the first DMI field that is not a firmware
 * filler, and the release name from os-release. envFileValue reads KEY=value lines with
 * shell-style quoting. A missing file reads as empty, so its field stays empty or falls back.
 */
#include "platform/device/machine_info.h"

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
    // At most 64 KiB is read, which bounds what one oversized file can cost. A file that cannot be
    // opened reads as empty.
    return file.read(64 * 1024);
}

// DMI fields that firmware vendors leave with a filler instead of a value.
bool isDmiFiller(const QString &value)
{
    static const QStringList fillers = {
        QStringLiteral("to be filled by o.e.m."), QStringLiteral("default string"), QStringLiteral("system product name"),
        QStringLiteral("not applicable"), QStringLiteral("none"), QStringLiteral("n/a"), QStringLiteral("o.e.m."),
    };
    // The comparison is in lower case, so "To Be Filled By O.E.M." counts, and an empty value
    // counts as a filler too.
    return value.isEmpty() || fillers.contains(value.toLower());
}

} // namespace

MachineInfoSource::~MachineInfoSource() = default;

// An empty root means the real file system.
LinuxMachineInfoSource::LinuxMachineInfoSource(QString root)
    : m_root(root.isEmpty() ? QStringLiteral("/") : std::move(root))
{
}

QString LinuxMachineInfoSource::machineIdFromText(const QByteArray &text)
{
    // \A and \z anchor the whole text, so any extra character such as a second line rejects it.
    // Trimming happens first, so a trailing newline is allowed.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-fA-F]{32}\\z"));
    const QString id = QString::fromLatin1(text).trimmed();
    return hex.match(id).hasMatch() ? id.toLower() : QString();
}

QString LinuxMachineInfoSource::envFileValue(const QByteArray &text, const QString &key)
{
    // Shell-like value rules of os-release and machine-info: outside quotes a
    // backslash takes the next character literally and unescaped trailing blanks
    // are dropped; inside double quotes only \" \\ \` and \$ are escapes;
    // inside single quotes nothing is. Quoted and unquoted pieces join up.
    const QString prefix = key + QLatin1Char('=');
    // The first line whose key matches wins and later duplicates are ignored. A key missing from
    // every line answers empty.
    for (const QString &raw : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        // Only leading blanks go here: a trailing one may be escaped.
        qsizetype start = 0;
        while (start < raw.size() && raw[start].isSpace())
            ++start;
        // The prefix includes '=', so a longer key such as PRETTY_NAME_2 does not match
        // PRETTY_NAME.
        if (QStringView(raw).mid(start).startsWith(prefix) == false)
            continue;
        qsizetype from = start + prefix.size();
        while (from < raw.size() && raw[from].isSpace())
            ++from;
        const QString value = raw.mid(from);
        enum class Mode { Plain, Single, Double } mode = Mode::Plain;
        QString out;
        qsizetype kept = 0; // length of `out` that trailing-blank trimming must not cut
        for (qsizetype i = 0; i < value.size(); ++i) {
            const QChar c = value[i];
            switch (mode) {
            case Mode::Plain:
                if (c == QLatin1Char('\\')) {
                    if (i + 1 < value.size())
                        out += value[++i];
                    // An escaped character is always kept, even a blank. A lone backslash at the
                    // end adds nothing.
                    kept = out.size();
                } else if (c == QLatin1Char('\'')) {
                    mode = Mode::Single;
                } else if (c == QLatin1Char('"')) {
                    mode = Mode::Double;
                } else {
                    out += c;
                    if (!c.isSpace())
                        kept = out.size();
                }
                break;
            case Mode::Single:
                if (c == QLatin1Char('\''))
                    mode = Mode::Plain;
                else
                    out += c;
                // Quoted text is kept whole, blanks included: NAME='a ' gives "a ".
                kept = out.size();
                break;
            case Mode::Double:
                if (c == QLatin1Char('"')) {
                    mode = Mode::Plain;
                } else if (c == QLatin1Char('\\') && i + 1 < value.size()
                           && QStringView(u"\"\\`$").contains(value[i + 1])) {
                    out += value[++i];
                } else {
                    out += c;
                }
                kept = out.size();
                break;
            }
        }
        out.truncate(kept);
        return out;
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

    // product_name is preferred, and board_name is used only when the product is empty or a
    // filler. The model stays empty if both are.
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
