// Requests and answers over MQTT (waitTopic, executeRpc) against a real broker:
// mosquitto_sub sees the request as a service would, mosquitto_pub answers.

#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "transport/MqttClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::MqttClient;

namespace {

// Drives one long-lived client against one real broker and checks both ends of an exchange: the
// result as recorded by follow(), and the broker's log, which shows when a topic was subscribed or
// released. Tests wait for a log line before they publish, since a message that is not retained is
// lost if nobody has subscribed yet. To show that nothing happened, they first call roundTrip(),
// which gives earlier traffic time to arrive. Ids and markers come from one counter, so the tests
// do not meet on a response topic, and init() waits for the connection before each test.
constexpr char ClientId[] = "rpc-client";
constexpr char Sentinel[] = "rpc/sentinel";

// Where a deferred result stands.
struct Outcome {
    // Both callbacks set this, but done alone sets resolved, so settled without resolved means the
    // call failed.
    bool settled = false;
    bool resolved = false;
    QJsonValue value;
    // Counted rather than flagged, so that a second settlement shows even if it brings the same
    // value.
    int settlements = 0;
};

// The callbacks share ownership of the record, so a result that settles after the test function
// has returned still writes to live memory. A result that has settled before this call must run
// its callback on registration; failsAtOnce depends on that.
std::shared_ptr<Outcome> follow(const Deferred<QJsonValue>& result) {
    auto outcome = std::make_shared<Outcome>();
    result
        .fail([outcome](QJsonValue value) {
            outcome->settled = true;
            outcome->value = value;
            ++outcome->settlements;
        })
        .done([outcome](QJsonValue value) {
            outcome->settled = true;
            outcome->resolved = true;
            outcome->value = value;
            ++outcome->settlements;
        });
    return outcome;
}

// The largest answer taken in.
QByteArray bigObject() {
    QJsonObject object;
    // The frame {"blob":""} is 11 bytes, and each z adds one byte without escaping, so the compact
    // text comes to exactly MaxPayloadBytes. Indented output would add whitespace and go past the
    // bound.
    const int frame = int(qstrlen(R"({"blob":""})"));
    object.insert(QStringLiteral("blob"),
                  QString(manager::MosquittoClient::MaxPayloadBytes - frame, QLatin1Char('z')));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestMqttRpc : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void failsAtOnce_data();
    void failsAtOnce();
    void answers_data();
    void answers();
    void retainedAnswerIsIgnored_data();
    void retainedAnswerIsIgnored();
    void responseTopicReleasedAndReused();
    void timeoutIgnoresLateAnswer();
    void lateMessageAfterTimeoutTouchesNothing();
    void noTimeLimit();
    void waitOnRememberedFilterKeepsIt();
    void brokerLossEndsInTimeout();

private:
    // Polls the log while the event loop keeps running, and gives up after Timeouts::Prompt. A
    // line written earlier counts as well, so the answer is telling only if the topic or id is new
    // to the log.
    bool brokerSaw(const QString& line) const {
        return QTest::qWaitFor([&] { return mBroker.countLogLines(line) > 0; }, Timeouts::Prompt);
    }
    // Once our own message on the sentinel topic is back, the broker has handled
    // everything the client sent before it.
    bool roundTrip();
    // Shares its counter with the markers of roundTrip(), so ids may skip numbers but do not
    // repeat within a run.
    QString nextId() { return QString::number(++mLastId); }

    // Members are destroyed in reverse order: the spy goes before the client it watches, and the
    // client before the broker it is connected to.
    MosquittoBroker mBroker{MosquittoBroker::Options{true, {}}};
    std::unique_ptr<MqttClient> mClient;
    std::unique_ptr<QSignalSpy> mReceived;
    int mLastId = 0;
};

void TestMqttRpc::initTestCase() {
    QVERIFY(mBroker.start());
    mClient = std::make_unique<MqttClient>();
    mClient->setPort(mBroker.port());
    mClient->setClientId(QString::fromLatin1(ClientId));
    mClient->setRetryMillis(300);
    // Subscribed ahead of the connection: the client remembers the filter and sends it once
    // connected. It does so again after a reconnection, which brokerLossEndsInTimeout waits for.
    mClient->subscribe(QString::fromLatin1(Sentinel));
    mReceived = std::make_unique<QSignalSpy>(mClient.get(), &MqttClient::received);
    // The spy has to exist before connect() is called, or the signal could be missed.
    QSignalSpy connected(mClient.get(), &MqttClient::connected);
    mClient->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
}

void TestMqttRpc::init() {
    QTRY_VERIFY_WITH_TIMEOUT(mClient->isConnected(), Timeouts::Prompt);
    // Cleared after the wait for the connection, so that counts such as the one in answers() cover
    // the current test's messages alone.
    mReceived->clear();
}

// Publishes a number not used before, so an older sentinel message cannot be taken for this one.
// Returns false at once if the publish is refused, and otherwise after Timeouts::Prompt without
// the echo.
bool TestMqttRpc::roundTrip() {
    const QByteArray marker = QByteArray::number(++mLastId);
    if (!mClient->publish(marker, QString::fromLatin1(Sentinel)))
        return false;
    return QTest::qWaitFor(
        [&] {
            // Argument 0 of the signal is the payload and argument 1 the topic. qAsConst keeps the
            // loop from detaching the spy's list.
            for (const QList<QVariant>& message : qAsConst(*mReceived))
                if (message.at(1).toByteArray() == Sentinel && message.at(0).toByteArray() == marker)
                    return true;
            return false;
        },
        Timeouts::Prompt);
}

void TestMqttRpc::failsAtOnce_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("error");
    QTest::newRow("not connected") << false << QStringLiteral("dev/svc") << QStringLiteral("Not connected");
    // The response topic becomes "dev/#/response/1". MQTT allows # only as the last level of a
    // filter, so the subscription is refused although the client is connected.
    QTest::newRow("invalid response topic")
        << true << QStringLiteral("dev/#") << QStringLiteral("Subscription failed");
}

