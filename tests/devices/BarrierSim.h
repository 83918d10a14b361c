#pragma once

// The barrier controller simulator (sim/barrier.py) on a free 127.0.0.1 port,
// stopped with its object and driven through its MQTT control topic.

#include "common/MosquittoBroker.h"

#include <QProcess>
#include <QRegularExpression>

#include <signal.h>
#include <sys/prctl.h>

class BarrierSim {
public:
    explicit BarrierSim(const MosquittoBroker& broker)
        : mBroker(broker) {}
    ~BarrierSim() {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.terminate();
        if (!mProcess.waitForFinished(5000)) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
    }
    BarrierSim(const BarrierSim&) = delete;
    BarrierSim& operator=(const BarrierSim&) = delete;

    // Returns once the simulator listens and follows its control topic.
    bool start(int moveMsec) {
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-u"), QStringLiteral(GATE_SOURCE_DIR "/sim/barrier.py"),
                        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mqtt"),
                        QStringLiteral("%1:%2").arg(mBroker.host()).arg(mBroker.port()),
                        QStringLiteral("--move-ms"), QString::number(moveMsec), QStringLiteral("--verbose")});
        const QRegularExpression ready(QStringLiteral("listening on [^:]+:(\\d+)"));
        while (mProcess.canReadLine() || mProcess.waitForReadyRead(15000)) {
            while (mProcess.canReadLine()) {
                const QRegularExpressionMatch match = ready.match(QString::fromUtf8(mProcess.readLine()));
                if (match.hasMatch()) {
                    mPort = match.captured(1).toInt();
                    return true;
                }
            }
        }
        return false;
    }

    int port() const { return mPort; }
    QString url() const { return QStringLiteral("127.0.0.1:%1").arg(mPort); }

    // True once the broker has the control message.
    bool control(const QByteArray& json) const {
        return mBroker.publish(QStringLiteral("sim/barrier/control"), json,
                               {QStringLiteral("-q"), QStringLiteral("1")});
    }

private:
    // Ends the simulator with the test process, even when the test dies.
    class ChildProcess : public QProcess {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    const MosquittoBroker& mBroker;
    ChildProcess mProcess;
    int mPort = 0;
};
