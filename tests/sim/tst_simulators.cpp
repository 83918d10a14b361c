// Every simulator of sim/ starts on the test's broker, says when it is ready and
// logs each request it received from the program as it received it, whatever
// way the program talks to that peer.

#include "common/ChildProcess.h"
#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <signal.h>

namespace {

// A child that gets Ctrl-C as a terminal would deliver it, also when the test
// itself was started in the background with SIGINT ignored (which a child
// would inherit).
class InterruptibleProcess : public ChildProcess {
protected:
    void setupChildProcess() override {
        ChildProcess::setupChildProcess();
        ::signal(SIGINT, SIG_DFL);
    }
};

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The indented block of sim/README.md that follows `marker`, as a newcomer
// pastes it.
QString readmeBlockAfter(const QString& marker) {
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/sim/README.md"));
    const int at = readme.indexOf(marker);
    if (at < 0)
        return QString();
    QStringList block;
    for (const QString& line : readme.mid(at).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("    ")))
            block << line.mid(4);
        else if (!block.isEmpty())
            break;
    }
    return block.join(QLatin1Char('\n'));
}

// `entry` has every member of `expected`, with the same value.
bool matches(const QJsonObject& entry, const QJsonObject& expected) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (entry.value(it.key()) != it.value())
            return false;
    }
    return true;
}

} // namespace

class TestSimulators : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(mBroker.start()); }
    void requestLog_data();
    void requestLog();
    void passageStopsQuietlyOnCtrlC();
    void ctrlCLetsAServedTruckDriveThrough_data();
    void ctrlCLetsAServedTruckDriveThrough();
    void failedPassageLeavesTheLoop();
    void passageEndsWhenItsBrokerGoes();
    void refusalExpectedEndsWhenTheBoomOpens();
    void refusedTruckLeavesWithTheBoomDown();
    void passageSaysWhyTheTerminalFailedIt_data();
    void passageSaysWhyTheTerminalFailedIt();
    void readmeCertificatesInANewFolder();
    void readmeCardGoesRoundAsPasted();
    void readmeUndoesItsExamples_data();
    void readmeUndoesItsExamples();

private:
    // Sends what the program would send for that log entry: an MQTT request, a
    // Modbus request or an HTTP call.
    void send(const SimulatorProcess& simulator, const QJsonObject& expected, QTcpSocket& socket);

    MosquittoBroker mBroker;
};

