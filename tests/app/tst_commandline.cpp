#include "app/CommandLine.h"
#include "common/PeerTexts.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// parseCLIArgs reads the application's own arguments and may end the process, so
// each case runs in a child. The overrides are read from this executable started
// with GATE_CLI_CHILD set (it prints the map with its value types); help, version
// and parse errors are read from the program itself.

namespace {

int runChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QVariantMap overrides = parseCLIArgs();
    QJsonObject typed;
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        typed.insert(it.key(), QJsonArray{it.value().typeName(), QJsonValue::fromVariant(it.value())});
    printf("%s\n", QJsonDocument(typed).toJson(QJsonDocument::Compact).constData());
    return 0;
}

struct Run {
    int exitCode = -1;
    QString output;
    QStringList errorLines;
};

Run run(const QString& program, const QStringList& arguments, const QString& workingDirectory,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errorLines = QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    return result;
}

Run parse(const QStringList& arguments, const QString& workingDirectory) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GATE_CLI_CHILD", "1");
    return run(QCoreApplication::applicationFilePath(), arguments, workingDirectory, env);
}

// The toolkit may add its own warnings on standard error; only the lines of the command line count.
QStringList withoutToolkitNoise(const QStringList& lines) {
    QStringList result;
    for (const QString& line : lines) {
        if (!line.startsWith("QStandardPaths:"))
            result.append(line);
    }
    return result;
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void init();

    void overrides_data();
    void overrides();
    void help_data();
    void help();
    void version();
    void parseErrors_data();
    void parseErrors();
    void peerTextsEscaped_data();
    void peerTextsEscaped();

private:
    QScopedPointer<QTemporaryDir> mDir;
};

void TestCommandLine::init() {
    mDir.reset(new QTemporaryDir);
    QVERIFY(mDir->isValid());
}

void TestCommandLine::overrides_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("none") << QStringList{} << "{}" << QStringList{};
    QTest::newRow("verbose 3") << QStringList{"-v", "3"} << R"({"log/level":["int",3]})"
                               << QStringList{"Setting Log level : 3"};
    QTest::newRow("verbose not a number") << QStringList{"--verbose", "abc"} << "{}"
                                          << QStringList{"ERROR: Log level is not a number, ignored : abc"};
    QTest::newRow("stderr and color, twice") << QStringList{"-e", "--stderr", "-c", "--color"}
                                             << R"({"log/color":["bool",true],"log/stderr":["bool",true]})"
                                             << QStringList{"Log to stderr overridden from user to true",
                                                            "Log with color overridden from user to true"};
    QTest::newRow("port") << QStringList{"-P", "1884"} << R"({"mqtt/port":["int",1884]})"
                          << QStringList{"Setting MQTT Port : 1884"};
    QTest::newRow("port not a number")
        << QStringList{"-P", "abc"} << "{}"
        << QStringList{"Setting MQTT Port : abc", "ERROR: MQTT port is not a valid port, ignored : abc"};
    QTest::newRow("port out of range")
        << QStringList{"--port", "70000"} << "{}"
        << QStringList{"Setting MQTT Port : 70000", "ERROR: MQTT port is not a valid port, ignored : 70000"};
    QTest::newRow("last value counts") << QStringList{"-P", "1", "-P", "2"} << R"({"mqtt/port":["int",2]})"
                                       << QStringList{"Setting MQTT Port : 2"};
    QTest::newRow("user and password")
        << QStringList{"-u", "bob", "-p", "s3cret"}
        << R"({"mqtt/password":["QString","s3cret"],"mqtt/username":["QString","bob"]})"
        << QStringList{"Setting MQTT User : bob"};
    QTest::newRow("host and config")
        << QStringList{"--host", "broker.local", "--config", "my.conf"}
        << R"({"config":["QString","my.conf"],"mqtt/host":["QString","broker.local"]})"
        << QStringList{"Setting MQTT Host : broker.local", "Using configuration file : my.conf"};
    QTest::newRow("empty host") << QStringList{"-H", ""} << R"({"mqtt/host":["QString",""]})"
                                << QStringList{"Setting MQTT Host : "};
    QTest::newRow("a value is the next argument")
        << QStringList{"-u", "-e"} << R"({"mqtt/username":["QString","-e"]})"
        << QStringList{"Setting MQTT User : -e"};
    QTest::newRow("positional arguments ignored") << QStringList{"extra", "words"} << "{}" << QStringList{};
}

