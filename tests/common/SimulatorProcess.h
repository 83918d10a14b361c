#pragma once

// One simulator of sim/ for a test: sim/<name>.py on Debian's interpreter, which
// carries python3-paho-mqtt and python3-pymodbus. start() returns once the
// simulator has printed its "ready" line. Its standard error goes to the test's
// output; the JSON lines it prints on standard output are kept as events, and the
// requests it received from the program (its --log file) can be read back.

#include "common/ChildProcess.h"
#include "common/FreePort.h"
#include "common/Timeouts.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class SimulatorProcess {
public:
    explicit SimulatorProcess(const QString& name)
        : mName(name) {}
    ~SimulatorProcess() { stop(); }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // False when the simulator ends or is not ready in time, or when the
    // arguments name no broker port but the default one (FreePort::DefaultBroker).
    bool start(const QStringList& arguments) {
        stop();
        if (!mDir.isValid())
            return false;
        const int port = arguments.indexOf(QStringLiteral("--port")) + 1;
        if (port == 0 || port >= arguments.size() ||
            arguments.at(port) == QString::number(FreePort::DefaultBroker)) {
            qWarning().noquote() << "sim/" + mName +
                                        ".py not started: no broker port of the test's own in: " +
                                        arguments.join(' ');
            return false;
        }
        mEvents.clear();
        mReady = false;
        QFile::remove(requestLogPath());
        mProcess = std::make_unique<ChildProcess>();
        mProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(mProcess.get(), &QProcess::readyReadStandardOutput, mProcess.get(),
                         [this]() { readOutput(); });
        mProcess->start(QStringLiteral("/usr/bin/python3"),
                        // -B: nothing written into the source tree.
                        QStringList{QStringLiteral("-B"),
                                    QStringLiteral(GATE_SOURCE_DIR "/sim/%1.py").arg(mName),
                                    QStringLiteral("--log"), requestLogPath()} +
                            arguments);
        if (!mProcess->waitForStarted(Timeouts::Prompt))
            return false;
        if (!QTest::qWaitFor([this]() { return mReady || !isRunning(); }, Timeouts::Ready) || !mReady) {
            qWarning().noquote() << "sim/" + mName + ".py did not get ready";
            return false;
        }
        return true;
    }

    void stop() {
        if (!mProcess)
            return;
        mProcess->disconnect();
        mProcess->stop();
        mProcess.reset();
    }

    // Ended as a crash ends it (SIGKILL): no goodbye of its own, only what the
    // broker says for it.
    void kill() {
        if (!mProcess)
            return;
        mProcess->disconnect();
        mProcess->kill();
        mProcess->waitForFinished(Timeouts::Prompt);
        mProcess.reset();
    }

    bool isRunning() const { return mProcess && mProcess->state() == QProcess::Running; }

    // Every JSON object the simulator printed so far, in order.
    const QList<QJsonObject>& events() const { return mEvents; }

    // Every request the simulator received from the program so far, in order.
    QList<QJsonObject> requests() const {
        QList<QJsonObject> all;
        QFile file(requestLogPath());
        if (!file.open(QIODevice::ReadOnly))
            return all;
        while (!file.atEnd()) {
            const QJsonDocument line = QJsonDocument::fromJson(file.readLine());
            if (line.isObject())
                all.append(line.object());
        }
        return all;
    }

private:
    QString requestLogPath() const { return mDir.filePath(QStringLiteral("requests.jsonl")); }

    void readOutput() {
        while (mProcess->canReadLine()) {
            const QByteArray line = mProcess->readLine().trimmed();
            if (line == "ready") {
                mReady = true;
                continue;
            }
            const QJsonDocument document = QJsonDocument::fromJson(line);
            if (document.isObject())
                mEvents.append(document.object());
        }
    }

    QString mName;
    QTemporaryDir mDir;
    std::unique_ptr<ChildProcess> mProcess;
    QList<QJsonObject> mEvents;
    bool mReady = false;
};
