// The program as a process at a lane of simulators, killed without warning
// while a truck passes its barrier: once the open command has reached the
// barrier controller, or while the boom closes behind the truck and before the
// program has read it closed. The truck drives on through the open boom while
// the program is down; then the program starts again on the same working
// directory and database. The passage's transaction (ISSUANCE at the entry,
// SCAN at the exit, carrying the passage's id) reaches the card back office,
// and only once. Asked to stop by a signal instead, with the boom open, the
// program waits for the truck and the boom, books the passage and exits; the
// next truck, which pulls on meanwhile, begins no passage. A stop that comes
// as a truck stands on the loop before its driver acts ends that passage at
// once: no card, no open, no record, and no wait.

#include "ProgramLane.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QtTest>

using namespace ProgramLanes;

namespace {

// Slow enough that the program's status poll (every second) cannot see the
// boom closed before the test, told of the truck leaving, kills it.
const int BoomMoveMsec = 2000;
// A transaction left from the run before goes out as soon as the program's
// queue starts; the handshake with the back office may be slow on a loaded machine.
const int DeliveryMsec = 30000;

// The card an exit driver inserts, as the entry wrote it.
QString entryCard(const QString& uid) {
    const QJsonObject usage{{"type", "entry"},
                            {"usageCounter", 0},
                            {"deviceId", "SN-ENTRY"},
                            {"locationId", "56"},
                            {"timestamp", "2024-05-02T08:15:00"}};
    const QJsonObject data{{"info", QJsonObject{{"version", 0}, {"customsId", 4711}, {"status", "active"}}},
                           {"usageCounter", 1},
                           {"usageLog", QJsonArray{usage}}};
    const QJsonObject card{{"uid", uid}, {"template", "ORVAv1"}, {"data", data}};
    return QString::fromUtf8(QJsonDocument(card).toJson(QJsonDocument::Compact));
}

} // namespace

class TestKilledAtBarrier : public QObject {
    Q_OBJECT

private slots:
    // The log of a run that failed: the next start would print it only as the
    // run before, and a failing function starts none.
    void cleanup() {
        if (QTest::currentTestFailed() && mLane.program())
            qWarning().noquote() << "Program log:\n" + mLane.program()->log();
    }
    void initTestCase();
    void cleanupTestCase();
    void nextTruckAtAStoppingExit();
    void stoppedBeforeTheDriverActsAtTheExit();
    void killedWhileTheTruckPasses_data();
    void killedWhileTheTruckPasses();
    void stoppedWhileTheTruckPasses_data();
    void stoppedWhileTheTruckPasses();
    void nextTruckAtAStoppingEntry();
    void stoppedBeforeTheDriverActsAtTheEntry();
    void eachPassageSentOnce();

private:
    void stopWithTheNextTruck(const QString& model, int signal, const QString& card);
    void stopBeforeTheDriverActs(const QString& model);

    bool running() { return mLane.program() && mLane.program()->process().state() == QProcess::Running; }

    ProgramLane mLane{BoomMoveMsec};
    // The passages whose transaction reached the back office.
    QStringList mPassages;
};

void TestKilledAtBarrier::initTestCase() {
    // The exit first: an entry terminal leaves a card waiting at the reader.
    QVERIFY(mLane.start(ExitModel));
    QVERIFY(mLane.startProgram());
}

void TestKilledAtBarrier::cleanupTestCase() {
    if (mLane.program())
        qInfo().noquote() << "Program log of the last run:\n" + mLane.program()->log();
}

void TestKilledAtBarrier::killedWhileTheTruckPasses_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("boomClosing");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("card");

    QTest::newRow("exit, at the open command") << ExitModel << false << "SCAN"
                                               << "04A1B2C3D4E501";
    QTest::newRow("exit, while the boom closes") << ExitModel << true << "SCAN"
                                                 << "04A1B2C3D4E502";
    // The card is the one the driver takes.
    QTest::newRow("entry, at the open command") << EntryModel << false << "ISSUANCE"
                                                << "";
    QTest::newRow("entry, while the boom closes") << EntryModel << true << "ISSUANCE"
                                                  << "";
}

