/*
 * Runs the RFID link against its service from two sides. The first tests hand status, info and
 * card messages directly to onMqttReceived() and look at the state, active card, signals and log
 * lines at once. The later ones go through a real broker, where a scripted service records
 * requests and answers them, stays silent or publishes events. One broker serves the whole run,
 * while init() gives each test its own topic base, link, RFID object and service. Tests that use
 * the broker start the service before the link, so that requests find someone listening.
 */
#include "ScriptedService.h"
#include "cards/RFID.h"
#include "cards/ZEDUd1Ediv.h"
#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "common/PeerTexts.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using manager::RFID;

namespace {

// The outer object is the answer to a request. The card sits in its "data", and the card has a
// "data" of its own for the template's content.
const QByteArray CardAnswer = R"({"completed":true,"data":{"uid":"04DEAD","type":256,"template":"ORVAv1",
    "data":{"info":{"customsId":9,"status":"active","version":0},"usageCounter":2,"usageLog":[]}}})";

} // namespace

class TestCardRfid : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Messages of the service, handed to the link directly.
    void info();
    void offlineStatusKeepsTheCard();
    void idleStatusClearsTheCard();
    void statusValues_data();
    void statusValues();
    void unknownStateIsLogged_data();
    void unknownStateIsLogged();
    void droppedMessages_data();
    void droppedMessages();
    void autoread();
    void everyFoundTagIsNew();
    void foreignUidsRefused_data();
    void foreignUidsRefused();
    void otherTopicsAreIgnored();
    void unknownStateTextsEscaped_data();
    void unknownStateTextsEscaped();

    // Commands and waits over the broker.
    void commandsCarryTheirParameters();
    void answers_data();
    void answers();
    void silentServiceTimesOut();
    void staleAnswerIsNotTaken();
    void notConnected();
    void waitCardFound();
    void waitInCardFoundWithoutCard();
    void beep();
    void unreadPayloadsHideSecrets_data();
    void unreadPayloadsHideSecrets();

private:
    // Delivers a message without the broker, so its effects can be checked on the next line.
    void feed(const char* suffix, const QByteArray& payload) { rfid->onMqttReceived(payload, base + suffix); }
    // The state goes in as a plain number in a status of a running service; without "service":
    // true it would be read as offline.
    void setState(int state) {
        feed("/status",
             QJsonDocument(QJsonObject{{"service", true}, {"device", QJsonObject{{"state", state}}}})
                 .toJson(QJsonDocument::Compact));
    }

    MosquittoBroker broker;
    // Counts the tests, so that every one gets its own topics.
    int round = 0;
    QString base;
    std::unique_ptr<LinkClient> link;
    std::unique_ptr<RFID> rfid;
    std::unique_ptr<ScriptedService> service;
};

void TestCardRfid::initTestCase() {
    // The signal spies store arguments as variants, which needs these pointer types to be
    // registered before the first spy is made.
    qRegisterMetaType<Tag::Ptr>();
    qRegisterMetaType<Card::Ptr>();
    // If the broker does not start, QtTest runs none of the test functions.
    QVERIFY(broker.start());
}

void TestCardRfid::init() {
    // The first test uses t1/rfid, the next t2/rfid and so on. One broker serves them all, so a
    // late message from one test must not reach the next.
    base = QString("t%1/rfid").arg(++round);
    // The client is created but not connected. Tests that need the broker call link->start()
    // themselves.
    link.reset(new LinkClient(broker, base + "-link"));
    rfid.reset(new RFID(link->client, base));
    service.reset(new ScriptedService(broker, base));
}

void TestCardRfid::cleanup() {
    // The RFID object refers to the client inside the link, so it has to go first.
    rfid.reset();
    link.reset();
    service.reset();
}

