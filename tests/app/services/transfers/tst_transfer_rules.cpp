// The pure rules of the transfer services: object keys, file kinds, size
// labels, notification texts, download keys and how one history item is
// shown (local dates, unreadable items), and the records read from the
// backend's answers (history pages, transfer rows).

#include "platform/core/bidi_text.h"
#include "app/services/transfer_service.h"
#include "app/services/upload_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <ctime>

using namespace velmora::app;

// Every check calls static functions on parsed JSON or on plain values, so no server, no bus and
// no widgets are involved.
class TestTransferRules : public QObject {
    Q_OBJECT

    static QJsonObject obj(const char *json) { return QJsonDocument::fromJson(json).object(); }

private slots:
    void initTestCase()
    {
        // A zone with a half-hour offset, so UTC and local fields differ.
        qputenv("TZ", "Asia/Kolkata");
        // tzset makes the C library pick up the new TZ before any local-time conversion. Kolkata
        // is UTC+5:30.
        tzset();
    }

    // By these rows, a key is uploads/<user>/<number>/<name>. In the base name, each run of
    // characters outside ASCII letters and digits becomes one underscore, underscores at the ends
    // go, and control characters vanish outright. An emptied base becomes "file". A leading dot is
    // not an extension separator, and the extension keeps its case and blanks.
    void fileKeys_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("blanks and brackets") << "My Photo (1).JPG" << "uploads/u1/77/My_Photo_1.JPG";
        QTest::newRow("only underscores") << "__.txt" << "uploads/u1/77/file.txt";
        QTest::newRow("leading dot only") << ".env" << "uploads/u1/77/.env";
        QTest::newRow("no extension") << "README" << "uploads/u1/77/README";
        // The controls are dropped even inside the extension: "t\nxt" becomes "txt".
        QTest::newRow("controls removed") << QString::fromUtf8("a\tb\x01.t\nxt") << "uploads/u1/77/ab.txt";
        // "résumé final" gives r_s_u_m_(é)_(space)_final, which collapses to "r_sum_final".
        QTest::newRow("non ascii") << QString::fromUtf8("résumé final.pdf") << "uploads/u1/77/r_sum_final.pdf";
        QTest::newRow("extension keeps case and blanks") << "a.T X" << "uploads/u1/77/a.T X";
        // "__x__" gives "x": the underscore runs collapse and the end underscores are dropped,
        // whatever the row's name says.
        QTest::newRow("one leading underscore goes") << "__x__.a" << "uploads/u1/77/x.a";
        QTest::newRow("empty base") << "(!).png" << "uploads/u1/77/file.png";
    }
    void fileKeys()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        // The user id and the number 77 are placed between "uploads/" and the cleaned name.
        QCOMPARE(UploadService::generateFileKey(name, QStringLiteral("u1"), 77), key);
    }

    void keptKeys()
    {
        // The "velmora/" prefix is added once; a key that already has it is returned unchanged.
        QCOMPARE(UploadService::keptKey("uploads/u1/1/a.txt"), QStringLiteral("velmora/uploads/u1/1/a.txt"));
        QCOMPARE(UploadService::keptKey("velmora/uploads/u1/1/a.txt"), QStringLiteral("velmora/uploads/u1/1/a.txt"));
        // The explicit length of 18 keeps the embedded NUL, which fromUtf8 would otherwise stop
        // at. Both the line feed and the NUL are removed from the kept key.
        QCOMPARE(UploadService::keptKey(QString::fromUtf8("uploads/u\n1/a\x00.txt", 18)), QStringLiteral("velmora/uploads/u1/a.txt"));
    }

    void strippedUrls()
    {
        // The port, the token query and the encoded NUL (%00) are all absent from the result.
        QCOMPARE(UploadService::strippedUrl(QUrl("http://127.0.0.1:5432/storage/v1/object/upload/sign/velmora/a%00b.txt?token=secret")),
                 QStringLiteral("http://127.0.0.1/storage/v1/object/upload/sign/velmora/ab.txt"));
    }

    // The kind comes from the extension of the last path component, compared without case. A name
    // with only a leading dot, or no dot at all, is "file", and so is "dir.png/notes".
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

    // These are binary units with one decimal place, and whole bytes below 1024. 1280/1024 = 1.25
    // rounds half up to 1.3. 1048575 B is 1023.999 KB, which stays in KB but prints as "1024.0
    // KB".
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

    // These labels keep three significant figures: 5 → "5.00", 50 → "50.0", 102400 B = 100 KB →
    // "100". Zero and negative sizes give "0 B". At 1024^5 the value stays in TB, the largest unit
    // reached, as "1024 TB".
    void historySizeLabels_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("negative") << qint64(-5) << "0 B";
        QTest::newRow("5") << qint64(5) << "5.00 B";
        QTest::newRow("50") << qint64(50) << "50.0 B";
        // 1023 has four digits, more than three figures, so it is printed whole.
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
        // 2097152 B is 2 MiB, and over 2000 ms that is 1.0 MiB/s. The line above gives 1 MiB /
        // 0.001 s = 1000.
        QCOMPARE(UploadService::rateMiBps(2097152, 2000), 1.0);
    }

    // The title depends only on the kind. The body is "From <sender>: <detail>", where the detail
    // falls back to a word for the kind when there is no payload. An unknown kind such as "poll"
    // gets "New Transfer" and a body of just "From Ann", with its name and text ignored.
    void notificationTexts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("fileName");
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        const QString fifty(50, QLatin1Char('x'));
        QTest::newRow("text of 50") << "text" << QVariant() << QVariant(fifty) << "New Text Message" << "From Ann: " + fifty;
        // Only text longer than 50 characters is cut: 51 characters give the first 50 followed by
        // "...".
        QTest::newRow("text of 51") << "text" << QVariant() << QVariant(fifty + "y") << "New Text Message" << "From Ann: " + fifty + "...";
        QTest::newRow("text without payload") << "text" << QVariant() << QVariant() << "New Text Message" << "From Ann: Text message";
        QTest::newRow("one file") << "file" << QVariant("a.pdf") << QVariant() << "New File" << "From Ann: a.pdf";
        QTest::newRow("two files") << "file" << QVariant("a.pdf | b.png") << QVariant() << "New File" << "From Ann: a.pdf | b.png";
        QTest::newRow("three images") << "image" << QVariant("a.png | b.png | c.png") << QVariant() << "New Image"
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
        // An invalid QVariant in a row stands for an absent optional argument.
        const auto opt = [](const QVariant &v) { return v.isValid() ? std::optional(v.toString()) : std::nullopt; };
        const auto [t, b] = TransferService::notificationText(kind, QStringLiteral("Ann"), opt(fileName), opt(text));
        QCOMPARE(t, title);
        QCOMPARE(b, body);
    }

    // "velmora/" or any number of leading slashes is removed before the key is sent; "//x/a.txt"
    // becomes "x/a.txt".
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
        const auto view = TransactionView::fromJson(obj(R"({"id":"t1","created_at":"2026-01-31T23:30:00.000000+00:00"})"));
        QCOMPARE(view.date, QStringLiteral("2026-02-01"));
        QCOMPARE(view.time, QStringLiteral("05:00"));
        // 10:00 at +02:00 is 08:00 UTC, which is 13:30 in Kolkata on the same day.
        const auto offset = TransactionView::fromJson(obj(R"({"created_at":"2026-03-10T10:00:00+02:00"})"));
        QCOMPARE(offset.date, QStringLiteral("2026-03-10"));
        QCOMPARE(offset.time, QStringLiteral("13:30"));
        // Without a zone: as written.
        const auto plain = TransactionView::fromJson(obj(R"({"created_at":"2026-03-10T10:00:00"})"));
        QCOMPARE(plain.time, QStringLiteral("10:00"));
    }

    // Device names in the "To:" line lose their control and direction
    // characters where the item is read, and each is isolated: a name
    // reverses neither the other names nor the text around the list.
    void targetNamesAreIsolated_data()
    {
        // The rows mix overrides, an unclosed embedding, stray pop and isolate characters, marks
        // and right-to-left letters.
        QTest::addColumn<QStringList>("names");
        QTest::newRow("override") << QStringList{QStringLiteral("Lab3 \u202EB\u00FCro Rechner"), QStringLiteral("<b>bold</b>"), QStringLiteral("exe.jpg")};
        QTest::newRow("embedding left open") << QStringList{QStringLiteral("\u202Bright"), QStringLiteral("left")};
        QTest::newRow("stray pop and isolate") << QStringList{QStringLiteral("a\u2069b"), QStringLiteral("\u2067c")};
        QTest::newRow("marks") << QStringList{QStringLiteral("\u200Fmark\u200E"), QStringLiteral("\u061Cx")};
        QTest::newRow("right-to-left script") << QStringList{QStringLiteral("\u05D0\u05D1"), QStringLiteral("Phone")};
    }

    void targetNamesAreIsolated()
    {
        QFETCH(QStringList, names);
        QJsonArray devices;
        for (const QString &name : names)
            devices.append(QJsonObject{{"name", name}});
        // Both the list and a joined name are given, and the expected text is built from the list,
        // so the list wins.
        const auto view = TransactionView::fromJson(QJsonObject{{"id", "t"}, {"target_devices", devices}, {"target_device_name", names.join(", ")}});
        QStringList isolated;
        for (const QString &name : names)
            isolated.append(QChar(0x2068) + velmora::bidi::withoutControls(name) + QChar(0x2069));
        QCOMPARE(view.display_info, QStringLiteral("To: ") + isolated.join(QStringLiteral(", ")));
        QVERIFY(view.display_info.startsWith(QStringLiteral("To: ")));
        // Only a joined text from the backend: isolated as a whole.
        const auto joined = TransactionView::fromJson(QJsonObject{{"id", "t"}, {"target_device_name", names.join(", ")}});
        // With only target_device_name present, the whole joined text gets one isolate pair, with
        // the commas inside it.
        QCOMPARE(joined.display_info, QStringLiteral("To: ") + QChar(0x2068) + velmora::bidi::withoutControls(names.join(", ")) + QChar(0x2069));
    }

    void itemMapping()
    {
        // The devices are read under either "name" or "device_name". The device with an empty name
        // is left out of the shown names but still counted, giving 3. "opened" shows as Completed.
        const auto view = TransactionView::fromJson(obj(R"({
            "id":"t2","kind":"file","file_size":1536,"file_name":"a.pdf,,b.png | c.txt\nd",
            "target_devices":[{"name":"Laptop"},{"device_name":"Phone"},{"name":""}],
            "overall_status":"opened","expires_at":"2026-04-01T00:00:00Z"})"));
        QCOMPARE(view.id, QStringLiteral("t2"));
        QCOMPARE(view.type, QStringLiteral("File Transfer"));
        QCOMPARE(view.display_info, QStringLiteral("To: \u2068Laptop\u2069, \u2068Phone\u2069"));
        QCOMPARE(view.target_device_name, QStringLiteral("\u2068Laptop\u2069, \u2068Phone\u2069"));
        QCOMPARE(view.target_count.value_or(-1), qint64(3));
        // This uses the same three-figure rule as formatBytes: 1536 gives "1.50 KB".
        QCOMPARE(view.size.value_or(QString()), QStringLiteral("1.50 KB"));
        QCOMPARE(view.status, QStringLiteral("Completed"));
        // Names are split only at " | ": a comma belongs to the name; a line feed
        // in a name shows as a blank, the name on one line.
        QCOMPARE(view.content_lines, (QStringList{"a.pdf,,b.png", "c.txt d"}));
        QCOMPARE(view.expires_at.value_or(QString()), QStringLiteral("2026-04-01T00:00:00Z"));
        QVERIFY(!view.created_at);
        QCOMPARE(view.progress, 1.0);

        // For a text item, the size shows as an em dash, an empty payload gives no content lines,
        // no device names give "To: Device", a missing status gives Pending, and the count comes
        // from target_count.
        const auto text = TransactionView::fromJson(obj(R"({"kind":"text","text_payload":"","target_count":2})"));
        QCOMPARE(text.type, QStringLiteral("Text Transfer"));
        QCOMPARE(text.files, QStringLiteral("text"));
        QCOMPARE(text.size.value_or(QString()), QString(QChar(0x2014)));
        QVERIFY(text.content_lines.isEmpty());
        QCOMPARE(text.display_info, QStringLiteral("To: Device"));
        QCOMPARE(text.status, QStringLiteral("Pending"));
        QCOMPARE(text.target_count.value_or(-1), qint64(2));

        // An empty object still reads as a plain item with defaults: one file, one target, an
        // empty id. It is not an error entry.
        const auto bare = TransactionView::fromJson(QJsonObject());
        QCOMPARE(bare.files, QStringLiteral("1 file"));
        QCOMPARE(bare.content_lines, QStringList{"1 file"});
        QCOMPARE(bare.target_count.value_or(-1), qint64(1));
        QCOMPARE(bare.id, QString());
    }

    void statuses_data()
    {
        QTest::addColumn<QString>("overall");
        QTest::addColumn<QString>("shown");
        QTest::newRow("completed") << "completed" << "Completed";
        QTest::newRow("delivered") << "delivered" << "Delivered";
        QTest::newRow("declined") << "declined" << "Declined";
        QTest::newRow("expired") << "expired" << "Expired";
        // Any status outside the listed ones shows as Pending.
        QTest::newRow("other") << "weird" << "Pending";
    }
    void statuses()
    {
        QFETCH(QString, overall);
        QFETCH(QString, shown);
        QCOMPARE(TransactionView::fromJson(QJsonObject{{"overall_status", overall}}).status, shown);
    }

    // A field of the wrong JSON type, such as a number for the id or 1.5 for the size, turns the
    // whole item into an error entry rather than a partly read one.
    void unreadableItemsBecomeErrorEntries_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("numeric id") << R"({"id":5})";
        QTest::newRow("fractional size") << R"({"file_size":1.5})";
        QTest::newRow("devices not a list") << R"({"target_devices":"Laptop"})";
        QTest::newRow("device not an object") << R"({"target_devices":["Laptop"]})";
        QTest::newRow("status not a text") << R"({"overall_status":1})";
    }
    // The error entry has its own id prefix, a "0 B" size and zero progress, so it can be told
    // apart from a real transfer.
    void unreadableItemsBecomeErrorEntries()
    {
        QFETCH(QString, item);
        const auto view = TransactionView::fromJson(obj(item.toUtf8()));
        QVERIFY(view.id.startsWith("error-"));
        QCOMPARE(view.type, QStringLiteral("Error Transfer"));
        // Its own state, never taken for a declined transfer.
        QCOMPARE(view.status, QStringLiteral("Error"));
        QCOMPARE(view.size.value_or(QString()), QStringLiteral("0 B"));
        QCOMPARE(view.content_lines, QStringList{"Error processing transfer"});
        QCOMPARE(view.progress, 0.0);
        QVERIFY(!view.created_at);
    }

    // One history answer as a page: paging worked out of `has_more`,
    // `offset` and `total_count`; shapes that cannot be read give a failed
    // page (no entries, no paging).
    void historyPages_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<bool>("paged");
        // total_count, page_size, current_page, total_pages, has_next, has_prev
        QTest::addColumn<QList<qint64>>("paging");
        // limit 50 with offset 100 gives page 100/50+1 = 3. 437 rows give ceil(437/50) = 9 pages.
        // has_more gives a next page, and an offset above 0 gives a previous one.
        QTest::newRow("full answer") << R"({"items":[{"id":"a"},{"id":"b"}],"pagination":{"has_more":true,"offset":100,"total_count":437}})" << 50 << 0
                                     << QStringList{"a", "b"} << true << QList<qint64>{437, 50, 3, 9, 1, 1};
        // With no total_count, the total is the row count on this page (1), and the page count is
        // the current page plus one because has_more is set: 3+1 = 4.
        QTest::newRow("no total: counted from the page") << R"({"items":[{"id":"a"}],"pagination":{"has_more":true,"offset":100}})" << 50 << 100
                                                         << QStringList{"a"} << true << QList<qint64>{1, 50, 3, 4, 1, 1};
        // With no pagination, the offset asked (20) with limit 10 gives page 3. No has_more means
        // no next page, so page 3 is the last.
        QTest::newRow("no pagination: the offset asked") << R"({"items":[{"id":"a"}]})" << 10 << 20 << QStringList{"a"} << true
                                                         << QList<qint64>{1, 10, 3, 3, 0, 1};
        // Even an empty answer has one page, not zero.
        QTest::newRow("empty answer: one empty page") << "{}" << 20 << 0 << QStringList{} << true << QList<qint64>{0, 20, 1, 1, 0, 0};
        QTest::newRow("null items") << R"({"items":null})" << 20 << 0 << QStringList{} << true << QList<qint64>{0, 20, 1, 1, 0, 0};
        // From here on, each shape fails the whole page instead of being read in part.
        QTest::newRow("items not a list") << R"({"items":{"id":"a"}})" << 20 << 0 << QStringList{} << false << QList<qint64>{};
        QTest::newRow("an item not an object") << R"({"items":[{"id":"a"},5]})" << 20 << 0 << QStringList{} << false << QList<qint64>{};
        QTest::newRow("pagination not an object") << R"({"items":[],"pagination":[]})" << 20 << 0 << QStringList{} << false << QList<qint64>{};
        QTest::newRow("has_more not a boolean") << R"({"pagination":{"has_more":"yes"}})" << 20 << 0 << QStringList{} << false << QList<qint64>{};
        QTest::newRow("offset not an integer") << R"({"pagination":{"offset":1.5}})" << 20 << 0 << QStringList{} << false << QList<qint64>{};
        // A limit below one cannot give a page number, so it fails even with readable items.
        QTest::newRow("limit below one") << R"({"items":[{"id":"a"}]})" << 0 << 0 << QStringList{} << false << QList<qint64>{};
    }
    void historyPages()
    {
        QFETCH(QString, answer);
        QFETCH(int, limit);
        QFETCH(int, offset);
        QFETCH(QStringList, ids);
        QFETCH(bool, paged);
        QFETCH(QList<qint64>, paging);
        const HistoryPage page = HistoryPage::fromJson(obj(answer.toUtf8()), limit, offset);
        QStringList got;
        for (const TransactionView &entry : page.transactions)
            got.append(entry.id);
        QCOMPARE(got, ids);
        QCOMPARE(page.pagination.has_value(), paged);
        if (!paged) {
            // Comparing against HistoryPage::failed() checks every field at once, error included.
            QCOMPARE(page, HistoryPage::failed());
            return;
        }
        const HistoryPagination &p = *page.pagination;
        // The booleans are compared as 0 or 1 so all six values fit in one list.
        QCOMPARE((QList<qint64>{p.total_count, p.page_size, p.current_page, p.total_pages, qint64(p.has_next_page), qint64(p.has_prev_page)}), paging);
    }

    // One `transfers` row: texts that are missing, null or of another type
    // are empty; a size that is no integer is none.
    void transferRecords_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("names");
        QTest::addColumn<qint64>("size");   // -1: none
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("hasText");
        // The keys and the names are each kept as one string, comma-joined and " | "-joined
        // respectively, exactly as stored.
        QTest::newRow("full row") << R"({"id":"t1","r2_key":"velmora/uploads/a,velmora/uploads/b","file_name":"a.pdf | b.png","file_size":2048,)"
                                     R"("kind":"file","text_payload":"hi","origin_device_id":"hw-1"})"
                                  << "velmora/uploads/a,velmora/uploads/b" << "a.pdf | b.png" << qint64(2048) << "hw-1" << true;
        QTest::newRow("optional fields missing") << R"({"id":"t2","kind":"text"})" << "" << "" << qint64(-1) << "" << false;
        QTest::newRow("nulls") << R"({"id":"t3","r2_key":null,"file_name":null,"file_size":null,"text_payload":null,"origin_device_id":null})" << ""
                               << "" << qint64(-1) << "" << false;
        // A number, a list or a boolean where text is expected gives empty text, and "12" as text
        // gives no size.
        QTest::newRow("wrong types") << R"({"id":"t4","r2_key":5,"file_name":["a"],"file_size":"12","text_payload":7,"origin_device_id":true})" << ""
                                     << "" << qint64(-1) << "" << false;
        QTest::newRow("fractional size") << R"({"id":"t5","file_size":1.5})" << "" << "" << qint64(-1) << "" << false;
    }
    void transferRecords()
    {
        QFETCH(QString, row);
        QFETCH(QString, keys);
        QFETCH(QString, names);
        QFETCH(qint64, size);
        QFETCH(QString, origin);
        QFETCH(bool, hasText);
        const TransferRecord record = TransferRecord::fromJson(obj(row.toUtf8()));
        // Every row carries a text id starting with "t", so the id is read in all cases.
        QVERIFY(record.id.startsWith("t"));
        QCOMPARE(record.r2_key, keys);
        QCOMPARE(record.file_name, names);
        QCOMPARE(record.file_size.value_or(-1), size);
        QCOMPARE(record.origin_device_id, origin);
        QCOMPARE(record.text_payload.has_value(), hasText);
        // The stored keys it holds are the ones a file's name finds.
        if (!keys.isEmpty())
            QCOMPARE(TransferService::storageKeyFor(record, "b.png", 1).value_or(QString()), QStringLiteral("velmora/uploads/b"));
        else
            QVERIFY(!TransferService::storageKeyFor(record, "b.png", 1));
    }

    // The retention the history's `usage` tells.
    void historyDays()
    {
        // When there is no usage, or no history_days in it, the value is 3.
        QCOMPARE(TransferService::historyDaysOf(std::nullopt), std::optional<int>(3));
        QCOMPARE(TransferService::historyDaysOf(obj("{}")), std::optional<int>(3));
        QCOMPARE(TransferService::historyDaysOf(obj(R"({"history_days":30})")), std::optional<int>(30));
        // A history_days that is present but not an integer gives an empty optional, not the
        // default.
        QCOMPARE(TransferService::historyDaysOf(obj(R"({"history_days":"30"})")), std::optional<int>());
        QCOMPARE(TransferService::historyDaysOf(obj(R"({"history_days":null})")), std::optional<int>());
    }
};

// No widgets are used, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestTransferRules)
#include "tst_transfer_rules.moc"
