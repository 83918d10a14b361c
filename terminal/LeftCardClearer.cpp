#include "terminal/LeftCardClearer.h"

#include "app/Log.h"
#include "app/Utils.h"
#include "terminal/Terminal.h"

#include <utility>

using namespace manager;

namespace {

const LogTag leftCardClearerLog("LeftCardClearer");

QString uidText(const QString& uid) {
    return uid.isEmpty() ? QStringLiteral("<none>") : uid;
}

} // namespace

const QString LeftCardClearer::Checking = QStringLiteral("Checking for card left in machine");
const QString LeftCardClearer::ClearingReason = QStringLiteral("Clearing card left in machine");
const QString LeftCardClearer::ErrorDetails = QStringLiteral("Card left in machine at start");

LeftCardClearer::LeftCardClearer(Terminal& terminal)
    : mTerminal(terminal)
    , mKeeper(terminal, "LeftCardClearer") {
    mRetry.setSingleShot(true);
    connect(&mRetry, &QTimer::timeout, this, &LeftCardClearer::attempt);
    // Taken out by a hand while its keep waits to be tried again: the path is clear now.
    connect(&mKeeper, &CardKeeper::cardGone, this, [this]() {
        if (mState != Failed)
            return;
        mRetry.stop();
        attempt();
    });
}

void LeftCardClearer::adopt(const Backend::Transaction::Ptr& report, const QString& why,
                            const QString& error) {
    leftCardClearerLog.critical() << "ERROR: Card " << uidText(report->cardUid())
                                  << " left in the machine's path by a passage : " << error;
    mKeeper.adopt(report, why, error);
    mWhy = why;
    takeOver(QStringLiteral("Card not taken back : ") + error);
}

void LeftCardClearer::adoptEarlier(const Backend::Transaction::Ptr& report) {
    leftCardClearerLog.warning() << "WARN: Card " << uidText(report->cardUid())
                                 << " was moving when the last run ended : looking for it";
    mWhy = CardKeeper::keptText(report->errorDetails());
    mKeeper.adopt(report, mWhy, QString());
    // Looked for with the first status, as a card left in the machine is.
    if (mState == Pending) {
        mDrawnIn = true;
        return;
    }
    takeOver(QString());
}

void LeftCardClearer::takeOver(const QString& error) {
    // Whatever the clearer was doing, this card is its own from now on.
    ++mRun;
    mRetry.stop();
    mDrawnIn = true;
    if (error.isEmpty()) {
        setState(Clearing);
        attempt();
        return;
    }
    // The move has just failed: tried again after the pause a failed attempt gets.
    setState(Failed, error);
    mRetry.start(RetryMsec);
}

void LeftCardClearer::start() {
    if (mState == Clear || !mConnections.isEmpty())
        return;
    // Queued: one status message sets every sensor before the path is looked at.
    mConnections << connect(mTerminal.dispenser(), &Dispenser::activeChanged, this, &LeftCardClearer::look,
                            Qt::QueuedConnection)
                 << connect(&mTerminal, &Terminal::typeChanged, this, &LeftCardClearer::look,
                            Qt::QueuedConnection)
                 << connect(mTerminal.cardIssuer(), &CardIssuer::cardDisposed, this,
                            [this]() { ++mDisposals; });
    QMetaObject::invokeMethod(this, &LeftCardClearer::look, Qt::QueuedConnection);
}

void LeftCardClearer::stop() {
    for (const QMetaObject::Connection& connection : std::exchange(mConnections, {}))
        disconnect(connection);
    ++mRun;
    mRetry.stop();
    if (mState != Clear)
        setState(Pending);
}

QString LeftCardClearer::reason() const {
    switch (mState) {
    case Pending:
        return Checking;
    case Clearing:
        return ClearingReason;
    case Failed:
        return mError.isEmpty() ? ClearingReason : mError;
    case Clear:
        break;
    }
    return QString();
}

void LeftCardClearer::look() {
    // Sensors of a dispenser that is not active say nothing about the path.
    if (mConnections.isEmpty() || mState != Pending || mTerminal.type().isEmpty() ||
        !mTerminal.dispenser()->active())
        return;
    attempt();
}

