/*
 * Follows another terminal over MQTT and mirrors what it reports into properties. A URL goes
 * through initMqtt to the client; each connection subscribes to two topics, and each incoming
 * message passes through mRoutes to onInfoReceived or onStatusReceived. Both handlers check the
 * types of the members they read before the first setter runs, so a refused message changes
 * nothing. Link loss, an unusable URL and a neighbour out of service all end in the Error state,
 * told apart by the reason, while the other values keep their last reading.
 */
#include "terminal/RemoteTerminal.h"

#include "app/Assign.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QMetaEnum>

#include <cmath>
#include <initializer_list>
#include <limits>

using manager::MqttClient;
using manager::MqttMessage;
using manager::MqttRoutes;

namespace {

const LogTag remoteTerminalLog("RemoteTerminal");

const int DefaultPort = 1883;
const uchar KeepAliveSeconds = 10;

// Reason for a lost link and for an invalid URL alike; the next one is for a working link over
// which the neighbour reports itself out of service. The state is Error in all these cases, so the
// text is what tells them apart.
const QString Disconnected = QStringLiteral("Disconnected");
const QString Inoperational = QStringLiteral("Remote terminal inoperational");

enum class Kind { Boolean, Integer, Text, Object };

// Worded to complete the "is not ..." log line in accepts. The switch has no default, so a
// compiler can warn when a new Kind lacks a text; the final return serves values outside the list.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Boolean:
        return "a boolean";
    case Kind::Integer:
        return "an integer";
    case Kind::Text:
        return "a text";
    case Kind::Object:
        return "an object";
    }
    return "";
}

// Strict test without conversion: the text "1" is no integer and the number 1 is no boolean. JSON
// null fits no kind, so a member sent as null counts as mistyped, not as missing.
bool fits(const QJsonValue& value, Kind kind) {
    switch (kind) {
    case Kind::Boolean:
        return value.isBool();
    case Kind::Integer: {
        if (!value.isDouble())
            return false;
        const double number = value.toDouble();
        // JSON has one number type, so wholeness and range are tested by hand. 3.0 passes, 3.5
        // fails on trunc, and 2147483648 fails on the upper bound. QJsonValue::toInt would turn
        // the last two into its default, which could not be told from a real 0.
        return std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
               number <= std::numeric_limits<int>::max();
    }
    case Kind::Text:
        return value.isString();
    case Kind::Object:
        return value.isObject();
    }
    return false;
}

// One expected member of a message: its JSON key and the type it must have if present.
struct Member {
    const char* name;
    Kind kind;
};

// A member the neighbour sent with another type than its own is no value to
// follow: reading it as a default would, for one, free the zone on a garbled
// "occupied". The whole message is refused and the picture kept. A missing
// member is no fault: the neighbour's last will carries "service" alone.
bool accepts(const QJsonObject& json, std::initializer_list<Member> members, const QString& topic,
             const char* path = "") {
    // Stops at the first misfit, so a refused message gives one log line. The path only prefixes
    // the name there: "barrier." and "isOpen" are logged as "barrier.isOpen". The lookup itself is
    // in the object passed in, so nested objects need a call of their own.
    for (const Member& member : members) {
        const QJsonValue value = json.value(QLatin1String(member.name));
        if (value.isUndefined() || fits(value, member.kind))
            continue;
        remoteTerminalLog.critical() << "ERROR: Ignoring message (topic=" << Utils::loggable(topic)
                                     << ") : " << path << member.name << " is not " << kindName(member.kind);
        return false;
    }
    return true;
}

// Looks the name up in the enum's own keys, so a state added to the enum is recognised here
// without further work. The match is exact: "Ready" gives Ready, while "ready", an unknown name or
// the empty text of a missing member gives Error.
RemoteTerminal::State stateNamed(const QString& name) {
    const QMetaEnum states = QMetaEnum::fromType<RemoteTerminal::State>();
    for (int i = 0; i < states.keyCount(); ++i) {
        if (name == QLatin1String(states.key(i)))
            return RemoteTerminal::State(states.value(i));
    }
    return RemoteTerminal::Error;
}

} // namespace

RemoteTerminal::RemoteTerminal(QObject* parent)
    : QObject(parent)
    , mRoutes(remoteTerminalLog, [](const Utils::JsonPayload&, const MqttMessage& message) {
        // A payload that does not parse is only logged; state and values stay as they were. The
        // two-argument arg fills both markers in one pass, so a "%2" inside the topic is not taken
        // for the payload's place.
        remoteTerminalLog.critical() << QStringLiteral("ERROR: Failed to parse JSON message (topic=%1) :%2 )")
                                            .arg(Utils::loggable(message.topic),
                                                 Utils::shownPayload(message.payload));
    }) {
    // The process id keeps two processes on one machine from using the same client id; an MQTT
    // broker drops the older connection when a second one arrives with its id. arg replaces the
    // lowest-numbered marker present, here %2.
    mClient.setClientId(QStringLiteral("diza-zoruru-zoreva_%2").arg(QCoreApplication::applicationPid()));
    mRoutes.on(
        QStringLiteral("/info"), MqttRoutes::State,
        [this](const QJsonObject& json, const MqttMessage& message) { onInfoReceived(json, message.topic); });
    mRoutes.on(QStringLiteral("/status"), MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage& message) {
                   onStatusReceived(json, message.topic);
               });

    connect(&mClient, &MqttClient::connected, this, &RemoteTerminal::onMqttConnected);
    connect(&mClient, &MqttClient::disconnected, this, &RemoteTerminal::onMqttDisconnected);
    connect(&mClient, &MqttClient::error, this, &RemoteTerminal::onMqttError);
    // The root is worked out anew for each message, because the routes hold only the suffixes.
    // They are registered once and stay usable after setUrl moves to another base topic.
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(rootTopic(), message); });
}

