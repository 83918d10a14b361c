// The passage engines driven through a real terminal hub: device events fed
// straight into the links' signals, steps whose peers are absent failing at
// once, and a camera whose trigger waits, so that a passage can be left while
// its readings are still on their way.

#include "TerminalFixture.h"
#include "backend/Database.h"
#include "cards/ZEDUd1Ediv.h"
#include "common/LogCapture.h"
#include "terminal/CollectEngine.h"
#include "terminal/IssueEngine.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Nothing listens there: a trigger fails once its delay has passed.
const QString DeadCamera = QStringLiteral("http://127.0.0.1:9");
const int TryMsec = 15000;

// The passage waits, shortened: no test here asserts how long they are.
Engine::Delays shortDelays() {
    Engine::Delays delays;
    delays.successResetMsec = 20;
    delays.failureResetMsec = 30;
    delays.retryMsec = 20;
    delays.returnDelayMsec = 10;
    delays.vehicleLeftGraceMsec = 50;
    return delays;
}

Card::Ptr card(const QString& uid) {
    auto card = QSharedPointer<ZEDUd1Ediv>::create();
    card->setUid(uid);
    return card;
}

} // namespace

class TestEngines : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cleanupTestCase();

    void unreadableCard_data();
    void unreadableCard();
    void secondCardNeverReplacesTheFirst();
    void vehicleLeavesWithCard();
    void passageBeforeIdleAction_data();
    void passageBeforeIdleAction();
    void lateReadingsDropped();
    void actionOfALeftStateSkipped();
    void stopCancelsReturnToIdle();
    void destroyedMidPassage();
    void transitions_data();
    void transitions();

private:
    // The rows stored for the card, reserved or due to be sent.
    static QList<Backend::Transaction::Ptr> stored(Terminal& terminal, const QString& cardUid) {
        QList<Backend::Transaction::Ptr> rows;
        for (const Backend::Transaction::Ptr& row :
             terminal.database()->transReserved() + terminal.database()->transPending()) {
            if (row->cardUid() == cardUid)
                rows << row;
        }
        return rows;
    }
    enum class Side { Entry, Exit };

    Terminal& build(int cameraDelayMsec = -1);
    // An engine of the side on the hub built, started with the short waits and
    // past its first Idle action; null if that action never came.
    std::unique_ptr<Engine> startEngine(Side side, const Engine::Delays& delays = shortDelays());
    // The action of Idle runs a turn after the state is set: a passage begins
    // after it, as it does when a truck arrives.
    bool idleActions(int count) {
        const bool reached = QTest::qWaitFor(
            [this, count]() {
                return mLog->containing(QStringLiteral("Engine] State changed : "))
                           .filter(QStringLiteral("-> (1)Idle"))
                           .size() == count;
            },
            TryMsec);
        // The queued action of the Idle just set runs before the test goes on,
        // whatever the load: the predicate may have come true inside the same
        // round of events.
        QCoreApplication::sendPostedEvents();
        return reached;
    }
    Session* session() { return mFixture->terminal().session(); }
    void insert(const Card::Ptr& inserted) { emit mFixture->terminal().cardIssuer()->cardInserted(inserted); }

    std::unique_ptr<TerminalFixture> mFixture;
    QByteArray mFixtureOf;
    std::unique_ptr<LogCapture> mLog;
};

void TestEngines::init() {
    mLog = std::make_unique<LogCapture>();
    // The rows of one test share its hub, each with an engine of its own:
    // building a hub costs far more than a row.
    if (mFixtureOf != QTest::currentTestFunction()) {
        mFixture.reset();
        mFixture = std::make_unique<TerminalFixture>();
        mFixtureOf = QTest::currentTestFunction();
    }
    QVERIFY(mFixture->isValid());
}

void TestEngines::cleanup() {
    mLog.reset();
}

void TestEngines::cleanupTestCase() {
    mFixture.reset();
}

