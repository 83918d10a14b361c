/*
 * Checks the rules that pick the next interface screen, as tables of inputs and expected choices,
 * without a window or an application object. Each test function passes its row to one function of
 * ScreenRules and compares the returned Choice: its kind, screen, message and timeout. The idle
 * rule works from the terminal's state, the session, zone and boom rules from the passage's state,
 * and onIdleRequest settles which of the two wins. The rules are called with plain values, so the
 * rows do not depend on each other or on their order.
 */
#include "ui/ScreenRules.h"

#include <QtTest>

using ScreenRules::Choice;

// Needed for Choice::Kind to be a column type in the tables; it has to stand at global scope and
// before the first addColumn that uses it.
Q_DECLARE_METATYPE(Choice::Kind)

class TestScreenRules : public QObject {
    Q_OBJECT

private slots:
    void idle_data();
    void idle();
    void session_data();
    void session();
    void idleRequest_data();
    void idleRequest();
    void zone_data();
    void zone();
    void boomReadUp_data();
    void boomReadUp();
};

void TestScreenRules::idle_data() {
    // States travel as int and are cast back in the test function, so the state enums need no
    // meta-type of their own.
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("settingsOpen");
    QTest::addColumn<Choice::Kind>("kind");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("linkUp");

    const QString vending = Terminal::VendingType;
    const QString collection = Terminal::CollectionType;
    // Initialising is the one idle state here with a timeout; the other rows expect 0.
    QTest::newRow("init") << int(Terminal::Init) << vending << ""
                          << "Success" << false << Choice::Show << "Busy" << 30000 << true;
    QTest::newRow("ready entry") << int(Terminal::Ready) << vending << ""
                                 << "Busy" << false << Choice::Show << "DispenseScreen" << 0 << true;
    QTest::newRow("ready exit") << int(Terminal::Ready) << collection << ""
                                << "Busy" << false << Choice::Show << "CollectScreen" << 0 << true;
    // Only the vending type leads to DispenseScreen; an unknown type is treated like an exit.
    QTest::newRow("ready other type") << int(Terminal::Ready) << "X"
                                      << ""
                                      << "Busy" << false << Choice::Show << "CollectScreen" << 0 << true;
    // The reason text alone tells this error from the others, so the string must match the one the
    // terminal reports, letter for letter.
    QTest::newRow("not registered") << int(Terminal::Error) << vending << "Terminal not registered"
                                    << "Busy" << false << Choice::Show << "InitPage" << 0 << true;
    QTest::newRow("registration is case-sensitive")
        << int(Terminal::Error) << vending << "Not Registered"
        << "Busy" << false << Choice::Show << "OutOfOrder" << 0 << true;
    QTest::newRow("disabled") << int(Terminal::Error) << vending << "Terminal disabled"
                              << "Busy" << false << Choice::Show << "OutOfOrder" << 0 << true;
    QTest::newRow("database not writable") << int(Terminal::Error) << vending << "Database not writable"
                                           << "Busy" << false << Choice::Show << "OutOfOrder" << 0 << true;
    // A login in progress comes before every error, even the missing registration. A Keep choice
    // carries no screen name and no timeout.
    QTest::newRow("error during login") << int(Terminal::Error) << vending << "Terminal not registered"
                                        << "Login" << false << Choice::Keep << "" << 0 << true;
    // In the Busy and Stopped states the idle rule has nothing of its own to show and leaves the
    // result screen up.
    QTest::newRow("busy") << int(Terminal::Busy) << vending << ""
                          << "Success" << false << Choice::Keep << "" << 0 << true;
    QTest::newRow("stopped") << int(Terminal::Stopped) << vending << ""
                             << "Success" << false << Choice::Keep << "" << 0 << true;

    // A technician logged in keeps the settings pages; the driver's screens
    // return to the idle screen as with nobody logged in.
    QTest::newRow("logged in, settings shown") << int(Terminal::Ready) << vending << ""
                                               << "Settings" << true << Choice::Keep << "" << 0 << true;
    // An error does not take the settings pages away from the technician, who may be there because
    // of it.
    QTest::newRow("logged in, settings shown, error")
        << int(Terminal::Error) << vending << "Terminal disabled"
        << "Settings" << true << Choice::Keep << "" << 0 << true;
    // Being logged in is not enough to keep the screen: settingsOpen is true here, but "Success"
    // is showing, so the idle screen replaces it.
    QTest::newRow("logged in, passage done")
        << int(Terminal::Ready) << vending << ""
        << "Success" << true << Choice::Show << "DispenseScreen" << 0 << true;
    QTest::newRow("logged in, passage failed")
        << int(Terminal::Ready) << collection << ""
        << "ErrorScreen" << true << Choice::Show << "CollectScreen" << 0 << true;
    QTest::newRow("logged in, failed test, out of order")
        << int(Terminal::Error) << vending << "Terminal disabled"
        << "ErrorScreen" << true << Choice::Show << "OutOfOrder" << 0 << true;
    // The screen chosen is the one already showing, yet the rule answers Show and not Keep, so the
    // timeout comes with it.
    QTest::newRow("logged in, waiting, initialising")
        << int(Terminal::Init) << vending << ""
        << "Busy" << true << Choice::Show << "Busy" << 30000 << true;
    // The reverse of the rows above: "Settings" is still showing but nobody is logged in, so it is
    // replaced. The pages are kept only when both hold.
    QTest::newRow("logged out from the settings")
        << int(Terminal::Ready) << vending << ""
        << "Settings" << false << Choice::Show << "DispenseScreen" << 0 << true;

    // The card devices answer over the link: while it is down, a Ready
    // terminal shows out of order as an error does, never the invitation.
    QTest::newRow("ready exit, link down")
        << int(Terminal::Ready) << collection << ""
        << "CollectScreen" << false << Choice::Show << "OutOfOrder" << 0 << false;
    QTest::newRow("ready entry, link down")
        << int(Terminal::Ready) << vending << ""
        << "Success" << false << Choice::Show << "OutOfOrder" << 0 << false;
    // The login and the settings pages are looked at before the link, so a lost link does not
    // interrupt them.
    QTest::newRow("link down during login") << int(Terminal::Ready) << collection << ""
                                            << "Login" << false << Choice::Keep << "" << 0 << false;
    QTest::newRow("link down, settings shown") << int(Terminal::Ready) << vending << ""
                                               << "Settings" << true << Choice::Keep << "" << 0 << false;
    // The missing registration outranks the lost link: InitPage is shown and not OutOfOrder.
    QTest::newRow("link down, not registered") << int(Terminal::Error) << vending << "Terminal not registered"
                                               << "Busy" << false << Choice::Show << "InitPage" << 0 << false;
}