// Failures at the start settle before the call returns; a fail callback
// registered afterwards still gets the text, and the failure is logged once.
void TestMqttRpc::failsAtOnce() {
    QFETCH(bool, connected);
    QFETCH(QString, service);
    QFETCH(QString, error);
    MqttClient offline;
    offline.setClientId(QStringLiteral("rpc-offline"));
    MqttClient& client = connected ? *mClient : offline;
    const QString prefix = QStringLiteral("[MqttClient][%1] ").arg(connected ? ClientId : "rpc-offline");
    LogCapture log;

    const auto rpc = follow(client.executeRpc(service, QStringLiteral("1"), QJsonObject{{"a", 1}}, 500));
    // Checked without running the event loop in between, so a failure delivered later through a
    // timer or a queued call would not pass.
    QVERIFY(rpc->settled);
    QVERIFY(!rpc->resolved);
    QCOMPARE(rpc->value, QJsonValue(error));
    QCOMPARE(log.lines(QtCriticalMsg), QStringList{prefix + QStringLiteral("[RPC] ERROR : ") + error});

    // Emptied so that the last check sees waitTopic() alone: it reports the failure through its
    // result and logs no critical line, unlike executeRpc().
    log.clear();
    const auto wait = follow(client.waitTopic(service + QStringLiteral("/response/1"), 500));
    QVERIFY(wait->settled);
    QCOMPARE(wait->value, QJsonValue(error));
    QCOMPARE(log.lines(QtCriticalMsg), QStringList());
}

