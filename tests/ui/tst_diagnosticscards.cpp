// The card tests of the diagnostics on a real terminal hub whose card issuer
// talks to the card simulator (sim/cards.py) through a broker of the test's own.

#include "cards/CardSimulator.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Outcome.h"
#include "common/Timeouts.h"
#include "terminal/TerminalFixture.h"
#include "ui/Diagnostics.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::CardIssuer;

namespace {

const QString Entry = QStringLiteral("ELR19093");
const QString DisposedEvent = QStringLiteral("/card/disposed");
// A few card cycles through the simulator, on a loaded machine.
const int RunMsec = 60000;

// What one run told its requester and the screens.
struct Watch {
    explicit Watch(Diagnostics& diagnostics)
        : started(&diagnostics, &Diagnostics::testStarted)
        , finished(&diagnostics, &Diagnostics::testFinished) {
        QObject::connect(&diagnostics, &Diagnostics::testProgress, &diagnostics,
                         [this, &diagnostics](const Test& test) {
                             signalled.append(test.currCardIndex());
                             percents.append(diagnostics.testPercent());
                         });
    }

    void follow(const Deferred<Test>& deferred) {
        outcome = watch(deferred);
        deferred.progress([this](const Test& test) { notified.append(test.percent()); });
    }

    const Test& result() const { return outcome->value; }

    QSignalSpy started;
    QSignalSpy finished;
    QList<int> signalled;
    QStringList percents;
    QList<int> notified;
    QSharedPointer<Outcome<Test>> outcome;
};

} // namespace

class TestDiagnosticsCards : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void dispense_data();
    void dispense();
    void acceptModes_data();
    void acceptModes();
    void failedCycle();
    void refused_data();
    void refused();
    void refusedWhileTestRuns();
    void cancel_data();
    void cancel();
    void cancelWhileAwaitingDisposal();
    void lostDisposalReport();
    void disposalReport_data();
    void disposalReport();

private:
    bool start(const QStringList& simOptions = {});
    Terminal& terminal() { return mFixture->terminal(); }
    QJsonObject control(const QJsonObject& command) { return mSim->control(mFixture->client(), command); }
    QJsonObject dump() { return control({{"cmd", "dump"}}); }
    // Acceptance is on: a driver may insert a card now.
    bool insertWhenAccepting();

    MosquittoBroker mBroker;
    int mRound = 0;
    std::unique_ptr<TerminalFixture> mFixture;
    std::unique_ptr<CardSimulator> mSim;
    std::unique_ptr<Diagnostics> mDiagnostics;
};

void TestDiagnosticsCards::initTestCase() {
    qRegisterMetaType<Tag::Ptr>();
    qRegisterMetaType<Test>();
    QVERIFY(mBroker.start());
}

void TestDiagnosticsCards::cleanup() {
    mDiagnostics.reset();
    mSim.reset();
    mFixture.reset();
}

bool TestDiagnosticsCards::start(const QStringList& simOptions) {
    mFixture = std::make_unique<TerminalFixture>();
    mSim = std::make_unique<CardSimulator>(mBroker, QStringLiteral("d%1").arg(++mRound), Entry);
    mFixture->config().set(QStringLiteral("topics/rfid"), mSim->rfidTopic());
    mFixture->config().set(QStringLiteral("topics/dispenser"), mSim->dispenserTopic());
    if (!mFixture->isValid() || !mSim->start(simOptions))
        return false;
    Terminal& built = mFixture->build();
    manager::MqttClient& client = mFixture->client();
    client.setHostname(mBroker.host());
    client.setPort(mBroker.port());
    client.setClientId(QStringLiteral("diag%1").arg(mRound));
    client.connect();
    mDiagnostics = std::make_unique<Diagnostics>(built);
    return QTest::qWaitFor(
        [&built]() {
            return built.cardIssuer()->state() == CardIssuer::Ready && built.dispenser()->model() == Entry;
        },
        Timeouts::Ready);
}

bool TestDiagnosticsCards::insertWhenAccepting() {
    if (!QTest::qWaitFor([this]() { return dump().value("accepting").toBool(); }, Timeouts::Round))
        return false;
    return !control({{"cmd", "insert"}}).isEmpty();
}

void TestDiagnosticsCards::dispense_data() {
    QTest::addColumn<int>("cards");
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<QStringList>("percents");

    QTest::newRow("three cards") << 3 << QList<int>{1, 2, 3} << QStringList{"33", "66", "100"};
    // Complete from the start: one cycle all the same, its index left at 0.
    QTest::newRow("no cards") << 0 << QList<int>{0} << QStringList{"0"};
}

