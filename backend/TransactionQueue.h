#pragma once

#include "backend/Transaction.h"
#include "backend/TransactionJournal.h"
#include "deferred/deferreddata.h"

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <utility>

namespace Backend {

class Database;

// The card back office's transaction queue: every transaction is stored in the
// local database as pending, then the due ones go out one request at a time,
// earliest scheduled first, and each answer is booked on its row: accepted,
// refused for good, or tried again later (60 s after each of the first three
// attempts, 900 s up to the sixth, 3600 s up to the ninth, then every 6 h).
// A pass runs at every hand-over, on the next turn of the event loop after an
// answer has been booked, and every 120 s.
//
// A transaction is never lost to a database that refuses to write: one that
// cannot be stored is kept here, sent from here and stored again at every pass
// and as soon as the database writes again; an outcome that cannot be written
// is kept here too, and its row is left alone until the outcome's own schedule.
//
// A passage's transaction may be reserved before the card is handed over or the
// barrier opens: its row is not sent until the passage hands over the final
// transaction, which completes that row. Rows a run left reserved are noted at
// the next start and released, as they were stored, once the database takes
// the release; rows this run reserved are never released.
//
// What the database does not take, and the outcomes it did not write, are also
// kept in a file beside it (see TransactionJournal), so that neither a crash
// nor a stop loses them; the next start applies what the file holds before it
// releases any reserved row, and never releases a row the file holds.
//
// While another process holds the database locked, nothing here waits for it:
// what is held is sent from here, counts are those last known, and the held
// entries are stored once the database announces that it writes again.
class TransactionQueue : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // Posts one transaction; settles with the HTTP status and the answer body.
    using Transmit = std::function<Deferred<int, QJsonValue>(const Transaction::Ptr&)>;
    // Runs for every answer but an acceptance, before it is booked.
    using Refused = std::function<void(int status, const QJsonValue& body)>;

    static constexpr int PassInterval = 120000;
    // An outcome the database did not take (most often a moment's lock) is
    // written again this soon, not only with the next periodic pass.
    static constexpr int OutcomeRetryMsec = 1000;
    // The longest wait between two attempts: a row scheduled further ahead was
    // scheduled under a clock that has since been put back.
    static constexpr qint64 LongestDelaySec = 21600;
    static constexpr int KeepSentDays = 90;

    // Whether a row an earlier run left reserved is held back from the
    // release: one that tells of a card still moving when that run ended,
    // which this run completes once it has looked where the card is.
    using HoldEarlier = std::function<bool(const Transaction&)>;

    TransactionQueue(Database& database, Transmit transmit, Refused refused, QObject* parent = nullptr);
    // Whatever is still held here gets a last chance to be stored.
    ~TransactionQueue() override;

    // Set before start(); each row held back is handed over by earlierHeld(),
    // and stays reserved until this run stores what it became.
    void setHoldEarlier(HoldEarlier hold) { mHoldEarlier = std::move(hold); }

    // Local time by default; tests put it where they need it.
    void setClock(Clock clock);
    QDateTime now() const;

    // The periodic pass and the daily removal of old sent rows (one at once).
    // The first start of the process also queues what an earlier run left in
    // the file, releases the rows a run that ended mid-passage left reserved,
    // and sends them.
    void start();
    // A transmission still under way starts the periodic pass again when its answer is booked.
    void stop();

    // Stores a passage's transaction before the card is handed over or the
    // barrier opens, as a row that is not sent until `add` hands over the final
    // one with the same uuid; reserving the uuid again rewrites that row. One
    // the database refuses is kept here and in the file until it takes it.
    void reserve(const Transaction::Ptr& transaction);
    // Stores the transaction (completing its reserved row when there is one)
    // and runs a pass.
    void add(const Transaction::Ptr& transaction);
    // One pass: stores and books what is held here, then sends the next due transaction.
    void process();

    bool busy() const { return mInFlight; }
    // Whether the periodic pass is armed.
    bool passTimerActive() const { return mTransTimer.isActive(); }
    // Pending (failed) rows, as last counted and kept since, plus the transactions
    // held here that are still to be delivered (refused for good).
    int pendingCount() const;
    int failedCount() const;
    // Transactions held here because the database refused them.
    int heldCount() const { return mHeld.size(); }
    // Rows an earlier run left reserved that are still to be released.
    int unreleasedCount() const { return mEarlierReserved.size(); }

    static bool shouldRetransmit(int status);
    QDateTime nextSendDate(const Transaction::Ptr& transaction) const;

signals:
    void earlierHeld(const Backend::Transaction::Ptr& transaction);

private:
    struct Held {
        Transaction::Ptr transaction;
        // False until the row has been inserted.
        bool stored = false;
        // A reservation: stored as reserved, never sent from here.
        bool reserved = false;
        // Read from the file an earlier run left: it may be stored already.
        bool earlier = false;
    };

    void loadJournal();
    // False when the file could not be written.
    bool saveJournal();
    // Notes once which rows an earlier run left reserved, and releases them.
    void releaseEarlier();
    // Hands over the earlier run's rows that setHoldEarlier() holds back.
    void holdEarlier();
    // Stored already by another way (an earlier run, a file read twice): nothing to hold.
    bool storedElsewhere(const QString& uuid);
    // Completes the uuid's reserved row or inserts a new one; false when neither was written.
    bool store(const Transaction::Ptr& transaction);
    // Writes the send details back onto the row; `wasPending` tells whether the
    // row was pending before, as far as this run knows. False when not written.
    bool update(const Transaction::Ptr& transaction, bool wasPending);
    // Reads the counts in full when they are not known (at start, and once the
    // database has come back); otherwise they are kept as rows change state.
    void refreshCounts();
    void rowChanged(const QString& from, const QString& to);
    bool mEarlierUnreadLogged = false;
    int count(const QString& status) const;
    void retryHeld();
    void nextPass();
    // The due transaction that goes out next (a row or one held here), and how many are due:
    // read through the due index, never the whole queue.
    Transaction::Ptr nextDue(const QDateTime& now);
    int dueCount(const QDateTime& now);
    static bool sendsBefore(const Transaction& a, const Transaction& b);
    bool isDue(const Transaction::Ptr& transaction, const QDateTime& now) const;
    void transmit(const Transaction::Ptr& transaction);
    void finish(const Transaction::Ptr& transaction, int status, const QJsonValue& body);
    bool book(const Transaction::Ptr& transaction, int status, const QJsonValue& body);
    void cleanup();

    Database& mDb;
    // The database may be destroyed first (both are children of the terminal).
    QPointer<Database> mDbAlive;
    Transmit mTransmit;
    Refused mRefused;
    Clock mClock;
    QTimer mTransTimer;
    QTimer mCleanupTimer;
    QTimer mOutcomeRetry;
    bool mReleased = false;
    TransactionJournal mJournal;
    // Until the earlier run's reserved rows are known, the uuids this run
    // reserved: never mistaken for them.
    bool mEarlierKnown = false;
    QSet<QString> mOwnReserved;
    QStringList mEarlierReserved;
    HoldEarlier mHoldEarlier;
    // One transmission at a time.
    bool mInFlight = false;
    QMap<QString, Held> mHeld;
    // The pending and failed rows in the file, as read at the last full count
    // and followed through every write of this queue since; a pass reads the
    // due index only, never the whole queue.
    int mStoredPending = 0;
    int mStoredFailed = 0;
    // False until the first full count, and again whenever the file may have
    // changed otherwise (it was locked by another process or failed, or a row
    // of unknown state was written): then the next pass counts in full.
    bool mCountsKnown = false;
};

} // namespace Backend
