/*
 * Runs the card issuer against a simulated reader and dispenser, with a real MQTT broker between
 * them. Each test first calls start(), which builds a fresh Rig, connects the client and waits
 * until the issuer is Ready. The test then calls the issuer, follows the deferred result through
 * watch(), and compares it with the issuer's signals, state and log and with the simulator's own
 * record of where the cards lie. The broker is shared by all tests, while a Rig lasts for one test
 * or data row, so a test that stops the broker has to start it again.
 */
#include "CardSimulator.h"
#include "cards/CardIssuer.h"
#include "cards/ZEDUd1Ediv.h"
#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "common/Timeouts.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::CardIssuer;
using manager::Dispenser;
using manager::RFID;
using Result = CardIssuer::Result;

namespace {

// Model names passed to the simulator; start() waits until the dispenser link reports the same
// one. The tests of acceptCard() run on Exit.
const QString Entry = QStringLiteral("ELR19093");
const QString Exit = QStringLiteral("ELG0909");

// What a driver brings to an exit terminal: a card written at an entry.
const QJsonObject IssuedCard{
    {"uid", "04ABCDEF000001"},
    {"type", 256},
    {"template", "ORVAv1"},
    {"data", QJsonObject{{"info", QJsonObject{{"version", 0}, {"customsId", 12}, {"status", "active"}}},
                         {"usageCounter", 1},
                         {"usageLog", QJsonArray{QJsonObject{{"type", "entry"},
                                                             {"deviceId", "SN-1"},
                                                             {"locationId", "LOC-1"},
                                                             {"usageCounter", 0},
                                                             {"timestamp", "2024-05-01T08:00:00"}}}}}}};

// Builds the content to be written, with no uid set here: the uid comes from the physical card.
// The log entry is added before the counter is raised, so the entry carries counter 0 while the
// card ends at 1; issueWithContent checks both numbers.
Card::Ptr entryCard() {
    auto card = QSharedPointer<ZEDUd1Ediv>::create();
    card->setStatus("active");
    card->setCustomsId(4711);
    card->addUsageLog("entry", "SN-1", "LOC-1");
    card->incrUsageCounter(1);
    return card;
}

// The terminal's side: one client, the two links and the issuer, against the
// simulator under base topics of their own.
struct Rig {
    // Sets up the client without connecting it. The links and the issuer stay null until start()
    // creates them, so a Rig can't be used before start() has succeeded.
    Rig(const MosquittoBroker& broker, const QString& base, const QString& model)
        : sim(broker, base, model) {
        client.setHostname(broker.host());
        client.setPort(broker.port());
        // An MQTT broker drops an older session when a second client connects under the same id,
        // so the id is built from the base, which differs for each Rig.
        client.setClientId(base + "-terminal");
    }

    // The order of these members matters because they are destroyed in reverse: the issuer goes
    // first, then the two links it points to, then the client the links were given, and the
    // simulator last.
    CardSimulator sim;
    manager::MqttClient client;
    std::unique_ptr<RFID> rfid;
    std::unique_ptr<Dispenser> dispenser;
    std::unique_ptr<CardIssuer> issuer;

    // Commands travel over the terminal's own client, so the simulator can't be reached while that
    // client is offline. The tests take an empty answer as a command that failed.
    QJsonObject control(const QJsonObject& command) { return sim.control(client, command); }
    // The simulator's view of the hardware: the cards at "rfid" and "mouth", the lists "bin" and
    // "driver", the count in "cartridge" and the flag "accepting". It is independent of what the
    // issuer believes, which is why the tests compare the two.
    QJsonObject dump() { return control({{"cmd", "dump"}}); }
};

} // namespace

// A failed step of the issuer hands back no card.
#define EXPECT_FAILED_WITHOUT_CARD(outcome, text)                                                            \
    do {                                                                                                     \
        EXPECT_FAILED(outcome, text);                                                                        \
        QVERIFY(!(outcome)->value.card);                                                                     \
    } while (false)

// Qt Test runs the private slots as tests in the order declared here. initTestCase() runs once
// before them, cleanup() after each test or data row, and a slot ending in _data supplies the rows
// for the test of the same name.
class TestCardIssuer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void prepare();
    void overlappingPreparations();
    void issueWithContent();
    void presentAndTake();
    void presentNotTaken();
    void presentWithSilentMouthSensor();
    void withdrawalDuringEject();
    void acceptInsertedCard();
    void invalidInsertedCardThenPrepare();
    void collectIntoBin();
    void returnCard();
    void fourFailedPreparations();
    void countedDisposals();
    void disposalsWhileBrokerDown();
    void deviceFaults_data();
    void deviceFaults();
    void failedSteps_data();
    void failedSteps();
    void silentReader();
    void readerNotDisabled();
    void acceptTimesOut();
    void testSequences();
    void testDispenseWithSilentMouthSensor();
    void badServiceMessages();
    void destroyedIssuerDropsItsChain();

private:
    // Returns false if the simulator doesn't start or the issuer isn't Ready in time. Callers wrap
    // it in QVERIFY, so a test ends there and doesn't go on with null pointers.
    bool start(const QString& model, const QStringList& simOptions = {});
    // Gives the uid of the card the simulator holds at a place such as "rfid" or "mouth", or an
    // empty string if there is none.
    QString dumpedUid(const char* place);

    MosquittoBroker broker;
    // Raised by each start() so that two rigs never share base topics or a client id on the common
    // broker.
    int round = 0;
    std::unique_ptr<Rig> rig;
};

// The signal spies store card pointers as variants, which needs these types registered before the
// first spy is made. If the broker fails to start here, Qt Test runs none of the tests.
void TestCardIssuer::initTestCase() {
    qRegisterMetaType<Tag::Ptr>();
    qRegisterMetaType<Card::Ptr>();
    QVERIFY(broker.start());
}

// Runs after a failed test too, so no link or simulator of one test is left listening during the
// next.
void TestCardIssuer::cleanup() {
    rig.reset();
}

