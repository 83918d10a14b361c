#include "app/SystemCommand.h"

#include "app/Utils.h"

#include <QProcess>
#include <QTimer>

Deferred<QString> SystemCommand::start(const QString& command, int msec, const LogTag& log, QObject* parent) {
    auto* running = new SystemCommand(command, msec, log, parent);
    const Deferred<QString> result = running->mResult;
    running->run(split(command));
    return result;
}

QStringList SystemCommand::split(const QString& command) {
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

SystemCommand::SystemCommand(const QString& command, int msec, const LogTag& log, QObject* parent)
    : QObject(parent)
    , mCommand(command)
    , mMsec(msec)
    , mLog(log)
    , mProcess(new QProcess(this))
    , mTimer(new QTimer(this)) {}

// The owner went while the tool ran (the program ends): whoever waits hears of
// it, and the tool is stopped.
SystemCommand::~SystemCommand() {
    if (mResult.isPending())
        mResult.reject(QString());
    if (mProcess->state() != QProcess::NotRunning) {
        mProcess->disconnect(this);
        mProcess->kill();
        mProcess->waitForFinished(mMsec);
    }
}

void SystemCommand::run(QStringList arguments) {
    if (arguments.isEmpty()) {
        fail(QStringLiteral("ERROR: Could not execute '%1' : error=%2")
                 .arg(Utils::loggable(mCommand))
                 .arg(QProcess::FailedToStart));
        return;
    }
    // Nothing reads what the tools say on their error output.
    mProcess->setStandardErrorFile(QProcess::nullDevice());
    connect(mProcess, &QProcess::readyReadStandardOutput, this, &SystemCommand::onOutput);
    connect(mProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) { onFinished(code, status); });
    connect(mProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            fail(QStringLiteral("ERROR: Could not execute '%1' : error=%2")
                     .arg(Utils::loggable(mCommand))
                     .arg(error));
    });
    mTimer->setSingleShot(true);
    connect(mTimer, &QTimer::timeout, this, &SystemCommand::onTimeout);
    // Timed from when the tool runs: the thread may be held between the start and
    // the moment the tool's start is heard of (the program's own start, a busy
    // screen), and that time is not the tool's.
    connect(mProcess, &QProcess::started, mTimer, [this]() { mTimer->start(qMax(0, mMsec)); });
    const QString program = arguments.takeFirst();
    mProcess->start(program, arguments, QIODevice::ReadOnly);
}

void SystemCommand::onTimeout() {
    if (!mResult.isPending())
        return;
    // The thread may have been held past the time while the tool ended: its end
    // is then waiting to be heard of, and a tool that ended is not timed out.
    if (mProcess->waitForFinished(0) || !mResult.isPending())
        return;
    fail(QStringLiteral("ERROR: Could not execute '%1' : error=%2")
             .arg(Utils::loggable(mCommand))
             .arg(QProcess::Timedout));
}

void SystemCommand::onOutput() {
    if (!mResult.isPending())
        return;
    mOutput += mProcess->readAllStandardOutput();
    if (mOutput.size() > MaxOutputBytes)
        fail(QStringLiteral("ERROR: Command output too large '%1' : more than %2 bytes")
                 .arg(Utils::loggable(mCommand))
                 .arg(MaxOutputBytes));
}

void SystemCommand::onFinished(int exitCode, int exitStatus) {
    if (!mResult.isPending()) {
        finish();
        return;
    }
    if (exitStatus == QProcess::CrashExit) {
        fail(QStringLiteral("ERROR: Command crashed '%1'").arg(Utils::loggable(mCommand)));
        return;
    }
    if (exitCode != 0) {
        fail(QStringLiteral("ERROR: Command failed '%1' : exitCode=%2 ")
                 .arg(Utils::loggable(mCommand))
                 .arg(exitCode),
             QString::number(exitCode));
        return;
    }
    onOutput();
    if (!mResult.isPending())
        return;
    const int nul = mOutput.indexOf('\0');
    if (nul >= 0)
        mOutput.truncate(nul);
    mTimer->stop();
    mResult.resolve(QString::fromUtf8(mOutput));
    finish();
}

void SystemCommand::fail(const QString& error, const QString& exitCode) {
    if (!mResult.isPending())
        return;
    mTimer->stop();
    mOutput = QByteArray();
    mLog.critical() << error;
    mResult.reject(exitCode);
    finish();
}

void SystemCommand::finish() {
    if (mProcess->state() == QProcess::NotRunning) {
        deleteLater();
        return;
    }
    // Its end comes back through onFinished, which lets this object go then.
    mProcess->kill();
}
