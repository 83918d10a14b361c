#pragma once

// The card back-office simulator (sim/cardbo.py) for a test: HTTPS with a client
// certificate on a free 127.0.0.1 port, driven through its MQTT control topic on
// the test's broker, with the requests it received read back from its log.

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

class CardBoSim {
public:
    explicit CardBoSim(const MosquittoBroker& broker)
        : mBroker(broker) {}
    ~CardBoSim() { stop(); }
    CardBoSim(const CardBoSim&) = delete;
    CardBoSim& operator=(const CardBoSim&) = delete;

    // TLS files of the server: certificate, key and the CA that signs client certificates.
    // Returns once the simulator listens and its control topic is subscribed.
    bool start(const QString& cert, const QString& key, const QString& ca, const QStringList& extra = {}) {
        if (!mDir.isValid())
            return false;
        const QStringList args{QStringLiteral("-u"),       QStringLiteral(GATE_SOURCE_DIR "/sim/cardbo.py"),
                               QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                               QStringLiteral("--host"),   mBroker.host(),
                               QStringLiteral("--port"),   QString::number(mBroker.port()),
                               QStringLiteral("--cert"),   cert,
                               QStringLiteral("--key"),    key,
                               QStringLiteral("--ca"),     ca,
                               QStringLiteral("--log"),    logPath()};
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
    QTemporaryDir mDir;
    std::unique_ptr<ChildProcess> mProcess;
    QStringList mLines;
    quint16 mPort = 0;
    int mControlId = 0;
};
