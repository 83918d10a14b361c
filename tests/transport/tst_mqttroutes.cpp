// Routing a link's inbound messages: one reading of the payload, the link's own
// error line, and empty messages that are no events.

#include "common/LogCapture.h"
#include "transport/MqttRoutes.h"

#include <QtTest>

using manager::MqttMessage;
using manager::MqttRoutes;

// Sends one message per row through a freshly built router and compares three results: the text a
// handler left behind, the value route() returned and the warnings logged. The error handler and
// the two suffix handlers write to the same string, so that string shows which of them ran, and an
// empty one shows that none did.
class TestMqttRoutes : public QObject {
    Q_OBJECT
private slots:
    void routes_data();
    void routes();
};

void TestMqttRoutes::routes_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("seen");
    QTest::addColumn<QString>("warning");

    QTest::newRow("state") << "dev/status" << QByteArray(R"({"state":"Idle"})") << "status:Idle"
                           << "";
    // A State route passes an empty payload on as an object without "state", so nothing follows
    // the colon.
    QTest::newRow("state cleared") << "dev/status" << QByteArray() << "status:"
                                   << "";
    QTest::newRow("event") << "dev/card/inserted" << QByteArray("{}") << "inserted"
                           << "";
    QTest::newRow("event cleared") << "dev/card/inserted" << QByteArray() << ""
                                   << "[Link] WARN: Ignoring empty message on dev/card/inserted";
    QTest::newRow("array") << "dev/status" << QByteArray("[1]") << "error:not a JSON object"
                           << "";
    // The parser's own wording is left out by the error handler below, so the row expects the bare
    // prefix.
    QTest::newRow("broken") << "dev/card/inserted" << QByteArray("{") << "error:"
                            << "";
    QTest::newRow("other link") << "other/status" << QByteArray("{}") << ""
                                << "";
    // The suffix has to match to the end: "dev/status/more" begins like a routed topic but is
    // refused.
    QTest::newRow("unrouted suffix") << "dev/status/more" << QByteArray("{}") << ""
                                     << "";
}

void TestMqttRoutes::routes() {
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QString, seen);
    QFETCH(QString, warning);

    QString actual;
    MqttRoutes routes(LogTag("Link"), [&](const Utils::JsonPayload& read, const MqttMessage&) {
        actual = "error:" + (read.error == "not a JSON object" ? read.error : QString());
    });
    routes.on("/status", MqttRoutes::State, [&](const QJsonObject& json, const MqttMessage&) {
        actual = "status:" + json["state"].toString();
    });
    routes.on("/card/inserted", MqttRoutes::Event,
              [&](const QJsonObject&, const MqttMessage&) { actual = "inserted"; });

    LogCapture log;
    const bool routed = routes.route("dev", MqttMessage{topic, payload, 0, false});
    QCOMPARE(actual, seen);
    // An ignored empty event counts as routed, because its warning is set although nothing was
    // seen. With both columns empty, route() has to return false.
    QCOMPARE(routed, !seen.isEmpty() || !warning.isEmpty());
    QCOMPARE(log.lines(QtWarningMsg), warning.isEmpty() ? QStringList() : QStringList{warning});
}

QTEST_GUILESS_MAIN(TestMqttRoutes)
#include "tst_mqttroutes.moc"
