/*
 * Mirrors the clock settings that the system's tools report and changes them by queued commands. A
 * setter compares its argument with the mirrored value, queues the change through run and then a
 * fresh read; the mirror itself moves when applyStatus or applyConfig parses an answer, and those
 * signal real differences. Jobs wait in mJobs while mRunning marks the one in progress, and
 * runNext starts the next when that one ends. Changing the NTP server takes several commands,
 * chained by writeStep.
 */
#include "services/Clock.h"

#include "app/Assign.h"
#include "app/Log.h"
#include "app/SystemCommand.h"
#include "app/Utils.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace manager {

namespace {

const LogTag clockLog("Clock");

const QString ConfigFile = QStringLiteral("/etc/systemd/timesyncd.conf");
const QString WorkFile = QStringLiteral("/tmp/timesyncd.conf");
const QString FlushProgram = QStringLiteral("/bin/sync");

const int kRefreshMsec = 10000;
// Bounds the whole text, so several servers in one entry share these 255 characters.
const int kMaxNtpServerLength = 255;

const char* enabledText(bool on) {
    return on ? "enabled" : "disabled";
}

} // namespace

Clock::Clock(QObject* parent)
    : Clock(ConfigFile, WorkFile, parent) {}

Clock::Clock(const QString& configFile, const QString& workFile, QObject* parent)
    : Clock(configFile, workFile, FlushProgram, CommandMsec, parent) {}

Clock::Clock(const QString& configFile, const QString& workFile, const QString& flushProgram, int commandMsec,
             QObject* parent)
    : QObject(parent)
    , mConfigFile(configFile)
    , mWorkFile(workFile)
    , mFlushProgram(flushProgram)
    , mCommandMsec(commandMsec) {
    // The zone list is asked for first; the call to refresh below then skips it while that request
    // is still open.
    readTimezones();
    initTimer();
    refresh();
}

QStringList Clock::timezones() const {
    return mTimezones;
}

QString Clock::timezone() const {
    return mTimezone;
}

QString Clock::ntpServer() const {
    return mNtpServer;
}

bool Clock::ntpEnabled() const {
    return mNtpEnabled;
}

bool Clock::ntpSynced() const {
    return mNtpSynced;
}

int Clock::refreshInterval() const {
    // Milliseconds to seconds: the initial 10000 reads as 10, and a stopped refresh reads as 0.
    return mRefreshTimer.interval() / 1000;
}

void Clock::setTimezone(const QString& zone) {
    if (zone == mTimezone)
        return;
    run(QStringLiteral("timedatectl set-timezone %1").arg(zone));
    // Queued behind the change, so the answer shows its outcome. A failed change needs no handling
    // of its own: the status then still reports the old zone.
    refreshStatus();
}

void Clock::setNtpEnabled(bool on) {
    if (on == mNtpEnabled)
        return;
    clockLog.info() << "Setting NTP : " << enabledText(on);
    run(QStringLiteral("timedatectl set-ntp %1").arg(on ? "true" : "false"));
    refreshStatus();
}

void Clock::setNtpServer(const QString& server) {
    if (server == mNtpServer)
        return;
    if (!isValidNtpServer(server)) {
        // Quoted as before, and bounded: an invalid server may be any length.
        clockLog.critical() << "ERROR: Invalid NTP server, nothing changed : \"" << Utils::loggable(server)
                            << '"';
        return;
    }
    clockLog.info() << "Setting NTP server : " << Utils::loggable(server);
    // The file is read again whatever became of the change.
    writeNtpServer(server).done(this, [this]() { refreshConfig(); }).fail(this, [this]() {
        refreshConfig();
    });
}

void Clock::setRefreshInterval(int seconds) {
    if (seconds <= 0) {
        // Stopped before the interval becomes zero, since a running timer of zero would fire on
        // every pass of the event loop. The zero is what refreshInterval then reports.
        mRefreshTimer.stop();
        mRefreshTimer.setInterval(0);
        return;
    }
    // Capped so that the milliseconds fit an int: at most 2147483 seconds, giving 2147483000.
    mRefreshTimer.setInterval(std::min(seconds, std::numeric_limits<int>::max() / 1000) * 1000);
    mRefreshTimer.setSingleShot(false);
    mRefreshTimer.start();
    refresh();
}

