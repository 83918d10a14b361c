/*
 * Keeps a picture of the card reader from its MQTT messages and sends it commands that settle a
 * Deferred. The state comes only from status messages, while the active card is shared by several
 * paths: found, removed and autoread events, a status that reports Idle, and the answer of a
 * completed command. Commands go through executeRpc(), which stores the card from the answer
 * before it resolves. Waiting for a card depends on the reported state, so the reader has to be
 * enabled and its status received before waitCardFound() can succeed.
 */
#include "cards/RFID.h"

#include "app/Assign.h"
#include "app/EnumText.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "cards/ZEDUd1Ediv.h"
#include "transport/MqttClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>

namespace manager {

namespace {

const LogTag rfidLog("RFID");

// A tag the service reports whose uid is not the reader's form is refused:
// logged, and taken as no tag. A card without a uid is one the reader has not
// numbered yet, as before.
bool acceptedUid(const Tag::Ptr& tag) {
    // A null tag passes because it means that there is no card, which is nothing to refuse.
    // Testing it first also keeps the uid calls after it from dereferencing null.
    if (!tag || tag->uid().isEmpty() || Tag::isReaderUid(tag->uid()))
        return true;
    rfidLog.critical() << "ERROR: Card uid refused : " << Utils::loggable(tag->uid());
    return false;
}

// A device service's error text goes into log lines and the status as it is read.
QString errorText(const QJsonValue& value) {
    // A value that is absent or not a string becomes an empty string here, so a failure can reach
    // the caller without a reason.
    return Utils::loggable(value.toString());
}

} // namespace

RFID::RFID(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic)
    , mRoutes(rfidLog, [](const Utils::JsonPayload&, const MqttMessage& message) {
        rfidLog.critical() << "Failed to parse JSON message: " << Utils::shownPayload(message.payload);
    }) {
    mRoutes.on("/info", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onInfoReceived(json); });
    mRoutes.on("/status", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onStatusReceived(json); });
    // Each of these tells that something happened at the reader: an empty message
    // (a cleared retained one) is no card found, read or taken away.
    mRoutes.on("/card/found", MqttRoutes::Event,
               [this](const QJsonObject& json, const MqttMessage&) { onCardFound(json); });
    mRoutes.on("/card/removed", MqttRoutes::Event,
               [this](const QJsonObject&, const MqttMessage&) { onCardRemoved(); });
    mRoutes.on("/card/autoread", MqttRoutes::Event,
               [this](const QJsonObject& json, const MqttMessage&) { onCardAutoread(json); });

    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    // Only the topics routed above: a filter over the whole base would also take
    // in answers on "/response/<id>", and one already on its way when a request
    // with that id goes out would settle the request in place of the service's
    // own answer. Each command subscribes to its one answer topic itself, before
    // it publishes the request.
    for (const char* suffix : {"/info", "/status", "/card/found", "/card/removed", "/card/autoread"})
        mClient.subscribe(mTopic + suffix, 0);
}

// Init, Updating, Error and Unknown count as not active; Idle counts as active although the radio
// field is off then.
bool RFID::active() const {
    return mState == Idle || mState == Searching || mState == CardFound;
}

// Completion does not change mState; that follows with the service's next status message.
Deferred<RFID::Result> RFID::enable(bool autoread) {
    return executeRpc("/enable", QJsonObject{{"autoread", autoread}}, CommandTimeout);
}

Deferred<RFID::Result> RFID::disable() {
    return executeRpc("/disable", QJsonObject{}, CommandTimeout);
}

Deferred<RFID::Result> RFID::createCard(const QString& templateName) {
    return executeRpc("/card/create", QJsonObject{{"template", templateName}}, CommandTimeout);
}

Deferred<RFID::Result> RFID::readCard(QString templateName, int usageLogs) {
    return executeRpc("/card/read",
                      QJsonObject{{"template", templateName}, {"usageLogs", usageLogs}, {"topupLogs", 0}},
                      CommandTimeout);
}

// A null card still sends the request, with empty parameters, and leaves it to the service to
// answer. The type travels as its enum number, so renumbering the enum would change the message.
Deferred<RFID::Result> RFID::writeCard(Card::Ptr card) {
    QJsonObject params;
    if (card) {
        params["uid"] = card->uid();
        params["type"] = static_cast<int>(card->type());
        params["template"] = card->name();
        params["data"] = card->data();
    }
    return executeRpc("/card/write", params, CommandTimeout);
}

