// The demo as a newcomer meets it: scripts/run's lanes, each in a folder of the
// test's own, on the program of this build and a virtual display of their own,
// and scripts/tap driven by the README's own lines.

#include "common/ChildProcess.h"
#include "common/FreePort.h"
#include "common/Timeouts.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <signal.h>

namespace {

// A lane may build its certificates, start eight peers and the program and wait
// for Ready on a loaded machine.
constexpr int LaneReadyMsec = 120000;
// A page shows once the taps and the page's slide are over.
constexpr int PageMsec = 20000;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The environment of a newcomer's shell: no display (the lane starts its own),
// the lane in `folder`, the program of this build.
QProcessEnvironment laneEnvironment(const QString& folder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("GATE_RUN_DIR"), folder);
    environment.insert(QStringLiteral("GATE_BUILD_DIR"), QStringLiteral(GATE_BINARY_DIR));
    return environment;
}

// One scripts/run, its output kept as it comes.
class Lane {
public:
    explicit Lane(const QString& folder)
        : mFolder(folder) {}

    // The broker on a port of the test's own: two tests must not both take
    // 1883. Should another process take it before the broker binds it, the
    // lane starts again on another. The first port tried may be given.
    void start(const QStringList& arguments, quint16 brokerPort = 0) {
        FreePort::take(brokerPort, [&](quint16 port) {
            launch(arguments, port);
            if (!brokerPortTaken())
                return true;
            qInfo().noquote() << "The lane's broker port was taken; the lane starts again on another:\n" +
                                     QString::fromUtf8(mOutput);
            return false;
        });
    }

    void launch(const QStringList& arguments, quint16 brokerPort) {
        QProcessEnvironment environment = laneEnvironment(mFolder);
        environment.insert(QStringLiteral("GATE_MQTT_PORT"), QString::number(brokerPort));
        mProcess.setProcessEnvironment(environment);
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mOutput.clear();
        mProcess.start(QStringLiteral("bash"), QStringList{GATE_SOURCE_DIR "/scripts/run"} + arguments);
    }

    // Once the lane has its broker or has ended: whether it ended because the
    // broker's port was taken.
    bool brokerPortTaken() {
        if (waitFor("run: MQTT broker on "))
            return false;
        return finished() && mOutput.contains("is taken (GATE_MQTT_PORT)");
    }

    bool waitFor(const QByteArray& text, int msec = LaneReadyMsec) {
        return QTest::qWaitFor(
                   [&]() {
                       mOutput += mProcess.readAll();
                       return mOutput.contains(text) || mProcess.state() == QProcess::NotRunning;
                   },
                   msec) &&
               (mOutput += mProcess.readAll()).contains(text);
    }

    bool finished(int msec = LaneReadyMsec) {
        const bool ended = mProcess.state() == QProcess::NotRunning || mProcess.waitForFinished(msec);
        mOutput += mProcess.readAll();
        return ended;
    }

    // Ctrl-C's way out (the script treats TERM alike): everything stopped.
    bool stop() {
        interrupt();
        return finished(Timeouts::Round * 6);
    }
    void interrupt() { mProcess.terminate(); }

    QString file(const QString& name) const { return mFolder + QLatin1Char('/') + name; }
    qint64 pid() const { return mProcess.processId(); }
    int exitCode() const { return mProcess.exitCode(); }
    bool running() const { return mProcess.state() == QProcess::Running; }
    const QByteArray& output() const { return mOutput; }

private:
    QString mFolder;
    ChildProcess mProcess;
    QByteArray mOutput;
};

// The terminal's last state change in the program's log.
QByteArray lastState(const QByteArray& log) {
    const int at = log.lastIndexOf("[Terminal] State changed : ");
    return at < 0 ? QByteArray() : log.mid(at, log.indexOf('\n', at) - at);
}

// The page the settings show, as the program's debug log names it last.
QString shownPage(const QString& logPath) {
    const QByteArray log = readFile(logPath);
    const QByteArray marker("Settings page shown : ");
    const int at = log.lastIndexOf(marker);
    if (at < 0)
        return QString();
    const int from = at + marker.size();
    return QString::fromUtf8(log.mid(from, log.indexOf('\n', from) - from)).trimmed();
}

