/*
 * Drives the update dialog and installer end to end against an in-process backend: each test
 * publishes a signed tar of a small fake program tree, opens the dialog on its manifest, and
 * checks what the dialog shows and what lands on disk. init rebuilds the installed tree at
 * m_prefix as version 1.0.0 before every test and points the installer at it, while initTestCase
 * sets a generated publisher key and a quitter that only counts. One-shot endpoint faults on the
 * server make downloads fail, break off or stall, and verifyFailure checks that such a failure
 * leaves the old tree, the preferences and the process as they were. cleanup clears the faults and
 * closes every dialog so tests do not see each other's state.
 */
#include "app/services/update_installer.h"
#include "app/services/update_service.h"
#include "app/ui/widgets/update_dialog_widget.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/prefs/preferences.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/plain_label.h"

#include "backend_fixture.h"
#include "features/app_updates.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "velmora_test/look_compare.h"

using namespace velmora::app;
using velmora::Preferences;
using velmora::test_support::awaitTask;
namespace vs = velmora::server;

namespace {

// Makes the parent folders first; executable adds the owner and user execute bits the fake program
// needs to run.
void writeFile(const QString &path, const QByteArray &data, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

// A missing or unreadable file reads as empty, so version checks fail by comparison rather than by
// error.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program tree: bin/velmora is a small shell program that answers
// --version (with `versionStatus`) and otherwise writes its arguments into
// `startedMarker`.
void makeTree(const QString &root, const QString &version, const QString &startedMarker, int versionStatus = 0)
{
    // For example makeTree(root, "2.0.0", marker, 3) gives a program whose --version prints
    // "velmora 2.0.0" and exits with 3, and whose other starts write their arguments, such as
    // "--wait-for-exit 1234", into marker.
    writeFile(root + "/bin/velmora",
              QStringLiteral("#!/bin/sh\n"
                             "if [ \"$1\" = --version ]; then echo \"velmora %1\"; exit %2; fi\n"
                             "echo \"$@\" > '%3'\n")
                  .arg(version)
                  .arg(versionStatus)
                  .arg(startedMarker)
                  .toUtf8(),
              true);
    // The version file is what the tests read to tell which tree is installed.
    writeFile(root + "/share/velmora/installed-tree", "installed\n");
    writeFile(root + "/share/velmora/version", version.toUtf8());
}

void runTar(const QStringList &arguments)
{
    // tar is looked up on the PATH and given up to 60 seconds; a non-zero exit fails with tar's
    // error output.
    QProcess tar;
    tar.start(QStringLiteral("tar"), arguments);
    QVERIFY(tar.waitForFinished(60000));
    QVERIFY2(tar.exitCode() == 0, tar.readAllStandardError().constData());
}

} // namespace

class TestUpdateDialog : public QObject {
    Q_OBJECT

private:
    // In-process server: storage, publication and per-endpoint faults.
    vs::testing::BackendFixture m_backend;
    QTemporaryDir m_tmp;
    QWidget *m_window = nullptr;
    // Generated once; its public half is the installer's publisher key for the whole run.
    vs::UpdateKeyPair m_keys;
    // Installed prefix of the current test, inside that test's own folder.
    QString m_prefix;
    // File the fake program writes when started; it exists only after a relaunch.
    QString m_started;
    // Quitter calls, counted in place of quitting the test process.
    int m_quits = 0;

    QString packageKey(const QString &version) { return QStringLiteral("velmora-%1.tar").arg(version); }
    // Server path of the published package; fault endpoints are "GET " plus this.
    std::string packagePath(const QString &version)
    {
        return "/storage/v1/object/public/LinuxUpdates/" + packageKey(version).toStdString();
    }

