// The network link's handling of the service's messages: status fields with
// change-only signals, the primary connection record, and what it leaves to
// the Ethernet link. Messages are handed to the links the way the shared MQTT
// client does, through its signals.

#include "ServicesTest.h"
#include "common/LogCapture.h"
#include "services/Network.h"
#include "transport/MqttClient.h"

#include <QtTest>

using manager::Connection;
using manager::MqttClient;
using manager::Network;

namespace {

// The topics in these tests are this base plus a suffix such as "/status" or "/ethernet/state".
const QString kBase = QStringLiteral("deva/network");

// The hostname goes in as raw JSON, quotes included, so a test can pass 42 to send a number. The
// dns1 text is placed between quotes without escaping, so it must not hold quotes or backslashes.
QByteArray status(const QString& dns1 = "9.9.9.9", const QByteArray& hostname = "\"gate-1\"") {
    return QByteArray(R"({"stateStr":"Connected","connectivityStr":"Full","hostname":)") + hostname +
           R"(,"primaryConnection":{"interface":"eth0","stateStr":"Activated","typeStr":"802-3-ethernet",)"
           R"("ipv4":{"address":"10.0.0.5","netmask":"255.255.255.0","gateway":"10.0.0.1","dns0":"10.0.0.1",)"
           R"("dns1":")" +
           dns1.toUtf8() + R"("}}})";
}

// Counts every change signal of the network link and its primary connection.
struct Spies {
    // The spies count from here on. A test that wants the effect of a second message alone builds
    // them after the first one. Three of them watch the connection object that the link holds now,
    // so they rely on a status message filling that object and not replacing it.
    explicit Spies(Network& network)
        : state(&network, &Network::connectionStateChanged)
        , connectivity(&network, &Network::connectivityChanged)
        , hostname(&network, &Network::hostnameChanged)
        , primary(&network, &Network::primaryConnectionChanged)
        , interface(network.primaryConnection(), &Connection::interfaceChanged)
        , type(network.primaryConnection(), &Connection::typeChanged)
        , ipv4(network.primaryConnection(), &Connection::ipv4Changed) {}
    // Comparing the total with the expected number also shows that no other watched signal came
    // along.
    int total() const {
        return state.count() + connectivity.count() + hostname.count() + primary.count() + interface.count() +
               type.count() + ipv4.count();
    }
    // The loop goes over addresses because a QSignalSpy is a QObject and can't be copied into the
    // list.
    void clear() {
        for (QSignalSpy* spy : {&state, &connectivity, &hostname, &primary, &interface, &type, &ipv4})
            spy->clear();
    }
    QSignalSpy state, connectivity, hostname, primary, interface, type, ipv4;
};

} // namespace

class TestNetwork : public QObject {
    Q_OBJECT
private slots:
    void statusFillsTheFields();
    void emptyStatusClearsEverything();
    void repeatedStatus_data();
    void repeatedStatus();
    void hostnameThatIsNotTextBecomesEmpty();
    void infoChangesNothing();
    void ethernetTopicsLeaveNetworkAlone();
    void payloadReading_data();
    void payloadReading();
    void foreignAndDeeperTopicsAreDropped();
    void connectionFromMapConstructor();
};

// No broker takes part: deliver() hands the message over through the client's signal, and the
// fields are compared right after it without waiting.
void TestNetwork::statusFillsTheFields() {
    MqttClient client;
    Network network(client, kBase, nullptr);
    Spies spies(network);

    deliver(client, kBase + "/status", status());

    QCOMPARE(network.connectionState(), QString("Connected"));
    QCOMPARE(network.connectivity(), QString("Full"));
    QCOMPARE(network.hostname(), QString("gate-1"));
    QCOMPARE(network.primaryConnection()->interface(), QString("eth0"));
    QCOMPARE(network.primaryConnection()->state(), QString("Activated"));
    QCOMPARE(network.primaryConnection()->type(), QString("802-3-ethernet"));
    QCOMPARE(network.primaryConnection()->ipv4()->address(), QString("10.0.0.5"));
    QCOMPARE(network.primaryConnection()->ipv4()->dns1(), QString("9.9.9.9"));
    QCOMPARE(spies.state.count(), 1);
    QCOMPARE(spies.primary.count(), 1);
    QCOMPARE(spies.ipv4.count(), 1);
    // "Connected" above is a text out of the message. isConnected() does not follow it and stays
    // false with this client, which was never connected.
    QCOMPARE(network.isConnected(), false);
    // Code that goes through the property system must get the same object as the getter gives,
    // with its pointer type kept.
    QCOMPARE(network.property("primaryConnection").value<Connection*>(), network.primaryConnection());
}

