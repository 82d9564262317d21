/*
 * Manages launch at login, and writes a diagnostic report about the program's desktop entries and
 * icons. The switch lives in two places: the stored preference and the host's login item, reached
 * over a method channel. isEnabled treats the host's answer as the truth and brings the preference
 * in line with it, and falls back to the preference when the channel fails. setEnabled stores the
 * wish, runs initialize once, asks the host to change, then reads the state back. initialize
 * builds the report once per instance and hands it to the log. The report only reads files under
 * the install prefix and the user's config folder.
 */
#include "app/services/startup_service.h"

#include "app/utils/explanation_log.h"
#include "platform/engine/method_channel.h"
#include "platform/prefs/preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

namespace velmora::app {

namespace {
QString startupKey()
{
    return QString::fromLatin1(Preferences::kStartupEnabled);
}

engine::MethodChannel loginItemChannel()
{
    return engine::MethodChannel(QString::fromLatin1(StartupService::kLoginItemChannel));
}
} // namespace

StartupService &StartupService::instance()
{
    static StartupService *service = new StartupService;
    return *service;
}

QCoro::Task<bool> StartupService::isSupported() const
{
    // Always true here, so setEnabled never stops at this check.
    co_return true;
}

QCoro::Task<bool> StartupService::isEnabled()
{
    auto &prefs = Preferences::instance();
    const bool stored = prefs.getBool(startupKey(), false);
    bool answer = false;
    try {
        auto call = loginItemChannel().invokeMethod(QStringLiteral("isEnabled"));
        const QVariant value = co_await call;
        // An invalid answer counts as disabled, not as a failure.
        answer = value.isValid() && value.toBool();
    } catch (...) {
        // Only a failing call falls back to the stored value, and the preference is left as it
        // was.
        co_return stored;
    }
    if (answer != stored)
        prefs.setValue(startupKey(), answer);
    co_return answer;
}

QCoro::Task<bool> StartupService::setEnabled(bool enabled)
{
    // The wish is stored before any host call; the read-back below may then overwrite it with the
    // host's actual state.
    Preferences::instance().setValue(startupKey(), enabled);
    auto supported = isSupported();
    if (!co_await supported)
        co_return false;
    if (!m_initialized) {
        // The report is built before the first change, so it describes the state as found.
        auto report = initialize();
        co_await report;
    }
    auto change = loginItemChannel().invokeMethod(enabled ? QStringLiteral("enable") : QStringLiteral("disable"));
    co_await change;
    // The switch follows what the host did, read back from it.
    auto readBack = isEnabled();
    // The answer is the host's state after the change, which can differ from `enabled`; the
    // preference then follows the host.
    co_return co_await readBack;
}

namespace {

const QString kFact = QStringLiteral("ℹ️ [ICON DEBUG] ");
const QString kWarning = QStringLiteral("⚠️ [ICON DEBUG] ");
const QString kError = QStringLiteral("❌ [ICON DEBUG] ");
const QString kTip = QStringLiteral("💡 [ICON DEBUG] ");

QString sizeText(const QFileInfo &file)
{
    // A missing file reads as unknown rather than as 0 bytes.
    return file.exists() ? QString::number(file.size()) + QStringLiteral(" bytes") : QStringLiteral("unknown bytes");
}

// The keys of a desktop entry's [Desktop Entry] group, string escapes undone.
QHash<QString, QString> desktopEntryKeys(const QString &path)
{
    QHash<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header stops collecting; a later [Desktop Entry] header starts it
            // again.
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Comment lines, lines without '=' and lines that begin with '=' are skipped.
        if (!inGroup || equals <= 0 || line.startsWith(QLatin1Char('#')))
            continue;
        QString value;
        const QString raw = line.mid(equals + 1).trimmed();
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
                const QChar next = raw[++i];
                // \s gives a space, \n a newline and \t a tab; any other escaped character stands
                // for itself, so "\;" gives ";". A lone backslash at the end is kept.
                value += next == QLatin1Char('s') ? QChar(u' ') : next == QLatin1Char('n') ? QChar(u'\n') : next == QLatin1Char('t') ? QChar(u'\t') : next;
            } else {
                value += raw[i];
            }
        }
        // A repeated key keeps its last value.
        keys.insert(line.left(equals).trimmed(), value);
    }
    return keys;
}