// Answers from the last reported state. With a card at hand it returns an already resolved
// Deferred and msec plays no part; while searching it waits for the next announcement; in the
// remaining states, Idle and Updating among them, it rejects at once instead of letting the time
// run out.
Deferred<RFID::Result> RFID::waitCardFound(int msec) {
    switch (mState) {
    case CardFound:
        if (mActiveCard) {
            Deferred<Result> result;
            result.resolve(Result{mActiveCard, QString()});
            return result;
        }
        // A completed answer without a card has cleared the active card while the
        // reader still holds one: the service announces it again, so wait for that.
        return waitNextCard(msec);
    case Searching:
        return waitNextCard(msec);
    default: {
        Deferred<Result> result;
        result.reject(Result{Tag::Ptr(), "RF is disabled"});
        return result;
    }
    }
}

Deferred<RFID::Result> RFID::waitNextCard(int msec) {
    Deferred<Result> result;
    mClient.waitTopic(mTopic + "/card/found", msec)
        .fail([result](const QJsonValue& error) {
            result.reject(Result{Tag::Ptr(), error.toString()});
        })
        .done([result](const QJsonValue& json) {
            // The tag is parsed from the message itself and not taken from mActiveCard, so the
            // result does not depend on whether onCardFound() has already handled the same
            // message. A refused uid ends the wait with a rejection; it does not go on waiting for
            // another card.
            const Tag::Ptr tag = Tag::fromJson(json.toObject());
            if (!acceptedUid(tag))
                result.reject(Result{Tag::Ptr(), QStringLiteral("Invalid card uid")});
            else
                result.resolve(Result{tag, QString()});
        });
    return result;
}

// The topic alone carries the order, hence the empty payload. It is not retained, so a reader that
// connects later does not beep for an old card.
bool RFID::beepValid() {
    return mClient.publish(QByteArray(), mTopic + "/beep/valid", 0, false);
}

bool RFID::beepInvalid() {
    return mClient.publish(QByteArray(), mTopic + "/beep/invalid", 0, false);
}

Card::Ptr RFID::cardFactory(const QJsonObject& json) {
    // Only one template is known here. Another template, an object without one and a refused uid
    // all give null, so callers cannot tell these cases apart from an answer that holds no card.
    if (json.value("template").toString() != ZEDUd1Ediv::Name)
        return Card::Ptr();
    const Card::Ptr card = ZEDUd1Ediv::fromJson(json);
    return acceptedUid(card) ? card : Card::Ptr();
}

QString RFID::stateToStr(State state) {
    return enumText(state);
}

RFID::State RFID::stateFromJson(const QJsonValue& value, const LogTag& tag) {
    // A missing state gives Init without a log entry, while a JSON null is a present value and
    // ends as Unknown.
    if (value.isUndefined())
        return Init;
    if (value.isDouble()) {
        // The number has to match an enumerator exactly: 2.5 matches none, and a number sent as a
        // string never gets here. Both are logged and become Unknown.
        for (State state : {Init, Idle, Searching, CardFound, Updating, Error})
            if (value.toDouble() == static_cast<int>(state))
                return state;
    }
    // A JSON document holds an array or an object, so the bare value is wrapped in an array to
    // print it, and the brackets are cut off again. For the string busy the text ["busy"] has 8
    // characters, and the 6 from index 1 leave "busy" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    tag.critical() << "ERROR: Unknown state : "
                   << Utils::loggable(QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2)));
    return Unknown;
}

Deferred<RFID::Result> RFID::executeRpc(const QString& suffix, const QJsonObject& params, int msec) {
    Deferred<Result> result;
    const QString id = QString::number(++mRequestCounter);
    // The answer may come after this object is gone. The guarded pointer then skips the active
    // card, while the caller's Deferred is still settled.
    QPointer<RFID> self(this);
    mClient.executeRpc(mTopic + suffix, id, params, msec)
        .fail([result](const QJsonValue& error) {
            result.reject(Result{Tag::Ptr(), error.toString()});
        })
        .done([self, result](const QJsonValue& answer) {
            const QJsonObject json = answer.toObject();
            // A failed command leaves the active card as it was; only a completed one replaces it.
            if (!json.value("completed").toBool(false)) {
                result.reject(Result{Tag::Ptr(), errorText(json.value("error").toObject().value("what"))});
                return;
            }
            // This holds for each command, enable() and disable() included: a completed answer
            // whose data yields no card clears the active card and still resolves, with a null
            // card. The card is stored before resolving, so the caller's handlers already see it
            // as the active one.
            const Card::Ptr card = cardFactory(json.value("data").toObject());
            if (self)
                self->setActiveCard(card);
            result.resolve(Result{card, QString()});
        });
    return result;
}

