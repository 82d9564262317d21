// The shortcut panel on the real hot-key service with a hot-key facility in
// memory: key capture, the switch, the suggestions and the errors.
#include "app/services/global_shortcut_service.h"
#include "app/ui/widgets/shortcut_config_widget.h"
#include "platform/l10n/localization.h"
#include "platform/prefs/preferences.h"
#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "velmora_test/fake_hot_keys.h"

using velmora::Preferences;
using velmora::app::GlobalShortcutService;
using velmora::app::ShortcutConfigWidget;
using velmora::test_support::awaitTask;
using velmora::test_support::FakeHotKeys;

class TestShortcutConfigWidget : public QObject {
    Q_OBJECT

private:
    // In-memory hot-key facility handed to the service by address in init; tests steer it through
    // refused and reachable, and read the grabbed main keys back through keys().
    FakeHotKeys m_keys;
    // Counts calls of the change callback each panel is built with; a successful apply must raise
    // it to exactly one, and a rejected capture must leave it at zero.
    int m_changes = 0;
    GlobalShortcutService &service() { return GlobalShortcutService::instance(); }

    // Builds a panel for one action and shows it, because the tests check isVisible on its parts,
    // which stays false for any widget whose window was never shown; the unique_ptr frees the
    // panel when the test ends.
    std::unique_ptr<ShortcutConfigWidget> panel(const QString &action)
    {
        auto widget = std::make_unique<ShortcutConfigWidget>(action, QStringLiteral("Open"), QStringLiteral("Brings it up"),
                                                             [this] { ++m_changes; });
        widget->show();
        return widget;
    }

private slots:
    void initTestCase()
    {
        // The English catalogue is loaded once, so the error texts compared below resolve; the
        // check makes a catalogue that failed to load show up here instead of in every later text
        // comparison.
        velmora::l10n::Localization::instance().initialize(QLocale(QStringLiteral("en")));
        QCOMPARE(velmora::l10n::t("settings.invalid_shortcut"),
                 QStringLiteral("This shortcut cannot be used. Try another combination."));
    }

    void init()
    {
        // Resetting comes before setFacility, so the fresh service uses this test's new fake.
        // Preferences are cleared, so the defaults return. Initialization is awaited, so panels
        // are built on a service that has finished reading its state.
        service().resetForTesting();
        m_keys = FakeHotKeys();
        service().setFacility(&m_keys);
        m_changes = 0;
        velmora::test_support::clearHotKeyPreferences();
        awaitTask(service().initialize());
    }

