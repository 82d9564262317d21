// The quick-share screen against the local backend: the preview by content,
// the device list (this computer dimmed and not selectable), text and file
// sends checked on the backend's rows and objects (a file of 100 MiB goes
// in parts, every file streams from its path), the refusals before any
// upload, further shared content merged into the open screen, leaving
// (flag, subscription, the host's clear call) and closing during a send;
// and the share test page's three samples.

#include "screen_test_support.h"

#include "app/services/device_service.h"
#include "app/services/share_intent_service.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/screens/test_share_screen.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/core/clock.h"
#include "platform/engine/engine.h"
#include "platform/ui/rise_in_effect.h"
#include "storage/storage_service.h"

#include "velmora_test/transfer_rows.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

#include <map>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;
using velmora::engine::Engine;
using velmora::engine::MethodCall;
using velmora::engine::MethodResult;
namespace vs = velmora::server;

namespace {
// The engine channel name shared with the host side of share intents; init() installs this test's
// handler on it, so every host call the screen or the intake makes lands in m_channelCalls.
const QString kShareChannel = QStringLiteral("com.velmora.share_intent");
}

// Runs the quick-share screen against a live local backend fixture: initTestCase signs one account
// up with three devices, init resets the share channel and the intake flags, and cleanup clears
// the server's faults and checks that no screen left the active flag raised.
class TestQuickShareScreen : public QObject {
    Q_OBJECT

    Backend m_backend;
    // Holds every file the tests write; SendingTestData is built on its path, so each written path
    // lies under this directory.
    QTemporaryDir m_tmp;
    // Installed on QuickShareScreenState in initTestCase, so the entrance animations and the wait
    // before leaving move only when a test calls advance().
    velmora::ManualClock m_clock;
    // Kept so theOnlyDeviceIsThisComputer can sign the first account back in afterwards.
    QString m_email;
    QString m_userId;
    // Row ids of the three devices; m_thisId is registered under this machine's own device id,
    // which is what makes the screen mark it as the current computer.
    QString m_thisId, m_phoneId, m_deskId;
    // What the host side of the share channel was asked, in order.
    QStringList m_channelCalls;
    // Results for host methods, keyed by method name; a method missing here answers
    // notImplemented, so a test sets only the calls it needs.
    QVariantMap m_channelAnswers;

    // Built afresh on each call from the fixture's server and the temporary directory; it holds no
    // state of its own.
    test_support::SendingTestData data() { return {m_backend.fixture.server(), m_tmp.path()}; }

    // Passes the offsets 0, 9 MiB + 5 and the size itself; with the 8 MiB part size set in
    // initTestCase, 9 MiB + 5 lies inside the second part.
    QString writeSparse(const QString &name, qint64 size) { return data().writeSparse(name, size, {0, (9 << 20) + 5, size}); }

    std::map<std::string, std::string> lastTransfer()
    {
        // The newest transfer row as strings keyed by column; rowid breaks ties between rows
        // created in the same instant, and SQL NULL reads back as "<null>", as the tests compare
        // it.
        return data().rows("SELECT id, kind, text_payload, file_size, mime_type, file_name, r2_key FROM transfers "
                           "ORDER BY created_at DESC, rowid DESC LIMIT 1")
            .front();
    }

    // The host with "/dashboard" standing in as a plain page.
    static void stubDashboard(Host &host)
    {
        // Each build returns a new label named dashboardStub, so leaving the screen has a real
        // route to land on and tests can check the route name.
        host.navigator->addRoute(QStringLiteral("/dashboard"), [](const QVariantMap &) -> QWidget * {
            auto *page = new QLabel(QStringLiteral("dashboard"));
            page->setObjectName(QStringLiteral("dashboardStub"));
            return page;
        });
    }

    // Pushes the quick-share route over a plain page and waits until its device list has loaded; a
    // nullopt text or file list leaves its key out of the arguments, whereas an empty value is
    // passed as given.
    QuickShareScreenState *open(Host &host, std::optional<QString> text, std::optional<QStringList> files)
    {
        // Added first, so the leave-on-success step finds "/dashboard" in any test that sends.
        stubDashboard(host);
        // A plain page beneath (the real "/" would move on to the gate).
        host.navigator->push(new QWidget, QStringLiteral("/"));
        // Only keys that are present reach the route, which is how "no text" differs from "empty
        // text" in the tests below.
        QVariantMap arguments;
        if (text)
            arguments.insert(QStringLiteral("text"), *text);
        if (files)
            arguments.insert(QStringLiteral("files"), *files);
        host.navigator->pushNamed(QStringLiteral("/quick-share"), arguments);
        // qFatal rather than a QVERIFY because this helper returns a pointer and every later step
        // would dereference it.
        auto *screen = qobject_cast<QuickShareScreen *>(host.navigator->currentPage());
        if (!screen)
            qFatal("the quick-share route built no quick-share screen");
        QuickShareScreenState *state = screen->state();
        // Waits at most the shared test timeout; a backend that never answers stops the whole run
        // instead of hanging.
        if (!QTest::qWaitFor([state] { return !state->isLoading(); }, velmora::test_support::kWaitMs))
            qFatal("the devices did not load");
        return state;
    }