namespace {

// What the GPIO stand-in's pin file holds, "" when there is none.
QByteArray pinLevel(const QTemporaryDir& gpio, int pin) {
    QFile file(gpio.filePath(QStringLiteral("gpio%1/level").arg(pin)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// What the terminal writes to the controller simulator to open its boom.
void openBoom(const SimulatorProcess& barrier) {
    QJsonObject listening;
    for (const QJsonObject& event : barrier.events()) {
        if (event.value("event").toString() == "listening")
            listening = event;
    }
    QTcpSocket socket;
    socket.connectToHost(listening.value("address").toString(), quint16(listening.value("port").toInt()));
    QVERIFY(socket.waitForConnected(Timeouts::Prompt));
    // Transaction 1, protocol 0, six bytes follow: unit 1 writes 1 (open) to register 0.
    socket.write(QByteArray::fromHex("000100000006"
                                     "01"
                                     "06"
                                     "0000"
                                     "0001"));
    QVERIFY(socket.waitForBytesWritten(Timeouts::Prompt));
}

// The steps of passage.py's JSON lines.
QStringList steps(const QByteArray& output) {
    QStringList names;
    for (const QByteArray& line : output.split('\n')) {
        const QString name = QJsonDocument::fromJson(line).object().value("step").toString();
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

} // namespace

void TestSimulators::requestLog_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("cards") << "cards" << QStringList{"--dispenser", "s1/dispenser", "--rfid", "s1/rfid"}
                           << QJsonObject{{"kind", "mqtt"},
                                          {"topic", "s1/dispenser/issue/request/7"},
                                          {"payload", R"({"x":1})"}};
    QTest::newRow("services") << "services" << QStringList{"--update", "s2/update"}
                              << QJsonObject{
                                     {"kind", "mqtt"}, {"topic", "s2/update/check"}, {"payload", "{}"}};
    QTest::newRow("barrier")
        << "barrier" << QStringList{"--listen-port", "0"}
        << QJsonObject{{"kind", "modbus"}, {"unit", 1}, {"function", 3}, {"address", 1}, {"count", 2}};
    QTest::newRow("cameras") << "cameras" << QStringList{"--camera", "alpr1=plate@127.0.0.2"}
                             << QJsonObject{{"kind", "http"},
                                            {"camera", "alpr1"},
                                            {"method", "GET"},
                                            {"path", "/local/Vaxreader/trigger.cgi"},
                                            {"query", "id=t-1"}};
    QTest::newRow("esb") << "esb" << QStringList{"--listen", "127.0.0.1:0"}
                         << QJsonObject{{"kind", "http"},
                                        {"method", "GET"},
                                        {"path", "/bus/app/version"},
                                        {"query", "x=1"},
                                        {"user", QJsonValue::Null}};
    QTest::newRow("cardbo") << "cardbo" << QStringList{"--listen", "127.0.0.1:0"}
                            << QJsonObject{{"kind", "http"},
                                           {"method", "GET"},
                                           {"path", "/api/v1/device/blacklist"},
                                           {"query", "after=v1"},
                                           {"client", QJsonValue::Null}};
    QTest::newRow("weighing") << "weighing" << QStringList{"--listen", "127.0.0.1:0"}
                              << QJsonObject{{"kind", "http"},
                                             {"method", "GET"},
                                             {"path", "/scale/api/Passages"},
                                             {"query", "x=1"},
                                             {"user", QJsonValue::Null}};
    // The HTTP simulators also serve without a broker: ready at once, driven by nothing.
    QTest::newRow("cardbo without broker")
        << "cardbo" << QStringList{"--listen", "127.0.0.1:0", "--port", "0"}
        << QJsonObject{
               {"kind", "http"}, {"method", "GET"}, {"path", "/api/v1/device/updateData"}, {"query", ""}};
}

void TestSimulators::requestLog() {
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);
    QFETCH(QJsonObject, expected);

    SimulatorProcess simulator(name);
    QVERIFY(simulator.start(QStringList{"--host", mBroker.host(), "--port", QString::number(mBroker.port())} +
                            arguments));
    QVERIFY(simulator.requests().isEmpty());

    QTcpSocket socket;
    send(simulator, expected, socket);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(simulator.requests().size(), 1, Timeouts::Round);
    const QJsonObject entry = simulator.requests().first();
    QVERIFY2(matches(entry, expected), QJsonDocument(entry).toJson().constData());
}

void TestSimulators::send(const SimulatorProcess& simulator, const QJsonObject& expected,
                          QTcpSocket& socket) {
    const QString kind = expected.value("kind").toString();
    if (kind == "mqtt") {
        QVERIFY(mBroker.publish(expected.value("topic").toString(),
                                expected.value("payload").toString().toUtf8()));
        return;
    }
    QJsonObject listening;
    for (const QJsonObject& event : simulator.events()) {
        if (event.value("event").toString() == "listening")
            listening = event;
    }
    socket.connectToHost(listening.value("address").toString(), quint16(listening.value("port").toInt()));
    QVERIFY(socket.waitForConnected(Timeouts::Prompt));
    if (kind == "modbus") {
        // Transaction 1, protocol 0, six bytes follow: unit 1 reads two holding registers from 1.
        socket.write(QByteArray::fromHex("000100000006"
                                         "01"
                                         "03"
                                         "0001"
                                         "0002"));
    } else {
        socket.write("GET " + expected.value("path").toString().toUtf8() + "?" +
                     expected.value("query").toString().toUtf8() + " HTTP/1.0\r\n\r\n");
    }
    QVERIFY(socket.waitForBytesWritten(Timeouts::Prompt));
}

void TestSimulators::passageStopsQuietlyOnCtrlC() {
    // With the boom down and no card service, the driver presses the button and
    // then waits for a card that never comes: a developer's Ctrl-C ends that wait.
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(
        {"--host", mBroker.host(), "--port", QString::number(mBroker.port()), "--listen-port", "0"}));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    InterruptibleProcess driver;
    driver.start("/usr/bin/python3", {"-B", GATE_SOURCE_DIR "/sim/passage.py", "--host", mBroker.host(),
                                      "--port", QString::number(mBroker.port()), "--gpio", gpio.path(),
                                      "--road", "entry", "--step-ms", "50", "--wait-s", "120", "--json"});
    QVERIFY(driver.waitForStarted(Timeouts::Prompt));
    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            output += driver.readAllStandardOutput();
            return output.contains(R"({"step": "button"})") || driver.state() == QProcess::NotRunning;
        },
        Timeouts::Ready));
    QVERIFY2(driver.state() == QProcess::Running, output.constData());

    ::kill(pid_t(driver.processId()), SIGINT);
    QVERIFY(driver.waitForFinished(Timeouts::Prompt));
    const QByteArray errors = driver.readAllStandardError();
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.exitCode(), 130);
    QVERIFY2(!errors.contains("Traceback"), errors.constData());
    QVERIFY2(errors.contains("stopped (Ctrl-C)"), errors.constData());
    // No last step: the passage was neither done nor failed.
    output += driver.readAllStandardOutput();
    QVERIFY2(!output.contains(R"("step": "failed")") && !output.contains(R"("step": "done")"),
             output.constData());
    // The truck no longer stands on the terminal's loop.
    QVERIFY2(output.contains(R"({"step": "left"})"), output.constData());
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
    QCOMPARE(pinLevel(gpio, 0), QByteArray("0"));
}

