/*
 * Drives a manager::Dispenser from two sides. Status, info and card event messages are handed
 * straight to onMqttReceived(), so their signals, getters and log lines can be checked as soon as
 * the call returns. Commands and waits go through a real broker, with ScriptedService answering as
 * the device. One broker lives for the whole run, while init() builds a new base topic, client,
 * dispenser and service for each test row. Broker tests that need the service start it before the
 * link client, whose start() succeeds only once its own probe message has come back.
 */
#include "ScriptedService.h"
#include "cards/Dispenser.h"
#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "common/PeerTexts.h"

#include <QtTest>

#include <memory>

using manager::Dispenser;

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the rows for
// the slot of the same name, and init() and cleanup() surround each row rather than each function.
class TestCardDispenser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Messages of the service, handed to the link directly.
    void info();
    void statusChangesOnlyWhatChanged();
    void offlineClearsOnlyActive();
    void statusWithoutDevice();
    void events_data();
    void events();
    void unreadableStatusIsDropped_data();
    void unreadableStatusIsDropped();

    // Commands and waits over the broker.
    void commandsCountTheirIds();
    void answers_data();
    void answers();
    void notConnected();
    void waitCollect_data();
    void waitCollect();
    void waitCollectWithoutLimit();
    void leds();
    void unreadPayloadsHideSecrets_data();
    void unreadPayloadsHideSecrets();

private:
    // Bypasses the client, so no connection is needed. The suffix starts with its own slash, as in
    // "/status", because base ends without one.
    void feed(const char* suffix, const QByteArray& payload) {
        dispenser->onMqttReceived(payload, base + suffix);
    }

    MosquittoBroker broker;
    // Never reset, so no two rows of a run share a base topic on the common broker.
    int round = 0;
    QString base;
    std::unique_ptr<LinkClient> link;
    std::unique_ptr<Dispenser> dispenser;
    std::unique_ptr<ScriptedService> service;
};

void TestCardDispenser::initTestCase() {
    // When this check fails in initTestCase(), Qt Test runs none of the test functions, so the
    // others need not check the broker again.
    QVERIFY(broker.start());
}

void TestCardDispenser::init() {
    // The first row gets "t1/dispenser", the next "t2/dispenser". The client ids are built from
    // the base too, ending in "-link" and "-service": they must differ, because a broker closes
    // the older connection when a second one arrives under the same id.
    base = QString("t%1/dispenser").arg(++round);
    link.reset(new LinkClient(broker, base + "-link"));
    // Built before any test connects the client, since LinkClient::start() vouches only for
    // subscriptions made ahead of its probe.
    dispenser.reset(new Dispenser(link->client, base));
    service.reset(new ScriptedService(broker, base));
}

void TestCardDispenser::cleanup() {
    // The dispenser was built on link->client, so it has to go before the link that owns that
    // client.
    dispenser.reset();
    link.reset();
    service.reset();
}

void TestCardDispenser::info() {
    QSignalSpy model(dispenser.get(), &Dispenser::modelChanged);
    feed("/info",
         R"({"device":{"firmware":"F","manufacturer":"M","model":"ELR19093"},"service":{"version":"3"}})");
    QCOMPARE(dispenser->model(), QString("ELR19093"));
    QCOMPARE(dispenser->firmware(), QString("F"));
    QCOMPARE(dispenser->manufacturer(), QString("M"));
    QCOMPARE(dispenser->software(), QString("3"));
    // The same info again must not announce the model a second time: the spy still counts 1 after
    // two messages.
    feed("/info",
         R"({"device":{"firmware":"F","manufacturer":"M","model":"ELR19093"},"service":{"version":"3"}})");
    QCOMPARE(model.count(), 1);
}