// Assigns mUrl directly instead of calling setUrl: an empty URL equals the default one, so setUrl
// would return early and leave the state at Init. This way it reaches initMqtt and becomes Error.
// Signals raised here come before an owner can connect, so the owner has to read the state once
// itself.
RemoteTerminal::RemoteTerminal(const QUrl& url, QObject* parent)
    : RemoteTerminal(parent) {
    mUrl = url;
    initMqtt();
}

// For a URL path "/lane/2" this gives "lane/2". Only one leading slash goes, and percent escapes
// are decoded, so "%20" becomes a space in the topic.
QString RemoteTerminal::rootTopic() const {
    if (!mUrl.isValid())
        return QString();
    const QString path = mUrl.path(QUrl::FullyDecoded);
    return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
}

void RemoteTerminal::setUrl(const QUrl& url) {
    if (!assignIfChanged(mUrl, url))
        return;
    // Runs before urlChanged, so a listener that reacts to the new URL finds the client already
    // set up for it.
    initMqtt();
    emit urlChanged();
}

void RemoteTerminal::initMqtt() {
    // Also when no connection is up: a client still retrying the last broker
    // would otherwise go on following the old neighbour.
    mClient.disconnect();
    if (!mUrl.isValid()) {
        remoteTerminalLog.critical() << "ERROR: Cannot init : MQTT url is invalid";
        // The client stays disconnected from here on; a later setUrl with a different, valid URL
        // is what starts it again.
        setState(Error, Disconnected);
        return;
    }
    // All parameters are set between disconnect and connect, so a connection attempt does not mix
    // the old broker's values with the new ones.
    mClient.setHostname(mUrl.host());
    mClient.setPort(uint(mUrl.port(DefaultPort)));
    mClient.setKeepAlive(KeepAliveSeconds);
    mClient.setUsername(mUrl.userName());
    mClient.setPassword(mUrl.password());
    mClient.connect();
}

// Subscribes on each connection, not once, so following resumes after a reconnect. The state is
// left alone: it stays Error with "Disconnected" until a status message arrives, since a link to
// the broker says nothing about the neighbour.
void RemoteTerminal::onMqttConnected() {
    remoteTerminalLog.info() << "Connected to remote terminal broker";
    // Both are retained: they arrive right after every connection.
    const QString root = rootTopic();
    mClient.subscribe(root + QStringLiteral("/info"), 0);
    mClient.subscribe(root + QStringLiteral("/status"), 0);
}

void RemoteTerminal::onMqttDisconnected() {
    remoteTerminalLog.critical() << "ERROR: Disconnected from remote terminal broker";
    setState(Error, Disconnected);
}

// Logs only. The state follows the disconnected signal, so an error that leaves the link up does
// not mark the neighbour as failed.
void RemoteTerminal::onMqttError(const QString& text) {
    remoteTerminalLog.critical() << "ERROR: " << text;
}

// Checks the outer object first, then the members inside it. A missing "terminal" passes as an
// empty object, and each member that is missing sets its property to an empty text instead of
// keeping the old one.
void RemoteTerminal::onInfoReceived(const QJsonObject& json, const QString& topic) {
    if (!accepts(json, {{"terminal", Kind::Object}}, topic))
        return;
    const QJsonObject terminal = json.value(QLatin1String("terminal")).toObject();
    if (!accepts(terminal,
                 {{"type", Kind::Text},
                  {"customsId", Kind::Text},
                  {"customsName", Kind::Text},
                  {"locationId", Kind::Text},
                  {"locationName", Kind::Text},
                  {"serialNum", Kind::Text}},
                 topic, "terminal."))
        return;

    setType(terminal.value(QLatin1String("type")).toString());
    setCustomsId(terminal.value(QLatin1String("customsId")).toString());
    setCustomsName(terminal.value(QLatin1String("customsName")).toString());
    setLocationId(terminal.value(QLatin1String("locationId")).toString());
    setLocationName(terminal.value(QLatin1String("locationName")).toString());
    setSerialNum(terminal.value(QLatin1String("serialNum")).toString());

    remoteTerminalLog.info() << "--- REMOTE TERMINAL -----------------------";
    remoteTerminalLog.info() << " Type      : " << Utils::loggable(mType);
    remoteTerminalLog.info() << " S/N       : " << Utils::loggable(mSerialNum);
    remoteTerminalLog.info() << " Location  : " << Utils::loggable(mLocationName);
    remoteTerminalLog.info() << "-------------------------------------------";
}

