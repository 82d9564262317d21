// The friends page offscreen against the local backend with two accounts:
// the mapping of the summary, relative times and the grid's columns; the
// whole road on screen (add by address, receive, accept, pin, remove); the
// worded failures of the add-friend dialog; a summary that cannot be read.

#include "friends_test_support.h"

#include "app/services/backend_time.h"
#include "app/ui/app_theme.h"
#include "app/ui/screens/friends/friends_screen.h"
#include "platform/core/bidi_text.h"
#include "platform/l10n/localization.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QAction>
#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace velmora::app;
using namespace friends_test;
using velmora::l10n::t;

// The fields live for the whole class: two accounts made once in initTestCase, a manual clock
// handed to the screen through FriendsScreen::setClock, and the current host with its screen and
// snack bars, all rebuilt by openAs.
class TestFriendsScreen : public QObject {
    Q_OBJECT

    Environment env;
    Account a, b;
    // Time on this clock moves only when a test calls advance, so any pause the page starts waits
    // until a test drives it.
    velmora::ManualClock uiClock;
    // The host owns both the screen and the snack bars; resetting it deletes them, and `screen`
    // and `bars` point at nothing until openAs assigns them again.
    std::unique_ptr<QWidget> host;
    FriendsScreen *screen = nullptr;
    velmora::ui::SnackBars *bars = nullptr;

    // Deletes the previous host and flushes deferred deletes first, so widgets the old page queued
    // with deleteLater are gone before the new page exists; returns once the first load has ended.
    void openAs(const Account &who, int width = 1000)
    {
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The session is switched before the screen is built, so the screen's first fetch runs as
        // `who`.
        Environment::actAs(who.session.get());
        host = std::make_unique<QWidget>();
        host->resize(width, 900);
        auto *layout = new QVBoxLayout(host.get());
        screen = new FriendsScreen(host.get());
        layout->addWidget(screen);
        // The snack bars use the same manual clock as the page.
        bars = new velmora::ui::SnackBars(host.get(), uiClock);
        host->show();
        QTRY_VERIFY(!screen->showsProgress());
    }

    // Looks up the button named "action_" plus `value` inside the open add-friend dialog; nullptr
    // when the dialog is not open.
    QPushButton *dialogButton(const char *value)
    {
        auto *dialog = host->findChild<QWidget *>(QStringLiteral("add_friend_dialog"));
        return dialog ? dialog->findChild<QPushButton *>(QStringLiteral("action_") + QLatin1String(value)) : nullptr;
    }

    // Opens the dialog, types the text as given and presses send without waiting; callers wait for
    // the outcome themselves.
    void addFriend(const QString &typed)
    {
        QTest::mouseClick(screen->addFriendButton(), Qt::LeftButton);
        auto *field = host->findChild<QLineEdit *>(QStringLiteral("friend_email_field"));
        QVERIFY(field);
        QTest::keyClicks(field, typed);
        QTest::mouseClick(dialogButton("send"), Qt::LeftButton);
    }

    QString cardText(QWidget *card, const char *name)
    {
        auto *label = card->findChild<QLabel *>(QLatin1String(name));
        return label ? label->text() : QStringLiteral("<none>");
    }

    // A asks B; with `accepted` B accepts, through the service.
    void requestFromAToB(bool accepted)
    {
        Environment::actAs(a.session.get());
        wait(FriendsService::instance().sendFriendRequest(b.email));
        if (!accepted)
            return;
        Environment::actAs(b.session.get());
        // Because init clears all relations, B's pending list holds only this request from A.
        const auto pending = wait(FriendsService::instance().fetchFriendsSummary()).value().pending_requests;
        wait(FriendsService::instance().acceptFriendRequest(pending.first().id));
    }

