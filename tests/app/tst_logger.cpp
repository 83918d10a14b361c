#include "app/Logger.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// The logger takes over the process's message output and may abort it, so every
// case runs it in a child: this same executable, started with GATE_LOGGER_CHILD
// set, and told what to do through environment variables.

namespace {

Q_LOGGING_CATEGORY(lcQtOwn, "qt.gate.test")
Q_LOGGING_CATEGORY(lcOther, "gate.test")

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// The exit code of a child that could not get a /dev of its own.
const int NoPrivateDev = 77;

// Puts `dir` over /dev in a mount namespace of this process alone, so that its
// syslog() reaches the socket the test made there and nothing else on the
// machine: neither a syslog daemon nor the programs other tests run at the same
// time. Needs the right to mount (root); false with the reason otherwise.
bool usePrivateDev(const QByteArray& dir, QByteArray* reason) {
    const auto failed = [reason](const char* step) {
        *reason = QByteArray(step) + QByteArray(": ") + QByteArray(std::strerror(errno));
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare");
    // Where / is shared (systemd), the mount below would show on the machine too.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("private /");
    if (mount(dir.constData(), "/dev", nullptr, MS_BIND, nullptr) != 0)
        return failed("bind over /dev");
    return true;
}

int runChild(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    // An aborting child must not leave a core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (qEnvironmentVariableIsSet("LOGGER_DEV_DIR")) {
        QByteArray reason;
        if (!usePrivateDev(qgetenv("LOGGER_DEV_DIR"), &reason)) {
            printf("no /dev of its own: %s\n", reason.constData());
            return NoPrivateDev;
        }
    }

    QCoreApplication app(argc, argv);
    // Time passes between the start of the process and the logger's creation.
    if (const int delay = envInt("LOGGER_DELAY_MS", 0))
        QThread::msleep(delay);

    manager::Logger* logger = manager::Logger::instance();
    if (qEnvironmentVariableIsSet("LOGGER_PRINT_START")) {
        printf("%.3f\n", logger->getStartTime());
        return 0;
    }
    logger->setLevel(envInt("LOGGER_LEVEL", 2));
    logger->setStderr(envInt("LOGGER_STDERR", 1));
    logger->setSyslog(envInt("LOGGER_SYSLOG", 0));
    logger->setColor(envInt("LOGGER_COLOR", 0));

    if (qEnvironmentVariableIsSet("LOGGER_URL")) {
        const QByteArray url = qgetenv("LOGGER_URL");
        qDebug("msg-url %s", url.constData());
        qInfo("msg-url %s", url.constData());
        qWarning("msg-url %s", url.constData());
        qCritical("msg-url %s", url.constData());
        qCWarning(lcQtOwn, "msg-url %s", url.constData());
        qCInfo(lcOther, "msg-url %s", url.constData());
        return 0;
    }
    if (qEnvironmentVariableIsSet("LOGGER_LINE_FILL")) {
        const QString line = qEnvironmentVariable("LOGGER_LINE_HEAD") +
                             QString(envInt("LOGGER_LINE_FILL", 0),
                                     QChar(qEnvironmentVariable("LOGGER_LINE_CHAR").toUShort(nullptr, 16))) +
                             qEnvironmentVariable("LOGGER_LINE_TAIL");
        qInfo().noquote() << "msg-line" << line;
        return 0;
    }
    qDebug("msg-debug");
    qInfo("msg-info");
    qWarning("msg-warning");
    qCritical("msg-critical");
    qCWarning(lcQtOwn, "msg-qt");
    qCInfo(lcOther, "msg-category");
    if (qEnvironmentVariableIsSet("LOGGER_FATAL"))
        qFatal("msg-fatal");
    // How long the child had run when its lines were written, delay included.
    printf("%lld\n", sinceStart.elapsed());
    return 0;
}

struct ChildRun {
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QStringList stderrLines;
    QByteArray output;
};

ChildRun runLogger(const QMap<QString, QString>& settings) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GATE_LOGGER_CHILD", "1");
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        env.insert(it.key(), it.value());

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), QStringList());
    ChildRun run;
    if (!process.waitForStarted())
        return run;
    process.waitForFinished(30000);
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    run.output = process.readAllStandardOutput();
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    run.stderrLines = errors.split('\n', Qt::SkipEmptyParts);
    return run;
}