// Checks in two steps. "service" comes first because a message with it false or missing ends here,
// whatever its other members look like; the rest are checked only when the neighbour is in
// service.
void RemoteTerminal::onStatusReceived(const QJsonObject& json, const QString& topic) {
    if (!accepts(json, {{"service", Kind::Boolean}}, topic))
        return;
    // The neighbour's last will, or its status cleared: nothing else is known, so
    // the last values stand.
    if (!json.value(QLatin1String("service")).toBool(false)) {
        setState(Error, Inoperational);
        return;
    }

    // Read before its type is known, which does no harm: toObject gives an empty object for
    // anything else, and the first check below then refuses the message. A missing barrier passes
    // both checks and reads as not open.
    const QJsonObject barrier = json.value(QLatin1String("barrier")).toObject();
    if (!accepts(json,
                 {{"occupied", Kind::Boolean},
                  {"uptime", Kind::Integer},
                  {"cardLevel", Kind::Text},
                  {"cardLevel%", Kind::Integer},
                  {"barrier", Kind::Object},
                  {"state", Kind::Text},
                  {"error", Kind::Text}},
                 topic) ||
        !accepts(barrier, {{"isOpen", Kind::Boolean}}, topic, "barrier."))
        return;

    setIsOccupied(json.value(QLatin1String("occupied")).toBool(false));
    setUptime(json.value(QLatin1String("uptime")).toInt(0));
    setCardLevel(json.value(QLatin1String("cardLevel")).toString());
    setCardLevelPercent(json.value(QLatin1String("cardLevel%")).toInt(0));
    setIsBarrierOpen(barrier.value(QLatin1String("isOpen")).toBool(false));
    // Set last, so a stateChanged listener that reads the other properties sees values from the
    // same message. Listeners of the earlier signals still see the previous state.
    setState(stateNamed(json.value(QLatin1String("state")).toString()),
             json.value(QLatin1String("error")).toString());
}

void RemoteTerminal::setType(const QString& type) {
    setAndNotify(this, mType, type, &RemoteTerminal::typeChanged);
}

// State and reason change as a pair under one signal. Going from Error "Disconnected" to Error
// "Inoperational" therefore signals too, although the state is the same. Both are stored before
// the emit.
void RemoteTerminal::setState(State state, const QString& reason) {
    if (state == mState && reason == mReason)
        return;
    const QString reasonText =
        reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')');
    remoteTerminalLog.info() << QStringLiteral("State changed : (%1) %2 %3")
                                    .arg(QString::number(int(state)),
                                         QLatin1String(QMetaEnum::fromType<State>().valueToKey(state)),
                                         reasonText);
    mState = state;
    mReason = reason;
    emit stateChanged();
}

void RemoteTerminal::setIsOccupied(bool isOccupied) {
    setAndNotify(this, mIsOccupied, isOccupied, &RemoteTerminal::isOccupiedChanged);
}

// Besides the property signal it reports the direction of the move. The value starts as false, so
// reports of false, true, true, false give one barrierOpened and one barrierClosed, and the first
// report of a closed barrier gives none.
void RemoteTerminal::setIsBarrierOpen(bool isBarrierOpen) {
    if (!assignIfChanged(mIsBarrierOpen, isBarrierOpen))
        return;
    emit isBarrierOpenChanged();
    if (mIsBarrierOpen)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void RemoteTerminal::setSerialNum(const QString& serialNum) {
    setAndNotify(this, mSerialNum, serialNum, &RemoteTerminal::serialNumChanged);
}

void RemoteTerminal::setCustomsId(const QString& customsId) {
    setAndNotify(this, mCustomsId, customsId, &RemoteTerminal::customsIdChanged);
}

void RemoteTerminal::setLocationId(const QString& locationId) {
    setAndNotify(this, mLocationId, locationId, &RemoteTerminal::locationIdChanged);
}

// Shares customsIdChanged with setCustomsId, as the property declares. When id and name both
// change, the signal comes twice, the first time with the old name still in place; setLocationName
// does the same with locationIdChanged.
void RemoteTerminal::setCustomsName(const QString& customsName) {
    setAndNotify(this, mCustomsName, customsName, &RemoteTerminal::customsIdChanged);
}

void RemoteTerminal::setLocationName(const QString& locationName) {
    setAndNotify(this, mLocationName, locationName, &RemoteTerminal::locationIdChanged);
}

void RemoteTerminal::setCardLevel(const QString& cardLevel) {
    setAndNotify(this, mCardLevel, cardLevel, &RemoteTerminal::cardLevelChanged);
}

void RemoteTerminal::setCardLevelPercent(int cardLevelPercent) {
    setAndNotify(this, mCardLevelPercent, cardLevelPercent, &RemoteTerminal::cardLevelPercentChanged);
}

void RemoteTerminal::setUptime(int uptime) {
    setAndNotify(this, mUptime, uptime, &RemoteTerminal::uptimeChanged);
}
