/*
 * Tests LinuxMachineInfoSource in two ways. A data table feeds raw env-file text to the static
 * envFileValue with the key PRETTY_HOSTNAME and compares the value it returns after unquoting and
 * unescaping. A second test writes etc/machine-info and etc/os-release under a temporary
 * directory. It then expects read() on a source rooted there to report the computer name and
 * system version taken from those files.
 */
#include "platform/device/machine_info.h"

#include <QtTest>

using velmora::device::LinuxMachineInfoSource;

class TestMachineInfo : public QObject
{
    Q_OBJECT

private slots:
    void envFileValue_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("PRETTY_HOSTNAME=Lab\n") << "Lab";
        QTest::newRow("escaped blank outside quotes") << QByteArray("PRETTY_HOSTNAME=Lab\\ PC\n") << "Lab PC";
        QTest::newRow("escaped trailing blank is kept") << QByteArray("PRETTY_HOSTNAME=Lab\\ \n") << "Lab ";
        QTest::newRow("unescaped trailing blanks and CR dropped") << QByteArray("PRETTY_HOSTNAME=Lab  \r\n") << "Lab";
        QTest::newRow("escaped backslash") << QByteArray("PRETTY_HOSTNAME=a\\\\b\n") << "a\\b";
        QTest::newRow("double quotes") << QByteArray("PRETTY_HOSTNAME=\"Lab PC\"\n") << "Lab PC";
        QTest::newRow("double-quote escapes") << QByteArray("PRETTY_HOSTNAME=\"say \\\"hi\\\" \\$5 \\`x\\` \\\\\"\n")
                                              << "say \"hi\" $5 `x` \\";
        QTest::newRow("other backslash kept in double quotes") << QByteArray("PRETTY_HOSTNAME=\"a\\nb\"\n") << "a\\nb";
        QTest::newRow("single quotes are literal") << QByteArray("PRETTY_HOSTNAME='a\\ b \"c\"'\n") << "a\\ b \"c\"";
        // Adjacent bare, double-quoted, single-quoted and escaped pieces join into one value: Lab
        // + " " + PC + ! gives "Lab PC!".
        QTest::newRow("pieces join") << QByteArray("PRETTY_HOSTNAME=Lab\" \"'PC'\\!\n") << "Lab PC!";
        QTest::newRow("blanks kept inside quotes at the end") << QByteArray("PRETTY_HOSTNAME=\"Lab \"\n") << "Lab ";
        // PRETTY_HOSTNAME_X must not match by prefix, leading blanks before the key are allowed,
        // and blanks right after = are dropped, so "  Desk" reads as Desk.
        QTest::newRow("indented key, other keys skipped")
            << QByteArray("PRETTY_HOSTNAME_X=no\nCHASSIS=laptop\n  PRETTY_HOSTNAME=  Desk\n") << "Desk";
        QTest::newRow("missing") << QByteArray("CHASSIS=laptop\n") << QString();
        QTest::newRow("first match wins") << QByteArray("PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n") << "One";
    }

    void envFileValue()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        QCOMPARE(LinuxMachineInfoSource::envFileValue(text, QStringLiteral("PRETTY_HOSTNAME")), expected);
    }

    void readsTheFactsUnderARoot()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto write = [&dir](const QString &path, const QByteArray &bytes) {
            const QString full = dir.filePath(path);
            QDir().mkpath(QFileInfo(full).path());
            QFile f(full);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        write(QStringLiteral("etc/machine-info"), "PRETTY_HOSTNAME=Lab\\ PC\n");
        write(QStringLiteral("etc/os-release"), "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        // The path given to the constructor acts as the root, so read() finds both files in the
        // temp dir. systemVersion takes PRETTY_NAME, not NAME, from os-release.
        const auto facts = LinuxMachineInfoSource(dir.path()).read();
        QCOMPARE(facts.computerName, QStringLiteral("Lab PC"));
        QCOMPARE(facts.systemVersion, QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    }
};

QTEST_GUILESS_MAIN(TestMachineInfo)
#include "tst_machine_info.moc"
