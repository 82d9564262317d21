// The settings page's desktop cards over the real services: launch at login
// through a login-item handler of the test (answers as a host would give
// them, or none), the global shortcuts over a hot-key facility in memory
// (accepting, refusing, or absent as on a desktop without X), the tips
// dialog, and the page's width rule for both cards.

#include "screen_test_support.h"

#include "app/services/global_shortcut_service.h"
#include "app/services/startup_service.h"
#include "app/ui/screens/settings/desktop_section.h"
#include "app/ui/screens/settings/settings_screen.h"
#include "app/ui/widgets/shortcut_config_widget.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/engine/engine.h"
#include "platform/prefs/preferences.h"

#include "velmora_test/fake_hot_keys.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;
using velmora::engine::Engine;
using velmora::engine::MethodCall;
using velmora::engine::MethodResult;
using velmora::test_support::FakeHotKeys;

namespace {

const QString kLoginItem = QStringLiteral("com.velmora.login_item");

bool startupPreference() { return Preferences::instance().getBool(QString::fromLatin1(Preferences::kStartupEnabled), false); }

} // namespace

class TestSettingsDesktop : public QObject {
    Q_OBJECT

    Backend m_backend;
    FakeHotKeys m_keys;
    // The host side of the login-item channel: an answer per method, and
    // the calls it was asked, in order.
    QVariantMap m_answers;
    QStringList m_calls;

    void answerLoginItem()
    {
        Engine::instance().setMethodCallHandler(kLoginItem, [this](const MethodCall &call) {
            m_calls << call.method;
            if (!m_answers.contains(call.method))
                return MethodResult::notImplemented();
            return MethodResult::success(m_answers.value(call.method));
        });
    }

    struct Page {
        Host host;
        DesktopSection *section = nullptr;
    };

    void open(Page &p)
    {
        p.section = new DesktopSection;
        p.host.navigator->push(p.section, QStringLiteral("/settings-cards"));
        awaitTask(p.section->initializeShortcutService());
        QVERIFY(p.section->isInitialized());
    }

    GlobalShortcutService &shortcuts() { return GlobalShortcutService::instance(); }

private slots:
    void initTestCase() { m_backend.start(); }

    void init()
    {
        shortcuts().resetForTesting();
        m_keys = FakeHotKeys();
        shortcuts().setFacility(&m_keys);
        velmora::test_support::clearHotKeyPreferences();
        Preferences::instance().remove(QString::fromLatin1(Preferences::kStartupEnabled));
        m_answers.clear();
        m_calls.clear();
        answerLoginItem();
    }

    void cleanup()
    {
        awaitTask(shortcuts().setEnabled(false));
        Engine::instance().setMethodCallHandler(kLoginItem, {});
    }

