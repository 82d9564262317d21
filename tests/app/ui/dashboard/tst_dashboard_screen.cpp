// The dashboard against the local backend: the profile dialog on the first
// frame, page changes with their history and the back requests, the sidebar
// in its three forms, sign-out, the language menu, the theme button, the
// download button, hot-key and quick-open routing, and the header with the
// in-app notice feed (badge, panel, read marks, the per-run cache).

#include "screen_test_support.h"

#include "app/providers/theme_provider.h"
#include "app/services/global_shortcut_service.h"
#include "app/services/in_app_notification_service.h"
#include "app/services/notification_click_service.h"
#include "app/shell/desktop_links.h"
#include "app/ui/screens/dashboard/dashboard_pages.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/devices/devices_screen.h"
#include "app/ui/screens/history/transfer_labels.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "app/ui/widgets/dashboard_header.h"
#include "app/ui/widgets/dashboard_sidebar.h"
#include "app/ui/widgets/profile_completion_dialog.h"
#include "platform/ui/look.h"
#include "features/in_app_notices.h"
#include "platform/core/error.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/core/clock.h"
#include "platform/ui/input_guards.h"
#include "velmora_test/transfer_rows.h"
#include "velmora_test/device_rows.h"
#include "velmora_test/look_compare.h"
#include "velmora_test/look_directions.h"

#include <SQLiteCpp/Statement.h>

#include <QAbstractButton>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSet>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;

namespace {

// Wraps a plain number in a QCoro task that is already finished, so a test can hand
// DashboardScreen a fixed unread support count with no server behind it; historyPushRules installs
// answer(2) and then expects unreadSupportCount() to be 2.
QCoro::Task<int> answer(int n) { co_return n; }

// Stands in for the file dialog: the task yields the given files as if the user had chosen them,
// and it never yields std::nullopt, so the picking step is never cancelled.
QCoro::Task<std::optional<QList<PickedFile>>> picked(QList<PickedFile> files) { co_return files; }

int countOf(const QString &label)
{
    // QString::toInt yields 0 for text that is not a whole number, such as "99+". So
    // badgeFromOneHundred can tell a pill that shows the full count of 120 apart from one that
    // shows the capped badge text.
    return label.toInt();
}

QJsonObject translationFile(const QString &language)
{
    // The path is built from VELMORA_SOURCE_DIR, so the run needs that variable to point at the
    // source tree. Each call opens the file again, and reads it fully, for the language asked for.
    QFile file(qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/client/assets/translations/") + language + QStringLiteral(".json"));
    // A missing file aborts the whole test binary rather than failing one row. Every relabelling
    // check depends on these files, so none of them could run without it.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("translation file missing");
    // If the JSON cannot be parsed, QJsonDocument::fromJson gives a null document, and object()
    // then returns an empty object. The caller's size check (more than 100 texts) is what catches
    // that case.
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The English texts (without arguments) whose text in `language` differs.
QSet<QString> englishTextsThatDifferIn(const QString &language)
{
    // Both files are keyed alike. English is walked, and each of its keys is looked up in the
    // other language; a key that the other file lacks reads as an empty string there.
    const QJsonObject english = translationFile(QStringLiteral("en"));
    const QJsonObject other = translationFile(language);
    QSet<QString> texts;
    for (auto it = english.begin(); it != english.end(); ++it) {
        const QString text = it.value().toString();
        // Texts holding a "{}" placeholder are skipped, because a page shows them with their
        // arguments filled in and so never as the bare English text. Texts whose translation
        // equals the English (for example "OK" in both) are left out too, since showing them after
        // the switch is right.
        if (!text.contains(QStringLiteral("{}")) && other.value(it.key()).toString() != text)
            texts.insert(text);
    }
    // A set, so two keys that share one English text count once. A hit then names the text but not
    // the key it came from.
    return texts;
}

// The texts of `stale` that views inside `root` show: labels, buttons,
// field hints and tool tips. The history pager's tool tips are fixed English
// texts ("Previous", "Next"), as the header's are, though "Next" is also the
// English text of a key.
QStringList shownFrom(QWidget *root, const QSet<QString> &stale)
{
    // Matched by objectName, so only these two pager buttons are exempt. Any other widget whose
    // tool tip is the English "Next" still counts as stale.
    static const QSet<QString> viewsWithFixedToolTips{QStringLiteral("pagerPrevious"), QStringLiteral("pagerNext")};
    QStringList found;
    // findChildren searches the whole subtree, not only direct children. Views inside nested
    // layouts and stacked steps are therefore included.
    for (QWidget *w : root->findChildren<QWidget *>()) {
        // isVisibleTo(root) drops views hidden inside the page, such as steps not shown yet. A
        // stale text in a view the user cannot see does not fail the check.
        if (!w->isVisibleTo(root))
            continue;
        QString text;
        // The first matching kind decides which text is read: a label's text, a button's text, or
        // a field's placeholder. A widget of none of these kinds leaves text empty, and only its
        // tool tip is checked.
        if (auto *label = qobject_cast<QLabel *>(w))
            text = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            text = button->text();
        else if (auto *line = qobject_cast<QLineEdit *>(w))
            text = line->placeholderText();
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(w))
            text = plain->placeholderText();
        // Each hit names the widget's class and the text, so the failure message points at the
        // kind of view that missed the language change.
        if (stale.contains(text))
            found << QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(": ") + text;
        // Tool tips are shown text too.
        if (stale.contains(w->toolTip()) && !viewsWithFixedToolTips.contains(w->objectName()))
            found << QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(" tool tip: ") + w->toolTip();
    }
    return found;
}

QWidget *firstTypingField(QWidget *root)
{
    // Returns the first field in findChildren order that the user could type into: visible within
    // the page, enabled and not read-only.
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(root) || !w->isEnabled())
            continue;
        // Only normal echo mode qualifies, so password fields are skipped; typedIn reads the text
        // back with text(), and that is where the check reads it.
        if (auto *line = qobject_cast<QLineEdit *>(w); line && !line->isReadOnly() && line->echoMode() == QLineEdit::Normal)
            return line;
        if (auto *plain = qobject_cast<QPlainTextEdit *>(w); plain && !plain->isReadOnly())
            return plain;
    }
    // Pages with no typing field give nullptr. everyPageRelabelsInPlace then skips typing and the
    // check that the typed text survives.
    return nullptr;
}

QString typedIn(QWidget *field)
{
    // Called only with what firstTypingField returned, which is either a QLineEdit or a
    // QPlainTextEdit, so the second cast below finds its kind.
    if (auto *line = qobject_cast<QLineEdit *>(field))
        return line->text();
    return qobject_cast<QPlainTextEdit *>(field)->toPlainText();
}

} // namespace

// One local backend serves every test. initTestCase starts it, init signs in a fresh account, and
// cleanup clears server faults, the OS override, the URL opener and the locale. Those are global
// settings that would otherwise leak into the next test.
class TestDashboardScreen : public QObject {
    Q_OBJECT

    Backend m_backend;
    // Handed to DashboardScreen in initTestCase. Delays measured on it pass only when a test calls
    // advance(): the send hot key needs a full 100, and the quick-open needs 300 and then 150.
    velmora::ManualClock m_clock;

    // A fresh account signed in, with the given first name in its metadata.
    QString signInWith(const QString &firstName, const QString &lastName = QStringLiteral("Doe"))
    {
        // Signing out first drops the earlier test's session, so the new account is the only one
        // the client knows.
        m_backend.signOut();
        // uniqueEmail gives each call a new account. Notices, read marks and device rows from
        // earlier tests then belong to someone else and never show.
        const QString email = q(m_backend.fixture.uniqueEmail("dash"));
        m_backend.fixture.signUp(s(email), s(kPassword), {{"first_name", s(firstName)}, {"last_name", s(lastName)}});
        // awaitTask blocks until sign-in has finished, so the header and dashboard built
        // afterwards already see this user and its names.
        awaitTask(m_backend.service().client().auth().signInWithPassword(email, kPassword));
        // Returned so callers can post notices to the account or work out the part before "@" that
        // the header falls back to.
        return email;
    }

    DashboardScreen *openDashboard(Host &host)
    {
        // Replacing rather than pushing leaves the dashboard as the only route. onWillPop tests
        // rely on that when the history is empty.
        host.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
        // qobject_cast gives nullptr if the route built something else; tests that depend on the
        // result verify it.
        auto *dashboard = qobject_cast<DashboardScreen *>(host.navigator->currentPage());
        return dashboard;
    }

    static SidebarNavItem *nav(DashboardSidebar *sidebar, int index)
    {
        // Entries are found by the objectName "nav_<page index>". An index with no entry, such as
        // the friends page 3, gives nullptr.
        return sidebar->findChild<SidebarNavItem *>(QStringLiteral("nav_%1").arg(index));
    }

    std::string post(const QString &email, const std::string &title)
    {
        server::InAppNotice n;
        n.title = title;
        n.message = "about " + title;
        // The returned id is the server's notice id. feedBadgePanelAndReadMarks binds it in its
        // SQL query to count stored read marks.
        return server::postInAppNotice(m_backend.fixture.server(), s(email), n);
    }

private slots:
    void initTestCase()
    {
        // Started once for the whole run; every test shares this server and its database.
        m_backend.start();
        // Set once, before any dashboard exists, so every DashboardScreen built later reads time
        // from m_clock.
        DashboardScreen::setClock(&m_clock);
    }

