// The session service's records read from the wire (the authentication
// API's user object, the account summary): every field, missing ones, and
// values of the wrong type.

#include "app/services/supabase_service_records.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using velmora::app::AccountSummary;
using velmora::app::SessionUser;
using velmora::app::TotpEnrollment;

namespace {

// Parses a JSON literal into an object. Text that does not parse, or parses to something other
// than an object, gives an empty object, so a typo in a row reads as the "empty object" case
// rather than failing loudly.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

class TestSessionRecords : public QObject {
    Q_OBJECT

private slots:
    // Each row lists the fields SessionUser should end up with. Wherever the input is missing,
    // null or of another JSON type, the row expects an empty string or no date.
    void sessionUserFromJson_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QDateTime>("confirmedAt");   // invalid: none
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("lastName");
        QTest::addColumn<QString>("hearAbout");

        // Fields the record does not keep ("aud", "country") are ignored. The "Z" suffix makes the
        // expected confirmation time 05:06:07 UTC.
        QTest::newRow("full") << object(R"({"id":"u-1","email":"robin@example.test",
            "email_confirmed_at":"2026-03-04T05:06:07Z","aud":"authenticated",
            "user_metadata":{"first_name":"Robin","last_name":"Ellis","hear_about":"A friend","country":"France"}})")
                              << "u-1" << "robin@example.test" << QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC)
                              << "Robin" << "Ellis" << "A friend";
        // A null confirmation date leaves the optional empty. With no user_metadata, all three
        // name fields stay empty.
        QTest::newRow("unconfirmed, no metadata") << object(R"({"id":"u-2","email":"new@example.test","email_confirmed_at":null})")
                                                  << "u-2" << "new@example.test" << QDateTime() << "" << "" << "";
        QTest::newRow("empty object") << QJsonObject() << "" << "" << QDateTime() << "" << "" << "";
        // A number is not turned into text: id 7 does not become "7". Every mistyped field, inside
        // user_metadata too, reads as empty.
        QTest::newRow("wrong types") << object(R"({"id":7,"email":["a"],"email_confirmed_at":12,
            "user_metadata":{"first_name":3,"last_name":{"x":1},"hear_about":true}})")
                                     << "" << "" << QDateTime() << "" << "" << "";
        // When user_metadata is a string, only the names are lost. The top-level id and email are
        // still read.
        QTest::newRow("metadata not an object") << object(R"({"id":"u-3","email":"x@example.test","user_metadata":"Robin"})")
                                                << "u-3" << "x@example.test" << QDateTime() << "" << "" << "";
        // Text that does not parse as a date gives no value instead of an invalid QDateTime. The
        // missing email reads as empty.
        QTest::newRow("unreadable date") << object(R"({"id":"u-4","email_confirmed_at":"yesterday"})")
                                         << "u-4" << "" << QDateTime() << "" << "" << "";
    }

    void sessionUserFromJson()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, id);
        QFETCH(QString, email);
        QFETCH(QDateTime, confirmedAt);
        QFETCH(QString, firstName);
        QFETCH(QString, lastName);
        QFETCH(QString, hearAbout);

        const SessionUser user = SessionUser::fromJson(json);
        QCOMPARE(user.id, id);
        QCOMPARE(user.email, email);
        // Presence is compared first, so the dereference below runs only when both sides hold a
        // date.
        QCOMPARE(user.email_confirmed_at.has_value(), confirmedAt.isValid());
        if (confirmedAt.isValid())
            QCOMPARE(user.email_confirmed_at->toUTC(), confirmedAt);
        QCOMPARE(user.first_name, firstName);
        QCOMPARE(user.last_name, lastName);
        QCOMPARE(user.hear_about, hearAbout);
    }

    // well_formed is false only when a field is present with the wrong type. Absent and null
    // fields still count as well formed, as the "empty answer", "nulls" and "sections null" rows
    // show.
    void accountSummaryFromJson_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QStringList>("texts");   // first, last, email, country, hear_about
        QTest::addColumn<bool>("totp");
        QTest::addColumn<bool>("wellFormed");

        QTest::newRow("full") << object(R"({"user_data":{"first_name":"Robin","last_name":"Ellis","email":"robin@example.test",
            "country":"France","hear_about":"A friend"},"security_data":{"totp_enabled":true}})")
                              << QStringList{"Robin", "Ellis", "robin@example.test", "France", "A friend"} << true << true;
        QTest::newRow("empty answer") << QJsonObject() << QStringList{"", "", "", "", ""} << false << true;
        QTest::newRow("nulls") << object(R"({"user_data":{"first_name":null,"country":null},"security_data":{"totp_enabled":null}})")
                               << QStringList{"", "", "", "", ""} << false << true;
        QTest::newRow("sections null") << object(R"({"user_data":null,"security_data":null})") << QStringList{"", "", "", "", ""} << false << true;
        // A mistyped field spoils well_formed but not its neighbours: the email and the TOTP flag
        // are still read.
        QTest::newRow("text of another kind") << object(R"({"user_data":{"first_name":3,"email":"x@example.test"},"security_data":{"totp_enabled":true}})")
                                              << QStringList{"", "", "x@example.test", "", ""} << true << false;
        // The text "yes" is not taken as true, so totp_enabled falls back to false.
        QTest::newRow("flag of another kind") << object(R"({"user_data":{"email":"x@example.test"},"security_data":{"totp_enabled":"yes"}})")
                                              << QStringList{"", "", "x@example.test", "", ""} << false << false;
        // When user_data is an array, all five texts are lost, yet security_data is still read.
        QTest::newRow("section of another kind") << object(R"({"user_data":[],"security_data":{"totp_enabled":true}})")
                                                 << QStringList{"", "", "", "", ""} << true << false;
    }

    void accountSummaryFromJson()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QStringList, texts);
        QFETCH(bool, totp);
        QFETCH(bool, wellFormed);

        const AccountSummary summary = AccountSummary::fromJson(json);
        // The five texts are compared as one list in the column's order, so a failure shows every
        // field at once.
        QCOMPARE((QStringList{summary.first_name, summary.last_name, summary.email, summary.country, summary.hear_about}), texts);
        QCOMPARE(summary.totp_enabled, totp);
        QCOMPARE(summary.well_formed, wellFormed);
    }

    void totpEnrollmentFromJson_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QStringList>("fields");   // id, uri, secret

        // (The address is built from two literals: moc reads a "//" inside a raw string as a comment.)
        QTest::newRow("full") << object("{\"id\":\"f-1\",\"type\":\"totp\",\"totp\":{\"qr_code\":\"<svg/>\",\"secret\":\"ABC\",\"uri\":\"otpauth:/" "/totp/x?secret=ABC\"}}")
                              << QStringList{"f-1", "otpauth://totp/x?secret=ABC", "ABC"};
        // With no totp section, uri and secret stay empty while the id is kept.
        QTest::newRow("no totp part") << object(R"({"id":"f-2"})") << QStringList{"f-2", "", ""};
        // A numeric id and mistyped uri or secret all read as empty strings.
        QTest::newRow("wrong types") << object(R"({"id":5,"totp":{"uri":[],"secret":1}})") << QStringList{"", "", ""};
        // A totp value that is a string instead of an object yields no uri or secret.
        QTest::newRow("totp not an object") << object(R"({"id":"f-3","totp":"otpauth"})") << QStringList{"f-3", "", ""};
    }

    void totpEnrollmentFromJson()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QStringList, fields);
        const TotpEnrollment enrolled = TotpEnrollment::fromJson(json);
        QCOMPARE((QStringList{enrolled.id, enrolled.uri, enrolled.secret}), fields);
    }
};

// The records are parsed without widgets, so a core application is enough.
QTEST_GUILESS_MAIN(TestSessionRecords)
#include "tst_session_records.moc"