void TestMqttRpc::answers_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QJsonValue>("expected");
    QTest::addColumn<bool>("resolved");
    const QJsonValue invalid(QStringLiteral("Invalid response"));
    QTest::newRow("object") << QByteArray("{\"status\":\"ok\",\"slot\":2}")
                            << QJsonValue(QJsonObject{{"status", "ok"}, {"slot", 2}}) << true;
    QTest::newRow("empty payload") << QByteArray() << QJsonValue(QJsonObject()) << true;
    // The length is given because a plain literal would end at the NUL: 7 bytes of object, the NUL
    // and 7 bytes of broken text make 15. Reading stops at the NUL, so the broken part does no
    // harm.
    QTest::newRow("cut at NUL") << QByteArray("{\"a\":1}\0{broken", 15) << QJsonValue(QJsonObject{{"a", 1}})
                                << true;
    // Nothing stands before the NUL, so this reads like the empty payload and resolves to an empty
    // object.
    QTest::newRow("NUL first") << QByteArray("\0{\"a\":1}", 8) << QJsonValue(QJsonObject()) << true;
    // The byte 0xff cannot occur in UTF-8. It turns into the replacement character U+FFFD instead
    // of failing the whole answer.
    QTest::newRow("bad UTF-8 in a string")
        << QByteArray("{\"a\":\"\xff\"}") << QJsonValue(QJsonObject{{"a", QString(QChar(0xfffd))}}) << true;
    QTest::newRow("object at the size bound")
        << bigObject() << QJsonValue(QJsonDocument::fromJson(bigObject()).object()) << true;
    // Valid JSON is not enough: an answer whose top level is not an object is refused just like
    // plain text.
    QTest::newRow("array") << QByteArray("[1,2]") << invalid << false;
    QTest::newRow("number") << QByteArray("42") << invalid << false;
    QTest::newRow("JSON string") << QByteArray("\"ok\"") << invalid << false;
    QTest::newRow("plain text") << QByteArray("card ready") << invalid << false;
    QTest::newRow("binary") << QByteArray("\xff\xfe\x01\x00\x02", 5) << invalid << false;
    QTest::newRow("1 MiB of text") << QByteArray(1 << 20, 'x') << invalid << false;
}

// The request goes out compact, QoS 1, not retained, on <service>/request/<id>;
// the first message on <service>/response/<id> settles the call.
void TestMqttRpc::answers() {
    QFETCH(QByteArray, payload);
    QFETCH(QJsonValue, expected);
    QFETCH(bool, resolved);
    const QString id = nextId();
    // A new name per row, so that the wait below cannot be satisfied by the subscription of an
    // earlier observer.
    const QString observerId = QStringLiteral("rpc-observer-") + id;
    QProcess observer;
    // The observer exits after one message (-C 1) and prints its QoS, retain flag, topic and
    // payload. It subscribes with QoS 2 because a broker delivers at the lower of the two levels;
    // a lower subscription could hide the level the request was sent with.
    observer.start(QStringLiteral("mosquitto_sub"),
                   mBroker.connectionArgs() +
                       QStringList{QStringLiteral("-i"), observerId, QStringLiteral("-q"),
                                   QStringLiteral("2"), QStringLiteral("-C"), QStringLiteral("1"),
                                   QStringLiteral("-F"), QStringLiteral("%q %r %t %p"), QStringLiteral("-t"),
                                   QStringLiteral("dev/svc/request/#")});
    QVERIFY(brokerSaw(observerId + QStringLiteral(" 2 dev/svc/request/#")));
    LogCapture log;

    const auto rpc = follow(mClient->executeRpc(
        QStringLiteral("dev/svc"), id, QJsonObject{{"cmd", "eject"}, {"args", QJsonArray{1, "two"}}}));
    QTRY_COMPARE(observer.state(), QProcess::NotRunning);
    // "1 0" stands for QoS 1 and not retained. "args" comes before "cmd" although it was inserted
    // second, because QJsonObject keeps its keys sorted.
    const QString request =
        QStringLiteral("1 0 dev/svc/request/%1 {\"args\":[1,\"two\"],\"cmd\":\"eject\"}").arg(id);
    QCOMPARE(QString::fromUtf8(observer.readAllStandardOutput().trimmed()), request);
    // The request has reached the broker by now, so this shows that sending it does not settle the
    // call.
    QVERIFY(!rpc->settled);

    QVERIFY(mBroker.publish(QStringLiteral("dev/svc/response/") + id, payload,
                            {QStringLiteral("-q"), QStringLiteral("1")}));
    QTRY_VERIFY(rpc->settled);
    QCOMPARE(rpc->resolved, resolved);
    QCOMPARE(rpc->value, expected);
    QCOMPARE(rpc->settlements, 1);

    const QString prefix = QStringLiteral("[MqttClient][rpc-client] ");
    QVERIFY(log.contains(QtDebugMsg, prefix + QStringLiteral("[RPC] Sending : dev/svc/request/") + id));
    QVERIFY(log.contains(
        QtDebugMsg, prefix + QStringLiteral("[RPC] Data    : {\"args\":[1,\"two\"],\"cmd\":\"eject\"}")));
    if (resolved) {
        QVERIFY(log.contains(QtDebugMsg, prefix + QStringLiteral("[RPC] Received : dev/svc/response/") + id));
        QCOMPARE(log.lines(QtCriticalMsg), QStringList());
    } else {
        QCOMPARE(log.lines(QtCriticalMsg),
                 QStringList{prefix + QStringLiteral("[RPC] ERROR : Invalid response")});
    }
    // Every message also reaches the client's received signal.
    QCOMPARE(mReceived->count(), 1);
    QCOMPARE(mReceived->at(0).at(0).toByteArray(), payload);
}

