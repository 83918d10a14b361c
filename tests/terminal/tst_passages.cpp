// Whole entry passages on a real terminal hub against every simulator of the
// lane, driven by sim/passage.py or step by step: what the card services, the
// barrier, the weighing server, the service bus and the card back office
// received; the terminal's readiness from live peers and its engine from the
// dispenser's model; passages through faults of the barrier, the back
// office and a camera, none of which may lose the passage's transaction; and a
// card that a crash left in the machine.

#include "Lane.h"
#include "devices/Loop.h"
#include "terminal/CollectEngine.h"
#include "terminal/IssueEngine.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Lanes;

namespace {

const QString Plate = QStringLiteral("XYZ1234");
const QString Container = QStringLiteral("MSCU7654321");

} // namespace

class TestPassages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entryThroughDriver();
    void readiness_data();
    void readiness();
    void engineFromModel_data();
    void engineFromModel();
    void barrierDropsMidPassage();
    void backOfficeDown();
    void cameraNeverAnswers();
    void typeChangeWaitsForThePassage();
    void resumeLeavesAnErrorStopped();
    void pauseOutlastsARecovery();
    void stopEndsTheRetries();
    void nextZoneOccupied();
    void brokerRestartBetweenPassages();
    void leftCard_data();
    void leftCard();
    void linkLostAsThePassageEnds();

private:
    bool ready() { return mLane->ready(*mLog); }
    QList<QJsonObject> driveEntry() { return mLane->drive({"--road", "entry", "--plate", Plate}); }
    void press();
    // The open commands the barrier controller received so far.
    int openCommands() const { return mPeers.barrier.commands(1); }

    LanePeers mPeers;
    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<Lane> mLane;
};

void TestPassages::initTestCase() {
    QVERIFY(mPeers.start());
}

void TestPassages::init() {
    QVERIFY(mPeers.reset());
    mLog = std::make_unique<LogCapture>();
    mLane = std::make_unique<Lane>(mPeers);
}

void TestPassages::cleanup() {
    mLane.reset();
    mLog.reset();
    // A test that failed with the link lost leaves the broker to the next one.
    mPeers.broker.thaw();
}

void TestPassages::press() {
    mLane->gpio().setLevel(0, 1);
    QTRY_VERIFY_WITH_TIMEOUT(mLog->count("[Button] User Button state changed : pressed") > 0,
                             Timeouts::Round);
    mLane->gpio().setLevel(0, 0);
}

