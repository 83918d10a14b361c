/*
 * Stores the terminal's reference data, parameters, blacklist and transaction queue in one SQLite
 * file, and watches whether that file can be written. A write probe runs at construction, after a
 * failed guarded write or a met lock, and again on a timer while it fails; its outcome goes
 * through setWriteError, which holds the fault, the lock flags and the timer together and signals
 * changes. A transaction's row is either added as PENDING or first reserved as RESERVED and later
 * completed or released to PENDING, and the due queries pick up only PENDING rows. transUpdate
 * then books each sending result, and transCleanup deletes old rows with status OK. Rows are read
 * by column position, so the probe also checks the layout of the Transactions table.
 */
#include "backend/Database.h"

#include "app/Assign.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QJsonDocument>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace Backend {

namespace {

const LogTag databaseLog("Backend::Database");

// These names build the CREATE TABLE statements and the generic record queries, but the fixed SQL
// texts below spell the tables out themselves, so a rename has to be made in both places.
const QString Customs = QStringLiteral("Customs");
const QString Locations = QStringLiteral("Locations");
const QString Parameters = QStringLiteral("Parameters");
const QString Blacklist = QStringLiteral("Blacklist");
const QString Transactions = QStringLiteral("Transactions");

// The order matters: selectRecord and selectRecords read id, name and uuid as values 0, 1 and 2 of
// a SELECT *.
const QStringList ReferenceColumns = {"id      INTEGER", "name    TEXT", "uuid    TEXT", "PRIMARY KEY (id)"};

// Created in this order when missing; an existing table is used as it is.
const QList<QPair<QString, QStringList>> Tables = {
    {Customs, ReferenceColumns},
    {Locations, ReferenceColumns},
    {Parameters, {"key     TEXT", "value   TEXT", "PRIMARY KEY (key)"}},
    {Blacklist, {"uid     TEXT", "PRIMARY KEY (uid)"}},
    {Transactions,
     {"type           TEXT", "uuid           TEXT", "timestamp      TEXT", "deviceSerial   TEXT",
      "cardUid        TEXT", "vezarDbId      TEXT", "errorDetails   TEXT", "sendDate       TEXT",
      "sendSchedDate  TEXT", "sendStatus     TEXT", "sendAttempts   INTEGER", "respStatus     INTEGER",
      "respData       BLOB", "PRIMARY KEY (uuid)"}},
};

// The queue is read for its due rows at every pass; without this every pass
// would scan the whole table, which keeps every row ever sent.
const QString DueIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS TransactionsDue ON Transactions (sendStatus, sendSchedDate)");

// Both queries compare dates as text, which works because ISO text in one zone sorts in time
// order. A row without a schedule date matches neither, since NULL <= ? is not true in SQL.
// DueRows gives the latest schedule first, NextDueRow the earliest.
const QString DueRows = QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                       "sendSchedDate <= ? ORDER BY sendSchedDate DESC");
const QString NextDueRow = QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                          "sendSchedDate <= ? ORDER BY sendSchedDate ASC LIMIT 1");

// The same status texts are written out inside several queries, so they cannot be changed here
// alone. A RESERVED row stays out of sending simply because the due queries ask for 'PENDING'.
const QString Pending = QStringLiteral("PENDING");
const QString Reserved = QStringLiteral("RESERVED");

// The parameter row that the write probe commits.
const QString ProbeKey = QStringLiteral("writeProbe");

// Transactions columns by position.
enum Column {
    // The order has to match the Transactions entry in Tables, from type at 0 to respData at 12. A
    // new column must be added to both at the same position.
    ColType,
    ColUuid,
    ColTimestamp,
    ColDeviceSerial,
    ColCardUid,
    ColVezarDbId,
    ColErrorDetails,
    ColSendDate,
    ColSendSchedDate,
    ColSendStatus,
    ColSendAttempts,
    ColRespStatus,
    ColRespData
};

// The API key lives in the application's settings store, not in the file.
const QString ApiKey = QStringLiteral("apiKey");
// The two names together locate the settings store; with either changed, an API key stored earlier
// is no longer found.
const QString SettingsOrganisation = QStringLiteral("deva");
const QString SettingsApplication = QStringLiteral("riva-vuve-vu");

// Send dates: local time without zone, so that the due and clean-up queries
// can compare them as text with the current local time. Whatever zone the
// caller's value is in, it is brought to local time first.
QVariant dateToStr(const QDateTime& date) {
    // A null string variant is bound as SQL NULL, which the queries can tell from a date with IS
    // NULL; an empty text would instead sort before every date.
    if (!date.isValid())
        return QVariant(QVariant::String);
    // A local QDateTime prints without a zone suffix, so 12:00 UTC on a terminal two hours ahead
    // becomes "...T14:00:00". Fractions of a second are dropped.
    return date.toLocalTime().toString(Qt::ISODate);
}

