// The follower of the neighbouring terminal against a broker of its own that
// stands for the neighbour's: the test publishes the neighbour's retained info
// and status as its interface would, and stops and restarts the broker.

#include "common/HeldListener.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/PeerTexts.h"
#include "common/ProcessCounts.h"
#include "common/Timeouts.h"
#include "terminal/RemoteTerminal.h"
#include "transport/MqttClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

// Has no leading slash, as a topic; url() adds the slash that makes it a URL path.
const QString Base = QStringLiteral("deva/ui");
// Counting this line in the log tells how many times a follower has connected, which its state
// alone does not show.
const QString Connected = QStringLiteral("[RemoteTerminal] Connected to remote terminal broker");
const QString Lost = QStringLiteral("[RemoteTerminal] ERROR: Disconnected from remote terminal broker");

// Indented, so the follower also has to cope with line breaks and spaces inside a payload.
QByteArray text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Works on its own copy, so calls can be nested and the caller's object stays as it was. An
// existing key is replaced whole, not merged: a new "barrier" drops the old one's members.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value) {
    object.insert(key, value);
    return object;
}

// Removing a key that is absent changes nothing.
QJsonObject without(QJsonObject object, const QString& key) {
    object.remove(key);
    return object;
}

// The neighbour idle and ready, as its interface publishes it (the members the
// follower does not read included).
QJsonObject readyStatus() {
    // The baseline the tests vary. Its 37 and 120 are the card level and uptime compared later,
    // and "service": true is what lets the other members count, as the rows of
    // stateFromStatus_data() show.
    return {{"cardBo", QJsonObject{{"state", "Online"}}},
            {"cameras", QJsonArray{}},
            {"barrier", QJsonObject{{"state", "Ready"}, {"isOpen", false}, {"isPriority", false}}},
            {"cardLevel", "OK"},
            {"cardLevel%", 37},
            {"uptime", 120},
            {"state", "Ready"},
            {"error", ""},
            {"occupied", false},
            {"technician", false},
            {"service", true}};
}

// A complete barrier object, since with() replaces the whole member.
QJsonObject barrier(bool isOpen) {
    return QJsonObject{{"state", "Ready"}, {"isOpen", isOpen}, {"isPriority", false}};
}

QJsonObject info() {
    return {{"terminal", QJsonObject{{"type", "CARD_COLLECTION_MACHINE"},
                                     {"serialNum", "SN-0042"},
                                     {"customsId", "GR001"},
                                     {"customsName", "Piraeus"},
                                     {"locationId", "L7"},
                                     {"locationName", "Gate 7"}}},
            {"version", "1.2.3"}};
}

// A port that nothing listens on.
quint16 deadPort() {
    // Port 0 makes the system pick a free port. The probe closes when the function returns, so a
    // later connection there finds no listener. 0 means that listening failed.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

// Messages go from publish() through a real broker to the follower, which answers with signals,
// properties and log lines. Delivery needs the event loop, so the tests wait with QTRY macros or a
// spy before they compare. Where nothing is expected to change, they wait for a log line or for a
// later message that does show.
class TestRemoteTerminal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest runs init() and cleanup() around each row of a data table, not just around each test
    // function.
    void init();
    void cleanup();

    void rootTopic_data();
    void rootTopic();
    void followsRetainedInfoAndStatus_data();
    void followsRetainedInfoAndStatus();
    void stateFromStatus_data();
    void stateFromStatus();
    void changesSignalledOnce();
    void badPayloadsKeepThePicture_data();
    void badPayloadsKeepThePicture();
    void unreadablePayloadTextsEscaped_data();
    void unreadablePayloadTextsEscaped();
    void unreadPayloadsHideSecrets_data();
    void unreadPayloadsHideSecrets();
    void brokerDownAndBack();
    void newUrlOnlyReconnects();
    void invalidUrlStopsFollowing();
    void silentNeighboursLeaveNothing();
    void credentials();

private:
    // The path has to be empty or start with a slash, as it directly follows the port.
    QUrl url(const QString& path = QStringLiteral("/") + Base) const;
    bool publish(const QString& topic, const QByteArray& payload) const;
    // The neighbour's retained info and status under base, and a follower that
    // has taken them.
    std::unique_ptr<RemoteTerminal> follow(const QJsonObject& status);

    // One broker for every test: each publishes the neighbour's retained info
    // and status before it follows them.
    MosquittoBroker mBroker;
    // Replaced in init(), so counts of log lines start from zero in each test and row.
    std::unique_ptr<LogCapture> mLog;
};

