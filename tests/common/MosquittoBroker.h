#pragma once

// A mosquitto broker of its own for a test or a benchmark, on a free 127.0.0.1
// port, with a configuration written into a temporary directory. Its log goes to
// a file there, so it is readable at any moment and never blocks the broker.
// Helpers run mosquitto_pub and mosquitto_sub against it as independent clients.

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

class MosquittoBroker {
public:
    struct Options {
        // Every packet in the log ("Received SUBSCRIBE from ...").
        bool verbose = false;
        // user/password pairs; when given, anonymous clients are refused.
        QList<QPair<QString, QString>> users;
    };

    MosquittoBroker() = default;
    explicit MosquittoBroker(Options options)
        : m_options(std::move(options)) {}
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts on a free port the first time and on the same port afterwards.
    // Returns when the broker accepts connections.
    bool start() {
        if (!m_dir.isValid() || (!m_passwordsWritten && !writePasswords()))
            return false;
        const bool portChosen = m_port == 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (portChosen && attempt > 0)
                m_port = 0;
            if (m_port == 0)
                m_port = freePort();
            if (m_port == 0 || !writeConfig())
                return false;
            if (launch())
                return true;
            if (!portChosen)
                return false;
        }
        return false;
    }

    // Ends the broker (thawed first if frozen): clients see the connection drop.
    bool stop() {
        if (!m_process)
            return true;
        thaw();
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
        return true;
    }

    bool restart() { return stop() && start(); }

    // SIGSTOP: the broker holds its connections but answers nothing.
    void freeze() {
        if (m_process && !m_frozen) {
            ::kill(pid_t(m_process->processId()), SIGSTOP);
            m_frozen = true;
        }
    }
    void thaw() {
        if (m_process && m_frozen) {
            ::kill(pid_t(m_process->processId()), SIGCONT);
            m_frozen = false;
        }
    }

    quint16 port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }

    // The log of the running broker (since its last start).
    QString log() const {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        file.seek(m_logStart);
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
        if (!tool.waitForStarted(5000))
            return false;
        tool.write(payload);
        tool.closeWriteChannel();
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
               tool.exitCode() == 0;
    }

    // Arguments that point mosquitto_pub/mosquitto_sub at this broker.
    QStringList connectionArgs() const {
        return {QStringLiteral("-h"), host(), QStringLiteral("-p"), QString::number(m_port)};
    }

private:
    // Asks the kernel to end the broker with the test process, even when the test
    // dies without cleaning up.
    class ChildProcess : public QProcess {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    QString logPath() const { return m_dir.filePath(QStringLiteral("broker.log")); }

    static quint16 freePort() {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        return probe.serverPort();
    }

    bool writePasswords() {
        for (int i = 0; i < m_options.users.size(); ++i) {
            QStringList args{QStringLiteral("-b")};
            if (i == 0)
                args << QStringLiteral("-c");
            args << m_dir.filePath(QStringLiteral("passwords")) << m_options.users.at(i).first
                 << m_options.users.at(i).second;
            QProcess tool;
            tool.start(QStringLiteral("mosquitto_passwd"), args);
            if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
                return false;
        }
        m_passwordsWritten = true;
        return true;
    }

    bool writeConfig() {
        QStringList lines{
            QStringLiteral("listener %1 127.0.0.1").arg(m_port),
            QStringLiteral("persistence false"),
            QStringLiteral("log_dest stderr"),
            QStringLiteral("log_timestamp false"),
            // Without it every small packet waits for Nagle's algorithm.
            QStringLiteral("set_tcp_nodelay true"),
        };
        lines << (m_options.verbose
                      ? QStringLiteral("log_type all")
                      : QStringLiteral(
                            "log_type error\nlog_type warning\nlog_type notice\nlog_type information"));
        if (m_options.users.isEmpty()) {
            lines << QStringLiteral("allow_anonymous true");
        } else {
            lines << QStringLiteral("allow_anonymous false")
                  << QStringLiteral("password_file ") + m_dir.filePath(QStringLiteral("passwords"));
        }
        // As root the broker would switch to its own user, which can read
        // neither this directory nor keep the parent-death signal.
        if (::geteuid() == 0)
            lines << QStringLiteral("user root");
        QFile config(m_dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        config.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
        return true;
    }

    bool launch() {
        {
            QFile file(logPath());
            m_logStart = file.exists() ? file.size() : 0;
        }
        m_process.reset(new ChildProcess);
        m_process->setStandardOutputFile(logPath(), QIODevice::Append);
        m_process->setStandardErrorFile(logPath(), QIODevice::Append);
        m_process->start(QStringLiteral("mosquitto"),
                         {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
        if (!m_process->waitForStarted(5000)) {
            m_process.reset();
            return false;
        }
        // Up when it accepts a connection; gone when it could not listen.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (m_process->state() != QProcess::Running || m_process->waitForFinished(0)) {
                m_process.reset();
                return false;
            }
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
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

    Options m_options;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    qint64 m_logStart = 0;
    bool m_passwordsWritten = false;
    bool m_frozen = false;
    std::unique_ptr<ChildProcess> m_process;
};
