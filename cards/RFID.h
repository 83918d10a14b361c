#pragma once

#include "cards/Card.h"
#include "cards/Tag.h"
#include "deferred/deferreddata.h"
#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Link to the RFID reader/writer service: mirrors its identity and state, keeps
// the tag or card last reported on the reader and sends the card commands as
// request/response calls.
class RFID : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid NOTIFY uidChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(Tag::Ptr activeCard READ activeCard NOTIFY activeCardChanged)
    // The interface files cannot read a Tag::Ptr: they show the card by its uid.
    Q_PROPERTY(QString activeCardUid READ activeCardUid NOTIFY activeCardChanged)
    Q_PROPERTY(bool active READ active NOTIFY stateChanged)

public:
    // The service sends the same numbers. Unknown stands for a state the service
    // reported that is none of these: never cast, the reader is not counted active.
    // Registered with the meta-object system so that the interface files read it as its number.
    enum State { Unknown = -1, Init = 0, Idle = 1, Searching = 2, CardFound = 3, Updating = 4, Error = 5 };
    Q_ENUM(State)

    struct Result {
        Tag::Ptr card;
        QString error;
    };

    // Every command waits this long for its answer.
    static constexpr int CommandTimeout = 3000;

    RFID(MqttClient& client, const QString& topic, QObject* parent = nullptr);

    const QString& uid() const { return mUid; }
    const QString& manufacturer() const { return mManufacturer; }
    const QString& model() const { return mModel; }
    const QString& firmware() const { return mFirmware; }
    const QString& software() const { return mSoftware; }
    const QString& error() const { return mError; }
    State state() const { return mState; }
    Tag::Ptr activeCard() const { return mActiveCard; }
    QString activeCardUid() const { return mActiveCard ? mActiveCard->uid() : QString(); }
    bool active() const;

    Deferred<Result> enable(bool autoread);
    Deferred<Result> disable();
    Deferred<Result> createCard(const QString& templateName);
    Deferred<Result> readCard(QString templateName, int usageLogs);
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> waitCardFound(int msec);

    bool beepValid();
    bool beepInvalid();

    static Card::Ptr cardFactory(const QJsonObject& json);
    static QString stateToStr(State state);
    // The reader state a status reports: Init when it reports none, Unknown when
    // the value is none of the service's numbers (a text or a fraction included),
    // logged under the caller's tag with the value as it came.
    static State stateFromJson(const QJsonValue& value, const LogTag& tag);

    // A message handed to the link as the client delivers a live one; only this
    // link's topics are taken.
    void onMqttReceived(const QByteArray& payload, const QString& topic);

signals:
    void uidChanged();
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void stateChanged();
    void errorChanged();
    void activeCardChanged();
    void cardFound(Tag::Ptr tag);
    void cardRemoved(Tag::Ptr tag);
    void cardAutoread(Card::Ptr card);
    void cardAutoreadFailed(QString error);
    void updateProgress(int percent, int minutes, int seconds);

private:
    Deferred<Result> executeRpc(const QString& suffix, const QJsonObject& params, int msec);
    Deferred<Result> waitNextCard(int msec);

    void onInfoReceived(const QJsonObject& json);
    void onStatusReceived(const QJsonObject& json);
    void onCardFound(const QJsonObject& json);
    void onCardRemoved();
    void onCardAutoread(const QJsonObject& json);

    void setUid(const QString& uid);
    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setError(const QString& error);
    void setState(State state);
    void setActiveCard(Tag::Ptr card);

    MqttClient& mClient;
    QString mTopic;
    MqttRoutes mRoutes;
    QString mUid;
    QString mManufacturer;
    QString mModel;
    QString mFirmware;
    QString mSoftware;
    State mState = Init;
    QString mError;
    int mRequestCounter = 0;
    Tag::Ptr mActiveCard;
};

} // namespace manager
