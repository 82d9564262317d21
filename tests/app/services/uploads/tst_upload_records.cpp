// The uploaded file, built one way for a single upload and for a file sent
// in parts, what a send makes of a list of them, and a completed part in the
// form the storage takes it back.

#include "app/services/multipart_upload_service.h"
#include "app/services/send_service.h"
#include "app/services/upload_service.h"

#include <QJsonDocument>
#include <QTest>

using namespace velmora::app;

// Lets std::optional<QString> serve as a test-data column type and be compared through QTEST.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(velmora::app::UploadResult)

class TestUploadRecords : public QObject {
    Q_OBJECT

    static UploadedFileEntry entry(const QString &name, const QString &key)
    {
        // Builds an entry through the single-upload path, with an empty local path and size 3; the
        // result converts to the entry type the list helpers take.
        return UploadResult::of(PickedFile{QString(), name, 3, std::nullopt}, QStringLiteral("text/plain"), key);
    }

private slots:
    // The stored key always begins with the prefix. It is kept when the key already starts with it
    // and put in front otherwise, even when the prefix occurs later in the key or the key is
    // empty. The type follows the file name: .JPG gives image, and no extension gives file,
    // whatever the MIME type.
    void builtFromTheFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("keptKey");
        QTest::newRow("kept key as it is") << "My Photo.JPG" << qint64(2048) << "velmora/uploads/u/1/My_Photo.JPG" << "image"
                                           << "velmora/uploads/u/1/My_Photo.JPG";
        QTest::newRow("prefix put in front") << "song.mp3" << qint64(5) << "uploads/u/2/song.mp3" << "audio" << "velmora/uploads/u/2/song.mp3";
        QTest::newRow("prefix only at the start") << "a.zip" << qint64(0) << "x/velmora/a.zip" << "archive" << "velmora/x/velmora/a.zip";
        // An empty key leaves only the prefix and its slash.
        QTest::newRow("empty key") << "notes" << qint64(1) << "" << "file" << "velmora/";
    }

    void builtFromTheFile()
    {
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(QString, key);
        const UploadResult r = UploadResult::of(PickedFile{QStringLiteral("/tmp/x"), name, size, std::nullopt},
                                                QStringLiteral("application/x-test"), key);
        QCOMPARE(r.name, name);
        QCOMPARE(r.size, size);
        QTEST(r.type, "type");
        QCOMPARE(r.mimeType, QStringLiteral("application/x-test"));
        QTEST(r.key, "keptKey");
        // The address and the cleaned name come from a single upload alone.
        QVERIFY(!r.url);
        QVERIFY(!r.fileName);
    }

    // The record for a file sent in parts must match the single-upload record: type from the name,
    // and the prefix added to the object key.
    void multipartEntryIsTheSameRecord()
    {
        const PickedFile file{QStringLiteral("/tmp/big.mp4"), QStringLiteral("big video.mp4"), 104857600, std::nullopt};
        MultipartUploadResult result{QStringLiteral("uploads/u/3/big_video.mp4"), QStringLiteral("up-1"),
                                     {CompletedPart{1, QStringLiteral("\"e1\"")}}};
        const UploadedFileEntry e = SendService::multipartEntry(file, QStringLiteral("video/mp4"), result);
        QCOMPARE(e.name, QStringLiteral("big video.mp4"));
        QCOMPARE(e.size, qint64(104857600));
        QCOMPARE(e.type, QStringLiteral("video"));
        QCOMPARE(e.mimeType, QStringLiteral("video/mp4"));
        QCOMPARE(e.key, QStringLiteral("velmora/uploads/u/3/big_video.mp4"));
        QVERIFY(!e.url);
        // An object key that already starts with the prefix is kept as is, not doubled.
        result.objectKey = QStringLiteral("velmora/already");
        QCOMPARE(SendService::multipartEntry(file, QStringLiteral("video/mp4"), result).key, QStringLiteral("velmora/already"));
    }

    // Names are joined with " | " and empty names are skipped. Keys are joined with commas, each
    // given the prefix. No entries, or only empty names, give no value rather than an empty
    // string.
    void joinedNamesAndKeys_data()
    {
        QTest::addColumn<QList<UploadedFileEntry>>("entries");
        QTest::addColumn<std::optional<QString>>("names");
        QTest::addColumn<std::optional<QString>>("keys");
        QTest::newRow("none") << QList<UploadedFileEntry>{} << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("one") << QList<UploadedFileEntry>{entry("a.txt", "velmora/k1")} << std::optional<QString>("a.txt")
                             << std::optional<QString>("velmora/k1");
        QTest::newRow("two, in order") << QList<UploadedFileEntry>{entry("a.txt", "k1"), entry("b c.png", "velmora/k2")}
                                       << std::optional<QString>("a.txt | b c.png") << std::optional<QString>("velmora/k1,velmora/k2");
        QTest::newRow("an empty name is left out, its key is not")
            << QList<UploadedFileEntry>{entry("", "k1"), entry("b.txt", "k2")} << std::optional<QString>("b.txt")
            << std::optional<QString>("velmora/k1,velmora/k2");
        QTest::newRow("only empty names") << QList<UploadedFileEntry>{entry("", "k1")} << std::optional<QString>()
                                          << std::optional<QString>("velmora/k1");
    }

    void joinedNamesAndKeys()
    {
        QFETCH(QList<UploadedFileEntry>, entries);
        QTEST(SendService::joinedNames(entries), "names");
        QTEST(SendService::joinedKeys(entries), "keys");
    }

    void completedPartAsTheStorageTakesIt()
    {
        // The ETag keeps its inner quotes, so they appear escaped in the compact JSON next to
        // PartNumber.
        const QJsonObject part = CompletedPart{2, QStringLiteral("\"abc\"")}.toJson();
        QCOMPARE(QJsonDocument(part).toJson(QJsonDocument::Compact), QByteArray("{\"ETag\":\"\\\"abc\\\"\",\"PartNumber\":2}"));
    }
};

// No widgets are used, so a core application is enough.
QTEST_GUILESS_MAIN(TestUploadRecords)
#include "tst_upload_records.moc"
