/*
 * Feeds status and event messages straight into a reader link and a dispenser link, then checks
 * the state, reason, fail count, current card and signals that a CardIssuer derives from them. A
 * fresh Rig for every test keeps counts and cards from carrying over. The client is not connected,
 * so a command fails before its call returns, and the tests read an outcome right after watch()
 * without running an event loop. Most tests send a healthy dispenser status first, because without
 * one the issuer is still in Init and not in Ready.
 */
#include "cards/CardIssuer.h"
#include "cards/ZEDUd1Ediv.h"
#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::CardIssuer;
using manager::Dispenser;
using manager::RFID;

namespace {

// The two links over a client that never connects: the services' messages are
// handed to the links directly, and every command fails at once.
struct Rig {
    // Declaration order matters: the links take the client by reference and the issuer takes
    // pointers to both links. Members are destroyed in reverse, so the issuer goes first and the
    // client last.
    manager::MqttClient client;
    RFID rfid{client, "t/rfid"};
    Dispenser dispenser{client, "t/dispenser"};
    CardIssuer issuer{&rfid, &dispenser};

    // Sends a status of a running reader service. The tests use 0 for init, 1 for idle, 2 for
    // searching, 3 for card found, 4 for updating and 5 for error.
    void reader(int state) {
        rfid.onMqttReceived(
            QJsonDocument(QJsonObject{{"service", true}, {"device", QJsonObject{{"state", state}}}})
                .toJson(QJsonDocument::Compact),
            "t/rfid/status");
    }
    void sensors(const QJsonObject& changes) {
        // The defaults describe a dispenser with nothing wrong, so sensors({}) means all is well.
        // Each call sends a complete status: a flag from an earlier call, such as an open door, is
        // gone unless it is passed again.
        QJsonObject device{{"active", true}, {"cartridge", "ok"}, {"cartridgePercent", 50}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            device[it.key()] = it.value();
        dispenser.onMqttReceived(QJsonDocument(QJsonObject{{"service", true}, {"device", device}}).toJson(),
                                 "t/dispenser/status");
    }
    void cardFound(const QString& uid) {
        rfid.onMqttReceived(QJsonDocument(QJsonObject{{"uid", uid}, {"type", 1}}).toJson(),
                            "t/rfid/card/found");
    }
    // The payload is an empty JSON object and not an empty text, because an empty payload is
    // dropped as no event (see emptyInsertionReadsNoCard).
    void dispenserEvent(const char* event) { dispenser.onMqttReceived("{}", QString("t/dispenser") + event); }
    // The count as counted disposals raise it; which disposals count needs a
    // dispenser that answers (tst_cardissuer).
    void failures(int count) {
        for (int i = 0; i < count; ++i)
            issuer.incrFailCount();
    }
};

} // namespace

class TestCardIssuerState : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls init() before each test function and also before each data row, so every
    // derivation row starts from a new issuer with a count of zero.
    void init() { rig.reset(new Rig); }
    void cleanup() { rig.reset(); }

    void startsInInit();
    void derivation_data();
    void derivation();
    void sameStateAnnouncedOnce();
    void fourFailuresStopTheIssuer();
    void openDoorResetsTheCount();
    void readerErrorKeepsTheCount();
    void cardEventsCarryTheCurrentCard();
    void emptyInsertionReadsNoCard();
    void readerCardBecomesCurrentOnlyWhenNoneHeld();
    void prepareInErrorSendsNothing();
    void prepareWithoutConnection();
    void disposalsWithoutConnectionUncounted();
    void issueInErrorDisposesNothing();
    void acceptEjectWithoutCard();
    void destroyedIssuerRunsNothing();

private:
    std::unique_ptr<Rig> rig;
};

void TestCardIssuerState::startsInInit() {
    QCOMPARE(rig->issuer.state(), CardIssuer::Init);
    QCOMPARE(rig->issuer.reason(), QString());
    QVERIFY(!rig->issuer.currCard());
    QCOMPARE(CardIssuer::stateToStr(CardIssuer::Ready), QString("Ready"));
    // 9 names no state, and the conversion still has to give a text.
    QCOMPARE(CardIssuer::stateToStr(static_cast<CardIssuer::State>(9)), QString("Unknown"));
}

