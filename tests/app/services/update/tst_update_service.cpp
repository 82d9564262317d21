/*
 * Drives the update service singleton against a local backend fixture. Each test publishes a
 * package through the fixture, runs a check, then asserts on the emitted signals, the dialog, the
 * remembered preferences and the stored tag. The fixture, key pair, manual clock, temporary
 * directory and parent window are created once in initTestCase and shared by all tests. init
 * resets the service before each test, points it at the fixture and clears both remembered
 * preference keys. The clock moves only when a test shifts it, so the 600 s spacing between
 * fetches is tested without waiting. Table-driven tests cover version comparison and manifest
 * parsing as static calls.
 */
#include "app/services/update_installer.h"
#include "app/services/update_service.h"
#include "app/ui/widgets/update_dialog_widget.h"
#include "platform/core/clock.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/prefs/preferences.h"
#include "platform/ui/plain_label.h"

#include "backend_fixture.h"
#include "features/app_updates.h"

#include <QCoreApplication>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "velmora_test/await_task.h"

using namespace velmora::app;
using velmora::Preferences;
using velmora::test_support::awaitTask;
namespace vs = velmora::server;

namespace {

// JSON written with single quotes, for tables that stay readable.
QByteArray j(const char *text)
{
    // Every single quote is swapped, including any inside a value, so {'a':'b'} becomes {"a":"b"}.
    return QByteArray(text).replace('\'', '"');
}

} // namespace

class TestUpdateService : public QObject {
    Q_OBJECT

private:
    // Server that publishUpdate writes to; its URL becomes the service's backend in init. It is
    // started once for the whole run.
    vs::testing::BackendFixture m_backend;
    // Handed to the service in init. Time advances only through shiftEpochMs, and the tests only
    // ever shift it forward.
    velmora::ManualClock m_clock;
    // Holds the package files written by publish. Each version gets its own file name, so
    // publishing the same version again overwrites its file.
    QTemporaryDir m_tmp;
    // Passed as a QPointer to every check as the dialog's parent. It is shown once and deleted in
    // cleanupTestCase.
    QWidget *m_window = nullptr;
    // Made once in initTestCase; its secret key goes into every publication.
    vs::UpdateKeyPair m_keys;

    // Process-wide singleton, so anything one test leaves in it reaches the next test unless init
    // resets it.
    UpdateService &service() { return UpdateService::instance(); }

    void publish(const QString &version, const char *changelog = nullptr)
    {
        // The body names the version, so each version's package bytes differ.
        const QString package = m_tmp.filePath(QStringLiteral("package-%1.tar").arg(version));
        QFile f(package);
        // A failed QVERIFY here returns from publish only, and the calling test goes on.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("package of ") + version.toUtf8());
        f.close();
        vs::UpdatePublication p;
        p.package = package.toStdString();
        p.version = version.toStdString();
        p.secretKeyBase64 = m_keys.secretKey;
        // The test below expects the package address to be built from this URL plus a versioned
        // file name.
        p.publicUrl = m_backend.url();
        // The changelog is set only when given, which decides whether the dialog's changelog box
        // shows.
        if (changelog)
            p.changelog = std::string(changelog);
        vs::publishUpdate(m_backend.server(), p);
    }

    // Waits on the check's task through awaitTask with a limit of 20000, so each test reads the
    // outcome as if the call were synchronous.
    void check() { awaitTask(service().checkForUpdates(QPointer<QWidget>(m_window)), 20000); }

    void closeDialog()
    {
        // Only an update dialog is closed, through its modal wrapper when it has one.
        if (auto *dialog = qobject_cast<UpdateDialogWidget *>(service().currentDialog())) {
            if (auto *modal = velmora::dialogs::ModalDialog::of(dialog))
                modal->close();
        }
        // Flushes pending deferred deletes so the closed dialog is destroyed before currentDialog
        // is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!service().currentDialog());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        m_backend.start();
        m_keys = vs::makeUpdateKeyPair();
        m_window = new QWidget;
        m_window->resize(800, 600);
        m_window->show();
    }

    void cleanupTestCase() { delete m_window; }

