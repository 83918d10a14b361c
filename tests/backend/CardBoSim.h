#pragma once

// The card back-office simulator (sim/cardbo.py) for a test: HTTPS with a client
// certificate on a free 127.0.0.1 port, driven through its MQTT control topic on
// the test's broker, with the requests it received read back from its log.

#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTest>

class CardBoSim {
public:
    explicit CardBoSim(const MosquittoBroker& broker)
        : mBroker(broker) {}

    // TLS files of the server: certificate, key and the CA that signs client certificates.
    // Returns once the simulator listens and its control topic is subscribed.
    bool start(const QString& cert, const QString& key, const QString& ca, const QStringList& extra = {}) {
        mPort = 0;
        mControlled = 0;
        if (!mProcess.start(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                        QStringLiteral("--host"), mBroker.host(), QStringLiteral("--port"),
                                        QString::number(mBroker.port()), QStringLiteral("--cert"), cert,
                                        QStringLiteral("--key"), key, QStringLiteral("--ca"), ca} +
                            extra))
            return false;
        // The simulator names its port before it says it is ready.
        for (const QJsonObject& event : mProcess.events()) {
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("listening"))
                mPort = quint16(event.value(QStringLiteral("port")).toInt());
        }
        return mPort != 0;
    }

    void stop() { mProcess.stop(); }

    QString url(const QString& path = QString()) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(mPort).arg(path);
    }

    // Sends a control command and waits until the simulator has applied it.
    bool control(QJsonObject command) {
        const int id = ++mControlId;
        command.insert(QStringLiteral("id"), id);
        if (!mBroker.publish(QStringLiteral("sim/cardbo/control"),
                             QJsonDocument(command).toJson(QJsonDocument::Compact),
                             {QStringLiteral("-q"), QStringLiteral("1")}))
            return false;
        QJsonObject acknowledgement;
        const bool applied = QTest::qWaitFor(
            [&]() {
                const QList<QJsonObject>& events = mProcess.events();
                for (; mControlled < events.size(); ++mControlled) {
                    const QJsonObject& event = events.at(mControlled);
                    if (event.value(QStringLiteral("event")).toString() == QLatin1String("control") &&
                        event.value(QStringLiteral("id")).toInt() == id) {
                        acknowledgement = event;
                        return true;
                    }
                }
                return false;
            },
            Timeouts::Round);
        return applied && !acknowledgement.contains(QStringLiteral("error"));
    }
    bool setMode(const QString& mode, const QString& call = QString(), int status = 0, int times = 0) {
        QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("mode")}, {QStringLiteral("mode"), mode}};
        if (!call.isEmpty())
            command.insert(QStringLiteral("call"), call);
        if (status)
            command.insert(QStringLiteral("status"), status);
        if (times)
            command.insert(QStringLiteral("times"), times);
        return control(command);
    }

    // The requests received so far, oldest first; those whose path ends with `ending` when given.
    QList<QJsonObject> requests(const QString& ending = QString()) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& request : mProcess.requests()) {
            if (ending.isEmpty() || request.value(QStringLiteral("path")).toString().endsWith(ending))
                matching.append(request);
        }
        return matching;
    }

private:
    const MosquittoBroker& mBroker;
    SimulatorProcess mProcess{QStringLiteral("cardbo")};
    quint16 mPort = 0;
    // Events before this one answered earlier commands.
    int mControlled = 0;
    int mControlId = 0;
};
