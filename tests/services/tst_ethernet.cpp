// The Ethernet link's handling of the service's state and configuration
// messages, its method property and the lines `save` logs. What `save` sends
// is checked against a broker in the services test.

#include "ServicesTest.h"
#include "common/LogCapture.h"
#include "services/Ethernet.h"
#include "transport/MqttClient.h"

#include <QtTest>

using manager::Ethernet;
using manager::MqttClient;

namespace {

// Declared ahead of the two topics because they are built from it: globals in one source file are
// initialised in the order they are written.
const QString kBase = QStringLiteral("deva/network");
const QString kState = kBase + "/ethernet/state";
const QString kConfig = kBase + "/ethernet/config";

// Builds the service's state message. A null `interface` leaves the key out altogether, while an
// empty but non-null one would still be written as "". `gateway` is a parameter so a test can send
// two messages that differ in exactly one address field.
QByteArray state(const QByteArray& interface, const QByteArray& gateway = "10.0.0.1") {
    QByteArray message =
        R"({"typeStr":"ethernet","stateStr":"Connected","reasonStr":"None","mac":"02:00:00:00:00:01",)"
        R"("ipv4":{"address":"10.0.0.5","netmask":"255.255.255.0","gateway":")" +
        gateway + R"(","dns0":"10.0.0.1","dns1":"9.9.9.9"})";
    if (!interface.isNull())
        message += R"(,"interface":")" + interface + "\"";
    return message + "}";
}

// The address here ends in .7 where `state` uses .5, so a check on an address also shows which of
// the link's two records took the message. Both arguments are pasted in unescaped and must not
// contain quotes or backslashes.
QByteArray config(const QByteArray& interface, const QByteArray& method) {
    return R"({"interface":")" + interface + R"(","method":")" + method +
           R"(","address":"10.0.0.7","netmask":"255.255.255.0","gateway":"10.0.0.1","dns0":"10.0.0.1","dns1":"9.9.9.9"})";
}

// Every signal of the link and of its two records, in the order they come.
struct SignalLog {
    // Logging starts at construction, so a test creates the log after the messages that only set
    // the scene. The pointers from `ipv4()` and `config()` are fetched once here; the log follows
    // those two objects for its whole life.
    explicit SignalLog(Ethernet& link) {
        record(&link, &Ethernet::interfaceChanged, "interface");
        record(&link, &Ethernet::typeChanged, "type");
        record(&link, &Ethernet::stateChanged, "state");
        record(&link, &Ethernet::reasonChanged, "reason");
        record(&link, &Ethernet::macChanged, "mac");
        record(&link, &Ethernet::methodChanged, "method");
        record(&link, &Ethernet::ipv4Changed, "ipv4");
        record(&link, &Ethernet::configChanged, "config");
        // The prefix tells the records apart, as both emit the same signals: a new gateway in the
        // state record is logged as "ipv4.gateway", in the configuration record as
        // "config.gateway".
        for (auto pair :
             {qMakePair(link.ipv4(), QString("ipv4.")), qMakePair(link.config(), QString("config."))}) {
            record(pair.first, &IPv4::addressChanged, pair.second + "address");
            record(pair.first, &IPv4::maskChanged, pair.second + "mask");
            record(pair.first, &IPv4::gatewayChanged, pair.second + "gateway");
            record(pair.first, &IPv4::dns0Changed, pair.second + "dns0");
            record(pair.first, &IPv4::dns1Changed, pair.second + "dns1");
        }
    }
    // Works for signals with any arguments, since the lambda takes none and Qt drops the rest. It
    // captures `this`, so the log must stay where it was built; its QObject member already rules
    // out copying.
    template <typename Object, typename Signal>
    void record(Object* object, Signal signal, const QString& name) {
        QObject::connect(object, signal, &context, [this, name] { names << name; });
    }
    QObject context; // ends the connections with the log
    QStringList names;
};

} // namespace

// Qt Test runs each private slot as a test and calls a slot once per row of its `_data` partner.
// Each test builds its own client and link, so nothing carries over between tests or rows. The
// client is never connected here; `deliver` is what brings messages in.
class TestEthernet : public QObject {
    Q_OBJECT
private slots:
    void stateByInterface_data();
    void stateByInterface();
    void configForUsb0IsIgnored();
    void sameConfigTwiceOnlyAnnouncesConfig();
    void newMethodWithSameAddresses();
    void gatewayOnlyChange();
    void emptyStatePayloadClears();
    void payloadReading_data();
    void payloadReading();
    void setMethod();
    void saveLogsTheEditedSettings();
};