bool TestCardIssuer::start(const QString& model, const QStringList& simOptions) {
    // The first call gives the base "t1" and the client id "t1-terminal", the second "t2" and so
    // on.
    rig.reset(new Rig(broker, QString("t%1").arg(++round), model));
    if (!rig->sim.start(simOptions))
        return false;
    // The links and the issuer are created before the client connects, so nothing it receives can
    // come in before they exist.
    rig->rfid.reset(new RFID(rig->client, rig->sim.rfidTopic()));
    rig->dispenser.reset(new Dispenser(rig->client, rig->sim.dispenserTopic()));
    rig->issuer.reset(new CardIssuer(rig->rfid.get(), rig->dispenser.get()));
    rig->client.connect();
    // Runs the event loop while waiting, which lets the first status messages arrive. Checking the
    // model as well as the state shows that the dispenser's data has come from this simulator.
    return QTest::qWaitFor(
        [this] {
            return rig->issuer->state() == CardIssuer::Ready && rig->dispenser->model() == rig->sim.model();
        },
        Timeouts::Prompt);
}

// A null or missing place turns into an empty object and then an empty string, with no error.
// Comparing the result with a known uid therefore also proves that a card is there.
QString TestCardIssuer::dumpedUid(const char* place) {
    return rig->dump().value(place).toObject().value("uid").toString();
}

// Covers the plain preparation of a new card, then a second call while that card is still at the
// reader.
void TestCardIssuer::prepare() {
    QVERIFY(start(Entry));
    QSignalSpy prepared(rig->issuer.get(), &CardIssuer::cardPrepared);

    const auto outcome = watch(rig->issuer->prepareCard());
    EXPECT_DONE(outcome);
    QVERIFY(outcome->value.card);
    const QString uid = outcome->value.card->uid();
    QCOMPARE(uid, dumpedUid("rfid"));
    // The simulator starts with 50 cards, as deviceFaults shows, so one issue leaves 49.
    QCOMPARE(rig->dump().value("cartridge").toInt(), 49);
    QCOMPARE(prepared.count(), 1);
    // Compares pointers, not uids: the signal, the result and currCard() must all share one card
    // object.
    QCOMPARE(prepared.at(0).at(0).value<Tag::Ptr>(), outcome->value.card);
    QCOMPARE(rig->issuer->currCard(), outcome->value.card);
    // Polled, since the state follows the dispenser's sensor messages, which may come in after the
    // result has settled.
    QTRY_COMPARE(rig->issuer->state(), CardIssuer::Busy);
    QCOMPARE(rig->issuer->reason(), QString("Card on RFID"));
    QTRY_COMPARE(rig->rfid->state(), RFID::Idle);

    // A card already at the reader is read again, no new one is issued.
    const auto again = watch(rig->issuer->prepareCard());
    EXPECT_DONE(again);
    QCOMPARE(again->value.card->uid(), uid);
    // Still 49: the second call read the same card and took none from the cartridge, yet it
    // emitted cardPrepared again.
    QCOMPARE(rig->dump().value("cartridge").toInt(), 49);
    QCOMPARE(prepared.count(), 2);
}

// A preparation asked for while one is under way (an engine started again, an
// issue at a passage) works on the card at the reader too: it must never drop
// into the bin the card the first one reports prepared.
void TestCardIssuer::overlappingPreparations() {
    // The search leaves time to ask for the second one while the first looks.
    QVERIFY(start(Entry, {"--search-delay-ms", "600"}));
    QSignalSpy prepared(rig->issuer.get(), &CardIssuer::cardPrepared);

    const auto first = watch(rig->issuer->prepareCard());
    // Waits until the first preparation has the reader searching, so that the failure armed next
    // is aimed at a later enable and not at the one already under way.
    QTRY_COMPARE_WITH_TIMEOUT(rig->rfid->state(), RFID::Searching, Timeouts::Prompt);
    // Without "times" this is armed for one command. If the second preparation sent an enable of
    // its own, it would meet this failure, and the card could end up in the bin.
    QVERIFY(
        !rig->control(
                {{"cmd", "fail"}, {"service", "rfid"}, {"command", "enable"}, {"what", "RF field failure"}})
             .isEmpty());
    const auto second = watch(rig->issuer->prepareCard());

    EXPECT_DONE(first);
    EXPECT_DONE(second);
    QVERIFY(first->value.card);
    const QString uid = first->value.card->uid();
    QCOMPARE(second->value.card->uid(), uid);
    QCOMPARE(dumpedUid("rfid"), uid);
    QVERIFY(rig->dump().value("bin").toArray().isEmpty());
    // One card served both calls; a second issue would have left 48.
    QCOMPARE(rig->dump().value("cartridge").toInt(), 49);
    // Two callers but one signal, because the second request shares the preparation under way.
    // Compare prepare(), where a call made after the first has finished emits its own.
    QCOMPARE(prepared.count(), 1);
    QCOMPARE(rig->issuer->failCount(), 0);
}

// Calls issueCard() with no card prepared. The issuer then prepares one itself, which is the
// reason for the warning, and writes the content to it.
void TestCardIssuer::issueWithContent() {
    QVERIFY(start(Entry));
    LogCapture log;
    const auto outcome = watch(rig->issuer->issueCard(entryCard()));
    EXPECT_DONE(outcome);
    QVERIFY(log.contains(QtWarningMsg, "[CardIssuer] WARN: Card not present. Preparing."));

    const QJsonObject written = rig->dump().value("rfid").toObject();
    // The card passed in had no uid, so the result must carry the one the reader found.
    QCOMPARE(outcome->value.card->uid(), written.value("uid").toString());
    QCOMPARE(rig->issuer->currCard(), outcome->value.card);
    const QJsonObject content = written.value("data").toObject();
    QCOMPARE(written.value("template").toString(), QString("ORVAv1"));
    QCOMPARE(content.value("info").toObject().value("customsId").toInt(), 4711);
    QCOMPARE(content.value("info").toObject().value("status").toString(), QString("active"));
    QCOMPARE(content.value("usageCounter").toInt(), 1);
    const QJsonArray log0 = content.value("usageLog").toArray();
    QCOMPARE(log0.size(), 1);
    QCOMPARE(log0.at(0).toObject().value("type").toString(), QString("entry"));
    QCOMPARE(log0.at(0).toObject().value("deviceId").toString(), QString("SN-1"));
    // The default of -1 tells a missing counter from a stored 0, which toInt() alone would return
    // for both.
    QCOMPARE(log0.at(0).toObject().value("usageCounter").toInt(-1), 0);

    // The result holds a general tag pointer. The cast checks that the object behind it is the
    // concrete card type with the content still in it.
    const auto card = outcome->value.card.dynamicCast<ZEDUd1Ediv>();
    QVERIFY(card);
    QCOMPARE(card->customsId(), 4711);
    QCOMPARE(rig->issuer->failCount(), 0);
    QTRY_COMPARE(rig->rfid->state(), RFID::Idle);
}

