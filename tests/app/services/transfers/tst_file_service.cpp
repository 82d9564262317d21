// The save folder, the save panel and revealing a file, on a private session
// bus with a file manager of the test's own that records what it is asked.

#include "app/services/file_service.h"

#include "platform/prefs/preferences.h"

#include "velmora_test/await_task.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace velmora::app;
using velmora::test_support::awaitTask;

// Stands in for the desktop's file manager on the test's own bus.
class FileManagerStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry is appended per ShowItems call, holding that call's URIs in order, so the test can
    // count both the calls and the items in each call.
    QList<QStringList> shown;
public slots:
    // The slot name and signature match the method the declared interface is called with;
    // registering with ExportAllSlots makes it reachable over the bus. The startup id is ignored.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

// FileService and Preferences are process-wide singletons, so state set by one test carries into
// the next unless init() puts it back.
class TestFileService : public QObject {
    Q_OBJECT

    // Answers the next file dialog once it is shown.
    void answerDialog(std::function<void(QFileDialog *)> answer)
    {
        // A zero-delay shot runs once the event loop turns, which awaitTask keeps turning while
        // the save dialog opens. If no visible QFileDialog is found yet, it re-arms itself, and
        // keeps doing so with no limit until one appears.
        QTimer::singleShot(0, this, [this, answer] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *dialog = qobject_cast<QFileDialog *>(w); dialog && dialog->isVisible()) {
                    // The answer runs once for the first visible file dialog. Accepting or
                    // rejecting it ends the dialog, and so ends the awaited task.
                    answer(dialog);
                    return;
                }
            answerDialog(answer);
        });
    }

private slots:
    void init()
    {
        // An empty lookup plus a removed ask preference is the state that
        // freshInstallationUsesTheDownloadsSubfolder expects to give the platform Downloads
        // folder.
        FileService::instance().setDownloadsLookup({});
        velmora::Preferences::instance().remove(velmora::Preferences::kAskWhereToSaveFiles);
    }

    void freshInstallationUsesTheDownloadsSubfolder()
    {
        // Expected value: for a Downloads location of /home/u/Downloads, the folder is
        // /home/u/Downloads/velmora.
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QVERIFY(!downloads.isEmpty());
        const auto folder = FileService::instance().getSaveDirectory();
        QCOMPARE(folder, std::optional(QDir(downloads).filePath("velmora")));
    }

    void askingPreferenceMeansNoFolder()
    {
        // Asking where to save means there is no fixed folder. Setting the preference back to
        // false gives a folder again on the next call, so the preference is read on each call.
        velmora::Preferences::instance().setValue(velmora::Preferences::kAskWhereToSaveFiles, true);
        QCOMPARE(FileService::instance().getSaveDirectory(), std::nullopt);
        velmora::Preferences::instance().setValue(velmora::Preferences::kAskWhereToSaveFiles, false);
        QVERIFY(FileService::instance().getSaveDirectory());
    }

    void lookupFailureFallsBackToHome()
    {
        // A failing lookup falls back to $HOME/Downloads/velmora.
        FileService::instance().setDownloadsLookup([] { return std::nullopt; });
        const QByteArray home = qgetenv("HOME");
        QCOMPARE(FileService::instance().getSaveDirectory(), std::optional(QDir(QString::fromLocal8Bit(home)).filePath("Downloads/velmora")));
        // With HOME empty there is no fallback either, and the result is none.
        qputenv("HOME", "");
        QCOMPARE(FileService::instance().getSaveDirectory(), std::nullopt);
        // HOME is restored so later tests see the real home again.
        qputenv("HOME", home);
        // The platform answering that there is none (without failing): none.
        FileService::instance().setDownloadsLookup([] { return std::optional(QString()); });
        // Unlike the failed lookup above, this case does not fall back to HOME.
        QCOMPARE(FileService::instance().getSaveDirectory(), std::nullopt);
    }

    void saveDialogAnswersTheChosenPath()
    {
        // The dialog is expected to open in this temporary folder, and the accepted path to lie
        // inside it.
        QTemporaryDir dir;
        QString filters;
        answerDialog([&](QFileDialog *dialog) {
            // Captured by reference and read after awaitTask returns, because the callback runs
            // inside the event loop that awaitTask spins.
            filters = dialog->nameFilters().join(';');
            QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
            QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
            // Accepting without typing keeps the suggested name, so the chosen path is the folder
            // joined with "report 1.pdf".
            static_cast<QDialog *>(dialog)->accept();
        });
        const auto chosen = awaitTask(FileService::instance().showSaveFileDialog("report 1.pdf", dir.path()));
        QCOMPARE(filters, QStringLiteral("All Files (*)"));
        QVERIFY(chosen);
        QCOMPARE(QFileInfo(*chosen).fileName(), QStringLiteral("report 1.pdf"));
        // Both sides are canonicalised because the temporary path may pass through symlinks.
        QCOMPARE(QFileInfo(*chosen).dir().canonicalPath(), QDir(dir.path()).canonicalPath());

        // A rejected dialog gives nullopt. This call also passes no start folder.
        answerDialog([](QFileDialog *dialog) { static_cast<QDialog *>(dialog)->reject(); });
        QCOMPARE(awaitTask(FileService::instance().showSaveFileDialog("x.txt")), std::nullopt);
    }

    void revealPassesAPathWithSpacesAsOneItem()
    {
        // The stub is exported on the real session bus under the freedesktop file-manager path and
        // name, so the service's reveal call reaches it.
        FileManagerStub manager;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        // The spaces and the '#' must come through as one file URL. If '#' were read as a
        // fragment, toLocalFile would return a shorter path.
        const QString path = QStringLiteral("/tmp/a folder/my file #1.txt");
        QVERIFY(awaitTask(FileService::instance().revealInFileManager(path)));
        QCOMPARE(manager.shown.size(), 1);
        QCOMPARE(manager.shown[0].size(), 1);
        QCOMPARE(QUrl(manager.shown[0][0]).toLocalFile(), path);
        // The name and the object are unregistered so the next test finds no file manager on the
        // bus.
        bus.unregisterService("org.freedesktop.FileManager1");
        bus.unregisterObject("/org/freedesktop/FileManager1");
    }

    // No file manager on the bus and no program to open the folder: the
    // reveal says it did not happen (the screen tells the user).
    void revealWithoutAFileManagerSaysSo()
    {
        // No stub is registered here, and the opener path does not exist, so the reveal has
        // nothing to fall back to.
        FileService::instance().setFolderOpener(QStringLiteral("/nonexistent/velmora-no-opener"));
        QVERIFY(!awaitTask(FileService::instance().revealInFileManager(QStringLiteral("/tmp/x.txt"))));
        // An opener that runs and fails counts the same.
        FileService::instance().setFolderOpener(QStringLiteral("false"));
        QVERIFY(!awaitTask(FileService::instance().revealInFileManager(QStringLiteral("/tmp/x.txt"))));
        // "true" exits with status 0, so the reveal reports success.
        FileService::instance().setFolderOpener(QStringLiteral("true"));
        QVERIFY(awaitTask(FileService::instance().revealInFileManager(QStringLiteral("/tmp/x.txt"))));
        // Sets the opener to xdg-open so the singleton does not keep the test's program.
        FileService::instance().setFolderOpener(QStringLiteral("xdg-open"));
    }
};

// QTEST_MAIN builds a QApplication, which the file dialog in saveDialogAnswersTheChosenPath needs.
QTEST_MAIN(TestFileService)
#include "tst_file_service.moc"