void TestSimulators::ctrlCLetsAServedTruckDriveThrough_data() {
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("served");
    // The terminal's part before the boom opens: a card in the mouth at the
    // entry, acceptance on at the exit.
    QTest::addColumn<QStringList>("terminal");
    QTest::newRow("entry, card taken")
        << "entry"
        << "take" << QStringList{"deva/dispenser/issue/request/t-1", "deva/dispenser/eject/request/t-2"};
    QTest::newRow("exit, card put in") << "exit"
                                       << "insert" << QStringList{"deva/dispenser/accept/enable/request/t-1"};
}

// Ctrl-C once the terminal serves the truck (the driver took its card, or put
// it in): the truck drives through the boom the terminal opens, so that the
// passage ends and the boom closes, rather than leaving a boom open behind a
// truck that never went through.
void TestSimulators::ctrlCLetsAServedTruckDriveThrough() {
    QFETCH(QString, road);
    QFETCH(QString, served);
    QFETCH(QStringList, terminal);
    const QStringList broker{"--host", mBroker.host(), "--port", QString::number(mBroker.port())};
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(broker + QStringList{"--listen-port", "0", "--move-ms", "200"}));
    SimulatorProcess cards("cards");
    QVERIFY(cards.start(broker + QStringList{"--model", road == "entry" ? "ELR19093" : "ELG0909"}));
    for (const QString& topic : terminal)
        QVERIFY(mBroker.publish(topic, "{}"));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    InterruptibleProcess driver;
    driver.start("/usr/bin/python3", QStringList{"-B", GATE_SOURCE_DIR "/sim/passage.py"} + broker +
                                         QStringList{"--gpio", gpio.path(), "--road", road, "--step-ms", "50",
                                                     "--wait-s", "120", "--json"});
    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            output += driver.readAllStandardOutput();
            return steps(output).contains(served) || driver.state() == QProcess::NotRunning;
        },
        Timeouts::Ready));
    QVERIFY2(driver.state() == QProcess::Running, output.constData());

    ::kill(pid_t(driver.processId()), SIGINT);
    openBoom(barrier);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(driver.waitForFinished(Timeouts::Round * 3));
    output += driver.readAllStandardOutput();
    const QByteArray errors = driver.readAllStandardError();
    QCOMPARE(driver.exitCode(), 130);
    QVERIFY2(!errors.contains("Traceback"), errors.constData());
    const QStringList taken = steps(output);
    QCOMPARE(taken.mid(taken.indexOf(served) + 1), (QStringList{"open", "drive-off", "closed"}));
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
}

