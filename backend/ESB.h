#pragma once

#include "deferred/deferreddata.h"
#include "transport/HttpClient.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <chrono>

class Config;
class QAuthenticator;
class QNetworkReply;

namespace Backend {

// Client of the service bus. A version request (the heartbeat) watches the link:
// the first comes a random 1 to 10 s after construction, each next one
// esb/hbIntervalSec seconds after the previous one was answered or failed, none
// while esb/url is no valid address, and one at once on any change of the esb
// group. The passage calls (permission, camera data, equipment lookup) share the
// one HTTP client and never move the state.
class ESB : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State { Init = 0, Online = 1, Error = 2, Stopped = 3 };
    Q_ENUM(State)

    struct PermissionReq {
        QDateTime timestamp;
        QString cardReaderId;
        QString cardId;
    };

    struct PermissionResp {
        QString code;
        QString descr;
        bool cardReturn = false;
    };

    struct TruckAlprFront {
        QDateTime timestamp;
        QString cardReaderId;
        QString alprId;
        QString cardId;
        QString frontPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList frontImages;
        QString countryCode;
        QString adrPlate;
        QString adrPlateImage;
    };

    struct TruckAlprBack {
        QDateTime timestamp;
        QString cardReaderId;
        QString backAlprId;
        QString sideCcr1;
        QString sideCcr2;
        QString cardId;
        QString backPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList backImages;
        QString containerISOCode;
        QStringList containerImages;
        QString countryCode;
        QString adrPlate;
        QString adrPlateImage;
    };

    struct LookupResp {
        QString weighingId;
        QString localServerIp;
    };

    explicit ESB(Config& config, QObject* parent = nullptr);
    // The same with a chosen wait before the first heartbeat, in place of the
    // random 1 to 10 s that spreads the terminals of a gate over time.
    ESB(Config& config, std::chrono::milliseconds startDelay, QObject* parent = nullptr);

    QString version() const { return mVersion; }
    State state() const { return mState; }
    QString reason() const { return mReason; }
    QDateTime lastComms() const { return mLastComms; }

    static QString stateToStr(State state);

    // Resolved only when the bus answers the code "OPEN".
    Deferred<PermissionResp> permissionRequest(const PermissionReq& req);
    // The event id of the bus, or the failure text.
    Deferred<QString> sendAlprFront(const TruckAlprFront& rec);
    Deferred<QString> sendAlprBack(const TruckAlprBack& rec);
    Deferred<LookupResp> equipmentLookupByAlprId(const QString& id);
    Deferred<QString> requestVersion();

    void checkState();
    void onConfigChanged(const QVariantMap& changes);
    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);

    // The request bodies, every key present (null where a text is empty or a marker).
    static QJsonObject toJson(const PermissionReq& req);
    static QJsonObject toJson(const TruckAlprFront& rec);
    static QJsonObject toJson(const TruckAlprBack& rec);

signals:
    void versionChanged();
    void stateChanged();
    void lastCommsChanged();
    void permissionResponse(Backend::ESB::PermissionResp resp);

private:
    void initClient();
    void initTimer();
    void setState(State state, const QString& reason);
    void setVersion(const QString& version);
    void setLastComms(const QDateTime& lastComms);
    QUrl createUrl(const QString& path) const;
    Deferred<QJsonObject> getRequest(const QUrl& url);
    Deferred<QJsonObject> postRequest(const QUrl& url, const QJsonObject& object);
    Deferred<QJsonObject> handleReply(const Deferred<int, QJsonValue>& reply);
    void handleErrorResponse(int status, const QJsonValue& body);
    Deferred<QString> sendAlpr(const QString& path, const QJsonObject& body);
    int responseTimeout() const;
    int setting(const QString& key, int fallback, int minimum, int maximum) const;

    Config& mConfig;
    State mState = Init;
    QString mReason;
    QString mVersion;
    QDateTime mLastComms;
    HttpClient mClient;
    QTimer mHeartbeatTimer;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::ESB::PermissionResp)
