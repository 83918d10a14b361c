// The opening of a connection where it depends on what the machine and the
// library answer, each played by a stand-in that this test links in place of
// the real call: the addresses a host name is looked up to (a hosts file that
// lists "localhost" as ::1 and 127.0.0.1, a name whose lookup goes unanswered),
// and the library's answer to the call that stores the CONNECT's properties.

#include "common/HeldListener.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/ScriptedBroker.h"
#include "common/Timeouts.h"
#include "transport/MosquittoClient.h"
#include "transport/MqttClient.h"

#include <QSignalSpy>
#include <QtTest>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

using manager::MosquittoClient;
using manager::MqttClient;

namespace {

// How the stand-in of the library's call answers.
enum class PropertiesAnswer { AsTheLibrary, TakesTheKeepAlive, OutOfMemory };
std::atomic<PropertiesAnswer> gPropertiesAnswer{PropertiesAnswer::AsTheLibrary};

// The name whose lookup is held until the test lets it go.
constexpr char UnansweredName[] = "unanswered-lookup";
std::mutex gLookupMutex;
std::condition_variable gLookupReleased;
bool gLookupHeld = false;

void holdLookups(bool held) {
    {
        const std::lock_guard<std::mutex> lock(gLookupMutex);
        gLookupHeld = held;
    }
    gLookupReleased.notify_all();
}

bool hasIpv6Loopback() {
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback = {};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool bound =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0;
    if (probe >= 0)
        ::close(probe);
    return bound;
}

} // namespace

// The library's own call, or one of a library that takes the keep-alive the
// client relies on being refused (it connects, blocking, and sends CONNECT),
// or one that fails otherwise.
int mosquitto_connect_bind_v5(struct mosquitto* mosq, const char* host, int port, int keepalive,
                              const char* bind_address, const mosquitto_property* properties) {
    using Call = int (*)(struct mosquitto*, const char*, int, int, const char*, const mosquitto_property*);
    static const auto library = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "mosquitto_connect_bind_v5"));
    switch (gPropertiesAnswer.load()) {
    case PropertiesAnswer::TakesTheKeepAlive:
        return library(mosq, host, port, 60, bind_address, properties);
    case PropertiesAnswer::OutOfMemory:
        return MOSQ_ERR_NOMEM;
    case PropertiesAnswer::AsTheLibrary:
        break;
    }
    return library(mosq, host, port, keepalive, bind_address, properties);
}

// "localhost" as a hosts file with both loopback addresses lists it; a name
// whose lookup is held, answered as "localhost" once it is let go; every other
// name as the system answers.
extern "C" int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    using Call = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (name && std::strcmp(name, UnansweredName) == 0) {
        std::unique_lock<std::mutex> lock(gLookupMutex);
        gLookupReleased.wait(lock, [] { return !gLookupHeld; });
    } else if (!name || std::strcmp(name, "localhost") != 0) {
        return system(name, service, hints, result);
    }
    addrinfo numeric = {};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_socktype = hints ? hints->ai_socktype : 0;
    numeric.ai_protocol = hints ? hints->ai_protocol : 0;
    addrinfo* v6 = nullptr;
    addrinfo* v4 = nullptr;
    if (system("::1", service, &numeric, &v6) != 0 || system("127.0.0.1", service, &numeric, &v4) != 0) {
        if (v6)
            freeaddrinfo(v6);
        return EAI_NONAME;
    }
    addrinfo* last = v6;
    while (last->ai_next)
        last = last->ai_next;
    last->ai_next = v4;
    *result = v6;
    return 0;
}

class TestMqttOpening : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void hostNameAddressesInTurn_data();
    void hostNameAddressesInTurn();
    void propertiesAsTheLibraryKeepsThem_data();
    void propertiesAsTheLibraryKeepsThem();
    void silentAddressGivesTheNextItsTurn();
    void attemptLimitSaysWhatIsMissing_data();
    void attemptLimitSaysWhatIsMissing();
};

void TestMqttOpening::initTestCase() {
    qRegisterMetaType<MosquittoClient::ClientState>();
    qRegisterMetaType<MosquittoClient::ClientError>();
}

void TestMqttOpening::cleanup() {
    gPropertiesAnswer = PropertiesAnswer::AsTheLibrary;
    holdLookups(false);
}