void TestCardIssuerState::derivation_data() {
    QTest::addColumn<int>("reader");
    QTest::addColumn<QJsonObject>("sensors");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    // Several rows set two conditions at once to pin which one is reported. The order they fix is
    // reader error, open door, inactive dispenser, jam, then empty cartridge; a change in that
    // order shows up as a wrong reason.
    const QJsonObject none;
    QTest::newRow("ready") << 1 << none << 0 << int(CardIssuer::Ready) << "";
    QTest::newRow("reader searching") << 2 << none << 0 << int(CardIssuer::Ready) << "";
    QTest::newRow("reader init") << 0 << none << 0 << int(CardIssuer::Ready) << "";
    QTest::newRow("reader error before door")
        << 5 << QJsonObject{{"isCartridgeDoorOpen", true}} << 0 << int(CardIssuer::Error) << "RFID error";
    QTest::newRow("reader updating") << 4 << none << 0 << int(CardIssuer::Init) << "RFID updating";
    QTest::newRow("door open") << 1 << QJsonObject{{"isCartridgeDoorOpen", true}, {"isJammed", true}} << 0
                               << int(CardIssuer::Error) << "Cartridge door open";
    QTest::newRow("inactive") << 1 << QJsonObject{{"active", false}, {"isJammed", true}} << 0
                              << int(CardIssuer::Error) << "Dispenser error";
    QTest::newRow("jammed") << 1 << QJsonObject{{"isJammed", true}, {"cartridge", "empty"}} << 0
                            << int(CardIssuer::Error) << "Dispenser jammed";
    QTest::newRow("no more cards") << 1 << QJsonObject{{"cartridge", "empty"}} << 0 << int(CardIssuer::Error)
                                   << "No more cards";
    // An empty cartridge is no error while a card is at the reader: that card can still be handed
    // out, so the issuer is Busy and not in Error.
    QTest::newRow("empty with card at reader")
        << 1 << QJsonObject{{"cartridge", "empty"}, {"cardInRfid", true}} << 0 << int(CardIssuer::Busy)
        << "Card on RFID";
    // The cartridge value is compared with its case: "Empty" is not "empty", so the issuer stays
    // Ready.
    QTest::newRow("empty in other case")
        << 1 << QJsonObject{{"cartridge", "Empty"}} << 0 << int(CardIssuer::Ready) << "";
    // Four failures outrank a card at the reader. Without them the same reader and sensor values
    // would give Busy, as the rows around this one show.
    QTest::newRow("failures before card") << 3 << QJsonObject{{"cartridge", "empty"}, {"cardInRfid", true}}
                                          << 4 << int(CardIssuer::Error) << "Too many failures";
    QTest::newRow("three failures") << 1 << none << 3 << int(CardIssuer::Ready) << "";
    QTest::newRow("reader holds card") << 3 << none << 0 << int(CardIssuer::Busy) << "Card on RFID";
    QTest::newRow("card in mouth") << 1 << QJsonObject{{"cardInMouth", true}} << 0 << int(CardIssuer::Busy)
                                   << "Card in Mouth";
    // 7 is no reader state. The issuer does not treat it as an error and stays Ready.
    QTest::newRow("unknown reader state") << 7 << none << 0 << int(CardIssuer::Ready) << "";
}

void TestCardIssuerState::derivation() {
    QFETCH(int, reader);
    QFETCH(QJsonObject, sensors);
    QFETCH(int, failures);
    QFETCH(int, state);
    QFETCH(QString, reason);

    // The count is raised last. A status with an open door or an inactive dispenser sets it back
    // to zero, so a status sent after the failures could wipe out what a row asks for.
    rig->sensors(sensors);
    rig->reader(reader);
    rig->failures(failures);
    QCOMPARE(int(rig->issuer.state()), state);
    QCOMPARE(rig->issuer.reason(), reason);
}