void TestKilledAtBarrier::killedWhileTheTruckPasses() {
    QFETCH(QString, model);
    QFETCH(bool, boomClosing);
    QFETCH(QString, type);
    QFETCH(QString, card);

    // A terminal of that kind waiting for a truck, whatever the row before left.
    if (!running())
        QVERIFY(mLane.startProgram());
    if (mLane.model() != model) {
        QVERIFY(mLane.setModel(model));
        QVERIFY(mLane.ready(0));
    }

    const int opens = mLane.openCommands();
    const QStringList triggered = mLane.triggerIds();
    const std::unique_ptr<SimulatorProcess> driver =
        mLane.startDriver(card.isEmpty() ? QStringList() : QStringList{"--card", entryCard(card)});
    QVERIFY(driver);
    const auto killPoint = [&]() {
        if (boomClosing)
            return !ProgramLane::step(*driver, "drive-off").isEmpty();
        return mLane.openCommands() > opens;
    };
    const bool reached =
        QTest::qWaitFor([&]() { return killPoint() || !ProgramLane::ended(*driver).isEmpty(); }, PassageMsec);
    mLane.program()->killHard();
    QVERIFY2(reached && killPoint(), "the passage never came to the barrier");

    // The passage is the one the cameras were triggered for.
    QStringList started = mLane.triggerIds().mid(triggered.size());
    QCOMPARE(started.size(), 1);
    const QString uuid = started.first();
    // Killed inside the passage, not after it.
    QVERIFY2(!mLane.program()->log().contains("Sending CardBO transaction : " + uuid),
             "the boom was reported closed before the kill");
    QVERIFY(mLane.transactions(uuid).isEmpty());

    // The truck passes the open boom while the program is down.
    QVERIFY(ProgramLane::waitEnded(*driver));
    if (card.isEmpty())
        card = ProgramLane::step(*driver, "take").value("uid").toString();

    QVERIFY(mLane.startProgram());
    QVERIFY2(QTest::qWaitFor([&]() { return !mLane.transactions(uuid).isEmpty(); }, DeliveryMsec),
             "the passage's transaction never reached the back office");
    const QJsonObject sent = mLane.transactions(uuid).first();
    QCOMPARE(sent.value("type").toString(), type);
    QCOMPARE(sent.value("vezarDbRecordId").toString(), uuid);
    QCOMPARE(sent.value("cardUid").toString(), card);
    QTRY_COMPARE_WITH_TIMEOUT(mLane.rows().value(uuid), QStringLiteral("OK"), Timeouts::Round);
    QCOMPARE(mLane.transactions(uuid).size(), 1);
    mPassages << uuid;
}

void TestKilledAtBarrier::stoppedWhileTheTruckPasses_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    // The terminal the program was started from has closed.
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// Asked to stop with the boom open, the program lets the truck drive off and
// the boom close, books the passage as it ended, and only then exits. The
// truck takes its time, longer than the exit's own delay. At the entry, which
// the rows before end with: the card an entry leaves waiting at the reader
// would block an exit's card path.
void TestKilledAtBarrier::stoppedWhileTheTruckPasses() {
    QFETCH(int, signal);
    if (signal == SIGHUP && ProgramProcess::hangUpIgnored())
        QSKIP("hang-ups ignored in this run (nohup), and so in the program");

    if (!running())
        QVERIFY(mLane.startProgram());
    if (mLane.model() != EntryModel) {
        QVERIFY(mLane.setModel(EntryModel));
        QVERIFY(mLane.ready(0));
    }

    const QStringList triggered = mLane.triggerIds();
    const std::unique_ptr<SimulatorProcess> driver = mLane.startDriver({"--step-ms", "1500"});
    QVERIFY(driver);
    const bool opened = QTest::qWaitFor(
        [&]() {
            return !ProgramLane::step(*driver, "open").isEmpty() || !ProgramLane::ended(*driver).isEmpty();
        },
        PassageMsec);
    QVERIFY2(opened, "the boom never opened");
    // A driver who gave up says why.
    if (!ProgramLane::ended(*driver).isEmpty())
        QVERIFY(ProgramLane::waitEnded(*driver));
    const QStringList started = mLane.triggerIds().mid(triggered.size());
    QCOMPARE(started.size(), 1);
    const QString uuid = started.first();

    ProgramProcess* program = mLane.program();
    program->sendSignal(signal);
    QVERIFY(ProgramLane::waitEnded(*driver));
    QVERIFY2(program->endedWell(), "the program did not end by itself with exit code 0");
    const QString log = program->log();
    // Booked as the passage ended, not cut short as it stood.
    QVERIFY(!log.contains("Engine stopped during the passage"));
    QVERIFY(log.contains("Sending CardBO transaction : " + uuid + " (type=ISSUANCE"));
    QVERIFY(log.contains(QStringLiteral("[StopSignals] WARN: Signal %1 received : stopping").arg(signal)));
    QVERIFY(log.contains("[GUIManager] Holding the stop until the passage ends"));
    QVERIFY(log.contains("[GUIManager] Passage ended : stopping"));
    const QString card = ProgramLane::step(*driver, "take").value("uid").toString();

    QVERIFY(mLane.startProgram());
    QVERIFY2(QTest::qWaitFor([&]() { return !mLane.transactions(uuid).isEmpty(); }, DeliveryMsec),
             "the passage's transaction never reached the back office");
    const QJsonObject sent = mLane.transactions(uuid).first();
    QCOMPARE(sent.value("type").toString(), QStringLiteral("ISSUANCE"));
    QCOMPARE(sent.value("cardUid").toString(), card);
    QTRY_COMPARE_WITH_TIMEOUT(mLane.rows().value(uuid), QStringLiteral("OK"), Timeouts::Round);
    QCOMPARE(mLane.transactions(uuid).size(), 1);
    mPassages << uuid;
}