// An exit whose card the dispenser never takes (no terminal switches
// acceptance on): the passage fails, and its truck leaves the loop first, so
// that the terminal does not wait for a driver who has gone.
void TestSimulators::failedPassageLeavesTheLoop() {
    const QStringList broker{"--host", mBroker.host(), "--port", QString::number(mBroker.port())};
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(broker + QStringList{"--listen-port", "0"}));
    SimulatorProcess cards("cards");
    QVERIFY(cards.start(broker + QStringList{"--model", "ELG0909"}));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    SimulatorProcess driver("passage");
    QVERIFY(
        driver.start(broker + QStringList{"--gpio", gpio.path(), "--road", "exit", "--card-uid",
                                          "04A1B2C3D4E5F6", "--step-ms", "50", "--wait-s", "1", "--json"}));
    QTRY_VERIFY_WITH_TIMEOUT(!driver.isRunning(), Timeouts::Ready);
    QStringList steps;
    for (const QJsonObject& event : driver.events())
        steps << event.value("step").toString();
    QCOMPARE(steps, (QStringList{"arrive", "left", "failed"}));
    QCOMPARE(driver.events().last().value("error").toString(), QStringLiteral("Card acceptance is off"));
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
}

// The lane went away under a truck (its broker stopped): the driver says so and
// leaves at once, instead of waiting its whole time for a card that cannot come
// and blaming the terminal.
void TestSimulators::passageEndsWhenItsBrokerGoes() {
    MosquittoBroker broker;
    QVERIFY(broker.start());
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(
        {"--host", broker.host(), "--port", QString::number(broker.port()), "--listen-port", "0"}));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    ChildProcess driver;
    // Far longer than the test waits below: only the lost broker can end it in time.
    driver.start("/usr/bin/python3", {"-B", GATE_SOURCE_DIR "/sim/passage.py", "--host", broker.host(),
                                      "--port", QString::number(broker.port()), "--gpio", gpio.path(),
                                      "--road", "entry", "--step-ms", "50", "--wait-s", "600", "--json"});
    QVERIFY(driver.waitForStarted(Timeouts::Prompt));
    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            output += driver.readAllStandardOutput();
            return output.contains(R"({"step": "button"})") || driver.state() == QProcess::NotRunning;
        },
        Timeouts::Ready));
    QVERIFY2(driver.state() == QProcess::Running, output.constData());

    QVERIFY(broker.stop());
    QVERIFY(driver.waitForFinished(Timeouts::Round * 3));
    output += driver.readAllStandardOutput();
    const QByteArray errors = driver.readAllStandardError();
    QCOMPARE(driver.exitCode(), 1);
    QVERIFY2(!errors.contains("Traceback"), errors.constData());
    const QList<QByteArray> lines = output.trimmed().split('\n');
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(last.value("step").toString(), QStringLiteral("failed"));
    QVERIFY2(last.value("error").toString().startsWith(QStringLiteral("lost the broker")),
             lines.last().constData());
    // The truck is off the loop all the same: the pins need no broker.
    QVERIFY2(output.contains(R"({"step": "left"})"), output.constData());
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
}

// An exit expected to be refused that the terminal lets through instead: the
// boom opening is the answer, and the driver says so at once rather than wait
// for a card that will not come back.
void TestSimulators::refusalExpectedEndsWhenTheBoomOpens() {
    const QStringList broker{"--host", mBroker.host(), "--port", QString::number(mBroker.port())};
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(broker + QStringList{"--listen-port", "0"}));
    SimulatorProcess cards("cards");
    QVERIFY(cards.start(broker + QStringList{"--model", "ELG0909"}));
    // The terminal's part: cards are accepted, then the boom is opened.
    QVERIFY(mBroker.publish("deva/dispenser/accept/enable/request/t-1", "{}"));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    SimulatorProcess driver("passage");
    QVERIFY(driver.start(broker + QStringList{"--gpio", gpio.path(), "--road", "exit", "--expect", "refused",
                                              "--step-ms", "50", "--wait-s", "600", "--json"}));
    const auto stepped = [&](const QString& name) {
        for (const QJsonObject& event : driver.events()) {
            if (event.value("step").toString() == name)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stepped("insert") || !driver.isRunning(), Timeouts::Ready);
    QVERIFY(driver.isRunning());

    openBoom(barrier);
    if (QTest::currentTestFailed())
        return;

    QTRY_VERIFY_WITH_TIMEOUT(!driver.isRunning(), Timeouts::Round * 3);
    const QJsonObject last = driver.events().last();
    QCOMPARE(last.value("step").toString(), QStringLiteral("failed"));
    QCOMPARE(last.value("error").toString(), QStringLiteral("the barrier opened"));
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
}