// The blocks of sim/README's section `title` made of control messages to the
// simulator `peer` alone, each block as it would be pasted.
QStringList controlBlocks(const QString& title, const QString& peer) {
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/sim/README.md"));
    const int section = readme.indexOf(QLatin1String("## ") + title);
    if (section < 0)
        return {};
    const int end = readme.indexOf(QLatin1String("\n## "), section + 3);
    const QString control = QStringLiteral("-t sim/%1/control ").arg(peer);
    QStringList blocks;
    QStringList block;
    bool onlyControl = true;
    for (const QString& line : readme.mid(section, end < 0 ? -1 : end - section).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("    "))) {
            block << line.mid(4);
            onlyControl = onlyControl && line.trimmed().startsWith(QLatin1String("mosquitto_pub ")) &&
                          line.contains(control);
            continue;
        }
        if (!block.isEmpty() && onlyControl)
            blocks << block.join(QLatin1Char('\n'));
        block.clear();
        onlyControl = true;
    }
    return blocks;
}

} // namespace

class TestDemoLane : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void helpListsTheScriptsOwnOptionsFirst();
    void secondLaneInTheSameFolderIsRefused();
    void refusalNamesAFolderWhereNoLaneRuns_data();
    void refusalNamesAFolderWhereNoLaneRuns();
    void laneFileMadeAFolderIsNamed_data();
    void laneFileMadeAFolderIsNamed();
    void killedLaneIsTakenOverAndSettingsKept();
    void readmeTechnicianPagesInOrder();
    void stopsSayWhatHappened();
    void simReadmePassagesAsWritten();
    void simReadmeExamplesUndone();
    void readmePassageByHandAsPasted();
    void screenshotsTakeEachPictureOnce_data();
    void screenshotsTakeEachPictureOnce();
};

void TestDemoLane::initTestCase() {
    for (const char* tool : {"mosquitto", "Xvfb", "xdotool", "flock"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing; scripts/setup installs it").arg(tool)));
    }
}

void TestDemoLane::helpListsTheScriptsOwnOptionsFirst() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Lane help(folder.path());
    help.start({"--help"});
    QVERIFY(help.finished());
    QCOMPARE(help.exitCode(), 0);
    const QByteArray text = help.output();
    for (const char* option : {"--exit", "--once", "--no-passage", "GATE_DISPENSER_MODEL", "GATE_MQTT_PORT",
                               "GATE_SCREEN", "GATE_RUN_DIR"})
        QVERIFY2(text.contains(option), option);
    // The program's options follow the script's own.
    const int programPart = text.indexOf("The program's own options");
    QVERIFY2(programPart > text.indexOf("--no-passage"), text.constData());
    QVERIFY2(text.indexOf("--config", programPart) > programPart, text.constData());
    // A question answered needs no lane: nothing was started or claimed.
    QVERIFY(QDir(folder.path()).isEmpty());
}

void TestDemoLane::secondLaneInTheSameFolderIsRefused() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Lane first(folder.path());
    first.start({"--no-passage"});
    QVERIFY2(first.waitFor("run: terminal Ready"), first.output().constData());
    QCOMPARE(readFile(first.file("lane.pid")).split('\n').first(), QByteArray::number(first.pid()));

    const QStringList kept{"gui.conf", "mosquitto.conf", "xvfb.display", "lane.pid", "id/serialnumber"};
    QHash<QString, QByteArray> before;
    for (const QString& name : kept)
        before[name] = readFile(first.file(name));
    QVERIFY(!before["xvfb.display"].isEmpty());
    const QByteArray logBefore = readFile(first.file("program.log"));
    const QByteArray port = before["mosquitto.conf"].mid(9, before["mosquitto.conf"].indexOf(' ', 9) - 9);

    Lane second(folder.path());
    second.start({"--no-passage"});
    QVERIFY(second.finished());
    QVERIFY(second.exitCode() != 0);
    const QByteArray refusal = second.output();
    QVERIFY2(refusal.contains("a lane already runs from"), refusal.constData());
    QVERIFY2(refusal.contains("pid " + QByteArray::number(first.pid())), refusal.constData());
    QVERIFY2(refusal.contains("127.0.0.1:" + port), refusal.constData());

    // The first lane is as it was: its settings, broker, display and pins, and
    // its log only grown.
    for (const QString& name : kept)
        QVERIFY2(readFile(first.file(name)) == before[name], qPrintable(name));
    const QByteArray logAfter = readFile(first.file("program.log"));
    QVERIFY(logAfter.startsWith(logBefore));
    QVERIFY(!logAfter.contains('\0'));
    QVERIFY2(lastState(logAfter).trimmed().endsWith(") Ready"), lastState(logAfter).constData());
    QVERIFY(first.running());

    QVERIFY(first.stop());
    QVERIFY2(first.output().contains("run: everything stopped"), first.output().constData());
    QVERIFY(!QFile::exists(first.file("lane.pid")));
}

