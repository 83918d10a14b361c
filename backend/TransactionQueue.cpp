#include "backend/TransactionQueue.h"

#include "app/Log.h"
#include "app/Utils.h"
#include "backend/Database.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace Backend {

namespace {

const LogTag transactionQueueLog("Backend::CardBO");

const QString Pending = QStringLiteral("PENDING");
const QString Sent = QStringLiteral("OK");
const QString Failed = QStringLiteral("FAILED");
const QString Reserved = QStringLiteral("RESERVED");

const int CleanupInterval = 24 * 3600 * 1000;

// The whole record, for the lines that stand in for a row the database did not take.
QString describe(const Transaction& transaction) {
    const Transaction::SendDetails& details = transaction.sendDetails();
    return transaction.toString() + QStringLiteral(" : ") + Utils::shownJson(transaction.toJson()) +
           QStringLiteral(" : status=%1, attempts=%2").arg(details.status).arg(details.attempts);
}

} // namespace

TransactionQueue::TransactionQueue(Database& database, Transmit transmit, Refused refused, QObject* parent)
    : QObject(parent)
    , mDb(database)
    , mDbAlive(&database)
    , mTransmit(std::move(transmit))
    , mRefused(std::move(refused))
    , mClock([]() { return QDateTime::currentDateTime(); })
    , mJournal(database.fileName() + QStringLiteral(".held")) {
    mTransTimer.setInterval(PassInterval);
    connect(&mTransTimer, &QTimer::timeout, this, &TransactionQueue::process);
    mOutcomeRetry.setSingleShot(true);
    mOutcomeRetry.setInterval(OutcomeRetryMsec);
    connect(&mOutcomeRetry, &QTimer::timeout, this, [this]() {
        if (mInFlight)
            return;
        retryHeld();
        refreshCounts();
    });
    mCleanupTimer.setInterval(CleanupInterval);
    connect(&mCleanupTimer, &QTimer::timeout, this, &TransactionQueue::cleanup);
    // What is held here is stored as soon as the database writes again.
    connect(&database, &Database::writableChanged, this, [this]() {
        // Another process may have changed the file while it held it, and a
        // failed write leaves the file as it was: either way the counts are read
        // anew, once, rather than followed through a change this queue did not make.
        mCountsKnown = false;
        refreshCounts();
        const bool earlierLeft = mReleased && (!mEarlierKnown || !mEarlierReserved.isEmpty());
        if (mDb.writable() && (!mHeld.isEmpty() || earlierLeft))
            nextPass();
    });
}

TransactionQueue::~TransactionQueue() {
    if (mDbAlive)
        retryHeld();
    const bool kept = saveJournal();
    for (const Held& held : qAsConst(mHeld)) {
        if (held.stored && kept)
            transactionQueueLog.warning()
                << "WARN: Transaction outcome not written before shut-down, kept in " << mJournal.path()
                << " for the next start : " << describe(*held.transaction);
        else if (held.stored)
            transactionQueueLog.critical() << "ERROR: Transaction outcome not written before shut-down : "
                                           << describe(*held.transaction);
        else if (kept)
            transactionQueueLog.warning()
                << "WARN: Transaction not stored before shut-down, kept in " << mJournal.path()
                << " for the next start : " << describe(*held.transaction);
        else
            transactionQueueLog.critical()
                << "ERROR: Transaction not stored before shut-down : " << describe(*held.transaction);
    }
}

void TransactionQueue::setClock(Clock clock) {
    mClock = std::move(clock);
}

QDateTime TransactionQueue::now() const {
    return mClock();
}

void TransactionQueue::start() {
    if (!mInFlight)
        mTransTimer.start();
    mCleanupTimer.start();
    cleanup();
    if (!mReleased) {
        mReleased = true;
        loadJournal();
        // What the file holds is newer than any row an earlier run left
        // reserved: it is applied first, and its rows are never released.
        retryHeld();
        releaseEarlier();
        refreshCounts();
        // Whatever an earlier run left pending goes out now, not two minutes
        // later: after a crash the back office learns of the last trucks at once.
        nextPass();
    }
}

