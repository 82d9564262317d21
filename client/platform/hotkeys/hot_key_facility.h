#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace velmora::hotkeys {

enum class Modifier { Control, Alt, Shift, Command };

// A system-wide hot key: one key with one or more modifiers, under an
// identifier of its own.
struct HotKey {
    QString identifier;
    int key = 0; // a Qt::Key value
    QList<Modifier> modifiers;
};

// The desktop's facility for system-wide hot keys: a combination registered
// here is reported while any other program is in front.
class HotKeyFacility {
public:
    virtual ~HotKeyFacility() = default;
    // Whether the desktop offers system-wide hot keys at all.
    virtual bool available() const = 0;
    // Registers one hot key; onPress runs on the UI event loop for every
    // press. False when the desktop refuses it (for example because another
    // program holds the combination) or the key is not on the keyboard.
    virtual bool registerHotKey(const HotKey &hotKey, std::function<void()> onPress) = 0;
    // Releases every hot key this program registered.
    virtual void unregisterAll() = 0;
};

// The facility of this desktop (X11 when the program runs on an X display).
HotKeyFacility &systemHotKeys();

} // namespace velmora::hotkeys
