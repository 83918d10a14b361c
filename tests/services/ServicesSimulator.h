#pragma once

// Runs sim/services.py against a test's broker and stops it again.

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>

class ServicesSimulator {
public:
    ~ServicesSimulator() { stop(); }

    // Returns once the simulator is subscribed and has published its services.
    bool start(quint16 port, const QStringList& extra = {}) {
        mProcess.reset(new ChildProcess);
        mProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter: the simulator needs its python3-paho-mqtt.
        mProcess->start(QStringLiteral("/usr/bin/python3"),
                        QStringList{QStringLiteral(GATE_SOURCE_DIR "/sim/services.py"),
                                    QStringLiteral("--port"), QString::number(port),
                                    QStringLiteral("--step-ms"), QStringLiteral("20")} +
                            extra);
        if (!mProcess->waitForStarted(5000))
            return false;
        QByteArray output;
        return QTest::qWaitFor(
                   [&] {
                       output += mProcess->readAllStandardOutput();
                       return output.contains("ready\n") || mProcess->state() == QProcess::NotRunning;
                   },
                   15000) &&
               output.contains("ready\n");
    }

    void stop() {
        if (!mProcess)
            return;
        mProcess->terminate();
        if (!mProcess->waitForFinished(5000)) {
            mProcess->kill();
            mProcess->waitForFinished(5000);
        }
        mProcess.reset();
    }

private:
    // The simulator ends with the test process, even when the test dies.
    class ChildProcess : public QProcess {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    std::unique_ptr<ChildProcess> mProcess;
};