// If the broker does not start, QtTest runs none of the tests.
void TestRemoteTerminal::initTestCase() {
    QVERIFY(mBroker.start());
}

void TestRemoteTerminal::init() {
    mLog = std::make_unique<LogCapture>();
}

void TestRemoteTerminal::cleanup() {
    // The followers are locals of the tests, so they are gone before the capture ends and before
    // the broker may be restarted.
    mLog.reset();
    // A test that failed may have left the broker stopped, or retained what the
    // next one does not expect: the next test finds it new and empty.
    if (QTest::currentTestFailed())
        QVERIFY(mBroker.restart());
}

QUrl TestRemoteTerminal::url(const QString& path) const {
    return QUrl(QStringLiteral("mqtt://127.0.0.1:%1%2").arg(mBroker.port()).arg(path));
}

// The -r flag has the broker retain the message: a follower that subscribes later still receives
// it, and the next one on the same topic replaces it.
bool TestRemoteTerminal::publish(const QString& topic, const QByteArray& payload) const {
    return mBroker.publish(topic, payload, {QStringLiteral("-r")});
}

// Returns a follower that has taken both messages, or nullptr if publishing failed or a signal did
// not come in time; callers check that first. The status has to lead to a state other than the
// initial one, or stateChanged never comes.
std::unique_ptr<RemoteTerminal> TestRemoteTerminal::follow(const QJsonObject& status) {
    if (!publish(Base + "/info", text(info())) || !publish(Base + "/status", text(status)))
        return nullptr;
    // Built only after both messages are retained, so the broker can hand them over as soon as it
    // subscribes.
    auto follower = std::make_unique<RemoteTerminal>(url());
    QSignalSpy state(follower.get(), &RemoteTerminal::stateChanged);
    QSignalSpy type(follower.get(), &RemoteTerminal::typeChanged);
    // The state comes from the status and the type from the info, in either order. While the first
    // wait runs, the other signal may already arrive; wait() would then sit out its timeout for a
    // second one, so each spy is first checked for a signal it already holds.
    if ((state.isEmpty() && !state.wait()) || (type.isEmpty() && !type.wait()))
        return nullptr;
    return follower;
}

void TestRemoteTerminal::rootTopic_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("root");

    // %1 is a local port that nothing listens on.
    QTest::newRow("base topic") << "mqtt://127.0.0.1:%1/deva/ui"
                                << "deva/ui";
    QTest::newRow("no path") << "mqtt://127.0.0.1:%1"
                             << "";
    QTest::newRow("slash only") << "mqtt://127.0.0.1:%1/"
                                << "";
    // The topic is the decoded path: %20 becomes a space.
    QTest::newRow("encoded") << "mqtt://127.0.0.1:%1/lane%202/ui"
                             << "lane 2/ui";
    QTest::newRow("empty") << ""
                           << "";
    // The bracket of the IPv6 address is never closed, so QUrl holds no valid URL and the root is
    // empty.
    QTest::newRow("malformed") << "mqtt://[::1/deva/ui"
                               << "";
}

void TestRemoteTerminal::rootTopic() {
    QFETCH(QString, url);
    QFETCH(QString, root);

    RemoteTerminal follower;
    // replace() touches only the text %1: the %20 of the encoded row stays, and the rows without a
    // marker pass unchanged, where arg() would print a warning.
    follower.setUrl(QUrl(url.replace(QStringLiteral("%1"), QString::number(deadPort()))));
    // Read straight after setUrl(), with no wait: the root comes from the URL alone and needs no
    // connection.
    QCOMPARE(follower.rootTopic(), root);
}

void TestRemoteTerminal::followsRetainedInfoAndStatus_data() {
    // The same place seen from both sides: the path goes into the follower's URL, the base in
    // front of the topics published.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("base");

    QTest::newRow("base topic") << "/deva/ui"
                                << "deva/ui";
    // With an empty base the topics are "/info" and "/status", leading slash included.
    QTest::newRow("no path") << ""
                             << "";
}

