#pragma once

#include "app/Log.h"
#include "deferred/deferreddata.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QTimer;

// One command line of the system's tools, run as a child process without a shell
// and never waited for: the event loop serves the screen and the requests while
// the tool runs. Each command is bounded in time and in what it may print.
class SystemCommand : public QObject {
    Q_OBJECT

public:
    // Far more than any tool the program runs prints (the time-zone list is a few
    // KiB); a tool that prints on is stopped rather than kept in memory.
    static constexpr int MaxOutputBytes = 1024 * 1024;

    // Starts the command line as a child of parent, which stops it when it goes.
    // The result resolves with the standard output, decoded as UTF-8 up to its
    // first NUL byte, or rejects with a null text after one error line under
    // log's tag: the tool did not start or did not end within msec of running,
    // crashed, ended with an exit code other than 0 (then the rejection carries
    // that code as text), or printed more than MaxOutputBytes.
    static Deferred<QString> start(const QString& command, int msec, const LogTag& log, QObject* parent);

    // Blank-separated words; a part in single or double quotes is one argument
    // without its quote characters.
    static QStringList split(const QString& command);

    ~SystemCommand() override;

private:
    SystemCommand(const QString& command, int msec, const LogTag& log, QObject* parent);

    void run(QStringList arguments);
    void onTimeout();
    void onOutput();
    void onFinished(int exitCode, int exitStatus);
    void fail(const QString& error, const QString& exitCode = QString());
    // Ends the tool when it still runs; this object goes once it has.
    void finish();

    const QString mCommand;
    const int mMsec;
    const LogTag mLog;
    QProcess* mProcess = nullptr;
    QTimer* mTimer = nullptr;
    QByteArray mOutput;
    Deferred<QString> mResult;
};
