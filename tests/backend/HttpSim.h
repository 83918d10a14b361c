#pragma once

// An HTTP simulator of sim/ (sim/<name>.py) for a test: on a free 127.0.0.1
// port, driven through its MQTT control topic on the test's broker, with the
// requests it received read back from its request log.

#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTest>

class HttpSim {
public:
    HttpSim(const QString& name, const MosquittoBroker& broker,
            const QString& scheme = QStringLiteral("http"))
        : mBroker(broker)
        , mName(name)
        , mScheme(scheme)
        , mProcess(name) {}

    // Returns once the simulator listens and its control topic is subscribed.
    bool start(const QStringList& extra = {}) {
        mPort = 0;
        mCleared = 0;
        mControlled = 0;
        if (!mProcess.start(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                        QStringLiteral("--host"), mBroker.host(), QStringLiteral("--port"),
                                        QString::number(mBroker.port())} +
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

    // The server's address, with a path and user information ("user:password") when given.
    QString url(const QString& path = QString(), const QString& userInfo = QString()) const {
        const QString credentials = userInfo.isEmpty() ? QString() : userInfo + QLatin1Char('@');
        return mScheme + QStringLiteral("://") + credentials +
               QStringLiteral("127.0.0.1:%1%2").arg(mPort).arg(path);
    }

    // Sends a control command and waits until the simulator has applied it.
    bool control(QJsonObject command) {
        const int id = ++mControlId;
        command.insert(QStringLiteral("id"), id);
        if (!mBroker.publish(QStringLiteral("sim/%1/control").arg(mName),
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
    bool reset() { return control({{QStringLiteral("cmd"), QStringLiteral("reset")}}); }
    // The requests received since the last clearRequests(), oldest first; those
    // whose path ends with `ending` when given.
    QList<QJsonObject> requests(const QString& ending = QString()) const {
        const QList<QJsonObject> all = mProcess.requests();
        QList<QJsonObject> matching;
        for (int i = mCleared; i < all.size(); ++i) {
            if (ending.isEmpty() || all.at(i).value(QStringLiteral("path")).toString().endsWith(ending))
                matching.append(all.at(i));
        }
        return matching;
    }
    // The simulator keeps its log open, so the requests so far are skipped rather than removed.
    void clearRequests() { mCleared = mProcess.requests().size(); }

private:
    const MosquittoBroker& mBroker;
    QString mName;
    QString mScheme;
    SimulatorProcess mProcess;
    quint16 mPort = 0;
    int mCleared = 0;
    // Events before this one answered earlier commands.
    int mControlled = 0;
    int mControlId = 0;
};