void TestCardRfid::info() {
    QSignalSpy software(rfid.get(), &RFID::softwareChanged);
    feed(
        "/info",
        R"({"device":{"uid":"R1","firmware":"F","manufacturer":"M","model":"X"},"service":{"version":"2"}})");
    QCOMPARE(rfid->uid(), QString("R1"));
    QCOMPARE(rfid->firmware(), QString("F"));
    QCOMPARE(rfid->manufacturer(), QString("M"));
    QCOMPARE(rfid->model(), QString("X"));
    QCOMPARE(rfid->software(), QString("2"));
    QCOMPARE(software.count(), 1);

    // Each info message replaces all fields: whatever it leaves out becomes empty and does not
    // keep its old value.
    feed("/info", R"({"device":{"uid":"R1"}})");
    QCOMPARE(rfid->model(), QString());
    QCOMPARE(rfid->software(), QString());
    // Losing the version is a change as well, from "2" to empty.
    QCOMPARE(software.count(), 2);
}

void TestCardRfid::offlineStatusKeepsTheCard() {
    setState(RFID::Searching);
    feed("/card/found", R"({"uid":"04A","type":1})");
    QVERIFY(rfid->active());
    // Created after the first status, so that it counts only the change to offline.
    QSignalSpy stateSpy(rfid.get(), &RFID::stateChanged);

    // The state of 3 in the same message is ignored: with the service offline, what it says about
    // the device no longer counts.
    feed("/status", R"({"service":false,"device":{"state":3}})");
    QCOMPARE(rfid->state(), RFID::Error);
    QCOMPARE(rfid->error(), QString("Service is offline"));
    QCOMPARE(rfid->property("state").toInt(), int(RFID::Error));
    QVERIFY(!rfid->active());
    // An offline service says nothing about the card, so the link keeps it; only the state and
    // error change.
    QCOMPARE(rfid->activeCard()->uid(), QString("04A"));
    QCOMPARE(stateSpy.count(), 1);
}

void TestCardRfid::idleStatusClearsTheCard() {
    LogCapture log;
    setState(RFID::CardFound);
    feed("/card/found", R"({"uid":"04A","type":1})");
    QSignalSpy cardSpy(rfid.get(), &RFID::activeCardChanged);

    QCOMPARE(rfid->property("activeCardUid").toString(), QString("04A"));
    // Idle means that the radio field is off, so no card can be held any longer.
    setState(RFID::Idle);
    QVERIFY(!rfid->activeCard());
    QCOMPARE(rfid->property("activeCardUid").toString(), QString());
    QCOMPARE(cardSpy.count(), 1);
    // Two more idle statuses, the second with an explicit null error, change nothing, so the log
    // lines below stay at one each.
    setState(RFID::Idle);
    feed("/status", R"({"service":true,"device":{"state":1,"error":null}})");
    QCOMPARE(log.count(QtWarningMsg, "[RFID] WARN: RF disabled. Clearing active card"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[RFID] Active tag changed : old=04A new=<none>"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[RFID] State changed : Idle"), 1);
}

void TestCardRfid::statusValues_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("error");
    QTest::newRow("searching") << QByteArray(R"({"service":true,"device":{"state":2,"error":"weak field"}})")
                               << 2 << "Searching" << true << "weak field";
    // A number that names no state becomes Unknown and is not forced into the enum.
    QTest::newRow("unknown state") << QByteArray(R"({"service":true,"device":{"state":7}})")
                                   << int(RFID::Unknown) << "Unknown" << false << "";
    QTest::newRow("updating") << QByteArray(R"({"service":true,"device":{"state":4,"error":null}})") << 4
                              << "Updating" << false << "";
    // A missing device reads as state 0, Init. That differs from a state that is present but
    // unusable, which the next rows map to Unknown.
    QTest::newRow("no device") << QByteArray(R"({"service":true})") << 0 << "Init" << false << "";
    QTest::newRow("state as text") << QByteArray(R"({"service":true,"device":{"state":"3"}})")
                                   << int(RFID::Unknown) << "Unknown" << false << "";
    // 2.5 is neither cut nor rounded to 2, which would wrongly make the reader active.
    QTest::newRow("state as fraction") << QByteArray(R"({"service":true,"device":{"state":2.5}})")
                                       << int(RFID::Unknown) << "Unknown" << false << "";
    // A cleared retained status leaves no service to speak of.
    QTest::newRow("empty status") << QByteArray() << 5 << "Error" << false << "Service is offline";
    // Only the boolean true means that the service runs; the text "true" counts as offline.
    QTest::newRow("service as text") << QByteArray(R"({"service":"true","device":{"state":1}})") << 5
                                     << "Error" << false << "Service is offline";
}