void TestPassages::entryThroughDriver() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    const QString uid = mLane->session()->cardId();
    const int barrierRequests = mPeers.barrier.requests().size();

    const QList<QJsonObject> steps =
        mLane->drive({"--road", "entry", "--plate", Plate, "--container", Container});
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(mLane->passages().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), QList<bool>{true}, Timeouts::Round);
    const QString uuid = mLane->passages().first();

    // The card prepared before the truck came is the one written and taken.
    const QList<QJsonObject> writes = mLane->cardRequests("card/write");
    QCOMPARE(writes.size(), 1);
    const QJsonObject taken = Lane::step(steps, "take");
    QCOMPARE(taken.value("uid").toString(), uid);
    // The log names the card the driver took, not an empty result of the dispenser.
    QCOMPARE(mLog->count("[IssueEngine] Card collected successfully : " + uid), 1);
    const QJsonObject content = taken.value("data").toObject();
    QCOMPARE(content.value("info").toObject().value("customsId").toInt(), CustomsId.toInt());
    QCOMPARE(content.value("info").toObject().value("status").toString(), QStringLiteral("active"));
    QCOMPARE(content.value("usageCounter").toInt(), 1);
    const QJsonArray usage = content.value("usageLog").toArray();
    QCOMPARE(usage.size(), 1);
    QCOMPARE(usage.first().toObject().value("type").toString(), QStringLiteral("entry"));
    QCOMPARE(usage.first().toObject().value("usageCounter").toInt(), 0);
    QCOMPARE(usage.first().toObject().value("deviceId").toString(), DeviceId);
    QCOMPARE(usage.first().toObject().value("locationId").toString(), LocationId);

    // The plain open command, then the boom went down behind the truck.
    int opens = 0;
    for (const QJsonObject& request : mPeers.barrier.requests().mid(barrierRequests)) {
        if (request.value("address").toInt() == 0 &&
            (request.value("value").toInt() == 1 || request.value("values").toArray() == QJsonArray{1}))
            ++opens;
    }
    QCOMPARE(opens, 1);
    QVERIFY(!Lane::step(steps, "closed").isEmpty());

    const QList<QJsonObject> weighed = LanePeers::bodies(mPeers.weighing, "/api/Passages");
    QCOMPARE(weighed.size(), 1);
    QCOMPARE(weighed.first().value("licensePlate").toString(), Plate);
    QCOMPARE(weighed.first().value("cardId").toString(), uid);
    QCOMPARE(weighed.first().value("scaleId").toString(), ScaleId);

    const QList<QJsonObject> front = LanePeers::bodies(mPeers.esb, "/truckAlprFront");
    QCOMPARE(front.size(), 1);
    QCOMPARE(front.first().value("frontPlateNumber").toString(), Plate);
    QCOMPARE(front.first().value("cardId").toString(), uid);
    QCOMPARE(front.first().value("cardReaderId").toString(), DeviceId);

    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), 1, Timeouts::Round);
    const QJsonObject issuance = mPeers.transactions(uuid).first();
    QCOMPARE(issuance.value("type").toString(), QStringLiteral("ISSUANCE"));
    QCOMPARE(issuance.value("cardUid").toString(), uid);
    QCOMPARE(issuance.value("deviceSerial").toString(), DeviceId);
    QCOMPARE(issuance.value("vezarDbRecordId").toString(), uuid);
    QVERIFY(issuance.value("errorDetails").isNull());

    // Back to Idle, with the next card on the reader.
    QVERIFY(mLane->backToIdle(uuid));
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->session()->cardId().isEmpty(), Timeouts::Round);
    QCOMPARE(mLane->terminal().state(), Terminal::Ready);
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().database()->transPending().isEmpty(), Timeouts::Round);
}

void TestPassages::readiness_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");

    // Each fault comes with those after it in the order of the checks, where
    // the lane can give them at once: the first one is the reason.
    QTest::newRow("not registered, barrier unreachable") << "unregistered"
                                                         << "Terminal not registered";
    QTest::newRow("cartridge empty, barrier unreachable") << "no cards"
                                                          << "No more cards";
    QTest::newRow("barrier unreachable, no customs id") << "no barrier"
                                                        << "Barrier inactive";
    QTest::newRow("barrier in priority, no customs id") << "priority"
                                                        << "Barrier priority open";
    QTest::newRow("no customs id, unknown model") << "no customs"
                                                  << "Missing Customs id";
    QTest::newRow("model in lower case") << "lower case"
                                         << "Missing Terminal type";
    QTest::newRow("nothing wrong") << "none"
                                   << "";
}

void TestPassages::readiness() {
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const FreePort::Closed deadPort;
    const QString deadBarrier = QStringLiteral("tcp://127.0.0.1:%1").arg(deadPort.port());
    QVERIFY(mLane->start(EntryModel, [&](Config& config) {
        if (fault == "unregistered" || fault == "no cards" || fault == "no barrier")
            config.set("barrier/url", deadBarrier);
        if (fault == "no barrier" || fault == "priority" || fault == "no customs")
            config.set("terminal/customsId", "");
    }));
    if (fault == "unregistered")
        mLane->terminal().database()->setParam("apiKey", QString());
    if (fault == "no cards")
        QVERIFY(!mLane->cardControl({{"cmd", "cartridge"}, {"count", 0}}).isEmpty());
    if (fault == "priority")
        QVERIFY(mPeers.barrier.control(R"({"cmd":"priority","on":true})"));
    if (fault == "no customs")
        QVERIFY(!mLane->cardControl({{"cmd", "model"}, {"model", "ELX1"}}).isEmpty());
    if (fault == "lower case")
        QVERIFY(!mLane->cardControl({{"cmd", "model"}, {"model", EntryModel.toLower()}}).isEmpty());

    const Terminal::State state = reason.isEmpty() ? Terminal::Ready : Terminal::Error;
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().state() == state && mLane->terminal().reason() == reason,
                             PassageMsec);
    if (state == Terminal::Error)
        QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::Stopped, Timeouts::Round);
}

