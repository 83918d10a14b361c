#pragma once

#include "backend/Transaction.h"
#include "backend/TransactionQueue.h"
#include "deferred/deferreddata.h"
#include "transport/HttpClient.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class Config;
class Terminal;
class QAuthenticator;
class QNetworkReply;

namespace Backend {

class Database;

// The terminal's link with the card back office. One single-shot tick drives it:
// it checks that the terminal is registered (registers it when not) and has its
// identity values, downloads the reference data and then sends a heartbeat every
// card-bo/hbIntervalSec seconds, reacting to each answer (blacklist, software
// update, configuration, remote commands). Three intervals without an answer
// (on the monotonic clock) put the link in Error; 5 s later it starts over.
// Transactions go through a persistent queue of their own.
//
// The terminal's accessors are read only while the link runs.
class CardBO : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State : int { Init = 0, NotRegistered = 1, Online = 2, Error = 3, Stopped = 4, Disabled = 5 };
    Q_ENUM(State)

    static constexpr int RequestTimeout = 30000;
    static constexpr int FirstTick = 500;

    CardBO(Config& config, Database& database, Terminal& terminal, QObject* parent = nullptr);

    static QString stateToStr(State state);

    State state() const { return mState; }
    QString reason() const { return mReason; }
    QDateTime lastComms() const { return mLastComms; }
    QString blacklistVer() const;
    TransactionQueue& transactionQueue() { return mQueue; }
    const TransactionQueue& transactionQueue() const { return mQueue; }
    // What the last tick armed, for a look at the schedule without waiting it out.
    const QTimer& tickTimer() const { return mTickTimer; }

    Deferred<> registerDevice();
    Deferred<> heartbeat();
    Deferred<> updateData();
    Deferred<> updateBlacklist(const QString& version);
    Deferred<> clearProgress();
    // Settles with the HTTP answer; the queue books it.
    Deferred<int, QJsonValue> transmitTransaction(const Transaction::Ptr& transaction);

    // Sections of the heartbeat.
    QJsonArray statusToJson() const;
    QJsonObject networkToJson() const;
    QJsonArray configToJson() const;
    static bool shouldExclude(const QString& key);
    static QString mapType(const QVariant& value);

public slots:
    void start();
    void stop();
    // The link's next step; the tick timer runs it, and anyone may run it at once.
    void onTick();
    // A passage's transaction, stored before the barrier opens and held back
    // until sendTransaction hands over the final one with the same uuid.
    void reserveTransaction(const Backend::Transaction::Ptr& transaction);
    void sendTransaction(const Backend::Transaction::Ptr& transaction);
    void processPendingTransactions();
    Deferred<> sendProgress(const QString& operation, int progress);
    void sendCommandResult(const QString& id, const QString& command, bool result,
                           const QString& error = QString());

signals:
    void stateChanged();
    void lastCommsChanged();
    void commandReceived(const QString& id, const QString& command);

private:
    void setState(State state, const QString& reason);
    void setLastComms(const QDateTime& lastComms);

    int tickInterval(State state) const;
    void processStateInit();
    void processStateNotRegistered();
    void processStateOnline();
    bool checkTerminalRegistered();
    bool checkTerminalReady();
    bool hasLostComms() const;
    int hbIntervalSec() const;

    void initClient();
    QUrl createUrl(const QString& path, const QUrlQuery& query = QUrlQuery()) const;
    // Hands a successful answer to its handler; a handler returning false fails the request.
    Deferred<> handle(const Deferred<int, QJsonValue>& reply,
                      const std::function<bool(int, const QJsonValue&)>& handler);
    void handleErrorResponse(int status, const QJsonValue& body);
    bool handleRegisterResponse(int status, const QJsonValue& body);
    bool handleHeartbeatResponse(int status, const QJsonValue& body);
    bool handleUpdateDataResponse(int status, const QJsonValue& body);
    bool handleBlacklistResponse(int status, const QJsonValue& body);
    void applyConfig(const QJsonObject& answer);
    QJsonObject heartbeatBody();

    void onParamChanged(const QString& key, const QVariant& value);
    void onConfigChanged(const QVariantMap& changes);
    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);

    Config& mConfig;
    Database& mDb;
    Terminal& mTerminal;
    State mState = Stopped;
    QString mReason;
    QDateTime mLastComms;
    // Time since the last heartbeat answer: a wall clock put back would keep the link
    // "Online" while nothing answers.
    QElapsedTimer mSinceLastComms;
    HttpClient mClient;
    QTimer mTickTimer;
    TransactionQueue mQueue;
};

} // namespace Backend