void TestDiagnosticsCards::dispense() {
    QFETCH(int, cards);
    QFETCH(QList<int>, indexes);
    QFETCH(QStringList, percents);
    QVERIFY(start());
    LogCapture log;
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest("dispense", cards, "req-1"));
    QCOMPARE(run.started.count(), 1);
    QVERIFY(terminal().isPaused());
    SETTLE(run.outcome, RunMsec);

    QVERIFY(run.outcome->resolved);
    QCOMPARE(run.outcome->settlements, 1);
    QVERIFY(run.result().result());
    QCOMPARE(run.result().error(), QString());
    QCOMPARE(run.result().id(), QString("req-1"));
    QCOMPARE(run.signalled, indexes);
    QCOMPARE(run.percents, percents);
    QCOMPARE(run.notified.size(), indexes.size());
    QCOMPARE(run.finished.count(), 1);
    // Each cycle's card went to the bin, and the last one is the record's.
    const QJsonArray bin = dump().value("bin").toArray();
    QCOMPARE(bin.size(), indexes.size());
    QCOMPARE(run.result().cardId(), bin.last().toObject().value("uid").toString());
    QVERIFY(log.contains(QtInfoMsg, QString("[Diagnostics] Test success : name=dispense cards=%1/%2 id=req-1")
                                        .arg(indexes.last())
                                        .arg(cards)));

    // Held paused until a moment after the end.
    QVERIFY(terminal().isPaused());
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

void TestDiagnosticsCards::acceptModes_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("place");

    QTest::newRow("acceptEject") << "acceptEject"
                                 << "mouth";
    QTest::newRow("acceptDispose") << "acceptDispose"
                                   << "bin";
    QTest::newRow("acceptDiscard") << "acceptDiscard"
                                   << "bin";
}

void TestDiagnosticsCards::acceptModes() {
    QFETCH(QString, mode);
    QFETCH(QString, place);
    QVERIFY(start());
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest(mode, 1));
    QVERIFY(insertWhenAccepting());
    SETTLE(run.outcome, RunMsec);

    QVERIFY2(run.result().result(), qPrintable(run.result().error()));
    QCOMPARE(run.result().name(), mode);
    QCOMPARE(run.signalled, QList<int>{1});
    // The driver's card went where the mode sends it.
    const QJsonValue where = dump().value(place);
    QVERIFY(where.isArray() ? where.toArray().size() == 1 : where.isObject());
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

void TestDiagnosticsCards::failedCycle() {
    QVERIFY(start());
    QVERIFY(!control({{"cmd", "cartridge"}, {"count", 0}}).isEmpty());
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest("dispense", 3));
    SETTLE(run.outcome, RunMsec);

    // The card issuer's own reason, and no further cycle.
    QVERIFY(!run.result().result());
    QVERIFY(!run.result().error().isEmpty());
    QCOMPARE(run.result().currCardIndex(), 0);
    QVERIFY(run.signalled.isEmpty());
    QCOMPARE(run.finished.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

void TestDiagnosticsCards::refused_data() {
    QTest::addColumn<int>("session");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error");

    QTest::newRow("passage") << int(Session::DataCollect) << "dispense"
                             << "A session is in progress";
    QTest::newRow("passage ending") << int(Session::PostExit) << "acceptEject"
                                    << "A session is in progress";
    QTest::newRow("unknown mode") << int(Session::Idle) << "Dispense"
                                  << "Unknown test mode";
}

void TestDiagnosticsCards::refused() {
    QFETCH(int, session);
    QFETCH(QString, mode);
    QFETCH(QString, error);
    QVERIFY(start());
    terminal().session()->setState(Session::State(session));
    LogCapture log;
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest(mode, 2, "req-9"));

    // Settled before the call returned, and nothing else touched.
    QVERIFY(run.outcome->settled);
    QVERIFY(run.outcome->resolved);
    QVERIFY(!run.result().result());
    QCOMPARE(run.result().error(), error);
    QCOMPARE(run.result().id(), QString("req-9"));
    QVERIFY(!run.result().card());
    QCOMPARE(run.started.count(), 0);
    QCOMPARE(run.finished.count(), 1);
    QVERIFY(!terminal().isPaused());
    QCOMPARE(int(terminal().session()->state()), session);
    QVERIFY(log.contains(
        QtCriticalMsg,
        QString("[Diagnostics] Test failed : name=%1 cards=0/2 id=req-9 error=%2").arg(mode, error)));
    QVERIFY(dump().value("bin").toArray().isEmpty());
}

