/*
 * Checks velmora::paths against Qt's standard locations: the app data folder is made on first
 * request and reported the same way afterwards, the answer is empty when a plain file blocks the
 * folder's parent, and the temporary and downloads folders match what QDir and QStandardPaths
 * give. The tests delete and recreate folders under XDG_DATA_HOME, so that variable must point at
 * a scratch folder.
 */
#include "platform/paths/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

class PathsTest : public QObject {
    Q_OBJECT
private slots:
    void applicationSupportDirIsCreatedOnDemand()
    {
        const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Guards the removals below: the data location must sit under XDG_DATA_HOME, which the run
        // points at a scratch folder.
        QVERIFY(expected.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        QDir(expected).removeRecursively();
        QVERIFY(!QFileInfo::exists(expected));

        const QString dir = velmora::paths::applicationSupportDir();
        QCOMPARE(dir, expected);
        QVERIFY(QFileInfo(dir).isDir());
        // Asking again with the folder present answers the same.
        QCOMPARE(velmora::paths::applicationSupportDir(), expected);
    }

    void applicationSupportDirEmptyWhenItCannotBeMade()
    {
        // A file where the folder's parent should be.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // The data folder is swapped for a plain file of the same name, so applicationSupportDir
        // cannot make the folder's parent and must answer an empty string.
        QDir(data).removeRecursively();
        QFile blocker(data);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QCOMPARE(velmora::paths::applicationSupportDir(), QString());
        QVERIFY(!QFileInfo(expected).isDir());
        // Puts an empty data folder back so later tests find a usable XDG_DATA_HOME.
        QFile::remove(data);
        QDir().mkpath(data);
    }

    void temporaryAndDownloads()
    {
        QCOMPARE(velmora::paths::temporaryDir(), QDir::tempPath());
        const QString downloads = velmora::paths::downloadsDir();
        QVERIFY(!downloads.isEmpty());
        QCOMPARE(downloads, QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        // Downloads must resolve under the home folder, not under the scratch data folder.
        QVERIFY(downloads.startsWith(QDir::homePath()));
    }
};

QTEST_GUILESS_MAIN(PathsTest)
#include "tst_paths.moc"