// The transaction's own time keeps its UTC offset ("2024-10-27T03:30:00+02:00").
QVariant timestampToStr(const QDateTime& date) {
    if (!date.isValid())
        return QVariant(QVariant::String);
    // A UTC time already prints with a trailing Z.
    if (date.timeSpec() == Qt::UTC)
        return date.toString(Qt::ISODate);
    // A local time would print without its offset and become ambiguous in the hour that is
    // repeated when summer time ends, so it is first turned into a time with a fixed offset.
    return date.toOffsetFromUtc(date.offsetFromUtc()).toString(Qt::ISODate);
}

// Text without zone reads as local time; NULL, empty or unreadable text as a null date.
QDateTime strToDate(const QVariant& value, bool* unreadable) {
    // NULL also converts to an empty string, so a column that was never filled is not reported as
    // unreadable.
    const QString text = value.toString();
    *unreadable = false;
    if (text.isEmpty())
        return QDateTime();
    const QDateTime date = QDateTime::fromString(text, Qt::ISODate);
    if (date.isValid())
        return date;
    *unreadable = true;
    return QDateTime();
}

// The result is a byte array, matching the BLOB column. An empty object is stored as "{}", not as
// NULL.
QVariant jsonToStr(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The column names of a table as created, in order: rows are read by position.
QStringList columnNames(const QStringList& columns) {
    // Each entry is cut at its first space, so "id      INTEGER" gives "id". The PRIMARY KEY
    // clause is an entry of the same list but no column, and is skipped.
    QStringList names;
    for (const QString& column : columns) {
        if (!column.startsWith(QLatin1String("PRIMARY KEY")))
            names.append(column.section(QLatin1Char(' '), 0, 0));
    }
    return names;
}

QString describe(const Transaction& transaction) {
    return transaction.toString() + QStringLiteral(" : ") + Utils::shownJson(transaction.toJson());
}

} // namespace

Database::Database(Config& config, QObject* parent, const QString& fileName)
    : QObject(parent)
    , mConfig(config)
    , mDb(fileName) {
    // Single-shot, because setWriteError decides after each probe whether another one follows and
    // arms the timer again itself.
    mProbeTimer.setSingleShot(true);
    connect(&mProbeTimer, &QTimer::timeout, this, &Database::probe);
    // Probed on a later turn: the statement that met the lock is still under way.
    connect(&mDb, &SqlDatabase::locked, this, [this]() { mProbeTimer.start(0); });
    // The write probe creates what is missing, in one transaction: a file another
    // process holds locked is waited for once (by the opening, or else by the
    // probe), not once per table, and the tables come with the first probe that
    // finds it free.
    mDb.database();
    // Nothing outside can be connected to writableChanged yet, so whoever creates the object has
    // to ask for the first outcome instead of waiting for the signal.
    setWriteError(tryWriteOnce());
}

// Runs from the timer and can also be called directly for an immediate answer. On failure
// setWriteError arms the next run after ProbeInterval; on success it stops the timer, so probing
// ends by itself.
bool Database::probe() {
    // A connection kept from a failed try keeps its fault (a file opened read-only, or one since
    // replaced): a repeat starts on a new one. Another process's lock is no fault of the
    // connection, and opening anew would only wait for the lock once more.
    if (!writable() && !mLocked && !mDb.lockMet())
        mDb.reopen();
    setWriteError(tryWriteOnce());
    return writable();
}

QSqlError Database::tryWriteOnce() {
    // A lock met already, by the opening of the connection, by the statement
    // that has this probe run or by the last probe, is not waited for again: it
    // has been waited for once, the next probe comes soon enough, and the event
    // loop does not stand still for each one.
    const bool waitless = mLocked || mDb.lockMet();
    if (waitless)
        QSqlQuery(mDb.database()).exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    const QSqlError result = tryWrite();
    // The connection is shared with the ordinary statements, so the normal waiting time is put
    // back whether or not the probe succeeded. Left at 0, a later statement would fail at once on
    // a lock that a short wait would have outlasted.
    if (waitless)
        QSqlQuery(mDb.database())
            .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(DatabaseConnection::MainThreadBusyTimeout));
    return result;
}