void TestDiagnosticsCards::refusedWhileTestRuns() {
    QVERIFY(start());
    Watch first(*mDiagnostics);
    first.follow(mDiagnostics->performTest("acceptDispose", 1, "first"));

    const auto second = watch(mDiagnostics->performTest("dispense", 1, "second"));
    QVERIFY(second->settled);
    QCOMPARE(second->value.error(), QString("Another test is already in progress"));
    QCOMPARE(second->value.id(), QString("second"));
    QVERIFY(terminal().isPaused());

    // The first goes on to its end, and only that end resumes the terminal.
    QVERIFY(insertWhenAccepting());
    SETTLE(first.outcome, RunMsec);
    QVERIFY(first.result().result());
    QVERIFY(terminal().isPaused());

    // A test accepted right after the end keeps the terminal paused through
    // the delay the ended one started.
    const auto third = watch(mDiagnostics->performTest("acceptDispose", 1, "third"));
    bool delayPassed = false;
    QTimer::singleShot(1000, [&delayPassed]() { delayPassed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(delayPassed, Timeouts::Prompt);
    QVERIFY(!third->settled);
    QVERIFY(terminal().isPaused());
    QVERIFY(insertWhenAccepting());
    SETTLE(third, RunMsec);
    QVERIFY(third->value.result());
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

void TestDiagnosticsCards::cancel_data() {
    QTest::addColumn<int>("cards");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error");

    QTest::newRow("earlier cycle") << 2 << false << "Cancelled";
    // The count is complete once the running cycle succeeds.
    QTest::newRow("last cycle") << 1 << true << "";
}

void TestDiagnosticsCards::cancel() {
    QFETCH(int, cards);
    QFETCH(bool, result);
    QFETCH(QString, error);
    QVERIFY(start());
    LogCapture log;
    QVERIFY(!mDiagnostics->cancelTest());
    QVERIFY(log.contains(QtCriticalMsg, "[Diagnostics] ERROR: Cancel test failed: No test in proress"));
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest("acceptDispose", cards));
    // The cycle waiting for the driver's card is not interrupted.
    QTRY_VERIFY_WITH_TIMEOUT(dump().value("accepting").toBool(), Timeouts::Round);
    QVERIFY(mDiagnostics->cancelTest());
    QVERIFY(!mDiagnostics->cancelTest());
    QVERIFY(!run.outcome->settled);
    QVERIFY(insertWhenAccepting());
    SETTLE(run.outcome, RunMsec);

    QCOMPARE(run.result().result(), result);
    QCOMPARE(run.result().error(), error);
    QCOMPARE(run.result().currCardIndex(), 1);
    QCOMPARE(run.signalled, QList<int>{1});
    QCOMPARE(dump().value("bin").toArray().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

void TestDiagnosticsCards::cancelWhileAwaitingDisposal() {
    QVERIFY(start());
    // Only the cancel can end the wait within this test's time.
    mDiagnostics->setDisposalTimeout(10 * 60 * 1000);
    QVERIFY(!control({{"cmd", "lose-event"}, {"event", DisposedEvent}}).isEmpty());
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest("dispense", 3));
    QTRY_COMPARE_WITH_TIMEOUT(run.signalled.size(), 1, RunMsec);
    QVERIFY(!run.outcome->settled);
    QVERIFY(mDiagnostics->cancelTest());

    QVERIFY(run.outcome->settled);
    QCOMPARE(run.result().error(), QString("Cancelled"));
    QCOMPARE(run.result().currCardIndex(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
    QCOMPARE(dump().value("cartridge").toInt(), 49);
}

void TestDiagnosticsCards::lostDisposalReport() {
    // A dispenser slower to report than the short wait below, as a loaded
    // machine makes it: the test after the lost report must not depend on it.
    QVERIFY(start({"--sensor-delay-ms", "600"}));
    mDiagnostics->setDisposalTimeout(300);
    QVERIFY(!control({{"cmd", "lose-event"}, {"event", DisposedEvent}}).isEmpty());
    Watch run(*mDiagnostics);

    run.follow(mDiagnostics->performTest("dispense", 2));
    SETTLE(run.outcome, RunMsec);
    QVERIFY(!run.result().result());
    QCOMPARE(run.result().error(), QString("Timeout"));
    QCOMPARE(run.result().currCardIndex(), 1);
    QVERIFY(run.result().card());
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);

    // The terminal takes tests again, waiting for the report as long as it
    // normally does.
    QVERIFY(!control({{"cmd", "lose-event"}, {"event", DisposedEvent}, {"on", false}}).isEmpty());
    mDiagnostics->setDisposalTimeout(CardTestRunner::DisposalTimeoutMsec);
    const auto next = watch(mDiagnostics->performTest("dispense", 1));
    SETTLE(next, RunMsec);
    QVERIFY2(next->value.result(), qPrintable(next->value.error()));
}

void TestDiagnosticsCards::disposalReport_data() {
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("cancelDuring");
    QTest::addColumn<int>("cards");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("index");

    // "early": the dispenser reports the card in the bin before the sequence's own
    // answer; "lapsed": as early, but the cycle's sequence has by then taken longer
    // than the wait for a report lasts; "late": after the sequence's answer; "lost":
    // never.
    QTest::newRow("report early") << "early"
                                  << "" << 2 << true << "" << 2;
    QTest::newRow("report early, the sequence slower than the wait") << "lapsed"
                                                                     << "" << 2 << true << "" << 2;
    QTest::newRow("report late") << "late"
                                 << "" << 2 << true << "" << 2;
    QTest::newRow("report lost") << "lost"
                                 << "" << 2 << false << "Timeout" << 1;
    QTest::newRow("cancel during a cycle") << "early"
                                           << "cycle" << 2 << false << "Cancelled" << 1;
    QTest::newRow("cancel during the wait") << "lost"
                                            << "wait" << 2 << false << "Cancelled" << 1;
    // The count is complete: only the report was left to come.
    QTest::newRow("cancel during the last wait") << "lost"
                                                 << "wait" << 1 << true << "" << 1;
}

void TestDiagnosticsCards::disposalReport() {
    QFETCH(QString, report);
    QFETCH(QString, cancelDuring);
    QFETCH(int, cards);
    QFETCH(bool, result);
    QFETCH(QString, error);
    QFETCH(int, index);
    QVERIFY(start());
    // The simulator's own report never comes: the test sends it when the row says.
    QVERIFY(!control({{"cmd", "lose-event"}, {"event", DisposedEvent}}).isEmpty());
    const bool lostForGood = report == "lost" && !cancelDuring.isEmpty();
    // "lapsed": the card reaches the mouth after two sensor moves of the simulator,
    // each far longer than this wait.
    const int disposalWaitMsec = report == "lapsed"                 ? 20
                                 : report == "lost" && !lostForGood ? 300
                                                                    : 10 * 60 * 1000;
    mDiagnostics->setDisposalTimeout(disposalWaitMsec);
    CardIssuer* issuer = terminal().cardIssuer();
    const auto reportDisposed = [issuer]() {
        emit issuer->cardDisposed(issuer->currCard());
    };
    QList<bool> cancels;
    const auto cancel = [this, &cancels]() {
        cancels.append(mDiagnostics->cancelTest());
    };

    // Ejected: the sequence still has its retract and disposal ahead.
    connect(issuer, &CardIssuer::cardEjected, this, [&]() {
        if (report == "early" || report == "lapsed")
            reportDisposed();
        if (cancelDuring == "cycle" && cancels.isEmpty())
            cancel();
    });
    connect(mDiagnostics.get(), &Diagnostics::testProgress, this, [&]() {
        if (report == "late")
            QTimer::singleShot(200, issuer, reportDisposed);
        if (cancelDuring == "wait")
            QTimer::singleShot(200, this, cancel);
    });
    Watch run(*mDiagnostics);
    // Each wait for a report lives on the issuer; none may outlast the test.
    const int issuerTimers = issuer->findChildren<QTimer*>().size();

    run.follow(mDiagnostics->performTest("dispense", cards, "req-7"));
    SETTLE(run.outcome, RunMsec);

    QCOMPARE(run.outcome->settlements, 1);
    QVERIFY(run.outcome->resolved);
    QCOMPARE(run.result().result(), result);
    QCOMPARE(run.result().error(), error);
    QCOMPARE(run.result().currCardIndex(), index);
    QCOMPARE(run.signalled.size(), index);
    QCOMPARE(run.started.count(), 1);
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(cancels, cancelDuring.isEmpty() ? QList<bool>() : QList<bool>{true});

    // Resumed once: paused again after the resume, the terminal stays paused
    // past the delay a second ending would have started.
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
    terminal().pause();
    bool settled = false;
    QTimer::singleShot(1500, this, [&settled]() { settled = true; });
    QTRY_VERIFY_WITH_TIMEOUT(settled, Timeouts::Prompt);
    QVERIFY(terminal().isPaused());
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(run.outcome->settlements, 1);
    terminal().resume();
    QCOMPARE(issuer->findChildren<QTimer*>().size(), issuerTimers);
}

QTEST_GUILESS_MAIN(TestDiagnosticsCards)
#include "tst_diagnosticscards.moc"