void TestCardRfid::statusValues() {
    QFETCH(QByteArray, status);
    QFETCH(int, state);
    QFETCH(QString, text);
    QFETCH(bool, active);
    QFETCH(QString, error);
    // No row expects Idle, so a status that was ignored cannot pass by accident.
    setState(RFID::Idle);
    feed("/status", status);
    QCOMPARE(int(rfid->state()), state);
    QCOMPARE(RFID::stateToStr(rfid->state()), text);
    QCOMPARE(rfid->active(), active);
    QCOMPARE(rfid->error(), error);
}

void TestCardRfid::unknownStateIsLogged_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::newRow("number") << QByteArray("7");
    // -1 gets an error line like any other number that names no state.
    QTest::newRow("our own unknown") << QByteArray("-1");
    QTest::newRow("text") << QByteArray(R"("3")");
    QTest::newRow("null") << QByteArray("null");
}

void TestCardRfid::unknownStateIsLogged() {
    QFETCH(QByteArray, state);
    // Starts with a card at the reader, to show that an unknown state does not clear it as Idle
    // does.
    setState(RFID::CardFound);
    feed("/card/found", R"({"uid":"04A","type":1})");
    LogCapture log;
    feed("/status", R"({"service":true,"device":{"state":)" + state + "}}");
    // The value is logged as JSON, so the text "3" keeps its quotes and can be told from the
    // number 3.
    QCOMPARE(log.lines(QtCriticalMsg), QStringList{"[RFID] ERROR: Unknown state : " + QString(state)});
    QCOMPARE(rfid->state(), RFID::Unknown);
    QCOMPARE(rfid->activeCard()->uid(), QString("04A"));
    // An unknown state is no reader searching or holding a card.
    const auto waited = watch(rfid->waitCardFound(1000));
    QVERIFY(waited->settled);
    QCOMPARE(waited->value.error, QString("RF is disabled"));

    // The unknown state is not sticky: the next readable status takes effect.
    setState(RFID::Searching);
    QCOMPARE(rfid->state(), RFID::Searching);
}

void TestCardRfid::droppedMessages_data() {
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("payload");
    // How the error line shows an unreadable payload: JSON as JSON, anything
    // else by its size. None for an empty event, which is no event.
    QTest::addColumn<QString>("shown");
    QTest::newRow("removed array") << "/card/removed" << QByteArray("[]") << "[]";
    // service=false has 13 characters. Only the size is logged, because the content could be
    // anything.
    QTest::newRow("status not json") << "/status" << QByteArray("service=false") << "<13 bytes, not JSON>";
    QTest::newRow("status array") << "/status" << QByteArray("[true]") << "[true]";
    QTest::newRow("found array") << "/card/found" << QByteArray(R"(["04B"])") << R"(["04B"])";
    QTest::newRow("info truncated") << "/info" << QByteArray(R"({"device":{)") << "<11 bytes, not JSON>";
    // Clearing a retained message sends an empty one.
    QTest::newRow("found empty") << "/card/found" << QByteArray() << "";
    QTest::newRow("removed empty") << "/card/removed" << QByteArray() << "";
    QTest::newRow("autoread empty") << "/card/autoread" << QByteArray() << "";
    // The length of 14 has to be given: the literal starts with a NUL, and without a length the
    // array would end there and be empty. A payload with a NUL first counts as an empty event
    // although readable JSON follows.
    QTest::newRow("found, nul first") << "/card/found" << QByteArray("\0{\"uid\":\"04B\"}", 14) << "";
    // Blanks and line breaks alone also count as an empty message.
    QTest::newRow("removed, blanks") << "/card/removed" << QByteArray(" \n") << "";
}

