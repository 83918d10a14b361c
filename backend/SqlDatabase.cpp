#include "backend/SqlDatabase.h"

#include "app/Log.h"
#include "app/Utils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUuid>

namespace {

const LogTag sqlDatabaseLog("SqlDatabase");

// Runs a probe without the execute's logging; the error text when it fails.
QString probe(const QSqlDatabase& db, const QString& statement) {
    QSqlQuery query(db);
    if (query.exec(statement))
        return QString();
    return query.lastError().text();
}

} // namespace

DatabaseConnection::DatabaseConnection(const QString& fileName)
    : mName(QUuid::createUuid().toString()) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), mName);
    db.setDatabaseName(fileName);
    QString options = QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE");
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        options += QStringLiteral(";QSQLITE_BUSY_TIMEOUT=%1").arg(MainThreadBusyTimeout);
    db.setConnectOptions(options);
    open(db);
}

DatabaseConnection::~DatabaseConnection() {
    QSqlDatabase::removeDatabase(mName);
}

QSqlDatabase DatabaseConnection::database() {
    QSqlDatabase db = QSqlDatabase::database(mName, false);
    if (!db.isOpen())
        open(db);
    return db;
}

void DatabaseConnection::open(QSqlDatabase& db) {
    mOpenError.clear();
    mWriteError.clear();
    mLockMet = false;
    if (!db.open()) {
        mOpenError = db.lastError().text();
        return;
    }
    // SQLite opens any file lazily; reading the header tells a database (or an
    // empty new file) from anything else. Such a file stays open as it is:
    // statements then fail with the reason, and nothing ever writes over it.
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next()) {
        mOpenError = version.lastError().text();
        // SQLITE_BUSY and SQLITE_LOCKED: the busy time-out has been waited out.
        const QString code = version.lastError().nativeErrorCode();
        mLockMet = code == QLatin1String("5") || code == QLatin1String("6");
        return;
    }
    const int userVersion = version.value(0).toInt();
    version.finish();
    // A file without write access is opened for reading without a word. A write
    // of the value it already holds, rolled back at once, reveals it and leaves
    // the file as it was.
    probe(db, QStringLiteral("BEGIN"));
    mWriteError = probe(db, QStringLiteral("PRAGMA user_version = %1").arg(userVersion));
    probe(db, QStringLiteral("ROLLBACK"));
}

SqlDatabase::SqlDatabase(const QString& fileName, QObject* parent)
    : QObject(parent)
    , mFileName(fileName) {}

SqlDatabase::~SqlDatabase() {
    // Drops this thread's connection; the storage itself would leave it
    // registered and the file open.
    if (mConnection.hasLocalData())
        mConnection.setLocalData(nullptr);
}

QSqlDatabase SqlDatabase::database() {
    if (mConnection.hasLocalData())
        return mConnection.localData()->database();

    sqlDatabaseLog.info() << "Creating new Database connection for thread ";
    auto* connection = new DatabaseConnection(mFileName);
    mConnection.setLocalData(connection);
    // The lock the opening waited for is not waited for again by what follows.
    if (connection->lockMet() && !mLockMet.exchange(true))
        emit locked();
    if (!connection->openError().isEmpty())
        sqlDatabaseLog.critical() << "ERROR: Database open failed : "
                                  << Utils::loggable(connection->openError());
    else if (!connection->writeError().isEmpty())
        sqlDatabaseLog.critical() << "ERROR: Database cannot be written : " << Utils::loggable(mFileName)
                                  << " : " << Utils::loggable(connection->writeError());
    return QSqlDatabase::database(connection->name(), false);
}

void SqlDatabase::reopen() {
    // The old connection goes first: with the shared cache a new one made
    // beside it would share its open file, fault and all. The storage deletes
    // the connection it held.
    mConnection.setLocalData(nullptr);
    auto* connection = new DatabaseConnection(mFileName);
    mConnection.setLocalData(connection);
    if (connection->lockMet() && !mLockMet.exchange(true))
        emit locked();
}

QSqlQuery SqlDatabase::query(const QString& statement) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    // Preparing on a closed connection only draws a warning from Qt; execute
    // reports it.
    if (db.isOpen())
        query.prepare(statement);
    return query;
}

bool SqlDatabase::execute(QSqlQuery& query) {
    if (mLockMet) {
        sqlDatabaseLog.critical() << "ERROR: Could not execute query : " << query.lastQuery();
        sqlDatabaseLog.critical() << "ERROR: Database locked by another process : not tried until it is free";
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    const bool open = query.driver() && query.driver()->isOpen();
    // Executing clears the error of a failed preparation, which holds the reason.
    const QSqlError prepareError = query.lastError();
    const bool ok = open && query.exec();
    sqlDatabaseLog.debug() << "Executed query : " << query.executedQuery();
    if (ok) {
        sqlDatabaseLog.debug() << "Operation completed in : " << timer.elapsed() << " msec(s)";
        return true;
    }
    sqlDatabaseLog.critical() << "ERROR: Could not execute query : " << query.executedQuery();
    if (!open)
        sqlDatabaseLog.critical() << "ERROR: Database not open";
    else if (prepareError.isValid())
        sqlDatabaseLog.critical() << "ERROR: " << Utils::loggable(prepareError.text());
    else
        sqlDatabaseLog.critical() << "ERROR: " << Utils::loggable(query.lastError().text());
    // SQLITE_BUSY and SQLITE_LOCKED: the busy time-out has been waited out.
    const QString code = (prepareError.isValid() ? prepareError : query.lastError()).nativeErrorCode();
    if (open && (code == QLatin1String("5") || code == QLatin1String("6")) && !mLockMet.exchange(true))
        emit locked();
    return false;
}

QSqlQuery SqlDatabase::execute(const QString& statement) {
    QSqlQuery prepared = query(statement);
    execute(prepared);
    return prepared;
}

bool SqlDatabase::tableExists(const QString& table) {
    return database().tables().contains(table, Qt::CaseInsensitive);
}

int SqlDatabase::userVersion() {
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("PRAGMA user_version;")) || !query.next())
        return 0;
    return query.value(0).toInt();
}

bool SqlDatabase::setUserVersion(int version) {
    QSqlQuery query(database());
    return query.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}