void TestRemoteTerminal::followsRetainedInfoAndStatus() {
    QFETCH(QString, path);
    QFETCH(QString, base);

    // Occupied and barrier are set to true here, so the checks below show that they were read from
    // the message and not left at false.
    const QJsonObject status = with(with(readyStatus(), "occupied", true), "barrier", barrier(true));
    QVERIFY(publish(base + "/info", text(info())));
    QVERIFY(publish(base + "/status", text(status)));
    // Another terminal's messages on the same broker are none of the neighbour's.
    QVERIFY(publish("deva/other/status", text(with(readyStatus(), "state", "Stopped"))));

    // Without a URL the follower stays in Init; setUrl() then signals the new URL at once, before
    // any connection.
    RemoteTerminal follower;
    QCOMPARE(follower.state(), RemoteTerminal::Init);
    QSignalSpy urlChanged(&follower, &RemoteTerminal::urlChanged);
    follower.setUrl(url(path));
    QCOMPARE(urlChanged.count(), 1);

    // Status and info are separate messages, so each gets its own wait. Once both are in, the
    // remaining values can be compared directly.
    QTRY_COMPARE(follower.state(), RemoteTerminal::Ready);
    QTRY_COMPARE(follower.type(), QStringLiteral("CARD_COLLECTION_MACHINE"));
    QVERIFY(follower.isConnected());
    QCOMPARE(follower.reason(), QString());
    QCOMPARE(follower.serialNum(), QStringLiteral("SN-0042"));
    QCOMPARE(follower.customsId(), QStringLiteral("GR001"));
    QCOMPARE(follower.customsName(), QStringLiteral("Piraeus"));
    QCOMPARE(follower.locationId(), QStringLiteral("L7"));
    QCOMPARE(follower.locationName(), QStringLiteral("Gate 7"));
    QCOMPARE(follower.isOccupied(), true);
    QCOMPARE(follower.isBarrierOpen(), true);
    QCOMPARE(follower.cardLevel(), QStringLiteral("OK"));
    QCOMPARE(follower.cardLevelPercent(), 37);
    QCOMPARE(follower.uptime(), 120);

    QCOMPARE(mLog->count(QtInfoMsg, Connected), 1);
    QCOMPARE(mLog->count(QtInfoMsg, "[RemoteTerminal] State changed : (2) Ready "), 1);
    const QStringList block{"[RemoteTerminal] --- REMOTE TERMINAL -----------------------",
                            "[RemoteTerminal]  Type      : CARD_COLLECTION_MACHINE",
                            "[RemoteTerminal]  S/N       : SN-0042", "[RemoteTerminal]  Location  : Gate 7",
                            "[RemoteTerminal] -------------------------------------------"};
    const QStringList lines = mLog->lines(QtInfoMsg);
    // The block has to appear as consecutive lines in this order. Checking the index first keeps a
    // missing first line from showing up as a confusing list mismatch.
    const int first = lines.indexOf(block.first());
    QVERIFY(first >= 0);
    QCOMPARE(lines.mid(first, block.size()), block);
}