void RFID::onMqttReceived(const QByteArray& payload, const QString& topic) {
    mRoutes.route(mTopic, MqttMessage{topic, payload});
}

void RFID::onInfoReceived(const QJsonObject& json) {
    const QJsonObject device = json.value("device").toObject();
    setUid(device.value("uid").toString());
    setFirmware(device.value("firmware").toString());
    setManufacturer(device.value("manufacturer").toString());
    setModel(device.value("model").toString());
    setSoftware(json.value("service").toObject().value("version").toString());
}

void RFID::onStatusReceived(const QJsonObject& json) {
    if (!json.value("service").toBool(false)) {
        // The state is set before the error text, so a directly connected slot on stateChanged
        // still reads the previous error. The active card is left untouched on this path.
        setState(Error);
        setError("Service is offline");
        return;
    }

    const QJsonObject device = json.value("device").toObject();
    setState(stateFromJson(device.value("state"), rfidLog));
    const QJsonValue error = device.value("error");
    setError(error.isNull() || error.isUndefined() ? QString() : errorText(error));

    // With the field off the reader can no longer vouch for a card. It is dropped with
    // activeCardChanged only, without cardRemoved, since nobody reported it taken away. Slots on
    // stateChanged run earlier and still see the old card.
    if (mState == Idle && mActiveCard) {
        rfidLog.warning() << "WARN: RF disabled. Clearing active card";
        setActiveCard(Tag::Ptr());
    }
}

void RFID::onCardFound(const QJsonObject& json) {
    const Tag::Ptr tag = Tag::fromJson(json);
    // A refused card leaves the previous active card in place and emits nothing, so listeners
    // never learn of it through cardFound.
    if (!acceptedUid(tag))
        return;
    setActiveCard(tag);
    emit cardFound(mActiveCard);
}

void RFID::onCardRemoved() {
    const Tag::Ptr card = mActiveCard;
    // The signal goes out before the card is cleared, so directly connected slots can still read
    // it as the active card. The local copy keeps the tag alive meanwhile. It is null when no card
    // was active, and the signal is emitted all the same.
    emit cardRemoved(card);
    setActiveCard(Tag::Ptr());
}

void RFID::onCardAutoread(const QJsonObject& json) {
    // A failed automatic read is reported without touching the active card, as the card may still
    // lie at the reader.
    if (json.contains("error")) {
        emit cardAutoreadFailed(errorText(json.value("error").toObject().value("what")));
        return;
    }
    setActiveCard(cardFactory(json));
    // Slots have to accept null: a card of another template or with a refused uid clears the
    // active card and is still announced here.
    emit cardAutoread(mActiveCard.dynamicCast<Card>());
}

void RFID::setUid(const QString& uid) {
    setAndNotify(this, mUid, uid, &RFID::uidChanged);
}

void RFID::setManufacturer(const QString& manufacturer) {
    setAndNotify(this, mManufacturer, manufacturer, &RFID::manufacturerChanged);
}

void RFID::setModel(const QString& model) {
    setAndNotify(this, mModel, model, &RFID::modelChanged);
}

void RFID::setFirmware(const QString& firmware) {
    setAndNotify(this, mFirmware, firmware, &RFID::firmwareChanged);
}

void RFID::setSoftware(const QString& software) {
    setAndNotify(this, mSoftware, software, &RFID::softwareChanged);
}

void RFID::setError(const QString& error) {
    setAndNotify(this, mError, error, &RFID::errorChanged);
}

void RFID::setState(State state) {
    // Repeated status messages with the same state stop here, so stateChanged marks real
    // transitions only.
    if (!assignIfChanged(mState, state))
        return;
    rfidLog.info() << "State changed : " << stateToStr(state);
    emit stateChanged();
}

void RFID::setActiveCard(Tag::Ptr card) {
    // Compares the pointers, not the uids: the same card parsed again into a new object counts as
    // a change and signals once more, while clearing an already empty card does nothing.
    if (mActiveCard == card)
        return;
    rfidLog.info() << "Active tag changed : old=" << Tag::uidOf(mActiveCard) << " new=" << Tag::uidOf(card);
    mActiveCard = card;
    emit activeCardChanged();
}

} // namespace manager
