#pragma once

// A device service played by the test over its own MQTT connection: it answers
// each request "<base>/<cmd>/request/<id>" on "<base>/<cmd>/response/<id>" with
// the next answer queued for that command ({"completed":true} when none is
// queued, nothing at all for a queued silence), records the requests and every
// message under its base, and publishes events on the service's topics.

#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "transport/MqttClient.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QQueue>
#include <QSignalSpy>

#include <memory>

class ScriptedService : public QObject {
public:
    struct Request {
        QString command;
        QString id;
        QByteArray payload;
        QJsonObject params() const { return QJsonDocument::fromJson(payload).object(); }
    };

    ScriptedService(const MosquittoBroker& broker, const QString& base)
        : mBase(base) {
        mClient.setHostname(broker.host());
        mClient.setPort(broker.port());
        mClient.setClientId(base + "-service");
        mClient.subscribe(mBase + "/#", 1);
        connect(&mClient, &manager::MqttClient::received, this,
                [this](const QByteArray& payload, const QByteArray& topic) { onReceived(payload, topic); });
    }

    bool start() {
        QSignalSpy connected(&mClient, &manager::MqttClient::connected);
        mClient.connect();
        return connected.wait(Timeouts::Prompt);
    }

    void answer(const QString& command, const QByteArray& payload) { mAnswers[command].enqueue(payload); }
    void answer(const QString& command, const QJsonObject& json) {
        answer(command, QJsonDocument(json).toJson(QJsonDocument::Compact));
    }
    void staySilent(const QString& command) { mAnswers[command].enqueue(Silence); }

    bool publish(const QString& suffix, const QByteArray& payload) {
        return mClient.publish(payload, mBase + suffix, 1);
    }

    const QList<Request>& requests() const { return mRequests; }
    // Every message seen under the base, requests and the service's own included: (topic, payload).
    const QList<QPair<QString, QByteArray>>& messages() const { return mMessages; }

private:
    static inline const QByteArray Silence = QByteArrayLiteral("\x01silence");

    void onReceived(const QByteArray& payload, const QByteArray& topicName) {
        const QString topic = QString::fromUtf8(topicName);
        mMessages.append({topic, payload});
        const int marker = topic.lastIndexOf("/request/");
        if (!topic.startsWith(mBase + "/") || marker < 0)
            return;
        Request request{topic.mid(mBase.size() + 1, marker - mBase.size() - 1), topic.mid(marker + 9),
                        payload};
        mRequests.append(request);

        QQueue<QByteArray>& queue = mAnswers[request.command];
        const QByteArray answer = queue.isEmpty() ? QByteArray(R"({"completed":true})") : queue.dequeue();
        if (answer != Silence)
            mClient.publish(answer, mBase + "/" + request.command + "/response/" + request.id, 1);
    }

    QString mBase;
    manager::MqttClient mClient;
    QHash<QString, QQueue<QByteArray>> mAnswers;
    QList<Request> mRequests;
    QList<QPair<QString, QByteArray>> mMessages;
};

// The client under test, connected to the broker, with a way to know that the
// subscriptions its links made before connecting are in place.
class LinkClient {
public:
    explicit LinkClient(const MosquittoBroker& broker, const QString& id) {
        client.setHostname(broker.host());
        client.setPort(broker.port());
        client.setClientId(id);
    }

    // Connects, then waits for a message on a topic subscribed after the links'
    // own filters: the broker handles a connection's subscriptions in order.
    bool start() {
        QSignalSpy connected(&client, &manager::MqttClient::connected);
        client.connect();
        if (!connected.wait(Timeouts::Prompt))
            return false;
        QSignalSpy received(&client, &manager::MqttClient::received);
        client.subscribe(mProbe, 1);
        client.publish("probe", mProbe, 1);
        for (int waited = 0; waited < Timeouts::Prompt; waited += 50) {
            for (const QList<QVariant>& message : qAsConst(received))
                if (message.at(1).toByteArray() == mProbe.toUtf8())
                    return true;
            received.wait(50);
        }
        return false;
    }

    manager::MqttClient client;

private:
    QString mProbe = QStringLiteral("probe/") + QString::number(quintptr(this));
};
