#pragma once

#include "backend/SqlDatabase.h"
#include "backend/Transaction.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

class Config;
class QSqlError;
class QSqlQuery;

namespace Backend {

// What the terminal keeps between runs about its card back office, in one
// SQLite file: a few parameters, the customs offices and locations, the card
// blacklist and the queue of transactions with their send bookkeeping. Nothing
// is cached: every operation reads or writes the file, on the calling thread.
//
// Dates: a transaction's own time is stored with its UTC offset, so it keeps
// its instant across the repeated autumn hour and a change of time zone; rows
// written without one read as local time. The send dates stay local time
// without zone, the form the due and clean-up queries compare as text (and the
// form earlier files hold).
//
// Writes report whether they took effect: a failure is logged, never thrown.
//
// A terminal that cannot write cannot keep a card's transaction, so the file is
// proven writable by a real committed write (a parameter row) at start-up and
// after any failed write; while that fails, it is tried again every
// ProbeInterval ms on a fresh connection, so a repaired file, a freed disk or a
// released lock is seen. A statement (or the opening of the connection) that
// meets another process's lock waits for it once; the probe it has run, later
// statements and later probes do not wait, until a probe finds the file free:
// the event loop never stands still for a lock more than one busy time-out at
// a time.
class Database : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool writable READ writable NOTIFY writableChanged)
    Q_PROPERTY(QString writeError READ writeError NOTIFY writableChanged)
public:
    static constexpr int ProbeInterval = 5000;

    struct DataRecord {
        int id = 0;
        QString name;
        QString uuid;

        bool operator==(const DataRecord& other) const {
            return id == other.id && name == other.name && uuid == other.uuid;
        }
    };

    explicit Database(Config& config, QObject* parent = nullptr,
                      const QString& fileName = QStringLiteral("terminal.db"));

    // "apiKey" lives in the application's settings store, every other key in
    // the Parameters table. An invalid value when the key is not stored.
    QVariant param(const QString& key);
    // Writes and announces only a value that differs from the stored one;
    // false when it could not be stored.
    bool setParam(const QString& key, const QVariant& value);
    QStringList paramKeys();

    bool setCustoms(const QList<DataRecord>& records);
    bool setLocations(const QList<DataRecord>& records);
    // The empty record when the id is unknown.
    DataRecord findCustoms(int id);
    DataRecord findLocation(int id);
    QList<DataRecord> customs();
    QList<DataRecord> locations();

    bool blacklistAdd(const QString& uid);
    bool blacklistRemove(const QString& uid);
    bool isBlacklisted(const QString& uid);

    const QString& fileName() const { return mDb.fileName(); }

    // Whether the last write probe committed, and why not.
    bool writable() const { return mWriteError.isEmpty(); }
    // Another process holds the file locked: statements fail at once until a
    // probe finds it free (announced as writableChanged).
    bool locked() const { return mDb.lockMet(); }
    QString writeError() const { return mWriteError; }

    // Stores a new pending row, due at once. False (and the record logged in
    // full) when it was not stored: the caller keeps it and tries again.
    bool transAdd(const Transaction::Ptr& transaction);
    // Stores a row as "RESERVED": never due, never sent and not pending until
    // it is completed or released. A row of the uuid still reserved takes the
    // transaction's fields instead; false when the row could not be written or
    // the uuid's row is already completed.
    bool transReserve(const Transaction::Ptr& transaction);
    // Turns the reserved row of the transaction's uuid into what the
    // transaction now holds, pending and due at once with fresh bookkeeping;
    // true only when exactly one reserved row changed.
    bool transComplete(const Transaction::Ptr& transaction);
    // The reserved rows; `ok` false when the file could not be read.
    QStringList transReservedUuids(bool* ok = nullptr);
    QList<Transaction::Ptr> transReserved();
    // Turns the uuid's reserved row into a pending row due at once, as it was
    // stored: 1 when it did, 0 when there is no such reserved row, -1 when the
    // file refused the write.
    int transRelease(const QString& uuid);
    // Writes the send details back; true when exactly one row changed.
    bool transUpdate(const Transaction::Ptr& transaction);
    // Every due row, latest schedule first.
    QList<Transaction::Ptr> transDueForSend();
    // The due row with the earliest schedule, or null: what one send needs,
    // without reading the whole queue.
    Transaction::Ptr transNextDue();
    // The queue's own view of due rows, by its clock: pending rows scheduled at
    // `now` or earlier, without a schedule, or after `latest` (scheduled under
    // a clock that has since been put back), leaving out the given uuids. The
    // first `limit` of them, earliest schedule first (rows without one first,
    // those after `latest` last), and how many there are; both read the due
    // index only as far as they need.
    QList<Transaction::Ptr> transNextDue(const QDateTime& now, const QDateTime& latest,
                                         const QStringList& excluded, int limit = 1);
    int transDueCount(const QDateTime& now, const QDateTime& latest, const QStringList& excluded);
    // The send status of the uuid's row; empty when there is none or the file cannot be read.
    QString transStatus(const QString& uuid);
    int transCount(const QString& status);
    // The pending and the failed rows, in one read; false (both left as they
    // are) when the file could not be read.
    bool transCounts(int& pending, int& failed);
    QList<Transaction::Ptr> transPending();
    bool transCleanup(const QDateTime& before);

public slots:
    // One write probe now; true when it committed.
    bool probe();

signals:
    void writableChanged();
    void paramChanged(const QString& key, const QVariant& value);
    void customsChanged();
    void locationsChanged();

private:
    bool insertTransaction(const Transaction& transaction, const QString& status);
    // Passes a write's outcome on; a failed one has the file probed.
    bool written(bool ok);
    // A write committed for real: its error, none when it went through.
    QSqlError tryWrite();
    // The same, without waiting for a lock that has been met already.
    QSqlError tryWriteOnce();
    void setWriteError(const QSqlError& result);
    DataRecord selectRecord(const QString& table, int id);
    QList<DataRecord> selectRecords(const QString& table);
    bool insertRecord(const QString& table, const DataRecord& record);
    bool insertRecords(const QString& table, const QList<DataRecord>& records);
    QList<Transaction::Ptr> selectTransactions(QSqlQuery& query);
    Transaction::Ptr deserialize(const QSqlQuery& query);

    Config& mConfig;
    SqlDatabase mDb;
    QString mWriteError;
    // The last probe met another process's lock.
    bool mLocked = false;
    QTimer mProbeTimer;
};

} // namespace Backend
