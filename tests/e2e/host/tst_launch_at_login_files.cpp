/*
 * Checks the two login-start files the host generates: a launchd property list that opens the
 * bundle with "--args --minimized", and a desktop autostart entry whose Exec line runs the program
 * with --minimized. Both are compared byte for byte with fixed texts. Data-driven cases check XML
 * escaping of the bundle path and Exec quoting of the program path. The last case parses each
 * generated entry with GLib, as a desktop would, and requires the exact program path back, so the
 * writer's quoting must undo cleanly for every awkward character tried.
 */
#include "launch_at_login_files.h"

#include <QtTest>
#include <glib.h>

using namespace velmora::host;

namespace {

// Reads an autostart entry the way the desktop does: GLib's key-file parser
// unescapes the string value, its shell-style parser splits the Exec line, and
// "%%" stands for a literal percent sign.
QStringList execArgumentsAsTheDesktopReadsThem(const QByteArray &entry)
{
    QStringList result;
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    // When parsing fails, GLib fills in error, which must be freed together with the key file. The
    // marker result then makes the comparison fail visibly.
    if (!g_key_file_load_from_data(file, entry.constData(), gsize(entry.size()), G_KEY_FILE_NONE, &error)) {
        g_error_free(error);
        g_key_file_free(file);
        return {QStringLiteral("<unreadable entry>")};
    }
    // A missing Exec key yields null, which the check below treats as unparsable. g_free accepts
    // null, so cleanup needs no test.
    gchar *exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar **argv = nullptr;
    // g_shell_parse_argv removes the shell-style quoting and splits on unquoted blanks. For
    // example, "\"/opt/My Apps/velmora\" --minimized" becomes two arguments, the first still
    // containing its blank.
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
        for (gint i = 0; i < argc; ++i)
            result << QString::fromUtf8(argv[i]).replace(QLatin1String("%%"), QLatin1String("%"));
        g_strfreev(argv);
    } else {
        result << QStringLiteral("<unparsable Exec>");
    }
    g_free(exec);
    g_key_file_free(file);
    return result;
}

} // namespace

class TestLaunchAtLoginFiles : public QObject {
    Q_OBJECT

private slots:
    void propertyListByteForByte()
    {
        const QByteArray expected =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.velmora.app</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>open</string>\n"
            "        <string>-a</string>\n"
            "        <string>/Applications/Velmora.app</string>\n"
            "        <string>--args</string>\n"
            "        <string>--minimized</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>AssociatedBundleIdentifiers</key>\n"
            "    <array>\n"
            "        <string>com.velmora.velmora</string>\n"
            "    </array>\n"
            "</dict>\n"
            "</plist>";
        QCOMPARE(launchAgentPropertyList(QStringLiteral("/Applications/Velmora.app")), expected);
    }

