#include "ui/MqttInterface.h"

#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "services/Inspector.h"
#include "terminal/Engine.h"
#include "terminal/Terminal.h"
#include "ui/Diagnostics.h"
#include "ui/ScreenRules.h"
#include "ui/SessionManager.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>

#include <algorithm>
#include <cmath>

namespace {

const LogTag mqttInterfaceLog("GUIManager");

const QString ValidSound = QStringLiteral("/opt/deva/ridu-zuvireva-zu/Valid.wav");
const QString InvalidSound = QStringLiteral("/opt/deva/ridu-zuvireva-zu/Invalid.wav");
const QString SessionInProgressRefusal = QStringLiteral("A session is in progress");
const QString UnknownCamera = QStringLiteral("Unknown camera");
const QString PayloadTooLarge = QStringLiteral("Payload too large");

template <typename Enum>
QString enumName(Enum value) {
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(int(value));
    return key ? QString::fromLatin1(key) : QStringLiteral("Unknown");
}

QString requestId(const QByteArray& topic) {
    const QString text = QString::fromUtf8(topic);
    if (!text.contains(QLatin1String("/request/")))
        return QString();
    return text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
}

// Any client on the broker reads what the terminal publishes: whatever a
// message carries (a setting, a peer's answer, an error text), the passwords of
// the addresses in it stay out. Masked in the JSON text, where no password can
// reach past the end of its string, so the message stays the same JSON.
QByteArray indented(const QJsonObject& object) {
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    return Utils::maskCredentials(text).toUtf8();
}

// A whole number of cards, 0 when missing or not whole; far out of range reads as -1
// so that it is refused and never converted.
int cardCount(const QJsonValue& value) {
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::floor(number) != number)
        return 0;
    if (std::fabs(number) > 1e6)
        return -1;
    return int(number);
}

// The card test a request asks for: the mode empty when missing, the count as cardCount reads it.
Test testAsked(const QJsonObject& request, const QString& id) {
    return Test::create(request.value(QStringLiteral("mode")).toString(),
                        cardCount(request.value(QStringLiteral("numberOfCards"))), id);
}

// A priority open only for the flag true; anything else is a normal open.
bool openPriority(const QJsonObject& request) {
    return request.value(QStringLiteral("priority")).toBool();
}

// Each element's text is a camera name; an element that is no text gives the
// empty name. A name kept to its start is longer than any camera's, so its start
// selects none either.
QStringList cameraNames(const QVector<Utils::TextStart>& names) {
    QStringList texts;
    texts.reserve(names.size());
    for (const Utils::TextStart& name : names)
        texts.append(name.start);
    return texts;
}

// Names are read as far as a log line shows them, which is far longer than any camera's name.
constexpr int NameChars = Utils::MaxLoggableChars;

// Short, for the request table.
using Self = MqttInterface;

} // namespace

const QString MqttInterface::LinkLost = QStringLiteral("Disconnected");