// Tries a real committed write and returns an error of type NoError when it went through. Missing
// tables, the index, the probe row and the column check share one transaction, so a failure at any
// step leaves the file as it was.
QSqlError Database::tryWrite() {
    QSqlDatabase db = mDb.database();
    if (!db.isOpen()) {
        // The driver may leave the error without text. setWriteError takes an empty text for
        // success, so a closed connection must come back with some text.
        const QSqlError error = db.lastError();
        return error.text().trimmed().isEmpty()
                   ? QSqlError(QStringLiteral("not open"), QString(), QSqlError::ConnectionError)
                   : error;
    }
    QSqlQuery query(db);
    // IMMEDIATE takes the write lock at the start, so a lock held by another process shows up here
    // and not halfway through the table creation. Nothing has begun if this fails, so no rollback
    // is needed.
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return query.lastError();
    QStringList created;
    // Wrapped in a lambda so that each early return ends at the one ROLLBACK below.
    const auto attempt = [&]() -> QSqlError {
        // Tables missing from a file that has been repaired or replaced since start-up.
        const QStringList existing = db.tables();
        for (const auto& table : Tables) {
            // SQLite treats table names without regard to case, so a table "customs" counts as
            // Customs; creating it again would fail.
            if (existing.contains(table.first, Qt::CaseInsensitive))
                continue;
            if (!query.exec(QStringLiteral("CREATE TABLE %1 (%2)")
                                .arg(table.first, table.second.join(QLatin1Char(',')))))
                return query.lastError();
            // Only noted here and logged after the COMMIT, because a later failure would roll the
            // new table back.
            created.append(table.first);
        }
        if (!query.exec(DueIndex))
            return query.lastError();
        // With tables and index in place nothing else in this transaction changes the file, so
        // this row is what really tests writing. It has a fixed key and is replaced each time, so
        // probing does not make the table grow.
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
        query.addBindValue(ProbeKey);
        query.addBindValue(QDateTime::currentDateTime().toString(Qt::ISODate));
        if (!query.exec())
            return query.lastError();
        // Rows are read by position: a table of other columns would be misread.
        if (!query.exec(QStringLiteral("SELECT * FROM Transactions LIMIT 0")))
            return query.lastError();
        // LIMIT 0 returns no rows, but the record still describes the columns.
        QStringList names;
        for (int i = 0; i < query.record().count(); ++i)
            names.append(query.record().fieldName(i));
        // Transactions must stay the last entry of Tables, since last() picks the expected layout.
        // The joined names are compared in order, so the same columns in another order are refused
        // as well.
        const QStringList expected = columnNames(Tables.last().second);
        if (names.join(QLatin1Char(',')).compare(expected.join(QLatin1Char(',')), Qt::CaseInsensitive) != 0)
            return QSqlError(QStringLiteral("Transactions table has other columns : ") +
                                 names.join(QStringLiteral(", ")),
                             QString(), QSqlError::StatementError);
        query.finish();
        if (!query.exec(QStringLiteral("COMMIT")))
            return query.lastError();
        return QSqlError();
    };
    const QSqlError error = attempt();
    if (error.type() != QSqlError::NoError) {
        // Without the rollback the connection would stay inside the transaction, and the BEGIN of
        // the next probe would fail. It uses a query of its own, and the error to report has been
        // copied before.
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return error;
    }
    for (const QString& table : qAsConst(created))
        databaseLog.info() << "Creating table : " << table;
    return QSqlError();
}

// Turns a probe's outcome into the object's state. Called after each probe, and the only place
// where mWriteError and mLocked are set in this code.
void Database::setWriteError(const QSqlError& result) {
    const QString error = result.type() == QSqlError::NoError ? QString() : result.text();
    // SQLITE_BUSY and SQLITE_LOCKED.
    mLocked =
        result.nativeErrorCode() == QLatin1String("5") || result.nativeErrorCode() == QLatin1String("6");
    // A lock a statement met and that went before the probe still ends the
    // wait of whatever was held back meanwhile.
    const bool lockGone = mDb.lockMet() && !mLocked;
    // Has to follow the line above, which still needs the old flag. Afterwards the connection's
    // flag says what this probe found, so a lock that has gone does not make the next probe skip
    // its wait.
    mDb.setLockMet(mLocked);
    if (error.isEmpty())
        mProbeTimer.stop();
    else
        mProbeTimer.start(ProbeInterval);
    // A probe that fails again with the same text is neither logged nor signalled, so a lasting
    // fault does not fill the log. A change from one error text to another does emit
    // writableChanged although the database is still not writable, so receivers must read the
    // state and not assume it flipped.
    if (!assignIfChanged(mWriteError, error)) {
        if (lockGone)
            emit writableChanged();
        return;
    }
    if (error.isEmpty())
        databaseLog.info() << "Database writable again : " << Utils::loggable(mDb.fileName());
    else
        databaseLog.critical() << "ERROR: Database not writable : " << Utils::loggable(mDb.fileName())
                               << " : " << Utils::loggable(error);
    emit writableChanged();
}