    // A package of a tree for `version` (with some megabytes of data, so
    // the download comes in many chunks), published and its manifest parsed.
    UpdateManifest publish(const QString &version, int versionStatus = 0, const std::string &secretKey = {})
    {
        // Removed first so a tree left by an earlier publish of the same version adds no files.
        const QString tree = m_tmp.filePath("tree-" + version);
        QDir(tree).removeRecursively();
        makeTree(tree, version, m_started, versionStatus);
        // 16 MiB of bytes from a generator seeded with 7, so every run packs the same data;
        // fillRange writes data.size()/4 = 4,194,304 32-bit words.
        QByteArray data(16 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        writeFile(tree + "/lib/data.bin", data);
        const QString package = m_tmp.filePath("pkg-" + version + ".tar");
        // -C tree . packs the tree's contents under ./, names of the kind memberNames accepts.
        runTar({"-cf", package, "-C", tree, "."});
        return publishFile(package, version, secretKey);
    }

    UpdateManifest publishFile(const QString &package, const QString &version, const std::string &secretKey = {})
    {
        vs::UpdatePublication p;
        p.package = package.toStdString();
        p.version = version.toStdString();
        // An empty key signs with the run's pair; any other key gives a signature the installer
        // cannot verify.
        p.secretKeyBase64 = secretKey.empty() ? m_keys.secretKey : secretKey;
        p.publicUrl = m_backend.url();
        p.changelog = "Faster sends";
        const auto json = vs::publishUpdate(m_backend.server(), p);
        // Parsed as the app parses it, with the backend URL as base; a manifest that does not
        // parse stops the whole run.
        const auto manifest = UpdateService::parseManifest(QByteArray::fromStdString(json.dump()), QString::fromStdString(m_backend.url()));
        if (!manifest)
            qFatal("the published manifest does not parse");
        return *manifest;
    }

    UpdateDialogWidgetState *openDialog(const UpdateManifest &manifest)
    {
        // Opens the dialog as a child of m_window; the state object gives the tests its widgets
        // and actions.
        return UpdateDialogWidget::open(m_window, manifest)->state();
    }

    void closeDialogs()
    {
        // Closes each open modal, then runs deferred deletions so the widgets are gone before the
        // next test.
        for (auto *dialog : m_window->findChildren<velmora::dialogs::ModalDialog *>())
            dialog->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The installed tree is the old one, whole, and nothing lies beside it.
    void verifyInstalledTreeUntouched()
    {
        QCOMPARE(readFile(m_prefix + "/share/velmora/version"), QByteArray("1.0.0"));
        QVERIFY(QFileInfo(m_prefix + "/bin/velmora").isExecutable());
        // Only the prefix folder may sit beside it: no .previous copy and no other folder left
        // behind.
        const QStringList beside = QDir(QFileInfo(m_prefix).absolutePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(beside, QStringList{QFileInfo(m_prefix).fileName()});
        QCOMPARE(m_quits, 0);
        QVERIFY(!QFileInfo::exists(m_started));
        // No pending version either, so the next start would not treat an update as waiting.
        QVERIFY(!Preferences::instance().contains(QLatin1String(Preferences::kUpdateServicePendingVersion)));
    }

    // exact compares the whole error; otherwise only its start, for messages that end in varying
    // details.
    void verifyFailure(UpdateDialogWidgetState *state, const QString &expected, bool exact = true)
    {
        QVERIFY(state->errorText());
        if (exact)
            QCOMPARE(*state->errorText(), expected);
        else
            QVERIFY2(state->errorText()->startsWith(expected), qPrintable(*state->errorText()));
        QVERIFY(!state->isDownloading());
        QVERIFY(!state->isApplying());
        QCOMPARE(state->button()->text(), QStringLiteral("Retry"));
        QVERIFY(!state->errorBox()->isHidden());
        QCOMPARE(state->errorBox()->textLabel()->text(), *state->errorText());
        QCOMPARE(state->heading()->text(), QStringLiteral("Update Available!"));
        // A failed attempt lets the user go on, so the update is no longer
        // called required.
        QVERIFY(!state->continueButton()->isHidden());
        QVERIFY(state->requiredLabel()->isHidden());
        verifyInstalledTreeUntouched();
    }

    // One-shot fault on an endpoint: status 0 gets an empty body; cutAfter and stall pass through
    // as given. times = 1, so a retry reaches the real endpoint.
    void fault(const std::string &endpoint, int status, long long cutAfter = -1, bool stall = false)
    {
        vs::EndpointFault f;
        f.status = status;
        f.body = status ? R"({"message":"not found"})" : "";
        f.cutBodyAfter = cutAfter;
        f.stallBody = stall;
        f.times = 1;
        m_backend.server().testControl().setFault(endpoint, f);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        m_backend.start();
        m_keys = vs::makeUpdateKeyPair();
        // Signatures are checked against the generated pair instead of the build's own key.
        UpdateInstaller::setPublisherKeyOverride(QByteArray::fromBase64(QByteArray::fromStdString(m_keys.publicKey)));
        // Installing would otherwise quit the process; here it only counts.
        UpdateInstaller::setQuitter([this] { ++m_quits; });
        m_window = new QWidget;
        m_window->resize(900, 700);
        m_window->show();
    }

    void cleanupTestCase() { delete m_window; }

    void init()
    {
        // Each test function and data row gets its own folder, such as
        // install-failuresLeaveTheInstalledTree followed by the tag "404 answer", so rows never
        // share a tree.
        const QString root = m_tmp.filePath(QStringLiteral("install-%1").arg(QTest::currentTestFunction()) + QTest::currentDataTag());
        QDir(root).removeRecursively();
        QVERIFY(QDir().mkpath(root));
        m_prefix = root + "/velmora";
        m_started = root + "-started.txt";
        QFile::remove(m_started);
        makeTree(m_prefix, "1.0.0", m_started);
        UpdateInstaller::setInstalledPrefixOverride(m_prefix);
        // Some tests shorten the inactivity time-out to 2 seconds; each test starts from 30
        // seconds again.
        UpdateService::setDownloadInactivityTimeoutMs(30000);
        m_quits = 0;
        Preferences::instance().remove(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion));
        Preferences::instance().remove(QLatin1String(Preferences::kUpdateServicePendingVersion));
        // Clears the service's state left from a previous test.
        UpdateService::instance().reset();
    }

    void cleanup()
    {
        // Drops faults a test set but did not use up, such as one whose request never came.
        m_backend.server().testControl().clearAll();
        closeDialogs();
    }

    void installsAVerifiedPackageAndStartsIt()
    {
        const auto manifest = publish("2.0.0");
        auto *state = openDialog(manifest);
        QCOMPARE(state->button()->text(), QStringLiteral("Update Now"));
        QCOMPARE(state->heading()->text(), QStringLiteral("Update Available!"));

        QList<double> progress;
        QStringList headings;
        // Collects each progress value while downloading, and each heading once per change.
        connect(state, &UpdateDialogWidgetState::stateChanged, this, [&] {
            if (state->isDownloading()) {
                progress << state->downloadProgress();
                // The label shows progress times 100 with one decimal: 0.5 reads "50.0% complete".
                QCOMPARE(state->percentLabel()->text(), QString::number(state->downloadProgress() * 100, 'f', 1) + "% complete");
            }
            if (headings.isEmpty() || headings.last() != state->heading()->text())
                headings << state->heading()->text();
        });
        // The task is kept so the download runs while the second press is tried.
        auto run = state->downloadAndInstall();
        // A second press while the download runs does nothing.
        QVERIFY(state->isDownloading());
        QCOMPARE(state->heading()->text(), QStringLiteral("Downloading..."));
        QVERIFY(!state->percentLabel()->isHidden());
        QVERIFY(state->changelogBox()->isHidden());
        // The second call must end within kWaitMs while the first is still running.
        awaitTask(state->downloadAndInstall(), velmora::test_support::kWaitMs);
        awaitTask(std::move(run), 60000);

        QVERIFY2(!state->errorText(), qPrintable(state->errorText().value_or(QString())));
        // The install asked the process to end exactly once.
        QCOMPARE(m_quits, 1);
        QCOMPARE(headings, (QStringList{"Downloading...", "Applying..."}));
        QVERIFY(state->isApplying());
        QVERIFY(!state->preparingLabel()->isHidden());
        QCOMPARE(state->preparingLabel()->text(), QStringLiteral("Preparing update..."));
        // Progress per chunk, never down, up to the whole.
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.last(), 1.0);

        // The new tree is installed, the old one kept beside it.
        QCOMPARE(readFile(m_prefix + "/share/velmora/version"), QByteArray("2.0.0"));
        QCOMPARE(readFile(m_prefix + ".previous/share/velmora/version"), QByteArray("1.0.0"));
        QCOMPARE(QDir(QFileInfo(m_prefix).absolutePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 (QStringList{"velmora", "velmora.previous"}));
        // The records were written for the next start.
        QCOMPARE(Preferences::instance().getString(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion)), QStringLiteral("2.0.0"));
        QCOMPARE(Preferences::instance().getString(QLatin1String(Preferences::kUpdateServicePendingVersion)), QStringLiteral("2.0.0"));
        // The new program was started, told to wait for this one.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_started), 20000);
        // The new program is started with this process's id to wait for.
        QTRY_COMPARE(readFile(m_started).trimmed(), ("--wait-for-exit " + QByteArray::number(QCoreApplication::applicationPid())));
        // The download's private folder is gone.
        QVERIFY(!QFileInfo::exists(state->packagePath()));

        // A second update keeps only the tree before it.
        QFile::remove(m_started);
        // Published after m_started was removed, so the check below sees only the second relaunch.
        const auto next = publish("2.1.0");
        auto *second = openDialog(next);
        awaitTask(second->downloadAndInstall(), 60000);
        QVERIFY(!second->errorText());
        QCOMPARE(readFile(m_prefix + "/share/velmora/version"), QByteArray("2.1.0"));
        // .previous now holds 2.0.0; the 1.0.0 tree is gone.
        QCOMPARE(readFile(m_prefix + ".previous/share/velmora/version"), QByteArray("2.0.0"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_started), 20000);
    }

    // The server sends the first MiB and then nothing: the dialog shows that
    // part, then the inactivity time-out ends the download.
    void progressShowsWhatArrived()
    {
        const auto manifest = publish("2.0.0");
        // 1 MiB is sent, then the body stalls; the 2-second time-out set below ends the download.
        const qint64 part = 1024 * 1024;
        fault("GET " + packagePath("2.0.0"), 0, part, true);
        UpdateService::setDownloadInactivityTimeoutMs(2000);
        auto *state = openDialog(manifest);
        QStringList shown;
        connect(state, &UpdateDialogWidgetState::stateChanged, this, [&] {
            if (state->isDownloading() && (shown.isEmpty() || shown.last() != state->percentLabel()->text()))
                shown << state->percentLabel()->text();
        });
        awaitTask(state->downloadAndInstall(), 60000);
        // The package is over 16 MiB, so this is a little under 6.25%.
        const QString expected = QString::number(100.0 * double(part) / double(*manifest.size), 'f', 1) + "% complete";
        // Per chunk as it arrives (the first MiB may come in more than one).
        QVERIFY(shown.size() >= 2);
        QCOMPARE(shown.first(), QStringLiteral("0.0% complete"));
        QCOMPARE(shown.last(), expected);
        QVERIFY(state->errorText());
        // The bar counts in thousandths, truncated: 1000 × part ÷ size is under 62.5, so the value
        // is at most 62.
        QCOMPARE(state->progressBar()->value(), int(1000.0 * double(part) / double(*manifest.size)));
    }

    void foundByTheCheckThenInstalled()
    {
        const auto manifest = publish("3.0.0");
        // Makes the published 3.0.0 newer than the running version.
        QCoreApplication::setApplicationVersion("1.0.0");
        auto &service = UpdateService::instance();
        service.setBackendUrl(QString::fromStdString(m_backend.url()));
        // The check fetches the manifest and opens the dialog itself.
        awaitTask(service.checkForUpdates(QPointer<QWidget>(m_window)), 20000);
        auto *dialog = qobject_cast<UpdateDialogWidget *>(service.currentDialog());
        QVERIFY(dialog);
        // A required update: neither a click outside nor Escape closes it.
        QVERIFY(!velmora::dialogs::ModalDialog::of(dialog)->barrierDismissible());
        QTest::keyClick(velmora::dialogs::ModalDialog::of(dialog), Qt::Key_Escape);
        QVERIFY(!velmora::dialogs::ModalDialog::of(dialog)->isClosed());
        // The main button starts the same download and install.
        QTest::mouseClick(dialog->state()->button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_quits, 1, 60000);
        QCOMPARE(readFile(m_prefix + "/share/velmora/version"), QByteArray("3.0.0"));
    }

    void failuresLeaveTheInstalledTree_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("exact");
        QTest::newRow("404 answer") << "404" << "Exception: Download failed: 404" << true;
        QTest::newRow("missing object") << "missing" << "Exception: Download failed: 404" << true;
        QTest::newRow("bad signature") << "signature" << "Exception: The update's signature is not valid; the download was deleted" << true;
        QTest::newRow("unsigned") << "unsigned" << "Exception: The update carries no valid signature" << true;
        QTest::newRow("cut download") << "cut" << "Exception: Download failed: " << false;
        QTest::newRow("stalled download") << "stall" << "Exception: Download failed: no data arrived for 2 s" << true;
        QTest::newRow("wrong size") << "size" << "Exception: Downloaded file has " << false;
        QTest::newRow("program does not start") << "version" << "Exception: The updated program does not start" << false;
        QTest::newRow("member outside the tree") << "unsafe" << "Exception: The update package holds a file outside its folder: ../evil" << true;
        QTest::newRow("no key in the build") << "nokey" << "Exception: This build of Velmora has no update signing key, so the update cannot be verified" << true;
    }

