#pragma once

// The database's own connection to its file on this thread, reached through
// the SQL module, with SQLite's hooks on it: how many statements met another
// process's lock and would have waited for it, and how much work (virtual
// machine steps) the statements did. Neither depends on the machine's speed.

#include <QByteArray>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QString>
#include <QVariant>

#include <sqlite3.h>

class ConnectionHooks {
public:
    // The connection the database opened on the file (its name is its own,
    // unlike those the fixtures open beside it).
    explicit ConnectionHooks(const QString& file) {
        for (const QString& name : QSqlDatabase::connectionNames()) {
            const QSqlDatabase db = QSqlDatabase::database(name, false);
            if (!name.startsWith(QLatin1Char('{')) || db.databaseName() != file || !db.driver())
                continue;
            const QVariant handle = db.driver()->handle();
            if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
                mHandle = *static_cast<sqlite3* const*>(handle.constData());
        }
    }
    ~ConnectionHooks() {
        if (mHandle)
            sqlite3_progress_handler(mHandle, 0, nullptr, nullptr);
    }
    ConnectionHooks(const ConnectionHooks&) = delete;
    ConnectionHooks& operator=(const ConnectionHooks&) = delete;

    bool found() const { return mHandle != nullptr; }

    // From now on a statement that meets a lock is counted and gives up at
    // once, in place of the busy time-out's wait, until the connection's own
    // time-out is set again (or set to none, which waits for nothing).
    void countWaits() {
        mWaits = 0;
        sqlite3_busy_handler(mHandle, &ConnectionHooks::onBusy, &mWaits);
    }
    int waits() const { return mWaits; }

    // Counts the steps of every statement from now on.
    void countSteps() {
        mSteps = 0;
        sqlite3_progress_handler(mHandle, 1, &ConnectionHooks::onStep, &mSteps);
    }
    qint64 steps() const { return mSteps; }

private:
    static int onBusy(void* waits, int) {
        ++*static_cast<int*>(waits);
        return 0;
    }
    static int onStep(void* steps) {
        ++*static_cast<qint64*>(steps);
        return 0;
    }

    sqlite3* mHandle = nullptr;
    int mWaits = 0;
    qint64 mSteps = 0;
};

// Every connection opened while it lives, from its opening on: the statements
// that meet a lock and would wait for it are counted, and give up at once. A
// statement waits unless the connection's time-out was last set to none.
class OpeningWaits {
public:
    OpeningWaits() {
        instance() = this;
        sqlite3_auto_extension(entryPoint());
    }
    ~OpeningWaits() {
        sqlite3_cancel_auto_extension(entryPoint());
        instance() = nullptr;
    }
    OpeningWaits(const OpeningWaits&) = delete;
    OpeningWaits& operator=(const OpeningWaits&) = delete;

    int waits() const { return mWaits; }

private:
    static OpeningWaits*& instance() {
        static OpeningWaits* current = nullptr;
        return current;
    }
    static void (*entryPoint())() { return reinterpret_cast<void (*)()>(reinterpret_cast<void*>(&onOpen)); }
    static int onOpen(sqlite3* db, const char**, const sqlite3_api_routines*) {
        if (instance())
            instance()->mWaitless.remove(db);
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onStatement, nullptr);
        return SQLITE_OK;
    }
    // Before each statement: the counter stands in for the wait, as long as
    // the connection would wait.
    static int onStatement(unsigned, void*, void* statement, void*) {
        OpeningWaits* self = instance();
        if (!self)
            return 0;
        auto* prepared = static_cast<sqlite3_stmt*>(statement);
        sqlite3* db = sqlite3_db_handle(prepared);
        const QByteArray text = QByteArray(sqlite3_sql(prepared)).simplified().toLower();
        if (text.startsWith("pragma busy_timeout")) {
            self->mWaitless[db] = text.endsWith("= 0");
            return 0;
        }
        if (!self->mWaitless.value(db))
            sqlite3_busy_handler(db, &OpeningWaits::onBusy, nullptr);
        return 0;
    }
    static int onBusy(void*, int) {
        if (instance())
            ++instance()->mWaits;
        return 0;
    }

    int mWaits = 0;
    QHash<sqlite3*, bool> mWaitless;
};
