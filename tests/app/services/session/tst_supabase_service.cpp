// SupabaseService against the local backend: password sign-in, the session
// kept across a restart, the skew-aware refresh timer with its 30 s retry,
// the account summary cache (300 s, one request in flight) and the caches
// emptied whenever the session ends.

#include "session_test_support.h"

#include "platform/backend/auth.h"
#include "platform/core/error.h"
#include "app/services/device_service.h"
#include "app/services/in_app_notification_service.h"
#include "app/services/transfer_service.h"
#include "platform/signin/apple_id_credential.h"

#include "core/crypto.h"
#include "core/jwt.h"
#include "auth/totp.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <sodium.h>

using namespace velmora;
using namespace velmora::app;
using namespace session_test;

namespace {

// Builds a three-part token from the given claims. The header segment is fixed, the claims are
// compact JSON in base64url without padding, and the signature segment is constant. Only the
// middle part matters to the refresh-delay code tested below.
QString token(const QJsonObject &claims, const QByteArray &head = "eyJhbGciOiJIUzI1NiJ9")
{
    return QString::fromLatin1(head + '.' + QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".c2ln");
}

// Sign in with Apple as a test stands in for it: the token is signed by the
// key the local backend trusts for the provider, with the hashed nonce the
// service handed in.
class FakeAppleProvider final : public signin::AppleIdCredentialProvider {
public:
    // withToken false makes the provider return a credential without an identity token. The
    // backend fixture is held by reference and must outlive the provider.
    FakeAppleProvider(bt::BackendFixture &backend, std::string secretKey, std::string email, bool withToken = true)
        : m_backend(backend)
        , m_secretKey(std::move(secretKey))
        , m_email(std::move(email))
        , m_withToken(withToken)
    {
    }

    // When set, receives the hashed nonce the service passed in, so a test can check its form
    // afterwards.
    QString *seenNonce = nullptr;

    // The token is issued at the backend's clock and expires 600 s later. Its audience matches
    // appleClientIds from initTestCase and its nonce is the hashed nonce. It is signed with
    // m_secretKey, so the backend accepts it only when that key pairs with the public key it was
    // started with.
    QCoro::Task<signin::AppleIdCredential> getAppleIdCredential(QList<signin::AppleIdScope> scopes, QString hashedNonce) override
    {
        if (seenNonce)
            *seenNonce = hashedNonce;
        signin::AppleIdCredential credential;
        // The subject is derived from the address, so each unique e-mail gets its own Apple
        // subject.
        credential.userIdentifier = QStringLiteral("apple-subject-%1").arg(QString::fromStdString(m_email));
        if (!scopes.contains(signin::AppleIdScope::email))
            co_return credential;   // without the e-mail scope the backend cannot name the account
        if (m_withToken) {
            const auto now = m_backend.server().now();
            nlohmann::json claims{{"iss", "https://appleid.apple.com"}, {"aud", "com.velmora.desktop"}, {"sub", s(credential.userIdentifier)},
                                  {"email", m_email}, {"email_verified", "true"}, {"iat", now}, {"exp", now + 600}, {"nonce", s(hashedNonce)}};
            credential.identityToken = q(server::signJwtEdDsa(claims, m_secretKey));
        }
        co_return credential;
    }

private:
    bt::BackendFixture &m_backend;
    std::string m_secretKey;
    std::string m_email;
    bool m_withToken;
};

// The method-and-path key under which the test server looks up faults for the account-summary RPC.
const char *kSudEndpoint = "POST /rest/v1/rpc/sud";

// How the server ends the program's session from another computer.
enum class Ending { signedOutEverywhere, secondFactorElsewhere, refreshRefused };

// Encodes raw bytes in standard base64 with padding; this is the form in which the Apple public
// key is handed to the test server.
std::string standardBase64(const unsigned char *bytes, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(size)).toBase64().toStdString();
}

} // namespace

// All tests share the singleton service. init and cleanup clear faults, sign out and remove any
// Apple provider, so each test starts signed out against a plain backend.
class TestSupabaseService : public QObject {
    Q_OBJECT