void TestDemoLane::refusalNamesAFolderWhereNoLaneRuns_data() {
    QTest::addColumn<QStringList>("running");
    QTest::addColumn<QString>("started");
    QTest::addColumn<QString>("named");
    QTest::newRow("run taken") << QStringList{"run"} << "run"
                               << "run-2";
    QTest::newRow("run and run-2 taken") << QStringList{"run", "run-2"} << "run"
                                         << "run-3";
    QTest::newRow("run-2 taken") << QStringList{"run-2"} << "run-2"
                                 << "run-3";
    QTest::newRow("run-3 taken") << QStringList{"run-3"} << "run-3"
                                 << "run-2";
}

// The refusal of a second lane names a folder where no lane runs, whichever
// folders hold lanes. The lanes are stand-ins (a process that reads as a
// scripts/run, its pid in the folder's lane.pid): the refusal comes before
// anything starts.
void TestDemoLane::refusalNamesAFolderWhereNoLaneRuns() {
    QFETCH(QStringList, running);
    QFETCH(QString, started);
    QFETCH(QString, named);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    std::vector<std::unique_ptr<ChildProcess>> lanes;
    for (const QString& folder : running) {
        lanes.push_back(std::make_unique<ChildProcess>());
        lanes.back()->start(QStringLiteral("bash"), {"-c", "sleep 600; :", "scripts/run"});
        QVERIFY(lanes.back()->waitForStarted(Timeouts::Prompt));
        QVERIFY(QDir(root.path()).mkpath(folder));
        QFile pids(root.filePath(folder + "/lane.pid"));
        QVERIFY(pids.open(QIODevice::WriteOnly));
        pids.write(QByteArray::number(lanes.back()->processId()) + '\n');
    }
    Lane second(root.filePath(started));
    second.start({"--no-passage"});
    QVERIFY(second.finished());
    QVERIFY(second.exitCode() != 0);
    QVERIFY2(second.output().contains("a lane already runs from"), second.output().constData());
    QVERIFY2(second.output().contains("GATE_RUN_DIR=" + root.filePath(named).toUtf8() + " scripts/run\n"),
             second.output().constData());
}

void TestDemoLane::laneFileMadeAFolderIsNamed_data() {
    QTest::addColumn<QString>("name");
    // The settings a lane keeps and the scratch copy it writes them through,
    // a simulator's log, and the lane's copy of the program.
    QTest::newRow("settings") << "gui.conf";
    QTest::newRow("settings' scratch copy") << "gui.conf.new";
    QTest::newRow("simulator log") << "cards.log";
    QTest::newRow("program copy") << "program/ridu-zuvireva-zu";
}

// A file of the lane made a folder by mistake: the lane names it and how to
// mend it in one line of its own, before it starts anything.
void TestDemoLane::laneFileMadeAFolderIsNamed() {
    QFETCH(QString, name);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath(name));
    Lane lane(folder.path());
    lane.start({"--once"});
    QVERIFY(lane.finished());
    QVERIFY(lane.exitCode() != 0);
    const QByteArray words = lane.output();
    const QByteArray path = folder.filePath(name).toUtf8();
    QCOMPARE(words,
             "run: " + path +
                 " is a directory, but the lane keeps a file there: move it away or remove it (rm -r " +
                 path + "), then start again\n");
    // Nothing started, nothing claimed.
    QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{name.section(QLatin1Char('/'), 0, 0)});
}

