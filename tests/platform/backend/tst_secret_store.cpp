#include "velmora_test/await_task.h"
#include "platform/backend/keychain_fallback.h"
#include "platform/backend/secret_store.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace velmora::backend;

namespace {
int modeOf(const QString &path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}
} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT
private slots:
    void fileStoreIsOwnerOnlyAndRoundTrips()
    {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("new/folder"));
        const QString file = folder + QStringLiteral("/secrets.ini");
        FileSecretStore store(file);
        QVERIFY(!velmora::test_support::awaitTask(store.read(QStringLiteral("sb-x-auth-token"))).has_value());

        const QString value = QStringLiteral(R"({"access_token":"a.b.c","refresh_token":"r=/;#[x]"})");
        velmora::test_support::awaitTask(store.write(QStringLiteral("sb-x-auth-token"), value));
        velmora::test_support::awaitTask(store.write(QStringLiteral("supabase.auth.token-code-verifier"), QStringLiteral("v")));
        QCOMPARE(modeOf(file), 0600);
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(velmora::test_support::awaitTask(store.read(QStringLiteral("sb-x-auth-token"))).value(), value);

        // A second instance (a restart) reads the same values.
        FileSecretStore again(file);
        QCOMPARE(velmora::test_support::awaitTask(again.read(QStringLiteral("supabase.auth.token-code-verifier"))).value(), QStringLiteral("v"));

        velmora::test_support::awaitTask(again.remove(QStringLiteral("supabase.auth.token-code-verifier")));
        QVERIFY(!velmora::test_support::awaitTask(store.read(QStringLiteral("supabase.auth.token-code-verifier"))).has_value());
        velmora::test_support::awaitTask(again.remove(QStringLiteral("never-there")));   // no error
        QCOMPARE(modeOf(file), 0600);
    }

    void widenedFileIsNarrowedOnWrite()
    {
        QTemporaryDir tmp;
        const QString file = tmp.filePath(QStringLiteral("secrets.ini"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[secrets]\nold=1\n");
        }
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        FileSecretStore store(file);
        velmora::test_support::awaitTask(store.write(QStringLiteral("k"), QStringLiteral("secret")));
        QCOMPARE(modeOf(file), 0600);
        QCOMPARE(velmora::test_support::awaitTask(store.read(QStringLiteral("old"))).value(), QStringLiteral("1"));
    }

    void unwritableLocationFailsClearly()
    {
        // A regular file where the store's folder should be: no folder can be
        // made there, whoever runs the test (root included).
        QTemporaryDir tmp;
        const QString blocker = tmp.filePath(QStringLiteral("not-a-folder"));
        {
            QFile f(blocker);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        for (const QString &file : {blocker + QStringLiteral("/secrets.ini"), blocker + QStringLiteral("/sub/secrets.ini")}) {
            FileSecretStore store(file);
            QVERIFY_THROWS_EXCEPTION(SecretStoreError, velmora::test_support::awaitTask(store.write(QStringLiteral("k"), QStringLiteral("v"))));
            QVERIFY(!velmora::test_support::awaitTask(store.read(QStringLiteral("k"))).has_value());
        }
    }

    void openWithoutKeychainUsesTheFile()
    {
        QTemporaryDir tmp;
        SecretStore::Options options;
        options.useKeychain = false;
        options.fallbackFile = tmp.filePath(QStringLiteral("s.ini"));
        auto store = velmora::test_support::awaitTask(SecretStore::open(options));
        QCOMPARE(store->kind(), QStringLiteral("file"));
        velmora::test_support::awaitTask(store->write(QStringLiteral("a"), QStringLiteral("b")));
        QVERIFY(QFileInfo::exists(options.fallbackFile));
    }

    void openFallsBackWhenNoSecretServiceAnswers_data()
    {
        QTest::addColumn<bool>("busNamed");
        // No session bus at all: nothing is asked (no private bus is started).
        QTest::newRow("no session bus") << false;
        // A bus address where nothing listens: the probe fails.
        QTest::newRow("bus not answering") << true;
    }
    void openFallsBackWhenNoSecretServiceAnswers()
    {
        QFETCH(bool, busNamed);
        QTemporaryDir tmp;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp.path()));
        if (busNamed)
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(tmp.filePath(QStringLiteral("no-bus"))));
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QCOMPARE(sessionBusKnown(), busNamed);
        SecretStore::Options options;
        options.fallbackFile = tmp.filePath(QStringLiteral("s.ini"));
        options.keychainProbeTimeoutMs = 3000;
        auto store = velmora::test_support::awaitTask(SecretStore::open(options));
        QCOMPARE(store->kind(), QStringLiteral("file"));
        velmora::test_support::awaitTask(store->write(QStringLiteral("a"), QStringLiteral("b")));
        QCOMPARE(velmora::test_support::awaitTask(store->read(QStringLiteral("a"))).value(), QStringLiteral("b"));
    }

    // Last: it holds for the rest of the process. A bus the program found
    // silent at start is named and its socket is there, but nothing asks it.
    void aBusFoundUnusableIsNotAsked()
    {
        QTemporaryDir tmp;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp.path()));
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(tmp.filePath(QStringLiteral("bus"))));
        QVERIFY(sessionBusKnown());
        markSessionBusUnusable();
        QVERIFY(!sessionBusKnown());
        SecretStore::Options options;
        options.fallbackFile = tmp.filePath(QStringLiteral("s.ini"));
        auto store = velmora::test_support::awaitTask(SecretStore::open(options));
        QCOMPARE(store->kind(), QStringLiteral("file"));
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store.moc"
