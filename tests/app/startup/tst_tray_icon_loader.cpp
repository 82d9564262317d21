/*
 * Tests TrayIconLoader::ensureTrayIconOnDisk, which puts app_tray.png in the application support
 * folder and returns its path, or no value when that folder cannot be made. init gives each slot a
 * fresh temporary folder as XDG_DATA_HOME, so the support folder lives under it and no test sees
 * another's file. The cases are: the first write, reuse of an existing file as it is, a rewrite
 * after deletion, and a data root that is an ordinary file.
 */
#include "platform/paths/paths.h"
#include "app/utils/tray_icon_loader.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora::app;

namespace {
QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file reads as empty, which the non-empty asset check below rejects.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestTrayIconLoader : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_data;

private slots:
    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        // init runs before every test slot, and replacing the pointer destroys the previous
        // QTemporaryDir, removing its folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
    }

    void writesAByteCopyOfTheAssetOnce()
    {
        const auto path = TrayIconLoader::ensureTrayIconOnDisk();
        QVERIFY(path);
        QCOMPARE(*path, velmora::paths::applicationSupportDir() + QStringLiteral("/app_tray.png"));
        QVERIFY(path->startsWith(m_data->path()));
        const QByteArray asset = readAll(TrayIconLoader::assetPath());
        QVERIFY(!asset.isEmpty());
        QCOMPARE(readAll(*path), asset);
        // Only the copy is in the folder (no temporary file left).
        QCOMPARE(QDir(QFileInfo(*path).absolutePath()).entryList({QStringLiteral("*app_tray*")}, QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("app_tray.png")});
    }

    void anExistingFileIsUsedUnchanged()
    {
        const QString folder = velmora::paths::applicationSupportDir();
        QFile foreign(folder + QStringLiteral("/app_tray.png"));
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("not a png at all");
        foreign.close();
        // The modification time shows the call did not rewrite the file, even though its contents
        // are not an image.
        const QDateTime written = QFileInfo(foreign.fileName()).lastModified();

        const auto path = TrayIconLoader::ensureTrayIconOnDisk();
        QCOMPARE(path, std::optional<QString>(foreign.fileName()));
        QCOMPARE(readAll(*path), QByteArray("not a png at all"));
        QCOMPARE(QFileInfo(*path).lastModified(), written);

        // Deleting it makes the next call write a fresh copy.
        QVERIFY(QFile::remove(*path));
        // After deletion the same path comes back, now holding a byte copy of the asset again.
        QCOMPARE(TrayIconLoader::ensureTrayIconOnDisk(), path);
        QCOMPARE(readAll(*path), readAll(TrayIconLoader::assetPath()));
    }

    void noSupportFolderAnswersNone()
    {
        QFile blocker(m_data->filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // With XDG_DATA_HOME pointing at an ordinary file, no support folder can be created
        // beneath it.
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocker.fileName()));
        QVERIFY(!TrayIconLoader::ensureTrayIconOnDisk());
    }
};

QTEST_MAIN(TestTrayIconLoader)
#include "tst_tray_icon_loader.moc"
