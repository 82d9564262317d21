#pragma once

#include "platform/hotkeys/hot_key_facility.h"
#include "platform/prefs/preferences.h"

#include <QList>
#include <functional>

namespace velmora::test_support {

// A hot-key facility in memory: records what is registered, refuses the keys
// listed in `refused` (Qt::Key values) and presses a registered key on demand.
class FakeHotKeys : public hotkeys::HotKeyFacility {
public:
    bool reachable = true;
    QList<int> refused;
    struct Entry {
        hotkeys::HotKey hotKey;
        std::function<void()> onPress;
    };
    QList<Entry> registered;
    int unregisterCalls = 0;

    bool available() const override { return reachable; }
    bool registerHotKey(const hotkeys::HotKey &hotKey, std::function<void()> onPress) override
    {
        if (!reachable || refused.contains(hotKey.key))
            return false;
        registered.append({hotKey, std::move(onPress)});
        return true;
    }
    void unregisterAll() override
    {
        ++unregisterCalls;
        registered.clear();
    }
    // Presses the registered key; false when it is not registered.
    bool press(int key)
    {
        for (const Entry &entry : registered) {
            if (entry.hotKey.key == key) {
                entry.onPress();
                return true;
            }
        }
        return false;
    }
    QList<int> keys() const
    {
        QList<int> out;
        for (const Entry &entry : registered)
            out.append(entry.hotKey.key);
        return out;
    }
};

// Removes the five hot-key preferences, so the service starts from defaults.
inline void clearHotKeyPreferences()
{
    for (const char *key : {Preferences::kGlobalShortcutEnabled, Preferences::kGlobalShortcutOpenAppKeys,
                            Preferences::kGlobalShortcutOpenSendKeys, Preferences::kGlobalShortcutOpenAppEnabled,
                            Preferences::kGlobalShortcutOpenSendEnabled})
        Preferences::instance().remove(QString::fromLatin1(key));
}

} // namespace velmora::test_support