// Each row's follower starts Ready and occupied, so the occupied column tells whether the payload
// was read beyond its service member: a false there can only come from the new message.
void TestRemoteTerminal::stateFromStatus_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<RemoteTerminal::State>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("occupied");

    const QJsonObject busy = with(readyStatus(), "occupied", true);
    const QString inoperational = QStringLiteral("Remote terminal inoperational");
    QTest::newRow("busy") << text(with(with(busy, "state", "Busy"), "error", "Weighing"))
                          << RemoteTerminal::Busy << "Weighing" << true;
    // The one row that expects false: a stopped neighbour's lane is still read.
    QTest::newRow("stopped") << text(with(readyStatus(), "state", "Stopped")) << RemoteTerminal::Stopped << ""
                             << false;
    // State names are case-sensitive. An unknown one gives Error, yet the rest of the message
    // counts, as its error text becomes the reason.
    QTest::newRow("lower case") << text(with(with(busy, "state", "busy"), "error", "Card jam"))
                                << RemoteTerminal::Error << "Card jam" << true;
    QTest::newRow("misspelt") << text(with(busy, "state", "Redy")) << RemoteTerminal::Error << "" << true;
    // Qt's QMetaEnum::keyToValue() accepts a key with its scope in front, so a plain lookup would
    // take this as Ready.
    QTest::newRow("scoped name") << text(with(busy, "state", "RemoteTerminal::Ready"))
                                 << RemoteTerminal::Error << "" << true;
    QTest::newRow("no state") << text(without(busy, "state")) << RemoteTerminal::Error << "" << true;
    // The last will says nothing about the lane, so the earlier occupied stays.
    QTest::newRow("last will") << QByteArray("{\"service\": false}") << RemoteTerminal::Error << inoperational
                               << true;
    // This payload says the lane is free, yet true is expected: with service false, neither state
    // nor occupied is taken from it.
    QTest::newRow("service false, all else new")
        << text(with(with(readyStatus(), "service", false), "state", "Busy")) << RemoteTerminal::Error
        << inoperational << true;
    // An empty retained payload is how MQTT clears a retained message; subscribers still receive
    // it, and it counts as service false.
    QTest::newRow("cleared") << QByteArray() << RemoteTerminal::Error << inoperational << true;
    // A missing service counts as false, whereas one of the wrong type makes the whole message
    // ignored (see badPayloadsKeepThePicture_data()).
    QTest::newRow("no service") << text(without(busy, "service")) << RemoteTerminal::Error << inoperational
                                << true;
}

void TestRemoteTerminal::stateFromStatus() {
    QFETCH(QByteArray, payload);
    QFETCH(RemoteTerminal::State, state);
    QFETCH(QString, reason);
    QFETCH(bool, occupied);

    const auto follower = follow(with(readyStatus(), "occupied", true));
    QVERIFY(follower);
    QCOMPARE(follower->state(), RemoteTerminal::Ready);

    // Created after follow(), so the change from Init to Ready is not counted.
    QSignalSpy stateChanged(follower.get(), &RemoteTerminal::stateChanged);
    QVERIFY(publish(Base + "/status", payload));
    QVERIFY(stateChanged.wait());
    QCOMPARE(follower->state(), state);
    QCOMPARE(follower->reason(), reason);
    QCOMPARE(follower->isOccupied(), occupied);
    // State and reason change together under a single signal.
    QCOMPARE(stateChanged.count(), 1);
}

void TestRemoteTerminal::changesSignalledOnce() {
    const auto follower = follow(readyStatus());
    QVERIFY(follower);

    // Three signals write into one list, because separate spies could count them but not show
    // which came first.
    QStringList order;
    connect(follower.get(), &RemoteTerminal::isBarrierOpenChanged, this,
            [&order] { order << "isBarrierOpenChanged"; });
    connect(follower.get(), &RemoteTerminal::barrierOpened, this, [&order] { order << "barrierOpened"; });
    connect(follower.get(), &RemoteTerminal::barrierClosed, this, [&order] { order << "barrierClosed"; });
    QSignalSpy occupiedChanged(follower.get(), &RemoteTerminal::isOccupiedChanged);
    QSignalSpy stateChanged(follower.get(), &RemoteTerminal::stateChanged);
    QSignalSpy uptimeChanged(follower.get(), &RemoteTerminal::uptimeChanged);

    const QJsonObject passage = with(with(readyStatus(), "occupied", true), "barrier", barrier(true));
    QVERIFY(publish(Base + "/status", text(passage)));
    QTRY_COMPARE(occupiedChanged.count(), 1);
    QVERIFY(follower->isOccupied());

    // The same values again, then a new uptime as the point where both have been taken.
    QVERIFY(publish(Base + "/status", text(passage)));
    QVERIFY(publish(Base + "/status", text(with(passage, "uptime", 180))));
    QTRY_COMPARE(follower->uptime(), 180);
    QCOMPARE(occupiedChanged.count(), 1);
    // Checked before the next message, which takes the uptime back from 180 to 120 and so changes
    // it again.
    QCOMPARE(uptimeChanged.count(), 1);

    QVERIFY(publish(Base + "/status", text(readyStatus())));
    QTRY_COMPARE(occupiedChanged.count(), 2);
    QVERIFY(!follower->isOccupied());

    // One opening and one closing, each with the property's signal before the event's. The
    // repeated passage must add nothing.
    QCOMPARE(order,
             QStringList({"isBarrierOpenChanged", "barrierOpened", "isBarrierOpenChanged", "barrierClosed"}));
    // The state was Ready throughout; the one line in the log is the change from Init made in
    // follow().
    QCOMPARE(stateChanged.count(), 0);
    QCOMPARE(mLog->containing("State changed").size(), 1);
}

