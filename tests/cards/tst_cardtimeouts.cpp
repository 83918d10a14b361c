#include "CardSimulator.h"
#include "cards/CardIssuer.h"
#include "common/Outcome.h"

#include <QtTest>

using manager::CardIssuer;
using manager::Dispenser;
using manager::RFID;

// A dispenser service that stops answering: every command gives up after the
// dispenser link's own 30 s, and the issuer goes on once the service is back.
class TestCardTimeouts : public QObject {
    Q_OBJECT

private slots:
    void silentDispenser();
};

void TestCardTimeouts::silentDispenser() {
    MosquittoBroker broker;
    QVERIFY(broker.start());
    CardSimulator sim(broker, "t1", "ELR19093");
    QVERIFY(sim.start());

    manager::MqttClient client;
    client.setHostname(broker.host());
    client.setPort(broker.port());
    RFID rfid(client, sim.rfidTopic());
    Dispenser dispenser(client, sim.dispenserTopic());
    CardIssuer issuer(&rfid, &dispenser);
    client.connect();
    QTRY_COMPARE(issuer.state(), CardIssuer::Ready);

    QVERIFY(!sim.control(client, {{"cmd", "silent"}, {"service", "dispenser"}, {"on", true}}).isEmpty());
    const auto outcome = watch(issuer.prepareCard());
    // A disposal sent meanwhile goes out on a live link: unanswered, it still counts.
    const auto disposed = watch(issuer.dispose(false));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, Dispenser::CommandTimeout + Timeouts::Prompt);
    QCOMPARE(outcome->value.error, QString("Issue failed : Timeout"));
    QTRY_VERIFY(disposed->settled);
    QCOMPARE(disposed->value.error, QString("Dispose failed : Timeout"));
    QCOMPARE(issuer.failCount(), 1);

    QVERIFY(!sim.control(client, {{"cmd", "silent"}, {"service", "dispenser"}, {"on", false}}).isEmpty());
    const auto again = watch(issuer.prepareCard());
    QTRY_VERIFY(again->settled);
    QVERIFY2(again->resolved, qPrintable(again->value.error));
}

QTEST_GUILESS_MAIN(TestCardTimeouts)
#include "tst_cardtimeouts.moc"
