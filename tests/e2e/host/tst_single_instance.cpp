/*
 * Checks the one-instance rule, each test in a folder of its own. A first claim becomes Primary
 * and listens on the folder's velmora.sock. Later claims on the same folder hand a reopen over and
 * report HandedOver, which the first answers with reopenRequested. The lock file velmora.lock
 * decides who is first: files left with no live holder are taken over, a lock held while nothing
 * listens makes the claim Failed, and the lock ends with the object that holds it.
 */
#include "single_instance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace velmora::host;

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void defaultFolderIsTheRuntimeFolder()
    {
        SingleInstance instance;
        // Without a folder given, the socket sits directly in XDG_RUNTIME_DIR, read from the
        // environment as the test runs.
        QCOMPARE(instance.socketPath(), qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/velmora.sock"));
    }

    void secondLaunchHandsReopenToTheFirst()
    {
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

        SingleInstance second(dir.path());
        QCOMPARE(second.claim(1000), SingleInstance::Role::HandedOver);
        QTRY_COMPARE(reopened.count(), 1);

        // A third launch on the same folder shows the first keeps answering after it has served
        // one handover.
        SingleInstance third(dir.path());
        QCOMPARE(third.claim(1000), SingleInstance::Role::HandedOver);
        QTRY_COMPARE(reopened.count(), 2);
    }

    void otherMessagesAreIgnored()
    {
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

        // A different word, a near miss on the reopen wording, and 200 bytes with no line end:
        // none of them may count as a reopen.
        for (const QByteArray &message : {QByteArray("quit\n"), QByteArray("re-open now\n"), QByteArray(200, 'x')}) {
            QLocalSocket socket;
            socket.connectToServer(first.socketPath());
            QVERIFY(socket.waitForConnected(velmora::test_support::kWaitMs));
            socket.write(message);
            QVERIFY(socket.waitForBytesWritten(velmora::test_support::kWaitMs));
            // The running instance closes the connection after reading (or
            // refusing) the message.
            QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
        }
        QCOMPARE(reopened.count(), 0);
    }

    void aSocketFileLeftByADeadInstanceIsTakenOver()
    {
        QTemporaryDir dir;
        // A stale socket file with nobody listening, and no lock held.
        QFile stale(dir.filePath(QStringLiteral("velmora.sock")));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance first(dir.path());
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
        SingleInstance second(dir.path());
        QCOMPARE(second.claim(1000), SingleInstance::Role::HandedOver);
        QTRY_COMPARE(reopened.count(), 1);
    }

    void aLockFileLeftByADeadInstanceIsTakenOver()
    {
        QTemporaryDir dir;
        // What a crashed instance leaves: the file, with nobody holding its lock.
        QFile left(dir.filePath(QStringLiteral("velmora.lock")));
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write("4242\nvelmora\n");
        left.close();
        SingleInstance first(dir.path());
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        SingleInstance second(dir.path());
        // The spy is made after second exists but before its claim, which is where the handover
        // happens, so the one reopen is still counted.
        QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
        QCOMPARE(second.claim(1000), SingleInstance::Role::HandedOver);
        QTRY_COMPARE(reopened.count(), 1);
    }

    void theLockEndsWithItsHolder()
    {
        QTemporaryDir dir;
        {
            SingleInstance first(dir.path());
            QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        }
        SingleInstance next(dir.path());
        // Claimed as Primary, since leaving the block destroyed first and with it its lock.
        QCOMPARE(next.claim(300), SingleInstance::Role::Primary);
    }

    void lockHolderThatNeverListensMakesTheLaunchFail()
    {
        QTemporaryDir dir;
        // Another live holder of the lock (this process) that has no socket.
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("velmora.lock")));
        // flock locks belong to the open file, so this separate descriptor conflicts with the lock
        // SingleInstance tries to take, even inside the same process.
        const int holder = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        SingleInstance second(dir.path());
        // The descriptor is closed only after the claim, so the lock is held the whole time the
        // claim is tried.
        QCOMPARE(second.claim(300), SingleInstance::Role::Failed);
        ::close(holder);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