void TestDemoLane::killedLaneIsTakenOverAndSettingsKept() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The port first handed to its broker is taken by the time the broker
    // binds it: the lane comes up on another.
    const FreePort::Closed taken;
    Lane fresh(folder.path());
    fresh.start({"--no-passage", "--once"}, taken.port());
    QVERIFY(fresh.finished());
    QVERIFY2(fresh.exitCode() == 0, fresh.output().constData());
    QVERIFY2(fresh.output().contains("fresh settings"), fresh.output().constData());
    QVERIFY(!readFile(folder.filePath("mosquitto.conf"))
                 .startsWith("listener " + QByteArray::number(taken.port()) + ' '));
    // The lane's program keeps its event log in the lane's folder, of its own.
    const QString events = folder.filePath("program/events.ini");
    // One a start: a program whose camera port was taken starts again.
    const int freshStarts = fresh.output().count("run: terminal program started");
    QVERIFY(freshStarts >= 1);
    QCOMPARE(readFile(events).count("Application started"), freshStarts);

    // The technician's changes, as the settings pages and a hand at the file make
    // them; a lane address gone stale.
    const QString conf = folder.filePath("gui.conf");
    {
        QSettings settings(conf, QSettings::IniFormat);
        QCOMPARE(settings.value("gui/settingsPin").toString(), QStringLiteral("7391"));
        settings.setValue("gui/locale", "el_GR");
        settings.setValue("gui/displayOffMin", 7);
        settings.setValue("gui/settingsPin", "0482");
        settings.setValue("barrier/url", "tcp://127.0.0.1:1");
    }
    // A lane killed without a chance to clean up left its pid, which no longer
    // runs, and at first one of its processes, still running in the folder.
    QProcess gone;
    gone.start(QStringLiteral("sh"), {"-c", "echo $$"});
    QVERIFY(gone.waitForFinished(Timeouts::Prompt));
    const QByteArray gonePid = gone.readAllStandardOutput().trimmed();
    ChildProcess leftOver;
    leftOver.setWorkingDirectory(folder.path());
    leftOver.start(QStringLiteral("sleep"), {"600"});
    QVERIFY(leftOver.waitForStarted(Timeouts::Prompt));
    const QByteArray leftPid = QByteArray::number(leftOver.processId());
    const auto writePids = [&](const QByteArray& pids) {
        QFile file(folder.filePath("lane.pid"));
        return file.open(QIODevice::WriteOnly) && file.write(pids) == pids.size();
    };
    QVERIFY(writePids(gonePid + '\n' + leftPid + '\n'));

    Lane refused(folder.path());
    refused.start({"--no-passage", "--once"});
    QVERIFY(refused.finished());
    QVERIFY(refused.exitCode() != 0);
    QVERIFY2(refused.output().contains("left processes running") && refused.output().contains(leftPid),
             refused.output().constData());
    // The pid that is gone is looked for without a word from the shell.
    QVERIFY2(!refused.output().contains("No such file"), refused.output().constData());

    leftOver.stop();

    Lane next(folder.path());
    next.start({"--no-passage", "--once"});
    QVERIFY(next.finished());
    QVERIFY2(next.exitCode() == 0, next.output().constData());
    QVERIFY2(next.output().contains("settings kept from the last run"), next.output().constData());
    QVERIFY2(!next.output().contains("No such file"), next.output().constData());
    // The lane's event log goes on from run to run.
    QCOMPARE(readFile(events).count("Application started"),
             freshStarts + next.output().count("run: terminal program started"));
    QVERIFY(!QFile::exists(folder.filePath("lane.pid")));

    QSettings settings(conf, QSettings::IniFormat);
    QCOMPARE(settings.value("gui/locale").toString(), QStringLiteral("el_GR"));
    QCOMPARE(settings.value("gui/displayOffMin").toInt(), 7);
    QCOMPARE(settings.value("gui/settingsPin").toString(), QStringLiteral("0482"));
    // The lane's own keys point at this run's peers.
    const QByteArray barrierLog = readFile(folder.filePath("barrier.log"));
    const QRegularExpression listening(R"("event": *"listening".*"port": *(\d+))");
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(barrierLog));
    QVERIFY2(match.hasMatch(), barrierLog.constData());
    QCOMPARE(settings.value("barrier/url").toString(),
             QStringLiteral("tcp://127.0.0.1:") + match.captured(1));
    // And the terminal was Ready on them.
    QVERIFY(next.output().contains("run: terminal Ready"));
}

