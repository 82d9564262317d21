#pragma once

// The screen-picture driver's registry. An area adds its pictures in its own
// tools/screens/shots_<area>.cpp:
//
//   #include "screens.h"
//   VELMORA_SHOT("dashboard_send", ShotNeeds::SignedIn, [](ShotContext &c) {
//       c.navigator->pushReplacementNamed("/dashboard");
//       c.settle();
//   });
//
// The driver makes one application view (the real VelmoraApp with its
// navigator, theme, snack bars and breakpoints) at the requested size and
// theme, runs each shot's setup, lets it settle and writes
// <out>/<size>-<theme>/<name>.png. Shots run in name order; each shot
// navigates where it wants first, since it finds the view on the route the
// shot before left it on. After each picture the driver closes every dialog
// and removes every widget a shot laid over the window with the property
// kOverlayProperty set.

#include <QSize>
#include <QString>
#include <QWidget>

#include <QJsonArray>

#include <functional>
#include <memory>
#include <vector>

namespace velmora {
class Clock;
class ManualClock;
}

namespace velmora::ui {
class Navigator;
}

namespace velmora::app {
class OTPVerificationScreen;
}

namespace velmora::screens {

enum class ShotNeeds { Nothing, SignedOut, SignedIn };

// Set (true) on a widget a shot lays over the window; it goes after the picture.
inline constexpr char kOverlayProperty[] = "screensOverlay";

struct ShotContext {
    QWidget *window = nullptr;                  // the top-level window drawn
    velmora::ui::Navigator *navigator = nullptr;
    QSize size;
    bool dark = false;
    QString demoEmail;
    // Runs the event loop for `ms` (layouts, first frames, answers).
    std::function<void(int ms)> settle;
    // Runs the event loop until `done` holds or `timeoutMs` passed.
    std::function<bool(std::function<bool()> done, int timeoutMs)> waitFor;
    // Writes an extra picture under the given name, now.
    std::function<void(const QString &name)> capture;
};

struct Shot {
    QString name;
    ShotNeeds needs = ShotNeeds::Nothing;
    std::function<void(ShotContext &)> setup;
};

std::vector<Shot> &shotRegistry();

// The wall clock every view of the run reads (fixed when the driver starts:
// a text that follows the clock reads the same in every picture of a run).
// The driver hands it to the views' clocks; a shot dates its rows from it.
velmora::Clock &runClock();
// The clock of the pages' animations (the send page's pulse and entrance,
// the quick share's rows): it moves with the driver's waits, by exactly the
// time a shot settles, so an animation begun in a shot stands at the same
// phase in every build of it. Its wall clock is runClock()'s.
velmora::ManualClock &shotClock();
// A clock for a view made by a shot whose timers never run (a countdown
// stays where it starts) and whose wall clock is runClock()'s.
std::unique_ptr<velmora::ManualClock> stillClock();

// Closes every dialog still open over the window and lets it settle.
void closeDialogs(ShotContext &c);

// Opens the code page of the demo account's registration: its resend
// countdown on a still clock and no passing "code sent" bar, so it looks the
// same however often it is opened.
velmora::app::OTPVerificationScreen *registrationCodePage(ShotContext &c);

// The demo account's five other devices (rows of the devices table, ids
// "shot-*"), written by --setup-demo so every picture shows the same list
// whatever order the shots run in.
QJsonArray demoDeviceRows();

struct ShotRegistrar {
    ShotRegistrar(const char *name, ShotNeeds needs, std::function<void(ShotContext &)> setup)
    {
        shotRegistry().push_back(Shot{QString::fromLatin1(name), needs, std::move(setup)});
    }
};

} // namespace velmora::screens

#define VELMORA_SHOT_CAT2(a, b) a##b
#define VELMORA_SHOT_CAT(a, b) VELMORA_SHOT_CAT2(a, b)
#define VELMORA_SHOT(name, needs, ...) \
    static ::velmora::screens::ShotRegistrar VELMORA_SHOT_CAT(velmoraShot_, __LINE__)(name, needs, __VA_ARGS__)
