// The move of the nested Velmora/Velmora folders one level up.

#include "app_folders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace velmora::host;

namespace {

// Creates any missing parent folders first, then writes over whatever file is there; if the file
// cannot be opened, the whole run stops at once instead of failing later with confusing
// comparisons.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

// Returns only the permission bits (mask 0777, which drops the file type and the setuid, setgid
// and sticky bits), or -1 when stat fails, so a missing file never equals a real mode.
int modeOf(const QString &path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Gives the marker "<missing>" instead of an empty array, so an absent file is told apart from an
// empty one in the comparisons.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestAppFolders : public QObject {
    Q_OBJECT

private slots:
    void movesTheNestedFilesUp()
    {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("Velmora"));
        const QString nested = folder + QStringLiteral("/Velmora");
        writeFile(nested + QStringLiteral("/Explanation.txt"), "old log");
        writeFile(nested + QStringLiteral("/secrets.ini"), "[secrets]\nk=v\n");
        writeFile(nested + QStringLiteral("/.hidden"), "h");
        writeFile(nested + QStringLiteral("/sub/app_tray.png"), "png");
        // The nested file gets a non-default mode so the later check at 0600 shows that the move
        // keeps permissions.
        QVERIFY(::chmod(QFile::encodeName(nested + QStringLiteral("/secrets.ini")).constData(), 0600) == 0);
        // A file the new place already has wins over the nested one.
        writeFile(folder + QStringLiteral("/Explanation.txt"), "new log");

        // The result of 3 matches the three items that end up in the folder (secrets.ini, .hidden
        // and sub/app_tray.png). Explanation.txt clashes with the file already there and stays
        // behind.
        QCOMPARE(moveNestedFolderUp(folder, QStringLiteral("Velmora")), 3);
        QCOMPARE(readFile(folder + QStringLiteral("/secrets.ini")), QByteArray("[secrets]\nk=v\n"));
        QCOMPARE(modeOf(folder + QStringLiteral("/secrets.ini")), 0600);
        QCOMPARE(readFile(folder + QStringLiteral("/.hidden")), QByteArray("h"));
        QCOMPARE(readFile(folder + QStringLiteral("/sub/app_tray.png")), QByteArray("png"));
        QCOMPARE(readFile(folder + QStringLiteral("/Explanation.txt")), QByteArray("new log"));
        // The one file not moved keeps the nested folder (nothing is lost).
        QCOMPARE(readFile(nested + QStringLiteral("/Explanation.txt")), QByteArray("old log"));

        // Once empty, the nested folder goes.
        QVERIFY(QFile::remove(nested + QStringLiteral("/Explanation.txt")));
        // With nothing left to move, the call returns 0, and the empty nested folder is removed.
        QCOMPARE(moveNestedFolderUp(folder, QStringLiteral("Velmora")), 0);
        QVERIFY(!QFileInfo::exists(nested));
    }

    // In each case the call must return 0 and change nothing: when the nested name is absent, when
    // it is a plain file, and when it is a symbolic link to a folder elsewhere.
    void leavesEverythingElseAlone()
    {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("Velmora"));
        // No nested folder.
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(moveNestedFolderUp(folder, QStringLiteral("Velmora")), 0);
        // A nested name that is a file, and one that is a link to a folder
        // elsewhere: neither is followed.
        writeFile(folder + QStringLiteral("/Velmora"), "a file");
        QCOMPARE(moveNestedFolderUp(folder, QStringLiteral("Velmora")), 0);
        QCOMPARE(readFile(folder + QStringLiteral("/Velmora")), QByteArray("a file"));
        QVERIFY(QFile::remove(folder + QStringLiteral("/Velmora")));
        writeFile(tmp.filePath(QStringLiteral("elsewhere/keep.txt")), "k");
        // On Unix, QFile::link makes a symbolic link. The checks below show the target's keep.txt
        // is neither moved nor copied into the folder.
        QVERIFY(QFile::link(tmp.filePath(QStringLiteral("elsewhere")), folder + QStringLiteral("/Velmora")));
        QCOMPARE(moveNestedFolderUp(folder, QStringLiteral("Velmora")), 0);
        QCOMPARE(readFile(tmp.filePath(QStringLiteral("elsewhere/keep.txt"))), QByteArray("k"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/keep.txt")));
    }
};

QTEST_GUILESS_MAIN(TestAppFolders)
#include "tst_app_folders.moc"
