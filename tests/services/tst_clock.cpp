// The clock against stand-ins of timedatectl and systemctl (sim/bin, first on
// PATH) and a time-synchronisation file of its own: the machine's clock and
// /etc are never touched.

#include "ServicesTest.h"
#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "common/PeerTexts.h"
#include "common/Timeouts.h"
#include "services/Clock.h"

#include <QtTest>

using manager::Clock;

namespace {

// The stand-in records the flush among the other calls.
const QString kFlush = QStringLiteral(GATE_SOURCE_DIR "/sim/bin/sync");
// The stand-ins are scripts: on a loaded machine, under the sanitizers, one can
// take longer than the program's second. No test here is about that wait.
const int kCommandMsec = 15000;

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

// Every command asked so far has run, and its answer is applied.
bool settled(const Clock& clock) {
    // qWaitFor keeps serving events while it waits and returns as soon as isBusy() is false. The
    // limit is 4 * 15000 = 60000 ms, enough for several commands queued one behind the other. It
    // gives false when time runs out, hence the QVERIFY around each call.
    return QTest::qWaitFor([&clock]() { return !clock.isBusy(); }, 4 * kCommandMsec);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Both settings are commented out and the first is empty. Clock still reads the servers from the
// second, so this content yields the two debian names as ntpServer().
const QByteArray kDebianConfig = "[Time]\n#NTP=\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n";

} // namespace

class TestClock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test runs init and cleanup around every test function, and around every row where a _data
    // slot supplies rows, so no row sees files of another.
    void init();
    void cleanup();

    void constructionReadsEverything();
    void settingTheShownTimezoneRunsNothing();
    void settingAnotherTimezone();
    void unknownTimezoneChangesNothing();
    void statusWithoutTimezoneLine();
    void serverFromConfigFile_data();
    void serverFromConfigFile();
    void settingServerRewritesTheLine_data();
    void settingServerRewritesTheLine();
    void invalidServerChangesNothing_data();
    void invalidServerChangesNothing();
    void failedCopyStopsTheChange();
    void failedRestartIsReported();
    void switchingSynchronisation();
    void ntpSyncWhileRunningOnlyRefreshes();
    void refreshInterval();
    void slowToolLeavesTheEventLoopFree();
    void toolEndedWhileThreadHeldIsNotTimedOut();
    void failedTimezoneListIsReadAgain();
    void executeCmd_data();
    void executeCmd();
    void toolTextsEscaped_data();
    void toolTextsEscaped();

private:
    // Gives the recorded calls and empties the record, so each use covers just what ran since the
    // one before.
    QStringList takeCalls();
    QByteArray readConfig() const;

    // Owns the directory that holds the three paths below; dropping it deletes them all.
    QScopedPointer<QTemporaryDir> mDir;
    QString mState;
    QString mConfig;
    // Where Clock prepares a changed configuration before it is installed over mConfig.
    QString mWork;
};

void TestClock::initTestCase() {
    qputenv("PATH", QByteArray(GATE_SOURCE_DIR "/sim/bin:") + qgetenv("PATH"));
}

void TestClock::init() {
    mDir.reset(new QTemporaryDir);
    QVERIFY(mDir->isValid());
    mState = mDir->filePath("system");
    mConfig = mDir->filePath("timesyncd.conf");
    mWork = mDir->filePath("work.conf");
    qputenv("SIM_SYSTEM_DIR", mState.toUtf8());
    // Closed, and thereby flushed, when init returns; the test body can then start a process that
    // reads it.
    QFile file(mConfig);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kDebianConfig);
}

void TestClock::cleanup() {
    // The Clock is a local of the test function and is destroyed before this runs, so the
    // directory is not taken away from under it.
    mDir.reset();
}

QStringList TestClock::takeCalls() {
    QFile file(mState + "/calls.log");
    // ReadWrite creates a missing log but not a missing directory; both cases end in an empty
    // list.
    if (!file.open(QIODevice::ReadWrite))
        return {};
    const QStringList calls = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // Truncating is what makes the next call start from nothing.
    file.resize(0);
    return calls;
}

