// The support page, the new-ticket form, the conversation and the bug
// report dialog offscreen against the local backend: a ticket with two
// attachments listed under its status tab; a staff reply arriving live in
// the open conversation; a reply with an attachment; a resolved ticket
// read-only; images only from the project's own storage; the bug report
// with one screenshot that cannot be uploaded.

#include "platform/core/bidi_text.h"
#include "support_test_support.h"

#include "app/ui/screens/support/bug_report_dialog.h"
#include "app/ui/screens/support/support_ticket_detail_screen.h"
#include "app/ui/screens/support/support_tickets_list_screen.h"
#include "app/ui/screens/support/support_ui.h"
#include "app/ui/screens/support/zoomable_picture.h"
#include "app/ui/app_theme.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/material_icon.h"
#include "app/shell/desktop_links.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/core/clock.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "server/test_control.h"
#include "velmora_test/hostile_names.h"
#include "velmora_test/look_compare.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QDropEvent>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTextCursor>
#include <QScrollBar>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <SQLiteCpp/Statement.h>

using namespace velmora::app;
using namespace support_test;

namespace {

// Wraps a ready value in a finished task, so a file picker installed with setFilePicker answers
// without showing any dialog.
QCoro::Task<std::optional<QStringList>> answer(std::optional<QStringList> paths)
{
    co_return paths;
}

// Counts descendants whose object name starts with prefix and that would be visible if root were
// shown. isVisibleTo ignores root's own visibility. With "ticketCard_" alone it counts every card;
// with an id appended it counts just that card.
int visibleNamed(QWidget *root, const QString &prefix)
{
    int n = 0;
    for (auto *w : root->findChildren<QWidget *>())
        if (w->objectName().startsWith(prefix) && w->isVisibleTo(root))
            ++n;
    return n;
}

// Returns the first matching visible descendant in findChildren order, or nullptr. The tests use
// it both as a presence check and to pick the one visible tile.
QWidget *visibleChild(QWidget *root, const QString &prefix)
{
    for (auto *w : root->findChildren<QWidget *>())
        if (w->objectName().startsWith(prefix) && w->isVisibleTo(root))
            return w;
    return nullptr;
}

// Presses at `from`, moves to `to` with the button held and lets go.
void drag(QWidget *widget, QPointF from, QPointF to)
{
    // Each event's global position is its local point plus the widget's global origin. The press
    // carries LeftButton as both the button and the held buttons, the move carries no button with
    // LeftButton held, and the release carries LeftButton with nothing held. sendEvent delivers
    // all three synchronously.
    const QPointF global = widget->mapToGlobal(QPointF(0, 0));
    QMouseEvent press(QEvent::MouseButtonPress, from, from + global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent move(QEvent::MouseMove, to, to + global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, to + global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// delta is the vertical angle delta in Qt's eighths of a degree, where 120 is one standard step.
// The pixel delta is left empty.
void wheel(QWidget *widget, QPointF at, int delta)
{
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// A screenshot as the backend stored it.
struct StoredShot {
    // One row of storage_objects in the bug-reports bucket, read by storedShots().
    std::string mimetype;
    qint64 size = 0;
};

} // namespace

// All slots share one backend and one signed-in account set up in initTestCase. cleanup() clears
// faults, pickers and the host after each slot, so one test's setup does not leak into the next.
class TestSupportScreens : public QObject {
    Q_OBJECT

    Environment env;
    Account other;
    QString myId;
    // The top-level widget that holds the page or dialog under test. Resetting it deletes
    // everything built on it.
    std::unique_ptr<QWidget> host;
    // Owned by host, so it is valid only until the next host.reset(). openPage() and
    // openBugReport() set it anew.
    velmora::ui::SnackBars *bars = nullptr;
    // A clock the test sets by hand, given to the ticket service only in
    // submitWaitsForAnUploadBatchHeldMidway.
    velmora::ManualClock clock;
    // Collects every address passed to the recording URL opener, so download tests can see what
    // would have been opened without launching anything.
    QStringList opened;

    // Builds a fresh list page on a new 1100 x 900 host and shows it, so visibility checks mean
    // something.
    SupportTicketsListScreen *openPage()
    {
        host.reset();
        // Objects the previous page scheduled with deleteLater are destroyed here, before the new
        // page starts loading.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto *layout = new QVBoxLayout(host.get());
        auto *page = new SupportTicketsListScreen(host.get());
        layout->addWidget(page);
        bars = new velmora::ui::SnackBars(host.get());
        host->show();
        return page;
    }

    // Submits a ticket as the signed-in user, with the description "Details of " followed by the
    // subject. Only a status other than "open" is changed afterwards, through the backend
    // environment.
    QString ticketOf(const QString &subject, const std::string &status = "open", const QStringList &files = {})
    {
        const SupportTicketRecord row = wait(SupportTicketService::instance().submitTicket(files, QStringLiteral("support"), QStringLiteral("Details of ") + subject, subject));
        const QString id = row.id;
        if (status != "open")
            env.setStatus(id, status);
        return id;
    }

    SupportTicketDetailScreen *openConversation(SupportTicketsListScreen *page, const QString &id)
    {
        // Returns nullptr if the list does not finish loading within kWaitMs or has no card for
        // id, so callers fail at QVERIFY(chat) instead of crashing.
        if (!QTest::qWaitFor([page] { return !page->isLoading(); }, velmora::test_support::kWaitMs))
            return nullptr;
        QWidget *card = page->findChild<QWidget *>(QStringLiteral("ticketCard_") + id);
        if (!card)
            return nullptr;
        // Clicks 20 px in from the card's top-left corner, which opens the conversation shown as
        // page->detail().
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 20));
        return page->detail();
    }

    // Unlike openPage(), this does not flush deferred deletes. The dialog is shown over a 1000 x
    // 800 host that also carries the snack bars.
    BugReportDialog *openBugReport()
    {
        host.reset();
        host = std::make_unique<QWidget>();
        host->resize(1000, 800);
        bars = new velmora::ui::SnackBars(host.get());
        host->show();
        return BugReportDialog::show(host.get());
    }

    // A picture file of `size` (with an alpha channel when asked), noisy so
    // that it does not compress to nothing.
    QString picture(const QString &name, QSize size, const char *format = "PNG")
    {
        QImage image(size, QImage::Format_ARGB32);
        // A fixed seed, so the same picture bytes are produced on every run.
        quint32 seed = 12345;
        for (int y = 0; y < size.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                // A linear congruential step. Together with the next line it gives noise that PNG
                // and JPEG cannot shrink much.
                seed = seed * 1664525u + 1013904223u;
                // Red comes from the top byte, green from the next byte and blue from x. Alpha
                // ranges from 128 to 255, so every pixel keeps some opacity while the image still
                // has a real alpha channel.
                line[x] = qRgba(int(seed >> 24), int(seed >> 16) & 0xFF, x & 0xFF, 128 + int(seed & 0x7F));
            }
        }
        // The file goes under the environment's temporary directory. An empty string comes back if
        // saving in that format fails.
        const QString path = env.tmp.path() + QLatin1Char('/') + name;
        if (!image.save(path, format))
            return {};
        return path;
    }

    QList<StoredShot> storedShots()
    {
        // The server's database lock is held for the whole query.
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement rows(env.backend.server().database(), "SELECT mimetype, size FROM storage_objects WHERE bucket_id = 'bug-reports' AND name LIKE ?");
        // Matches only objects named under "<myId>/", that is, this user's uploads.
        rows.bind(1, s(myId) + "/%");
        QList<StoredShot> shots;
        while (rows.executeStep())
            shots << StoredShot{rows.getColumn(0).getString(), rows.getColumn(1).getInt64()};
        return shots;
    }

    // Empties the reports table and the bug-report bucket, so the report and upload counts checked
    // later start from zero.
    void clearBugReports()
    {
        auto lock = env.backend.server().lockDatabase();
        env.backend.server().database().exec("DELETE FROM bug_reports");
        env.backend.server().database().exec("DELETE FROM storage_objects WHERE bucket_id = 'bug-reports'");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        // English is set before any screen is built, so the literal English texts compared in the
        // tests match.
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("en"));
        env.backend.start();
        const std::string email = env.backend.uniqueEmail("screens");
        env.backend.signUp(email, s(kPassword));
        // The session is configured, initialized and signed in once for the whole run. myId then
        // feeds the storage paths and queries used later.
        SupabaseService::instance().configure(env.sessionOptions(env.newStoreFile()));
        wait(SupabaseService::instance().initialize());
        wait(SupabaseService::instance().signInWithEmail(q(email), kPassword));
        myId = SupabaseService::instance().currentUser()->id();
        other = env.newAccount("other");
        // Returns to the process's own session and the system clock, as cleanup() also does.
        Environment::actAs(nullptr);
        // Records addresses instead of opening them. anAttachmentTheSystemCannotOpenSaysSo removes
        // this opener for a while and puts it back.
        setUrlOpener([this](const QUrl &url) { opened << url.toString(); });
    }

    void cleanup()
    {
        // An empty picker clears whatever picker the last test installed.
        support_ui::setFilePicker({});
        Environment::actAs(nullptr);   // the process's session, the system clock
        // Drops every endpoint fault, so a delay or a cut body set in one test does not slow or
        // break the next.
        env.backend.server().testControl().clearAll();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void newTicketWithTwoAttachmentsIsListedUnderItsTab()
    {
        // Created before the page opens, so the in-progress tab has a ticket of its own to show.
        const QString inProgress = ticketOf(QStringLiteral("Already in progress"), "in_progress");
        SupportTicketsListScreen *page = openPage();
        QTRY_VERIFY(!page->isLoading());

        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("newTicketButton")), Qt::LeftButton);
        QVERIFY(page->showsNewTicketForm());
        const QString one = env.newFile(QStringLiteral("first shot.png"), "one");
        const QString two = env.newFile(QStringLiteral("log (2).txt"), "two");
        // The picker hands back both files at once. Both are uploaded and the bar reports the
        // count.
        support_ui::setFilePicker([one, two] { return answer(QStringList{one, two}); });
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chooseFilesButton")), Qt::LeftButton);
        QTRY_COMPARE(page->attachedFileUrls().size(), 2);
        QTRY_VERIFY(!page->isBusy());
        QTRY_COMPARE(bars->currentText(), QStringLiteral("2 files uploaded successfully"));
        // The attachment limit label must mention 25.
        QVERIFY(page->findChild<QLabel *>(QStringLiteral("attachmentLimit"))->text().contains(QStringLiteral("25")));