void TestCardDispenser::statusChangesOnlyWhatChanged() {
    LogCapture log;
    // Each connected signal appends its name, so one comparison checks both which signals fired
    // and in what sequence.
    QStringList order;
    const QList<QPair<const char*, void (Dispenser::*)()>> signalsInOrder{
        {"active", &Dispenser::activeChanged},           {"jammed", &Dispenser::isJammedChanged},
        {"door", &Dispenser::isDoorOpenChanged},         {"mouth", &Dispenser::cardInMouthChanged},
        {"rfid", &Dispenser::cardInRfidChanged},         {"cartridge", &Dispenser::cartridgeChanged},
        {"percent", &Dispenser::cartridgePercentChanged}};
    for (const auto& entry : signalsInOrder) {
        // Copied into the lambda, because the local name ends with its loop round while the
        // connection stays.
        const QString name = entry.first;
        connect(dispenser.get(), entry.second, this, [&order, name] { order << name; });
    }

    feed("/status", R"({"service":true,"device":{"active":true,"isJammed":true,"isCartridgeDoorOpen":true,
        "cardInMouth":true,"cardInRfid":true,"cartridge":"low","cartridgePercent":12}})");
    QCOMPARE(order, QStringList({"active", "jammed", "door", "mouth", "rfid", "cartridge", "percent"}));
    QVERIFY(dispenser->active() && dispenser->isJammed() && dispenser->isDoorOpen());
    QVERIFY(dispenser->cardInMouth() && dispenser->cardInRfid());
    QCOMPARE(dispenser->cartridge(), QString("low"));
    QCOMPARE(dispenser->cartridgePercent(), 12);
    // An exact list: the mouth, rfid, cartridge and percent changes raise their signals without an
    // info line.
    QCOMPARE(log.lines(QtInfoMsg),
             QStringList({"[Dispenser] Active changed : true", "[Dispenser] Jammed changed : true",
                          "[Dispenser] Door state changed : Open"}));

    order.clear();
    // Only the door and rfid values differ from the previous status. The repeated ones must stay
    // quiet, and the two signals keep their relative order from the full list.
    feed("/status", R"({"service":true,"device":{"active":true,"isJammed":true,"isCartridgeDoorOpen":false,
        "cardInMouth":true,"cardInRfid":false,"cartridge":"low","cartridgePercent":12}})");
    QCOMPARE(order, QStringList({"door", "rfid"}));
    QVERIFY(log.contains(QtInfoMsg, "[Dispenser] Door state changed : Closed"));
}

void TestCardDispenser::offlineClearsOnlyActive() {
    feed("/status", R"({"service":true,"device":{"active":true,"cardInMouth":true,"cartridge":"ok"}})");
    LogCapture log;
    QSignalSpy mouth(dispenser.get(), &Dispenser::cardInMouthChanged);
    // With "service" false the device object is not applied: its "active":true does not keep the
    // dispenser active, and its "cardInMouth":false does not clear the mouth. The second message,
    // without a device, changes nothing more, so the change to inactive is logged once.
    feed("/status", R"({"service":false,"device":{"active":true,"cardInMouth":false}})");
    feed("/status", R"({"service":false})");
    QVERIFY(!dispenser->active());
    QVERIFY(dispenser->cardInMouth());
    QCOMPARE(dispenser->cartridge(), QString("ok"));
    QCOMPARE(mouth.count(), 0);
    QCOMPARE(log.count(QtInfoMsg, "[Dispenser] Active changed : false"), 1);
}

void TestCardDispenser::statusWithoutDevice() {
    feed("/status", R"({"service":true,"device":{"active":true,"isJammed":true,"cardInRfid":true,
        "cartridge":"ok","cartridgePercent":80}})");
    // Unlike an offline service, a running one that reports no device resets the values: flags to
    // false, the cartridge to an empty string, the percentage to 0.
    feed("/status", R"({"service":true})");
    QVERIFY(!dispenser->active());
    QVERIFY(!dispenser->isJammed());
    QVERIFY(!dispenser->cardInRfid());
    QCOMPARE(dispenser->cartridge(), QString());
    QCOMPARE(dispenser->cartridgePercent(), 0);
}

