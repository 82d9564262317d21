#pragma once

#include <QByteArray>

#include <chrono>

namespace velmora::host {

// What the session bus did when asked at start.
enum class SessionBusAnswer {
    Answers,     // it took the connection, authenticated it and answered Hello
    NoneNamed,   // no DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus
    Unreachable, // named, but nothing takes the connection (no socket, refused, closed)
    Silent,      // it took the connection and did not answer within the bound
};

// A bus that answers does so in milliseconds; this is what a silent one
// costs the start.
inline constexpr std::chrono::milliseconds kSessionBusProbeBound{3000};

// Connects to the bus at `address` (a D-Bus address list; its unix:path= and
// unix:abstract= entries are tried in order, other transports are taken as
// answering, as nothing here can vouch for them), sends the credentials byte,
// AUTH EXTERNAL, BEGIN and Hello, and waits for the first message back.
// Every step is non-blocking and the whole probe ends by `bound`.
SessionBusAnswer probeSessionBus(const QByteArray &address, std::chrono::milliseconds bound);

// The session bus of this process, checked before anything talks to it.
//
// Every D-Bus user in the process waits on the session bus without a bound
// of its own: Qt's connection (authentication and Hello) and the calls Qt
// makes at once on it (its accessibility bridge, made when the first window
// is shown; the tray check; the platform theme), the keyring's client. A bus
// that takes connections and never answers kept the first window black and
// the main thread deaf to everything, SIGTERM included, for minutes.
//
// So, before the application object exists, the gate probes the bus with
// kSessionBusProbeBound. When it does not answer (or none is named, where
// asking would make the D-Bus library start a private bus through its helper,
// dbus-launch, once for every library that asks), the environment names no
// bus while the application object is made, and settle() then makes the
// process's session connection against an address no D-Bus library knows
// ("disabled:"), which fails at once and which Qt keeps for every later
// caller (accessibility bridge, tray check, notifier, colour scheme, file
// manager call): they all find the bus not connected and go on without it.
// The secret store is told too (it uses its owner-only file), and the
// environment is put back, so programs started from here see what they
// would have.
class SessionBusGate {
public:
    // Call before the application object exists.
    explicit SessionBusGate(std::chrono::milliseconds bound = kSessionBusProbeBound);

    SessionBusAnswer answer() const { return m_answer; }
    // True when the process runs without the session bus.
    bool withoutBus() const { return m_answer != SessionBusAnswer::Answers; }

    // Call once, after the application object exists and before anything
    // else asks for the session bus.
    void settle();

private:
    SessionBusAnswer m_answer;
    bool m_wasSet = false;
    QByteArray m_previous;
    bool m_settled = false;
};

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
