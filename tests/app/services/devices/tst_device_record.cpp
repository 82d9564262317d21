// How one `devices` row is read: every column under its own name, and what
// a missing or mistyped column becomes.

#include "app/services/device_service.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QTest>

using namespace velmora::app;

// Lets QTest data columns and QTEST carry optional strings, so an absent value can be told apart
// from an empty one.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Wraps the text in an array and takes its first element, so a bare scalar such as a quoted string
// parses too; text that fails to parse leaves the array empty, and at(0) then yields an undefined
// value that fromJson must also handle.
QJsonValue parsed(const char *json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

} // namespace

// Each case builds one row through DeviceRecord::fromJson and compares fields one by one.
class TestDeviceRecord : public QObject {
    Q_OBJECT

private slots:
    void fullRow()
    {
        // Every column is present with its expected JSON type; each field must come back exactly
        // as written, the two timestamps included as text.
        const DeviceRecord r = DeviceRecord::fromJson(parsed(R"({
            "id": "row-1", "user_id": "u-1", "device_id": "hw-1", "name": "Work PC", "short_name": "WPC",
            "icon": "computer", "color": "ff2196f3", "platform": "linux", "device_fingerprint": "linux_hw-1_5",
            "device_model": "ThinkPad", "device_brand": "Lenovo", "device_name": "workpc", "system_version": "Debian 12",
            "is_online": true, "push_enabled": false, "fcm_token": "tok",
            "created_at": "2026-01-02T03:04:05.000Z", "updated_at": "2026-01-02T03:04:06.000Z"})"));
        QCOMPARE(r.id, QStringLiteral("row-1"));
        QCOMPARE(r.user_id, QStringLiteral("u-1"));
        QCOMPARE(r.device_id, QStringLiteral("hw-1"));
        QCOMPARE(r.name, std::optional<QString>(QStringLiteral("Work PC")));
        QCOMPARE(r.short_name, std::optional<QString>(QStringLiteral("WPC")));
        QCOMPARE(r.icon, QStringLiteral("computer"));
        QCOMPARE(r.color, QStringLiteral("ff2196f3"));
        QCOMPARE(r.platform, QStringLiteral("linux"));
        QCOMPARE(r.device_fingerprint, QStringLiteral("linux_hw-1_5"));
        QCOMPARE(r.device_model, QStringLiteral("ThinkPad"));
        QCOMPARE(r.device_brand, QStringLiteral("Lenovo"));
        QCOMPARE(r.device_name, QStringLiteral("workpc"));
        QCOMPARE(r.system_version, QStringLiteral("Debian 12"));
        QCOMPARE(r.is_online, true);
        QCOMPARE(r.push_enabled, false);
        QCOMPARE(r.fcm_token, std::optional<QString>(QStringLiteral("tok")));
        QCOMPARE(r.created_at, QStringLiteral("2026-01-02T03:04:05.000Z"));
        QCOMPARE(r.updated_at, QStringLiteral("2026-01-02T03:04:06.000Z"));
    }

    // Missing, null and mistyped columns: text reads as empty (or none where
    // the field is optional), is_online as false and push_enabled as true.
    void missingAndMistyped_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<std::optional<QString>>("shortName");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("color");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("push");
        QTest::addColumn<std::optional<QString>>("fcmToken");
        // `none` is an absent optional string and `some` a present one, so a row can demand
        // some("") where an empty text was sent.
        const std::optional<QString> none;
        const auto some = [](const char *text) { return std::optional<QString>(QString::fromUtf8(text)); };
        // With no columns at all, every field takes its fallback.
        QTest::newRow("empty object") << QByteArray("{}") << "" << none << none << "" << "" << false << true << none;
        QTest::newRow("nulls") << QByteArray(R"({"id":null,"name":null,"short_name":null,"platform":null,"color":null,"is_online":null,"push_enabled":null,"fcm_token":null})")
                               << "" << none << none << "" << "" << false << true << none;
        // Numbers in text columns are not turned into text: id 7 reads as empty and name 5 as
        // none.
        QTest::newRow("numbers for text") << QByteArray(R"({"id":7,"name":5,"short_name":1,"platform":2,"color":4280391411})")
                                          << "" << none << none << "" << "" << false << true << none;
        // The string "true" does not set is_online and 0 does not clear push_enabled; only JSON
        // booleans count, while the text id still reads.
        QTest::newRow("text and numbers for flags") << QByteArray(R"({"id":"r","is_online":"true","push_enabled":0})")
                                                    << "r" << none << none << "" << "" << false << true << none;
        // Present but empty texts must stay apart from missing ones in the optional fields.
        QTest::newRow("empty texts stay empty, not none") << QByteArray(R"({"id":"","name":"","short_name":"","is_online":false,"push_enabled":true})")
                                                          << "" << some("") << some("") << "" << "" << false << true << none;
        QTest::newRow("flags as written") << QByteArray(R"({"id":"r","is_online":true,"push_enabled":false,"fcm_token":"t"})")
                                          << "r" << none << none << "" << "" << true << false << some("t");
        // A value that is not an object gives the same fallbacks as an empty object.
        QTest::newRow("an array is no row") << QByteArray(R"(["id","r"])") << "" << none << none << "" << "" << false << true << none;
        QTest::newRow("text is no row") << QByteArray(R"("row")") << "" << none << none << "" << "" << false << true << none;
    }

    void missingAndMistyped()
    {
        QFETCH(QByteArray, json);
        // constData is NUL-terminated, so the char-pointer form of parsed can take it.
        const DeviceRecord r = DeviceRecord::fromJson(parsed(json.constData()));
        QTEST(r.id, "id");
        QTEST(r.name, "name");
        QTEST(r.short_name, "shortName");
        QTEST(r.platform, "platform");
        QTEST(r.color, "color");
        QTEST(r.is_online, "online");
        QTEST(r.push_enabled, "push");
        QTEST(r.fcm_token, "fcmToken");
    }
};

QTEST_GUILESS_MAIN(TestDeviceRecord)
#include "tst_device_record.moc"
