#pragma once

// Peers of a whole terminal that live in the test's own process and answer at
// once, so that thousands of passages run in minutes: the card dispenser and
// reader services on a broker of their own (a second MQTT client answering the
// terminal's requests over a small card model), the barrier controller as a
// Modbus TCP server that records every command written to it, a plate camera
// that answers its trigger and posts its reading to the terminal's listener,
// and the service bus over HTTP. Each peer asks a hook how to answer, so a test
// can make it fail, refuse, answer late or not at all. The card back office
// takes the transactions. PassageRig builds a real
// terminal around them. Shared by the randomised passage test and the passage
// benchmark.

#include "TerminalFixture.h"
#include "common/FreePort.h"
#include "common/MosquittoBroker.h"
#include "terminal/Engine.h"
#include "terminal/LeftCardClearer.h"
#include "transport/HttpServer.h"
#include "transport/MqttClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QModbusTcpServer>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <functional>
#include <memory>

namespace PassagePeers {

// Runs the event loop until done() holds or msec pass; checks every millisecond.
inline bool waitFor(const std::function<bool()>& done, int msec) {
    if (done())
        return true;
    QDeadlineTimer deadline(msec);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

// --- HTTP ------------------------------------------------------------------------

// One request per connection, answered as the handler says: a status and a JSON
// body, after a delay, or never (the connection is left open until the client
// gives up).
class HttpResponder : public QObject {
public:
    struct Reply {
        int status = 200;
        QJsonObject body;
        int delayMsec = 0;
        bool answer = true;
    };
    using Handler = std::function<Reply(const HttpServer::Request&)>;

    explicit HttpResponder(Handler handler)
        : mHandler(std::move(handler)) {
        QObject::connect(&mServer, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* socket = mServer.nextPendingConnection())
                serve(socket);
        });
    }

