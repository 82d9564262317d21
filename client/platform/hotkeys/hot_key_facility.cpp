#include "platform/hotkeys/hot_key_facility.h"

#include "platform/hotkeys/x11_hot_keys.h"

namespace velmora::hotkeys {

HotKeyFacility &systemHotKeys()
{
    // Made once and never deleted, so every caller shares this one X11 facility.
    static X11HotKeys *facility = new X11HotKeys;
    return *facility;
}

} // namespace velmora::hotkeys
