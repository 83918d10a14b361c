#pragma once

// The card simulator (sim/cards.py) for one test: both device services under
// the test's own base topics on the test's broker, driven through its control
// topic with the request/response convention.

#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class CardSimulator {
public:
    CardSimulator(const MosquittoBroker& broker, const QString& base, const QString& model)
        : mBroker(broker)
        , mBase(base)
        , mModel(model) {}

    // Returns once the simulator has published its retained info and status.
    bool start(const QStringList& options = {}) {
        return mProcess.start(QStringList{"--host", mBroker.host(), "--port", QString::number(mBroker.port()),
                                          "--model", mModel, "--dispenser", dispenserTopic(), "--rfid",
                                          rfidTopic()} +
                              options);
    }

    const QString& model() const { return mModel; }
    QString dispenserTopic() const { return mBase + "/dispenser"; }
    QString rfidTopic() const { return mBase + "/rfid"; }
    const SimulatorProcess& process() const { return mProcess; }

    // Sends a control command through the client and returns the answer's data;
    // an empty object when the command failed or went unanswered.
    QJsonObject control(manager::MqttClient& client, const QJsonObject& command) {
        bool settled = false;
        QJsonObject answer;
        client.executeRpc("sim/cards/control", QString::number(++mControlId), command, Timeouts::Prompt)
            .fail([&settled](const QJsonValue&) { settled = true; })
            .done([&settled, &answer](const QJsonValue& value) {
                settled = true;
                answer = value.toObject();
            });
        // The call settles by its own time-out at the latest.
        if (!QTest::qWaitFor([&settled] { return settled; }, Timeouts::Round) ||
            !answer.value("completed").toBool()) {
            qWarning().noquote() << "control failed:" << QJsonDocument(command).toJson(QJsonDocument::Compact)
                                 << QJsonDocument(answer).toJson(QJsonDocument::Compact);
            return QJsonObject();
        }
        return answer.value("data").toObject(QJsonObject{{"completed", true}});
    }

private:
    const MosquittoBroker& mBroker;
    QString mBase;
    QString mModel;
    int mControlId = 0;
    SimulatorProcess mProcess{QStringLiteral("cards")};
};