void TestPassages::engineFromModel_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("then");

    QTest::newRow("entry, then exit") << EntryModel << ExitModel;
    QTest::newRow("exit, then entry") << ExitModel << EntryModel;
}

void TestPassages::engineFromModel() {
    QFETCH(QString, first);
    QFETCH(QString, then);
    const auto isEntry = [this]() {
        return qobject_cast<IssueEngine*>(mLane->terminal().engine()) != nullptr;
    };
    const auto isExit = [this]() {
        return qobject_cast<CollectEngine*>(mLane->terminal().engine()) != nullptr;
    };

    QVERIFY(mLane->start(first));
    QVERIFY(ready());
    QVERIFY(first == EntryModel ? isEntry() : isExit());
    QSignalSpy changed(&mLane->terminal(), &Terminal::sessionChanged);

    QVERIFY(!mLane->cardControl({{"cmd", "model"}, {"model", then}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(then == EntryModel ? isEntry() : isExit(), Timeouts::Round);
    QCOMPARE(changed.count(), 1);
    // The new engine runs its own Idle: a card on the reader, or acceptance on.
    QVERIFY(ready());
    if (then == ExitModel)
        QVERIFY(!mLane->cardRequests("accept/enable").isEmpty());
    QCOMPARE(mLane->terminal().type(), Terminal::modelToType(then));
}

void TestPassages::barrierDropsMidPassage() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    manager::Barrier* barrier = mLane->terminal().barrier();

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().dispenser()->cardInMouth(), PassageMsec);
    QCOMPARE(mLane->session()->state(), Session::WaitCollect);
    const QString uid = mLane->session()->cardId();

    // The controller goes away while the card waits in the mouth; the open
    // command cannot be sent, and after a few tries the passage ends as failed
    // rather than hold the truck at a shut boom until the exit bound.
    QVERIFY(mPeers.barrier.control(R"({"cmd":"restart","downMs":3000})"));
    QTRY_VERIFY_WITH_TIMEOUT(!barrier->active(), Timeouts::Round);
    QVERIFY(!mLane->cardControl({{"cmd", "take"}}).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::Exit, Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(
        mLog->count("[IssueEngine] ERROR: Failed to send Barrier open command. Retrying in 1000 msec") > 0,
        Timeouts::Round);
    // A passage in progress keeps the terminal's state.
    QCOMPARE(mLane->terminal().state(), Terminal::Ready);

    QCOMPARE(mLane->passages().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), QList<bool>{false}, PassageMsec);
    QCOMPARE(mLog->count("[IssueEngine] ERROR: Failed to send Barrier open command. Retrying in 1000 msec"),
             Engine::UnsentOpenLimit - 1);
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(mLane->passages().first()).size(), 1, PassageMsec);
    const QJsonObject report = mPeers.transactions(mLane->passages().first()).first();
    QCOMPARE(report.value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(report.value("errorDetails").toString(),
             QStringLiteral("Barrier inactive : card %1 handed over").arg(uid));
    QVERIFY(!barrier->isOpen());
    // Out of order until the controller is back; the truck backs off.
    mLane->gpio().setLevel(1, 0);
    QVERIFY(mLane->backToIdle(mLane->passages().first()));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().state(), Terminal::Ready, PassageMsec);
}

