// The ticket and reply records read from the backend's rows: full rows,
// missing optional fields, wrong types, and the list's, an inserted row's and
// the live stream's shapes.

#include "app/services/support_ticket_records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace velmora::app;

namespace {

// Parses ISO text, with optional milliseconds, into the expected times. Rows compare parsed record
// times against it, so "+00:00" and "Z" forms of the same instant must compare equal.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

using Time = std::optional<QDateTime>;
using Name = std::optional<QString>;

} // namespace

// Table-driven checks of how ticket and reply records read backend JSON. Each row gives a raw
// object and the fields expected after parsing, including what defaults fill in for missing or
// mistyped values.
class TestSupportTicketRecords : public QObject {
    Q_OBJECT

private slots:
    void ticket_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("priority");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<Time>("created");
        QTest::addColumn<Time>("resolved");

        // A full list row: priority and category come through as given, milliseconds in created_at
        // are kept, and a null resolved_at gives no time.
        QTest::newRow("list row, full") << QJsonObject{{"ticket_id", "t-1"}, {"subject", "Upload stops"}, {"description", "d"}, {"priority", "high"}, {"category", "billing"}, {"status", "in_progress"}, {"attached_files", QJsonArray{"https://x/a.png", "https://x/b.pdf"}}, {"created_at", "2026-03-01T10:00:00.250Z"}, {"updated_at", "2026-03-02T10:00:00Z"}, {"resolved_at", QJsonValue()}}
                                        << "t-1" << "Upload stops" << "high" << "billing" << "in_progress"
                                        << QStringList{"https://x/a.png", "https://x/b.pdf"} << Time(utc("2026-03-01T10:00:00.250Z")) << Time();
        // An inserted row has id instead of ticket_id. A missing priority reads as empty text, a
        // missing category reads as "support", and the "+00:00" time equals its "Z" form.
        QTest::newRow("inserted row: id, no ticket_id") << QJsonObject{{"id", "t-2"}, {"subject", "s"}, {"status", "open"}, {"created_at", "2026-03-01T10:00:00+00:00"}, {"resolved_at", "2026-03-03T09:00:00Z"}}
                                                        << "t-2" << "s" << "" << "support" << "open" << QStringList()
                                                        << Time(utc("2026-03-01T10:00:00Z")) << Time(utc("2026-03-03T09:00:00Z"));
        // When a row has both keys, ticket_id is used and id is ignored.
        QTest::newRow("list row wins over id") << QJsonObject{{"ticket_id", "t-3"}, {"id", "other"}}
                                               << "t-3" << "" << "" << "support" << "" << QStringList() << Time() << Time();
        // An empty object still yields a record: empty texts, category "support", no file list and
        // no times.
        QTest::newRow("missing fields") << QJsonObject{} << "" << "" << "" << "support" << "" << QStringList() << Time() << Time();
        // Mistyped values fall back to their defaults, except the numeric ticket_id, which reads
        // as its digits "42". A lone string is not taken as a file list, and a numeric or
        // unparsable time gives no time.
        QTest::newRow("wrong types") << QJsonObject{{"ticket_id", 42}, {"subject", 7}, {"priority", false}, {"category", QJsonValue()}, {"status", QJsonArray{"open"}}, {"attached_files", "https://x/a.png"}, {"created_at", 1700000000}, {"resolved_at", "yesterday"}}
                                     << "42" << "" << "" << "support" << "" << QStringList() << Time() << Time();
        // An empty-string category stays empty, so "support" fills in only when the field is
        // missing or not text. Non-text entries in attached_files are dropped.
        QTest::newRow("non-text addresses dropped") << QJsonObject{{"ticket_id", "t-4"}, {"category", ""}, {"attached_files", QJsonArray{"https://x/a.png", 3, QJsonValue(), QJsonObject{{"u", 1}}}}}
                                                    << "t-4" << "" << "" << "" << "" << QStringList{"https://x/a.png"} << Time() << Time();
    }

    void ticket()
    {
        QFETCH(QJsonObject, row);
        const SupportTicketRecord ticket = SupportTicketRecord::fromJson(row);
        QTEST(ticket.id, "id");
        QTEST(ticket.subject, "subject");
        QTEST(ticket.priority, "priority");
        QTEST(ticket.category, "category");
        QTEST(ticket.status, "status");
        QTEST(ticket.attached_files, "files");
        QTEST(ticket.created_at, "created");
        QTEST(ticket.resolved_at, "resolved");
        // unread_count is not read from any row; parsing leaves it at 0 in every case here.
        QCOMPARE(ticket.unread_count, 0);
    }

    void reply_data()
    {
        QTest::addColumn<QJsonObject>("row");
        // stream chooses fromStreamRow instead of fromJson. The rows show that the two parsers
        // differ only in how a missing or mistyped name is filled.
        QTest::addColumn<bool>("stream");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("email");
        QTest::addColumn<Name>("name");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<Time>("created");

        const QJsonObject full = QJsonObject{{"id", "r-1"}, {"ticket_id", "t-1"}, {"user_id", "u-1"}, {"message", "Hello"}, {"is_admin", true}, {"created_at", "2026-03-01T10:00:00Z"}, {"updated_at", "2026-03-01T10:00:00Z"}, {"user_email", "dana@example.com"}, {"user_name", "Dana"}, {"attached_files", QJsonArray{"https://x/a.png"}}};
        QTest::newRow("list row, full") << full << false << "r-1" << "u-1" << "Hello" << true << "dana@example.com" << Name(QStringLiteral("Dana"))
                                        << QStringList{"https://x/a.png"} << Time(utc("2026-03-01T10:00:00Z"));
        // When the row has names, the stream parser keeps them exactly as the list parser does.
        QTest::newRow("stream row, full: names kept") << full << true << "r-1" << "u-1" << "Hello" << true << "dana@example.com"
                                                      << Name(QStringLiteral("Dana")) << QStringList{"https://x/a.png"} << Time(utc("2026-03-01T10:00:00Z"));
        const QJsonObject bare = QJsonObject{{"id", "r-2"}, {"ticket_id", "t-1"}, {"user_id", "u-2"}, {"message", "Hi"}, {"created_at", "2026-03-01T11:00:00Z"}};
        QTest::newRow("list row, missing optional fields") << bare << false << "r-2" << "u-2" << "Hi" << false << "" << Name() << QStringList()
                                                           << Time(utc("2026-03-01T11:00:00Z"));
        // Without user_name, the stream parser fills in "Support", while the list parser leaves
        // the name absent.
        QTest::newRow("stream row: no names") << bare << true << "r-2" << "u-2" << "Hi" << false << "" << Name(QStringLiteral("Support")) << QStringList()
                                              << Time(utc("2026-03-01T11:00:00Z"));
        // The numeric user_id reads as "12", but the numeric id reads as empty text. is_admin
        // given as 1 is not a staff reply, and a mistyped user_name is treated like a missing one.
        const QJsonObject wrong = QJsonObject{{"id", 5}, {"user_id", 12}, {"message", QJsonArray{"x"}}, {"is_admin", 1}, {"user_email", QJsonValue()}, {"user_name", 3}, {"attached_files", QJsonObject{{"a", 1}}}, {"created_at", "not a date"}};
        QTest::newRow("list row, wrong types") << wrong << false << "" << "12" << "" << false << "" << Name() << QStringList() << Time();
        QTest::newRow("stream row, wrong types") << wrong << true << "" << "12" << "" << false << "" << Name(QStringLiteral("Support")) << QStringList()
                                                 << Time();
        // A staff reply's flag given as the text "true" is a staff reply;
        // any other text is not.
        const struct {
            const char *name;
            QJsonValue flag;
            bool admin;
        } flags[] = {
            {"is_admin text true", QStringLiteral("true"), true},
            {"is_admin text false", QStringLiteral("false"), false},
            {"is_admin text True", QStringLiteral("True"), false},
            {"is_admin text 1", QStringLiteral("1"), false},
            {"is_admin false", false, false},
            {"is_admin null", QJsonValue(), false},
        };
        // Each flag form is tried with both parsers, giving twelve rows. Only the name column
        // depends on the parser: "Support" for the stream and absent for the list.
        for (const auto &f : flags)
            for (bool stream : {false, true}) {
                QJsonObject row = bare;
                row.insert(QStringLiteral("is_admin"), f.flag);
                QTest::addRow("%s row, %s", stream ? "stream" : "list", f.name)
                    << row << stream << "r-2" << "u-2" << "Hi" << f.admin << "" << (stream ? Name(QStringLiteral("Support")) : Name()) << QStringList()
                    << Time(utc("2026-03-01T11:00:00Z"));
            }
    }

    void reply()
    {
        QFETCH(QJsonObject, row);
        QFETCH(bool, stream);
        const TicketReplyRecord reply = stream ? TicketReplyRecord::fromStreamRow(row) : TicketReplyRecord::fromJson(row);
        QTEST(reply.id, "id");
        QTEST(reply.user_id, "userId");
        QTEST(reply.message, "message");
        QTEST(reply.is_admin, "admin");
        QTEST(reply.user_email, "email");
        QTEST(reply.user_name, "name");
        QTEST(reply.attached_files, "files");
        QTEST(reply.created_at, "created");
        // is_original_ticket is false for every parsed reply; the rows never set it.
        QVERIFY(!reply.is_original_ticket);
    }

    // openingMessage turns the ticket itself into the first entry of its thread. The id is
    // "original-ticket-" followed by the ticket id, the message is the ticket's description, the
    // author shows as "You", the staff flag is off and the ticket's files are kept.
    void openingMessageIsTheTicket()
    {
        const SupportTicketRecord ticket = SupportTicketRecord::fromJson(QJsonObject{{"id", "t-9"}, {"user_id", "u-9"}, {"description", "It stops"}, {"attached_files", QJsonArray{"https://x/log.txt"}}, {"created_at", "2026-03-01T10:00:00Z"}, {"updated_at", "2026-03-05T10:00:00Z"}});
        const TicketReplyRecord opening = TicketReplyRecord::openingMessage(ticket);
        QCOMPARE(opening.id, QStringLiteral("original-ticket-t-9"));
        QCOMPARE(opening.ticket_id, QStringLiteral("t-9"));
        QCOMPARE(opening.user_id, QStringLiteral("u-9"));
        QCOMPARE(opening.message, QStringLiteral("It stops"));
        QVERIFY(!opening.is_admin);
        QVERIFY(opening.is_original_ticket);
        QCOMPARE(opening.user_name, Name(QStringLiteral("You")));
        QCOMPARE(opening.user_email, QString());
        QCOMPARE(opening.attached_files, QStringList{QStringLiteral("https://x/log.txt")});
        QCOMPARE(opening.created_at, Time(utc("2026-03-01T10:00:00Z")));
        QCOMPARE(opening.updated_at, opening.created_at);   // the ticket's creation, not its last change
    }

    // backendTime reads text only. An offset is normalised, so 12:00+02:00 equals 10:00Z, and text
    // without a zone gives the same value that Qt::ISODate parsing gives. A number, a null or
    // unparsable text gives no time.
    void backendTimes_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<Time>("time");
        QTest::newRow("UTC with ms") << QJsonValue("2026-03-01T10:00:00.123Z") << Time(utc("2026-03-01T10:00:00.123Z"));
        QTest::newRow("offset") << QJsonValue("2026-03-01T12:00:00+02:00") << Time(utc("2026-03-01T10:00:00Z"));
        QTest::newRow("no zone") << QJsonValue("2026-03-01T10:00:00") << Time(QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00"), Qt::ISODate));
        QTest::newRow("not a date") << QJsonValue("yesterday") << Time();
        QTest::newRow("number") << QJsonValue(1700000000.0) << Time();
        QTest::newRow("null") << QJsonValue() << Time();
    }

    void backendTimes()
    {
        QFETCH(QJsonValue, value);
        QTEST(backendTime(value), "time");
    }
};

// An appless main fits because these checks are pure conversions and need no application object.
QTEST_APPLESS_MAIN(TestSupportTicketRecords)
#include "tst_support_ticket_records.moc"
