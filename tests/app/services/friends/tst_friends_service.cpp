// The friends service against the local backend with two (and more)
// accounts: the whole road of a request (send, receive, accept, pin, remove),
// the worded failures of a request, decline, what only the addressee may do,
// and what a signed-out caller gets.

#include "friends_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace velmora::app;
using namespace friends_test;

namespace {

// Collects the member chosen by the pointer-to-member `key` from every entry, in list order, so
// one helper turns both request lists and friend lists into a QStringList that QCOMPARE can match;
// an empty list gives an empty QStringList.
template <typename Entry>
QStringList idsOf(const QList<Entry> &list, QString Entry::*key)
{
    QStringList out;
    for (const Entry &entry : list)
        out << entry.*key;
    return out;
}

} // namespace

// All slots share one backend and three accounts made once in initTestCase, while init wipes
// relations and injected backend failures before every slot, so each test begins with three
// accounts that have no ties to one another.
class TestFriendsService : public QObject {
    Q_OBJECT

    Environment env;
    // Accounts persist for the whole run; every call below first picks its caller with
    // Environment::actAs, since the service acts for whichever session was set last.
    Account a, b, c;
    // A second service with its own fresh store file that is initialised but never signed in, used
    // only as the caller in signedOutCallsFail.
    std::unique_ptr<SupabaseService> signedOut;

    // The service is a process-wide singleton, so who it acts for is global state that each helper
    // and test switches explicitly.
    FriendsService &friends() { return FriendsService::instance(); }
    // Switches the acting session to `who` as a side effect and leaves it there, so a test that
    // reads a summary must call actAs again before acting as someone else.
    FriendsSummary summaryOf(const Account &who)
    {
        Environment::actAs(who.session.get());
        const std::optional<FriendsSummary> summary = wait(friends().fetchFriendsSummary());
        // The helper returns a value, so QVERIFY cannot be used here; an unreadable summary aborts
        // the whole run instead of failing one slot.
        if (!summary)
            qFatal("the summary could not be read");
        return *summary;
    }
    // The pin flag of the relation between `who` and `other` as `who` reads it.
    std::optional<bool> pinOf(const Account &who, const Account &other)
    {
        Environment::actAs(who.session.get());
        const auto flags = wait(friends().fetchPinFlags());
        // std::nullopt means `who` has no flag for `other` at all (no relation), which is kept
        // apart from an explicit false.
        return flags.contains(other.id) ? std::optional<bool>(flags.value(other.id)) : std::nullopt;
    }
    // Reads `to`'s summary and returns the id of the pending request whose sender is `from`, or an
    // empty QString when there is none; like summaryOf it leaves `to` as the acting caller.
    QString pendingIdFrom(const Account &to, const Account &from)
    {
        for (const FriendRequestEntry &request : summaryOf(to).pending_requests)
            if (request.sender_id == from.id)
                return request.id;
        return {};
    }

private slots:
    void initTestCase()
    {
        // The temporary directory must be usable before the backend is started and the accounts
        // and the signed-out store file are created.
        QVERIFY(env.tmp.isValid());
        env.backend.start();
        a = env.newAccount("alice", "Alice", "Able");
        b = env.newAccount("bob", "Bob", "");
        c = env.newAccount("carol");
        signedOut = std::make_unique<SupabaseService>(env.sessionOptions(env.newStoreFile()));
        wait(signedOut->initialize());
    }

    void init()
    {
        // Clearing relations and any route failure set through testControl keeps one slot's
        // requests, friendships or injected errors, such as the 409 in
        // backendRefusalOfTheInsertIsPassedOn, from reaching later slots.
        env.clearRelations();
        env.backend.server().testControl().clearAll();
    }