void Clock::refresh() {
    // A list that could not be read (the system still starting its services) is
    // asked for again with the next refresh, never more often.
    if (!mTimezonesRead)
        readTimezones();
    refreshStatus();
    refreshConfig();
}

void Clock::ntpSync() {
    clockLog.info() << "Requesting NTP sync";
    // Sends no command when the mirror already says enabled; the refresh below is then all that
    // happens.
    setNtpEnabled(true);
    refresh();
}

void Clock::refreshStatus() {
    run(QStringLiteral("timedatectl status"), true).done(this, [this](const QString& output) {
        applyStatus(output);
    });
}

void Clock::applyStatus(const QString& output) {
    // An empty answer says nothing about the settings, so the last known values stay.
    if (output.isEmpty())
        return;

    // "Time zone: Europe/Berlin (CET, +0100)" gives "Europe/Berlin". Without a match the zone
    // becomes empty.
    const QString zone = capture(output, QStringLiteral("Time zone:\\s(.+)\\s\\("));
    if (assignIfChanged(mTimezone, zone)) {
        clockLog.info() << "Timezone changed : " << Utils::loggable(zone);
        emit timezoneChanged();
    }

    // The closing \s takes the line's end, so "System clock synchronized: yes" and a newline give
    // "yes". A missing line counts as not synchronised.
    const bool synced =
        capture(output, QStringLiteral("System clock synchronized:\\s(.+)\\s")).contains("yes");
    if (assignIfChanged(mNtpSynced, synced)) {
        clockLog.info() << "NTP sync changed : " << (synced ? "synced" : "not synced");
        emit ntpSyncedChanged();
    }

    const bool active = capture(output, QStringLiteral(".+\\.service active:\\s(.+)\\s")).contains("yes");
    if (assignIfChanged(mNtpEnabled, active)) {
        clockLog.info() << "NTP status changed : " << enabledText(active);
        emit ntpEnabledChanged();
    }
}

void Clock::refreshConfig() {
    run(QStringLiteral("cat ") + mConfigFile, true).done(this, [this](const QString& output) {
        applyConfig(output);
    });
}

void Clock::applyConfig(const QString& output) {
    if (output.isEmpty())
        return;

    // Takes the rest of the line, so several servers stay one text with their blanks, the form
    // setNtpServer compares with.
    const QString server = capture(output, QStringLiteral("NTP=(.+)"));
    if (!assignIfChanged(mNtpServer, server))
        return;
    clockLog.info() << "NTP server changed : " << Utils::loggable(server);
    emit ntpServerChanged();
}

bool Clock::isBusy() const {
    return mRunning || !mJobs.isEmpty();
}

Deferred<QString> Clock::executeCmd(const QString& command, int msec, QObject* parent) {
    // A failure carries no output, whatever the tool's exit code.
    Deferred<QString> output;
    SystemCommand::start(command, msec, clockLog, parent)
        .done(parent, [output](const QString& text) { output.resolve(text); })
        .fail(parent, [output](const QString&) { output.reject(QString()); });
    return output;
}

Deferred<QString> Clock::run(const QString& command, bool read) {
    // A read still waiting gives the answer a later one would: the refreshes
    // never pile up behind a slow tool.
    if (read) {
        // Searches from the newest job back to the nearest one not marked as a read. With a status
        // read and then a zone change waiting, a new status request gets its own job behind the
        // change, because the earlier read would report the old zone. The running job has left the
        // queue and is not shared either: its answer may already be out of date.
        for (auto job = mJobs.crbegin(); job != mJobs.crend() && job->read; ++job) {
            if (job->command == command)
                return job->result;
        }
    }
    Job job;
    job.command = command;
    job.read = read;
    mJobs.enqueue(job);
    runNext();
    return job.result;
}