// At the exit first, which the test starts with: an entry terminal leaves a card
// waiting at the reader.
void TestKilledAtBarrier::nextTruckAtAStoppingExit() {
    stopWithTheNextTruck(ExitModel, SIGINT, QStringLiteral("04A1B2C3D4E5A1"));
}

void TestKilledAtBarrier::nextTruckAtAStoppingEntry() {
    stopWithTheNextTruck(EntryModel, SIGTERM, QString());
}

// Asked to stop while its truck passes, the program lets that passage end. The
// next truck pulls on as the first drives off, and its driver presses the
// button (entry) or offers a card (exit) until the program has ended: no
// passage begins for it, the card slot stays shut, the boom opens only for
// the first truck, and the program ends by itself.
void TestKilledAtBarrier::stopWithTheNextTruck(const QString& model, int signal, const QString& card) {
    if (!running())
        QVERIFY(mLane.startProgram());
    if (mLane.model() != model) {
        QVERIFY(mLane.setModel(model));
        QVERIFY(mLane.ready(0));
    }
    const bool exit = model == ExitModel;
    const int opens = mLane.openCommands();
    const QStringList triggered = mLane.triggerIds();
    QStringList slow{"--step-ms", "1500"};
    if (exit)
        slow << "--card" << entryCard(card);
    const std::unique_ptr<SimulatorProcess> driver = mLane.startDriver(slow);
    QVERIFY(driver);
    const bool opened = QTest::qWaitFor(
        [&]() {
            return !ProgramLane::step(*driver, "open").isEmpty() || !ProgramLane::ended(*driver).isEmpty();
        },
        PassageMsec);
    QVERIFY2(opened, "the boom never opened");
    if (!ProgramLane::ended(*driver).isEmpty())
        QVERIFY(ProgramLane::waitEnded(*driver));
    QCOMPARE(mLane.triggerIds().mid(triggered.size()).size(), 1);
    const QString uuid = mLane.triggerIds().mid(triggered.size()).first();

    ProgramProcess* program = mLane.program();
    program->sendSignal(signal);
    const bool droveOff = QTest::qWaitFor(
        [&]() {
            return !ProgramLane::step(*driver, "drive-off").isEmpty() ||
                   !ProgramLane::ended(*driver).isEmpty();
        },
        PassageMsec);
    QVERIFY2(droveOff, "the first truck never drove off");
    QVERIFY(mLane.setPin(1, 1));
    const QJsonObject nextCard = QJsonDocument::fromJson(entryCard("04A1B2C3D4E5A9").toUtf8()).object();
    int offered = 0;
    int taken = 0;
    QDeadlineTimer deadline(ProgramProcess::StopMsec);
    while (program->process().state() != QProcess::NotRunning && !deadline.hasExpired()) {
        ++offered;
        if (exit) {
            if (!mLane.cardControl({{"cmd", "insert"}, {"card", nextCard}}).isEmpty())
                ++taken;
        } else {
            QVERIFY(mLane.setPin(0, 1));
            QTest::qWait(300);
            QVERIFY(mLane.setPin(0, 0));
        }
        QTest::qWait(300);
    }
    const bool ended = program->process().state() == QProcess::NotRunning;
    QVERIFY(mLane.setPin(0, 0));
    QVERIFY(mLane.setPin(1, 0));
    QVERIFY(ProgramLane::waitEnded(*driver));
    QVERIFY2(ended && program->endedWell(), "the program did not end by itself with exit code 0");
    QVERIFY2(offered > 1, "the next truck's driver never acted before the program ended");

    const QString log = program->log();
    QCOMPARE(taken, 0);
    QCOMPARE(mLane.triggerIds().mid(triggered.size()), QStringList{uuid});
    QCOMPARE(mLane.openCommands(), opens + 1);
    QVERIFY(log.contains("[Terminal] WARN: Stop decided : no passage begins from now on"));
    QVERIFY(log.contains("[Terminal] State changed : (1) Busy (reason=Terminal stopping)"));
    QVERIFY(log.contains("[GUIManager] Passage ended : stopping"));
    QVERIFY(log.contains("Sending CardBO transaction : " + uuid +
                         (exit ? QStringLiteral(" (type=SCAN") : QStringLiteral(" (type=ISSUANCE"))));

    QVERIFY(mLane.startProgram());
    QVERIFY2(QTest::qWaitFor([&]() { return !mLane.transactions(uuid).isEmpty(); }, DeliveryMsec),
             "the passage's transaction never reached the back office");
    QTRY_COMPARE_WITH_TIMEOUT(mLane.rows().value(uuid), QStringLiteral("OK"), Timeouts::Round);
    QCOMPARE(mLane.transactions(uuid).size(), 1);
    mPassages << uuid;
}

