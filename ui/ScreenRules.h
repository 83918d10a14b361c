#pragma once

#include "terminal/Session.h"
#include "terminal/Terminal.h"

#include <QString>

// Which screen the window shows, as plain functions of the few values that
// decide it, so that every rule is a row of a test table. The interface
// manager applies the choice.
namespace ScreenRules {

// Screen names shared with the interface files.
extern const QString Busy;
extern const QString CollectScreen;
extern const QString DispenseScreen;
extern const QString ErrorScreen;
extern const QString InitPage;
extern const QString Login;
extern const QString NotSent;
extern const QString OutOfOrder;
extern const QString Settings;
extern const QString Success;

constexpr int InitialMsec = 10000;
constexpr int BusyMsec = 30000;
constexpr int LoginMsec = 15000;
// Long enough to read why the announced reboot or shutdown does not come.
constexpr int NotSentMsec = 15000;

struct Choice {
    enum Kind {
        Keep,      // the screen stays as it is
        Idle,      // the idle screen, both message texts emptied
        Show,      // screen, with the message when one is named
        ShowError, // screen, with the passage's own error text as the message
    };
    Kind kind = Keep;
    QString screen;
    // Milliseconds; 0 shows the screen without time-out.
    int timeout = 0;
    // Source text, translated when shown; null for none.
    const char* message = nullptr;
};

// The idle screen for the terminal's readiness; a login in progress is not
// interrupted by an error. While the technician is logged in, the settings
// pages stay; any other screen, such as a passage's result, gives way to the
// idle screen as it does with nobody logged in (a passage's own screen only
// once the passage has ended, see onIdleRequest). The card devices answer over
// the link to the broker: while it is down (linkUp false) a Ready terminal
// shows out of order as an error does, never the invitation to take or insert
// a card.
Choice idle(Terminal::State state, const QString& type, const QString& reason, const QString& current,
            bool settingsOpen, bool linkUp);
// Every request for the idle screen (the link's return, a change of the
// terminal's state or type, a screen's time-out, the end of a settings
// session), given what the idle rule chose (idleScreen): while a passage holds
// the lane, its own screen (forSession) stands in place of the idle screen, so
// that a driver holding a card or passing under the open boom is never invited
// to start a passage. The idle screen comes once the session is free again,
// or where the passage itself still waits for its driver's card or press; a
// free session whose truck ahead still holds the next zone keeps "Please wait",
// as the session's own screen says. A screen the idle rule keeps (a login, the
// settings pages) stays as well. So the screen follows what the driver must
// do, not Session::inProgress, which holds commands and requests until the
// passage has closed.
Choice onIdleRequest(const Choice& idleScreen, Session::State state, bool zoneOccupied, bool buttonPressed,
                     bool boomReadUp);
// Every change of the passage session's state. The driver is told "Thank you"
// only once the boom was read rising or up after the passage's open
// (boomReadUp): until then, whether the boom waits for a vehicle, the
// controller cannot be reached or has not moved it, the passage shows the
// wait it showed before the open.
Choice forSession(Session::State state, bool zoneOccupied, bool buttonPressed, bool boomReadUp);
// Every change of the next zone's occupancy, by the session's current state.
Choice forZone(Session::State state, bool zoneOccupied, bool buttonPressed);
// Every change of whether the boom was read up since the open, by the session's current state.
Choice forBoomReadUp(Session::State state, bool boomReadUp);

} // namespace ScreenRules