void TransactionQueue::loadJournal() {
    for (const TransactionJournal::Entry& entry : mJournal.load()) {
        const Transaction::Ptr& transaction = entry.transaction;
        Transaction::SendDetails& details = transaction->sendDetails();
        if (entry.outcome) {
            // Its row is stored: only how its sending went is written, and the row
            // is not sent before the outcome's own schedule.
            if (details.status == Pending && !details.schedDate.isValid())
                details.schedDate = now();
            transactionQueueLog.warning()
                << "WARN: Transaction outcome kept by an earlier run queued : " << transaction->toString();
        } else {
            // A passage that was still running ends as it was kept, as a reserved row does.
            if (details.status == Pending)
                details.schedDate = now();
            transactionQueueLog.warning()
                << "WARN: Transaction kept by an earlier run queued : " << transaction->toString();
        }
        if (!mHeld.contains(transaction->uuid()))
            mHeld.insert(transaction->uuid(), Held{transaction, entry.outcome, false, true});
    }
}

bool TransactionQueue::saveJournal() {
    QList<TransactionJournal::Entry> entries;
    for (const Held& held : qAsConst(mHeld))
        entries.append({held.transaction, held.reserved, held.stored});
    return mJournal.save(entries);
}

void TransactionQueue::releaseEarlier() {
    if (!mReleased || mDb.locked())
        return;
    if (!mEarlierKnown) {
        bool read = false;
        const QStringList reserved = mDb.transReservedUuids(&read);
        if (!read) {
            if (!mEarlierUnreadLogged)
                transactionQueueLog.warning()
                    << "WARN: Transactions reserved by an earlier run not read yet : " << mDb.writeError();
            mEarlierUnreadLogged = true;
            return;
        }
        mEarlierKnown = true;
        for (const QString& uuid : reserved) {
            if (!mOwnReserved.contains(uuid))
                mEarlierReserved.append(uuid);
        }
        mOwnReserved.clear();
        holdEarlier();
    }
    for (auto it = mEarlierReserved.begin(); it != mEarlierReserved.end();) {
        // Held here from the file: what the passage became completes the row instead.
        if (mHeld.contains(*it)) {
            ++it;
            continue;
        }
        const int released = mDb.transRelease(*it);
        // The database refuses: tried again with the next pass, or once it writes again.
        if (released < 0)
            return;
        // Released as it was stored: what the passage had done when its run ended.
        if (released > 0) {
            rowChanged(Reserved, Pending);
            transactionQueueLog.warning()
                << "WARN: Transaction reserved by an earlier run released : " << *it;
        }
        it = mEarlierReserved.erase(it);
    }
}

void TransactionQueue::holdEarlier() {
    if (!mHoldEarlier || mEarlierReserved.isEmpty())
        return;
    for (const Transaction::Ptr& row : mDb.transReserved()) {
        const QString uuid = row->uuid();
        if (!mEarlierReserved.contains(uuid) || mHeld.contains(uuid) || !mHoldEarlier(*row))
            continue;
        mEarlierReserved.removeAll(uuid);
        transactionQueueLog.warning()
            << "WARN: Transaction reserved by an earlier run held until its card is found : "
            << row->toString();
        emit earlierHeld(row);
    }
}

bool TransactionQueue::storedElsewhere(const QString& uuid) {
    const QString stored = mDb.transStatus(uuid);
    return !stored.isEmpty() && stored != Reserved;
}

void TransactionQueue::stop() {
    mTransTimer.stop();
    mCleanupTimer.stop();
}