// Refused at the exit: the card comes back, and the truck leaves the loop with
// the boom down, in words that say so.
void TestSimulators::refusedTruckLeavesWithTheBoomDown() {
    const QStringList broker{"--host", mBroker.host(), "--port", QString::number(mBroker.port())};
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(broker + QStringList{"--listen-port", "0"}));
    SimulatorProcess cards("cards");
    QVERIFY(cards.start(broker + QStringList{"--model", "ELG0909"}));
    QVERIFY(mBroker.publish("deva/dispenser/accept/enable/request/t-1", "{}"));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    ChildProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start("/usr/bin/python3", QStringList{"-B", GATE_SOURCE_DIR "/sim/passage.py"} + broker +
                                         QStringList{"--gpio", gpio.path(), "--road", "exit", "--expect",
                                                     "refused", "--step-ms", "50", "--wait-s", "600"});
    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&]() { return (output += driver.readAll()).contains("passage: the driver inserts the card"); },
        Timeouts::Ready));
    // The terminal's part: the card is handed back, the boom stays down.
    QVERIFY(mBroker.publish("deva/dispenser/eject/request/t-2", "{}"));
    QVERIFY(driver.waitForFinished(Timeouts::Round * 3));
    output += driver.readAll();
    QCOMPARE(driver.exitCode(), 0);
    QVERIFY2(output.contains("passage: the truck left the loop, the boom still down\n"), output.constData());
    QVERIFY2(!output.contains("drove through"), output.constData());
    QVERIFY2(output.contains("passage: done: exit passage, refused as expected"), output.constData());
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
}

// What the terminal posts to the card back office's transaction call.
void postTransaction(const SimulatorProcess& cardbo, const QJsonObject& transaction) {
    QJsonObject listening;
    for (const QJsonObject& event : cardbo.events()) {
        if (event.value("event").toString() == "listening")
            listening = event;
    }
    QTcpSocket socket;
    socket.connectToHost(listening.value("address").toString(), quint16(listening.value("port").toInt()));
    QVERIFY(socket.waitForConnected(Timeouts::Prompt));
    const QByteArray body = QJsonDocument(transaction).toJson(QJsonDocument::Compact);
    socket.write("POST /api/v1/device/transaction HTTP/1.0\r\nX-API-Key: key-1\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QVERIFY(socket.waitForBytesWritten(Timeouts::Prompt));
    // Answered once it was taken, and so published.
    QByteArray answer;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            socket.waitForReadyRead(50);
            answer += socket.readAll();
            return socket.state() != QAbstractSocket::ConnectedState;
        },
        Timeouts::Round));
    QVERIFY2(answer.startsWith("HTTP/1.0 201") || answer.startsWith("HTTP/1.1 201"), answer.constData());
}

