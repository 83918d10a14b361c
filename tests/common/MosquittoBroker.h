#pragma once

// A mosquitto broker of its own for a test or a benchmark, on a free loopback
// port (127.0.0.1 unless told otherwise), with a configuration written into a temporary directory. Its log
// goes to a file there, so it is readable at any moment and never blocks the broker. Helpers run
// mosquitto_pub and mosquitto_sub against it as independent clients.

#include "common/ChildProcess.h"
#include "common/FreePort.h"
#include "common/Timeouts.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include <signal.h>
#include <unistd.h>

class MosquittoBroker {
public:
    // The largest packet the broker takes in, as a deployment's broker is
    // configured: a publisher sending a larger one is disconnected, and the
    // message goes nowhere. The program's client asks for no more either.
    static constexpr int MaxPacketBytes = 1024 * 1024 + 64 * 1024;

    struct Options {
        // Every packet in the log ("Received SUBSCRIBE from ...").
        bool verbose = false;
        // user/password pairs; when given, anonymous clients are refused.
        QList<QPair<QString, QString>> users;
        // The broker's max_packet_size; 0 leaves packets unbounded, as a
        // deployment's broker configured without it.
        int maxPacketBytes = MaxPacketBytes;
        // The address it listens on.
        QString address = QStringLiteral("127.0.0.1");
        // Another address it listens on as well, at the same port (another
        // loopback address, such as 127.0.0.2); none when empty.
        QString secondAddress = QString();
    };

    MosquittoBroker() = default;
    explicit MosquittoBroker(Options options)
        : mOptions(std::move(options)) {}
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts on a free port the first time and on the same port afterwards.
    // Returns when the broker accepts connections.
    bool start() {
        if (!mDir.isValid() || (!mPasswordsWritten && !writePasswords()))
            return false;
        if (mPort != 0)
            return writeConfig() && launch();
        bool written = true;
        mPort = FreePort::take(0, [this, &written](quint16 port) {
            mPort = port;
            written = writeConfig();
            return !written || launch();
        });
        return written && mPort != 0 && mProcess;
    }

    // Ends the broker (thawed first if frozen): clients see the connection drop.
    bool stop() {
        if (!mProcess)
            return true;
        thaw();
        mProcess->stop();
        mProcess.reset();
        return true;
    }

    bool restart() { return stop() && start(); }

    // SIGSTOP: the broker holds its connections but answers nothing.
    void freeze() {
        if (mProcess && !mFrozen) {
            ::kill(pid_t(mProcess->processId()), SIGSTOP);
            mFrozen = true;
        }
    }
    void thaw() {
        if (mProcess && mFrozen) {
            ::kill(pid_t(mProcess->processId()), SIGCONT);
            mFrozen = false;
        }
    }

    quint16 port() const { return mPort; }
    QString host() const { return mOptions.address; }

    // The log of the running broker (since its last start).
    QString log() const {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        file.seek(mLogStart);
        return QString::fromUtf8(file.readAll());
    }
    int countLogLines(const QString& line) const { return log().split(QLatin1Char('\n')).count(line); }

    // Publishes one message with mosquitto_pub; an empty payload is sent as a
    // zero-length message.
    bool publish(const QString& topic, const QByteArray& payload,
                 const QStringList& extra = QStringList()) const {
        QStringList args = connectionArgs() + QStringList{QStringLiteral("-t"), topic} + extra;
        args << (payload.isEmpty() ? QStringLiteral("-n") : QStringLiteral("-s"));
        QProcess tool;
        tool.start(QStringLiteral("mosquitto_pub"), args);
        if (!tool.waitForStarted(Timeouts::Prompt))
            return false;
        tool.write(payload);
        tool.closeWriteChannel();
        return tool.waitForFinished(Timeouts::Round) && tool.exitStatus() == QProcess::NormalExit &&
               tool.exitCode() == 0;
    }

    // Arguments that point mosquitto_pub/mosquitto_sub at this broker.
    QStringList connectionArgs() const {
        return {QStringLiteral("-h"), host(), QStringLiteral("-p"), QString::number(mPort)};
    }

private:
    QString logPath() const { return mDir.filePath(QStringLiteral("broker.log")); }

    bool writePasswords() {
        for (int i = 0; i < mOptions.users.size(); ++i) {
            QStringList args{QStringLiteral("-b")};
            if (i == 0)
                args << QStringLiteral("-c");
            args << mDir.filePath(QStringLiteral("passwords")) << mOptions.users.at(i).first
                 << mOptions.users.at(i).second;
            QProcess tool;
            tool.start(QStringLiteral("mosquitto_passwd"), args);
            if (!tool.waitForFinished(Timeouts::Round) || tool.exitCode() != 0)
                return false;
        }
        mPasswordsWritten = true;
        return true;
    }

    bool writeConfig() {
        QStringList lines{QStringLiteral("listener %1 %2").arg(mPort).arg(mOptions.address)};
        if (!mOptions.secondAddress.isEmpty())
            lines << QStringLiteral("listener %1 %2").arg(mPort).arg(mOptions.secondAddress);
        lines << QStringList{
            QStringLiteral("persistence false"),
            QStringLiteral("log_dest stderr"),
            QStringLiteral("log_timestamp false"),
            // Without it every small packet waits for Nagle's algorithm.
            QStringLiteral("set_tcp_nodelay true"),
        };
        if (mOptions.maxPacketBytes > 0)
            lines << QStringLiteral("max_packet_size %1").arg(mOptions.maxPacketBytes);
        lines << (mOptions.verbose
                      ? QStringLiteral("log_type all")
                      : QStringLiteral(
                            "log_type error\nlog_type warning\nlog_type notice\nlog_type information"));
        if (mOptions.users.isEmpty()) {
            lines << QStringLiteral("allow_anonymous true");
        } else {
            lines << QStringLiteral("allow_anonymous false")
                  << QStringLiteral("password_file ") + mDir.filePath(QStringLiteral("passwords"));
        }
        // As root the broker would switch to its own user, which can read
        // neither this directory nor keep the parent-death signal.
        if (::geteuid() == 0)
            lines << QStringLiteral("user root");
        QFile config(mDir.filePath(QStringLiteral("mosquitto.conf")));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        config.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
        return true;
    }

    bool launch() {
        {
            QFile file(logPath());
            mLogStart = file.exists() ? file.size() : 0;
        }
        mProcess.reset(new ChildProcess);
        mProcess->setStandardOutputFile(logPath(), QIODevice::Append);
        mProcess->setStandardErrorFile(logPath(), QIODevice::Append);
        mProcess->start(QStringLiteral("mosquitto"),
                        {QStringLiteral("-c"), mDir.filePath(QStringLiteral("mosquitto.conf"))});
        if (!mProcess->waitForStarted(Timeouts::Prompt)) {
            mProcess.reset();
            return false;
        }
        // Up when it accepts a connection; gone when it could not listen.
        QDeadlineTimer deadline(Timeouts::Ready);
        while (!deadline.hasExpired()) {
            if (mProcess->state() != QProcess::Running || mProcess->waitForFinished(0)) {
                mProcess.reset();
                return false;
            }
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(mOptions.address), mPort);
            if (probe.waitForConnected(200) && log().contains(QStringLiteral(" running"))) {
                probe.abort();
                return true;
            }
            probe.abort();
            QThread::msleep(10);
        }
        stop();
        return false;
    }

    Options mOptions;
    QTemporaryDir mDir;
    quint16 mPort = 0;
    qint64 mLogStart = 0;
    bool mPasswordsWritten = false;
    bool mFrozen = false;
    std::unique_ptr<ChildProcess> mProcess;
};