QByteArray TestClock::readConfig() const {
    QFile file(mConfig);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestClock::constructionReadsEverything() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    QCOMPARE(takeCalls(), QStringList({"timedatectl --no-pager list-timezones", "timedatectl status"}));
    // The count includes the empty entry checked below: seven names and one empty text.
    QCOMPARE(clock.timezones().size(), 8);
    QCOMPARE(clock.timezones().first(), QString("Africa/Cairo"));
    QCOMPARE(clock.timezones().last(), QString(""));
    QCOMPARE(clock.timezone(), QString("UTC"));
    QCOMPARE(clock.ntpEnabled(), true);
    QCOMPARE(clock.ntpSynced(), true);
    QCOMPARE(clock.ntpServer(), QString("0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
    QCOMPARE(clock.refreshInterval(), 10);
}

void TestClock::settingTheShownTimezoneRunsNothing() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();
    clock.setTimezone("UTC");
    QVERIFY(settled(clock));
    QVERIFY(takeCalls().isEmpty());
}

void TestClock::settingAnotherTimezone() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();
    QSignalSpy spy(&clock, &Clock::timezoneChanged);
    LogCapture log;

    // Going through the property system also checks the declaration: setProperty returns false
    // when the class declares no property of that name.
    QVERIFY(clock.setProperty("timezone", "Europe/Athens"));
    QVERIFY(settled(clock));

    // The status is read after the change, and the shown timezone comes from that answer. A
    // refused zone therefore leaves the old value standing, as the next test shows.
    QCOMPARE(takeCalls(), QStringList({"timedatectl set-timezone Europe/Athens", "timedatectl status"}));
    QCOMPARE(clock.timezone(), QString("Europe/Athens"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Clock] "),
             QStringList({"[Clock] Timezone changed : Europe/Athens"}));
}

void TestClock::unknownTimezoneChangesNothing() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    QSignalSpy spy(&clock, &Clock::timezoneChanged);
    LogCapture log;
    clock.setTimezone("Mars/Olympus");
    QVERIFY(settled(clock));
    QCOMPARE(clock.timezone(), QString("UTC"));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(
        log.lines(QtCriticalMsg),
        QStringList({"[Clock] ERROR: Command failed 'timedatectl set-timezone Mars/Olympus' : exitCode=1 "}));
}

void TestClock::statusWithoutTimezoneLine() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    QFile status(mState + "/status.txt");
    QVERIFY(status.open(QIODevice::WriteOnly));
    status.write("       System clock synchronized: yes\nsystemd-timesyncd.service active: yes\n");
    // Closed before the refresh, so that the other process finds the complete text.
    status.close();
    QSignalSpy spy(&clock, &Clock::timezoneChanged);
    LogCapture log;

    clock.refresh();
    QVERIFY(settled(clock));

    // A missing line counts as an empty timezone, not as "no news": UTC turns into "" and the
    // change is signalled once.
    QCOMPARE(clock.timezone(), QString(""));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Clock] "), QStringList({"[Clock] Timezone changed : "}));
    QCOMPARE(clock.ntpSynced(), true);
}

void TestClock::serverFromConfigFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("server");
    QTest::newRow("fallback when own line is empty")
        << kDebianConfig << "0.debian.pool.ntp.org 1.debian.pool.ntp.org";
    // An own server wins over the fallback, so ntp.local is shown and pool.ntp.org is not.
    QTest::newRow("own line first") << QByteArray("[Time]\nNTP=ntp.local\nFallbackNTP=pool.ntp.org\n")
                                    << "ntp.local";
    QTest::newRow("no NTP line") << QByteArray("[Time]\n") << "";
}

void TestClock::serverFromConfigFile() {
    QFETCH(QByteArray, content);
    QFETCH(QString, server);
    // Written before the Clock exists, because the server is read during construction.
    QFile file(mConfig);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    QCOMPARE(clock.ntpServer(), server);
}