// An empty payload is no parse error; it counts as a status with no keys, and so clears the
// fields. The spies start after the filled status and see the clearing alone.
void TestNetwork::emptyStatusClearsEverything() {
    MqttClient client;
    Network network(client, kBase, nullptr);
    deliver(client, kBase + "/status", status());
    Spies spies(network);

    deliver(client, kBase + "/status", QByteArray());

    QCOMPARE(network.connectionState(), QString(""));
    QCOMPARE(network.connectivity(), QString(""));
    QCOMPARE(network.hostname(), QString(""));
    QCOMPARE(network.primaryConnection()->interface(), QString(""));
    QCOMPARE(network.primaryConnection()->ipv4()->address(), QString(""));
    QCOMPARE(spies.state.count(), 1);
    QCOMPARE(spies.connectivity.count(), 1);
    QCOMPARE(spies.hostname.count(), 1);
    QCOMPARE(spies.interface.count(), 1);
    QCOMPARE(spies.ipv4.count(), 1);
    QCOMPARE(spies.primary.count(), 1);

    // Nothing was filled any more: a second empty status changes no text.
    spies.clear();
    deliver(client, kBase + "/status", QByteArray());
    QCOMPARE(spies.state.count() + spies.connectivity.count() + spies.hostname.count(), 0);
    // The primary connection's signal comes with the message, not with a change of text: one more
    // status, one more signal, although the three texts of the link stayed the same.
    QCOMPARE(spies.primary.count(), 1);
}

// The second row follows from the IPv4 record's map comparison. With dns1 sent as "" and never
// filled, the stored map stays unequal to the incoming one, so the same message gives one
// ipv4Changed again. With five real texts the maps are equal and there is none.
void TestNetwork::repeatedStatus_data() {
    QTest::addColumn<QString>("dns1");
    QTest::addColumn<int>("ipv4Signals");
    QTest::newRow("five texts") << "9.9.9.9" << 0;
    QTest::newRow("second name server never filled") << "" << 1;
}

void TestNetwork::repeatedStatus() {
    QFETCH(QString, dns1);
    QFETCH(int, ipv4Signals);
    MqttClient client;
    Network network(client, kBase, nullptr);
    deliver(client, kBase + "/status", status(dns1));
    Spies spies(network);

    deliver(client, kBase + "/status", status(dns1));

    QCOMPARE(spies.primary.count(), 1);
    QCOMPARE(spies.ipv4.count(), ipv4Signals);
    // For the first row the total is 1 + 0, the primary connection's own signal. For the second it
    // is 1 + 1. A signal from another field would push the total above that.
    QCOMPARE(spies.total(), 1 + ipv4Signals);
}

// The number is not turned into the text "42". The field goes from "gate-1" to "", which is one
// change and one signal.
void TestNetwork::hostnameThatIsNotTextBecomesEmpty() {
    MqttClient client;
    Network network(client, kBase, nullptr);
    deliver(client, kBase + "/status", status());
    QSignalSpy spy(&network, &Network::hostnameChanged);

    deliver(client, kBase + "/status", status("9.9.9.9", "42"));

    QCOMPARE(network.hostname(), QString(""));
    QCOMPARE(spy.count(), 1);
}

void TestNetwork::infoChangesNothing() {
    MqttClient client;
    Network network(client, kBase, nullptr);
    Spies spies(network);
    deliver(client, kBase + "/info", R"({"service":{"version":"1.0"}})");
    QCOMPARE(spies.total(), 0);
}