// Every line of the README's list of the technician's pages, "then" parts
// included, run as printed and in the order printed, shows the page it names;
// the last ends the session, so that the list can be run again.
void TestDemoLane::readmeTechnicianPagesInOrder() {
    // The title and the page each command leads to, or the end of the session.
    const QString LoggedOut = QStringLiteral("(logged out)");
    const QHash<QString, QString> shows{
        {"scripts/tap clock pin 7391", "Settings (settingsList)"},
        {"scripts/tap Terminal", "Terminal (terminalPage)"},
        {"scripts/tap configure", "Terminal (terminalConfigPage)"},
        {"scripts/tap back back Diagnostics", "Diagnostics (diagnosticsPage)"},
        {"scripts/tap next", "Diagnostics (diagnosticsPage)"},
        {"scripts/tap back Region", "Region (regionPage)"},
        {"scripts/tap back Audio", "Audio (audioPage)"},
        {"scripts/tap back Display", "Display (displayPage)"},
        {"scripts/tap back Network", "Network (networkPage)"},
        {"scripts/tap ethernet configure", "Network (ethernetConfigPage)"},
        {"scripts/tap back back Update", "Update (updatePage)"},
        {"scripts/tap back \"Event Log\"", "Event Log (eventLogPage)"},
        {"scripts/tap back menu", "Settings (settingsList)"},
        {"scripts/tap logout", LoggedOut},
    };

    // The list as the README prints it: the indented lines after its
    // "Every page" paragraph, each command and its "then" part.
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/README.md"));
    const int list = readme.indexOf(QLatin1String("Every page, from the idle screen"));
    QVERIFY(list >= 0);
    QStringList commands;
    const QStringList lines = readme.mid(list).split(QLatin1Char('\n'));
    bool inBlock = false;
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("    "))) {
            if (inBlock)
                break;
            continue;
        }
        inBlock = true;
        const QString command = line.section(QLatin1Char('#'), 0, 0).trimmed();
        const QString comment = line.section(QLatin1Char('#'), 1);
        commands << command;
        const int then = comment.indexOf(QLatin1String("then: "));
        if (then >= 0)
            commands << comment.mid(then + 6).section(QLatin1Char('('), 0, 0).trimmed();
    }
    QVERIFY(commands.size() > 10);
    for (const QString& command : commands)
        QVERIFY2(shows.contains(command), qPrintable("a README line this test does not know: " + command));

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Lane lane(folder.path());
    lane.start({"--no-passage", "-v", "3"});
    QVERIFY2(lane.waitFor("run: terminal Ready"), lane.output().constData());

    const QString log = folder.filePath("program.log");
    for (const QString& command : commands) {
        const int from = readFile(log).size();
        QProcess tap;
        tap.setProcessEnvironment(laneEnvironment(folder.path()));
        tap.setWorkingDirectory(QStringLiteral(GATE_SOURCE_DIR));
        tap.setProcessChannelMode(QProcess::MergedChannels);
        tap.start(QStringLiteral("bash"), {"-c", command});
        QVERIFY(tap.waitForFinished(PageMsec));
        QVERIFY2(tap.exitCode() == 0, qPrintable(command + ": " + tap.readAll()));
        if (shows.value(command) == LoggedOut)
            QTRY_VERIFY_WITH_TIMEOUT(readFile(log).mid(from).contains("User logged-out : "), PageMsec);
        else
            QTRY_COMPARE_WITH_TIMEOUT(shownPage(log), shows.value(command), PageMsec);
    }
    QVERIFY(lane.stop());
}