void TestClock::settingServerRewritesTheLine_data() {
    QTest::addColumn<QString>("server");
    // The rows cover the characters a server may contain: letters, digits, hyphen, dot, a blank
    // between names, and colons for IPv6.
    QTest::newRow("host name") << "ntp-1.example.com";
    QTest::newRow("several") << "0.pool.ntp.org 1.pool.ntp.org";
    QTest::newRow("IPv4") << "192.168.1.1";
    QTest::newRow("IPv6") << "2001:db8::1";
}

// The line was commented out before; it is taken over all the same.
void TestClock::settingServerRewritesTheLine() {
    QFETCH(QString, server);
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();
    QSignalSpy spy(&clock, &Clock::ntpServerChanged);
    LogCapture log;

    clock.setNtpServer(server);
    QVERIFY(settled(clock));

    // "#NTP=" becomes "NTP=" plus the server. The fallback line also contains the text "NTP=" and
    // must come through unchanged.
    QCOMPARE(readConfig(), "[Time]\nNTP=" + server.toUtf8() +
                               "\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n");
    // The flush comes before the restart, so the new file is on its way to disk before the service
    // reads it again.
    QCOMPARE(takeCalls(), QStringList({"sync", "systemctl restart systemd-timesyncd"}));
    QCOMPARE(clock.ntpServer(), server);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(
        startingWith(log.lines(QtInfoMsg), "[Clock] "),
        QStringList({"[Clock] Setting NTP server : " + server, "[Clock] NTP server changed : " + server}));
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
}

void TestClock::invalidServerChangesNothing_data() {
    QTest::addColumn<QString>("server");
    QTest::newRow("slash") << "a/b";
    QTest::newRow("ampersand") << "pool&";
    QTest::newRow("backslash") << "pool\\1";
    // The quotes would end a quoted argument and add a path as another one if the text were pasted
    // into a command.
    QTest::newRow("quote and argument") << "x/' /etc/shadow '";
    // Accepted as it stands, this would put a second setting into the file.
    QTest::newRow("line break") << "pool.ntp.org\nFallbackNTP=evil";
    QTest::newRow("empty") << "";
    QTest::newRow("blank only") << " ";
    QTest::newRow("leading blank") << " pool.ntp.org";
    // 256 characters are refused; the row does not pin down the longest length that is accepted.
    QTest::newRow("too long") << QString(256, 'a');
}

void TestClock::invalidServerChangesNothing() {
    QFETCH(QString, server);
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();
    QSignalSpy spy(&clock, &Clock::ntpServerChanged);
    LogCapture log;

    clock.setNtpServer(server);
    QVERIFY(settled(clock));

    QCOMPARE(readConfig(), kDebianConfig);
    // No working copy exists, so the refusal came before the first step of the change and not
    // halfway through.
    QVERIFY(!QFile::exists(mWork));
    QVERIFY(takeCalls().isEmpty());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(log.lines(QtCriticalMsg).size(), 1);
    QVERIFY(
        log.lines(QtCriticalMsg).first().startsWith("[Clock] ERROR: Invalid NTP server, nothing changed : "));
    // The message quotes the refused text. In the row with the line break it must still be one log
    // line.
    QVERIFY(!log.lines(QtCriticalMsg).first().contains('\n'));
}

// A working copy left over from an earlier change must not be installed when
// the file cannot be copied.
void TestClock::failedCopyStopsTheChange() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    // Removed after the construction has read it, so the errors counted below belong to the change
    // alone.
    QVERIFY(QFile::remove(mConfig));
    QFile stale(mWork);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("[Time]\nNTP=stale.example.com\n");
    stale.close();
    takeCalls();
    LogCapture log;

    clock.setNtpServer("ntp.example.com");
    QVERIFY(settled(clock));

    // Had the steps gone on after the failed copy, the stale working copy would now stand here.
    QVERIFY(!QFile::exists(mConfig));
    QVERIFY(takeCalls().isEmpty());
    const QStringList errors = log.lines(QtCriticalMsg);
    // Three errors in this order: the copy fails, the change is given up, and the server is read
    // again all the same, which fails because the file is gone.
    QCOMPARE(errors.size(), 3);
    QVERIFY2(errors[0].startsWith("[Clock] ERROR: Command failed 'cp -f " + mConfig), qPrintable(errors[0]));
    QCOMPARE(errors[1], QString("[Clock] ERROR: NTP server change stopped at a failed step"));
    QVERIFY2(errors[2].startsWith("[Clock] ERROR: Command failed 'cat "), qPrintable(errors[2]));
}