        // Nothing is sent while a field is empty.
        auto *submit = page->findChild<QPushButton *>(QStringLiteral("submitTicketButton"));
        // The subject is still empty here, so pressing Submit only shows subjectError and sends
        // nothing.
        QTest::mouseClick(submit, Qt::LeftButton);
        QVERIFY(!page->findChild<QLabel *>(QStringLiteral("subjectError"))->text().isEmpty());
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("subjectField")), QStringLiteral("Two files attached"));
        QTest::keyClicks(page->findChild<QPlainTextEdit *>(QStringLiteral("descriptionField")), QStringLiteral("See the screenshot and the log."));
        QTest::mouseClick(submit, Qt::LeftButton);
        QTRY_VERIFY(!page->showsNewTicketForm());
        QVERIFY(page->attachedFileUrls().isEmpty());
        QTRY_VERIFY(!page->isLoading());

        // The new ticket's id is found by its subject among the tickets the page loaded after
        // submitting.
        QString created;
        for (const SupportTicketRecord &t : page->tickets())
            if (t.subject == QStringLiteral("Two files attached"))
                created = t.id;
        QVERIFY(!created.isEmpty());
        // Polled, because cards added to a shown page become visible only after the event loop
        // runs.
        QTRY_COMPARE(visibleNamed(page, QStringLiteral("ticketCard_") + created), 1);
        QWidget *card = page->findChild<QWidget *>(QStringLiteral("ticketCard_") + created);
        // Chips: a symbol of the icon font beside the text, no text glyph.
        const auto chipOf = [card](const char *name) {
            // Returns the chip's text and its icon's name as a pair, so one comparison checks
            // both.
            QWidget *chip = card->findChild<QWidget *>(QLatin1String(name));
            return std::pair{chip->findChild<QLabel *>(QStringLiteral("chipText"))->text(), chip->findChild<MaterialIcon *>(QStringLiteral("chipIcon"))->name()};
        };
        // Two attachments give the chip text "2" with the attach_file symbol. An open ticket's
        // status chip reads "Open" with a circle.
        QCOMPARE(chipOf("attachmentChip"), (std::pair{QStringLiteral("2"), QStringLiteral("attach_file")}));
        QCOMPARE(chipOf("statusChip"), (std::pair{QStringLiteral("Open"), QStringLiteral("circle")}));
        // Only "view" in the card's menu.
        const auto actions = card->findChild<QToolButton *>(QStringLiteral("ticketMenu"))->menu()->actions();
        // An open ticket's card menu offers only the "view" action.
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions[0]->data().toString(), QStringLiteral("view"));

        // Tabs: "open" shows it and not the in-progress one; "in_progress" the other way round.
        // (Cards added to the shown page show once the event loop turns.)
        QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("tab_open")), Qt::LeftButton);
        // On the "open" tab the new ticket shows and the in-progress one does not. The
        // "in_progress" tab below shows the reverse.
        QTRY_COMPARE(visibleNamed(page, QStringLiteral("ticketCard_") + created), 1);
        QCOMPARE(visibleNamed(page, QStringLiteral("ticketCard_") + inProgress), 0);
        QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("tab_in_progress")), Qt::LeftButton);
        QTRY_COMPARE(visibleNamed(page, QStringLiteral("ticketCard_") + inProgress), 1);
        QCOMPARE(visibleNamed(page, QStringLiteral("ticketCard_") + created), 0);
        QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("tab_closed")), Qt::LeftButton);
        // No ticket is closed, so the closed tab shows its empty-state widget and no card at all.
        QTRY_VERIFY(visibleChild(page, QStringLiteral("ticketsEmpty")));
        QCOMPARE(visibleNamed(page, QStringLiteral("ticketCard_")), 0);
    }

    void failedUploadsAreReportedAndDroppedFilesAttach()
    {
        SupportTicketsListScreen *page = openPage();
        QTRY_VERIFY(!page->isLoading());
        page->setShowNewTicketForm(true);
        // The picked file does not exist, so its upload fails and the translated failure text
        // appears with nothing attached.
        support_ui::setFilePicker([this] { return answer(QStringList{env.tmp.path() + QStringLiteral("/gone.png")}); });
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chooseFilesButton")), Qt::LeftButton);
        QTRY_COMPARE(bars->currentText(), velmora::l10n::t("support_tickets.files_upload_failed"));
        QVERIFY(page->attachedFileUrls().isEmpty());

        // A drop on the attachment area attaches like a pick.
        const QString dropped = env.newFile(QStringLiteral("dropped.pdf"), "pdf");
        // A local file URL, as a file manager would drag it.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(dropped)});
        QWidget *area = page->findChild<QWidget *>(QStringLiteral("attachmentDropArea"));
        // The enter event must be accepted, because a drag that is refused on entry never gets a
        // drop.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &drop);
        QTRY_COMPARE(page->attachedFileUrls().size(), 1);
        // Uploaded keys put a prefix and an underscore before the file name (see the "<epoch
        // ms>_second.txt" key in submitWaitsForAnUploadBatchHeldMidway), so the stored address
        // ends in "_dropped.pdf".
        QVERIFY(page->attachedFileUrls()[0].endsWith(QStringLiteral("_dropped.pdf")));

        // A long name is cut with an ellipsis inside the panel, not widening it.
        const QString longName = QString(150, QLatin1Char('n')) + QStringLiteral(".pdf");
        // A file named with 150 'n' characters and ".pdf" is picked as a second attachment.
        support_ui::setFilePicker([this, longName] { return answer(QStringList{env.newFile(longName, "pdf")}); });
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chooseFilesButton")), Qt::LeftButton);
        QTRY_COMPARE(page->attachedFileUrls().size(), 2);
        QWidget *panel = page->findChild<QWidget *>(QStringLiteral("newTicketPanel"));
        velmora::ui::ElidedLabel *shown = nullptr;
        for (auto *name : page->findChildren<velmora::ui::ElidedLabel *>(QStringLiteral("attachmentName")))
            if (name->text() == longName)
                shown = name;
        QVERIFY(shown);
        // The label must be elided and its right edge must stay within the panel's width. Polled,
        // because elision follows the layout pass.
        QTRY_VERIFY(shown->isElided() && shown->mapTo(panel, QPoint(shown->width(), 0)).x() <= panel->width());
        QVERIFY(shown->font().underline());
    }

    void staffReplyArrivesLiveAndTheUserAnswersWithAFile()
    {
        const QString id = ticketOf(QStringLiteral("Live chat"), "in_progress");
        // This staff reply exists before the conversation opens, so it arrives with the first
        // load.
        env.staffReply(id, QStringLiteral("Hello, how can we help?"));
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        QTRY_VERIFY(!chat->isLoading());
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("staffMessage_")), 1);
        QVERIFY(visibleChild(chat, QStringLiteral("chatActiveBadge")));
        QCOMPARE(visibleChild(chat, QStringLiteral("chatActiveBadge"))->findChild<QLabel *>(QStringLiteral("chipText"))->text(), QStringLiteral("Chat Active"));
        QTRY_COMPARE(chat->unreadCount(), 1);
        // The singular sentence for one unread message.
        QCOMPARE(chat->findChild<QLabel *>(QStringLiteral("unreadText"))->text(), QStringLiteral("You have 1 unread message"));

        // The staff's reply made now shows without any reload, lighting the banner.
        env.staffReply(id, QStringLiteral("<b>Please</b> send the log"), {}, "Dana");
        // This reply was made while the conversation was open. It must appear and raise the unread
        // count without any reload.
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("staffMessage_")), 2);
        QTRY_COMPARE(chat->unreadCount(), 2);
        QTRY_COMPARE(chat->findChild<QLabel *>(QStringLiteral("unreadText"))->text(), QStringLiteral("You have 2 unread messages"));
        // The reply carries tags, and its label must show them as written in plain text rather
        // than render them.
        bool plainText = false;
        for (auto *label : chat->findChildren<QLabel *>(QStringLiteral("messageText")))
            if (label->isVisibleTo(chat) && label->text() == QStringLiteral("<b>Please</b> send the log"))
                plainText = label->textFormat() == Qt::PlainText;
        QVERIFY(plainText);

        // Marking as read resets the count to zero and shows the translated confirmation.
        QTest::mouseClick(chat->findChild<QPushButton *>(QStringLiteral("markReadButton")), Qt::LeftButton);
        QTRY_COMPARE(chat->unreadCount(), 0);
        QTRY_COMPARE(bars->currentText(), velmora::l10n::t("support_tickets.marked_as_read"));

        // Two picks add up; the reply carries both files.
        const QString log = env.newFile(QStringLiteral("app.log.txt"), "log");
        const QString shot = env.tmp.path() + QStringLiteral("/shot.png");
        // A 16 x 12 PNG, so one of the two reply attachments is a picture that gets an image tile.
        QImage picture(16, 12, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(shot));
        support_ui::setFilePicker([log] { return answer(QStringList{log}); });
        QTest::mouseClick(chat->findChild<QPushButton *>(QStringLiteral("addFilesButton")), Qt::LeftButton);
        QTRY_COMPARE(chat->pendingAttachments().size(), 1);
        // Moves the environment clock on by 1 ms, so the second pick's upload happens at a later
        // millisecond than the first's.
        env.clock.shiftEpochMs(1);
        support_ui::setFilePicker([shot] { return answer(QStringList{shot}); });
        QTest::mouseClick(chat->findChild<QPushButton *>(QStringLiteral("addFilesButton")), Qt::LeftButton);
        QTRY_COMPARE(chat->pendingAttachments().size(), 2);
        QTest::keyClicks(chat->findChild<QPlainTextEdit *>(QStringLiteral("messageInput")), QStringLiteral("Here it is"));
        QTRY_VERIFY(chat->findChild<QPushButton *>(QStringLiteral("sendButton"))->isEnabled());
        QTest::mouseClick(chat->findChild<QPushButton *>(QStringLiteral("sendButton")), Qt::LeftButton);
        // Two own messages: the ticket's own text and the reply just sent.
        QTRY_VERIFY(visibleNamed(chat, QStringLiteral("ownMessage_")) == 2);   // the ticket and the reply
        QVERIFY(chat->pendingAttachments().isEmpty());
        const QList<TicketReplyRecord> stored = wait(SupportTicketReplyService::instance().getTicketReplies(id));
        // Three stored replies: the two staff replies and the user's own. The last one carries
        // both files, and the first file's address contains "/chat_".
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored.last().message, QStringLiteral("Here it is"));
        QCOMPARE(stored.last().attached_files.size(), 2);
        QVERIFY(stored.last().attached_files[0].contains(QStringLiteral("/chat_")));
        // The own storage's picture loads into its thumbnail.
        QTRY_VERIFY([&] {
            // The lambda is called inside QTRY_VERIFY, so every retry scans the tiles again until
            // one has a loaded pixmap.
            for (auto *tile : chat->findChildren<QLabel *>(QStringLiteral("imageTile")))
                if (tile->isVisibleTo(chat) && !tile->pixmap().isNull())
                    return true;
            return false;
        }());
        QTRY_VERIFY(visibleChild(chat, QStringLiteral("fileTile")));

        // A file tile's download opens the file's address.
        opened.clear();
        QTest::mouseClick(visibleChild(chat, QStringLiteral("fileTile"))->findChild<QToolButton *>(QStringLiteral("downloadButton")), Qt::LeftButton);
        // One click opens exactly one address, the uploaded log's, whose name ends in
        // "_app.log.txt".
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].endsWith(QStringLiteral("_app.log.txt")));
    }

    void conversationShowsEveryWordAndTheNewestMessage()
    {
        const QString id = ticketOf(QStringLiteral("Long chat"), "in_progress");
        // Ten short replies and one long one make the list taller than the view.
        for (int i = 0; i < 10; ++i)
            env.staffReply(id, QStringLiteral("Reply number %1 from the staff").arg(i));
        env.staffReply(id, QStringLiteral("Thanks for the details! We could not reproduce the stall here yet, neither on the office network nor at home. "
                                          "Could you tell us a little more about the connection? Which network are you on?"));
        SupportTicketsListScreen *page = openPage();
        // Resizing the host to 560 x 600 forces the long reply to wrap into several lines.
        host->resize(560, 600);
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        QTRY_VERIFY(!chat->isLoading());
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("staffMessage_")), 11);
        QScrollBar *bar = chat->findChild<QScrollArea *>(QStringLiteral("messageList"))->verticalScrollBar();
        // The list must be scrollable and scrolled to its end, where the newest message is.
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());

        // Every text fits its bubble: the wrapped lines need no more than it has.
        const auto allFit = [chat](QString *cut) {
            // Measures each visible message label twice. The word-wrapped bounding rect uses the
            // label's content width and a 100000 px height as a limit that is never reached.
            // heightForWidth gives the label's own measure. Either one exceeding the label's
            // height counts as cut, and the text is reported.
            for (auto *label : chat->findChildren<QLabel *>(QStringLiteral("messageText"))) {
                if (!label->isVisibleTo(chat))
                    continue;
                const QRect room = label->contentsRect();
                const QRect need = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, label->text());
                // Also as the label itself counts its height for its width.
                if (need.height() > room.height() || label->heightForWidth(label->width()) > label->height()) {
                    *cut = label->text();
                    return false;
                }
            }
            return true;
        };
        QString cut;
        QTRY_VERIFY2(allFit(&cut), qPrintable(cut));

        // A reply arriving later is scrolled to as well.
        env.staffReply(id, QStringLiteral("Newest one"));
        // The twelfth reply arrives after the view has settled. It must still be scrolled to and
        // still fit.
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("staffMessage_")), 12);
        QTRY_VERIFY(bar->value() == bar->maximum());
        QTRY_VERIFY2(allFit(&cut), qPrintable(cut));
    }

    void imagesLoadOnlyFromOwnStorage()
    {
        const QString id = ticketOf(QStringLiteral("Foreign image"), "in_progress");
        env.staffReply(id, QStringLiteral("look"), {QStringLiteral("http://127.0.0.1:9/evil/track.png")});
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        // The attachment's address is outside the project's own storage, so the image tile ends in
        // its failed state.
        QTRY_VERIFY(visibleChild(chat, QStringLiteral("imageTile_failed")));
    }

    void downloadsOpenOnlyOwnStorageAddresses()
    {
        const QString id = ticketOf(QStringLiteral("Foreign files"), "in_progress");
        // An address under the own attachments prefix in a staff folder, the only one that should
        // open.
        const QString own = SupportTicketService::instance().attachmentsPublicPrefix() + QStringLiteral("staff/") + id + QStringLiteral("/1700000000000_guide.pdf");
        // Addresses in the attachment list and in a message's marker.
        env.staffReply(id, QStringLiteral("files [FILE_URLS:file:///etc/passwd.txt|https://evil.example/run.sh]"),
                       {QStringLiteral("http://127.0.0.1:9/evil/report.pdf"), own,
                        SupportTicketService::instance().attachmentsPublicPrefix() + QStringLiteral("x/../../../elsewhere.zip")});
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        // Five file tiles: two from the message's FILE_URLS marker and three from the attachment
        // list, one of them under the own prefix but climbing out of it with "..".
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("fileTile")), 5);
        opened.clear();
        QStringList refused;
        QString openingText;
        QColor openingColor;
        for (auto *tile : chat->findChildren<QWidget *>(QStringLiteral("fileTile"))) {
            if (!tile->isVisibleTo(chat))
                continue;
            // The queue and the current bar are cleared before each click, so currentText()
            // reflects only that click.
            bars->clearQueue();
            bars->removeCurrent();
            QTest::mouseClick(tile->findChild<QToolButton *>(QStringLiteral("downloadButton")), Qt::LeftButton);
            // The error text built with an empty argument serves as a prefix that matches whatever
            // address follows it.
            if (bars->currentText().startsWith(velmora::l10n::t("support_tickets.error_opening", {QString()}))) {
                refused << tile->findChild<QLabel *>(QStringLiteral("fileName"))->toolTip();
            } else {
                openingText = bars->currentText();
                openingColor = bars->currentBackground();
            }
        }
        // Only the own-storage address reached the opener. The other four were refused with the
        // error bar.
        QCOMPARE(opened, QStringList{own});
        QCOMPARE(refused.size(), 4);
        // Opening a file is an information: a blue bar.
        QCOMPARE(openingColor.rgba(), QColor(0xFF2196F3).rgba());
        // The file's name keeps its own direction inside the sentence.
        QCOMPARE(openingText, velmora::l10n::t("support_tickets.opening_file", {velmora::bidi::isolated(SupportTicketService::fileNameFromUrl(own))}));
    }

    // The system takes the address and then finds no program for it: the
    // bar says the file could not be opened, not only that it is opening.
    // The desktop's own opener tool runs; a stand-in for it on the PATH
    // notes the address and ends as told.
    void anAttachmentTheSystemCannotOpenSaysSo_data()
    {
        // Exit code 3 makes the system fail to open the file, and 0 lets it succeed.
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no program for the file") << 3;
        QTest::newRow("opened") << 0;
    }
    void anAttachmentTheSystemCannotOpenSaysSo()
    {
        QFETCH(int, exitCode);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString noted = bin.filePath(QStringLiteral("address"));
        {
            // A shell script named xdg-open writes its first argument into the "address" file and
            // exits with the row's code. The owner-execute bit lets the shell run it.
            QFile tool(bin.filePath(QStringLiteral("xdg-open")));
            QVERIFY(tool.open(QIODevice::WriteOnly));
            tool.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit %2\n").arg(noted).arg(exitCode).toUtf8());
            tool.close();
            tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const QByteArray path = qgetenv("PATH");
        // Prepended to PATH, so this script is found before any system opener.
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        // An empty opener makes the screen take its desktop opening path instead of recording the
        // address.
        setUrlOpener({});
        // Gives the script up to two minutes to report, matching the 120000 ms wait below.
        setOpenerGrace(std::chrono::minutes(2));   // the stand-in ends at once; a loaded machine may start it late
        // Restores PATH, the 3000 ms grace and the recording opener even when a QVERIFY returns
        // early.
        auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            setOpenerGrace(std::chrono::milliseconds(3000));
            setUrlOpener([this](const QUrl &url) { opened << url.toString(); });
        });

        const QString id = ticketOf(QStringLiteral("Staff log"), "in_progress");
        const QString own = SupportTicketService::instance().attachmentsPublicPrefix() + QStringLiteral("staff/") + id
            + QStringLiteral("/1700000000000_staff-log.txt");
        env.staffReply(id, QStringLiteral("the log"), {own});
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("fileTile")), 1);
        QWidget *tile = nullptr;
        for (auto *candidate : chat->findChildren<QWidget *>(QStringLiteral("fileTile")))
            if (candidate->isVisibleTo(chat))
                tile = candidate;
        bars->clearQueue();
        bars->removeCurrent();
        QTest::mouseClick(tile->findChild<QToolButton *>(QStringLiteral("downloadButton")), Qt::LeftButton);
        // Waits until any bar appears, whether it is the opening notice or the failure.
        QTRY_VERIFY_WITH_TIMEOUT(!bars->currentText().isEmpty(), 120000);
        QFile address(noted);
        QVERIFY(address.open(QIODevice::ReadOnly));
        // The script must have been given exactly the own-storage address.
        QCOMPARE(QString::fromUtf8(address.readAll()), own);
        if (exitCode == 0) {
            QCOMPARE(bars->currentText(), velmora::l10n::t("support_tickets.opening_file", {velmora::bidi::isolated(QStringLiteral("staff-log.txt"))}));
        } else {
            // On failure, the error names the address and the bar uses the failure colour.
            QCOMPARE(bars->currentText(), velmora::l10n::t("support_tickets.error_opening", {QStringLiteral("Could not open ") + own}));
            QCOMPARE(bars->currentBackground(), velmora::ui::SnackBars::colorFor(velmora::ui::SnackKind::Failure));
        }
    }

    // A file tile of the conversation shows a hostile file name as written:
    // its label in plain text, its tool tip escaped.
    void fileTilesShowHostileNamesAsWritten_data()
    {
        QTest::addColumn<QString>("outside");
        // One row per entry of the shared hostile-name table.
        for (const auto &[name, text] : velmora::test_support::hostileNames())
            QTest::newRow(name) << text;
    }

    void fileTilesShowHostileNamesAsWritten()
    {
        QFETCH(QString, outside);
        const QString id = ticketOf(QStringLiteral("Hostile names"), "in_progress");
        // The name plus ".pdf" is percent-encoded after the time prefix, the way an uploaded key
        // would carry it.
        const QString url = SupportTicketService::instance().attachmentsPublicPrefix() + QStringLiteral("staff/") + id
            + QStringLiteral("/1700000000000_") + QString::fromLatin1(QUrl::toPercentEncoding(outside + QStringLiteral(".pdf")));
        // What the tile names the file (a "/" in the name stays a separator).
        const QString shownName = SupportTicketService::fileNameFromUrl(url);
        // Each hostile name must contain '<' or '>', or the checks below would prove nothing.
        const auto markup = [](const QString &text) { return text.contains(QLatin1Char('<')) || text.contains(QLatin1Char('>')); };
        QVERIFY(markup(shownName));
        env.staffReply(id, QStringLiteral("file"), {url});
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        QTRY_VERIFY(visibleChild(chat, QStringLiteral("fileTile")));
        QWidget *tile = visibleChild(chat, QStringLiteral("fileTile"));
        int shown = 0;
        // Any label whose text has markup characters must use PlainText. No tool tip may hold the
        // raw name. A tool tip whose HTML parses back to the name counts as the escaped form.
        for (QWidget *w : tile->findChildren<QWidget *>()) {
            if (auto *label = qobject_cast<QLabel *>(w); label && markup(label->text())) {
                ++shown;
                QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
            }
            const QString tip = w->toolTip();
            QVERIFY2(!tip.contains(shownName), qPrintable(tip));
            if (!tip.isEmpty()) {
                QTextDocument doc;
                doc.setHtml(tip);
                if (doc.toPlainText() == shownName)
                    ++shown;
            }
        }
        // Exactly one plain label and one escaped tool tip carry the name.
        QCOMPARE(shown, 2);   // the label and its tool tip
    }

    // An attachment block's heading counts its files in the language's
    // plural forms: one file is no "1 Attachments".
    void attachmentHeadingsCountInPluralForms()
    {
        const QString id = ticketOf(QStringLiteral("Counted files"), "in_progress");
        const QString prefix = SupportTicketService::instance().attachmentsPublicPrefix() + QStringLiteral("staff/") + id;
        // One reply with one file and another with two give one singular heading and one plural
        // heading.
        env.staffReply(id, QStringLiteral("one"), {prefix + QStringLiteral("/1700000000000_a.pdf")});
        env.staffReply(id, QStringLiteral("two"), {prefix + QStringLiteral("/1700000000001_b.pdf"), prefix + QStringLiteral("/1700000000002_c.pdf")});
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("attachmentHeading")), 2);
        QStringList headings;
        for (auto *label : chat->findChildren<QLabel *>(QStringLiteral("attachmentHeading")))
            if (label->isVisibleTo(chat))
                headings << label->text();
        // Sorted, because findChildren order need not follow the messages.
        headings.sort();
        QCOMPARE(headings, (QStringList{QStringLiteral("1 Attachment"), QStringLiteral("2 Attachments")}));
    }

    void statusTabsStandInARowWhenWideAndScrollWhenNarrow()
    {
        SupportTicketsListScreen *page = openPage();
        QTRY_VERIFY(!page->isLoading());
        auto *strip = page->findChild<QScrollArea *>(QStringLiteral("statusTabStrip"));
        auto *first = page->findChild<QToolButton *>(QStringLiteral("tab_all"));
        auto *last = page->findChild<QToolButton *>(QStringLiteral("tab_closed"));
        // The host's width minus the strip's width. Resizing the host to N + margins then gives a
        // strip exactly N px wide.
        const int margins = host->width() - strip->width();
        // The room left and right of the tabs inside the strip's view.
        const auto sides = [&] {
            // The left gap is the first tab's left edge within the viewport. The right gap is the
            // viewport's width minus the last tab's right edge.
            const int left = first->mapTo(strip->viewport(), QPoint(0, 0)).x();
            const int right = strip->viewport()->width() - last->mapTo(strip->viewport(), QPoint(last->width(), 0)).x();
            return std::pair{left, right};
        };

        // At 801 px the tabs stand in a row, centred: the two gaps differ by at most 1 px and each
        // is wider than 20 px.
        host->resize(801 + margins, 900);
        QTRY_COMPARE(strip->width(), 801);
        QTRY_VERIFY(page->tabsInRow());
        QTRY_VERIFY(std::abs(sides().first - sides().second) <= 1 && sides().first > 20);
        QCOMPARE(strip->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        // At 800 px they no longer stand in a row and start near the left edge. This pins the
        // switch between 800 and 801.
        host->resize(800 + margins, 900);
        QTRY_COMPARE(strip->width(), 800);
        QTRY_VERIFY(!page->tabsInRow());
        QTRY_VERIFY(sides().first <= 8 && sides().second > sides().first);
        // The same after the page was hidden and a tab chosen.
        page->hide();
        // The resize and the filter change happen while the page is hidden. Once shown again, the
        // strip must still lay out from the left.
        host->resize(652 + margins, 900);
        page->setFilter(QStringLiteral("in_progress"));
        page->show();
        QTRY_COMPARE(strip->width(), 652);
        QTRY_VERIFY2(sides().first <= 8, qPrintable(QString::number(sides().first)));
        page->setFilter(QStringLiteral("all"));

        // A phone-wide window: the strip scrolls, and a tapped tab comes to
        // the middle of the window.
        host->resize(420, 900);
        // At 420 px the tabs overhang and the strip scrolls, starting at 0.
        QTRY_VERIFY(strip->horizontalScrollBar()->maximum() > 0);
        QScrollBar *bar = strip->horizontalScrollBar();
        QCOMPARE(bar->value(), 0);
        auto *tab = page->findChild<QToolButton *>(QStringLiteral("tab_in_progress"));
        // Checks first that the tab is not already centred, so the check after the click proves
        // that a scroll happened.
        QVERIFY(tab->mapTo(host.get(), QPoint(tab->width() / 2, 0)).x() != host->width() / 2);
        QTest::mouseClick(tab, Qt::LeftButton);
        QCOMPARE(page->selectedFilter(), QStringLiteral("in_progress"));
        // Tapping the tab scrolls it until its centre lies within 1 px of the host's centre.
        QTRY_VERIFY(bar->value() > 0 && std::abs(tab->mapTo(host.get(), QPoint(tab->width() / 2, 0)).x() - host->width() / 2) <= 1);

        // Tapping a tab while they stand in a row scrolls nothing.
        host->resize(1100, 900);
        // Back at 1100 px the tabs are in a row again. A tap then leaves the strip with nothing to
        // scroll.
        QTRY_VERIFY(page->tabsInRow());
        QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("tab_resolved")), Qt::LeftButton);
        QCOMPARE(page->selectedFilter(), QStringLiteral("resolved"));
        QCOMPARE(strip->horizontalScrollBar()->maximum(), 0);
    }

    void imageShowsARingWhileLoadingAndZoomsInThePreview()
    {
        // A noisy picture, so that its file is large enough to be seen half loaded.
        QImage noise(400, 300, QImage::Format_RGB32);
        // The same linear congruential step as picture(), written into an RGB32 image without
        // alpha.
        quint32 seed = 7;
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, seed = seed * 1664525u + 1013904223u);
        const QString path = env.tmp.path() + QStringLiteral("/noise.png");
        QVERIFY(noise.save(path));
        // The picture is uploaded as a real attachment, so the staff reply's image points into the
        // own storage.
        const QString url = wait(SupportTicketService::instance().uploadAttachment(path, true));
        const QString id = ticketOf(QStringLiteral("Screenshot inside"), "in_progress");
        env.staffReply(id, QStringLiteral("Is this what you see?"), {url});

        // Fetches of the picture stop after its first kilobyte.
        velmora::server::EndpointFault held;
        // The server sends the first 1024 bytes of the picture and then holds the rest. The ring
        // therefore shows a fraction strictly between 0 and 1, and the tile has no pixmap.
        held.cutBodyAfter = 1024;
        held.stallBody = true;
        env.backend.server().testControl().setFault(s(QUrl(url).path()), held);
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        QTRY_VERIFY(visibleChild(chat, QStringLiteral("imageLoading")));
        auto *ring = chat->findChild<velmora::ui::ProgressIndicator *>(QStringLiteral("imageLoading"));
        QTRY_VERIFY(ring->value() > 0 && ring->value() < 1);   // the fraction loaded
        QVERIFY(chat->findChild<QLabel *>(QStringLiteral("imageTile"))->pixmap().isNull());

        // Faults are cleared and the page is rebuilt, so a fresh fetch loads the picture in full.
        env.backend.server().testControl().clearAll();
        page = openPage();
        chat = openConversation(page, id);
        QVERIFY(chat);
        QLabel *tile = nullptr;
        QTRY_VERIFY((tile = chat->findChild<QLabel *>(QStringLiteral("imageTile"))) && !tile->pixmap().isNull());
        QVERIFY(!visibleChild(chat, QStringLiteral("imageLoading")));

        // Clicking the loaded tile opens the preview picture. Any previewBox stays absent or
        // hidden.
        QTest::mouseClick(tile, Qt::LeftButton);
        ZoomablePicture *picture = nullptr;
        QTRY_VERIFY((picture = host->findChild<ZoomablePicture *>(QStringLiteral("previewPicture"))) && picture->isVisible());
        QVERIFY(!host->findChild<QWidget *>(QStringLiteral("previewBox")) || !host->findChild<QWidget *>(QStringLiteral("previewBox"))->isVisible());
        const QPointF centre = QRectF(picture->rect()).center();
        QCOMPARE(picture->zoom(), 1.0);
        // Fitted whole, the picture does not move.
        drag(picture, centre, centre + QPointF(60, 40));
        // At zoom 1 the picture fits whole, so a drag leaves the pan at zero.
        QCOMPARE(picture->pan(), QPointF());

        // 240 is two standard wheel steps, and the expected 1.44 means a factor of 1.2 per step.
        // Zooming at the centre leaves the pan at zero.
        wheel(picture, centre, 240);
        QVERIFY(qFuzzyCompare(picture->zoom(), 1.44));
        QCOMPARE(picture->pan(), QPointF());
        drag(picture, centre, centre + QPointF(10, 0));
        QCOMPARE(picture->pan(), QPointF(10, 0));
        // Never further than the picture overhangs the view.
        drag(picture, centre, centre + QPointF(5000, 0));
        // A 5000 px drag is clamped to how far the zoomed picture overhangs. A further 100 px drag
        // leaves it at the same limit.
        const QPointF furthest = picture->pan();
        QVERIFY(furthest.x() > 10 && furthest.x() < 5000);
        drag(picture, centre, centre + QPointF(100, 0));
        QCOMPARE(picture->pan(), furthest);

        // 2400 would go past kMaxZoom, so the zoom stops there. -4800 brings it back to 1, and the
        // pan returns to zero.
        wheel(picture, centre, 2400);
        QCOMPARE(picture->zoom(), ZoomablePicture::kMaxZoom);
        wheel(picture, centre, -4800);
        QCOMPARE(picture->zoom(), 1.0);
        QCOMPARE(picture->pan(), QPointF());
    }

    void submitWaitsForAnUploadBatchHeldMidway()
    {
        // A fixed wall clock names the uploads' keys in advance.
        clock.setEpochMs(1'700'000'000'000);
        // With the service on the fixed clock, uploaded keys begin with the fixed epoch value.
        // That lets the fault below target the second file's key before the upload exists.
        SupportTicketServiceOptions options;
        options.clock = &clock;
        SupportTicketService::instance().configure(options);
        // The second file's upload is answered only after a while.
        velmora::server::EndpointFault slow;
        // Only that one upload is answered after 2500 ms, so the batch is held with one file done.
        slow.delayMillis = 2500;
        env.backend.server().testControl().setFault(s(QStringLiteral("/storage/v1/object/support-attachments/") + myId + QStringLiteral("/1700000000000_second.txt")), slow);

        SupportTicketsListScreen *page = openPage();
        QTRY_VERIFY(!page->isLoading());
        page->setShowNewTicketForm(true);
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("subjectField")), QStringLiteral("Held upload"));
        QTest::keyClicks(page->findChild<QPlainTextEdit *>(QStringLiteral("descriptionField")), QStringLiteral("Two files, one slow."));
        const QString one = env.newFile(QStringLiteral("first.txt"), "one");
        const QString two = env.newFile(QStringLiteral("second.txt"), "two");
        support_ui::setFilePicker([one, two] { return answer(QStringList{one, two}); });
        auto *submit = page->findChild<QPushButton *>(QStringLiteral("submitTicketButton"));
        // The subject and description are filled, so Submit is enabled before the pick.
        QVERIFY(submit->isEnabled());
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chooseFilesButton")), Qt::LeftButton);

        // Mid-way: the first file is attached, the second still uploading.
        QTRY_COMPARE(page->attachedFileUrls().size(), 1);
        // While a file of the batch is still uploading, Submit shows the busy ring with the
        // "submitting" text, trimmed before comparing. A press on it sends nothing and leaves the
        // form open.
        QVERIFY(!submit->isEnabled());
        QCOMPARE(submit->text().trimmed(), velmora::l10n::t("support_tickets.submitting"));   // beside the busy ring
        auto *busy = qobject_cast<velmora::ui::BusyButton *>(submit);
        QVERIFY(busy && busy->isBusy() && busy->ring()->isVisible());
        QTest::mouseClick(submit, Qt::LeftButton);
        QVERIFY(page->showsNewTicketForm());

        // Once the slow upload lands, both addresses are attached and Submit is enabled again with
        // its normal text.
        QTRY_VERIFY(submit->isEnabled());
        QCOMPARE(page->attachedFileUrls().size(), 2);
        QCOMPARE(submit->text(), velmora::l10n::t("support_tickets.submit"));
        QTest::mouseClick(submit, Qt::LeftButton);
        QTRY_VERIFY(!page->showsNewTicketForm());
        const QList<SupportTicketRecord> mine = wait(SupportTicketService::instance().getUserTickets());
        const auto held = std::find_if(mine.begin(), mine.end(), [](const SupportTicketRecord &t) { return t.subject == QStringLiteral("Held upload"); });
        QVERIFY(held != mine.end());
        // The stored ticket carries both files, so the submit did not go out with only the first.
        QCOMPARE(held->attached_files.size(), 2);
    }

    void ticketCardsAreMadeAsTheyScrollIntoView()
    {
        for (int i = 0; i < 20; ++i)
            ticketOf(QStringLiteral("Batch ticket %1").arg(i));
        SupportTicketsListScreen *page = openPage();
        QTRY_VERIFY(!page->isLoading());
        const int total = int(page->filteredTickets().size());
        QVERIFY(total >= 20);
        QTRY_VERIFY(visibleNamed(page, QStringLiteral("ticketCard_")) > 0);
        const int first = visibleNamed(page, QStringLiteral("ticketCard_"));
        // Fewer cards than tickets exist at first, which shows cards are made lazily and not all
        // at once.
        QVERIFY2(first < total, qPrintable(QStringLiteral("%1 of %2 made at once").arg(first).arg(total)));
        // The newest come first.
        QVERIFY(page->findChild<QWidget *>(QStringLiteral("ticketCard_") + page->filteredTickets().first().id));

        QScrollBar *bar = page->findChild<QScrollArea *>(QStringLiteral("ticketScroll"))->verticalScrollBar();
        // Each retry scrolls to the current end. As new cards are made the maximum grows, so
        // scrolling repeats until every card exists.
        QTRY_VERIFY([&] {
            bar->setValue(bar->maximum());
            return visibleNamed(page, QStringLiteral("ticketCard_")) == total;
        }());
        const QString oldest = page->filteredTickets().last().id;
        // The oldest ticket comes last in filteredTickets, and its card is visible once scrolled
        // to.
        QVERIFY(page->findChild<QWidget *>(QStringLiteral("ticketCard_") + oldest)->isVisibleTo(page));
    }

    // The reply field takes at most 2,000 characters and shows its count.
    // Input stops at the limit: a key does nothing, a paste inserts what
    // fits at the cursor; the text already there, the cursor and undo stay.
    void replyFieldStopsAtItsLimitAndCounts()
    {
        const QString id = ticketOf(QStringLiteral("Long reply"), "in_progress");
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        auto *input = chat->findChild<QPlainTextEdit *>(QStringLiteral("messageInput"));
        QVERIFY(input);
        auto *counter = chat->findChild<QLabel *>(QStringLiteral("messageCounter"));
        QVERIFY(counter);
        QVERIFY(counter->isVisibleTo(chat));
        QCOMPARE(counter->text(), QStringLiteral("0/2000"));
        QTest::keyClicks(input, QStringLiteral("Hello"));
        QCOMPARE(counter->text(), QStringLiteral("5/2000"));

        // 1,995 characters with the cursor in the middle of them.
        const QString head(1000, QLatin1Char('a'));
        const QString tail(995, QLatin1Char('b'));
        // 1995 characters with the cursor placed at 1000, between the a's and the b's.
        input->setPlainText(head + tail);
        QTextCursor cursor = input->textCursor();
        cursor.setPosition(1000);
        input->setTextCursor(cursor);
        QTest::keyClicks(input, QStringLiteral("XYZ"));
        // Three typed characters bring the count to 1998 of 2000.
        QCOMPARE(counter->text(), QStringLiteral("1998/2000"));
        QApplication::clipboard()->setText(QStringLiteral("12345"));
        // Only two characters fit, so "12" goes in at the cursor, which ends at 1005 (1000 + 3 +
        // 2).
        input->paste();   // two fit
        QCOMPARE(input->toPlainText(), head + QStringLiteral("XYZ12") + tail);
        QCOMPARE(input->textCursor().position(), 1005);
        QCOMPARE(counter->text(), QStringLiteral("2000/2000"));
        QTest::keyClicks(input, QStringLiteral("more"));
        QTest::keyClick(input, Qt::Key_Return);
        // At the limit, typed keys and Return change neither the text nor the cursor.
        QCOMPARE(input->toPlainText(), head + QStringLiteral("XYZ12") + tail);
        QCOMPARE(input->textCursor().position(), 1005);
        input->undo();
        // One undo removes the whole paste, leaving 1998 characters.
        QCOMPARE(input->toPlainText(), head + QStringLiteral("XYZ") + tail);
        QCOMPARE(counter->text(), QStringLiteral("1998/2000"));
        // A deleted character makes room for one again.
        QTest::keyClick(input, Qt::Key_Backspace);
        // Backspace deleted the Z, leaving room for two. "!?" brings the count to 1999 (1998 - 1 +
        // 2).
        QTest::keyClicks(input, QStringLiteral("!?"));
        QCOMPARE(input->toPlainText(), head + QStringLiteral("XY!?") + tail);
        QCOMPARE(counter->text(), QStringLiteral("1999/2000"));
    }

    void resolvedTicketIsReadOnlyAndOpenOneHasNoChat()
    {
        const QString resolved = ticketOf(QStringLiteral("Done"), "resolved");
        env.staffReply(resolved, QStringLiteral("Fixed in the next version"));
        const QString open = ticketOf(QStringLiteral("Waiting"));
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, resolved);
        QVERIFY(chat);
        QTRY_COMPARE(visibleNamed(chat, QStringLiteral("staffMessage_")), 1);
        // A resolved ticket shows its replies, a read-only notice and no input field.
        QVERIFY(visibleChild(chat, QStringLiteral("readOnlyNotice")));
        QVERIFY(!chat->findChild<QPlainTextEdit *>(QStringLiteral("messageInput")));
        QTest::mouseClick(chat->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QTRY_VERIFY(!page->detail());

        chat = openConversation(page, open);
        QVERIFY(chat);
        // An open ticket has no chat yet: a notice and no message list.
        QVERIFY(visibleChild(chat, QStringLiteral("chatNotAvailable")));
        QVERIFY(!chat->findChild<QWidget *>(QStringLiteral("messageList")));
    }

    // The reload button turns into a small ring while a load runs, and back.
    void reloadShowsARingWhileTicketsLoad()
    {
        SupportTicketsListScreen *page = openPage();
        auto *reload = page->findChild<QToolButton *>(QStringLiteral("reloadTickets"));
        auto *ring = reload->findChild<velmora::ui::ProgressIndicator *>(QStringLiteral("reloadRing"));
        QVERIFY(ring);
        // While loading, the button is disabled, its ring shows and its icon is cleared. When
        // idle, the reverse holds.
        const auto loadingShown = [&] { return !reload->isEnabled() && ring->isVisibleTo(page) && reload->icon().isNull(); };
        const auto idleShown = [&] { return reload->isEnabled() && !ring->isVisibleTo(page) && !reload->icon().isNull(); };
        // A new page starts loading as soon as it is built. A click on reload starts another load
        // at once.
        QVERIFY(page->isLoading());
        QVERIFY(loadingShown());
        QTRY_VERIFY(!page->isLoading());
        QVERIFY(idleShown());
        QTest::mouseClick(reload, Qt::LeftButton);
        QVERIFY(page->isLoading());
        QVERIFY(loadingShown());
        QTRY_VERIFY(!page->isLoading());
        QVERIFY(idleShown());
    }

    // A long description in one paragraph keeps to three lines on its card
    // and ends with an ellipsis; a long subject keeps to two lines in the
    // conversation's header.
    void longTextsEndWithAnEllipsis()
    {
        // One sentence repeated eight times, used as the description and, after "Stall ", as the
        // subject.
        const QString words = QStringLiteral("The upload of a large video stalls at thirty percent and then the window stops answering. ").repeated(8).trimmed();
        const SupportTicketRecord row = wait(SupportTicketService::instance().submitTicket({}, QStringLiteral("support"), words, QStringLiteral("Stall ") + words));
        const QString shortId = ticketOf(QStringLiteral("Short one"));
        SupportTicketsListScreen *page = openPage();
        QTRY_VERIFY(!page->isLoading());
        QTRY_VERIFY(page->findChild<QWidget *>(QStringLiteral("ticketCard_") + row.id));
        QWidget *card = page->findChild<QWidget *>(QStringLiteral("ticketCard_") + row.id);
        auto *text = card->findChild<support_ui::ClampedText *>(QStringLiteral("ticketDescription"));
        QVERIFY(text);
        // Polled until the card is laid out at a real width.
        QTRY_VERIFY(text->width() > 200);
        // The card stays inside the list, its subject on one line cut short.
        QVERIFY(card->width() <= page->findChild<QScrollArea *>(QStringLiteral("ticketScroll"))->viewport()->width());
        auto *subject = card->findChild<velmora::ui::ElidedLabel *>(QStringLiteral("ticketSubject"));
        // The subject is elided on one line, while its text stays whole.
        QVERIFY(subject && subject->isElided() && subject->text() == QStringLiteral("Stall ") + words);
        QTRY_VERIFY(text->height() >= 3 * text->fontMetrics().lineSpacing());
        // Three lines in the width the card has once laid out, the last cut
        // with an ellipsis, none running past the edge.
        const auto fits = [text](QString *why) {
            // Expects exactly three lines, the last ending in U+2026 (the ellipsis), the text
            // marked as clamped and no line wider than the content area.
            const QStringList lines = text->shownLines();
            if (lines.size() != 3 || !lines.last().endsWith(QChar(0x2026)) || !text->isClamped()) {
                *why = lines.join(QLatin1Char('|'));
                return false;
            }
            for (const QString &line : lines) {
                if (text->fontMetrics().horizontalAdvance(line) > text->contentsRect().width()) {
                    *why = QStringLiteral("%1 > %2: %3").arg(text->fontMetrics().horizontalAdvance(line)).arg(text->contentsRect().width()).arg(line);
                    return false;
                }
            }
            return true;
        };
        QString why;
        QTRY_VERIFY2(fits(&why), qPrintable(why));
        // A clamped description carries the whole text in its tool tip.
        QVERIFY(!text->toolTip().isEmpty());   // the whole text on hover
        // A short one is shown whole, on one line.
        QTRY_VERIFY(page->findChild<QWidget *>(QStringLiteral("ticketCard_") + shortId));
        auto *whole = page->findChild<QWidget *>(QStringLiteral("ticketCard_") + shortId)->findChild<support_ui::ClampedText *>(QStringLiteral("ticketDescription"));
        // A short description stays on one line and is not clamped.
        QCOMPARE(whole->shownLines(), QStringList{QStringLiteral("Details of Short one")});
        QVERIFY(!whole->isClamped());

        env.setStatus(row.id, "in_progress");
        // Reloaded after the status change, so the card opens the in-progress conversation.
        wait(page->loadTickets());
        SupportTicketDetailScreen *chat = openConversation(page, row.id);
        QVERIFY(chat);
        auto *title = chat->findChild<support_ui::ClampedText *>(QStringLiteral("ticketTitle"));
        QVERIFY(title);
        QTRY_VERIFY(title->width() > 200);
        QCOMPARE(title->shownLines().size(), 2);
        // The header's first line starts with "Ticket #", the short id and " - ", then U+2068
        // (first-strong isolate) before the subject. After removing the bidi controls, the second
        // line ends in an ellipsis.
        QVERIFY(title->shownLines().first().startsWith(QStringLiteral("Ticket #") + support_ui::shortTicketId(row.id) + QStringLiteral(" - \u2068Stall")));
        QVERIFY(velmora::bidi::withoutControls(title->shownLines().last()).endsWith(QChar(0x2026)));
        // The subject is the user's own text: its direction stays its own.
        QVERIFY(title->text().endsWith(QChar(0x2069)));
    }

    void shortIdsAndUnreadableDatesAreShownAndSortedLast()
    {
        // A short id is uppercased whole. For a longer id with a dash, the first eight characters
        // are uppercased.
        QCOMPARE(support_ui::shortTicketId(QStringLiteral("ab1")), QStringLiteral("AB1"));
        QCOMPARE(support_ui::shortTicketId(QStringLiteral("3f2c0001-8a1e")), QStringLiteral("3F2C0001"));
        // An unreadable or missing time gives empty labels rather than a wrong age.
        QCOMPARE(support_ui::timeAgo(backendTime(QStringLiteral("yesterday")), QDateTime::currentDateTime()), QString());
        QCOMPARE(support_ui::chatTime(backendTime(QJsonValue()), QDateTime::currentDateTime()), QString());
        const auto ticket = [](const char *id, const QJsonValue &created) {
            return SupportTicketRecord::fromJson(QJsonObject{{"id", QLatin1String(id)}, {"created_at", created}});
        };
        // The two readable times come newest first. The unreadable string and the missing value
        // follow, in the order shown here.
        const QList<SupportTicketRecord> sorted = SupportTicketsListScreen::newestFirst(
            {ticket("bad", QStringLiteral("not a date")), ticket("old", QStringLiteral("2026-01-01T10:00:00Z")), ticket("none", QJsonValue()),
             ticket("new", QStringLiteral("2026-03-01T10:00:00+00:00"))});
        QStringList ids;
        for (const SupportTicketRecord &t : sorted)
            ids << t.id;
        QCOMPARE(ids, (QStringList{"new", "old", "bad", "none"}));
    }

    void timeLabelsAndMessageMarkers()
    {
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-10T12:00:00Z"), Qt::ISODate);
        // 59 s before now reads "Just now", 61 min before reads "1h ago", and a day several days
        // back is written day/month/year without leading zeros. A time 5 min after now also reads
        // "Just now".
        QCOMPARE(support_ui::chatTime(backendTime(QStringLiteral("2026-03-10T11:59:01Z")), now), QStringLiteral("Just now"));
        QCOMPARE(support_ui::chatTime(backendTime(QStringLiteral("2026-03-10T10:59:00Z")), now), QStringLiteral("1h ago"));
        QCOMPARE(support_ui::chatTime(backendTime(QStringLiteral("2026-03-07T10:00:00Z")), now), QStringLiteral("7/3/2026"));
        QCOMPARE(support_ui::chatTime(backendTime(QStringLiteral("2026-03-10T12:05:00Z")), now), QStringLiteral("Just now"));
        // Runs of spaces are skipped, a single word gives one letter and a blank name gives "U".
        QCOMPARE(support_ui::initials(QStringLiteral("Robin  Ellis")), QStringLiteral("RE"));
        QCOMPARE(support_ui::initials(QStringLiteral("You")), QStringLiteral("Y"));
        QCOMPARE(support_ui::initials(QStringLiteral("  ")), QStringLiteral("U"));
        // The cleaned text drops the attachments note, the blank lines and the FILE_URLS block.
        // The parser splits that block on '|'.
        const QString marked = QStringLiteral("See here [Attachments: 2 file(s)]\n\n\n[FILE_URLS:https://a/x.png|https://a/y.pdf]");
        QCOMPARE(support_ui::cleanMessageText(marked), QStringLiteral("See here"));
        QCOMPARE(support_ui::parseFileUrlsFromMessage(marked), (QStringList{"https://a/x.png", "https://a/y.pdf"}));
        // The type is the uppercased extension, or "FILE" without one. The image check ignores
        // letter case.
        QCOMPARE(support_ui::fileType(QStringLiteral("REPORT.PDF")).first, QStringLiteral("PDF"));
        QCOMPARE(support_ui::fileType(QStringLiteral("archive")).first, QStringLiteral("FILE"));
        QVERIFY(support_ui::isImageFile(QStringLiteral("a.JPEG")));
        QVERIFY(!support_ui::isImageFile(QStringLiteral("a.pdf")));
    }

    void bugReportWithOneScreenshotThatCannotBeUploaded()
    {
        clearBugReports();
        BugReportDialog *dialog = openBugReport();
        // Becomes null once the dialog's modal closes, which the test waits for after submitting.
        QPointer<velmora::dialogs::ModalDialog> modal(velmora::dialogs::ModalDialog::of(dialog));
        const QString a = picture(QStringLiteral("a.png"), QSize(40, 30));
        const QString b = picture(QStringLiteral("b.png"), QSize(40, 30));
        const QString c = picture(QStringLiteral("c.png"), QSize(40, 30));
        support_ui::setFilePicker([a, b, c] { return answer(QStringList{a, b, c}); });
        QTest::mouseClick(dialog->findChild<QToolButton *>(QStringLiteral("addScreenshot")), Qt::LeftButton);
        QTRY_COMPARE(dialog->selectedImages().size(), 3);
        // Three of at most seven screenshots.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("screenshotCounter"))->text(), QStringLiteral("3/7"));
        // The second copy is gone by the time the report is sent.
        QVERIFY(QFile::remove(dialog->selectedImages().at(1)));
        // Surrounded by spaces: the stored title must come out trimmed.
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("bugTitle")), QStringLiteral("  Crash on send  "));
        QTest::keyClicks(dialog->findChild<QPlainTextEdit *>(QStringLiteral("bugDescription")), QStringLiteral("It crashed."));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("bugSubmit")), Qt::LeftButton);
        QTRY_VERIFY(!modal);
        // The deleted copy could not be uploaded. The report is still sent, and the bar names the
        // one screenshot left out.
        QTRY_COMPARE(bars->currentText(), QStringLiteral("Your bug report has been sent; 1 screenshot could not be attached."));

        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement row(env.backend.server().database(), "SELECT title, image_paths FROM bug_reports WHERE user_id = ?");
        row.bind(1, s(myId));
        QVERIFY(row.executeStep());
        QCOMPARE(q(row.getColumn(0).getString()), QStringLiteral("Crash on send"));
        const QJsonArray paths = QJsonDocument::fromJson(QByteArray::fromStdString(row.getColumn(1).getString())).array();
        // Two addresses, both public bug-report paths under this user's folder, ending in ".jpg".
        QCOMPARE(paths.size(), 2);
        for (const auto &p : paths) {
            QVERIFY(p.toString().startsWith(q(env.backend.url()) + QStringLiteral("/storage/v1/object/public/bug-reports/") + myId + QLatin1Char('/')));
            QVERIFY(p.toString().endsWith(QStringLiteral(".jpg")));
        }
    }

    void bugReportTakesPicturesOnlyReencodedAndBounded()
    {
        clearBugReports();
        BugReportDialog *dialog = openBugReport();
        QPointer<velmora::dialogs::ModalDialog> modal(velmora::dialogs::ModalDialog::of(dialog));
        // 5000 x 1000 is larger than the limit, the BMP is small, and notes.png holds text with
        // only a picture's extension.
        const QString wide = picture(QStringLiteral("wide shot.png"), QSize(5000, 1000));
        const QString small = picture(QStringLiteral("small.bmp"), QSize(64, 48), "BMP");
        const QString text = env.newFile(QStringLiteral("notes.png"), "not a picture at all");
        support_ui::setFilePicker([wide, text, small] { return answer(QStringList{wide, text, small}); });
        QTest::mouseClick(dialog->findChild<QToolButton *>(QStringLiteral("addScreenshot")), Qt::LeftButton);
        QTRY_COMPARE(dialog->selectedImages().size(), 2);
        // The file that is no picture is named, the others kept in order.
        QVERIFY2(bars->currentText().contains(QStringLiteral("notes.png")), qPrintable(bars->currentText()));
        // The width is capped at 4096 with the aspect kept: 1000 x 4096 / 5000 = 819.2, so 819.
        // The small picture keeps 64 x 48.
        const QList<QPair<QString, QSize>> expected{{wide, QSize(4096, 819)}, {small, QSize(64, 48)}};
        for (int i = 0; i < 2; ++i) {
            const QString copy = dialog->selectedImages().at(i);
            // Each selection is a new JPEG file, not the picked one, and no larger than 10 MiB.
            QVERIFY(copy != expected[i].first);
            QImageReader reader(copy);
            QCOMPARE(reader.format(), QByteArray("jpeg"));
            QCOMPARE(reader.size(), expected[i].second);
            QVERIFY(QFileInfo(copy).size() <= 10 * 1024 * 1024);
        }
        // Quality 80: the copy of the wide noise is far smaller than at 100
        // and larger than at 50.
        QImage decoded(dialog->selectedImages().first());
        // Re-encodes the decoded copy at a given quality into memory and returns the byte count,
        // to bracket the copy's own size.
        const auto encodedSize = [&decoded](int quality) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            decoded.save(&buffer, "JPEG", quality);
            return bytes.size();
        };
        const qint64 copySize = QFileInfo(dialog->selectedImages().first()).size();
        // The copy must be smaller than the same pixels encoded at 95 and larger than at 60.
        QVERIFY2(copySize < encodedSize(95) && copySize > encodedSize(60), qPrintable(QString::number(copySize)));

        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("bugTitle")), QStringLiteral("Pictures"));
        QTest::keyClicks(dialog->findChild<QPlainTextEdit *>(QStringLiteral("bugDescription")), QStringLiteral("Two of them."));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("bugSubmit")), Qt::LeftButton);
        QTRY_VERIFY(!modal);
        QTRY_COMPARE(bars->currentText(), velmora::l10n::t("bug_report.success"));
        const QList<StoredShot> shots = storedShots();
        // Both uploaded objects are JPEG, non-empty and within 10 MiB.
        QCOMPARE(shots.size(), 2);
        for (const StoredShot &shot : shots) {
            QCOMPARE(shot.mimetype, std::string("image/jpeg"));
            QVERIFY(shot.size > 0 && shot.size <= 10 * 1024 * 1024);
        }
    }

    void bugReportServiceSendsNoFileThatIsNoPictureOrTooLarge()
    {
        clearBugReports();
        const QString text = env.newFile(QStringLiteral("fake.jpg"), "plain text");
        // A PNG signature before 11 MiB of filler: a picture by its content, too large.
        QByteArray big("\x89PNG\r\n\x1a\n", 8);
        // The standard 8-byte PNG signature followed by 11 MiB of filler, so its content sniffs as
        // PNG but its size is too large.
        big.append(QByteArray(11 * 1024 * 1024, 'x'));
        const QString large = env.newFile(QStringLiteral("large.png"), big);
        const QString fine = picture(QStringLiteral("fine.png"), QSize(20, 20));
        const int notAttached = wait(SupabaseService::instance().submitBugReport(QStringLiteral("d"), {text, large, fine}, QStringLiteral("t")));
        // The text file and the oversized file are counted as not attached. The valid PNG is
        // stored with its PNG type.
        QCOMPARE(notAttached, 2);
        const QList<StoredShot> shots = storedShots();
        QCOMPARE(shots.size(), 1);
        QCOMPARE(shots.first().mimetype, std::string("image/png"));
    }

    void bugReportStaysOpenWhileItIsSent()
    {
        clearBugReports();
        velmora::server::EndpointFault slow;
        // The report insert is answered after 1500 ms, which leaves time to test the dialog while
        // it sends.
        slow.delayMillis = 1500;
        env.backend.server().testControl().setFault("POST /rest/v1/bug_reports", slow);
        BugReportDialog *dialog = openBugReport();
        QPointer<velmora::dialogs::ModalDialog> modal(velmora::dialogs::ModalDialog::of(dialog));
        // Normally a press on the barrier may dismiss the dialog.
        QVERIFY(modal->barrierDismissible());
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("bugTitle")), QStringLiteral("Held"));
        QTest::keyClicks(dialog->findChild<QPlainTextEdit *>(QStringLiteral("bugDescription")), QStringLiteral("Slow insert."));
        auto *submit = dialog->findChild<velmora::ui::BusyButton *>(QStringLiteral("bugSubmit"));
        QVERIFY(submit);
        QTest::mouseClick(submit, Qt::LeftButton);
        QVERIFY(dialog->isSubmitting());
        // A small ring in place of the text, and nothing to press.
        QVERIFY(submit->isBusy() && submit->ring()->isVisibleTo(dialog) && !submit->isEnabled());
        // While sending, the button shows only the ring and no text.
        QVERIFY2(submit->text().trimmed().isEmpty(), qPrintable(submit->text()));
        // A press on the barrier and Escape while it is sent change nothing.
        QTest::mouseClick(modal, Qt::LeftButton, {}, QPoint(5, 5));
        // Neither the barrier press nor Escape closes the dialog while it is sending. It closes on
        // its own once the insert succeeds.
        QTest::keyClick(modal, Qt::Key_Escape);
        QVERIFY(modal && !modal->isClosed());
        QTRY_VERIFY(!modal);
        QTRY_COMPARE(bars->currentText(), velmora::l10n::t("bug_report.success"));
    }

    // 440 wide on a wide window; on a narrow one the dialog takes the whole
    // width its card offers, and follows the window when it changes.
    void bugReportTakesTheWholeWidthOfANarrowWindow()
    {
        BugReportDialog *dialog = openBugReport();
        auto *modal = velmora::dialogs::ModalDialog::of(dialog);
        QVERIFY(modal);
        // 440 px wide on the 1000 px host.
        QTRY_COMPARE(dialog->width(), 440);
        // On 700 px the dialog is 700 - 48 - 48 = 604 px wide, with the card spanning from x = 24
        // to x = 675.
        host->resize(700, 900);
        const auto fills = [&] {
            const QRect card = modal->card()->geometry();
            // The card's padding on each side, the barrier's margin around it.
            return dialog->width() == 700 - 2 * 24 - 2 * 24 && card.left() == 24 && card.right() == 700 - 24 - 1;
        };
        QTRY_VERIFY2(fills(), qPrintable(QStringLiteral("%1 in %2").arg(dialog->width()).arg(modal->card()->width())));
        auto *submit = dialog->findChild<QPushButton *>(QStringLiteral("bugSubmit"));
        // The submit button takes the dialog's full width.
        QCOMPARE(submit->width(), dialog->width());
        host->resize(1000, 800);
        // It returns to 440 px when the window widens again.
        QTRY_COMPARE(dialog->width(), 440);
    }

    void bugReportKeepsSevenAtMost()
    {
        BugReportDialog *dialog = openBugReport();
        QStringList ten;
        for (int i = 0; i < 10; ++i)
            ten << picture(QStringLiteral("s%1.png").arg(i), QSize(8 + i, 8));
        support_ui::setFilePicker([ten] { return answer(ten); });
        QTest::mouseClick(dialog->findChild<QToolButton *>(QStringLiteral("addScreenshot")), Qt::LeftButton);
        QTRY_COMPARE(dialog->selectedImages().size(), 7);
        // The first seven, in order (told apart by their widths).
        QCOMPARE(QImageReader(dialog->selectedImages().last()).size(), QSize(14, 8));
        // At seven the add button hides. Removing one brings it back, and the counter reads 6/7.
        QTRY_VERIFY(!visibleChild(dialog, QStringLiteral("addScreenshot")));
        dialog->removeImage(0);
        QTRY_VERIFY(visibleChild(dialog, QStringLiteral("addScreenshot")));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("screenshotCounter"))->text(), QStringLiteral("6/7"));
        // A blank title is refused and nothing is sent.
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("bugTitle")), QStringLiteral("   "));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("bugSubmit")), Qt::LeftButton);
        // A title of spaces counts as blank and shows the required error.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("bugTitleError"))->text(), velmora::l10n::t("bug_report.error_required"));
    }

    // Drawn in the application's themes (so last: the themes stay applied).
    // The conversation's header shows the ticket's status symbol in the
    // status colour, and its badges' texts read at least 4.5:1 on their tints.
    void conversationHeaderShowsTheStatusInItsColour_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QColor>("color");
        // Each status once in the light theme and once in the dark theme, with its accent colour.
        for (bool dark : {false, true}) {
            const char *mode = dark ? "dark" : "light";
            QTest::addRow("%s open", mode) << dark << QStringLiteral("open") << QColor(0xFF2196F3);
            QTest::addRow("%s in progress", mode) << dark << QStringLiteral("in_progress") << QColor(0xFFFF9800);
            QTest::addRow("%s resolved", mode) << dark << QStringLiteral("resolved") << QColor(0xFF4CAF50);
            QTest::addRow("%s closed", mode) << dark << QStringLiteral("closed") << QColor(0xFF9E9E9E);
        }
    }

    void conversationHeaderShowsTheStatusInItsColour()
    {
        QFETCH(bool, dark);
        QFETCH(QString, status);
        QFETCH(QColor, color);
        // The theme stays applied after this test.
        velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        const QString id = ticketOf(QStringLiteral("Coloured ") + status, status.toStdString());
        env.staffReply(id, QStringLiteral("Looking into it"));
        SupportTicketsListScreen *page = openPage();
        SupportTicketDetailScreen *chat = openConversation(page, id);
        QVERIFY(chat);
        const QColor page_ = velmora::ui::themeColor(velmora::ui::ColorRole::PageBackground);
        // The accent at alpha 30/255 blended over the page background, the tint the badges and
        // icon stand on.
        const auto onTint = [&](const QColor &accent) { return velmora::ui::blend(velmora::ui::withAlpha(accent, 30 / 255.0), page_); };

        // The card's category symbol in the category's colour (support: blue).
        const QColor blue = SupportTicketService::getCategoryColor(QStringLiteral("support"));
        QTest::mouseClick(chat->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QTRY_VERIFY(page->findChild<QWidget *>(QStringLiteral("ticketCard_") + id));
        auto *categoryIcon = page->findChild<QWidget *>(QStringLiteral("ticketCard_") + id)->findChild<MaterialIcon *>(QStringLiteral("categoryIcon"));
        QVERIFY(categoryIcon);
        const QColor category = categoryIcon->effectiveColor();
        // Hue is circular, so the difference is taken both ways round and the smaller must be
        // under 0.02.
        const double categoryTurn = qAbs(category.hslHueF() - blue.hslHueF());
        QVERIFY2(category.hslSaturationF() > 0.3 && qMin(categoryTurn, 1.0 - categoryTurn) < 0.02, qPrintable(category.name()));
        // The category symbol must also reach control contrast on the blue tint over the surface
        // colour.
        QVERIFY(velmora::ui::contrastRatio(category, velmora::ui::blend(velmora::ui::withAlpha(blue, 30 / 255.0), velmora::ui::themeColor(velmora::ui::ColorRole::Surface)))
                >= velmora::ui::kControlContrast);
        chat = openConversation(page, id);
        QVERIFY(chat);

        auto *icon = chat->findChild<MaterialIcon *>(QStringLiteral("statusIcon"));
        QVERIFY(icon);
        QCOMPARE(icon->name(), support_ui::conversationStatus(status).icon);
        const QColor drawn = icon->effectiveColor();
        QVERIFY2(drawn != velmora::ui::themeColor(velmora::ui::ColorRole::OnSurface), qPrintable(drawn.name()));
        // Grey has no meaningful hue, so for an unsaturated status colour the drawn colour must
        // simply stay unsaturated.
        if (color.hslSaturationF() > 0.1) {
            const double turn = qAbs(drawn.hslHueF() - color.hslHueF());
            QVERIFY2(drawn.hslSaturationF() > 0.3 && qMin(turn, 1.0 - turn) < 0.02, qPrintable(drawn.name()));   // the status's hue
        } else {
            QVERIFY2(drawn.hslSaturationF() < 0.1, qPrintable(drawn.name()));     // grey stays grey
        }
        // The status symbol must reach control contrast on its own tint.
        const double iconRatio = velmora::ui::contrastRatio(drawn, onTint(color));
        QVERIFY2(iconRatio >= velmora::ui::kControlContrast, qPrintable(QStringLiteral("%1: %2").arg(drawn.name()).arg(iconRatio)));

        // The avatars' initials on the sender's colour (where the chat shows).
        if (status != QLatin1String("open"))
            QTRY_COMPARE(visibleNamed(chat, QStringLiteral("staffMessage_")) + visibleNamed(chat, QStringLiteral("ownMessage_")), 2);
        // Staff avatars sit on one fixed colour and own avatars on another. Their ink must reach
        // text contrast on it.
        for (auto *avatar : chat->findChildren<QLabel *>(QStringLiteral("avatar"))) {
            const bool staff = avatar->parentWidget()->objectName().startsWith(QStringLiteral("staffMessage_"));
            avatar->ensurePolished();
            const QColor ink = avatar->palette().color(QPalette::WindowText);
            const double ratio = velmora::ui::contrastRatio(ink, QColor(staff ? 0xFF3B82F6 : 0xFF10B981));
            QVERIFY2(ratio >= velmora::ui::kTextContrast, qPrintable(QStringLiteral("%1 on the avatar: %2").arg(ink.name()).arg(ratio)));
        }

        // The badges' texts as the style sheet sets them.
        const QList<std::pair<const char *, QColor>> badges{{"statusBadge", color}, {"priorityBadge", QColor(0xFFFF9800)}};
        // The status and priority badges' ink, as the style sheet sets it after polishing, must
        // reach text contrast on each accent's tint.
        for (const auto &[name, accent] : badges) {
            auto *text = chat->findChild<QWidget *>(QLatin1String(name))->findChild<QLabel *>(QStringLiteral("chipText"));
            text->ensurePolished();
            const QColor ink = text->palette().color(QPalette::WindowText);
            const double ratio = velmora::ui::contrastRatio(ink, onTint(accent));
            QVERIFY2(ratio >= velmora::ui::kTextContrast, qPrintable(QStringLiteral("%1 %2: %3").arg(QLatin1String(name), ink.name()).arg(ratio)));
        }
    }

    // The new-ticket panel is as high as its form, up to the room the page
    // leaves: in a tall narrow window it ends under Submit (it kept some
    // 200 px of empty panel there), in a low one the form scrolls inside it
    // and the panel stays on the page.
    void newTicketPanelEndsUnderSubmit_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("wholeForm");
        // Two tall windows where the whole form fits, and one low window where it must scroll.
        QTest::newRow("700 x 900") << QSize(700, 900) << true;
        QTest::newRow("1100 x 900") << QSize(1100, 900) << true;
        QTest::newRow("700 x 420") << QSize(700, 420) << false;
    }

    void newTicketPanelEndsUnderSubmit()
    {
        QFETCH(QSize, size);
        QFETCH(bool, wholeForm);
        SupportTicketsListScreen *page = openPage();
        host->resize(size);
        QTRY_VERIFY(!page->isLoading());
        page->setShowNewTicketForm(true);
        auto *panel = page->findChild<QWidget *>(QStringLiteral("newTicketPanel"));
        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("newTicketScroll"));
        auto *submit = page->findChild<QPushButton *>(QStringLiteral("submitTicketButton"));
        QVERIFY(panel && scroll && submit);
        // Polled until the panel shows with a usable viewport.
        QTRY_VERIFY(panel->isVisible() && scroll->viewport()->height() > 50);
        QVERIFY(page->rect().contains(panel->geometry()));
        // The bottom of Submit in panel coordinates.
        const int submitBottom = submit->mapTo(panel, QPoint(0, submit->height())).y();
        const QString where = QStringLiteral("panel %1 high, Submit ends at %2").arg(panel->height()).arg(submitBottom);
        if (wholeForm) {
            // Submit in full view, with no more under it than the panel's margin.
            QTRY_VERIFY2(submitBottom <= scroll->viewport()->mapTo(panel, QPoint(0, scroll->viewport()->height())).y(), qPrintable(where));
            // No more than 48 px of panel lies below Submit, and no scroll bar shows.
            QVERIFY2(panel->height() - submitBottom <= 24 + 24, qPrintable(where));
            QVERIFY(!scroll->verticalScrollBar()->isVisible());
        } else {
            // In the low window the panel takes the page's height less 16 px, and the form scrolls
            // inside it.
            QCOMPARE(panel->height(), page->height() - 16);
            QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        }
    }

    // The new-ticket form scrolls on its panel: no panel of the scroll
    // area's own colour inside it; the tabs and cards stand on the page's
    // card in the same way.
    // The bug report and the new-ticket form switched to the other theme and
    // language while open look as the same opened in it (their dashed boxes
    // kept the outline colour of the theme they were opened in).
    void switchedFormsLookAsOpenedIn_data()
    {
        QTest::addColumn<QString>("form");
        // Row names and look strings read "<theme> <language>".
        QTest::addColumn<QStringList>("looks");   // "<theme> <language>", the first opened in
        for (const QString &form : {QStringLiteral("bug report"), QStringLiteral("new ticket")}) {
            QTest::newRow(qPrintable(form + QStringLiteral(": light English -> dark German"))) << form << QStringList{"light en", "dark de"};
            QTest::newRow(qPrintable(form + QStringLiteral(": dark German -> light English"))) << form << QStringList{"dark de", "light en"};
        }
    }

    void switchedFormsLookAsOpenedIn()
    {
        QFETCH(QString, form);
        QFETCH(QStringList, looks);
        using velmora::test_support::applyLook;
        // Puts back the light English look however the test ends.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        const auto open = [this, &form]() -> QWidget * {
            if (form == QLatin1String("bug report"))
                return openBugReport();
            SupportTicketsListScreen *page = openPage();
            if (!QTest::qWaitFor([page] { return !page->isLoading(); }, velmora::test_support::kWaitMs))
                return nullptr;
            page->setShowNewTicketForm(true);
            return page->findChild<QWidget *>(QStringLiteral("newTicketPanel"));
        };
        applyLook(looks.first());
        QWidget *switched = open();
        QVERIFY(switched);
        // Taking over the host keeps the first form alive, since the next open() resets host.
        std::unique_ptr<QWidget> switchedHost = std::move(host);
        for (const QString &named : looks.mid(1))
            applyLook(named);
        QWidget *fresh = open();
        QVERIFY(fresh);
        QString why;
        // The form switched while open must look the same as one opened fresh in the final look.
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(why));
    }

    void formsAndListsStandOnTheirPanel_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void formsAndListsStandOnTheirPanel()
    {
        QFETCH(bool, dark);
        const velmora::ui::Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        velmora::ui::Style::instance().apply(theme);
        SupportTicketsListScreen *page = openPage();
        // The host is given the surface role, the colour the tabs and cards should stand on.
        velmora::ui::Style::setSurfaceRole(host.get(), velmora::ui::ColorRole::Surface);
        QTRY_VERIFY(!page->isLoading());
        page->setShowNewTicketForm(true);
        auto *panel = page->findChild<QWidget *>(QStringLiteral("newTicketPanel"));
        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("newTicketScroll"));
        QVERIFY(panel && scroll);
        QTRY_VERIFY(scroll->viewport()->height() > 100);
        // A blank spot of the scrolling form: the gap above Submit (the
        // panel ends under Submit, so its bottom holds no blank row).
        auto *submit = page->findChild<QPushButton *>(QStringLiteral("submitTicketButton"));
        QVERIFY(submit);
        // A spot 2 px in and 4 px above Submit, in the gap above the button. It must lie inside
        // the viewport, and its pixel must have the dialog's background colour.
        const QPoint spot = submit->mapTo(panel, QPoint(2, -4));
        QVERIFY(scroll->viewport()->rect().contains(submit->mapTo(scroll->viewport(), QPoint(2, -4))));
        // Grabbed images are in device pixels, so the point is scaled by the device pixel ratio.
        QCOMPARE(panel->grab().toImage().pixelColor(spot * panel->devicePixelRatioF()).name(), theme.dialog.background.name());

        page->setShowNewTicketForm(false);
        auto *strip = page->findChild<QScrollArea *>(QStringLiteral("statusTabStrip"));
        const QImage shown = host->grab().toImage();
        const QPoint corner = strip->viewport()->mapTo(host.get(), QPoint(1, 1));
        // With the form hidden, the tab strip's corner shows the surface colour.
        QCOMPARE(shown.pixelColor(corner * host->devicePixelRatioF()).name(), theme.color(velmora::ui::ColorRole::Surface).name());
    }
};

QTEST_MAIN(TestSupportScreens)
#include "tst_support_screens.moc"
