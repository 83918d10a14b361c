#pragma once

// The card simulator (sim/cards.py) for one test: both device services under
// the test's own base topics on the test's broker, driven through its control
// topic with the request/response convention.

#include "common/MosquittoBroker.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>

class CardSimulator {
public:
    CardSimulator(const MosquittoBroker& broker, const QString& base, const QString& model)
        : mBroker(broker)
        , mBase(base)
        , mModel(model) {}
    ~CardSimulator() { stop(); }

    // Returns once the simulator has published its retained info and status.
    bool start() {
        mProcess.reset(new ChildProcess);
        mProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter: it carries python3-paho-mqtt.
        mProcess->start("/usr/bin/python3",
                        {QStringLiteral(GATE_SOURCE_DIR "/sim/cards.py"), "--host", mBroker.host(), "--port",
                         QString::number(mBroker.port()), "--model", mModel, "--dispenser", dispenserTopic(),
                         "--rfid", rfidTopic()});
        if (!mProcess->waitForStarted(5000))
            return false;
        QByteArray output;
        while (!output.contains("ready\n")) {
            if (!mProcess->waitForReadyRead(10000))
                return false;
            output += mProcess->readAllStandardOutput();
        }
        return true;
    }

    void stop() {
        if (!mProcess)
            return;
        mProcess->terminate();
        if (!mProcess->waitForFinished(5000))
            mProcess->kill();
        mProcess->waitForFinished(5000);
        mProcess.reset();
    }

    const QString& model() const { return mModel; }
    QString dispenserTopic() const { return mBase + "/dispenser"; }
    QString rfidTopic() const { return mBase + "/rfid"; }

    // Sends a control command through the client and returns the answer's data;
    // an empty object when the command failed or went unanswered.
    QJsonObject control(manager::MqttClient& client, const QJsonObject& command) {
        bool settled = false;
        QJsonObject answer;
        client.executeRpc("sim/cards/control", QString::number(++mControlId), command, 5000)
            .fail([&settled](const QJsonValue&) { settled = true; })
            .done([&settled, &answer](const QJsonValue& value) {
                settled = true;
                answer = value.toObject();
            });
        if (!QTest::qWaitFor([&settled] { return settled; }, 6000) || !answer.value("completed").toBool()) {
            qWarning().noquote() << "control failed:" << QJsonDocument(command).toJson(QJsonDocument::Compact)
                                 << QJsonDocument(answer).toJson(QJsonDocument::Compact);
            return QJsonObject();
        }
        return answer.value("data").toObject(QJsonObject{{"completed", true}});
    }

private:
    class ChildProcess : public QProcess {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    const MosquittoBroker& mBroker;
    QString mBase;
    QString mModel;
    int mControlId = 0;
    std::unique_ptr<ChildProcess> mProcess;
};
