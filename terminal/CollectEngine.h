#pragma once

#include "cards/Card.h"
#include "deferred/deferreddata.h"
#include "terminal/Engine.h"
#include "terminal/ExtraCards.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QSharedPointer>
#include <QTimer>

class ZEDUd1Ediv;

// The exit passage: the driver inserts the card, the cameras read the truck,
// the back readings go to the service bus, which grants the exit and says
// whether the card goes back; the card is kept in the box or rewritten and
// handed back, and the barrier opens. A failed passage offers the card in the
// machine back to the driver before it is reported.
class CollectEngine : public Engine {
    Q_OBJECT

public:
    explicit CollectEngine(Terminal* terminal, QObject* parent = nullptr);

    // A card drawn in to the reader while the link was down, its "card
    // inserted" lost with the link, is looked for this long after the link is
    // back or the dispenser's status, read anew, shows a card at the reader: an
    // insertion whose own event is still on its way is heard within it.
    static constexpr int UnheardSettleMsec = manager::CardIssuer::SensorTimeout;
    // How long after the link's return the dispenser's status is followed for it.
    static constexpr int UnheardWatchMsec = 10000;

    // How long a card the stop hands back waits in the mouth at most: the
    // program ends soon after, and the service manager does not wait for ever.
    static constexpr int StopOfferSec = 15;

    Deferred<> stopSettled() const override { return mSwept; }
    CardPath cardPath() const override;
    QString clearingPath() const override;

private:
    static const Reaction<CollectEngine> Reactions[];

    void react(Session::State state, Event event) override;
    QList<QMetaObject::Connection> connectDevices() override;
    void onStopped() override;
    void onCardInserted(const Card::Ptr& card);

    // State actions.
    void onIdle();
    void onError();

    // Reactions to the events.
    void vehicleGone();
    void cardBegins();
    void cardToPermission();
    void cardKept();
    void invalidCardBegins();
    void invalidCard();
    bool takeCard();
    // The uid the reader read for an inserted card, also for one that is no valid card.
    QString insertedUid(const Card::Ptr& card) const;
    // The report of a failed passage says its card ended in the box.
    void noteKeptInBox();

    void enableAccept();
    void disableAccept();
    void collectData() override;
    void requestPermission();
    Deferred<> sendCollectedData();
    bool shouldReturnCard() const;
    void processCard();
    Deferred<> returnCard();
    void returnExtraCards();

    // Every stop of the engine: the cards the dispenser draws in until it
    // reports acceptance off, which no running engine takes, and the extra
    // cards held, go out, each back to its truck or into the box with its
    // record. A decided stop (also one that finds the engine stopped already)
    // bounds the offers and is settled once no card is left.
    void clearPath();
    void onStrayCard(const Card::Ptr& card);
    void returnStrayCards();
    void onPathCleared(quint64 run);
    // A running engine takes the cards inserted from now on itself.
    void endStopFollow();

    // A card at the reader that no insertion heard of, while the engine holds
    // none and reads none, is taken up as its insertion would have been: the
    // terminal never stays Ready with the path occupied.
    void onLinkBack();
    void onCardInRfidChanged();
    void takeUpUnheardCard();

    // The hand-back of a failed passage's card: offered only to a vehicle known
    // on the loop, and kept in the box when none is there within the grace.
    void handBack();
    void offerHandBack();
    void handBackVehicleHere();
    void handBackVehicleGone();
    void onHandBackLoopKnown();
    void onHandBackWaitOver();
    void keepHandBackInBox();
    // A move of the card handed back failed (`toBox`: the one into the box):
    // the report follows the card wherever it is.
    void handBackFailed(const QString& uuid, const QString& error, int boxBefore, bool toBox);
    void handBackDone();
    bool handingBack() const { return mHandingBack == mSession->uuid(); }
    Backend::Transaction::Type passedType() const override { return Backend::Transaction::Scan; }

    // The readable card of the insertion under way.
    QSharedPointer<ZEDUd1Ediv> mInserted;
    QString mInsertedUid;
    QTimer mReturnTimer;
    Deferred<> mReturned;
    // The passage whose card is being handed back, whether it is at the mouth,
    // and whether it is being drawn in for the box.
    QString mHandingBack;
    bool mHandBackOffered = false;
    bool mHandBackWithdrawn = false;
    // The wait for a vehicle before the offer, or for the truck to come back to its offered card.
    QTimer mHandBackWait;
    // Cards inserted while the passage already held one, or while no passage
    // could begin: each goes out, in turn, once the passage has ended.
    ExtraCards mExtraCards;
    // Insertions the card issuer is still reading: counted whether the engine
    // runs or not, so that a stop knows a card is yet to come.
    int mReadsPending = 0;
    // The settle before a card at the reader is taken up, and since when the link is back.
    QTimer mUnheardSettle;
    QElapsedTimer mLinkBack;
    // The sweep of a decided stop: settled once no card is left to hand out.
    Deferred<> mSwept;
    bool mSweepBegun = false;
    // The stop's follow of card insertions: its number, whether the dispenser
    // has answered its disable, and its connections (empty when none runs).
    quint64 mStopRun = 0;
    bool mAcceptOff = false;
    QList<QMetaObject::Connection> mStopConnections;
};