void TestPassages::backOfficeDown() {
    QVERIFY(mPeers.cardbo.setMode("drop", "transaction"));
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());

    const QList<QJsonObject> steps = driveEntry();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(mLane->passages().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), QList<bool>{true}, Timeouts::Round);
    const QString uuid = mLane->passages().first();

    // Tried and kept: the passage itself ends as any other. (The HTTP stack
    // itself sends a request again on a connection closed without an answer.)
    QTRY_VERIFY_WITH_TIMEOUT(!mPeers.transactions(uuid).isEmpty(), Timeouts::Round);
    Backend::Database* database = mLane->terminal().database();
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->terminal().cardBO()->transactionQueue().busy(), Timeouts::Round);
    QCOMPARE(database->transPending().size(), 1);
    QCOMPARE(database->transPending().first()->uuid(), uuid);
    QVERIFY(mLane->backToIdle(uuid));

    // The back office is back; the retry is due a minute later.
    QVERIFY(mPeers.cardbo.setMode("normal", "transaction"));
    const int attempts = mPeers.transactions(uuid).size();
    Backend::TransactionQueue& queue = mLane->terminal().cardBO()->transactionQueue();
    queue.setClock([]() { return QDateTime::currentDateTime().addSecs(61); });
    mLane->terminal().cardBO()->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), attempts + 1, Timeouts::Round);
    QCOMPARE(mPeers.transactions(uuid).last().value("type").toString(), QStringLiteral("ISSUANCE"));
    QTRY_VERIFY_WITH_TIMEOUT(database->transPending().isEmpty(), Timeouts::Round);
}

void TestPassages::cameraNeverAnswers() {
    QVERIFY(mPeers.cameras.setMode("alpr1", "silent"));
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    const QString uid = mLane->session()->cardId();

    const QList<QJsonObject> steps = driveEntry();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QVERIFY(mLog->count("[IssueEngine] Cameras  : 2") == 1);

    // The back plate stands in for the weighing server; the bus gets the
    // passage without front camera fields.
    const QList<QJsonObject> weighed = LanePeers::bodies(mPeers.weighing, "/api/Passages");
    QCOMPARE(weighed.size(), 1);
    QCOMPARE(weighed.first().value("licensePlate").toString(), Plate);
    const QList<QJsonObject> front = LanePeers::bodies(mPeers.esb, "/truckAlprFront");
    QCOMPARE(front.size(), 1);
    QVERIFY(front.first().value("frontPlateNumber").isNull());
    QCOMPARE(front.first().value("cardId").toString(), uid);

    QCOMPARE(mLane->passages().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), QList<bool>{true}, Timeouts::Round);
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(mLane->passages().first()).size(), 1, Timeouts::Round);
    QCOMPARE(mPeers.transactions(mLane->passages().first()).first().value("type").toString(),
             QStringLiteral("ISSUANCE"));
}

// The dispenser republishing another model mid-passage (a service restart):
// the passage runs to its end and delivers its transaction, then the engine
// changes.
void TestPassages::typeChangeWaitsForThePassage() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    QVERIFY(!mLane->cardControl({{"cmd", "model"}, {"model", ExitModel}}).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().type(), Terminal::modelToType(ExitModel), Timeouts::Round);
    QVERIFY(qobject_cast<IssueEngine*>(mLane->terminal().engine()));
    QCOMPARE(mLane->session()->state(), Session::WaitUser);

    press();
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().dispenser()->cardInMouth(), PassageMsec);
    QVERIFY(!mLane->cardControl({{"cmd", "take"}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().barrier()->isOpen(), PassageMsec);
    QVERIFY(mPeers.barrier.control(R"({"cmd":"loop","loop":"A","vehicle":true})"));
    mLane->gpio().setLevel(1, 0);
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().barrier()->loopA(), Timeouts::Round);
    QVERIFY(mPeers.barrier.control(R"({"cmd":"loop","loop":"A","vehicle":false})"));

    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), QList<bool>{true}, PassageMsec);
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(mLane->passages().first()).size(), 1, PassageMsec);
    QCOMPARE(mPeers.transactions(mLane->passages().first()).first().value("type").toString(),
             QStringLiteral("ISSUANCE"));
    // Released only once the passage is back in Idle.
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<CollectEngine*>(mLane->terminal().engine()), PassageMsec);
    QVERIFY(ready());
}