void TransactionQueue::reserve(const Transaction::Ptr& transaction) {
    if (!transaction) {
        transactionQueueLog.critical() << "ERROR: No transaction to reserve";
        return;
    }
    const QString uuid = transaction->uuid();
    if (!mEarlierKnown)
        mOwnReserved.insert(uuid);
    const auto held = mHeld.find(uuid);
    // Handed over already: the final transaction is what stays.
    if (held != mHeld.end() && !held->reserved)
        return;
    const Transaction::Ptr kept = transaction->clone();
    kept->sendDetails() = Transaction::SendDetails();
    kept->sendDetails().status = Reserved;
    // An older reservation in the file is replaced there first: a crash between
    // the row's write and the file's would otherwise bring the older one back.
    if (held != mHeld.end()) {
        held->transaction = kept;
        saveJournal();
    }
    if (!mDb.locked() && mDb.transReserve(transaction)) {
        mHeld.remove(uuid);
        saveJournal();
        return;
    }
    transactionQueueLog.critical() << "ERROR: Transaction not reserved, kept until it can be stored : "
                                   << kept->toString();
    mHeld.insert(uuid, Held{kept, false, true});
    saveJournal();
}

void TransactionQueue::add(const Transaction::Ptr& transaction) {
    if (!transaction) {
        transactionQueueLog.critical() << "ERROR: No transaction to send";
        return;
    }
    // The final transaction replaces a reservation the database has not taken yet.
    const auto reserved = mHeld.find(transaction->uuid());
    if (reserved != mHeld.end() && reserved->reserved)
        mHeld.erase(reserved);
    // The passage's reserved row becomes the final transaction: never a second row.
    if (!store(transaction)) {
        // A row still reserved is this passage's own: it is completed once the database writes again.
        const QString stored = mDb.locked() ? QString() : mDb.transStatus(transaction->uuid());
        if (!stored.isEmpty() && stored != Reserved) {
            transactionQueueLog.warning()
                << "WARN: Transaction with this uuid already stored, not queued again : "
                << describe(*transaction);
            saveJournal();
            // Not queued, but a hand-over is still followed by its pass.
            process();
            return;
        }
        // Sent from here until the database takes it.
        const Transaction::Ptr held = transaction->clone();
        held->sendDetails() = Transaction::SendDetails();
        held->sendDetails().schedDate = now();
        transactionQueueLog.warning()
            << "WARN: Transaction kept in memory until it can be stored : " << held->toString();
        mHeld.insert(held->uuid(), Held{held, false});
    }
    saveJournal();
    process();
}

void TransactionQueue::process() {
    if (!mInFlight) {
        retryHeld();
        releaseEarlier();
    }
    refreshCounts();
    if (mInFlight)
        return;
    const QDateTime current = now();
    const Transaction::Ptr next = nextDue(current);
    if (!next)
        return;
    // Counted only when something goes out, for the log line.
    const int remaining = dueCount(current) - 1;
    transactionQueueLog.info()
        << QStringLiteral("Sending transaction (remaining=%1) : %2").arg(remaining).arg(next->toString());
    transmit(next);
}

bool TransactionQueue::store(const Transaction::Ptr& transaction) {
    if (mDb.locked() || !(mDb.transComplete(transaction) || (!mDb.locked() && mDb.transAdd(transaction))))
        return false;
    // A reserved row completed or a new row inserted: one more pending row either way.
    rowChanged(Reserved, Pending);
    return true;
}

bool TransactionQueue::update(const Transaction::Ptr& transaction, bool wasPending) {
    if (mDb.locked() || !mDb.transUpdate(transaction))
        return false;
    if (wasPending)
        rowChanged(Pending, transaction->sendDetails().status);
    else
        mCountsKnown = false;
    return true;
}

void TransactionQueue::refreshCounts() {
    if (mCountsKnown || mDb.locked())
        return;
    int pending = 0;
    int failed = 0;
    if (!mDb.transCounts(pending, failed))
        return;
    mStoredPending = pending;
    mStoredFailed = failed;
    mCountsKnown = true;
}

void TransactionQueue::rowChanged(const QString& from, const QString& to) {
    if (from == Pending)
        --mStoredPending;
    else if (from == Failed)
        --mStoredFailed;
    if (to == Pending)
        ++mStoredPending;
    else if (to == Failed)
        ++mStoredFailed;
}

