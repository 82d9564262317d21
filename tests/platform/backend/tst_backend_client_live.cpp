// The backend client against the local backend, started in-process on a free
// port: auth flows, refresh, persistence, PKCE, REST, RPC, functions and
// storage over real sockets. Time moves through the server's test clock and
// the client's injected clock together; nothing sleeps.

#include "platform/backend/supabase_client.h"
#include "velmora_test/await_task.h"
#include "backend_fixture.h"
#include "storage/storage_service.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <sys/stat.h>

using namespace velmora::backend;
using namespace velmora::server;
namespace bt = velmora::server::testing;

namespace {

// Every account the tests sign up uses this password; only passwordResetLinkComesBackAsRecovery
// changes it, and only for its own account.
const QString kPassword = QStringLiteral("correct-horse-1");

// The server fixture speaks std::string and the client speaks QString, so q and s convert at each
// boundary between them.
QString q(const std::string &s) { return QString::fromStdString(s); }
std::string s(const QString &text) { return text.toStdString(); }

// Runs a coroutine task to its end and returns its value or rethrows its exception, so each step
// of a test finishes before the next starts; the task is taken by rvalue, so a stored task has to
// be moved in.
template <typename T>
T wait(QCoro::Task<T> &&task)
{
    return velmora::test_support::awaitTask(std::move(task));
}

// Records every state of one client's sign-in stream.
struct Recorder {
    // Every AuthState in arrival order; the first is the one delivered on subscribing, with the
    // event initialSession in every test here.
    QList<AuthState> states;
    // Holds the listener registration for the Recorder's lifetime; the listener captures this, so
    // a Recorder must stay where it was built while sub lives.
    velmora::Subscription sub;
    // The first state arrives during listen itself: tests read rec.events() right after
    // construction and already find initialSession.
    explicit Recorder(AuthClient &auth)
        : sub(auth.onAuthStateChange().listen([this](const AuthState &st) { states.append(st); }))
    {
    }
    // Projects the recorded states onto their event kinds, keeping the order, so a whole sequence
    // can be compared with one QCOMPARE.
    QList<AuthChangeEvent> events() const
    {
        QList<AuthChangeEvent> out;
        for (const auto &st : states)
            out.append(st.event);
        return out;
    }
    // Rebuilds the event list on every call; e.g. after one refresh, count(tokenRefreshed) is 1
    // whatever other events came before.
    int count(AuthChangeEvent e) const { return events().count(e); }
};

// Gives the permission bits of a file, e.g. 0600 for owner read and write only, or -1 when stat
// fails, so a missing file never matches an expected mode.
int fileMode(const QString &path)
{
    struct stat st{};
    // Masking with 0777 drops the file-type and set-id bits, leaving only the nine rwx bits the
    // tests compare.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

} // namespace

// One backend serves every test of the class, so each test makes its own accounts with
// uniqueEmail, and clock moves add up across tests instead of being undone.
class TestBackendClientLive : public QObject {
    Q_OBJECT

    bt::BackendFixture m_backend;
    // Holds the secret-store files and the upload and download files; everything goes when the
    // test object is destroyed.
    QTemporaryDir m_tmp;
    // How far the server clock has been moved, in milliseconds; every client's clock adds it, so
    // server and clients agree on the time.
    qint64 m_clockOffsetMs = 0;
    // Numbers the store directories, so each new store file is distinct: the first is
    // store-1/secrets.ini, the next store-2/secrets.ini.
    int m_clients = 0;

    // Moves the server's and the clients' clocks together.
    void advance(int seconds)
    {
        // The server clock moves first; a client that reads its clock afterwards sees the same
        // shift through m_clockOffsetMs.
        m_backend.advanceClock(std::chrono::seconds(seconds));
        // Kept in milliseconds because the client clock answers epoch milliseconds; e.g.
        // advance(60) adds 60000.
        m_clockOffsetMs += qint64(seconds) * 1000;
    }

    // The pre-increment makes every call answer a new path, even within one test.
    QString newStoreFile() { return m_tmp.filePath(QStringLiteral("store-%1/secrets.ini").arg(++m_clients)); }

    // With no store file a client gets a fresh one and starts signed out; passing an existing file
    // makes it restore what that file holds.
    std::unique_ptr<SupabaseClient> makeClient(const QString &storeFile = {})
    {
        SupabaseClientOptions options;
        // The store is shared through a shared_ptr, so the client owns it jointly and no other
        // test's client writes the same file.
        options.secretStore = std::make_shared<FileSecretStore>(storeFile.isEmpty() ? newStoreFile() : storeFile);
        options.auth.autoRefreshToken = false;   // ticks are driven by the tests
        // The lambda reads m_clockOffsetMs on each call, not once, so advance() after a client is
        // built still moves that client's time.
        options.auth.clock = [this] { return QDateTime::currentMSecsSinceEpoch() + m_clockOffsetMs; };
        auto client = std::make_unique<SupabaseClient>(QUrl(q(m_backend.url())), q(m_backend.anonKey()), options);
        // Awaiting initialize means any stored session is restored, and its initialSession state
        // published, before the client is handed to a test.
        wait(client->initialize());
        return client;
    }

    // A signed-in client of a fresh account.
    std::unique_ptr<SupabaseClient> signedInClient(QString *email = nullptr, const QString &storeFile = {})
    {
        // The prefix only groups the addresses; uniqueEmail gives a new address on each call, so
        // repeated runs of this helper never collide.
        const QString address = q(m_backend.uniqueEmail("c2"));
        // The account is made through the fixture, not this client, so the client's only auth
        // traffic is the sign-in below.
        m_backend.signUp(s(address), s(kPassword));
        auto client = makeClient(storeFile);
        // Signing in here also writes the session to the client's store file, which storedSession
        // and the restore tests rely on.
        wait(client->auth().signInWithPassword(address, kPassword));
        if (email)
            *email = address;
        return client;
    }