    void propertyListBundlePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("line");
        // Each row pairs a path with the exact array line expected. All five XML predefined
        // entities (&, <, >, " and ') must be replaced, and non-ASCII text stays as raw UTF-8.
        QTest::newRow("ampersand") << QStringLiteral("/Apps/Tom & Jerry/Velmora.app")
                                   << QByteArray("        <string>/Apps/Tom &amp; Jerry/Velmora.app</string>");
        QTest::newRow("all five") << QStringLiteral("/a<b>c\"d'e&f.app")
                                  << QByteArray("        <string>/a&lt;b&gt;c&quot;d&apos;e&amp;f.app</string>");
        QTest::newRow("non-ASCII kept as UTF-8") << QStringLiteral("/Users/zoë/Programmes/Velmora.app")
                                                 << QStringLiteral("        <string>/Users/zoë/Programmes/Velmora.app</string>").toUtf8();
        // Escaping is applied once to the raw text, so a path already holding "&amp;" has its
        // ampersand escaped again rather than being taken as pre-escaped.
        QTest::newRow("entity text is escaped again") << QStringLiteral("/x&amp;y.app")
                                                      << QByteArray("        <string>/x&amp;amp;y.app</string>");
    }

    void propertyListBundlePath()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, line);
        const QByteArray text = launchAgentPropertyList(path);
        const QList<QByteArray> lines = text.split('\n');
        // The bundle path stands between "-a" and "--args".
        const qsizetype a = lines.indexOf("        <string>-a</string>");
        QVERIFY(a >= 0);
        QCOMPARE(lines.at(a + 1), line);
        QCOMPARE(lines.at(a + 2), QByteArray("        <string>--args</string>"));
        QVERIFY(text.endsWith("</plist>"));
    }

    void desktopEntryByteForByte()
    {
        const QByteArray expected = "[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=Velmora\n"
                                    "Exec=\"/usr/bin/velmora\" --minimized\n"
                                    "Terminal=false\n";
        QCOMPARE(autostartDesktopEntry(QStringLiteral("/usr/bin/velmora")), expected);
    }

    // The expected values pass through two unescaping layers on reading. Take the dollar row: the
    // C++ literal gives the text "/opt/\\$HOME" in the entry. The key-file reader turns "\\" into
    // one backslash, leaving "/opt/\$HOME". The shell-style parser inside double quotes then drops
    // that backslash, giving "/opt/$HOME".
    void desktopEntryExecQuoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("blank") << QStringLiteral("/opt/My Apps/velmora") << QStringLiteral("\"/opt/My Apps/velmora\" --minimized");
        QTest::newRow("dollar") << QStringLiteral("/opt/$HOME/velmora") << QStringLiteral("\"/opt/\\\\$HOME/velmora\" --minimized");
        QTest::newRow("backtick") << QStringLiteral("/opt/`id`/velmora") << QStringLiteral("\"/opt/\\\\`id\\\\`/velmora\" --minimized");
        QTest::newRow("double quote") << QStringLiteral("/opt/\"q\"/velmora") << QStringLiteral("\"/opt/\\\\\"q\\\\\"/velmora\" --minimized");
        // A single backslash in the path becomes four in the entry text. The key-file reader
        // halves them to two, and the shell-style parser halves them again to one.
        QTest::newRow("backslash") << QStringLiteral("/opt/a\\b/velmora") << QStringLiteral("\"/opt/a\\\\\\\\b/velmora\" --minimized");
        QTest::newRow("percent") << QStringLiteral("/opt/100%/velmora") << QStringLiteral("\"/opt/100%%/velmora\" --minimized");
        // The line feed is written as the key-file escape \n, so the Exec value stays on one line
        // and the reader restores the real newline.
        QTest::newRow("line feed") << QStringLiteral("/opt/a\nb/velmora") << QStringLiteral("\"/opt/a\\nb/velmora\" --minimized");
        // Inside double quotes neither a single quote nor a semicolon has special meaning, so both
        // are left unescaped.
        QTest::newRow("single quote and semicolon") << QStringLiteral("/opt/it's;x/velmora")
                                                    << QStringLiteral("\"/opt/it's;x/velmora\" --minimized");
    }

    void desktopEntryExecQuoting()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(desktopEntryExecValue(path, {QStringLiteral("--minimized")}), exec);
    }

    void desktopReadsBackTheExactProgramPath_data()
    {
        QTest::addColumn<QString>("path");
        // Each path doubles as its own row name; together the paths cover blanks, shell
        // metacharacters, quotes, backslashes, percent field codes, control characters and
        // non-ASCII text.
        for (const QString &path : {QStringLiteral("/usr/bin/velmora"), QStringLiteral("/opt/My Apps/velmora"),
                                    QStringLiteral("/opt/$HOME/`rm -rf x`/velmora"), QStringLiteral("/opt/\"q\" 'r'/velmora"),
                                    QStringLiteral("/opt/a\\b\\\\c/velmora"), QStringLiteral("/opt/100%/%u/velmora"),
                                    QStringLiteral("/opt/tab\there/line\nfeed/velmora"), QStringLiteral("/opt/a;b|c&d>e<f*g?h#i(j)k~/velmora"),
                                    QStringLiteral("/home/zoë/Прога/velmora")})
            QTest::newRow(qPrintable(path)) << path;
    }

    void desktopReadsBackTheExactProgramPath()
    {
        QFETCH(QString, path);
        // The round trip must return exactly two arguments: the untouched path, then --minimized.
        QCOMPARE(execArgumentsAsTheDesktopReadsThem(autostartDesktopEntry(path)),
                 (QStringList{path, QStringLiteral("--minimized")}));
    }
};

// No QApplication is created, because these cases need only byte strings and GLib.
QTEST_APPLESS_MAIN(TestLaunchAtLoginFiles)
#include "tst_launch_at_login_files.moc"