Terminal& TestEngines::build(int cameraDelayMsec) {
    if (mFixture->hasTerminal())
        return mFixture->terminal();
    if (cameraDelayMsec >= 0) {
        mFixture->config().set(QStringLiteral("cameras/alpr2"), DeadCamera);
        mFixture->config().set(QStringLiteral("cameras/triggerDelayMsec"), cameraDelayMsec);
        mFixture->config().set(QStringLiteral("cameras/numberOfRetries"), 0);
        mFixture->config().set(QStringLiteral("cameras/responseTimeoutMsec"), 200);
    }
    Terminal& terminal = mFixture->build();
    // The board's first poll reports the free loop as a change; a vehicle the
    // test announces before it would leave again at once.
    if (!QTest::qWaitFor(
            [this]() {
                return mLog->count(QtInfoMsg, "[Loop] Magnetic Loop state changed : not-occupied") > 0;
            },
            TryMsec))
        qWarning("The board's first poll did not come");
    return terminal;
}

std::unique_ptr<Engine> TestEngines::startEngine(Side side, const Engine::Delays& delays) {
    Terminal& terminal = mFixture->terminal();
    std::unique_ptr<Engine> engine;
    if (side == Side::Exit)
        engine = std::make_unique<CollectEngine>(&terminal);
    else
        engine = std::make_unique<IssueEngine>(&terminal);
    engine->setDelays(delays);
    engine->start();
    if (!idleActions(1))
        return {};
    return engine;
}

void TestEngines::unreadableCard_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("fails");

    QTest::newRow("Idle") << int(Session::Idle) << true;
    QTest::newRow("DataCollect") << int(Session::DataCollect) << true;
    QTest::newRow("WaitUser") << int(Session::WaitUser) << true;
    QTest::newRow("Exit") << int(Session::Exit) << false;
    QTest::newRow("PostExit") << int(Session::PostExit) << false;
}

void TestEngines::unreadableCard() {
    QFETCH(int, state);
    QFETCH(bool, fails);

    build(60000);
    const auto engine = startEngine(Side::Exit);
    QVERIFY(engine);
    session()->setState(Session::State(state));

    insert({});
    if (fails) {
        QCOMPARE(session()->state(), Session::Error);
        QCOMPARE(session()->error(), QStringLiteral("Invalid card"));
    } else {
        // A finished passage stays finished.
        QCOMPARE(int(session()->state()), state);
        QCOMPARE(session()->error(), QString());
        QCOMPARE(mLog->count(QtWarningMsg, "[CollectEngine] WARN: Ignoring in current state : " +
                                               Session::stateToStr(Session::State(state))),
                 1);
    }
}

void TestEngines::secondCardNeverReplacesTheFirst() {
    Terminal& terminal = build(60000);
    const auto engine = startEngine(Side::Exit);
    QVERIFY(engine);

    insert(card(QStringLiteral("AA01")));
    QCOMPARE(session()->state(), Session::DataCollect);
    insert(card(QStringLiteral("BB02")));
    QCOMPARE(session()->cardId(), QStringLiteral("AA01"));
    QCOMPARE(session()->card()->uid(), QStringLiteral("AA01"));

    // The truck leaves with its card in the machine: the passage fails and its
    // report is stored (held, as no dispenser answers to take the card back);
    // then the further card goes into the box, as no vehicle is there.
    emit terminal.loop()->vehicleLeft();
    QTRY_COMPARE_WITH_TIMEOUT(mLog->containing("[CollectEngine] ERROR: No vehicle for card BB02").size(), 1,
                              TryMsec);
    QCOMPARE(stored(terminal, QStringLiteral("AA01")).size(), 1);
}

