// Names and texts from another computer or the server reach the screen
// without control and direction characters: each record is cleaned where it
// is read from the wire, so that "invoice<RLO>fdp.exe" shows as
// "invoicefdp.exe" (and not as a PDF) in the history, the details, the
// desktop notification and the dialog it opens, the devices, friends and
// support pages. A text keeps its line breaks; a file whose shown name was
// cleaned still finds its stored file.

#include "app/notifications/notification_payload.h"
#include "app/services/device_service.h"
#include "app/services/friends_service.h"
#include "app/services/in_app_notification_service.h"
#include "app/services/notification_click_service.h"
#include "app/services/support_ticket_records.h"
#include "app/services/support_ticket_service.h"
#include "app/services/transfer_records.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "platform/core/bidi_text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTest>

#include <functional>

using namespace velmora::app;

namespace {

const QChar kOverride(0x202E);

// "invoice" + RLO + "fdp.exe": reads as "invoiceexe.pdf".
QString hostileFile() { return QStringLiteral("invoice") + kOverride + QStringLiteral("fdp.exe"); }
QString cleanFile() { return QStringLiteral("invoicefdp.exe"); }

// A name with each kind of direction control and a C0 control.
QString hostileName()
{
    return QChar(0x200F) + QStringLiteral("Lab") + QChar(0x2066) + QStringLiteral("3") + QChar(0x202B) + QChar(0x0007) + QStringLiteral(" PC")
        + QChar(0x061C);
}
QString cleanName() { return QStringLiteral("Lab3 PC"); }

// A text of two lines with an override in it.
QString hostileText() { return QStringLiteral("see ") + kOverride + QStringLiteral("fdp.exe\nline two\tend"); }
QString cleanText() { return QStringLiteral("see fdp.exe\nline two\tend"); }

// Every field a reader fills, as read; one entry per field shown.
using Read = std::function<QStringList()>;

} // namespace

Q_DECLARE_METATYPE(Read)

class TestOutsideNames : public QObject {
    Q_OBJECT

private slots:
    void readersCleanWhatTheyRead_data()
    {
        QTest::addColumn<Read>("read");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("history row: files, devices, text") << Read([] {
            QJsonObject item{{"id", "t1"},
                             {"kind", "file"},
                             {"file_name", hostileFile() + QStringLiteral(" | b.pdf")},
                             {"target_devices", QJsonArray{QJsonObject{{"name", hostileName()}}}}};
            const TransactionView v = TransactionView::fromJson(item);
            QJsonObject text{{"id", "t2"}, {"kind", "text"}, {"text_payload", hostileText()}, {"target_device_name", hostileName()}};
            const TransactionView t = TransactionView::fromJson(text);
            return QStringList{v.files, v.content_lines.value(0), v.content_lines.value(1), velmora::bidi::withoutControls(v.display_info),
                               t.text_payload, t.content_lines.value(0), velmora::bidi::withoutControls(t.target_device_name)};
        }) << QStringList{cleanFile() + QStringLiteral(" | b.pdf"), cleanFile(), QStringLiteral("b.pdf"), QStringLiteral("To: ") + cleanName(),
                          cleanText(), cleanText(), cleanName()};

        QTest::newRow("desktop notification row") << Read([] {
            QJsonObject data{{"transferId", "t1"}, {"kind", "file"}, {"fileName", hostileFile()}, {"senderName", hostileName()}, {"textPayload", hostileText()}};
            const auto row = NotificationRow::fromJson(QJsonObject{{"id", "n1"},
                                                                   {"title", QStringLiteral("From ") + hostileName()},
                                                                   {"body", hostileFile() + QStringLiteral("\n2 files")},
                                                                   {"data", data}});
            if (!row || !row->payload)
                return QStringList{QStringLiteral("unread")};
            return QStringList{*row->title, *row->body, *row->payload->fileName, *row->payload->senderName, *row->payload->textPayload};
        }) << QStringList{QStringLiteral("From ") + cleanName(), cleanFile() + QStringLiteral("\n2 files"), cleanFile(), cleanName(), cleanText()};

        QTest::newRow("clicked notification's entry") << Read([] {
            QJsonObject map{{"transferId", "t1"}, {"kind", "file"}, {"fileName", hostileFile() + QStringLiteral("|b.pdf")},
                            {"senderName", hostileName()}, {"originDeviceId", "d1"}};
            const TransactionView e = NotificationClickService::convertToTransactionFormat(map);
            return QStringList{e.display_info, e.file_name.value_or(QString()), e.content_lines.value(0)};
        }) << QStringList{QStringLiteral("From: ") + cleanName(), cleanFile() + QStringLiteral("|b.pdf"), cleanFile()};

        QTest::newRow("device") << Read([] {
            const DeviceRecord d = DeviceRecord::fromJson(QJsonObject{{"id", "d1"}, {"name", hostileName()}, {"short_name", hostileName()},
                                                                      {"device_name", hostileName()}, {"device_model", hostileName()}});
            return QStringList{d.name.value_or(QString()), d.short_name.value_or(QString()), d.device_name, d.device_model};
        }) << QStringList{cleanName(), cleanName(), cleanName(), cleanName()};

        QTest::newRow("friend") << Read([] {
            const FriendEntry f = FriendEntry::fromJson(QJsonObject{{"id", "f1"}, {"first_name", hostileName()}, {"last_name", "Doe"}});
            return QStringList{f.first_name, f.name};
        }) << QStringList{cleanName(), cleanName() + QStringLiteral(" Doe")};

        QTest::newRow("support ticket and reply") << Read([] {
            const SupportTicketRecord t = SupportTicketRecord::fromJson(QJsonObject{{"id", "s1"}, {"subject", hostileFile()}, {"description", hostileText()}});
            const TicketReplyRecord r = TicketReplyRecord::fromJson(QJsonObject{{"id", "r1"}, {"message", hostileText()}, {"user_name", hostileName()}});
            return QStringList{t.subject, t.description, r.message, r.user_name.value_or(QString()),
                               SupportTicketService::fileNameFromUrl(QStringLiteral("https://example.org/a/1700000000000_invoice%E2%80%AEfdp.exe"))};
        }) << QStringList{cleanFile(), cleanText(), cleanText(), cleanName(), cleanFile()};

        QTest::newRow("in-app notification") << Read([] {
            const InAppNotificationRecord n = InAppNotificationRecord::fromJson(QJsonObject{{"id", "n1"}, {"title", hostileName()}, {"message", hostileText()}});
            return QStringList{n.title, n.message};
        }) << QStringList{cleanName(), cleanText()};
    }