void Clock::runNext() {
    if (mRunning || mJobs.isEmpty())
        return;
    // Set before the command starts, so that a later call of run leaves its job in the queue
    // instead of starting a second tool.
    mRunning = true;
    const Job job = mJobs.dequeue();
    const auto next = [this]() {
        // Clearing the flag first lets runNext take the next job; otherwise it would return at
        // once and the queue would stand still.
        mRunning = false;
        runNext();
    };
    executeCmd(job.command, mCommandMsec, this)
        .fail(this,
              [job, next](const QString& output) {
                  // The next job is started before this result is delivered, so a command queued
                  // by a result handler goes behind those already waiting. A failure moves the
                  // queue on just as a success does.
                  next();
                  job.result.reject(output);
              })
        .done(this, [job, next](const QString& output) {
            next();
            job.result.resolve(output);
        });
}

QString Clock::capture(const QString& text, const QString& pattern) {
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    if (!match.hasMatch())
        return QString();
    return match.captured(1);
}

// The list is read until a read succeeds; a failed read gives one empty entry,
// as an empty answer does.
void Clock::readTimezones() {
    // This request is not marked as a read, so run would not merge repeats; the flag keeps a slow
    // answer from collecting more of them.
    if (mReadingTimezones)
        return;
    mReadingTimezones = true;
    const auto apply = [this](const QString& output, bool read) {
        mReadingTimezones = false;
        mTimezonesRead = read;
        // Repeated failures give the same single empty entry, so they signal at most once in a
        // row.
        if (assignIfChanged(mTimezones, output.split(QLatin1Char('\n'), Qt::KeepEmptyParts)))
            emit timezonesChanged();
    };
    run(QStringLiteral("timedatectl --no-pager list-timezones"))
        .done(this, [apply](const QString& output) { apply(output, true); })
        .fail(this, [apply](const QString& output) { apply(output, false); });
}

bool Clock::isValidNtpServer(const QString& server) {
    // Needs at least one character and no blank at either end: "a.b c.d" passes, an empty text
    // does not. A slash is refused because it would end the sed replacement early, and an
    // ampersand because sed would put the matched text in its place.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9.:-]+( +[A-Za-z0-9.:-]+)*$"));
    return server.size() <= kMaxNtpServerLength && pattern.match(server).hasMatch();
}

void Clock::initTimer() {
    connect(&mRefreshTimer, &QTimer::timeout, this, &Clock::refresh);
    mRefreshTimer.setSingleShot(false);
    mRefreshTimer.start(kRefreshMsec);
}

// Each step works on what the one before left behind, so the first failure
// stops the change: a failed copy must not install a stale working copy.
Deferred<> Clock::writeNtpServer(const QString& server) {
    Deferred<> written;
    if (!isValidNtpServer(server)) {
        written.reject();
        return written;
    }
    // The edit is made on the working copy, which replaces the configuration once sed has
    // succeeded. Its pattern turns both "#NTP=" and "NTP=old" into the new setting, while the
    // anchor leaves "FallbackNTP=" alone. The restart comes last so that the service reads the new
    // file.
    writeStep(
        {
            QStringLiteral("cp -f %1 %2").arg(mConfigFile, mWorkFile),
            QStringLiteral("sed -i -E 's/^#?NTP=.*/NTP=%1/' %2").arg(server, mWorkFile),
            QStringLiteral("cp -f %1 %2").arg(mWorkFile, mConfigFile),
            mFlushProgram,
            QStringLiteral("systemctl restart systemd-timesyncd"),
        },
        written);
    return written;
}

// Runs the first step and calls itself with the rest, so five steps shrink to none and the empty
// list resolves the result. Each step is queued after the one before has succeeded, so other
// waiting commands can run in between.
void Clock::writeStep(QStringList steps, const Deferred<>& written) {
    if (steps.isEmpty()) {
        written.resolve();
        return;
    }
    const QString step = steps.takeFirst();
    run(step)
        .fail(this,
              [written](const QString&) {
                  clockLog.critical() << "ERROR: NTP server change stopped at a failed step";
                  written.reject();
              })
        .done(this, [this, steps, written](const QString&) { writeStep(steps, written); });
}

} // namespace manager