    void keyCapture_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // The stored column holds the string the service must hold after capture, and empty means
        // the previous shortcut is kept. The refused column says whether lastError must carry the
        // invalid-shortcut message.
        QTest::addColumn<QString>("stored"); // empty: nothing applied
        QTest::addColumn<bool>("refused");
        QTest::newRow("ctrl+shift+t") << int(Qt::Key_T) << int(Qt::ControlModifier | Qt::ShiftModifier) << "ctrl+shift+t" << false;
        // Meta is stored as cmd and written after ctrl: Meta plus Control with A gives ctrl+cmd+a.
        QTest::newRow("modifier order") << int(Qt::Key_A) << int(Qt::MetaModifier | Qt::ControlModifier) << "ctrl+cmd+a" << false;
        QTest::newRow("function key") << int(Qt::Key_F7) << int(Qt::AltModifier) << "alt+f7" << false;
        // A plain key, a modifier on its own, and ctrl+space are all ignored without an error,
        // while ctrl+5 is rejected with the message.
        QTest::newRow("t alone") << int(Qt::Key_T) << 0 << "" << false;
        QTest::newRow("shift alone") << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << "" << false;
        QTest::newRow("ctrl+space") << int(Qt::Key_Space) << int(Qt::ControlModifier) << "" << false;
        QTest::newRow("ctrl+5 refused") << int(Qt::Key_5) << int(Qt::ControlModifier) << "" << true;
    }

    void keyCapture()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, stored);
        QFETCH(bool, refused);
        // Both the global switch and the action switch must be on, or the shortcut field stays
        // hidden, as the next check and the switch test show.
        QVERIFY(awaitTask(service().setEnabled(true)));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        auto widget = panel(QStringLiteral("open_app"));
        QVERIFY(widget->shortcutField()->isVisible());

        // Not editing: keys change nothing.
        QTest::keyClick(widget->shortcutField(), Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier);
        // Outside capture, a key press on the field leaves the default ctrl+shift+t in place.
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+shift+t"));

        QTest::mouseClick(widget->editButton(), Qt::LeftButton);
        QVERIFY(widget->isEditing());
        QTest::keyClick(widget->shortcutField(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Applying a captured key can finish later, so the test waits for saving to end before
        // reading the service.
        QTRY_VERIFY(!widget->isSaving());
        // On success, capture ends, the field shows the display form of the stored string, and the
        // callback fires once.
        if (!stored.isEmpty()) {
            QCOMPARE(service().openAppShortcut, stored);
            QVERIFY(!widget->isEditing());
            QCOMPARE(widget->shortcutField()->text(), GlobalShortcutService::formatShortcutForDisplay(stored));
            QVERIFY(widget->activeLine()->text().contains(GlobalShortcutService::formatShortcutForDisplay(stored)));
            QCOMPARE(m_changes, 1);
        } else {
            QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+shift+t"));
            QVERIFY(widget->isEditing()); // capture stays on
            // The field still shows the default in display form: ctrl+shift+t is shown as CTRL +
            // SHIFT + T.
            QCOMPARE(widget->shortcutField()->text(), QStringLiteral("CTRL + SHIFT + T"));
            QCOMPARE(m_changes, 0);
            QCOMPARE(widget->lastError(),
                     refused ? velmora::l10n::t("settings.invalid_shortcut") : QString());
        }
    }

    void closeButtonEndsCaptureWithoutChanges()
    {
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        auto widget = panel(QStringLiteral("open_send"));
        QTest::mouseClick(widget->editButton(), Qt::LeftButton);
        QVERIFY(widget->isEditing());
        // The edit button toggles capture, and a second click ends it with the open_send default
        // ctrl+shift+s untouched.
        QTest::mouseClick(widget->editButton(), Qt::LeftButton);
        QVERIFY(!widget->isEditing());
        QCOMPARE(widget->shortcutField()->text(), QStringLiteral("CTRL + SHIFT + S"));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
    }

    void switchNeedsTheGlobalSwitchAndFollowsTheService()
    {
        auto widget = panel(QStringLiteral("open_send"));
        QVERIFY(!widget->shortcutField()->isVisible()); // action off: only the title row
        // With the global switch off, the click is turned back at once with an error, and the
        // service is left unchanged.
        widget->actionSwitch()->click();
        QCOMPARE(widget->lastError(), velmora::l10n::t("settings.error_enable_shortcuts"));
        QVERIFY(!service().openSendEnabled);
        QVERIFY(!widget->actionSwitch()->isChecked());

        QVERIFY(awaitTask(service().setEnabled(true)));
        // The service was switched on directly, so the panel is refreshed to read the new global
        // state before the next click.
        widget->refresh();
        // open_send defaults to ctrl+shift+s, so refusing S makes its grab fail. The panel reports
        // the failure with the enable argument, unchecks the switch and keeps the field hidden.
        m_keys.refused = {Qt::Key_S};
        widget->actionSwitch()->click();
        QTRY_VERIFY(!widget->isSaving());
        QCOMPARE(widget->lastError(), velmora::l10n::t("settings.failed_toggle_shortcut", {QStringLiteral("enable")}));
        QVERIFY(!widget->actionSwitch()->isChecked());
        QVERIFY(!widget->shortcutField()->isVisible());

        m_keys.refused.clear();
        widget->actionSwitch()->click();
        QTRY_VERIFY(!widget->isSaving());
        QVERIFY(service().openSendEnabled);
        QVERIFY(widget->actionSwitch()->isChecked());
        QVERIFY(widget->shortcutField()->isVisible());
        // keys() lists main keys only: the ctrl+shift+s grab appears as S alone.
        QCOMPARE(m_keys.keys(), QList<int>{Qt::Key_S});
        QCOMPARE(m_changes, 1);
    }

    void aSuggestionAppliesWithoutKeyCapture()
    {
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        auto widget = panel(QStringLiteral("open_app"));
        QTest::mouseClick(widget->suggestionsButton(), Qt::LeftButton);
        QDialog *dialog = widget->suggestionsDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->maximumWidth() <= 560 && dialog->maximumHeight() <= 520);
        QStringList shown;
        QPushButton *altSpace = nullptr;
        // Only suggestion buttons carry the shortcutText property; other buttons are skipped, and
        // the collected list must match getSuggestedShortcuts in the same order.
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            const QString shortcut = button->property("shortcutText").toString();
            if (shortcut.isEmpty())
                continue;
            shown << shortcut;
            if (shortcut == QLatin1String("alt+space"))
                altSpace = button;
        }
        QCOMPARE(shown, GlobalShortcutService::getSuggestedShortcuts());
        QVERIFY(altSpace);
        // Clicking a suggestion closes the dialog and applies it without key capture, so the field
        // then shows ALT + SPACE and the callback has fired once.
        altSpace->click();
        QTRY_VERIFY(!widget->suggestionsDialog());
        QTRY_COMPARE(service().openAppShortcut, QStringLiteral("alt+space"));
        QCOMPARE(widget->shortcutField()->text(), QStringLiteral("ALT + SPACE"));
        QCOMPARE(m_changes, 1);
    }

    // The panel's controls: the kit's switch; the edit control shows the
    // pencil, and the cross while keys are captured, as icons (no text
    // glyphs); capture outlines the field in the theme's primary colour.
    void editControlShowsItsStateAndTheFieldTheCapture()
    {
        QVERIFY(awaitTask(service().setEnabled(true)));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        auto widget = panel(QStringLiteral("open_app"));
        QVERIFY(qobject_cast<velmora::ui::Switch *>(widget->actionSwitch()));
        QToolButton *edit = widget->editButton();
        QVERIFY(edit->text().isEmpty() && !edit->icon().isNull());
        QCOMPARE(edit->toolTip(), velmora::l10n::t("settings.edit"));
        // The pencil icon is rendered to an image, so it can be compared after capture starts and
        // after it ends.
        const QImage pencil = edit->icon().pixmap(20, 20).toImage();
        QVERIFY(widget->shortcutField()->styleSheet().isEmpty());

        QTest::mouseClick(edit, Qt::LeftButton);
        QVERIFY(widget->isEditing());
        QVERIFY(edit->text().isEmpty());
        QCOMPARE(edit->toolTip(), velmora::l10n::t("settings.close"));
        QVERIFY(edit->icon().pixmap(20, 20).toImage() != pencil);
        const QString primary = velmora::ui::themeColor(velmora::ui::ColorRole::Primary).name();
        // On failure, VERIFY2 prints the field's style sheet to show which colour was used
        // instead.
        QVERIFY2(widget->shortcutField()->styleSheet().contains(primary), qPrintable(widget->shortcutField()->styleSheet()));

        QTest::mouseClick(edit, Qt::LeftButton);
        QVERIFY(!widget->isEditing());
        QCOMPARE(edit->icon().pixmap(20, 20).toImage(), pencil);
        QVERIFY(widget->shortcutField()->styleSheet().isEmpty());
    }

    void saysWhenTheDesktopHasNoHotKeys()
    {
        // Reachability is switched off before the panel is built. The second panel, built after it
        // returns, hides the unavailable line.
        m_keys.reachable = false;
        auto widget = panel(QStringLiteral("open_app"));
        QVERIFY(widget->unavailableLine()->isVisible());
        QCOMPARE(widget->unavailableLine()->text(), velmora::l10n::t("settings.hotkeys_unavailable"));
        m_keys.reachable = true;
        auto other = panel(QStringLiteral("open_app"));
        QVERIFY(!other->unavailableLine()->isVisible());
    }
};

// QTEST_MAIN creates the application object that the widgets need and runs the slots, calling init
// before each test.
QTEST_MAIN(TestShortcutConfigWidget)
#include "tst_shortcut_config_widget.moc"