void TestCommandLine::overrides() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QFETCH(QStringList, messages);
    const Run result = parse(arguments, mDir->path());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output.trimmed(), expected);
    QCOMPARE(withoutToolkitNoise(result.errorLines), messages);
}

void TestCommandLine::help_data() {
    QTest::addColumn<QString>("option");
    QTest::newRow("short") << "-h";
    QTest::newRow("long") << "--help";
}

void TestCommandLine::help() {
    QFETCH(QString, option);
    const Run result = run(GATE_PROGRAM, {option}, mDir->path());
    QCOMPARE(result.exitCode, 0);
    const QStringList rows{
        R"(-h, --help +Print help and exit)",
        R"(-V, --version +Print version and exit)",
        R"(-v, --verbose <level> +Set log level: 0=err, 1=warn, 2=info\(dfl\), 3=dbg)",
        R"(-e, --stderr +Print messages to stderr, not just syslog)",
        R"(-c, --color +Print messages in color\.)",
        R"(-f, --config <filename> +Set configuration file)",
        R"(-H, --host <hostname> +Set mqtt broker url)",
        R"(-P, --port <port> +Set mqtt broker port)",
        R"(-u, --username <username> +Set mqtt username)",
        R"(-p, --password <password> +Set mqtt password)",
    };
    int position = 0;
    for (const QString& row : rows) {
        const QRegularExpressionMatch match =
            QRegularExpression("\n  " + row + "\n").match(result.output, position);
        QVERIFY2(match.hasMatch(), qPrintable(row + " in\n" + result.output));
        position = match.capturedStart() + 1;
    }
    QVERIFY(QDir(mDir->path()).isEmpty());
}

void TestCommandLine::version() {
    const Run result = run(GATE_PROGRAM, {"-V"}, mDir->path());
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(QRegularExpression(R"(^ridu-zuvireva-zu \S+\n$)").match(result.output).hasMatch(),
             qPrintable(result.output));
    QCOMPARE(run(GATE_PROGRAM, {"--version"}, mDir->path()).output, result.output);
    QVERIFY(QDir(mDir->path()).isEmpty());
}

void TestCommandLine::parseErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown option") << QStringList{"-e", "--bogus"} << "ERROR: Unknown option 'bogus'.";
    QTest::newRow("verbose without value") << QStringList{"-v"} << "ERROR: Missing value after '-v'.";
    QTest::newRow("config without value")
        << QStringList{"-e", "--config"} << "ERROR: Missing value after '--config'.";
}

void TestCommandLine::parseErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const Run result = run(GATE_PROGRAM, arguments, mDir->path());
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(withoutToolkitNoise(result.errorLines), QStringList{error});
    QVERIFY(result.output.isEmpty());
    QVERIFY(QDir(mDir->path()).isEmpty());
}

void TestCommandLine::peerTextsEscaped_data() {
    QTest::addColumn<QString>("text");
    const QString forged = QStringLiteral("%1 ERROR: injected").arg(PeerTexts::forgedTag());
    QTest::newRow("line feed") << "2.0\n" + forged;
    QTest::newRow("carriage return") << "2.0\r" + forged;
    QTest::newRow("terminal escape") << "2.0\x1b[2K\r" + forged;
    QTest::newRow("line separator") << "2.0" + QString(QChar(0x2028)) + forged;
    // One argument may hold at most 128 KiB.
    QTest::newRow("120 KiB") << QString(120 * 1024, QLatin1Char('v'));
}

// Whoever starts the program chooses its arguments: each value, and an unknown
// option's name, is shown on one bounded line.
void TestCommandLine::peerTextsEscaped() {
    QFETCH(QString, text);
    const Run values = parse({"-v", text, "-H", text, "-P", text, "-u", text, "-f", text}, mDir->path());
    QCOMPARE(values.exitCode, 0);
    const QStringList lines = withoutToolkitNoise(values.errorLines);
    QCOMPARE(lines.size(), 6);
    QVERIFY2(PeerTexts::forgedOrFlooded(lines).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(lines)));
    QVERIFY(lines.first().startsWith("ERROR: Log level is not a number, ignored : 2.0") ||
            lines.first().startsWith("ERROR: Log level is not a number, ignored : vvv"));

    const Run unknown = run(GATE_PROGRAM, {"-e", "--" + text}, mDir->path());
    QCOMPARE(unknown.exitCode, 1);
    const QStringList errors = withoutToolkitNoise(unknown.errorLines);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(PeerTexts::forgedOrFlooded(errors).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(errors)));
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("GATE_CLI_CHILD"))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestCommandLine test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_commandline.moc"
