// The send wizard against the local backend: the content step (picker,
// synthesised drag and drop, removal), the Next and Send rules, the device
// grid, and whole sends: a text to two devices, two files (one over the
// multipart threshold, sparse) whose objects come back byte for byte, the
// progress modal, and a failed upload that keeps the selection.

#include "platform/l10n/localization.h"
#include "screen_test_support.h"

#include "app/services/device_service.h"
#include "app/ui/widgets/material_icon.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "platform/core/error.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/animation_controller.h"
#include "platform/core/clock.h"
#include "db/sql_values.h"
#include "storage/storage_service.h"
#include "velmora_test/drawn_weight.h"
#include "velmora_test/look_compare.h"
#include "velmora_test/screen_compare.h"
#include "velmora_test/transfer_rows.h"

#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QDragEnterEvent>
#include <QSignalSpy>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <map>
#include <set>
#include <unistd.h>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;
namespace vs = velmora::server;

namespace {

using Pick = std::optional<QList<PickedFile>>;

QCoro::Task<Pick> picked(Pick files) { co_return files; }
QCoro::Task<Pick> pickFails()
{
    throw Error(QStringLiteral("Failed to pick files: no portal"));
    co_return std::nullopt;
}

// Allocates with new and hands ownership to the caller; each test deletes it only after the
// synchronous enter and drop events have returned, so the events never see a dangling pointer.
QMimeData *filesMime(const QStringList &paths)
{
    auto *mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    return mime;
}

// Sent with sendEvent, so the drop zone has handled the enter before this returns and isDragging
// can be checked on the next line; the point is the zone's centre and the action is copy.
void sendDragEnter(QWidget *zone, QMimeData *mime)
{
    QDragEnterEvent enter(zone->rect().center(), Qt::CopyAction, mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(zone, &enter);
}

// QDropEvent takes a QPointF, unlike the enter event above, hence the conversion; it is also
// delivered synchronously, although adding the files may finish later, which is why callers wait
// with QTRY.
void sendDrop(QWidget *zone, QMimeData *mime)
{
    QDropEvent drop(QPointF(zone->rect().center()), Qt::CopyAction, mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(zone, &drop);
}

// Lists the selected entries' display names in selection order, so tests can compare the whole
// selection with a QStringList in one QCOMPARE, duplicates included.
QStringList fileNames(SendScreenState *state)
{
    QStringList out;
    for (const auto &e : state->selectedFiles())
        out << e->name;
    return out;
}

} // namespace

// QTest runs each private slot below as a test; the backend, temporary directory, manual clock and
// the account's device row ids are set up once in initTestCase and shared, and cleanup resets
// faults and the static hooks after every test.
class TestSendScreen : public QObject {
    Q_OBJECT

    Backend m_backend;
    QTemporaryDir m_tmp;
    // Installed with SendScreenState::setClock, so entrance, pulse, outline and stepper motion
    // move only when a test calls advance; advance(10000) is used to run every animation to its
    // end.
    velmora::ManualClock m_clock;
    QString m_email;
    QString m_userId;
    // Row ids returned by addDevice, matched against device().id in tile(); they are not the
    // hardware ids passed to addDevice.
    QString m_thisId, m_phoneId, m_deskId;

    // Built per call from the fixture's server and the temporary path, so every helper writes its
    // files under m_tmp and its rows into the same backend database.
    test_support::SendingTestData data() { return {m_backend.fixture.server(), m_tmp.path()}; }

    // A sparse file of `size` bytes with a few marks spread through it.
    QString writeSparse(const QString &name, qint64 size) { return data().writeSparse(name, size, {0, qint64(5 << 20) + 3, size / 2, size - 7}); }

    // Waits up to kWaitMs for the first device read; qFatal ends the whole run rather than one
    // test, because the tile lookups that follow would otherwise click on nullptr.
    SendScreenState *openPage(Host &host)
    {
        auto *page = new SendScreen(host.navigator);
        host.navigator->push(page, QStringLiteral("/send-test"));
        SendScreenState *state = page->state();
        if (!QTest::qWaitFor([state] { return state->devicesLoaded(); }, velmora::test_support::kWaitMs))
            qFatal("the devices did not load");
        return state;
    }

    // Linear search by row id; returns nullptr when the grid has no such tile, which
    // recipientsStepReadsTheDevicesAfresh uses as a presence check.
    DeviceTile *tile(SendScreenState *state, const QString &deviceRowId)
    {
        for (DeviceTile *t : state->deviceGrid()->tiles())
            if (t->device().id == deviceRowId)
                return t;
        return nullptr;
    }

    // processEvents lets queued reactions to the click (selection, button state) land before the
    // caller asserts on them.
    void choose(SendScreenState *state, const QString &deviceRowId)
    {
        click(tile(state, deviceRowId));
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // 8 MiB parts with at most three in flight: the sparse file of
        // twoFileSendWithTheProgressModal is far above one part, the 1,024-byte text file far
        // below.
        m_backend.start([](vs::ServerOptions &o) {
            o.multipartPartSize = 8LL << 20;
            o.multipartMaxConcurrency = 3;
        });
        // Points the app's client at the local fixture's URL and anonymous key before the sign-in
        // below.
        qputenv("VELMORA_BACKEND_URL", m_backend.fixture.url().c_str());
        qputenv("VELMORA_ANON_KEY", m_backend.fixture.anonKey().c_str());
        m_email = q(m_backend.fixture.uniqueEmail("sender"));
        const auto session = m_backend.fixture.signUp(s(m_email), s(kPassword), {{"first_name", "Ada"}});
        // The sign-up's JSON session carries the new user's id, which the device rows below are
        // owned by.
        m_userId = q(session["user"]["id"].get<std::string>());
        const QString other = q(m_backend.fixture.uniqueEmail("other"));
        const auto bob = m_backend.fixture.signUp(s(other));
        // This computer (its own hardware id), a phone and a desk computer; bob's tablet.
        m_thisId = data().addDevice(m_userId, DeviceService::instance().getDeviceId(), "This PC", "linux", "2026-01-03T00:00:00Z");
        m_phoneId = data().addDevice(m_userId, "hw-phone", "Phone", "IOS", "2026-01-02T00:00:00Z");
        m_deskId = data().addDevice(m_userId, "hw-desk", "Desk", "tvos", "2026-01-01T00:00:00Z");
        // A device of the second account, which deviceGrid checks never shows among the sender's
        // tiles.
        data().addDevice(q(bob["user"]["id"].get<std::string>()), "hw-tablet", "Tablet", "android", "2026-01-04T00:00:00Z");
        // Signs the app in as the sender only after both sign-ups, so the session the page uses is
        // the sender's.
        awaitTask(m_backend.service().client().auth().signInWithPassword(m_email, kPassword));
        // Both hooks are static and apply to every page opened later; the confirmation answers
        // yes, so sends go ahead without showing the dialog.
        SendScreenState::setClock(&m_clock);
        SendScreenState::setConfirmation([] { return true; });
    }

    // Runs after every test: clearAll drops faults a test installed, and the confirmation hook is
    // restored because cancellingTheConfirmationChangesNothing clears it.
    void cleanup()
    {
        m_backend.fixture.server().testControl().clearAll();
        SendScreenState::setFilePicker({});
        SendScreenState::setConfirmation([] { return true; });
    }

    // ------------------------------------------------------------ tables

    void accentColours_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("colour");
        QTest::newRow("empty: blue") << "" << "#2196f3";
        QTest::newRow("a: green") << "a" << "#4caf50";
        QTest::newRow("ab: cyan") << "ab" << "#00bcd4";
    }

    void accentColours()
    {
        QFETCH(QString, id);
        QFETCH(QString, colour);
        // The colour is compared by its #rrggbb name, which matches the columns of the data table
        // above.
        QCOMPARE(SendScreenState::getDeviceAccentFromId(id).name(), colour);
        // The same id always gives the same colour.
        QCOMPARE(SendScreenState::getDeviceAccentFromId(id), SendScreenState::getDeviceAccentFromId(QString(id)));
    }

    void tilesShowTheChosenIcon_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("shown");
        QTest::newRow("chosen tv on a Linux computer") << "tv" << "linux" << "tv";
        QTest::newRow("chosen watch on iOS") << "watch" << "ios" << "watch";
        // With no chosen icon, or one the tile does not know, the icon follows the platform:
        // android gives phone_android, macos gives laptop_mac.
        QTest::newRow("none chosen: the platform's") << "" << "android" << "phone_android";
        QTest::newRow("an unknown name: the platform's") << "rocket" << "macos" << "laptop_mac";
    }

