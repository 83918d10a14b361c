#pragma once

#include "deferred/deferreddata.h"
#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Link to the card dispenser service: mirrors the dispenser's identity, sensors
// and cartridge, relays its card events and sends its seven commands as
// request/response calls.
class Dispenser : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString cartridge READ cartridge NOTIFY cartridgeChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool isJammed READ isJammed NOTIFY isJammedChanged)
    Q_PROPERTY(bool isDoorOpen READ isDoorOpen NOTIFY isDoorOpenChanged)
    Q_PROPERTY(bool cardInMouth READ cardInMouth NOTIFY cardInMouthChanged)
    Q_PROPERTY(bool cardInRfid READ cardInRfid NOTIFY cardInRfidChanged)
    Q_PROPERTY(int cartridgePercent READ cartridgePercent NOTIFY cartridgePercentChanged)

public:
    // The code of a command that got no answer: time-out, no connection, or an
    // answer that is not a JSON object.
    static constexpr int NoAnswer = -1;

    // code: 0 on success, the dispenser's own code on a reported failure, NoAnswer
    // when no answer came.
    struct Result {
        int code = 0;
        QString error;
    };

    // A card move may take the machine a while; every command waits this long.
    static constexpr int CommandTimeout = 30000;

    Dispenser(MqttClient& client, const QString& topic, QObject* parent = nullptr);

    const QString& manufacturer() const { return mManufacturer; }
    const QString& model() const { return mModel; }
    const QString& firmware() const { return mFirmware; }
    const QString& software() const { return mSoftware; }
    const QString& cartridge() const { return mCartridge; }
    bool active() const { return mActive; }
    bool isJammed() const { return mIsJammed; }
    bool isDoorOpen() const { return mIsDoorOpen; }
    bool cardInMouth() const { return mCardInMouth; }
    bool cardInRfid() const { return mCardInRfid; }
    int cartridgePercent() const { return mCartridgePercent; }

    Deferred<Result> accept();
    Deferred<Result> issue();
    Deferred<Result> dispose();
    Deferred<Result> eject();
    Deferred<Result> collect();
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();

    // Waits for the driver to take the card from the mouth; 0 waits without limit.
    Deferred<Result> waitCollect(int sec);

    // Bit 0 switches the red LED, bit 1 the green one.
    bool setLEDs(unsigned char leds);

    // A message handed to the link as the client delivers a live one; only this
    // link's topics are taken.
    void onMqttReceived(const QByteArray& payload, const QString& topic);

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void activeChanged();
    void isJammedChanged();
    void isDoorOpenChanged();
    void cardInMouthChanged();
    void cardInRfidChanged();
    void cartridgeChanged();
    void cartridgePercentChanged();
    void sensorsChanged();
    void cardInserted();
    void cardRemoved();
    void cardDisposed();

private:
    Deferred<Result> executeRpc(const QString& suffix, const QJsonObject& params, int msec);

    void onInfoReceived(const QJsonObject& json);
    void onStatusReceived(const QJsonObject& json);

    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setActive(bool active);
    void setIsJammed(bool isJammed);
    void setIsDoorOpen(bool isDoorOpen);
    void setCardInMouth(bool cardInMouth);
    void setCardInRfid(bool cardInRfid);
    void setCartridge(const QString& cartridge);
    void setCartridgePercent(int cartridgePercent);

    MqttClient& mClient;
    QString mTopic;
    MqttRoutes mRoutes;
    QString mManufacturer;
    QString mModel;
    QString mFirmware;
    QString mSoftware;
    bool mActive = false;
    bool mIsJammed = false;
    bool mIsDoorOpen = false;
    bool mCardInMouth = false;
    bool mCardInRfid = false;
    QString mCartridge;
    int mCartridgePercent = 0;
    int mRequestCounter = 0;
};

} // namespace manager
