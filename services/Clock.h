#pragma once

#include "deferred/deferreddata.h"

#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace manager {

// Shows and changes the system clock's settings through the system's own tools:
// the time zone and network time synchronisation through `timedatectl`, the
// NTP server through systemd-timesyncd's configuration file. What it shows is
// always what the system reports after a command, re-read every 10 s (the
// time-zone list only until it was read once). The tools run one at a time, in
// the order asked, and are never waited for: the values change when their
// answers come.
class Clock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList timezones READ timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced READ ntpSynced NOTIFY ntpSyncedChanged)
    // In seconds, both ways.
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY ntpSyncedChanged)

public:
    explicit Clock(QObject* parent = nullptr);
    // For a time-synchronisation file and working copy other than the system's.
    Clock(const QString& configFile, const QString& workFile, QObject* parent = nullptr);
    // Also with a program other than /bin/sync to flush the disks after the
    // file is rewritten (flushing a busy machine's disks can outlast the wait),
    // and another wait for each command (stand-ins of the system's tools on a
    // loaded test machine can outlast the program's own).
    Clock(const QString& configFile, const QString& workFile, const QString& flushProgram,
          int commandMsec = CommandMsec, QObject* parent = nullptr);

    // How long each command of the system's tools may run.
    static constexpr int CommandMsec = 1000;

    QStringList timezones() const;
    QString timezone() const;
    QString ntpServer() const;
    bool ntpEnabled() const;
    bool ntpSynced() const;
    int refreshInterval() const;

    void setTimezone(const QString& zone);
    void setNtpEnabled(bool on);
    void setNtpServer(const QString& server);
    void setRefreshInterval(int seconds);

    void refreshStatus();
    void refreshConfig();

    // Whether commands are running or waiting their turn.
    bool isBusy() const;

    // Starts one command line without a shell (a part in quotes is one argument)
    // as a child of parent, for up to msec. Resolves with the standard output;
    // rejects with a null text when the command could not run, did not finish in
    // time, crashed, failed or printed too much.
    static Deferred<QString> executeCmd(const QString& command, int msec, QObject* parent);
    // The first match's first group, a null text when nothing matches.
    static QString capture(const QString& text, const QString& pattern);
    // Only host names and addresses, one or several separated by blanks: the
    // text goes into a sed expression run as root.
    static bool isValidNtpServer(const QString& server);

public slots:
    void ntpSync();
    void refresh();

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    struct Job {
        QString command;
        // A read may stand for an identical one asked later, a change never.
        bool read = false;
        Deferred<QString> result;
    };

    void initTimer();
    void readTimezones();
    void applyStatus(const QString& output);
    void applyConfig(const QString& output);
    // Resolves once every step ran, rejects at the first that failed.
    Deferred<> writeNtpServer(const QString& server);
    void writeStep(QStringList steps, const Deferred<>& written);
    // Queues a command behind those asked before.
    Deferred<QString> run(const QString& command, bool read = false);
    void runNext();

    QString mConfigFile;
    QString mWorkFile;
    QString mFlushProgram;
    int mCommandMsec = CommandMsec;
    QStringList mTimezones;
    QString mTimezone;
    QString mNtpServer;
    bool mNtpEnabled = false;
    bool mNtpSynced = false;
    // The list is read again at each refresh until a read succeeds.
    bool mTimezonesRead = false;
    bool mReadingTimezones = false;
    QTimer mRefreshTimer;
    QQueue<Job> mJobs;
    bool mRunning = false;
};

} // namespace manager