void TestCardIssuer::presentAndTake() {
    QVERIFY(start(Entry));
    const auto issued = watch(rig->issuer->issueCard(entryCard()));
    EXPECT_DONE(issued);
    const QString uid = issued->value.card->uid();

    // The spies are made after the card is issued, so they count events of the presentation alone.
    QSignalSpy removed(rig->issuer.get(), &CardIssuer::cardRemoved);
    QSignalSpy ejected(rig->issuer.get(), &CardIssuer::cardEjected);
    // The argument is the time in seconds the driver has to take the card.
    const auto outcome = watch(rig->issuer->presentCard(10));
    QTRY_VERIFY(rig->dispenser->cardInMouth());
    QCOMPARE(ejected.count(), 1);
    QCOMPARE(rig->issuer->state(), CardIssuer::Busy);
    QCOMPARE(rig->issuer->reason(), QString("Card in Mouth"));
    // Ejecting the card isn't enough: the result stays open while the card is in the mouth and
    // settles once it has been taken.
    QVERIFY(!outcome->settled);

    QVERIFY(!rig->control({{"cmd", "take"}}).isEmpty());
    EXPECT_DONE(outcome);
    // A successful presentation hands back no card, since the driver now has it. Its uid is still
    // available from the cardRemoved signal.
    QVERIFY(!outcome->value.card);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
    QVERIFY(!rig->issuer->currCard());
    const QJsonArray driver = rig->dump().value("driver").toArray();
    QCOMPARE(driver.size(), 1);
    QCOMPARE(driver.at(0).toObject().value("uid").toString(), uid);
    QTRY_COMPARE(rig->issuer->state(), CardIssuer::Ready);
}

// Nobody takes the card within one second, so the issuer draws it back and drops it into the bin.
void TestCardIssuer::presentNotTaken() {
    QVERIFY(start(Entry));
    const auto issued = watch(rig->issuer->issueCard(entryCard()));
    EXPECT_DONE(issued);
    const QString uid = issued->value.card->uid();

    LogCapture log;
    QSignalSpy disposed(rig->issuer.get(), &CardIssuer::cardDisposed);
    const auto outcome = watch(rig->issuer->presentCard(1));
    EXPECT_FAILED_WITHOUT_CARD(outcome, "Card not collected");
    QVERIFY(log.contains(QtCriticalMsg, "[CardIssuer] ERROR: Card not collected"));
    QVERIFY(log.contains(QtInfoMsg, "[CardIssuer] Retracted card : " + uid));

    const QJsonObject dump = rig->dump();
    QCOMPARE(dump.value("bin").toArray().size(), 1);
    QCOMPARE(dump.value("bin").toArray().at(0).toObject().value("uid").toString(), uid);
    // isNull() is true for a JSON null but not for a missing key, so this also proves that the
    // dump did report on the mouth.
    QVERIFY(dump.value("mouth").isNull());
    // A card left behind by a driver is reported as a failed result but isn't a device failure, so
    // the counter stays at 0.
    QCOMPARE(rig->issuer->failCount(), 0);
    // The signal may follow the settled result, so it is polled.
    QTRY_COMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
}

// A withdrawal that starts while the eject is still under way ends that
// presentation: it neither waits out its time nor touches the next card.
void TestCardIssuer::withdrawalDuringEject() {
    QVERIFY(start(Entry));
    const auto issued = watch(rig->issuer->issueCard(entryCard()));
    EXPECT_DONE(issued);
    const QString uid = issued->value.card->uid();

    const auto presented = watch(rig->issuer->presentCard(2));
    // Called straight after presentCard(), with no wait for the mouth sensor, so that the
    // withdrawal overlaps the eject.
    const auto withdrawn = watch(rig->issuer->withdrawCard());
    EXPECT_DONE(withdrawn);
    EXPECT_FAILED_WITHOUT_CARD(presented, "Card withdrawn");
    QCOMPARE(rig->dump().value("bin").toArray().last().toObject().value("uid").toString(), uid);
    QTRY_COMPARE(rig->issuer->state(), CardIssuer::Ready);

    // Puts a new card at the reader while the two seconds of the old presentation could still be
    // running. A timer left over from it would draw this card in or bin it, which the checks after
    // the wait would show.
    const auto next = watch(rig->issuer->prepareCard());
    EXPECT_DONE(next);
    // Past the time the withdrawn presentation would have waited for its driver.
    QTest::qWait(2500);
    QCOMPARE(dumpedUid("rfid"), next->value.card->uid());
    QVERIFY(rig->dump().value("mouth").isNull());
}

// With the mouth sensor broken, the issuer can't see the card come out or be taken. It logs the
// timeout, treats the eject as successful and settles without waiting for the driver.
void TestCardIssuer::presentWithSilentMouthSensor() {
    QVERIFY(start(Entry));
    const auto issued = watch(rig->issuer->issueCard(entryCard()));
    EXPECT_DONE(issued);
    // Broken after the card is issued, so that the presentation is the one step affected.
    QVERIFY(!rig->control({{"cmd", "mouth-sensor"}, {"broken", true}}).isEmpty());

    LogCapture log;
    const auto outcome = watch(rig->issuer->presentCard(60));
    EXPECT_DONE(outcome);
    QVERIFY(!outcome->value.card);
    // Compares the complete list of warnings. The capture starts after issueCard(), whose "Card
    // not present" warning would otherwise be in it.
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList({"[CardIssuer] WARN: Eject failed : Timeout waiting for mouth sensor",
                          "[CardIssuer] WARN: Considering eject successful."}));
    QVERIFY(log.containing("Card collected").isEmpty());
    // The card is still in the mouth although the result is done, so a finished presentation
    // doesn't prove that the driver has the card.
    QCOMPARE(dumpedUid("mouth"), issued->value.card->uid());
}

