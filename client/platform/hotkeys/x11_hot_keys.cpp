/*
 * Registers system-wide hot keys on an X display by placing passive key grabs on the root window,
 * and turns matching key presses into deferred callbacks. registerHotKey converts a Qt key and its
 * modifiers into an X keycode and modifier mask. It grabs that combination once per lock state and
 * undoes its own grabs if the server refuses any. It then installs the application-wide native
 * event filter once. nativeEventFilter matches each key press against the stored grabs and queues
 * the matching callback on the event loop.
 */
#include "platform/hotkeys/x11_hot_keys.h"

#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace velmora::hotkeys {

namespace {

// Returns null unless the application is a QGuiApplication on the X11 platform with both an Xlib
// display and an xcb connection; available, registerHotKey and unregisterAll do nothing with X
// when it is null.
QNativeInterface::QX11Application *x11()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    auto *native = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!native || !native->display() || !native->connection())
        return nullptr;
    return native;
}

// Letters map to lowercase keysyms by offset: Qt::Key_C is Key_A + 2, giving XK_a + 2, which is
// XK_c. Digits and F1 to F12 work the same way. Anything outside the table gives NoSymbol, which
// makes registration fail.
KeySym keysymFor(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return XK_0 + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return XK_F1 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Space: return XK_space;
    case Qt::Key_Return: return XK_Return;
    case Qt::Key_Tab: return XK_Tab;
    case Qt::Key_Escape: return XK_Escape;
    case Qt::Key_Backspace: return XK_BackSpace;
    case Qt::Key_Delete: return XK_Delete;
    case Qt::Key_Home: return XK_Home;
    case Qt::Key_End: return XK_End;
    case Qt::Key_PageUp: return XK_Prior;
    case Qt::Key_PageDown: return XK_Next;
    case Qt::Key_Up: return XK_Up;
    case Qt::Key_Down: return XK_Down;
    case Qt::Key_Left: return XK_Left;
    case Qt::Key_Right: return XK_Right;
    default: return NoSymbol;
    }
}

// Alt becomes Mod1 and Command becomes Mod4; an empty list gives 0, which registerHotKey rejects
// before it gets here.
quint16 maskFor(const QList<Modifier> &modifiers)
{
    quint16 mask = 0;
    for (Modifier m : modifiers) {
        switch (m) {
        case Modifier::Control: mask |= ControlMask; break;
        case Modifier::Alt: mask |= Mod1Mask; break;
        case Modifier::Shift: mask |= ShiftMask; break;
        case Modifier::Command: mask |= Mod4Mask; break;
        }
    }
    return mask;
}

// The modifier bit the server gives NumLock (Mod2 on nearly every keyboard).
quint16 numLockMask(Display *display)
{
    quint16 mask = Mod2Mask;
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return mask;
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    // Scans the eight modifier rows, each max_keypermod keycodes long, and takes the bit of the
    // row that holds NumLock: row 4 gives 1 << 4, which is Mod2Mask. Without a NumLock keycode the
    // loop never runs and the default stays.
    for (int modifier = 0; numLock && modifier < 8; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == numLock)
                mask = quint16(1u << modifier);
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// X matches the modifier state exactly, so each combination is grabbed with no lock, CapsLock,
// NumLock and both; otherwise a press with a lock on would miss the grab.
QList<quint16> lockVariants(quint16 numLock)
{
    return {0, quint16(LockMask), numLock, quint16(LockMask | numLock)};
}

xcb_window_t rootOf(Display *display)
{
    return xcb_window_t(DefaultRootWindow(display));
}

} // namespace

X11HotKeys::~X11HotKeys()
{
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool X11HotKeys::available() const
{
    return x11() != nullptr;
}

// Counts server grabs rather than hot keys, one per lock variant.
int X11HotKeys::grabCount() const
{
    return int(m_grabs.size()) * 4;
}

void X11HotKeys::ensureFilter()
{
    if (m_filterInstalled || !QCoreApplication::instance())
        return;
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_filterInstalled = true;
}

bool X11HotKeys::registerHotKey(const HotKey &hotKey, std::function<void()> onPress)
{
    auto *native = x11();
    if (!native || hotKey.modifiers.isEmpty())
        return false;
    Display *display = native->display();
    xcb_connection_t *connection = native->connection();
    const KeySym sym = keysymFor(hotKey.key);
    if (sym == NoSymbol)
        return false;
    const KeyCode keycode = XKeysymToKeycode(display, sym);
    if (!keycode)
        return false;
    const quint16 modifiers = maskFor(hotKey.modifiers);
    const xcb_window_t root = rootOf(display);

    // Every grab is checked at once: a refusal (BadAccess, another client
    // holds the combination) undoes the grabs made for this key.
    QList<quint16> made;
    bool refused = false;
    for (quint16 locks : lockVariants(numLockMask(display))) {
        xcb_void_cookie_t cookie = xcb_grab_key_checked(connection, 1, root, modifiers | locks, keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Blocks until the server answers this one grab; the returned error is malloc'ed and
        // released with free.
        if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
            std::free(error);
            refused = true;
            break;
        }
        made.append(modifiers | locks);
    }
    if (refused) {
        for (quint16 mask : made)
            xcb_ungrab_key(connection, keycode, root, mask);
        xcb_flush(connection);
        return false;
    }
    // The filter goes in only after all four grabs succeeded; the Grab keeps the modifiers without
    // lock bits, which is what the filter compares.
    ensureFilter();
    m_grabs.append(Grab{hotKey.identifier, quint8(keycode), modifiers, std::move(onPress)});
    return true;
}

void X11HotKeys::unregisterAll()
{
    auto *native = x11();
    if (native) {
        xcb_connection_t *connection = native->connection();
        const xcb_window_t root = rootOf(native->display());
        // Recomputes the NumLock bit and releases all four variants of every grab; the list is
        // cleared even without an X connection.
        const QList<quint16> locks = lockVariants(numLockMask(native->display()));
        for (const Grab &grab : std::as_const(m_grabs)) {
            for (quint16 lock : locks)
                xcb_ungrab_key(connection, grab.keycode, root, grab.modifiers | lock);
        }
        xcb_flush(connection);
    }
    m_grabs.clear();
}

bool X11HotKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    // The top bit of response_type marks events sent by a client through SendEvent; masking it
    // lets those presses match as well.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
        return false;
    auto *press = static_cast<xcb_key_press_event_t *>(message);
    // Lock bits are dropped so any lock state matches: Ctrl+Alt+C with CapsLock on still equals
    // ControlMask | Mod1Mask.
    const quint16 relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    const quint16 state = press->state & relevant;
    for (const Grab &grab : std::as_const(m_grabs)) {
        if (grab.keycode == press->detail && grab.modifiers == state) {
            // The handler runs from the event loop, not inside the filter.
            auto handler = grab.onPress;
            // The copied handler runs from the event loop even if unregisterAll clears the list
            // first; returning true stops Qt from handling the press further.
            QTimer::singleShot(0, QCoreApplication::instance(), [handler] {
                if (handler)
                    handler();
            });
            return true;
        }
    }
    return false;
}

} // namespace velmora::hotkeys
