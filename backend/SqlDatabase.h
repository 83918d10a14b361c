#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>

#include <atomic>

// One thread's named connection to the SQLite file. Registered and opened when
// made; deleting it removes the connection from the SQL module. A file that is
// no database, or that can only be read, is found out at once by two probes so
// that the fault is reported where it starts, not at the first write.
class DatabaseConnection {
public:
    // How long a statement waits for another process's lock on the main
    // thread, where a longer wait would freeze the screen (the driver's own
    // default is 5 s); the caller tries again later.
    static constexpr int MainThreadBusyTimeout = 200;

    explicit DatabaseConnection(const QString& fileName);
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    const QString& name() const { return mName; }
    // The connection, opened again (quietly) when an earlier opening failed.
    QSqlDatabase database();
    // Why the last opening failed; empty when the file opened as a database.
    const QString& openError() const { return mOpenError; }
    // Why the file takes no writes (permissions, read-only medium); empty when it does.
    const QString& writeError() const { return mWriteError; }
    // The opening met another process's lock (and waited for it).
    bool lockMet() const { return mLockMet; }

private:
    void open(QSqlDatabase& db);

    QString mName;
    QString mOpenError;
    QString mWriteError;
    bool mLockMet = false;
};

// Thin access layer over Qt Sql's SQLite driver: each calling thread gets its
// own connection to the file, and every statement runs through one timed,
// logged execute. Destroy it on the thread that made it, after the other
// threads that used it have ended (each of those drops its own connection as
// it ends).
class SqlDatabase : public QObject {
    Q_OBJECT
public:
    explicit SqlDatabase(const QString& fileName, QObject* parent = nullptr);
    ~SqlDatabase() override;

    const QString& fileName() const { return mFileName; }

    QSqlDatabase database();
    // Drops the calling thread's connection and opens a new one, without a
    // word: for a caller that reports the outcome itself. No query of the old
    // connection may be alive.
    void reopen();
    // A query prepared with the statement; a statement that does not prepare
    // fails when executed, with the reason.
    QSqlQuery query(const QString& statement);
    bool execute(QSqlQuery& query);
    QSqlQuery execute(const QString& statement);
    bool tableExists(const QString& table);
    int userVersion();
    bool setUserVersion(int version);

    // Another process's lock met by a statement: until the owner's next probe
    // finds the file free, statements fail at once instead of each waiting out
    // its busy time-out, so that a lock held for minutes costs the event loop
    // one wait, not one per statement.
    bool lockMet() const { return mLockMet; }
    void setLockMet(bool met) { mLockMet = met; }

signals:
    // A statement, or the opening of a connection, met another process's lock
    // (the first since the last probe).
    void locked();

private:
    QString mFileName;
    QThreadStorage<DatabaseConnection*> mConnection;
    std::atomic<bool> mLockMet{false};
};