    void theCardsShowWhatTheServicesSay()
    {
        // The host has an autostart entry the preference does not know of;
        // hot keys were left on with the send action switched on.
        m_answers = {{QStringLiteral("isEnabled"), true}};
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kGlobalShortcutEnabled), true);
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendEnabled), true);
        Page p;
        open(p);
        QVERIFY(p.section->startupSwitch()->isChecked());
        QVERIFY(p.section->startupSwitch()->isEnabled());
        QVERIFY(p.section->notSupportedBadge()->isHidden());
        QVERIFY(startupPreference()); // the host's view won and was stored
        QVERIFY(p.section->shortcutsSwitch()->isChecked());
        QVERIFY(p.section->hotKeysUnavailableLine()->isHidden());
        QVERIFY(p.section->openAppPanel()->isVisible());
        QVERIFY(p.section->openSendPanel()->isVisible());
        QVERIFY(p.section->openSendPanel()->shortcutField()->isVisible());
        QVERIFY(!p.section->openAppPanel()->shortcutField()->isVisible());
        QCOMPARE(m_keys.keys(), QList<int>{int(Qt::Key_S)});
        QVERIFY(p.section->findChild<QLabel *>(QStringLiteral("startupInfo"))->toolTip()
                == QStringLiteral("Launches minimized to tray so shortcuts work immediately after login."));
    }

    void theStartupSwitchEndsOnTheHostsAnswer()
    {
        Page p;
        open(p);
        QVERIFY(!p.section->startupSwitch()->isChecked());

        // The host says it wrote the entry, but reads back none (it removed
        // it again because it could not set its permissions).
        m_answers = {{QStringLiteral("enable"), true}, {QStringLiteral("isEnabled"), false}};
        m_calls.clear();
        click(p.section->startupSwitch());
        QTRY_COMPARE(m_calls, (QStringList{"enable", "isEnabled"}));
        QTRY_VERIFY(!p.section->startupSwitch()->isChecked());
        QVERIFY(!startupPreference());

        m_answers = {{QStringLiteral("enable"), true}, {QStringLiteral("isEnabled"), true}};
        click(p.section->startupSwitch());
        QTRY_VERIFY(p.section->startupEnabled());
        QVERIFY(p.section->startupSwitch()->isChecked());
        QVERIFY(startupPreference());

        m_answers = {{QStringLiteral("disable"), true}, {QStringLiteral("isEnabled"), false}};
        click(p.section->startupSwitch());
        QTRY_VERIFY(!p.section->startupEnabled());
        QVERIFY(!startupPreference());
    }

    void withoutAHostTheRequestStands()
    {
        Engine::instance().setMethodCallHandler(kLoginItem, {});
        Page p;
        open(p);
        QVERIFY(!p.section->startupSwitch()->isChecked());
        // The change cannot reach a host; the preference keeps the request and
        // the switch is not turned back (the next visit reads the preference).
        click(p.section->startupSwitch());
        QTRY_VERIFY(startupPreference());
        QVERIFY(p.section->startupSwitch()->isChecked());
        Page again;
        open(again);
        QVERIFY(again.section->startupSwitch()->isChecked());
    }

    void theShortcutsSwitchFollowsTheService()
    {
        Page p;
        open(p);
        QVERIFY(!p.section->shortcutsSwitch()->isChecked());
        QVERIFY(p.section->openAppPanel()->isHidden() || !p.section->openAppPanel()->isVisible());

        // On: the panels come; the action switches are off, so nothing is grabbed yet.
        click(p.section->shortcutsSwitch());
        QTRY_VERIFY(shortcuts().hotKeysEnabled);
        QVERIFY(p.section->shortcutsSwitch()->isChecked());
        QVERIFY(p.section->openAppPanel()->isVisible());
        click(p.section->openAppPanel()->actionSwitch());
        QTRY_COMPARE(m_keys.keys(), QList<int>{int(Qt::Key_T)});

        // Off: every grab goes and the panels with them.
        click(p.section->shortcutsSwitch());
        QTRY_VERIFY(!shortcuts().hotKeysEnabled);
        QVERIFY(m_keys.registered.isEmpty());
        QVERIFY(!p.section->openAppPanel()->isVisible());
        QVERIFY(!p.section->shortcutsSwitch()->isChecked());

        // A key another program holds: the switch goes back off.
        m_keys.refused = {int(Qt::Key_T)};
        click(p.section->shortcutsSwitch());
        QTRY_VERIFY(!p.section->shortcutsSwitch()->isChecked());
        QVERIFY(!p.section->shortcutsEnabled());
        QVERIFY(!shortcuts().hotKeysEnabled);
        QVERIFY(m_keys.registered.isEmpty());
        QVERIFY(p.host.shown().isEmpty()); // the desktop has hot keys: no "unavailable" text
    }

    void withoutHotKeysTheCardSaysSo()
    {
        m_keys.reachable = false;
        Page p;
        open(p);
        QVERIFY(p.section->hotKeysUnavailableLine()->isVisible());
        QCOMPARE(p.section->hotKeysUnavailableLine()->text(), t("settings.hotkeys_unavailable"));
        click(p.section->shortcutsSwitch());
        QTRY_COMPARE(p.host.shown(), QStringList{t("settings.hotkeys_unavailable")});
        QVERIFY(!p.section->shortcutsSwitch()->isChecked());
        QVERIFY(!shortcuts().hotKeysEnabled);
    }

    void theTipsDialog()
    {
        Page p;
        open(p);
        click(p.section->tipsButton());
        QWidget *content = nullptr;
        QTRY_VERIFY((content = p.host.findChild<QWidget *>(QStringLiteral("shortcutTips"))) != nullptr);
        QVERIFY(content->isVisible());
        QStringList texts;
        for (QLabel *label : content->findChildren<QLabel *>(QStringLiteral("tipText")))
            texts << label->text();
        QCOMPARE(texts, (QStringList{"Use Ctrl, Alt, Shift (or Cmd on macOS) with a main key.",
                                     "Avoid single keys; they can conflict with other apps.",
                                     "System reserves shortcuts like Ctrl+C / Ctrl+V.",
                                     "App must be running in background to catch shortcuts.",
                                     "Shortcuts work globally across apps when enabled.",
                                     "Desktop only: Windows, macOS, Linux."}));
        auto *dialog = dialogs::ModalDialog::of(content);
        QVERIFY(dialog && !dialog->isClosed());
        click(content->findChild<QPushButton *>(QStringLiteral("tipsClose")));
        QTRY_VERIFY(dialog->isClosed());

        // Its one button is its default: Return, and Enter of the keypad,
        // typed where the focus is once it opened, close it too.
        p.host.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&p.host));
        for (const auto &[key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier}, std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            click(p.section->tipsButton());
            QTRY_VERIFY((dialog = dialogs::ModalDialog::of(p.host.findChild<QWidget *>(QStringLiteral("shortcutTips")))) != nullptr
                        && !dialog->isClosed());
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus && (focus == dialog || dialog->isAncestorOf(focus)));
            QTest::keyClick(focus, key, modifiers);
            QVERIFY(dialog->isClosed());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    void bothCardsStandOnlyOutsideTheMobileLayout()
    {
        m_backend.signInFresh("cards");
        for (const auto &[width, shown] : {std::pair{768, false}, std::pair{769, true}}) {
            Host host;
            host.resize(width, 800);
            auto *screen = new SettingsScreen;
            host.navigator->push(screen, QStringLiteral("/dashboard"));
            DesktopSection *section = screen->state()->desktop();
            QVERIFY(section);
            QTRY_COMPARE(section->isVisible(), shown);
            QTRY_VERIFY(section->isInitialized());
        }
        m_backend.signOut();
    }
};

QTEST_MAIN(TestSettingsDesktop)
#include "tst_settings_desktop.moc"