// A card test pauses the terminal; a fault arriving meanwhile must keep the
// engine stopped when the test resumes it, until the terminal recovers.
void TestPassages::resumeLeavesAnErrorStopped() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());

    mLane->terminal().pause();
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::Stopped, Timeouts::Round);
    QVERIFY(mPeers.barrier.control(R"({"cmd":"priority","on":true})"));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().reason(), QStringLiteral("Barrier priority open"),
                              PassageMsec);
    // Paused, a state change starts nothing either.
    QCOMPARE(mLane->session()->state(), Session::Stopped);

    mLane->terminal().resume();
    QCOMPARE(mLane->session()->state(), Session::Stopped);
    QCOMPARE(mLane->terminal().state(), Terminal::Error);

    QVERIFY(mPeers.barrier.control(R"({"cmd":"priority","on":false})"));
    QVERIFY(ready());
}

// Paused for a card test, the terminal falls into an error and recovers from
// it: the recovery must not start the engine behind the test's back. It runs
// again when the test resumes it.
void TestPassages::pauseOutlastsARecovery() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());

    mLane->terminal().pause();
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::Stopped, Timeouts::Round);
    QVERIFY(mPeers.barrier.control(R"({"cmd":"restart","downMs":1000})"));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().reason(), QStringLiteral("Barrier inactive"), PassageMsec);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().state(), Terminal::Ready, PassageMsec);
    // The engine follows the terminal's state a turn later; give it that turn and more.
    QTest::qWait(500);
    QCOMPARE(mLane->session()->state(), Session::Stopped);
    QCOMPARE(mLog->count(QtWarningMsg, "[Terminal] WARN: Terminal recovered from error: starting engine"), 0);

    mLane->terminal().resume();
    QCOMPARE(mLane->session()->state(), Session::Idle);
    QVERIFY(ready());
}

// The engine stopped while the barrier refuses the open command and the
// dispenser fails to bring the next card to the reader, both being retried:
// nothing reaches the barrier or the card services afterwards and the session
// stays as the stop left it.
void TestPassages::stopEndsTheRetries() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    // The card at the reader goes to this truck; the next one never comes.
    QVERIFY(!mLane
                 ->cardControl({{"cmd", "fail"},
                                {"service", "dispenser"},
                                {"command", "issue"},
                                {"description", "Motor fault"},
                                {"times", 1000}})
                 .isEmpty());
    const QList<QJsonObject> steps = driveEntry();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    const auto issues = [this]() {
        return mLane->cardRequests("dispenser/issue").size();
    };
    const int firstIssue = issues();
    QTRY_VERIFY_WITH_TIMEOUT(issues() >= firstIssue + 2, PassageMsec);

    // The engine in Exit with the controller refusing every command.
    QVERIFY(mPeers.barrier.control(R"({"cmd":"reply","mode":"exception"})"));
    const int opens = openCommands();
    // A truck under the boom: the open is asked only for a vehicle on the loop.
    mLane->gpio().setLevel(1, 1);
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().loop()->isOccupied(), Timeouts::Round);
    mLane->session()->setState(Session::Exit);
    QTRY_VERIFY_WITH_TIMEOUT(openCommands() >= opens + 2, PassageMsec);
    QVERIFY(mLane->terminal().barrier()->active());

    // Stopped and held so, as a card test holds it: the terminal, out of order
    // for its failed card preparation, would otherwise start the engine again
    // to ask for the card anew.
    mLane->terminal().pause();
    QCOMPARE(mLane->session()->state(), Session::Stopped);
    QSignalSpy changes(mLane->session(), &Session::stateChanged);
    // A request already on its way when the engine stopped lands meanwhile.
    const int retryMsec = mLane->terminal().engine()->delays().retryMsec;
    QTest::qWait(retryMsec / 2);
    const int issuesAtStop = issues();
    const int opensAtStop = openCommands();
    QTest::qWait(3 * retryMsec + retryMsec / 2);
    QCOMPARE(issues(), issuesAtStop);
    QCOMPARE(openCommands(), opensAtStop);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(mLane->session()->state(), Session::Stopped);
}