// Passes the result of a write through and has a failure looked into. While the database is
// already known to be unwritable the timer is running, and its interval is left alone. A failure
// with another cause, such as a duplicate uuid, also leads to a probe, which then finds the file
// writable and changes nothing.
bool Database::written(bool ok) {
    // Probed on a later turn: the failed statement is still under way here.
    if (!ok && writable() && !mProbeTimer.isActive())
        mProbeTimer.start(0);
    return ok;
}

// An invalid variant stands for a missing key as well as for a failed read. The value column is
// TEXT, so a number stored through setParam comes back as a string.
QVariant Database::param(const QString& key) {
    if (key == ApiKey)
        return QSettings(SettingsOrganisation, SettingsApplication).value(ApiKey);
    QSqlQuery query = mDb.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    query.addBindValue(key);
    if (!mDb.execute(query) || !query.next())
        return QVariant();
    return query.value(0);
}

// Returns true when the value is in place afterwards, including when it was there already. In that
// case nothing is written and paramChanged is not emitted, so receivers that set the same value
// again cannot start a loop.
bool Database::setParam(const QString& key, const QVariant& value) {
    if (key == ApiKey) {
        QSettings settings(SettingsOrganisation, SettingsApplication);
        if (settings.value(ApiKey) == value)
            return true;
        settings.setValue(ApiKey, value);
        // setValue only changes the value in memory; sync writes it out, and the status has to be
        // read after that to learn of a failure.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            databaseLog.critical() << "ERROR: Could not store parameter : " << key << " in "
                                   << Utils::loggable(settings.fileName());
            return false;
        }
        emit paramChanged(key, value);
        return true;
    }
    if (param(key) == value)
        return true;
    QSqlQuery query =
        mDb.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    query.addBindValue(key);
    query.addBindValue(value);
    if (!written(mDb.execute(query)))
        return false;
    emit paramChanged(key, value);
    return true;
}

// The API key is listed even when it has no value, because it is not in the table. The probe's own
// row appears among the keys too.
QStringList Database::paramKeys() {
    QStringList keys;
    QSqlQuery query = mDb.execute(QStringLiteral("SELECT key FROM Parameters"));
    while (query.next())
        keys.append(query.value(0).toString());
    keys.append(ApiKey);
    return keys;
}

// The records are merged by id: existing ids are overwritten, and rows that are not in the list
// stay. The signal comes even after a partial failure, because some rows may have changed. An
// empty list returns true and signals as well. setLocations works the same way.
bool Database::setCustoms(const QList<DataRecord>& records) {
    const bool stored = insertRecords(Customs, records);
    emit customsChanged();
    return stored;
}

bool Database::setLocations(const QList<DataRecord>& records) {
    const bool stored = insertRecords(Locations, records);
    emit locationsChanged();
    return stored;
}

Database::DataRecord Database::findCustoms(int id) {
    return selectRecord(Customs, id);
}

Database::DataRecord Database::findLocation(int id) {
    return selectRecord(Locations, id);
}

QList<Database::DataRecord> Database::customs() {
    return selectRecords(Customs);
}

QList<Database::DataRecord> Database::locations() {
    return selectRecords(Locations);
}

bool Database::insertRecords(const QString& table, const QList<DataRecord>& records) {
    // One failed row does not keep the others out.
    bool stored = true;
    // insertRecord stands on the left of the &&, so it runs for each record even after one has
    // failed.
    for (const DataRecord& record : records)
        stored = insertRecord(table, record) && stored;
    return stored;
}

bool Database::insertRecord(const QString& table, const DataRecord& record) {
    // A table name cannot be bound as a value, so it is put into the text; the callers pass only
    // the constants above.
    QSqlQuery query =
        mDb.query(QStringLiteral("INSERT OR REPLACE INTO %1 (id, name, uuid) VALUES (?, ?, ?)").arg(table));
    query.addBindValue(record.id);
    query.addBindValue(record.name);
    query.addBindValue(record.uuid);
    return mDb.execute(query);
}

// A default DataRecord is returned when the id is unknown or the query fails, so the caller has to
// recognise it by its contents.
Database::DataRecord Database::selectRecord(const QString& table, int id) {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table));
    query.addBindValue(id);
    if (!mDb.execute(query) || !query.next())
        return DataRecord();
    return DataRecord{query.value(0).toInt(), query.value(1).toString(), query.value(2).toString()};
}