void TestMqttOpening::hostNameAddressesInTurn_data() {
    QTest::addColumn<QString>("listening");
    QTest::newRow("broker on ::1 only") << QStringLiteral("::1");
    QTest::newRow("broker on 127.0.0.1 only") << QStringLiteral("127.0.0.1");
    QTest::newRow("nobody listening") << QString();
}

// "localhost" looked up to ::1 and 127.0.0.1: a broker listening on either is
// reached (IPv4 tried first, the next address when it is refused), and with
// nobody listening the attempt fails once, with the system's reason.
void TestMqttOpening::hostNameAddressesInTurn() {
    QFETCH(QString, listening);
    if (listening == QLatin1String("::1") && !hasIpv6Loopback())
        QSKIP("This machine has no IPv6 loopback");
    MosquittoBroker broker{MosquittoBroker::Options{true, {}, MosquittoBroker::MaxPacketBytes, listening}};
    FreePort::Closed closed;
    if (!listening.isEmpty())
        QVERIFY(broker.start());
    MosquittoClient client;
    client.setHostname(QStringLiteral("localhost"));
    client.setPort(listening.isEmpty() ? closed.port() : broker.port());
    client.setClientId(QStringLiteral("opening-localhost"));
    client.setKeepAlive(5);
    QSignalSpy connected(&client, &MosquittoClient::connected);
    QSignalSpy errors(&client, &MosquittoClient::errorChanged);
    QSignalSpy states(&client, &MosquittoClient::stateChanged);

    client.connectToHost();
    if (listening.isEmpty()) {
        QVERIFY(errors.wait(Timeouts::Prompt));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(client.error(), MosquittoClient::TransportInvalid);
        QCOMPARE(client.errorString(), qt_error_string(ECONNREFUSED));
        QCOMPARE(client.state(), MosquittoClient::Disconnected);
        QCOMPARE(states.count(), 2);
        return;
    }
    QVERIFY(connected.wait(Timeouts::Prompt));
    QCOMPARE(errors.count(), 0);
    const QString from =
        listening == QLatin1String("::1") ? QStringLiteral("from ::1:") : QStringLiteral("from 127.0.0.1:");
    QTRY_VERIFY(broker.log().contains(from));
    client.disconnectFromHost();
}

void TestMqttOpening::propertiesAsTheLibraryKeepsThem_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused keep-alive, as relied on") << int(PropertiesAnswer::AsTheLibrary) << QString();
    QTest::newRow("keep-alive taken") << int(PropertiesAnswer::TakesTheKeepAlive)
                                      << QString::fromUtf8(mosquitto_strerror(MOSQ_ERR_SUCCESS));
    QTest::newRow("another failure") << int(PropertiesAnswer::OutOfMemory)
                                     << QString::fromUtf8(mosquitto_strerror(MOSQ_ERR_NOMEM));
}

// The CONNECT's Maximum Packet Size is stored by a call the library is relied
// on to refuse for its keep-alive. Any other answer fails the attempt with an
// error that says so; a library that took the keep-alive has connected and
// sent a CONNECT of its own, which is ended with DISCONNECT rather than left to
// the broker.
void TestMqttOpening::propertiesAsTheLibraryKeepsThem() {
    QFETCH(int, answer);
    QFETCH(QString, reason);
    gPropertiesAnswer = PropertiesAnswer(answer);
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    // Nothing connects when the call fails outright.
    std::future<bool> answered;
    if (PropertiesAnswer(answer) != PropertiesAnswer::OutOfMemory)
        answered = broker.answerConnect(0);
    MosquittoClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("opening-properties"));
    client.setKeepAlive(5);
    QSignalSpy connected(&client, &MosquittoClient::connected);
    QSignalSpy errors(&client, &MosquittoClient::errorChanged);
    client.connectToHost();
    if (reason.isEmpty()) {
        QVERIFY(connected.wait(Timeouts::Prompt));
        QVERIFY(answered.get());
        const quint32 bound = MosquittoClient::MaxPacketBytes;
        const char property[] = {0x27, char(bound >> 24), char(bound >> 16), char(bound >> 8), char(bound)};
        QVERIFY(broker.connectPacket().contains(QByteArray(property, sizeof(property))));
        return;
    }
    QVERIFY(errors.wait(Timeouts::Prompt));
    QCOMPARE(client.error(), MosquittoClient::UnknownError);
    QCOMPARE(
        client.errorString(),
        QStringLiteral("Unexpected answer of the MQTT library when storing the CONNECT's properties (%1): "
                       "libmosquitto 2.0 or later is needed")
            .arg(reason));
    QCOMPARE(client.state(), MosquittoClient::Disconnected);
    QCOMPARE(connected.count(), 0);
    if (PropertiesAnswer(answer) == PropertiesAnswer::TakesTheKeepAlive) {
        // The library's own connection: its CONNECT, then DISCONNECT.
        QVERIFY(answered.get());
        QCOMPARE(broker.readUntilClosed(Timeouts::Prompt), QByteArray("\xe0\x00", 2));
    }
}