    void init()
    {
        // reset runs first, then this test's clock and backend address are set again.
        service().reset();
        service().setClock(&m_clock);
        service().setBackendUrl(QString::fromStdString(m_backend.url()));
        // Both remembered versions are removed, so a value left by an earlier test cannot hide a
        // dialog or cause an install report.
        Preferences::instance().remove(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion));
        Preferences::instance().remove(QLatin1String(Preferences::kUpdateServicePendingVersion));
        // Each test runs as 1.0.0 unless it sets its own version.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
        // A dialog left open by the previous test would break the !currentDialog checks.
        closeDialog();
    }

    void isNewer_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("newer");
        QTest::newRow("fourth part") << "1.2.3.1" << "1.2.3" << true;
        QTest::newRow("equal") << "1.2.3" << "1.2.3" << false;
        QTest::newRow("padded equal") << "1.2" << "1.2.0.0" << false;
        QTest::newRow("major") << "2.0.0" << "1.9.9" << true;
        QTest::newRow("older") << "1.9.9" << "2.0.0" << false;
        // Compared as numbers, 10 is above 9, although "1.10" sorts before "1.9" as text.
        QTest::newRow("numeric, not textual") << "1.10.0" << "1.9.0" << true;
        QTest::newRow("fifth part ignored") << "1.2.3.4.9" << "1.2.3.4" << false;
        QTest::newRow("blank local") << "0.1" << "  " << true;
        QTest::newRow("blank both") << " " << "" << false;
        // A leading + makes the part unreadable, so the answer is false instead of comparing 2
        // with 1.
        QTest::newRow("sign is not a number") << "+2.0" << "1.0" << false;
        QTest::newRow("empty part") << "2..0" << "1.0" << false;
        // Spaces around the whole string are trimmed before parsing.
        QTest::newRow("spaces around") << " 1.0.1 " << "1.0.0" << true;
        // Suffixes: the numbers before them decide.
        QTest::newRow("published pre-release of a later version") << "1.3.0-beta" << "1.2.0" << true;
        QTest::newRow("published pre-release over 1.2.x") << "1.3.0-beta" << "1.2.7.3" << true;
        QTest::newRow("older release to a pre-release build") << "1.2.0" << "1.3.0-dev" << false;
        QTest::newRow("older pre-release to a release") << "1.2.0-beta" << "1.3.0" << false;
        QTest::newRow("later release to a pre-release build") << "9.0" << "1.0-dev" << true;
        QTest::newRow("release after its own pre-release") << "1.3.0" << "1.3.0-beta" << true;
        QTest::newRow("pre-release of the running release") << "1.3.0-beta" << "1.3.0" << false;
        QTest::newRow("same pre-release") << "1.3.0-beta" << "1.3.0-beta" << false;
        QTest::newRow("other pre-release of the same numbers") << "1.3.0-rc.1" << "1.3.0-beta" << false;
        // +7 is build metadata and carries no weight, so 1.3.0+7 equals 1.3.0.
        QTest::newRow("build metadata left out") << "1.3.0+7" << "1.3.0" << false;
        QTest::newRow("build metadata of a later version") << "1.3.1+7" << "1.3.0" << true;
        // A dash with nothing after it makes the remote unreadable.
        QTest::newRow("empty suffix") << "1.3-" << "1.0" << false;
        QTest::newRow("suffix without numbers") << "-beta" << "1.0" << false;
        QTest::newRow("letters in the numbers") << "1.3beta" << "1.0" << false;
        QTest::newRow("unreadable local") << "9.0" << "dev" << false;
    }

    void isNewer()
    {
        QFETCH(QString, remote);
        QFETCH(QString, local);
        QFETCH(bool, newer);
        QCOMPARE(UpdateService::isNewer(remote, local), newer);
    }

    // The version comes from the first key present in the order version_4part, version, latest.
    // The address comes from package_url, then dmg_url, and otherwise is the default storage path
    // under the base address. A present key of the wrong type, an undecodable signature, or a
    // negative or textual size rejects the whole manifest, even beside a usable key.
    void parseManifest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        // 64 bytes in valid base64, so the signature decodes.
        const QByteArray sig = QByteArray(64, 'x').toBase64();
        QTest::newRow("latest only, default address") << j("{'latest':'2.0.0'}") << true << "2.0.0"
                                                      << "http://b.test/storage/v1/object/public/LinuxUpdates/Velmora.tar";
        QTest::newRow("version_4part first") << j("{'version_4part':'2.0.0.1','version':'2.0.0','latest':'1'}") << true
                                             << "2.0.0.1" << "http://b.test/storage/v1/object/public/LinuxUpdates/Velmora.tar";
        QTest::newRow("version before latest") << j("{'version':'3','latest':'1'}") << true << "3"
                                               << "http://b.test/storage/v1/object/public/LinuxUpdates/Velmora.tar";
        QTest::newRow("package_url before dmg_url") << j("{'version':'3','package_url':'http://p/a.tar','dmg_url':'http://p/b'}")
                                                    << true << "3" << "http://p/a.tar";
        QTest::newRow("dmg_url read") << j("{'version':'3','dmg_url':'http://p/b'}") << true << "3" << "http://p/b";
        QTest::newRow("full") << (j("{'version':'3','size':12,'changelog':'x','signature':'") + sig + "\"}") << true << "3"
                              << "http://b.test/storage/v1/object/public/LinuxUpdates/Velmora.tar";
        QTest::newRow("no version") << j("{'changelog':'x'}") << false << "" << "";
        QTest::newRow("version not a string") << j("{'version':2}") << false << "" << "";
        // latest is wrong-typed even though version_4part would win, and it still rejects the
        // manifest.
        QTest::newRow("wrong-typed key beside a good one") << j("{'version_4part':'2.0.0.1','latest':5}") << false << "" << "";
        QTest::newRow("address not a string") << j("{'version':'2','package_url':{}}") << false << "" << "";
        QTest::newRow("changelog not a string") << j("{'version':'2','changelog':null}") << false << "" << "";
        QTest::newRow("signature not base64") << j("{'version':'2','signature':'%%%'}") << false << "" << "";
        QTest::newRow("negative size") << j("{'version':'2','size':-1}") << false << "" << "";
        QTest::newRow("size as text") << j("{'version':'2','size':'12'}") << false << "" << "";
        QTest::newRow("array") << j("['2.0']") << false << "" << "";
        QTest::newRow("not JSON") << QByteArray("<html>") << false << "" << "";
    }

    void parseManifest()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QFETCH(QString, version);
        QFETCH(QString, url);
        // The base ends in a slash, and the expected default address has no doubled slash.
        const auto m = UpdateService::parseManifest(body, QStringLiteral("http://b.test/"));
        QCOMPARE(m.has_value(), valid);
        if (!m)
            return;
        QCOMPARE(m->version, version);
        QCOMPARE(m->packageUrl.toString(), url);
    }

    void manifestCarriesSizeSignatureAndChangelog()
    {
        // Raw 0x07 bytes can only compare equal if the signature was base64-decoded rather than
        // kept as text.
        const QByteArray sig(64, '\x07');
        const auto m = UpdateService::parseManifest(
            j("{'version':'3','size':1234,'changelog':'Faster sends','signature':'") + sig.toBase64() + "\"}", QStringLiteral("http://b"));
        QVERIFY(m);
        QCOMPARE(m->size, std::optional<qint64>(1234));
        QCOMPARE(m->signature, sig);
        QCOMPARE(m->changelog, std::optional<QString>(QStringLiteral("Faster sends")));
    }

    // Newer version found, then the 600 s spacing, then 304 with the tag.
    void checkFindsANewerVersionOnceThenUsesItsTag()
    {
        // As an installed program with the publisher's key sees it.
        UpdateInstaller::setPublisherKeyOverride(QByteArray(32, 'k'));
        // With both overrides, the installer sees an installed program that has a publisher key.
        // The guard restores both when the function returns, including after a failed check.
        UpdateInstaller::setInstalledPrefixOverride(QDir::tempPath());
        auto restore = qScopeGuard([] {
            UpdateInstaller::setPublisherKeyOverride(std::nullopt);
            UpdateInstaller::setInstalledPrefixOverride(std::nullopt);
        });
        // A changelog is given, so the changelog box must be visible.
        publish(QStringLiteral("2.0.0"), "Faster sends");
        QSignalSpy fetched(&service(), &UpdateService::manifestFetched);
        QSignalSpy unchanged(&service(), &UpdateService::manifestUnchanged);
        check();
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(fetched.at(0).at(0).toString(), QStringLiteral("2.0.0"));
        QVERIFY(service().lastEtag());
        auto *dialog = qobject_cast<UpdateDialogWidget *>(service().currentDialog());
        QVERIFY(dialog);
        QCOMPARE(dialog->state()->heading()->text(), QStringLiteral("Update Available!"));
        QCOMPARE(dialog->state()->readyLabel()->text(), QStringLiteral("Velmora v2.0.0 is ready to install"));
        QCOMPARE(dialog->state()->requiredLabel()->text(), QStringLiteral("This update is required to continue using Velmora"));
        QVERIFY(!dialog->state()->changelogBox()->isHidden());
        // The manifest from the server names the versioned package address, not the default one
        // parseManifest falls back to.
        QCOMPARE(dialog->state()->manifest().packageUrl.toString(),
                 QString::fromStdString(m_backend.url()) + "/storage/v1/object/public/LinuxUpdates/velmora-2.0.0.tar");

        // Within 600 s: nothing is fetched.
        m_clock.shiftEpochMs(599 * 1000);
        check();
        QCOMPARE(fetched.size() + unchanged.size(), 1);

        // After that: the tag is sent and the answer is 304.
        m_clock.shiftEpochMs(1000);
        check();
        QCOMPARE(unchanged.size(), 1);
        QCOMPARE(fetched.size(), 1);

        // A new publication changes the tag: fetched again.
        publish(QStringLiteral("2.1.0"));
        m_clock.shiftEpochMs(600 * 1000);
        check();
        QCOMPARE(fetched.size(), 2);
        QCOMPARE(fetched.at(1).at(0).toString(), QStringLiteral("2.1.0"));
    }

    void rememberedInstalledVersionShowsNoDialog()
    {
        publish(QStringLiteral("2.0.0"));
        // The remembered installed version equals the published one. The manifest is still
        // fetched, but no dialog opens and the value is kept.
        Preferences::instance().setValue(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion), QStringLiteral("2.0.0"));
        QSignalSpy fetched(&service(), &UpdateService::manifestFetched);
        check();
        QCOMPARE(fetched.size(), 1);
        QVERIFY(!service().currentDialog());
        QCOMPARE(service().lastInstalledVersion(), std::optional<QString>(QStringLiteral("2.0.0")));
    }

    void notNewerForgetsTheRememberedVersion()
    {
        publish(QStringLiteral("1.2.3"));
        // The running version equals the published one, so nothing is newer, and the remembered
        // version is dropped from memory and from preferences.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        Preferences::instance().setValue(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion), QStringLiteral("1.2.3"));
        check();
        QVERIFY(!service().currentDialog());
        QVERIFY(!service().lastInstalledVersion());
        QVERIFY(!Preferences::instance().contains(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion)));
    }

    void failedCheckCountsForTheSpacing()
    {
        // No fixture listens there, so this check fails. It still starts the 600 s spacing, so the
        // check right after fetches nothing even once the right address is restored.
        service().setBackendUrl(QStringLiteral("http://127.0.0.1:1"));
        QSignalSpy fetched(&service(), &UpdateService::manifestFetched);
        check();
        service().setBackendUrl(QString::fromStdString(m_backend.url()));
        publish(QStringLiteral("2.0.0"));
        check();
        QCOMPARE(fetched.size(), 0);
        m_clock.shiftEpochMs(600 * 1000);
        check();
        QCOMPARE(fetched.size(), 1);
    }

    // Remembered and pending versions are both 2.0.0. In these rows, running 2.0.0 reports
    // success, while running 1.0.0 reports failure and names both versions.
    void nextStartReportsTheInstallation_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("text");
        QTest::newRow("new program") << "2.0.0" << true << "Velmora was updated to v2.0.0";
        QTest::newRow("old program kept") << "1.0.0" << false << "The update to Velmora v2.0.0 did not complete. Velmora v1.0.0 was kept";
    }

    void nextStartReportsTheInstallation()
    {
        QFETCH(QString, running);
        QFETCH(bool, succeeded);
        QFETCH(QString, text);
        QCoreApplication::setApplicationVersion(running);
        Preferences::instance().setValue(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion), QStringLiteral("2.0.0"));
        Preferences::instance().setValue(QLatin1String(Preferences::kUpdateServicePendingVersion), QStringLiteral("2.0.0"));
        QSignalSpy reported(&service(), &UpdateService::installOutcomeReported);
        publish(QStringLiteral("2.0.0"));
        check();
        QCOMPARE(reported.size(), 1);
        QCOMPARE(reported.at(0).at(0).toBool(), succeeded);
        QCOMPARE(reported.at(0).at(1).toString(), text);
        // The pending key is cleared once the outcome is reported.
        QVERIFY(!Preferences::instance().contains(QLatin1String(Preferences::kUpdateServicePendingVersion)));
        // After a failure the update is offered again; after a success it is not newer.
        QCOMPARE(bool(service().currentDialog()), !succeeded);
        // Reported once per run.
        m_clock.shiftEpochMs(600 * 1000);
        check();
        QCOMPARE(reported.size(), 1);
    }
};

// Uses a full application object, since these tests create and show widgets.
QTEST_MAIN(TestUpdateService)
#include "tst_update_service.moc"
