// The support services against the local backend with two accounts: a
// ticket with attachments listed with its status, the unread counts and the
// viewed mark, replies (and the live stream of a ticket's replies), the
// category table, attachment names and addresses, and what another account
// and a signed-out caller get.

#include "support_test_support.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace velmora::app;
using namespace support_test;

// One in-process backend is started once. Accounts a and b and a signed-out session last across
// all slots, while the two support services are single instances that actAs points at whichever
// session a step needs.
class TestSupportTicketService : public QObject {
    Q_OBJECT

    Environment env;
    Account a, b;
    // A session that is initialized but never signed in; it shows what an unauthenticated caller
    // gets.
    std::unique_ptr<SupabaseService> signedOut;

    SupportTicketService &tickets() { return SupportTicketService::instance(); }
    SupportTicketReplyService &replies() { return SupportTicketReplyService::instance(); }

    // Switches the services to `who` before submitting, so the ticket belongs to that account, and
    // leaves them acting for it afterwards. Category and description are fixed; the inserted row's
    // id is returned.
    QString openTicket(const Account &who, const QString &subject, const QStringList &files = {})
    {
        Environment::actAs(who.session.get());
        const SupportTicketRecord row = wait(tickets().submitTicket(files, QStringLiteral("billing"), QStringLiteral("Details"), subject));
        return row.id;
    }

private slots:
    // Order matters: the backend must be running before accounts can be created, and the
    // signed-out session must finish initialize before any slot uses it.
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        env.backend.start();
        a = env.newAccount("alice");
        b = env.newAccount("bob");
        signedOut = std::make_unique<SupabaseService>(env.sessionOptions(env.newStoreFile()));
        wait(signedOut->initialize());
    }

    // Points the services back at the process's own session after each slot, so one slot's account
    // never carries into the next.
    void cleanup() { Environment::actAs(nullptr); }

    void ticketWithAttachmentsIsListedAsOpenMedium()
    {
        Environment::actAs(a.session.get());
        const QString one = wait(tickets().uploadAttachment(env.newFile(QStringLiteral("screen shot (1).png"), "png one")));
        // Moving the test clock by one millisecond means the two uploads are made at different
        // clock readings.
        env.clock.shiftEpochMs(1);
        const QString two = wait(tickets().uploadAttachment(env.newFile(QStringLiteral("log.txt"), "log two")));
        const QString prefix = q(env.backend.url()) + QStringLiteral("/storage/v1/object/public/support-attachments/") + a.id + QLatin1Char('/');
        // The upload lands in the account's folder of the public support-attachments bucket, and
        // its name ends with the cleaned file name after an underscore. fileNameFromUrl takes that
        // leading part back off.
        QVERIFY2(one.startsWith(prefix) && one.endsWith(QStringLiteral("_screen_shot__1_.png")), qPrintable(one));
        QCOMPARE(SupportTicketService::fileNameFromUrl(one), QStringLiteral("screen_shot__1_.png"));
        // Fetching the second address by path alone from the backend shows that the bytes were
        // stored as written.
        QCOMPARE(QString::fromStdString(env.backend.http().get(s(two).substr(env.backend.url().size())).body), QStringLiteral("log two"));

        const QString id = openTicket(a, QStringLiteral("Two files"), {one, two});
        QVERIFY(!id.isEmpty());
        const QList<SupportTicketRecord> mine = wait(tickets().getUserTickets());
        const auto it = std::find_if(mine.begin(), mine.end(), [&](const SupportTicketRecord &t) { return t.id == id; });
        QVERIFY(it != mine.end());
        QCOMPARE(it->status, QStringLiteral("open"));
        // The new ticket reads back as open with medium priority, although submitTicket was never
        // given a priority.
        QCOMPARE(it->priority, QStringLiteral("medium"));
        QCOMPARE(it->category, QStringLiteral("billing"));
        QCOMPARE(it->attached_files, (QStringList{one, two}));
        QVERIFY(it->created_at.has_value());

        // Bob sees none of it; signed out, the list is empty and a ticket fails.
        Environment::actAs(b.session.get());
        for (const SupportTicketRecord &t : wait(tickets().getUserTickets()))
            QVERIFY(t.id != id);
        Environment::actAs(signedOut.get());
        QVERIFY(wait(tickets().getUserTickets()).isEmpty());
        // Signed out, listing quietly returns an empty list, while submitting and uploading fail
        // with the same message.
        QCOMPARE(failureOf(tickets().submitTicket({}, QStringLiteral("support"), QStringLiteral("d"), QStringLiteral("s"))),
                 std::optional<QString>(QStringLiteral("User not authenticated")));
        QCOMPARE(failureOf(tickets().uploadAttachment(env.newFile(QStringLiteral("x.png"), "x"))), std::optional<QString>(QStringLiteral("User not authenticated")));
    }

    void attachmentsAreCheckedBeforeUpload()
    {
        Environment::actAs(a.session.get());
        QCOMPARE(failureOf(tickets().uploadAttachment(env.tmp.path() + QStringLiteral("/missing.png"))),
                 std::optional<QString>(QStringLiteral("File not found: ") + env.tmp.path() + QStringLiteral("/missing.png")));
        // A sparse file one byte over the limit is refused without being read.
        const QString big = env.tmp.path() + QStringLiteral("/big.bin");
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // One byte past kMaxAttachmentBytes is the smallest size that must be refused.
        QVERIFY(f.resize(SupportTicketService::kMaxAttachmentBytes + 1));
        f.close();
        QCOMPARE(failureOf(tickets().uploadAttachment(big)), std::optional<QString>(SupportTicketService::attachmentTooLargeMessage()));
    }

    // Per-ticket counts report unread staff replies on any ticket: 2, 0 and 5 here. The total
    // counts only tickets that are not resolved and have unread replies, so it starts at 1. A
    // reply on the in-progress ticket raises it to 2, and marking the open ticket viewed lowers it
    // to 1.
    void unreadCountsActiveTicketsWithUnreadStaffReplies()
    {
        // A fresh account keeps the totals free of tickets that other slots created.
        Account c = env.newAccount("carol");
        const QString open = openTicket(c, QStringLiteral("open"));
        const QString progress = openTicket(c, QStringLiteral("in progress"));
        const QString resolved = openTicket(c, QStringLiteral("resolved"));
        // Status changes go through the staff side of the backend, not through the account's
        // session.
        env.setStatus(progress, "in_progress");
        env.setStatus(resolved, "resolved");
        env.staffReply(open, QStringLiteral("1"));
        env.staffReply(open, QStringLiteral("2"));
        for (int i = 0; i < 5; ++i)
            env.staffReply(resolved, QString::number(i));

        Environment::actAs(c.session.get());
        QCOMPARE(wait(tickets().getUnreadAdminRepliesCount(open)), 2);
        QCOMPARE(wait(tickets().getUnreadAdminRepliesCount(progress)), 0);
        QCOMPARE(wait(tickets().getUnreadAdminRepliesCount(resolved)), 5);
        QCOMPARE(wait(tickets().getUnreadSupportTicketsCount()), 1);

        // A staff reply on the in-progress ticket makes two.
        env.staffReply(progress, QStringLiteral("x"));
        QCOMPARE(wait(tickets().getUnreadSupportTicketsCount()), 2);
        QVERIFY(wait(tickets().markTicketAsViewed(open)));
        QCOMPARE(wait(tickets().getUnreadSupportTicketsCount()), 1);

        // Bob's counts of carol's ticket are 0 and his mark is refused.
        Environment::actAs(b.session.get());
        QCOMPARE(wait(tickets().getUnreadAdminRepliesCount(progress)), 0);
        // Bob's refused mark must leave carol's ticket untouched; the count read again as carol is
        // still 1.
        QVERIFY(!wait(tickets().markTicketAsViewed(progress)));
        Environment::actAs(c.session.get());
        QCOMPARE(wait(tickets().getUnreadAdminRepliesCount(progress)), 1);

        // Failures count 0.
        Environment::actAs(signedOut.get());
        QCOMPARE(wait(tickets().getUnreadSupportTicketsCount()), 0);
        QCOMPARE(wait(tickets().getUnreadAdminRepliesCount(progress)), 0);
        QVERIFY(!wait(tickets().markTicketAsViewed(progress)));
    }

    // A staff reply is written first, then the owner's reply. The list comes back in that order,
    // the staff reply carries its user_name, and the owner's reply carries the account's email.
    void repliesOfOwnTicketsOnly()
    {
        const QString id = openTicket(a, QStringLiteral("replies"));
        env.setStatus(id, "in_progress");
        env.staffReply(id, QStringLiteral("Hello from staff"));
        Environment::actAs(a.session.get());
        // Passing nullopt for attachments saves the reply with none; it reads back as an empty
        // list.
        const QString mine = wait(replies().addReply(std::nullopt, QStringLiteral("Thanks"), id));
        QVERIFY(!mine.isEmpty());
        const QList<TicketReplyRecord> list = wait(replies().getTicketReplies(id));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].is_admin, true);
        QCOMPARE(list[0].user_name, std::optional<QString>(QStringLiteral("Dana")));
        QCOMPARE(list[1].id, mine);
        QCOMPARE(list[1].is_admin, false);
        QCOMPARE(list[1].attached_files, QStringList());
        QCOMPARE(list[1].user_email, a.email);

        Environment::actAs(b.session.get());
        QVERIFY(wait(replies().getTicketReplies(id)).isEmpty());
        // For another account, reading the ticket's replies gives an empty list rather than a
        // failure, while writing a reply to it fails.
        QVERIFY(failureOf(replies().addReply(QStringList{}, QStringLiteral("intruder"), id)).has_value());
        Environment::actAs(signedOut.get());
        QCOMPARE(failureOf(replies().addReply(std::nullopt, QStringLiteral("x"), id)), std::optional<QString>(QStringLiteral("User not authenticated")));
    }

    // Two streams are opened on one ticket, the owner's and bob's, each under its own parent
    // object. Deliveries arrive asynchronously, so QTRY polls the spies.
    void liveStreamDeliversStaffRepliesToTheOwnerOnly()
    {
        const QString id = openTicket(a, QStringLiteral("live"));
        env.setStatus(id, "in_progress");
        env.staffReply(id, QStringLiteral("first"));

        Environment::actAs(a.session.get());
        QObject owner;
        SupportReplyStream *live = replies().streamTicketReplies(id, &owner);
        QSignalSpy ownerSpy(live, &SupportReplyStream::repliesChanged);
        Environment::actAs(b.session.get());
        QObject intruder;
        SupportReplyStream *peek = replies().streamTicketReplies(id, &intruder);
        QSignalSpy intruderSpy(peek, &SupportReplyStream::repliesChanged);

        QTRY_VERIFY(!ownerSpy.isEmpty());
        // Each delivery carries the whole current list of replies as its first argument: the
        // counts here grow 1, 2, 3, so the latest delivery is the one to read.
        QList<TicketReplyRecord> rows = ownerSpy.last().first().value<QList<TicketReplyRecord>>();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].message, QStringLiteral("first"));
        QTRY_VERIFY(!intruderSpy.isEmpty());
        QVERIFY(intruderSpy.last().first().value<QList<TicketReplyRecord>>().isEmpty());

        // The staff reply is sent with an empty name; it still arrives marked as staff and with no
        // files.
        env.staffReply(id, QStringLiteral("second"), {}, "");
        QTRY_COMPARE(ownerSpy.last().first().value<QList<TicketReplyRecord>>().size(), 2);
        rows = ownerSpy.last().first().value<QList<TicketReplyRecord>>();
        QCOMPARE(rows[1].message, QStringLiteral("second"));
        QCOMPARE(rows[1].is_admin, true);
        QCOMPARE(rows[1].attached_files, QStringList());
        // The intruder's stream never carries the ticket's rows.
        const int seen = intruderSpy.size();
        env.staffReply(id, QStringLiteral("third"));
        QTRY_COMPARE(ownerSpy.last().first().value<QList<TicketReplyRecord>>().size(), 3);
        QCOMPARE(intruderSpy.size(), seen);
        for (const auto &delivery : intruderSpy)
            QVERIFY(delivery.first().value<QList<TicketReplyRecord>>().isEmpty());
    }

    // Known keys map to fixed names, icons and colours, and matching ignores case, as the
    // "Support" row shows. A key outside the table gets a name built from its underscore-separated
    // words in title case, the generic "category" icon and grey.
    void categories_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QColor>("color");
        QTest::newRow("support") << "support" << "Support" << "support_agent" << QColor(0xFF2196F3);
        QTest::newRow("billing") << "billing" << "Billing" << "payment" << QColor(0xFF4CAF50);
        QTest::newRow("bug") << "bug_report" << "Bug Report" << "bug_report" << QColor(0xFFF44336);
        QTest::newRow("feature") << "feature_request" << "Feature Request / Addition" << "lightbulb" << QColor(0xFF9C27B0);
        QTest::newRow("older technical") << "technical" << "Development Issue" << "code" << QColor(0xFFFF9800);
        QTest::newRow("capital S") << "Support" << "Support" << "support_agent" << QColor(0xFF2196F3);
        QTest::newRow("outside the table") << "billing_question" << "Billing Question" << "category" << QColor(0xFF9E9E9E);
        QTest::newRow("made from the key") << "network_speed_test" << "Network Speed Test" << "category" << QColor(0xFF9E9E9E);
    }

    void categories()
    {
        QFETCH(QString, key);
        QFETCH(QString, name);
        QFETCH(QString, icon);
        QFETCH(QColor, color);
        QCOMPARE(SupportTicketService::getCategoryDisplayName(key), name);
        QCOMPARE(SupportTicketService::getCategoryIcon(key), icon);
        QCOMPARE(SupportTicketService::getCategoryColor(key), color);
    }

    // The part before the first underscore is removed for the numeric upload prefix, but kept
    // whole for "chat_" and "my_". A URL with no path gives "Unknown file", and percent-encoding
    // is decoded.
    void fileNames_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("form upload") << "https://x/storage/v1/object/public/support-attachments/u/1700000000000_report.pdf" << "report.pdf";
        QTest::newRow("underscores kept") << "https://x/b/u/1700000000000_my_big_file.txt" << "my_big_file.txt";
        QTest::newRow("chat upload") << "https://x/b/u/chat_1700000000000_a.png" << "chat_1700000000000_a.png";
        QTest::newRow("short first part") << "https://x/b/u/my_file.txt" << "my_file.txt";
        QTest::newRow("no path") << "https://x" << "Unknown file";
        QTest::newRow("encoded") << "https://x/b/u/1700000000000_a%20b.png" << "a b.png";
    }

    void fileNames()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(SupportTicketService::fileNameFromUrl(url), name);
    }

    // A run of whitespace becomes a single underscore, while each other character that is not an
    // ASCII letter, digit or dot becomes its own underscore. So " (" gives two underscores, "é"
    // gives one, and "../" keeps its dots but loses the slash.
    void cleanNames()
    {
        QCOMPARE(SupportTicketService::cleanFileName(QStringLiteral("my file (2).png")), QStringLiteral("my_file__2_.png"));
        QCOMPARE(SupportTicketService::cleanFileName(QStringLiteral("a  b\tc.txt")), QStringLiteral("a_b_c.txt"));
        QCOMPARE(SupportTicketService::cleanFileName(QStringLiteral("résumé.pdf")), QStringLiteral("r_sum_.pdf"));
        QCOMPARE(SupportTicketService::cleanFileName(QStringLiteral("../../etc")), QStringLiteral(".._.._etc"));
    }

    // Only an address under the public prefix in the caller's own folder passes. Another host,
    // another bucket, another folder with a query added, and the bare prefix all fail.
    void ownAttachmentAddresses()
    {
        Environment::actAs(a.session.get());
        const QString prefix = tickets().attachmentsPublicPrefix();
        QVERIFY(tickets().isOwnAttachmentUrl(QUrl(prefix + a.id + QStringLiteral("/1_x.png"))));
        QVERIFY(!tickets().isOwnAttachmentUrl(QUrl(QStringLiteral("https://evil.example/x.png"))));
        QVERIFY(!tickets().isOwnAttachmentUrl(QUrl(q(env.backend.url()) + QStringLiteral("/storage/v1/object/public/bug-reports/u/1_0.png"))));
        QVERIFY(!tickets().isOwnAttachmentUrl(QUrl(prefix + QStringLiteral("u/x.png?download=1"))));
        QVERIFY(!tickets().isOwnAttachmentUrl(QUrl(prefix)));
    }
};

// A GUI-less main gives the awaited backend requests and the stream's signals an event loop
// without creating widgets.
QTEST_GUILESS_MAIN(TestSupportTicketService)
#include "tst_support_ticket_service.moc"