void TestCardRfid::droppedMessages() {
    QFETCH(QString, suffix);
    QFETCH(QByteArray, payload);
    QFETCH(QString, shown);
    // An empty "shown" marks the rows where the payload is dropped with a warning and not reported
    // as unreadable.
    const bool empty = shown.isEmpty();
    setState(RFID::CardFound);
    feed("/card/found", R"({"uid":"04A","type":1})");
    // Kept as a pointer, so the check below notices even a replacement by an equal tag.
    const Tag::Ptr card = rfid->activeCard();

    LogCapture log;
    QSignalSpy removed(rfid.get(), &RFID::cardRemoved);
    QSignalSpy found(rfid.get(), &RFID::cardFound);
    QSignalSpy read(rfid.get(), &RFID::cardAutoread);
    QSignalSpy readFailed(rfid.get(), &RFID::cardAutoreadFailed);
    rfid->onMqttReceived(payload, base + suffix);
    // Each row allows exactly one kind of line: an unreadable payload gives one error and no
    // warning, an empty one gives one warning and no error.
    QCOMPARE(log.lines(QtCriticalMsg),
             empty ? QStringList() : QStringList{"[RFID] Failed to parse JSON message: " + shown});
    QCOMPARE(log.lines(QtWarningMsg),
             empty ? QStringList{"[RFID] WARN: Ignoring empty message on " + base + suffix} : QStringList());
    QCOMPARE(rfid->state(), RFID::CardFound);
    QCOMPARE(rfid->activeCard(), card);
    // The four counts are added up, so one check covers them all: a dropped message emits none of
    // these signals.
    QCOMPARE(removed.count() + found.count() + read.count() + readFailed.count(), 0);
}

void TestCardRfid::autoread() {
    QSignalSpy read(rfid.get(), &RFID::cardAutoread);
    QSignalSpy failed(rfid.get(), &RFID::cardAutoreadFailed);

    // Cuts the card out of the answer: the first "data": is the outer one and has 7 characters,
    // and chopped(1) takes off the closing brace of the outer object.
    feed("/card/autoread", CardAnswer.mid(CardAnswer.indexOf("\"data\":") + 7).chopped(1));
    QCOMPARE(read.count(), 1);
    const auto card = read.at(0).at(0).value<Card::Ptr>().dynamicCast<ZEDUd1Ediv>();
    QVERIFY(card);
    QCOMPARE(card->customsId(), 9);
    // The card in the signal and the active card are one object, not two copies.
    QCOMPARE(rfid->activeCard(), card.staticCast<Tag>());

    // A card of a template the link does not know is announced as read but with a null card, and
    // the active card is cleared, since the previous one is no longer at hand.
    feed("/card/autoread", R"({"uid":"04B","type":1,"template":"OTHER","data":{}})");
    QCOMPARE(read.count(), 2);
    QVERIFY(!read.at(1).at(0).value<Card::Ptr>());
    QVERIFY(!rfid->activeCard());

    // An error in the message goes to the failure signal with its reason, and the read signal
    // stays at 2.
    feed("/card/autoread", R"({"error":{"what":"Authentication failed"}})");
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("Authentication failed"));
    QCOMPARE(read.count(), 2);
}

void TestCardRfid::unknownStateTextsEscaped_data() {
    PeerTexts::addRows();
}