    void init()
    {
        // A read of the feed that an earlier test left running keeps its
        // mark through clearCache(): it ends first.
        QTRY_VERIFY_WITH_TIMEOUT(!InAppNotificationService::instance().cache.loadInFlight, 30000);
        // Gives each test an empty per-run feed cache, so a header never starts from notices
        // cached for the previous test's account.
        InAppNotificationService::instance().clearCache();
        // Drops any count source a test installed. Those lambdas can capture the test's locals by
        // reference (historyPushRules counts into a local), which are gone once the test returns.
        DashboardScreen::setUnreadSupportCountSource({});
        // Every test starts signed in as a fresh "Ada" account; tests that need other names call
        // signInWith again.
        signInWith(QStringLiteral("Ada"));
    }

    void cleanup()
    {
        // Faults set with setFault would otherwise keep failing requests in later tests.
        m_backend.fixture.server().testControl().clearAll();
        setHostOsKind(std::nullopt);
        setUrlOpener({});
        // Reset because most tests compare against English texts, and several switch the locale.
        l10n::Localization::instance().setLocale(QStringLiteral("en"));
    }

    // ------------------------------------------------------------ first frame

    void profileDialogOnTheFirstFrame_data()
    {
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<bool>("shown");
        // A first name that is empty, or made only of blanks, counts as missing and opens the
        // profile dialog; a real name does not.
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks") << "   " << true;
        QTest::newRow("a name") << "Ada" << false;
    }

    void profileDialogOnTheFirstFrame()
    {
        QFETCH(QString, firstName);
        QFETCH(bool, shown);
        // The last name is left empty, so only the first name decides whether the dialog appears.
        signInWith(firstName, QString());
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        QVERIFY(dashboard);
        // The dialog is expected once the first frame is done, so the spy waits for that signal
        // before looking for it.
        QSignalSpy done(dashboard, &DashboardScreen::firstFrameDone);
        QTRY_COMPARE(done.count(), 1);
        auto *dialog = host.findChild<ProfileCompletionDialog *>();
        QCOMPARE(dialog != nullptr, shown);
        if (!shown)
            return;
        // ModalDialog::of finds the modal that hosts the dialog's content; its barrier setting is
        // what keeps the dialog open.
        auto *modal = dialogs::ModalDialog::of(dialog);
        QVERIFY(modal);
        QVERIFY(!modal->barrierDismissible());
        // A press beside the dialog leaves it open.
        QTest::mouseClick(modal, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!modal->isClosed());
    }

    // ------------------------------------------------------------ pages and back

