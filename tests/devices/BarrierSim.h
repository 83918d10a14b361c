#pragma once

// The barrier controller simulator (sim/barrier.py) on a free 127.0.0.1 port,
// stopped with its object and driven through its MQTT control topic.

#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"

#include <QJsonArray>
#include <QJsonObject>

class BarrierSim {
public:
    explicit BarrierSim(const MosquittoBroker& broker)
        : mBroker(broker) {}

    // Returns once the simulator listens and follows its control topic.
    bool start(int moveMsec) {
        if (!mProcess.start({QStringLiteral("--host"), mBroker.host(), QStringLiteral("--port"),
                             QString::number(mBroker.port()), QStringLiteral("--listen-port"),
                             QStringLiteral("0"), QStringLiteral("--move-ms"), QString::number(moveMsec),
                             QStringLiteral("--verbose")}))
            return false;
        for (const QJsonObject& event : mProcess.events()) {
            if (event.value(QStringLiteral("event")).toString() == QStringLiteral("listening"))
                mPort = event.value(QStringLiteral("port")).toInt();
        }
        return mPort > 0;
    }

    int port() const { return mPort; }
    // The Modbus requests the controller received so far, oldest first.
    QList<QJsonObject> requests() const { return mProcess.requests(); }
    QString url() const { return QStringLiteral("127.0.0.1:%1").arg(mPort); }
    // How many times the command register was written with `command` (1 open, 2 close).
    int commands(int command) const {
        int count = 0;
        for (const QJsonObject& request : requests()) {
            if (request.value(QStringLiteral("address")).toInt() == 0 &&
                (request.value(QStringLiteral("value")).toInt() == command ||
                 request.value(QStringLiteral("values")).toArray() == QJsonArray{command}))
                ++count;
        }
        return count;
    }

    // True once the broker has the control message.
    bool control(const QByteArray& json) const {
        return mBroker.publish(QStringLiteral("sim/barrier/control"), json,
                               {QStringLiteral("-q"), QStringLiteral("1")});
    }

private:
    const MosquittoBroker& mBroker;
    SimulatorProcess mProcess{QStringLiteral("barrier")};
    int mPort = 0;
};