void TransactionQueue::retryHeld() {
    // Retried once the lock has gone (the database announces it), not at every call.
    if (mDb.locked())
        return;
    for (auto it = mHeld.begin(); it != mHeld.end();) {
        Held& held = it.value();
        const Transaction::Ptr& transaction = held.transaction;
        if (held.reserved) {
            if (mDb.transReserve(transaction)) {
                transactionQueueLog.info() << "Transaction reserved : " << transaction->toString();
                it = mHeld.erase(it);
            } else {
                ++it;
            }
            continue;
        }
        if (!held.stored) {
            if (held.earlier && storedElsewhere(transaction->uuid())) {
                transactionQueueLog.info() << "Transaction already stored : " << transaction->toString();
                it = mHeld.erase(it);
                continue;
            }
            if (!store(transaction)) {
                ++it;
                continue;
            }
            held.stored = true;
            // Its row is this run's own now, pending until its outcome is written.
            held.earlier = false;
            transactionQueueLog.info() << "Transaction stored : " << transaction->toString();
        }
        // A row inserted just now starts as a new one: what happened meanwhile is written after it.
        // An outcome an earlier run kept may be on its row already, in whatever state.
        if (transaction->sendDetails().attempts == 0 || update(transaction, !held.earlier)) {
            it = mHeld.erase(it);
            continue;
        }
        ++it;
    }
    saveJournal();
}

Transaction::Ptr TransactionQueue::nextDue(const QDateTime& now) {
    // What is held here is sent from here: its row, if any, is left alone. While
    // the file is locked only what is held here goes out.
    const QStringList held = mHeld.keys();
    const QList<Transaction::Ptr> rows =
        mDb.locked() ? QList<Transaction::Ptr>() : mDb.transNextDue(now, now.addSecs(LongestDelaySec), held);
    Transaction::Ptr next = rows.isEmpty() ? Transaction::Ptr() : rows.first();
    // The held transactions take their turn among the rows by their schedule.
    for (const Held& entry : qAsConst(mHeld)) {
        const Transaction::Ptr& transaction = entry.transaction;
        if (transaction->sendDetails().status != Pending || !isDue(transaction, now))
            continue;
        if (!next || sendsBefore(*transaction, *next))
            next = transaction;
    }
    return next;
}

int TransactionQueue::dueCount(const QDateTime& now) {
    int count = mDb.locked() ? 0 : mDb.transDueCount(now, now.addSecs(LongestDelaySec), mHeld.keys());
    for (const Held& entry : qAsConst(mHeld)) {
        if (entry.transaction->sendDetails().status == Pending && isDue(entry.transaction, now))
            ++count;
    }
    return count;
}

bool TransactionQueue::sendsBefore(const Transaction& a, const Transaction& b) {
    // As the database orders them: no schedule first, then the schedule (one put back
    // far ahead lies after every due one anyway).
    const QDateTime first = a.sendDetails().schedDate;
    const QDateTime second = b.sendDetails().schedDate;
    if (!second.isValid())
        return false;
    return !first.isValid() || first < second;
}

bool TransactionQueue::isDue(const Transaction::Ptr& transaction, const QDateTime& now) const {
    const QDateTime sched = transaction->sendDetails().schedDate;
    // A pending row without a schedule would otherwise never be sent.
    if (!sched.isValid())
        return true;
    return sched <= now || sched > now.addSecs(LongestDelaySec);
}

void TransactionQueue::transmit(const Transaction::Ptr& transaction) {
    mInFlight = true;
    mTransTimer.stop();
    mTransmit(transaction)
        .done(this,
              [this, transaction](int status, const QJsonValue& body) { finish(transaction, status, body); })
        .fail(this,
              [this, transaction](int status, const QJsonValue& body) { finish(transaction, status, body); });
}