// The stderr lines that the test messages produced, without their time stamps.
QStringList messages(const ChildRun& run) {
    QStringList result;
    for (const QString& line : run.stderrLines) {
        if (line.contains("msg-"))
            result.append(line.mid(12));
    }
    return result;
}

double monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1000000.0;
}

const QString kStamp = QStringLiteral(R"(^\[[ 0-9]{4}[0-9]\.[0-9]{3}\] )");
const QString kFatalContext = QStringLiteral(R"( at .*:[0-9]+ \([0-9]+:[0-9]+:0x[0-9a-f]+\) - )");

// A datagram socket named "log" in a directory of its own, which a child run
// with LOGGER_DEV_DIR sees as /dev/log, where syslog() sends its messages.
class SyslogCatcher {
public:
    SyslogCatcher() {
        const QByteArray path = QFile::encodeName(mDir.filePath(QStringLiteral("log")));
        if (!mDir.isValid() || size_t(path.size()) >= sizeof(sockaddr_un::sun_path))
            return;
        mSocket = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
        if (mSocket < 0 || bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (mSocket >= 0)
                close(mSocket);
            mSocket = -1;
        }
    }
    ~SyslogCatcher() {
        if (mSocket >= 0)
            close(mSocket);
    }
    bool isListening() const { return mSocket >= 0; }
    QString devDir() const { return mDir.path(); }

    // Everything that arrived from programs of this name (syslog's default identity).
    QStringList take(const QString& program) {
        const QString tag = QString(" %1: ").arg(program);
        QStringList result;
        char buffer[4096];
        for (;;) {
            const ssize_t size = recv(mSocket, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (size <= 0)
                break;
            const QString datagram = QString::fromUtf8(buffer, int(size));
            if (datagram.contains(tag))
                result.append(datagram);
        }
        return result;
    }

private:
    QTemporaryDir mDir;
    int mSocket = -1;
};

} // namespace

class TestLogger : public QObject {
    Q_OBJECT

private slots:
    void levels_data();
    void levels();
    void stderrFormat();
    void secondsCountFromCreation();
    void monotonicClock();
    void colorPattern();
    void fatalAborts_data();
    void fatalAborts();
    void syslogOutput_data();
    void syslogOutput();
    void credentialsMasked_data();
    void credentialsMasked();
    void longLinesCut_data();
    void longLinesCut();
    void shortLineWhole();
};

void TestLogger::levels_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("expected");
    const QStringList info{"msg-info", "msg-warning", "msg-critical", "msg-category"};
    QTest::newRow("0") << 0 << QStringList{"msg-critical"};
    QTest::newRow("1") << 1 << QStringList{"msg-warning", "msg-critical"};
    QTest::newRow("2") << 2 << info;
    QTest::newRow("3") << 3 << (QStringList{"msg-debug"} + info);
    QTest::newRow("4") << 4 << QStringList{"msg-debug",    "msg-info", "msg-warning",
                                           "msg-critical", "msg-qt",   "msg-category"};
    QTest::newRow("-1 is 2") << -1 << info;
    QTest::newRow("7 is 2") << 7 << info;
}

void TestLogger::levels() {
    QFETCH(int, level);
    QFETCH(QStringList, expected);
    const ChildRun run = runLogger({{"LOGGER_LEVEL", QString::number(level)}});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(messages(run), expected);
}

void TestLogger::stderrFormat() {
    const ChildRun run = runLogger({{"LOGGER_LEVEL", "3"}});
    QStringList lines;
    for (const QString& line : run.stderrLines) {
        if (line.contains("msg-"))
            lines.append(line);
    }
    QCOMPARE(lines.size(), 5);
    const QRegularExpression format(kStamp + "msg-[a-z]+$");
    for (const QString& line : qAsConst(lines))
        QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
}