// Most rows spoil one member of a status that otherwise reads free lane and closed barrier, while
// the follower starts occupied with the barrier open. If the "fraction" row were taken up to its
// uptime of 1.5, occupied or the barrier would already have changed.
void TestRemoteTerminal::badPayloadsKeepThePicture_data() {
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    const QJsonObject status = readyStatus();
    const QString ignoring =
        QStringLiteral("[RemoteTerminal] ERROR: Ignoring message (topic=deva/ui/status) : ");
    // The payload is cut off within its value. Its 16 bytes are reported by count, not quoted.
    QTest::newRow("not JSON") << "/status" << QByteArray("{\"occupied\": fal")
                              << "[RemoteTerminal] ERROR: Failed to parse JSON message "
                                 "(topic=deva/ui/status) :<16 bytes, not JSON> )";
    // Valid JSON but not an object: it is logged as compact JSON, so the space after the colon is
    // gone.
    QTest::newRow("array") << "/status" << QByteArray("[{\"service\": false}]")
                           << "[RemoteTerminal] ERROR: Failed to parse JSON message "
                              "(topic=deva/ui/status) :[{\"service\":false}] )";
    QTest::newRow("service as text") << "/status" << text(with(status, "service", "false"))
                                     << ignoring + "service is not a boolean";
    QTest::newRow("occupied as text")
        << "/status" << text(with(status, "occupied", "false")) << ignoring + "occupied is not a boolean";
    // 0 is not taken for false, just as the 1 in the barrier row below is not taken for true.
    QTest::newRow("occupied as number")
        << "/status" << text(with(status, "occupied", 0)) << ignoring + "occupied is not a boolean";
    // A null is a value of the wrong type, not a missing member.
    QTest::newRow("occupied null") << "/status" << text(with(status, "occupied", QJsonValue::Null))
                                   << ignoring + "occupied is not a boolean";
    QTest::newRow("fraction") << "/status" << text(with(status, "uptime", 1.5))
                              << ignoring + "uptime is not an integer";
    // A whole number, but far above 2147483647, the largest 32-bit int.
    QTest::newRow("beyond int") << "/status" << text(with(status, "uptime", 1e12))
                                << ignoring + "uptime is not an integer";
    QTest::newRow("percent as text") << "/status" << text(with(status, "cardLevel%", "37"))
                                     << ignoring + "cardLevel% is not an integer";
    QTest::newRow("level as number") << "/status" << text(with(status, "cardLevel", 1))
                                     << ignoring + "cardLevel is not a text";
    QTest::newRow("barrier as array") << "/status" << text(with(status, "barrier", QJsonArray{true}))
                                      << ignoring + "barrier is not an object";
    // A nested member is named with its path. The error has to reject the whole status, not just
    // the barrier.
    QTest::newRow("isOpen as number")
        << "/status" << text(with(status, "barrier", QJsonObject{{"isOpen", 1}}))
        << ignoring + "barrier.isOpen is not a boolean";
    // Only names are accepted for the state, so even a number that might match an enum value is
    // refused.
    QTest::newRow("state as number") << "/status" << text(with(status, "state", 4))
                                     << ignoring + "state is not a text";
    QTest::newRow("error as object") << "/status" << text(with(status, "error", QJsonObject{}))
                                     << ignoring + "error is not a text";
    QTest::newRow("info not JSON") << "/info" << QByteArray("terminal")
                                   << "[RemoteTerminal] ERROR: Failed to parse JSON message "
                                      "(topic=deva/ui/info) :<8 bytes, not JSON> )";
    QTest::newRow("terminal as text") << "/info" << text(QJsonObject{{"terminal", "x"}})
                                      << "[RemoteTerminal] ERROR: Ignoring message (topic=deva/ui/info) : "
                                         "terminal is not an object";
    QTest::newRow("type as number") << "/info" << text(QJsonObject{{"terminal", QJsonObject{{"type", 5}}}})
                                    << "[RemoteTerminal] ERROR: Ignoring message (topic=deva/ui/info) : "
                                       "terminal.type is not a text";
}

