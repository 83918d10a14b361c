#pragma once

#include "cards/Card.h"
#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "cards/Tag.h"
#include "deferred/deferreddata.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace manager {

// Drives the card hardware as a whole: derives one state from the reader and the
// dispenser, keeps the card at the reader, relays the card events and chains the
// two links into the card steps, operations and diagnostics sequences.
class CardIssuer : public QObject {
    Q_OBJECT

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };
    Q_ENUM(State)

    struct Result {
        Tag::Ptr card;
        QString error;
    };

    // Counted disposals after which the issuer stops preparing cards.
    static constexpr int MaxFailures = 4;
    // How long a card search and a sensor change may take after a command.
    static constexpr int CardSearchTimeout = 1000;
    static constexpr int SensorTimeout = 1000;
    // The dispenser's code of an "/issue" that leaves a card at the reader all the same.
    static constexpr int IssueCardPresentCode = 14;
    // What the diagnostics give a driver to insert a card.
    static constexpr int TestInsertTimeoutSec = 60;
    // What presentCard() fails with once the card, not taken in time, has been
    // drawn back and dropped into the box without fault.
    static const QString CardNotCollected;

    CardIssuer(RFID* rfid, Dispenser* dispenser, QObject* parent = nullptr);
    ~CardIssuer() override;

    State state() const { return mState; }
    const QString& reason() const { return mReason; }
    Tag::Ptr currCard() const { return mCurrCard; }
    // The uid the reader found for the card readCard() read last (an inserted
    // card), also for one that is no valid card; empty when it found none.
    const QString& readUid() const { return mReadUid; }
    RFID* rfid() const { return mRfid; }
    Dispenser* dispenser() const { return mDispenser; }
    int failCount() const { return mFailCount; }

    void setCurrCard(Tag::Ptr card);
    void setState(State state, const QString& reason);
    void checkState();
    void incrFailCount();
    void resetFailCount();

    void resolve(const Deferred<Result>& result, Tag::Ptr card);
    void reject(const Deferred<Result>& result, const QString& error);

    // Steps: one short job at the reader or the dispenser each.
    Deferred<Result> moveCardOnRfid();
    Deferred<Result> readCardUid();
    Deferred<Result> readCard();
    Deferred<Result> createCard(Card::Ptr card);
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> eject();
    Deferred<Result> retract();
    Deferred<Result> dispose(bool test);
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> waitInserted(int sec);
    Deferred<Result> waitCardInRfid(int sec);
    Deferred<Result> waitRemoved(int sec);

    // Operations of the passages.
    // One preparation at a time: a call while one is under way joins it, since
    // a second one would work on the same card at the reader and could drop into
    // the box the card the first reports prepared.
    Deferred<Result> prepareCard();
    Deferred<Result> issueCard(QSharedPointer<Card> card);
    Deferred<Result> presentCard(int sec);
    Deferred<Result> acceptCard(int sec);
    Deferred<Result> collectCard();
    Deferred<Result> returnCard(QSharedPointer<Card> card);
    // Takes back a card offered at the mouth whose driver has gone, into the
    // box; the presentation still waiting for it ends without a retract of its own.
    Deferred<Result> withdrawCard();

    // Diagnostics sequences.
    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

    // An insertion whose "card inserted" event was lost (with the link) is
    // taken up as the event would have been: the card at the reader is read and
    // cardInserted() follows.
    void takeUpInsertion() { onCardInserted(); }
    // Whether a card operation of the issuer is under way: a preparation, an
    // eject, or a search of the reader.
    bool cardOperationUnderway() const;

    static QString stateToStr(State state);

signals:
    void stateChanged();
    void cardInserted(Card::Ptr card);
    void cardPrepared(Tag::Ptr card);
    void cardDisposed(Tag::Ptr card);
    void cardEjected(Tag::Ptr card);
    void cardRemoved(Tag::Ptr card);

private:
    void connectSignals();
    void onCardFound(Tag::Ptr card);
    void onCardRemoved();
    void onCardDisposed();
    void onCardInserted();
    Deferred<Result> waitRemoved(int sec, quint64 withdrawals);

    // The reader switched on and the card at it found; rejects with "RFID enable
    // failed : …" or searchFailed followed by the reader's reason.
    Deferred<Result> findCard(const QString& searchFailed);
    // The closing "/disable" of a step failed after its card work was done.
    void warnReaderNotDisabled(const RFID::Result& result);
    // Where "RFID disabled" stands in the log relative to the step's own result.
    enum DisabledLog { LogThenResolve, ResolveThenLog };
    void settleWhenDisabled(const Deferred<RFID::Result>& disabled, const Deferred<Result>& result,
                            DisabledLog order);

    RFID* mRfid;
    Dispenser* mDispenser;
    State mState = Init;
    QString mReason;
    Tag::Ptr mCurrCard;
    QString mReadUid;
    int mFailCount = 0;
    // Counts withdrawals: a presentation that began before one has no card left
    // to wait for, even when its eject was still under way.
    quint64 mWithdrawals = 0;
    // Settled once the eject under way, if any, has ended: a withdrawal draws
    // the card back only from a mouth the eject has finished with.
    Deferred<> mEjectSettled;
    // The latest preparation: pending while one is under way.
    Deferred<Result> mPreparation;
};

} // namespace manager
