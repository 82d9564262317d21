#pragma once

#include "platform/hotkeys/hot_key_facility.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <functional>

namespace velmora::hotkeys {

// System-wide hot keys on an X display: each hot key is a passive key grab on
// the root window, repeated with CapsLock and NumLock so that either lock does
// not hide the press. Presses come in through a native event filter of the
// application. A combination grabbed by another client makes the X server
// refuse the grab (BadAccess): the registration then fails and leaves nothing
// behind.
class X11HotKeys : public HotKeyFacility, public QAbstractNativeEventFilter {
public:
    X11HotKeys() = default;
    ~X11HotKeys() override;

    bool available() const override;
    bool registerHotKey(const HotKey &hotKey, std::function<void()> onPress) override;
    void unregisterAll() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    // How many grabs this program holds (each hot key holds four).
    int grabCount() const;

private:
    struct Grab {
        QString identifier;
        quint8 keycode = 0;
        quint16 modifiers = 0;
        std::function<void()> onPress;
    };

    void ensureFilter();

    QList<Grab> m_grabs;
    bool m_filterInstalled = false;
};

} // namespace velmora::hotkeys