    void startsOnTheSendPage()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        // Page indices: 0 history, 1 devices, 2 send, 3 friends, 4 support, 5 settings. The send
        // page is the start page.
        QCOMPARE(dashboard->selectedIndex(), 2);
        QVERIFY(qobject_cast<SendScreen *>(dashboard->currentPage()));
        QVERIFY(nav(dashboard->sidebar(), 2)->isSelected());
        // Only the selected page's entry is marked. Page 3 is left out of this loop because it has
        // no entry.
        for (int i : {0, 1, 4, 5})
            QVERIFY(!nav(dashboard->sidebar(), i)->isSelected());
        QVERIFY(!nav(dashboard->sidebar(), 3));   // the friends page has no entry
    }

    void pageHistoryAndBackRequests_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("call") << "call";
        QTest::newRow("Escape") << "esc";
        QTest::newRow("Alt+Left") << "altleft";
        QTest::newRow("mouse back button") << "mouse";
    }

    void pageHistoryAndBackRequests()
    {
        QFETCH(QString, how);
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The back button's press goes to the page shown at the moment of the request. The target
        // is looked up again on each call, because each request changes the page.
        auto back = [&] {
            QWidget *target = dashboard->currentPage();
            if (how == QLatin1String("call"))
                dashboard->handleBackRequest();
            else if (how == QLatin1String("esc"))
                QTest::keyClick(dashboard, Qt::Key_Escape);
            else if (how == QLatin1String("altleft"))
                QTest::keyClick(dashboard, Qt::Key_Left, Qt::AltModifier);
            else
                QTest::mousePress(target, Qt::BackButton, {}, target->rect().center());
        };
        // By the sidebar: history, devices, send.
        for (int i : {0, 1, 2})
            click(nav(dashboard->sidebar(), i));
        // Each selection pushes the page being left. Starting on 2, choosing 0 pushes 2, choosing
        // 1 pushes 0 and choosing 2 pushes 1, which gives {2, 0, 1}.
        QCOMPARE(dashboard->pageHistory(), (QList<int>{2, 0, 1}));
        QCOMPARE(dashboard->selectedIndex(), 2);
        QCOMPARE(dashboard->currentPage()->objectName(), QStringLiteral("page_send"));
        // Back requests pop in reverse order: 1, then 0, then 2. After the third pop the history
        // is empty.
        const QList<int> expected{1, 0, 2};
        for (int page : expected) {
            back();
            QCOMPARE(dashboard->selectedIndex(), page);
            // A page's objectName is "page_" followed by dashboardPageName(index), so the check
            // confirms which widget is shown and not only the index.
            QCOMPARE(dashboard->currentPage()->objectName(), QStringLiteral("page_") + dashboardPageName(page));
            QVERIFY(nav(dashboard->sidebar(), page)->isSelected());
        }
        QVERIFY(dashboard->pageHistory().isEmpty());
        // With an empty history the request is let through (the only route stays).
        QVERIFY(dashboard->onWillPop());
        QCOMPARE(host.navigator->currentPage(), dashboard);
    }

    // Esc belongs to a text field (it clears it, then leaves it); going
    // back from a page with typed text asks first.
    void typedTextSurvivesBackRequests_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Alt+Left") << "altleft";
        QTest::newRow("mouse back button") << "mouse";
    }

    void typedTextSurvivesBackRequests()
    {
        QFETCH(QString, how);
        // Installed before the host is built, so the Esc, undo and discard checks below all run
        // with the guards in place.
        ui::InputGuards::install();
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        for (int i : {0, 1, 2})
            click(nav(dashboard->sidebar(), i));   // the send page, devices behind it
        QCOMPARE(dashboard->selectedIndex(), 2);
        // Devices is on top of the history, so leaving the send page lands on page 1.
        QCOMPARE(dashboard->pageHistory().last(), 1);
        QWidget *page = dashboard->currentPage();
        QPlainTextEdit *message = nullptr;
        // Retried until the send page has built its message field and shown it. The assignment
        // inside the condition keeps the pointer for the steps below.
        QTRY_VERIFY((message = page->findChild<QPlainTextEdit *>()) != nullptr && message->isVisible());
        message->setFocus();
        QTest::keyClicks(message, QStringLiteral("half a message"));

        // Esc clears the field and stays on the page; the next Esc leaves the field.
        QTest::keyClick(message, Qt::Key_Escape);
        QCOMPARE(dashboard->currentPage(), page);
        QCOMPARE(message->toPlainText(), QString());
        // Ctrl+Z restoring the text shows that Esc cleared the field through its undo history and
        // did not wipe it for good.
        QTest::keyClick(message, Qt::Key_Z, Qt::ControlModifier);   // the text comes back
        QCOMPARE(message->toPlainText(), QStringLiteral("half a message"));
        // With the text back, the first Esc clears it again and the second Esc takes focus away
        // from the field. Neither press changes the page.
        QTest::keyClick(message, Qt::Key_Escape);
        QTest::keyClick(message, Qt::Key_Escape);
        QCOMPARE(dashboard->currentPage(), page);
        QVERIFY(!message->hasFocus());
        // The text is set directly after focus has left, so the back requests below find typed
        // text to guard.
        message->setPlainText(QStringLiteral("half a message"));

        auto back = [&] {
            if (how == QLatin1String("altleft"))
                QTest::keyClick(dashboard, Qt::Key_Left, Qt::AltModifier);
            else
                QTest::mousePress(page, Qt::BackButton, {}, page->rect().center());
        };
        // Finds the discard question among the modals by its content's objectName, skipping closed
        // ones. It gives nullptr once the question has gone.
        auto openAsk = [&]() -> QWidget * {
            for (auto *dialog : host.findChildren<dialogs::ModalDialog *>())
                if (!dialog->isClosed() && dialog->content()->objectName() == QLatin1String("discardTypedTextDialog"))
                    return dialog->content();
            return nullptr;
        };
        // Back with typed text: asked, and Stay keeps page and text.
        back();
        QWidget *ask = openAsk();
        QVERIFY(ask);
        QCOMPARE(dashboard->currentPage(), page);
        ask->findChild<QPushButton *>(QStringLiteral("discardStay"))->click();
        // Retried because the question closes after the click rather than inside it.
        QTRY_VERIFY(!openAsk());
        QCOMPARE(dashboard->currentPage(), page);
        QCOMPARE(message->toPlainText(), QStringLiteral("half a message"));
        // Leave goes back.
        back();
        QVERIFY((ask = openAsk()) != nullptr);
        ask->findChild<QPushButton *>(QStringLiteral("discardLeave"))->click();
        // Leave carries out the back request that was held: the page on top of the history
        // (devices) is selected.
        QCOMPARE(dashboard->selectedIndex(), 1);
        QVERIFY(dashboard->currentPage() != page);
    }

    void historyPushRules()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        // 2 -> 0 -> 2: the stack holds 2 once.
        dashboard->onTabChanged(0);
        dashboard->onTabChanged(2);
        QCOMPARE(dashboard->pageHistory(), QList<int>{2});
        // false means the dashboard handled the request itself by popping to page 2. The page
        // shown is already 2, so only the history changes.
        QVERIFY(!dashboard->onWillPop());
        QCOMPARE(dashboard->selectedIndex(), 2);
        QVERIFY(dashboard->pageHistory().isEmpty());
        // Selecting the page shown pushes nothing, but support refreshes the count.
        int asked = 0;
        // Counts how often the dashboard asks for the support count. The lambda captures the local
        // asked, which init's reset drops before the next test.
        DashboardScreen::setUnreadSupportCountSource([&asked] {
            ++asked;
            return answer(2);
        });
        dashboard->onTabChanged(4);
        // The second selection of page 4 pushes nothing, but it asks for the count again; asked
        // reaches 2 after both selections.
        dashboard->onTabChanged(4);
        QCOMPARE(dashboard->pageHistory(), QList<int>{2});
        QCOMPARE(asked, 2);
        QCOMPARE(dashboard->unreadSupportCount(), 2);
    }

    void aPageChangeDiscardsThePage()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        auto *send = qobject_cast<SendScreen *>(dashboard->currentPage());
        QVERIFY(send);
        // A draft typed here shows whether returning to the page brings back the old object or a
        // new one.
        send->state()->messageController()->setPlainText(QStringLiteral("draft"));
        QPointer<QWidget> old = send;
        dashboard->onTabChanged(0);
        // The old page is deleted later rather than at once, so the guard pointer is polled until
        // it clears.
        QTRY_VERIFY(!old);
        dashboard->onTabChanged(2);
        auto *fresh = qobject_cast<SendScreen *>(dashboard->currentPage());
        QVERIFY(fresh);
        // The new send page starts empty, on step 0. The draft went with the deleted page.
        QCOMPARE(fresh->state()->messageText(), QString());
        QCOMPARE(fresh->state()->currentStep(), 0);
    }

    // Choosing the page already shown (the send hot key, its own sidebar
    // entry, a back request that lands on it) keeps the page and all it
    // holds: the typed text, the picked files, the chosen devices.
    void choosingTheShownPageKeepsIt()
    {
        QTemporaryDir files;
        QVERIFY(files.isValid());
        // "the plan" is 8 bytes, which matches the size 8 that the picker reports for the file.
        const QString path = test_support::writeTestFile(files.filePath(QStringLiteral("plan.txt")), "the plan");
        const QString uid = m_backend.service().client().auth().currentUser()->id();
        // The phone is registered for the signed-in user, so it appears among the send page's
        // devices; its id picks out its tile below.
        const QString phone = test_support::addDeviceRow(m_backend.fixture.server(), uid, QStringLiteral("hw-phone"), QStringLiteral("Phone"),
                                                         QStringLiteral("IOS"), QStringLiteral("2026-01-02T00:00:00Z"));
        // The fake picker captures path by value, since the temporary directory outlives this
        // setup only until the test returns.
        SendScreenState::setFilePicker([path] { return picked({{path, QStringLiteral("plan.txt"), 8, std::nullopt}}); });

        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QPointer<SendScreen> page = qobject_cast<SendScreen *>(dashboard->currentPage());
        QVERIFY(page);
        SendScreenState *state = page->state();
        QTest::keyClicks(state->messageController(), QStringLiteral("half a message"));
        // A click on the empty drop box opens the picker, which here returns plan.txt at once.
        click(state->findChild<QWidget *>(QStringLiteral("emptyDropBox")));
        QTRY_COMPARE(state->selectedFiles().size(), 1);
        // Moves to the devices step (step 1) and starts loading devices; tiles exist only after
        // devicesLoaded.
        state->handleNextFromContent();
        QTRY_VERIFY(state->devicesLoaded());
        DeviceTile *tile = nullptr;
        for (DeviceTile *t : state->deviceGrid()->tiles())
            if (t->device().id == phone)
                tile = t;
        QVERIFY(tile);
        click(tile);
        QCOMPARE(state->selectedRecipients().size(), 1);

        const auto unchanged = [&] {
            // Runs pending deleteLater calls, so a page discarded by the action just taken is
            // really gone and the guard pointer reads null.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(page);
            QCOMPARE(dashboard->currentPage(), page.data());
            QCOMPARE(state->messageText(), QStringLiteral("half a message"));
            QCOMPARE(state->selectedFiles().size(), 1);
            QCOMPARE(state->selectedRecipients().size(), 1);
            QCOMPARE(state->currentStep(), 1);
            QVERIFY(nav(dashboard->sidebar(), 2)->isSelected());
        };
        // The hot key goes through the same global stream a real shortcut uses. Advancing 100
        // passes the delay that hotKeyOpenSendSelectsTheSendPage measures (99 is not enough).
        emit GlobalShortcutService::instance().actionsStream(QStringLiteral("open_send"));
        QCoreApplication::processEvents();
        m_clock.advance(100);
        QCoreApplication::processEvents();
        unchanged();
        click(nav(dashboard->sidebar(), 2));
        unchanged();
        // Neither the hot key nor the page's own sidebar entry pushed anything, since the page did
        // not change.
        QVERIFY(dashboard->pageHistory().isEmpty());

        // A back request that lands on the page shown keeps it as well.
        dashboard->onTabChanged(0);
        dashboard->onTabChanged(2);
        QCOMPARE(dashboard->pageHistory(), QList<int>{2});
        page = qobject_cast<SendScreen *>(dashboard->currentPage());
        QVERIFY(page);
        page->state()->messageController()->setPlainText(QStringLiteral("again"));
        // The request pops to 2, the page already shown, and keeps that very object with its text.
        QVERIFY(!dashboard->onWillPop());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(page);
        QCOMPARE(dashboard->currentPage(), page.data());
        QCOMPARE(page->state()->messageText(), QStringLiteral("again"));
        // Restores the real picker so no later test opens this test's file.
        SendScreenState::setFilePicker({});
    }

    // ------------------------------------------------------------ sidebar forms

    void sidebarCollapsedAndExpanded()
    {
        // A count of 1 should put the unread dot on the support entry, and on that entry only.
        DashboardScreen::setUnreadSupportCountSource([] { return answer(1); });
        // 1280 wide is above the 768 limit where the dashboard turns mobile, so the sidebar stands
        // beside the page, collapsed at first.
        Host host({1280, 800});
        DashboardScreen *dashboard = openDashboard(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(!dashboard->isMobile());
        QVERIFY(dashboard->sidebar()->isVisible());
        QVERIFY(dashboard->isSidebarCollapsed());
        QCOMPARE(dashboard->sidebarWidth(), DashboardScreen::kCollapsedWidth);
        // The count arrives through a task, so the dot is polled for.
        QTRY_VERIFY(nav(dashboard->sidebar(), 4)->showsUnreadDot());
        for (int i : {0, 1, 2, 5})
            QVERIFY(!nav(dashboard->sidebar(), i)->showsUnreadDot());
        QVERIFY(!nav(dashboard->sidebar(), 2)->showsLabel());
        auto *version = dashboard->sidebar()->findChild<QLabel *>(QStringLiteral("versionLabel"));
        // Set after the first lookup; the label is looked up again after each toggle, and the new
        // source is read once the sidebar redraws.
        DashboardSidebar::setVersionSource([] { return QStringLiteral("2.4.1"); });

        click(dashboard->sidebar()->findChild<QToolButton *>(QStringLiteral("collapseButton")));
        QVERIFY(!dashboard->isSidebarCollapsed());
        // Polled because the width reaches kExpandedWidth through a change that ends after the
        // click.
        QTRY_COMPARE(dashboard->sidebarWidth(), DashboardScreen::kExpandedWidth);
        QVERIFY(nav(dashboard->sidebar(), 2)->showsLabel());
        QVERIFY(nav(dashboard->sidebar(), 4)->showsUnreadDot());
        version = dashboard->sidebar()->findChild<QLabel *>(QStringLiteral("versionLabel"));
        // The expanded sidebar puts "v" before the version; the collapsed form shows the bare
        // version.
        QCOMPARE(version->text(), QStringLiteral("v2.4.1"));

        click(dashboard->sidebar()->findChild<QToolButton *>(QStringLiteral("collapseButton")));
        QTRY_COMPARE(dashboard->sidebarWidth(), DashboardScreen::kCollapsedWidth);
        version = dashboard->sidebar()->findChild<QLabel *>(QStringLiteral("versionLabel"));
        QCOMPARE(version->text(), QStringLiteral("2.4.1"));
        // Restores the real version source for later tests.
        DashboardSidebar::setVersionSource({});
    }

    void drawerBelow768()
    {
        DashboardScreen::setUnreadSupportCountSource([] { return answer(3); });
        // 700 is below 768, so the dashboard is mobile: the sidebar is hidden and the header's
        // menu button opens a drawer instead.
        Host host({700, 900});
        DashboardScreen *dashboard = openDashboard(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(dashboard->isMobile());
        QVERIFY(!dashboard->sidebar()->isVisible());
        auto *menu = dashboard->header()->findChild<QToolButton *>(QStringLiteral("headerMenuButton"));
        QVERIFY(menu->isVisible());
        QCOMPARE(menu->toolTip(), QStringLiteral("Open menu"));
        QCOMPARE(dashboard->header()->height(), 64);
        click(menu);
        QVERIFY(dashboard->isDrawerOpen());
        DashboardSidebar *drawer = dashboard->drawer();
        QVERIFY(drawer);
        QCOMPARE(drawer->width(), 320);
        QTRY_VERIFY(nav(drawer, 4)->showsUnreadDot());
        QVERIFY(nav(drawer, 0)->showsLabel());
        // An entry selects its page and closes the drawer.
        click(nav(drawer, 0));
        QCOMPARE(dashboard->selectedIndex(), 0);
        QVERIFY(!dashboard->isDrawerOpen());
        // The close button closes it too; a wide window has no drawer.
        click(menu);
        click(dashboard->drawer()->findChild<QToolButton *>(QStringLiteral("collapseButton")));
        QVERIFY(!dashboard->isDrawerOpen());
        // Widening past 768 leaves mobile mode. The check is polled because the resize is handled
        // after the event loop runs.
        host.resize(1100, 800);
        QTRY_VERIFY(!dashboard->isMobile());
        QVERIFY(dashboard->sidebar()->isVisible());
        QVERIFY(!menu->isVisible());
    }

    void drawerWidth_data()
    {
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("width");
        // Three screens: one narrow, one slightly wider, and the 768 limit itself; each row gives
        // the drawer width expected for it.
        QTest::newRow("300") << 300 << 280;
        QTest::newRow("340") << 340 << 289;
        QTest::newRow("768") << 768 << 320;
    }

    void drawerWidth()
    {
        QFETCH(int, screen);
        QFETCH(int, width);
        QCOMPARE(DashboardSidebar::drawerWidth(screen), width);
    }

    // ------------------------------------------------------------ sidebar controls

    void languageMenu()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        auto *menu = dashboard->sidebar()->findChild<QMenu *>(QStringLiteral("languageMenu"));
        QVERIFY(menu);
        // 20 languages are offered, and only the active one ("en" after cleanup) is checked.
        QCOMPARE(menu->actions().size(), 20);
        QStringList checked;
        for (QAction *a : menu->actions())
            if (a->isChecked())
                checked << a->data().toString();
        QCOMPARE(checked, QStringList{"en"});
        const QString english = nav(dashboard->sidebar(), 2)->label();
        for (QAction *a : menu->actions())
            if (a->data().toString() == QLatin1String("de"))
                a->trigger();
        QCOMPARE(l10n::Localization::instance().locale(), QStringLiteral("de"));
        // The entry's label is compared with t(), read after the switch, and also checked to
        // differ from the English, so a label that was never relabelled cannot pass.
        QCOMPARE(nav(dashboard->sidebar(), 2)->label(), t("sidebar.send"));
        QVERIFY(nav(dashboard->sidebar(), 2)->label() != english);
        auto *button = dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("languageButton"));
        QCOMPARE(button->text(), QStringLiteral("DE"));
    }

    // A change of language relabels the open page in place, whatever the
    // page: no English text of a key whose German text differs is left,
    // the page is the same object (not rebuilt) and typed text stays.
    void everyPageRelabelsInPlace_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("page");   // a dashboard page, or -1 for the route itself
        QTest::newRow("history") << "/dashboard" << int(kHistoryPage);
        QTest::newRow("devices") << "/dashboard" << 1;
        QTest::newRow("send") << "/dashboard" << 2;
        QTest::newRow("friends") << "/dashboard" << 3;
        QTest::newRow("support") << "/dashboard" << 4;
        QTest::newRow("settings") << "/dashboard" << int(kSettingsPage);
        QTest::newRow("sign-in") << "/login" << -1;
        QTest::newRow("registration") << "/register" << -1;
        QTest::newRow("password reset") << "/forgot-password" << -1;
    }

    void everyPageRelabelsInPlace()
    {
        QFETCH(QString, route);
        QFETCH(int, page);
        // Creates the look singleton before any page is built, so every view made below is made
        // with it in place.
        ui::Look::instance();
        if (page < 0)
            m_backend.signOut();
        const QSet<QString> stale = englishTextsThatDifferIn(QStringLiteral("de"));
        // More than 100 differing texts shows that both translation files were read. An unreadable
        // file gives an empty object and far fewer texts.
        QVERIFY(stale.size() > 100);

        Host host;
        QWidget *view = nullptr;
        DashboardScreen *dashboard = nullptr;
        if (page >= 0) {
            dashboard = openDashboard(host);
            dashboard->onTabChanged(page);
            view = dashboard->currentPage();
        } else {
            QVERIFY(host.navigator->pushReplacementNamed(route));
            view = host.navigator->currentPage();
        }
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // English texts on the page, once its loading has put them there.
        QTRY_VERIFY(!shownFrom(view, stale).isEmpty());
        QWidget *field = firstTypingField(view);
        if (field) {
            field->setFocus();
            QTest::keyClicks(field, QStringLiteral("typed 42"));
        }
        // If switching the locale deleted the page, this guard would read null, so it checks that
        // the page was not rebuilt.
        const QPointer<QWidget> guard(view);

        l10n::Localization::instance().setLocale(QStringLiteral("de"));
        QVERIFY(guard);
        if (dashboard)
            QCOMPARE(dashboard->currentPage(), view);
        else
            QCOMPARE(host.navigator->currentPage(), view);
        const QStringList left = shownFrom(view, stale);
        // On failure the message lists every leftover as "Class: text", joined with " | ".
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(" | "))));
        if (field)
            QVERIFY(typedIn(field).contains(QStringLiteral("typed 42")));
    }

    // Texts made of more than one translation, or of words a service hands
    // over in English, follow a change of language too: the sidebar's
    // download button, the settings page's trail, a device's type line, and
    // a history row's kind, status and "To:" line.
    void composedTextsFollowTheLanguage()
    {
        ui::Look::instance();
        auto &l10n = l10n::Localization::instance();
        // Restores English even when a failed check returns from the test early.
        auto english = qScopeGuard([&l10n] { l10n.setLocale(QStringLiteral("en")); });
        signInWith(QStringLiteral("Lang"));
        // A desktop device row for the current user, so the devices page has one entry whose type
        // line can be checked in both languages.
        velmora::test_support::insertDeviceRow(m_backend.fixture.server(), "dev-lang-1", s(m_backend.service().currentUser()->id()),
                                               "hw-lang-1", "Workstation");
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        dashboard->onTabChanged(1);
        auto *devices = qobject_cast<DevicesScreen *>(dashboard->currentPage());
        QVERIFY(devices);
        // Polled until the devices page has loaded the row added above.
        QTRY_VERIFY(!devices->state().devices().isEmpty());
        dashboard->onTabChanged(kSettingsPage);
        auto *trail = dashboard->findChild<QLabel *>(QStringLiteral("settingsTrail"));
        QVERIFY(trail);

        // Switches to German and then back to English, checking each composed text after each
        // switch, so both directions are covered and the test ends in English.
        for (const QString language : {QStringLiteral("de"), QStringLiteral("en")}) {
            QVERIFY(l10n.setLocale(language));
            QCOMPARE(trail->text(), t("settings.my_account") + QStringLiteral("  \u203A  ") + t("settings.general"));
            QCOMPARE(devices->state().devices().first().type, t("devices.desktop"));
            const auto *download = dashboard->findChild<QAbstractButton *>(QStringLiteral("downloadButton"));
            QVERIFY(download);
            // Wide: the label beside the glyph; collapsed: the tool tip.
            const QString label = t("client_custom.sidebar.get_desktop_app");
            // The check accepts either form because the sidebar may be collapsed (label in the
            // tool tip) or wide (label beside the glyph).
            QVERIFY2(download->text().contains(label) || download->toolTip().contains(label), qPrintable(download->text()));
            QCOMPARE(transferStatusLabel(QStringLiteral("Completed")), t("dashboard.completed"));
            QCOMPARE(transferTypeLabel(QStringLiteral("Text Transfer")), t("client_custom.transaction_details.text_transfer"));
            QCOMPARE(transferPartyLabel(QStringLiteral("To: Kitchen PC")), t("client_custom.history.to_target", {QStringLiteral("Kitchen PC")}));
            QCOMPARE(transferPartyLabel(QStringLiteral("From: Ana")), t("client_custom.history.from_sender", {QStringLiteral("Ana")}));
        }
        // After returning to English the type reads "Desktop" as plain text, not only as whatever
        // t() returns.
        QCOMPARE(devices->state().devices().first().type, QStringLiteral("Desktop"));
        QVERIFY(l10n.setLocale(QStringLiteral("de")));
        // Literal German expectations pin the real translations. Comparing t() with t() alone
        // would pass even if both read the same wrong entry.
        QCOMPARE(transferPartyLabel(QStringLiteral("To: Kitchen PC")), QStringLiteral("An: Kitchen PC"));
        QCOMPARE(transferStatusLabel(QStringLiteral("Completed")), QStringLiteral("Abgeschlossen"));
    }

    void themeButtonCyclesThreeModes()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        auto &theme = themeProviderProvider();
        // Starting from System fixes the cycle: clicks go to Light, then Dark, then back to
        // System.
        awaitTask(theme.setThemeMode(ThemeMode::System));
        const QList<QPair<ThemeMode, QString>> steps = {
            {ThemeMode::Light, "light_mode"}, {ThemeMode::Dark, "dark_mode"}, {ThemeMode::System, "brightness_auto"}};
        for (const auto &[mode, icon] : steps) {
            // Looked up again after each click, since the button found before may no longer be the
            // one shown.
            auto *button = dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("themeButton"));
            click(button);
            QTRY_COMPARE(theme.state(), mode);
            button = dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("themeButton"));
            QCOMPARE(button->property("themeModeIcon").toString(), icon);
            // The tool tip is the translation of the mode's label key, checked for each of the
            // three modes.
            QCOMPARE(button->toolTip(), l10n::Localization::instance().translate(DashboardSidebar::themeModeLabelKey(int(mode))));
        }
    }

    void downloadButton_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("label");
        QTest::newRow("macOS") << int(OsKind::MacOS) << "Get the Mac App";
        QTest::newRow("Linux") << int(OsKind::Linux) << "Get the Desktop App";
        QTest::newRow("Windows") << int(OsKind::Windows) << "Get the Desktop App";
    }

    void downloadButton()
    {
        QFETCH(int, os);
        QFETCH(QString, label);
        // Pretends the program runs on the given system, so the button offers that system's app;
        // cleanup clears the override.
        setHostOsKind(OsKind(os));
        QList<QUrl> opened;
        // Records opened addresses instead of opening a browser; the lambda captures the local
        // list, and cleanup removes it.
        setUrlOpener([&opened](const QUrl &url) { opened << url; });
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        auto *collapsed = dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("downloadButton"));
        QCOMPARE(collapsed->toolTip(), label);
        // Expands the sidebar so the wide button shows its label as text; collapsed, the label
        // lives only in the tool tip.
        dashboard->toggleSidebar();
        auto *wide = dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("downloadButton"));
        QVERIFY(wide->text().endsWith(label));
        click(wide);
        QCOMPARE(opened.size(), 1);
        // Only the path is checked, so the host part of the download address can differ.
        QCOMPARE(opened.first().path(), QStringLiteral("/download"));
        // An opener that fails says so, as an attachment's does.
        setUrlOpener([](const QUrl &) { throw Error(QStringLiteral("no browser")); });
        QVERIFY(!host.snackBars->hasCurrent());
        click(dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("downloadButton")));
        QTRY_VERIFY(host.snackBars->hasCurrent());
        // The failure text names the address that was to be opened, the one the first click
        // recorded.
        QCOMPARE(host.snackBars->currentText(), l10n::t("sidebar.downloadPageFailed", {opened.first().toString()}));
    }

    void usageGuide_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("offer");
        QTest::newRow("Linux: the mobile app") << int(OsKind::Linux) << "how_to_use.download_mobile";
        QTest::newRow("macOS: the mobile app") << int(OsKind::MacOS) << "how_to_use.download_mobile";
        // On a phone the guide offers the desktop app; on Linux and macOS it offers the mobile
        // app.
        QTest::newRow("a phone: the desktop app") << int(OsKind::Android) << "how_to_use.download_desktop";
    }

    void usageGuide()
    {
        QFETCH(int, os);
        QFETCH(QString, offer);
        setHostOsKind(OsKind(os));
        QList<QUrl> opened;
        setUrlOpener([&opened](const QUrl &url) { opened << url; });
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        auto *guideButton = dashboard->header()->findChild<QToolButton *>(QStringLiteral("howToUseButton"));
        QVERIFY(guideButton);
        QCOMPARE(guideButton->toolTip(), QStringLiteral("How to use Velmora"));
        click(guideButton);
        QWidget *guide = nullptr;
        // The guide opens after the click rather than inside it, so its widget is polled for by
        // objectName.
        QTRY_VERIFY((guide = host.findChild<QWidget *>(QStringLiteral("howToUseDialog"))) != nullptr);
        QCOMPARE(guide->width(), 450);
        // The title, then three numbered steps in order.
        QStringList texts;
        for (auto *label : guide->findChildren<QLabel *>())
            texts << label->text();
        for (const char *key : {"how_to_use.title", "how_to_use.step1_title", "how_to_use.step1_desc", "how_to_use.step2_title",
                                "how_to_use.step2_desc", "how_to_use.step3_title", "how_to_use.step3_desc"})
            QVERIFY2(texts.contains(l10n::t(key)), key);
        for (const QString number : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")})
            QVERIFY(texts.contains(number));
        auto *download = guide->findChild<QPushButton *>(QStringLiteral("howToUseDownload"));
        QCOMPARE(download->text(), l10n::Localization::instance().translate(offer));
        // The download page opens; the guide stays.
        click(download);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().path(), QStringLiteral("/download"));
        // Guards the modal that hosts the guide, so the test can see it stays open and, at the
        // end, that it is deleted.
        QPointer<dialogs::ModalDialog> modal(dialogs::ModalDialog::of(guide));
        QVERIFY(modal && !modal->isClosed());
        // Where it cannot open, the guide's link says so too.
        setUrlOpener([](const QUrl &) { throw Error(QStringLiteral("no browser")); });
        QVERIFY(!host.snackBars->hasCurrent());
        click(download);
        QTRY_VERIFY(host.snackBars->hasCurrent());
        QCOMPARE(host.snackBars->currentText(), l10n::t("sidebar.downloadPageFailed", {opened.first().toString()}));
        QVERIFY(modal && !modal->isClosed());
        click(guide->findChild<QToolButton *>(QStringLiteral("closeHowToUse")));
        // Closing deletes the modal, and the guard pointer turning null shows that.
        QTRY_VERIFY(!modal);
    }

    // ------------------------------------------------------------ sign-out

    void signOutAsksFirst()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        click(dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("logoutButton")));
        auto *dialog = host.findChild<QWidget *>(QStringLiteral("logoutDialog"));
        QVERIFY(dialog);
        // Cancel leaves the user signed in and the dashboard shown.
        click(dialog->findChild<QPushButton *>(QStringLiteral("logoutCancel")));
        QVERIFY(m_backend.service().currentUser());
        QCOMPARE(host.navigator->currentPage(), dashboard);

        QStringList routes;
        // Records route changes, since the dashboard itself goes once the sign-out finishes.
        connect(host.navigator, &ui::Navigator::routeChanged, this, [&routes](const QString &name) { routes << name; });
        click(dashboard->sidebar()->findChild<QAbstractButton *>(QStringLiteral("logoutButton")));
        QTRY_VERIFY(host.findChild<QWidget *>(QStringLiteral("logoutDialog")));
        click(host.findChild<QWidget *>(QStringLiteral("logoutDialog"))->findChild<QPushButton *>(QStringLiteral("logoutConfirm")));
        QTRY_VERIFY(routes.contains(QStringLiteral("/auth")));
        QVERIFY(!m_backend.service().currentUser());
        // host.shown() holds the snack-bar texts shown so far; the success text is one of them.
        QVERIFY(host.shown().contains(t("sidebar.logoutSuccess")));
    }

    void signOutFailureKeepsTheUser()
    {
        // The server answers the sign-out request with 500, so the client must keep the session.
        m_backend.fixture.server().testControl().setFault("POST /auth/v1/logout", {500, R"({"message":"down"})"});
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        QPointer<DashboardScreen> alive(dashboard);
        // The task is held in a local until the end of the test; the checks below wait on what it
        // shows.
        auto task = dashboard->handleLogout();
        QTRY_VERIFY(!host.shown().isEmpty());
        // The failure text has the error's own words after "Exception: ", so only its start is
        // compared.
        QVERIFY2(host.shown().last().startsWith(t("sidebar.logoutFailed", {QStringLiteral("Exception: ")})), qPrintable(host.shown().last()));
        QVERIFY(alive);
        QCOMPARE(host.navigator->currentPage(), dashboard);
        // The progress view is removed once the failed request has ended.
        QTRY_VERIFY(!host.findChild<QWidget *>(QStringLiteral("logoutProgress")));
    }

    // ------------------------------------------------------------ hot keys, quick-open

    void hotKeyOpenSendSelectsTheSendPage()
    {
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        dashboard->onTabChanged(0);
        // Only "open_send" chooses a page. "open_app" and an unknown action leave page 0 selected.
        emit GlobalShortcutService::instance().actionsStream(QStringLiteral("open_app"));
        emit GlobalShortcutService::instance().actionsStream(QStringLiteral("bogus"));
        emit GlobalShortcutService::instance().actionsStream(QStringLiteral("open_send"));
        QCoreApplication::processEvents();
        m_clock.advance(99);
        // 99 ms on the clock is not yet the delay, so the page has not changed.
        QCOMPARE(dashboard->selectedIndex(), 0);
        m_clock.advance(1);
        QTRY_COMPARE(dashboard->selectedIndex(), 2);
        // 0 is not pushed: the history's top is already the page selected.
        QCOMPARE(dashboard->pageHistory(), QList<int>{2});
        // From devices: 2 is pushed on the way there, and again not on the way back.
        dashboard->onTabChanged(1);
        emit GlobalShortcutService::instance().actionsStream(QStringLiteral("open_send"));
        QCoreApplication::processEvents();
        m_clock.advance(100);
        QTRY_COMPARE(dashboard->selectedIndex(), 2);
        // Going from 2 to devices pushed 2. The hot key's return to 2 pushes nothing, because the
        // top is 2, so the history reads {2, 2}.
        QCOMPARE(dashboard->pageHistory(), (QList<int>{2, 2}));
    }

    // Also while a page pushed over the dashboard covers it (a stand-in for
    // the e-mail change's confirmation): the details open over that page,
    // the history page selected beneath it.
    void quickOpenShowsTheDetailsOnce_data()
    {
        QTest::addColumn<bool>("covered");
        QTest::newRow("dashboard shown") << false;
        QTest::newRow("a page over the dashboard") << true;
    }

    void quickOpenShowsTheDetailsOnce()
    {
        QFETCH(bool, covered);
        Host host;
        QPointer<DashboardScreen> dashboard = openDashboard(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        if (covered) {
            // A plain widget pushed over the dashboard hides it while it stays in the route stack.
            host.navigator->push(new QWidget, QStringLiteral("/covering"));
            QVERIFY(!dashboard->isVisible());
            QVERIFY(dashboard->isInRouteStack());
        }
        TransactionView entry;
        entry.id = "not-in-history";
        entry.status = "Completed";
        emit NotificationClickService::instance().quickOpenStream(entry);
        // The history page is chosen at once, before any delay passes.
        QCOMPARE(dashboard->selectedIndex(), 0);
        // After 300 ms on the clock the dashboard starts handling the entry; 150 ms more and the
        // details dialog opens.
        m_clock.advance(300);
        QTRY_VERIFY(dashboard->isHandlingQuickOpen());
        m_clock.advance(150);
        QWidget *details = nullptr;
        QTRY_VERIFY((details = host.findChild<QWidget *>(QStringLiteral("transactionDetailsDialog"))) != nullptr);
        QVERIFY(details->isVisible());
        // A second entry while the dialog is open is dropped.
        entry = TransactionView();
        entry.id = "second";
        emit NotificationClickService::instance().quickOpenStream(entry);
        m_clock.advance(500);
        QCoreApplication::processEvents();
        // Exactly one details dialog exists after the second entry and a further 500 ms.
        QCOMPARE(host.findChildren<QWidget *>(QStringLiteral("transactionDetailsDialog")).size(), 1);
        dialogs::ModalDialog::of(details)->close();
        // Closing the dialog ends the handling, so the next entry can be taken.
        QTRY_VERIFY(!dashboard->isHandlingQuickOpen());
        if (!covered)
            return;
        // Once the dashboard has left the route stack, entries are not its.
        host.navigator->pop();
        // Replacing the top route removes the dashboard from the stack; it is deleted later, so
        // the guard pointer still holds it for the check.
        host.navigator->pushReplacement(new QWidget, QStringLiteral("/elsewhere"));
        QVERIFY(dashboard);   // deleted later
        QVERIFY(!dashboard->isInRouteStack());
    }

    // After an address change a second dashboard stands above the one the
    // change was opened from (its confirmation page replaced itself with
    // "/dashboard"): a click opens one details dialog, from the upper one.
    void twoDashboardsOpenOneDetailsDialog()
    {
        Host host;
        QPointer<DashboardScreen> below = openDashboard(host);
        host.navigator->push(new QWidget, QStringLiteral("/new-email-confirmation"));
        // The confirmation page replaces itself with a second dashboard, which stands above the
        // first; the first stays in the route stack.
        host.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
        QPointer<DashboardScreen> above = qobject_cast<DashboardScreen *>(host.navigator->currentPage());
        QVERIFY(below && above && below != above);
        QVERIFY(below->isInRouteStack());
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        TransactionView entry;
        entry.id = "not-in-history";
        entry.status = "Completed";
        emit NotificationClickService::instance().quickOpenStream(entry);
        m_clock.advance(300);
        QTRY_VERIFY(above->isHandlingQuickOpen());
        m_clock.advance(150);
        QTRY_VERIFY(host.findChild<QWidget *>(QStringLiteral("transactionDetailsDialog")) != nullptr);
        // Whatever else was due has come by now.
        m_clock.advance(1000);
        QCoreApplication::processEvents();
        QVERIFY(!below->isHandlingQuickOpen());
        const QList<QWidget *> dialogs = host.findChildren<QWidget *>(QStringLiteral("transactionDetailsDialog"));
        QCOMPARE(dialogs.size(), 1);
        dialogs::ModalDialog::of(dialogs.first())->close();
        QTRY_VERIFY(!above->isHandlingQuickOpen());
    }

    // ------------------------------------------------------------ header

    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        // No name gives "U"; otherwise the first letters of at most two words are taken and
        // uppercased, with runs of blanks ignored.
        QTest::newRow("empty") << "" << "U";
        QTest::newRow("one word") << "ada" << "A";
        QTest::newRow("two words") << "Ada Lovelace" << "AL";
        QTest::newRow("three words") << "mary ann evans" << "MA";
        QTest::newRow("runs of blanks") << "  ada    byron " << "AB";
    }

    void initials()
    {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(DashboardHeader::generateInitials(name), initials);
    }

    void displayName_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("first only") << "Ada" << "" << "Ada" << "A";
        QTest::newRow("last only") << "" << "Byron" << "Byron" << "B";
        QTest::newRow("two-word first name") << "Mary Ann" << "Evans" << "Mary Ann Evans" << "MA";
        // The names are joined with one blank unchanged, so "Ada " gives two blanks in the name,
        // while the initials still skip them.
        QTest::newRow("first ends with a blank") << "Ada " << "Byron" << "Ada  Byron" << "AB";
        QTest::newRow("neither") << "" << "" << "@local" << "";
    }

    void displayName()
    {
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(QString, name);
        QFETCH(QString, initials);
        const QString email = signInWith(first, last);
        DashboardHeader header;
        if (name == QLatin1String("@local")) {
            // With neither name, the header shows the e-mail's part before "@", and the initial is
            // its first letter uppercased.
            name = email.left(email.indexOf(QLatin1Char('@')));
            initials = name.left(1).toUpper();
        }
        QCOMPARE(header.userName(), name);
        QCOMPARE(header.userInitials(), initials);
        m_backend.signOut();
        // With nobody signed in, the header falls back to "User" and "U".
        DashboardHeader nobody;
        QCOMPARE(nobody.userName(), QStringLiteral("User"));
        QCOMPARE(nobody.userInitials(), QStringLiteral("U"));
    }

    // The header and its usage guide, switched to the other theme and
    // language, look as built in them; the header's fixed English tool tips
    // stay, also where one equals a text the translations answered before
    // (the guide's English title is "How to use Velmora" too).
    void switchedHeaderAndGuideLookAsBuilt_data() { velmora::test_support::addSwitchDirections(); }

    void switchedHeaderAndGuideLookAsBuilt()
    {
        QFETCH(bool, darkFirst);
        auto restore = qScopeGuard([] { velmora::test_support::applyLook(false, QStringLiteral("en")); });
        signInWith(QStringLiteral("Ana"), QStringLiteral("Wren"));
        // A window with the header at its top and the guide open over it.
        struct Window {
            // The header is a child of this widget, so it is deleted with it.
            QWidget window;
            DashboardHeader *header = new DashboardHeader(&window);
            QWidget *guide = nullptr;
            Window()
            {
                window.resize(1000, 700);
                header->setFixedWidth(1000);
                window.show();
                // Opens the guide over the window; it is then found among the window's children by
                // objectName.
                header->showHowToUseDialog();
                guide = window.findChild<QWidget *>(QStringLiteral("howToUseDialog"));
            }
        };

        velmora::test_support::applyFirstLook(darkFirst);
        Window switched;
        QVERIFY(switched.guide);
        // The text snapshot is taken before the switch, so the inequality below shows that the
        // switch reached the open guide at all.
        const QString before = velmora::test_support::shownTexts(switched.guide).join(QLatin1Char('\n'));
        velmora::test_support::applySecondLook(darkFirst);
        QVERIFY(velmora::test_support::shownTexts(switched.guide).join(QLatin1Char('\n')) != before);

        Window fresh;
        QVERIFY(fresh.guide);
        // Polled because the header loads the user's names after it is built, and the two headers
        // must show the same name before they are compared.
        QTRY_COMPARE(switched.header->userName(), fresh.header->userName());
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched.header, fresh.header, &why), qPrintable(why));
        QVERIFY2(velmora::test_support::sameLook(switched.guide, fresh.guide, &why), qPrintable(why));
        // The header's tool tip stays fixed English even after the switch, although the guide's
        // title, the same words in English, was translated.
        QCOMPARE(switched.header->findChild<QToolButton *>(QStringLiteral("howToUseButton"))->toolTip(),
                 QStringLiteral("How to use Velmora"));
    }

    // The profile dialog saves the names: the header shows them at once.
    void savedProfileNameShowsAtOnce()
    {
        const QString email = signInWith(QString(), QString());
        DashboardHeader header;
        const QString prefix = email.left(email.indexOf(QLatin1Char('@')));
        // No names are saved yet, so the header falls back to the e-mail's local part.
        QCOMPARE(header.userName(), prefix);
        awaitTask(m_backend.service().saveProfile({{QStringLiteral("first_name"), QStringLiteral("Ana")},
                                                   {QStringLiteral("last_name"), QStringLiteral("Wren")},
                                                   {QStringLiteral("country"), QStringLiteral("Portugal")},
                                                   {QStringLiteral("hear_about"), QStringLiteral("friend")},
                                                   {QStringLiteral("hear_about_details"), QString()}}));
        // Saving the profile updates the open header; the check is polled because the update
        // arrives after the save.
        QTRY_COMPARE(header.userName(), QStringLiteral("Ana Wren"));
        QCOMPARE(header.userInitials(), QStringLiteral("AW"));
        QCOMPARE(header.findChild<QLabel *>(QStringLiteral("userName"))->text(), QStringLiteral("Ana Wren"));
    }

    // The session holds the names of its sign-in; the header shows the
    // profile as saved: by the settings page of another computer before this
    // header opened (also after a restart), and by this computer's settings
    // page while it is open.
    void headerShowsTheSavedProfile()
    {
        const QString email = signInWith(QStringLiteral("Old"), QStringLiteral("Name"));
        const auto other = m_backend.fixture.signIn(s(email), s(kPassword));
        // Another session of the same account saves new names straight through the server's call,
        // standing in for another computer.
        const auto saved = m_backend.fixture.http().postJson(
            "/rest/v1/rpc/sud_update", {{"p_first_name", "New"}, {"p_last_name", "Person"}, {"p_country", "Chile"}},
            m_backend.fixture.headers(other["access_token"]));
        QCOMPARE(saved.status, 200);

        DashboardHeader header;
        // The header built afterwards shows the names as saved, not those the session started
        // with.
        QTRY_COMPARE(header.userName(), QStringLiteral("New Person"));
        QCOMPARE(header.userInitials(), QStringLiteral("NP"));
        QCOMPARE(header.findChild<QLabel *>(QStringLiteral("userName"))->text(), QStringLiteral("New Person"));

        // This computer's own update reaches the header that is already open.
        awaitTask(m_backend.service().updateProfile(QStringLiteral("Third"), QStringLiteral("Try"), QStringLiteral("Chile")));
        QTRY_COMPARE(header.userName(), QStringLiteral("Third Try"));
        QCOMPARE(header.userInitials(), QStringLiteral("TT"));
    }

    void badgeText_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "";
        QTest::newRow("1") << 1 << "1";
        QTest::newRow("99") << 99 << "99";
        // Counts of 100 and more show as "99+"; 0 shows no text.
        QTest::newRow("100") << 100 << "99+";
        QTest::newRow("250") << 250 << "99+";
    }

    void badgeText()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(NotificationBell::badgeText(count), text);
    }

    void relativeTime_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        // A time in the future still reads "Just now".
        QTest::newRow("future") << qint64(-30) << "Just now";
        QTest::newRow("59 s") << qint64(59) << "Just now";
        QTest::newRow("5 min") << qint64(300) << "5m ago";
        QTest::newRow("59m59s") << qint64(3599) << "59m ago";
        QTest::newRow("60 min") << qint64(3600) << "1h ago";
        QTest::newRow("23h59m") << qint64(86340) << "23h ago";
        QTest::newRow("24 h") << qint64(86400) << "1d ago";
        QTest::newRow("6d23h") << qint64(6 * 86400 + 23 * 3600) << "6d ago";
        // From 7 days the month and day are shown; a date in an earlier year also shows the year.
        QTest::newRow("7 d") << qint64(7 * 86400) << "Mar 3";
        QTest::newRow("last year") << qint64(400 * 86400) << "Feb 3, 2025";
    }

    void relativeTime()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        // A fixed "now" keeps the boundaries exact: 400 days before 10 March 2026 is 3 February
        // 2025.
        const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);
        // The time is written with milliseconds in ISO form and read back through the record's own
        // parser, as the server's answer would be.
        const QString iso = now.addSecs(-secondsAgo).toString(Qt::ISODateWithMs);
        QCOMPARE(DashboardHeader::formatNotificationTime(InAppNotificationRecord::fromJson({{"created_at", iso}}).created_at, now.toLocalTime()), text);
    }

    void relativeTimeOfUnreadableValues()
    {
        // A missing value, text that is not a date, and a number all give an empty text.
        QCOMPARE(DashboardHeader::formatNotificationTime(InAppNotificationRecord::fromJson({}).created_at), QString());
        QCOMPARE(DashboardHeader::formatNotificationTime(InAppNotificationRecord::fromJson({{"created_at", "yesterday"}}).created_at), QString());
        QCOMPARE(DashboardHeader::formatNotificationTime(InAppNotificationRecord::fromJson({{"created_at", 42}}).created_at), QString());
    }

    void entryColours_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("argb");   // empty: the theme's primary colour
        // An absent colour gives a fixed default; unreadable values (no "#", a colour name, a
        // number) give none.
        QTest::newRow("absent") << QVariant() << "#ff3b82f6";
        QTest::newRow("six digits") << QVariant("#FF9800") << "#ffff9800";
        // Eight digits are read as alpha then red, green and blue, so the alpha given is kept.
        QTest::newRow("eight digits keep alpha") << QVariant("#80FF9800") << "#80ff9800";
        QTest::newRow("no hash sign") << QVariant("3B82F6") << "";
        QTest::newRow("a colour name") << QVariant("red") << "";
        QTest::newRow("not a text") << QVariant(12) << "";
    }

    void entryColours()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, argb);
        const auto colour = InAppNotificationRecord::fromJson({{"color", QJsonValue::fromVariant(value)}}).color;
        QCOMPARE(colour.has_value(), !argb.isEmpty());
        if (colour)
            QCOMPARE(colour->name(QColor::HexArgb), argb);
    }

    void iconTable()
    {
        QCOMPARE(DashboardHeader::getIconData(QStringLiteral("gift")), QStringLiteral("card_giftcard"));
        QCOMPARE(DashboardHeader::getIconData(QStringLiteral("maintenance")), QStringLiteral("build"));
        // An unknown or empty icon name falls back to "notifications".
        QCOMPARE(DashboardHeader::getIconData(QStringLiteral("rocket")), QStringLiteral("notifications"));
        QCOMPARE(DashboardHeader::getIconData(QString()), QStringLiteral("notifications"));
    }

    // ------------------------------------------------------------ the feed

    void feedBadgePanelAndReadMarks()
    {
        const QString email = signInWith(QStringLiteral("Ada"));
        const std::string first = post(email, "first");
        post(email, "second");
        // Another account's notice never reaches this user.
        const QString other = q(m_backend.fixture.uniqueEmail("other"));
        m_backend.fixture.signUp(s(other));
        // A notice for another account; it must not count toward this user's badge or list.
        post(other, "not yours");

        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        DashboardHeader *header = dashboard->header();
        QTRY_COMPARE(header->unreadCount(), 2);
        QCOMPARE(header->bell()->count(), 2);
        QCOMPARE(header->notificationList().size(), 2);

        click(header->bell());
        QWidget *panel = header->notificationsPanel();
        QVERIFY(panel);
        QStringList titles;
        for (auto *label : panel->findChildren<QLabel *>(QStringLiteral("notificationTitle")))
            titles << label->text();
        // The panel lists the newest notice first.
        QCOMPARE(titles, (QStringList{"second", "first"}));
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("unreadPill"))->text(), QStringLiteral("2"));

        // The tap lowers the badge at once; the panel redraws after the answer.
        auto *entry = panel->findChild<QPushButton *>(QStringLiteral("notification_1"));
        click(entry);
        // The badge drops at once on the tap, before the server's answer.
        QCOMPARE(header->unreadCount(), 1);
        QCOMPARE(header->bell()->count(), 1);
        QTRY_COMPARE(panel->findChild<QLabel *>(QStringLiteral("unreadPill"))->text(), QStringLiteral("1"));
        QTRY_VERIFY(panel->findChild<QPushButton *>(QStringLiteral("notification_1"))->property("isRead").toBool());
        {
            // The lock is held for this block only. The statement is declared after it, so it is
            // destroyed before the lock is released.
            auto lock = m_backend.fixture.server().lockDatabase();
            SQLite::Statement st(m_backend.fixture.server().database(), "SELECT count(*) FROM in_app_notification_reads WHERE notification_id = ?");
            st.bind(1, first);
            QVERIFY(st.executeStep());
            // Exactly one read mark is stored for the tapped notice.
            QCOMPARE(st.getColumn(0).getInt(), 1);
        }
        // A tap on an entry drawn as read does nothing.
        click(panel->findChild<QPushButton *>(QStringLiteral("notification_1")));
        QCOMPARE(header->unreadCount(), 1);

        // The next header of the run shows the cache with the read mark; a
        // notice posted since is not fetched.
        post(email, "third");
        DashboardHeader later;
        QCOMPARE(later.unreadCount(), 1);
        QCOMPARE(later.notificationList().size(), 2);
        QVERIFY(later.notificationList().at(1).is_read);

        // Another user's first header empties the cache and loads anew.
        m_backend.signOut();
        awaitTask(m_backend.service().client().auth().signInWithPassword(other, kPassword));
        Host second;
        DashboardScreen *theirs = openDashboard(second);
        QTRY_COMPARE(theirs->header()->unreadCount(), 1);
        QCOMPARE(theirs->header()->notificationList().first().title, QStringLiteral("not yours"));
    }

    // The notice panel switched to the other theme and language while open
    // looks as the panel opened in it (its unread pill kept the error colour
    // of the theme it was drawn in, a notice's own colour the primary one).
    void noticePanelSwitchedLooksAsOpenedIn_data()
    {
        QTest::addColumn<QStringList>("looks");   // "<theme> <language>", the first opened in
        QTest::newRow("light English -> dark German") << QStringList{"light en", "dark de"};
        QTest::newRow("dark German -> light English") << QStringList{"dark de", "light en"};
    }

    void noticePanelSwitchedLooksAsOpenedIn()
    {
        QFETCH(QStringList, looks);
        using velmora::test_support::applyLook;
        ui::Look::instance();
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        const QString email = signInWith(QStringLiteral("Pill"));
        post(email, "first");
        post(email, "second");
        const auto openPanel = [this](Host &host) -> QWidget * {
            DashboardHeader *header = openDashboard(host)->header();
            // Waits for the feed before opening; on timeout the lambda gives nullptr, and the
            // caller's check fails.
            if (!QTest::qWaitFor([header] { return header->unreadCount() == 2; }))
                return nullptr;
            click(header->bell());
            QWidget *panel = header->notificationsPanel();
            QWidget *card = panel ? panel->findChild<QWidget *>(QStringLiteral("notificationsCard")) : nullptr;
            // The panel reads the feed again as it opens, and draws its
            // entries anew with the answer.
            const bool drawn = card && QTest::qWaitFor([card] {
                const auto *pill = card->findChild<QLabel *>(QStringLiteral("unreadPill"));
                return !InAppNotificationService::instance().cache.loadInFlight && pill && pill->isVisibleTo(card);
            });
            return drawn ? card : nullptr;
        };
        applyLook(looks.first());
        Host switchedHost;
        QWidget *switched = openPanel(switchedHost);
        QVERIFY(switched);
        // Applies every look after the first, so the panel opened first is switched while it is
        // open.
        for (const QString &named : looks.mid(1))
            applyLook(named);
        Host freshHost;
        QWidget *fresh = openPanel(freshHost);
        QVERIFY(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(why));
    }

    void badgeFromOneHundred()
    {
        const QString email = signInWith(QStringLiteral("Ada"));
        // 120 unread notices, more than the 99 the badge can show.
        for (int i = 0; i < 120; ++i)
            post(email, "n" + std::to_string(i));
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        QTRY_COMPARE(dashboard->header()->unreadCount(), 120);
        QCOMPARE(NotificationBell::badgeText(dashboard->header()->bell()->count()), QStringLiteral("99+"));
        click(dashboard->header()->bell());
        QPointer<QWidget> panel = dashboard->header()->notificationsPanel();
        // The pill shows the full count, 120, where the badge shows "99+".
        QCOMPARE(countOf(panel->findChild<QLabel *>(QStringLiteral("unreadPill"))->text()), 120);
        // The panel stands on the window: it goes with the dashboard.
        host.navigator->pushReplacement(new QWidget, QStringLiteral("/elsewhere"));
        QTRY_VERIFY(!panel);
    }

    void failedFeedShowsNothingAndLoadsAgainLater()
    {
        signInWith(QStringLiteral("Ada"));
        // The feed's request fails with 500; the later dashboard's load succeeds, so the fault
        // does not hold for it.
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/rpc/nud", {500, R"({"message":"down"})", 0, false, 1});
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        // Waits until no load runs or is scheduled, so the failed load has ended.
        QTRY_VERIFY(!InAppNotificationService::instance().cache.loadInFlight && !InAppNotificationService::instance().cache.loadScheduled);
        QVERIFY(!InAppNotificationService::instance().cache.loaded);
        QCOMPARE(dashboard->header()->unreadCount(), 0);
        click(dashboard->header()->bell());
        // With nothing loaded, the panel shows its empty notice.
        QVERIFY(dashboard->header()->notificationsPanel()->findChild<QWidget *>(QStringLiteral("noNotifications")));
        Host again;
        openDashboard(again);
        QTRY_VERIFY(InAppNotificationService::instance().cache.loaded);
    }

    // A header that scheduled the feed's load but went before its first
    // frame (a start with the window hidden whose session ended) leaves no
    // load scheduled: the next header loads.
    void aHeaderThatNeverShowedLeavesNoLoadScheduled()
    {
        const QString email = signInWith(QStringLiteral("Ada"));
        post(email, "waiting");
        auto &cache = InAppNotificationService::instance().cache;
        {
            DashboardHeader unseen;
            // A header schedules the feed's load as it is built, and removes that schedule when it
            // is destroyed.
            QVERIFY(cache.loadScheduled);
        }
        QVERIFY(!cache.loadScheduled);
        {
            // Shown, but gone before its first frame's load started.
            DashboardHeader brief;
            brief.show();
            QVERIFY(cache.loadScheduled);
        }
        QVERIFY(!cache.loadScheduled);
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        // The next header, which is shown, loads the notice posted above.
        QTRY_COMPARE(dashboard->header()->unreadCount(), 1);
        QVERIFY(cache.loaded);
    }

    // Notices posted while the program runs show when the bell's panel is
    // opened: the feed is read again, the cache and the open panel follow;
    // a read mark made meanwhile stays.
    void openingThePanelReadsTheFeedAgain()
    {
        const QString email = signInWith(QStringLiteral("Ada"));
        post(email, "first");
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        DashboardHeader *header = dashboard->header();
        QTRY_COMPARE(header->unreadCount(), 1);

        post(email, "posted later");
        click(header->bell());
        QWidget *panel = header->notificationsPanel();
        QVERIFY(panel);
        const auto titles = [&] {
            QStringList out;
            for (auto *label : header->notificationsPanel()->findChildren<QLabel *>(QStringLiteral("notificationTitle")))
                out << label->text();
            return out;
        };
        QTRY_COMPARE(titles(), (QStringList{"posted later", "first"}));
        // The card grows to the entries drawn while it is open.
        QWidget *card = panel->findChild<QWidget *>(QStringLiteral("notificationsCard"));
        const auto lastEntryShown = [&] {
            auto *last = panel->findChild<QWidget *>(QStringLiteral("notification_1"));
            return last && last->isVisible() && last->mapTo(card, QPoint(0, last->height())).y() <= card->height();
        };
        QTRY_VERIFY(lastEntryShown());
        // ... and no further: no blank stretch under the last entry.
        auto *last = panel->findChild<QWidget *>(QStringLiteral("notification_1"));
        // At most 2 pixels of the card lie below the last entry.
        QVERIFY(card->height() - last->mapTo(card, QPoint(0, last->height())).y() <= 2);
        // The list lies on the card: its corners keep the card's colour.
        const QImage drawn = card->grab().toImage();
        const QColor list = drawn.pixelColor(card->width() / 2, card->height() - 3);
        const QColor head = drawn.pixelColor(card->width() / 2, 3);
        // The list's bottom and the card's top share one colour, so the list is drawn on the card.
        QCOMPARE(list.rgb(), head.rgb());
        QCOMPARE(header->unreadCount(), 2);
        QCOMPARE(InAppNotificationService::instance().cache.cachedUnreadCount, 2);
        QCOMPARE(InAppNotificationService::instance().cache.cachedList->size(), 2);

        // A read of the feed that the server answers before it stores a read
        // mark made meanwhile keeps the mark.
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/rpc/mark_notification_read", {0, {}, 500, false, 1});
        header->closeNotificationsPanel();
        click(header->bell());
        // Opening the panel starts a new read of the feed.
        QVERIFY(InAppNotificationService::instance().cache.loadInFlight);
        // Index 0 is the newest notice, "posted later"; it is tapped while the read runs.
        click(header->notificationsPanel()->findChild<QPushButton *>(QStringLiteral("notification_0")));
        QCOMPARE(header->unreadCount(), 1);
        QTRY_VERIFY(!InAppNotificationService::instance().cache.loadInFlight);
        // After the read ends the count is still 1, so its answer did not undo the read mark.
        QCOMPARE(header->unreadCount(), 1);
        QVERIFY(header->notificationList().at(0).is_read);
        QTRY_VERIFY(header->notificationsPanel()->findChild<QPushButton *>(QStringLiteral("notification_0"))->property("isRead").toBool());
    }

    // One read of the feed at a time: emptying the account's caches (as a
    // sign-out does) while a read runs keeps its mark, so the panel opened
    // again meanwhile starts no second read beside it; once the read has
    // ended, the next opening reads again.
    void oneReadOfTheFeedAtATime()
    {
        const QString email = signInWith(QStringLiteral("Ada"));
        post(email, "first");
        Host host;
        DashboardScreen *dashboard = openDashboard(host);
        DashboardHeader *header = dashboard->header();
        QTRY_COMPARE(header->unreadCount(), 1);
        auto &feed = InAppNotificationService::instance();
        QTRY_VERIFY(!feed.cache.loadInFlight);
        int most = 0;
        int started = 0;
        // Records the most reads running at once, and how often a read started; the lambda
        // captures locals, and the scope guard disconnects it.
        const QMetaObject::Connection counting = connect(&feed, &InAppNotificationService::feedRequestsRunningChanged, this, [&](int running) {
            most = std::max(most, running);
            if (running > 0)
                ++started;
        });
        const auto stopCounting = qScopeGuard([&] { disconnect(counting); });
        // The first read is held at the server, so it still runs below.
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/rpc/nud", {.delayMillis = 1500, .times = 1});

        click(header->bell());
        QCOMPARE(feed.feedRequestsRunning(), 1);
        SupabaseService::clearAccountCaches();
        header->closeNotificationsPanel();
        click(header->bell());
        // Reopening the panel starts no second read while the first still runs.
        QCOMPARE(feed.feedRequestsRunning(), 1);
        QVERIFY(feed.cache.loadInFlight);
        QTRY_VERIFY_WITH_TIMEOUT(!feed.cache.loadInFlight, 30000);
        QCOMPARE(feed.feedRequestsRunning(), 0);
        QCOMPARE(most, 1);
        QCOMPARE(started, 1);

        header->closeNotificationsPanel();
        click(header->bell());
        // Once the first read has ended, the next opening reads again, so reads have started twice
        // in all.
        QCOMPARE(feed.feedRequestsRunning(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!feed.cache.loadInFlight, 30000);
        QCOMPARE(most, 1);
        QCOMPARE(started, 2);
        QCOMPARE(header->unreadCount(), 1);
    }

    void parsingTheSummary()
    {
        // A missing value gives an unread count of 0.
        QCOMPARE(InAppNotificationService::parseSummary(QJsonValue()).unreadCount, 0);
        const auto s = InAppNotificationService::parseSummary(QJsonObject{
            {"notifications", QJsonArray{QJsonObject{{"id", "a"}, {"is_read", true}}}}, {"unread_count", 3}});
        QCOMPARE(s.unreadCount, 3);   // as the backend answers, not recounted
        QCOMPARE(s.notifications.size(), 1);
        for (const QJsonValue &bad : {QJsonValue(QJsonArray{}), QJsonValue(QJsonObject{{"unread_count", 1.5}}),
                                      QJsonValue(QJsonObject{{"notifications", QJsonArray{1}}}), QJsonValue(QStringLiteral("x"))}) {
            bool threw = false;
            try {
                InAppNotificationService::parseSummary(bad);
            } catch (const Error &) {
                threw = true;
            }
            QVERIFY(threw);
        }
    }
};

// QTEST_MAIN builds the application and runs every private slot; the .moc include is needed
// because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(TestDashboardScreen)
#include "tst_dashboard_screen.moc"