// The lane's words when it stops: what the program does, and not bash's own.
void TestDemoLane::stopsSayWhatHappened() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Ctrl-C while a truck is served: the program lets the passage end, and
    // the lane says so, as the program's status tells it.
    Lane serving(folder.path());
    serving.start({"--no-passage"});
    QVERIFY2(serving.waitFor("run: terminal Ready"), serving.output().constData());
    const auto setPin = [&](int pin, const QByteArray& level) {
        QFile file(serving.file(QStringLiteral("gpio/gpio%1/level").arg(pin)));
        return file.open(QIODevice::WriteOnly) && file.write(level + '\n') == level.size() + 1;
    };
    QVERIFY(setPin(1, "1"));
    QVERIFY(setPin(0, "1"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(serving.file("program.log")).contains("State changed : (1)Idle -> "),
                             Timeouts::Round * 3);
    QVERIFY(setPin(0, "0"));
    serving.interrupt();
    QVERIFY2(serving.waitFor("passage in progress"), serving.output().constData());
    // The truck leaves without its card: the passage ends, and the lane with it.
    QVERIFY(setPin(1, "0"));
    QVERIFY(serving.finished());
    QVERIFY2(serving.output().contains("run: waiting for the program to stop"), serving.output().constData());
    QVERIFY2(serving.output().contains("run: everything stopped"), serving.output().constData());

    // The program stopped from outside the lane while a truck is served: the
    // lane says so while the program lets the passage end, then names the
    // signal, in the README's words; a Ctrl-C meanwhile does not cut the
    // passage short.
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/README.md")).simplified();
    Lane signalled(folder.path());
    signalled.start({"--no-passage"});
    QVERIFY2(signalled.waitFor("run: the lane runs"), signalled.output().constData());
    QVERIFY(setPin(1, "1"));
    QVERIFY(setPin(0, "1"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(signalled.file("program.log")).contains("State changed : (1)Idle -> "),
                             Timeouts::Round * 3);
    QVERIFY(setPin(0, "0"));
    const QByteArray stoppedPid = readFile(signalled.file("lane.pid")).trimmed().split('\n').last();
    QVERIFY(::kill(pid_t(stoppedPid.toInt()), SIGTERM) == 0);
    const QByteArray stopping = "run: the program is stopping on SIGTERM (signal 15): it lets the passage in "
                                "progress end first (at most 60 s)";
    QVERIFY2(signalled.waitFor(stopping, Timeouts::Round * 3), signalled.output().constData());
    QVERIFY(readme.contains(QString::fromUtf8(stopping)));
    signalled.interrupt();
    QVERIFY(setPin(1, "0"));
    QVERIFY(signalled.finished());
    const QByteArray told = signalled.output();
    QVERIFY2(told.count(stopping) == 1, told.constData());
    QVERIFY2(!told.contains("ended by itself") && !told.contains("waiting for the program"),
             told.constData());
    QVERIFY2(told.contains("run: everything stopped"), told.constData());
    QVERIFY2(!readFile(signalled.file("program.log")).contains("Stop asked again"), told.constData());
    // Without a Ctrl-C the lane names the signal once the program has ended.
    Lane hungUp(folder.path());
    hungUp.start({"--no-passage"});
    QVERIFY2(hungUp.waitFor("run: the lane runs"), hungUp.output().constData());
    const QByteArray hungUpPid = readFile(hungUp.file("lane.pid")).trimmed().split('\n').last();
    QVERIFY(::kill(pid_t(hungUpPid.toInt()), SIGHUP) == 0);
    QVERIFY(hungUp.finished());
    const QByteArray ended = "run: the program stopped on SIGHUP (signal 1) with exit code 0 (see ";
    QVERIFY2(hungUp.output().contains(ended), hungUp.output().constData());
    QVERIFY(readme.contains(QString::fromUtf8(ended).replace("SIGHUP (signal 1)", "SIGTERM (signal 15)")));
    QVERIFY2(!hungUp.output().contains("ended by itself"), hungUp.output().constData());
    QVERIFY2(hungUp.output().contains("run: everything stopped"), hungUp.output().constData());

    // The program killed outright: said as such, once, in the lane's words.
    Lane killed(folder.path());
    killed.start({"--no-passage"});
    QVERIFY2(killed.waitFor("run: the lane runs"), killed.output().constData());
    // The program is the last process the lane started.
    const QByteArray programPid = readFile(killed.file("lane.pid")).trimmed().split('\n').last();
    QVERIFY(programPid.toInt() > 0);
    QVERIFY(::kill(pid_t(programPid.toInt()), SIGKILL) == 0);
    QVERIFY(killed.finished());
    const QByteArray words = killed.output();
    QVERIFY2(words.contains("run: the program was killed (signal 9, SIGKILL"), words.constData());
    QVERIFY2(!words.contains("ended by itself"), words.constData());
    QVERIFY2(!words.contains("Killed"), words.constData());
    QVERIFY2(words.contains("run: everything stopped"), words.constData());
    QVERIFY(killed.exitCode() != 0);

    // The next lane in the folder starts without a word about the last one.
    Lane next(folder.path());
    next.start({"--no-passage", "--once"});
    QVERIFY(next.finished());
    QVERIFY2(next.exitCode() == 0, next.output().constData());
    QVERIFY2(!next.output().contains("scripts/run: line"), next.output().constData());
    // Stopped with no passage running: nothing about a passage.
    QVERIFY2(!next.output().contains("passage in progress"), next.output().constData());
}

// The examples of sim/README's passage section, run as printed (the lane's
// folder in place of run/) on the lane each is for: the entry on an entry lane,
// the exits in their order on an exit lane.
void TestDemoLane::simReadmePassagesAsWritten() {
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/sim/README.md"));
    const int section = readme.indexOf(QLatin1String("## A truck through the terminal"));
    QVERIFY(section >= 0);
    // The section's first block of commands, each continued line joined.
    QStringList commands;
    QString pending;
    for (const QString& line : readme.mid(section).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("    "))) {
            if (!commands.isEmpty() && !line.trimmed().isEmpty())
                break;
            continue;
        }
        pending += line.trimmed();
        if (pending.endsWith(QLatin1Char('\\'))) {
            pending.chop(1);
            continue;
        }
        commands << pending;
        pending.clear();
    }
    QStringList entry;
    QStringList exit;
    for (const QString& command : qAsConst(commands))
        (command.contains(QLatin1String("--road entry")) ? entry : exit) << command;
    QVERIFY2(entry.size() == 1, qPrintable(commands.join('\n')));
    QVERIFY2(exit.filter(QStringLiteral("--expect refused")).size() == 1, qPrintable(commands.join('\n')));

    // Each line as a newcomer's shell runs it, PORT set as the README says.
    const auto runOn = [](Lane& lane, const QStringList& lines) {
        const QByteArray conf = readFile(lane.file("mosquitto.conf"));
        const QByteArray port = conf.mid(9, conf.indexOf(' ', 9) - 9);
        for (QString command : lines) {
            command.replace(QLatin1String(" run/"), QLatin1Char(' ') + lane.file(QString()));
            QProcess shell;
            QProcessEnvironment environment = laneEnvironment(lane.file(QString()));
            environment.insert(QStringLiteral("PORT"), QString::fromLatin1(port));
            shell.setProcessEnvironment(environment);
            shell.setWorkingDirectory(QStringLiteral(GATE_SOURCE_DIR));
            shell.setProcessChannelMode(QProcess::MergedChannels);
            shell.start(QStringLiteral("bash"), {"-c", command});
            const bool ended = shell.waitForFinished(LaneReadyMsec);
            const QByteArray output = shell.readAll();
            if (!ended || shell.exitCode() != 0 ||
                (command.contains(QLatin1String("passage.py")) && !output.contains("passage: done"))) {
                qWarning().noquote() << command << '\n' << output;
                return false;
            }
        }
        return true;
    };

    QTemporaryDir entryFolder;
    QTemporaryDir exitFolder;
    QVERIFY(entryFolder.isValid() && exitFolder.isValid());
    Lane entryLane(entryFolder.path());
    entryLane.start({"--no-passage"});
    Lane exitLane(exitFolder.path());
    exitLane.start({"--exit", "--no-passage"});
    QVERIFY2(entryLane.waitFor("run: terminal Ready"), entryLane.output().constData());
    QVERIFY2(exitLane.waitFor("run: terminal Ready"), exitLane.output().constData());

    QVERIFY(runOn(entryLane, entry));
    QVERIFY(runOn(exitLane, exit));
    QVERIFY(entryLane.stop());
    QVERIFY(exitLane.stop());
}