    void failuresLeaveTheInstalledTree()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(bool, exact);
        // Only the "version" row publishes a program whose --version exits with 3.
        auto manifest = publish("2.0.0", kind == "version" ? 3 : 0);
        if (kind == "404")
            fault("GET " + packagePath("2.0.0"), 404);
        else if (kind == "missing")
            manifest.packageUrl = QUrl(QString::fromStdString(m_backend.url()) + "/storage/v1/object/public/LinuxUpdates/none.tar");
        else if (kind == "signature")
            manifest = publishFile(m_tmp.filePath("pkg-2.0.0.tar"), "2.0.0", vs::makeUpdateKeyPair().secretKey);
        else if (kind == "unsigned")
            manifest.signature.clear();
        else if (kind == "cut")
            fault("GET " + packagePath("2.0.0"), 0, 100000);
        else if (kind == "stall") {
            UpdateService::setDownloadInactivityTimeoutMs(2000);
            // Stalling after 100000 bytes with a 2-second time-out gives the "no data arrived for
            // 2 s" message.
            fault("GET " + packagePath("2.0.0"), 0, 100000, true);
        } else if (kind == "size")
            manifest.size = *manifest.size + 1;
        else if (kind == "unsafe") {
            writeFile(m_tmp.filePath("a/evil"), "x");
            const QString package = m_tmp.filePath("unsafe.tar");
            // -P keeps the leading ../ that --transform puts before the name, so the tar holds the
            // member ../evil.
            runTar({"-cPf", package, "-C", m_tmp.filePath("a"), "--transform", "s,^,../,", "evil"});
            manifest = publishFile(package, "2.0.0");
        } else if (kind == "nokey")
            UpdateInstaller::setPublisherKeyOverride(std::nullopt);