void TestCardDispenser::events_data() {
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("event");
    // The line logged in place of an event, %1 standing for the topic.
    QTest::addColumn<QString>("line");
    const QString empty = "[Dispenser] WARN: Ignoring empty message on %1";
    QTest::newRow("inserted object") << "/card/inserted" << QByteArray(R"({"uid":"X"})") << true << "";
    // The length is given because a plain C string would end at the nul: 2 bytes of "{}", the nul
    // and 7 of "garbage" make 10. The payload counts only up to the nul, which leaves a valid
    // object and so an event.
    QTest::newRow("removed with nul") << "/card/removed" << QByteArray("{}\0garbage", 10) << true << "";
    QTest::newRow("disposed object") << "/card/disposed" << QByteArray("{}") << true << "";
    // Clearing a retained message sends an empty one: no card moved.
    QTest::newRow("inserted empty") << "/card/inserted" << QByteArray() << false << empty;
    QTest::newRow("removed empty") << "/card/removed" << QByteArray() << false << empty;
    QTest::newRow("disposed empty") << "/card/disposed" << QByteArray() << false << empty;
    // Here nothing stands before the nul, so the 3 bytes are treated as an empty message although
    // an object follows.
    QTest::newRow("inserted, nul first") << "/card/inserted" << QByteArray("\0{}", 3) << false << empty;
    QTest::newRow("removed array") << "/card/removed" << QByteArray("[]") << false
                                   << "[Dispenser] ERROR: Failed to parse JSON message (topic=%1) :[] )";
}

void TestCardDispenser::events() {
    QFETCH(QString, suffix);
    QFETCH(QByteArray, payload);
    QFETCH(bool, event);
    QFETCH(QString, line);
    LogCapture log;
    QSignalSpy inserted(dispenser.get(), &Dispenser::cardInserted);
    QSignalSpy removed(dispenser.get(), &Dispenser::cardRemoved);
    QSignalSpy disposed(dispenser.get(), &Dispenser::cardDisposed);
    dispenser->onMqttReceived(payload, base + suffix);
    // At most one signal per message. There is no separate check for disposed: a total of 1 with
    // inserted and removed both at 0 leaves only that one.
    QCOMPARE(inserted.count() + removed.count() + disposed.count(), int(event));
    QCOMPARE(inserted.count(), int(event && suffix == "/card/inserted"));
    QCOMPARE(removed.count(), int(event && suffix == "/card/removed"));
    QCOMPARE(log.lines(QtWarningMsg) + log.lines(QtCriticalMsg),
             line.isEmpty() ? QStringList() : QStringList{line.arg(base + suffix)});
}

void TestCardDispenser::unreadableStatusIsDropped_data() {
    QTest::addColumn<QByteArray>("payload");
    // How the error line shows it: JSON as JSON, anything else by its size.
    QTest::addColumn<QString>("shown");
    QTest::newRow("not json") << QByteArray("active") << "<6 bytes, not JSON>";
    QTest::newRow("array") << QByteArray("[{\"service\":false}]") << "[{\"service\":false}]";
    // Valid JSON text, but QJsonDocument holds only an object or an array at the top, so it counts
    // as not JSON. The size includes the two quotes: 7 letters and 2 make 9.
    QTest::newRow("string") << QByteArray("\"offline\"") << "<9 bytes, not JSON>";
}

void TestCardDispenser::unreadableStatusIsDropped() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, shown);
    // Gives the dispenser values that differ from the defaults, so the checks below can tell a
    // dropped message from one that reset the state.
    feed("/status", R"({"service":true,"device":{"active":true,"cardInMouth":true}})");
    LogCapture log;
    QSignalSpy inserted(dispenser.get(), &Dispenser::cardInserted);
    feed("/status", payload);
    feed("/card/inserted", "{broken");
    QVERIFY(dispenser->active());
    QVERIFY(dispenser->cardInMouth());
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(log.lines(QtCriticalMsg),
             QStringList({"[Dispenser] ERROR: Failed to parse JSON message (topic=" + base +
                              "/status) :" + shown + " )",
                          "[Dispenser] ERROR: Failed to parse JSON message (topic=" + base +
                              "/card/inserted) :<7 bytes, not JSON> )"}));
}