// A state the service reports as a text is named on one bounded line.
void TestCardRfid::unknownStateTextsEscaped() {
    QFETCH(QString, text);
    LogCapture log;
    // The message is built from objects and not from a text, so that control characters and quotes
    // in a row arrive properly encoded.
    feed("/status", QJsonDocument(QJsonObject{{"service", true}, {"device", QJsonObject{{"state", text}}}})
                        .toJson(QJsonDocument::Compact));
    QCOMPARE(log.containing("[RFID] ERROR: Unknown state : ").size(), 1);
    // An empty result means that the lines are in order; otherwise the text says what is wrong and
    // is printed with the failure.
    const QString wrong = PeerTexts::forgedOrFlooded(log.lines());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestCardRfid::foreignUidsRefused_data() {
    PeerTexts::addRows();
    // O and L are not hexadecimal digits.
    QTest::newRow("not hexadecimal") << "04OLD";
    // Each A is a valid digit, so only the length of 33 can lead to a refusal.
    QTest::newRow("too long") << QString(33, QLatin1Char('A'));
}

// A uid that is not the reader's hexadecimal form is refused wherever the
// service reports it: no card, no forged line, no flood.
void TestCardRfid::foreignUidsRefused() {
    QFETCH(QString, text);
    setState(RFID::Searching);
    const QByteArray tag =
        QJsonDocument(QJsonObject{{"uid", text}, {"type", 1}}).toJson(QJsonDocument::Compact);
    QSignalSpy found(rfid.get(), &RFID::cardFound);
    QSignalSpy autoread(rfid.get(), &RFID::cardAutoread);
    LogCapture log;
    feed("/card/found", tag);
    // A refused found message emits nothing, whereas the autoread below still emits its signal,
    // with a null card.
    QCOMPARE(found.size(), 0);
    QVERIFY(!rfid->activeCard());
    feed("/card/autoread",
         QJsonDocument(
             QJsonObject{{"uid", text}, {"type", 1}, {"template", "ORVAv1"}, {"data", QJsonObject()}})
             .toJson(QJsonDocument::Compact));
    QCOMPARE(autoread.size(), 1);
    QVERIFY(!autoread.first().first().value<Card::Ptr>());
    // One line from each of the two messages.
    QCOMPARE(log.containing("[RFID] ERROR: Card uid refused : ").size(), 2);
    const QString wrong = PeerTexts::forgedOrFlooded(log.lines());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // A well-formed uid is still taken.
    feed("/card/found", R"({"uid":"04a1B2","type":1})");
    QCOMPARE(found.size(), 1);
    QCOMPARE(rfid->activeCard()->uid(), QString("04a1B2"));
}

void TestCardRfid::everyFoundTagIsNew() {
    LogCapture log;
    QSignalSpy found(rfid.get(), &RFID::cardFound);
    QSignalSpy removed(rfid.get(), &RFID::cardRemoved);
    feed("/card/found", R"({"uid":"04A","type":1})");
    const Tag::Ptr first = rfid->activeCard();
    // The same uid again gives a new tag object, a new signal and a new log line; the link does
    // not compare uids.
    feed("/card/found", R"({"uid":"04A","type":1})");
    QVERIFY(rfid->activeCard() != first);
    QCOMPARE(found.count(), 2);
    QCOMPARE(log.containing("Active tag changed").size(), 2);

    feed("/card/removed", "{}");
    QCOMPARE(removed.count(), 1);
    // The signal carries the tag that was removed, although the link has none afterwards.
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>()->uid(), QString("04A"));
    QVERIFY(!rfid->activeCard());
}

void TestCardRfid::otherTopicsAreIgnored() {
    LogCapture log;
    QSignalSpy stateSpy(rfid.get(), &RFID::stateChanged);
    // The topic ends like a status topic but has another base, so it belongs to another device.
    rfid->onMqttReceived(R"({"service":false})", "other/rfid/status");
    // It is not even parsed, or an error line would appear.
    rfid->onMqttReceived("not json", "other/rfid/status");
    // An answer on the link's own base, but with an id that no request is waiting for, is passed
    // over without an error.
    feed("/enable/response/99", R"({"completed":true})");
    QCOMPARE(stateSpy.count(), 0);
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
}