void TestRemoteTerminal::badPayloadsKeepThePicture() {
    QFETCH(QString, suffix);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);

    const auto follower = follow(with(with(readyStatus(), "occupied", true), "barrier", barrier(true)));
    QVERIFY(follower);
    QVERIFY(follower->isOccupied());
    // Set up after follow(), so only what the bad payload causes is counted.
    QSignalSpy occupiedChanged(follower.get(), &RemoteTerminal::isOccupiedChanged);
    QSignalSpy stateChanged(follower.get(), &RemoteTerminal::stateChanged);
    QSignalSpy typeChanged(follower.get(), &RemoteTerminal::typeChanged);
    QSignalSpy barrierChanged(follower.get(), &RemoteTerminal::isBarrierOpenChanged);

    QVERIFY(publish(Base + suffix, payload));
    // The message is taken whole within its delivery: once the line is there, it is done.
    QTRY_VERIFY(mLog->contains(QtCriticalMsg, error));

    // These are the values follow() brought in; any that differs comes from a message that should
    // have been dropped.
    QCOMPARE(follower->state(), RemoteTerminal::Ready);
    QVERIFY(follower->isOccupied());
    QVERIFY(follower->isBarrierOpen());
    QCOMPARE(follower->uptime(), 120);
    QCOMPARE(follower->type(), QStringLiteral("CARD_COLLECTION_MACHINE"));
    // Counts cannot be negative, so a sum of zero means that none of the four signals came.
    QCOMPARE(occupiedChanged.count() + stateChanged.count() + typeChanged.count() + barrierChanged.count(),
             0);
}

void TestRemoteTerminal::unreadablePayloadTextsEscaped_data() {
    // The rows come from the shared helper and fill the column that the test fetches as text.
    PeerTexts::addRows();
}

// The neighbour's text that is no JSON is shown on one bounded line.
void TestRemoteTerminal::unreadablePayloadTextsEscaped() {
    // This local hides the text() helper for the rest of the function, so the payload is built
    // with toUtf8() directly.
    QFETCH(QString, text);
    const auto follower = follow(readyStatus());
    QVERIFY(follower);

    // Sent without the retain flag: the follower is already subscribed and receives it, while the
    // broker keeps the good status for later subscribers.
    QVERIFY(mBroker.publish(Base + "/status", text.toUtf8()));
    QTRY_COMPARE(
        mLog->containing(QStringLiteral("[RemoteTerminal] ERROR: Failed to parse JSON message")).size(), 1);
    const QStringList lines = mLog->lines();
    // The offending lines are also the failure message, so a failing row shows what was logged.
    QVERIFY2(PeerTexts::forgedOrFlooded(lines).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(lines)));
}

void TestRemoteTerminal::unreadPayloadsHideSecrets_data() {
    PeerTexts::addUnreadSecretRows();
}

// A payload that is not read is shown by its size, or as JSON with its secrets
// masked: never as the neighbour wrote it, whatever escapes hide an address.
void TestRemoteTerminal::unreadPayloadsHideSecrets() {
    QFETCH(QByteArray, payload);
    const auto follower = follow(readyStatus());
    QVERIFY(follower);

    QVERIFY(mBroker.publish(Base + "/status", payload));
    // Waiting for the parse error first matters: the check below looks for an absence, which would
    // hold trivially before the message has arrived.
    QTRY_COMPARE(
        mLog->containing(QStringLiteral("[RemoteTerminal] ERROR: Failed to parse JSON message")).size(), 1);
    QVERIFY2(mLog->containing(PeerTexts::unreadSecret()).isEmpty(), qPrintable(mLog->lines().join('\n')));
}

