// The devices page offscreen against the local backend: the display rules of
// a row, the list with this computer marked, the search, the push switch and
// its rollback, the settings dialog (its rules, its save and its refusal) and
// the removal with its dialog, also when the service refuses it.

#include "devices_test_support.h"
#include "velmora_test/look_compare.h"

#include "app/services/device_service.h"
#include "app/ui/screens/devices/device_settings_dialog.h"
#include "app/ui/screens/devices/devices_screen.h"
#include "app/ui/app_theme.h"
#include "app/ui/widgets/device_visuals.h"
#include "platform/ui/style.h"
#include "platform/l10n/localization.h"
#include "platform/ui/snack_bars.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/plain_label.h"

#include <algorithm>

#include <QAction>
#include <QCursor>
#include <QScopeGuard>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace velmora::app;
using namespace devices_test;
using velmora::l10n::t;

namespace {

// Runs the devices page offscreen against the local backend, with the test account's rows inserted
// straight into its database. init writes four rows, one carrying kMachineId (the id written to
// the temporary root's etc/machine-id, which marks "this computer"), and opens the page once its
// first load ends. The tests act through the cards, the menu actions that choose() triggers, the
// settings and removal dialogs, and the search field. They check the cards, the snack bars and the
// stored columns, which stored() reads back. Failures are injected per endpoint with
// EndpointFault, and animations move only when uiClock is advanced, which setAnimationClock sets
// up and cleanupTestCase undoes.
const QString kMachineId = QStringLiteral("00112233445566778899aabbccddeeff");

// Builds a JSON record from key and value pairs; a key given twice ends up with its last value,
// since QJsonObject::insert replaces.
QJsonObject row(std::initializer_list<std::pair<const char *, QJsonValue>> values)
{
    QJsonObject o;
    for (const auto &[k, v] : values)
        o.insert(QLatin1String(k), v);
    return o;
}

} // namespace

class TestDevicesScreen : public QObject {
    Q_OBJECT

    Environment env;
    // The machine root holds only etc/machine-id; it is written once, in initTestCase.
    QTemporaryDir root;
    // Shared by the snack bars and, through setAnimationClock, by the page's animations, so a
    // card's entrance ends only when a test advances it.
    velmora::ManualClock uiClock;
    std::unique_ptr<QWidget> host;
    DevicesScreen *screen = nullptr;
    velmora::ui::SnackBars *bars = nullptr;
    QString userId;
    // A second session service that is initialized but never signed in; handed to DeviceService it
    // makes calls run as signed out.
    std::unique_ptr<SupabaseService> signedOut;

    // With no session given the service is configured without one (the default). Only the device
    // list cache is cleared, since the page reads that list.
    void configureDevices(SupabaseService *session = nullptr)
    {
        DeviceServiceOptions o;
        o.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(root.path());
        o.clock = &env.clock;
        o.session = session;
        DeviceService::instance().configure(o);
        DeviceService::clearDeviceListCache();
    }

    // Short name 'PC', icon 'computer' and colour 'ff4caf50' are the same for every row; push is
    // stored as 1 or 0, which stored() later returns as "1" or "0".
    void insert(const QString &hardwareId, const QString &name, const QString &platform, const QString &version, bool push = true)
    {
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement ins(env.backend.server().database(),
                              "INSERT INTO devices (user_id, device_id, name, short_name, icon, color, platform, system_version, push_enabled) "
                              "VALUES (?, ?, ?, 'PC', 'computer', 'ff4caf50', ?, ?, ?)");
        ins.bind(1, s(userId));
        ins.bind(2, s(hardwareId));
        ins.bind(3, s(name));
        ins.bind(4, s(platform));
        ins.bind(5, s(version));
        ins.bind(6, push ? 1 : 0);
        ins.exec();
    }

    // One column of the stored row with that name.
    QString stored(const QString &name, const char *column)
    {
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement st(env.backend.server().database(), std::string("SELECT ") + column + " FROM devices WHERE name = ?");
        st.bind(1, s(name));
        if (!st.executeStep())
            return QStringLiteral("<none>");
        return st.isColumnNull(0) ? QStringLiteral("<null>") : QString::fromStdString(st.getColumn(0).getString());
    }

    // Waits for the first load to end, so a test starts with its cards, its error panel or its
    // empty panel already in place.
    void openScreen()
    {
        host = std::make_unique<QWidget>();
        host->resize(1000, 900);
        auto *layout = new QVBoxLayout(host.get());
        screen = new DevicesScreen(host.get());
        layout->addWidget(screen);
        bars = new velmora::ui::SnackBars(host.get(), uiClock);
        host->show();
        QTRY_VERIFY(!screen->showsProgress());
    }

    // The first card whose device name equals the argument, or null when none does.
    DeviceCard *card(const QString &name)
    {
        for (auto *c : screen->cards())
            if (c->device().name == name)
                return c;
        return nullptr;
    }

    // Triggers every menu action whose data equals the key, without opening the menu.
    void choose(DeviceCard *c, const QString &action)
    {
        for (auto *a : c->menuButton()->menu()->actions())
            if (a->data().toString() == action)
                a->trigger();
    }