void TestKilledAtBarrier::stoppedBeforeTheDriverActsAtTheExit() {
    stopBeforeTheDriverActs(ExitModel);
}

void TestKilledAtBarrier::stoppedBeforeTheDriverActsAtTheEntry() {
    stopBeforeTheDriverActs(EntryModel);
}

// The truck pulls onto the loop and its passage begins (the cameras are
// triggered); the stop comes before the driver inserts a card or presses the
// button. The passage holds nothing: it ends with the stop, and the program
// exits without waiting for it.
void TestKilledAtBarrier::stopBeforeTheDriverActs(const QString& model) {
    if (!running())
        QVERIFY(mLane.startProgram());
    if (mLane.model() != model) {
        QVERIFY(mLane.setModel(model));
        QVERIFY(mLane.ready(0));
    }
    const int opens = mLane.openCommands();
    const QStringList triggered = mLane.triggerIds();
    const QMap<QString, QString> rowsBefore = mLane.rows();
    QVERIFY(mLane.setPin(1, 1));
    QVERIFY2(QTest::qWaitFor([&]() { return mLane.triggerIds().size() > triggered.size(); }, PassageMsec),
             "no passage began for the truck");

    ProgramProcess* program = mLane.program();
    program->sendSignal(SIGTERM);
    const bool ended = program->endedWell();
    QVERIFY(mLane.setPin(1, 0));
    QVERIFY2(ended, "the program did not end by itself with exit code 0");
    const QString log = program->log();
    QVERIFY(
        log.contains("[Terminal] WARN: Terminal stopping : ending the passage in progress, which holds no "
                     "card and no press"));
    QVERIFY(!log.contains("[GUIManager] Holding the stop until the passage ends"));
    QVERIFY(!log.contains("Issuing card"));
    QVERIFY(!log.contains("Processing card"));
    QCOMPARE(mLane.openCommands(), opens);
    QCOMPARE(mLane.rows(), rowsBefore);
    // The exit's slot was shut, and found with no card in it, before the program ended.
    if (model == ExitModel)
        QVERIFY(log.contains("[CollectEngine] No card left in the machine's path for the stop"));
}

// Later runs and passages send none of them again, and nothing else.
void TestKilledAtBarrier::eachPassageSentOnce() {
    QVERIFY(!mPassages.isEmpty());
    const QMap<QString, QString> stored = mLane.rows();
    for (const QString& uuid : qAsConst(mPassages)) {
        QCOMPARE(mLane.transactions(uuid).size(), 1);
        QCOMPARE(stored.value(uuid), QStringLiteral("OK"));
    }
    QCOMPARE(mLane.cardBo().requests("/transaction").size(), mPassages.size());
    QCOMPARE(stored.size(), mPassages.size());
}

QTEST_GUILESS_MAIN(TestKilledAtBarrier)
#include "tst_killedatbarrier.moc"