void TestRemoteTerminal::brokerDownAndBack() {
    // Starts occupied, so the test can tell a kept value (true, while the broker is down) from a
    // fresh one (false, after its return).
    const auto follower = follow(with(readyStatus(), "occupied", true));
    QVERIFY(follower);

    QVERIFY(mBroker.stop());
    QTRY_COMPARE(follower->state(), RemoteTerminal::Error);
    // Read without a wait: the reason has to be in place once the state shows Error.
    QCOMPARE(follower->reason(), QStringLiteral("Disconnected"));
    QVERIFY(mLog->contains(QtCriticalMsg, Lost));
    QVERIFY(!follower->isConnected());
    // The neighbour's last word on its lane stands while it cannot be heard.
    QVERIFY(follower->isOccupied());

    // A restarted broker holds nothing retained: the neighbour's interface
    // publishes both messages again when it reconnects.
    QVERIFY(mBroker.start());
    QVERIFY(publish(Base + "/info", text(info())));
    QVERIFY(publish(Base + "/status", text(readyStatus())));
    // The client tries again only 3000 ms after a loss, and QTRY_COMPARE waits 5000 ms by default;
    // 15000 leaves room for several tries.
    QTRY_COMPARE_WITH_TIMEOUT(follower->state(), RemoteTerminal::Ready, 15000);
    QVERIFY(follower->isConnected());
    QVERIFY(!follower->isOccupied());
    // One connection from follow() and one after the restart. More would mean that the client
    // dropped and reconnected in between.
    QCOMPARE(mLog->count(QtInfoMsg, Connected), 2);
}

void TestRemoteTerminal::newUrlOnlyReconnects() {
    const auto follower = follow(readyStatus());
    QVERIFY(follower);
    QSignalSpy urlChanged(follower.get(), &RemoteTerminal::urlChanged);
    // Drops the line of the first connection, so the count of Connected below covers only the
    // reconnection.
    mLog->clear();

    // The same URL again: no signal and no disconnection, so setting an unchanged configuration
    // does not interrupt following.
    follower->setUrl(url());
    QCOMPARE(urlChanged.count(), 0);
    QVERIFY(follower->isConnected());
    QVERIFY(mLog->containing("Disconnecting from host").isEmpty());

    // Another base topic on the same broker: the follower takes that neighbour's
    // messages and no longer the first one's.
    QVERIFY(publish("lane/2/status", text(with(readyStatus(), "state", "Busy"))));
    // Broker and port stay the same and only the path differs, yet that has to count as a new URL.
    follower->setUrl(url("/lane/2"));
    QCOMPARE(urlChanged.count(), 1);
    QTRY_COMPARE(follower->state(), RemoteTerminal::Busy);
    QCOMPARE(mLog->count(QtInfoMsg, Connected), 1);

    QSignalSpy occupiedChanged(follower.get(), &RemoteTerminal::isOccupiedChanged);
    // This goes to the old base and should go unheard. The status on the new base follows it, so
    // once its uptime of 300 shows, a message still taken from the old base would have arrived as
    // well.
    QVERIFY(publish(Base + "/status", text(with(readyStatus(), "occupied", true))));
    QVERIFY(publish("lane/2/status", text(with(readyStatus(), "uptime", 300))));
    QTRY_COMPARE(follower->uptime(), 300);
    QCOMPARE(occupiedChanged.count(), 0);
}

// The neighbour's address switched back and forth between two silent hosts, as
// a configuration sender may do: each change gives up the opening to the last
// host, so the process holds no more threads and files than one opening's, and
// none at all once the follower stops.
void TestRemoteTerminal::silentNeighboursLeaveNothing() {
    HeldListener first;
    HeldListener second;
    QVERIFY(first.listen() && second.listen());
    // Measured once both listeners are open and before the follower exists, so the listeners' own
    // files belong to the baseline.
    const int threads = ProcessCounts::threads();
    const int files = ProcessCounts::files();
    RemoteTerminal follower(nullptr);
    for (int i = 0; i < 30; ++i) {
        // Even rounds use the first port and odd ones the second, so each URL differs from the
        // last and setUrl() cannot skip it as unchanged.
        const quint16 port = i % 2 == 0 ? first.port() : second.port();
        follower.setUrl(QUrl(QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(Base)));
        // Runs the event loop briefly, so an opening can get under way before the next URL
        // replaces it.
        QTest::qWait(20);
    }
    // One extra thread is allowed for the opening in progress. If openings piled up, 30 rounds
    // would exceed this quickly.
    QVERIFY(ProcessCounts::threads() <= threads + 1);
    follower.setUrl(QUrl());
    // The state changes within setUrl() itself, while threads and files may take a moment to go,
    // hence the waits below.
    QCOMPARE(follower.state(), RemoteTerminal::Error);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessCounts::threads(), threads, Timeouts::Prompt);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessCounts::files(), files, Timeouts::Prompt);
}