void TransactionQueue::finish(const Transaction::Ptr& transaction, int status, const QJsonValue& body) {
    const bool booked = book(transaction, status, body);
    // What is kept in the file follows: an accepted transaction is not sent again after a crash.
    saveJournal();
    mInFlight = false;
    // Also after stop(): the periodic pass resumes with every booked answer.
    mTransTimer.start();
    // An answer that could not be written is written again once, a moment later; the
    // next rows wait for the timer meanwhile: they would only fail the same way.
    if (booked)
        nextPass();
    else
        mOutcomeRetry.start();
}

void TransactionQueue::nextPass() {
    // On the next turn: a request that fails at once would otherwise run the next pass
    // inside this one, as deep as the backlog.
    QTimer::singleShot(0, this, [this]() { process(); });
}

bool TransactionQueue::book(const Transaction::Ptr& transaction, int status, const QJsonValue& body) {
    Transaction::SendDetails& details = transaction->sendDetails();
    details.status = Pending;
    details.sendDate = now();
    details.attempts += 1;
    details.respStatus = status;
    details.respData = body.toObject();

    if (status == 200 || status == 201) {
        details.status = Sent;
        details.schedDate = QDateTime();
        transactionQueueLog.info() << "Transaction sent successfully : " << transaction->toString();
    } else {
        if (mRefused)
            mRefused(status, body);
        if (shouldRetransmit(status)) {
            details.schedDate = nextSendDate(transaction);
            transactionQueueLog.info() << QStringLiteral("Scheduling re-transmit at %1 (attempts=%2) : %3")
                                              .arg(details.schedDate.toString(Qt::ISODate))
                                              .arg(details.attempts)
                                              .arg(transaction->toString());
        } else {
            details.status = Failed;
            details.schedDate = QDateTime();
            transactionQueueLog.warning()
                << "WARN: Transaction will not be re-transmitted : " << transaction->toString();
        }
    }

    auto held = mHeld.find(transaction->uuid());
    // A row sent from the file is pending; so is one whose outcome this run
    // could not write, while an earlier run's may hold any state.
    bool wasPending = true;
    if (held != mHeld.end()) {
        held->transaction = transaction;
        if (!held->stored)
            return true;
        wasPending = !held->earlier;
    }
    if (update(transaction, wasPending)) {
        mHeld.remove(transaction->uuid());
        return true;
    }
    transactionQueueLog.critical() << "ERROR: Transaction outcome kept in memory until it can be written : "
                                   << describe(*transaction);
    mHeld.insert(transaction->uuid(), Held{transaction, true, false, !wasPending});
    return false;
}

bool TransactionQueue::shouldRetransmit(int status) {
    // 408 and 429 ask the client to come back later, as a server error does.
    return status == 0 || status == 401 || status == 403 || status == 408 || status == 429 ||
           (status >= 500 && status <= 599);
}

QDateTime TransactionQueue::nextSendDate(const Transaction::Ptr& transaction) const {
    const int attempts = transaction->sendDetails().attempts;
    qint64 delay = LongestDelaySec;
    if (attempts <= 3)
        delay = 60;
    else if (attempts <= 6)
        delay = 900;
    else if (attempts <= 9)
        delay = 3600;
    return now().addSecs(delay);
}

int TransactionQueue::pendingCount() const {
    return count(Pending);
}

int TransactionQueue::failedCount() const {
    return count(Failed);
}

int TransactionQueue::count(const QString& status) const {
    // As last counted and kept since: a status read never waits for a locked file.
    int count = status == Pending ? mStoredPending : status == Failed ? mStoredFailed : 0;
    for (const Held& held : qAsConst(mHeld)) {
        if (!held.stored && held.transaction->sendDetails().status == status)
            ++count;
    }
    return count;
}

void TransactionQueue::cleanup() {
    const QDateTime before = now().addDays(-KeepSentDays);
    transactionQueueLog.info() << "Removing transactions sent before : " << before.toString(Qt::ISODate);
    mDb.transCleanup(before);
}

} // namespace Backend
