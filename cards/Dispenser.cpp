/*
 * Turns MQTT messages under one base topic into mirrored dispenser fields and change signals, and
 * turns commands into requests that settle a Deferred. Incoming messages go through mRoutes to the
 * info and status handlers, which write through the setters, while the card topics are relayed as
 * bare signals. Commands go out through executeRpc(), whose answer settles only the caller's
 * Deferred: the sensor fields change when the next status message arrives, not when a command
 * completes.
 */
#include "cards/Dispenser.h"

#include "app/Assign.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace manager {

namespace {

const LogTag dispenserLog("Dispenser");

} // namespace

// The routes are filled before the client is connected and the topics are subscribed, so a message
// that arrives right after a subscription already finds its handler.
Dispenser::Dispenser(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic)
    , mRoutes(dispenserLog, [](const Utils::JsonPayload&, const MqttMessage& message) {
        dispenserLog.critical() << "ERROR: Failed to parse JSON message (topic="
                                << Utils::loggable(message.topic)
                                << ") :" << Utils::shownPayload(message.payload) << " )";
    }) {
    mRoutes.on("/info", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onInfoReceived(json); });
    mRoutes.on("/status", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onStatusReceived(json); });
    // Each tells of a card that moved. An empty message (clearing a retained one
    // sends it) moved none: taken for an insertion it would start a card read.
    mRoutes.on("/card/inserted", MqttRoutes::Event,
               [this](const QJsonObject&, const MqttMessage&) { emit cardInserted(); });
    mRoutes.on("/card/removed", MqttRoutes::Event,
               [this](const QJsonObject&, const MqttMessage&) { emit cardRemoved(); });
    mRoutes.on("/card/disposed", MqttRoutes::Event,
               [this](const QJsonObject&, const MqttMessage&) { emit cardDisposed(); });

    // The client's message signal is not limited to this link, so the base topic is passed along
    // for the routes to pick out what belongs here.
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    for (const char* suffix : {"/info", "/status", "/card/inserted", "/card/removed", "/card/disposed"})
        mClient.subscribe(mTopic + suffix, 0);
}

Deferred<Dispenser::Result> Dispenser::accept() {
    return executeRpc("/accept", QJsonObject{}, CommandTimeout);
}

Deferred<Dispenser::Result> Dispenser::issue() {
    return executeRpc("/issue", QJsonObject{}, CommandTimeout);
}

Deferred<Dispenser::Result> Dispenser::dispose() {
    return executeRpc("/dispose", QJsonObject{}, CommandTimeout);
}

Deferred<Dispenser::Result> Dispenser::eject() {
    return executeRpc("/eject", QJsonObject{}, CommandTimeout);
}

Deferred<Dispenser::Result> Dispenser::collect() {
    return executeRpc("/collect", QJsonObject{}, CommandTimeout);
}

Deferred<Dispenser::Result> Dispenser::enableAccept() {
    return executeRpc("/accept/enable", QJsonObject{}, CommandTimeout);
}

Deferred<Dispenser::Result> Dispenser::disableAccept() {
    return executeRpc("/accept/disable", QJsonObject{}, CommandTimeout);
}

// Sends nothing to the dispenser, unlike collect(): it only listens for the next removal message.
// The limit is handed on in milliseconds, so 60 becomes 60000. The same topic is also routed to
// cardRemoved(), which is emitted whether or not someone waits here.
Deferred<Dispenser::Result> Dispenser::waitCollect(int sec) {
    Deferred<Result> result;
    // The client rejects a payload that is not a JSON object with "Invalid response".
    mClient.waitTopic(mTopic + "/card/removed", sec * 1000)
        .fail([result](const QJsonValue& error) {
            result.reject(Result{NoAnswer, error.toString()});
        })
        .done([result](const QJsonValue&) {
            result.resolve(Result{0, QString()});
        });
    return result;
}

// Only the two lowest bits count: 2 gives red false and green true, 3 lights both, and 0 turns
// both off. Both colours are sent each time, so a call replaces the whole LED state. The return
// value is that of the publish; no answer from the dispenser is awaited.
bool Dispenser::setLEDs(unsigned char leds) {
    const QJsonObject json{{"red", (leds & 0x1) != 0}, {"green", (leds & 0x2) != 0}};
    return mClient.publish(QJsonDocument(json).toJson(QJsonDocument::Compact), mTopic + "/led/set", 0, false);
}