void TestMqttRpc::retainedAnswerIsIgnored_data() {
    QTest::addColumn<QByteArray>("retained");
    QTest::newRow("garbage") << QByteArray("garbage");
    QTest::newRow("success of an earlier run") << QByteArray("{\"completed\":true}");
}

// Ids count from 1 again at every start: a message the broker kept on a response
// topic is from an earlier run. The call waits for the live answer instead.
void TestMqttRpc::retainedAnswerIsIgnored() {
    QFETCH(QByteArray, retained);
    const QString id = nextId();
    const QString response = QStringLiteral("dev/svc/response/") + id;
    // Stored before the call subscribes, so the broker delivers it on subscription with the retain
    // flag set, which is how the client can tell it from a live answer.
    QVERIFY(mBroker.publish(response, retained, {QStringLiteral("-r")}));
    LogCapture log;

    const auto rpc = follow(mClient->executeRpc(QStringLiteral("dev/svc"), id, QJsonObject(), 5000));
    QTRY_VERIFY(log.contains(QtWarningMsg, QStringLiteral("[MqttClient][rpc-client] WARN: Ignoring retained "
                                                          "message on ") +
                                               response + QStringLiteral(" while waiting for an answer")));
    // The warning shows that the retained message came in; the round trip then leaves time for a
    // wrong settlement to show.
    QVERIFY(roundTrip());
    QVERIFY(!rpc->settled);

    // Published without -r, so it arrives as a live message. Its false differs from the stored
    // true, so the value tells which of the two was taken.
    QVERIFY(mBroker.publish(response, "{\"completed\":false}"));
    QTRY_VERIFY(rpc->settled);
    QVERIFY(rpc->resolved);
    QCOMPARE(rpc->value, QJsonValue(QJsonObject{{"completed", false}}));
    // An empty retained message makes the broker drop the one it stored, so nothing is left on
    // this topic for later subscribers.
    QVERIFY(mBroker.publish(response, QByteArray(), {QStringLiteral("-r")}));
}