QList<Database::DataRecord> Database::selectRecords(const QString& table) {
    QList<DataRecord> records;
    QSqlQuery query = mDb.execute(QStringLiteral("SELECT * FROM %1").arg(table));
    while (query.next())
        records.append({query.value(0).toInt(), query.value(1).toString(), query.value(2).toString()});
    return records;
}

bool Database::blacklistAdd(const QString& uid) {
    // A plain INSERT: a uid that is already listed violates the primary key and gives false.
    QSqlQuery query = mDb.query(QStringLiteral("INSERT INTO Blacklist (uid) VALUES (?)"));
    query.addBindValue(uid);
    return mDb.execute(query);
}

// True means that the statement ran, not that a row was deleted; removing a uid that is not listed
// also succeeds.
bool Database::blacklistRemove(const QString& uid) {
    QSqlQuery query = mDb.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    query.addBindValue(uid);
    return mDb.execute(query);
}

bool Database::isBlacklisted(const QString& uid) {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT * FROM Blacklist WHERE uid = ?"));
    query.addBindValue(uid);
    return mDb.execute(query) && query.next();
}

// Stores a transaction that needs no reservation, ready to be sent at once. The uuid is the
// primary key, so a second transaction with the same one is refused and logged.
bool Database::transAdd(const Transaction::Ptr& transaction) {
    if (!transaction) {
        databaseLog.critical() << "ERROR: No transaction to store";
        return false;
    }
    if (insertTransaction(*transaction, Pending))
        return true;
    databaseLog.critical() << "ERROR: Transaction not stored : " << describe(*transaction);
    return false;
}

// Can be called repeatedly during one passage: the first call inserts the row and later ones
// overwrite its data. It returns false when the row has already left RESERVED, so a late step
// cannot change a transaction that may be on its way.
bool Database::transReserve(const Transaction::Ptr& transaction) {
    if (!transaction) {
        databaseLog.critical() << "ERROR: No transaction to reserve";
        return false;
    }
    // A row still reserved is this passage's own, reserved at an earlier step:
    // it now says what the later step did. A row already completed stays as it is.
    QSqlQuery query = mDb.query(QStringLiteral(
        "UPDATE Transactions SET type = ?, timestamp = ?, deviceSerial = ?, cardUid = ?, vezarDbId = ?, "
        "errorDetails = ? WHERE uuid = ? AND sendStatus = ?"));
    query.addBindValue(Transaction::typeToStr(transaction->type()));
    query.addBindValue(timestampToStr(transaction->timestamp()));
    query.addBindValue(transaction->deviceSerial());
    query.addBindValue(transaction->cardUid());
    query.addBindValue(transaction->vezarDbId());
    query.addBindValue(transaction->errorDetails());
    query.addBindValue(transaction->uuid());
    query.addBindValue(Reserved);
    if (!written(mDb.execute(query)))
        return false;
    // SQLite counts the rows that matched, even if their values stay the same, so repeating an
    // identical reservation still gives 1. It cannot be more, as the uuid is unique.
    if (query.numRowsAffected() == 1)
        return true;
    // No reserved row matched. A status here means that the row exists in another state; an empty
    // one normally means that there is none. Should the status merely have failed to read, the
    // primary key still prevents a second row.
    if (!transStatus(transaction->uuid()).isEmpty())
        return false;
    return insertTransaction(*transaction, Reserved);
}

