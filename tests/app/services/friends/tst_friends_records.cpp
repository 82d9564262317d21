// The friends summary read from the answer of RPC `fud`: a friend and a
// request (received and sent forms) from full rows, rows missing optional
// fields and rows of wrong types; and the summary's own shapes.

#include "app/services/backend_time.h"
#include "app/services/friends_service.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace velmora::app;

namespace {

using Text = std::optional<QString>;
using Time = std::optional<QDateTime>;

// Parses an ISO 8601 text with optional milliseconds into the optional time the tables expect;
// QDateTime compares instants, so an offset text and its UTC form compare equal.
Time utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

} // namespace

// Checks how friend rows, request rows and whole summaries are read from JSON, using only parsing
// calls and no backend or network.
class TestFriendsRecords : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs one JSON object with the fields expected after reading it, from a complete
    // row down to one where every field has the wrong type.
    void friendEntry_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<Text>("avatarUrl");
        QTest::addColumn<uint>("color");
        QTest::addColumn<bool>("online");
        QTest::addColumn<Time>("lastSeen");

        // Colors travel as JSON numbers, which are doubles; 0xFF4CAF50 fits a double exactly. The
        // expected name joins first and last name with one space and keeps their case, and the
        // expected avatar is the first name's initial in upper case ("ada" gives "A").
        QTest::newRow("full row") << QJsonObject{{"id", "u-1"}, {"email", "ada@example.com"}, {"first_name", "ada"}, {"last_name", "Byron"},
                                                 {"avatar_url", "https://x/a.png"}, {"color", double(0xFF4CAF50u)}, {"is_online", true},
                                                 {"last_seen", "2026-05-10T11:00:00Z"}}
                                  << "u-1" << "ada@example.com" << "ada Byron" << "A" << Text(QStringLiteral("https://x/a.png")) << 0xFF4CAF50u << true
                                  << utc("2026-05-10T11:00:00Z");
        // With no name at all, the expected avatar comes from the email ("bea@..." gives "B"), the
        // color falls back to kDefaultFriendColor, and the friend reads as offline with no
        // last-seen time.
        QTest::newRow("missing optional fields") << QJsonObject{{"id", "u-2"}, {"email", "bea@example.com"}}
                                                 << "u-2" << "bea@example.com" << "" << "B" << Text() << uint(kDefaultFriendColor) << false << Time();
        // Null is expected to read like a missing key: with only a last name, the name is "Cole"
        // with no leading space and the avatar is "C".
        QTest::newRow("nulls") << QJsonObject{{"id", "u-3"}, {"email", QJsonValue()}, {"first_name", QJsonValue()}, {"last_name", "Cole"},
                                              {"avatar_url", QJsonValue()}, {"color", QJsonValue()}, {"is_online", QJsonValue()}, {"last_seen", QJsonValue()}}
                               << "u-3" << "" << "Cole" << "C" << Text() << uint(kDefaultFriendColor) << false << Time();
        // Values of the wrong type are expected to be dropped, not converted: a numeric id gives
        // an empty id. With no usable letter anywhere, the avatar is "?".
        QTest::newRow("wrong types") << QJsonObject{{"id", 7}, {"email", 5}, {"first_name", true}, {"last_name", QJsonArray{"x"}},
                                                    {"avatar_url", 1}, {"color", "red"}, {"is_online", "yes"}, {"last_seen", "yesterday"}}
                                     << "" << "" << "" << "?" << Text() << uint(kDefaultFriendColor) << false << Time();
    }

    // Besides the table columns, this checks that friend_id mirrors id and that a freshly read
    // entry is never pinned.
    void friendEntry()
    {
        QFETCH(QJsonObject, row);
        const FriendEntry entry = FriendEntry::fromJson(row);
        QTEST(entry.id, "id");
        QCOMPARE(entry.friend_id, entry.id);
        QTEST(entry.email, "email");
        QTEST(entry.name, "name");
        QTEST(entry.avatar, "avatar");
        QTEST(entry.avatar_url, "avatarUrl");
        // The color is cast so its type matches the uint column that QTEST fetches.
        QTEST(uint(entry.color), "color");
        QTEST(entry.is_online, "online");
        QTEST(entry.last_seen, "lastSeen");
        QVERIFY(!entry.isPinned);
    }

    // The received flag picks which key set is read: sender_ fields for a received request,
    // recipient_ fields for a sent one.
    void requestEntry_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<bool>("received");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<uint>("color");
        QTest::addColumn<Time>("created");
        QTest::addColumn<Time>("sent");

        const QJsonObject received{{"id", "r-1"},
                                   {"sender_id", "u-1"},
                                   {"sender_email", "ada@example.com"},
                                   {"sender_first_name", "Ada"},
                                   {"sender_last_name", "Byron"},
                                   {"sender_avatar_url", "https://x/a.png"},
                                   {"sender_color", double(0xFF9C27B0u)},
                                   {"created_at", "2026-05-10T11:00:00.500Z"}};
        // In received form only sender_id is filled, and sent_at stays empty.
        QTest::newRow("received, full") << received << true << "u-1" << "" << "Ada Byron" << "ada@example.com" << "A" << 0xFF9C27B0u
                                        << utc("2026-05-10T11:00:00.500Z") << Time();
        // The same row read as sent finds no recipient_ keys, so its person fields fall back
        // (empty name and email, "?", default color). created_at is still read, and sent_at is
        // expected to equal it.
        QTest::newRow("received read as sent: other keys") << received << false << "" << "" << "" << "" << "?" << uint(kDefaultFriendColor)
                                                           << utc("2026-05-10T11:00:00.500Z") << utc("2026-05-10T11:00:00.500Z");
        // 12:00 at +02:00 is the instant 10:00Z. With a null first name and no last name, the
        // avatar falls back to the email's "Z".
        QTest::newRow("sent, address only") << QJsonObject{{"id", "r-2"}, {"recipient_id", "u-2"}, {"recipient_email", "zed@example.com"},
                                                           {"recipient_first_name", QJsonValue()}, {"created_at", "2026-05-10T12:00:00+02:00"}}
                                            << false << "" << "u-2" << "" << "zed@example.com" << "Z" << uint(kDefaultFriendColor)
                                            << utc("2026-05-10T10:00:00Z") << utc("2026-05-10T10:00:00Z");
        // A created_at given as a number, not text, is expected to yield no time.
        QTest::newRow("received, wrong types") << QJsonObject{{"id", 3}, {"sender_id", 4}, {"sender_email", false}, {"sender_color", "blue"},
                                                              {"created_at", 1700000000}}
                                               << true << "" << "" << "" << "" << "?" << uint(kDefaultFriendColor) << Time() << Time();
    }

    void requestEntry()
    {
        QFETCH(QJsonObject, row);
        QFETCH(bool, received);
        const FriendRequestEntry entry = FriendRequestEntry::fromJson(row, received);
        QTEST(entry.sender_id, "sender");
        QTEST(entry.recipient_id, "recipient");
        QTEST(entry.name, "name");
        QTEST(entry.email, "email");
        QTEST(entry.avatar, "avatar");
        QTEST(uint(entry.color), "color");
        QTEST(entry.created_at, "created");
        QTEST(entry.sent_at, "sent");
    }

    // The answer keys friends, pending_requests and sent_requests feed the friends, received and
    // sent columns, each listed as ids in answer order.
    void summary_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QStringList>("friends");
        QTest::addColumn<QStringList>("received");
        QTest::addColumn<QStringList>("sent");

        const QJsonObject both{{"friends", QJsonArray{QJsonObject{{"id", "f-1"}}, QJsonObject{{"id", "f-2"}}}},
                               {"pending_requests", QJsonArray{QJsonObject{{"id", "p-1"}, {"sender_id", "s-1"}}}},
                               {"sent_requests", QJsonArray{QJsonObject{{"id", "q-1"}, {"recipient_id", "t-1"}}}}};
        QTest::newRow("all three lists, in order") << QJsonValue(both) << true << QStringList{"f-1", "f-2"} << QStringList{"p-1"} << QStringList{"q-1"};
        // Missing and null lists are expected to read as empty while the answer as a whole stays
        // readable.
        QTest::newRow("missing and null lists are empty")
            << QJsonValue(QJsonObject{{"friends", QJsonValue()}, {"sent_requests", QJsonArray{QJsonObject{{"id", "q-2"}}}}}) << true << QStringList()
            << QStringList() << QStringList{"q-2"};
        // A non-object inside pending_requests still counts as one request, with an empty id.
        // Contrast the friends list below, where the same fault makes the whole answer unreadable.
        QTest::newRow("a request that is not an object reads empty")
            << QJsonValue(QJsonObject{{"pending_requests", QJsonArray{5}}}) << true << QStringList() << QStringList{""} << QStringList();
        QTest::newRow("not an object") << QJsonValue(QJsonArray{both}) << false << QStringList() << QStringList() << QStringList();
        QTest::newRow("null answer") << QJsonValue() << false << QStringList() << QStringList() << QStringList();
        // A list key holding a string, not an array, is expected to make the whole answer
        // unreadable even though friends itself is valid.
        QTest::newRow("a list that is not a list") << QJsonValue(QJsonObject{{"friends", QJsonArray{}}, {"sent_requests", "none"}}) << false
                                                   << QStringList() << QStringList() << QStringList();
        QTest::newRow("a friend that is not an object") << QJsonValue(QJsonObject{{"friends", QJsonArray{QJsonObject{{"id", "f-1"}}, "f-2"}}}) << false
                                                        << QStringList() << QStringList() << QStringList();
    }

    // First compares whether the answer was readable at all. Only for readable answers does it
    // compare the three lists by id, in order.
    void summary()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(bool, readable);
        const std::optional<FriendsSummary> summary = FriendsSummary::fromJson(answer);
        QCOMPARE(summary.has_value(), readable);
        // An unreadable answer has no lists, so its empty expected columns are never compared.
        if (!summary)
            return;
        QStringList ids;
        for (const FriendEntry &f : summary->friends)
            ids << f.id;
        QTEST(ids, "friends");
        ids.clear();
        for (const FriendRequestEntry &r : summary->pending_requests)
            ids << r.id;
        QTEST(ids, "received");
        ids.clear();
        for (const FriendRequestEntry &r : summary->sent_requests)
            ids << r.id;
        QTEST(ids, "sent");
    }
};

// No QApplication is created, since the tests only parse JSON. The moc include that follows is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_APPLESS_MAIN(TestFriendsRecords)
#include "tst_friends_records.moc"