// The truck before is still in the next zone: the entry refuses the next one
// before any card is written or issued and before the barrier moves, and
// reports the refusal to the back office.
void TestPassages::nextZoneOccupied() {
    // The refused passage is looked at during the pause before Idle.
    mLane->setDelays(Engine::Delays());
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    Zone* zone = mLane->terminal().zone();
    QVERIFY(zone->isEnabled());
    QVERIFY(mPeers.neighbourReports(true));
    QTRY_VERIFY_WITH_TIMEOUT(zone->isOccupied(), Timeouts::Round);
    const QString uid = mLane->session()->cardId();
    const int opens = openCommands();
    // The card at the reader was brought there by the preparation.
    const int issues = mLane->cardRequests("dispenser/issue").size();

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    press();
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), QList<bool>{false}, PassageMsec);
    QCOMPARE(mLane->session()->error(), QStringLiteral("Next zone is occupied"));
    const QString uuid = mLane->passages().first();
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), 1, Timeouts::Round);
    const QJsonObject report = mPeers.transactions(uuid).first();
    QCOMPARE(report.value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(report.value("errorDetails").toString(), QStringLiteral("Next zone is occupied"));

    // Back to Idle with the same card still waiting at the reader: nothing was
    // made of it, nothing came out, the boom stayed down.
    mLane->gpio().setLevel(1, 0);
    QVERIFY(mLane->backToIdle(uuid));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->cardId(), uid, Timeouts::Round);
    QCOMPARE(mLane->cardRequests("card/create").size(), 0);
    QCOMPARE(mLane->cardRequests("card/write").size(), 0);
    QCOMPARE(mLane->cardRequests("dispenser/eject").size(), 0);
    QCOMPARE(mLane->cardRequests("dispenser/issue").size(), issues);
    QVERIFY(!mLane->terminal().dispenser()->cardInMouth());
    QCOMPARE(openCommands(), opens);
    QCOMPARE(mPeers.transactions(uuid).size(), 1);
    QCOMPARE(mLane->passages().size(), 1);
}

// The broker goes away and comes back between two trucks: every link
// subscribes again and the next passage runs as the first did.
void TestPassages::brokerRestartBetweenPassages() {
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    QList<QJsonObject> steps = driveEntry();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QVERIFY(mLane->backToIdle(mLane->passages().first()));
    // The truck reaches the next lane and leaves it, freeing the zone.
    QVERIFY(mPeers.neighbourReports(true));
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().zone()->remoteTerminal()->isOccupied(), Timeouts::Round);
    QVERIFY(mPeers.neighbourReports(false));
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->terminal().zone()->isOccupied(), Timeouts::Round);

    QVERIFY(mPeers.broker.restart());
    // Connected again and every link's state heard anew before the next truck.
    QTRY_COMPARE_WITH_TIMEOUT(
        mLog->count("[MqttClient][lane-terminal] Connected to broker " + mPeers.broker.host()), 2,
        PassageMsec);
    QVERIFY(ready());
    steps = driveEntry();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), (QList<bool>{true, true}), Timeouts::Round);
    for (const QString& uuid : mLane->passages())
        QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), 1, Timeouts::Round);
}

void TestPassages::leftCard_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("kept");

    // A card presented to a driver who is gone goes into the box; a card on the
    // reader is the one prepared for the next truck.
    QTest::newRow("in the mouth") << "mouth" << true;
    QTest::newRow("on the reader") << "rfid" << false;
}

