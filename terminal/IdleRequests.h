#pragma once

#include "cards/CardIssuer.h"
#include "deferred/deferreddata.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace manager {
class MqttClient;
}

// What the Idle state asks of the card devices so that the next truck can be
// served (the exit's card acceptance, the entry's card preparation), followed
// until it is answered. A request that failed keeps the terminal out of order
// with its reason until an answer comes: it is asked again as soon as the link
// to the devices is back, or after the retry interval when the link stood and
// the device itself failed. A stop of the engine ends the asking (its next
// start asks anew), not the failure: only an answer ends that.
class IdleRequests : public QObject {
    Q_OBJECT

public:
    using Result = manager::CardIssuer::Result;

    explicit IdleRequests(manager::MqttClient& link, QObject* parent = nullptr);

    // Follows the answer to the request whose failure reads `failed` ("Failed
    // to enable card auto-accept"); should it fail, `again` asks it anew when
    // due, `retryMsec` after the failure while the link stands.
    void follow(const QString& failed, const Deferred<Result>& answer, int retryMsec,
                const std::function<void()>& again);
    // Answers still under way are dropped, and nothing is asked again.
    void stop();

    // The first failure not answered since ("Failed to enable card auto-accept
    // : Not connected"); empty when there is none.
    QString failure() const;

signals:
    void changed();

private:
    struct Failure {
        QString failed;
        QString error;
        // Empty once asked again, or after a stop.
        std::function<void()> again;
    };

    void onAnswered(const QString& failed);
    void onFailed(const QString& failed, const QString& error, int retryMsec,
                  const std::function<void()>& again);
    // Every failure not yet asked again; `linkBack` says why, for the log.
    void askAgain(bool linkBack);
    void setFailures(const QList<Failure>& failures);

    manager::MqttClient& mLink;
    QList<Failure> mFailures;
    QTimer mRetry;
    // Bumped by stop(): the answers of requests made before are dropped.
    quint64 mRun = 0;
};
