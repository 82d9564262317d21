/*
 * Builds the texts of the two launch-at-login files, a macOS launch agent and an XDG autostart
 * entry, as byte arrays without touching the disk. All escaping goes through one character-table
 * helper: XML entities for the bundle path, then for the desktop entry two layers, the Exec
 * quoting of one argument and the string-value escapes over the whole Exec value. Only the program
 * or bundle path is inserted into either text; every other line is fixed.
 */
#include "launch_at_login_files.h"

#include <QStringList>

#include <initializer_list>
#include <utility>

namespace velmora::host {

namespace {

// Replaces each character that has an entry in `table` by its replacement.
QString replaced(const QString &text, std::initializer_list<std::pair<char16_t, const char *>> table)
{
    QString out;
    out.reserve(text.size());
    // Each input character is looked at once and the output is never rescanned, so a backslash
    // that one entry inserts is not doubled again by a '\\' entry of the same table.
    for (const QChar c : text) {
        const char *replacement = nullptr;
        // The first entry whose character matches wins; characters without an entry are copied
        // unchanged.
        for (const auto &[from, to] : table) {
            if (c.unicode() == from) {
                replacement = to;
                break;
            }
        }
        if (replacement)
            out += QLatin1String(replacement);
        else
            out += c;
    }
    return out;
}

} // namespace

QString xmlEscaped(const QString &text)
{
    // Because '&' is replaced only in the input, entities already produced stay intact: a<b & "c"
    // becomes a&lt;b &amp; &quot;c&quot;.
    return replaced(text, {{u'&', "&amp;"}, {u'<', "&lt;"}, {u'>', "&gt;"}, {u'"', "&quot;"}, {u'\'', "&apos;"}});
}

QByteArray launchAgentPropertyList(const QString &bundlePath)
{
    // The bundle path is the only inserted value, and it is escaped so that a path with '&' or '<'
    // keeps the list well-formed.
    const QStringList lines = {
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
        QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"),
        QStringLiteral("<plist version=\"1.0\">"),
        QStringLiteral("<dict>"),
        QStringLiteral("    <key>Label</key>"),
        QStringLiteral("    <string>com.velmora.app</string>"),
        QStringLiteral("    <key>ProgramArguments</key>"),
        QStringLiteral("    <array>"),
        QStringLiteral("        <string>open</string>"),
        QStringLiteral("        <string>-a</string>"),
        QStringLiteral("        <string>") + xmlEscaped(bundlePath) + QStringLiteral("</string>"),
        QStringLiteral("        <string>--args</string>"),
        QStringLiteral("        <string>--minimized</string>"),
        QStringLiteral("    </array>"),
        QStringLiteral("    <key>RunAtLoad</key>"),
        QStringLiteral("    <true/>"),
        QStringLiteral("    <key>AssociatedBundleIdentifiers</key>"),
        QStringLiteral("    <array>"),
        QStringLiteral("        <string>com.velmora.velmora</string>"),
        QStringLiteral("    </array>"),
        QStringLiteral("</dict>"),
        QStringLiteral("</plist>"),
    };
    return lines.join(QLatin1Char('\n')).toUtf8();
}

QString desktopEntryQuotedArgument(const QString &argument)
{
    // For example, the argument /opt/a"b% becomes "/opt/a\"b%%".
    return QLatin1Char('"')
        + replaced(argument, {{u'"', "\\\""}, {u'`', "\\`"}, {u'$', "\\$"}, {u'\\', "\\\\"}, {u'%', "%%"}})
        + QLatin1Char('"');
}

QString desktopEntryExecValue(const QString &programPath, const QStringList &plainArguments)
{
    QStringList parts{desktopEntryQuotedArgument(programPath)};
    // Plain arguments are appended unquoted; the escapes below then double the quoting's
    // backslashes, so /opt/a"b gives "/opt/a\\"b" --minimized.
    parts += plainArguments;
    // String-value escapes, applied over the quoting.
    return replaced(parts.join(QLatin1Char(' ')),
                    {{u'\\', "\\\\"}, {u'\n', "\\n"}, {u'\t', "\\t"}, {u'\r', "\\r"}});
}

QByteArray autostartDesktopEntry(const QString &programPath)
{
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Velmora"),
        QStringLiteral("Exec=") + desktopEntryExecValue(programPath, {QStringLiteral("--minimized")}),
        QStringLiteral("Terminal=false"),
    };
    // Unlike the property list, the desktop entry ends with a line feed after its last key.
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

} // namespace velmora::host
