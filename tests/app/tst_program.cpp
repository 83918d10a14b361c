// The program as an operator starts it: in a working directory of its own, with
// its log on standard error.

#include "common/Timeouts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kStarted = QStringLiteral("[GUIManager] Application started");
const QString kStamp = QStringLiteral(R"(^\[[ 0-9]{4}[0-9]\.[0-9]{3}\] )");

// One run of the program; it is killed when the object goes.
class Program {
public:
    Program(const QString& workingDirectory, const QStringList& arguments) {
        mProcess.setWorkingDirectory(workingDirectory);
        mProcess.start(GATE_PROGRAM, arguments);
    }
    ~Program() {
        mProcess.kill();
        mProcess.waitForFinished();
    }

    QString log() {
        mLog += QString::fromUtf8(mProcess.readAllStandardError());
        return mLog;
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

private:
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
    const QByteArray faulty = "[mqtt]\nport=abc\n[gui]\ndisplayOffMin=4\n[zo";
    writeFile(path("gui.conf"), faulty);
    Program program(mDir->path(), {"-e"});
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(kStarted), Timeouts::ProgramStart);

    const QString log = program.log();
    QVERIFY(log.contains("[Config] ERROR: Config file is malformed"));
    QVERIFY(log.contains("[Config] ERROR: Invalid value for mqtt/port in gui.conf"));
    QVERIFY(log.contains("[Config] WARN: Config file gui.conf lacks 60 settings"));
    const QStringList lines = program.loggedLines();
    QVERIFY(lines.contains("[Config]  mqtt/port                   : 1883"));
    QVERIFY(lines.contains("[Config]  gui/displayOffMin           : 4"));
    QCOMPARE(readFile(path("gui.conf")), faulty);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