void TestCardRfid::commandsCarryTheirParameters() {
    QVERIFY(service->start());
    QVERIFY(link->start());

    ZEDUd1Ediv written;
    written.setUid("04C");
    written.setType(Tag::MifareDesfire);
    written.setCustomsId(3);
    // All five commands are sent without waiting for an answer, so several requests are open at
    // once and each outcome has to find its own answer by id.
    QList<QSharedPointer<Outcome<RFID::Result>>> outcomes{
        watch(rfid->enable(false)),
        watch(rfid->disable()),
        watch(rfid->createCard("ORVAv1")),
        watch(rfid->readCard("auto", 1)),
        watch(rfid->writeCard(Card::Ptr(new ZEDUd1Ediv(written)))),
    };
    // Requests arrive through the event loop. The indexes below are valid only once all five are
    // there.
    QTRY_COMPARE(service->requests().size(), 5);
    for (const auto& outcome : outcomes)
        QTRY_VERIFY(outcome->resolved);

    const QList<ScriptedService::Request>& requests = service->requests();
    QCOMPARE(requests.at(0).command, QString("enable"));
    // Ids count up from 1 for each RFID object, across all commands: enable gets 1, disable 2 and
    // card/write 5.
    QCOMPARE(requests.at(0).id, QString("1"));
    QCOMPARE(requests.at(0).payload, QByteArray(R"({"autoread":false})"));
    QCOMPARE(requests.at(1).command, QString("disable"));
    QCOMPARE(requests.at(1).id, QString("2"));
    // A command without parameters still sends an empty JSON object and not an empty payload.
    QCOMPARE(requests.at(1).payload, QByteArray("{}"));
    QCOMPARE(requests.at(2).command, QString("card/create"));
    QCOMPARE(requests.at(2).params(), QJsonObject({{"template", "ORVAv1"}}));
    QCOMPARE(requests.at(3).command, QString("card/read"));
    // The number of top-up logs is sent as 0 although the caller did not give one.
    QCOMPARE(requests.at(3).params(),
             QJsonObject({{"template", "auto"}, {"usageLogs", 1}, {"topupLogs", 0}}));
    QCOMPARE(requests.at(4).command, QString("card/write"));
    QCOMPARE(requests.at(4).id, QString("5"));
    const QJsonObject params = requests.at(4).params();
    QCOMPARE(params.value("uid").toString(), QString("04C"));
    QCOMPARE(params.value("type").toInt(), 256);
    QCOMPARE(params.value("template").toString(), QString("ORVAv1"));
    // The content travels under "data" exactly as data() builds it, so only newly added usage
    // records would be included.
    QCOMPARE(params.value("data").toObject(), written.data());
}

void TestCardRfid::answers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("error");
    QTest::newRow("card") << CardAnswer << true << "04DEAD"
                          << "";
    // A completed answer without data is a success without a card, not a failure.
    QTest::newRow("no data") << QByteArray(R"({"completed":true})") << true << ""
                             << "";
    // A card of another template cannot be represented, so the command succeeds but hands over no
    // card.
    QTest::newRow("other template") << QByteArray(R"({"completed":true,"data":{"uid":"04E","template":"X"}})")
                                    << true << ""
                                    << "";
    QTest::newRow("failed") << QByteArray(R"({"completed":false,"error":{"what":"No card found"}})") << false
                            << ""
                            << "No card found";
    // The error text may be empty, so callers have to tell failure by the rejection and not by the
    // text.
    QTest::newRow("failed without reason") << QByteArray(R"({"completed":false})") << false << ""
                                           << "";
    // Only the boolean true counts as completed.
    QTest::newRow("completed as text") << QByteArray(R"({"completed":"true"})") << false << ""
                                       << "";
    // An empty answer is a failure without a reason. Text that is not a JSON object, as in the
    // next two rows, is reported as an invalid response.
    QTest::newRow("empty answer") << QByteArray() << false << ""
                                  << "";
    QTest::newRow("array") << QByteArray("[1]") << false << ""
                           << "Invalid response";
    QTest::newRow("not json") << QByteArray("ok") << false << ""
                              << "Invalid response";
}

