// The hot-key service with the X11 facility under its own Xvfb display:
// presses are sent by xdotool, a competing grab comes from a second X
// connection opened by the test.
#include "app/services/global_shortcut_service.h"
#include "app/ui/widgets/shortcut_config_widget.h"
#include "platform/l10n/localization.h"
#include "platform/core/clock.h"
#include "platform/hotkeys/hot_key_facility.h"
#include "platform/hotkeys/x11_hot_keys.h"
#include "platform/prefs/preferences.h"

#include <QApplication>
#include <QLineEdit>
#include <QToolButton>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "velmora_test/fake_hot_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

using velmora::Preferences;
using velmora::app::GlobalShortcutService;
using velmora::test_support::awaitTask;

namespace {

bool g_xError = false;
int recordError(Display *, XErrorEvent *)
{
    g_xError = true;
    return 0;
}

// Another X client: grabs a combination on the root window, as a desktop or
// another program that holds a hot key would.
class OtherClient {
public:
    OtherClient() : m_display(XOpenDisplay(nullptr)) {}
    ~OtherClient()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool open() const { return m_display != nullptr; }
    // True when the server accepted the grab.
    bool grab(KeySym sym, unsigned modifiers)
    {
        g_xError = false;
        auto previous = XSetErrorHandler(recordError);
        XGrabKey(m_display, XKeysymToKeycode(m_display, sym), modifiers, DefaultRootWindow(m_display), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(m_display, False);
        XSetErrorHandler(previous);
        return !g_xError;
    }

private:
    Display *m_display;
};

bool xdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

} // namespace

class TestX11HotKeys : public QObject {
    Q_OBJECT

private:
    velmora::ManualClock m_clock;
    GlobalShortcutService &service() { return GlobalShortcutService::instance(); }
    velmora::hotkeys::X11HotKeys &facility()
    {
        return static_cast<velmora::hotkeys::X11HotKeys &>(velmora::hotkeys::systemHotKeys());
    }

private slots:
    void initTestCase()
    {
        velmora::l10n::Localization::instance().initialize(QLocale(QStringLiteral("en")));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(facility().available());
    }

    void init()
    {
        awaitTask(service().setEnabled(false));
        service().resetForTesting();
        m_clock.setDateTime(QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::LocalTime));
        service().setClock(&m_clock);
        velmora::test_support::clearHotKeyPreferences();
        awaitTask(service().initialize());
    }

    void aPressEmitsItsActionOnceWithinHalfASecond()
    {
        QVERIFY(awaitTask(service().setOpenAppShortcut(QStringLiteral("ctrl+alt+j"))));
        QVERIFY(awaitTask(service().setOpenSendShortcut(QStringLiteral("ctrl+alt+k"))));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        QVERIFY(awaitTask(service().setEnabled(true)));
        QCOMPARE(facility().grabCount(), 8); // two keys, each with the lock variants

        QSignalSpy spy(&service(), &GlobalShortcutService::actionsStream);
        // Two presses at the same moment (the clock stands still), then the
        // other action: X delivers in order, so once open_app has arrived
        // both open_send presses have been handled.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k"), QStringLiteral("ctrl+alt+k"),
                         QStringLiteral("ctrl+alt+j")}));
        QTRY_COMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("open_send"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("open_app"));

        // Later, with CapsLock on, the same key still comes through.
        m_clock.shiftEpochMs(600);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
        QTRY_COMPARE(spy.size(), 3);
        QCOMPARE(spy.at(2).at(0).toString(), QStringLiteral("open_send"));
    }

    void aCombinationHeldByAnotherClientFailsRegistration()
    {
        OtherClient other;
        QVERIFY(other.open());
        QVERIFY(other.grab(XK_m, ControlMask | Mod1Mask));

        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        QVERIFY(awaitTask(service().setEnabled(true)));
        QCOMPARE(facility().grabCount(), 4);
        // The taken combination is refused; the old shortcut stays in force.
        QVERIFY(!awaitTask(service().setOpenSendShortcut(QStringLiteral("ctrl+alt+m"))));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
        QCOMPARE(facility().grabCount(), 4);
        QVERIFY(!other.grab(XK_s, ControlMask | ShiftMask)); // still ours

        // The panel: the same combination captured from the keyboard is
        // refused with its message, and capture stays on.
        velmora::app::ShortcutConfigWidget panel(QStringLiteral("open_send"), QStringLiteral("Send"), QString());
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTest::mouseClick(panel.editButton(), Qt::LeftButton);
        QVERIFY(panel.isEditing());
        QTest::keyClick(panel.shortcutField(), Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
        QTRY_VERIFY(!panel.isSaving());
        QCOMPARE(panel.lastError(), velmora::l10n::t("settings.invalid_shortcut"));
        QVERIFY(panel.isEditing());
        QCOMPARE(panel.shortcutField()->text(), QStringLiteral("CTRL + SHIFT + S"));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
        QCOMPARE(facility().grabCount(), 4);

        // The global switch cannot be turned on with a taken key either, and
        // nothing stays grabbed.
        QVERIFY(awaitTask(service().setEnabled(false)));
        QVERIFY(awaitTask(service().setOpenAppShortcut(QStringLiteral("ctrl+alt+m"))));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        QVERIFY(!awaitTask(service().setEnabled(true)));
        QVERIFY(!service().hotKeysEnabled);
        QCOMPARE(facility().grabCount(), 0);
        QVERIFY(other.grab(XK_s, ControlMask | ShiftMask)); // released
    }

    void disablingReleasesEveryGrab()
    {
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        QVERIFY(awaitTask(service().setOpenAppShortcut(QStringLiteral("ctrl+alt+f5"))));
        QVERIFY(awaitTask(service().setOpenSendShortcut(QStringLiteral("shift+alt+home"))));
        QVERIFY(awaitTask(service().setEnabled(true)));
        QCOMPARE(facility().grabCount(), 8);
        QVERIFY(awaitTask(service().setEnabled(false)));
        QCOMPARE(facility().grabCount(), 0);

        OtherClient other;
        QVERIFY(other.open());
        for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            QVERIFY(other.grab(XK_F5, ControlMask | Mod1Mask | locks));
            QVERIFY(other.grab(XK_Home, ShiftMask | Mod1Mask | locks));
        }
    }
};

QTEST_MAIN(TestX11HotKeys)
#include "tst_x11_hot_keys.moc"