void TestClock::failedRestartIsReported() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    QFile fail(mState + "/fail-systemctl");
    QVERIFY(fail.open(QIODevice::WriteOnly));
    fail.close();
    LogCapture log;

    clock.setNtpServer("ntp.example.com");
    QVERIFY(settled(clock));

    QCOMPARE(log.lines(QtCriticalMsg),
             QStringList({"[Clock] ERROR: Command failed 'systemctl restart systemd-timesyncd' : exitCode=1 ",
                          "[Clock] ERROR: NTP server change stopped at a failed step"}));
    // The file itself was written before the restart.
    QCOMPARE(clock.ntpServer(), QString("ntp.example.com"));
}

void TestClock::switchingSynchronisation() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();
    QSignalSpy enabled(&clock, &Clock::ntpEnabledChanged);
    QSignalSpy synced(&clock, &Clock::ntpSyncedChanged);
    LogCapture log;

    clock.setNtpEnabled(false);
    QVERIFY(settled(clock));
    QCOMPARE(takeCalls(), QStringList({"timedatectl set-ntp false", "timedatectl status"}));
    QCOMPARE(clock.ntpEnabled(), false);
    QCOMPARE(clock.ntpSynced(), false);
    // The state is already off, so no command runs. The comparison is with the state last read
    // from the tool.
    clock.setNtpEnabled(false);
    QVERIFY(settled(clock));
    QVERIFY(takeCalls().isEmpty());

    // With synchronisation off, asking for a sync switches it on; with it on, as in the next test,
    // the status is merely read.
    clock.ntpSync();
    QVERIFY(settled(clock));
    QCOMPARE(takeCalls(), QStringList({"timedatectl set-ntp true", "timedatectl status"}));
    QCOMPARE(clock.ntpEnabled(), true);
    QCOMPARE(clock.ntpSynced(), true);
    // Two changes each, off and on again. The repeated setNtpEnabled(false) adds none.
    QCOMPARE(enabled.count(), 2);
    QCOMPARE(synced.count(), 2);
    // Within one status answer the sync state is applied before the enabled state, which fixes the
    // order of these lines.
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Clock] "),
             QStringList({"[Clock] Setting NTP : disabled", "[Clock] NTP sync changed : not synced",
                          "[Clock] NTP status changed : disabled", "[Clock] Requesting NTP sync",
                          "[Clock] Setting NTP : enabled", "[Clock] NTP sync changed : synced",
                          "[Clock] NTP status changed : enabled"}));
}

void TestClock::ntpSyncWhileRunningOnlyRefreshes() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();
    LogCapture log;
    clock.ntpSync();
    QVERIFY(settled(clock));
    QCOMPARE(takeCalls(), QStringList({"timedatectl status"}));
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Clock] "), QStringList({"[Clock] Requesting NTP sync"}));
}

void TestClock::refreshInterval() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    takeCalls();

    // Zero is a valid interval and, unlike the 1 below, does not start a refresh at once.
    QVERIFY(clock.setProperty("refreshInterval", 0));
    QCOMPARE(clock.refreshInterval(), 0);
    QVERIFY(takeCalls().isEmpty());

    clock.setRefreshInterval(1);
    QCOMPARE(clock.refreshInterval(), 1);
    // A refresh at once, and again by the timer; on a loaded machine a read may
    // outlast the second, so the calls are counted rather than listed.
    QVERIFY(clock.isBusy());
    int reads = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // takeCalls() empties the log each time, so the counts have to be summed across the
            // polls.
            reads += takeCalls().count("timedatectl status");
            return reads >= 2;
        },
        Timeouts::Round));
    // Negative values are taken as 0.
    clock.setRefreshInterval(-5);
    QCOMPARE(clock.refreshInterval(), 0);
}