// The child waits a second before it creates the logger: its stamps leave that
// second out, however slowly the machine runs the child.
void TestLogger::secondsCountFromCreation() {
    const int delayMsec = 1000;
    const ChildRun run = runLogger({{"LOGGER_DELAY_MS", QString::number(delayMsec)}});
    const QStringList lines = run.stderrLines.filter("msg-info");
    QCOMPARE(lines.size(), 1);
    bool ok = false;
    const double stampMsec = lines.at(0).mid(1, lines.at(0).indexOf(']') - 1).trimmed().toDouble(&ok) * 1000;
    QVERIFY2(ok, qPrintable(lines.at(0)));
    const qint64 ranMsec = run.output.trimmed().toLongLong(&ok);
    QVERIFY2(ok, run.output.constData());
    QVERIFY2(stampMsec <= ranMsec - delayMsec + 1,
             qPrintable(QStringLiteral("%1 stamped, child ran %2 ms").arg(lines.at(0)).arg(ranMsec)));
}

// The terminal steps its own wall clock; the stamps must come from a clock that does not jump.
void TestLogger::monotonicClock() {
    const ChildRun run = runLogger({{"LOGGER_PRINT_START", "1"}});
    bool ok = false;
    const double start = run.output.trimmed().toDouble(&ok);
    QVERIFY2(ok, run.output.constData());
    QVERIFY2(qAbs(monotonicMillis() - start) < 60000, run.output.constData());
}

void TestLogger::colorPattern() {
    const ChildRun run = runLogger({{"LOGGER_LEVEL", "3"}, {"LOGGER_COLOR", "1"}});
    QCOMPARE(messages(run), (QStringList{"\33[35mmsg-debug\33[39m", "msg-info", "\33[33mmsg-warning\33[39m",
                                         "\33[31mmsg-critical\33[39m", "[gate.test] msg-category"}));
}

void TestLogger::fatalAborts_data() {
    QTest::addColumn<QString>("toStderr");
    QTest::addColumn<QString>("color");
    QTest::newRow("stderr") << "1"
                            << "0";
    QTest::newRow("stderr, color") << "1"
                                   << "1";
    QTest::newRow("no output") << "0"
                               << "0";
}

void TestLogger::fatalAborts() {
    QFETCH(QString, toStderr);
    QFETCH(QString, color);
    const ChildRun run =
        runLogger({{"LOGGER_STDERR", toStderr}, {"LOGGER_COLOR", color}, {"LOGGER_FATAL", "1"}});
    QCOMPARE(run.exitStatus, QProcess::CrashExit);
    const QStringList lines = messages(run);
    if (toStderr == "0") {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        return;
    }
    const QString message = color == "1" ? "\33[31mmsg-fatal\33[39m" : "msg-fatal";
    const QRegularExpression fatal("^.*" + kFatalContext + QRegularExpression::escape(message) + "$");
    QVERIFY2(fatal.match(lines.last()).hasMatch(), qPrintable(lines.last()));
}

void TestLogger::syslogOutput_data() {
    QTest::addColumn<QString>("color");
    QTest::newRow("plain") << "0";
    QTest::newRow("color") << "1";
}