    void tilesShowTheChosenIcon()
    {
        QFETCH(QString, icon);
        QFETCH(QString, platform);
        const DeviceEntry entry = SendScreenState::makeDeviceEntry(
            DeviceRecord::fromJson(QJsonObject{{"id", "row-1"}, {"name", "Den"}, {"platform", platform}, {"icon", icon}, {"device_id", "hw"}}),
            std::nullopt);
        QTEST(entry.icon, "shown");
        // The accent still comes from the id alone.
        QCOMPARE(SendScreenState::getDeviceAccentFromId(entry.id), SendScreenState::getDeviceAccentFromId(QStringLiteral("row-1")));
    }

    // The confirmation names its counts with each language's plural forms
    // (no English "s" handed to other languages).
    void confirmationTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("recipients");
        QTest::addColumn<bool>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        // Each row names the key confirmationText must pick for its mix of files, text and
        // recipients, and the sentence the locale renders from it.
        QTest::newRow("one file, one device") << "en" << 1 << 1 << false << "client_custom.send.files_recipients" << "Send 1 file to 1 device?";
        QTest::newRow("files, text, devices") << "en" << 2 << 3 << true << "client_custom.send.files_message_recipients"
                                              << "Send 2 files and the message to 3 devices?";
        QTest::newRow("text only") << "en" << 0 << 1 << true << "client_custom.send.message_recipients" << "Send the message to 1 device?";
        QTest::newRow("ru 2 files, 5 devices") << "ru" << 2 << 5 << false << "client_custom.send.files_recipients" << "Отправить 2 файла на 5 устройств?";
        // Russian plural rules put 21 in the singular form, so "файл" here, against "файла" for 2
        // in the row above; Polish 5 takes the "many" form and 2 the "few" form below.
        QTest::newRow("ru 21 files, 1 device") << "ru" << 21 << 1 << false << "client_custom.send.files_recipients" << "Отправить 21 файл на 1 устройство?";
        QTest::newRow("pl 5 files, 2 devices") << "pl" << 5 << 2 << false << "client_custom.send.files_recipients" << "Wysłać 5 plików na 2 urządzenia?";
        QTest::newRow("fr text to 2") << "fr" << 0 << 2 << true << "client_custom.send.message_recipients" << "Envoyer le message à 2 appareils ?";
        QTest::newRow("ja 3 files") << "ja" << 3 << 1 << false << "client_custom.send.files_recipients" << "3 件のファイルを 1 台のデバイス に送信しますか？";
    }

    void confirmationTexts()
    {
        QFETCH(QString, language);
        QFETCH(int, files);
        QFETCH(int, recipients);
        QFETCH(bool, text);
        QFETCH(QString, key);
        QFETCH(QString, shown);
        auto &l10n = velmora::l10n::Localization::instance();
        // The locale in force before the row, restored below.
        const QString before = l10n.locale();
        QVERIFY(l10n.setLocale(language));
        // The key and its arguments come back untranslated, so the plural form is chosen by the
        // locale at translate time.
        const auto [k, a] = SendScreenState::confirmationText(files, recipients, text);
        const QString got = l10n.translate(k, a);
        // Restored before the comparisons, because a failing QCOMPARE returns from the slot and
        // would otherwise leave later tests in this row's language.
        QVERIFY(l10n.setLocale(before));
        QCOMPARE(k, key);
        QCOMPARE(got, shown);
    }

    void fileKinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("colour");
        // The extension is matched regardless of case: PHOTO.JPG is still an image.
        QTest::newRow("upper-case image") << "PHOTO.JPG" << "image" << "#9c27b0";
        QTest::newRow("no extension") << "README" << "insert_drive_file" << "#9e9e9e";
        QTest::newRow("archive") << "a.zip" << "insert_drive_file" << "#9e9e9e";
        QTest::newRow("pdf") << "a.pdf" << "picture_as_pdf" << "#f44336";
    }

    void fileKinds()
    {
        QFETCH(QString, name);
        QFETCH(QString, icon);
        QFETCH(QString, colour);
        // Every row uses 1536 bytes, shown as 1536 / 1024 = "1.5 KB" whatever the kind.
        const auto entry = SendScreenState::makeEntry(PickedFile{QStringLiteral("/x/") + name, name, 1536, std::nullopt});
        QCOMPARE(entry->size, QStringLiteral("1.5 KB"));
        QCOMPARE(SendScreenState::getFileIcon(entry->type), icon);
        QCOMPARE(SendScreenState::getFileColor(entry->type).name(), colour);
    }

    // ------------------------------------------------------------ content step

    void nextAndSendRules()
    {
        Host host;
        SendScreenState *state = openPage(host);
        QCOMPARE(state->currentStep(), 0);
        QCOMPARE(state->mainButton()->text(), t("send.next"));
        // On a fresh page Next starts disabled and Back is hidden on the first step.
        QVERIFY(!state->mainButton()->isEnabled());
        QVERIFY(state->backButton()->isHidden());
        // Whitespace and newlines alone do not count as content.
        state->messageController()->setPlainText(QStringLiteral("   \n  "));
        QVERIFY(!state->mainButton()->isEnabled());
        // keyClicks types like a user, so the enabling goes through the field's edit signals, not
        // only setPlainText.
        QTest::keyClicks(state->messageController(), QStringLiteral("a"));
        QVERIFY(state->mainButton()->isEnabled());
        state->messageController()->clear();
        QVERIFY(!state->mainButton()->isEnabled());

        const QString path = data().writeFile(QStringLiteral("one.txt"), "hello");
        SendScreenState::setFilePicker([path] { return picked(QList<PickedFile>{{path, "one.txt", 5, std::nullopt}}); });
        // Clicking the empty drop box opens the picker hook set above; selectFiles is
        // asynchronous, hence QTRY_COMPARE.
        click(state->findChild<QWidget *>(QStringLiteral("emptyDropBox")));
        QTRY_COMPARE(fileNames(state), QStringList{"one.txt"});
        QVERIFY(state->mainButton()->isEnabled());
        // Removing the only file with no text left disables Next again.
        click(state->findChild<QToolButton *>(QStringLiteral("removeFile")));
        QVERIFY(state->selectedFiles().isEmpty());
        QVERIFY(!state->mainButton()->isEnabled());

        // The picker hook is still set, so a second click adds the same file back.
        click(state->findChild<QWidget *>(QStringLiteral("emptyDropBox")));
        QTRY_COMPARE(state->selectedFiles().size(), 1);
        state->messageController()->setPlainText(QStringLiteral("note"));
        // Next moves to step 1, where the button turns into Send and stays disabled until a
        // recipient is chosen.
        click(state->mainButton());
        QCOMPARE(state->currentStep(), 1);
        QCOMPARE(state->stepperHeader()->markerState(0), QStringLiteral("done"));
        QCOMPARE(state->stepperHeader()->markerState(1), QStringLiteral("current"));
        QCOMPARE(state->mainButton()->text(), t("send.send"));
        QVERIFY(!state->mainButton()->isEnabled());
        choose(state, m_phoneId);
        QVERIFY(state->mainButton()->isEnabled());
        // Going back keeps the file, the text and the chosen recipient.
        click(state->backButton());
        QCOMPARE(state->currentStep(), 0);
        QCOMPARE(state->stepperHeader()->markerState(0), QStringLiteral("current"));
        QCOMPARE(fileNames(state), QStringList{"one.txt"});
        QCOMPARE(state->messageText(), QStringLiteral("note"));
        QCOMPARE(state->selectedRecipients().size(), 1);
    }

    void pickingFiles()
    {
        Host host;
        SendScreenState *state = openPage(host);
        const QString a = data().writeFile(QStringLiteral("a.png"), "png");
        // Three answers: a named file, the same path with an empty name, and an exact repeat of
        // the first.
        Pick answer = QList<PickedFile>{{a, "a.png", 3, std::nullopt}, {a, "", 3, std::nullopt}, {a, "a.png", 3, std::nullopt}};
        // Captures answer by reference, so reassigning it below changes what later picks return.
        SendScreenState::setFilePicker([&answer] { return picked(answer); });
        awaitTask(state->selectFiles());
        // Empty names are skipped; the same file may stand twice.
        QCOMPARE(fileNames(state), (QStringList{"a.png", "a.png"}));
        // Removing one of the two leaves the other.
        const auto second = state->selectedFiles().at(1);
        // Removal is by entry, not by name or path, so of two equal entries only the first goes.
        state->removeFile(state->selectedFiles().at(0));
        QCOMPARE(state->selectedFiles().size(), 1);
        QCOMPARE(state->selectedFiles().first(), second);
        // A cancelled dialog changes nothing and shows nothing.
        answer = std::nullopt;
        awaitTask(state->selectFiles());
        QCOMPARE(state->selectedFiles().size(), 1);
        QVERIFY(host.shown().isEmpty());
        // A failing dialog says why.
        SendScreenState::setFilePicker([] { return pickFails(); });
        awaitTask(state->selectFiles());
        // The thrown text reaches the message after an "Exception: " prefix.
        QCOMPARE(host.shown(), QStringList{t("send.failed_select", {QStringLiteral("Exception: Failed to pick files: no portal")})});
        QCOMPARE(state->selectedFiles().size(), 1);
    }

    void dragAndDrop()
    {
        Host host;
        SendScreenState *state = openPage(host);
        QWidget *zone = state->dropZone();
        const QString one = data().writeFile(QStringLiteral("drop1.bin"), QByteArray(1536, 'x'));
        const QString empty = data().writeFile(QStringLiteral("empty.txt"), QByteArray());
        const QString folder = m_tmp.filePath(QStringLiteral("folder"));
        // A directory, dropped below with the files, which the selection leaves out.
        QDir().mkpath(folder);

        // Over the zone and away again.
        QMimeData *mime = filesMime({one});
        sendDragEnter(zone, mime);
        QVERIFY(state->isDragging());
        // A default QDragLeaveEvent is enough to end the dragging state.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(zone, &leave);
        QVERIFY(!state->isDragging());
        delete mime;

        // Dropped: the leave comes before the files are added.
        QList<QPair<bool, int>> seen;   // (dragging, files) at each change
        // Records (dragging, file count) at each stateChanged, so the order of the leave and the
        // additions can be checked.
        connect(state, &SendScreenState::stateChanged, this, [&] { seen.append({state->isDragging(), int(state->selectedFiles().size())}); });
        // A regular file, a folder, a path that does not exist and an empty file: only the two
        // regular files end up selected.
        mime = filesMime({one, folder, m_tmp.filePath(QStringLiteral("gone.txt")), empty});
        sendDragEnter(zone, mime);
        sendDrop(zone, mime);
        delete mime;
        QTRY_COMPARE(state->selectedFiles().size(), 2);
        // First change: dragging with no files; then dragging ends, still with none; the last
        // change holds both files.
        QCOMPARE(seen.first(), qMakePair(true, 0));
        QCOMPARE(seen.at(1), qMakePair(false, 0));
        QCOMPARE(seen.last(), qMakePair(false, 2));
        QCOMPARE(fileNames(state), (QStringList{"drop1.bin", "empty.txt"}));
        QCOMPARE(state->selectedFiles().at(0)->size, QStringLiteral("1.5 KB"));
        // A zero-byte file is kept and shown as "0 B".
        QCOMPARE(state->selectedFiles().at(1)->size, QStringLiteral("0 B"));
        // The dropped file keeps its path and size and is not read into memory.
        const PickedFile &kept = state->selectedFiles().at(0)->platformFile;
        QCOMPARE(kept.path, one);
        QCOMPARE(kept.size, qint64(1536));
        // bytes stays empty: the entry refers to the file by path and size only.
        QVERIFY(!kept.bytes.has_value());
        QVERIFY(host.shown().isEmpty());
    }

    void aDropWithAnUnreadableFileAddsNothing()
    {
        Host host;
        SendScreenState *state = openPage(host);
        QString unreadable;
        // Root reads files whatever their mode bits, so a mode-000 file would still be readable;
        // as root a procfs file that cannot be read is used instead.
        if (geteuid() == 0) {
            unreadable = QStringLiteral("/proc/sys/vm/compact_memory");   // write-only, also for root
        } else {
            unreadable = data().writeFile(QStringLiteral("secret.bin"), "s");
            // An empty Permissions set gives mode 000 for a non-root user.
            QFile::setPermissions(unreadable, QFileDevice::Permissions());
        }
        const QString a = data().writeFile(QStringLiteral("ok1.txt"), "1");
        const QString b = data().writeFile(QStringLiteral("ok2.txt"), "2");
        QMimeData *mime = filesMime({a, unreadable, b});
        sendDragEnter(state->dropZone(), mime);
        sendDrop(state->dropZone(), mime);
        delete mime;
        QTRY_COMPARE(host.shown().size(), 1);
        QVERIFY(host.shown().first().startsWith(t("send.failed_dropped", {QString()})));
        // One unreadable file rejects the whole drop: the readable files around it are not added
        // either, and the drag state is cleared.
        QVERIFY(state->selectedFiles().isEmpty());
        QVERIFY(!state->isDragging());
    }

    // ------------------------------------------------------------ motion

    void entranceRunsOnceAndCarriesTheRows()
    {
        Host host;
        SendScreenState *state = openPage(host);
        // The fade effect sits on the stepper's parent widget, the column the entrance moves.
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(state->stepperHeader()->parentWidget()->graphicsEffect());
        QVERIFY(fade);
        // Opened: transparent, the rows' offset at its full 50.
        QCOMPARE(state->fadeAnimation(), 0.0);
        QCOMPARE(fade->opacity(), 0.0);
        QCOMPARE(state->slideAnimation(), 50.0);

        const QString a = data().writeFile(QStringLiteral("first.txt"), "1");
        const QString b = data().writeFile(QStringLiteral("second.txt"), "2");
        Pick answer = QList<PickedFile>{{a, "first.txt", 1, std::nullopt}, {b, "second.txt", 1, std::nullopt}};
        SendScreenState::setFilePicker([&answer] { return picked(answer); });
        awaitTask(state->selectFiles());
        // Sorts the tops because findChildren does not return rows in layout order.
        auto rowTops = [state] {
            QList<int> tops;
            for (FileRow *row : state->dropZone()->findChildren<FileRow *>())
                tops << row->geometry().top();
            std::sort(tops.begin(), tops.end());
            return tops;
        };
        // Row i starts (i + 1) x 50 below its place.
        QTRY_COMPARE(rowTops(), (QList<int>{6 + 50, 6 + 50 + 64 + 8 + 50}));

        // Half the entrance: the ease-out curve puts the fade past 0.5 and the slide under half
        // its 50.
        m_clock.advance(SendScreenState::kEntranceMs / 2);
        QVERIFY(state->fadeAnimation() > 0.5 && state->fadeAnimation() < 1.0);   // ease-out: ahead of the clock
        QVERIFY(state->slideAnimation() > 0.0 && state->slideAnimation() < 25.0);
        QCOMPARE(fade->opacity(), state->fadeAnimation());

        m_clock.advance(SendScreenState::kEntranceMs / 2);
        QCOMPARE(state->fadeAnimation(), 1.0);
        // At the end the opacity effect is switched off.
        QVERIFY(!fade->isEnabled());
        QTRY_COMPARE(rowTops(), (QList<int>{6, 6 + 64 + 8}));

        // Rows added later stand in place at once; the entrance does not run again.
        const QString c = data().writeFile(QStringLiteral("third.txt"), "3");
        answer = QList<PickedFile>{{c, "third.txt", 1, std::nullopt}};
        awaitTask(state->selectFiles());
        // The third row is added with no motion running, the animation controller idle.
        QVERIFY(!state->animationController().isAnimating());
        // Three rows on the 72 px pitch: 6, 78 and 150.
        QTRY_COMPARE(rowTops(), (QList<int>{6, 6 + 72, 6 + 2 * 72}));
        QCOMPARE(state->fadeAnimation(), 1.0);
    }

    void looksFollowTheirStateOverTime()
    {
        Host host;
        SendScreenState *state = openPage(host);
        // Lets the page's entrance finish so only the motions under test move.
        m_clock.advance(SendScreenState::kEntranceMs);

        // The drop zone's outline fades in and, from where it stands, out again.
        DropZone *zone = state->dropZone();
        QCOMPARE(zone->outline(), 0.0);
        state->setDragging(true);
        // setDragging starts the outline's motion, but with no time passed it still reads 0.
        QCOMPARE(zone->outline(), 0.0);
        m_clock.advance(DropZone::kOutlineMs / 2);
        const double half = zone->outline();
        QVERIFY(half > 0.3 && half < 0.7);
        state->setDragging(false);
        // Turning the drag off starts the reverse from the current value, so the outline does not
        // jump.
        QCOMPARE(zone->outline(), half);
        m_clock.advance(DropZone::kOutlineMs / 4);
        QVERIFY(zone->outline() > 0.0 && zone->outline() < half);
        m_clock.advance(DropZone::kOutlineMs);
        QCOMPARE(zone->outline(), 0.0);

        // The stepper: the second marker grows over 240 ms, the connector fills over 420 ms.
        state->messageController()->setPlainText(QStringLiteral("hi"));
        StepperHeader *stepper = state->stepperHeader();
        QCOMPARE(stepper->markerGrowth(0), 1.0);
        // The text "hi" above lets the step advance without a file.
        state->handleNextFromContent();
        QCOMPARE(stepper->markerGrowth(1), 0.0);
        m_clock.advance(StepperHeader::kMarkerMs);
        QCOMPARE(stepper->markerGrowth(1), 1.0);
        // Over the same 240 ms the first marker shrinks to 0 while the second grows to 1.
        QCOMPARE(stepper->markerGrowth(0), 0.0);
        // The connector takes 420 ms, so at 240 ms it is only partly filled.
        QVERIFY(stepper->connectorFill() > 0.0 && stepper->connectorFill() < 1.0);
        m_clock.advance(StepperHeader::kConnectorMs);
        QCOMPARE(stepper->connectorFill(), 1.0);

        // A chosen tile is the same tile, taking its chosen look over 200 ms; the
        // others keep theirs.
        DeviceTile *phone = tile(state, m_phoneId);
        DeviceTile *desk = tile(state, m_deskId);
        choose(state, m_phoneId);
        // Choosing does not rebuild the grid: the tile pointer is unchanged.
        QCOMPARE(tile(state, m_phoneId), phone);
        QVERIFY(phone->isChosen());
        QCOMPARE(phone->chosenLook(), 0.0);
        m_clock.advance(DeviceTile::kLookMs / 2);
        QVERIFY(phone->chosenLook() > 0.3 && phone->chosenLook() < 0.7);
        m_clock.advance(DeviceTile::kLookMs);
        QCOMPARE(phone->chosenLook(), 1.0);
        QCOMPARE(desk->chosenLook(), 0.0);
        // A second click on a chosen tile unchooses it, and its look runs back to 0.
        choose(state, m_phoneId);
        QVERIFY(!phone->isChosen());
        m_clock.advance(DeviceTile::kLookMs);
        QCOMPARE(phone->chosenLook(), 0.0);
        // This computer is never chosen, so never takes the look.
        choose(state, m_thisId);
        m_clock.advance(DeviceTile::kLookMs);
        QCOMPARE(tile(state, m_thisId)->chosenLook(), 0.0);
    }

    // ------------------------------------------------------------ theme and language

    // A switch of theme and language while the page is shown leaves it as
    // the same page built afresh in the new ones (its painted steps, card
    // titles, field hint, file rows and device tiles), with the file chosen,
    // the text typed, the device chosen and the step kept. German and then
    // English again left "Inhalt", "Empfänger" and "Nachricht eingeben…".
    void switchedPageLooksAsBuiltAndKeepsTheChoice_data()
    {
        QTest::addColumn<QStringList>("looks");   // "<theme> <language>", the first built in
        QTest::newRow("light English -> dark German") << QStringList{"light en", "dark de"};
        QTest::newRow("dark German -> light English") << QStringList{"dark de", "light en"};
        QTest::newRow("English -> German -> English") << QStringList{"light en", "light de", "light en"};
    }

    void switchedPageLooksAsBuiltAndKeepsTheChoice()
    {
        QFETCH(QStringList, looks);
        using velmora::test_support::applyLook;
        // "dark de" gives dark = true and language "de"; the text after the first space is the
        // language.
        const auto look = [](const QString &named) {
            applyLook(named.startsWith(QLatin1String("dark")), named.section(QLatin1Char(' '), 1));
        };
        // Returns to light English when the slot ends, also when a failed check returns early.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // A five-byte file with no marks, which the picker hook below returns.
        const QString path = data().writeSparse(QStringLiteral("notes.txt"), 5, {});
        SendScreenState::setFilePicker([path] { return picked(QList<PickedFile>{{path, "notes.txt", 5, std::nullopt}}); });
        // A file and a text, then the phone on the recipients step.
        const auto fill = [this](SendScreenState *state) {
            awaitTask(state->selectFiles());
            state->messageController()->setPlainText(QStringLiteral("Hello from the desk"));
            state->handleNextFromContent();
            choose(state, m_phoneId);
            // Past every animation's length, so the pages are compared at rest.
            m_clock.advance(10000);
            // The device list's own reload (the page's first read) has ended.
            QTRY_VERIFY(state->reloadDevicesButton()->isEnabled());
        };

        look(looks.first());
        Host switchedHost;
        SendScreenState *switched = openPage(switchedHost);
        fill(switched);
        // The remaining looks are applied while the first page stays shown.
        for (const QString &named : looks.mid(1))
            look(named);
        m_clock.advance(10000);
        QCOMPARE(switched->messageText(), QStringLiteral("Hello from the desk"));
        QCOMPARE(fileNames(switched), QStringList{"notes.txt"});
        QCOMPARE(switched->selectedRecipients().size(), 1);
        QCOMPARE(switched->selectedRecipients().first().id, m_phoneId);
        QCOMPARE(switched->currentStep(), 1);
        // The placeholder follows the final language, not the one the page was built in.
        QCOMPARE(switched->messageController()->placeholderText(), t("send.type_message"));

        Host freshHost;
        // Built directly in the final look, as the reference the switched page must match.
        SendScreenState *fresh = openPage(freshHost);
        fill(fresh);
        QString why;
        // sameLook compares the two pages' rendering and fills why with the first difference.
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(QStringLiteral("recipients step: ") + why));
        // The navigation row's buttons keep their height through the switch
        // (the app's stylesheet, applied again, put its lower minimum on them).
        for (SendScreenState *page : {switched, fresh})
            for (const char *name : {"mainButton", "backButton"}) {
                auto *button = page->findChild<QPushButton *>(QLatin1String(name));
                QVERIFY(button);
                QCOMPARE(button->height(), SendScreenState::kNavButtonHeight);
            }
        // Back on the content step: the file row, the typed text, the card
        // titles, the field hint, and the painted steps.
        switched->goBack();
        fresh->goBack();
        m_clock.advance(10000);
        // Every text the two pages show must agree on the content step too.
        QCOMPARE(velmora::test_support::shownTexts(switched), velmora::test_support::shownTexts(fresh));
        QVERIFY2(velmora::test_support::sameLook(switched->stepperHeader(), fresh->stepperHeader(), &why), qPrintable(QStringLiteral("content step: ") + why));
    }

    // The road the user took: the program in English, German chosen, the
    // page opened, English chosen again while it is shown, the page closed
    // and opened again. Both pages read English (the field hint and the
    // painted steps, read from the English file, not from the lookup).
    void pageOpenedInGermanReadsEnglishAfterTheSwitchBack()
    {
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        applyLook(false, QStringLiteral("en"));
        // English and then German, so the program has switched language once before the page
        // opens.
        applyLook(false, QStringLiteral("de"));
        QImage shownSteps;
        {
            Host host;
            SendScreenState *state = openPage(host);
            m_clock.advance(10000);
            QCOMPARE(state->messageController()->placeholderText(), QStringLiteral("Nachricht eingeben…"));
            applyLook(false, QStringLiteral("en"));
            m_clock.advance(10000);
            QCOMPARE(state->messageController()->placeholderText(), QStringLiteral("Type a message…"));
            // The stepper as painted after the switch back, kept to compare with a page opened
            // afresh.
            shownSteps = state->stepperHeader()->grab().toImage();
        }
        // Lets events left by the closed page run before the next page opens.
        QCoreApplication::processEvents();
        Host host;
        SendScreenState *state = openPage(host);
        m_clock.advance(10000);
        QCOMPARE(state->messageController()->placeholderText(), QStringLiteral("Type a message…"));
        // The lookup itself gives English again, so the page's texts can be compared against it.
        QCOMPARE(t("send.content"), QStringLiteral("Content"));
        QCOMPARE(t("send.recipients"), QStringLiteral("Recipients"));
        // The switched page painted its steps as the page opened afresh does.
        QCOMPARE(state->stepperHeader()->grab().toImage(), shownSteps);
    }

    // A page shown while the language or theme changes is painted anew on
    // the screen, not only in its widgets' state: a message field whose
    // hint showed before and after the change asked for no paint of its
    // own, and the screen kept the hint of the language before.
    void shownPageIsPaintedAnewOnTheScreen()
    {
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        applyLook(false, QStringLiteral("en"));
        Host host;
        // The host must be exposed on screen, or a capture of the screen would show nothing to
        // compare.
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        SendScreenState *state = openPage(host);
        m_clock.advance(10000);
        QString why;
        // Checks the message field's on-screen pixels against what it draws, before any change.
        QVERIFY2(velmora::test_support::screenShowsWhatIsDrawn(state->messageController(), &why), qPrintable(why));
        // Both themes in German, then both in English, ending at light English again.
        for (const auto &[dark, language] : {std::pair{false, QStringLiteral("de")}, std::pair{true, QStringLiteral("de")},
                                             std::pair{true, QStringLiteral("en")}, std::pair{false, QStringLiteral("en")}}) {
            applyLook(dark, language);
            m_clock.advance(10000);
            QVERIFY(state->messageController()->placeholderText() == t("send.type_message"));
            QVERIFY2(velmora::test_support::screenShowsWhatIsDrawn(state->messageController(), &why),
                     qPrintable(language + QLatin1Char(' ') + why));
        }
    }

    // The upload dialog switched while it shows a running upload looks as
    // the dialog built in the new theme and language: its file list's frame
    // and background and the rows' colours (they kept the old theme's).
    void uploadModalSwitchedLooksAsBuilt_data()
    {
        QTest::addColumn<bool>("finished");
        QTest::newRow("uploading") << false;
        QTest::newRow("finished") << true;   // its header's icon is the done one
    }

    void uploadModalSwitchedLooksAsBuilt()
    {
        QFETCH(bool, finished);
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        UploadModalSnapshot snap;
        // Three files: the second one uploading at 45 %, or all three done at 100 %.
        snap.fileNames = {QStringLiteral("first.bin"), QStringLiteral("second.bin"), QStringLiteral("third.bin")};
        snap.totalFileCount = 3;
        snap.currentFileNumber = finished ? 3 : 2;
        snap.progress = finished ? 1.0 : 0.45;
        snap.complete = finished;
        applyLook(false, QStringLiteral("en"));
        UploadModalView switched;
        switched.resize(480, 520);
        // Built in light English; the look is switched below while it stays alive.
        switched.refresh(snap);
        applyLook(true, QStringLiteral("de"));
        // Built after the switch, in dark German, as the reference.
        UploadModalView fresh;
        fresh.resize(480, 520);
        fresh.refresh(snap);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(&switched, &fresh, &why), qPrintable(why));
        // One name label per file in the snapshot.
        QCOMPARE(fresh.findChildren<QLabel *>(QStringLiteral("uploadFileName")).size(), 3);
    }

    // ------------------------------------------------------------ recipients

    void deviceGrid()
    {
        Host host;
        SendScreenState *state = openPage(host);
        state->messageController()->setPlainText(QStringLiteral("hi"));
        // The recipients step needs content first; "hi" is enough.
        state->handleNextFromContent();
        // Every device of the account, in the backend's order (newest first); none of bob's.
        QStringList names;
        for (DeviceTile *tile : state->deviceGrid()->tiles())
            names << tile->device().name;
        // Three tiles for the sender's three devices, none from the other account.
        QCOMPARE(names, (QStringList{"This PC", "Phone", "Desk"}));
        DeviceTile *mine = tile(state, m_thisId);
        QVERIFY(mine->isCurrent());
        // Upper-case "IOS" still maps to the iPhone icon and the iOS type; the unknown "tvos" gets
        // the generic icon and type.
        QCOMPARE(tile(state, m_phoneId)->device().icon, QStringLiteral("phone_iphone"));
        QCOMPARE(tile(state, m_phoneId)->device().type, t("client_custom.quick_share.device_type_ios"));
        QCOMPARE(tile(state, m_deskId)->device().icon, QStringLiteral("device_unknown"));
        QCOMPARE(tile(state, m_deskId)->device().type, t("client_custom.quick_share.device_type_generic"));

        // This computer cannot be chosen; the others toggle, in the order tapped.
        choose(state, m_thisId);
        QVERIFY(state->selectedRecipients().isEmpty());
        QVERIFY(!state->mainButton()->isEnabled());
        choose(state, m_deskId);
        choose(state, m_phoneId);
        QStringList ids;
        for (const auto &d : state->selectedRecipients())
            ids << d.id;
        // Recipients are kept in the order they were tapped, not the grid's order.
        QCOMPARE(ids, (QStringList{m_deskId, m_phoneId}));
        QVERIFY(tile(state, m_deskId)->isChosen());
        choose(state, m_deskId);
        QCOMPARE(state->selectedRecipients().size(), 1);
        QVERIFY(!tile(state, m_deskId)->isChosen());

        // One column below 600 logical pixels of width, two from 600.
        QCOMPARE(DeviceGrid::columnsFor(599), 1);
        QCOMPARE(DeviceGrid::columnsFor(600), 2);
        for (int width : {599, 600}) {
            state->deviceGrid()->setFixedWidth(width);
            // setFixedWidth lays the grid out later, hence the wait.
            QTRY_COMPARE(state->deviceGrid()->width(), width);
            const QRect first = state->deviceGrid()->tiles().at(0)->geometry();
            const QRect second = state->deviceGrid()->tiles().at(1)->geometry();
            if (width == 600) {
                QCOMPARE(second.top(), first.top());
                QVERIFY(second.left() > first.right());
                // Width over height times ten, rounded: about 3.6 with two columns side by side;
                // 45 below means about 4.5 with one column.
                QCOMPARE(qRound(first.width() / double(first.height()) * 10), 36);
            } else {
                QVERIFY(second.top() > first.bottom());
                QCOMPARE(qRound(first.width() / double(first.height()) * 10), 45);
            }
        }
    }

    // The step's buttons stand inside the window at both sizes, however many
    // devices the grid holds; scrolled to the end, the row is under the grid
    // again and hides none of it.
    void stepButtonsStayInTheWindow_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x800") << QSize(1280, 800);
        QTest::newRow("700x900") << QSize(700, 900);
    }

    void stepButtonsStayInTheWindow()
    {
        QFETCH(QSize, size);
        QStringList extra;
        // Twelve more devices plus the account's three give the fifteen tiles awaited below.
        for (int i = 0; i < 12; ++i)
            extra << data().addDevice(m_userId, QStringLiteral("hw-extra-%1").arg(i), QStringLiteral("Extra %1").arg(i), "android",
                                      "2025-12-01T00:00:00Z");
        // Removes the extra rows and clears the device list cache, so later tests read three
        // devices again.
        auto dropExtra = qScopeGuard([&] {
            auto &server = m_backend.fixture.server();
            auto lock = server.lockDatabase();
            server.database().exec("DELETE FROM devices WHERE device_id LIKE 'hw-extra-%'");
            DeviceService::clearDeviceListCache();
        });
        Host host(size);
        SendScreenState *state = openPage(host);
        state->messageController()->setPlainText(QStringLiteral("hi"));
        state->handleNextFromContent();
        QTRY_COMPARE(state->deviceGrid()->tiles().size(), 15);
        auto inWindow = [&host](QWidget *w) {
            // True only when the widget is visible and its whole rectangle, mapped to the host,
            // lies inside the window.
            return w->isVisible() && host.rect().contains(QRect(w->mapTo(&host, QPoint(0, 0)), w->size()));
        };
        // The grid reaches below the window: the buttons are not merely at
        // the end of a short page.
        DeviceTile *last = state->deviceGrid()->tiles().last();
        // The last tile's bottom edge is below the window, so the grid is taller than the page.
        QTRY_VERIFY(last->mapTo(&host, QPoint(0, last->height())).y() > host.height());
        // With the grid overflowing, the button row floats at the window's bottom.
        QTRY_VERIFY(state->navFloating());
        QVERIFY(inWindow(state->mainButton()));
        QVERIFY(inWindow(state->backButton()));

        auto *scroll = state->findChild<QScrollArea *>();
        // Waits until the last tile lies within the scroll widget, that is, the layout is done.
        QTRY_VERIFY(last->mapTo(scroll->widget(), QPoint(0, last->height())).y() < scroll->widget()->height());   // laid out
        // Scrolls to the end, where the row should stop floating.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QTRY_VERIFY(!state->navFloating());
        QVERIFY(inWindow(state->mainButton()));
        last = state->deviceGrid()->tiles().last();
        // The last tile ends at or above the Back button's top: the row hides no tile; the message
        // prints the positions and scroll values on failure.
        QVERIFY2(last->mapTo(&host, QPoint(0, last->height())).y() <= state->backButton()->mapTo(&host, QPoint(0, 0)).y(),
                 qPrintable(QStringLiteral("tile ends at %1, buttons start at %2, scroll %3 of %4")
                                .arg(last->mapTo(&host, QPoint(0, last->height())).y())
                                .arg(state->backButton()->mapTo(&host, QPoint(0, 0)).y())
                                .arg(scroll->verticalScrollBar()->value())
                                .arg(scroll->verticalScrollBar()->maximum())));
    }

    // On a short step the row stands in its place under the content, also
    // once the page's entrance (which lets the column rise into place) ends.
    void stepButtonsStandUnderTheContentAfterTheEntrance()
    {
        Host host(QSize(1280, 800));
        SendScreenState *state = openPage(host);
        auto *slot = state->findChild<QWidget *>(QStringLiteral("sendNavSlot"));
        QVERIFY(slot);
        // 100 ms past the entrance, so the column has finished rising.
        m_clock.advance(SendScreenState::kEntranceMs + 100);
        QCOMPARE(state->fadeAnimation(), 1.0);
        QVERIFY(!state->navFloating());
        // The main button's top equals its slot's top, the row standing in its place.
        QTRY_COMPARE(state->mainButton()->mapTo(&host, QPoint(0, 0)).y(), slot->mapTo(&host, QPoint(0, 0)).y());
    }

    // The empty drop box is drawn alike every time it is made (first visit,
    // after a send, after the last file was removed): the same height, and
    // the page's pulse where it stands, not started over small.
    void emptyBoxKeepsItsSizeAndThePagesPulse()
    {
        Host host;
        SendScreenState *state = openPage(host);
        // Direct children only, so only the drop zone's own empty box is found.
        auto box = [state] { return state->dropZone()->findChild<EmptyDropBox *>(QString(), Qt::FindDirectChildrenOnly); };
        QVERIFY(box());
        QCOMPARE(box()->height(), EmptyDropBox::kHeight);
        m_clock.advance(SendScreenState::kPulseMs / 2);
        const double mid = box()->scale();
        // Half a pulse period after opening, the scale lies between 0.85 and 0.95.
        QVERIFY2(mid > 0.85 && mid < 0.95, qPrintable(QString::number(mid)));
        QCOMPARE(mid, state->pulseAnimation());

        const QString a = data().writeFile(QStringLiteral("pulse.txt"), "1");
        Pick answer = QList<PickedFile>{{a, "pulse.txt", 1, std::nullopt}};
        SendScreenState::setFilePicker([&answer] { return picked(answer); });
        awaitTask(state->selectFiles());
        // The empty box is gone while a file is selected.
        QVERIFY(!box());
        state->removeFile(state->selectedFiles().first());
        QVERIFY(box());
        QCOMPARE(box()->height(), EmptyDropBox::kHeight);
        // The box made again after the last removal takes the page's current pulse value, the
        // clock not having moved, instead of starting over.
        QCOMPARE(box()->scale(), mid);

        // Up to 1.0, then back down to 0.8, 2 s each way.
        m_clock.advance(SendScreenState::kPulseMs / 2);
        // Half a period further the pulse is near its top of 1.0; a whole period later it is back
        // near 0.8.
        QVERIFY2(box()->scale() > 0.98, qPrintable(QString::number(box()->scale())));
        m_clock.advance(SendScreenState::kPulseMs);
        QVERIFY2(box()->scale() < 0.82, qPrintable(QString::number(box()->scale())));
    }

    // ------------------------------------------------------------ sending

    void textSendToTwoDevices()
    {
        Host host;
        SendScreenState *state = openPage(host);
        // Surrounding spaces are trimmed; the markup is stored as typed.
        state->messageController()->setPlainText(QStringLiteral("  hello <b>there</b>  "));
        state->handleNextFromContent();
        choose(state, m_phoneId);
        choose(state, m_deskId);
        const int before = data().transferCount();
        QSignalSpy finished(state, &SendScreenState::sendFinished);
        click(state->mainButton());
        QTRY_COMPARE(finished.count(), 1);
        // sendFinished's first argument reports success.
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(data().transferCount(), before + 1);
        // The newest transfer, rowid breaking ties within one created_at.
        const auto row = data().rows("SELECT id, kind, text_payload, file_size, mime_type, file_name, r2_key FROM transfers ORDER BY created_at DESC, rowid DESC LIMIT 1").front();
        QCOMPARE(row.at("kind"), std::string("text"));
        QCOMPARE(row.at("text_payload"), std::string("hello <b>there</b>"));
        // A text transfer has size 0 and neither a file name nor an object key.
        QCOMPARE(row.at("file_size"), std::string("0"));
        QCOMPARE(row.at("mime_type"), std::string("text/plain"));
        QCOMPARE(row.at("file_name"), std::string("<null>"));
        QCOMPARE(row.at("r2_key"), std::string("<null>"));
        std::set<std::string> targets;
        for (const auto &t : data().rows("SELECT device_id FROM transfer_targets WHERE transfer_id = ?", row.at("id")))
            targets.insert(t.at("device_id"));
        // One target row per chosen device, compared as a set since the query has no order.
        QCOMPARE(targets, (std::set<std::string>{s(m_phoneId), s(m_deskId)}));
        // The fields are the confirmation: text and choice empty, no modal,
        // the wizard still on the recipients step.
        QCOMPARE(state->messageText(), QString());
        QVERIFY(state->selectedRecipients().isEmpty());
        QVERIFY(!state->uploadModal());
        QVERIFY(!state->isSending());
        QCOMPARE(state->currentStep(), 1);
    }

    void twoFileSendWithTheProgressModal()
    {
        Host host;
        SendScreenState *state = openPage(host);
        const QString small = data().writeFile(QStringLiteral("notes.txt"), QByteArray("small file body\n").repeated(64));
        // 104,857,600 + 12,345 bytes, with marks at the start, at 5 MiB + 3, in the middle and 7
        // bytes before the end; split into the 8 MiB parts set above that is 12 full parts and a
        // last one of 4,206,649 bytes.
        const QString big = writeSparse(QStringLiteral("big.bin"), 104857600 + 12345);
        QMimeData *mime = filesMime({small, big});
        sendDragEnter(state->dropZone(), mime);
        sendDrop(state->dropZone(), mime);
        delete mime;
        QTRY_COMPARE(state->selectedFiles().size(), 2);
        state->messageController()->setPlainText(QStringLiteral("two files"));
        state->handleNextFromContent();
        choose(state, m_phoneId);

        // What the modal shows at each change.
        QStringList shown;
        // Collects the modal's texts at each state change while a modal view exists.
        connect(state, &SendScreenState::stateChanged, this, [&] {
            if (UploadModalView *view = state->uploadModalView())
                shown << view->shownTexts();
        });
        QSignalSpy finished(state, &SendScreenState::sendFinished);
        const int before = data().transferCount();
        click(state->mainButton());
        // Up to 60 s for the large upload.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY(shown.contains(t("send.file_of", {"1", "2"})));
        QVERIFY(shown.contains(t("send.file_of", {"2", "2"})));
        QVERIFY(shown.contains(t("client_custom.send.uploading_status", {"2", "2"})));
        // "Sent!" only once the transfer exists, never beside a running upload's lines.
        QVERIFY(shown.contains(t("send.sent")));
        const QRegularExpression percent(QStringLiteral("^\\d{1,3}\\.\\d%$"));
        const QRegularExpression rate(QStringLiteral("^\\d+\\.\\d\\d$"));
        // Some percentage strictly between 0.0% and 100.0% must have shown, so progress was
        // reported along the way.
        QVERIFY(std::any_of(shown.begin(), shown.end(), [&](const QString &s) { return percent.match(s).hasMatch() && s != "100.0%" && s != "0.0%"; }));
        // Some non-zero rate with two decimals must have shown.
        QVERIFY(std::any_of(shown.begin(), shown.end(), [&](const QString &s) { return rate.match(s).hasMatch() && s != "0.00"; }));
        QVERIFY(shown.contains(t("send.mb_s")));

        QCOMPARE(data().transferCount(), before + 1);
        const auto row = data().rows("SELECT id, kind, text_payload, file_size, mime_type, file_name, r2_key FROM transfers ORDER BY created_at DESC, rowid DESC LIMIT 1").front();
        QCOMPARE(row.at("kind"), std::string("file"));
        // The file names are joined by " | " in selection order, and the size is their sum.
        QCOMPARE(row.at("file_name"), std::string("notes.txt | big.bin"));
        QCOMPARE(QString::fromStdString(row.at("file_size")).toLongLong(), QFileInfo(small).size() + QFileInfo(big).size());
        QCOMPARE(row.at("mime_type"), std::string("text/plain"));
        QCOMPARE(row.at("text_payload"), std::string("two files"));
        // Object keys are comma-separated, one per file, in the same order as the names.
        const QStringList keys = q(row.at("r2_key")).split(QLatin1Char(','));
        QCOMPARE(keys.size(), 2);
        for (const QString &key : keys)
            QVERIFY2(key.startsWith(QLatin1String("velmora/")), qPrintable(key));
        QCOMPARE(data().rows("SELECT device_id FROM transfer_targets WHERE transfer_id = ?", row.at("id")).size(), size_t(1));
        // Both objects come back byte for byte through their download addresses' keys.
        const QStringList sources{small, big};
        for (int i = 0; i < 2; ++i) {
            // downloadObjectKey turns a stored key into the object's key in the storage bucket.
            const auto object = m_backend.fixture.server().storage().object("velmora", s(TransferService::downloadObjectKey(keys[i])));
            QVERIFY(object.has_value());
            QVERIFY(test_support::sameFileContents(q(object->file.string()), sources[i]));
        }
        // The download URL is requested through the fixture's HTTP client by path only, its scheme
        // and host stripped.
        const QString url = awaitTask(TransferService::instance().getDownloadUrl(keys[0]));
        const auto got = m_backend.fixture.http().get(s(QUrl(url).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority)), {});
        QCOMPARE(got.status, 200);
        QFile smallFile(small);
        QVERIFY(smallFile.open(QIODevice::ReadOnly));
        QCOMPARE(QByteArray::fromStdString(got.body), smallFile.readAll());

        // The success view holds until 2,050 ms after the creation, and says
        // finished everywhere: its title, every file done, no line of a
        // running upload.
        UploadModalView *view = state->uploadModalView();
        // After the send the modal shows only its success view: the finished title, no progress
        // badge, a check icon on each of the two rows and no upload icon.
        QVERIFY(view->isSuccessView());
        QCOMPARE(view->shownTexts(), QStringList{t("send.sent")});
        QCOMPARE(view->findChild<QLabel *>(QStringLiteral("uploadTitle"))->text(), t("client_custom.send.files_sent"));
        QVERIFY(!view->findChild<QLabel *>(QStringLiteral("uploadFileProgress")));
        const auto rowIcons = view->findChildren<MaterialIcon *>();
        QCOMPARE(std::count_if(rowIcons.begin(), rowIcons.end(), [](MaterialIcon *i) { return i->name() == QStringLiteral("check_circle"); }), 2);
        QVERIFY(std::none_of(rowIcons.begin(), rowIcons.end(), [](MaterialIcon *i) { return i->name() == QStringLiteral("upload"); }));
        QCOMPARE(view->snapshot().targetCount, 1);
        // The files and the choice are cleared; the message stays in its
        // field and the wizard on the recipients step.
        QVERIFY(state->selectedFiles().isEmpty());
        QVERIFY(state->selectedRecipients().isEmpty());
        QCOMPARE(state->messageText(), QStringLiteral("two files"));
        QCOMPARE(state->currentStep(), 1);
        QPointer<dialogs::ModalDialog> modal = state->uploadModal();
        // At 2,000 ms the modal is still open; 50 ms more reaches 2,050 and it closes.
        m_clock.advance(2000);
        QVERIFY(modal && !modal->isClosed());
        m_clock.advance(50);
        // The dialog goes away through the event loop, hence the wait on the guarded pointer.
        QTRY_VERIFY(!modal);
        QVERIFY(!state->uploadModal());
    }

    void aFailedUploadKeepsTheSelection()
    {
        Host host;
        SendScreenState *state = openPage(host);
        const QString a = data().writeFile(QStringLiteral("keep1.txt"), "one");
        const QString b = data().writeFile(QStringLiteral("keep2.txt"), "two");
        SendScreenState::setFilePicker([a, b] {
            return picked(QList<PickedFile>{{a, "keep1.txt", 3, std::nullopt}, {b, "keep2.txt", 3, std::nullopt}});
        });
        awaitTask(state->selectFiles());
        state->messageController()->setPlainText(QStringLiteral("keep me"));
        state->handleNextFromContent();
        choose(state, m_deskId);
        // The first upload goes through, the second one's address is refused.
        vs::EndpointFault fault;
        fault.status = 500;
        fault.body = R"({"error":"storage is down"})";
        int calls = 0;
        // calls++ == 0 installs the fault on the first change that shows file 2 and never again.
        connect(state, &SendScreenState::stateChanged, this, [&] {
            if (state->currentFileNumber() == 2 && calls++ == 0)
                m_backend.fixture.server().testControl().setFault("POST /functions/v1/signed-url", fault);
        });
        const int before = data().transferCount();
        QSignalSpy finished(state, &SendScreenState::sendFinished);
        click(state->mainButton());
        QTRY_COMPARE(finished.count(), 1);
        // The send reports failure with a single message that carries the server's error text.
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(host.shown().size(), 1);
        QVERIFY2(host.shown().first().startsWith(t("send.failed_send", {QStringLiteral("Exception: ")})), qPrintable(host.shown().first()));
        QVERIFY(host.shown().first().contains(QStringLiteral("storage is down")));
        // The modal closes and no upload view is left in the host.
        QTRY_VERIFY(!state->uploadModal());
        QVERIFY(!host.findChild<UploadModalView *>());
        // No transfer row is created, so the first file's finished upload alone leaves no transfer
        // behind.
        QCOMPARE(data().transferCount(), before);
        // Both files, the recipient and the text stay, and Send can be pressed again.
        QCOMPARE(fileNames(state), (QStringList{"keep1.txt", "keep2.txt"}));
        QCOMPARE(state->selectedRecipients().size(), 1);
        QCOMPARE(state->messageText(), QStringLiteral("keep me"));
        QVERIFY(!state->isSending());
        QVERIFY(state->mainButton()->isEnabled());
    }

    void cancellingTheConfirmationChangesNothing()
    {
        // Without a hook the page asks through its real confirmation dialog.
        SendScreenState::setConfirmation({});
        Host host;
        SendScreenState *state = openPage(host);
        state->messageController()->setPlainText(QStringLiteral("maybe"));
        state->handleNextFromContent();
        choose(state, m_phoneId);
        const int before = data().transferCount();
        click(state->mainButton());
        QWidget *dialog = nullptr;
        // The assignment inside QTRY_VERIFY keeps the dialog once it appears.
        QTRY_VERIFY((dialog = host.findChild<QWidget *>(QStringLiteral("sendConfirmation"))));
        click(dialog->findChild<QPushButton *>(QStringLiteral("confirmCancel")));
        QTRY_VERIFY(!host.findChild<QWidget *>(QStringLiteral("sendConfirmation")));
        QVERIFY(!state->isSending());
        // Cancelling leaves the database, the text and the choice as they were, and no send
        // starts.
        QCOMPARE(data().transferCount(), before);
        QCOMPARE(state->messageText(), QStringLiteral("maybe"));
        QCOMPARE(state->selectedRecipients().size(), 1);
    }

    // The recipients step reads the account's devices afresh when the page
    // opens and when the step opens, and so does its reload: a computer set
    // up a moment ago appears; the choice made stays.
    void recipientsStepReadsTheDevicesAfresh()
    {
        Host host;
        SendScreenState *state = openPage(host);
        state->messageController()->setPlainText(QStringLiteral("hi"));
        state->handleNextFromContent();
        choose(state, m_phoneId);
        // Added after the first page has read its devices.
        const QString fresh = data().addDevice(m_userId, "hw-birch", "Birch", "linux", "2026-01-05T00:00:00Z");
        Host second;
        // A page opened now reads the devices afresh and shows the new one.
        QVERIFY(tile(openPage(second), fresh));   // a page opened now
        const QString later = data().addDevice(m_userId, "hw-alder", "Alder", "linux", "2026-01-06T00:00:00Z");
        state->goBack();
        // Going back and forward again reopens the step, which reads the list again.
        state->handleNextFromContent();   // the step opens again
        QTRY_VERIFY(tile(state, fresh) && tile(state, later));
        QCOMPARE(state->selectedRecipients().size(), 1);
        QCOMPARE(state->selectedRecipients().first().id, m_phoneId);
        // The phone stays chosen across the re-read.
        QVERIFY(tile(state, m_phoneId)->isChosen());
        {
            // The server's database lock is held while its rows are edited directly.
            auto lock = m_backend.fixture.server().lockDatabase();
            m_backend.fixture.server().database().exec("UPDATE devices SET name = 'Phone 2' WHERE device_id = 'hw-phone'");
        }
        // The reload button is shown on the step and usable once the previous read has ended.
        QVERIFY(state->reloadDevicesButton()->isVisibleTo(state));
        QTRY_VERIFY(state->reloadDevicesButton()->isEnabled());
        click(state->reloadDevicesButton());
        QTRY_COMPARE(tile(state, m_phoneId)->device().name, QStringLiteral("Phone 2"));
        {
            // Restores the phone's name and removes the two added rows, then clears the device
            // list cache so later tests see the original three devices.
            auto lock = m_backend.fixture.server().lockDatabase();
            m_backend.fixture.server().database().exec("UPDATE devices SET name = 'Phone' WHERE device_id = 'hw-phone'");
            SQLite::Statement del(m_backend.fixture.server().database(), "DELETE FROM devices WHERE id = ? OR id = ?");
            del.bind(1, s(fresh));
            del.bind(2, s(later));
            del.exec();
        }
        DeviceService::clearDeviceListCache();
    }

    // The devices cannot be read: the step says so with a retry, shows no
    // grid (no presence it could not read) and sends nowhere; the retry
    // that gets through brings the grid and the choice back.
    void recipientsThatCannotBeReadAreNoGrid()
    {
        Host host;
        SendScreenState *state = openPage(host);
        state->messageController()->setPlainText(QStringLiteral("hi"));
        state->handleNextFromContent();
        // Waits for the step's own read to finish before choosing.
        QTRY_VERIFY(state->reloadDevicesButton()->isEnabled());
        choose(state, m_phoneId);
        QVERIFY(state->mainButton()->isEnabled());
        vs::EndpointFault drop;
        drop.dropConnection = true;
        // Both endpoints drop the connection instead of answering.
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/rpc/dud", drop);
        m_backend.fixture.server().testControl().setFault("GET /rest/v1/devices", drop);
        click(state->reloadDevicesButton());
        QTRY_VERIFY(state->devicesError().has_value());
        QTRY_VERIFY(state->reloadDevicesButton()->isEnabled());
        // On failure the grid is empty, the failure panel and a non-empty reason show, and Send is
        // off though the phone was chosen.
        QVERIFY(state->deviceGrid()->tiles().isEmpty());
        auto *failure = state->findChild<QWidget *>(QStringLiteral("recipientsFailure"));
        QVERIFY(failure && failure->isVisibleTo(state));
        QVERIFY(!state->findChild<QLabel *>(QStringLiteral("recipientsFailureText"))->text().isEmpty());
        QVERIFY(!state->mainButton()->isEnabled());
        // The faults are lifted before the retry.
        m_backend.fixture.server().testControl().clearAll();
        click(state->findChild<QPushButton *>(QStringLiteral("recipientsRetry")));
        QTRY_VERIFY(tile(state, m_phoneId));
        QVERIFY(!state->devicesError());
        QVERIFY(!failure->isVisibleTo(state));
        // After the retry the grid returns with the phone still chosen and Send enabled again.
        QVERIFY(tile(state, m_phoneId)->isChosen());
        QVERIFY(state->mainButton()->isEnabled());
    }

    // The cards' titles are drawn semi-bold in both themes, not in their
    // role's medium weight.
    void cardTitlesAreDrawnSemiBold()
    {
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // Each theme opens its own page.
        for (const bool dark : {false, true}) {
            applyLook(dark, QStringLiteral("en"));
            Host host;
            SendScreenState *state = openPage(host);
            const auto titles = state->findChildren<QLabel *>(QStringLiteral("cardTitle"));
            // The page shows three card titles.
            QCOMPARE(titles.size(), 3);
            for (QLabel *title : titles) {
                // Polishing applies the stylesheet's font before the grab, so the pixels show the
                // final weight.
                title->ensurePolished();
                QString why;
                // Checks in the grabbed image that the title's text, in the OnSurface colour, is
                // drawn at semi-bold weight.
                QVERIFY2(velmora::test_support::drawnInWeight(title->grab().toImage(), ui::themeColor(ui::ColorRole::OnSurface), title->text(),
                                                              title->font(), QFont::DemiBold, &why),
                         qPrintable(why));
            }
        }
    }

    // A progress report moves the current file's badge and leaves its rows
    // standing; a new current file or new names build them again.
    void modalRowsFollowTheCurrentFile()
    {
        UploadModalView view;
        UploadModalSnapshot snap;
        snap.fileNames = {QStringLiteral("first.bin"), QStringLiteral("second.bin")};
        snap.totalFileCount = 2;
        snap.currentFileNumber = 1;
        snap.progress = 0.1;
        view.refresh(snap);
        auto names = [&] { return view.findChildren<QLabel *>(QStringLiteral("uploadFileName")); };
        auto badge = [&] { return view.findChild<QLabel *>(QStringLiteral("uploadFileProgress")); };
        const auto rowsBefore = names();
        QCOMPARE(rowsBefore.size(), 2);
        QVERIFY(badge());
        // Progress 0.1 shows as a whole-number percentage, "10%".
        QCOMPARE(badge()->text(), QStringLiteral("10%"));
        // The badge sits in the row of file 1, the current one.
        QCOMPARE(badge()->parentWidget(), rowsBefore[0]->parentWidget());

        // QPointer turns null once the label is deleted, which shows whether the rows were
        // rebuilt.
        QPointer<QLabel> kept = rowsBefore[0];
        snap.progress = 0.5;
        view.refresh(snap);
        QVERIFY(kept);
        // A progress change alone keeps the same label objects and moves only the badge text.
        QCOMPARE(names(), rowsBefore);
        QCOMPARE(view.findChildren<QLabel *>(QStringLiteral("uploadFileProgress")).size(), 1);
        QCOMPARE(badge()->text(), QStringLiteral("50%"));

        snap.currentFileNumber = 2;
        snap.progress = 0.25;
        view.refresh(snap);
        // A new current file rebuilds the rows.
        QTRY_VERIFY(!kept);   // the old rows go with the next event loop pass at the latest
        const auto rowsAfter = names();
        QCOMPARE(rowsAfter.size(), 2);
        QCOMPARE(view.findChildren<QLabel *>(QStringLiteral("uploadFileProgress")).size(), 1);
        QCOMPARE(badge()->text(), QStringLiteral("25%"));
        // The single badge now sits in the second row.
        QCOMPARE(badge()->parentWidget(), rowsAfter[1]->parentWidget());
        // The weights as the stylesheet leaves them: what the rows draw.
        for (QLabel *row : rowsAfter)
            row->ensurePolished();
        // The current file's row is drawn semi-bold, the others at normal weight.
        QCOMPARE(rowsAfter[1]->font().weight(), QFont::DemiBold);
        QCOMPARE(rowsAfter[0]->font().weight(), QFont::Normal);

        // New names rebuild the rows: three now, with the badge still on file 2.
        snap.fileNames = {QStringLiteral("other.bin"), QStringLiteral("second.bin"), QStringLiteral("third.bin")};
        snap.totalFileCount = 3;
        view.refresh(snap);
        QCOMPARE(names().size(), 3);
        QCOMPARE(badge()->parentWidget(), names()[1]->parentWidget());
    }
};

// QTEST_MAIN creates the application and runs every private slot; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestSendScreen)
#include "tst_send_screen.moc"
