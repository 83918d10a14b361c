#include "services/Clock.h"

#include "app/Assign.h"
#include "app/Log.h"

#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace manager {

namespace {

const LogTag log("Clock");

const QString ConfigFile = QStringLiteral("/etc/systemd/timesyncd.conf");
const QString WorkFile = QStringLiteral("/tmp/timesyncd.conf");
const QString FlushProgram = QStringLiteral("/bin/sync");

const int kRefreshMsec = 10000;
const int kMaxNtpServerLength = 255;

// Blank-separated words; a part in single or double quotes is one argument
// without its quote characters.
QStringList splitCommand(const QString& command) {
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (const QChar c : command) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            inWord = true;
        } else if (c == QLatin1Char(' ')) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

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
    , mCommandMsec(commandMsec)
    , mTimezones(readTimezones(commandMsec)) {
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
    return mRefreshTimer.interval() / 1000;
}

void Clock::setTimezone(const QString& zone) {
    if (zone == mTimezone)
        return;
    executeCmd(QStringLiteral("timedatectl set-timezone %1").arg(zone), mCommandMsec);
    refreshStatus();
}

void Clock::setNtpEnabled(bool on) {
    if (on == mNtpEnabled)
        return;
    log.info() << "Setting NTP : " << enabledText(on);
    executeCmd(QStringLiteral("timedatectl set-ntp %1").arg(on ? "true" : "false"), mCommandMsec);
    refreshStatus();
}

void Clock::setNtpServer(const QString& server) {
    if (server == mNtpServer)
        return;
    if (!isValidNtpServer(server)) {
        // Quoted, so that whatever the text holds stays on one log line.
        QDebug line = log.critical();
        line << "ERROR: Invalid NTP server, nothing changed : ";
        line.quote() << server;
        return;
    }
    log.info() << "Setting NTP server : " << server;
    writeNtpServer(server);
    refreshConfig();
}

void Clock::setRefreshInterval(int seconds) {
    if (seconds <= 0) {
        mRefreshTimer.stop();
        mRefreshTimer.setInterval(0);
        return;
    }
    mRefreshTimer.setInterval(std::min(seconds, std::numeric_limits<int>::max() / 1000) * 1000);
    mRefreshTimer.setSingleShot(false);
    mRefreshTimer.start();
    refresh();
}

void Clock::refresh() {
    refreshStatus();
    refreshConfig();
}

void Clock::ntpSync() {
    log.info() << "Requesting NTP sync";
    setNtpEnabled(true);
    refresh();
}

void Clock::refreshStatus() {
    const QString output = executeCmd(QStringLiteral("timedatectl status"), mCommandMsec);
    if (output.isEmpty())
        return;

    const QString zone = capture(output, QStringLiteral("Time zone:\\s(.+)\\s\\("));
    if (assignIfChanged(mTimezone, zone)) {
        log.info() << "Timezone changed : " << zone;
        emit timezoneChanged();
    }

    const bool synced =
        capture(output, QStringLiteral("System clock synchronized:\\s(.+)\\s")).contains("yes");
    if (assignIfChanged(mNtpSynced, synced)) {
        log.info() << "NTP sync changed : " << (synced ? "synced" : "not synced");
        emit ntpSyncedChanged();
    }

    const bool active = capture(output, QStringLiteral(".+\\.service active:\\s(.+)\\s")).contains("yes");
    if (assignIfChanged(mNtpEnabled, active)) {
        log.info() << "NTP status changed : " << enabledText(active);
        emit ntpEnabledChanged();
    }
}

void Clock::refreshConfig() {
    const QString output = executeCmd(QStringLiteral("cat ") + mConfigFile, mCommandMsec);
    if (output.isEmpty())
        return;

    const QString server = capture(output, QStringLiteral("NTP=(.+)"));
    if (!assignIfChanged(mNtpServer, server))
        return;
    log.info() << "NTP server changed : " << server;
    emit ntpServerChanged();
}

QString Clock::executeCmd(const QString& command, int msec) {
    QString output;
    if (!run(command, msec, &output))
        return QString();
    return output;
}

bool Clock::run(const QString& command, int msec, QString* output) {
    QStringList arguments = splitCommand(command);
    if (arguments.isEmpty()) {
        log.critical() << QStringLiteral("ERROR: Could not execute '%1' : error=%2")
                              .arg(command)
                              .arg(QProcess::FailedToStart);
        return false;
    }
    const QString program = arguments.takeFirst();

    QProcess process;
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForFinished(msec)) {
        log.critical()
            << QStringLiteral("ERROR: Could not execute '%1' : error=%2").arg(command).arg(process.error());
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(-1);
        }
        return false;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        log.critical() << QStringLiteral("ERROR: Command crashed '%1'").arg(command);
        return false;
    }
    if (process.exitCode() != 0) {
        log.critical() << QStringLiteral("ERROR: Command failed '%1' : exitCode=%2 ")
                              .arg(command)
                              .arg(process.exitCode());
        return false;
    }

    QByteArray bytes = process.readAllStandardOutput();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    *output = QString::fromUtf8(bytes);
    return true;
}

QString Clock::capture(const QString& text, const QString& pattern) {
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    if (!match.hasMatch())
        return QString();
    return match.captured(1);
}

QStringList Clock::readTimezones(int msec) {
    return executeCmd(QStringLiteral("timedatectl --no-pager list-timezones"), msec)
        .split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

bool Clock::isValidNtpServer(const QString& server) {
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
bool Clock::writeNtpServer(const QString& server) {
    if (!isValidNtpServer(server))
        return false;
    const QStringList steps = {
        QStringLiteral("cp -f %1 %2").arg(mConfigFile, mWorkFile),
        QStringLiteral("sed -i -E 's/^#?NTP=.*/NTP=%1/' %2").arg(server, mWorkFile),
        QStringLiteral("cp -f %1 %2").arg(mWorkFile, mConfigFile),
        mFlushProgram,
        QStringLiteral("systemctl restart systemd-timesyncd"),
    };
    for (const QString& step : steps) {
        QString output;
        if (!run(step, mCommandMsec, &output)) {
            log.critical() << "ERROR: NTP server change stopped at a failed step";
            return false;
        }
    }
    return true;
}

} // namespace manager