void TestPassages::leftCard() {
    QFETCH(QString, where);
    QFETCH(bool, kept);
    const QString left = QStringLiteral("04FEEDC0FFEE%1").arg(where == "mouth" ? 11 : 12);

    QVERIFY(mLane->prepare(EntryModel));
    QVERIFY(!mLane->cardControl({{"cmd", "leave"}, {"where", where}, {"card", QJsonObject{{"uid", left}}}})
                 .isEmpty());
    QVERIFY(mLane->launch());
    QList<Lane::Seen> seen;
    QObject watcher;
    mLane->watchStates(watcher, seen);
    QVERIFY(ready());

    const int readyAt = Lane::firstReady(seen);
    QVERIFY(readyAt >= 0);
    QVERIFY(!seen.at(readyAt).cardInMouth);
    QCOMPARE(seen.at(readyAt).boxCount, kept ? 1 : 0);
    const QJsonArray bin = mLane->dump().value("bin").toArray();
    QCOMPARE(bin.size(), kept ? 1 : 0);
    if (!kept) {
        QCOMPARE(mLane->session()->cardId(), left);
        QVERIFY(mLog->containing("[LeftCardClearer] WARN").isEmpty());
        QVERIFY(mPeers.errorReports(left).isEmpty());
        return;
    }
    QCOMPARE(mLog->count("[LeftCardClearer] WARN: Card left in machine at start : in mouth"), 1);
    QCOMPARE(bin.first().toObject().value("uid").toString(), left);
    // The next truck's card is a fresh one from the cartridge.
    QVERIFY(mLane->session()->cardId() != left);
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.errorReports(left).size(), 1, PassageMsec);
    const QJsonObject report = mPeers.errorReports(left).first();
    QCOMPARE(report.value("errorDetails").toString(), QStringLiteral("Card left in machine at start"));
    QCOMPARE(report.value("deviceSerial").toString(), DeviceId);
    QCOMPARE(report.value("vezarDbRecordId").toString(), report.value("transactionUid").toString());
}

// The link to the card services is lost as a passage ends: the card
// preparation of the Idle state fails, and the terminal is out of order with
// that reason, never Ready, until the preparation is asked again over the link
// come back and answered; the next truck gets that card.
void TestPassages::linkLostAsThePassageEnds() {
    Engine::Delays delays = Lane::shortDelays();
    delays.exitTimeoutMsec = 2000;
    mLane->setDelays(delays);
    QVERIFY(mLane->start(EntryModel));
    QVERIFY(ready());
    const QString prepared = QStringLiteral("[IssueEngine] Card prepared : ");
    const QString failed = QStringLiteral("[IssueEngine] ERROR: Failed to prepare card : ");
    QStringList atReady;
    QObject watcher;
    mLane->watchReady(watcher, *mLog, {prepared, failed}, atReady);

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().dispenser()->cardInMouth(), PassageMsec);
    QVERIFY(!mLane->cardControl({{"cmd", "take"}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(mLane->session()->boomReadUp(), PassageMsec);
    QVERIFY(mLane->endPassageWithLinkLost());
    QCOMPARE(mLane->results(), QList<bool>{true});
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().reason(),
                              QStringLiteral("Failed to prepare card : Issue failed : Not connected"),
                              Timeouts::Round);
    QCOMPARE(mLane->terminal().state(), Terminal::Error);
    QCOMPARE(mLane->session()->state(), Session::Idle);
    QVERIFY(mLane->session()->cardId().isEmpty());
    QVERIFY(mLane->nextZoneFreed());

    mPeers.broker.thaw();
    QVERIFY(ready());
    QVERIFY2(!atReady.contains(failed), qPrintable(atReady.join(", ")));
    const QString uid = mLane->session()->cardId();

    const QList<QJsonObject> steps = driveEntry();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(Lane::step(steps, "take").value("uid").toString(), uid);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), (QList<bool>{true, true}), PassageMsec);
}

QTEST_GUILESS_MAIN(TestPassages)
#include "tst_passages.moc"
