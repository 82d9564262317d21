// The browser sign-in end to end: the opened address is caught by a URL
// handler standing in for the system browser, which follows it to the local
// backend's sign-in page and back to the loopback listener over real sockets.

#include "fake_browser.h"
#include "session_test_support.h"

#include "platform/core/error.h"

#include "platform/signin/browser_opener.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

using namespace velmora;
using namespace velmora::app;
using namespace session_test;

class TestBrowserSignIn : public QObject {
    Q_OBJECT

    Environment env;
    FakeBrowser browser;
    QString m_store;

    SupabaseService &service() { return SupabaseService::instance(); }

    QString failureOf(QCoro::Task<void> &&task)
    {
        try {
            wait(std::move(task));
        } catch (const Error &e) {
            return e.message();
        }
        return {};
    }

    // The port the listener used, from the redirect address in the opened URL.
    quint16 listenerPort() const
    {
        const QUrl redirect(QUrlQuery(browser.opened.last()).queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded));
        return quint16(redirect.port());
    }

    static bool accepts(const QHostAddress &address, quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(address, port);
        return socket.waitForConnected(velmora::test_support::kWaitMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        env.start();
        m_store = env.newStoreFile();
        service().configure(env.options(m_store));
        wait(service().initialize());
        installBrowser();
    }

    void installBrowser()
    {
        signin::BrowserOpener::install([this](QUrl url) -> QCoro::Task<bool> {
            browser.openUrl(url);
            co_return true;
        });
    }

    void init()
    {
        browser.opened.clear();
        browser.finished = false;
        browser.page.clear();
        browser.pageStatus = 0;
        browser.action = FakeBrowser::Action::allow;
        browser.accountEmail = q(env.backend.uniqueEmail("browser"));
    }

    void cleanup()
    {
        if (service().currentUser())
            wait(service().signOut());
    }

    void signsInThroughTheBrowser()
    {
        QSignalSpy running(&service(), &SupabaseService::browserSignInRunningChanged);
        auto task = service().signInWithOAuthProvider(QStringLiteral("google"));
        QVERIFY(service().isBrowserSignInRunning());
        QCOMPARE(running.count(), 1);

        wait(std::move(task));
        QVERIFY(!service().isBrowserSignInRunning());
        QCOMPARE(running.count(), 2);
        QCOMPARE(browser.opened.size(), 1);

        // The authorize address: provider, loopback redirect named localhost, S256 challenge.
        const QUrlQuery query(browser.opened.first());
        QCOMPARE(browser.opened.first().path(), QStringLiteral("/auth/v1/authorize"));
        QCOMPARE(query.queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
        const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded));
        QCOMPARE(redirect.scheme(), QStringLiteral("http"));
        QCOMPARE(redirect.host(), QStringLiteral("localhost"));
        QCOMPARE(redirect.path(), QStringLiteral("/auth-callback"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")).toLower(), QStringLiteral("s256"));

        QVERIFY(service().currentUser());
        QCOMPARE(service().currentUser()->email(), browser.accountEmail);
        QTRY_VERIFY(browser.finished);
        QCOMPARE(browser.pageStatus, 200);
        QVERIFY(browser.page.contains("Signed in successfully"));
        QVERIFY(browser.page.contains("<title>Velmora</title>"));
        // The listener is gone on both loopback addresses.
        QVERIFY(!accepts(QHostAddress::LocalHost, listenerPort()));
        QVERIFY(!accepts(QHostAddress::LocalHostIPv6, listenerPort()));
    }

    // A second browser sign-in while one waits starts over: the waiting one
    // ends without a failure and without a session, its listener closed;
    // the new one signs in.
    void aSecondSignInReplacesTheWaitingOne()
    {
        browser.action = FakeBrowser::Action::nothing;
        auto first = service().signInWithOAuthProvider(QStringLiteral("google"));
        QTRY_COMPARE(browser.opened.size(), 1);
        const quint16 firstPort = listenerPort();
        QVERIFY(accepts(QHostAddress::LocalHost, firstPort));

        browser.action = FakeBrowser::Action::allow;
        auto second = service().signInWithOAuthProvider(QStringLiteral("google"));
        QVERIFY(service().isBrowserSignInRunning());
        QCOMPARE(failureOf(std::move(first)), QString());
        QVERIFY(!service().currentUser());
        QVERIFY(service().isBrowserSignInRunning());   // the second one still runs
        QVERIFY(!accepts(QHostAddress::LocalHost, firstPort));

        wait(std::move(second));
        QVERIFY(service().currentUser());
        QCOMPARE(service().currentUser()->email(), browser.accountEmail);
        QVERIFY(!service().isBrowserSignInRunning());
        QCOMPARE(browser.opened.size(), 2);
        QTRY_VERIFY(browser.finished);   // the browser has its page before the next test
        QVERIFY(browser.page.contains("Signed in successfully"));
    }

    void refusedAtTheProvider()
    {
        browser.action = FakeBrowser::Action::deny;
        const QString failure = failureOf(service().signInWithOAuthProvider(QStringLiteral("google")));
        QVERIFY2(failure.startsWith(QStringLiteral("Authentication failed: ")), qPrintable(failure));
        // The description, decoded, wins over the bare error code.
        QVERIFY2(failure.size() > QStringLiteral("Authentication failed: access_denied").size() && !failure.contains(QLatin1Char('+'))
                     && !failure.contains(QLatin1Char('%')),
                 qPrintable(failure));
        QVERIFY(!service().currentUser());
        QTRY_VERIFY(browser.finished);
        QCOMPARE(browser.pageStatus, 200);
        QVERIFY(!browser.page.contains("Signed in successfully"));
        QVERIFY(browser.page.contains("Sign-in failed"));
        QVERIFY(!service().isBrowserSignInRunning());
    }

    void failedExchangeShowsTheFailurePage()
    {
        browser.action = FakeBrowser::Action::tamperCode;
        const QString failure = failureOf(service().signInWithOAuthProvider(QStringLiteral("google")));
        QVERIFY(!failure.isEmpty());
        QVERIFY(!service().currentUser());
        QTRY_VERIFY(browser.finished);
        QVERIFY(!browser.page.contains("Signed in successfully"));
        QVERIFY(browser.page.contains("Sign-in failed"));
        // The verifier was spent with the attempt.
        QVERIFY(!wait(backend::FileSecretStore(m_store).read(QStringLiteral("supabase.auth.token-code-verifier"))));
    }

    void timesOutAfter120Seconds()
    {
        browser.action = FakeBrowser::Action::nothing;
        auto task = service().signInWithOAuthProvider(QStringLiteral("google"));
        QTRY_COMPARE(browser.opened.size(), 1);
        const quint16 port = listenerPort();
        // "localhost" may be either address: both answer.
        QVERIFY(accepts(QHostAddress::LocalHost, port));
        if (QTcpServer probe; probe.listen(QHostAddress::LocalHostIPv6, 0))
            QVERIFY(accepts(QHostAddress::LocalHostIPv6, port));
        env.clock.advance(119 * 1000);
        QCoreApplication::processEvents();
        QVERIFY(service().isBrowserSignInRunning());
        env.clock.advance(1000);
        try {
            wait(std::move(task));
            QFAIL("no time-out");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Authentication timed out. Please try again."));
        }
        QVERIFY(!service().isBrowserSignInRunning());
        QVERIFY(!accepts(QHostAddress::LocalHost, port));
    }

    void noBrowser_data()
    {
        QTest::addColumn<QString>("tool");
        // No opener tool at all, and one that finds no browser (it ends at
        // once with "a required tool could not be found").
        QTest::newRow("no opener tool") << QString();
        QTest::newRow("no browser set up") << QStringLiteral("#!/bin/sh\nexit 3\n");
    }
    void noBrowser()
    {
        QFETCH(QString, tool);
        // The platform's own opener, with a PATH that holds only the test's tool.
        QTemporaryDir bin;
        if (!tool.isEmpty()) {
            QFile script(bin.filePath(QStringLiteral("xdg-open")));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(tool.toUtf8());
            script.close();
            script.setPermissions(script.permissions() | QFile::ExeOwner);
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        signin::BrowserOpener::install({});
        auto restore = qScopeGuard([this, path] {
            qputenv("PATH", path);
            installBrowser();
        });

        const QString failure = failureOf(service().signInWithOAuthProvider(QStringLiteral("google")));
        QCOMPARE(failure, QStringLiteral("Could not open browser for authentication"));
        QVERIFY(!service().isBrowserSignInRunning());
    }
};

QTEST_MAIN(TestBrowserSignIn)
#include "tst_browser_signin.moc"