void TestCardRfid::answers() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, resolved);
    QFETCH(QString, uid);
    QFETCH(QString, error);
    QVERIFY(service->start());
    QVERIFY(link->start());
    setState(RFID::CardFound);
    // A uid that no answer contains, so the end of the test can tell whether the active card was
    // replaced or kept.
    feed("/card/found", R"({"uid":"04AB0D","type":1})");

    // The answer has to be in place before the command is sent.
    service->answer("card/read", answer);
    const auto outcome = watch(rfid->readCard("auto", 1));
    QTRY_VERIFY(outcome->settled);
    QCOMPARE(outcome->resolved, resolved);
    QCOMPARE(outcome->value.card ? outcome->value.card->uid() : QString(), uid);
    QCOMPARE(outcome->value.error, error);
    if (resolved) {
        // A completed answer replaces the active card, with none when it has none.
        QCOMPARE(rfid->activeCard(), outcome->value.card);
        if (!uid.isEmpty())
            QVERIFY(outcome->value.card.dynamicCast<ZEDUd1Ediv>());
    } else {
        // A failed command leaves the card that was at the reader before.
        QCOMPARE(rfid->activeCard()->uid(), QString("04AB0D"));
    }
}

void TestCardRfid::silentServiceTimesOut() {
    QVERIFY(service->start());
    QVERIFY(link->start());
    service->staySilent("enable");
    const auto outcome = watch(rfid->enable(false));
    // Waits longer than the 5 seconds that QTRY_VERIFY allows by default, to give the link's own
    // timeout room to fire first.
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 6000);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->value.error, QString("Timeout"));
}

// A message on the answer topic of the next request, sent before that request
// went out and still unread by the link when it does, is no answer to it.
void TestCardRfid::staleAnswerIsNotTaken() {
    QVERIFY(service->start());
    QVERIFY(link->start());
    // The service must not answer, or a real answer would hide whether the early one was taken.
    service->staySilent("enable");
    // The id can be predicted: the RFID object is new, so its first request has the id 1.
    QVERIFY(service->publish("/enable/response/1", R"({"completed":true})"));
    // Blocks the event loop: the broker hands the message on to whoever follows
    // the topic meanwhile, and the link reads nothing before its request is out.
    QTest::qSleep(300);
    const auto outcome = watch(rfid->enable(false));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 6000);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->value.error, QString("Timeout"));
    // The request did go out, with the very id of the early message, so the timeout is not caused
    // by a mismatch of topics.
    QCOMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().at(0).id, QString("1"));
}

void TestCardRfid::notConnected() {
    const auto outcome = watch(rfid->disable());
    // The link was not started, so the command is rejected during the call and does not wait for a
    // timeout.
    QVERIFY(outcome->settled);
    QCOMPARE(outcome->value.error, QString("Not connected"));
    // A beep has no promise; a failed send shows only in the return value.
    QVERIFY(!rfid->beepInvalid());
}

void TestCardRfid::waitCardFound() {
    QVERIFY(service->start());
    QVERIFY(link->start());

    setState(RFID::Idle);
    auto outcome = watch(rfid->waitCardFound(1000));
    // With the field off no card can turn up, so the wait is rejected at once and does not use up
    // its time.
    QVERIFY(outcome->settled);
    QCOMPARE(outcome->value.error, QString("RF is disabled"));

    setState(RFID::Searching);
    // The field is on but no card comes, so this wait runs its full 300 ms.
    outcome = watch(rfid->waitCardFound(300));
    QTRY_VERIFY(outcome->settled);
    QCOMPARE(outcome->value.error, QString("Timeout"));

    QSignalSpy found(rfid.get(), &RFID::cardFound);
    outcome = watch(rfid->waitCardFound(3000));
    // Published through the broker, so the message reaches the waiting link the way a real event
    // does.
    QVERIFY(service->publish("/card/found", R"({"uid":"04F","type":4})"));
    QTRY_VERIFY(outcome->settled);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->value.card->uid(), QString("04F"));
    // Retried, because the signal need not have been emitted by the time the wait settles.
    QTRY_COMPARE(found.count(), 1);

    // The reader now reports a card that the link already holds. The next wait resolves during the
    // call with that same object.
    setState(RFID::CardFound);
    const Tag::Ptr active = rfid->activeCard();
    outcome = watch(rfid->waitCardFound(1000));
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->value.card, active);
}