    void readersCleanWhatTheyRead()
    {
        QFETCH(Read, read);
        QFETCH(QStringList, expected);
        QCOMPARE(read(), expected);
    }

    // A shown name that was cleaned still finds its stored file, at its
    // position and by its name.
    void aCleanedNameFindsItsStoredFile()
    {
        TransferRecord record;
        record.file_name = QStringLiteral("a.pdf | ") + hostileFile() + QStringLiteral(" | c.txt");
        record.r2_key = QStringLiteral("k/a,k/invoice,k/c");
        const QStringList shown = TransactionView::fromJson(QJsonObject{{"id", "t1"}, {"kind", "file"}, {"file_name", record.file_name}}).content_lines;
        QCOMPARE(shown, (QStringList{QStringLiteral("a.pdf"), cleanFile(), QStringLiteral("c.txt")}));
        QCOMPARE(TransferService::storageKeyFor(record, shown.at(1), 1), std::optional<QString>(QStringLiteral("k/invoice")));
        QCOMPARE(TransferService::storageKeyFor(record, shown.at(1)), std::optional<QString>(QStringLiteral("k/invoice")));
    }

    // The details dialog opened from a clicked notification shows the name
    // as it is, never as another file type.
    void detailsOfANotificationShowNoOverride()
    {
        QJsonObject map{{"transferId", "t1"}, {"kind", "file"}, {"fileName", hostileFile()}, {"senderName", hostileName()}, {"originDeviceId", "d1"}};
        TransactionDetailsDialog dialog(NotificationClickService::convertToTransactionFormat(map));
        int named = 0;
        for (const QLabel *label : dialog.findChildren<QLabel *>()) {
            QVERIFY2(!label->text().contains(kOverride), qPrintable(label->objectName()));
            named += label->text().contains(cleanFile()) ? 1 : 0;
        }
        QVERIFY(named > 0);
    }
};

QTEST_MAIN(TestOutsideNames)
#include "tst_outside_names.moc"