void TestRemoteTerminal::invalidUrlStopsFollowing() {
    const auto follower = follow(readyStatus());
    QVERIFY(follower);
    // With the broker stopped first, the client is between two tries when the invalid URL arrives,
    // which is the moment when a pending retry could survive.
    QVERIFY(mBroker.stop());
    QTRY_VERIFY(mLog->contains(QtCriticalMsg, Lost));

    // The client would try the lost broker again 3000 ms after the loss; an
    // invalid URL ends that, even with the broker back.
    follower->setUrl(QUrl());
    QVERIFY(mLog->contains(QtCriticalMsg, "[RemoteTerminal] ERROR: Cannot init : MQTT url is invalid"));
    QCOMPARE(follower->state(), RemoteTerminal::Error);
    QCOMPARE(follower->reason(), QStringLiteral("Disconnected"));
    QVERIFY(mBroker.start());
    // From here on, any connection line in the log would come from a retry that should have been
    // cancelled.
    mLog->clear();

    // A client that retries a dead port every 3000 ms, from later on: after its
    // second retry, the follower's retry would long have come.
    manager::MqttClient probe;
    // The id appears in the client's log lines, which keeps its attempts apart from the
    // follower's.
    probe.setClientId(QStringLiteral("probe"));
    probe.setPort(deadPort());
    probe.connect();
    const QString attempt = QStringLiteral("[MqttClient][probe] Connecting to host");
    // Three attempts are the first one and two retries, about 6000 ms in all: twice the 3000 ms
    // after which the follower would have tried again.
    QTRY_VERIFY_WITH_TIMEOUT(mLog->count(QtInfoMsg, attempt) >= 3, 15000);
    probe.disconnect();

    QVERIFY(!follower->isConnected());
    QCOMPARE(mLog->count(QtInfoMsg, Connected), 0);
    // filter() keeps, of the lines holding the first text, those about a connection attempt; none
    // may be left, not even a failed one.
    QCOMPARE(mLog->containing("diza-zoruru-zoreva_").filter("Connecting to host").size(), 0);
}

// Uses a broker of its own, because the shared one is started without users. Only a status is
// published, so follow(), which also waits for the info, does not fit here.
void TestRemoteTerminal::credentials() {
    MosquittoBroker::Options options;
    options.users = {{QStringLiteral("lane"), QStringLiteral("s3cret@pw")}};
    MosquittoBroker broker(options);
    QVERIFY(broker.start());
    QVERIFY(broker.publish(Base + "/status", text(readyStatus()), {"-r", "-u", "lane", "-P", "s3cret@pw"}));

    // The password holds an @, which has to be written %40 in a URL, where a bare @ ends the user
    // part. The second arg() leaves that %40 alone, because arg() replaces the lowest-numbered
    // marker, here %2.
    const QString base = QStringLiteral("mqtt://lane:%1@127.0.0.1:%2/deva/ui");
    {
        // Reaching Ready shows that the password was decoded before it was sent. The block ends
        // this follower before the next one starts.
        RemoteTerminal follower(QUrl(base.arg("s3cret%40pw").arg(broker.port())));
        QTRY_COMPARE(follower.state(), RemoteTerminal::Ready);
    }
    {
        RemoteTerminal follower(QUrl(base.arg("n0tit%40pw").arg(broker.port())));
        QTRY_VERIFY(mLog->contains(QtCriticalMsg, "[RemoteTerminal] ERROR: Mqtt client error"));
        // A refused login leaves the follower in Init; Error with "Disconnected" is for a
        // connection that was lost.
        QCOMPARE(follower.state(), RemoteTerminal::Init);
    }
    // Searches for the part before the @, so a password would be found in the log whether encoded
    // or decoded. The refused one counts too, as error lines are a likely place for a URL.
    QCOMPARE(mLog->containing("s3cret").size(), 0);
    QCOMPARE(mLog->containing("n0tit").size(), 0);
}

// Provides the QCoreApplication whose event loop the sockets, spies and waits need, without a
// display.
QTEST_GUILESS_MAIN(TestRemoteTerminal)
#include "tst_remoteterminal.moc"