    // Triggers every menu action whose data equals `value` without opening the menu.
    void chooseOnCard(QWidget *card, const char *value)
    {
        for (auto *action : card->findChild<QToolButton *>(QStringLiteral("friend_menu"))->menu()->actions())
            if (action->data().toString() == QLatin1String(value))
                action->trigger();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        // English and the light theme are fixed, so the t() strings and colours in the
        // expectations match what the page shows.
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("en"));
        velmora::ui::Style::instance().apply(velmora::app::buildLightTheme());
        env.backend.start();
        a = env.newAccount("ann", "Ann", "Archer");
        b = env.newAccount("ben", "Ben", "");
        // A static setting, in place before any screen is built; cleanupTestCase sets it back to
        // null.
        FriendsScreen::setClock(&uiClock);
    }

    void init()
    {
        // Every function starts with no relations between the accounts and no forced answers on
        // the server.
        env.clearRelations();
        env.backend.server().testControl().clearAll();
    }

    void cleanup()
    {
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // ---------------------------------------------------------------- pure rules

    void friendMapping_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<uint>("color");
        // With only a first name, the name is that name and the avatar its first letter uppercased
        // ("ada" gives "A"); without a "color" field the default 0xFF00BCD4 is used.
        QTest::newRow("first name only") << QJsonObject{{"id", "1"}, {"first_name", "ada"}, {"last_name", QJsonValue()}} << "ada" << "A" << 0xFF00BCD4u;
        // With no names, the name stays empty and the avatar falls back to the address's first
        // letter uppercased; a given colour is kept.
        QTest::newRow("no names, an address") << QJsonObject{{"id", "2"}, {"email", "bea@example.com"}, {"color", double(0xFF4CAF50u)}} << "" << "B" << 0xFF4CAF50u;
        QTest::newRow("nothing at all") << QJsonObject{{"id", "3"}} << "" << "?" << 0xFF00BCD4u;
        // Names are trimmed and joined with one space: " Cy" and "Dee " give "Cy Dee".
        QTest::newRow("both names, blanks around") << QJsonObject{{"id", "4"}, {"first_name", " Cy"}, {"last_name", "Dee "}} << "Cy Dee" << "C" << 0xFF00BCD4u;
    }

    void friendMapping()
    {
        QFETCH(QJsonObject, record);
        const FriendEntry e = FriendEntry::fromJson(record);
        QTEST(e.name, "name");
        QTEST(e.avatar, "avatar");
        QTEST(uint(e.color), "color");
        // A friend's friend_id is the same value as its id.
        QCOMPARE(e.friend_id, e.id);
        QVERIFY(!e.isPinned);
        const auto sent = FriendRequestEntry::fromJson(QJsonObject{{"id", "r"}, {"recipient_id", "u"}, {"recipient_email", "z@x.org"}, {"created_at", "2026-01-01T00:00:00Z"}}, false);
        QCOMPARE(sent.recipient_id, QStringLiteral("u"));
        QCOMPARE(sent.sent_at, backendTime(QStringLiteral("2026-01-01T00:00:00Z")));
        // The has_value check matters because two empty optionals would also pass the comparison
        // above.
        QVERIFY(sent.sent_at.has_value());
        QCOMPARE(sent.avatar, QStringLiteral("Z"));
    }

    void timeAgo_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expected");
        // Every row is relative to one fixed "now" instead of the wall clock, and the same value
        // is used again in timeAgo.
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-05-10T12:00:00Z"), Qt::ISODate);
        auto before = [&](qint64 seconds) { return QJsonValue(now.addSecs(-seconds).toString(Qt::ISODate)); };
        // Units are floored: 90 s gives 1 minute, 3599 s gives 59 minutes, 86340 s gives 23 hours,
        // and 86400 s is the first value shown as a day.
        QTest::newRow("90 s") << before(90) << t("client_custom.friends.minutes_ago", {"1"});
        QTest::newRow("59 s") << before(59) << t("client_custom.friends.just_now");
        QTest::newRow("59 min 59 s") << before(3599) << t("client_custom.friends.minutes_ago", {"59"});
        QTest::newRow("23 h 59 min") << before(86340) << t("client_custom.friends.hours_ago", {"23"});
        QTest::newRow("24 h") << before(86400) << t("client_custom.friends.days_ago", {"1"});
        // Under 60 s and any time in the future both read as just now.
        QTest::newRow("in the future") << before(-300) << t("client_custom.friends.just_now");
        // 13:00 at +02:00 is 11:00 UTC, one hour before the fixed noon UTC, so the offset is
        // applied rather than dropped.
        QTest::newRow("an offset") << QJsonValue(QStringLiteral("2026-05-10T13:00:00+02:00")) << t("client_custom.friends.hours_ago", {"1"});
        // A null value and text that does not parse both give the unknown wording.
        QTest::newRow("null") << QJsonValue() << t("client_custom.friends.unknown");
        QTest::newRow("not a date") << QJsonValue(QStringLiteral("yesterday")) << t("client_custom.friends.unknown");
    }

    void timeAgo()
    {
        QFETCH(QJsonValue, value);
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-05-10T12:00:00Z"), Qt::ISODate);
        QTEST(FriendsScreenState::formatTimeAgo(backendTime(value), now), "expected");
    }

    void tileWidths()
    {
        // The cap steps down as the width grows: above 1200 px tiles go up to 400 px, from 801 to
        // 1200 px up to 500 px, and at 800 px or less 0 stands for no cap.
        QCOMPARE(FriendsScreenState::maxTileWidth(1201), 400);
        QCOMPARE(FriendsScreenState::maxTileWidth(1200), 500);
        QCOMPARE(FriendsScreenState::maxTileWidth(801), 500);
        QCOMPARE(FriendsScreenState::maxTileWidth(800), 0);
        // With no cap there is one column; 1000 px with a 400 px cap and 16 px gaps gives 3
        // columns, more than two whole 400 px tiles and a gap would need, so the tiles there end
        // up narrower than the cap.
        QCOMPARE(FriendsScreenState::gridColumns(1000, 0, 16), 1);
        QCOMPARE(FriendsScreenState::gridColumns(1000, 400, 16), 3);
        QCOMPARE(FriendsScreenState::gridColumns(800, 500, 16), 2);
    }

    // ---------------------------------------------------------------- the road on screen

    void emptyPageShowsZeroAndNoInventedCaption()
    {
        openAs(a);
        // All four figures start at "0"; the first has no caption at all, the second is captioned
        // as pinned.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(screen->statValue(i), QStringLiteral("0"));
        QCOMPARE(screen->statCaption(0), QString());
        QCOMPARE(screen->statCaption(1), t("friends.pinned"));
        QVERIFY(screen->emptyState());
        QCOMPARE(cardText(screen->emptyState(), "empty_title"), t("friends.no_friends_yet"));
        // On an empty list the empty state offers an add-first-friend button, and neither request
        // section is built.
        QVERIFY(screen->emptyState()->findChild<QPushButton *>(QStringLiteral("add_first_friend")));
        QVERIFY(!screen->receivedSection());
        QVERIFY(!screen->sentSection());
    }

    void requestAcceptPinRemoveOnScreen()
    {
        openAs(a);
        // The blanks around the address are trimmed before sending: the sent card below shows the
        // bare address.
        addFriend(QStringLiteral("  ") + b.email + QStringLiteral("  "));
        // The confirmation follows a short pause on the page's clock.
        const QString sent = t("client_custom.friends.friend_request_sent", {b.email});
        // The comma expression advances the page's clock by 20 ms on each QTRY retry before
        // checking the bar; without advancing, the pause would never end.
        QTRY_VERIFY((uiClock.advance(20), bars->currentText() == sent));
        QTRY_VERIFY(screen->sentSection());
        QCOMPARE(screen->sentCards().size(), 1);
        QCOMPARE(cardText(screen->sentCards().first(), "request_email"), b.email);
        // The fourth figure counts sent requests; the third counts received ones and the second
        // pinned friends.
        QCOMPARE(screen->statValue(3), QStringLiteral("1"));

        openAs(b);
        QCOMPARE(screen->receivedCards().size(), 1);
        QWidget *request = screen->receivedCards().first();
        QCOMPARE(cardText(request, "request_name"), QStringLiteral("Ann Archer"));
        QCOMPARE(cardText(request, "request_email"), a.email);
        // The request was made a moment ago, so its time reads as just now inside the sent-time
        // wording.
        QCOMPARE(cardText(request, "request_time"), t("friends.sent_time", {t("client_custom.friends.just_now")}));
        // Accept and decline: round 40 px buttons whose tool tips say what they do.
        const std::pair<const char *, const char *> actions[] = {{"accept_request", "client_custom.friends.accept"},
                                                                 {"decline_request", "client_custom.friends.decline"}};
        for (const auto &[name, tip] : actions) {
            auto *button = request->findChild<QToolButton *>(QLatin1String(name));
            QVERIFY(button);
            QCOMPARE(button->size(), QSize(40, 40));
            QCOMPARE(button->toolTip(), t(tip));
        }
        QTest::mouseClick(request->findChild<QToolButton *>(QStringLiteral("accept_request")), Qt::LeftButton);
        // Names in messages are wrapped with bidi::isolated, so the expected text wraps them the
        // same way.
        QTRY_COMPARE(bars->currentText(), t("client_custom.friends.added_friends", {velmora::bidi::isolated(QStringLiteral("Ann Archer"))}));
        QVERIFY(!screen->receivedSection());
        QCOMPARE(screen->friendCards().size(), 1);

        openAs(a);
        QCOMPARE(screen->friendCards().size(), 1);
        // Ben has no last name, so his card shows just "Ben".
        QCOMPARE(cardText(screen->friendCards().first(), "friend_name"), QStringLiteral("Ben"));
        chooseOnCard(screen->friendCards().first(), "pin");
        QTRY_COMPARE(bars->currentText(), t("client_custom.friends.pinned_close", {velmora::bidi::isolated(QStringLiteral("Ben"))}));
        QCOMPARE(screen->friendCards().first()->property("pinned").toBool(), true);
        QCOMPARE(screen->statValue(1), QStringLiteral("1"));

        openAs(b);
        // One flag for the relation: B sees A pinned too; B removes A.
        QCOMPARE(screen->friendCards().first()->property("pinned").toBool(), true);
        chooseOnCard(screen->friendCards().first(), "remove");
        auto *dialog = host->findChild<QWidget *>(QStringLiteral("remove_friend_dialog"));
        QVERIFY(dialog);
        // The confirmation names the friend, and its remove button carries the "danger" variant.
        QCOMPARE(cardText(dialog, "dialog_text"), t("friends.remove_confirm", {velmora::bidi::isolated(QStringLiteral("Ann Archer"))}));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("action_remove"))->property("variant").toString(), QStringLiteral("danger"));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("action_remove")), Qt::LeftButton);
        QTRY_COMPARE(bars->currentText(), t("client_custom.friends.removed_friends", {velmora::bidi::isolated(QStringLiteral("Ann Archer"))}));
        QVERIFY(screen->friendCards().isEmpty());
        openAs(a);
        // The removal also shows for A once the page is reopened as A.
        QVERIFY(screen->friendCards().isEmpty());
    }

    // A 159-character name and a long address: the cards cut them with an
    // ellipsis and the page keeps the window's width (the name made it
    // 2,164 px wide in a 1,000 px window).
    void longNamesAndAddressesKeepThePageInTheWindow()
    {
        // 9 'W' plus 150 'o' gives the 159-character name; the account name is 40 'l' characters.
        const std::string longName = std::string(9, 'W') + std::string(150, 'o');
        Account c = env.newAccount(std::string(40, 'l'), longName, "");
        // Checks both that the host's minimum size hint fits its width and that the screen is no
        // wider than the host.
        const auto fits = [this](const char *where) {
            const int width = host->width();
            QVERIFY2(host->minimumSizeHint().width() <= width,
                     qPrintable(QStringLiteral("%1: %2").arg(where).arg(host->minimumSizeHint().width())));
            QVERIFY2(screen->width() <= width, where);
        };
        // The label keeps the full text, shows it cut with U+2026 at the end, stays inside its
        // card, and its tool tip holds at least the first 40 characters.
        const auto cut = [](QWidget *card, const char *name, const QString &full) {
            auto *label = card->findChild<velmora::ui::ElidedLabel *>(QLatin1String(name));
            QVERIFY2(label, name);
            QCOMPARE(label->text(), full);
            QVERIFY2(label->isElided(), name);
            QVERIFY(label->shownText().endsWith(QChar(0x2026)));
            QVERIFY(label->geometry().right() <= card->width());
            QVERIFY(label->shownToolTip().contains(full.left(40)));
        };
        const QString fullName = QString::fromStdString(longName);

        // C sends from a 700 px window, where the grid has no tile cap.
        openAs(c, 700);
        addFriend(a.email);
        // The same clock trick as in the request test lets the sent section appear after the
        // pause.
        QTRY_VERIFY((uiClock.advance(20), screen->sentSection() != nullptr));
        fits("sent request");

        openAs(a, 1000);
        QCOMPARE(screen->receivedCards().size(), 1);
        fits("received request");
        cut(screen->receivedCards().first(), "request_name", fullName);
        QTest::mouseClick(screen->receivedCards().first()->findChild<QToolButton *>(QStringLiteral("accept_request")), Qt::LeftButton);
        QTRY_COMPARE(screen->friendCards().size(), 1);
        fits("friend card");
        cut(screen->friendCards().first(), "friend_name", fullName);

        openAs(a, 700);
        QCOMPARE(screen->friendCards().size(), 1);
        fits("friend card at 700");
        cut(screen->friendCards().first(), "friend_name", fullName);
        openAs(c, 700);
        fits("friend with a long address at 700");
        // The address label here holds A's full address.
        auto *email = screen->friendCards().first()->findChild<velmora::ui::ElidedLabel *>(QStringLiteral("friend_email"));
        QVERIFY(email);
        QCOMPARE(email->text(), a.email);
    }

    void pinnedFriendsComeFirstAndSearchFilters()
    {
        Account c = env.newAccount("cat", "Cat", "Zed");
        for (const Account *other : {&b, &c}) {
            Environment::actAs(a.session.get());
            wait(FriendsService::instance().sendFriendRequest(other->email));
            Environment::actAs(other->session.get());
            const auto pending = wait(FriendsService::instance().fetchFriendsSummary()).value().pending_requests;
            wait(FriendsService::instance().acceptFriendRequest(pending.first().id));
        }
        Environment::actAs(a.session.get());
        const auto friends = wait(FriendsService::instance().fetchFriendsSummary()).value().friends;
        // The friend last in the summary is pinned; the page is then expected to show it first
        // whatever its place in the summary.
        const QString last = friends.last().id;
        wait(FriendsService::instance().toggleFriendPinning(last));

        openAs(a);
        QCOMPARE(screen->friendCards().size(), 2);
        QCOMPARE(screen->friendCards().first()->property("friend_id").toString(), last);
        // The search is case-insensitive: "ZED" leaves only "Cat Zed".
        QTest::keyClicks(screen->searchField(), QStringLiteral("ZED"));
        QCOMPARE(screen->friendCards().size(), 1);
        QCOMPARE(cardText(screen->friendCards().first(), "friend_name"), QStringLiteral("Cat Zed"));
        QCOMPARE(screen->statValue(0), QStringLiteral("2"));   // the search does not change the figures
        // With no match, the empty state switches to the not-found title and drops the
        // add-first-friend button.
        screen->searchField()->setText(QStringLiteral("nobody"));
        QCOMPARE(cardText(screen->emptyState(), "empty_title"), t("friends.no_friends_found"));
        QVERIFY(!screen->emptyState()->findChild<QPushButton *>(QStringLiteral("add_first_friend")));
    }

    void addFriendFailuresAreWorded_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("setup");
        // "{a}" and "{b}" stand for the two accounts' addresses; "setup" is empty, a refused
        // insert (409 with code 23505), a pending request, or an accepted friendship.
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown") << "nobody@example.com" << "" << t("client_custom.friends.no_user_found", {"nobody@example.com"});
        QTest::newRow("oneself") << "{a}" << "" << t("client_custom.friends.error_generic", {"Cannot send friend request to yourself"});
        // The server refuses the new row as one that already exists.
        QTest::newRow("already exists") << "{b}" << "insert refused" << t("client_custom.friends.already_sent", {"{b}"});
        // The service's own wording of a pending request is shown as it is.
        QTest::newRow("already sent") << "{b}" << "pending" << t("client_custom.friends.error_generic", {"Friend request already sent to {b}"});
        QTest::newRow("already friends") << "{b}" << "friends" << t("client_custom.friends.error_generic", {"You are already friends with this user"});
    }

    void addFriendFailuresAreWorded()
    {
        QFETCH(QString, address);
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        const QString email = address == QLatin1String("{a}") ? a.email : address == QLatin1String("{b}") ? b.email : address;
        // Only "{b}" occurs inside the expected texts, so only it is replaced there.
        expected.replace(QStringLiteral("{b}"), b.email);
        if (setup == QLatin1String("insert refused")) {
            env.backend.server().testControl().setFault(
                "POST /rest/v1/friends", {409, R"({"code":"23505","message":"duplicate key value violates unique constraint friends_pair: Key already exists."})"});
        } else if (!setup.isEmpty()) {
            // Only the "friends" setup has B accept; "pending" leaves the request waiting.
            requestFromAToB(setup == QLatin1String("friends"));
        }
        openAs(a);
        const int sentBefore = int(screen->sentCards().size());
        addFriend(email);
        QTRY_COMPARE(bars->currentText(), expected);
        // These failures use the theme's Error colour, unlike the plain bar that
        // actionFailuresAreWorded expects.
        QCOMPARE(bars->currentBackground(), velmora::app::buildLightTheme().color(velmora::ui::ColorRole::Error));
        // A refused request adds no sent card.
        QCOMPARE(int(screen->sentCards().size()), sentBefore);
    }

    // The page's blocks keep their order (statistics, requests, search bar,
    // friends) through rebuilds that follow one another before the old
    // blocks are deleted (two edits of the search in one go).
    void blocksKeepTheirOrderThroughQuickRebuilds()
    {
        // A pending request gives the page a sent section, which must stay above the search bar.
        requestFromAToB(false);
        openAs(a);
        auto *search = screen->findChild<QLineEdit *>(QStringLiteral("friend_search"));
        // Each setText rebuilds the blocks; the replaced ones are only scheduled for deletion.
        search->setText(QStringLiteral("x"));
        search->setText(QString());
        QCoreApplication::processEvents();   // shows the new blocks; the old ones are not deleted yet
        auto *column = screen->findChild<QWidget *>(QStringLiteral("friends_column"));
        column->layout()->activate();
        QWidget *friends = nullptr;
        // Only visible friends sections count, since the replaced ones remain children of the
        // column until they are deleted.
        for (QWidget *w : column->findChildren<QWidget *>(QStringLiteral("friends_section"), Qt::FindDirectChildrenOnly))
            if (w->isVisible())
                friends = w;
        QVERIFY(friends);
        QVERIFY(screen->sentSection());
        // The search field sits in a parent container, whose top edge is the one compared.
        const int searchTop = search->parentWidget()->geometry().top();
        QVERIFY(screen->sentSection()->geometry().bottom() < searchTop);
        QVERIFY2(searchTop < friends->geometry().top(), qPrintable(QStringLiteral("search at %1, friends at %2").arg(searchTop).arg(friends->geometry().top())));
    }

    void declineOnScreen()
    {
        requestFromAToB(false);
        openAs(b);
        QCOMPARE(screen->receivedCards().size(), 1);
        // The third figure counts received requests and drops back to 0 once the request is
        // declined.
        QCOMPARE(screen->statValue(2), QStringLiteral("1"));
        QTest::mouseClick(screen->receivedCards().first()->findChild<QToolButton *>(QStringLiteral("decline_request")), Qt::LeftButton);
        QTRY_COMPARE(bars->currentText(), t("client_custom.friends.declined", {velmora::bidi::isolated(QStringLiteral("Ann Archer"))}));
        QVERIFY(!screen->receivedSection());
        QVERIFY(screen->friendCards().isEmpty());
        QCOMPARE(screen->statValue(2), QStringLiteral("0"));
        // Gone for the sender as well.
        openAs(a);
        QVERIFY(!screen->sentSection());
    }

    // Each action's failure is worded on a plain bar and changes nothing.
    void actionFailuresAreWorded_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("key");
        QTest::newRow("accept") << "accept" << "PATCH /rest/v1/friends" << "client_custom.friends.error_accepting";
        QTest::newRow("decline") << "decline" << "DELETE /rest/v1/friends" << "client_custom.friends.error_declining";
        QTest::newRow("pin") << "pin" << "PATCH /rest/v1/friends" << "client_custom.friends.error_updating";
        QTest::newRow("remove") << "remove" << "DELETE /rest/v1/friends" << "client_custom.friends.error_removing";
    }

    void actionFailuresAreWorded()
    {
        QFETCH(QString, action);
        QFETCH(QString, endpoint);
        QFETCH(QString, key);
        // Accept and decline need a pending request, while pin and remove need an accepted
        // friendship.
        const bool onRequest = action == QLatin1String("accept") || action == QLatin1String("decline");
        requestFromAToB(!onRequest);
        openAs(b);
        // The failure is set after the page has loaded, so only the action's own request gets the
        // 500 answer.
        env.backend.server().testControl().setFault(s(endpoint), {500, R"({"message":"storage is down"})"});
        if (onRequest)
            QTest::mouseClick(screen->receivedCards().first()->findChild<QToolButton *>(action + QStringLiteral("_request")), Qt::LeftButton);
        else
            chooseOnCard(screen->friendCards().first(), qPrintable(action));
        if (action == QLatin1String("remove")) {
            auto *dialog = host->findChild<QWidget *>(QStringLiteral("remove_friend_dialog"));
            QVERIFY(dialog);
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("action_remove")), Qt::LeftButton);
        }
        QTRY_VERIFY(bars->hasCurrent());
        // The key filled with an empty argument gives the wording that comes before the server's
        // message, which must start the text.
        QVERIFY2(bars->currentText().startsWith(t(key.toUtf8().constData(), {QString()})), qPrintable(bars->currentText()));
        QVERIFY2(bars->currentText().contains(QStringLiteral("storage is down")), qPrintable(bars->currentText()));
        QCOMPARE(bars->currentBackground(), velmora::ui::SnackBars::colorFor(velmora::ui::SnackKind::Plain));
        // The forced answers are cleared before reopening, so the reload itself succeeds.
        env.backend.server().testControl().clearAll();
        // Nothing changed: the request or the friend is still there, unpinned.
        openAs(b);
        if (onRequest) {
            QCOMPARE(screen->receivedCards().size(), 1);
        } else {
            QCOMPARE(screen->friendCards().size(), 1);
            QCOMPARE(screen->friendCards().first()->property("pinned").toBool(), false);
        }
    }

    // Leaving the page while the request runs: the answer touches nothing of it.
    void leavingWhileARequestIsSentTouchesNothing()
    {
        openAs(a);
        velmora::server::EndpointFault slow;
        slow.delayMillis = 800;
        env.backend.server().testControl().setFault("POST /rest/v1/friends", slow);
        // The state pointer and the running task are taken before the host goes, so the request
        // outlives its page.
        FriendsScreenState *state = &screen->state();
        QCoro::Task<void> sending = state->sendFriendRequest(b.email);
        host.reset();   // the page and its state go
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The clock's count of pauses is read before the task ends, to show the late answer starts
        // none.
        const int pendingBefore = uiClock.pending();
        // Ends without the page (a pause on the clock of a page that is gone would hold it).
        velmora::test_support::awaitTask(std::move(sending), velmora::test_support::kWaitMs);
        // No pause was started on the page's clock for a page that is gone.
        QCOMPARE(uiClock.pending(), pendingBefore);
        Environment::actAs(a.session.get());
        // The request still reached the server: A has exactly one sent request.
        const auto sent = wait(FriendsService::instance().fetchFriendsSummary()).value().sent_requests;
        QCOMPARE(sent.size(), 1);
    }

    void blankAddressKeepsTheDialogOpen()
    {
        openAs(a);
        // Only blanks: the dialog stays open and no snack bar appears.
        addFriend(QStringLiteral("   "));
        QVERIFY(host->findChild<QWidget *>(QStringLiteral("add_friend_dialog")));
        QVERIFY(!bars->hasCurrent());
        QTest::mouseClick(dialogButton("cancel"), Qt::LeftButton);
        QTRY_VERIFY(!host->findChild<QWidget *>(QStringLiteral("add_friend_dialog")));
    }

    void unreadableSummaryEndsTheLoadingQuietly()
    {
        // The summary call fails with 500; the page still ends loading with zero figures, an empty
        // state and no snack bar.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/fud", {500, R"({"message":"down"})"});
        openAs(a);
        QCOMPARE(screen->statValue(0), QStringLiteral("0"));
        QVERIFY(screen->emptyState());
        QVERIFY(!bars->hasCurrent());
    }

    void cleanupTestCase()
    {
        // Sets the static clock back to null before the member clock is destroyed, and leaves no
        // account acting.
        FriendsScreen::setClock(nullptr);
        Environment::actAs(nullptr);
    }
};

QTEST_MAIN(TestFriendsScreen)
#include "tst_friends_screen.moc"
