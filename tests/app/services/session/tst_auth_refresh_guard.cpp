// AuthRefreshGuard against the local backend: 45 s between unforced
// refreshes, 30 s of rest after a failure, forced calls that skip both, one
// refresh at a time with joiners waiting at most 15 s. Time is a manual
// clock; a refresh that happened shows as a rotated refresh token.

#include "session_test_support.h"

#include "app/services/auth_refresh_guard.h"

using namespace velmora;
using namespace velmora::app;
using namespace session_test;

class TestAuthRefreshGuard : public QObject {
    Q_OBJECT

    Environment env;

    SupabaseService &service() { return SupabaseService::instance(); }
    backend::SupabaseClient &client() { return service().client(); }
    QString refreshToken() { return client().auth().currentSession() ? client().auth().currentSession()->refreshToken : QString(); }

    backend::AuthResponse guard(bool force = false) { return wait(AuthRefreshGuard::refreshIfAllowed(client(), force)); }

    // Leaves every spacing and block of earlier cases behind.
    void restLong() { env.clock.advance(10 * 60 * 1000); }

    void failNextRefresh(int times = 1)
    {
        env.backend.server().testControl().setFault("POST /auth/v1/token", {.status = 500, .times = times});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        env.start();
        AuthRefreshGuard::setClock(&env.clock);
        service().configure(env.options(env.newStoreFile()));
        wait(service().initialize());
        wait(service().signInWithEmail(env.confirmedAccount(), kPassword));
        QVERIFY(service().currentUser());
    }

    void init()
    {
        env.backend.server().testControl().clearAll();
        restLong();
    }

    void unforcedCallsAreSpaced45Seconds()
    {
        const QString start = refreshToken();
        const auto first = guard();
        QVERIFY(first.session);
        QVERIFY(first.user);
        QVERIFY(first.session->refreshToken != start);
        QCOMPARE(first.session->refreshToken, refreshToken());

        env.clock.advance(10 * 1000);
        const auto second = guard();
        QVERIFY(second.session);
        QCOMPARE(second.session->refreshToken, first.session->refreshToken);   // no request
        env.clock.advance(34 * 1000);
        QCOMPARE(guard().session->refreshToken, first.session->refreshToken);  // 44 s: still none

        env.clock.advance(2 * 1000);
        const auto third = guard();   // 46 s after the attempt
        QVERIFY(third.session->refreshToken != first.session->refreshToken);
    }

    void failureBlocksUnforcedCallsFor30Seconds()
    {
        const QString before = refreshToken();
        failNextRefresh();
        const auto failed = guard();
        // Not an error: the session still held.
        QVERIFY(failed.session);
        QCOMPARE(failed.session->refreshToken, before);

        env.clock.advance(20 * 1000);
        QCOMPARE(guard().session->refreshToken, before);   // blocked, no request
        env.clock.advance(11 * 1000);
        QCOMPARE(guard().session->refreshToken, before);   // 31 s: unblocked, but 45 s spacing
        env.clock.advance(15 * 1000);
        QVERIFY(guard().session->refreshToken != before);  // 46 s after the attempt
    }

    void forcedCallSkipsBlockAndSpacing()
    {
        const QString before = refreshToken();
        failNextRefresh();
        guard();
        env.clock.advance(5 * 1000);
        const auto forced = guard(true);
        QVERIFY(forced.session->refreshToken != before);
        // And at once again: forced calls are not spaced either.
        QVERIFY(guard(true).session->refreshToken != forced.session->refreshToken);
    }

    void concurrentCallersShareOneRefresh()
    {
        const QString before = refreshToken();
        env.backend.server().testControl().setFault("POST /auth/v1/token", {.delayMillis = 400, .times = 1});
        auto first = AuthRefreshGuard::refreshIfAllowed(client());
        auto joined = AuthRefreshGuard::refreshIfAllowed(client(), true);   // forced still joins
        const auto a = wait(std::move(first));
        const auto b = wait(std::move(joined));
        QVERIFY(a.session && b.session);
        QVERIFY(a.session->refreshToken != before);
        QCOMPARE(b.session->refreshToken, a.session->refreshToken);
        QCOMPARE(refreshToken(), a.session->refreshToken);
    }

    void joinerGivesUpAfter15Seconds()
    {
        const QString before = refreshToken();
        env.backend.server().testControl().setFault("POST /auth/v1/token", {.delayMillis = 3000, .times = 1});
        auto hanging = AuthRefreshGuard::refreshIfAllowed(client(), true);
        auto joiner = AuthRefreshGuard::refreshIfAllowed(client(), true);
        env.clock.advance(14 * 1000);
        QCoreApplication::processEvents();
        env.clock.advance(1000);
        // The joiner answers the session of that moment; the refresh goes on.
        const auto gaveUp = wait(std::move(joiner));
        QVERIFY(gaveUp.session);
        QCOMPARE(gaveUp.session->refreshToken, before);
        const auto done = wait(std::move(hanging));
        QVERIFY(done.session->refreshToken != before);
        QCOMPARE(refreshToken(), done.session->refreshToken);
    }

    void signedOutAnswersNoSessionAndBlocks()
    {
        wait(service().signOut());
        const auto answer = guard();
        QVERIFY(!answer.session);
        QVERIFY(!answer.user);

        wait(service().signInWithEmail(env.confirmedAccount(), kPassword));
        const QString fresh = refreshToken();
        env.clock.advance(20 * 1000);
        QCOMPARE(guard().session->refreshToken, fresh);     // blocked by the failure
        env.clock.advance(26 * 1000);
        QVERIFY(guard().session->refreshToken != fresh);    // 46 s later
    }
};

QTEST_MAIN(TestAuthRefreshGuard)
#include "tst_auth_refresh_guard.moc"