// The program an Exec value runs (its first argument, quoting undone) and
// the rest of the line.
std::pair<QString, QString> execProgram(const QString &exec)
{
    QString program;
    qsizetype i = 0;
    if (exec.startsWith(QLatin1Char('"'))) {
        // Inside quotes a backslash takes the next character literally: "\"/opt/my
        // app/bin/velmora\" --minimized" gives the program /opt/my app/bin/velmora and the rest
        // "--minimized".
        for (i = 1; i < exec.size() && exec[i] != QLatin1Char('"'); ++i) {
            if (exec[i] == QLatin1Char('\\') && i + 1 < exec.size())
                ++i;
            program += exec[i];
        }
        // Steps past the closing quote; without one, the program takes the rest of the text and
        // the rest is empty.
        ++i;
    } else {
        while (i < exec.size() && !exec[i].isSpace())
            program += exec[i++];
    }
    // "%%" in the program becomes "%"; the rest keeps its field codes as written.
    return {program.replace(QStringLiteral("%%"), QStringLiteral("%")), exec.mid(i).trimmed()};
}

bool samePath(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    // Canonical paths resolve links and need an existing file, so a missing program never matches,
    // not even an identical string.
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

} // namespace

QStringList StartupService::iconDiagnosticReport(const IconReportPlaces &places)
{
    QStringList lines;
    const QString executable = places.executable;
    lines << kFact + QStringLiteral("Executable path: ") + executable;

    // The install prefix: <prefix>/bin/velmora with the installed-tree mark.
    const QDir binDir = QFileInfo(executable).absoluteDir();
    // The prefix is the parent of the executable's folder: /usr/bin/velmora gives /usr.
    const QString prefix = QFileInfo(binDir.absolutePath()).absolutePath();
    const QString marker = prefix + QStringLiteral("/share/velmora/installed-tree");
    // Installed only when the folder is named bin and the marker file exists; otherwise no menu
    // entries or icons are examined.
    const bool installed = binDir.dirName() == QLatin1String("bin") && QFileInfo(marker).isFile();
    if (installed) {
        lines << kFact + QStringLiteral("Install prefix: ") + prefix;
    } else {
        lines << kWarning + QStringLiteral("Not an installed tree (no ") + marker + QStringLiteral("): running from ") + binDir.absolutePath();
        lines << kTip + QStringLiteral("cmake --install puts the program, its desktop entry and its icons under one prefix");
    }

    // The applications menu's entries and the icons they name.
    const QDir applications(prefix + QStringLiteral("/share/applications"));
    // Only entries whose names contain "velmora", in name order.
    const QStringList entries = installed ? applications.entryList({QStringLiteral("*velmora*.desktop")}, QDir::Files, QDir::Name) : QStringList();
    QStringList iconNames;
    if (installed && entries.isEmpty())
        lines << kWarning + QStringLiteral("No desktop entry in ") + applications.absolutePath() + QStringLiteral(": the applications menu does not offer the program");
    for (const QString &name : entries) {
        const auto keys = desktopEntryKeys(applications.filePath(name));
        const QString exec = keys.value(QStringLiteral("Exec"));
        const QString icon = keys.value(QStringLiteral("Icon"));
        lines << kFact + QStringLiteral("Desktop entry: ") + applications.filePath(name);
        lines << QStringLiteral("   - Exec: ") + exec;
        lines << QStringLiteral("   - Icon: ") + icon;
        // A program path that cannot be resolved also draws this warning, because samePath fails
        // on missing files.
        if (!samePath(execProgram(exec).first, executable))
            lines << kWarning + QStringLiteral("The desktop entry runs ") + execProgram(exec).first + QStringLiteral(", not this program");
        // Each icon name is checked once, even when several entries name it.
        if (!icon.isEmpty() && !iconNames.contains(icon))
            iconNames << icon;
    }
    const QDir hicolor(prefix + QStringLiteral("/share/icons/hicolor"));
    for (const QString &icon : iconNames) {
        // An absolute Icon value is checked as a file. A bare name is looked up as PNG or SVG in
        // the apps folder of every size folder of the hicolor theme under the prefix.
        if (QFileInfo(icon).isAbsolute()) {
            const QFileInfo file(icon);
            lines << (file.isFile() ? kFact : kError) + QStringLiteral("Icon file ") + icon + QStringLiteral(": ") + sizeText(file);
            continue;
        }
        QStringList found;
        for (const QString &size : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            const QDir apps(hicolor.filePath(size) + QStringLiteral("/apps"));
            for (const QString &file : apps.entryList({icon + QStringLiteral(".png"), icon + QStringLiteral(".svg")}, QDir::Files, QDir::Name))
                found << QStringLiteral("   - ") + size + QLatin1Char('/') + file + QStringLiteral(": ") + sizeText(QFileInfo(apps.filePath(file)));
        }
        if (found.isEmpty()) {
            lines << kError + QStringLiteral("No icon named ") + icon + QStringLiteral(" under ") + hicolor.absolutePath();
        } else {
            lines << kFact + QStringLiteral("Icons named ") + icon + QStringLiteral(" (") + QString::number(found.size()) + QStringLiteral("):");
            lines << found;
        }
    }

    // The icons inside the program (window, tray).
    lines << (QFileInfo(places.resources).isDir() ? kFact : kError) + QStringLiteral("Bundled icons: ") + places.resources
            + (QFileInfo(places.resources).isDir() ? QString() : QStringLiteral(" (missing)"));

    // Launch at login: the autostart entry the host writes.
    const QString autostart = places.configHome + QStringLiteral("/autostart/com.velmora.app.desktop");
    // The autostart file's presence alone is read as launch at login being on.
    if (!QFileInfo(autostart).isFile()) {
        lines << kFact + QStringLiteral("Autostart entry: ") + autostart + QStringLiteral(" (absent: launch at login is off)");
    } else {
        const QString exec = desktopEntryKeys(autostart).value(QStringLiteral("Exec"));
        const auto [program, arguments] = execProgram(exec);
        lines << kFact + QStringLiteral("Autostart entry: ") + autostart;
        lines << QStringLiteral("   - Exec: ") + exec;
        if (!samePath(program, executable))
            lines << kWarning + QStringLiteral("The autostart entry runs ") + program + QStringLiteral(", not this program");
        // Arguments are split on spaces, so "--minimized" must stand as a word of its own.
        if (!arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QStringLiteral("--minimized")))
            lines << kWarning + QStringLiteral("The autostart entry does not start the program hidden (--minimized)");
    }
    return lines;
}

QStringList StartupService::iconDiagnosticReport()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Uses the running program's path and the writable generic config folder; the other overload
    // takes its places from the caller.
    return iconDiagnosticReport({QCoreApplication::applicationFilePath(), config});
}

QCoro::Task<void> StartupService::initialize()
{
    if (m_initialized)
        co_return;
    // Set before the work, so a failing or repeated call never builds the report again; a failure
    // while reporting is swallowed and leaves m_lastReport as it was.
    m_initialized = true;
    try {
        m_lastReport = iconDiagnosticReport();
        // The report goes to the log as one text, one line per finding.
        writeLogToFileAsync(m_lastReport.join(QLatin1Char('\n')));
    } catch (...) {
    }
    co_return;
}

} // namespace velmora::app