void TestLogger::syslogOutput() {
    QFETCH(QString, color);
    SyslogCatcher catcher;
    QVERIFY(catcher.isListening());

    const ChildRun run = runLogger({{"LOGGER_DEV_DIR", catcher.devDir()},
                                    {"LOGGER_LEVEL", "3"},
                                    {"LOGGER_STDERR", "0"},
                                    {"LOGGER_SYSLOG", "1"},
                                    {"LOGGER_COLOR", color},
                                    {"LOGGER_FATAL", "1"}});
    if (run.exitStatus == QProcess::NormalExit && run.exitCode == NoPrivateDev)
        QSKIP(run.output.trimmed().constData());
    QCOMPARE(run.exitStatus, QProcess::CrashExit);
    QVERIFY(messages(run).isEmpty());

    const QStringList datagrams = catcher.take(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QCOMPARE(datagrams.size(), 6);
    const bool colored = color == "1";
    const QStringList expected{
        "<15>.*: " + kStamp.mid(1) + "\\[debug\\] " + (colored ? "\33\\[35m" : "") + "msg-debug",
        "<14>.*: " + kStamp.mid(1) + "msg-info",
        "<12>.*: " + kStamp.mid(1) + "\\[warning\\] " + (colored ? "\33\\[33m" : "") + "msg-warning",
        "<10>.*: " + kStamp.mid(1) + "\\[error\\] " + (colored ? "\33\\[31m" : "") + "msg-critical",
        "<14>.*: " + kStamp.mid(1) + (colored ? "\\[gate.test\\] " : "") + "msg-category",
        "<11>.*: " + kStamp.mid(1) + "\\[fatal\\] .*" + kFatalContext + (colored ? "\33\\[31m" : "") +
            "msg-fatal",
    };
    for (int i = 0; i < expected.size(); ++i) {
        const QRegularExpression pattern("^" + expected.at(i));
        QVERIFY2(pattern.match(datagrams.at(i)).hasMatch(), qPrintable(datagrams.at(i)));
    }
}

void TestLogger::credentialsMasked_data() {
    QTest::addColumn<QString>("color");
    QTest::newRow("plain") << "0";
    QTest::newRow("color") << "1";
}

// Whoever writes a line, at whatever level and in whatever category, no
// password of an address leaves the logger, however the password is written.
void TestLogger::credentialsMasked() {
    QFETCH(QString, color);
    const ChildRun run = runLogger({{"LOGGER_LEVEL", "4"},
                                    {"LOGGER_COLOR", color},
                                    {"LOGGER_URL", "http://admin:a?b#c/12@e:f@10.0.0.5/snap"}});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = messages(run);
    QCOMPARE(lines.size(), 6);
    for (const QString& line : lines) {
        QVERIFY2(line.contains("msg-url http://admin@10.0.0.5/snap"), qPrintable(line));
        QVERIFY2(!line.contains("a?b") && !line.contains("12@e"), qPrintable(line));
    }
}

void TestLogger::longLinesCut_data() {
    QTest::addColumn<QString>("head");
    QTest::addColumn<int>("fill");
    // The filling character's code, in hexadecimal.
    QTest::addColumn<QString>("fillChar");
    QTest::addColumn<QString>("tail");
    // What the line written starts with, and the least of it in bytes.
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("least");
    const QString alpha(QChar(0x3b1));
    QTest::newRow("1 MiB") << "" << 1024 * 1024 << "78"
                           << ""
                           << "msg-line xxx" << 8000;
    QTest::newRow("1 MiB of two-byte characters") << "" << 1024 * 1024 << "3b1"
                                                  << ""
                                                  << "msg-line " + alpha + alpha << 8000;
    // The password runs past the cut: none of it is written.
    QTest::newRow("password across the cut") << "http://admin:" << 9000 << "73"
                                             << "@host/"
                                             << "msg-line http://admin" << 0;
}

// However much one line quotes, the logger writes a few KB of it, cut between
// characters, and a password cut through stays hidden.
void TestLogger::longLinesCut() {
    QFETCH(QString, head);
    QFETCH(int, fill);
    QFETCH(QString, fillChar);
    QFETCH(QString, tail);
    QFETCH(QString, start);
    QFETCH(int, least);
    const ChildRun run = runLogger({{"LOGGER_LINE_HEAD", head},
                                    {"LOGGER_LINE_FILL", QString::number(fill)},
                                    {"LOGGER_LINE_CHAR", fillChar},
                                    {"LOGGER_LINE_TAIL", tail}});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = messages(run);
    QCOMPARE(lines.size(), 1);
    const QString& line = lines.first();
    const QString marker =
        QStringLiteral("... (line cut, %1 characters)").arg(9 + head.size() + fill + tail.size());
    QVERIFY2(line.endsWith(marker), qPrintable(line.right(100)));
    const QString written = line.left(line.size() - marker.size());
    QVERIFY2(written.startsWith(start), qPrintable(written.left(100)));
    const int bytes = written.toUtf8().size();
    QVERIFY2(bytes <= 8192 && bytes >= least, qPrintable(QString::number(bytes)));
    QVERIFY(!written.contains(QChar::ReplacementCharacter));
    QVERIFY2(!written.contains("sss"), qPrintable(written.left(100)));
}

// A line of ordinary length is written whole, its passwords dropped.
void TestLogger::shortLineWhole() {
    const ChildRun run = runLogger({{"LOGGER_LINE_HEAD", "http://admin:pw@host/"},
                                    {"LOGGER_LINE_FILL", "10"},
                                    {"LOGGER_LINE_CHAR", "78"},
                                    {"LOGGER_LINE_TAIL", ""}});
    QCOMPARE(messages(run), QStringList{"msg-line http://admin@host/xxxxxxxxxx"});
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("GATE_LOGGER_CHILD"))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logger.moc"
