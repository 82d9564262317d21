// Runs on its own session bus (dbus-run-session), where the bus starts the
// desktop's secret service on the first request. That service has no
// keyring yet, so storing a value means creating one, which asks the user;
// with no display to ask on the request is dismissed. This is the fresh
// account of a user who cancels the keyring's question: reads answer, writes
// are refused.

#include "velmora_test/await_task.h"
#include "platform/backend/secret_store.h"

#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace velmora::backend;

namespace {
// The permission bits of a file (-1 when it cannot be read).
int modeOf(const QString &path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
} // namespace

class TestSecretStoreKeyring : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "needs a session bus");
        // The keyring's question must not find a display to appear on.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
    }

    void refusedWriteFallsBackToTheFile()
    {
        QTemporaryDir tmp;
        SecretStore::Options options;
        options.fallbackFile = tmp.filePath(QStringLiteral("data/secrets.ini"));
        options.keychainProbeTimeoutMs = 20000;
        auto store = velmora::test_support::awaitTask(SecretStore::open(options));
        // The secret service answered the probe: the keychain is in use.
        QCOMPARE(store->kind(), QStringLiteral("keychain"));

        const QString session = QStringLiteral(R"({"access_token":"a.b.c","refresh_token":"r"})");
        // Must not throw although the keychain refuses the value.
        velmora::test_support::awaitTask(store->write(QStringLiteral("sb-x-auth-token"), session));
        QCOMPARE(store->kind(), QStringLiteral("file"));
        QVERIFY(QFileInfo::exists(options.fallbackFile));
        QCOMPARE(modeOf(options.fallbackFile), 0600);
        QCOMPARE(velmora::test_support::awaitTask(store->read(QStringLiteral("sb-x-auth-token"))).value(), session);

        // The next run finds the keychain answering again and the session in
        // the file.
        auto again = velmora::test_support::awaitTask(SecretStore::open(options));
        QCOMPARE(again->kind(), QStringLiteral("keychain"));
        QCOMPARE(velmora::test_support::awaitTask(again->read(QStringLiteral("sb-x-auth-token"))).value(), session);

        // Sign-out removes it from wherever it is.
        velmora::test_support::awaitTask(again->remove(QStringLiteral("sb-x-auth-token")));
        QVERIFY(!velmora::test_support::awaitTask(again->read(QStringLiteral("sb-x-auth-token"))).has_value());
        QVERIFY(!velmora::test_support::awaitTask(store->read(QStringLiteral("sb-x-auth-token"))).has_value());
    }
};

QTEST_GUILESS_MAIN(TestSecretStoreKeyring)
#include "tst_secret_store_keyring.moc"