    // Waits until the cards drawn last and the list holding them are laid
    // out (after the entrance the list keeps its height for a turn).
    bool cardsLaidOut()
    {
        return QTest::qWaitFor([this] {
            const QList<DeviceCard *> cards = screen->cards();
            if (cards.isEmpty() || cards.first()->parentWidget()->height() != cards.first()->parentWidget()->sizeHint().height())
                return false;
            return std::all_of(cards.begin(), cards.end(), [](DeviceCard *c) { return c->height() == c->sizeHint().height(); });
        });
    }

    // The names in the order the cards are listed; callers that compare sets sort them first.
    QStringList shownNames()
    {
        QStringList out;
        for (auto *c : screen->cards())
            out << c->nameText();
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        env.start();
        SupabaseService::instance().configure(env.sessionOptions());
        env.signInNewAccount(SupabaseService::instance(), "devpage");
        userId = SupabaseService::instance().currentUser()->id();
        // Only etc exists under the root; the page needs nothing but the machine id.
        QDir().mkpath(root.filePath(QStringLiteral("etc")));
        QFile f(root.filePath(QStringLiteral("etc/machine-id")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(kMachineId.toLatin1());
        f.close();
        signedOut = std::make_unique<SupabaseService>(env.sessionOptions());
        wait(signedOut->initialize());
        // From here on the page's animations follow uiClock, until cleanupTestCase resets it to
        // null.
        DevicesScreen::setAnimationClock(&uiClock);
    }

    void init()
    {
        // Clears injected failures from the last test before the rows and the screen are set up.
        env.backend.server().testControl().clearAll();
        {
            auto lock = env.backend.server().lockDatabase();
            env.backend.server().database().exec("DELETE FROM devices");
        }
        configureDevices();
        // The only row with kMachineId, so the only card expected to be marked as this computer.
        insert(kMachineId, QStringLiteral("Work PC"), QStringLiteral("linux"), QStringLiteral("Debian 12"));
        // Stored with push off, for the switch tests; "MacOS" and "14.5" also serve the search
        // rows.
        insert(QStringLiteral("hw-mac"), QStringLiteral("Studio"), QStringLiteral("MacOS"), QStringLiteral("14.5"), false);
        // Named like a Mac but on windows, so "MAC" matches it only through its name.
        insert(QStringLiteral("hw-mini"), QStringLiteral("Mac mini"), QStringLiteral("windows"), QStringLiteral("11"));
        insert(QStringLiteral("hw-phone"), QStringLiteral("Pixel"), QStringLiteral("android"), QStringLiteral("14"));
        openScreen();
    }

    void cleanup()
    {
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // ---------------------------------------------------------------- display rules

    void rowRules_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<uint>("color");
        QTest::addColumn<bool>("push");
        const QJsonValue none;
        // Mixed-case "MacOS" becomes the label "macOS 14.5", the laptop_mac icon and the colour
        // read from "ff4caf50".
        QTest::newRow("mac in capitals") << row({{"name", "Mac"}, {"platform", "MacOS"}, {"system_version", "14.5"}, {"color", "ff4caf50"}})
                                         << "Mac" << t("devices.desktop") << "macOS 14.5" << "laptop_mac" << 0xFF4CAF50u << true;
        // No name gives "Unknown Device"; for web the version is dropped, giving "Web"; the given
        // icon "computer" is kept; no colour gives the default.
        QTest::newRow("web with a version") << row({{"platform", "web"}, {"system_version", "120"}, {"icon", "computer"}})
                                            << "Unknown Device" << t("devices.browser") << "Web" << "computer" << 0xFF2196F3u << true;
        // An empty name stays empty; without a version the platform is shown as stored ("web");
        // "#ff4caf50" is not taken, giving the default colour.
        QTest::newRow("web without a version") << row({{"name", ""}, {"platform", "web"}, {"color", "#ff4caf50"}})
                                               << "" << t("devices.browser") << "web" << "language" << 0xFF2196F3u << true;
        // An unknown platform shows the version alone, and a model containing "ipad" in any case
        // gives tablet_mac.
        QTest::newRow("other platform, ipad model") << row({{"name", "Tab"}, {"platform", "fuchsia"}, {"system_version", "3"}, {"device_model", "My IPAD Pro"}})
                                                    << "Tab" << t("devices.device") << "3" << "tablet_mac" << 0xFF2196F3u << true;
        // An unknown icon falls back to "devices", the platform is shown lowercased, and
        // push_enabled false comes through.
        QTest::newRow("other platform, no version") << row({{"name", "X"}, {"platform", "Fuchsia"}, {"icon", "toaster"}, {"push_enabled", false}})
                                                    << "X" << t("devices.device") << "fuchsia" << "devices" << 0xFF2196F3u << false;
        // An empty colour gives the default, and no platform or version gives the "unknown" label.
        QTest::newRow("nothing known") << row({{"name", "Y"}, {"color", ""}})
                                       << "Y" << t("devices.device") << t("devices.unknown") << "devices" << 0xFF2196F3u << true;
        // Six digits are an opaque colour, never a transparent one.
        QTest::newRow("six digits") << row({{"name", "Z"}, {"platform", "linux"}, {"color", "4caf50"}})
                                    << "Z" << t("devices.desktop") << "linux" << "computer" << 0xFF4CAF50u << true;
        // A "0x" prefix is not taken as hex, so the default colour applies; ios with a version
        // becomes "iOS 17".
        QTest::newRow("not hex") << row({{"name", "W"}, {"platform", "ios"}, {"system_version", "17"}, {"color", "0x4caf50"}})
                                 << "W" << t("devices.mobile") << "iOS 17" << "phone_iphone" << 0xFF2196F3u << true;
    }

    void rowRules()
    {
        QFETCH(QJsonObject, record);
        // None of these records carries a device_id, so none can match kMachineId and isCurrent
        // stays false.
        const DeviceView v = DevicesScreenState::makeView(DeviceRecord::fromJson(record), kMachineId);
        QTEST(v.name, "name");
        QTEST(v.type, "type");
        QTEST(v.os, "os");
        QTEST(v.icon, "icon");
        QTEST(uint(v.color), "color");
        QTEST(v.push_enabled, "push");
        QVERIFY(!v.isCurrent);
        // A known icon maps to itself, and the fallback "devices" maps to "devices".
        QCOMPARE(DevicesScreenState::iconToName(v.icon), v.icon == QLatin1String("devices") ? QStringLiteral("devices") : v.icon);
    }

    // Every offered colour's glyph on its own tile, on the card of either
    // theme: at least 3:1 (a dark indigo on the dark tile was 1.6:1).
    void glyphsStandOutOnTheirTiles_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("color");
        // One row for each offered colour in each theme.
        for (bool dark : {false, true})
            for (const QColor &c : deviceColors())
                QTest::addRow("%s %s", dark ? "dark" : "light", qPrintable(c.name())) << dark << c;
    }

    void glyphsStandOutOnTheirTiles()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, color);
        // The theme is put back before the assertions, so a failing row cannot leave the dark
        // theme applied.
        const velmora::ui::Theme before = velmora::ui::Style::instance().theme();
        velmora::ui::Style::instance().apply(dark ? buildDarkTheme() : buildLightTheme());
        const QColor card = velmora::ui::listCardFill();
        const QColor tile = deviceTileFill(color, card);
        const QColor glyph = deviceGlyphColor(color, tile);
        velmora::ui::Style::instance().apply(before);
        QVERIFY2(velmora::ui::contrastRatio(glyph, tile) >= velmora::ui::kControlContrast,
                 qPrintable(QStringLiteral("%1 on %2: %3").arg(glyph.name(), tile.name()).arg(velmora::ui::contrastRatio(glyph, tile))));
        // Its own hue: only the lightness moves.
        if (color.hslSaturation() > 0 && glyph.hslSaturation() > 0) {
            const int apart = qAbs(glyph.hslHue() - color.hslHue());
            // Hues wrap around: 359 and 1 are 2 apart, not 358.
            QVERIFY2(qMin(apart, 360 - apart) <= 2, qPrintable(glyph.name()));
        }
    }

    // ---------------------------------------------------------------- list and search

    void listsTheAccountsDevicesWithThisComputerMarked()
    {
        QCOMPARE(screen->cards().size(), 4);
        auto *own = card(QStringLiteral("Work PC"));
        QVERIFY(own);
        QVERIFY(own->device().isCurrent);
        QVERIFY(own->showsCurrentChip());
        QCOMPARE(own->shortNameText(), QStringLiteral("PC"));
        // Type, a bullet, then the platform capitalized ("Linux") and the version.
        QCOMPARE(own->detailText(), t("devices.desktop") + QStringLiteral(" • Linux Debian 12"));
        int marked = 0;
        for (auto *c : screen->cards())
            marked += c->showsCurrentChip() ? 1 : 0;
        // Exactly one card carries the chip.
        QCOMPARE(marked, 1);
        QCOMPARE(card(QStringLiteral("Studio"))->notificationText(), t("devices.notifications_off"));
    }

    void searchMatchesNameTypeAndSystem_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        // Case is ignored: Studio matches through its "macOS" label and "Mac mini" through its
        // name, while Work PC does not match.
        QTest::newRow("mac: system label and name") << "MAC" << QStringList{"Studio", "Mac mini"};
        QTest::newRow("type") << t("devices.mobile").toLower() << QStringList{"Pixel"};
        // "OS 1" spans the blank in Studio's "macOS 14.5".
        QTest::newRow("across a blank") << "OS 1" << QStringList{"Studio"};
        QTest::newRow("nothing") << "zzz" << QStringList{};
    }

    void searchMatchesNameTypeAndSystem()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        // The field filters as keys are typed; clearing it brings all four cards back and hides
        // the empty panel.
        QTest::keyClicks(screen->searchField(), query);
        QStringList shown = shownNames();
        shown.sort();
        names.sort();
        QCOMPARE(shown, names);
        QCOMPARE(screen->emptyPanel()->isVisible(), names.isEmpty());
        screen->searchField()->clear();
        QCOMPARE(screen->cards().size(), 4);
        QVERIFY(!screen->emptyPanel()->isVisible());
    }

    // A computer set up elsewhere a moment ago, and one renamed: opening the
    // page reads the list afresh (not from the device list's 300 s cache),
    // and so does the reload button.
    void openingThePageReadsTheListAfresh()
    {
        QCOMPARE(screen->cards().size(), 4);
        // Rows change after the first open: a new one, and Pixel renamed.
        insert(QStringLiteral("hw-new"), QStringLiteral("Birch"), QStringLiteral("linux"), QStringLiteral("Debian 13"));
        {
            auto lock = env.backend.server().lockDatabase();
            env.backend.server().database().exec("UPDATE devices SET name = 'Pixel 9' WHERE name = 'Pixel'");
        }
        // A new page must show both changes, even though the first page left the list cached.
        openScreen();
        QCOMPARE(screen->cards().size(), 5);
        QVERIFY(shownNames().contains(QStringLiteral("Birch")));
        QVERIFY(shownNames().contains(QStringLiteral("Pixel 9")));
        QVERIFY(!shownNames().contains(QStringLiteral("Pixel")));
        insert(QStringLiteral("hw-newer"), QStringLiteral("Alder"), QStringLiteral("linux"), QStringLiteral("Debian 13"));
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        QTRY_COMPARE(screen->cards().size(), 6);
        // The answer serves the other callers through the cache.
        QCOMPARE(wait(DeviceService::instance().getUserDevices()).size(), 6);
    }

    // The first list cannot be read: the page says so, with a retry, and
    // shows no "no devices". A reload that fails keeps the list read before.
    void aFailedReadSaysSoWithARetry()
    {
        velmora::server::EndpointFault drop;
        drop.dropConnection = true;
        // Both read endpoints drop the connection, so the first load has no list to show.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", drop);
        env.backend.server().testControl().setFault("GET /rest/v1/devices", drop);
        openScreen();
        // openScreen already waited for the load to end, so the error panel is expected at once.
        QVERIFY(screen->findChild<QWidget *>("devices_error")->isVisible());
        QVERIFY(!screen->findChild<QLabel *>("devices_error_text")->text().isEmpty());
        QVERIFY(!screen->emptyPanel()->isVisible());
        QVERIFY(screen->cards().isEmpty());
        env.backend.server().testControl().clearAll();
        QTest::mouseClick(screen->findChild<QPushButton *>("devices_retry"), Qt::LeftButton);
        QTRY_COMPARE(screen->cards().size(), 4);
        QVERIFY(!screen->findChild<QWidget *>("devices_error")->isVisible());

        // A reload that fails keeps the list on screen, without the error.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", drop);
        env.backend.server().testControl().setFault("GET /rest/v1/devices", drop);
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        QVERIFY(screen->showsProgress());
        // Up to 30 s is allowed for the failing reload to end.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->showsProgress(), 30000);
        QVERIFY(screen->state().loadError().has_value());
        QVERIFY(!screen->findChild<QWidget *>("devices_error")->isVisible());
        QVERIFY(!screen->emptyPanel()->isVisible());
        QCOMPARE(screen->cards().size(), 4);
        QVERIFY(shownNames().contains(QStringLiteral("Studio")));
        // Cards put into a shown layout are shown on the layout's next turn
        // of the event loop, which a busy machine may take a while to reach.
        const auto allCardsShown = [this] {
            const auto cards = screen->cards();
            return std::all_of(cards.begin(), cards.end(), [this](DeviceCard *c) { return c->isVisibleTo(screen); });
        };
        QTRY_VERIFY(allCardsShown());
        env.backend.server().testControl().clearAll();

        // ... and the next reload that succeeds shows what it read.
        insert(QStringLiteral("hw-new"), QStringLiteral("Birch"), QStringLiteral("linux"), QStringLiteral("Debian 13"));
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        QTRY_COMPARE(screen->cards().size(), 5);
        QVERIFY(!screen->state().loadError().has_value());
    }

    // A reload that fails keeps the list read before and says above it that
    // the reload failed; the next reload that works takes the line away.
    void aFailedReloadSaysSoAboveTheKeptList()
    {
        // The banner exists from the start, hidden until a reload fails.
        auto *notice = screen->findChild<velmora::ui::ErrorBanner *>("devices_reload_error");
        QVERIFY(notice);
        QVERIFY(!notice->isVisibleTo(screen));
        velmora::server::EndpointFault broken;
        // A 503 with a message; the banner text is expected to carry it through loadError.
        broken.status = 503;
        broken.body = R"({"message":"devices unavailable"})";
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", broken);
        env.backend.server().testControl().setFault("GET /rest/v1/devices", broken);
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->showsProgress(), 30000);
        QVERIFY(screen->state().loadError().has_value());
        QCOMPARE(screen->cards().size(), 4);
        QVERIFY(notice->isVisibleTo(screen));
        QCOMPARE(notice->textLabel()->text(), t("client_custom.devices.failed_to_reload", {*screen->state().loadError()}));
        QVERIFY(screen->state().loadError()->contains(QStringLiteral("devices unavailable")));
        // It stands above the list it speaks of.
        QTRY_VERIFY(screen->cards().first()->isVisibleTo(screen)
                    && notice->mapTo(screen, QPoint()).y() + notice->height() <= screen->cards().first()->mapTo(screen, QPoint()).y());

        env.backend.server().testControl().clearAll();
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        // A successful reload clears loadError and hides the banner.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->showsProgress() && !screen->state().loadError(), 30000);
        QVERIFY(!notice->isVisibleTo(screen));
        QCOMPARE(screen->cards().size(), 4);
    }

    // The account's end (sign-out, another account, deletion) empties the
    // page with the account caches.
    void theAccountsEndEmptiesThePage()
    {
        QCOMPARE(screen->cards().size(), 4);
        // Nothing is deleted from the backend; only the caches are cleared, and the page must
        // empty itself.
        SupabaseService::clearAccountCaches();
        QTRY_VERIFY(screen->cards().isEmpty());
        QVERIFY(screen->state().devices().isEmpty());
    }

    // Emptied with the account's caches, the page holds no list any more: a
    // first read of the next account that fails says so with a retry, not
    // with an empty page.
    void aFailedFirstReadAfterTheAccountsEndSaysSoWithARetry()
    {
        QCOMPARE(screen->cards().size(), 4);
        SupabaseService::clearAccountCaches();
        QTRY_VERIFY(screen->cards().isEmpty());
        velmora::server::EndpointFault drop;
        drop.dropConnection = true;
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", drop);
        env.backend.server().testControl().setFault("GET /rest/v1/devices", drop);
        // A reload on the emptied page meets dropped connections, and the full error panel is
        // expected instead of the empty panel.
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        QTRY_VERIFY(screen->state().loadError().has_value() && !screen->showsProgress());
        QTRY_VERIFY(screen->findChild<QWidget *>("devices_error")->isVisible());
        QVERIFY(!screen->emptyPanel()->isVisible());
        QVERIFY(screen->cards().isEmpty());

        env.backend.server().testControl().clearAll();
        QTest::mouseClick(screen->findChild<QPushButton *>("devices_retry"), Qt::LeftButton);
        QTRY_COMPARE(screen->cards().size(), 4);
        QVERIFY(!screen->findChild<QWidget *>("devices_error")->isVisible());
    }

    void anAccountWithoutDevicesShowsTheEmptyPanel()
    {
        {
            auto lock = env.backend.server().lockDatabase();
            // With no rows at all, a reload that succeeds shows the empty panel.
            env.backend.server().database().exec("DELETE FROM devices");
        }
        QTest::mouseClick(screen->reloadButton(), Qt::LeftButton);
        QTRY_VERIFY(!screen->showsProgress());
        QTRY_VERIFY(screen->emptyPanel()->isVisible());
        QVERIFY(screen->cards().isEmpty());
    }

    // ---------------------------------------------------------------- push switch

    void pushSwitchRoundTrip()
    {
        // Studio was inserted with push off, so the click turns it on.
        QTest::mouseClick(card(QStringLiteral("Studio"))->notificationRow(), Qt::LeftButton);
        QCOMPARE(card(QStringLiteral("Studio"))->notificationText(), t("devices.notifications_on"));   // at once
        // QTRY waits for the stored value to follow the card.
        QTRY_COMPARE(stored(QStringLiteral("Studio"), "push_enabled"), QStringLiteral("1"));
        QTRY_VERIFY(!screen->showsProgress());
        QCOMPARE(card(QStringLiteral("Studio"))->notificationText(), t("devices.notifications_on"));
        // Only the switch changed.
        QCOMPARE(stored(QStringLiteral("Studio"), "short_name"), QStringLiteral("PC"));
        QCOMPARE(stored(QStringLiteral("Studio"), "color"), QStringLiteral("ff4caf50"));
    }

    void pushSwitchRollsBackAndSaysWhy()
    {
        // A 500 from the update call; the card flips first and then flips back.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud_update_device", {500, R"({"message":"switch refused"})"});
        QTest::mouseClick(card(QStringLiteral("Work PC"))->notificationRow(), Qt::LeftButton);
        QCOMPARE(card(QStringLiteral("Work PC"))->notificationText(), t("devices.notifications_off"));
        QTRY_COMPARE(card(QStringLiteral("Work PC"))->notificationText(), t("devices.notifications_on"));
        QTRY_COMPARE(bars->currentText(), QStringLiteral("Failed to update notifications: switch refused"));
        QCOMPARE(bars->currentBackground(), velmora::ui::SnackBars::colorFor(velmora::ui::SnackKind::Failure));
        // The stored value was never changed.
        QCOMPARE(stored(QStringLiteral("Work PC"), "push_enabled"), QStringLiteral("1"));
    }

    // ---------------------------------------------------------------- settings dialog

    void settingsSavesAllSixValues()
    {
        choose(card(QStringLiteral("Pixel")), QStringLiteral("settings"));
        auto *dialog = host->findChild<DeviceSettingsDialog *>();
        QVERIFY(dialog);
        // U+2068 and U+2069 open and close an isolate around the name.
        QCOMPARE(dialog->titleText(), QStringLiteral("\u2068Pixel\u2069 Settings"));   // the name in an isolate of its own
        // The inserted icon "computer" is not among the dialog's tiles, so no tile is marked.
        QCOMPARE(dialog->markedIcon(), QString());        // "computer" is not offered
        // The inserted colour "ff4caf50" corresponds to swatch 1.
        QCOMPARE(dialog->markedColor(), 1);                // green
        // Short-name rules: letters and digits only, five at most.
        dialog->shortNameField()->clear();
        // '-' and ' ' are dropped, giving "abc1234", and five characters are kept: "abc12".
        QTest::keyClicks(dialog->shortNameField(), QStringLiteral("a-b c1234"));
        QCOMPARE(dialog->shortNameField()->text(), QStringLiteral("abc12"));
        // A pasted accented letter is dropped as well.
        dialog->shortNameField()->setCursorPosition(1);
        dialog->shortNameField()->backspace();
        dialog->shortNameField()->insert(QStringLiteral("\u00e9"));
        QCOMPARE(dialog->shortNameField()->text(), QStringLiteral("bc12"));
        dialog->shortNameField()->insert(QStringLiteral("a"));
        QCOMPARE(dialog->shortNameField()->text(), QStringLiteral("abc12"));
        dialog->nameField()->clear();
        // Blanks around the name are typed on purpose; the row is found afterwards as "Phone".
        QTest::keyClicks(dialog->nameField(), QStringLiteral("  Phone  "));
        QTest::mouseClick(dialog->iconTile(QStringLiteral("watch")), Qt::LeftButton);
        QTest::mouseClick(dialog->colorSwatch(4), Qt::LeftButton);
        // Pixel was inserted with push on, so one click turns it off, stored as "0".
        dialog->pushSwitch()->click();
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);

        QTRY_VERIFY(!host->findChild<DeviceSettingsDialog *>());
        QCOMPARE(stored(QStringLiteral("Phone"), "short_name"), QStringLiteral("abc12"));
        QCOMPARE(stored(QStringLiteral("Phone"), "icon"), QStringLiteral("watch"));
        // Swatch 4 is stored as this hex string.
        QCOMPARE(stored(QStringLiteral("Phone"), "color"), QStringLiteral("fff44336"));
        QCOMPARE(stored(QStringLiteral("Phone"), "push_enabled"), QStringLiteral("0"));
        QTRY_VERIFY(!screen->showsProgress());
        auto *c = card(QStringLiteral("Phone"));
        QVERIFY(c);
        // Stored in lower case and shown in upper case on the card.
        QCOMPARE(c->shortNameText(), QStringLiteral("ABC12"));
        QCOMPARE(c->device().color, 0xFFF44336u);
        QCOMPARE(c->notificationText(), t("devices.notifications_off"));
    }

    // A name typed with control or direction characters is saved without
    // them; the page then shows the saved name.
    void savedNamesHoldNoControls_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("saved");
        QTest::newRow("override") << QStringLiteral("Lab3 \u202EB\u00FCro") << QStringLiteral("Lab3 B\u00FCro");
        QTest::newRow("poses as a file type") << QStringLiteral("photo\u202Egpj.exe") << QStringLiteral("photogpj.exe");
        QTest::newRow("isolates and marks") << QStringLiteral("\u2066a\u2069\u200Fb\u200E\u061C") << QStringLiteral("ab");
        QTest::newRow("embeddings") << QStringLiteral("\u202Ax\u202By\u202Cz\u202D") << QStringLiteral("xyz");
        // A tab or line break is a blank (the name stays on one line), the
        // other controls go.
        QTest::newRow("control characters") << QStringLiteral("tab\there\u0007\u007F\u0085now") << QStringLiteral("tab here now");
        QTest::newRow("right-to-left letters stay") << QStringLiteral("\u05D0\u05D1 PC") << QStringLiteral("\u05D0\u05D1 PC");
        QTest::newRow("markup stays text") << QStringLiteral("<b>bold</b>") << QStringLiteral("<b>bold</b>");
    }

    void savedNamesHoldNoControls()
    {
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        choose(card(QStringLiteral("Pixel")), QStringLiteral("settings"));
        auto *dialog = host->findChild<DeviceSettingsDialog *>();
        QVERIFY(dialog);
        // setText bypasses typing key by key, so the whole string reaches the save.
        dialog->nameField()->setText(typed);
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<DeviceSettingsDialog *>());
        QCOMPARE(stored(saved, "name"), saved);
        QTRY_VERIFY(!screen->showsProgress());
        QVERIFY(shownNames().contains(saved));
        // Through the service too, whatever the screen sent.
        DeviceChanges changes;
        changes.name = typed;
        changes.shortName = QStringLiteral("a\u202Eb");
        wait(DeviceService::instance().updateDevice(card(saved)->device().id, true, changes));
        QCOMPARE(stored(saved, "short_name"), QStringLiteral("ab"));
    }

    void settingsKeepWhatTheUserDidNotChange()
    {
        // A blank name keeps the shown one; an icon and a colour not picked stay.
        choose(card(QStringLiteral("Studio")), QStringLiteral("settings"));
        auto *dialog = host->findChild<DeviceSettingsDialog *>();
        // Only blanks: the saved name is still "Studio", which is how the row is found below.
        dialog->nameField()->setText(QStringLiteral("   "));
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<DeviceSettingsDialog *>());
        QCOMPARE(stored(QStringLiteral("Studio"), "icon"), QStringLiteral("computer"));
        QCOMPARE(stored(QStringLiteral("Studio"), "short_name"), QStringLiteral("PC"));
        // Studio was inserted with push off, and the untouched switch keeps it off.
        QCOMPARE(stored(QStringLiteral("Studio"), "push_enabled"), QStringLiteral("0"));
    }

    void settingsRefuseAnEmptyShortNameAndCancelChangesNothing()
    {
        choose(card(QStringLiteral("Work PC")), QStringLiteral("settings"));
        auto *dialog = host->findChild<DeviceSettingsDialog *>();
        // The form says the short name is required.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("settings_short_name_label"))->text(), t("devices.short_name") + QStringLiteral(" *"));
        dialog->shortNameField()->clear();
        // Two blanks count as empty; the save is refused and the dialog stays open.
        QTest::keyClicks(dialog->shortNameField(), QStringLiteral("  "));
        // The switch is changed too, yet after Cancel the row keeps push on.
        dialog->pushSwitch()->click();
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        QCOMPARE(bars->currentText(), t("devices.short_name_required"));
        QVERIFY(host->findChild<DeviceSettingsDialog *>());
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<DeviceSettingsDialog *>());
        QCOMPARE(stored(QStringLiteral("Work PC"), "push_enabled"), QStringLiteral("1"));
        QCOMPARE(stored(QStringLiteral("Work PC"), "short_name"), QStringLiteral("PC"));
    }

    void settingsFailureIsShownAndTheCardStays()
    {
        // A 200 whose body reports success false counts as a failed save, and the bar shows
        // invalidUpdateMessage.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud_update_device", {200, R"({"success":false})"});
        choose(card(QStringLiteral("Pixel")), QStringLiteral("settings"));
        auto *dialog = host->findChild<DeviceSettingsDialog *>();
        dialog->nameField()->setText(QStringLiteral("Renamed"));
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<DeviceSettingsDialog *>());
        QCOMPARE(bars->currentText(), t("devices.failed_to_save", {DeviceService::invalidUpdateMessage()}));
        QVERIFY(card(QStringLiteral("Pixel")));
        // No row carries the new name.
        QCOMPARE(stored(QStringLiteral("Renamed"), "id"), QStringLiteral("<none>"));
    }

    // ---------------------------------------------------------------- removal

    void removalAsksThenRemovesTheCard()
    {
        choose(card(QStringLiteral("Work PC")), QStringLiteral("remove"));
        auto *content = host->findChild<QWidget *>(QStringLiteral("remove_device_dialog"));
        QVERIFY(content);
        // Cancel is tried first, and the card and row must stay.
        QTest::mouseClick(content->findChild<QPushButton *>(QStringLiteral("action_cancel")), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<QWidget *>(QStringLiteral("remove_device_dialog")));
        QVERIFY(card(QStringLiteral("Work PC")));

        choose(card(QStringLiteral("Work PC")), QStringLiteral("remove"));
        content = host->findChild<QWidget *>(QStringLiteral("remove_device_dialog"));
        // The destructive choice is the kit's danger button (the theme's error colour).
        auto *remove = content->findChild<QPushButton *>(QStringLiteral("action_remove"));
        // The remove button's "variant" property must be "danger".
        QCOMPARE(remove->property("variant").toString(), QStringLiteral("danger"));
        QTest::mouseClick(remove, Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<QWidget *>(QStringLiteral("remove_device_dialog")));
        QVERIFY(!card(QStringLiteral("Work PC")));
        QCOMPARE(screen->cards().size(), 3);
        QCOMPARE(stored(QStringLiteral("Work PC"), "id"), QStringLiteral("<none>"));
        // No card carries the marks of this computer any more.
        for (auto *c : screen->cards())
            QVERIFY(!c->showsCurrentChip());
    }

    // The add-device message has one button, "Got it": Return, and Enter of
    // the keypad, typed where the focus is once it opened, close it.
    void addDeviceMessageClosesWithReturnAndEnter_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }
    void addDeviceMessageClosesWithReturnAndEnter()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        // Keys go to the focus widget only in an active window, so the window is activated before
        // the dialog opens.
        host->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(host.get()));
        QTest::mouseClick(screen->findChild<QPushButton *>(QStringLiteral("add_device")), Qt::LeftButton);
        QWidget *content = host->findChild<QWidget *>(QStringLiteral("add_device_dialog"));
        QVERIFY(content);
        auto *dialog = velmora::dialogs::ModalDialog::of(content);
        QVERIFY(dialog && !dialog->isClosed());
        QWidget *focus = QApplication::focusWidget();
        // The focus must be in the dialog, so the key below goes to it.
        QVERIFY(focus && (focus == dialog || dialog->isAncestorOf(focus)));
        QTest::keyClick(focus, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The dialog closes on the key press itself; removing its content takes further events,
        // hence QTRY.
        QVERIFY(dialog->isClosed());
        QTRY_VERIFY(!host->findChild<QWidget *>(QStringLiteral("add_device_dialog")));
    }

    void removalWhileSignedOutFailsAndTheCardStays()
    {
        // From here DeviceService acts as signed out; the next init configures it back to the
        // default session.
        configureDevices(signedOut.get());
        choose(card(QStringLiteral("Pixel")), QStringLiteral("remove"));
        auto *content = host->findChild<QWidget *>(QStringLiteral("remove_device_dialog"));
        QTest::mouseClick(content->findChild<QPushButton *>(QStringLiteral("action_remove")), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<QWidget *>(QStringLiteral("remove_device_dialog")));
        QCOMPARE(bars->currentText(), t("devices.failed_to_remove", {DeviceService::notSignedInMessage()}));
        QVERIFY(card(QStringLiteral("Pixel")));
        // The row is still stored under its old name.
        QCOMPARE(stored(QStringLiteral("Pixel"), "name"), QStringLiteral("Pixel"));
    }

    // ---------------------------------------------------------------- theme and language

    // The page and its dialogs switched to the other theme and language while
    // shown look as the same built afresh in it (the settings dialog kept
    // "Short name *" in the language it was opened in).
    void switchedPageAndDialogsLookAsBuilt_data()
    {
        QTest::addColumn<QString>("dialog");   // empty: the page itself
        QTest::addColumn<QStringList>("looks");   // "<theme> <language>", the first built in
        // Three targets, each switched in both directions: six rows.
        for (const QString &dialog : {QString(), QStringLiteral("settings"), QStringLiteral("remove")}) {
            const QString name = dialog.isEmpty() ? QStringLiteral("page") : dialog + QStringLiteral(" dialog");
            QTest::newRow(qPrintable(name + QStringLiteral(": light English -> dark German"))) << dialog << QStringList{"light en", "dark de"};
            QTest::newRow(qPrintable(name + QStringLiteral(": dark German -> light English"))) << dialog << QStringList{"dark de", "light en"};
        }
    }

    void switchedPageAndDialogsLookAsBuilt()
    {
        QFETCH(QString, dialog);
        QFETCH(QStringList, looks);
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // What is compared: the page, or the dialog opened over it for "Pixel".
        const auto shown = [this, &dialog]() -> QWidget * {
            // Advancing past the entrance lets both screens be compared at rest; null comes back
            // if the cards never settle.
            uiClock.advance(1000);   // the entrance has ended
            if (!cardsLaidOut())
                return nullptr;
            if (dialog.isEmpty())
                return screen;
            choose(card(QStringLiteral("Pixel")), dialog);
            return dialog == QLatin1String("settings") ? static_cast<QWidget *>(host->findChild<DeviceSettingsDialog *>())
                                                       : host->findChild<QWidget *>(QStringLiteral("remove_device_dialog"));
        };
        cleanup();
        applyLook(looks.first());
        openScreen();
        QWidget *switched = shown();
        QVERIFY(switched);
        // Keeps the switched page and its dialog alive while the fresh host is built.
        std::unique_ptr<QWidget> switchedHost = std::move(host);
        for (const QString &named : looks.mid(1))
            applyLook(named);
        openScreen();
        QWidget *fresh = shown();
        QVERIFY(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(why));
    }

    // A card stands out while the pointer rests on it, and only then: cards
    // that slid in under a still pointer (the page's entrance) or were drawn
    // anew kept the mark of a pointer that had left them.
    void onlyTheCardUnderThePointerIsMarked()
    {
        // The guard puts the pointer off screen afterwards, so no later test starts with it over a
        // card.
        auto away = qScopeGuard([] { QCursor::setPos(-100, -100); });
        // The pointer starts outside the window, so no card begins under it.
        QCursor::setPos(host->mapToGlobal(QPoint(-50, -50)));
        QCoreApplication::processEvents();
        // Anew, with the entrance at its start: the cards lie below their places.
        cleanup();
        openScreen();
        // Posted events lay the cards out while the entrance is still at its start.
        QCoreApplication::sendPostedEvents();   // the cards laid out
        QList<DeviceCard *> cards = screen->cards();
        QVERIFY(cards.size() >= 3);
        // The centre of the second card as it lies at the start of the entrance, in host
        // coordinates.
        const QPoint pointer = cards[1]->mapTo(host.get(), cards[1]->rect().center());
        // The pointer comes into the window over the second card ...
        QCursor::setPos(host->mapToGlobal(pointer));
        QCoreApplication::processEvents();
        // ... which then rises away from it.
        uiClock.advance(1000);
        QVERIFY(cardsLaidOut());
        const QColor plain = velmora::ui::listCardFill();
        int underPointer = 0;
        for (DeviceCard *c : screen->cards()) {
            const bool under = c->rect().contains(c->mapFrom(host.get(), pointer));
            underPointer += under;
            const QImage drawn = c->grab().toImage();
            // One pixel, mid-width and 6 pixels above the bottom, is taken as the card's fill; the
            // plain list fill means the card is not marked.
            const QColor fill = drawn.pixelColor(drawn.width() / 2, drawn.height() - 6);
            // A card is marked exactly when the pointer lies within it.
            QVERIFY2((fill == plain) != under,
                     qPrintable(QStringLiteral("%1: %2, under the pointer: %3").arg(c->device().name, fill.name()).arg(under)));
        }
        // Exactly one card lies under the pointer once the cards are in place.
        QCOMPARE(underPointer, 1);
    }

    // Resets the animation clock set in initTestCase, before uiClock is destroyed with this
    // object.
    void cleanupTestCase() { DevicesScreen::setAnimationClock(nullptr); }
};

QTEST_MAIN(TestDevicesScreen)
#include "tst_devices_screen.moc"