// "localhost" with its IPv4 path dropping packets silently (a queue that
// answers no SYN on 127.0.0.1) and the broker on ::1 only: the attempt that
// waits on IPv4 until its time limit leaves that address last, and the next
// one reaches the broker on ::1.
void TestMqttOpening::silentAddressGivesTheNextItsTurn() {
    if (!hasIpv6Loopback())
        QSKIP("This machine has no IPv6 loopback");
    MosquittoBroker broker{MosquittoBroker::Options{true, {}, MosquittoBroker::MaxPacketBytes, "::1"}};
    QVERIFY(broker.start());
    HeldListener silent;
    if (!silent.listen(broker.port()))
        QSKIP("127.0.0.1 has no room at the broker's port");
    LogCapture log;
    MqttClient client;
    client.setHostname(QStringLiteral("localhost"));
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("opening-silent-v4"));
    client.setRetryMillis(300);
    QSignalSpy connected(&client, &MqttClient::connected);
    client.connect();
    QVERIFY(connected.wait(Timeouts::Round));
    QTRY_VERIFY(broker.log().contains(QStringLiteral("from ::1:")));
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[MqttClient][opening-silent-v4] No TCP connection to "
                                                      "the broker within 300 msec")));
    // Connected again, it goes to ::1 at once.
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    QVERIFY(broker.restart());
    QVERIFY(disconnected.wait(Timeouts::Prompt));
    const int limits = log.containing(QStringLiteral("No TCP connection")).size();
    QVERIFY(connected.wait(Timeouts::Round));
    QCOMPARE(log.containing(QStringLiteral("No TCP connection")).size(), limits);
}

void TestMqttOpening::attemptLimitSaysWhatIsMissing_data() {
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QString>("line");
    QTest::newRow("lookup unanswered") << QStringLiteral("lookup")
                                       << QStringLiteral("No answer to the lookup of the broker's host name "
                                                         "within 300 msec");
    QTest::newRow("SYN unanswered") << QStringLiteral("tcp")
                                    << QStringLiteral("No TCP connection to the broker within 300 msec");
    QTest::newRow("CONNECT unanswered")
        << QStringLiteral("connack") << QStringLiteral("No answer from the broker within 300 msec");
}

// An attempt's time limit says what it was waiting for: the host name's
// addresses, the TCP connection, or the broker's answer to CONNECT.
void TestMqttOpening::attemptLimitSaysWhatIsMissing() {
    QFETCH(QString, missing);
    QFETCH(QString, line);
    HeldListener silent;
    QVERIFY(silent.listen());
    ScriptedBroker unanswering;
    QVERIFY(unanswering.listen());
    std::future<bool> held;
    LogCapture log;
    MqttClient client;
    client.setClientId(QStringLiteral("opening-limit"));
    client.setRetryMillis(300);
    if (missing == QLatin1String("lookup")) {
        holdLookups(true);
        client.setHostname(QString::fromLatin1(UnansweredName));
        client.setPort(FreePort::find());
    } else if (missing == QLatin1String("tcp")) {
        client.setPort(silent.port());
    } else {
        held = unanswering.holdConnect();
        client.setPort(unanswering.port());
    }
    client.connect();
    const QString prefix = QStringLiteral("[MqttClient][opening-limit] ");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtWarningMsg, prefix + line), Timeouts::Round);
    QCOMPARE(log.containing(QStringLiteral("No ")).filter(QStringLiteral(" within ")).size(),
             log.containing(line).size());
    client.disconnect();
    holdLookups(false);
    if (held.valid())
        QVERIFY(held.get());
}

QTEST_GUILESS_MAIN(TestMqttOpening)
#include "tst_mqttopening.moc"