void TestCardIssuer::acceptInsertedCard() {
    QVERIFY(start(Exit));
    QSignalSpy inserted(rig->issuer.get(), &CardIssuer::cardInserted);
    // acceptCard() opens the slot and waitInserted() waits for the card to be read. Both are asked
    // before the card goes in, and both must settle from the one insertion.
    const auto accepted = watch(rig->issuer->acceptCard(10));
    const auto read = watch(rig->issuer->waitInserted(10));
    QVERIFY(!rig->control({{"cmd", "insert"}, {"card", IssuedCard}}).isEmpty());
    EXPECT_DONE(accepted);
    EXPECT_DONE(read);
    QCOMPARE(read->value.card->uid(), QString("04ABCDEF000001"));

    QCOMPARE(inserted.count(), 1);
    const auto card = inserted.at(0).at(0).value<Card::Ptr>().dynamicCast<ZEDUd1Ediv>();
    QVERIFY(card);
    QCOMPARE(card->uid(), QString("04ABCDEF000001"));
    QCOMPARE(card->customsId(), 12);
    QCOMPARE(card->usageCounter(), 1);
    QCOMPARE(card->usageLogs().size(), 1);
    QCOMPARE(card->lastUsage()->deviceId, QString("SN-1"));
    QCOMPARE(rig->issuer->currCard(), card.staticCast<Tag>());
    // The dispenser goes on accepting after a card has come in.
    QVERIFY(rig->dump().value("accepting").toBool());
    // The read leaves the reader on, holding the card.
    QCOMPARE(rig->rfid->state(), RFID::CardFound);
}

void TestCardIssuer::invalidInsertedCardThenPrepare() {
    QVERIFY(start(Exit));
    LogCapture log;
    QSignalSpy inserted(rig->issuer.get(), &CardIssuer::cardInserted);
    const auto accepted = watch(rig->issuer->acceptCard(10));
    // With no "card" given, the simulator inserts a blank one that matches no known template.
    QVERIFY(!rig->control({{"cmd", "insert"}}).isEmpty());
    EXPECT_DONE(accepted);
    QTRY_COMPARE(inserted.count(), 1);
    // The signal is emitted for an unreadable card too, with a null pointer, so its receivers must
    // check before using the card.
    QVERIFY(!inserted.at(0).at(0).value<Card::Ptr>());
    QVERIFY(log.contains(QtCriticalMsg, "[CardIssuer] ERROR: Invalid card : uid=<none>"));
    QVERIFY(!rig->issuer->currCard());

    // The blank card's read answer carried no card of a known template: the reader
    // holds the card, but the link has no object for it.
    QCOMPARE(rig->rfid->state(), RFID::CardFound);
    QVERIFY(!rig->rfid->activeCard());

    QSignalSpy prepared(rig->issuer.get(), &CardIssuer::cardPrepared);
    // The blank card is still usable: preparing reads its uid and reports it as a plain tag. The
    // earlier failed read must neither block this nor count as a failure.
    const auto outcome = watch(rig->issuer->prepareCard());
    EXPECT_DONE(outcome);
    QVERIFY(outcome->value.card);
    QCOMPARE(outcome->value.card->uid(), dumpedUid("rfid"));
    // dumpedUid() returns an empty string when there is no card, so without this check the
    // comparison above could pass on two empty strings.
    QVERIFY(!outcome->value.card->uid().isEmpty());
    QCOMPARE(prepared.count(), 1);
    QVERIFY(prepared.at(0).at(0).value<Tag::Ptr>());
    QCOMPARE(rig->issuer->failCount(), 0);
}

// Covers the normal end of a stay: an inserted card is read and then collected. This disposal is
// intended, so it leaves the fail counter at 0.
void TestCardIssuer::collectIntoBin() {
    QVERIFY(start(Exit));
    QSignalSpy inserted(rig->issuer.get(), &CardIssuer::cardInserted);
    const auto accepted = watch(rig->issuer->acceptCard(10));
    QVERIFY(!rig->control({{"cmd", "insert"}, {"card", IssuedCard}}).isEmpty());
    EXPECT_DONE(accepted);
    QTRY_COMPARE(inserted.count(), 1);

    LogCapture log;
    QSignalSpy disposed(rig->issuer.get(), &CardIssuer::cardDisposed);
    const auto outcome = watch(rig->issuer->collectCard());
    EXPECT_DONE(outcome);
    QVERIFY(!outcome->value.card);
    QVERIFY(log.contains(QtInfoMsg, "[CardIssuer] Collecting card : uid=04ABCDEF000001"));

    const QJsonObject dump = rig->dump();
    QCOMPARE(dump.value("bin").toArray().size(), 1);
    QCOMPARE(dump.value("bin").toArray().at(0).toObject().value("uid").toString(), QString("04ABCDEF000001"));
    QVERIFY(dump.value("rfid").isNull());
    QCOMPARE(rig->issuer->failCount(), 0);
    // Collecting also turns off the reader, which the read had left on.
    QTRY_COMPARE(rig->rfid->state(), RFID::Idle);
    QTRY_COMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), QString("04ABCDEF000001"));
    QTRY_COMPARE(rig->issuer->state(), CardIssuer::Ready);
}