// The topic lies below the network link's own base, but its message belongs to the child link.
// Were the network link to read it as a status, the missing keys would clear its fields.
void TestNetwork::ethernetTopicsLeaveNetworkAlone() {
    MqttClient client;
    Network network(client, kBase, nullptr);
    Spies spies(network);

    deliver(client, kBase + "/ethernet/state", R"({"interface":"eth0","stateStr":"Connected"})");

    QCOMPARE(spies.total(), 0);
    QCOMPARE(network.ethernet()->state(), QString("Connected"));
    // The Ethernet link is a Qt child of the network link, which therefore deletes it. Callers
    // must not delete it or keep the pointer longer than the network link lives.
    QCOMPARE(network.ethernet()->parent(), &network);
}

// Each row starts from a status with the hostname "gate-1". That name in the hostname column means
// the message left the field alone, "gate-2" that it was read, and an empty text that it cleared
// the field.
void TestNetwork::payloadReading_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("hostname");
    QTest::addColumn<QString>("error");
    QTest::newRow("broken") << "/status" << QByteArray(R"({"hostname":)") << "gate-1"
                            << "[Network] Failed to parse JSON message: unterminated object";
    // The array holds a valid object with another hostname, so a reader that looked inside it
    // would show "gate-2".
    QTest::newRow("array is no object") << "/status" << QByteArray(R"([{"hostname":"gate-2"}])") << "gate-1"
                                        << "[Network] Failed to parse JSON message: not a JSON object";
    // The zero byte is appended with an explicit length, since a plain string literal would end at
    // it. What stands before it is a whole JSON object and is read; the text after it would
    // otherwise break the parse.
    QTest::newRow("zero byte ends the payload")
        << "/status" << status("9.9.9.9", R"("gate-2")") + QByteArray(1, '\0') + "garbage"
        << "gate-2"
        << "";
    QTest::newRow("empty status clears") << "/status" << QByteArray() << ""
                                         << "";
    // Read by the Ethernet link alone: one line for one message.
    QTest::newRow("broken Ethernet state")
        << "/ethernet/state" << QByteArray("{not json") << "gate-1"
        << "[Network][Ethernet] Failed to parse JSON message: unterminated object";
}

void TestNetwork::payloadReading() {
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QString, hostname);
    QFETCH(QString, error);
    MqttClient client;
    Network network(client, kBase, nullptr);
    deliver(client, kBase + "/status", status());
    // Capturing starts after the first status, so the log holds what the tested message caused.
    LogCapture log;

    deliver(client, kBase + topic, payload);

    QCOMPARE(network.hostname(), hostname);
    // The whole list is compared, so a second report of the same error fails the test as much as a
    // missing one.
    QCOMPARE(log.lines(QtCriticalMsg), error.isEmpty() ? QStringList() : QStringList{error});
}

// Two messages for each topic tell the two mistakes apart. A valid status would change fields and
// raise signals if it were taken; broken JSON would leave an error line if it were merely parsed.
void TestNetwork::foreignAndDeeperTopicsAreDropped() {
    MqttClient client;
    Network network(client, kBase, nullptr);
    Spies spies(network);
    LogCapture log;

    // Neither read nor taken: another service's topic, one deeper than the status
    // topic, and one that holds the base topic further in.
    for (const QString& topic :
         {QString("other/network/status"), kBase + "/status/extra", "site/" + kBase + "/status"}) {
        deliver(client, topic, status());
        deliver(client, topic, "{not json");
    }
    QCOMPARE(spies.total(), 0);
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
}

// The map has no "ipv4" key, yet the connection has an IPv4 record to ask. That record reads as
// never filled, with no keys at all, unlike one that was given an empty map and then holds five.
void TestNetwork::connectionFromMapConstructor() {
    const QVariantMap map{{"interface", "wlan0"}, {"stateStr", "Activating"}, {"typeStr", "802-11-wireless"}};
    Connection connection(map, nullptr);
    QCOMPARE(connection.interface(), QString("wlan0"));
    QCOMPARE(connection.state(), QString("Activating"));
    QCOMPARE(connection.type(), QString("802-11-wireless"));
    QVERIFY(connection.ipv4()->toMap().isEmpty());
}

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