// Only the exact lower-case name usb0 is turned away. A message that names no interface is
// applied, and so is one for USB0.
void TestEthernet::stateByInterface_data() {
    QTest::addColumn<QByteArray>("interface");
    QTest::addColumn<bool>("applied");
    QTest::newRow("usb0") << QByteArray("usb0") << false;
    QTest::newRow("eth0") << QByteArray("eth0") << true;
    QTest::newRow("USB0 is another name") << QByteArray("USB0") << true;
    QTest::newRow("no interface") << QByteArray() << true;
}

void TestEthernet::stateByInterface() {
    QFETCH(QByteArray, interface);
    QFETCH(bool, applied);
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    SignalLog log(link);

    deliver(client, kState, state(interface));

    // One signal of any kind counts as applied, so an ignored message has to be completely silent
    // as well as leave the getters empty.
    QCOMPARE(!log.names.isEmpty(), applied);
    QCOMPARE(link.state(), applied ? QString("Connected") : QString(""));
    QCOMPARE(link.ipv4()->address(), applied ? QString("10.0.0.5") : QString(""));
    // In the row without an interface the expected value is a null QString, which compares equal
    // to the empty one.
    QCOMPARE(link.interface(), applied ? QString(interface) : QString(""));
    QCOMPARE(link.mac(), applied ? QString("02:00:00:00:00:01") : QString(""));
}

void TestEthernet::configForUsb0IsIgnored() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    SignalLog log(link);
    deliver(client, kConfig, config("usb0", "manual"));
    QVERIFY(log.names.isEmpty());
    QCOMPARE(link.method(), QString(""));
}

void TestEthernet::sameConfigTwiceOnlyAnnouncesConfig() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    deliver(client, kConfig, config("eth0", "manual"));
    QCOMPARE(link.method(), QString("manual"));
    QCOMPARE(link.config()->address(), QString("10.0.0.7"));
    // The interface name of a configuration message is not taken.
    QCOMPARE(link.interface(), QString(""));

    // Attached after the first delivery, so only the repeat is logged. "config" comes although no
    // value differs, while the method and the record's fields stay quiet.
    SignalLog log(link);
    deliver(client, kConfig, config("eth0", "manual"));
    QCOMPARE(log.names, QStringList({"config"}));
}

void TestEthernet::newMethodWithSameAddresses() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    deliver(client, kConfig, config("eth0", "manual"));
    SignalLog log(link);
    LogCapture capture;

    deliver(client, kConfig, config("eth0", "auto"));

    // The addresses in both messages are the same, so no "config." entry appears. The order
    // matters too: the method is announced before the configuration as a whole.
    QCOMPARE(log.names, QStringList({"method", "config"}));
    // Set by the service, not through the property: no "Method changed" line.
    QVERIFY(startingWith(capture.lines(QtInfoMsg), "[Network][Ethernet] Method changed").isEmpty());
}

void TestEthernet::gatewayOnlyChange() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    deliver(client, kState, state("eth0"));
    SignalLog log(link);

    deliver(client, kState, state("eth0", "10.0.0.254"));

    QCOMPARE(log.names, QStringList({"ipv4.gateway", "ipv4"}));
    QCOMPARE(link.ipv4()->gateway(), QString("10.0.0.254"));
}

void TestEthernet::emptyStatePayloadClears() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    {
        // Never filled: the cleared record still equals nothing, so no ipv4Changed.
        SignalLog log(link);
        deliver(client, kState, QByteArray());
        QVERIFY(log.names.isEmpty());
    }
    // The inner scope has ended the first log by now, so this filling message is recorded nowhere
    // and the second log sees only the clearing.
    deliver(client, kState, state("eth0"));
    SignalLog log(link);

    deliver(client, kState, QByteArray());

    // Each value set by `state("eth0")` was non-empty, so each one changes when cleared: the
    // link's own five first, then the record's five, then the summary signal. The method and
    // configuration belong to the other topic and stay out of the list.
    QCOMPARE(log.names, QStringList({"interface", "type", "state", "reason", "mac", "ipv4.address",
                                     "ipv4.mask", "ipv4.gateway", "ipv4.dns0", "ipv4.dns1", "ipv4"}));
    QCOMPARE(link.ipv4()->address(), QString(""));
    QCOMPARE(link.state(), QString(""));
}