void TestCardIssuer::returnCard() {
    QVERIFY(start(Exit));
    QSignalSpy inserted(rig->issuer.get(), &CardIssuer::cardInserted);
    const auto accepted = watch(rig->issuer->acceptCard(10));
    QVERIFY(!rig->control({{"cmd", "insert"}, {"card", IssuedCard}}).isEmpty());
    EXPECT_DONE(accepted);
    QTRY_COMPARE(inserted.count(), 1);

    const auto card = inserted.at(0).at(0).value<Card::Ptr>().dynamicCast<ZEDUd1Ediv>();
    // The card came in with counter 1. The new entry is added first and so records 1, and the
    // counter then rises to 2; the checks on the written content expect these two numbers.
    card->addUsageLog("entry", "SN-2", "LOC-2");
    card->incrUsageCounter(1);
    // Writes the changed content back to the card at the reader. It doesn't eject the card:
    // presentCard() does that as a separate step below.
    const auto outcome = watch(rig->issuer->returnCard(card));
    EXPECT_DONE(outcome);
    QCOMPARE(outcome->value.card->uid(), QString("04ABCDEF000001"));

    const QJsonObject content = rig->dump().value("rfid").toObject().value("data").toObject();
    QCOMPARE(content.value("usageCounter").toInt(), 2);
    const QJsonArray log = content.value("usageLog").toArray();
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(1).toObject().value("deviceId").toString(), QString("SN-2"));
    QCOMPARE(log.at(1).toObject().value("usageCounter").toInt(), 1);
    QTRY_COMPARE(rig->rfid->state(), RFID::Idle);

    const auto presented = watch(rig->issuer->presentCard(10));
    QTRY_VERIFY(rig->dispenser->cardInMouth());
    QVERIFY(!rig->control({{"cmd", "take"}}).isEmpty());
    EXPECT_DONE(presented);
    QCOMPARE(rig->dump().value("driver").toArray().at(0).toObject().value("uid").toString(),
             QString("04ABCDEF000001"));
}

void TestCardIssuer::fourFailedPreparations() {
    QVERIFY(start(Entry));
    // "times" arms the failure for four enable commands, one for each round of the loop.
    QVERIFY(!rig->control({{"cmd", "fail"},
                           {"service", "rfid"},
                           {"command", "enable"},
                           {"what", "RF field failure"},
                           {"times", 4}})
                 .isEmpty());
    for (int i = 1; i <= 4; ++i) {
        const auto outcome = watch(rig->issuer->prepareCard());
        EXPECT_FAILED_WITHOUT_CARD(outcome, "RFID enable failed : RF field failure");
        QCOMPARE(rig->issuer->failCount(), i);
        QCOMPARE(rig->dump().value("bin").toArray().size(), i);
        // The sensor must clear before the next round. With the flag still set, prepareCard()
        // would take it that a card is at the reader and issue no new one.
        QTRY_VERIFY(!rig->dispenser->cardInRfid());
    }
    QCOMPARE(rig->issuer->state(), CardIssuer::Error);
    QCOMPARE(rig->issuer->reason(), QString("Too many failures"));

    const auto refused = watch(rig->issuer->prepareCard());
    // Checked without polling: once the limit is reached, the refusal has to be settled when the
    // call returns, with no device asked.
    QVERIFY(refused->settled);
    QCOMPARE(refused->value.error, QString("Too many failures"));
    // Four cards were used, 50 - 4 = 46, and the refused call took no fifth.
    QCOMPARE(rig->dump().value("cartridge").toInt(), 46);

    // Opening the cartridge door clears the counter, and with it the lock. The open door is then
    // the reason for the error until it is closed.
    QVERIFY(!rig->control({{"cmd", "door"}, {"open", true}}).isEmpty());
    QTRY_COMPARE(rig->issuer->reason(), QString("Cartridge door open"));
    QCOMPARE(rig->issuer->failCount(), 0);
    QVERIFY(!rig->control({{"cmd", "door"}, {"open", false}}).isEmpty());
    QTRY_COMPARE(rig->issuer->state(), CardIssuer::Ready);

    const auto outcome = watch(rig->issuer->prepareCard());
    EXPECT_DONE(outcome);
}

void TestCardIssuer::countedDisposals() {
    QVERIFY(start(Entry));
    LogCapture log;

    // A card binned for a failure counts; a test disposal does not.
    auto prepared = watch(rig->issuer->prepareCard());
    EXPECT_DONE(prepared);
    // The argument tells whether the disposal is a test: false adds to the fail counter, true
    // leaves it alone.
    const auto binned = watch(rig->issuer->dispose(false));
    EXPECT_DONE(binned);
    QCOMPARE(rig->issuer->failCount(), 1);
    QTRY_VERIFY(!rig->dispenser->cardInRfid());
    prepared = watch(rig->issuer->prepareCard());
    EXPECT_DONE(prepared);
    const auto tested = watch(rig->issuer->dispose(true));
    EXPECT_DONE(tested);
    QCOMPARE(rig->issuer->failCount(), 1);
    QCOMPARE(rig->dump().value("bin").toArray().size(), 2);
    QTRY_VERIFY(!rig->dispenser->cardInRfid());

    // A disposal the dispenser refuses counts as well, up to the limit.
    for (int i = 2; i <= CardIssuer::MaxFailures + 1; ++i) {
        const auto refused = watch(rig->issuer->dispose(false));
        EXPECT_FAILED_WITHOUT_CARD(refused, "Dispose failed : No card in read position");
        // The counter stops at the limit. With a limit of 4, the round with i = 5 still reads 4.
        QCOMPARE(rig->issuer->failCount(), qMin(i, int(CardIssuer::MaxFailures)));
        // The issuer goes into Error on reaching the limit, in the round i = 4, not on the failure
        // after it.
        QCOMPARE(rig->issuer->state() == CardIssuer::Error, i >= CardIssuer::MaxFailures);
    }
    QCOMPARE(rig->issuer->reason(), QString("Too many failures"));
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Incremented fail counter : 4"), 1);
    // One line is logged for each real increment: one from the first disposal and three from the
    // loop. The last refused disposal finds the counter at its limit and logs none.
    QCOMPARE(log.containing("Incremented fail counter").size(), CardIssuer::MaxFailures);
}

