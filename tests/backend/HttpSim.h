#pragma once

// One of our HTTP simulators (sim/<name>.py) for a test: on a free 127.0.0.1
// port, driven through its MQTT control topic ("sim/<name>/control") on the
// test's broker, with the requests it received read back from its request log.

#include "common/MosquittoBroker.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>

class HttpSim {
public:
    HttpSim(const MosquittoBroker& broker, const QString& name)
        : mBroker(broker)
        , mName(name) {}
    ~HttpSim() { stop(); }
    HttpSim(const HttpSim&) = delete;
    HttpSim& operator=(const HttpSim&) = delete;

    // Returns once the simulator listens and its control topic is subscribed.
    bool start(const QStringList& extra = {}) {
        if (!mDir.isValid())
            return false;
        const QStringList args{QStringLiteral("-u"),
                               QStringLiteral(GATE_SOURCE_DIR "/sim/") + mName + QStringLiteral(".py"),
                               QStringLiteral("--listen"),
                               QStringLiteral("127.0.0.1:0"),
                               QStringLiteral("--host"),
                               mBroker.host(),
                               QStringLiteral("--port"),
                               QString::number(mBroker.port()),
                               QStringLiteral("--log"),
                               logPath()};
        mProcess.reset(new ChildProcess);
        mProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(mProcess.get(), &QProcess::readyReadStandardOutput, mProcess.get(),
                         [this]() { readOutput(); });
        mProcess->start(QStringLiteral("/usr/bin/python3"), args + extra);
        return mProcess->waitForStarted(5000) &&
               QTest::qWaitFor([this]() { return mLines.contains(QStringLiteral("ready")) || !running(); },
                               15000) &&
               mLines.contains(QStringLiteral("ready")) && mPort != 0;
    }

    void stop() {
        if (!mProcess)
            return;
        mProcess->disconnect();
        mProcess->terminate();
        if (!mProcess->waitForFinished(5000)) {
            mProcess->kill();
            mProcess->waitForFinished(5000);
        }
        mProcess.reset();
    }

    bool running() const { return mProcess && mProcess->state() == QProcess::Running; }
    quint16 port() const { return mPort; }

    // The server's address, with a path and user information ("user:password") when given.
    QString url(const QString& path = QString(), const QString& userInfo = QString()) const {
        const QString credentials = userInfo.isEmpty() ? QString() : userInfo + QLatin1Char('@');
        return QStringLiteral("http://") + credentials +
               QStringLiteral("127.0.0.1:%1%2").arg(mPort).arg(path);
    }

    // Sends a control command and waits until the simulator has applied it.
    bool control(QJsonObject command) {
        const int id = ++mControlId;
        command.insert(QStringLiteral("id"), id);
        if (!mBroker.publish(QStringLiteral("sim/") + mName + QStringLiteral("/control"),
                             QJsonDocument(command).toJson(QJsonDocument::Compact),
                             {QStringLiteral("-q"), QStringLiteral("1")}))
            return false;
        QJsonObject echo;
        const bool applied = QTest::qWaitFor(
            [&]() {
                for (const QString& line : qAsConst(mLines)) {
                    if (!line.startsWith(QLatin1String("control ")))
                        continue;
                    const QJsonObject object = QJsonDocument::fromJson(line.mid(8).toUtf8()).object();
                    if (object.value(QStringLiteral("id")).toInt() == id) {
                        echo = object;
                        return true;
                    }
                }
                return false;
            },
            10000);
        return applied && !echo.contains(QStringLiteral("error"));
    }
    bool reset() { return control({{QStringLiteral("cmd"), QStringLiteral("reset")}}); }

    // The requests received so far, oldest first; those whose path ends with `ending` when given.
    QList<QJsonObject> requests(const QString& ending = QString()) const {
        QList<QJsonObject> matching;
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return matching;
        while (!file.atEnd()) {
            const QJsonObject request = QJsonDocument::fromJson(file.readLine()).object();
            if (ending.isEmpty() || request.value(QStringLiteral("path")).toString().endsWith(ending))
                matching.append(request);
        }
        return matching;
    }
    void clearRequests() { QFile::remove(logPath()); }

private:
    class ChildProcess : public QProcess {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    QString logPath() const { return mDir.filePath(QStringLiteral("requests.jsonl")); }

    void readOutput() {
        while (mProcess->canReadLine()) {
            const QString line = QString::fromUtf8(mProcess->readLine()).trimmed();
            if (line.startsWith(QLatin1String("listening ")))
                mPort = line.section(QLatin1Char(':'), -1).toUShort();
            mLines.append(line);
        }
    }

    const MosquittoBroker& mBroker;
    const QString mName;
    QTemporaryDir mDir;
    std::unique_ptr<ChildProcess> mProcess;
    QStringList mLines;
    quint16 mPort = 0;
    int mControlId = 0;
};
