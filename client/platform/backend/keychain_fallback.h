#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// How SecretStore::open() treats a keychain that is there but will not keep
// a value, and a desktop without a session bus.
//
// A keychain that answers reads may still refuse a write (a fresh account
// whose keyring asks to create a collection and the question is cancelled,
// a locked wallet). The store open() answers then writes that value to the
// owner-only file instead, logs the switch (never the value; the keychain's
// own text, which may name D-Bus objects, goes to the log only) and keeps
// using the file for the rest of the process: kind() answers "file" from
// then on. Reads look in the keychain first and then in the file, so a
// session that landed in the file on an earlier run is found again; remove
// clears both places.
//
// Without a session bus (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus)
// open() uses the file at once: asking would start a private bus (the D-Bus
// helper, once more for every library that asks), and a keychain on such a
// bus has no keyring to write to.

namespace velmora::backend {

// True when a session bus is named or the session manager's per-user bus
// socket exists, and the program has not found it unusable.
bool sessionBusKnown();

// The program found at start that the session bus does not answer (a bus
// that takes connections and never replies): from now on sessionBusKnown()
// answers false and open() uses the file at once, as without a bus, instead
// of waiting for a keychain that cannot answer.
void markSessionBusUnusable();

} // namespace velmora::backend