void TestCardIssuer::disposalsWhileBrokerDown() {
    QVERIFY(start(Entry));
    const auto prepared = watch(rig->issuer->prepareCard());
    EXPECT_DONE(prepared);
    const QString uid = prepared->value.card->uid();
    // Lets the closing disable go through before the broker stops, so the reader is at rest when
    // the connection is lost.
    QTRY_COMPARE(rig->rfid->state(), RFID::Idle);

    // Preparations retried while the broker is away: each read and each disposal
    // fails without reaching a device, and the card stays where it is.
    QVERIFY(broker.stop());
    bool down = true;
    // A failed check returns from the test at once, and this broker serves all later tests. The
    // guard starts it again on such an exit, unless the test has already done so and cleared the
    // flag.
    const auto restart = qScopeGuard([this, &down] {
        if (down)
            broker.start();
    });
    QTRY_VERIFY(!rig->client.isConnected());
    LogCapture log;
    // Runs one round more than the limit, so failures that were wrongly counted would lock the
    // issuer before the loop ends.
    for (int i = 0; i <= CardIssuer::MaxFailures; ++i) {
        const auto outcome = watch(rig->issuer->prepareCard());
        EXPECT_FAILED_WITHOUT_CARD(outcome, "RFID enable failed : Not connected");
    }
    QCOMPARE(log.count(QtCriticalMsg, "[CardIssuer] ERROR: Dispose failed : Not connected"),
             CardIssuer::MaxFailures + 1);
    // A disposal that never reached the dispenser isn't counted, unlike one the dispenser refuses,
    // as in countedDisposals.
    QCOMPARE(rig->issuer->failCount(), 0);
    // The last known sensor state is kept while offline, so the issuer still knows of the card at
    // the reader.
    QCOMPARE(rig->issuer->reason(), QString("Card on RFID"));

    // Back on line, the same card is prepared, and the count works as before.
    QVERIFY(broker.start());
    down = false;
    // The test doesn't call connect() again, so the client has to reconnect by itself.
    QTRY_VERIFY_WITH_TIMEOUT(rig->client.isConnected(), Timeouts::Round);
    // A connected terminal doesn't mean that the simulator is back too. An answered dump shows
    // that both are.
    QVERIFY(QTest::qWaitFor([this] { return !rig->dump().isEmpty(); }, Timeouts::Ready));
    QCOMPARE(dumpedUid("rfid"), uid);
    QVERIFY(rig->dump().value("bin").toArray().isEmpty());
    const auto again = watch(rig->issuer->prepareCard());
    EXPECT_DONE(again);
    QCOMPARE(again->value.card->uid(), uid);

    QVERIFY(
        !rig->control(
                {{"cmd", "fail"}, {"service", "rfid"}, {"command", "enable"}, {"what", "RF field failure"}})
             .isEmpty());
    const auto failed = watch(rig->issuer->prepareCard());
    EXPECT_FAILED_WITHOUT_CARD(failed, "RFID enable failed : RF field failure");
    // Now that the reader itself refuses, the failure is counted and the card is binned.
    QCOMPARE(rig->issuer->failCount(), 1);
    QCOMPARE(rig->dump().value("bin").toArray().size(), 1);
}

// Each row pairs a simulator command that causes a fault with the one that ends it, and gives the
// reason the issuer must show in between.
void TestCardIssuer::deviceFaults_data() {
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<QJsonObject>("repair");
    QTest::addColumn<QString>("reason");
    QTest::newRow("jam") << QJsonObject{{"cmd", "jam"}, {"on", true}}
                         << QJsonObject{{"cmd", "jam"}, {"on", false}} << "Dispenser jammed";
    QTest::newRow("empty cartridge") << QJsonObject{{"cmd", "cartridge"}, {"count", 0}}
                                     << QJsonObject{{"cmd", "cartridge"}, {"count", 30}} << "No more cards";
    QTest::newRow("door open") << QJsonObject{{"cmd", "door"}, {"open", true}}
                               << QJsonObject{{"cmd", "door"}, {"open", false}} << "Cartridge door open";
    QTest::newRow("dispenser offline")
        << QJsonObject{{"cmd", "offline"}, {"service", "dispenser"}, {"on", true}}
        << QJsonObject{{"cmd", "offline"}, {"service", "dispenser"}, {"on", false}} << "Dispenser error";
    QTest::newRow("reader offline") << QJsonObject{{"cmd", "offline"}, {"service", "rfid"}, {"on", true}}
                                    << QJsonObject{{"cmd", "offline"}, {"service", "rfid"}, {"on", false}}
                                    << "RFID error";
}

void TestCardIssuer::deviceFaults() {
    QFETCH(QJsonObject, fault);
    QFETCH(QJsonObject, repair);
    QFETCH(QString, reason);
    QVERIFY(start(Entry));

    QSignalSpy changed(rig->issuer.get(), &CardIssuer::stateChanged);
    QVERIFY(!rig->control(fault).isEmpty());
    QTRY_COMPARE(rig->issuer->reason(), reason);
    QCOMPARE(rig->issuer->state(), CardIssuer::Error);
    // One fault must give one stateChanged, with no intermediate state. The spy is made after
    // start(), so the changes on the way to Ready aren't counted.
    QCOMPARE(changed.count(), 1);

    const auto refused = watch(rig->issuer->prepareCard());
    QVERIFY(refused->settled);
    QCOMPARE(refused->value.error, reason);
    // A refused preparation takes no card: 50 remain, or 0 in the row where the fault itself
    // emptied the cartridge.
    QCOMPARE(rig->dump().value("cartridge").toInt(), reason == "No more cards" ? 0 : 50);

    QVERIFY(!rig->control(repair).isEmpty());
    // The issuer recovers once the fault is gone, with no reset call.
    QTRY_COMPARE(rig->issuer->state(), CardIssuer::Ready);
    const auto outcome = watch(rig->issuer->prepareCard());
    EXPECT_DONE(outcome);
}