        auto *state = openDialog(manifest);
        awaitTask(state->downloadAndInstall(), 60000);
        // Restores the key before the checks, so a failing check cannot leave later tests without
        // it.
        UpdateInstaller::setPublisherKeyOverride(QByteArray::fromBase64(QByteArray::fromStdString(m_keys.publicKey)));
        verifyFailure(state, expected, exact);
        // A package that failed its checks is not kept.
        QVERIFY(!QFileInfo::exists(state->packagePath()));

        // Retry works once the fault is gone.
        if (kind == "404" || kind == "cut" || kind == "stall") {
            // These faults fire once, so a retry in the same dialog reaches the real package; the
            // time-out goes back to 30 seconds for it.
            UpdateService::setDownloadInactivityTimeoutMs(30000);
            awaitTask(state->downloadAndInstall(), 60000);
            QVERIFY2(!state->errorText(), qPrintable(state->errorText().value_or(QString())));
            QCOMPARE(m_quits, 1);
            QCOMPARE(readFile(m_prefix + "/share/velmora/version"), QByteArray("2.0.0"));
        }
    }

    // A required update that cannot be installed here never traps the user:
    // the dialog says only that (why, with the version, as plain text rather
    // than an error), and "Continue without updating" closes it. After a
    // failed download "Retry" stands beside it.
    void cannotInstallHereLetsTheUserGoOn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no key in the build") << "nokey" << "This build of Velmora has no update signing key";
        QTest::newRow("run from a build tree") << "buildtree" << "Velmora is not installed (it runs from ";
        QTest::newRow("download failed") << "404" << "Exception: Download failed: 404";
    }

    void cannotInstallHereLetsTheUserGoOn()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const auto manifest = publish("4.0.0");
        if (kind == "nokey")
            UpdateInstaller::setPublisherKeyOverride(std::nullopt);
        else if (kind == "buildtree")
            UpdateInstaller::setInstalledPrefixOverride(std::nullopt);
        else
            fault("GET " + packagePath("4.0.0"), 404);
        // 1.0.0 makes 4.0.0 an update.
        QCoreApplication::setApplicationVersion("1.0.0");
        auto &service = UpdateService::instance();
        service.setBackendUrl(QString::fromStdString(m_backend.url()));
        awaitTask(service.checkForUpdates(QPointer<QWidget>(m_window)), 20000);
        QPointer<UpdateDialogWidget> dialog = qobject_cast<UpdateDialogWidget *>(service.currentDialog());
        // The key is back before the checks; the dialog has already decided what it offers.
        UpdateInstaller::setPublisherKeyOverride(QByteArray::fromBase64(QByteArray::fromStdString(m_keys.publicKey)));
        QVERIFY(dialog);
        UpdateDialogWidgetState *state = dialog->state();
        QPointer<velmora::dialogs::ModalDialog> modal = velmora::dialogs::ModalDialog::of(dialog);
        if (kind == "404") {
            // Installable: required, so nothing closes it before an attempt.
            QVERIFY(!modal->barrierDismissible());
            QVERIFY(state->continueButton()->isHidden());
            QVERIFY(state->requiredLabel()->isVisible());
            // Retry and Continue come only after this attempt fails.
            QTest::mouseClick(state->button(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(state->errorText().has_value(), 20000);
            QVERIFY2(state->errorBox()->textLabel()->text().startsWith(reason), qPrintable(state->errorBox()->textLabel()->text()));
            QVERIFY(!state->errorBox()->isHidden());
            QVERIFY(state->blockedNote()->isHidden());
            QCOMPARE(state->button()->text(), QStringLiteral("Retry"));
            QVERIFY(state->button()->isVisible());
            QVERIFY(!state->requiredLabel()->isVisible());
            // Side by side: one row, their middles level.
            QTRY_VERIFY(qAbs(state->button()->geometry().center().y() - state->continueButton()->geometry().center().y()) <= 1);
            QVERIFY(state->continueButton()->geometry().right() < state->button()->geometry().left());
        } else {
            // Not installable here: the dialog can be dismissed and says why in the blocked note,
            // not in the error box.
            QVERIFY(modal->barrierDismissible());
            QVERIFY(!state->requiredLabel()->isVisible());
            QVERIFY(state->errorBox()->isHidden());
            QVERIFY2(state->blockedNote()->text().startsWith(reason), qPrintable(state->blockedNote()->text()));
            QVERIFY(state->blockedNote()->isVisible());
            QCOMPARE(state->readyLabel()->text(), QStringLiteral("Velmora v4.0.0 is available"));
            // Without a key nothing can be fetched here: the note says where the new version is.
            QVERIFY(state->manifest().packageUrl.isValid());
            // The URL is in the note only when the key is missing.
            QCOMPARE(state->blockedNote()->text().contains(state->manifest().packageUrl.toDisplayString()), kind == "nokey");
            QCOMPARE(state->button()->isHidden(), kind == "nokey");   // nothing could be verified without the key
        }
        QVERIFY(state->continueButton()->isVisible());
        QTest::mouseClick(state->continueButton(), Qt::LeftButton);
        // The modal may already be deleted, which the QPointer shows as null.
        QTRY_VERIFY(modal.isNull() || modal->isClosed());
        verifyInstalledTreeUntouched();
    }

    // The dialog decides once, as it opens, what it offers; a switch of
    // theme and language draws the same buttons again, even where the
    // process's signing key has gone meanwhile (the dialog left "Update Now"
    // and "Retry" out after a switch then).
    void aSwitchKeepsTheButtonsTheDialogOpenedWith_data()
    {
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("label");
        QTest::newRow("as opened") << false << "Update Now";
        QTest::newRow("after a failed download") << true << "Retry";
    }

    void aSwitchKeepsTheButtonsTheDialogOpenedWith()
    {
        QFETCH(bool, failed);
        QFETCH(QString, label);
        const auto manifest = publish("5.0.0");
        auto *state = openDialog(manifest);
        if (failed) {
            fault("GET " + packagePath("5.0.0"), 404);
            awaitTask(state->downloadAndInstall(), 60000);
            QVERIFY(state->errorText());
        }
        QVERIFY(state->button()->isVisible());
        const bool continueShown = state->continueButton()->isVisible();
        // The key goes away before the switch, so a dialog that decided again would hide its main
        // button.
        UpdateInstaller::setPublisherKeyOverride(std::nullopt);
        velmora::test_support::applyLook(true, QStringLiteral("de"));
        const bool shownAfterSwitch = state->button()->isVisible();
        const QString textAfterSwitch = state->button()->text();
        const bool continueAfterSwitch = state->continueButton()->isVisible();
        // Look and key are restored before the checks, so a failing check leaves later tests
        // unaffected.
        velmora::test_support::applyLook(false, QStringLiteral("en"));
        UpdateInstaller::setPublisherKeyOverride(QByteArray::fromBase64(QByteArray::fromStdString(m_keys.publicKey)));
        QVERIFY(shownAfterSwitch);
        QCOMPARE(textAfterSwitch, label);
        QCOMPARE(continueAfterSwitch, continueShown);
        // Continue shows only after the failed download.
        QCOMPARE(continueShown, failed);
    }

    void aBuildTreeKeepsThePackageAndSaysWhere()
    {
        const auto manifest = publish("2.0.0");
        // No prefix override: the installer must find the tree the test program runs from.
        UpdateInstaller::setInstalledPrefixOverride(std::nullopt);
        // The test program runs from the build tree, which has no marker.
        QVERIFY(!UpdateInstaller::installedPrefix());
        auto *state = openDialog(manifest);
        awaitTask(state->downloadAndInstall(), 60000);
        QVERIFY(state->errorText());
        QVERIFY2(state->errorText()->contains("Velmora is not installed"), qPrintable(*state->errorText()));
        // The error names where the downloaded package was kept.
        QVERIFY(state->errorText()->contains(state->packagePath()));
        QVERIFY(QFileInfo(state->packagePath()).size() > 0);
        // The package's folder is private.
        QCOMPARE(QFileInfo(QFileInfo(state->packagePath()).absolutePath()).permissions()
                     & (QFileDevice::ReadOther | QFileDevice::ReadGroup | QFileDevice::ExeOther | QFileDevice::ExeGroup),
                 QFileDevice::Permissions());
        // The installer keeps this folder, so the test removes it.
        QDir(QFileInfo(state->packagePath()).absolutePath()).removeRecursively();
        verifyInstalledTreeUntouched();
    }

    void memberNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        // Names with a leading ./ or with dots inside a name part pass; absolute names and any ..
        // part are refused.
        QTest::newRow("plain") << "bin/velmora" << true;
        QTest::newRow("dot folder") << "./bin/velmora" << true;
        QTest::newRow("dots in a name") << "lib/..hidden/x" << true;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("parent inside") << "bin/../../x" << false;
        QTest::newRow("parent at the end") << "bin/.." << false;
    }

    void memberNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(UpdateInstaller::isSafeMemberName(name), safe);
    }
};

QTEST_MAIN(TestUpdateDialog)
#include "tst_update_dialog.moc"
