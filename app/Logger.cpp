#include "app/Logger.h"

#include "app/Utils.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <time.h>

namespace manager {

namespace {

// The terminal sets its own clock (time synchronisation, time zone changes), so
// the wall clock may jump; log stamps must keep counting evenly.
double millis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double(now.tv_sec) * 1000000000.0 + double(now.tv_nsec)) / 1000000.0;
}

const char* const kPlainPattern =
    "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - %{endif}%{message}";

const char* const kColorPattern =
    "%{if-category}[%{category}] %{endif}"
    "%{if-info}%{message}%{endif}"
    "%{if-warning}\33[33m%{message}\33[39m%{endif}"
    "%{if-debug}\33[35m%{message}\33[39m%{endif}"
    "%{if-critical}\33[31m%{message}\33[39m%{endif}"
    "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
    "\33[31m%{message}\33[39m%{endif}";

const char* rulesFor(Logger::Level level) {
    switch (level) {
    case Logger::LevelError:
        return "*=true\n*.warning=false\n*.info=false\n*.debug=false\nqt.*=false";
    case Logger::LevelWarning:
        return "*=true\n*.info=false\n*.debug=false\nqt.*=false";
    case Logger::LevelInfo:
        return "*=true\n*.debug=false\nqt.*=false";
    case Logger::LevelDebug:
        return "*=true\nqt.*=false";
    case Logger::LevelAll:
        return "*=true";
    }
    return nullptr;
}

void writeSyslog(QtMsgType type, double seconds, const char* text) {
    switch (type) {
    case QtDebugMsg:
        syslog(LOG_DEBUG, "[%9.03f] [debug] %s", seconds, text);
        break;
    case QtInfoMsg:
        syslog(LOG_INFO, "[%9.03f] %s", seconds, text);
        break;
    case QtWarningMsg:
        syslog(LOG_WARNING, "[%9.03f] [warning] %s", seconds, text);
        break;
    case QtCriticalMsg:
        syslog(LOG_CRIT, "[%9.03f] [error] %s", seconds, text);
        break;
    case QtFatalMsg:
        syslog(LOG_ERR, "[%9.03f] [fatal] %s", seconds, text);
        break;
    }
}

// The most of one line written, in bytes: the last bound for a line that quotes
// more than its writer meant to, so that no peer fills the log or holds the
// thread that logs through one line.
constexpr int MaxLineBytes = 8192;

// The line with the passwords of its addresses dropped, cut to MaxLineBytes
// first: only the part written is looked through, and an address running past
// the cut loses all after its first ":".
QByteArray writtenLine(const QString& line) {
    const bool longer = line.size() > MaxLineBytes;
    QByteArray text =
        Utils::maskCredentials(longer ? Utils::withoutOpenCredentials(line.left(MaxLineBytes)) : line)
            .toUtf8();
    if (!longer && text.size() <= MaxLineBytes)
        return text;
    int end = std::min(int(text.size()), MaxLineBytes);
    while (end > 0 && end < text.size() && (uchar(text.at(end)) & 0xC0) == 0x80)
        --end;
    text.truncate(end);
    return text + QStringLiteral("... (line cut, %1 characters)").arg(line.size()).toUtf8();
}

// Runs in whatever thread logs, so it holds the logger's lock for the whole message.
void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Logger* logger = Logger::instance();
    QMutexLocker locker(logger->getMutex());

    // Every line leaves here, whoever wrote it and however it spelled an
    // address, so the passwords in addresses are dropped and the length bounded
    // here once for all.
    const QByteArray text = writtenLine(qFormatLogMessage(type, context, message));
    const double seconds = (millis() - logger->getStartTime()) / 1000.0;

    if (logger->getSyslog())
        writeSyslog(type, seconds, text.constData());
    if (logger->getStderr())
        fprintf(stderr, "[%9.03f] %s\n", seconds, text.constData());
    if (type == QtFatalMsg)
        abort();
}

} // namespace

Logger* Logger::mInstance = nullptr;

Logger* Logger::instance() {
    if (!mInstance)
        mInstance = new Logger;
    return mInstance;
}

Logger::Logger()
    : mStartTime(millis()) {
    setColor(false);
    setLevel(LevelInfo);
    qInstallMessageHandler(handler);
}

void Logger::setLevel(int level) {
    switch (level) {
    case LevelError:
    case LevelWarning:
    case LevelDebug:
    case LevelAll:
        setLevel(Level(level));
        break;
    default:
        setLevel(LevelInfo);
        break;
    }
}

void Logger::setLevel(Level level) {
    const char* rules = rulesFor(level);
    if (!rules)
        return;
    QMutexLocker locker(&mMutex);
    QLoggingCategory::setFilterRules(QString::fromLatin1(rules));
}

void Logger::setColor(bool color) {
    QMutexLocker locker(&mMutex);
    qSetMessagePattern(QString::fromLatin1(color ? kColorPattern : kPlainPattern));
}

void Logger::setSyslog(bool enabled) {
    QMutexLocker locker(&mMutex);
    mSyslog = enabled;
}

void Logger::setStderr(bool enabled) {
    QMutexLocker locker(&mMutex);
    mStderr = enabled;
}

QMutex* Logger::getMutex() {
    return &mMutex;
}

bool Logger::getSyslog() const {
    return mSyslog;
}

bool Logger::getStderr() const {
    return mStderr;
}

double Logger::getStartTime() const {
    return mStartTime;
}

} // namespace manager