void TestScreenRules::idle() {
    QFETCH(int, state);
    QFETCH(QString, type);
    QFETCH(QString, reason);
    QFETCH(QString, current);
    QFETCH(bool, settingsOpen);
    QFETCH(Choice::Kind, kind);
    QFETCH(QString, screen);
    QFETCH(int, timeout);
    QFETCH(bool, linkUp);

    // The arguments do not follow the column order: linkUp is the last column and the last
    // argument, but kind, screen and timeout stand between it and the inputs.
    const Choice choice =
        ScreenRules::idle(Terminal::State(state), type, reason, current, settingsOpen, linkUp);
    QCOMPARE(choice.kind, kind);
    QCOMPARE(choice.screen, screen);
    QCOMPARE(choice.timeout, timeout);
    // The pointer itself must be null, as the idle rule never brings a message of its own.
    QVERIFY(!choice.message);
}

namespace {

// Shared by the session and zone tables. The order of the calls sets the order of the values in
// each row; compareChoice finds its three columns by name, so further columns may be added after
// these.
void addSessionColumns() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("zoneOccupied");
    QTest::addColumn<bool>("buttonPressed");
    QTest::addColumn<Choice::Kind>("kind");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");
}

// Compares a choice with the kind, screen and message of the current row, which QFETCH can read
// from a helper as well. A failed check returns from this helper only, so the test functions call
// it as their last statement.
void compareChoice(const Choice& choice) {
    QFETCH(Choice::Kind, kind);
    QFETCH(QString, screen);
    QFETCH(QString, message);
    QCOMPARE(choice.kind, kind);
    QCOMPARE(choice.screen, screen);
    // fromUtf8 turns a null pointer into an empty string, so "" in a row stands for no message.
    QCOMPARE(QString::fromUtf8(choice.message), message);
    // Passage screens never time out: the session's next state replaces them.
    QCOMPARE(choice.timeout, 0);
}

} // namespace