    // Reads through a second FileSecretStore on the same file, so it reports what is on disk, not
    // what the client holds in memory; nullopt when the key is absent.
    std::optional<QJsonObject> storedSession(SupabaseClient &client, const QString &storeFile)
    {
        FileSecretStore store(storeFile);
        const auto text = wait(store.read(client.auth().storageKey()));
        if (!text)
            return std::nullopt;
        // Text that is not a JSON object comes back as an empty object, so the callers' value()
        // lookups give empty strings rather than failing.
        return QJsonDocument::fromJson(text->toUtf8()).object();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // A reuse interval of 10; reusedOldTokenEndsTheFamily calls advance(30) to get past it
        // before presenting an old token.
        m_backend.start([](ServerOptions &o) { o.refreshTokenReuseInterval = 10; });
        Server &server = m_backend.server();
        {
            // The database lock is held while the table is created and registered, so no request
            // sees the table before its rules exist.
            auto lock = server.lockDatabase();
            // UNIQUE (user_id, title) is the conflict target of the upsert in restWritesAndReads,
            // and done is NOT NULL with a default so that an insert which sends null for it fails.
            server.database().exec(R"sql(
                CREATE TABLE c2_notes (
                    id uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
                    user_id uuid NOT NULL,
                    title text NOT NULL,
                    rank integer,
                    done boolean NOT NULL DEFAULT 0,
                    deleted_at timestamptz,
                    UNIQUE (user_id, title)
                );)sql");
            // The same user_id filter fills every rule slot, and user_id is named as the owner
            // column, which the tests see as rows being stamped with the caller's id and hidden
            // from other accounts.
            server.rest().registerTable({"c2_notes",
                                         {"user_id = :uid", "user_id = :uid", "user_id = :uid", "user_id = :uid"},
                                         {"user_id"}});
        }
        // Echoes the caller's user id, or an empty string for an anonymous caller, together with
        // the parameters, so tests can tell the token's id apart from a parameter that claims one.
        server.rest().registerRpc("c2_echo", [](SQLite::Database &, const Caller &c, const nlohmann::json &p) {
            return nlohmann::json{{"uid", c.userId.value_or("")}, {"params", p}};
        });
        // Registered with the argument names a and b; calls are matched on name plus argument
        // names, which is why a call with a and c is answered PGRST202 and not by this function.
        server.rest().registerRpc("c2_sum", [](SQLite::Database &, const Caller &, const nlohmann::json &p) {
            return nlohmann::json(p.at("a").get<int>() + p.at("b").get<int>());
        }, {{"a", "b"}});
        // Answers an array, so the client must hand it back as rows rather than as one object.
        server.rest().registerRpc("c2_list", [](SQLite::Database &, const Caller &, const nlohmann::json &) {
            return nlohmann::json::array({"x", "y"});
        });
        // rpcVoid gives the answer with no body, which the client reports as status 204 with null
        // data.
        server.rest().registerRpc("c2_void", [](SQLite::Database &, const Caller &, const nlohmann::json &) { return rpcVoid(); });
        // Reports the role and user id the function saw and the body it got, so tests can check
        // what the client sent and on whose behalf.
        server.registerFunction("c2-echo", [](Server &, const FunctionRequest &r) {
            FunctionResponse res;
            res.body = {{"role", r.caller.role}, {"uid", r.caller.userId.value_or("")}, {"got", r.body}};
            return res;
        });
        // Always answers 422 with an error body, for checking that a function's own refusal
        // reaches the caller as FunctionsHttpError with the JSON intact.
        server.registerFunction("c2-refuse", [](Server &, const FunctionRequest &) {
            FunctionResponse res;
            res.status = 422;
            res.body = {{"error", "Invalid code"}};
            return res;
        });
        // The true flag makes the bucket public, which the unauthenticated public-URL read in
        // storageUploadReadAndDownload depends on.
        server.storage().createBucket("c2-public", true);
    }

    // ---------------------------------------------------------- auth

    void signUpSignInAndUser()
    {
        // Made with the c2signup prefix but not registered: signing up is the step under test
        // here.
        const QString email = q(m_backend.uniqueEmail("c2signup"));
        auto client = makeClient();
        // Attached before signUp, so the recorded events are exactly the empty initial state
        // followed by the sign-in.
        Recorder rec(client->auth());
        // The session comes back with the sign-up, although the address is still unconfirmed, as a
        // later check shows.
        const auto up = wait(client->auth().signUp(email, kPassword, QJsonObject{{"first_name", "Ada"}}));
        QVERIFY(up.session);
        QCOMPARE(up.user->email(), email);
        QCOMPARE(rec.events(), (QList<AuthChangeEvent>{AuthChangeEvent::initialSession, AuthChangeEvent::signedIn}));
        QVERIFY(!rec.states.first().session);
        QCOMPARE(rec.states.last().session->accessToken, up.session->accessToken);

        // getUser asks the server, not the cache, so the metadata checked next is the server's
        // copy.
        const User user = wait(client->auth().getUser());
        QCOMPARE(user.id(), up.user->id());
        QCOMPARE(user.userMetadata().value(u"first_name").toString(), QStringLiteral("Ada"));
        QVERIFY(!user.emailConfirmedAt());   // address not confirmed yet

        // Metadata updates merge key by key.
        const User updated = wait(client->auth().updateUser({.data = QJsonObject{{"last_name", "Lovelace"}}}));
        QCOMPARE(updated.userMetadata().value(u"first_name").toString(), QStringLiteral("Ada"));
        QCOMPARE(updated.userMetadata().value(u"last_name").toString(), QStringLiteral("Lovelace"));
        QCOMPARE(rec.events().last(), AuthChangeEvent::userUpdated);
        // The cached current user is replaced by the updated one, not only the return value.
        QCOMPARE(client->auth().currentUser()->userMetadata().value(u"last_name").toString(), QStringLiteral("Lovelace"));

        // A second device signs in with the password.
        auto other = makeClient();
        const auto in = wait(other->auth().signInWithPassword(email, kPassword));
        QVERIFY(in.session);
        // Each password sign-in opens a distinct session, so two devices hold different access
        // tokens for one user.
        QVERIFY(in.session->accessToken != up.session->accessToken);
        QCOMPARE(other->auth().currentUser()->id(), up.user->id());
    }

