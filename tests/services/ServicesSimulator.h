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
        m_process.reset(new ChildProcess);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter: the simulator needs its python3-paho-mqtt.
        m_process->start(QStringLiteral("/usr/bin/python3"),
                         QStringList{QStringLiteral(GATE_SOURCE_DIR "/sim/services.py"),
                                     QStringLiteral("--port"), QString::number(port),
                                     QStringLiteral("--step-ms"), QStringLiteral("20")} +
                             extra);
        if (!m_process->waitForStarted(5000))
            return false;
        QByteArray output;
        return QTest::qWaitFor(
                   [&] {
                       output += m_process->readAllStandardOutput();
                       return output.contains("ready\n") || m_process->state() == QProcess::NotRunning;
                   },
                   15000) &&
               output.contains("ready\n");
    }

    void stop() {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

private:
    // The simulator ends with the test process, even when the test dies.
    class ChildProcess : public QProcess {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    std::unique_ptr<ChildProcess> m_process;
};