// An announcement depends on state and reason together: repeating both is silent, while a new
// reason within the same state is announced again.
void TestCardIssuerState::sameStateAnnouncedOnce() {
    LogCapture log;
    QSignalSpy spy(&rig->issuer, &CardIssuer::stateChanged);
    rig->issuer.setState(CardIssuer::Busy, "Card on RFID");
    rig->issuer.setState(CardIssuer::Busy, "Card on RFID");
    QCOMPARE(spy.count(), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] State changed : (1) Busy (reason=Card on RFID)"), 1);

    // Still Busy, but for another reason, so the signal count goes from 1 to 2.
    rig->issuer.setState(CardIssuer::Busy, "Card in Mouth");
    QCOMPARE(spy.count(), 2);
    rig->issuer.setState(CardIssuer::Ready, QString());
    QCOMPARE(spy.count(), 3);
    // Without a reason the bracketed part is left out and the line ends in the blank after the
    // name.
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] State changed : (2) Ready "), 1);
}

void TestCardIssuerState::fourFailuresStopTheIssuer() {
    LogCapture log;
    rig->sensors({});
    // Takes the issuer out of Init, so that the Ready below shows that three failures are
    // tolerated.
    rig->failures(3);
    QCOMPARE(rig->issuer.state(), CardIssuer::Ready);

    rig->failures(1);
    QCOMPARE(rig->issuer.failCount(), 4);
    QCOMPARE(rig->issuer.state(), CardIssuer::Error);
    QCOMPARE(rig->issuer.reason(), QString("Too many failures"));
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Incremented fail counter : 4"), 1);

    // Once stopped, the issuer ignores further increments: after five calls the count is 4 and
    // there are four log lines.
    rig->failures(1);
    QCOMPARE(rig->issuer.failCount(), 4);
    QCOMPARE(log.containing("Incremented fail counter").size(), 4);
}

void TestCardIssuerState::openDoorResetsTheCount() {
    LogCapture log;
    rig->sensors({});
    rig->failures(4);
    QCOMPARE(rig->issuer.reason(), QString("Too many failures"));

    // Opening the door sets the count from 4 to 0 during the derivation itself, before any command
    // is given.
    rig->sensors({{"isCartridgeDoorOpen", true}});
    QCOMPARE(rig->issuer.reason(), QString("Cartridge door open"));
    QCOMPARE(rig->issuer.failCount(), 0);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Reset fail counter : 0"), 1);

    // With the door closed again the issuer is Ready. Had the count survived, the reason would be
    // back to too many failures.
    rig->sensors({});
    QCOMPARE(rig->issuer.state(), CardIssuer::Ready);

    // An inactive dispenser resets the count as well.
    rig->failures(2);
    rig->dispenser.onMqttReceived(R"({"service":false})", "t/dispenser/status");
    QCOMPARE(rig->issuer.reason(), QString("Dispenser error"));
    QCOMPARE(rig->issuer.failCount(), 0);
}

void TestCardIssuerState::readerErrorKeepsTheCount() {
    rig->sensors({});
    rig->failures(2);
    // The reader is put in error before the door opens. The derivation reports the reader first
    // and does not get as far as the door's reset, so the count stays at 2.
    rig->rfid.onMqttReceived(R"({"service":false})", "t/rfid/status");
    rig->sensors({{"isCartridgeDoorOpen", true}});
    QCOMPARE(rig->issuer.reason(), QString("RFID error"));
    QCOMPARE(rig->issuer.failCount(), 2);
}