void TestEthernet::payloadReading_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("stateAfter");
    QTest::addColumn<QString>("methodAfter");
    QTest::addColumn<QString>("error");
    // The text inside the array says Disconnected, so a reader that unwrapped the array would show
    // up in `stateAfter`. Expected instead are the values from before, plus one error line.
    QTest::newRow("array is no object")
        << kState << "[" + state("eth0").replace("Connected", "Disconnected") + "]"
        << "Connected"
        << "manual"
        << "[Network][Ethernet] Failed to parse JSON message: not a JSON object";
    // The brace after the zero byte would make the text invalid JSON. Getting "auto" without an
    // error shows that reading stops at the zero. The byte is added as a QByteArray because a
    // plain literal would end there.
    QTest::newRow("zero byte ends the payload")
        << kConfig << config("eth0", "auto") + QByteArray(1, '\0') + "}"
        << "Connected"
        << "auto"
        << "";
    QTest::newRow("empty config clears") << kConfig << QByteArray() << "Connected"
                                         << ""
                                         << "";
}

void TestEthernet::payloadReading() {
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QString, stateAfter);
    QFETCH(QString, methodAfter);
    QFETCH(QString, error);
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    // Both topics are filled first, so that each row can tell a kept value from a cleared one. The
    // capture starts afterwards and holds only what the payload under test causes.
    deliver(client, kState, state("eth0"));
    deliver(client, kConfig, config("eth0", "manual"));
    LogCapture capture;

    deliver(client, topic, payload);

    QCOMPARE(link.state(), stateAfter);
    QCOMPARE(link.method(), methodAfter);
    QCOMPARE(capture.lines(QtCriticalMsg), error.isEmpty() ? QStringList() : QStringList{error});
}

void TestEthernet::setMethod() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    QSignalSpy spy(&link, &Ethernet::methodChanged);
    LogCapture capture;

    // `setProperty` returns true only for a property the class declares; for an unknown name Qt
    // would store a dynamic property and return false. The second call repeats the value through
    // the setter and must add neither a signal nor a log line.
    QVERIFY(link.setProperty("method", "manual"));
    link.setMethod("manual");

    QCOMPARE(spy.count(), 1);
    QCOMPARE(startingWith(capture.lines(QtInfoMsg), "[Network][Ethernet] Method changed : "),
             QStringList({"[Network][Ethernet] Method changed : manual"}));
}

void TestEthernet::saveLogsTheEditedSettings() {
    MqttClient client;
    Ethernet link(client, kBase, nullptr);
    link.setMethod("auto");
    link.config()->fromMap({{"address", "10.0.0.9"},
                            {"netmask", "255.255.255.0"},
                            {"gateway", "10.0.0.1"},
                            {"dns0", "1.1.1.1"},
                            {"dns1", "9.9.9.9"}});
    // Started after `setMethod`, whose "Method changed" line has the same prefix and would
    // otherwise join the expected list.
    LogCapture capture;

    link.save();

    // Count first, then character: a line of 25 dashes, logged above and below the settings.
    const QString rule(25, '-');
    QCOMPARE(
        startingWith(capture.lines(QtInfoMsg), "[Network][Ethernet] "),
        QStringList({"[Network][Ethernet] Saving configuration", "[Network][Ethernet] " + rule,
                     "[Network][Ethernet] Method  : auto", "[Network][Ethernet] Address : 10.0.0.9",
                     "[Network][Ethernet] Netmask : 255.255.255.0", "[Network][Ethernet] Gateway : 10.0.0.1",
                     "[Network][Ethernet] DNS     : 1.1.1.1, 9.9.9.9", "[Network][Ethernet] " + rule}));
    // Nothing changes until the service reports the new settings.
    QCOMPARE(link.ipv4()->address(), QString(""));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestEthernet)
#include "tst_ethernet.moc"