void TestScreenRules::session_data() {
    // Must come before the extra column below, since the rows give boomReadUp last.
    addSessionColumns();
    QTest::addColumn<bool>("boomReadUp");
    const QString wait = QStringLiteral("Please wait");
    // buttonPressed is true and changes nothing: a press counts only while data is collected.
    QTest::newRow("idle, zone free") << int(Session::Idle) << false << true << Choice::Idle << ""
                                     << "" << false;
    // A vehicle in the zone gets "Please wait" even before its passage has begun.
    QTest::newRow("idle, zone occupied")
        << int(Session::Idle) << true << false << Choice::Show << "Busy" << wait << false;
    // While the passage waits for its driver, the answer is Idle: the caller is to show the idle
    // screen, whichever that is for the terminal.
    QTest::newRow("wait user, zone free") << int(Session::WaitUser) << false << false << Choice::Idle << ""
                                          << "" << false;
    QTest::newRow("wait user, zone occupied")
        << int(Session::WaitUser) << true << false << Choice::Show << "Busy" << wait << false;
    QTest::newRow("data collect") << int(Session::DataCollect) << false << false << Choice::Idle << ""
                                  << "" << false;
    // Either the press or an occupied zone ends the invitation in this state; this row and the
    // next one test them one at a time.
    QTest::newRow("data collect, button pressed")
        << int(Session::DataCollect) << false << true << Choice::Show << "Busy" << wait << false;
    QTest::newRow("data collect, zone occupied")
        << int(Session::DataCollect) << true << false << Choice::Show << "Busy" << wait << false;
    // From here on the zone and the button no longer matter; the state alone picks the screen.
    QTest::newRow("permission") << int(Session::Permission) << false << false << Choice::Show << "Busy"
                                << wait << false;
    QTest::newRow("card process") << int(Session::CardProcess) << false << false << Choice::Show << "Busy"
                                  << wait << false;
    // The zone is occupied, but the driver still has to be told to take the card, so this is not
    // the waiting screen.
    QTest::newRow("wait collect") << int(Session::WaitCollect) << true << false << Choice::Show << "Success"
                                  << "Please collect your card" << false;
    // Both exit states need the boom read up for the thanks; the two rows further down show the
    // same states without it.
    QTest::newRow("exit") << int(Session::Exit) << false << false << Choice::Show << "Success"
                          << "Thank you" << true;
    QTest::newRow("post exit") << int(Session::PostExit) << false << false << Choice::Show << "Success"
                               << "Thank you" << true;
    // No "Thank you" for a boom not read rising or up since the open: the
    // vehicle waits for it, the controller cannot be reached, or it took the
    // open and kept the boom down; the passage ends as failed or booked as
    // never opened.
    QTest::newRow("exit, boom not read up yet")
        << int(Session::Exit) << true << true << Choice::Show << "Busy" << wait << false;
    QTest::newRow("post exit, boom never opened")
        << int(Session::PostExit) << false << false << Choice::Show << "Busy" << wait << false;
    QTest::newRow("error, boom never read up")
        << int(Session::Error) << false << false << Choice::ShowError << "ErrorScreen"
        << "" << false;
    // The boom plays no part in a failed passage: the row above, with false, expects the same
    // choice.
    QTest::newRow("error") << int(Session::Error) << false << false << Choice::ShowError << "ErrorScreen"
                           << "" << true;
    // All three flags are set, and still a stopped session leaves the screen alone.
    QTest::newRow("stopped") << int(Session::Stopped) << true << true << Choice::Keep << ""
                             << "" << true;
}

void TestScreenRules::session() {
    QFETCH(int, state);
    QFETCH(bool, zoneOccupied);
    QFETCH(bool, buttonPressed);
    QFETCH(bool, boomReadUp);
    // The four inputs are handed over as they stand in the row; kind, screen and message are read
    // by compareChoice.
    compareChoice(ScreenRules::forSession(Session::State(state), zoneOccupied, buttonPressed, boomReadUp));
}

