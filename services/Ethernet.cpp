/*
 * Mirrors the wired interface over MQTT and sends edited settings back. The constructor registers
 * handlers for "/state" and "/config" and passes client messages through mRoutes; the handlers
 * fill the members and emit change signals. Edits go the other way: setMethod and the object
 * behind config() change local values only, and save publishes them to "/config/set". reset asks
 * for both reports anew, on call and whenever the client connects.
 */
#include "services/Ethernet.h"

#include "app/Assign.h"
#include "app/Utils.h"
#include "services/ServiceRoutes.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>

namespace manager {

namespace {
const LogTag ethernetLog("Network", "Ethernet");

// The network service also reports the USB gadget interface on these topics;
// it is not the wired interface this link follows.
const QString kIgnoredInterface = QStringLiteral("usb0");
} // namespace

Ethernet::Ethernet(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic + "/ethernet")
    , mRoutes(serviceRoutes(ethernetLog)) {
    mRoutes.on("/state", MqttRoutes::State, [this](const QJsonObject& json, const MqttMessage& message) {
        onStateReceived(json, message.topic);
    });
    mRoutes.on("/config", MqttRoutes::State, [this](const QJsonObject& json, const MqttMessage& message) {
        onConfigReceived(json, message.topic);
    });
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    // Values may have changed while the link was down, so a new connection asks for fresh reports.
    connect(&mClient, &MqttClient::connected, this, &Ethernet::reset);

    subscribe();
}

QString Ethernet::interface() const {
    return mInterface;
}

QString Ethernet::type() const {
    return mType;
}

QString Ethernet::state() const {
    return mState;
}

QString Ethernet::reason() const {
    return mReason;
}

QString Ethernet::mac() const {
    return mMac;
}

QString Ethernet::method() const {
    return mMethod;
}

void Ethernet::setMethod(const QString& method) {
    // Stops a binding that writes back the current value from logging and signalling again.
    // Nothing is published here; the new method leaves with save.
    if (!assignIfChanged(mMethod, method))
        return;
    ethernetLog.info() << "Method changed : " << Utils::loggable(method);
    emit methodChanged();
}

IPv4* Ethernet::ipv4() {
    return &mIpv4;
}

IPv4* Ethernet::config() {
    return &mConfig;
}

void Ethernet::save() {
    const QString rule(25, QLatin1Char('-'));
    ethernetLog.info() << "Saving configuration";
    ethernetLog.info() << rule;
    ethernetLog.info() << "Method  : " << Utils::loggable(mMethod);
    ethernetLog.info() << "Address : " << Utils::loggable(mConfig.address());
    ethernetLog.info() << "Netmask : " << Utils::loggable(mConfig.mask());
    ethernetLog.info() << "Gateway : " << Utils::loggable(mConfig.gateway());
    ethernetLog.info() << "DNS     : " << Utils::loggable(mConfig.dns0()) << ", "
                       << Utils::loggable(mConfig.dns1());
    ethernetLog.info() << rule;

    // Any method but a manual one leaves addressing to the service, so the
    // edited addresses are not sent along.
    const bool manual = mMethod == QLatin1String("manual");
    QJsonObject message;
    // The name comes from the last accepted state report, not from the configuration, and is empty
    // until one has arrived.
    message.insert("interface", mInterface);
    message.insert("method", mMethod);
    // The five address keys are in the message whatever the method: with mMethod "auto" they are
    // sent as "", while mConfig keeps its edited values.
    message.insert("address", manual ? mConfig.address() : QString(""));
    message.insert("netmask", manual ? mConfig.mask() : QString(""));
    message.insert("gateway", manual ? mConfig.gateway() : QString(""));
    message.insert("dns0", manual ? mConfig.dns0() : QString(""));
    message.insert("dns1", manual ? mConfig.dns1() : QString(""));

    mClient.publish(QJsonDocument(message).toJson(), mTopic + "/config/set", 0, false);
}

void Ethernet::reset() {
    ethernetLog.info() << "Refreshing data";
    mClient.publish("{}", mTopic + "/state/get", 0, false);
    mClient.publish("{}", mTopic + "/config/get", 0, false);
}

void Ethernet::subscribe() {
    ethernetLog.info() << "Subscribing to topics";
    mClient.subscribe(mTopic + "/state", 0);
    mClient.subscribe(mTopic + "/config", 0);
}

void Ethernet::onStateReceived(const QJsonObject& message, const QString& topic) {
    ethernetLog.debug() << "Processing state topic " << Utils::loggable(topic);

    const QString interface = message.value("interface").toString();
    // Checked before anything is stored, since one report for the ignored interface would
    // overwrite the wired values. A report with no "interface" reads as "" and passes.
    if (interface == kIgnoredInterface)
        return;

    setAndNotify(this, mInterface, interface, &Ethernet::interfaceChanged);
    setAndNotify(this, mType, message.value("typeStr").toString(), &Ethernet::typeChanged);
    setAndNotify(this, mState, message.value("stateStr").toString(), &Ethernet::stateChanged);
    setAndNotify(this, mReason, message.value("reasonStr").toString(), &Ethernet::reasonChanged);
    setAndNotify(this, mMac, message.value("mac").toString(), &Ethernet::macChanged);

    const QVariantMap ipv4 = message.value("ipv4").toObject().toVariantMap();
    // A report without "ipv4" gives an empty map: equal to that of a never-filled mIpv4, so
    // nothing happens, but different from a filled one, whose fields are then cleared.
    if (ipv4 != mIpv4.toMap()) {
        mIpv4.fromMap(ipv4);
        emit ipv4Changed();
    }
}

void Ethernet::onConfigReceived(const QJsonObject& message, const QString& topic) {
    ethernetLog.debug() << "Processing config topic " << Utils::loggable(topic);

    if (message.value("interface").toString() == kIgnoredInterface)
        return;

    // This replaces a method edited but not yet saved, as the config below does with edited
    // addresses.
    setAndNotify(this, mMethod, message.value("method").toString(), &Ethernet::methodChanged);

    const QVariantMap config = message.toVariantMap();
    if (config != mConfig.toMap()) {
        // fromMap picks its five keys out of the whole message and ignores the rest, such as
        // "method".
        mConfig.fromMap(config);
        emit configChanged();
    }
}

} // namespace manager