// sim/README's examples for the card services, the barrier, the system
// services and the cameras, pasted whole as a newcomer may: the lane is out of
// order, an exit terminal even; their undo lines, pasted whole, give back a
// Ready entry terminal that serves a truck, its cameras read.
void TestDemoLane::simReadmeExamplesUndone() {
    const QStringList cards = controlBlocks(QStringLiteral("Card dispenser"), QStringLiteral("cards"));
    const QStringList barrier =
        controlBlocks(QStringLiteral("Barrier controller"), QStringLiteral("barrier"));
    const QStringList services = controlBlocks(QStringLiteral("System services"), QStringLiteral("services"));
    const QStringList cameras =
        controlBlocks(QStringLiteral("Recognition cameras"), QStringLiteral("cameras"));
    for (const QStringList* blocks : {&cards, &barrier, &services, &cameras})
        QVERIFY2(blocks->size() == 2, qPrintable(blocks->join(QLatin1String("\n\n"))));

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Lane lane(folder.path());
    lane.start({"--no-passage"});
    QVERIFY2(lane.waitFor("run: the lane runs"), lane.output().constData());
    const QByteArray conf = readFile(lane.file("mosquitto.conf"));
    const QByteArray port = conf.mid(9, conf.indexOf(' ', 9) - 9);
    const auto paste = [&](const QString& block, int msec = Timeouts::Round) {
        QProcess shell;
        QProcessEnvironment environment = laneEnvironment(folder.path());
        environment.insert(QStringLiteral("PORT"), QString::fromLatin1(port));
        shell.setProcessEnvironment(environment);
        shell.setWorkingDirectory(QStringLiteral(GATE_SOURCE_DIR));
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(QStringLiteral("bash"), {"-c", block});
        const bool done = shell.waitForFinished(msec) && shell.exitCode() == 0;
        if (!done)
            qWarning().noquote() << block << '\n' << shell.readAll();
        return done;
    };
    const auto logSince = [&](int from) {
        return readFile(lane.file("program.log")).mid(from);
    };

    const int before = readFile(lane.file("program.log")).size();
    for (const QStringList* blocks : {&cards, &barrier, &services, &cameras})
        QVERIFY(paste(blocks->first()));
    QTRY_VERIFY_WITH_TIMEOUT(logSince(before).contains("Terminal type changed : CARD_COLLECTION_MACHINE") &&
                                 lastState(logSince(before)).contains("(3) Error"),
                             Timeouts::Round * 3);

    const int undone = readFile(lane.file("program.log")).size();
    for (const QStringList* blocks : {&cards, &barrier, &services, &cameras})
        QVERIFY(paste(blocks->last()));
    QTRY_VERIFY_WITH_TIMEOUT(logSince(undone).contains("Terminal type changed : CARD_VENDING_MACHINE") &&
                                 lastState(logSince(undone)).trimmed().endsWith(") Ready"),
                             Timeouts::Round * 3);

    QVERIFY(paste(QStringLiteral("/usr/bin/python3 sim/passage.py --port $PORT --gpio %1/gpio --road entry")
                      .arg(folder.path()),
                  LaneReadyMsec));
    // The passage's trigger found alpr1 as it started, no longer silent.
    const QByteArray cameraLog = readFile(lane.file("cameras.log"));
    const int lastTrigger = cameraLog.lastIndexOf("alpr1 triggered");
    QVERIFY2(lastTrigger >= 0, cameraLog.right(2000).constData());
    const QByteArray trigger = cameraLog.mid(lastTrigger, cameraLog.indexOf('\n', lastTrigger) - lastTrigger);
    QVERIFY2(trigger.endsWith("mode normal)"), trigger.constData());
    QVERIFY(lane.stop());
}

