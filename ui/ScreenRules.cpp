/*
 * Picks the screen from the values passed in and keeps nothing between calls. A default-built
 * Choice has the kind Keep, so returning {} leaves the current screen alone. idle judges the
 * terminal, forSession the passage, and onIdleRequest lays the passage's answer over the idle one.
 * forZone and forBoomReadUp pass a single changed value on to forSession, but only in the states
 * whose screen depends on it.
 */
#include "ui/ScreenRules.h"

#include <QCoreApplication>

namespace ScreenRules {

const QString Busy = QStringLiteral("Busy");
const QString CollectScreen = QStringLiteral("CollectScreen");
const QString DispenseScreen = QStringLiteral("DispenseScreen");
const QString ErrorScreen = QStringLiteral("ErrorScreen");
const QString InitPage = QStringLiteral("InitPage");
const QString Login = QStringLiteral("Login");
const QString NotSent = QStringLiteral("NotSent");
const QString OutOfOrder = QStringLiteral("OutOfOrder");
const QString Settings = QStringLiteral("Settings");
const QString Success = QStringLiteral("Success");

namespace {

// The messages are translated in the interface manager's context.
const char* const PleaseWait = QT_TRANSLATE_NOOP("GUIManager", "Please wait");
const char* const CollectCard = QT_TRANSLATE_NOOP("GUIManager", "Please collect your card");
const char* const ThankYou = QT_TRANSLATE_NOOP("GUIManager", "Thank you");

// The Choice stores the bare pointer, so message must outlive it, as the string literals above do.
Choice show(const QString& screen, const char* message) {
    return {Choice::Show, screen, 0, message};
}

Choice waitOrIdle(bool wait) {
    return wait ? show(Busy, PleaseWait) : Choice{Choice::Idle, QString(), 0, nullptr};
}

} // namespace

Choice idle(Terminal::State state, const QString& type, const QString& reason, const QString& current,
            bool settingsOpen, bool linkUp) {
    // Tested before the switch, so open settings pages stay even in Init or Error.
    if (settingsOpen && current == Settings)
        return {};
    switch (state) {
    case Terminal::Init:
        return {Choice::Show, Busy, BusyMsec, nullptr};
    case Terminal::Ready:
        if (!linkUp)
            return current == Login ? Choice{} : show(OutOfOrder, nullptr);
        return show(type == Terminal::VendingType ? DispenseScreen : CollectScreen, nullptr);
    case Terminal::Error:
        if (current == Login)
            return {};
        // The match is case-sensitive on the reason's wording; an empty or reworded reason gives
        // OutOfOrder.
        return show(reason.contains(QLatin1String("not registered")) ? InitPage : OutOfOrder, nullptr);
    case Terminal::Busy:
    case Terminal::Stopped:
        break;
    }
    return {};
}

Choice forSession(Session::State state, bool zoneOccupied, bool buttonPressed, bool boomReadUp) {
    switch (state) {
    case Session::Idle:
    case Session::WaitUser:
        return waitOrIdle(zoneOccupied);
    case Session::DataCollect:
        // A press counts only in this state: with the zone free, it alone turns Idle into the wait
        // screen.
        return waitOrIdle(zoneOccupied || buttonPressed);
    case Session::Permission:
    case Session::CardProcess:
        return show(Busy, PleaseWait);
    case Session::WaitCollect:
        return show(Success, CollectCard);
    case Session::Exit:
    case Session::PostExit:
        return boomReadUp ? show(Success, ThankYou) : show(Busy, PleaseWait);
    case Session::Error:
        return {Choice::ShowError, ErrorScreen, 0, nullptr};
    case Session::Stopped:
        break;
    }
    return {};
}

Choice onIdleRequest(const Choice& idleScreen, Session::State state, bool zoneOccupied, bool buttonPressed,
                     bool boomReadUp) {
    // Stopped must leave here: forSession answers it with Keep, which would discard the idle
    // screen below.
    if (idleScreen.kind == Choice::Keep || state == Session::Stopped)
        return idleScreen;
    const Choice passage = forSession(state, zoneOccupied, buttonPressed, boomReadUp);
    // DataCollect with a free zone and no press gives Idle, so idleScreen stands; with the zone
    // occupied, Busy replaces even OutOfOrder.
    return passage.kind == Choice::Idle ? idleScreen : passage;
}

Choice forZone(Session::State state, bool zoneOccupied, bool buttonPressed) {
    switch (state) {
    case Session::Idle:
    case Session::WaitUser:
    case Session::DataCollect:
        // The false is never read, as boomReadUp matters only in Exit and PostExit.
        return forSession(state, zoneOccupied, buttonPressed, false);
    default:
        return {};
    }
}

Choice forBoomReadUp(Session::State state, bool boomReadUp) {
    switch (state) {
    case Session::Exit:
    case Session::PostExit:
        return forSession(state, false, false, boomReadUp);
    default:
        return {};
    }
}

} // namespace ScreenRules