// Whoever asks for the idle screen, a passage that holds the lane keeps its
// own screen; the idle screen comes with a free session, or where the passage
// itself still waits for its driver.
void TestScreenRules::idleRequest_data() {
    // The first three columns make up the choice of the idle rule, the next four describe the
    // passage, and the last four are the choice expected from the two together.
    QTest::addColumn<int>("idleKind");
    QTest::addColumn<QString>("idleScreen");
    QTest::addColumn<int>("idleTimeout");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("zoneOccupied");
    QTest::addColumn<bool>("buttonPressed");
    QTest::addColumn<bool>("boomReadUp");
    QTest::addColumn<Choice::Kind>("kind");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("timeout");

    // An int, because the idleKind column is one and Qt Test wants each value in the exact type of
    // its column. The expected kind further along the row is a Choice::Kind.
    const int show = Choice::Show;
    const QString wait = QStringLiteral("Please wait");
    const QString thanks = QStringLiteral("Thank you");
    const QString collect = QStringLiteral("Please collect your card");
    const QString entry = QStringLiteral("DispenseScreen");
    const QString exit = QStringLiteral("CollectScreen");
    QTest::newRow("session free") << show << exit << 0 << int(Session::Idle) << false << false << false
                                  << Choice::Show << exit << "" << 0;
    // The session is free, but an occupied zone still turns the idle screen into the waiting one.
    QTest::newRow("session free, truck ahead") << show << exit << 0 << int(Session::Idle) << true << false
                                               << false << Choice::Show << "Busy" << wait << 0;
    // A stopped session does not hold the lane, so the idle choice goes through, although
    // forSession answers Keep for the same state.
    QTest::newRow("engine stopped") << show << "OutOfOrder" << 0 << int(Session::Stopped) << false << false
                                    << false << Choice::Show << "OutOfOrder"
                                    << "" << 0;
    QTest::newRow("waiting for the card") << show << exit << 0 << int(Session::WaitUser) << false << false
                                          << false << Choice::Show << exit << "" << 0;
    QTest::newRow("waiting for the press") << show << entry << 0 << int(Session::DataCollect) << false
                                           << false << false << Choice::Show << entry << "" << 0;
    // Where the idle choice goes through it does so unchanged, whatever screen it names: the
    // waiting driver learns that the lane is out of order.
    QTest::newRow("waiting for the card, out of order")
        << show << "OutOfOrder" << 0 << int(Session::WaitUser) << false << false << false << Choice::Show
        << "OutOfOrder"
        << "" << 0;
    // The press ends the driver's turn, so the passage takes the screen back, as in the session
    // table.
    QTest::newRow("button pressed") << show << entry << 0 << int(Session::DataCollect) << false << true
                                    << false << Choice::Show << "Busy" << wait << 0;
    QTest::newRow("waiting for the card, zone occupied")
        << show << exit << 0 << int(Session::WaitUser) << true << false << false << Choice::Show << "Busy"
        << wait << 0;
    QTest::newRow("permission") << show << exit << 0 << int(Session::Permission) << false << false << false
                                << Choice::Show << "Busy" << wait << 0;
    QTest::newRow("card process") << show << entry << 0 << int(Session::CardProcess) << false << false
                                  << false << Choice::Show << "Busy" << wait << 0;
    QTest::newRow("entry card held") << show << entry << 0 << int(Session::WaitCollect) << false << false
                                     << false << Choice::Show << "Success" << collect << 0;
    // A card waiting to be taken outranks out of order; the driver would leave it behind
    // otherwise.
    QTest::newRow("entry card held, out of order")
        << show << "OutOfOrder" << 0 << int(Session::WaitCollect) << false << false << false << Choice::Show
        << "Success" << collect << 0;
    // The timeout of 30000 belongs to the idle choice and must go with it: the passage screen that
    // replaces it has 0.
    QTest::newRow("entry card held, initialising")
        << show << "Busy" << 30000 << int(Session::WaitCollect) << false << false << false << Choice::Show
        << "Success" << collect << 0;
    QTest::newRow("exit, boom up") << show << exit << 0 << int(Session::Exit) << false << false << true
                                   << Choice::Show << "Success" << thanks << 0;
    // The passage's own choice is used in full, including the rule that there are no thanks before
    // the boom is read up.
    QTest::newRow("exit, boom not read up") << show << exit << 0 << int(Session::Exit) << false << false
                                            << false << Choice::Show << "Busy" << wait << 0;
    QTest::newRow("post exit, boom up") << show << entry << 0 << int(Session::PostExit) << true << false
                                        << true << Choice::Show << "Success" << thanks << 0;
    QTest::newRow("passage failed") << show << exit << 0 << int(Session::Error) << false << false << false
                                    << Choice::ShowError << "ErrorScreen"
                                    << "" << 0;
    // Not even the missing registration covers the error screen of a passage that has failed.
    QTest::newRow("passage failed, not registered") << show << "InitPage" << 0 << int(Session::Error) << false
                                                    << false << false << Choice::ShowError << "ErrorScreen"
                                                    << "" << 0;
    // What the idle rule keeps (a login in progress, the settings pages) stays.
    QTest::newRow("exit, boom up, screen kept")
        << int(Choice::Keep) << "" << 0 << int(Session::Exit) << false << false << true << Choice::Keep << ""
        << "" << 0;
}