void TestCardDispenser::commandsCountTheirIds() {
    QVERIFY(service->start());
    QVERIFY(link->start());
    // "issue" appears twice to show that the id counts across all commands, not per command: it is
    // sent with id 1 + 1 = 2 and again with 8.
    const QList<QPair<QString, Deferred<Dispenser::Result> (Dispenser::*)()>> commands{
        {"accept", &Dispenser::accept},
        {"issue", &Dispenser::issue},
        {"dispose", &Dispenser::dispose},
        {"eject", &Dispenser::eject},
        {"collect", &Dispenser::collect},
        {"accept/enable", &Dispenser::enableAccept},
        {"accept/disable", &Dispenser::disableAccept},
        {"issue", &Dispenser::issue},
    };
    QList<QSharedPointer<Outcome<Dispenser::Result>>> outcomes;
    // All commands are sent before the first wait, so several are open at once and each must still
    // settle with its own answer. Nothing is queued in the service, which therefore replies
    // {"completed":true} to each.
    for (const auto& command : commands)
        outcomes << watch((dispenser.get()->*command.second)());
    for (const auto& outcome : outcomes) {
        QTRY_VERIFY(outcome->settled);
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->value.code, 0);
    }
    // Also guards the loop: on a mismatch QCOMPARE leaves the function before at(i) could run past
    // the recorded requests.
    QCOMPARE(service->requests().size(), commands.size());
    for (int i = 0; i < commands.size(); ++i) {
        QCOMPARE(service->requests().at(i).command, commands.at(i).first);
        QCOMPARE(service->requests().at(i).id, QString::number(i + 1));
        QCOMPARE(service->requests().at(i).payload, QByteArray("{}"));
    }
}

void TestCardDispenser::answers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    QTest::newRow("done") << QByteArray(R"({"completed":true})") << true << 0 << "";
    QTest::newRow("device code") << QByteArray(
                                        R"({"completed":false,"error":{"code":14,"description":"Busy"}})")
                                 << false << 14 << "Busy";
    QTest::newRow("no error object") << QByteArray(R"({"completed":false})") << false << 0 << "";
    // A code sent as text is not converted: "14" gives 0, the same as a missing code.
    QTest::newRow("code as text") << QByteArray(R"({"completed":false,"error":{"code":"14"}})") << false << 0
                                  << "";
    // An empty answer fails with code 0 and no text, like an object without an error. Code -1 is
    // kept for failures the link words itself, such as "Invalid response" in the next row.
    QTest::newRow("empty answer") << QByteArray() << false << 0 << "";
    QTest::newRow("not an object") << QByteArray("true") << false << -1 << "Invalid response";
}

void TestCardDispenser::answers() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, resolved);
    QFETCH(int, code);
    QFETCH(QString, error);
    QVERIFY(service->start());
    QVERIFY(link->start());
    service->answer("issue", answer);
    const auto outcome = watch(dispenser->issue());
    QTRY_VERIFY(outcome->settled);
    QCOMPARE(outcome->resolved, resolved);
    QCOMPARE(outcome->value.code, code);
    QCOMPARE(outcome->value.error, error);
}

void TestCardDispenser::notConnected() {
    // Neither side has been started. The outcome is checked with QVERIFY instead of QTRY_VERIFY,
    // so the command has to fail before eject() returns to the test.
    const auto outcome = watch(dispenser->eject());
    QVERIFY(outcome->settled);
    QCOMPARE(outcome->value.code, -1);
    QCOMPARE(outcome->value.error, QString("Not connected"));
    // Even a wait without a limit fails at once here; otherwise it would have nothing to end it.
    const auto collect = watch(dispenser->waitCollect(0));
    QVERIFY(collect->settled);
    QCOMPARE(collect->value.error, QString("Not connected"));
    QVERIFY(!dispenser->setLEDs(1));
}

void TestCardDispenser::waitCollect_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("error");
    // Whether the link announces the removal: only an object is an event.
    QTest::addColumn<int>("events");
    // A cleared retained message is no removal.
    QTest::newRow("empty") << QByteArray() << false << "Timeout" << 0;
    QTest::newRow("object") << QByteArray(R"({"uid":"04"})") << true << "" << 1;
    // An array ends the wait as a failure yet raises no signal, while an empty message leaves the
    // wait running until its limit.
    QTest::newRow("array") << QByteArray("[]") << false << "Invalid response" << 0;
    // "none" is a marker for the test below, which then publishes nothing; it is never sent as a
    // payload.
    QTest::newRow("nothing") << QByteArray("none") << false << "Timeout" << 0;
}