// After the answer the response topic is unsubscribed; the same id can be used
// again and subscribes again.
void TestMqttRpc::responseTopicReleasedAndReused() {
    const QString id = nextId();
    const QString response = QStringLiteral("dev/svc/response/") + id;
    for (int round = 1; round <= 2; ++round) {
        const auto rpc = follow(mClient->executeRpc(QStringLiteral("dev/svc"), id, QJsonObject()));
        // A subscription is logged with its QoS between client and topic, an unsubscription
        // without one. The counts add up over the rounds: 1 in the first, 2 in the second.
        QTRY_COMPARE(mBroker.countLogLines(QStringLiteral("rpc-client 1 ") + response), round);
        QVERIFY(mBroker.publish(response, "{\"round\":" + QByteArray::number(round) + "}"));
        QTRY_VERIFY(rpc->settled);
        QCOMPARE(rpc->value, QJsonValue(QJsonObject{{"round", round}}));
        // Waiting for the release keeps the rounds apart; otherwise the second subscription could
        // be sent while the first is still in place.
        QTRY_COMPARE(mBroker.countLogLines(QStringLiteral("rpc-client ") + response), round);
    }
}

// Silence ends in "Timeout"; the response topic is dropped, so an answer that
// comes later reaches nobody and settles nothing.
void TestMqttRpc::timeoutIgnoresLateAnswer() {
    LogCapture log;
    const QString id = nextId();
    const QString response = QStringLiteral("dev/svc/response/") + id;
    const auto rpc = follow(mClient->executeRpc(QStringLiteral("dev/svc"), id, QJsonObject(), 300));
    QTRY_VERIFY(rpc->settled);
    QVERIFY(!rpc->resolved);
    QCOMPARE(rpc->value, QJsonValue(QStringLiteral("Timeout")));
    QCOMPARE(log.lines(QtCriticalMsg),
             QStringList{QStringLiteral("[MqttClient][rpc-client] [RPC] ERROR : Timeout")});
    // The late answer must not be published before the broker has logged the unsubscription, or it
    // would still be delivered.
    QVERIFY(brokerSaw(QStringLiteral("rpc-client ") + response));

    QVERIFY(mBroker.publish(response, "{\"late\":true}"));
    QVERIFY(roundTrip());
    for (const QList<QVariant>& message : qAsConst(*mReceived))
        QVERIFY(message.at(1).toByteArray() != response.toUtf8());
    QCOMPARE(rpc->settlements, 1);
    QCOMPARE(log.lines(QtWarningMsg), QStringList());
}

// A message that arrives after the wait timed out, before the broker has handled
// the unsubscription: the wait is over and its timer already deleted. Our own
// message sits in the frozen broker ahead of the unsubscription, so it comes
// back afterwards for sure.
void TestMqttRpc::lateMessageAfterTimeoutTouchesNothing() {
    LogCapture log;
    const QString topic = QStringLiteral("late/topic");
    const auto wait = follow(mClient->waitTopic(topic, 300));
    // Makes sure the broker has handled the subscription before it is frozen; without it the
    // message below would find no subscriber.
    QVERIFY(roundTrip());

    mBroker.freeze();
    QVERIFY(mClient->publish("{\"late\":true}", topic));
    QTRY_VERIFY(wait->settled);
    QCOMPARE(wait->value, QJsonValue(QStringLiteral("Timeout")));
    // Carries out pending deleteLater() calls now, so the timer is really gone when the late
    // message arrives rather than merely due for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    mBroker.thaw();

    // Without this wait the test could pass although the late message never came back, and the
    // checks below would prove nothing.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QList<QVariant>& message : qAsConst(*mReceived))
                if (message.at(1).toByteArray() == topic.toUtf8())
                    return true;
            return false;
        },
        Timeouts::Prompt));
    QVERIFY(brokerSaw(QStringLiteral("rpc-client ") + topic));
    QVERIFY(roundTrip());
    QCOMPARE(wait->settlements, 1);
    QCOMPARE(wait->value, QJsonValue(QStringLiteral("Timeout")));
    QCOMPARE(log.lines(QtWarningMsg), QStringList());
}