    void requestAcceptPinRemove()
    {
        Environment::actAs(a.session.get());
        wait(friends().sendFriendRequest(b.email));
        QCOMPARE(idsOf(summaryOf(a).sent_requests, &FriendRequestEntry::recipient_id), QStringList{b.id});

        // pendingIdFrom leaves B as the caller; the explicit switch to B below keeps the
        // acceptance independent of that side effect.
        const QString requestId = pendingIdFrom(b, a);
        QVERIFY(!requestId.isEmpty());
        Environment::actAs(b.session.get());
        // Taken just before the acceptance so the stored accepted_at can be checked to lie within
        // 60 s of it in either direction.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        wait(friends().acceptFriendRequest(requestId));

        QCOMPARE(idsOf(summaryOf(a).friends, &FriendEntry::id), QStringList{b.id});
        QCOMPARE(idsOf(summaryOf(b).friends, &FriendEntry::id), QStringList{a.id});
        QVERIFY(summaryOf(b).pending_requests.isEmpty());
        {
            // The time of acceptance is stored as the instant it was (UTC).
            auto lock = env.backend.server().lockDatabase();
            // Exactly one row is expected, since init cleared relations and this test created only
            // the A–B one.
            SQLite::Statement qy(env.backend.server().database(), "SELECT accepted_at FROM friends");
            QVERIFY(qy.executeStep());
            const auto at = QDateTime::fromString(q(qy.getColumn(0).getString()), Qt::ISODateWithMs);
            QVERIFY(at.isValid());
            QVERIFY(qAbs(at.toMSecsSinceEpoch() - before) < 60'000);
        }

        // A pins B: one flag, seen from both sides; a second toggle restores it.
        QCOMPARE(pinOf(a, b), std::optional<bool>(false));
        Environment::actAs(a.session.get());
        wait(friends().toggleFriendPinning(b.id));
        QCOMPARE(pinOf(a, b), std::optional<bool>(true));
        // B reads the same flag that A toggled, so the pin belongs to the relation rather than to
        // one side.
        QCOMPARE(pinOf(b, a), std::optional<bool>(true));
        wait(friends().toggleFriendPinning(b.id));
        QCOMPARE(pinOf(a, b), std::optional<bool>(false));

        // B removes A: gone for both.
        Environment::actAs(b.session.get());
        // The addressee B removes the friendship that A's request created, so removal works from
        // either side.
        wait(friends().removeFriend(a.id));
        QVERIFY(summaryOf(a).friends.isEmpty());
        QVERIFY(summaryOf(b).friends.isEmpty());
    }

    void pinOfANullFlagSetsIt()
    {
        Environment::actAs(a.session.get());
        wait(friends().sendFriendRequest(b.email));
        Environment::actAs(b.session.get());
        wait(friends().acceptFriendRequest(pendingIdFrom(b, a)));
        {
            auto lock = env.backend.server().lockDatabase();
            // Written straight into the database to reach a state the service calls here never
            // produce; the lock is released at the end of the block before the service reads
            // again.
            env.backend.server().database().exec("UPDATE friends SET is_pinned = NULL");
        }
        QCOMPARE(pinOf(a, b), std::optional<bool>(false));
        Environment::actAs(b.session.get());
        // B toggles and A's side is read, so a NULL flag toggles to true and the change is shared
        // by both sides.
        wait(friends().toggleFriendPinning(a.id));
        QCOMPARE(pinOf(a, b), std::optional<bool>(true));
        // No relation with C: nothing happens, no failure.
        QVERIFY(!failureOf(friends().toggleFriendPinning(c.id)));
    }

    void sendFailuresAreWorded_data()
    {
        // `setup` codes: "a->b" means A has sent to B, "b->a" B has sent to A, "a<->b" they are
        // friends; `to` is "a", "b" or a literal address, and "{b}" in `expected` is replaced by
        // B's address.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("expected");
        QTest::newRow("to oneself") << "" << "a" << "Cannot send friend request to yourself";
        QTest::newRow("unknown address") << "" << "nobody@example.com" << "No user found with email: nobody@example.com";
        QTest::newRow("duplicate") << "a->b" << "b" << "Friend request already sent to {b}";
        QTest::newRow("the other already asked") << "b->a" << "b" << "Friend request already sent to {b}";
        QTest::newRow("already friends") << "a<->b" << "b" << "You are already friends with this user";
    }

    void sendFailuresAreWorded()
    {
        QFETCH(QString, setup);
        QFETCH(QString, to);
        QFETCH(QString, expected);
        // "a<->b" also passes through this branch, so its friendship is built from A's request and
        // B's acceptance below.
        if (setup == QLatin1String("a->b") || setup == QLatin1String("a<->b")) {
            Environment::actAs(a.session.get());
            wait(friends().sendFriendRequest(b.email));
        }
        if (setup == QLatin1String("b->a")) {
            Environment::actAs(b.session.get());
            wait(friends().sendFriendRequest(a.email));
        }
        if (setup == QLatin1String("a<->b")) {
            Environment::actAs(b.session.get());
            wait(friends().acceptFriendRequest(pendingIdFrom(b, a)));
        }
        // "a" and "b" become the accounts' addresses; any other text, such as the unknown address
        // row, is sent as written.
        const QString address = to == QLatin1String("a") ? a.email : to == QLatin1String("b") ? b.email : to;
        Environment::actAs(a.session.get());
        QCOMPARE(failureOf(friends().sendFriendRequest(address)), std::optional<QString>(QString(expected).replace(QStringLiteral("{b}"), b.email)));
        // Nothing more than the setup's one relation is stored.
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement count(env.backend.server().database(), "SELECT count(*) FROM friends");
        count.executeStep();
        // Only the setup's relation may exist: 0 rows when there is no setup, 1 otherwise, e.g.
        // for "duplicate" the setup's request and no second row.
        QCOMPARE(count.getColumn(0).getInt(), setup.isEmpty() ? 0 : 1);
    }

    void backendRefusalOfTheInsertIsPassedOn()
    {
        // The failure is attached to the insert route only, so the earlier lookups of the send
        // proceed normally; C is used because A has no relation with C after init.
        env.backend.server().testControl().setFault(
            "POST /rest/v1/friends", {409, R"({"code":"23505","message":"duplicate key value violates unique constraint; Key already exists"})"});
        Environment::actAs(a.session.get());
        QCOMPARE(failureOf(friends().sendFriendRequest(c.email)),
                 std::optional<QString>(QStringLiteral("Failed to send friend request: duplicate key value violates unique constraint; Key already exists")));
    }

    void onlyTheAddresseeAcceptsOrDeclines()
    {
        Environment::actAs(b.session.get());
        wait(friends().sendFriendRequest(c.email));
        const QString id = pendingIdFrom(c, b);
        // B cannot accept or decline its own request: no change, no failure.
        Environment::actAs(b.session.get());
        QVERIFY(!failureOf(friends().acceptFriendRequest(id)));
        QVERIFY(!failureOf(friends().declineFriendRequest(id)));
        QCOMPARE(idsOf(summaryOf(c).pending_requests, &FriendRequestEntry::id), QStringList{id});
        // Neither can an outsider.
        Environment::actAs(a.session.get());
        QVERIFY(!failureOf(friends().acceptFriendRequest(id)));
        // A has no relation with B, so this removal changes nothing and must not touch B's pending
        // request to C.
        QVERIFY(!failureOf(friends().removeFriend(b.id)));
        QCOMPARE(idsOf(summaryOf(c).pending_requests, &FriendRequestEntry::id), QStringList{id});

        // C declines: the row goes, and B may ask again.
        Environment::actAs(c.session.get());
        wait(friends().declineFriendRequest(id));
        QVERIFY(summaryOf(c).pending_requests.isEmpty());
        Environment::actAs(b.session.get());
        // Declining deleted the row, so a new request from B to C no longer meets the duplicate
        // wording.
        QVERIFY(!failureOf(friends().sendFriendRequest(c.email)));
    }

    void removeTakesPendingRowsInBothDirections()
    {
        Environment::actAs(c.session.get());
        wait(friends().sendFriendRequest(a.email));
        Environment::actAs(a.session.get());
        // A is the addressee of C's pending request and removes it through removeFriend, which
        // empties C's sent list.
        wait(friends().removeFriend(c.id));
        QVERIFY(summaryOf(c).sent_requests.isEmpty());
    }

    void signedOutCallsFail()
    {
        Environment::actAs(signedOut.get());
        // Only the send wraps the reason in its own prefix; the other calls return
        // notAuthenticatedMessage unchanged.
        QCOMPARE(failureOf(friends().sendFriendRequest(b.email)),
                 std::optional<QString>(QStringLiteral("Failed to send friend request: User not authenticated")));
        const QString expected = FriendsService::notAuthenticatedMessage();
        QCOMPARE(failureOf(friends().acceptFriendRequest(QStringLiteral("x"))), std::optional<QString>(expected));
        QCOMPARE(failureOf(friends().declineFriendRequest(QStringLiteral("x"))), std::optional<QString>(expected));
        QCOMPARE(failureOf(friends().removeFriend(b.id)), std::optional<QString>(expected));
        QCOMPARE(failureOf(friends().toggleFriendPinning(b.id)), std::optional<QString>(expected));
        // Reading pin flags while signed out yields an empty map rather than a failure.
        QVERIFY(wait(friends().fetchPinFlags()).isEmpty());
    }

    // Leaves no account's session set as the acting one once the accounts are destroyed with the
    // test object.
    void cleanupTestCase() { Environment::actAs(nullptr); }
};

// Runs the slots with a non-GUI application object, since no widget or clipboard is needed here.
QTEST_GUILESS_MAIN(TestFriendsService)
#include "tst_friends_service.moc"