void TestScreenRules::idleRequest() {
    QFETCH(int, idleKind);
    QFETCH(QString, idleScreen);
    QFETCH(int, idleTimeout);
    QFETCH(int, state);
    QFETCH(bool, zoneOccupied);
    QFETCH(bool, buttonPressed);
    QFETCH(bool, boomReadUp);
    QFETCH(Choice::Kind, kind);
    QFETCH(QString, screen);
    QFETCH(QString, message);
    QFETCH(int, timeout);

    // Put together from the row as the idle rule would return it, with a null message. Its kind
    // matters too: with Keep the passage's own screen does not come up either.
    const Choice idle{Choice::Kind(idleKind), idleScreen, idleTimeout, nullptr};
    // The flags go in the same order as for forSession, with the idle choice in front.
    const Choice choice =
        ScreenRules::onIdleRequest(idle, Session::State(state), zoneOccupied, buttonPressed, boomReadUp);
    QCOMPARE(choice.kind, kind);
    QCOMPARE(choice.screen, screen);
    QCOMPARE(QString::fromUtf8(choice.message), message);
    // Compared with the row and not with 0, as an idle choice that goes through may bring a
    // timeout; compareChoice would not allow that.
    QCOMPARE(choice.timeout, timeout);
}

void TestScreenRules::zone_data() {
    // The zone rule takes no boom flag, so the shared columns are enough.
    addSessionColumns();
    const QString wait = QStringLiteral("Please wait");
    QTest::newRow("idle, occupied") << int(Session::Idle) << true << false << Choice::Show << "Busy" << wait;
    // The vehicle has left before a passage began, so the waiting screen gives way to the idle
    // one.
    QTest::newRow("idle, freed") << int(Session::Idle) << false << false << Choice::Idle << ""
                                 << "";
    QTest::newRow("wait user, occupied")
        << int(Session::WaitUser) << true << false << Choice::Show << "Busy" << wait;
    // The zone is free again but the press still stands, so the passage goes on and the driver
    // keeps waiting.
    QTest::newRow("data collect, freed, button pressed")
        << int(Session::DataCollect) << false << true << Choice::Show << "Busy" << wait;
    QTest::newRow("data collect, freed") << int(Session::DataCollect) << false << false << Choice::Idle << ""
                                         << "";
    // Once the passage is under way, a change of the zone leaves its screen alone. forSession
    // answers Show for this state; the zone rule answers Keep, so a result or waiting screen is
    // not put up a second time.
    QTest::newRow("permission") << int(Session::Permission) << true << false << Choice::Keep << ""
                                << "";
    QTest::newRow("wait collect") << int(Session::WaitCollect) << false << false << Choice::Keep << ""
                                  << "";
    // The error screen stays although the zone is occupied.
    QTest::newRow("error") << int(Session::Error) << true << false << Choice::Keep << ""
                           << "";
    QTest::newRow("stopped") << int(Session::Stopped) << true << false << Choice::Keep << ""
                             << "";
}

void TestScreenRules::zone() {
    QFETCH(int, state);
    QFETCH(bool, zoneOccupied);
    QFETCH(bool, buttonPressed);
    // Compared through compareChoice, which also requires a timeout of 0.
    compareChoice(ScreenRules::forZone(Session::State(state), zoneOccupied, buttonPressed));
}

void TestScreenRules::boomReadUp_data() {
    // The zone and the button have no say here, so the table has its own columns; the last three
    // must keep the names compareChoice fetches.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("boomReadUp");
    QTest::addColumn<Choice::Kind>("kind");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");
    // The mark turns the waiting screen into the thanks, in both exit states, without a change of
    // the session's state.
    QTest::newRow("exit, boom read up") << int(Session::Exit) << true << Choice::Show << "Success"
                                        << "Thank you";
    QTest::newRow("post exit, boom read up") << int(Session::PostExit) << true << Choice::Show << "Success"
                                             << "Thank you";
    // A new passage clears the mark: the result screen of the last one stays
    // until the session's state replaces it.
    QTest::newRow("idle, mark cleared") << int(Session::Idle) << false << Choice::Keep << ""
                                        << "";
    // The mark alone is not enough: outside the exit states it changes nothing, so an error is not
    // covered by thanks.
    QTest::newRow("error, mark kept") << int(Session::Error) << true << Choice::Keep << ""
                                      << "";
    QTest::newRow("wait collect") << int(Session::WaitCollect) << false << Choice::Keep << ""
                                  << "";
}

void TestScreenRules::boomReadUp() {
    QFETCH(int, state);
    QFETCH(bool, boomReadUp);
    // Called for a change of the mark and not of the state, which is why the answer is Keep
    // wherever the mark has no meaning.
    compareChoice(ScreenRules::forBoomReadUp(Session::State(state), boomReadUp));
}

// The rules need neither an event loop nor a display, so the test runs without an application
// object.
QTEST_APPLESS_MAIN(TestScreenRules)
#include "tst_screenrules.moc"
