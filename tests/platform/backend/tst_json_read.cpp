/*
 * Checks the strict JSON readers: a value comes back only when the key holds exactly the asked
 * JSON type, and a missing, null or mistyped key gives an empty optional or the caller's fallback.
 * Each test builds the same fixture through row() and probes it with the read*, opt* and asInt
 * functions.
 */
#include "platform/core/json_read.h"

#include <QJsonDocument>
#include <QTest>

using namespace velmora::json;

class TestJsonRead : public QObject {
    Q_OBJECT
private:
    static QJsonObject row()
    {
        // One key per case: each plain type once, plus near misses such as digit text, 1 standing
        // where true might be expected, a fraction and a number far beyond any integer range.
        return QJsonDocument::fromJson(R"({
            "name": "Laptop", "count": 42, "fraction": 1.5, "big": 1e30,
            "flag": true, "nothing": null, "numtext": "5", "one": 1,
            "obj": {"a": 1}, "arr": ["x", 2, "y"], "neg": -3
        })").object();
    }

private slots:
    void matchingTypesRead()
    {
        const QJsonObject o = row();
        QCOMPARE(readString(o, u"name"), QStringLiteral("Laptop"));
        QCOMPARE(readInt(o, u"count"), 42);
        QCOMPARE(readInt(o, u"neg"), -3);
        QCOMPARE(readDouble(o, u"fraction"), 1.5);
        QCOMPARE(readBool(o, u"flag"), true);
        QCOMPARE(readObject(o, u"obj").value(u"a").toInt(), 1);
        QCOMPARE(readArray(o, u"arr").size(), 3);
        // Only string elements are kept: ["x", 2, "y"] gives x and y, and the 2 is dropped rather
        // than turned into text.
        QCOMPARE(readStringList(o, u"arr"), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    }

    void missingNullAndMistypedAreAbsent_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("missing") << "nope";
        QTest::newRow("null") << "nothing";
        // "numtext" holds the string "5", so it is absent for the int, bool and array readers but
        // present for the string readers, which the test skips for this row.
        QTest::newRow("text digits") << "numtext";
        QTest::newRow("object") << "obj";
    }
    void missingNullAndMistypedAreAbsent()
    {
        QFETCH(QString, key);
        const QJsonObject o = row();
        QVERIFY(!optInt(o, key));
        QVERIFY(!optBool(o, key));
        QCOMPARE(readInt(o, key, -1), -1);
        QCOMPARE(readBool(o, key, true), true);
        QVERIFY(readArray(o, key).isEmpty());
        if (key != QLatin1String("numtext")) {
            QVERIFY(!optString(o, key));
            QCOMPARE(readString(o, key, QStringLiteral("fb")), QStringLiteral("fb"));
        }
    }

    void noConversionAcrossTypes()
    {
        const QJsonObject o = row();
        QVERIFY(!optBool(o, u"one"));          // 1 is not true
        QVERIFY(!optString(o, u"count"));      // 42 is not "42"
        QVERIFY(!optInt(o, u"numtext"));       // "5" is not 5
        QVERIFY(!optObject(o, u"arr"));
    }

    void integersMustBeWholeAndInRange()
    {
        const QJsonObject o = row();
        QVERIFY(!optInt(o, u"fraction"));
        QVERIFY(!optInt(o, u"big"));
        // 2^53 is a whole double that fits in qint64, so it is read exactly; 2^63 is one past the
        // qint64 maximum, so asInt gives nothing.
        QCOMPARE(asInt(QJsonValue(9007199254740992.0)).value(), Q_INT64_C(9007199254740992));
        QVERIFY(!asInt(QJsonValue(9223372036854775808.0)));
    }
};

QTEST_GUILESS_MAIN(TestJsonRead)
#include "tst_json_read.moc"
