// The program as an operator starts it: in a working directory of its own, with
// its log on standard error.

#include "common/FreePort.h"
#include "common/Timeouts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

const QString kStarted = QStringLiteral("[GUIManager] Application started");
const QString kStamp = QStringLiteral(R"(^\[[ 0-9]{4}[0-9]\.[0-9]{3}\] )");

// One run of the program; it is killed when the object goes. Its broker is a
// port that refuses every connection: the default one may be a broker of the
// machine's own (a demo lane, a developer's), which the run would publish into.
class Program {
public:
    // A launcher (nohup) runs the program with those arguments after it.
    Program(const QString& workingDirectory, const QStringList& arguments,
            const QString& launcher = QString()) {
        mProcess.setWorkingDirectory(workingDirectory);
        const QStringList all =
            arguments + QStringList{"--host", "127.0.0.1", "--port", QString::number(mNoBroker.port())};
        if (launcher.isEmpty())
            mProcess.start(GATE_PROGRAM, all);
        else
            mProcess.start(launcher, QStringList{GATE_PROGRAM} + all);
    }
    ~Program() {
        mProcess.kill();
        mProcess.waitForFinished();
    }

    QString log() {
        mLog += QString::fromUtf8(mProcess.readAllStandardError());
        return mLog;
    }
    void signal(int number) { ::kill(pid_t(mProcess.processId()), number); }
    // True once the program has ended by itself with exit code 0.
    bool endedWell(int timeout) {
        return mProcess.waitForFinished(timeout) && mProcess.exitStatus() == QProcess::NormalExit &&
               mProcess.exitCode() == 0;
    }
    // The stamped lines that the handler wrote, without their stamps.
    QStringList loggedLines() {
        const QRegularExpression stamp(kStamp);
        QStringList result;
        for (const QString& line : log().split('\n')) {
            if (stamp.match(line).hasMatch())
                result.append(line.mid(12));
        }
        return result;
    }

    quint16 brokerPort() const { return mNoBroker.port(); }

private:
    const FreePort::Closed mNoBroker;
    QProcess mProcess;
    QString mLog;
};

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int countSettingsTables(const QStringList& lines) {
    return lines.filter(QRegularExpression(R"(^\[Config\]  SETTINGS \()")).size();
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

private slots:
    void init();

    void freshStartWritesDefaultsAndPrintsTable();
    void secretsNeverLogged();
    void editOfFileReprintsTable();
    void faultyFileStartsOnDefaults();
    void commandLineWithoutDisplay_data();
    void commandLineWithoutDisplay();
    void stopSignalEndsIdleRun_data();
    void stopSignalEndsIdleRun();
    void hangUpIgnoredUnderNohup();

private:
    QString path(const QString& name) const { return mDir->filePath(name); }

    QScopedPointer<QTemporaryDir> mDir;
};

void TestProgram::init() {
    mDir.reset(new QTemporaryDir);
    QVERIFY(mDir->isValid());
}

void TestProgram::freshStartWritesDefaultsAndPrintsTable() {
    Program program(mDir->path(), {"--stderr"});
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);

    QVERIFY(program.log().contains("[Config] Creating default config file : gui.conf\n"));
    QSettings file(path("gui.conf"), QSettings::IniFormat);
    QCOMPARE(file.allKeys().size(), 62);
    QCOMPARE(file.childGroups().size(), 11);

    const QStringList lines = program.loggedLines();
    const QStringList table = lines.filter(QRegularExpression(R"(^\[Config\] )"));
    QCOMPARE(table.size(), 66);
    QCOMPARE(table.at(1), QString("[Config]  SETTINGS (gui.conf)"));
    QVERIFY(lines.contains(kStarted));
    // On the broker port of the test, not on the default one the file names.
    QVERIFY(lines.contains(
        QStringLiteral("[Config]  mqtt/port                   : %1").arg(program.brokerPort())));
    QCOMPARE(file.value("mqtt/port").toInt(), int(FreePort::DefaultBroker));
}

void TestProgram::secretsNeverLogged() {
    writeFile(path("site.conf"), "[esb]\nurl=https://bus:url-secret@bus.local/api\n");
    Program program(mDir->path(), {"-e", "-f", "site.conf", "-u", "bob", "-p", "mqtt-secret"});
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);

    const QString log = program.log();
    QVERIFY(log.contains("Using configuration file : site.conf\n"));
    QVERIFY(log.contains("Setting MQTT User : bob\n"));
    QVERIFY(!log.contains("mqtt-secret"));
    QVERIFY(!log.contains("url-secret"));
    const QStringList lines = program.loggedLines();
    QVERIFY(lines.contains("[Config]  SETTINGS (site.conf)"));
    QVERIFY(lines.contains("[Config]  mqtt/password               : ********"));
    QVERIFY(lines.contains("[Config]  mqtt/username               : bob"));
    QVERIFY(lines.contains("[Config]  esb/url                     : https://bus@bus.local/api"));
}

