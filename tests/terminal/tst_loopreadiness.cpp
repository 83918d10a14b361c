// Ready means a passage can complete: every card offer and every open needs a
// vehicle known on the loop, so a loop the board cannot read keeps the
// terminal out of order with its own reason, exit acceptance off and no card
// taken, and Ready again once the loop reads; a failed poll or two changes
// nothing. A real terminal among the in-process peers of the passage rig, the
// loop's faults made in the stand-in GPIO library's files, or the library
// missing altogether (the same program run without it on the loader's path).

#include "PassageRig.h"
#include "common/LogCapture.h"

#include <QSignalSpy>
#include <QTest>

#include <dlfcn.h>
#include <memory>

using namespace PassagePeers;

namespace {

const QString EntryModel = QStringLiteral("ELR19093");
const QString ExitModel = QStringLiteral("ELG0909");
const QString LoopUnread = QStringLiteral("Loop cannot be read");
const int LoopPin = 1;
const int GraceMsec = 400;
// Long enough that only the engine's own bounds can end a presentation here.
const int CollectTimeoutSec = 30;

Engine::Delays delays() {
    Engine::Delays delays;
    delays.successResetMsec = 20;
    delays.failureResetMsec = 20;
    delays.retryMsec = 20;
    delays.returnDelayMsec = 10;
    delays.vehicleLeftGraceMsec = GraceMsec;
    return delays;
}

bool libraryLoads() {
    void* handle = dlopen("libSUSI-4.00.so.1", RTLD_LAZY);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

class TestLoopReadiness : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void loopNeverRead_data();
    void loopNeverRead();
    void loopLostBetweenPassages();
    void loopLostInAPassage();

private:
    void loop(bool occupied) {
        mRig->gpio().setLevel(LoopPin, occupied ? 1 : 0);
        QVERIFY(waitFor(
            [&]() {
                const manager::Loop* read = mRig->terminal().loop();
                return read->isKnown() && read->isOccupied() == occupied;
            },
            Timeouts::Settle));
    }
    // The board's reads of the loop fail, or work again; either is seen by the terminal.
    void loopUnread(bool unread) {
        mRig->gpio().fail(LoopPin, unread ? QStringList{QStringLiteral("get-level")} : QStringList());
        QVERIFY(waitFor([&]() { return mRig->terminal().loop()->isKnown() == !unread; }, Timeouts::Settle));
    }
    // Every state and reason the terminal takes, with whether a passage ran then.
    void record(Terminal& terminal) {
        connect(&terminal, &Terminal::stateChanged, this, [this, &terminal]() {
            mStates << Change{terminal.state(), terminal.reason(), terminal.session()->inProgress()};
        });
    }
    bool everReady() const {
        for (const Change& change : mStates) {
            if (change.state == Terminal::Ready)
                return true;
        }
        return false;
    }
    Session* session() { return mRig->session(); }

    struct Change {
        Terminal::State state;
        QString reason;
        bool inPassage;
    };

    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<PassageRig> mRig;
    QList<Change> mStates;
};

void TestLoopReadiness::cleanup() {
    mRig.reset();
    mLog.reset();
    mStates.clear();
}

void TestLoopReadiness::loopNeverRead_data() {
    QTest::addColumn<QString>("model");
    // The board's library is missing: run by the test registered without it.
    QTest::addColumn<bool>("noLibrary");

    QTest::newRow("exit, loop pin unreadable") << ExitModel << false;
    QTest::newRow("entry, loop pin unreadable") << EntryModel << false;
    QTest::newRow("exit, no board library") << ExitModel << true;
}

// The loop is never read from the start: the terminal is never Ready, the
// exit takes no card and the entry prepares none, whatever else is in order;
// once the loop reads, the terminal is Ready and takes trucks.
void TestLoopReadiness::loopNeverRead() {
    QFETCH(QString, model);
    QFETCH(bool, noLibrary);
    if (noLibrary == libraryLoads())
        QSKIP(noLibrary ? "this run has the board's library" : "this run has no board library");

    mLog = std::make_unique<LogCapture>();
    mRig = std::make_unique<PassageRig>(model);
    if (!noLibrary)
        mRig->gpio().fail(LoopPin, {QStringLiteral("get-level")});
    QVERIFY(mRig->launch(delays(), [this](Terminal& terminal) { record(terminal); }));
    Terminal& terminal = mRig->terminal();

    // Every other check passes: the controller read, the type known.
    QVERIFY2(waitFor(
                 [&]() {
                     return terminal.barrier()->statusRead() && !terminal.type().isEmpty() &&
                            terminal.reason() == LoopUnread;
                 },
                 Timeouts::Settle),
             qPrintable(terminal.reason()));
    QCOMPARE(Terminal::stateToStr(terminal.state()), QStringLiteral("Error"));
    // Until the controller answered, the barrier was named: the guard asks it first.
    QVERIFY(!mStates.isEmpty());
    QCOMPARE(mStates.first().reason, QStringLiteral("Barrier inactive"));
    QVERIFY(!everReady());
    QVERIFY(!terminal.engine());
    if (model == ExitModel) {
        QVERIFY(!mRig->cards().accepting());
        QVERIFY(!mRig->cards().insert(true));
    } else {
        QVERIFY(mRig->cards().pathFree());
    }
    if (noLibrary) {
        QCOMPARE(mLog->containing(QStringLiteral("[MIOBoard] ERROR: Cannot load libSUSI-4.00.so.1")).size(),
                 1);
        return;
    }

    loopUnread(false);
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    if (model == ExitModel)
        QVERIFY(waitFor([&]() { return mRig->cards().accepting(); }, Timeouts::Settle));
    else
        QVERIFY(waitFor([&]() { return !session()->cardId().isEmpty(); }, Timeouts::Settle));
}

// Between passages: a loop unread for less than the settle changes nothing;
// one unread for longer puts the exit out of order and switches its
// acceptance off until the loop reads again.
void TestLoopReadiness::loopLostBetweenPassages() {
    mRig = std::make_unique<PassageRig>(ExitModel);
    QVERIFY(mRig->start(delays()));
    Terminal& terminal = mRig->terminal();
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready && mRig->cards().accepting(); },
                     Timeouts::Settle),
             qPrintable(terminal.reason()));
    QSignalSpy changes(&terminal, &Terminal::stateChanged);

    // A settle no test machine outlasts: the lost reads are a blip.
    terminal.setLoopSettleMsec(Timeouts::Round * 6);
    loopUnread(true);
    loopUnread(false);
    QCoreApplication::processEvents();
    QCOMPARE(changes.count(), 0);
    QVERIFY(mRig->cards().accepting());

    terminal.setLoopSettleMsec(50);
    loopUnread(true);
    QVERIFY2(waitFor([&]() { return terminal.reason() == LoopUnread; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QCOMPARE(Terminal::stateToStr(terminal.state()), QStringLiteral("Error"));
    QVERIFY(waitFor([&]() { return !mRig->cards().accepting(); }, Timeouts::Settle));
    QVERIFY(!mRig->cards().insert(true));

    loopUnread(false);
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QVERIFY(waitFor([&]() { return mRig->cards().accepting(); }, Timeouts::Settle));
}

// The loop stops being read while an entry passage offers its card: the
// passage ends by its own rules, its record says the vehicle was not seen and
// where the card went, and only then does the terminal go out of order, until the loop reads again.
void TestLoopReadiness::loopLostInAPassage() {
    mRig = std::make_unique<PassageRig>(EntryModel);
    QVERIFY(mRig->start(delays(), [this](Terminal& terminal) { record(terminal); }));
    Terminal& terminal = mRig->terminal();
    mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), CollectTimeoutSec);
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready && !session()->cardId().isEmpty(); },
                     Timeouts::Settle),
             qPrintable(terminal.reason()));
    terminal.setLoopSettleMsec(50);
    const QString card = session()->cardId();
    loop(true);
    emit terminal.button()->pressed();
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    mStates.clear();

    loopUnread(true);
    QVERIFY(waitFor([&]() { return !mRig->backOffice().received(uuid).isEmpty(); }, Timeouts::Settle));
    QCOMPARE(mRig->backOffice().received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    // The card offered was drawn back inside, and the record says so.
    QCOMPARE(
        mRig->backOffice().details(uuid),
        QStringList{
            QStringLiteral("Vehicle not seen (loop reading unknown) : card %1 kept in the box").arg(card)});
    QVERIFY(!mRig->cards().mouthHasCard());
    QVERIFY2(waitFor([&]() { return terminal.reason() == LoopUnread; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    for (const Change& change : qAsConst(mStates))
        QVERIFY2(!change.inPassage, qPrintable(change.reason));
    QVERIFY(waitFor([&]() { return session()->state() == Session::Stopped; }, Timeouts::Settle));

    // The truck went unseen; the loop reads again, free.
    mRig->gpio().setLevel(LoopPin, 0);
    loopUnread(false);
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QVERIFY(waitFor(
        [&]() {
            return session()->state() == Session::Idle && session()->uuid() != uuid &&
                   !session()->cardId().isEmpty();
        },
        Timeouts::Settle));
}

QTEST_GUILESS_MAIN(TestLoopReadiness)
#include "tst_loopreadiness.moc"