QJsonObject errorReport(const QDateTime& made, const QString& error) {
    return {{"type", "ERROR_REPORT"},
            {"timestamp", made.toUTC().toString(Qt::ISODate)},
            {"deviceSerial", "SN-ENTRY"},
            {"cardUid", ""},
            {"transactionUid", QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {"vezarDbRecordId", ""},
            {"errorDetails", error}};
}

void TestSimulators::passageSaysWhyTheTerminalFailedIt_data() {
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QString>("reason");
    QTest::newRow("card search") << QStringList{"now:Card search failed : Timeout"}
                                 << "Card search failed : Timeout";
    // Sent late, after an outage: a report of a passage before this truck came says nothing of it.
    QTest::newRow("an earlier passage's first")
        << QStringList{"earlier:Vehicle left", "now:Barrier inactive"} << "Barrier inactive";
    // Any other record is no failure.
    QTest::newRow("issuance first") << QStringList{"issuance:", "now:Card not collected"}
                                    << "Card not collected";
}

// A passage the terminal fails: the driver stops waiting at once and says the
// terminal's reason, that of the ERROR_REPORT it sends the card back office,
// rather than waiting its whole time for a card that will not come.
void TestSimulators::passageSaysWhyTheTerminalFailedIt() {
    QFETCH(QStringList, reports);
    QFETCH(QString, reason);
    const QStringList broker{"--host", mBroker.host(), "--port", QString::number(mBroker.port())};
    SimulatorProcess barrier("barrier");
    QVERIFY(barrier.start(broker + QStringList{"--listen-port", "0"}));
    SimulatorProcess cards("cards");
    QVERIFY(cards.start(broker + QStringList{"--model", "ELR19093"}));
    SimulatorProcess cardbo("cardbo");
    QVERIFY(
        cardbo.start(broker + QStringList{"--listen", "127.0.0.1:0", "--registered", "--api-key", "key-1"}));
    QTemporaryDir gpio;
    QVERIFY(gpio.isValid());
    SimulatorProcess driver("passage");
    // Far longer than the test waits: only the terminal's report can end it in time.
    QVERIFY(driver.start(broker + QStringList{"--gpio", gpio.path(), "--road", "entry", "--step-ms", "50",
                                              "--wait-s", "600", "--json"}));
    const auto stepped = [&](const QString& name) {
        for (const QJsonObject& event : driver.events()) {
            if (event.value("step").toString() == name)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stepped("button") || !driver.isRunning(), Timeouts::Ready);
    QVERIFY(driver.isRunning());

    for (const QString& report : reports) {
        const QString when = report.section(':', 0, 0);
        const QString error = report.section(':', 1);
        QJsonObject transaction =
            errorReport(when == "earlier" ? QDateTime::currentDateTimeUtc().addSecs(-600)
                                          : QDateTime::currentDateTimeUtc(),
                        error);
        if (when == "issuance")
            transaction.insert("type", "ISSUANCE");
        postTransaction(cardbo, transaction);
        if (QTest::currentTestFailed())
            return;
    }

    QTRY_VERIFY_WITH_TIMEOUT(!driver.isRunning(), Timeouts::Round * 3);
    const QJsonObject last = driver.events().last();
    QCOMPARE(last.value("step").toString(), QStringLiteral("failed"));
    QCOMPARE(last.value("error").toString(),
             "the terminal failed the passage (" + reason + ") while waiting for a card in the mouth");
    QVERIFY(stepped("left"));
    QCOMPARE(pinLevel(gpio, 1), QByteArray("0"));
}

// The README's certificate script, on a folder that is not there yet.
void TestSimulators::readmeCertificatesInANewFolder() {
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/sim/README.md"));
    const QString command = QStringLiteral("tests/transport/make_test_certs.sh DIR");
    QVERIFY(readme.contains("`" + command + "`"));
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.filePath("new/certs");
    QProcess shell;
    shell.setWorkingDirectory(GATE_SOURCE_DIR);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start("bash", {"-c", QString(command).replace("DIR", folder)});
    QVERIFY(shell.waitForFinished(Timeouts::Round * 3));
    QVERIFY2(shell.exitCode() == 0, shell.readAll().constData());
    for (const char* name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"})
        QVERIFY2(QFile::exists(folder + "/" + name), name);
}

// The README's "watch a card go round", pasted whole into a shell against
// cards.py: the watcher sees every request, the card is made, handed out and
// taken, and the block ends.
void TestSimulators::readmeCardGoesRoundAsPasted() {
    const QString block = readmeBlockAfter(QStringLiteral("watch a card go round"));
    QVERIFY2(block.contains("card/create"), qPrintable(block));
    SimulatorProcess cards("cards");
    QVERIFY(cards.start({"--host", mBroker.host(), "--port", QString::number(mBroker.port()), "--model",
                         "ELR19093", "--dispenser", "deva/dispenser", "--rfid", "deva/rfid"}));
    QProcess shell;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PORT", QString::number(mBroker.port()));
    shell.setProcessEnvironment(environment);
    shell.setWorkingDirectory(GATE_SOURCE_DIR);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start("bash", {"-c", block});
    QVERIFY(shell.waitForFinished(Timeouts::Round * 3));
    const QByteArray output = shell.readAll();
    QVERIFY2(shell.exitCode() == 0, output.constData());
    QVERIFY2(!output.contains("No card found"), output.constData());
    // The watcher listened before the first request went out.
    QVERIFY2(output.contains("deva/dispenser/issue/request/1 {}"), output.constData());
    QJsonObject dump;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("sim/cards/dump "))
            dump = QJsonDocument::fromJson(line.mid(15)).object();
    }
    const QJsonArray taken = dump.value("driver").toArray();
    QVERIFY2(!taken.isEmpty(), output.constData());
    QCOMPARE(taken.last().toObject().value("template").toString(), QStringLiteral("ORVAv1"));
}

void TestSimulators::readmeUndoesItsExamples_data() {
    QTest::addColumn<QString>("simulator");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("examples");
    QTest::addColumn<QString>("undo");
    // Prints the simulator's state, as the terminal or a newcomer would read it.
    QTest::addColumn<QString>("look");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("services")
        << "services" << QStringList() << "`sim/services/control` with JSON, for example:"
        << "These put them back as the demo starts them"
        << "mosquitto_sub -p $PORT -t deva/network/status -t deva/inspector/status -C 2 -W 20 -v"
        << QStringList{R"("connectivityStr": "Full")", R"(deva/inspector/status {"service": true})"};
    // A report asked for until one comes: the watcher may subscribe after the first.
    QTest::newRow("cameras")
        << "cameras"
        << QStringList{"--camera", "alpr1=plate@127.0.0.2:0", "--camera", "ccr1=container@127.0.0.3:0"}
        << "a command applies to all:"
        << "These put every camera back"
        << "mosquitto_sub -p $PORT -t sim/cameras/report -C 1 -W 20 > report.json &\n"
           "until [ -s report.json ]; do\n"
           "  mosquitto_pub -p $PORT -t sim/cameras/control -m '{\"cmd\":\"report\"}'; sleep 0.2\n"
           "done\n"
           "wait; /usr/bin/python3 -c 'import json; r = json.load(open(\"report.json\")); "
           "[print(n, c[\"mode\"], json.dumps(c[\"values\"])) for n, c in sorted(r.items())]'"
        << QStringList{"alpr1 normal {}", "ccr1 normal {}"};
}

// Each block of examples of sim/README.md, pasted whole, then the block that
// undoes it: the simulator is back as it started, as the README says.
void TestSimulators::readmeUndoesItsExamples() {
    QFETCH(QString, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(QString, examples);
    QFETCH(QString, undo);
    QFETCH(QString, look);
    QFETCH(QStringList, expected);
    const QString changes = readmeBlockAfter(examples);
    const QString back = readmeBlockAfter(undo);
    QVERIFY2(changes.contains("sim/" + simulator + "/control"), qPrintable(changes));
    QVERIFY2(back.contains("sim/" + simulator + "/control") && back != changes, qPrintable(back));
    SimulatorProcess peer(simulator);
    QVERIFY(peer.start(QStringList{"--host", mBroker.host(), "--port", QString::number(mBroker.port())} +
                       arguments));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto paste = [&](const QString& block) {
        QProcess shell;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PORT", QString::number(mBroker.port()));
        shell.setProcessEnvironment(environment);
        shell.setWorkingDirectory(dir.path());
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start("bash", {"-c", block});
        if (!shell.waitForFinished(Timeouts::Round * 3))
            return QByteArray("(still running)");
        return shell.readAll() + (shell.exitCode() == 0 ? "" : "(failed)");
    };
    QByteArray output = paste(changes);
    QVERIFY2(!output.contains("(failed)") && !output.contains("(still running)"), output.constData());
    output = paste(back);
    QVERIFY2(!output.contains("(failed)") && !output.contains("(still running)"), output.constData());
    const QByteArray state = paste(look);
    for (const QString& line : expected)
        QVERIFY2(state.contains(line.toUtf8()), state.constData());
    // No command of either block was refused (the simulators that acknowledge them).
    for (const QJsonObject& event : peer.events())
        QVERIFY2(!event.contains("error"), QJsonDocument(event).toJson().constData());
}

QTEST_GUILESS_MAIN(TestSimulators)
#include "tst_simulators.moc"
