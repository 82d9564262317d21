// The session service's records read from the authentication API's user
// object: every field, missing ones, and values of the wrong type.

#include "app/services/supabase_service_records.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using velmora::app::SessionUser;

namespace {

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

class TestSessionRecords : public QObject {
    Q_OBJECT

private slots:
    void sessionUserFromJson_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QDateTime>("confirmedAt");   // invalid: none
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("lastName");
        QTest::addColumn<QString>("hearAbout");

        QTest::newRow("full") << object(R"({"id":"u-1","email":"robin@example.test",
            "email_confirmed_at":"2026-03-04T05:06:07Z","aud":"authenticated",
            "user_metadata":{"first_name":"Robin","last_name":"Ellis","hear_about":"A friend","country":"France"}})")
                              << "u-1" << "robin@example.test" << QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC)
                              << "Robin" << "Ellis" << "A friend";
        QTest::newRow("unconfirmed, no metadata") << object(R"({"id":"u-2","email":"new@example.test","email_confirmed_at":null})")
                                                  << "u-2" << "new@example.test" << QDateTime() << "" << "" << "";
        QTest::newRow("empty object") << QJsonObject() << "" << "" << QDateTime() << "" << "" << "";
        QTest::newRow("wrong types") << object(R"({"id":7,"email":["a"],"email_confirmed_at":12,
            "user_metadata":{"first_name":3,"last_name":{"x":1},"hear_about":true}})")
                                     << "" << "" << QDateTime() << "" << "" << "";
        QTest::newRow("metadata not an object") << object(R"({"id":"u-3","email":"x@example.test","user_metadata":"Robin"})")
                                                << "u-3" << "x@example.test" << QDateTime() << "" << "" << "";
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
        QCOMPARE(user.email_confirmed_at.has_value(), confirmedAt.isValid());
        if (confirmedAt.isValid())
            QCOMPARE(user.email_confirmed_at->toUTC(), confirmedAt);
        QCOMPARE(user.first_name, firstName);
        QCOMPARE(user.last_name, lastName);
        QCOMPARE(user.hear_about, hearAbout);
    }
};

QTEST_GUILESS_MAIN(TestSessionRecords)
#include "tst_session_records.moc"