// The tool answers only once the event loop has served a timer: a read that
// waited for the tool would hold the timer back until the tool is given up.
void TestClock::slowToolLeavesTheEventLoopFree() {
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    // With the interval at 0, the refresh asked for below is the one under test.
    clock.setRefreshInterval(0);
    QVERIFY(settled(clock));
    const QString hold = mState + "/hold-timedatectl";
    writeFile(hold, "");
    writeFile(mState + "/timezone", "Europe/Athens");
    // Removes the hold after 50 ms, but only if the event loop runs. A refresh that blocked would
    // never let this timer fire.
    QTimer::singleShot(50, [hold]() { QFile::remove(hold); });
    LogCapture log;

    clock.refresh();

    QTRY_COMPARE_WITH_TIMEOUT(clock.timezone(), QString("Europe/Athens"), 2 * kCommandMsec);
    // An error here would mean the tool was given up on rather than answered.
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
}

// The program's start holds the main thread past the tools' time while the first
// tool runs and ends: that tool ended in time, and its answer counts.
void TestClock::toolEndedWhileThreadHeldIsNotTimedOut() {
    // Kept short so that the thread can be held past it: 2000 + 500 = 2500 ms of sleep without
    // events.
    const int commandMsec = 2000;
    LogCapture log;
    Clock clock(mConfig, mWork, kFlush, commandMsec);

    // Held without serving any event until the tool has ended, and then longer
    // than the tool may take.
    QDeadlineTimer ended(Timeouts::Ready);
    // Polls a file with plain sleeps. A wait of Qt Test would serve events and let Clock notice
    // the end of the tool early, which is the case this test must avoid.
    while (!readFile(mState + "/ended.log").contains("list-timezones") && !ended.hasExpired())
        QThread::msleep(20);
    QVERIFY(!ended.hasExpired());
    QThread::msleep(commandMsec + 500);

    QVERIFY(settled(clock));
    QCOMPARE(clock.timezones().size(), 8);
    // Filtered to the first command; an error about another one does not decide this test.
    QCOMPARE(log.lines(QtCriticalMsg).filter("list-timezones"), QStringList());
}

// A list that could not be read (the system's services still starting) is read
// again with the next refresh, and no more once it was read.
void TestClock::failedTimezoneListIsReadAgain() {
    QVERIFY(QDir().mkpath(mState));
    writeFile(mState + "/fail-timedatectl", "");
    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    // A failed read leaves one empty entry rather than an empty list.
    QCOMPARE(clock.timezones(), QStringList({""}));
    QSignalSpy listed(&clock, &Clock::timezonesChanged);
    takeCalls();

    // Refreshes asked for at once while the list is still failing: one read each
    // at the most, never two waiting side by side.
    clock.refresh();
    clock.refresh();
    QVERIFY(settled(clock));
    // Two refreshes, one read of the list: the second finds the first still pending and adds none.
    QCOMPARE(takeCalls().filter("list-timezones").size(), 1);
    QCOMPARE(listed.count(), 0);

    QFile::remove(mState + "/fail-timedatectl");
    clock.refresh();
    QVERIFY(settled(clock));
    QCOMPARE(clock.timezones().size(), 8);
    QCOMPARE(clock.timezones().first(), QString("Africa/Cairo"));
    QCOMPARE(listed.count(), 1);
    QCOMPARE(takeCalls().filter("list-timezones").size(), 1);

    clock.refresh();
    QVERIFY(settled(clock));
    // Once the list was read, a refresh is back to the status alone.
    QCOMPARE(takeCalls(), QStringList({"timedatectl status"}));
}