void TestCardIssuerState::cardEventsCarryTheCurrentCard() {
    QSignalSpy removed(&rig->issuer, &CardIssuer::cardRemoved);
    QSignalSpy disposed(&rig->issuer, &CardIssuer::cardDisposed);

    rig->dispenserEvent("/card/removed");
    QCOMPARE(removed.count(), 1);
    // The removal is announced although no card is held; the signal then carries a null pointer,
    // which receivers have to expect.
    QVERIFY(!removed.at(0).at(0).value<Tag::Ptr>());

    rig->cardFound("04AA");
    QCOMPARE(rig->issuer.currCard()->uid(), QString("04AA"));
    rig->dispenserEvent("/card/disposed");
    QCOMPARE(disposed.count(), 1);
    // The signal still carries the disposed card although the issuer holds none afterwards, so
    // receivers must take it from the argument and not from currCard().
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), QString("04AA"));
    QVERIFY(!rig->issuer.currCard());

    // The reader losing the card does not clear the issuer's card.
    rig->cardFound("04BB");
    rig->rfid.onMqttReceived("{}", "t/rfid/card/removed");
    QCOMPARE(rig->issuer.currCard()->uid(), QString("04BB"));
}

void TestCardIssuerState::emptyInsertionReadsNoCard() {
    LogCapture log;
    QSignalSpy inserted(&rig->issuer, &CardIssuer::cardInserted);
    // An empty payload is what clearing a retained message sends. It must not count as an
    // insertion, or a read would start without a card.
    rig->dispenser.onMqttReceived(QByteArray(), "t/dispenser/card/inserted");
    QCOMPARE(inserted.count(), 0);
    QVERIFY(log.containing("Card inserted").isEmpty());
    QVERIFY(log.containing("Reading card").isEmpty());

    // A real insertion starts the read, which fails at once without a connection.
    rig->dispenserEvent("/card/inserted");
    QCOMPARE(inserted.count(), 1);
    // The insertion is announced after the read has ended, with a null card when the read failed.
    QVERIFY(!inserted.at(0).at(0).value<Card::Ptr>());
}

void TestCardIssuerState::readerCardBecomesCurrentOnlyWhenNoneHeld() {
    // A tag the reader link does not know, so its pointer tells the issuer's own card from the
    // reader's.
    const Tag::Ptr held(new Tag("HELD", Tag::ISO14443_4A));
    rig->issuer.setCurrCard(held);
    rig->rfid.onMqttReceived(R"({"uid":"04CC","type":1})", "t/rfid/card/found");
    // Found cards always become current; only the derivation keeps a held card.
    QCOMPARE(rig->issuer.currCard()->uid(), QString("04CC"));

    rig->issuer.setCurrCard(held);
    // The reader link still has 04CC as its active card, so this derivation could replace the held
    // card but must not.
    rig->reader(3);
    QCOMPARE(rig->issuer.currCard(), held);

    // With no card held, the next derivation takes over the reader's active card, as the very same
    // object.
    rig->issuer.setCurrCard(Tag::Ptr());
    rig->sensors({});
    QCOMPARE(rig->issuer.currCard(), rig->rfid.activeCard());
}

void TestCardIssuerState::prepareInErrorSendsNothing() {
    rig->sensors({{"cartridge", "empty"}});
    LogCapture log;
    QSignalSpy prepared(&rig->issuer, &CardIssuer::cardPrepared);
    const auto outcome = watch(rig->issuer.prepareCard());
    QVERIFY(outcome->settled);
    // Settled but not resolved means rejected: the caller gets the reason of the Error state as
    // its error text.
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->value.error, QString("No more cards"));
    QVERIFY(!outcome->value.card);
    // No line about moving a card means that the refusal came before any command, and no critical
    // line means that it is not logged as a failed operation.
    QVERIFY(log.containing("Moving card").isEmpty());
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
    QCOMPARE(prepared.count(), 0);
}