// The README's passage by hand, pasted whole into a shell (the lane's folder in
// place of run/): the truck is served, the boom opens and closes behind it,
// and the block ends.
void TestDemoLane::readmePassageByHandAsPasted() {
    const QString readme = QString::fromUtf8(readFile(GATE_SOURCE_DIR "/README.md"));
    const int at = readme.indexOf(QLatin1String("A truck through an entry terminal"));
    QVERIFY(at >= 0);
    QStringList block;
    for (const QString& line : readme.mid(at).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("    ")))
            block << line.mid(4);
        else if (!block.isEmpty())
            break;
    }
    QVERIFY(block.size() > 5);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Lane lane(folder.path());
    lane.start({"--no-passage"});
    QVERIFY2(lane.waitFor("run: the lane runs"), lane.output().constData());
    QProcess shell;
    shell.setProcessEnvironment(laneEnvironment(folder.path()));
    shell.setWorkingDirectory(QStringLiteral(GATE_SOURCE_DIR));
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("bash"),
                {"-c", block.join('\n').replace(QLatin1String(" run/"), ' ' + folder.path() + '/')});
    QVERIFY(shell.waitForFinished(LaneReadyMsec));
    const QByteArray output = shell.readAll();
    QVERIFY2(shell.exitCode() == 0, output.constData());
    int from = 0;
    for (const char* motion : {"\"opening\"", "\"open\"", "\"closing\"", "\"closed\""}) {
        from = output.indexOf(motion, from);
        QVERIFY2(from >= 0, output.constData());
    }
    QTRY_VERIFY_WITH_TIMEOUT(readFile(lane.file("program.log")).contains("(8)PostExit -> (1)Idle"),
                             Timeouts::Round);
    QVERIFY(!readFile(lane.file("program.log")).contains("ERROR: Vehicle left"));
    QVERIFY(lane.stop());
}

void TestDemoLane::screenshotsTakeEachPictureOnce_data() {
    QTest::addColumn<QString>("road");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("entry") << "entry" << QStringList();
    QTest::newRow("exit") << "exit" << QStringList{"--exit"};
}

// scripts/screenshots grabs the idle screen and the passage's end once each,
// whatever other screens, or the same screen with another message, come
// between; the pictures are the display's, whole.
void TestDemoLane::screenshotsTakeEachPictureOnce() {
    QFETCH(QString, road);
    QFETCH(QStringList, arguments);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess shots;
    QProcessEnvironment environment = laneEnvironment(folder.filePath(QStringLiteral("unused")));
    environment.insert(QStringLiteral("GATE_SCREENS_DIR"), folder.path());
    shots.setProcessEnvironment(environment);
    shots.setWorkingDirectory(QStringLiteral(GATE_SOURCE_DIR));
    shots.setProcessChannelMode(QProcess::MergedChannels);
    shots.start(QStringLiteral("bash"), QStringList{GATE_SOURCE_DIR "/scripts/screenshots"} + arguments);
    QVERIFY(shots.waitForFinished(LaneReadyMsec * 2));
    const QByteArray output = shots.readAll();
    QVERIFY2(shots.exitCode() == 0, output.constData());

    QStringList taken;
    // Only the pictures' lines: a note on the version shown (a work tree with
    // changes) is no picture.
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("screenshots: ") && line.endsWith(".png"))
            taken << QString::fromUtf8(line.mid(13));
    }
    const QStringList pictures{folder.filePath(road + "-ready.png"), folder.filePath(road + "-Success.png")};
    QCOMPARE(taken, pictures);
    for (const QString& picture : pictures) {
        // A PNG's header names its size: the display's 1024x600.
        const QByteArray png = readFile(picture);
        QVERIFY2(png.startsWith("\x89PNG") && png.mid(16, 8) == QByteArray::fromHex("0000040000000258"),
                 qPrintable(picture));
    }
}

QTEST_GUILESS_MAIN(TestDemoLane)
#include "tst_demolane.moc"
