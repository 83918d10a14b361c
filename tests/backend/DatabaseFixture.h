#pragma once

// A private directory with a configuration file for the database, and a way to
// read and write the SQLite file behind the database's back, as another
// program (or an earlier version of this one) would: faults made in the file
// and repaired, and another process's lock.

#include "app/Config.h"
#include "backend/Database.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class DatabaseFixture {
public:
    DatabaseFixture()
        : mConfig(mDir.filePath(QStringLiteral("gui.conf")), {}) {}

    QString path(const QString& name = QStringLiteral("terminal.db")) const { return mDir.filePath(name); }

    std::unique_ptr<Backend::Database> open(const QString& file = QString()) {
        return std::make_unique<Backend::Database>(mConfig, nullptr, file.isEmpty() ? path() : file);
    }

private:
    QTemporaryDir mDir;
    Config mConfig;
};

// Runs one statement on a connection of its own; false (with a warning) when it fails.
inline bool sql(const QString& file, const QString& statement, const QVariantList& values = {},
                QList<QVariantList>* rows = nullptr) {
    const QString name = QStringLiteral("inspect");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(statement);
            for (const QVariant& value : values)
                query.addBindValue(value);
            ok = query.exec();
            if (!ok)
                qWarning() << "inspection failed:" << statement << query.lastError().text();
            while (ok && rows && query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i)
                    row.append(query.value(i));
                rows->append(row);
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

inline QList<QVariantList> rows(const QString& file, const QString& statement,
                                const QVariantList& values = {}) {
    QList<QVariantList> result;
    sql(file, statement, values, &result);
    return result;
}

// Root writes to any file whatever its mode; for the scope of a test the
// thread gives up that privilege (it stays permitted and is taken back).
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        if (geteuid() != 0) {
            mReady = true;
            return;
        }
        if (syscall(SYS_capget, &mHeader, mSaved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {mSaved[0], mSaved[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        mReady = mDropped = syscall(SYS_capset, &mHeader, reduced) == 0;
    }
    ~WithoutPermissionOverride() {
        if (mDropped)
            syscall(SYS_capset, &mHeader, mSaved);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

    bool ready() const { return mReady; }

private:
    __user_cap_header_struct mHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct mSaved[2] = {};
    bool mReady = false;
    bool mDropped = false;
};

// Faults a terminal.db meets in the field, made before the database opens the
// file, and their repair as a technician makes it while the program runs. A
// read-only file holds only for a test that gives up root's permission override.
namespace DatabaseFault {

const QStringList Kinds{"garbage", "wrong columns", "read-only", "directory"};

inline bool make(const QString& kind, const QString& file) {
    if (kind == QLatin1String("garbage")) {
        QFile out(file);
        const QByteArray junk(8192, '#');
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(junk) == junk.size();
    }
    if (kind == QLatin1String("wrong columns"))
        return sql(
            file, QStringLiteral("CREATE TABLE Transactions (id INTEGER PRIMARY KEY, uuid TEXT, body TEXT)"));
    if (kind == QLatin1String("read-only"))
        return sql(file,
                   QStringLiteral("CREATE TABLE Parameters (key TEXT, value TEXT, PRIMARY KEY (key))")) &&
               QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    if (kind == QLatin1String("directory"))
        return QDir().mkpath(file);
    return false;
}

inline bool repair(const QString& kind, const QString& file) {
    if (kind == QLatin1String("garbage"))
        return QFile::remove(file);
    if (kind == QLatin1String("wrong columns"))
        return sql(file, QStringLiteral("DROP TABLE Transactions"));
    if (kind == QLatin1String("read-only"))
        return QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    if (kind == QLatin1String("directory"))
        return QDir(file).removeRecursively();
    return false;
}

} // namespace DatabaseFault

// Another process's write lock on the file, held until released.
class DatabaseLock {
public:
    explicit DatabaseLock(const QString& file) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        db.setDatabaseName(file);
        mHeld = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    ~DatabaseLock() { release(); }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    bool held() const { return mHeld; }
    void release() {
        if (!QSqlDatabase::contains(Name))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(Name, false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(Name);
        mHeld = false;
    }

private:
    static constexpr const char* Name = "lock";
    bool mHeld = false;
};