void TestCardIssuerState::prepareWithoutConnection() {
    rig->sensors({});
    auto outcome = watch(rig->issuer.prepareCard());
    QVERIFY(outcome->settled);
    // With no card at the reader the preparation asks the dispenser for one; the prefix names the
    // step that failed.
    QCOMPARE(outcome->value.error, QString("Issue failed : Not connected"));
    QCOMPARE(rig->issuer.failCount(), 0);

    // With a card at the reader the uid read fails and a disposal is attempted;
    // it never reaches the dispenser, so the card stays and nothing is counted.
    rig->sensors({{"cardInRfid", true}});
    LogCapture log;
    outcome = watch(rig->issuer.prepareCard());
    QVERIFY(outcome->settled);
    // The caller gets the first failure, the uid read. The failed disposal after it appears only
    // in the log.
    QCOMPARE(outcome->value.error, QString("RFID enable failed : Not connected"));
    // Two steps failed one after the other, yet the promise may be settled just once.
    QCOMPARE(outcome->settlements, 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Disposing card : <none>"), 1);
    QCOMPARE(log.count(QtCriticalMsg, "[CardIssuer] ERROR: Dispose failed : Not connected"), 1);
    QCOMPARE(rig->issuer.failCount(), 0);
}

void TestCardIssuerState::disposalsWithoutConnectionUncounted() {
    rig->sensors({{"cardInRfid", true}});
    LogCapture log;
    // More attempts than it takes to stop the issuer, as a preparation retried
    // through a broker outage makes them.
    for (int i = 0; i <= CardIssuer::MaxFailures; ++i) {
        const auto outcome = watch(rig->issuer.prepareCard());
        QCOMPARE(outcome->value.error, QString("RFID enable failed : Not connected"));
        // prepareCard() has already tried one disposal in this round, and this is the second,
        // hence the factor 2 in the line count below.
        const auto disposed = watch(rig->issuer.dispose(false));
        QCOMPARE(disposed->value.error, QString("Dispose failed : Not connected"));
    }
    QCOMPARE(log.count(QtCriticalMsg, "[CardIssuer] ERROR: Dispose failed : Not connected"),
             2 * (CardIssuer::MaxFailures + 1));
    QCOMPARE(rig->issuer.failCount(), 0);
    QVERIFY(log.containing("Incremented fail counter").isEmpty());
    // The state still follows the sensors: a card at the reader, not too many failures.
    QCOMPARE(rig->issuer.state(), CardIssuer::Busy);
    QCOMPARE(rig->issuer.reason(), QString("Card on RFID"));
}

void TestCardIssuerState::issueInErrorDisposesNothing() {
    rig->sensors({{"isJammed", true}});
    LogCapture log;
    // No card is present, so issuing falls back to preparing one, and the preparation is refused
    // because of the jam. Its reason comes back through the issue call.
    const auto outcome = watch(rig->issuer.issueCard(Card::Ptr(new ZEDUd1Ediv)));
    QVERIFY(outcome->settled);
    QCOMPARE(outcome->value.error, QString("Dispenser jammed"));
    QVERIFY(log.containing("Disposing card").isEmpty());
    QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: Card not present. Preparing."), 1);
}

void TestCardIssuerState::acceptEjectWithoutCard() {
    rig->sensors({});
    LogCapture log;
    const auto outcome = watch(rig->issuer.testAcceptEject());
    QVERIFY(outcome->settled);
    // With no card at hand the sequence ends at its start, and this error is both logged and
    // returned.
    QCOMPARE(outcome->value.error, QString("No card found"));
    QCOMPARE(log.count(QtCriticalMsg, "[CardIssuer] ERROR: No card found"), 1);
}

void TestCardIssuerState::destroyedIssuerRunsNothing() {
    rig->sensors({});
    // A second issuer on the same links, so it can be destroyed while the dispenser lives on.
    auto issuer = std::make_unique<CardIssuer>(&rig->rfid, &rig->dispenser);
    const auto placed = watch(issuer->waitCardInRfid(60));
    // No card is at the reader yet, so the wait has to be pending here; otherwise the check after
    // the reset would prove nothing.
    QVERIFY(!placed->settled);
    issuer.reset();

    // The dispenser outlives the issuer and reports the card: the wait on it
    // ends, and what would have run next belonged to the issuer.
    rig->sensors({{"cardInRfid", true}});
    // Shows that the report did arrive, so the open outcome is due to the destroyed issuer and not
    // to a lost message.
    QVERIFY(rig->dispenser.cardInRfid());
    QVERIFY(!placed->settled);
}

QTEST_GUILESS_MAIN(TestCardIssuerState)
#include "tst_cardissuerstate.moc"
