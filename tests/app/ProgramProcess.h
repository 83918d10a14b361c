#pragma once

// One run of the program as a process in a directory of the test's own: its
// settings, identity files, home (the settings store with the API key), the
// board's pins, the system tools as the stand-ins of sim/bin and the on-screen
// keyboard as the stand-in of platform/. A new run in
// the same directory finds the database and settings the earlier one left.

#include "common/ChildProcess.h"
#include "common/FreePort.h"
#include "common/Timeouts.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QtTest>

#include <signal.h>

inline void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

class ProgramProcess {
public:
    explicit ProgramProcess(const QString& dir)
        : mDir(dir) {}
    ~ProgramProcess() {
        mProcess.kill();
        mProcess.waitForFinished(Timeouts::Prompt);
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // The broker is one of the test's own, or a port that refuses every
    // connection (FreePort::Closed): never the default one.
    void start(quint16 brokerPort, const QStringList& extraArguments = {}) {
        if (brokerPort == 0 || brokerPort == FreePort::DefaultBroker)
            QFAIL(qPrintable(QStringLiteral("The program was to start on broker port %1").arg(brokerPort)));
        for (const char* folder : {"home/.config/deva", "gpio", "system"})
            QDir(mDir).mkpath(QString::fromLatin1(folder));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), mDir + QStringLiteral("/home"));
        env.insert(QStringLiteral("GATE_GPIO_DIR"), mDir + QStringLiteral("/gpio"));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(GATE_BINARY_DIR "/platform"));
        // The on-screen keyboard stand-in: its input-method plugin and QML module.
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(GATE_BINARY_DIR "/platform"));
        env.insert(QStringLiteral("QML2_IMPORT_PATH"), QStringLiteral(GATE_BINARY_DIR "/platform/qml"));
        env.insert(QStringLiteral("PATH"), QStringLiteral(GATE_SOURCE_DIR "/sim/bin:") + env.value("PATH"));
        env.insert(QStringLiteral("SIM_SYSTEM_DIR"), mDir + QStringLiteral("/system"));
        env.insert(QStringLiteral("GATE_XRANDR_STATE"), mDir + QStringLiteral("/system/xrandr"));
        mProcess.setProcessEnvironment(env);
        mProcess.setWorkingDirectory(mDir);
        mProcess.start(GATE_PROGRAM, QStringList{"--config", "gui.conf", "--stderr", "--host", "127.0.0.1",
                                                 "--port", QString::number(brokerPort)} +
                                         extraArguments);
    }

    // Starts the program and waits until it has started, its camera listener on
    // the port its settings name (cameras/serverPort), which was found free when
    // they were written: should another process have taken the port since, the
    // program stops, its settings name another free port, and it starts again.
    // Returns the port it listens on, 0 when it did not start or never could listen.
    quint16 startListening(quint16 brokerPort, const QStringList& extraArguments = {}) {
        const QString settingsPath = mDir + QStringLiteral("/gui.conf");
        const QString portKey = QStringLiteral("cameras/serverPort");
        const quint16 configured = QSettings(settingsPath, QSettings::IniFormat).value(portKey).toUInt();
        if (configured == 0)
            return 0;
        bool started = false;
        const quint16 port = FreePort::take(configured, [&](quint16 port) {
            if (mProcess.state() != QProcess::NotRunning) {
                qInfo().noquote() << QStringLiteral(
                                         "The program could not listen for its cameras; it starts "
                                         "again on port %1. The log of the run that could not:\n%2")
                                         .arg(port)
                                         .arg(log());
                mProcess.stop();
                mLog.clear();
                QSettings settings(settingsPath, QSettings::IniFormat);
                settings.setValue(portKey, port);
            }
            start(brokerPort, extraArguments);
            started = this->started();
            return !started || !log().contains(QStringLiteral("[HttpServer] ERROR: Failed to listen"));
        });
        return started ? port : 0;
    }

    // Everything the program logged so far.
    QString log() {
        mLog += QString::fromUtf8(mProcess.readAllStandardError());
        return mLog;
    }
    int count(const QString& text) { return log().count(text); }
    bool waitLog(const QString& text, int timeout = Timeouts::Round) {
        return QTest::qWaitFor([&]() { return log().contains(text); }, timeout);
    }
    bool started() {
        return waitLog(QStringLiteral("[GUIManager] Application started"), Timeouts::ProgramStart);
    }
    // Gone without a word, as after a power cut.
    void killHard() {
        ::kill(pid_t(mProcess.processId()), SIGKILL);
        mProcess.waitForFinished(Timeouts::Prompt);
    }
    // Asked to stop by a signal, as a service manager or Ctrl-C does: true when
    // the program ended by itself with exit code 0.
    bool stopBySignal(int signal) {
        sendSignal(signal);
        return endedWell();
    }
    void sendSignal(int signal) { ::kill(pid_t(mProcess.processId()), signal); }
    // The program gives a passage in progress up to a minute to end before it
    // stops; then it exits within a round.
    static constexpr int StopMsec = 60000 + Timeouts::Round;
    // Waits with the event loop running, so that the test's own broker
    // connections keep alive meanwhile.
    bool endedWell() {
        return QTest::qWaitFor([this]() { return mProcess.state() == QProcess::NotRunning; }, StopMsec) &&
               mProcess.exitStatus() == QProcess::NormalExit && mProcess.exitCode() == 0;
    }
    // A run under nohup passes its ignored hang-up on to the program, which keeps ignoring it.
    static bool hangUpIgnored() {
        struct sigaction current = {};
        return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }
    ChildProcess& process() { return mProcess; }
    // The program's resident memory, in bytes, from /proc; -1 when it cannot be read.
    qint64 residentBytes() const { return statusBytes("VmRSS:"); }
    // The most it has held resident since it started.
    qint64 peakResidentBytes() const { return statusBytes("VmHWM:"); }

private:
    qint64 statusBytes(const QByteArray& field) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(mProcess.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').first().toLongLong() * 1024;
        }
        return -1;
    }

    QString mDir;
    ChildProcess mProcess;
    QString mLog;
};