// msec 0: no timer; only a message ends the wait.
void TestMqttRpc::noTimeLimit() {
    const auto wait = follow(mClient->waitTopic(QStringLiteral("free/topic"), 0));
    QVERIFY(brokerSaw(QStringLiteral("rpc-client 1 free/topic")));
    QVERIFY(roundTrip());
    // Still open after a full exchange with the broker, so 0 is not treated as a limit that
    // expires at once.
    QVERIFY(!wait->settled);
    QVERIFY(mBroker.publish(QStringLiteral("free/topic"), "{\"x\":1}"));
    QTRY_VERIFY(wait->settled);
    QCOMPARE(wait->value, QJsonValue(QJsonObject{{"x", 1}}));
}

// A link that subscribed a topic for good and also waits for one message on it
// keeps receiving that topic after the wait.
void TestMqttRpc::waitOnRememberedFilterKeepsIt() {
    const QString topic = QStringLiteral("dev/events/card/removed");
    mClient->subscribe(topic);
    QVERIFY(brokerSaw(QStringLiteral("rpc-client 0 ") + topic));
    const auto wait = follow(mClient->waitTopic(topic, 3000));
    // The wait subscribes the same filter again, with QoS 1 instead of 0. A broker keeps one
    // subscription per client and filter, so an unsubscription at the end of the wait would also
    // stop the lasting one.
    QVERIFY(brokerSaw(QStringLiteral("rpc-client 1 ") + topic));
    QVERIFY(mBroker.publish(topic, "{\"n\":1}"));
    QTRY_VERIFY(wait->settled);
    QCOMPARE(wait->value, QJsonValue(QJsonObject{{"n", 1}}));

    // Gives an unsubscription sent after the wait time to take effect, so that it would keep the
    // second message from arriving.
    QVERIFY(roundTrip());
    QVERIFY(mBroker.publish(topic, "{\"n\":2}"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return mReceived->count() > 0 && mReceived->last().at(0).toByteArray() == QByteArray("{\"n\":2}");
        },
        Timeouts::Prompt));
    // The form without a QoS is the unsubscription, and it must not appear for this topic.
    QCOMPARE(mBroker.countLogLines(QStringLiteral("rpc-client ") + topic), 0);
}

// A broker that goes away mid-request: the call still ends within its time-out,
// and its response topic is not subscribed again after the reconnection.
void TestMqttRpc::brokerLossEndsInTimeout() {
    QSignalSpy disconnected(mClient.get(), &MqttClient::disconnected);
    QSignalSpy connected(mClient.get(), &MqttClient::connected);
    const QString id = nextId();
    const auto rpc = follow(mClient->executeRpc(QStringLiteral("dev/svc"), id, QJsonObject(), 1000));
    // The broker is stopped only after it has the subscription, so the loss falls in the middle of
    // a request.
    QVERIFY(brokerSaw(QStringLiteral("rpc-client 1 dev/svc/response/") + id));
    QVERIFY(mBroker.stop());
    QVERIFY(disconnected.wait(Timeouts::Prompt));
    // Twice the call's limit of 1000 msec: the time-out has to fire while there is no connection.
    QTRY_VERIFY_WITH_TIMEOUT(rpc->settled, 2000);
    QCOMPARE(rpc->value, QJsonValue(QStringLiteral("Timeout")));

    QVERIFY(mBroker.start());
    QVERIFY(connected.wait(Timeouts::Prompt));
    // The remembered filter is back, so the client has begun to restore its subscriptions and a
    // forgotten response topic could show in the log.
    QVERIFY(brokerSaw(QStringLiteral("rpc-client 0 ") + QString::fromLatin1(Sentinel)));
    // Holds only because the log starts anew with the broker: the subscription waited for before
    // the stop contained this same text.
    QCOMPARE(mBroker.log().count(QStringLiteral("dev/svc/response/")), 0);
}

QTEST_GUILESS_MAIN(TestMqttRpc)
#include "tst_mqttrpc.moc"