void TestEngines::vehicleLeavesWithCard() {
    Terminal& terminal = build(60000);
    const auto engine = startEngine(Side::Exit);
    QVERIFY(engine);

    emit terminal.loop()->vehiclePresent();
    QCOMPARE(session()->state(), Session::DataCollect);
    insert(card(QStringLiteral("AA01")));
    const QString uuid = session()->uuid();
    emit terminal.loop()->vehicleLeft();

    QCOMPARE(session()->state(), Session::Error);
    QCOMPARE(session()->error(), QStringLiteral("Vehicle left"));
    // Offered back first, then reported.
    QTRY_COMPARE_WITH_TIMEOUT(mLog->count(QtWarningMsg, "[CollectEngine] WARN: Returning card"), 1, TryMsec);
    // No dispenser answers to take the card back: the report stays stored,
    // saying so, for the card's fate to complete it.
    QTRY_VERIFY_WITH_TIMEOUT(
        stored(terminal, QStringLiteral("AA01")).value(0) &&
            stored(terminal, QStringLiteral("AA01")).first()->errorDetails().contains("Card keep failed"),
        TryMsec);
    const Backend::Transaction::Ptr report = stored(terminal, QStringLiteral("AA01")).first();
    QCOMPARE(report->type(), Backend::Transaction::ErrorReport);
    QCOMPARE(report->uuid(), uuid);
    QVERIFY2(report->errorDetails().startsWith(QLatin1String("Vehicle left : card AA01 going into the box")),
             qPrintable(report->errorDetails()));
    QVERIFY(terminal.reason().startsWith(QLatin1String("Card not taken back")) ||
            terminal.state() != Terminal::Ready);
}

void TestEngines::passageBeforeIdleAction_data() {
    QTest::addColumn<bool>("exit");
    QTest::newRow("card at the exit") << true;
    QTest::newRow("button at the entry") << false;
}

// The next driver acts in the turn between the return to Idle and the queued
// Idle action: the passage they start keeps what they did.
void TestEngines::passageBeforeIdleAction() {
    QFETCH(bool, exit);

    Terminal& terminal = build(60000);
    const auto engine = startEngine(exit ? Side::Exit : Side::Entry);
    QVERIFY(engine);
    emit terminal.loop()->vehiclePresent();
    QCOMPARE(session()->state(), Session::DataCollect);
    const QString left = session()->uuid();

    emit terminal.loop()->vehicleLeft();
    QCOMPARE(session()->state(), Session::Idle);
    if (exit)
        insert(card(QStringLiteral("AA01")));
    else
        emit terminal.button()->pressed();
    QCOMPARE(session()->state(), Session::DataCollect);
    QVERIFY(session()->uuid() != left);
    const QString started = session()->uuid();

    QVERIFY(idleActions(2));
    QCOMPARE(session()->state(), Session::DataCollect);
    QCOMPARE(session()->uuid(), started);
    QVERIFY(session()->buttonPressed());
    if (exit) {
        QVERIFY(session()->card());
        QCOMPARE(session()->cardId(), QStringLiteral("AA01"));
    }
}

void TestEngines::lateReadingsDropped() {
    Terminal& terminal = build(300);
    const auto engine = startEngine(Side::Exit);
    QVERIFY(engine);

    emit terminal.loop()->vehiclePresent();
    const QString first = session()->uuid();
    // The cameras are triggered for the first truck before it leaves.
    QTRY_COMPARE_WITH_TIMEOUT(
        mLog->count(QtInfoMsg, "[CollectEngine] State changed : (1)Idle -> (2)DataCollect"), 1, TryMsec);
    emit terminal.loop()->vehicleLeft();
    QVERIFY(idleActions(2));
    emit terminal.loop()->vehiclePresent();
    const QString second = session()->uuid();

    QTRY_COMPARE_WITH_TIMEOUT(session()->state(), Session::WaitUser, TryMsec);
    QCOMPARE(session()->uuid(), second);
    QCOMPARE(mLog->count(QtWarningMsg, "[CollectEngine] WARN: Dropping camera readings of passage " + first),
             1);
    QCOMPARE(mLog->count(QtInfoMsg, "[CollectEngine] --- DATA COLLECTED -----------------"), 1);
}