MqttInterface::MqttInterface(Config& config, manager::MqttClient& client, Terminal& terminal,
                             Diagnostics& diagnostics, SessionManager& login, manager::Inspector& inspector,
                             QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mClient(client)
    , mTerminal(terminal)
    , mDiagnostics(diagnostics)
    , mLogin(login)
    , mInspector(inspector) {}

QString MqttInterface::baseTopic() const {
    return mConfig.get(QStringLiteral("mqtt/base")).toString();
}

// One row a request, subscribed in this order and tried in it: the first row
// whose text the topic holds takes the message. Commands that move the gate or
// its devices wait while a vehicle is being handled: the engine owns the
// barrier, a trigger would replace the readings the passage uses, and a card
// test would take the driver's screen.
// clang-format off
const MqttInterface::Route MqttInterface::Routes[] = {
    // filter                      payload   logged first       refused in a passage  handler
    {"/info/get",                  Unread,   nullptr,           nullptr,              &Self::handleInfoGet},
    {"/status/get",                Unread,   nullptr,           nullptr,              &Self::handleStatusGet},
    {"/config/get",                Unread,   nullptr,           nullptr,              &Self::handleConfigGet},
    {"/config/set",                Settings, nullptr,           nullptr,              &Self::handleConfigSet},
    {"/test/request/+",            Object,   nullptr,           &Self::refuseTest,    &Self::handleTestRequest},
    {"/test/cancel/request/+",     Unread,   nullptr,           nullptr,              &Self::handleTestCancel},
    {"/box/reset/request/+",       Unread,   nullptr,           nullptr,              &Self::handleBoxReset},
    {"/cameras/trigger/request/+", Names,    &Self::logTrigger, &Self::refuseTrigger, &Self::handleCameraTrigger},
    {"/barrier/open/request/+",    Object,   &Self::logOpen,    &Self::refuseCommand, &Self::handleBarrierOpen},
    {"/barrier/close/request/+",   Unread,   &Self::logClose,   &Self::refuseCommand, &Self::handleBarrierClose},
};
// clang-format on

// The shared client brings the messages of every link, so a topic is only
// looked at for the texts of the table, wherever they stand in it.
const MqttInterface::Route* MqttInterface::routeFor(const QByteArray& topic) {
    for (const Route& route : Routes) {
        if (topic.contains(route.match()))
            return &route;
    }
    return nullptr;
}

QByteArray MqttInterface::Route::match() const {
    const QByteArray text(filter);
    return text.endsWith("/+") ? text.chopped(2) : text;
}

QString MqttInterface::Route::command() const {
    const QString text = QLatin1String(filter);
    const QLatin1String request("/request/+");
    if (!text.endsWith(request))
        return QString();
    return text.mid(1, text.size() - 1 - request.size());
}

// The broker keeps a last will on the status topic, so a lost connection shows as
// the service being down.
void MqttInterface::initMqtt() {
    disconnect(&mClient, nullptr, this, nullptr);
    connect(&mClient, &manager::MqttClient::connected, this, &MqttInterface::onMqttConnected);
    connect(&mClient, &manager::MqttClient::disconnected, this, &MqttInterface::onMqttDisconnected);
    connect(&mClient, &manager::MqttClient::error, this, &MqttInterface::onMqttError);
    // The whole message, for its retain flag: a request left on the broker is not one.
    connect(&mClient, &manager::MqttClient::message, this, &MqttInterface::onMessage);
    connect(&mClient, &manager::MqttClient::messageDropped, this, &MqttInterface::onMessageDropped);

    mClient.setClientId(QStringLiteral("%1_%2")
                            .arg(QCoreApplication::applicationName())
                            .arg(QCoreApplication::applicationPid()));
    mClient.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    mClient.setWillTopic(baseTopic() + QStringLiteral("/status"));
    mClient.setHostname(mConfig.get(QStringLiteral("mqtt/host")).toString());
    mClient.setPort(mConfig.get(QStringLiteral("mqtt/port")).toUInt());
    mClient.setUsername(mConfig.get(QStringLiteral("mqtt/username")).toString());
    mClient.setPassword(mConfig.get(QStringLiteral("mqtt/password")).toString());
    if (mClient.isConnected())
        mClient.disconnect();
    mClient.connect();
}

void MqttInterface::onMqttConnected() {
    mqttInterfaceLog.info() << "Connected to MQTT broker";
    subscribeToTopics();
    publishInfo();
    publishStatus();
    publishConfig();
    emit idleScreenWanted();
}

void MqttInterface::onMqttDisconnected() {
    mqttInterfaceLog.warning() << "WARN: Disconnected from MQTT broker";
    emit outOfOrderScreenWanted(LinkLost);
}

void MqttInterface::onMqttError(const QString& error) {
    mqttInterfaceLog.critical() << "ERROR: " << error;
}

// The client remembers each filter once, so subscribing again at every
// connection keeps its list as it is.
void MqttInterface::subscribeToTopics() {
    const QString base = baseTopic();
    for (const Route& route : Routes)
        mClient.subscribe(base + QLatin1String(route.filter), 0);
}

void MqttInterface::onMessage(const manager::MqttMessage& message) {
    if (!message.topic.contains(baseTopic()))
        return;
    if (message.retain) {
        mqttInterfaceLog.warning() << "WARN: Ignoring retained request : " << Utils::loggable(message.topic);
        return;
    }
    onMqttMessage(message.payload, message.topic.toUtf8());
}

// A request too large to take in was dropped by the client, which logged it; the
// requester still gets the reply its own refusal has.
void MqttInterface::onMessageDropped(const manager::MqttMessage& message) {
    if (!message.topic.contains(baseTopic()) || message.retain)
        return;
    const QByteArray topic = message.topic.toUtf8();
    const Route* route = routeFor(topic);
    if (!route)
        return;
    mqttInterfaceLog.info() << "Request refused : " << Utils::loggable(message.topic) << " : "
                            << PayloadTooLarge;
    refuse(*route, topic, PayloadTooLarge);
}

void MqttInterface::onMqttMessage(const QByteArray& payload, const QByteArray& topic) {
    if (!topic.contains(baseTopic().toUtf8()))
        return;
    mqttInterfaceLog.info() << "Message received : " << Utils::loggable(QString::fromUtf8(topic));
    const Route* route = routeFor(topic);
    Request request = route ? readRequest(*route, payload, topic) : Request();
    if (LogTag::debugEnabled())
        mqttInterfaceLog.debug() << "Data : " << Utils::shownPayload(payload);
    if (!route)
        return;

    if (route->log)
        (this->*route->log)(request);
    // A vehicle is being handled: requests that move the gate or its devices must wait.
    if (route->refuse && mTerminal.session()->inProgress()) {
        request.refusal = SessionInProgressRefusal;
        (this->*route->refuse)(request);
        return;
    }
    (this->*route->handle)(request);
}

// A request refused unread: answered as the request's own refusal would be, with
// the reason; a request without an answer of its own goes unanswered.
void MqttInterface::refuse(const Route& route, const QByteArray& topic, const QString& reason) {
    Request request;
    request.command = route.command();
    request.id = requestId(topic);
    request.refusal = reason;
    if (route.refuse)
        (this->*route.refuse)(request);
    else if (!request.command.isEmpty())
        replyResult(request.command, request.id, reason);
}

MqttInterface::Request MqttInterface::readRequest(const Route& route, const QByteArray& payload,
                                                  const QByteArray& topic) {
    Request request;
    request.command = route.command();
    request.id = requestId(topic);
    Utils::JsonPayload read;
    switch (route.payload) {
    case Unread:
        return request;
    case Object:
    case Settings:
        read = Utils::readJsonObject(payload);
        request.object = read.object;
        break;
    case Names:
        read = Utils::readJsonTexts(payload, NameChars);
        request.names = read.texts;
        break;
    }
    // Taken as empty, as the request's own rules say; the payload itself stays
    // out of the line, as a configuration may hold passwords.
    if (!read.ok())
        mqttInterfaceLog.warning() << "WARN: Request payload not read, taken as empty : "
                                   << Utils::loggable(QString::fromUtf8(topic)) << " : " << read.error;
    return request;
}

void MqttInterface::handleInfoGet(const Request&) {
    publishInfo();
}

void MqttInterface::handleStatusGet(const Request&) {
    publishStatus();
}

void MqttInterface::handleConfigGet(const Request&) {
    publishConfig();
}

// The configuration message shows secrets masked: a value sent back as it was
// shown is no change, so a requester that edits one key of the message it read
// and sends the whole of it back never overwrites a password with its mask.
void MqttInterface::handleConfigSet(const Request& request) {
    const QJsonObject& object = request.object;
    QJsonObject applied;
    for (auto group = object.begin(); group != object.end(); ++group) {
        if (!group.value().isObject()) {
            applied.insert(group.key(), group.value());
            continue;
        }
        QJsonObject members = group.value().toObject();
        for (const QString& name : members.keys()) {
            const QString key = group.key() + QLatin1Char('/') + name;
            const QVariant current = mConfig.get(key);
            const QString refusal = mConfig.remoteRefusal(key);
            if (!refusal.isEmpty()) {
                // The whole configuration sent back as it was read is no attempt to change it.
                if (QJsonValue::fromVariant(current) != members.value(name))
                    mqttInterfaceLog.critical()
                        << "ERROR: Setting refused : " << Utils::loggable(key) << " : " << refusal;
                members.remove(name);
                continue;
            }
            const QVariant shown = Config::masked(key, current);
            if (shown != current && QJsonValue::fromVariant(shown) == members.value(name))
                members.remove(name);
        }
        applied.insert(group.key(), members);
    }
    mConfig.fromJson(applied);
}

void MqttInterface::refuseTest(const Request& request) {
    // The driver in front of the screen keeps the passage and its screens, and
    // the requester learns why.
    mqttInterfaceLog.warning() << "WARN: Test request refused : " << request.refusal;
    Test refused = testAsked(request.object, request.id);
    refused.setFail(request.refusal, Tag::Ptr());
    publishTestFinished(refused);
}

void MqttInterface::handleTestRequest(const Request& request) {
    const Test asked = testAsked(request.object, request.id);
    const int cards = asked.numberOfCards();
    if (cards < MinTestCards || cards > MaxTestCards) {
        Test refused = asked;
        refused.setFail(QStringLiteral("Invalid number of cards: %1 (%2 to %3)")
                            .arg(cards)
                            .arg(MinTestCards)
                            .arg(MaxTestCards),
                        Tag::Ptr());
        mqttInterfaceLog.warning() << "WARN: Test request refused : " << refused.error();
        onTestFinished(refused);
        return;
    }

    const QString& mode = asked.name();
    emit screenWanted(ScreenRules::Busy,
                      mode == QStringLiteral("dispense") ? QStringLiteral("Dispensing card")
                                                         : QStringLiteral("Insert card"),
                      0);
    // Diagnostics pauses the terminal itself, and only once it has accepted the test.
    mDiagnostics.performTest(mode, cards, request.id)
        .progress(this,
                  [this](const Test& test) {
                      publishTestProgress(test);
                      emit screenWanted(ScreenRules::Busy,
                                        QStringLiteral("Test %1 of %2 (%3%)")
                                            .arg(test.currCardIndex())
                                            .arg(test.numberOfCards())
                                            .arg(test.percent()),
                                        0);
                  })
        .done(this, [this](const Test& test) { onTestFinished(test); });
}

// The result goes with a time-out: a request refused before the terminal was
// paused, or a terminal that stays in error after its pause, brings no change of
// the passage session that would end the result screen.
void MqttInterface::onTestFinished(const Test& test) {
    publishTestFinished(test);
    if (test.result()) {
        emit screenWanted(ScreenRules::Success,
                          QStringLiteral("Success %1 of %2 (%3%)")
                              .arg(test.currCardIndex())
                              .arg(test.numberOfCards())
                              .arg(test.percent()),
                          resultMsec(true));
        mInspector.audioPlay(ValidSound);
        return;
    }
    emit screenWanted(ScreenRules::ErrorScreen,
                      QStringLiteral("Failed %1 of %2 (%3%)\n%4")
                          .arg(test.currCardIndex())
                          .arg(test.numberOfCards())
                          .arg(test.percent())
                          .arg(test.error()),
                      resultMsec(false));
    mInspector.audioPlay(InvalidSound);
}

// As long as a passage's result stays before its session returns to Idle. A
// test still running (this request was refused for it) owns the screen: its
// progress and its own result follow.
int MqttInterface::resultMsec(bool passed) const {
    if (mDiagnostics.test().inProgress())
        return 0;
    const Engine* engine = mTerminal.engine();
    const Engine::Delays delays = engine ? engine->delays() : Engine::Delays();
    return passed ? delays.successResetMsec : delays.failureResetMsec;
}

void MqttInterface::handleTestCancel(const Request& request) {
    replyResult(request.command, request.id,
                mDiagnostics.cancelTest() ? QString() : QStringLiteral("No test in progress"));
}

void MqttInterface::handleBoxReset(const Request& request) {
    mTerminal.resetBoxCount();
    replyResult(request.command, request.id);
}

void MqttInterface::logTrigger(const Request& request) {
    mqttInterfaceLog.info() << "Received MQTT camera trigger command : rpcId=" << Utils::loggable(request.id)
                            << " cameras=" << Utils::loggable(request.names, QLatin1Char(','));
}

void MqttInterface::refuseTrigger(const Request& request) {
    reply(request.command, request.id,
          {{"result", false}, {"error", request.refusal}, {"readings", QJsonValue::Null}});
}

void MqttInterface::handleCameraTrigger(const Request& request) {
    const QString command = request.command;
    const QString id = request.id;
    // Names that select no camera would trigger nothing, and an empty success
    // would read as "no plate seen" rather than as a wrong request.
    if (!request.names.isEmpty() && !namesAnyCamera(request.names)) {
        mqttInterfaceLog.warning() << "WARN: Camera trigger refused : " << UnknownCamera << " : "
                                   << Utils::loggable(request.names, QLatin1Char(','));
        reply(command, id, {{"result", false}, {"error", UnknownCamera}, {"readings", QJsonValue::Null}});
        return;
    }
    mTerminal.cameras()
        ->cameraProcess(id, cameraNames(request.names))
        .done(this,
              [this, command, id](const manager::CameraManager::Readings& readings) {
                  publishStatus();
                  QJsonArray array;
                  for (const auto& reading : readings)
                      array.append(reading ? QJsonValue(reading->toJson()) : QJsonValue());
                  reply(command, id, {{"result", true}, {"error", QJsonValue::Null}, {"readings", array}});
              })
        .fail(this, [this, command, id](const manager::CameraManager::Readings&) {
            reply(command, id,
                  {{"result", false},
                   {"error", QStringLiteral("Failed to trigger camera(s)")},
                   {"readings", QJsonValue::Null}});
        });
}

bool MqttInterface::namesAnyCamera(const QVector<Utils::TextStart>& names) const {
    return std::any_of(names.begin(), names.end(), [this](const Utils::TextStart& name) {
        return name.whole() && mTerminal.cameras()->find(name.start) != nullptr;
    });
}

void MqttInterface::logOpen(const Request& request) {
    mqttInterfaceLog.info() << "Received MQTT command to open barrier : rpcId=" << Utils::loggable(request.id)
                            << " priority=" << Utils::boolText(openPriority(request.object));
}

void MqttInterface::handleBarrierOpen(const Request& request) {
    const QString command = request.command;
    const QString id = request.id;
    const bool priority = openPriority(request.object);
    const GateGuard::Verdict may = mTerminal.guard().mayOpenBoom(priority);
    if (!may) {
        mqttInterfaceLog.warning() << "WARN: Barrier open refused : " << may.reason;
        replyResult(command, id, QStringLiteral("Failed to open barrier: ") + may.reason);
        return;
    }
    mTerminal.barrier()
        ->open(priority)
        .done(this, [this, command, id]() { replyResult(command, id); })
        .fail(this, [this, command, id]() {
            replyResult(command, id, QStringLiteral("Failed to open barrier: command failed"));
        });
}

void MqttInterface::logClose(const Request& request) {
    mqttInterfaceLog.info() << "Received MQTT command to close barrier : rpcId="
                            << Utils::loggable(request.id);
}

void MqttInterface::handleBarrierClose(const Request& request) {
    const QString command = request.command;
    const QString id = request.id;
    const GateGuard::Verdict may = mTerminal.guard().mayCloseBoom();
    if (!may) {
        mqttInterfaceLog.warning() << "WARN: Barrier close refused : " << may.reason;
        replyResult(command, id, QStringLiteral("Failed to close barrier: ") + may.reason);
        return;
    }
    mTerminal.barrier()
        ->close()
        .done(this, [this, command, id]() { replyResult(command, id); })
        .fail(this, [this, command, id]() {
            replyResult(command, id, QStringLiteral("Failed to close barrier: command failed"));
        });
}

void MqttInterface::refuseCommand(const Request& request) {
    replyResult(request.command, request.id, request.refusal);
}

void MqttInterface::publishTestProgress(const Test& test) {
    const QJsonObject message{
        {"id", test.id()},
        {"mode", test.name()},
        {"currCardIndex", test.currCardIndex()},
        {"numberOfCards", test.numberOfCards()},
        {"percent", test.percent()},
        {"cardId", test.cardId()},
        {"error", QJsonValue::Null},
    };
    publish(QStringLiteral("/test/progress"), message, false);
}

void MqttInterface::publishTestFinished(const Test& test) {
    const QJsonObject message{
        {"mode", test.name()},
        {"result", test.result()},
        {"numberOfCards", test.result() ? test.numberOfCards() : test.currCardIndex()},
        {"error", test.result() ? QJsonValue(QJsonValue::Null) : QJsonValue(test.error())},
    };
    reply(QStringLiteral("test"), test.id(), message);
}

void MqttInterface::reply(const QString& command, const QString& requestId, const QJsonObject& body) {
    QString suffix = QLatin1Char('/') + command + QStringLiteral("/response");
    if (!requestId.isEmpty())
        suffix += QLatin1Char('/') + requestId;
    publish(suffix, body, false);
}

void MqttInterface::replyResult(const QString& command, const QString& requestId, const QString& error) {
    reply(command, requestId,
          {{"result", error.isEmpty()}, {"error", error.isEmpty() ? QJsonValue(QJsonValue::Null) : error}});
}

void MqttInterface::publishRetained(const QString& suffix, const QJsonObject& object) {
    publish(suffix, object, true);
}

// Every message of the terminal goes out here.
void MqttInterface::publish(const QString& suffix, const QJsonObject& object, bool retain) {
    mClient.publish(indented(object), baseTopic() + suffix, 0, retain);
}

// --- Retained messages -----------------------------------------------------------

void MqttInterface::publishInfo() {
    const QJsonObject terminal{
        {"type", mTerminal.type()},
        {"serialNum", mTerminal.serialNum()},
        {"customsId", mTerminal.customsId()},
        {"customsName", mTerminal.customsName()},
        {"locationId", mTerminal.locationId()},
        {"locationName", mTerminal.locationName()},
    };
    publishRetained(QStringLiteral("/info"),
                    {{"terminal", terminal}, {"version", QCoreApplication::applicationVersion()}});
}

void MqttInterface::publishStatus() {
    const QJsonObject status{
        {"cardBo", cardBoStatus()},
        {"cameras", camerasStatus()},
        {"barrier", barrierStatus()},
        {"button", buttonStatus()},
        {"loop", loopStatus()},
        {"box", boxStatus()},
        {"esb", esbStatus()},
        {"zone", zoneStatus()},
        {"cardLevel", mTerminal.cardLevel()},
        {"cardLevel%", mTerminal.cardLevelPercent()},
        {"uptime", mTerminal.uptime()},
        {"state", enumName(mTerminal.state())},
        {"error", mTerminal.reason()},
        {"occupied", mTerminal.isOccupied()},
        {"technician", mLogin.sessionActive()},
        {"service", true},
    };
    publishRetained(QStringLiteral("/status"), status);
}

// Any client on the broker reads this message: the broker password, the settings
// PIN and the credentials in URLs stay out of it.
void MqttInterface::publishConfig() {
    publishRetained(QStringLiteral("/config"), Config::masked(mConfig.toJson()));
}

QJsonObject MqttInterface::cardBoStatus() const {
    const Backend::CardBO* cardBO = mTerminal.cardBO();
    QJsonObject object;
    if (cardBO) {
        object.insert(QStringLiteral("state"), enumName(cardBO->state()));
        object.insert(QStringLiteral("reason"), Utils::strToJson(cardBO->reason()));
        object.insert(QStringLiteral("lastComms"), Utils::dateToJson(cardBO->lastComms()));
        object.insert(QStringLiteral("blacklist"), cardBO->blacklistVer());
    }
    // The queue's counts take in the transactions it holds while the database refuses them.
    object.insert(QStringLiteral("pending"), cardBO ? cardBO->transactionQueue().pendingCount() : 0);
    object.insert(QStringLiteral("failed"), cardBO ? cardBO->transactionQueue().failedCount() : 0);
    return object;
}

QJsonArray MqttInterface::camerasStatus() const {
    QJsonArray cameras;
    for (const DOZCamera* camera : mTerminal.cameras()->list()) {
        cameras.append(QJsonObject{
            {"name", camera->type().toLower()},
            {"type", enumName(camera->type2()).toLower()},
            {"state", camera->status().toLower()},
            {"lastTrigger", Utils::dateToJson(camera->lastTrigger())},
            {"lastPlate", Utils::strToJson(camera->lastPlate())},
        });
    }
    return cameras;
}

QJsonObject MqttInterface::barrierStatus() const {
    const manager::Barrier* barrier = mTerminal.barrier();
    return {
        {"state", enumName(barrier->state())},
        {"isOpen", barrier->isOpen()},
        {"isPriority", barrier->isPriority()},
        {"lastChange", Utils::dateToJson(barrier->lastChange())},
    };
}

QJsonObject MqttInterface::buttonStatus() const {
    const manager::Button* button = mTerminal.button();
    return {{"isPressed", button->isPressed()}, {"lastChange", Utils::dateToJson(button->lastPress())}};
}

QJsonObject MqttInterface::loopStatus() const {
    const manager::Loop* loop = mTerminal.loop();
    return {{"isOccupied", loop->isOccupied()}, {"lastChange", Utils::dateToJson(loop->lastChange())}};
}

QJsonObject MqttInterface::boxStatus() const {
    const StorageBox* box = mTerminal.storageBox();
    return {
        {"capacity", box->capacity()},
        {"count", box->count()},
        {"level", box->level()},
        {"percent", box->levelPercent()},
    };
}

QJsonObject MqttInterface::esbStatus() const {
    const Backend::ESB* esb = mTerminal.esb();
    if (!esb)
        return {};
    return {
        {"state", enumName(esb->state())},
        {"reason", Utils::strToJson(esb->reason())},
        {"lastComms", Utils::dateToJson(esb->lastComms())},
        {"version", Utils::strToJson(esb->version())},
    };
}

QJsonObject MqttInterface::zoneStatus() const {
    const Zone* zone = mTerminal.zone();
    if (!zone)
        return {};
    return {
        {"isEnabled", zone->isEnabled()},
        {"isOccupied", zone->isOccupied()},
        {"lastChange", Utils::dateToJson(zone->lastChange())},
    };
}