void LeftCardClearer::attempt() {
    const Dispenser* dispenser = mTerminal.dispenser();
    // Sensors of a dispenser that is not active say nothing about the path.
    if (!dispenser->active()) {
        fail(QStringLiteral("Card dispenser inactive"));
        return;
    }
    const bool mouth = dispenser->cardInMouth();
    const bool reader = dispenser->cardInRfid() || mTerminal.rfid()->state() == RFID::CardFound;
    // A card at an entry terminal's reader is the one prepared for the next
    // truck, unless it is the one drawn in here and not kept yet: that one
    // must not be issued, and its failed keep's report waits for it to go.
    const bool exit = mTerminal.type() == Terminal::CollectionType;
    if (!reader)
        mDrawnIn = false;
    if (!mouth && !(reader && (exit || mDrawnIn))) {
        leftCardClearerLog.info() << (mState == Pending ? "No card left in machine"
                                                        : "Card left in machine cleared");
        // A card whose report waits (handed over, or moving when the last run
        // ended) has left by another hand.
        mKeeper.completeGone();
        mWhy.clear();
        setState(Clear);
        return;
    }
    if (mWhy.isEmpty())
        mWhy = ErrorDetails;
    if (mState == Pending) {
        leftCardClearerLog.warning() << "WARN: Card left in machine at start : "
                                     << (mouth ? (reader ? "in mouth and reader" : "in mouth") : "in reader");
        setState(Clearing);
    }

    const quint64 run = mRun;
    Deferred<Result> atReader;
    if (mouth && !reader) {
        leftCardClearerLog.info() << "Drawing in card left in mouth";
        // On record before it moves: a crash while it waits at the reader
        // leaves the next start a card that is not the prepared one.
        if (!mKeeper.holdsCard())
            mKeeper.prepare(QString(), mWhy);
        atReader = mTerminal.cardIssuer()->retract();
        atReader.done(this, [this, run](const Result&) {
            if (isCurrent(run))
                mDrawnIn = true;
        });
    } else {
        // The reader position is cleared first: a card in the mouth is drawn in next time round.
        atReader.resolve(Result());
    }
    atReader.fail(this, [this, run](const Result& step) {
        if (isCurrent(run))
            fail(step.error);
    });
    const Deferred<Result> kept = atReader.thenAlias(this, [this](const Result&) { return keep(); });
    kept.fail(this, [this, run](const Result& step) {
        if (isCurrent(run))
            fail(step.error);
    });
    kept.done(this, [this, run](const Result&) {
        if (isCurrent(run))
            afterKept();
    });
}

Deferred<LeftCardClearer::Result> LeftCardClearer::keep() {
    Deferred<Result> kept;
    CardIssuer* issuer = mTerminal.cardIssuer();
    const auto collect = [this, kept](const QString& uid) {
        leftCardClearerLog.info() << "Keeping card left in machine : uid=" << uidText(uid);
        mDisposalsAtKeep = mDisposals;
        // A card whose report waits already is this one, whatever the reader reads of it.
        const CardKeeper::Attempt attempt =
            mKeeper.holdsCard() ? CardKeeper::Attempt::Again : CardKeeper::Attempt::First;
        mKeeper.keep(uid, mWhy, CardKeeper::From::Reader, attempt)
            .fail(this, [kept](const Result& step) { kept.reject(step); })
            .done(this, [kept, uid](const Result&) {
                leftCardClearerLog.info() << "Card left in machine kept : uid=" << uidText(uid);
                kept.resolve(Result());
            });
    };
    // The uid only names the card in the report: an unreadable card is kept all the same.
    const Deferred<Result> read = issuer->readCardUid();
    read.fail(this, [collect](const Result&) { collect(QString()); });
    read.done(this, [collect](const Result& step) { collect(step.card ? step.card->uid() : QString()); });
    return kept;
}

void LeftCardClearer::afterKept() {
    mDrawnIn = false;
    mWhy.clear();
    // The dispenser reports the card in the box after its answer, with its
    // sensors: the path is looked at again once that report is in.
    if (mDisposals > mDisposalsAtKeep) {
        attempt();
        return;
    }
    const quint64 run = mRun;
    const Deferred<> reported =
        Utils::waitSignal(mTerminal.cardIssuer(), &CardIssuer::cardDisposed, DisposalReportMsec);
    const auto next = [this, run]() {
        if (isCurrent(run))
            attempt();
    };
    reported.done(this, next).fail(this, next);
}

void LeftCardClearer::fail(const QString& error) {
    leftCardClearerLog.critical() << "ERROR: Failed to clear card left in machine : " << error
                                  << ". Retrying in " << RetryMsec << " msec";
    setState(Failed, error);
    mRetry.start(RetryMsec);
}

void LeftCardClearer::setState(State state, const QString& error) {
    if (state == mState && error == mError)
        return;
    mState = state;
    mError = error;
    emit changed();
}