void TestProgram::editOfFileReprintsTable() {
    Program program(mDir->path(), {"-e"});
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);
    QCOMPARE(countSettingsTables(program.loggedLines()), 1);

    writeFile(path("gui.conf"), readFile(path("gui.conf")).replace("displayOffMin=3", "displayOffMin=12"));

    QTRY_VERIFY(program.loggedLines().contains("[Config]  gui/displayOffMin           : 12"));
    QTRY_COMPARE(program.loggedLines().filter(QRegularExpression(R"(^\[Config\] -)")).size(), 6);
    const QStringList lines = program.loggedLines();
    QCOMPARE(countSettingsTables(lines), 2);
    QVERIFY(lines.contains("[GUIManager] WARN: Configuration file changed!"));
}

// A file the operator got wrong is reported and left as it is; the program runs
// on the defaults for whatever it could not take.
void TestProgram::faultyFileStartsOnDefaults() {
    const QByteArray faulty = "[barrier]\ntimeout=abc\n[gui]\ndisplayOffMin=4\n[zo";
    writeFile(path("gui.conf"), faulty);
    Program program(mDir->path(), {"-e"});
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);

    const QString log = program.log();
    QVERIFY(log.contains("[Config] ERROR: Config file is malformed"));
    QVERIFY(log.contains("[Config] ERROR: Invalid value for barrier/timeout in gui.conf"));
    QVERIFY(log.contains("[Config] WARN: Config file gui.conf lacks 60 settings"));
    const QStringList lines = program.loggedLines();
    QVERIFY(lines.contains("[Config]  barrier/timeout             : 1000"));
    QVERIFY(lines.contains("[Config]  gui/displayOffMin           : 4"));
    QCOMPARE(readFile(path("gui.conf")), faulty);
}

void TestProgram::commandLineWithoutDisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "--config <filename>";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "ridu-zuvireva-zu";
    QTest::newRow("wrong option") << QStringList{"--no-such-option"} << 1 << "no-such-option";
}

// The machine the program is installed on may have no display at all.
void TestProgram::commandLineWithoutDisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(mDir->path());
    process.start(GATE_PROGRAM, arguments);
    QVERIFY(process.waitForFinished(Timeouts::ProgramStart));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString printed =
        QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(printed.contains(output), qPrintable(printed));
    // Nothing was started: no settings file written.
    QVERIFY(!QFile::exists(path("gui.conf")));
}

void TestProgram::stopSignalEndsIdleRun_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    // The terminal the program was started from has closed.
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// No passage to wait for: the program stops the orderly way, with no delay
// beyond the exit's own.
void TestProgram::stopSignalEndsIdleRun() {
    QFETCH(int, signal);
    struct sigaction current = {};
    if (signal == SIGHUP && ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        QSKIP("hang-ups ignored in this run (nohup), and so in the program");
    Program program(mDir->path(), {"-e"});
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);

    program.signal(signal);
    QVERIFY2(program.endedWell(Timeouts::Round), qPrintable(program.log()));
    const QString log = program.log();
    QVERIFY(log.contains(QStringLiteral("[StopSignals] WARN: Signal %1 received : stopping").arg(signal)));
    QVERIFY(!log.contains("Holding the stop"));
    QVERIFY(log.contains("[Terminal] Stopping Terminal engine"));
}

// Started under nohup, the program outlives its terminal: a hang-up is left
// ignored, and the stop that follows it is the only one logged.
void TestProgram::hangUpIgnoredUnderNohup() {
    const QString nohup = QStandardPaths::findExecutable("nohup");
    if (nohup.isEmpty())
        QSKIP("no nohup on this machine");
    Program program(mDir->path(), {"-e"}, nohup);
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);

    program.signal(SIGHUP);
    program.signal(SIGTERM);
    QVERIFY2(program.endedWell(Timeouts::Round), qPrintable(program.log()));
    QVERIFY(!program.log().contains("Signal 1 received"));
    QVERIFY(program.log().contains("[StopSignals] WARN: Signal 15 received : stopping"));
    QVERIFY(program.log().contains("[StopSignals] Signal 1 left ignored, as the program was started"));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