// The callbacks capture the Deferred and not the link, so an answer that comes late touches no
// member of this object. A transport failure is rejected with NoAnswer, which keeps it apart from
// a failure the dispenser reports itself.
Deferred<Dispenser::Result> Dispenser::executeRpc(const QString& suffix, const QJsonObject& params,
                                                  int msec) {
    Deferred<Result> result;
    // The counter is raised before use, so ids run "1", "2", "3" within this link, and overlapping
    // requests can be told apart by their answers.
    const QString id = QString::number(++mRequestCounter);
    mClient.executeRpc(mTopic + suffix, id, params, msec)
        .fail([result](const QJsonValue& error) {
            result.reject(Result{NoAnswer, error.toString()});
        })
        .done([result](const QJsonValue& answer) {
            const QJsonObject json = answer.toObject();
            // A missing or non-boolean "completed" counts as a failure. For example, {"completed":
            // false, "error": {"code": 14}} rejects with code 14 and an empty description. Without
            // a numeric code the rejection carries 0, so it is the rejection and not the code that
            // tells a failure.
            if (json.value("completed").toBool(false)) {
                result.resolve(Result{0, QString()});
                return;
            }
            const QJsonObject error = json.value("error").toObject();
            // The service's text goes into log lines and the status as it is read.
            result.reject(
                Result{error.value("code").toInt(0), Utils::loggable(error.value("description").toString())});
        });
    return result;
}

// Takes the same way as a message from the client's signal, so the topic must be the full one,
// base included.
void Dispenser::onMqttReceived(const QByteArray& payload, const QString& topic) {
    mRoutes.route(mTopic, MqttMessage{topic, payload});
}

// A field missing from the message reads as an empty string and overwrites the earlier value; the
// message is taken as the whole identity, not as a partial update.
void Dispenser::onInfoReceived(const QJsonObject& json) {
    const QJsonObject device = json.value("device").toObject();
    setFirmware(device.value("firmware").toString());
    setManufacturer(device.value("manufacturer").toString());
    setModel(device.value("model").toString());
    setSoftware(json.value("service").toObject().value("version").toString());
}

void Dispenser::onStatusReceived(const QJsonObject& json) {
    // With the service offline nothing is known about the device, so only the active flag drops.
    // Sensors and cartridge keep their last values and have to be read together with active().
    if (!json.value("service").toBool(false)) {
        setActive(false);
        return;
    }
    const QJsonObject device = json.value("device").toObject();
    // The setters run one after another and signal at once, so a directly connected slot on
    // activeChanged still reads the previous jam, door and card values. Absent flags read as false
    // and an absent percentage as 0.
    setActive(device.value("active").toBool(false));
    setIsJammed(device.value("isJammed").toBool(false));
    setIsDoorOpen(device.value("isCartridgeDoorOpen").toBool(false));
    setCardInMouth(device.value("cardInMouth").toBool(false));
    setCardInRfid(device.value("cardInRfid").toBool(false));
    setCartridge(device.value("cartridge").toString());
    setCartridgePercent(device.value("cartridgePercent").toInt(0));
}

void Dispenser::setManufacturer(const QString& manufacturer) {
    setAndNotify(this, mManufacturer, manufacturer, &Dispenser::manufacturerChanged);
}

void Dispenser::setModel(const QString& model) {
    setAndNotify(this, mModel, model, &Dispenser::modelChanged);
}

void Dispenser::setFirmware(const QString& firmware) {
    setAndNotify(this, mFirmware, firmware, &Dispenser::firmwareChanged);
}

void Dispenser::setSoftware(const QString& software) {
    setAndNotify(this, mSoftware, software, &Dispenser::softwareChanged);
}

void Dispenser::setActive(bool active) {
    // A status message repeats all values, so an unchanged one stops here and neither logs nor
    // signals. The field is assigned before the signal, so slots read the new value.
    if (!assignIfChanged(mActive, active))
        return;
    dispenserLog.info() << "Active changed : " << Utils::boolText(active);
    emit activeChanged();
}

void Dispenser::setIsJammed(bool isJammed) {
    if (!assignIfChanged(mIsJammed, isJammed))
        return;
    dispenserLog.info() << "Jammed changed : " << Utils::boolText(isJammed);
    emit isJammedChanged();
}

void Dispenser::setIsDoorOpen(bool isDoorOpen) {
    if (!assignIfChanged(mIsDoorOpen, isDoorOpen))
        return;
    dispenserLog.info() << "Door state changed : " << (isDoorOpen ? "Open" : "Closed");
    emit isDoorOpenChanged();
}

void Dispenser::setCardInMouth(bool cardInMouth) {
    setAndNotify(this, mCardInMouth, cardInMouth, &Dispenser::cardInMouthChanged);
}

void Dispenser::setCardInRfid(bool cardInRfid) {
    setAndNotify(this, mCardInRfid, cardInRfid, &Dispenser::cardInRfidChanged);
}

void Dispenser::setCartridge(const QString& cartridge) {
    setAndNotify(this, mCartridge, cartridge, &Dispenser::cartridgeChanged);
}

void Dispenser::setCartridgePercent(int cartridgePercent) {
    setAndNotify(this, mCartridgePercent, cartridgePercent, &Dispenser::cartridgePercentChanged);
}

} // namespace manager