// The failure objects leave out "cmd", which failedSteps() adds. "binned" is the number of cards
// expected in the bin and "counted" the expected fail counter.
void TestCardIssuer::failedSteps_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QJsonObject>("failure");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("binned");
    QTest::addColumn<int>("counted");

    // The issue itself is refused, so there is no card to dispose of and nothing is counted.
    QTest::newRow("issue refused") << "prepare"
                                   << QJsonObject{{"service", "dispenser"},
                                                  {"command", "issue"},
                                                  {"code", 7},
                                                  {"description", "Motor fault"}}
                                   << "Issue failed : Motor fault" << 0 << 0;
    // Code 14 moves on to the reader, which finds no card; the dispenser then refuses
    // to dispose of a card it does not hold, which counts all the same.
    QTest::newRow("issue code 14") << "prepare"
                                   << QJsonObject{{"service", "dispenser"},
                                                  {"command", "issue"},
                                                  {"code", 14},
                                                  {"description", "Busy"}}
                                   << "Failed to find card : Timeout" << 0 << 1;
    // This row and the next show that issuing content uses both card/create and card/write. If
    // either is refused, the card goes into the bin and counts as a failure.
    QTest::newRow("create refused") << "issue"
                                    << QJsonObject{{"service", "rfid"},
                                                   {"command", "card/create"},
                                                   {"what", "Authentication failed"}}
                                    << "Create card failed : Authentication failed" << 1 << 1;
    QTest::newRow("write refused") << "issue"
                                   << QJsonObject{{"service", "rfid"},
                                                  {"command", "card/write"},
                                                  {"what", "Write error"}}
                                   << "Write card failed : Write error" << 1 << 1;
    // A refused eject is reported, but the card is neither binned nor counted.
    QTest::newRow("eject refused") << "present"
                                   << QJsonObject{{"service", "dispenser"},
                                                  {"command", "eject"},
                                                  {"code", 4},
                                                  {"description", "Card jammed"}}
                                   << "Eject failed: Failed to eject card : Card jammed" << 0 << 0;
    // A refused collection isn't counted, whereas a refused dispose(false) is; see
    // countedDisposals.
    QTest::newRow("dispose refused") << "collect"
                                     << QJsonObject{{"service", "dispenser"},
                                                    {"command", "dispose"},
                                                    {"code", 3},
                                                    {"description", "Bin full"}}
                                     << "Bin full" << 0 << 0;
}

void TestCardIssuer::failedSteps() {
    QFETCH(QString, operation);
    QFETCH(QJsonObject, failure);
    QFETCH(QString, error);
    QFETCH(int, binned);
    QFETCH(int, counted);
    QVERIFY(start(Entry));

    // The earlier steps run before the failure is armed, so that they can't use it up and it meets
    // the operation under test.
    if (operation != "prepare") {
        const auto prepared = watch(rig->issuer->prepareCard());
        EXPECT_DONE(prepared);
    }
    if (operation == "present" || operation == "collect") {
        const auto issued = watch(rig->issuer->issueCard(entryCard()));
        EXPECT_DONE(issued);
    }
    failure["cmd"] = "fail";
    QVERIFY(!rig->control(failure).isEmpty());

    // Started after the setup, so the error checked below comes from the operation under test.
    LogCapture log;
    Deferred<Result> result;
    if (operation == "prepare")
        result = rig->issuer->prepareCard();
    else if (operation == "issue")
        result = rig->issuer->issueCard(entryCard());
    else if (operation == "present")
        result = rig->issuer->presentCard(5);
    else
        result = rig->issuer->collectCard();
    const auto outcome = watch(result);
    EXPECT_FAILED_WITHOUT_CARD(outcome, qPrintable(error));
    // The text handed back in the result must also be logged as an error, word for word.
    QVERIFY(log.contains(QtCriticalMsg, "[CardIssuer] ERROR: " + error));
    QCOMPARE(rig->issuer->failCount(), counted);
    QCOMPARE(rig->dump().value("bin").toArray().size(), binned);
}

// A reader that doesn't answer is treated like one that refuses: the card can't be read, so it is
// binned and counted.
void TestCardIssuer::silentReader() {
    QVERIFY(start(Entry));
    QVERIFY(!rig->control({{"cmd", "silent"}, {"service", "rfid"}, {"on", true}}).isEmpty());
    const auto outcome = watch(rig->issuer->prepareCard());
    EXPECT_FAILED_WITHOUT_CARD(outcome, "RFID enable failed : Timeout");
    QCOMPARE(rig->issuer->failCount(), 1);
    QCOMPARE(rig->dump().value("bin").toArray().size(), 1);
}

void TestCardIssuer::readerNotDisabled() {
    QVERIFY(start(Entry));
    // Armed for one disable, so it is armed again before each of the three operations.
    QVERIFY(!rig->control({{"cmd", "fail"}, {"service", "rfid"}, {"command", "disable"}, {"what", "Busy"}})
                 .isEmpty());

    LogCapture log;
    const auto prepared = watch(rig->issuer->prepareCard());
    // Failing to turn off the reader gives a warning and nothing more: the card has already been
    // read, so the preparation still succeeds.
    EXPECT_DONE(prepared);
    QVERIFY(prepared->value.card);
    QCOMPARE(prepared->value.card->uid(), dumpedUid("rfid"));
    QVERIFY(log.contains(QtWarningMsg, "[CardIssuer] WARN: RFID disable failed : Busy"));

    // The same for the closing "/disable" after a card was written, and after a
    // card was dropped into the bin.
    QVERIFY(!rig->control({{"cmd", "fail"}, {"service", "rfid"}, {"command", "disable"}, {"what", "Busy"}})
                 .isEmpty());
    const auto issued = watch(rig->issuer->issueCard(entryCard()));
    EXPECT_DONE(issued);
    QCOMPARE(issued->value.card->uid(), prepared->value.card->uid());

    QVERIFY(!rig->control({{"cmd", "fail"}, {"service", "rfid"}, {"command", "disable"}, {"what", "Busy"}})
                 .isEmpty());
    const auto collected = watch(rig->issuer->collectCard());
    EXPECT_DONE(collected);
    QCOMPARE(rig->dump().value("bin").toArray().size(), 1);
    // One warning for each operation: prepare, issue and collect.
    QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: RFID disable failed : Busy"), 3);
}

void TestCardIssuer::acceptTimesOut() {
    QVERIFY(start(Exit));
    const auto outcome = watch(rig->issuer->acceptCard(1));
    EXPECT_FAILED_WITHOUT_CARD(outcome, "Timeout");
    // The time-out ends the wait but doesn't close the slot: the dispenser is still accepting
    // afterwards.
    QVERIFY(rig->dump().value("accepting").toBool());
}