void TestClock::executeCmd_data() {
    QTest::addColumn<QString>("command");
    // A null QString marks a command that must fail; "" would be a success without output.
    // executeCmd() relies on the difference.
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::newRow("output") << "echo hello"
                            << "hello\n"
                            << "";
    // printf repeats its format for each argument, so 'a b' and c give "a b|c|". Splitting at the
    // inner blank would give "a|b|c|".
    QTest::newRow("quoted part is one argument") << "printf '%s|' 'a b' c"
                                                 << "a b|c|"
                                                 << "";
    // The doubled backslash reaches printf as \0, which prints a NUL byte; the result ends before
    // it.
    QTest::newRow("cut at NUL") << "printf 'a\\0b'"
                                << "a"
                                << "";
    QTest::newRow("exit code") << "false" << QString()
                               << "[Clock] ERROR: Command failed 'false' : exitCode=1 ";
    // 0 is QProcess::FailedToStart.
    QTest::newRow("no such program") << "no-such-program-here" << QString()
                                     << "[Clock] ERROR: Could not execute 'no-such-program-here' : error=0";
    // Ten seconds against a limit of 3000 ms. The number after "error=" is left open, as the
    // comparison is by prefix.
    QTest::newRow("too slow") << "sleep 10" << QString()
                              << "[Clock] ERROR: Could not execute 'sleep 10' : error=";
    // The shell sends the signal to itself, $$ being its own process id. This is reported as a
    // crash and not as an exit code.
    QTest::newRow("crash") << "sh -c 'kill -SEGV $$'" << QString()
                           << "[Clock] ERROR: Command crashed 'sh -c 'kill -SEGV $$''";
    // Kept in memory, it would take all there is before the time is up.
    QTest::newRow("endless output")
        << "yes" << QString() << "[Clock] ERROR: Command output too large 'yes' : more than 1048576 bytes";
}

void TestClock::executeCmd() {
    QFETCH(QString, command);
    QFETCH(QString, output);
    QFETCH(QString, error);
    LogCapture log;
    QObject owner;
    // Long enough for a quick command under load, short for the one that hangs.
    const auto outcome = watch(Clock::executeCmd(command, 3000, &owner));
    // Waits for either end, success or failure; which one it was is checked next.
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, Timeouts::Round);
    QCOMPARE(outcome->resolved, !output.isNull());
    const QString result = outcome->value;
    QCOMPARE(result, output);
    // Needed besides the comparison above, because Qt treats a null and an empty QString as equal.
    QCOMPARE(result.isNull(), output.isNull());
    const QStringList errors = log.lines(QtCriticalMsg);
    if (error.isEmpty()) {
        QVERIFY(errors.isEmpty());
    } else {
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(error), qPrintable(errors.first()));
    }
}

// Runs on a QCoreApplication, so no display is needed. The functions defined below still run,
// since the slots declared in the class decide what is executed.
QTEST_GUILESS_MAIN(TestClock)
void TestClock::toolTextsEscaped_data() {
    PeerTexts::addRows();
}

// What the tools print, what the synchronisation file holds and the commands
// that carry a chosen zone reach the log as one bounded line each.
void TestClock::toolTextsEscaped() {
    QFETCH(QString, text);
    QVERIFY(QDir().mkpath(mState));
    // The text stands where a zone name belongs, so it passes through the parsing of the status
    // before it is logged.
    writeFile(mState + "/status.txt", "                Time zone: " + text.toUtf8() +
                                          " (UTC, +0000)\nSystem clock synchronized: yes\n");
    writeFile(mConfig, "[Time]\nNTP=" + text.toUtf8() + "\n");
    // Started before the Clock, because the construction already logs what the files hold.
    LogCapture log;

    Clock clock(mConfig, mWork, kFlush, kCommandMsec);
    QVERIFY(settled(clock));
    // The prefix makes the zone an unknown one and gives the failed command a text to search for.
    clock.setTimezone(QStringLiteral("Nowhere/") + text);
    QVERIFY(settled(clock));

    const QStringList lines = log.lines();
    QVERIFY2(PeerTexts::forgedOrFlooded(lines).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(lines)));
    // Exactly one line for each text shows that it did reach the log, so the check above cannot
    // pass merely because nothing was written.
    QCOMPARE(log.containing("NTP server changed : ").size(), 1);
    QCOMPARE(log.containing("timedatectl set-timezone Nowhere/").size(), 1);
}

#include "tst_clock.moc"
