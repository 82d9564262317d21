#pragma once

namespace velmora::host {

// Without a session bus (none named, none at $XDG_RUNTIME_DIR/bus) the D-Bus
// library starts a private one through its helper (dbus-launch) the first
// time anything asks for it: Qt's tray check, its accessibility bridge, the
// desktop notifier and the colour-scheme watcher each do. Nothing this
// program talks to lives on such a bus (the secret store already uses its
// file then), so none is started: the process's session connection is made
// once against an address that names no bus, Qt keeps that unconnected
// connection for every later caller, and the environment is put back as it
// was, so programs started from here (a browser) find what they would have.
//
// Call once, after the application object exists. Answers whether the
// connection was settled that way (false: a session bus is there to use).
bool settleMissingSessionBus();

// Qt's event loop, as it starts (QGuiApplication::exec), sets the
// accessibility root; on X11 that makes Qt's accessibility bridge, which
// connects to the session bus and waits for the bus's answers (its greeting,
// then whether the accessibility bus is there) before the loop runs anything
// else. The first window is shown from the loop, so its map waited for the
// bus. This hands the root to Qt one turn of the loop later, after what the
// start-up queued before the loop (the window's ready step); a window shown
// there makes the bridge itself, right after its map. Nothing else changes:
// the bridge still exists from the loop's first turn on, with or without a
// shown window.
//
// Call once, before the event loop starts.
void setAccessibilityRootAfterFirstTurn();

} // namespace velmora::host