void TestCardRfid::waitInCardFoundWithoutCard() {
    QVERIFY(service->start());
    QVERIFY(link->start());
    setState(RFID::CardFound);
    feed("/card/found", R"({"uid":"04A","type":1})");

    // A completed answer without a card clears the active card; the reader still holds it.
    const auto disabled = watch(rfid->enable(false));
    QTRY_VERIFY(disabled->resolved);
    QVERIFY(!rfid->activeCard());
    QCOMPARE(rfid->state(), RFID::CardFound);

    auto outcome = watch(rfid->waitCardFound(3000));
    // State and card disagree here. Resolving on the state alone would hand the caller a null
    // card, so the wait has to stay open until a card is reported.
    QVERIFY(!outcome->settled);
    QVERIFY(service->publish("/card/found", R"({"uid":"04A","type":1})"));
    QTRY_VERIFY(outcome->settled);
    QVERIFY(outcome->resolved);
    QVERIFY(outcome->value.card);
    QCOMPARE(outcome->value.card->uid(), QString("04A"));

    // Waits for the link to take the card as its active one, so that the clearing below is a real
    // change.
    QTRY_VERIFY(rfid->activeCard());
    // The completed answer to disable clears the active card as well, without a status message
    // changing the state.
    watch(rfid->disable());
    QTRY_VERIFY(!rfid->activeCard());
    outcome = watch(rfid->waitCardFound(300));
    QTRY_VERIFY(outcome->settled);
    // The state is still CardFound, so the wait runs out its time and is not rejected with a
    // disabled field.
    QCOMPARE(outcome->value.error, QString("Timeout"));
}

void TestCardRfid::beep() {
    QVERIFY(service->start());
    QVERIFY(link->start());
    QVERIFY(rfid->beepValid());
    QVERIFY(rfid->beepInvalid());
    // Held by reference, so the retried size check sees messages that arrive later.
    const QList<QPair<QString, QByteArray>>& received = service->messages();
    // Beeps are plain messages without an id or an answer, so they show up here and not among the
    // requests.
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(received.at(0).first, base + "/beep/valid");
    // The topic alone says which beep is meant.
    QCOMPARE(received.at(0).second, QByteArray());
    QCOMPARE(received.at(1).first, base + "/beep/invalid");
}

void TestCardRfid::unreadPayloadsHideSecrets_data() {
    PeerTexts::addUnreadSecretRows();
}

// A payload that is not read is shown by its size, or as JSON with its secrets
// masked: never as the service wrote it.
void TestCardRfid::unreadPayloadsHideSecrets() {
    QFETCH(QByteArray, payload);
    // Only the link is started, as no command is sent; the payload comes from the broker helper.
    QVERIFY(link->start());
    LogCapture log;
    QVERIFY(broker.publish(base + "/status", payload));
    // This line has to appear first: it proves that the payload arrived and was refused, without
    // which the search for the secret would pass on an empty log.
    QTRY_COMPARE(log.containing("[RFID] Failed to parse JSON message: ").size(), 1);
    // All captured lines are searched, not just the error line, and they are printed if the secret
    // turns up.
    QVERIFY2(log.containing(PeerTexts::unreadSecret()).isEmpty(), qPrintable(log.lines().join('\n')));
}

QTEST_GUILESS_MAIN(TestCardRfid)
#include "tst_cardrfid.moc"