void TestCardIssuer::testSequences() {
    QVERIFY(start(Entry));
    QSignalSpy disposed(rig->issuer.get(), &CardIssuer::cardDisposed);

    // Issues a card, ejects it and then bins it, leaving 49 in the cartridge and one in the bin.
    const auto dispensed = watch(rig->issuer->testDispense());
    EXPECT_DONE(dispensed);
    QCOMPARE(rig->dump().value("bin").toArray().size(), 1);
    QCOMPARE(rig->dump().value("cartridge").toInt(), 49);
    QTRY_COMPARE(disposed.count(), 1);
    QTRY_VERIFY(!rig->dispenser->cardInRfid());

    // A card at the reader is ejected; a card in the mouth is drawn in first.
    const auto prepared = watch(rig->issuer->prepareCard());
    EXPECT_DONE(prepared);
    // The test sequences choose their steps by where the card is, so the sensor has to show it
    // before the call.
    QTRY_VERIFY(rig->dispenser->cardInRfid());
    auto ejected = watch(rig->issuer->testAcceptEject());
    EXPECT_DONE(ejected);
    QCOMPARE(dumpedUid("mouth"), prepared->value.card->uid());
    QTRY_VERIFY(!rig->dispenser->cardInRfid());
    // The same card is now in the mouth. It is drawn in and ejected again, so it ends in the same
    // place with the same uid.
    ejected = watch(rig->issuer->testAcceptEject());
    EXPECT_DONE(ejected);
    QCOMPARE(dumpedUid("mouth"), prepared->value.card->uid());

    LogCapture log;
    const auto binned = watch(rig->issuer->testAcceptDispose());
    EXPECT_DONE(binned);
    QVERIFY(log.contains(QtInfoMsg, "[CardIssuer] Card in mouth. Retracting and disposing."));
    QCOMPARE(rig->dump().value("bin").toArray().size(), 2);
    // Both sensors must be clear, or the next sequence would act on the card just binned and not
    // wait for an insertion.
    QTRY_VERIFY(!rig->dispenser->cardInMouth() && !rig->dispenser->cardInRfid());

    // Without a card the test waits for one to be inserted.
    const auto inserted = watch(rig->issuer->testAcceptDispose());
    QVERIFY(!rig->control({{"cmd", "insert"}, {"card", IssuedCard}}).isEmpty());
    EXPECT_DONE(inserted);
    QVERIFY(log.contains(QtInfoMsg, "[CardIssuer] No card found. Waiting insert."));
    // The three cards are the one dispensed, the one prepared and the one inserted. None of them
    // counts as a failure, since these are test disposals.
    QCOMPARE(rig->dump().value("bin").toArray().size(), 3);
    QCOMPARE(rig->issuer->failCount(), 0);
}

// Unlike presentCard(), testDispense() takes a silent mouth sensor as a failure. It stops there,
// leaving the card in the mouth and the bin empty.
void TestCardIssuer::testDispenseWithSilentMouthSensor() {
    QVERIFY(start(Entry));
    QVERIFY(!rig->control({{"cmd", "mouth-sensor"}, {"broken", true}}).isEmpty());
    const auto outcome = watch(rig->issuer->testDispense());
    EXPECT_FAILED_WITHOUT_CARD(outcome, "Timeout waiting for mouth sensor");
    QVERIFY(!dumpedUid("mouth").isEmpty());
    QCOMPARE(rig->dump().value("bin").toArray().size(), 0);
}

void TestCardIssuer::badServiceMessages() {
    QVERIFY(start(Entry));
    const QString dispenser = rig->sim.dispenserTopic();
    const QString rfid = rig->sim.rfidTopic();
    // Pairs of topic and payload, published through the terminal's own client; the broker delivers
    // them back to the links, which subscribe to these topics.
    const QList<QPair<QString, QByteArray>> messages{
        {dispenser + "/status", "not json"},
        {dispenser + "/status", "[1,2]"},
        {dispenser + "/card/disposed", "{"},
        {dispenser + "/issue/response/999", R"({"completed":true})"},
        {rfid + "/status", ""},
        {rfid + "/status", R"({"service":true,"device":{"state":"found","error":42}})"},
        {rfid + "/card/found", "[]"},
        {rfid + "/card/removed", ""},
        {rfid + "/card/autoread", R"({"error":"broken"})"},
        {rfid + "/enable/response/12345", "garbage"},
    };
    LogCapture log;
    for (const auto& message : messages)
        QVERIFY(rig->client.publish(message.second, message.first, 1));
    // Every unreadable one is logged and dropped, and so is the state that is no
    // number; the empty removal is no event and the last one logged. An empty
    // status reads as an offline reader, answers to requests nobody made are not read.
    QTRY_VERIFY(
        log.contains(QtWarningMsg, "[RFID] WARN: Ignoring empty message on " + rfid + "/card/removed"));
    // The five are the four unreadable payloads, "not json", "[1,2]", "{" and "[]", and the state
    // that isn't a number.
    QCOMPARE(log.lines(QtCriticalMsg).size(), 5);
    QCOMPARE(log.count(QtCriticalMsg, R"([RFID] ERROR: Unknown state : "found")"), 1);
    // The broken dispenser messages must leave the sensor flags as they were.
    QCOMPARE(rig->dispenser->cardInRfid(), false);

    // The reader's state is unknown; the service's next status puts it right, and
    // cards go on being prepared.
    const auto outcome = watch(rig->issuer->prepareCard());
    EXPECT_DONE(outcome);
    QCOMPARE(outcome->value.card->uid(), dumpedUid("rfid"));
}

void TestCardIssuer::destroyedIssuerDropsItsChain() {
    QVERIFY(start(Entry));
    LogCapture log;
    const auto outcome = watch(rig->issuer->prepareCard());
    // Destroyed before the answer to the issue can be handled. The links stay alive, so the
    // dispenser still reports the card while no issuer is there to act on it.
    rig->issuer.reset();

    // "/issue" is answered first and the sensors follow: by the time the card
    // shows at the reader, the answer that would have started the issuer's next
    // step has come and gone.
    QTRY_VERIFY(rig->dispenser->cardInRfid());
    // Dropping the issuer leaves its result open for good: it is neither done nor failed, so a
    // caller can't rely on a final answer.
    QVERIFY(!outcome->settled);
    QVERIFY(log.containing("Reading card UID").isEmpty());
}

// Provides main() with an event loop for the network and timers but no display. The generated
// include below is needed because a class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TestCardIssuer)
#include "tst_cardissuer.moc"