// A truck that arrives and leaves before the queued action of DataCollect runs
// starts nothing: no camera run, and no data collection that would move the
// waiting session on to WaitUser with nobody there.
void TestEngines::actionOfALeftStateSkipped() {
    const int cameraDelay = 100;
    Terminal& terminal = build(cameraDelay);
    const auto engine = startEngine(Side::Exit);
    QVERIFY(engine);

    emit terminal.loop()->vehiclePresent();
    emit terminal.loop()->vehicleLeft();
    QVERIFY(idleActions(2));
    QTRY_COMPARE_WITH_TIMEOUT(
        mLog->count(QtInfoMsg, "[CollectEngine] Skipping the action of a state already left : DataCollect"),
        1, TryMsec);
    // Time for a camera run, had one started, to come back.
    QTest::qWait(3 * cameraDelay);
    QCOMPARE(session()->state(), Session::Idle);
    QCOMPARE(mLog->count(QtInfoMsg, "[CollectEngine] --- DATA COLLECTED -----------------"), 0);
}

void TestEngines::stopCancelsReturnToIdle() {
    build();
    Engine::Delays delays = shortDelays();
    // Long enough that the stop, queued at the close, always comes first.
    delays.failureResetMsec = 100;
    const auto engine = startEngine(Side::Exit, delays);
    QVERIFY(engine);
    // Closed, whether the passage's report went out or waits with its card,
    // which no dispenser here takes back.
    int closed = 0;
    connect(engine.get(), &Engine::sessionFinished, this, [&closed]() { ++closed; });
    const QString reset = QStringLiteral("[Engine] ----- Resetting state machine -------");

    // Stopped and started again in the turn after the first passage closes,
    // while its return to Idle is pending.
    auto restart = std::make_shared<QMetaObject::Connection>();
    *restart = connect(
        engine.get(), &Engine::sessionFinished, this,
        [&engine, restart]() {
            QObject::disconnect(*restart);
            engine->stop();
            engine->start();
        },
        Qt::QueuedConnection);
    insert({});
    QTRY_COMPARE_WITH_TIMEOUT(closed, 1, TryMsec);
    QVERIFY(idleActions(2));
    // The first passage's return to Idle would have come by now.
    QTest::qWait(3 * delays.failureResetMsec);
    QCOMPARE(mLog->count(QtWarningMsg, reset), 0);

    // A second failed passage returns to Idle by itself.
    insert({});
    QTRY_COMPARE_WITH_TIMEOUT(closed, 2, TryMsec);
    QTRY_COMPARE_WITH_TIMEOUT(session()->state(), Session::Idle, TryMsec);
    QCOMPARE(mLog->count(QtWarningMsg, reset), 1);
}

