#pragma once

#include "deferred/deferreddata.h"
#include "transport/HttpClient.h"

#include <QDateTime>
#include <QJsonValue>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <optional>

class Config;
class QAuthenticator;
class QNetworkReply;

namespace manager {
class CameraManager;
}

namespace Backend {

class ESB;

// Client of the lane's weighing server: posts the card id and the plate of each
// entry passage with the terminal's scale id and hands back the server's
// passage record. The server's address and the scale id come from local/url and
// local/scaleId; while either is missing, the service bus is asked which
// weighing equipment serves the front plate camera ("alpr1"), and the answer is
// written into the settings. A lookup that cannot run or fails is repeated 15 s
// later, until the client is configured.
class LocalServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString cardId;
        QString licensePlate;
    };

    struct Response {
        QString id;
        QString licensePlate;
        QString cardId;
        QString scaleId;
        QString status;
        double weightKg = 0;
        QDateTime createdAt;
        QDateTime weightAssociatedAt;
        QDateTime sentToEsbAt;
        int retryCount = 0;
        QString lastErrorMessage;
    };

    static constexpr std::chrono::milliseconds LookupRetry{15000};

    // The bus client and the camera manager are the terminal's; they outlive the
    // client, which belongs to the entry engine.
    LocalServer(Config& config, ESB* esb, manager::CameraManager* cameras, QObject* parent = nullptr);
    // The same with another wait before a lookup is repeated.
    LocalServer(Config& config, ESB* esb, manager::CameraManager* cameras,
                std::chrono::milliseconds lookupRetry, QObject* parent = nullptr);

    // Rejected with a default-made record when the client is not configured or the
    // request fails; a success whose answer is no passage record (or holds keys of
    // the wrong type) resolves with what could be read, the rest empty.
    Deferred<Response> sendData(const Request& request);
    QDateTime lastComms() const { return mLastComms; }

    void onConfigChanged(const QVariantMap& changes);
    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void performLookup();

    // A bare address (no "://") becomes http://<address>:8080.
    static QString parseUrl(const QString& address);
    // The record of an answer body: a body that is no record, or a key of the wrong
    // type, is logged and read as empty.
    static Response parseResponse(const QJsonValue& body);
    // An address a request can go to: http or https with a host.
    static bool isServerUrl(const QUrl& url);

signals:
    void lastCommsChanged();
    void dataResponseReceived(Backend::LocalServer::Response resp);

private:
    void initClient();
    void initConfig();
    bool isConfigured() const;
    QUrl createUrl(const QString& path) const;
    void handleErrorResponse(int status, const QJsonValue& body);
    void setLastComms(const QDateTime& lastComms);
    int responseTimeout() const;
    bool lookupStillNeeded() const;
    void onLookupAnswer(const QString& weighingId, const QString& localServerIp);
    void onLookupFailed();
    void retryLookup();

    Config& mConfig;
    QDateTime mLastComms;
    HttpClient mClient;
    QPointer<ESB> mEsb;
    QPointer<manager::CameraManager> mCameras;
    QTimer mLookupTimer;
    // Counts the lookups started (or put off), so that a handler can tell whether
    // one began while it wrote the settings.
    quint64 mLookups = 0;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::LocalServer::Response)
