// The terminal's readiness as a plain function of what it looks at: the first
// failing check wins, in the order back office, database, hardware (the card
// issuer, then whether a passage could complete: the barrier reachable and the
// loop read, as the gate's guard answers it, then the controller's own fault
// and a priority open), identity, a card left in the machine, engine, the
// engine's own Idle requests.

#include "terminal/Terminal.h"

#include <QTest>

using Readiness = Terminal::Readiness;
using BackOffice = Terminal::Readiness::BackOffice;

// Lets a Readiness be held in a QVariant, as the cells of a QtTest data table are. The macro
// specialises a template in Qt's own scope, so it stands outside the unnamed namespace and before
// the first addColumn<Readiness>().
Q_DECLARE_METATYPE(Terminal::Readiness)

namespace {

// Everything passing: each row spoils one or two things.
Readiness ready() {
    // Fields not set here keep the defaults of Readiness, so the rows also rest on those defaults
    // passing. A new field whose default fails a check would show up first in the "all pass" row.
    Readiness r;
    r.backOffice = BackOffice::Passing;
    r.barrierActive = true;
    r.deviceId = QStringLiteral("SN-1");
    r.customsId = QStringLiteral("12");
    r.locationId = QStringLiteral("7");
    r.type = Terminal::VendingType;
    return r;
}

// Each call starts from a fresh ready(), so no row sees what another row changed. The template
// parameter takes any lambda that accepts a Readiness&.
template <typename Change>
Readiness with(Change change) {
    Readiness r = ready();
    change(r);
    return r;
}

// These texts serve both as input and as the expected reason: judge() has to hand them on word for
// word.
const QString BarrierInactive = QStringLiteral("Barrier inactive");
const QString LoopUnread = QStringLiteral("Loop cannot be read");
const QString IdleFailed = QStringLiteral("Failed to enable card auto-accept : Not connected");

} // namespace

// One table-driven test of Terminal::judge(), called on the class without building a Terminal.
// Rows that spoil a single field pin the state and text of that check; rows that spoil several
// expect the earliest one's text, so swapping those checks in judge() makes such a row fail.
class TestReadiness : public QObject {
    Q_OBJECT

private slots:
    // QtTest pairs the two by name: judge_data() fills the table first, then judge() runs once for
    // each row.
    void judge_data();
    void judge();
};