void TestEngines::destroyedMidPassage() {
    // The readings stay on their way while the engine is destroyed.
    const int cameraDelay = 500;
    Terminal& terminal = build(cameraDelay);
    auto engine = startEngine(Side::Entry);
    QVERIFY(engine);

    // Readings on their way, then the barrier refusing: a retry armed.
    emit terminal.board()->gpioStateChanged(1, 1);
    QTRY_COMPARE(mLog->count(QtInfoMsg, "[CameraManager] cameraTriggerReceived"), 1);
    session()->setState(Session::Exit);
    QTRY_VERIFY(!mLog->containing(QStringLiteral("Failed to send Barrier open command")).isEmpty());

    engine.reset();
    mLog->clear();
    // Triggered after the engine's: once it is answered, the engine's call and
    // its barrier retry have had their time.
    auto settled = std::make_shared<bool>(false);
    terminal.cameras()->cameraProcess(QString(), {}).done([settled](const Session::Readings&) {
        *settled = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(*settled, TryMsec);

    QCOMPARE(mLog->containing(QStringLiteral("[IssueEngine]")), QStringList());
    QCOMPARE(mLog->containing(QStringLiteral("[Engine]")), QStringList());
    QCOMPARE(session()->state(), Session::Exit);
}

void TestEngines::transitions_data() {
    QTest::addColumn<bool>("exit");
    QTest::addColumn<int>("from");
    // The session holds the card "AA01" before the events come.
    QTest::addColumn<bool>("holdsCard");
    // "present", "left", "button", "card" (a readable "BB02"), "unreadable", "closed".
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<QString>("error");
    // A line the engine logged after its tag, or none.
    QTest::addColumn<QString>("logged");

    const auto row = [](const char* name, bool exit, Session::State from, bool holdsCard,
                        const QStringList& events, Session::State to, bool pressed, const QString& error,
                        const QString& logged) {
        QTest::newRow(name) << exit << int(from) << holdsCard << events << int(to) << pressed << error
                            << logged;
    };
    const QString none;
    // The entry engine names the state as Qt writes the enumeration, the exit engine by its name.
    const auto entryIgnores = [](const char* state) {
        return QStringLiteral("WARN: Ignoring in current state : Session::") + QLatin1String(state);
    };
    const auto exitIgnores = [](const char* state) {
        return QStringLiteral("WARN: Ignoring in current state : ") + QLatin1String(state);
    };
    using S = Session;

    row("entry: Idle, truck arrives", false, S::Idle, false, {"present"}, S::DataCollect, false, none,
        "Vehicle present");
    row("entry: Idle, button starts a passage", false, S::Idle, false, {"button"}, S::DataCollect, true, none,
        "Button pressed");
    row("entry: Idle, truck leaves", false, S::Idle, false, {"left"}, S::Idle, false, none,
        entryIgnores("Idle"));
    row("entry: Idle, boom closes", false, S::Idle, false, {"closed"}, S::Idle, false, none,
        entryIgnores("Idle"));
    row("entry: DataCollect, truck leaves", false, S::DataCollect, false, {"left"}, S::Idle, false, none,
        "Vehicle left");
    row("entry: DataCollect, button remembered", false, S::DataCollect, false, {"button"}, S::DataCollect,
        true, none, entryIgnores("DataCollect"));
    row("entry: DataCollect, second truck", false, S::DataCollect, false, {"present"}, S::DataCollect, false,
        none, entryIgnores("DataCollect"));
    row("entry: WaitUser, button", false, S::WaitUser, false, {"button"}, S::Permission, true, none,
        "Button pressed");
    row("entry: WaitUser, truck leaves", false, S::WaitUser, false, {"left"}, S::Idle, false, none,
        "Vehicle left");
    row("entry: CardProcess, truck leaves", false, S::CardProcess, false, {"left"}, S::CardProcess, false,
        none, entryIgnores("CardProcess"));
    // Before the offer the card is still inside: the offer itself looks at the loop.
    row("entry: WaitCollect, truck leaves before the offer", false, S::WaitCollect, false, {"left"},
        S::WaitCollect, false, none, entryIgnores("WaitCollect"));
    row("entry: WaitCollect, truck arrives", false, S::WaitCollect, false, {"present"}, S::WaitCollect, false,
        none, entryIgnores("WaitCollect"));
    row("entry: Exit, boom closes", false, S::Exit, false, {"closed"}, S::PostExit, false, none,
        "Barrier closed");
    row("entry: Exit, button", false, S::Exit, false, {"button"}, S::Exit, true, none, entryIgnores("Exit"));
    row("entry: PostExit, truck arrives", false, S::PostExit, false, {"present"}, S::PostExit, false, none,
        entryIgnores("PostExit"));

    row("exit: Idle, truck arrives", true, S::Idle, false, {"present"}, S::DataCollect, false, none,
        "Vehicle present");
    row("exit: Idle, card starts a passage", true, S::Idle, false, {"card"}, S::DataCollect, true, none,
        "Card inserted");
    row("exit: Idle, unreadable card", true, S::Idle, false, {"unreadable"}, S::Error, false, "Invalid card",
        "Card inserted");
    row("exit: Idle, truck leaves", true, S::Idle, false, {"left"}, S::Idle, false, none,
        exitIgnores("Idle"));
    row("exit: DataCollect, card kept for the readings", true, S::DataCollect, false, {"card"},
        S::DataCollect, true, none, exitIgnores("DataCollect"));
    row("exit: DataCollect, truck leaves", true, S::DataCollect, false, {"left"}, S::Idle, false, none,
        "Vehicle left");
    row("exit: DataCollect, truck leaves with its card", true, S::DataCollect, true, {"left"}, S::Error,
        false, "Vehicle left", "ERROR: Vehicle left");
    row("exit: WaitUser, card", true, S::WaitUser, false, {"card"}, S::Permission, true, none,
        "Card inserted");
    row("exit: WaitUser, unreadable card", true, S::WaitUser, false, {"unreadable"}, S::Error, false,
        "Invalid card", "Card inserted");
    row("exit: WaitUser, a second card", true, S::WaitUser, true, {"card"}, S::WaitUser, false, none,
        "WARN: Passage already holds card AA01. Returning card BB02 after the passage");
    row("exit: Exit, unreadable card", true, S::Exit, false, {"unreadable"}, S::Exit, false, none,
        exitIgnores("Exit"));
    row("exit: Exit, boom closes", true, S::Exit, false, {"closed"}, S::PostExit, false, none,
        "Barrier closed");
    row("exit: Exit, truck arrives", true, S::Exit, false, {"present"}, S::Exit, false, none,
        exitIgnores("Exit"));
    row("exit: PostExit, boom closes", true, S::PostExit, false, {"closed"}, S::PostExit, false, none,
        exitIgnores("PostExit"));
}

// One cell of an engine's transition table each: the session put into a state,
// events fed in before that state's own action runs, and what the engine made
// of them at once.
void TestEngines::transitions() {
    QFETCH(bool, exit);
    QFETCH(int, from);
    QFETCH(bool, holdsCard);
    QFETCH(QStringList, events);
    QFETCH(int, to);
    QFETCH(bool, pressed);
    QFETCH(QString, error);
    QFETCH(QString, logged);

    Terminal& terminal = build();
    const auto engine = startEngine(exit ? Side::Exit : Side::Entry);
    QVERIFY(engine);
    mLog->clear();

    if (from != Session::Idle)
        session()->setState(Session::State(from));
    if (holdsCard) {
        session()->setCard(card(QStringLiteral("AA01")).staticCast<ZEDUd1Ediv>());
        session()->setCardId(QStringLiteral("AA01"));
    }
    for (const QString& event : events) {
        if (event == QLatin1String("present"))
            emit terminal.loop()->vehiclePresent();
        else if (event == QLatin1String("left"))
            emit terminal.loop()->vehicleLeft();
        else if (event == QLatin1String("button"))
            emit terminal.button()->pressed();
        else if (event == QLatin1String("card"))
            insert(card(QStringLiteral("BB02")));
        else if (event == QLatin1String("unreadable"))
            insert({});
        else if (event == QLatin1String("closed"))
            emit terminal.barrier()->barrierClosed();
        else
            QFAIL(qPrintable("No such event: " + event));
    }

    QCOMPARE(Session::stateToStr(session()->state()), Session::stateToStr(Session::State(to)));
    QCOMPARE(session()->buttonPressed(), pressed);
    QCOMPARE(session()->error(), error);
    const QString tag = exit ? QStringLiteral("[CollectEngine] ") : QStringLiteral("[IssueEngine] ");
    if (!logged.isEmpty())
        QCOMPARE(mLog->count(tag + logged), 1);
    // Taken events log no warning; an ignored one logs exactly one.
    QCOMPARE(mLog->containing(QStringLiteral("WARN: Ignoring in current state")).size(),
             logged.contains(QLatin1String("Ignoring")) ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestEngines)
#include "tst_engines.moc"