    // The whole preview as its tool tip shows it (the tool tip carries it
    // escaped, so that markup in shared text is shown as written).
    static QString previewText(QuickShareScreenState *state)
    {
        // Parsing the tool tip as HTML and reading it back as plain text undoes the escaping, so
        // comparisons use the text exactly as shared.
        QTextDocument shown;
        shown.setHtml(state->previewLabel()->toolTip());
        return shown.toPlainText();
    }

private slots:
    // Starts the fixture with 8 MiB multipart parts and at most three in flight, so the 100 MiB
    // files below go in 13 parts (12 full and one of 4 MiB).
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        m_backend.start([](vs::ServerOptions &o) {
            o.multipartPartSize = 8LL << 20;
            o.multipartMaxConcurrency = 3;
        });
        // Exported before any client work so code reading these variables reaches the fixture
        // rather than a real backend.
        qputenv("VELMORA_BACKEND_URL", m_backend.fixture.url().c_str());
        qputenv("VELMORA_ANON_KEY", m_backend.fixture.anonKey().c_str());
        m_email = q(m_backend.fixture.uniqueEmail("sharer"));
        const auto session = m_backend.fixture.signUp(s(m_email), s(kPassword), {{"first_name", "Ada"}});
        m_userId = q(session["user"]["id"].get<std::string>());
        // Three devices for one account with platforms linux, IOS and windows; only the first uses
        // DeviceService's own id.
        m_thisId = data().addDevice(m_userId, DeviceService::instance().getDeviceId(), "This PC", "linux", "2026-01-03T00:00:00Z");
        m_phoneId = data().addDevice(m_userId, "hw-phone", "Phone", "IOS", "2026-01-02T00:00:00Z");
        m_deskId = data().addDevice(m_userId, "hw-desk", "Desk", "windows", "2026-01-01T00:00:00Z");
        // Signs in through the app's own client, so the screens load this account's devices.
        awaitTask(m_backend.service().client().auth().signInWithPassword(m_email, kPassword));
        // The clock is static on the state class, so every screen opened in this run shares
        // m_clock.
        QuickShareScreenState::setClock(&m_clock);
    }

    void init()
    {
        m_channelCalls.clear();
        m_channelAnswers.clear();
        // Records each host method in order and answers from m_channelAnswers, falling back to
        // notImplemented.
        Engine::instance().setMethodCallHandler(kShareChannel, [this](const MethodCall &call) {
            m_channelCalls << call.method;
            if (!m_channelAnswers.contains(call.method))
                return MethodResult::notImplemented();
            return MethodResult::success(m_channelAnswers.value(call.method));
        });
        // Resets the intake so no share is pending, navigation is not deferred and no screen
        // counts as open before the test begins.
        auto &intake = ShareIntentService::instance();
        intake.pendingShareData.reset();
        intake.deferNavigation = false;
        intake.quickShareScreenActive = false;
    }

    void cleanup()
    {
        // Drops any endpoint faults a test installed, so they cannot leak into the next test.
        m_backend.fixture.server().testControl().clearAll();
        // Runs the pending deleteLater calls, so pages popped or left during the test are
        // destroyed before the clock moves.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Waits left by screens that are gone run into nothing.
        m_clock.advance(QuickShareScreenState::kLeaveAfterSuccessMs);
        // Every test must end with the flag lowered, whether its screen left, was closed or was
        // destroyed with its Host.
        QVERIFY(!ShareIntentService::instance().quickShareScreenActive);
    }

    // ------------------------------------------------------------ tables

    void previewByContent_data()
    {
        // A QVariant column so that an invalid value stands for no text at all while "" stands for
        // an empty text.
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("shown");
        // 31 characters: with a file present the preview keeps 30 and adds "...", then the file
        // count, as the first row expects.
        const QString thirtyOne = QStringLiteral("abcdefghijklmnopqrstuvwxyz01234");
        QTest::newRow("31 characters and a file") << QVariant(thirtyOne) << QStringList{"/a/b.txt"} << "attach_file"
                                                  << "abcdefghijklmnopqrstuvwxyz0123... + 1 file";
        QTest::newRow("short text and two files") << QVariant("Check out this amazing photo!") << QStringList{"/x", "/y"}
                                                  << "attach_file" << "Check out this amazing photo! + 2 files";
        QTest::newRow("plain text") << QVariant("hello there") << QStringList{} << "format_quote" << "hello there";
        QTest::newRow("www. at the start") << QVariant("www.example.org") << QStringList{} << "link" << "www.example.org";
        QTest::newRow(".com anywhere") << QVariant("mail me at a.com later") << QStringList{} << "link" << "mail me at a.com later";
        QTest::newRow("https") << QVariant("https://x.y") << QStringList{} << "link" << "https://x.y";
        // Alone, a text keeps 60 characters: 61 q's show as 60 q's followed by "...".
        QTest::newRow("61 characters") << QVariant(QString(61, QLatin1Char('q'))) << QStringList{} << "format_quote"
                                       << QString(60, QLatin1Char('q')) + "...";
        QTest::newRow("one file") << QVariant() << QStringList{"/path/to/test/file.jpg"} << "file_present" << "file.jpg";
        QTest::newRow("one file without a slash") << QVariant() << QStringList{"plain.txt"} << "file_present" << "plain.txt";
        // An empty text is treated like a missing one, so three files alone show the count with
        // the file icon rather than the attachment icon.
        QTest::newRow("empty text counts as none") << QVariant("") << QStringList{"/a", "/b", "/c"} << "file_present"
                                                   << QStringLiteral("3 files selected");
        // No text and no files gives the share icon and an empty preview.
        QTest::newRow("nothing") << QVariant() << QStringList{} << "share" << "";
        // What another program hands over shows in its own order: no
        // override turns the file count around; a text keeps its lines.
        QTest::newRow("a text's direction controls") << QVariant(QStringLiteral("see \u202Efdp.exe\nnext")) << QStringList{"/a/b.txt"}
                                                     << "attach_file" << QStringLiteral("see fdp.exe\nnext + 1 file");
        // In a file name the direction override is dropped and the line feed becomes a space,
        // giving "invoicefdp.exe x"; in the text row above, the line feed survives.
        QTest::newRow("a file's direction controls and line feed") << QVariant() << QStringList{QStringLiteral("/a/invoice\u202Efdp.exe\nx")}
                                                                   << "file_present" << QStringLiteral("invoicefdp.exe x");
    }

    void previewByContent()
    {
        QFETCH(QVariant, text);
        QFETCH(QStringList, files);
        QFETCH(QString, icon);
        QFETCH(QString, shown);
        // Maps an invalid variant to nullopt, matching how open() leaves out the text key.
        const std::optional<QString> value = text.isValid() ? std::optional(text.toString()) : std::nullopt;
        // Checks the static preview builder directly, without opening a screen.
        const auto preview = QuickShareScreenState::previewFor(value, files);
        QCOMPARE(preview.icon, icon);
        QCOMPARE(preview.text, shown);
    }

    void deviceTypesAndIcons_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("icon");
        // The platform "IOS" in capitals still maps to the iOS label, while "tvos" and an empty
        // platform both fall back to the generic entry.
        QTest::newRow("IOS in capitals") << "IOS" << "client_custom.quick_share.device_type_ios" << "phone_iphone";
        QTest::newRow("macos") << "macos" << "client_custom.quick_share.device_type_mac" << "laptop_mac";
        QTest::newRow("linux") << "linux" << "client_custom.quick_share.device_type_linux" << "laptop_chromebook";
        QTest::newRow("web") << "web" << "client_custom.quick_share.device_type_browser" << "language";
        QTest::newRow("missing") << "" << "client_custom.quick_share.device_type_generic" << "devices_other";
        QTest::newRow("tvos") << "tvos" << "client_custom.quick_share.device_type_generic" << "devices_other";
    }

    void deviceTypesAndIcons()
    {
        QFETCH(QString, platform);
        QFETCH(QString, label);
        QFETCH(QString, icon);
        // The label goes through t() on both sides, so the comparison holds in any language.
        QCOMPARE(QuickShareScreenState::getDeviceType(platform), t(label.toUtf8().constData()));
        QCOMPARE(QuickShareScreenState::getDeviceIcon(platform), icon);
    }

    // ------------------------------------------------------------ screen

    void listsTheDevicesWithThisComputerDimmed()
    {
        Host host;
        // Opened with text so the screen has content; the device list and its animation are what
        // this test checks.
        QuickShareScreenState *state = open(host, QStringLiteral("hi"), std::nullopt);
        // The screen raises the intake's active flag as soon as it is open.
        QVERIFY(ShareIntentService::instance().quickShareScreenActive);
        // This computer is among the recipients as well: three entries, one per device row.
        QCOMPARE(state->recipients().size(), 3);
        QCOMPARE(state->deviceItems().size(), 3);
        // Looks an item up by the device row id written in initTestCase.
        QuickShareDeviceItem *self = state->itemFor(m_thisId);
        QVERIFY(self && self->isCurrent());
        QVERIFY(!state->itemFor(m_phoneId)->isCurrent());
        // The entries come in one after another: entry i rises 10 and fades in
        // over 200 + 40 x i ms; this computer ends dimmed, the others opaque.
        const QList<QuickShareDeviceItem *> items = state->deviceItems();
        // Each item's entrance is a RiseInEffect set as its graphics effect; a null cast fails the
        // QVERIFY below.
        auto entranceOf = [](QWidget *w) { return qobject_cast<ui::RiseInEffect *>(w->graphicsEffect()); };
        for (QuickShareDeviceItem *item : items) {
            QVERIFY(entranceOf(item));
            // Before the clock moves, every item is fully transparent and 10 pixels down.
            QCOMPARE(entranceOf(item)->opacity(), 0.0);
            QCOMPARE(entranceOf(item)->offset(), 10.0);
        }
        // After 200 ms the first item is in place while the third, which needs 280 ms, is still
        // moving.
        m_clock.advance(QuickShareScreenState::itemEntranceMs(0));
        QCOMPARE(entranceOf(items.at(0))->offset(), 0.0);
        QVERIFY(entranceOf(items.at(2))->isRunning());
        QVERIFY(entranceOf(items.at(2))->offset() > 0.0);
        // The remaining 80 ms brings the last item to rest; all effects have stopped by then.
        m_clock.advance(QuickShareScreenState::itemEntranceMs(2) - QuickShareScreenState::itemEntranceMs(0));
        for (QuickShareDeviceItem *item : items) {
            QVERIFY(!entranceOf(item)->isRunning());
            QCOMPARE(entranceOf(item)->offset(), 0.0);
            // This computer settles at 40 percent opacity, the others at full.
            QCOMPARE(entranceOf(item)->opacity(), item == self ? 0.4 : 1.0);
        }
        // The phone's "IOS" platform shows the translated iOS device type.
        QCOMPARE(state->itemFor(m_phoneId)->findChild<QLabel *>(QStringLiteral("deviceType"))->text(),
                 t("client_custom.quick_share.device_type_ios"));

        // This computer cannot be chosen: no selection, no send button.
        click(self);
        // A click on the current computer selects nothing, so the send button stays hidden.
        QVERIFY(state->selectedDeviceIds().isEmpty());
        QVERIFY(state->sendButton()->isHidden());

        // One device: "" as the plural; two: "s"; the order of choosing is kept.
        click(state->itemFor(m_deskId));
        QCOMPARE(state->selectedDeviceIds(), QStringList{m_deskId});
        QVERIFY(state->sendButton()->isVisible());
        // It comes in: up 20 into place while it fades in, over 250 ms.
        auto *sendEntrance = entranceOf(state->sendButton());
        QVERIFY(sendEntrance);
        // The send button starts 20 pixels below its place.
        QCOMPARE(sendEntrance->offset(), 20.0);
        // Half the entrance time leaves it partway up; the next advance runs past the end.
        m_clock.advance(QuickShareScreenState::kSendEntranceMs / 2);
        QVERIFY(sendEntrance->offset() > 0.0 && sendEntrance->offset() < 20.0);
        m_clock.advance(QuickShareScreenState::kSendEntranceMs);
        QCOMPARE(sendEntrance->opacity(), 1.0);
        // The count in the button follows the selection: "device" for one, "devices" for two.
        QCOMPARE(state->sendButton()->text(), QStringLiteral("Send to 1 device"));
        QCOMPARE(state->itemFor(m_deskId)->checkIcon(), QStringLiteral("check_circle"));
        click(state->itemFor(m_phoneId));
        // Selected ids keep the order of clicking, not the order of the list.
        QCOMPARE(state->selectedDeviceIds(), (QStringList{m_deskId, m_phoneId}));
        QCOMPARE(state->sendButton()->text(), QStringLiteral("Send to 2 devices"));
        // A second click on a selected device removes it; removing the last hides the button
        // again.
        click(state->itemFor(m_deskId));
        QCOMPARE(state->selectedDeviceIds(), QStringList{m_phoneId});
        click(state->itemFor(m_phoneId));
        QVERIFY(state->sendButton()->isHidden());
    }

    void aTextAloneIsSentWithoutSizeOrType()
    {
        Host host;
        // The surrounding spaces are kept in the stored payload, as the row check shows.
        QuickShareScreenState *state = open(host, QStringLiteral("  a shared line  "), std::nullopt);
        QCOMPARE(state->previewIcon()->name(), QStringLiteral("format_quote"));
        click(state->itemFor(m_phoneId));
        click(state->itemFor(m_deskId));
        // Counted before sending so the check below proves exactly one new row.
        const int before = data().transferCount();
        click(state->sendButton());
        // The success toast names the number of chosen devices.
        QTRY_COMPARE(host.shown().size(), 1);
        QCOMPARE(host.shown().first(), QStringLiteral("Sent to 2 devices"));
        QCOMPARE(data().transferCount(), before + 1);
        const auto row = lastTransfer();
        QCOMPARE(row.at("kind"), std::string("text"));
        QCOMPARE(row.at("text_payload"), std::string("  a shared line  "));
        // A text-only transfer leaves the file columns and the storage key NULL.
        QCOMPARE(row.at("file_size"), std::string("<null>"));
        QCOMPARE(row.at("mime_type"), std::string("<null>"));
        QCOMPARE(row.at("file_name"), std::string("<null>"));
        QCOMPARE(row.at("r2_key"), std::string("<null>"));
        // One target row per selected device.
        QCOMPARE(data().rows("SELECT device_id FROM transfer_targets WHERE transfer_id = ?", row.at("id")).size(), size_t(2));

        // The spinner stays until the screen leaves, 1.5 s later, for the dashboard.
        QVERIFY(state->isSending());
        // The button's label is empty while the spinner shows.
        QVERIFY(state->sendButton()->text().isEmpty());
        // Watches the state object so its deletion after leaving can be seen.
        QPointer<QuickShareScreenState> alive(state);
        // One millisecond short of the wait the screen is still current; the last millisecond
        // moves it on.
        m_clock.advance(1499);
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/quick-share"));
        m_clock.advance(1);
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
        // The quick-share route is replaced by the dashboard, leaving the plain page beneath.
        QCOMPARE(host.navigator->routeNames(), (QStringList{"/", "/dashboard"}));
        QTRY_VERIFY(!alive);
        // Leaving: minimise asked first, the flag down and the host's shared data cleared.
        QTRY_COMPARE(m_channelCalls, (QStringList{"minimizeApp", "clearShareData"}));
        QVERIFY(!ShareIntentService::instance().quickShareScreenActive);
    }

    void filesAreUploadedAndOneTransferCreated()
    {
        // 11 bytes, so two copies add 22 bytes to the total size below.
        const QString a = data().writeFile(QStringLiteral("notes.txt"), "some notes\n");
        // Exactly 100 MiB, written sparse so the test does not have to fill it.
        const QString big = writeSparse(QStringLiteral("big.bin"), 104857600);
        Host host;
        // The same path twice stays twice; the empty text makes a transfer without text.
        QuickShareScreenState *state = open(host, QString(), QStringList{a, big, a});
        QCOMPARE(state->sharedFiles(), (QStringList{a, big, a}));
        QCOMPARE(previewText(state), QStringLiteral("3 files selected"));
        click(state->itemFor(m_phoneId));
        const int before = data().transferCount();
        click(state->sendButton());
        // A longer timeout because the 100 MiB file has to upload in full.
        QTRY_COMPARE_WITH_TIMEOUT(host.shown().size(), 1, 60000);
        QCOMPARE(host.shown().first(), QStringLiteral("Sent to 1 device"));
        QCOMPARE(data().transferCount(), before + 1);
        const auto row = lastTransfer();
        QCOMPARE(row.at("kind"), std::string("file"));
        QCOMPARE(row.at("text_payload"), std::string("<null>"));
        // File names are joined with " | " in the order shared, repeats included.
        QCOMPARE(row.at("file_name"), std::string("notes.txt | big.bin | notes.txt"));
        // The size column is the sum of all three files: 22 + 104857600 = 104857622.
        QCOMPARE(QString::fromStdString(row.at("file_size")).toLongLong(), 2 * QFileInfo(a).size() + 104857600);
        // One mime type stands for the whole row; here it is text/plain.
        QCOMPARE(row.at("mime_type"), std::string("text/plain"));
        // One comma-separated storage key per file, in the same order as the names.
        const QStringList keys = q(row.at("r2_key")).split(QLatin1Char(','));
        QCOMPARE(keys.size(), 3);
        const QStringList sources{a, big, a};
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(keys[i].startsWith(QLatin1String("velmora/")), qPrintable(keys[i]));
            // downloadObjectKey turns the stored key into the object key inside the bucket, where
            // the fixture's storage can be read.
            const auto object = m_backend.fixture.server().storage().object("velmora", s(TransferService::downloadObjectKey(keys[i])));
            QVERIFY(object.has_value());
            // Each stored object must match its source byte for byte, the repeated file included.
            QVERIFY(test_support::sameFileContents(q(object->file.string()), sources[i]));
        }
        // Lets the screen leave so the test ends on the dashboard with no wait pending.
        m_clock.advance(QuickShareScreenState::kLeaveAfterSuccessMs);
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
    }

    void aFileOf100MiBGoesInParts()
    {
        // Single uploads are refused throughout; the 100 MiB file still goes
        // (in parts) and the small one fails the send.
        vs::EndpointFault fault;
        // No count is set on this fault, so the endpoint keeps failing for the rest of the test.
        fault.status = 500;
        fault.body = R"({"error":"single uploads are down"})";
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/signed-url", fault);
        const QString big = writeSparse(QStringLiteral("exactly100.bin"), 104857600);
        // Confirms the sparse file has exactly 100 MiB on disk, so the multipart path is the one
        // taken.
        QCOMPARE(QFileInfo(big).size(), 104857600);
        Host host;
        QuickShareScreenState *state = open(host, QStringLiteral("big one"), QStringList{big});
        QCOMPARE(previewText(state), QStringLiteral("big one + 1 file"));
        QCOMPARE(state->previewIcon()->name(), QStringLiteral("attach_file"));
        click(state->itemFor(m_deskId));
        click(state->sendButton());
        QTRY_COMPARE_WITH_TIMEOUT(host.shown().size(), 1, 60000);
        QCOMPARE(host.shown().first(), QStringLiteral("Sent to 1 device"));
        const auto row = lastTransfer();
        // A single file gives a single name and a single storage key.
        QCOMPARE(row.at("file_name"), std::string("exactly100.bin"));
        QCOMPARE(row.at("text_payload"), std::string("big one"));
        const auto object = m_backend.fixture.server().storage().object("velmora", s(TransferService::downloadObjectKey(q(row.at("r2_key")))));
        QVERIFY(object.has_value());
        QVERIFY(test_support::sameFileContents(q(object->file.string()), big));
        // Makes the first screen leave before the second Host opens another.
        m_clock.advance(QuickShareScreenState::kLeaveAfterSuccessMs);

        // A one-byte file needs the endpoint that is failing, so this send has to fail.
        const QString small = data().writeFile(QStringLiteral("small.txt"), "x");
        Host second;
        state = open(second, std::nullopt, QStringList{small});
        click(state->itemFor(m_deskId));
        const int before = data().transferCount();
        click(state->sendButton());
        QTRY_COMPARE(second.shown().size(), 1);
        // The server's error text reaches the toast.
        QVERIFY2(second.shown().first().contains(QStringLiteral("single uploads are down")), qPrintable(second.shown().first()));
        // A failed upload creates no transfer row.
        QCOMPARE(data().transferCount(), before);
        QVERIFY(!state->isSending());
    }

    void refusalsBeforeAnyUpload_data()
    {
        // Names containing "%1" are used as paths unchanged; the others are joined to the
        // temporary directory.
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("message");
        QTest::newRow("placeholder") << QStringList{"ok.txt", "%1"}
                                     << "Windows integration error: File path placeholder was not expanded.";
        QTest::newRow("quoted placeholder") << QStringList{"\"%1\"", "ok.txt"}
                                            << "Windows integration error: File path placeholder was not expanded.";
        QTest::newRow("single-quoted placeholder") << QStringList{"'%1'"}
                                                   << "Windows integration error: File path placeholder was not expanded.";
        // The missing or folder path comes last, and the test appends it to the expected message.
        QTest::newRow("missing file") << QStringList{"ok.txt", "missing.txt"} << "File not found: ";
        QTest::newRow("a folder") << QStringList{"folder"} << "File not found: ";
    }

    void refusalsBeforeAnyUpload()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, message);
        const QString ok = data().writeFile(QStringLiteral("ok.txt"), "fine");
        // Creates a directory with this name, so the file check has to reject something that does
        // exist.
        QDir(m_tmp.path()).mkpath(QStringLiteral("folder"));
        QStringList paths;
        for (const QString &name : names)
            paths << (name.contains(QLatin1String("%1")) ? name : m_tmp.filePath(name));
        // Any upload would be answered with this; none may happen.
        vs::EndpointFault fault;
        fault.status = 500;
        fault.body = R"({"error":"an upload was attempted"})";
        // Any upload attempt would fail with a different message, which would break the comparison
        // below.
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/signed-url", fault);

        Host host;
        QuickShareScreenState *state = open(host, QStringLiteral("text too"), paths);
        click(state->itemFor(m_phoneId));
        const int before = data().transferCount();
        click(state->sendButton());
        QTRY_COMPARE(host.shown().size(), 1);
        // The screen prefixes the error with "Exception: " and wraps it in the failed_send text.
        QString expected = QStringLiteral("Exception: ") + message;
        if (message.startsWith(QLatin1String("File not found")))
            expected += paths.last();
        QCOMPARE(host.shown().first(), t("client_custom.quick_share.failed_send", {expected}));
        // The refusal happens before a transfer row is created.
        QCOMPARE(data().transferCount(), before);
        // Back to idle with everything kept; a second press fails the same way.
        QVERIFY(!state->isSending());
        // After the failure the button returns to its idle label with the same count.
        QCOMPARE(state->sendButton()->text(), QStringLiteral("Send to 1 device"));
        QCOMPARE(state->selectedDeviceIds(), QStringList{m_phoneId});
        QCOMPARE(state->sharedFiles(), paths);
        // A second press repeats the same checks and shows the same toast, without leaving the
        // screen.
        click(state->sendButton());
        QTRY_COMPARE(host.shown().size(), 2);
        QCOMPARE(host.shown().at(1), host.shown().at(0));
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/quick-share"));
    }

    void nothingToShare()
    {
        Host host;
        // Neither key is passed, so the preview is empty and the icon is the plain share icon.
        QuickShareScreenState *state = open(host, std::nullopt, std::nullopt);
        QCOMPARE(state->previewIcon()->name(), QStringLiteral("share"));
        QCOMPARE(previewText(state), QString());
        click(state->itemFor(m_phoneId));
        click(state->sendButton());
        QTRY_COMPARE(host.shown().size(), 1);
        // With a device chosen but no content, the send fails with its own message.
        QCOMPARE(host.shown().first(), t("client_custom.quick_share.failed_send", {"Exception: No content to share"}));
    }

    void withoutADeviceTheSendAsksForOne()
    {
        Host host;
        QuickShareScreenState *state = open(host, QStringLiteral("x"), std::nullopt);
        const int before = data().transferCount();
        // Called directly, since the send button is hidden without a selection; awaitTask waits
        // for the task to finish.
        awaitTask(state->handleQuickSend());
        // Only the request to pick a recipient is shown, and nothing is created.
        QCOMPARE(host.shown(), QStringList{t("send.select_recipient")});
        QVERIFY(!state->isSending());
        QCOMPARE(data().transferCount(), before);
    }

    void furtherSharedContentJoinsTheOpenScreen()
    {
        const QString first = data().writeFile(QStringLiteral("first.txt"), "1");
        const QString second = data().writeFile(QStringLiteral("second.txt"), "2");
        Host host;
        QuickShareScreenState *state = open(host, std::nullopt, QStringList{first});
        QCOMPARE(previewText(state), QStringLiteral("first.txt"));
        // Recorded so the check below can prove that no second screen was pushed.
        const int depth = host.navigator->depth();

        // The host now has more: a text (ignored by the screen) and two paths, one known.
        m_channelAnswers = {{QStringLiteral("hasShareData"), true},
                            {QStringLiteral("getSharedText"), QStringLiteral("ignored")},
                            {QStringLiteral("getSharedFiles"), QVariantList{first, second}}};
        // With a screen open, the intake hands the new files to it instead of navigating.
        awaitTask(ShareIntentService::instance().handleShareIntent(host.navigator->currentPage(), host.navigator));
        QCOMPARE(host.navigator->depth(), depth); // no second screen
        // The intake clears its pending data once the open screen has taken it.
        QVERIFY(!ShareIntentService::instance().pendingShareData);
        // The result lists first, then second, with no second copy of the already known path.
        QCOMPARE(state->sharedFiles(), (QStringList{first, second}));
        QCOMPARE(previewText(state), QStringLiteral("2 files selected"));
        QCOMPARE(state->previewIcon()->name(), QStringLiteral("file_present"));

        // Content without files changes nothing.
        m_channelAnswers.insert(QStringLiteral("getSharedFiles"), QVariantList{});
        // An answer with an empty file list leaves the shared files unchanged.
        awaitTask(ShareIntentService::instance().handleShareIntent({}, host.navigator));
        QCOMPARE(state->sharedFiles(), (QStringList{first, second}));

        // Both files go in one send.
        click(state->itemFor(m_phoneId));
        click(state->sendButton());
        QTRY_COMPARE(host.shown().size(), 1);
        // Both merged files go out in one transfer, named in the merged order.
        QCOMPARE(lastTransfer().at("file_name"), std::string("first.txt | second.txt"));

        // Closed: the subscription is gone with the screen, and new content
        // opens a new screen again.
        QPointer<QuickShareScreenState> alive(state);
        // Closing removes the state along with its subscription to the intake's stream.
        click(state->closeButton());
        QTRY_VERIFY(!alive);
        QVERIFY(!ShareIntentService::instance().quickShareScreenActive);
        m_channelAnswers.insert(QStringLiteral("getSharedFiles"), QVariantList{second});
        // With the flag down, the same intake call now opens a fresh screen that holds only the
        // new file.
        awaitTask(ShareIntentService::instance().handleShareIntent({}, host.navigator));
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/quick-share"));
        auto *reopened = qobject_cast<QuickShareScreen *>(host.navigator->currentPage());
        QVERIFY(reopened);
        QCOMPARE(reopened->state()->sharedFiles(), QStringList{second});
    }

    void aScreenOnItsWayOutLeavesTheNextScreensFlag()
    {
        Host host;
        QuickShareScreenState *first = open(host, QStringLiteral("one"), std::nullopt);
        // The screen subscribes to the intake's stream while it is open.
        QVERIFY(first->isSubscribed());
        QPointer<QuickShareScreenState> alive(first);
        click(first->closeButton());
        // Closed at once: flag down, subscription gone; the page itself goes later.
        QVERIFY(first->isDisposed());
        QVERIFY(!first->isSubscribed());
        QVERIFY(!ShareIntentService::instance().quickShareScreenActive);
        // The page object still exists here because its deletion is deferred.
        QVERIFY(alive);
        // A second screen opens while the first one is still waiting for deletion, and it raises
        // the flag.
        host.navigator->pushNamed(QStringLiteral("/quick-share"), {{QStringLiteral("text"), QStringLiteral("two")}});
        QVERIFY(ShareIntentService::instance().quickShareScreenActive);
        // Runs the deferred deletion of the first screen.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!alive);
        // The first screen's end does not lower the flag of the second.
        QVERIFY(ShareIntentService::instance().quickShareScreenActive);
        // Popping the second screen lowers the flag once its deletion runs.
        QVERIFY(host.navigator->pop());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!ShareIntentService::instance().quickShareScreenActive);
    }

    void filesArrivingDuringASendWaitForTheNext()
    {
        const QString first = data().writeFile(QStringLiteral("during1.txt"), "one");
        const QString late = data().writeFile(QStringLiteral("during2.txt"), "two");
        Host host;
        QuickShareScreenState *state = open(host, std::nullopt, QStringList{first});
        click(state->itemFor(m_deskId));
        vs::EndpointFault slow;
        // Holds the first transfer creation back by 300 ms, once, so the send is still running
        // while the test acts.
        slow.delayMillis = 300;
        slow.times = 1;
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/create-transfer", slow);
        click(state->sendButton());
        // Sending starts at the click, before any reply from the server.
        QVERIFY(state->isSending());
        // The selection stands still while sending.
        click(state->itemFor(m_phoneId));
        QCOMPARE(state->selectedDeviceIds(), QStringList{m_deskId});
        // Simulates the intake pushing more files into the open screen through its stream.
        emit ShareIntentService::instance().shareDataStream({{QStringLiteral("files"), QStringList{late}}});
        // The late file joins the screen's list straight away.
        QCOMPARE(state->sharedFiles(), (QStringList{first, late}));
        QTRY_COMPARE(host.shown().size(), 1);
        const auto row = lastTransfer();
        // The running send uses only the files it started with.
        QCOMPARE(row.at("file_name"), std::string("during1.txt"));
        // The phone clicked during the send is not among the targets.
        QCOMPARE(data().rows("SELECT device_id FROM transfer_targets WHERE transfer_id = ?", row.at("id")).size(), size_t(1));
    }

    void closingDuringASendStillCreatesTheTransfer()
    {
        Host host;
        QuickShareScreenState *state = open(host, QStringLiteral("sent after closing"), std::nullopt);
        click(state->itemFor(m_phoneId));
        vs::EndpointFault slow;
        slow.delayMillis = 300;
        slow.times = 1;
        // The delay keeps the transfer in flight when the close button is pressed.
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/create-transfer", slow);
        const int before = data().transferCount();
        QPointer<QuickShareScreenState> alive(state);
        click(state->sendButton());
        // Closed right after pressing send, before the transfer is created.
        click(state->closeButton());
        // Closing takes the user to the dashboard at once.
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
        QTRY_VERIFY(!alive);
        // The transfer is still created after its screen is gone.
        QTRY_COMPARE(data().transferCount(), before + 1);
        QCOMPARE(lastTransfer().at("text_payload"), std::string("sent after closing"));
        // Nothing shown and nowhere navigated (a short wait for what must not come).
        QTest::qWait(50);
        QVERIFY(host.shown().isEmpty());
        // No wait to leave was scheduled, so the closed screen causes no second navigation.
        QCOMPARE(m_clock.pending(), 0);
        QCOMPARE(host.navigator->routeNames(), (QStringList{"/", "/dashboard"}));
        // The leaving steps run once, in the same order as after a normal send.
        QTRY_COMPARE(m_channelCalls, (QStringList{"minimizeApp", "clearShareData"}));
    }

    void aFailedCreationKeepsTheSelection()
    {
        Host host;
        QuickShareScreenState *state = open(host, QStringLiteral("refused"), std::nullopt);
        click(state->itemFor(m_phoneId));
        vs::EndpointFault fault;
        // A 400 reply on the first creation only; the retry below goes through.
        fault.status = 400;
        fault.body = R"({"error":"Target devices are not yours"})";
        fault.times = 1;
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/create-transfer", fault);
        const int before = data().transferCount();
        click(state->sendButton());
        QTRY_COMPARE(host.shown().size(), 1);
        // The toast begins with the failed_send text wrapped around "Exception: ", followed by the
        // server's message.
        QVERIFY2(host.shown().first().startsWith(t("client_custom.quick_share.failed_send", {"Exception: "})), qPrintable(host.shown().first()));
        QVERIFY(host.shown().first().contains(QStringLiteral("Target devices are not yours")));
        QCOMPARE(data().transferCount(), before);
        QVERIFY(!state->isSending());
        // The selection survives the failure, so the user can press send again.
        QCOMPARE(state->selectedDeviceIds(), QStringList{m_phoneId});
        click(state->sendButton());
        QTRY_COMPARE(host.shown().size(), 2);
        // The retry succeeds and creates exactly one row.
        QCOMPARE(host.shown().at(1), QStringLiteral("Sent to 1 device"));
        QCOMPARE(data().transferCount(), before + 1);
    }

    void theOnlyDeviceIsThisComputer()
    {
        // A second account whose only device is this computer.
        const QString email = q(m_backend.fixture.uniqueEmail("alone"));
        const auto session = m_backend.fixture.signUp(s(email), s(kPassword));
        // The same hardware id as the main account's "This PC", so the screen marks this row as
        // current.
        const QString thisRow = data().addDevice(q(session["user"]["id"].get<std::string>()), DeviceService::instance().getDeviceId(),
                                          "Only PC", "linux", "2026-01-05T00:00:00Z");
        awaitTask(m_backend.service().client().auth().signInWithPassword(email, kPassword));
        // Clears cached device lists so the screen loads the new account's devices.
        DeviceService::clearDeviceListCache();
        {
            Host host;
            QuickShareScreenState *state = open(host, QStringLiteral("x"), std::nullopt);
            QCOMPARE(state->deviceItems().size(), 1);
            QVERIFY(state->itemFor(thisRow)->isCurrent());
            click(state->itemFor(thisRow));
            // Clicking the only device selects nothing, so there is no way to send.
            QVERIFY(state->sendButton()->isHidden());
        }
        // Signs the main account back in and clears the cache again, so later tests see its three
        // devices.
        awaitTask(m_backend.service().client().auth().signInWithPassword(m_email, kPassword));
        DeviceService::clearDeviceListCache();
    }

    // ------------------------------------------------------------ test page

    void theTestPageOpensTheSamples()
    {
        Host host;
        // The dashboard route is needed for the text sample's send, which leaves after success.
        stubDashboard(host);
        host.navigator->pushNamed(QStringLiteral("/test-share"));
        auto *page = qobject_cast<TestShareScreen *>(host.navigator->currentPage());
        QVERIFY(page);
        QCOMPARE(page->textButton()->text(), QStringLiteral("Test Text Sharing"));
        QCOMPARE(page->fileButton()->text(), QStringLiteral("Test File Sharing"));
        QCOMPARE(page->mixedButton()->text(), QStringLiteral("Test Mixed Content"));

        struct Case {
            QPushButton *button;
            QString icon;
            QString preview;
        };
        // Each sample button with the icon and preview text its screen is expected to show.
        const Case cases[] = {
            {page->textButton(), "format_quote", QString::fromUtf8("This is a test text message from Velmora! \xF0\x9F\x9A\x80")},
            {page->fileButton(), "file_present", "file.jpg"},
            {page->mixedButton(), "attach_file", "Check out this amazing photo! + 1 file"},
        };
        for (const Case &c : cases) {
            click(c.button);
            // A plain push: no route name, and the intake plays no part.
            QCOMPARE(host.navigator->depth(), 2);
            auto *screen = qobject_cast<QuickShareScreen *>(host.navigator->currentPage());
            QVERIFY(screen);
            // The screen is pushed without a route name, so the current route name is empty.
            QCOMPARE(host.navigator->currentRouteName(), QString());
            QCOMPARE(screen->state()->previewIcon()->name(), c.icon);
            QCOMPARE(previewText(screen->state()), c.preview);
            // Pops the screen and deletes it before the next sample is opened.
            QVERIFY(host.navigator->pop());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }

        // The file sample fails at the file test (the path does not exist here).
        click(page->fileButton());
        auto *screen = qobject_cast<QuickShareScreen *>(host.navigator->currentPage());
        QVERIFY(screen);
        // open() is not used here, so the test waits for the device list itself.
        QTRY_VERIFY(!screen->state()->isLoading());
        click(screen->state()->itemFor(m_phoneId));
        click(screen->state()->sendButton());
        QTRY_COMPARE(host.shown().size(), 1);
        // The sample's path does not exist here, so the send fails at the file check with that
        // path in the message.
        QCOMPARE(host.shown().first(),
                 t("client_custom.quick_share.failed_send", {"Exception: File not found: /path/to/test/file.jpg"}));

        // The text sample sends a text transfer; the test page stays beneath the dashboard.
        QVERIFY(host.navigator->pop());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        click(page->textButton());
        // The text sample opens a new unnamed screen above the test page.
        screen = qobject_cast<QuickShareScreen *>(host.navigator->currentPage());
        QTRY_VERIFY(!screen->state()->isLoading());
        click(screen->state()->itemFor(m_deskId));
        click(screen->state()->sendButton());
        QTRY_COMPARE(host.shown().size(), 2);
        QCOMPARE(lastTransfer().at("kind"), std::string("text"));
        // After the wait the unnamed screen is replaced by the dashboard, with the test page still
        // beneath it.
        m_clock.advance(QuickShareScreenState::kLeaveAfterSuccessMs);
        QCOMPARE(host.navigator->routeNames(), (QStringList{"/test-share", "/dashboard"}));
    }
};

QTEST_MAIN(TestQuickShareScreen)
#include "tst_quick_share_screen.moc"