    Environment env;
    // The session store file shared by the singleton and by the extra instances that
    // sessionSurvivesARestart builds.
    QString m_store;
    // A fresh key pair is drawn in initTestCase. Its public half goes to the server and its secret
    // half goes to FakeAppleProvider.
    unsigned char m_applePublic[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_appleSecret[crypto_sign_SECRETKEYBYTES];

    SupabaseService &service() { return SupabaseService::instance(); }

    // A failed QVERIFY here returns only from this helper. The test is still marked failed, but
    // the caller goes on.
    void signInAs(const QString &email)
    {
        wait(service().signInWithEmail(email, kPassword));
        QVERIFY(service().currentUser());
    }

    void signOutIfSignedIn()
    {
        if (service().currentUser())
            wait(service().signOut());
    }

    // Answers the next `sud` call from the fault instead of the RPC, so a
    // test sees whether a call reached the backend.
    void markNextSud(const std::string &body)
    {
        // times = 1 answers only the next sud call with the body. Any later call reaches the real
        // RPC, which is what lets tests count requests.
        env.backend.server().testControl().setFault(kSudEndpoint, {.status = 200, .body = body, .times = 1});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        crypto_sign_keypair(m_applePublic, m_appleSecret);
        // Unverified e-mail sign-ins are refused, so the unconfirmed account in passwordSignIn
        // fails. The Apple key and client id match what FakeAppleProvider signs.
        env.start([this](server::ServerOptions &o) {
            o.allowUnverifiedEmailSignIns = false;
            o.appleIssuerPublicKey = standardBase64(m_applePublic, sizeof m_applePublic);
            o.appleClientIds = {"com.velmora.desktop"};
        });
        // Before initialize nothing reaches the client.
        QVERIFY(!service().currentUser());
        // client() throws instead of returning a client that was never set up.
        try {
            service().client();
            QFAIL("client() before initialize");
        } catch (const Error &e) {
            QCOMPARE(e.message(), SupabaseService::notInitializedMessage());
        }
        // Sign-in reports the same not-initialized error as client().
        try {
            wait(service().signInWithEmail(QStringLiteral("a@example.test"), kPassword));
            QFAIL("sign-in before initialize");
        } catch (const Error &e) {
            QCOMPARE(e.message(), SupabaseService::notInitializedMessage());
        }

        m_store = env.newStoreFile();
        service().configure(env.options(m_store));
        // configure must come before initialize, which restores any stored session from m_store.
        wait(service().initialize());
        QVERIFY(service().isInitialized());
        auto *first = &service().client();
        // Comparing the address shows the client was not rebuilt by the repeated call.
        wait(service().initialize());   // the second call does nothing
        QCOMPARE(&service().client(), first);
        // Once initialized, the service rejects a new configuration.
        QVERIFY_THROWS_EXCEPTION(Error, service().configure(env.options(m_store)));
    }

    // Clears every fault and setting left on the server, so none answers a request meant for the
    // real backend.
    void init() { env.backend.server().testControl().clearAll(); }
    void cleanup()
    {
        // Faults are cleared before the sign-out, so a fault still armed (such as the third of
        // three in secondFailureEndsTheRetries) cannot refuse the logout and leave a session for
        // the next test.
        env.backend.server().testControl().clearAll();
        signOutIfSignedIn();
        signin::AppleIdCredentialProvider::install(nullptr);
    }

    // ---------------------------------------------------------- refresh delay

    void refreshDelay_data()
    {
        QTest::addColumn<QString>("accessToken");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("expected");   // -1: no timer
        // Times are whole seconds since the epoch. With iat + 3600 as exp, a fresh token has 3600
        // s to live.
        const qint64 iat = 1'700'000'000;
        auto claims = [](qint64 i, qint64 e) { return QJsonObject{{"iat", i}, {"exp", e}, {"sub", "x"}}; };
        // 3600 s left minus 30 s of margin gives 3570.
        QTest::newRow("full lifetime left") << token(claims(iat, iat + 3600)) << iat << qint64(3570);
        // 20 s left minus 30 would be −10, so the delay is raised to its floor of 10 s.
        QTest::newRow("20 s left") << token(claims(iat, iat + 3600)) << iat + 3580 << qint64(10);
        // An expired token also gets the 10 s floor rather than a negative delay.
        QTest::newRow("already expired") << token(claims(iat, iat + 3600)) << iat + 4000 << qint64(10);
        // With the local clock a day behind, exp minus local now would be 90000 s; the expected
        // delay is 3600.
        QTest::newRow("local clock far behind") << token(claims(iat, iat + 3600)) << iat - 86400 << qint64(3600);
        // A 10 s lifetime still gets a timer of 10 s; at 9 s no timer is set.
        QTest::newRow("lifetime 10 s") << token(claims(iat, iat + 10)) << iat << qint64(10);
        QTest::newRow("lifetime under 10 s") << token(claims(iat, iat + 9)) << iat << qint64(-1);
        QTest::newRow("no exp") << token(QJsonObject{{"iat", iat}}) << iat << qint64(-1);
        QTest::newRow("no iat") << token(QJsonObject{{"exp", iat}}) << iat << qint64(-1);
        // exp given as text, even text holding a valid number, means no timer.
        QTest::newRow("exp as text") << token(QJsonObject{{"iat", iat}, {"exp", QString::number(iat + 3600)}}) << iat << qint64(-1);
        // Exactly three dot-separated parts are required: two or four give no timer.
        QTest::newRow("two parts") << QStringLiteral("a.b") << iat << qint64(-1);
        QTest::newRow("four parts") << token(claims(iat, iat + 3600)) + QStringLiteral(".x") << iat << qint64(-1);
        // The payload decodes but is not JSON, so no timer is set.
        QTest::newRow("payload not JSON") << QStringLiteral("a.bm90IGpzb24.c") << iat << qint64(-1);
        // {"iat":1700000000,"exp":1700003600} is 36 bytes: 48 characters, no
        // padding needed; {"exp":1700003600,"iat":1700000000,"a":1} needs "=".
        const QByteArray padded = QByteArray(R"({"exp":1700003600,"iat":1700000000,"a":1})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        // A length that is not a multiple of 4 proves the payload lacks its "=" padding, so the
        // decoder must accept unpadded input.
        QVERIFY(padded.size() % 4 != 0);
        QTest::newRow("payload needs padding") << QString::fromLatin1("h." + padded + ".s") << iat << qint64(3570);
        const QByteArray standard = QByteArray(R"({"exp":1700003600,"iat":1700000000,"k":">>>?"})").toBase64();
        // The check makes sure this payload really contains "+" or "/", so the decoder must accept
        // the standard alphabet too.
        QVERIFY(standard.contains('+') || standard.contains('/'));
        QTest::newRow("standard alphabet") << QString::fromLatin1("h." + standard + ".s") << iat << qint64(3570);
    }

    void refreshDelay()
    {
        QFETCH(QString, accessToken);
        QFETCH(qint64, now);
        QFETCH(qint64, expected);
        // A static function of the token and the local time in seconds. An empty result means no
        // refresh timer.
        const auto delay = SupabaseService::skewAwareRefreshDelay(accessToken, now);
        // A negative expected value means no timer. On failure, the delay that came back anyway is
        // printed.
        if (expected < 0)
            QVERIFY2(!delay, qPrintable(QString::number(delay.value_or(0))));
        else
            QCOMPARE(delay.value_or(-1), expected);
    }

    // ---------------------------------------------------------- password sign-in

    void passwordSignIn()
    {
        const QString confirmed = env.confirmedAccount();
        const auto answer = wait(service().signInWithEmail(confirmed, kPassword));
        QVERIFY(answer.session);
        QCOMPARE(service().currentUser()->email(), confirmed);

        // The client's own errors reach the caller unchanged, and no session.
        wait(service().signOut());
        // Each case expects the client's own AuthError message to reach the caller unchanged.
        struct Case {
            QString email;
            QString password;
            QString message;
        };
        const std::string unconfirmed = env.unconfirmedAccount("unconfirmed");
        const QList<Case> cases = {
            {confirmed, QStringLiteral("wrong-password-1"), QStringLiteral("Invalid login credentials")},
            {q(unconfirmed), kPassword, QStringLiteral("Email not confirmed")},
            // No trimming: the address with a blank is another address.
            {confirmed + QLatin1Char(' '), kPassword, QStringLiteral("Invalid login credentials")},
        };
        // Only AuthError is caught: any other error type escapes and fails the test.
        for (const auto &c : cases) {
            try {
                wait(service().signInWithEmail(c.email, c.password));
                QFAIL(qPrintable(QStringLiteral("signed in: ") + c.email));
            } catch (const backend::AuthError &e) {
                QCOMPARE(e.message(), c.message);
            }
            // A failed sign-in must not leave a session behind.
            QVERIFY(!service().currentUser());
        }
    }

    void resetPasswordSendsTheMail()
    {
        const QString email = env.confirmedAccount();
        // The outbox size is taken before the call, so earlier tests' mail does not matter.
        const auto before = env.backend.outbox().size();
        wait(service().resetPassword(email));
        const auto after = env.backend.outbox();
        QCOMPARE(after.size(), before + 1);
        QCOMPARE(q(after.back().to), email);
    }

    // ---------------------------------------------------------- restart

    void sessionSurvivesARestart()
    {
        const QString email = env.confirmedAccount();
        signInAs(email);
        const QString userId = service().currentUser()->id();

        // The program again, over the same stored session.
        SupabaseService restarted(env.options(m_store));
        QVERIFY(!restarted.currentUser());
        wait(restarted.initialize());
        QVERIFY(restarted.currentUser());
        QCOMPARE(restarted.currentUser()->id(), userId);
        // A session restored at start-up also gets a refresh timer.
        QVERIFY(restarted.pendingRefreshDelay());   // restored sessions are kept alive too
        // A query through the restarted client shows the restored tokens are accepted by the
        // backend.
        const auto rows = wait(restarted.client().from(QStringLiteral("users")).select(QStringLiteral("id,email_confirmed")).execute());
        QCOMPARE(rows.rows().size(), 1);
        QCOMPARE(rows.rows()[0].toObject().value("email_confirmed").toBool(), true);

        // After sign-out nothing is restored.
        wait(service().signOut());
        // The sign-out went through the singleton, yet it also empties the shared store, so a new
        // instance restores nothing.
        SupabaseService later(env.options(m_store));
        wait(later.initialize());
        QVERIFY(!later.currentUser());
        QVERIFY(!later.pendingRefreshDelay());
    }

    // ---------------------------------------------------------- refresh timer

    void refreshTimerFiresBeforeExpiry()
    {
        signInAs(env.confirmedAccount());
        // The access token is kept so a refresh can be detected by its change.
        const QString firstToken = service().client().auth().currentSession()->accessToken;
        // 3600 s tokens: 30 s before the end (a second less when the
        // wall clock ticked between issue and reading).
        const auto delay = service().pendingRefreshDelay();
        QVERIFY(delay);
        // 3600 − 30 = 3570, or 3569 when a second passed between issue and reading.
        QVERIFY2(*delay == 3570 || *delay == 3569, qPrintable(QString::number(*delay)));

        // One second short of the delay nothing has fired yet. pendingRefreshDelay still reports
        // the delay it was set with, not the time left.
        env.advanceSeconds(*delay - 1);
        QCoreApplication::processEvents();
        QCOMPARE(service().client().auth().currentSession()->accessToken, firstToken);
        QCOMPARE(service().pendingRefreshDelay(), delay);

        // The last second fires the timer, which clears the pending delay before the new token
        // arrives.
        env.advanceSeconds(1);
        QVERIFY(!service().pendingRefreshDelay());   // fired
        QTRY_VERIFY(service().client().auth().currentSession()->accessToken != firstToken);
        // The token-refresh event starts the next timer for the new token.
        QTRY_VERIFY(service().pendingRefreshDelay());
        QVERIFY(*service().pendingRefreshDelay() >= 3569);
    }

    void failedRefreshIsRetriedOnceAfter30Seconds()
    {
        signInAs(env.confirmedAccount());
        const QString firstToken = service().client().auth().currentSession()->accessToken;
        // Only the first refresh is refused. The service then schedules a single retry 30 s out
        // instead of the usual timer.
        env.backend.server().testControl().setFault("POST /auth/v1/token", {.status = 500, .times = 1});
        env.advanceSeconds(*service().pendingRefreshDelay());
        QTRY_COMPARE(service().pendingRefreshDelay(), std::optional<qint64>(30));
        QCOMPARE(service().client().auth().currentSession()->accessToken, firstToken);

        // After 29 s the retry has not run; at 30 s it succeeds and a normal timer for the new
        // token takes over.
        env.advanceSeconds(29);
        QCoreApplication::processEvents();
        QCOMPARE(service().client().auth().currentSession()->accessToken, firstToken);
        env.advanceSeconds(1);
        QTRY_VERIFY(service().client().auth().currentSession()->accessToken != firstToken);
        QTRY_VERIFY(service().pendingRefreshDelay().value_or(0) >= 3569);
    }

    void secondFailureEndsTheRetries()
    {
        signInAs(env.confirmedAccount());
        const QString firstToken = service().client().auth().currentSession()->accessToken;
        // Three faults cover the timed refresh, the 30 s retry, and the explicit refreshSession
        // call below, in case the retry has already used its own.
        env.backend.server().testControl().setFault("POST /auth/v1/token", {.status = 503, .times = 3});
        env.advanceSeconds(*service().pendingRefreshDelay());
        QTRY_COMPARE(service().pendingRefreshDelay(), std::optional<qint64>(30));
        env.advanceSeconds(30);
        // After the second failure no further timer is set.
        QVERIFY(!service().pendingRefreshDelay());
        // Joins the retry when it still runs (or uses the last fault): either
        // way the retry has ended once this returns.
        QVERIFY_THROWS_EXCEPTION(backend::AuthError, wait(service().client().auth().refreshSession()));
        // With the faults gone the backend would now accept a refresh, yet 7200 s later, well past
        // the 3600 s expiry, nothing has refreshed. The retries stopped after one.
        env.backend.server().testControl().clearAll();
        QCoreApplication::processEvents();
        QVERIFY(!service().pendingRefreshDelay());
        env.advanceSeconds(7200);
        QCoreApplication::processEvents();
        QCOMPARE(service().client().auth().currentSession()->accessToken, firstToken);
        QVERIFY(!service().pendingRefreshDelay());
    }

    void signOutStopsTheTimer()
    {
        signInAs(env.confirmedAccount());
        QVERIFY(service().pendingRefreshDelay());
        wait(service().signOut());
        QVERIFY(!service().pendingRefreshDelay());
        QVERIFY(!service().currentUser());
    }

    // ---------------------------------------------------------- account summary

    void summaryWithoutUserMakesNoRequest()
    {
        // Signed out, the call returns nothing without a request, so the armed fault is still
        // unused afterwards.
        markNextSud(R"({"user_data":{"email":"marker"}})");
        QCOMPARE(wait(SupabaseService::getSharedSudData()), std::nullopt);
        // The marker is still there for the next signed-in call.
        signInAs(env.confirmedAccount());
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, QStringLiteral("marker"));
    }

    void summaryIsSharedAndCachedFor300Seconds()
    {
        const QString email = env.confirmedAccount();
        signInAs(email);
        markNextSud(R"({"user_data":{"email":"first-answer"},"security_data":{"totp_enabled":false}})");
        // Both calls start before either is awaited. Only one fault answer exists, so both seeing
        // "first-answer" shows they shared one request.
        auto a = SupabaseService::getSharedSudData();
        auto b = SupabaseService::getSharedSudData();
        const auto first = wait(std::move(a));
        const auto second = wait(std::move(b));
        QVERIFY(first && second);
        // One request: both callers got the one (marked) answer.
        QCOMPARE(first->email, QStringLiteral("first-answer"));
        QCOMPARE(*second, *first);

        // At 299 s the cached answer is still returned. At 300 s it has expired and the real
        // summary, with the account's own e-mail, is fetched.
        env.advanceSeconds(299);
        QCOMPARE(*wait(SupabaseService::getSharedSudData()), *first);
        env.advanceSeconds(1);
        const auto fresh = wait(SupabaseService::getSharedSudData());
        QCOMPARE(fresh->email, email);
        QCOMPARE(fresh->totp_enabled, false);
    }

    void badSummaryAnswersAreNotCached_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        // A list, null and a bare number are all rejected with the same message.
        QTest::newRow("list") << R"([{"user_data":{}}])" << "Invalid SUD RPC response";
        QTest::newRow("null") << "null" << "Invalid SUD RPC response";
        QTest::newRow("number") << "3" << "Invalid SUD RPC response";
    }