void TestCardDispenser::waitCollect() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, resolved);
    QFETCH(QString, error);
    QFETCH(int, events);
    QVERIFY(service->start());
    QVERIFY(link->start());
    QSignalSpy removed(dispenser.get(), &Dispenser::cardRemoved);
    // Started before the service publishes, so the removal falls within the wait. The limit of 1
    // must run out inside the five seconds QTRY_VERIFY allows by default, or the "Timeout" rows
    // would fail.
    const auto outcome = watch(dispenser->waitCollect(1));
    if (payload != "none")
        QVERIFY(service->publish("/card/removed", payload));
    QTRY_VERIFY(outcome->settled);
    QCOMPARE(outcome->resolved, resolved);
    QCOMPARE(outcome->value.code, resolved ? 0 : -1);
    QCOMPARE(outcome->value.error, error);
    QTRY_COMPARE(removed.count(), events);

    // The link's own subscription outlives the wait; the messages come in order.
    QVERIFY(service->publish("/card/removed", "{}"));
    QTRY_COMPARE(removed.count(), events + 1);
}

void TestCardDispenser::waitCollectWithoutLimit() {
    QVERIFY(service->start());
    QVERIFY(link->start());
    // Zero means no limit, not an immediate time-out.
    const auto outcome = watch(dispenser->waitCollect(0));
    // Other traffic comes and goes; only the card's removal ends the wait.
    const auto other = watch(dispenser->enableAccept());
    QTRY_VERIFY(other->resolved);
    QVERIFY(!outcome->settled);
    // The empty message must leave the wait open. Had it settled the wait as a failure, the object
    // sent next could not resolve it and the last check would fail.
    QVERIFY(service->publish("/card/removed", ""));
    QVERIFY(service->publish("/card/removed", "{}"));
    QTRY_VERIFY(outcome->resolved);
}

void TestCardDispenser::leds() {
    // The client listens to the topic it will publish on, as the broker also delivers a message to
    // its sender when subscribed. Made before start(), the subscription is in place once the probe
    // returns.
    link->client.subscribe(base + "/led/set", 1);
    QVERIFY(service->start());
    QVERIFY(link->start());
    // Created after start(), so the probe message is not counted and the LED message is the first
    // one seen.
    QSignalSpy received(&link->client, &manager::MqttClient::received);
    QVERIFY(dispenser->setLEDs(2));
    QTRY_COMPARE(received.count(), 1);
    // The signal carries the payload first and the topic second, hence at(1) for the topic and
    // at(0) for the payload.
    QCOMPARE(received.last().at(1).toByteArray(), (base + "/led/set").toUtf8());
    QCOMPARE(QJsonDocument::fromJson(received.last().at(0).toByteArray()).object(),
             QJsonObject({{"red", false}, {"green", true}}));
}

void TestCardDispenser::unreadPayloadsHideSecrets_data() {
    PeerTexts::addUnreadSecretRows();
}

// A payload that is not read is shown by its size, or as JSON with its secrets
// masked: never as the service wrote it.
void TestCardDispenser::unreadPayloadsHideSecrets() {
    QFETCH(QByteArray, payload);
    QVERIFY(link->start());
    LogCapture log;
    // Published by the broker helper, so the service is not started. The topic comes first here,
    // whereas MqttClient::publish() takes the payload first.
    QVERIFY(broker.publish(base + "/status", payload));
    // Waits for the error line before looking for the secret; without it the next check could pass
    // merely because the message had not arrived yet.
    QTRY_COMPARE(log.containing("[Dispenser] ERROR: Failed to parse JSON message").size(), 1);
    QVERIFY2(log.containing(PeerTexts::unreadSecret()).isEmpty(), qPrintable(log.lines().join('\n')));
}

// Runs the tests under a QCoreApplication, which gives the event loop the MQTT traffic needs
// without a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file, not in a header.
QTEST_GUILESS_MAIN(TestCardDispenser)
#include "tst_carddispenser.moc"