    bool listen() { return mServer.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return mServer.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

private:
    void serve(QTcpSocket* socket) {
        auto parser = std::make_shared<HttpServer::Parser>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, parser]() {
            if (parser->feed(socket->readAll()) != HttpServer::Parser::Complete)
                return;
            const Reply reply = mHandler(parser->request());
            if (!reply.answer)
                return;
            const QPointer<QTcpSocket> guarded(socket);
            QTimer::singleShot(reply.delayMsec, this, [guarded, reply]() {
                if (guarded)
                    respond(guarded, reply);
            });
        });
    }

    static void respond(QTcpSocket* socket, const Reply& reply) {
        const QByteArray body = QJsonDocument(reply.body).toJson(QJsonDocument::Compact);
        socket->write("HTTP/1.1 " + QByteArray::number(reply.status) +
                      (reply.status < 300 ? " OK" : " Failed") +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer mServer;
    Handler mHandler;
};

// --- Cards -----------------------------------------------------------------------

// The dispenser and the reader as their services present them: a card model
// with a cartridge that never runs out, the read position, the mouth and the
// bin. Answers go out on the requests' own topics; sensor changes follow the
// answer, as the devices report them after the move.
class CardPeer : public QObject {
public:
    // Asked before every request is carried out: an error text fails it.
    using FailHook = std::function<QString(const QString& command)>;

    CardPeer(quint16 brokerPort, const QString& model)
        : mModel(model) {
        mClient.setPort(brokerPort);
        mClient.setClientId(QStringLiteral("card-peer"));
        QObject::connect(&mClient, &manager::MqttClient::message, this,
                         [this](const manager::MqttMessage& message) { onMessage(message); });
    }

    bool start() {
        mClient.subscribe(Dispenser + QStringLiteral("/#"), 1);
        mClient.subscribe(Rfid + QStringLiteral("/#"), 1);
        mClient.subscribe(Probe, 1);
        mClient.connect();
        if (!waitFor([this]() { return mClient.isConnected(); }, Timeouts::Prompt))
            return false;
        // Our own probe coming back proves the subscriptions are in place.
        if (!waitFor(
                [this]() {
                    mClient.publish("{}", Probe, 1);
                    return waitFor([this]() { return mProbed; }, 50);
                },
                Timeouts::Prompt))
            return false;
        publish(Dispenser + "/info",
                {{"device", QJsonObject{{"manufacturer", "Peer"}, {"model", mModel}, {"firmware", "1"}}},
                 {"service", QJsonObject{{"version", "1"}}}},
                true);
        publish(Rfid + "/info", {{"device", QJsonObject{{"uid", "RFID1"}, {"model", "RW"}}}}, true);
        publishDispenserStatus();
        publishReaderStatus();
        return true;
    }

    void setFailHook(FailHook hook) { mFail = std::move(hook); }

    bool accepting() const { return mAccepting; }
    bool mouthHasCard() const { return !mMouth.isEmpty(); }
    bool pathFree() const { return mMouth.isEmpty() && mReader.isEmpty(); }
    int requests() const { return mRequests; }

    // The uid of the card in the mouth; empty when the mouth is empty.
    QString mouthUid() const { return mMouth.value("uid").toString(); }
    // The uid of the card at the read position; empty when there is none.
    QString readerUid() const { return mReader.value("uid").toString(); }

    // The driver takes the card from the mouth: its uid, or empty when there was none.
    QString take() {
        if (mMouth.isEmpty())
            return QString();
        const QString uid = mouthUid();
        mDriver = mMouth;
        mMouth = {};
        publishDispenserStatus();
        publish(Dispenser + "/card/removed", {});
        return uid;
    }

    // A driver inserts a card: the one handed out last, a fresh one, or one no
    // reader can make sense of. The dispenser draws it to the read position.
    // A fresh card may carry a uid of its own (one the reader cannot read).
    bool insert(bool readable, const QString& uid = QString()) {
        if (!mAccepting || !pathFree())
            return false;
        QJsonObject card = readable && !mDriver.isEmpty() ? mDriver : newCard();
        if (!uid.isEmpty())
            card["uid"] = uid;
        if (readable && card.value("template").toString().isEmpty()) {
            card["template"] = Template;
            card["data"] = blankContent();
        }
        mDriver = {};
        toReader(card);
        publishDispenserStatus();
        publish(Dispenser + "/card/inserted", {});
        return true;
    }

    // An operator clears a card left in the path, as after a failed eject.
    void clear() {
        if (pathFree())
            return;
        if (!mReader.isEmpty())
            fromReader();
        mMouth = {};
        publishDispenserStatus();
    }

    // An operator opens and closes the cartridge door: the card issuer's
    // failure count starts anew.
    void serviceDoor() {
        mDoorOpen = true;
        publishDispenserStatus();
        mDoorOpen = false;
        publishDispenserStatus();
    }

private:
    static constexpr const char* Template = "ORVAv1";
    enum ReaderState { Idle = 1, Searching = 2, CardFound = 3 };

    struct Failure {
        int code;
        QString text;
    };

    QJsonObject newCard() {
        return {{"uid", QStringLiteral("04%1").arg(++mCardSerial, 12, 16, QLatin1Char('0')).toUpper()},
                {"type", 256},
                {"template", ""},
                {"data", QJsonObject{}}};
    }

    static QJsonObject blankContent() {
        return {{"info", QJsonObject{{"version", 0}, {"customsId", 0}, {"status", "available"}}},
                {"usageCounter", 0},
                {"usageLog", QJsonArray{}}};
    }

    void publish(const QString& topic, const QJsonObject& payload, bool retain = false) {
        mClient.publish(QJsonDocument(payload).toJson(QJsonDocument::Compact), topic, 1, retain);
    }

    void publishDispenserStatus() {
        publish(Dispenser + "/status",
                {{"service", true},
                 {"device", QJsonObject{{"active", true},
                                        {"isJammed", false},
                                        {"isCartridgeDoorOpen", mDoorOpen},
                                        {"cardInMouth", !mMouth.isEmpty()},
                                        {"cardInRfid", !mReader.isEmpty()},
                                        {"cartridge", "ok"},
                                        {"cartridgePercent", 80}}}},
                true);
    }

    void publishReaderStatus() {
        publish(Rfid + "/status", {{"service", true}, {"device", QJsonObject{{"state", mState}}}}, true);
    }

    void setReaderState(ReaderState state) {
        if (state == mState)
            return;
        mState = state;
        publishReaderStatus();
    }

    void toReader(const QJsonObject& card) {
        mReader = card;
        if (mEnabled)
            mSearchPending = true;
    }

    QJsonObject fromReader() {
        const QJsonObject card = mReader;
        mReader = {};
        if (mState == CardFound) {
            publish(Rfid + "/card/removed", {{"uid", card.value("uid")}, {"type", card.value("type")}});
            setReaderState(Searching);
        }
        return card;
    }

    // A switched-on field finds the card at the read position, after the answer.
    void search() {
        if (!mSearchPending)
            return;
        mSearchPending = false;
        if (!mEnabled || mReader.isEmpty())
            return;
        publish(Rfid + "/card/found", {{"uid", mReader.value("uid")}, {"type", mReader.value("type")}});
        setReaderState(CardFound);
    }

    void onMessage(const manager::MqttMessage& message) {
        if (message.topic == Probe) {
            mProbed = true;
            return;
        }
        const int at = message.topic.indexOf(QLatin1String("/request/"));
        if (at < 0)
            return;
        ++mRequests;
        const QString head = message.topic.left(at);
        const QString id = message.topic.mid(at + 9);
        const bool dispenser = head.startsWith(Dispenser + '/');
        const QString command = head.mid((dispenser ? Dispenser : Rfid).size() + 1);
        const QJsonObject params = QJsonDocument::fromJson(message.payload).object();

        QJsonObject answer{{"completed", true}};
        QJsonObject data;
        Failure failure{0, mFail ? mFail(command) : QString()};
        if (failure.text.isEmpty())
            failure = dispenser ? dispenserCommand(command) : readerCommand(command, params, data);
        if (!failure.text.isEmpty()) {
            answer = {{"completed", false},
                      {"error", dispenser ? QJsonObject{{"code", failure.code}, {"description", failure.text}}
                                          : QJsonObject{{"what", failure.text}}}};
        } else if (!data.isEmpty()) {
            answer["data"] = data;
        }
        // The reader reports the field on before it answers: a search follows the answer.
        publish(head + "/response/" + id, answer);
        if (dispenser && failure.text.isEmpty())
            publishDispenserStatus();
        if (dispenser && failure.text.isEmpty() && !mEvent.isEmpty())
            publish(Dispenser + mEvent, {});
        mEvent.clear();
        if (!dispenser && command == QLatin1String("disable") && !mEnabled)
            setReaderState(Idle);
        search();
    }

    Failure dispenserCommand(const QString& command) {
        if (command == QLatin1String("issue")) {
            if (!mReader.isEmpty())
                return {14, QStringLiteral("Card already in read position")};
            toReader(newCard());
        } else if (command == QLatin1String("accept")) {
            if (mMouth.isEmpty())
                return {7, QStringLiteral("No card in mouth")};
            if (!mReader.isEmpty())
                return {6, QStringLiteral("Read position occupied")};
            toReader(std::exchange(mMouth, {}));
        } else if (command == QLatin1String("eject")) {
            if (mReader.isEmpty())
                return {4, QStringLiteral("No card in read position")};
            if (!mMouth.isEmpty())
                return {6, QStringLiteral("Mouth occupied")};
            mMouth = fromReader();
        } else if (command == QLatin1String("dispose")) {
            if (mReader.isEmpty())
                return {4, QStringLiteral("No card in read position")};
            fromReader();
            mEvent = QStringLiteral("/card/disposed");
        } else if (command == QLatin1String("collect")) {
            if (mMouth.isEmpty())
                return {7, QStringLiteral("No card in mouth")};
            mMouth = {};
            mEvent = QStringLiteral("/card/disposed");
        } else if (command == QLatin1String("accept/enable")) {
            mAccepting = true;
        } else if (command == QLatin1String("accept/disable")) {
            mAccepting = false;
        } else {
            return {2, QStringLiteral("Unknown command")};
        }
        return {};
    }

    Failure readerCommand(const QString& command, const QJsonObject& params, QJsonObject& data) {
        if (command == QLatin1String("enable")) {
            mEnabled = true;
            if (mState != CardFound)
                setReaderState(Searching);
            mSearchPending = true;
            return {};
        }
        if (command == QLatin1String("disable")) {
            mEnabled = false;
            return {};
        }
        if (!mEnabled)
            return {0, QStringLiteral("RF is disabled")};
        if (mState != CardFound || mReader.isEmpty())
            return {0, QStringLiteral("No card found")};
        if (command == QLatin1String("card/create")) {
            if (params.value("template").toString() != QLatin1String(Template))
                return {0, QStringLiteral("Unknown template")};
            mReader["template"] = Template;
            mReader["data"] = blankContent();
        } else if (command == QLatin1String("card/write")) {
            // A card written at its creation carries no uid yet: the held one is meant.
            const QString uid = params.value("uid").toString();
            if (!uid.isEmpty() && uid != mReader.value("uid").toString())
                return {0, QStringLiteral("Card not found")};
            if (mReader.value("template").toString().isEmpty())
                return {0, QStringLiteral("Template mismatch")};
            const QJsonObject written = params.value("data").toObject();
            QJsonObject content = mReader.value("data").toObject();
            content["info"] = written.value("info");
            content["usageCounter"] = written.value("usageCounter");
            QJsonArray log = content.value("usageLog").toArray();
            for (const QJsonValue& entry : written.value("usageLog").toArray())
                log.append(entry);
            content["usageLog"] = log;
            mReader["data"] = content;
        } else if (command != QLatin1String("card/read")) {
            return {0, QStringLiteral("Unknown command")};
        }
        data = mReader;
        return {};
    }

    const QString Dispenser = QStringLiteral("deva/dispenser");
    const QString Rfid = QStringLiteral("deva/rfid");
    const QString Probe = QStringLiteral("peer/probe");

    manager::MqttClient mClient;
    QString mModel;
    FailHook mFail;
    bool mProbed = false;
    int mRequests = 0;
    int mCardSerial = 0;
    QJsonObject mReader;
    QJsonObject mMouth;
    QJsonObject mDriver;
    QString mEvent;
    bool mAccepting = false;
    bool mDoorOpen = false;
    bool mEnabled = false;
    bool mSearchPending = false;
    ReaderState mState = Idle;
};

// --- Barrier ---------------------------------------------------------------------

// The barrier controller: holding register 0 takes commands, registers 1 and 2
// hold the status word. Every command written is reported before it is taken;
// the refuse hook may turn it down with an exception reply (after carrying it
// out, if the hook sets the status word first), and the silence hook may leave
// it unanswered: the connection drops before the reply goes out.
class BarrierPeer : public QModbusTcpServer {
public:
    static constexpr quint16 Open = 1;
    static constexpr quint16 Close = 2;
    static constexpr unsigned ReadyBit = 1u << 0;
    static constexpr unsigned ClosedBit = 1u << 20;
    static constexpr unsigned ClosingBit = 1u << 21;
    static constexpr unsigned OpeningBit = 1u << 22;
    static constexpr unsigned OpenBit = 1u << 23;

    std::function<void(quint16 command)> onCommand;
    std::function<bool(quint16 command)> refuse;
    std::function<bool(quint16 command)> silence;

    bool start() {
        QModbusDataUnitMap map;
        map.insert(QModbusDataUnit::HoldingRegisters, {QModbusDataUnit::HoldingRegisters, 0, 8});
        setMap(map);
        setServerAddress(1);
        setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        setStatusWord(ReadyBit | ClosedBit);
        // The server tells no port it was given 0 for: a port found free is taken,
        // and another one when a process took it meanwhile.
        mPort = FreePort::take(0, [this](quint16 port) {
            setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
            return connectDevice();
        });
        return mPort != 0;
    }

    quint16 port() const { return mPort; }

    // The controller goes off the network: its connections break and it takes
    // no new one until it comes back, on the same port.
    void goAway() {
        for (QTcpSocket* socket : findChildren<QTcpSocket*>())
            socket->abort();
        disconnectDevice();
    }
    bool comeBack() { return connectDevice(); }
    bool isAway() const { return state() != QModbusDevice::ConnectedState; }

    unsigned statusWord() {
        quint16 high = 0;
        quint16 low = 0;
        data(QModbusDataUnit::HoldingRegisters, 1, &high);
        data(QModbusDataUnit::HoldingRegisters, 2, &low);
        return (unsigned(high) << 16) | low;
    }

    void setStatusWord(unsigned word) {
        setData(QModbusDataUnit::HoldingRegisters, 1, quint16(word >> 16));
        setData(QModbusDataUnit::HoldingRegisters, 2, quint16(word & 0xffff));
    }

protected:
    bool writeData(const QModbusDataUnit& unit) override {
        if (unit.registerType() == QModbusDataUnit::HoldingRegisters && unit.startAddress() == 0 &&
            unit.valueCount() >= 1) {
            const quint16 command = unit.value(0);
            if (onCommand)
                onCommand(command);
            if (refuse && refuse(command))
                return false;
            if (silence && silence(command)) {
                for (QTcpSocket* socket : findChildren<QTcpSocket*>())
                    socket->abort();
            }
        }
        return QModbusTcpServer::writeData(unit);
    }

private:
    quint16 mPort = 0;
};

// --- Camera ----------------------------------------------------------------------

// A plate camera: answers its status and trigger requests and, when the plan
// says so, posts a reading to the terminal's listener some time after the
// trigger. A camera that posts before the terminal has read the trigger's
// answer is not heard; postReading() lets the caller post once the terminal
// waits for it.
class CameraPeer : public QObject {
public:
    struct Trigger {
        // HTTP status of the trigger answer.
        int status = 200;
        // -1: no reading is posted.
        int postAfterMsec = -1;
    };
    std::function<Trigger()> plan;

    CameraPeer()
        : mHttp([this](const HttpServer::Request& request) { return handle(request); }) {}

    bool listen() { return mHttp.listen(); }
    QString url() const { return mHttp.url(); }
    void setListenerPort(quint16 port) { mListenerPort = port; }
    int triggers() const { return mTriggers; }

    void postReading() {
        const QByteArray body = QJsonDocument(QJsonObject{{"plate", QStringLiteral("AB%1CD").arg(mTriggers)},
                                                          {"confidence", 91.5},
                                                          {"countrycode", "LT"},
                                                          {"class", "truck"}})
                                    .toJson(QJsonDocument::Compact);
        auto* socket = new QTcpSocket(this);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket, body]() {
            socket->write("POST /plate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
        socket->connectToHost(QHostAddress::LocalHost, mListenerPort);
    }

private:
    HttpResponder::Reply handle(const HttpServer::Request& request) {
        if (!request.path.contains(QLatin1String("trigger.cgi")))
            return {};
        ++mTriggers;
        const Trigger trigger = plan ? plan() : Trigger{};
        if (trigger.status < 300 && trigger.postAfterMsec >= 0)
            QTimer::singleShot(trigger.postAfterMsec, this, [this]() { postReading(); });
        return {trigger.status, {}, 0, true};
    }

    HttpResponder mHttp;
    quint16 mListenerPort = 0;
    int mTriggers = 0;
};

// --- Service bus -----------------------------------------------------------------

// The bus: its version, the camera records, and the permission asked at exit,
// answered as the plan says.
class EsbPeer : public QObject {
public:
    std::function<HttpResponder::Reply(const QJsonObject& request)> permission;

    EsbPeer()
        : mHttp([this](const HttpServer::Request& request) { return handle(request); }) {}

    bool listen() { return mHttp.listen(); }
    QString url() const { return mHttp.url(); }

private:
    HttpResponder::Reply handle(const HttpServer::Request& request) {
        if (request.path.startsWith(QLatin1String("/app/version")))
            return {200, {{"Deployed Version", "1.0"}}, 0, true};
        if (request.path.endsWith(QLatin1String("/cardReader/request"))) {
            if (permission)
                return permission(QJsonDocument::fromJson(request.body).object());
            return {200, {{"code", "OPEN"}, {"descr", "Granted"}, {"cardReturn", false}}, 0, true};
        }
        return {200, {{"eventId", "event-1"}}, 0, true};
    }

    HttpResponder mHttp;
};

// --- Card back office -----------------------------------------------------------

// Takes every transaction and nothing else: the queue stays short, and the
// link's other calls fail as they do with an unreachable office, which leaves
// the terminal ready. Keeps the types received under each transaction's uid.
class BackOfficePeer : public QObject {
public:
    BackOfficePeer()
        : mHttp([this](const HttpServer::Request& request) {
            if (!request.path.endsWith(QLatin1String("/device/transaction")))
                return HttpResponder::Reply{404, {}, 0, true};
            ++mTransactions;
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            mReceived[body.value("transactionUid").toString()] << body.value("type").toString();
            mDetails[body.value("transactionUid").toString()] << body.value("errorDetails").toString();
            mCardDetails[body.value("cardUid").toString()] << body.value("errorDetails").toString();
            return HttpResponder::Reply{200, {}, 0, true};
        }) {}

    bool listen() { return mHttp.listen(); }
    QString url() const { return mHttp.url(); }
    int transactions() const { return mTransactions; }
    // The types received for one transaction uid, in the order they came.
    QStringList received(const QString& uuid) const { return mReceived.value(uuid); }
    // Their error details, in the same order.
    QStringList details(const QString& uuid) const { return mDetails.value(uuid); }
    // The error details of every transaction received for one card, in the order they came.
    QStringList detailsOfCard(const QString& uid) const { return mCardDetails.value(uid); }

private:
    HttpResponder mHttp;
    int mTransactions = 0;
    QHash<QString, QStringList> mCardDetails;
    QHash<QString, QStringList> mReceived;
    QHash<QString, QStringList> mDetails;
};

// --- Neighbouring terminal -------------------------------------------------------

// The next terminal along the lane as the zone follows it: its retained status
// on the rig's broker under a base topic of its own, free or occupied.
class NeighbourPeer : public QObject {
public:
    explicit NeighbourPeer(quint16 brokerPort) {
        mClient.setPort(brokerPort);
        mClient.setClientId(QStringLiteral("neighbour-peer"));
    }

    bool start() {
        mClient.connect();
        return waitFor([this]() { return mClient.isConnected(); }, Timeouts::Prompt) && report(false);
    }

    // The zone setting that follows this neighbour.
    QString url(quint16 brokerPort) const {
        return QStringLiteral("mqtt://127.0.0.1:%1/neighbour").arg(brokerPort);
    }

    bool report(bool occupied) {
        mOccupied = occupied;
        const QJsonObject status{
            {"service", true}, {"state", "Ready"}, {"error", ""}, {"occupied", occupied}};
        return mClient.publish(QJsonDocument(status).toJson(QJsonDocument::Compact),
                               QStringLiteral("neighbour/status"), 1, true);
    }
    bool occupied() const { return mOccupied; }

private:
    manager::MqttClient mClient;
    bool mOccupied = false;
};

// --- The terminal among its peers ------------------------------------------------

// A real terminal, started, with its engine made from the dispenser model the
// card peer announces, every peer answering at once, and the engine's waits
// shortened to the given ones. The terminal can be dropped at any moment and
// built again on the same files, as the program restarts after a crash; the
// peers live on.
class PassageRig {
public:
    // Runs on a newly built terminal before it starts.
    using Built = std::function<void(Terminal&)>;

    explicit PassageRig(const QString& model)
        : mModel(model) {}

    bool start(const Engine::Delays& delays, const Built& built = {}) {
        if (!launch(delays, built) || !waitForEngine(delays))
            return false;
        Terminal& terminal = mFixture.terminal();
        // Every truck moves through the board's input, read by the stand-in GPIO
        // library: a test run by hand without the loader pointed at it would
        // see the loop unknown for good and take that for the terminal's fault.
        if (!waitFor([&terminal]() { return terminal.loop()->isKnown(); }, Timeouts::Settle)) {
            // Straight to stderr: a test may hold the log back until a rule breaks.
            std::fputs("The loop is never read: is the stand-in GPIO library on LD_LIBRARY_PATH "
                       "(the build's platform folder)?\n",
                       stderr);
            return false;
        }
        return true;
    }

    // Every peer up and the terminal started, but not waited for: it may stay
    // out of order. An engine it makes later gets the delays.
    bool launch(const Engine::Delays& delays, const Built& built = {}) {
        if (!mFixture.isValid() || !mBroker.start() || !mBarrier.start() || !mCamera.listen() ||
            !mEsb.listen() || !mBackOffice.listen())
            return false;
        mCards = std::make_unique<CardPeer>(mBroker.port(), mModel);
        mNeighbour = std::make_unique<NeighbourPeer>(mBroker.port());
        if (!mCards->start() || !mNeighbour->start())
            return false;

        const quint16 listener = FreePort::find();
        mCamera.setListenerPort(listener);
        Config& config = mFixture.config();
        config.set(QStringLiteral("barrier/url"), QStringLiteral("127.0.0.1:%1").arg(mBarrier.port()));
        config.set(QStringLiteral("cameras/serverPort"), listener);
        config.set(QStringLiteral("cameras/") + cameraName(), mCamera.url());
        config.set(QStringLiteral("cameras/numberOfRetries"), 0);
        config.set(QStringLiteral("cameras/responseTimeoutMsec"), CameraWaitMsec);
        config.set(QStringLiteral("esb/url"), mEsb.url());
        config.set(QStringLiteral("card-bo/url"), mBackOffice.url());
        config.set(QStringLiteral("esb/responseTimeoutMsec"), EsbWaitMsec);
        config.set(QStringLiteral("terminal/collectTimeoutSec"), 1);
        if (!mFixture.writeId(QStringLiteral("serialnumber"), "SN-RIG-1") ||
            !mFixture.writeId(QStringLiteral("customsId"), "101") ||
            !mFixture.writeId(QStringLiteral("locationId"), "7"))
            return false;

        Terminal& terminal = mFixture.build();
        keepListenerBound(terminal);
        // Registered: the back office's state passes readiness without a server.
        terminal.database()->setParam(QStringLiteral("apiKey"), QStringLiteral("rig"));
        mFixture.client().setPort(mBroker.port());
        mFixture.client().connect();
        begin(delays, built);
        return true;
    }

    // The program ends at once, in the middle of whatever it does: no step of it
    // runs any more, and its broker connection is gone. The database file, the
    // board's pins and every peer stay as they are.
    void crash() {
        mFixture.client().disconnect();
        mFixture.destroy();
    }
    bool isUp() const { return mFixture.hasTerminal(); }

    // The program starts again on the same files, with a new broker connection
    // that brings the services' retained state anew.
    bool restart(const Engine::Delays& delays, const Built& built = {}) {
        relaunch(delays, built);
        return waitForEngine(delays);
    }
    // ... not waited for: it may stay out of order.
    void relaunch(const Engine::Delays& delays, const Built& built = {}) {
        keepListenerBound(mFixture.build());
        mFixture.client().connect();
        begin(delays, built);
    }

    // The camera listener binds the port the configuration names, found free
    // beforehand: should another process have taken it since, the listener moves
    // to another, and the camera posts there.
    void keepListenerBound(Terminal& terminal) {
        Config& config = mFixture.config();
        FreePort::take(quint16(config.get(QStringLiteral("cameras/serverPort")).toInt()), [&](quint16 port) {
            config.set(QStringLiteral("cameras/serverPort"), int(port));
            return terminal.cameras()->listeningPort() == port;
        });
        mCamera.setListenerPort(quint16(terminal.cameras()->listeningPort()));
    }

    QString dirPath() const { return mFixture.dirPath(); }
    GpioFiles& gpio() { return mFixture.gpio(); }
    quint16 brokerPort() const { return mBroker.port(); }

    QString cameraName() const {
        return mModel == QLatin1String("ELR19093") ? QStringLiteral("alpr1") : QStringLiteral("alpr2");
    }

    Terminal& terminal() { return mFixture.terminal(); }
    Config& config() { return mFixture.config(); }
    Session* session() { return mFixture.terminal().session(); }
    CardPeer& cards() { return *mCards; }
    BarrierPeer& barrier() { return mBarrier; }
    CameraPeer& camera() { return mCamera; }
    EsbPeer& esb() { return mEsb; }
    BackOfficePeer& backOffice() { return mBackOffice; }
    NeighbourPeer& neighbour() { return *mNeighbour; }

    static constexpr int CameraWaitMsec = 25;
    // The board's pins polled ten times as often as on a terminal: every truck
    // moves through the loop's input, and thousands of them wait for the poll.
    static constexpr int BoardPollMsec = 10;
    static constexpr int EsbWaitMsec = 35;
    // The controller's status read fifty times as often as on a terminal: a
    // lane is ready again only once the boom is read down.
    static constexpr int BarrierPollMsec = 20;
    // A dropped barrier connection is tried again after this.
    static constexpr int ReconnectMsec = 50;

private:
    // Started, the engine's waits shortened from the moment it is made.
    void begin(const Engine::Delays& delays, const Built& built) {
        Terminal& terminal = mFixture.terminal();
        terminal.board()->setPollIntervalMsec(BoardPollMsec);
        if (built)
            built(terminal);
        terminal.boomCloser()->setRetryMsec(delays.retryMsec);
        terminal.barrier()->setReconnectDelay(ReconnectMsec);
        terminal.barrier()->setPollInterval(BarrierPollMsec);
        // Queued: the terminal holds the engine only once making it has returned.
        QObject::connect(
            &terminal, &Terminal::sessionChanged, &terminal,
            [&terminal, delays]() {
                if (terminal.engine())
                    terminal.engine()->setDelays(delays);
            },
            Qt::QueuedConnection);
        terminal.start();
    }

    // The engine made and the session out of Stopped. A card left in the
    // machine is cleared first, before the engine is even made, and a failed
    // clearing is tried again seconds later: a loaded machine and injected card
    // faults may take a few tries.
    bool waitForEngine(const Engine::Delays& delays) {
        Terminal& terminal = mFixture.terminal();
        QDeadlineTimer deadline(Timeouts::Settle + 4 * LeftCardClearer::RetryMsec);
        if (!waitFor([&terminal]() { return terminal.engine() != nullptr; }, int(deadline.remainingTime())))
            return false;
        terminal.engine()->setDelays(delays);
        // A boom found standing open holds the engine until it is closed.
        return waitFor(
            [&terminal]() {
                return terminal.session()->state() != Session::Stopped ||
                       terminal.reason() == Terminal::BarrierOpen;
            },
            int(std::max<qint64>(deadline.remainingTime(), Timeouts::Prompt)));
    }

    QString mModel;
    TerminalFixture mFixture;
    MosquittoBroker mBroker;
    std::unique_ptr<CardPeer> mCards;
    BarrierPeer mBarrier;
    CameraPeer mCamera;
    EsbPeer mEsb;
    BackOfficePeer mBackOffice;
    std::unique_ptr<NeighbourPeer> mNeighbour;
};

} // namespace PassagePeers