    void badSummaryAnswersAreNotCached()
    {
        QFETCH(QString, body);
        QFETCH(QString, message);
        const QString email = env.confirmedAccount();
        signInAs(email);
        markNextSud(s(body));
        try {
            wait(SupabaseService::getSharedSudData());
            QFAIL("a bad answer was accepted");
        } catch (const Error &e) {
            QCOMPARE(e.message(), message);
        }
        // Nothing cached, nothing left in flight: the next call asks again.
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, email);
    }

    void failedSummaryReachesEveryWaiterAndIsRetried()
    {
        const QString email = env.confirmedAccount();
        signInAs(email);
        // One 500 answers the shared request. Both waiters get its error, and the third call
        // fetches again and succeeds.
        env.backend.server().testControl().setFault(kSudEndpoint, {.status = 500, .body = R"({"code":"XX000","message":"boom"})", .times = 1});
        auto a = SupabaseService::getSharedSudData();
        auto b = SupabaseService::getSharedSudData();
        QVERIFY_THROWS_EXCEPTION(Error, wait(std::move(a)));
        QVERIFY_THROWS_EXCEPTION(Error, wait(std::move(b)));
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, email);
    }

    void signOutEmptiesTheSummaryForTheNextAccount()
    {
        const QString first = env.confirmedAccount();
        const QString second = env.confirmedAccount();
        signInAs(first);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, first);
        wait(service().signOut());
        signInAs(second);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, second);
    }

    void sessionEndingElsewhereEmptiesTheSummary()
    {
        // The session ends without signOut(): every session of the account is
        // ended from another device, and the next refresh is refused.
        const QString email = env.confirmedAccount();
        signInAs(email);
        markNextSud(R"({"user_data":{"email":"cached-before"}})");
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, QStringLiteral("cached-before"));
        // A second session signed in straight against the backend. Its global logout ends every
        // session of the account, the service's included.
        const auto other = env.backend.signIn(s(email), s(kPassword));
        QCOMPARE(env.backend.http().request("POST", "/auth/v1/logout?scope=global", {}, env.backend.headers(other["access_token"])).status, 204);
        // The refused refresh drops the user and the timer without any signOut call.
        QVERIFY_THROWS_EXCEPTION(backend::AuthError, wait(service().client().auth().refreshSession()));
        QVERIFY(!service().currentUser());
        QVERIFY(!service().pendingRefreshDelay());

        signInAs(email);
        // The marker cached before the session ended is gone.
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, email);
    }

    void sessionEndingElsewhereEmptiesTheHistory()
    {
        const QString email = env.confirmedAccount();
        signInAs(email);
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/tud",
                                                    {.status = 200, .body = R"({"usage":{"marker":"cached-before"},"transactions":[]})", .times = 1});
        // Only the first tud call is answered by the fault, so a second "cached-before" can only
        // come from the cache.
        QCOMPARE(wait(TransferService::getSharedTudUsageData())->value("marker").toString(), QStringLiteral("cached-before"));
        // Cached: the second call does not reach the backend.
        QCOMPARE(wait(TransferService::getSharedTudUsageData())->value("marker").toString(), QStringLiteral("cached-before"));

        const auto other = env.backend.signIn(s(email), s(kPassword));
        QCOMPARE(env.backend.http().request("POST", "/auth/v1/logout?scope=global", {}, env.backend.headers(other["access_token"])).status, 204);
        QVERIFY_THROWS_EXCEPTION(backend::AuthError, wait(service().client().auth().refreshSession()));
        QVERIFY(!service().currentUser());

        signInAs(email);
        const auto usage = wait(TransferService::getSharedTudUsageData());
        // The history may be absent or fresh, but never the marker from the ended session.
        QVERIFY(!usage || !usage->contains(QStringLiteral("marker")));
    }

    // Every cache of the account is emptied when its session ends: the
    // account summary, the device list, this computer's registration check,
    // the transfer history and the in-app notice feed. Each holds a marker
    // the server never sends; after the sign-out the same account signs in
    // again (a cache that outlived the session would answer it, fresh and
    // of the same user) and no read answers the marker.
    void endedSessionEmptiesEveryAccountCache_data()
    {
        QTest::addColumn<QString>("cache");
        for (const char *name : {"summary", "device list", "registration check", "history", "notice feed"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void endedSessionEmptiesEveryAccountCache()
    {
        QFETCH(QString, cache);
        auto &control = env.backend.server().testControl();
        const QString email = env.confirmedAccount();
        signInAs(email);
        // Static, so the capture-less lambdas below can use it.
        static const QString marker = QStringLiteral("cached-before");
        // Each row sets a reader that reports whether its cache still holds the marker.
        std::function<bool()> holdsMarker;
        if (cache == QLatin1String("summary")) {
            markNextSud(R"({"user_data":{"email":"cached-before"}})");
            holdsMarker = [] {
                const auto summary = wait(SupabaseService::getSharedSudData());
                return summary && summary->email == marker;
            };
        } else if (cache == QLatin1String("device list")) {
            control.setFault("POST /rest/v1/rpc/dud",
                             {.status = 200, .body = R"({"devices":[{"id":"cached-before","device_id":"elsewhere","name":"Old","platform":"linux"}]})", .times = 1});
            holdsMarker = [] {
                const DeviceList list = wait(DeviceService::getSharedDevicesData());
                return std::any_of(list.begin(), list.end(), [](const DeviceRecord &d) { return d.id == marker; });
            };
        } else if (cache == QLatin1String("registration check")) {
            // The faked device list names this computer's own id, so the check returns true only
            // from the faked answer.
            const QString hardware = DeviceService::instance().getDeviceId();
            const QString body = QStringLiteral(R"({"devices":[{"id":"r1","device_id":"%1","name":"This","platform":"linux"}]})").arg(hardware);
            control.setFault("POST /rest/v1/rpc/dud", {.status = 200, .body = s(body), .times = 1});
            holdsMarker = [] { return wait(DeviceService::instance().isCurrentDeviceRegistered()); };
        } else if (cache == QLatin1String("history")) {
            control.setFault("POST /rest/v1/rpc/tud", {.status = 200, .body = R"({"usage":{"marker":"cached-before"},"transactions":[]})", .times = 1});
            holdsMarker = [] {
                const auto usage = wait(TransferService::getSharedTudUsageData());
                return usage && usage->value(QStringLiteral("marker")).toString() == marker;
            };
        } else {
            // What a header read for this account and keeps for the run.
            NotificationFeedCache &feed = InAppNotificationService::instance().cache;
            feed.cachedUserId = service().currentUser()->id();
            feed.cachedList = QList<InAppNotificationRecord>{InAppNotificationRecord{.id = marker}};
            feed.cachedUnreadCount = 1;
            feed.loaded = true;
            holdsMarker = [] {
                const NotificationFeedCache &now = InAppNotificationService::instance().cache;
                // Any loaded flag, count or entry left over counts as holding the marker.
                return now.loaded || now.cachedUnreadCount != 0 || (now.cachedList && !now.cachedList->isEmpty());
            };
        }
        QVERIFY(holdsMarker());
        // The single-use fault is spent by now, so a true second read can only come from the
        // cache.
        QVERIFY(holdsMarker());   // kept: the second read is answered from the cache
        wait(service().signOut());
        // Clears any fault still armed, so the reads after sign-in reach the real backend.
        control.clearAll();
        // The same account signs in again, so a stale cache would still look like a valid answer
        // for this user.
        signInAs(email);
        QVERIFY(!holdsMarker());
    }

    void signInAsAnotherAccountEmptiesTheCaches()
    {
        // No sign-out between the two sign-ins: the second account's sign-in
        // event alone must keep the first one's answers away from it.
        const QString first = env.confirmedAccount();
        const QString second = env.confirmedAccount();
        signInAs(first);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, first);
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/tud",
                                                    {.status = 200, .body = R"({"usage":{"marker":"first"},"transactions":[]})", .times = 1});
        QCOMPARE(wait(TransferService::getSharedTudUsageData())->value("marker").toString(), QStringLiteral("first"));

        // Signing in as another account, without signing out first, must alone empty the first
        // account's caches.
        signInAs(second);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, second);
        const auto usage = wait(TransferService::getSharedTudUsageData());
        QVERIFY(!usage || !usage->contains(QStringLiteral("marker")));

        // The same account signing in again keeps its own cache.
        markNextSud(R"({"user_data":{"email":"not-asked"}})");
        signInAs(second);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, second);
        env.backend.server().testControl().clearAll();
    }

    void answerArrivingAfterSignOutIsNotKept()
    {
        const QString first = env.confirmedAccount();
        const QString second = env.confirmedAccount();
        signInAs(first);
        // The one sud request is held back 300 ms, long enough for the sign-out and the second
        // sign-in to happen while it waits.
        env.backend.server().testControl().setFault(kSudEndpoint, {.delayMillis = 300, .times = 1});
        auto pending = SupabaseService::getSharedSudData();
        wait(service().signOut());
        signInAs(second);
        // The late request carries the signed-out session's token, which the server
        // may already refuse; an answer that does come reaches only the one who asked ...
        try {
            // The late answer may fail or may name the first account; either is accepted.
            const auto late = wait(std::move(pending));
            if (late)
                QCOMPARE(late->email, first);
        } catch (const std::exception &) {
        }
        // ... but the next account does not get it from the cache.
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, second);
    }

    void signOutAllDevicesEndsEverySession()
    {
        const QString email = env.confirmedAccount();
        // This session is opened on the server before the service signs in, as if from another
        // device.
        const auto other = env.backend.signIn(s(email), s(kPassword));
        signInAs(email);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, email);
        QVERIFY(wait(service().signOutAllDevices()));
        QVERIFY(!service().currentUser());
        // The other device's refresh token no longer works.
        const auto refused = env.backend.http().postJson("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", other["refresh_token"]}}, env.backend.headers());
        QCOMPARE(refused.status, 400);
        // Signed out, the summary call returns nothing.
        QCOMPARE(wait(SupabaseService::getSharedSudData()), std::nullopt);
    }

    void signOutFailureReachesTheCaller()
    {
        signInAs(env.confirmedAccount());
        // A failed logout makes signOut throw the AuthError.
        env.backend.server().testControl().setFault("POST /auth/v1/logout", {.status = 500, .times = 1});
        QVERIFY_THROWS_EXCEPTION(backend::AuthError, wait(service().signOut()));
        // signOutAllDevices answers false instead of throwing.
        signInAs(env.confirmedAccount());
        env.backend.server().testControl().setFault("POST /auth/v1/logout", {.status = 500, .times = 1});
        // The same failure makes signOutAllDevices return false instead of throwing.
        QCOMPARE(wait(service().signOutAllDevices()), false);
    }

    // ---------------------------------------------------------- session ended by the server

    // How the server ends the program's session from another computer.
    void endFromElsewhere(Ending ending, const QString &email)
    {
        // Opens another session of the account on the server. Its access token authorizes the
        // steps that end the service's session.
        const auto other = env.backend.signIn(s(email), s(kPassword));
        const std::string token = other["access_token"];
        auto post = [&](const std::string &path, const nlohmann::json &body) {
            return env.backend.http().postJson("/auth/v1" + path, body, env.backend.headers(token));
        };
        switch (ending) {
        case Ending::signedOutEverywhere:
        // Both cases end every session with a global logout; they differ only in which call the
        // test makes next.
        case Ending::refreshRefused:
            QCOMPARE(env.backend.http().request("POST", "/auth/v1/logout?scope=global", {}, env.backend.headers(token)).status, 204);
            break;
        case Ending::secondFactorElsewhere: {
            // Another computer turns the authenticator on: its verified
            // sign-in ends the account's sessions below the second factor.
            const auto enrolled = post("/factors", {{"factor_type", "totp"}, {"friendly_name", "Phone"}});
            QCOMPARE(enrolled.status, 200);
            const std::string id = enrolled.json()["id"];
            const auto challenge = post("/factors/" + id + "/challenge", nlohmann::json::object());
            const auto code = server::totpCode(enrolled.json()["totp"]["secret"], env.backend.server().now());
            QCOMPARE(post("/factors/" + id + "/verify", {{"challenge_id", challenge.json()["id"]}, {"code", *code}}).status, 200);
            break;
        }
        }
    }

    void sessionEndedByTheServer_data()
    {
        QTest::addColumn<Ending>("ending");
        // Each call type reports the ended session with its own error type: PostgrestError,
        // FunctionsHttpError or AuthError.
        QTest::addColumn<QString>("call");   // what the program asks next: "rpc", "function", "refresh"
        QTest::newRow("signed out everywhere, RPC") << Ending::signedOutEverywhere << "rpc";
        QTest::newRow("signed out everywhere, function") << Ending::signedOutEverywhere << "function";
        QTest::newRow("second factor elsewhere, RPC") << Ending::secondFactorElsewhere << "rpc";
        QTest::newRow("second factor elsewhere, function") << Ending::secondFactorElsewhere << "function";
        QTest::newRow("refresh refused") << Ending::refreshRefused << "refresh";
    }

    // A 401 for a session that is gone, or a refused refresh, ends the local
    // session, empties the caches and says so once (sessionEnded).
    void sessionEndedByTheServer()
    {
        QFETCH(Ending, ending);
        QFETCH(QString, call);
        const QString email = env.confirmedAccount();
        signInAs(email);
        markNextSud(R"({"user_data":{"email":"cached-before"}})");
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, QStringLiteral("cached-before"));
        QSignalSpy ended(&service(), &SupabaseService::sessionEnded);

        endFromElsewhere(ending, email);
        // Until the program asks, it does not know.
        QVERIFY(service().currentUser());
        if (call == QLatin1String("rpc")) {
            QVERIFY_THROWS_EXCEPTION(backend::PostgrestError, wait(service().client().rpc(QStringLiteral("dud")).execute()));
        } else if (call == QLatin1String("function")) {
            QVERIFY_THROWS_EXCEPTION(backend::FunctionsHttpError,
                                     wait(service().client().functions().invoke(QStringLiteral("download-url"), QJsonObject{{QStringLiteral("key"), QStringLiteral("uploads/x")}})));
        } else {
            QVERIFY_THROWS_EXCEPTION(backend::AuthError, wait(service().client().auth().refreshSession()));
        }
        QVERIFY(!service().currentUser());
        QVERIFY(!service().pendingRefreshDelay());
        // A single sessionEnded, even though the user, the timer and the caches all went at once.
        QCOMPARE(ended.count(), 1);
        QCOMPARE(wait(SupabaseService::getSharedSudData()), std::nullopt);

        // Signing in again works, and the cache holds nothing of before.
        signInAs(email);
        QCOMPARE(wait(SupabaseService::getSharedSudData())->email, email);
        // Signing in again does not emit sessionEnded a second time.
        QCOMPARE(ended.count(), 1);
    }

    // A refusal that is not about the session (a row rule, a wrong password
    // of a function) keeps the sign-in.
    void refusalOfALiveSessionKeepsIt()
    {
        signInAs(env.confirmedAccount());
        QSignalSpy ended(&service(), &SupabaseService::sessionEnded);
        // A single 401 carrying a permission error, not a missing session. The call fails, but the
        // user stays signed in and no signal is sent.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", {.status = 401, .body = R"({"code":"42501","message":"permission denied"})", .times = 1});
        QVERIFY_THROWS_EXCEPTION(backend::PostgrestError, wait(service().client().rpc(QStringLiteral("dud")).execute()));
        QVERIFY(service().currentUser());
        QCOMPARE(ended.count(), 0);
    }

    // The user's own sign-out is no surprise: nothing says the session ended.
    void ownSignOutIsNoSessionEnd()
    {
        // The spy is set up before both sign-outs; neither the plain nor the all-devices sign-out
        // emits sessionEnded.
        QSignalSpy ended(&service(), &SupabaseService::sessionEnded);
        signInAs(env.confirmedAccount());
        wait(service().signOut());
        signInAs(env.confirmedAccount());
        QVERIFY(wait(service().signOutAllDevices()));
        QCOMPARE(ended.count(), 0);
    }

    // ---------------------------------------------------------- Apple

    void appleNonces()
    {
        // 22 base64url characters plus "==" is the encoding of 16 bytes. All 50 draws must be
        // distinct.
        const QRegularExpression base64url(QStringLiteral("^[A-Za-z0-9_-]{22}==$"));
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString raw = SupabaseService::generateRawNonce();
            QVERIFY2(base64url.match(raw).hasMatch(), qPrintable(raw));
            seen.insert(raw);
        }
        QCOMPARE(seen.size(), 50);
        // The expected value is the standard SHA-256 digest of "abc", written in lowercase hex.
        QCOMPARE(SupabaseService::hashNonce(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    void appleSignInExchangesTheProvidersToken()
    {
        const std::string email = env.backend.uniqueEmail("apple");
        QString hashed;
        // Signed with the key the backend trusts. The hashed nonce the service passes in is caught
        // through seenNonce.
        auto provider = std::make_unique<FakeAppleProvider>(env.backend, std::string(reinterpret_cast<char *>(m_appleSecret), sizeof m_appleSecret), email);
        provider->seenNonce = &hashed;
        signin::AppleIdCredentialProvider::install(std::move(provider));
        wait(service().signInWithOAuthProvider(QStringLiteral("apple")));
        QVERIFY(service().currentUser());
        QCOMPARE(service().currentUser()->email(), q(email));
        // 64 lowercase hex characters show the provider got the hash, not the raw nonce.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(hashed).hasMatch());
        QVERIFY(service().pendingRefreshDelay());
    }

    void appleWithoutTokenOrService()
    {
        // withToken false returns a credential with no identity token, which the service rejects
        // before contacting the backend.
        signin::AppleIdCredentialProvider::install(std::make_unique<FakeAppleProvider>(
            env.backend, std::string(reinterpret_cast<char *>(m_appleSecret), sizeof m_appleSecret), env.backend.uniqueEmail("apple"), false));
        try {
            wait(service().signInWithOAuthProvider(QStringLiteral("apple")));
            QFAIL("signed in without a token");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Could not find ID Token from generated credential."));
        }
        // This system has no Sign in with Apple of its own.
        signin::AppleIdCredentialProvider::install(nullptr);
        try {
            wait(service().signInWithOAuthProvider(QStringLiteral("apple")));
            QFAIL("signed in without the service");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Sign in with Apple is not available on this system"));
        }
        QVERIFY(!service().currentUser());
    }

    void appleTokenForAnotherKeyIsRefused()
    {
        // A key pair the backend was never given, so the token's signature cannot be verified and
        // the backend refuses it.
        unsigned char otherPublic[crypto_sign_PUBLICKEYBYTES], otherSecret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(otherPublic, otherSecret);
        signin::AppleIdCredentialProvider::install(std::make_unique<FakeAppleProvider>(
            env.backend, std::string(reinterpret_cast<char *>(otherSecret), sizeof otherSecret), env.backend.uniqueEmail("apple")));
        QVERIFY_THROWS_EXCEPTION(backend::AuthError, wait(service().signInWithOAuthProvider(QStringLiteral("apple"))));
        QVERIFY(!service().currentUser());
    }
};

QTEST_MAIN(TestSupabaseService)
#include "tst_supabase_service.moc"