    void wrongPasswordIsATypedApiError()
    {
        // seed only keeps the account's first client alive; the attempt under test comes from a
        // separate, signed-out client.
        QString email;
        auto seed = signedInClient(&email);
        auto client = makeClient();
        Recorder rec(client->auth());
        try {
            wait(client->auth().signInWithPassword(email, QStringLiteral("wrong-password")));
            QFAIL("sign-in with a wrong password succeeded");
        } catch (const AuthApiError &e) {
            QCOMPARE(e.message(), QStringLiteral("Invalid login credentials"));
            QCOMPARE(e.code(), QStringLiteral("invalid_credentials"));
            QCOMPARE(e.status(), std::optional<int>(400));
        }
        // The failed attempt leaves no session behind, and the recorder shows that no event beyond
        // the initial one was published.
        QVERIFY(!client->auth().currentSession());
        QCOMPARE(rec.events(), QList<AuthChangeEvent>{AuthChangeEvent::initialSession});
    }

    void unreachableServerIsRetryable()
    {
        SupabaseClientOptions options;
        // Nothing is persisted, so this client needs no store file.
        options.auth.persistSession = false;
        // Port 1: nothing listens there. The message names the kind of
        // failure, so the sign-in screen can tell network trouble apart.
        SupabaseClient client(QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("k"), options);
        try {
            wait(client.auth().signInWithPassword(QStringLiteral("a@b.cd"), kPassword));
            QFAIL("signed in without a server");
        } catch (const AuthRetryableFetchError &e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("Network request failed: ")), qPrintable(e.message()));
            // No server answered, so there is no HTTP status to report.
            QVERIFY(!e.status());
        }
    }

    void refreshRotatesAndPersistsFirst()
    {
        // The same path is passed to signedInClient and to storedSession, so the on-disk check
        // reads this client's own store.
        const QString storeFile = newStoreFile();
        auto client = signedInClient(nullptr, storeFile);
        Recorder rec(client->auth());
        const Session before = *client->auth().currentSession();
        // An access token carries no nonce: minted within the same second
        // for the same session it is the same text. A minute later it is new.
        advance(60);
        // With the clock one minute on, the new access token cannot coincide with the old one, as
        // the comment above explains.
        const auto res = wait(client->auth().refreshSession());
        QVERIFY(res.session);
        QVERIFY(res.session->refreshToken != before.refreshToken);
        QVERIFY(res.session->accessToken != before.accessToken);
        // Sixty seconds later by the server clock, give or take the second
        // that may tick between the sign-in and the refresh.
        const qint64 moved = res.session->expiresAt - before.expiresAt;
        // expiresAt is in seconds; a refresh one minute later moves the expiry by 60, or by 59 or
        // 61 when a second boundary falls between the two mints.
        QVERIFY2(moved >= 59 && moved <= 61, qPrintable(QString::number(moved)));
        // The session_id claim is unchanged: refreshing rotates the tokens inside one server
        // session and does not start a new one.
        QCOMPARE(decodeJwtPayload(res.session->accessToken)->value(u"session_id"),
                 decodeJwtPayload(before.accessToken)->value(u"session_id"));
        QCOMPARE(res.session->user.id(), before.user.id());
        QCOMPARE(rec.events().last(), AuthChangeEvent::tokenRefreshed);
        // The store already holds the new tokens, and only its owner can read it.
        const auto stored = storedSession(*client, storeFile);
        QVERIFY(stored);
        QCOMPARE(stored->value(u"refresh_token").toString(), res.session->refreshToken);
        // 0600 means only the owner may read or write the file holding the tokens.
        QCOMPARE(fileMode(storeFile), 0600);
    }

    void concurrentRefreshesShareOneRequest()
    {
        auto client = signedInClient();
        Recorder rec(client->auth());
        // Both refresh tasks are created before either is awaited; the single tokenRefreshed event
        // below shows they were served by one request.
        auto a = client->auth().refreshSession();
        auto b = client->auth().refreshSession();
        // The session is far from expiry, yet with a refresh in flight
        // getSession() answers the rotated tokens, not the ones being replaced.
        auto c = client->auth().getSession();
        // Awaiting in a, b, c order is not significant; all three end with the same rotated
        // refresh token.
        const auto ra = wait(std::move(a));
        const auto rb = wait(std::move(b));
        const auto rc = wait(std::move(c));
        QCOMPARE(rec.count(AuthChangeEvent::tokenRefreshed), 1);
        QCOMPARE(ra.session->refreshToken, rb.session->refreshToken);
        QCOMPARE(rc->refreshToken, ra.session->refreshToken);
        // The rotated token still works: no second refresh burnt it.
        QVERIFY(wait(client->auth().refreshSession()).session);
    }

    void reusedOldTokenEndsTheFamily()
    {
        auto client = signedInClient();
        Recorder rec(client->auth());
        // The token from sign-in, kept aside to be presented again after two rotations.
        const QString r0 = client->auth().currentSession()->refreshToken;
        wait(client->auth().refreshSession());   // r1
        wait(client->auth().refreshSession());   // r2
        advance(30);                             // beyond the reuse interval
        // r0 is neither the parent of the active token nor recent: refused,
        // but the current session is not the one it belongs to.
        QVERIFY_THROWS_EXCEPTION(AuthApiError, wait(client->auth().refreshSession(r0)));
        // Presenting the old token from outside does not touch the client's own session; only the
        // server-side revocation ends it, as the next step shows.
        QVERIFY(client->auth().currentSession());
        // The server revoked the family: the current token is refused too,
        // which ends the local session.
        try {
            wait(client->auth().refreshSession());
            QFAIL("refresh of a revoked family succeeded");
        } catch (const AuthApiError &e) {
            // Any 4xx status qualifies; the test does not depend on the exact code the server uses
            // for a revoked family.
            QVERIFY2(e.status().value_or(0) >= 400 && e.status().value_or(0) < 500, qPrintable(e.message()));
        }
        // A 4xx refusal of the client's own token ends the local session, unlike the retryable
        // failures in the next test.
        QVERIFY(!client->auth().currentSession());
        QCOMPARE(rec.events().last(), AuthChangeEvent::signedOut);
        QVERIFY(!rec.states.last().session);
    }

    void retryableRefreshFailureKeepsTheSession_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("drop");
        // The class name the client chooses; the last two rows show that some 4xx answers are
        // still treated as temporary.
        QTest::addColumn<QString>("errorType");
        QTest::newRow("503") << 503 << false << QStringLiteral("AuthRetryableFetchError");
        // A status of 0 marks the row where the connection is dropped and no status exists.
        QTest::newRow("dropped connection") << 0 << true << QStringLiteral("AuthRetryableFetchError");
        // Client errors that say "later", not "never": the token stays good.
        QTest::newRow("429 too many requests") << 429 << false << QStringLiteral("AuthApiError");
        QTest::newRow("408 request timeout") << 408 << false << QStringLiteral("AuthApiError");
    }
    void retryableRefreshFailureKeepsTheSession()
    {
        QFETCH(int, status);
        QFETCH(bool, drop);
        QFETCH(QString, errorType);
        const QString storeFile = newStoreFile();
        auto client = signedInClient(nullptr, storeFile);
        Recorder rec(client->auth());
        const Session before = *client->auth().currentSession();
        // The fault replaces the token endpoint's answer with this status and body, or cuts the
        // connection when dropConnection is set.
        EndpointFault fault;
        fault.status = status;
        fault.body = R"({"message":"try later"})";
        fault.dropConnection = drop;
        // Until cleared: libcurl sends a request again by itself once when a
        // reused connection closes before any answer.
        fault.times = -1;
        // Faults are keyed by method and path; this one hits every refresh until cleared.
        m_backend.server().testControl().setFault("POST /auth/v1/token", fault);
        try {
            wait(client->auth().refreshSession());
            QFAIL("the refresh went through a failing endpoint");
        } catch (const AuthError &e) {
            // typeName distinguishes the subclass at run time, since the catch takes the common
            // AuthError base.
            QCOMPARE(e.typeName(), errorType);
            // Only rows with a real status check it; the dropped connection carries none.
            if (status)
                QCOMPARE(e.status().value_or(0), status);
        }
        // Cleared before the final refresh, which must reach the real endpoint to show the kept
        // token still works.
        m_backend.server().testControl().clearFault("POST /auth/v1/token");
        // The whole Session compares equal: neither tokens nor expiry changed after the failure.
        QCOMPARE(*client->auth().currentSession(), before);
        // The store on disk still holds the old refresh token too, so a restart would not lose the
        // session.
        QCOMPARE(storedSession(*client, storeFile)->value(u"refresh_token").toString(), before.refreshToken);
        QCOMPARE(rec.count(AuthChangeEvent::signedOut), 0);
        // The next try goes through with the same token.
        QVERIFY(wait(client->auth().refreshSession()).session);
    }

    void automaticRefreshFollowsTheClock()
    {
        auto client = signedInClient();
        Recorder rec(client->auth());
        const QString first = client->auth().currentSession()->accessToken;
        // Automatic refresh is off, so the test calls the tick by hand at chosen clock positions.
        wait(client->auth().autoRefreshTick());
        QCOMPARE(client->auth().currentSession()->accessToken, first);   // an hour left: nothing
        // The token lives 3600 s; after 3500 s, 100 s remain, which is still more than the 90 s
        // margin.
        advance(3600 - 100);
        wait(client->auth().autoRefreshTick());
        QCOMPARE(client->auth().currentSession()->accessToken, first);   // 100 s left: still outside 90 s
        // 20 s more leaves 80 s, inside the 90 s margin, so this tick refreshes.
        advance(20);
        wait(client->auth().autoRefreshTick());
        QVERIFY(client->auth().currentSession()->accessToken != first);
        QCOMPARE(rec.count(AuthChangeEvent::tokenRefreshed), 1);
    }

    void sessionIsRestoredFromTheStore()
    {
        const QString storeFile = newStoreFile();
        QString email;
        auto first = signedInClient(&email, storeFile);
        const Session session = *first->auth().currentSession();
        // Destroying the first client leaves the store file as the only carrier of the session.
        first.reset();

        // Built on the same store file, so initialize restores the saved session before any test
        // step runs.
        auto second = makeClient(storeFile);
        Recorder rec(second->auth());
        // A restored session is published as initialSession carrying that session, with no
        // signedIn event.
        QCOMPARE(rec.events(), QList<AuthChangeEvent>{AuthChangeEvent::initialSession});
        QVERIFY(rec.states.first().session);
        QCOMPARE(rec.states.first().session->accessToken, session.accessToken);
        QCOMPARE(second->auth().currentUser()->email(), email);
        // The restored session works against the server.
        QCOMPARE(wait(second->auth().getUser()).email(), email);
    }

    void expiredStoredSessionIsRecoveredInTheBackground()
    {
        const QString storeFile = newStoreFile();
        auto first = signedInClient(nullptr, storeFile);
        const QString oldAccess = first->auth().currentSession()->accessToken;
        first.reset();
        // 4000 s passes the 3600 s lifetime, so the saved access token is expired when the second
        // client starts.
        advance(4000);   // the stored access token has expired

        auto second = makeClient(storeFile);
        Recorder rec(second->auth());
        // The session is published straight from the store, expired or not; the refresh follows
        // later.
        QVERIFY(rec.states.first().session);   // restored at once, before any request
        // QTRY_COMPARE keeps the event loop running until the background refresh lands or the
        // timeout passes.
        QTRY_COMPARE(rec.count(AuthChangeEvent::tokenRefreshed), 1);
        QVERIFY(second->auth().currentSession()->accessToken != oldAccess);
        // nowMs uses the injected clock, so this check runs in the shifted time both sides share;
        // the new token has more than 90 s left.
        QVERIFY(!second->auth().currentSession()->expiresWithin(second->auth().nowMs() / 1000, 90));
    }

    void unusableStoredValueIsDiscarded()
    {
        const QString storeFile = newStoreFile();
        FileSecretStore store(storeFile);
        const QString key = QStringLiteral("sb-127-auth-token");   // first label of 127.0.0.1
        // Written under the key the client reads, but without expires_at, which makes the value
        // unusable for the client.
        wait(store.write(key, QStringLiteral(R"({"access_token":"a","refresh_token":"r"})")));   // no expires_at
        auto client = makeClient(storeFile);
        // Confirms the key derivation the test assumed before writing.
        QCOMPARE(client->auth().storageKey(), key);
        QVERIFY(!client->auth().currentSession());
        // The client removed the unusable value from the store rather than leaving it for the next
        // start.
        QVERIFY(!wait(store.read(key)));
    }

    void signOutLocalAndGlobal()
    {
        const QString storeFile = newStoreFile();
        QString email;
        auto client = signedInClient(&email, storeFile);
        // A second device on the same account, to show which sign-outs reach it.
        auto other = makeClient();
        wait(other->auth().signInWithPassword(email, kPassword));
        // Attached after the sign-ins, so its last event is the one caused by signing out.
        Recorder rec(client->auth());

        wait(client->auth().signOut(SignOutScope::local));
        QVERIFY(!client->auth().currentSession());
        QCOMPARE(rec.events().last(), AuthChangeEvent::signedOut);
        // A local sign-out also clears the persisted session.
        QVERIFY(!storedSession(*client, storeFile));
        // The other device's session lives on.
        QVERIFY(wait(other->auth().refreshSession()).session);

        // Everywhere: a third device signs out all sessions of the account.
        auto third = makeClient();
        wait(third->auth().signInWithPassword(email, kPassword));
        // A global sign-out ends every session of the account on the server, including other's,
        // though other is not told until it next talks to the server.
        wait(third->auth().signOut(SignOutScope::global));
        // Attached before other's refresh, so the recorder sees the signedOut that the refused
        // refresh causes.
        Recorder otherRec(other->auth());
        QVERIFY_THROWS_EXCEPTION(AuthApiError, wait(other->auth().refreshSession()));
        QVERIFY(!other->auth().currentSession());
        QCOMPARE(otherRec.events().last(), AuthChangeEvent::signedOut);

        // Signing out a session the server already ended still succeeds locally.
        QVERIFY(!client->auth().currentSession());
        // The default scope still completes on a client already signed out.
        wait(client->auth().signOut());
    }

    void browserSignInWithPkce()
    {
        auto client = makeClient();
        Recorder rec(client->auth());
        // The redirect address is never contacted; the test reads the callback URL from the
        // redirect's Location header instead.
        const QUrl authorize = wait(client->auth().getOAuthSignInUrl(QStringLiteral("google"),
                                                                      QStringLiteral("http://127.0.0.1:9/auth-callback")));
        const QUrlQuery params(authorize);
        // The challenge method is compared in lower case, exactly as the client puts it in the
        // URL.
        QCOMPARE(params.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("s256"));
        // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest.
        QCOMPARE(params.queryItemValue(QStringLiteral("code_challenge")).size(), 43);

        // The local identity provider's page, then its form.
        const auto http = m_backend.http();
        // Scheme and authority are stripped because the fixture's HTTP helper takes a path with
        // its query.
        const auto page = http.get(s(authorize.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)));
        QCOMPARE(page.status, 200);
        // The state value is scraped from the page's hidden form field and sent back in the form
        // post.
        const auto state = QRegularExpression(QStringLiteral("name=\"state\" value=\"([^\"]+)\"")).match(q(page.body)).captured(1);
        QVERIFY(!state.isEmpty());
        const QString email = q(m_backend.uniqueEmail("c2pkce"));
        // The address is percent-encoded so characters such as + survive the url-encoded form.
        const auto redirect = http.request("POST", "/auth/v1/callback",
                                           s(QStringLiteral("state=%1&email=%2&action=allow").arg(state, QString::fromLatin1(QUrl::toPercentEncoding(email)))),
                                           {{"Content-Type", "application/x-www-form-urlencoded"}});
        // Any 3xx will do; only the Location header matters.
        QCOMPARE(redirect.status / 100, 3);
        const QUrl callback(q(redirect.header("location")));
        QVERIFY2(QUrlQuery(callback).hasQueryItem(QStringLiteral("code")), qPrintable(callback.toString()));

        // The code in the callback is exchanged using the verifier the client kept from
        // getOAuthSignInUrl.
        const auto res = wait(client->auth().getSessionFromUrl(callback));
        QVERIFY(res.session);
        QCOMPARE(res.user->email(), email);
        QCOMPARE(rec.events().last(), AuthChangeEvent::signedIn);
        // The verifier was used once and is gone: the same code cannot be exchanged again.
        QVERIFY_THROWS_EXCEPTION(AuthError, wait(client->auth().exchangeCodeForSession(QUrlQuery(callback).queryItemValue(QStringLiteral("code")))));
    }

    void browserSignInCancelled()
    {
        auto client = makeClient();
        const QUrl authorize = wait(client->auth().getOAuthSignInUrl(QStringLiteral("google"),
                                                                      QStringLiteral("http://127.0.0.1:9/auth-callback")));
        const auto http = m_backend.http();
        const auto page = http.get(s(authorize.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)));
        const auto state = QRegularExpression(QStringLiteral("name=\"state\" value=\"([^\"]+)\"")).match(q(page.body)).captured(1);
        // Denying sends no address; the identity provider redirects back with an error instead of
        // a code.
        const auto redirect = http.request("POST", "/auth/v1/callback", s(QStringLiteral("state=%1&action=deny").arg(state)),
                                           {{"Content-Type", "application/x-www-form-urlencoded"}});
        try {
            wait(client->auth().getSessionFromUrl(QUrl(q(redirect.header("location")))));
            QFAIL("a cancelled sign-in produced a session");
        } catch (const AuthError &e) {
            // The error from the callback URL reaches the caller as an AuthError with its code and
            // a readable message.
            QCOMPARE(e.message(), QStringLiteral("The user cancelled the sign-in"));
            QCOMPARE(e.code(), QStringLiteral("access_denied"));
        }
        QVERIFY(!client->auth().currentSession());
    }

    void passwordResetLinkComesBackAsRecovery()
    {
        QString email;
        // seed creates the account; the reset is asked for by a separate, signed-out client.
        auto seed = signedInClient(&email);
        auto client = makeClient();
        Recorder rec(client->auth());
        wait(client->auth().resetPasswordForEmail(email, QStringLiteral("http://127.0.0.1:9/reset")));
        // The last mail sent to the address, as the fixture recorded it.
        const auto link = m_backend.lastMailLink(s(email));
        QVERIFY(link);
        // Following the mailed link verifies it and redirects, carrying the recovery session in
        // the Location.
        const auto verify = m_backend.http().get(s(QUrl(q(*link)).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)));
        QCOMPARE(verify.status / 100, 3);
        const auto res = wait(client->auth().getSessionFromUrl(QUrl(q(verify.header("location")))));
        QVERIFY(res.session);
        // A recovery link is published as passwordRecovery, not signedIn, so the app can ask for a
        // new password.
        QCOMPARE(rec.events().last(), AuthChangeEvent::passwordRecovery);
        // Now the password can be changed in that session.
        wait(client->auth().updateUser({.password = QStringLiteral("another-horse-2")}));
        auto again = makeClient();
        // A brand-new client proves the password change reached the server.
        QVERIFY(wait(again->auth().signInWithPassword(email, QStringLiteral("another-horse-2"))).session);
    }

    void resendAndResetAnswerWithoutRevealingAccounts()
    {
        auto client = makeClient();
        // Unknown addresses are accepted silently.
        wait(client->auth().resend(ResendType::signup, q(m_backend.uniqueEmail("nobody"))));
        wait(client->auth().resetPasswordForEmail(q(m_backend.uniqueEmail("nobody"))));
        // A malformed address is still refused, while well-formed unknown ones pass silently.
        QVERIFY_THROWS_EXCEPTION(AuthApiError, wait(client->auth().resetPasswordForEmail(QStringLiteral("not-an-address"))));
    }

    // ---------------------------------------------------------- REST

    void restWritesAndReads()
    {
        auto client = signedInClient();
        const QString me = client->auth().currentUser()->id();
        // Comma, dot, colon, parentheses, space and quotes all carry meaning in filter syntax, so
        // in() and eq() must quote such a value.
        const QString tricky = QStringLiteral("a,b.c:(x) \"q\"");
        // Owner columns come from the token, whatever the body says. Keys
        // missing from some rows take the column default (missing=default);
        // without it they would be null, which "done" refuses.
        const QJsonArray rows{QJsonObject{{"title", tricky}, {"rank", 1}, {"user_id", "someone-else"}},
                              QJsonObject{{"title", "second"}, {"rank", 2}},
                              QJsonObject{{"title", "third"}, {"rank", 3}, {"done", true}}};
        try {
            // The plain insert fails: the missing done key arrives as null, which NOT NULL refuses
            // with code 23502 and status 400.
            wait(client->from(QStringLiteral("c2_notes")).insert(rows).execute());
            QFAIL("null in a not-null column accepted");
        } catch (const PostgrestError &e) {
            QCOMPARE(e.code(), QStringLiteral("23502"));
            QCOMPARE(e.status(), 400);
        }
        // With the second argument false, missing keys take the column defaults, as the passing
        // insert shows; select() asks for the rows back.
        const auto inserted = wait(client->from(QStringLiteral("c2_notes")).insert(rows, false).select().execute());
        QCOMPARE(inserted.status, 201);
        QCOMPARE(inserted.rows().size(), 3);
        for (const QJsonValue &row : inserted.rows())
            QCOMPARE(row.toObject().value(u"user_id").toString(), me);
        QCOMPARE(inserted.rows().at(0).toObject().value(u"done"), QJsonValue(false));
        QCOMPARE(inserted.rows().at(2).toObject().value(u"done"), QJsonValue(true));

        // A new builder per query, since filters added to a builder stay on it.
        auto notes = [&] { return client->from(QStringLiteral("c2_notes")); };
        // The in() set matches rank 1 and rank 2; descending order puts second (rank 2) before the
        // tricky title (rank 1).
        const auto quoted = wait(notes().select(QStringLiteral("title, rank")).in(QStringLiteral("title"), QJsonArray{tricky, "second"})
                                     .order(QStringLiteral("rank"), {.ascending = false}).execute());
        QCOMPARE(quoted.rows().size(), 2);
        QCOMPARE(quoted.rows().at(0).toObject().value(u"title").toString(), QStringLiteral("second"));
        QCOMPARE(quoted.rows().at(1).toObject().value(u"title").toString(), tricky);
        QCOMPARE(wait(notes().select().eq(QStringLiteral("title"), tricky).execute()).rows().size(), 1);

        // Two or_ groups are ANDed: the first matches ranks 1 and 3, the second done or rank above
        // 2; only third (rank 3, done) is in both.
        const auto ored = wait(notes().select().or_(QStringLiteral("rank.eq.1,rank.eq.3")).or_(QStringLiteral("done.is.true,rank.gt.2"))
                                   .execute());
        QCOMPARE(ored.rows().size(), 1);
        QCOMPARE(ored.rows().at(0).toObject().value(u"title").toString(), QStringLiteral("third"));

        // range(1, 2) is inclusive and zero-based, so ordered by rank it gives ranks 2 and 3,
        // while count() still reports all 3 rows.
        const auto paged = wait(notes().select().order(QStringLiteral("rank")).range(1, 2).count().execute());
        QCOMPARE(paged.rows().size(), 2);
        QCOMPARE(paged.rows().at(0).toObject().value(u"rank").toInt(), 2);
        QCOMPARE(paged.count, std::optional<qint64>(3));

        // rank at least 2 and below 3 leaves rank 2 alone.
        QCOMPARE(wait(notes().select().gte(QStringLiteral("rank"), 2).lt(QStringLiteral("rank"), 3).execute()).rows().size(), 1);
        // Ranks 1 and 3 remain, and deleted_at is null in both.
        QCOMPARE(wait(notes().select().neq(QStringLiteral("rank"), 2).is(QStringLiteral("deleted_at"), QJsonValue::Null).execute()).rows().size(), 2);
        // ilike ignores case and treats * as the wildcard, so SEC* matches second only.
        QCOMPARE(wait(notes().select().ilike(QStringLiteral("title"), QStringLiteral("SEC*")).execute()).rows().size(), 1);
        // not in (1,2) leaves rank 3 only.
        QCOMPARE(wait(notes().select().not_(QStringLiteral("rank"), QStringLiteral("in"), QStringLiteral("(1,2)")).execute()).rows().size(), 1);

        // single() needs exactly one row and answers it as an object rather than an array.
        const auto one = wait(notes().select().eq(QStringLiteral("rank"), 2).single().execute());
        QCOMPARE(one.row().value(u"title").toString(), QStringLiteral("second"));
        try {
            wait(notes().select().single().execute());
            QFAIL("single() over three rows succeeded");
        } catch (const PostgrestError &e) {
            QCOMPARE(e.code(), QStringLiteral("PGRST116"));
            QCOMPARE(e.status(), 406);
        }
        // maybeSingle() accepts zero rows as null data but, like single(), refuses more than one.
        QVERIFY(wait(notes().select().eq(QStringLiteral("rank"), 99).maybeSingle().execute()).data.isNull());
        QVERIFY_THROWS_EXCEPTION(PostgrestError, wait(notes().select().maybeSingle().execute()));

        // Upsert merges on the unique pair; update and delete with filters.
        const auto up = wait(notes().upsert(QJsonObject{{"user_id", me}, {"title", "second"}, {"rank", 20}}, QStringLiteral("user_id,title"))
                                 .select().execute());
        QCOMPARE(up.rows().at(0).toObject().value(u"rank").toInt(), 20);
        // Without select() the update answers 204 with no data.
        const auto minimal = wait(notes().update(QJsonObject{{"done", true}}).eq(QStringLiteral("title"), QStringLiteral("second")).execute());
        QCOMPARE(minimal.status, 204);
        QVERIFY(minimal.data.isNull());
        // second was just marked done and third already was, so two rows.
        QCOMPARE(wait(notes().select().eq(QStringLiteral("done"), true).execute()).rows().size(), 2);
        // Only second has rank 20; select() returns the deleted row.
        const auto removed = wait(notes().delete_().eq(QStringLiteral("rank"), 20).select().execute());
        QCOMPARE(removed.rows().size(), 1);
        // The tricky-titled row and third are left.
        QCOMPARE(wait(notes().select().execute()).rows().size(), 2);

        // Another account sees none of these rows; a bad column is the service's error.
        auto stranger = signedInClient();
        // The owner filter hides every row of the first account from another account.
        QCOMPARE(wait(stranger->from(QStringLiteral("c2_notes")).select().execute()).rows().size(), 0);
        try {
            wait(notes().select().eq(QStringLiteral("no_such_column"), 1).execute());
            QFAIL("unknown column accepted");
        } catch (const PostgrestError &e) {
            QVERIFY(e.status() >= 400);
            QVERIFY(!e.code().isEmpty());
        }
    }

    void restSignedOutIsRefused()
    {
        auto client = makeClient();
        try {
            // No session means no user id to stamp on the row, and the server refuses with 401.
            wait(client->from(QStringLiteral("c2_notes")).insert(QJsonObject{{"title", "x"}}).execute());
            QFAIL("anonymous insert accepted");
        } catch (const PostgrestError &e) {
            QCOMPARE(e.status(), 401);
        }
    }

    void expiredTokenIsRefreshedOnceAndRetried()
    {
        auto client = signedInClient();
        const QString oldAccess = client->auth().currentSession()->accessToken;
        // Only the server's clock moves: the client still thinks its token is fresh.
        m_backend.advanceClock(std::chrono::seconds(4000));
        // The request succeeds after the client renews the token and retries.
        const auto res = wait(client->from(QStringLiteral("c2_notes")).select().execute());
        QCOMPARE(res.status, 200);
        QVERIFY(client->auth().currentSession()->accessToken != oldAccess);
        // The client clock catches up afterwards, so later tests again see both clocks in step.
        m_clockOffsetMs += 4000 * 1000;
    }

    void rpcAnswerShapes()
    {
        auto client = signedInClient();
        // The uid comes from the token, whatever p_user_id the parameters claim.
        const auto obj = wait(client->rpc(QStringLiteral("c2_echo"), QJsonObject{{"p_user_id", "u"}, {"n", 2}}).execute());
        QCOMPARE(obj.row().value(u"uid").toString(), client->auth().currentUser()->id());
        QCOMPARE(obj.row().value(u"params").toObject().value(u"p_user_id").toString(), QStringLiteral("u"));
        // A scalar answer comes back in data as it is.
        QCOMPARE(wait(client->rpc(QStringLiteral("c2_sum"), QJsonObject{{"a", 2}, {"b", 40}}).execute()).data.toInt(), 42);
        // A function is found by its name and its argument names.
        try {
            wait(client->rpc(QStringLiteral("c2_sum"), QJsonObject{{"a", 2}, {"c", 40}}).execute());
            QFAIL("an unknown argument name was accepted");
        } catch (const PostgrestError &e) {
            QCOMPARE(e.status(), 404);
            QCOMPARE(e.code(), QStringLiteral("PGRST202"));
            QCOMPARE(e.message(), QStringLiteral("Could not find the function public.c2_sum(a, c) in the schema cache"));
        }
        // rows() gives the array answer as it came.
        QCOMPARE(wait(client->rpc(QStringLiteral("c2_list")).execute()).rows(), (QJsonArray{"x", "y"}));
        const auto nothing = wait(client->rpc(QStringLiteral("c2_void")).execute());
        QCOMPARE(nothing.status, 204);
        QVERIFY(nothing.data.isNull());
        try {
            wait(client->rpc(QStringLiteral("c2_missing")).execute());
            QFAIL("unknown RPC answered");
        } catch (const PostgrestError &e) {
            // An unknown function name is also a 404, here without comparing the error code.
            QCOMPARE(e.status(), 404);
        }
    }

    // ---------------------------------------------------------- functions

    void functionCalls()
    {
        auto client = makeClient();
        // With no session the function runs with the anon role.
        const auto anon = wait(client->functions().invoke(QStringLiteral("c2-echo"), QJsonObject{{"email", "a@b.cd"}}));
        QCOMPARE(anon.status, 200);
        QCOMPARE(anon.data.toObject().value(u"role").toString(), QStringLiteral("anon"));
        QCOMPARE(anon.data.toObject().value(u"got").toObject().value(u"email").toString(), QStringLiteral("a@b.cd"));

        auto signedIn = signedInClient();
        // A call with no body still carries the session's token, so the function sees the user id.
        const auto mine = wait(signedIn->functions().invoke(QStringLiteral("c2-echo")));
        QCOMPARE(mine.data.toObject().value(u"uid").toString(), signedIn->auth().currentUser()->id());

        try {
            // The function's 422 and its JSON body both reach the caller through
            // FunctionsHttpError.
            wait(signedIn->functions().invoke(QStringLiteral("c2-refuse"), QJsonObject{{"otp", "000000"}}));
            QFAIL("a refusing function reported success");
        } catch (const FunctionsHttpError &e) {
            QCOMPARE(e.status(), 422);
            QCOMPARE(e.json().toObject().value(u"error").toString(), QStringLiteral("Invalid code"));
        }
        try {
            // An unknown function is reported through the same FunctionsHttpError type.
            wait(signedIn->functions().invoke(QStringLiteral("c2-no-such-function")));
            QFAIL("an unknown function reported success");
        } catch (const FunctionsHttpError &e) {
            QCOMPARE(e.status(), 404);
        }
    }

    // ---------------------------------------------------------- storage

    void storageUploadReadAndDownload()
    {
        auto client = signedInClient();
        const QString src = m_tmp.filePath(QStringLiteral("upload.bin"));
        QByteArray bytes;
        // 300000 bytes with values 0 to 250, varied enough that a truncated or reordered upload
        // would not match.
        for (int i = 0; i < 300000; ++i)
            bytes.append(char(i * 7 % 251));
        {
            QFile f(src);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // The key starts with the user id and contains a space, which the upload and the public
        // URL have to encode.
        const QString key = client->auth().currentUser()->id() + QStringLiteral("/shot 1.png");
        auto bucket = client->storage().from(QStringLiteral("c2-public"));
        qint64 lastProgress = 0;
        // Only the latest progress value is kept; the check after the upload is that it reached
        // the full size.
        const auto up = wait(bucket.upload(key, src, {.contentType = QStringLiteral("image/png"),
                                                     .onProgress = [&](qint64 done, qint64) { lastProgress = done; }}));
        QCOMPARE(up.path, key);
        // fullPath is the bucket name joined to the key with a slash.
        QCOMPARE(up.fullPath, QStringLiteral("c2-public/") + key);
        QVERIFY(!up.id.isEmpty());
        QCOMPARE(lastProgress, bytes.size());

        // Public read needs no key at all.
        const QUrl publicUrl = bucket.getPublicUrl(key);
        // Read with the fixture's plain HTTP helper and no key, which works only because the
        // bucket is public.
        const auto read = m_backend.http().get(s(publicUrl.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)));
        QCOMPARE(read.status, 200);
        QVERIFY(read.body == bytes.toStdString());
        QCOMPARE(q(read.header("content-type")), QStringLiteral("image/png"));

        // No overwrite unless asked for.
        try {
            // Uploading to an existing key without upsert is refused with status code 409,
            // reported as a string.
            wait(bucket.uploadBinary(key, "other"));
            QFAIL("an existing object was overwritten without upsert");
        } catch (const StorageError &e) {
            QCOMPARE(e.statusCode(), QStringLiteral("409"));
        }
        // upsert lets the same key be replaced; the download below sees the new content.
        wait(bucket.uploadBinary(key, "replaced", {.upsert = true}));

        const QString dest = m_tmp.filePath(QStringLiteral("download.bin"));
        wait(bucket.download(key, dest));
        QFile f(dest);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("replaced"));

        // The signed URL is read without any key or token, which it only allows because it is
        // signed.
        const QUrl signedUrl = wait(bucket.createSignedUrl(key, 60));
        const auto viaSigned = m_backend.http().get(s(signedUrl.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)));
        QCOMPARE(viaSigned.status, 200);
        QCOMPARE(q(viaSigned.body), QStringLiteral("replaced"));

        try {
            wait(bucket.download(key + QStringLiteral(".missing"), m_tmp.filePath(QStringLiteral("none.bin"))));
            QFAIL("a missing object downloaded");
        } catch (const StorageError &e) {
            QCOMPARE(e.statusCode(), QStringLiteral("404"));
        }
        // A failed download leaves no file at the destination.
        QVERIFY(!QFile::exists(m_tmp.filePath(QStringLiteral("none.bin"))));
    }
};

// No GUI is needed, but the application still runs an event loop, which QTRY_COMPARE and the
// awaited tasks rely on.
QTEST_GUILESS_MAIN(TestBackendClientLive)
#include "tst_backend_client_live.moc"