void TestReadiness::judge_data() {
    QTest::addColumn<Readiness>("readiness");
    // The state travels as an int, so each cell has to be an int as well, hence the casts below:
    // QtTest rejects a cell whose type differs from its column's.
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    const int error = Terminal::Error;
    QTest::newRow("all pass") << ready() << int(Terminal::Ready) << QString();
    // Both built-in types pass with hasEngine left at its default.
    QTest::newRow("exit type") << with([](Readiness& r) { r.type = Terminal::CollectionType; })
                               << int(Terminal::Ready) << QString();
    QTest::newRow("no back office") << with([](Readiness& r) { r.backOffice = BackOffice::Missing; }) << error
                                    << "No backend instance";
    // A wrong order would give "Barrier inactive" here instead.
    QTest::newRow("not registered before the barrier") << with([](Readiness& r) {
        r.backOffice = BackOffice::NotRegistered;
        r.cannotComplete = BarrierInactive;
    }) << error << "Terminal not registered";
    QTest::newRow("disabled") << with([](Readiness& r) { r.backOffice = BackOffice::Disabled; }) << error
                              << "Terminal disabled";
    QTest::newRow("database not writable before the hardware") << with([](Readiness& r) {
        r.databaseWritable = false;
        r.cannotComplete = BarrierInactive;
    }) << error << "Database not writable";
    QTest::newRow("back office before the database") << with([](Readiness& r) {
        r.backOffice = BackOffice::Disabled;
        r.databaseWritable = false;
    }) << error << "Terminal disabled";
    // The issuer's text is reported as it stands, and ahead of cannotComplete.
    QTest::newRow("issuer's own reason") << with([](Readiness& r) {
        r.issuerError = true;
        r.issuerReason = QStringLiteral("No more cards");
        r.cannotComplete = BarrierInactive;
    }) << error << "No more cards";
    // barrierActive stays true, so the expected text can only come from cannotComplete.
    QTest::newRow("barrier unreachable before priority") << with([](Readiness& r) {
        r.cannotComplete = BarrierInactive;
        r.barrierPriority = true;
    }) << error << "Barrier inactive";
    // The counterpart of the row above: cannotComplete stays empty, and judge() itself has to
    // supply the same text for the controller's fault.
    QTest::newRow("controller fault before priority") << with([](Readiness& r) {
        r.barrierActive = false;
        r.barrierPriority = true;
    }) << error << "Barrier inactive";
    // The two sources have different texts here, so this row settles which of them is asked first.
    QTest::newRow("loop unread before a controller fault") << with([](Readiness& r) {
        r.cannotComplete = LoopUnread;
        r.barrierActive = false;
    }) << error << LoopUnread;
    QTest::newRow("barrier priority")
        << with([](Readiness& r) { r.barrierPriority = true; }) << error << "Barrier priority open";
    QTest::newRow("loop unread") << with([](Readiness& r) { r.cannotComplete = LoopUnread; }) << error
                                 << LoopUnread;
    QTest::newRow("issuer's reason before the loop") << with([](Readiness& r) {
        r.issuerError = true;
        r.issuerReason = QStringLiteral("No more cards");
        r.cannotComplete = LoopUnread;
    }) << error << "No more cards";
    QTest::newRow("database before the loop") << with([](Readiness& r) {
        r.databaseWritable = false;
        r.cannotComplete = LoopUnread;
    }) << error << "Database not writable";
    QTest::newRow("loop unread before priority and identity") << with([](Readiness& r) {
        r.cannotComplete = LoopUnread;
        r.barrierPriority = true;
        r.deviceId.clear();
    }) << error << LoopUnread;
    // The open boom and the left card would each give Busy; the fault has to turn the verdict into
    // Error.
    QTest::newRow("loop unread before a boom left open and a card left in the machine")
        << with([](Readiness& r) {
               r.cannotComplete = LoopUnread;
               r.barrierOpen = true;
               r.leftCard = QStringLiteral("Checking for card left in machine");
           })
        << error << LoopUnread;
    // Without the unread loop, this type with no engine would give "Unsupported dispenser model".
    QTest::newRow("loop unread without an engine") << with([](Readiness& r) {
        r.cannotComplete = LoopUnread;
        r.type = QStringLiteral("OTHER");
    }) << error << LoopUnread;
    // Stopping is no fault: it gives Busy even though the loop alone would give Error.
    QTest::newRow("stopping before the loop") << with([](Readiness& r) {
        r.stopping = true;
        r.cannotComplete = LoopUnread;
    }) << int(Terminal::Busy) << "Terminal stopping";
    // With three fields empty, only the first missing one is named.
    QTest::newRow("device id before the others") << with([](Readiness& r) {
        r.deviceId.clear();
        r.customsId.clear();
        r.type.clear();
    }) << error << "Missing Device id";
    QTest::newRow("customs id") << with([](Readiness& r) { r.customsId.clear(); }) << error
                                << "Missing Customs id";
    QTest::newRow("location id") << with([](Readiness& r) { r.locationId.clear(); }) << error
                                 << "Missing Location id";
    QTest::newRow("type") << with([](Readiness& r) { r.type.clear(); }) << error << "Missing Terminal type";
    QTest::newRow("type before a card left in the machine") << with([](Readiness& r) {
        r.type.clear();
        r.leftCard = QStringLiteral("Checking for card left in machine");
    }) << error << "Missing Terminal type";
    // A filled leftCard is itself the reason and means Busy, as long as leftCardFailed is not set.
    QTest::newRow("card left in the machine looked for")
        << with([](Readiness& r) { r.leftCard = QStringLiteral("Checking for card left in machine"); })
        << int(Terminal::Busy) << "Checking for card left in machine";
    QTest::newRow("card left in the machine before the engine") << with([](Readiness& r) {
        r.type = QStringLiteral("OTHER");
        r.leftCard = QStringLiteral("Clearing card left in machine");
    }) << int(Terminal::Busy) << "Clearing card left in machine";
    // leftCardFailed turns the same text from Busy into Error.
    QTest::newRow("clearing a card failed") << with([](Readiness& r) {
        r.leftCard = QStringLiteral("Retract timeout");
        r.leftCardFailed = true;
    }) << error << "Retract timeout";
    QTest::newRow("issuer's reason before a card left in the machine") << with([](Readiness& r) {
        r.issuerError = true;
        r.issuerReason = QStringLiteral("Dispenser jammed");
        r.leftCard = QStringLiteral("Clearing card left in machine");
    }) << error << "Dispenser jammed";
    // An open boom alone is Busy, unlike a priority open, which is Error.
    QTest::newRow("boom open with no passage")
        << with([](Readiness& r) { r.barrierOpen = true; }) << int(Terminal::Busy) << "Barrier open";
    QTest::newRow("faults before a boom left open") << with([](Readiness& r) {
        r.barrierOpen = true;
        r.barrierPriority = true;
    }) << error << "Barrier priority open";
    QTest::newRow("boom left open before a card left in the machine") << with([](Readiness& r) {
        r.barrierOpen = true;
        r.leftCard = QStringLiteral("Checking for card left in machine");
    }) << int(Terminal::Busy) << "Barrier open";
    // The type is filled in, so it passes the identity check and fails only where an engine is
    // looked for.
    QTest::newRow("unknown type") << with([](Readiness& r) {
        r.type = QStringLiteral("card_vending_machine");
    }) << error << "Unsupported dispenser model";
    // Same type as in the rows that lack an engine; hasEngine alone makes it pass.
    QTest::newRow("an engine passes whatever the type") << with([](Readiness& r) {
        r.type = QStringLiteral("OTHER");
        r.hasEngine = true;
    }) << int(Terminal::Ready) << QString();
    // The engine's own Idle requests come last: it runs on to ask them again.
    QTest::newRow("an Idle request failed") << with([](Readiness& r) {
        // idleRequest carries the failure text itself; left empty, it means that no request
        // failed.
        r.hasEngine = true;
        r.idleRequest = IdleFailed;
    }) << error << IdleFailed;
    // The left card's Busy hides the failed request's Error: order decides, not severity.
    QTest::newRow("card left in the machine before a failed Idle request") << with([](Readiness& r) {
        r.hasEngine = true;
        r.leftCard = QStringLiteral("Clearing card left in machine");
        r.idleRequest = IdleFailed;
    }) << int(Terminal::Busy) << "Clearing card left in machine";
    QTest::newRow("faults before a failed Idle request") << with([](Readiness& r) {
        r.hasEngine = true;
        r.cannotComplete = BarrierInactive;
        r.idleRequest = IdleFailed;
    }) << error << BarrierInactive;
    QTest::newRow("stopping before a failed Idle request") << with([](Readiness& r) {
        r.stopping = true;
        r.hasEngine = true;
        r.idleRequest = IdleFailed;
    }) << int(Terminal::Busy) << "Terminal stopping";
}

void TestReadiness::judge() {
    QFETCH(Readiness, readiness);
    QFETCH(int, state);
    QFETCH(QString, reason);

    const Terminal::Verdict verdict = Terminal::judge(readiness);
    // QCOMPARE leaves the function on a mismatch, so a wrong state is reported without its reason
    // being compared. The cast matches the int column.
    QCOMPARE(int(verdict.state), state);
    QCOMPARE(verdict.reason, reason);
}

// Runs the test under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestReadiness)
#include "tst_readiness.moc"