bool Database::insertTransaction(const Transaction& transaction, const QString& status) {
    QSqlQuery query = mDb.query(QStringLiteral(
        "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vezarDbId, errorDetails, "
        "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The values are bound by position, so their order must follow the column list of the
    // statement exactly.
    query.addBindValue(Transaction::typeToStr(transaction.type()));
    query.addBindValue(transaction.uuid());
    query.addBindValue(timestampToStr(transaction.timestamp()));
    query.addBindValue(transaction.deviceSerial());
    query.addBindValue(transaction.cardUid());
    query.addBindValue(transaction.vezarDbId());
    query.addBindValue(transaction.errorDetails());
    // A new row starts with fresh bookkeeping; a pending one is due at once.
    query.addBindValue(QVariant(QVariant::String));
    // Text to the second is enough because the due queries use <=: a row stored at 10:15:30.9 gets
    // "10:15:30" and is due within that same second. A reserved row gets a date too, but its
    // status keeps it back.
    query.addBindValue(dateToStr(QDateTime::currentDateTime()));
    query.addBindValue(status);
    query.addBindValue(0);
    query.addBindValue(0);
    query.addBindValue(QVariant(QVariant::ByteArray));
    return written(mDb.execute(query));
}

// Replaces the reserved data with the final one and makes the row due, in a single statement, so
// no half-completed row can be sent. The status condition lets this happen once: a second call for
// the same uuid matches no row and returns false.
bool Database::transComplete(const Transaction::Ptr& transaction) {
    if (!transaction) {
        databaseLog.critical() << "ERROR: No transaction to complete";
        return false;
    }
    QSqlQuery query = mDb.query(QStringLiteral(
        "UPDATE Transactions SET type = ?, timestamp = ?, deviceSerial = ?, cardUid = ?, vezarDbId = ?, "
        "errorDetails = ?, sendDate = NULL, sendSchedDate = ?, sendStatus = ?, sendAttempts = 0, "
        "respStatus = 0, respData = NULL WHERE uuid = ? AND sendStatus = ?"));
    query.addBindValue(Transaction::typeToStr(transaction->type()));
    query.addBindValue(timestampToStr(transaction->timestamp()));
    query.addBindValue(transaction->deviceSerial());
    query.addBindValue(transaction->cardUid());
    query.addBindValue(transaction->vezarDbId());
    query.addBindValue(transaction->errorDetails());
    // The schedule is set anew, so the row takes its place in the queue by the time of completion
    // and not of reservation.
    query.addBindValue(dateToStr(QDateTime::currentDateTime()));
    query.addBindValue(Pending);
    query.addBindValue(transaction->uuid());
    query.addBindValue(Reserved);
    return written(mDb.execute(query)) && query.numRowsAffected() == 1;
}

// An empty list can mean no reservations or a failed read; pass ok where that difference matters.
QStringList Database::transReservedUuids(bool* ok) {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT uuid FROM Transactions WHERE sendStatus = ?"));
    query.addBindValue(Reserved);
    QStringList uuids;
    const bool read = mDb.execute(query);
    if (ok)
        *ok = read;
    while (read && query.next())
        uuids.append(query.value(0).toString());
    return uuids;
}

QList<Transaction::Ptr> Database::transReserved() {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = ?"));
    query.addBindValue(Reserved);
    return selectTransactions(query);
}

// Makes a reserved row due with the data it was reserved with, for when no final transaction
// replaces it. Returns -1 if the write failed, 0 if no reserved row has this uuid, and 1 if it was
// released.
int Database::transRelease(const QString& uuid) {
    QSqlQuery query = mDb.query(QStringLiteral(
        "UPDATE Transactions SET sendStatus = ?, sendSchedDate = ?, sendDate = NULL, sendAttempts = 0, "
        "respStatus = 0, respData = NULL WHERE uuid = ? AND sendStatus = ?"));
    query.addBindValue(Pending);
    query.addBindValue(dateToStr(QDateTime::currentDateTime()));
    query.addBindValue(uuid);
    query.addBindValue(Reserved);
    if (!written(mDb.execute(query)))
        return -1;
    return query.numRowsAffected();
}

// Writes only the sending details; what the transaction itself says is left alone. There is no
// condition on the old status, so the caller's details replace whatever the row held.
bool Database::transUpdate(const Transaction::Ptr& transaction) {
    if (!transaction) {
        databaseLog.critical() << "ERROR: No transaction to update";
        return false;
    }
    const Transaction::SendDetails& details = transaction->sendDetails();
    QSqlQuery query =
        mDb.query(QStringLiteral("UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, "
                                 "sendAttempts = ?, respStatus = ?, respData = ? WHERE uuid = ?"));
    query.addBindValue(dateToStr(details.sendDate));
    query.addBindValue(details.status);
    // An invalid date is stored as NULL. A PENDING row saved that way is missed by DueRows and
    // NextDueRow, but found by the NoSchedule range below.
    query.addBindValue(dateToStr(details.schedDate));
    query.addBindValue(details.attempts);
    query.addBindValue(details.respStatus);
    query.addBindValue(jsonToStr(details.respData));
    query.addBindValue(transaction->uuid());
    // Kept apart from the row count so that the log can tell a failed statement from one that ran
    // but found no such row.
    const bool ran = written(mDb.execute(query));
    if (ran && query.numRowsAffected() == 1)
        return true;
    databaseLog.critical() << "ERROR: Transaction not updated" << (ran ? " (no such row)" : "") << " : "
                           << describe(*transaction) << " : status=" << details.status
                           << ", attempts=" << details.attempts;
    return false;
}

QList<Transaction::Ptr> Database::transDueForSend() {
    QSqlQuery query = mDb.query(DueRows);
    query.addBindValue(dateToStr(QDateTime::currentDateTime()));
    return selectTransactions(query);
}

Transaction::Ptr Database::transNextDue() {
    QSqlQuery query = mDb.query(NextDueRow);
    query.addBindValue(dateToStr(QDateTime::currentDateTime()));
    const QList<Transaction::Ptr> rows = selectTransactions(query);
    return rows.isEmpty() ? Transaction::Ptr() : rows.first();
}

namespace {

// The three ranges of the due index that hold due rows, in send order; each is
// read on its own so that it is walked in index order and only as far as needed.
enum DueRange { NoSchedule, Scheduled, PutBack };

// `excluded` uuids left out, or (when `only`) the only ones looked at.
QString dueRangeWhere(DueRange range, int excluded, bool only = false) {
    // Builds the condition with its placeholders; for Scheduled with two excluded uuids it ends in
    // "sendSchedDate <= ? AND uuid NOT IN (?,?)". bindDueRange must fill the marks in the same
    // order.
    QString where = QStringLiteral("sendStatus = 'PENDING' AND ");
    switch (range) {
    // NULL satisfies neither <= nor >, so rows without a date need a range of their own.
    case NoSchedule:
        where += QStringLiteral("sendSchedDate IS NULL");
        break;
    case Scheduled:
        where += QStringLiteral("sendSchedDate <= ?");
        break;
    // A date beyond the given limit counts as due and not as far off: with now at 10:00 and the
    // limit at 11:00, a row for 10:30 waits, while one for 12:00 is taken.
    case PutBack:
        where += QStringLiteral("sendSchedDate > ?");
        break;
    }
    // Without uuids no clause is added, even when `only` is set, so the condition then covers the
    // whole range.
    if (excluded > 0) {
        QStringList marks;
        for (int i = 0; i < excluded; ++i)
            marks.append(QStringLiteral("?"));
        where += (only ? QStringLiteral(" AND uuid IN (") : QStringLiteral(" AND uuid NOT IN (")) +
                 marks.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    return where;
}

void bindDueRange(QSqlQuery& query, DueRange range, const QDateTime& now, const QDateTime& latest,
                  const QStringList& excluded) {
    // The date comes before the uuids, as in the text. NoSchedule has no date mark, and binding
    // one would shift the values after it.
    if (range == Scheduled)
        query.addBindValue(dateToStr(now));
    else if (range == PutBack)
        query.addBindValue(dateToStr(latest));
    for (const QString& uuid : excluded)
        query.addBindValue(uuid);
}

} // namespace

// Collects up to `limit` due rows: those without a schedule, then those whose time has come, then
// those scheduled too far ahead. `latest` must not lie before `now`; otherwise the last two ranges
// overlap and a row could be returned twice.
QList<Transaction::Ptr> Database::transNextDue(const QDateTime& now, const QDateTime& latest,
                                               const QStringList& excluded, int limit) {
    QList<Transaction::Ptr> rows;
    for (DueRange range : {NoSchedule, Scheduled, PutBack}) {
        // Also keeps a limit of 0 or less from reaching the database, where SQLite would read a
        // negative LIMIT as no limit.
        if (rows.size() >= limit)
            break;
        QSqlQuery query = mDb.query(QStringLiteral("SELECT * FROM Transactions WHERE ") +
                                    dueRangeWhere(range, excluded.size()) +
                                    QStringLiteral(" ORDER BY sendSchedDate ASC LIMIT ?"));
        bindDueRange(query, range, now, latest, excluded);
        // Each range may fill only what the earlier ones left: with a limit of 10 and 2 and 5 rows
        // found, the last one is asked for 3. The value is bound last because its mark ends the
        // statement.
        query.addBindValue(limit - rows.size());
        rows += selectTransactions(query);
    }
    return rows;
}

int Database::transDueCount(const QDateTime& now, const QDateTime& latest, const QStringList& excluded) {
    // The rows left out are subtracted, found by their uuid: a NOT IN would look up every due row.
    const auto count = [&](DueRange range, const QStringList& only) {
        QSqlQuery query = mDb.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE ") +
                                    dueRangeWhere(range, only.size(), true));
        bindDueRange(query, range, now, latest, only);
        if (!mDb.execute(query) || !query.next())
            return 0;
        return query.value(0).toInt();
    };
    // An excluded uuid lowers the sum only if its row is due itself: with 40 due rows and three
    // uuids of which two are due, the result is 38. A uuid given twice is still subtracted once,
    // since IN matches its row once.
    int due = 0;
    for (DueRange range : {NoSchedule, Scheduled, PutBack}) {
        due += count(range, {});
        if (!excluded.isEmpty())
            due -= count(range, excluded);
    }
    return due;
}

// An empty string means no such row or a failed read.
QString Database::transStatus(const QString& uuid) {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT sendStatus FROM Transactions WHERE uuid = ?"));
    query.addBindValue(uuid);
    if (!mDb.execute(query) || !query.next())
        return QString();
    return query.value(0).toString();
}

int Database::transCount(const QString& status) {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
    query.addBindValue(status);
    if (!mDb.execute(query) || !query.next())
        return 0;
    return query.value(0).toInt();
}

// Both numbers come from one statement and so describe the same moment. On failure the caller's
// variables keep their values.
bool Database::transCounts(int& pending, int& failed) {
    QSqlQuery query =
        mDb.query(QStringLiteral("SELECT sendStatus, COUNT(*) FROM Transactions "
                                 "WHERE sendStatus IN ('PENDING', 'FAILED') GROUP BY sendStatus"));
    if (!mDb.execute(query))
        return false;
    // GROUP BY returns no row for a status that has none, hence the zeros: with four PENDING rows
    // and no FAILED one, a single row comes back and failed stays 0.
    int counted[2] = {0, 0};
    while (query.next())
        counted[query.value(0).toString() == Pending ? 0 : 1] = query.value(1).toInt();
    pending = counted[0];
    failed = counted[1];
    return true;
}

// Takes PENDING rows whatever their schedule, including those not due yet, in no set order.
QList<Transaction::Ptr> Database::transPending() {
    QSqlQuery query = mDb.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING'"));
    return selectTransactions(query);
}

// Deletes rows sent strictly before the given time, compared as local text like the stored dates.
// Rows with another status stay, however old they are.
bool Database::transCleanup(const QDateTime& before) {
    QSqlQuery query = mDb.query(QStringLiteral(
        "DELETE FROM Transactions WHERE sendDate IS NOT NULL AND sendDate < ? AND sendStatus = 'OK'"));
    query.addBindValue(dateToStr(before));
    return mDb.execute(query);
}

// Expects a prepared query with its values bound, selecting all columns in table order, because
// deserialize reads by position. A failed query gives an empty list.
QList<Transaction::Ptr> Database::selectTransactions(QSqlQuery& query) {
    QList<Transaction::Ptr> transactions;
    if (!mDb.execute(query))
        return transactions;
    while (query.next())
        transactions.append(deserialize(query));
    return transactions;
}

// Does not reject a row: a part that cannot be read gets a substitute and a warning, so one
// damaged value does not hold up the rest of the queue. The uuid is read first because the
// warnings name the row by it.
Transaction::Ptr Database::deserialize(const QSqlQuery& query) {
    Transaction::Ptr transaction(new Transaction);
    const QString uuid = query.value(ColUuid).toString();
    transaction->setUuid(uuid);

    const QString typeText = query.value(ColType).toString();
    // strToType reports no failure, so the type is turned back into text and compared: an unknown
    // word comes back as a different one and is logged.
    const Transaction::Type type = Transaction::strToType(typeText);
    if (Transaction::typeToStr(type).compare(typeText, Qt::CaseInsensitive) != 0)
        databaseLog.warning() << "WARN: Unknown transaction type (read as ISSUANCE) : "
                              << Utils::loggable(typeText) << " : " << Utils::loggable(uuid);
    transaction->setType(type);

    const auto readDate = [&](Column column) {
        bool unreadable = false;
        const QDateTime date = strToDate(query.value(column), &unreadable);
        if (unreadable)
            databaseLog.warning() << "WARN: Unreadable date (read as none) : "
                                  << Utils::loggable(query.value(column).toString()) << " : "
                                  << Utils::loggable(uuid);
        return date;
    };
    transaction->setTimestamp(readDate(ColTimestamp));
    transaction->setDeviceSerial(query.value(ColDeviceSerial).toString());
    transaction->setCardUid(query.value(ColCardUid).toString());
    transaction->setVezarDbId(query.value(ColVezarDbId).toString());
    transaction->setErrorDetails(query.value(ColErrorDetails).toString());

    // A reference into the transaction, so the assignments below fill it directly.
    Transaction::SendDetails& details = transaction->sendDetails();
    details.sendDate = readDate(ColSendDate);
    details.schedDate = readDate(ColSendSchedDate);
    details.status = query.value(ColSendStatus).toString();
    details.attempts = query.value(ColSendAttempts).toInt();
    details.respStatus = query.value(ColRespStatus).toInt();
    const QVariant respData = query.value(ColRespData);
    const Utils::JsonPayload payload = Utils::readJsonObject(respData.toByteArray());
    if (!payload.ok())
        databaseLog.warning() << "WARN: Response data is no JSON object (read as empty) : " << payload.error
                              << " : " << Utils::loggable(uuid);
    details.respData = payload.object;
    return transaction;
}

} // namespace Backend
