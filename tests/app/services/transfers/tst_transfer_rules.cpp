// The pure rules of the transfer services: object keys, file kinds, size
// labels, notification texts, download keys and how one history item is
// shown (local dates, unreadable items).

#include "app/services/transfer_service.h"
#include "app/services/upload_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <ctime>

using namespace velmora::app;

class TestTransferRules : public QObject {
    Q_OBJECT

    static QJsonObject obj(const char *json) { return QJsonDocument::fromJson(json).object(); }

private slots:
    void initTestCase()
    {
        // A zone with a half-hour offset, so UTC and local fields differ.
        qputenv("TZ", "Asia/Kolkata");
        tzset();
    }

    void fileKeys_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("blanks and brackets") << "My Photo (1).JPG" << "uploads/u1/77/My_Photo_1.JPG";
        QTest::newRow("only underscores") << "__.txt" << "uploads/u1/77/file.txt";
        QTest::newRow("leading dot only") << ".env" << "uploads/u1/77/.env";
        QTest::newRow("no extension") << "README" << "uploads/u1/77/README";
        QTest::newRow("controls removed") << QString::fromUtf8("a\tb\x01.t\nxt") << "uploads/u1/77/ab.txt";
        QTest::newRow("non ascii") << QString::fromUtf8("résumé final.pdf") << "uploads/u1/77/r_sum_final.pdf";
        QTest::newRow("extension keeps case and blanks") << "a.T X" << "uploads/u1/77/a.T X";
        QTest::newRow("one leading underscore goes") << "__x__.a" << "uploads/u1/77/x.a";
        QTest::newRow("empty base") << "(!).png" << "uploads/u1/77/file.png";
    }
    void fileKeys()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(UploadService::generateFileKey(name, QStringLiteral("u1"), 77), key);
    }

    void keptKeys()
    {
        QCOMPARE(UploadService::keptKey("uploads/u1/1/a.txt"), QStringLiteral("velmora/uploads/u1/1/a.txt"));
        QCOMPARE(UploadService::keptKey("velmora/uploads/u1/1/a.txt"), QStringLiteral("velmora/uploads/u1/1/a.txt"));
        QCOMPARE(UploadService::keptKey(QString::fromUtf8("uploads/u\n1/a\x00.txt", 18)), QStringLiteral("velmora/uploads/u1/a.txt"));
    }

    void strippedUrls()
    {
        QCOMPARE(UploadService::strippedUrl(QUrl("http://127.0.0.1:5432/storage/v1/object/upload/sign/velmora/a%00b.txt?token=secret")),
                 QStringLiteral("http://127.0.0.1/storage/v1/object/upload/sign/velmora/ab.txt"));
    }

    void fileKinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("jpg upper") << "A.JPG" << "image";
        QTest::newRow("webp") << "x.webp" << "image";
        QTest::newRow("webm") << "x.webm" << "video";
        QTest::newRow("ogg") << "x.ogg" << "audio";
        QTest::newRow("pdf") << "x.pdf" << "pdf";
        QTest::newRow("docx") << "x.docx" << "document";
        QTest::newRow("7z") << "x.7z" << "archive";
        QTest::newRow("unknown") << "x.exe" << "file";
        QTest::newRow("dot file") << ".png" << "file";
        QTest::newRow("none") << "Makefile" << "file";
        QTest::newRow("last component") << "dir.png/notes" << "file";
    }
    void fileKinds()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QCOMPARE(UploadService::getFileType(name), kind);
    }

    void fileSizeLabels_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("512") << qint64(512) << "512 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1280 half up") << qint64(1280) << "1.3 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.0 GB";
    }
    void fileSizeLabels()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QCOMPARE(UploadService::formatFileSize(bytes), label);
    }

    void historySizeLabels_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("negative") << qint64(-5) << "0 B";
        QTest::newRow("5") << qint64(5) << "5.00 B";
        QTest::newRow("50") << qint64(50) << "50.0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.00 KB";
        QTest::newRow("1536") << qint64(1536) << "1.50 KB";
        QTest::newRow("10240") << qint64(10240) << "10.0 KB";
        QTest::newRow("102400") << qint64(102400) << "100 KB";
        QTest::newRow("1024^5") << qint64(1125899906842624LL) << "1024 TB";
    }
    void historySizeLabels()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QCOMPARE(TransferService::formatBytes(bytes), label);
    }

    void rates()
    {
        // A stopwatch reading of 0 ms counts as 0.001 s, for both uploads.
        QCOMPARE(UploadService::rateMiBps(1048576, 0), 1000.0);
        QCOMPARE(UploadService::rateMiBps(2097152, 2000), 1.0);
    }

    void notificationTexts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("fileName");
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        const QString fifty(50, QLatin1Char('x'));
        QTest::newRow("text of 50") << "text" << QVariant() << QVariant(fifty) << "New Text Message" << "From Ann: " + fifty;
        QTest::newRow("text of 51") << "text" << QVariant() << QVariant(fifty + "y") << "New Text Message" << "From Ann: " + fifty + "...";
        QTest::newRow("text without payload") << "text" << QVariant() << QVariant() << "New Text Message" << "From Ann: Text message";
        QTest::newRow("one file") << "file" << QVariant("a.pdf") << QVariant() << "New File" << "From Ann: a.pdf";
        QTest::newRow("two files") << "file" << QVariant("a.pdf | b.png") << QVariant() << "2 New Files" << "From Ann: a.pdf | b.png";
        QTest::newRow("three images") << "image" << QVariant("a.png | b.png | c.png") << QVariant() << "3 New Images"
                                      << "From Ann: a.png | b.png | c.png";
        QTest::newRow("file without name") << "file" << QVariant() << QVariant() << "New File" << "From Ann: File";
        QTest::newRow("image") << "image" << QVariant() << QVariant() << "New Image" << "From Ann: Image";
        QTest::newRow("link") << "link" << QVariant() << QVariant("https://x") << "New Link" << "From Ann: https://x";
        QTest::newRow("other") << "poll" << QVariant("n") << QVariant("t") << "New Transfer" << "From Ann";
    }
    void notificationTexts()
    {
        QFETCH(QString, kind);
        QFETCH(QVariant, fileName);
        QFETCH(QVariant, text);
        QFETCH(QString, title);
        QFETCH(QString, body);
        const auto opt = [](const QVariant &v) { return v.isValid() ? std::optional(v.toString()) : std::nullopt; };
        const auto [t, b] = TransferService::notificationText(kind, QStringLiteral("Ann"), opt(fileName), opt(text));
        QCOMPARE(t, title);
        QCOMPARE(b, body);
    }

    void downloadKeys_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("sent");
        QTest::newRow("velmora prefix") << "velmora/uploads/u1/1/a.txt" << "uploads/u1/1/a.txt";
        QTest::newRow("leading slash") << "/uploads/u1/1/a.txt" << "uploads/u1/1/a.txt";
        QTest::newRow("slashes only") << "//x/a.txt" << "x/a.txt";
        QTest::newRow("plain") << "uploads/u1/1/a.txt" << "uploads/u1/1/a.txt";
    }
    void downloadKeys()
    {
        QFETCH(QString, stored);
        QFETCH(QString, sent);
        QCOMPARE(TransferService::downloadObjectKey(stored), sent);
    }

    void zonedTimesAreShownInLocalTime()
    {
        // 23:30 UTC is 05:00 the next day in Kolkata.
        const auto view = TransferService::toTransactionView(obj(R"({"id":"t1","created_at":"2026-01-31T23:30:00.000000+00:00"})"));
        QCOMPARE(view["date"].toString(), QStringLiteral("2026-02-01"));
        QCOMPARE(view["time"].toString(), QStringLiteral("05:00"));
        const auto offset = TransferService::toTransactionView(obj(R"({"created_at":"2026-03-10T10:00:00+02:00"})"));
        QCOMPARE(offset["date"].toString(), QStringLiteral("2026-03-10"));
        QCOMPARE(offset["time"].toString(), QStringLiteral("13:30"));
        // Without a zone: as written.
        const auto plain = TransferService::toTransactionView(obj(R"({"created_at":"2026-03-10T10:00:00"})"));
        QCOMPARE(plain["time"].toString(), QStringLiteral("10:00"));
    }

    void itemMapping()
    {
        const auto view = TransferService::toTransactionView(obj(R"({
            "id":"t2","kind":"file","file_size":1536,"file_name":"a.pdf,,b.png | c.txt\nd",
            "target_devices":[{"name":"Laptop"},{"device_name":"Phone"},{"name":""}],
            "overall_status":"opened","expires_at":"2026-04-01T00:00:00Z"})"));
        QCOMPARE(view["id"].toString(), QStringLiteral("t2"));
        QCOMPARE(view["type"].toString(), QStringLiteral("File Transfer"));
        QCOMPARE(view["display_info"].toString(), QStringLiteral("To: Laptop, Phone"));
        QCOMPARE(view["target_device_name"].toString(), QStringLiteral("Laptop, Phone"));
        QCOMPARE(view["target_count"].toLongLong(), 3);
        QCOMPARE(view["size"].toString(), QStringLiteral("1.50 KB"));
        QCOMPARE(view["status"].toString(), QStringLiteral("Completed"));
        // Names are split only at " | ": a comma belongs to the name.
        QCOMPARE(view["content_lines"].toStringList(), (QStringList{"a.pdf,,b.png", "c.txt\nd"}));
        QCOMPARE(view["expires_at"].toString(), QStringLiteral("2026-04-01T00:00:00Z"));
        QVERIFY(view.contains("created_at") && view["created_at"].isNull());
        QCOMPARE(view["progress"].toDouble(), 1.0);

        const auto text = TransferService::toTransactionView(obj(R"({"kind":"text","text_payload":"","target_count":2})"));
        QCOMPARE(text["type"].toString(), QStringLiteral("Text Transfer"));
        QCOMPARE(text["files"].toString(), QStringLiteral("text"));
        QCOMPARE(text["size"].toString(), QString(QChar(0x2014)));
        QVERIFY(text["content_lines"].toStringList().isEmpty());
        QCOMPARE(text["display_info"].toString(), QStringLiteral("To: Device"));
        QCOMPARE(text["status"].toString(), QStringLiteral("Pending"));
        QCOMPARE(text["target_count"].toLongLong(), 2);

        const auto bare = TransferService::toTransactionView(QJsonObject());
        QCOMPARE(bare["files"].toString(), QStringLiteral("1 file"));
        QCOMPARE(bare["content_lines"].toStringList(), QStringList{"1 file"});
        QCOMPARE(bare["target_count"].toLongLong(), 1);
        QCOMPARE(bare["id"].toString(), QString());
    }

    void statuses_data()
    {
        QTest::addColumn<QString>("overall");
        QTest::addColumn<QString>("shown");
        QTest::newRow("completed") << "completed" << "Completed";
        QTest::newRow("delivered") << "delivered" << "Delivered";
        QTest::newRow("declined") << "declined" << "Declined";
        QTest::newRow("expired") << "expired" << "Expired";
        QTest::newRow("other") << "weird" << "Pending";
    }
    void statuses()
    {
        QFETCH(QString, overall);
        QFETCH(QString, shown);
        QCOMPARE(TransferService::toTransactionView(QJsonObject{{"overall_status", overall}})["status"].toString(), shown);
    }

    void unreadableItemsBecomeErrorEntries_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("numeric id") << R"({"id":5})";
        QTest::newRow("fractional size") << R"({"file_size":1.5})";
        QTest::newRow("devices not a list") << R"({"target_devices":"Laptop"})";
        QTest::newRow("device not an object") << R"({"target_devices":["Laptop"]})";
        QTest::newRow("status not a text") << R"({"overall_status":1})";
    }
    void unreadableItemsBecomeErrorEntries()
    {
        QFETCH(QString, item);
        const auto view = TransferService::toTransactionView(obj(item.toUtf8()));
        QVERIFY(view["id"].toString().startsWith("error-"));
        QCOMPARE(view["type"].toString(), QStringLiteral("Error Transfer"));
        // Its own state, never taken for a declined transfer.
        QCOMPARE(view["status"].toString(), QStringLiteral("Error"));
        QCOMPARE(view["size"].toString(), QStringLiteral("0 B"));
        QCOMPARE(view["content_lines"].toStringList(), QStringList{"Error processing transfer"});
        QCOMPARE(view["progress"].toDouble(), 0.0);
        QVERIFY(!view.contains("created_at"));
    }
};

QTEST_GUILESS_MAIN(TestTransferRules)
#include "tst_transfer_rules.moc"
