#pragma once

#include "deferred/deferreddata.h"
#include "terminal/CardKeeper.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class GateGuard;
class Terminal;

namespace manager {
class CardIssuer;
class Loop;
} // namespace manager

// Cards taken in at the exit that no passage took as its own: inserted while
// the passage already held one, at Idle while no passage could begin, or while
// the engine was stopping. Each goes back to the vehicle that stood on the loop
// when it was taken in, and only while that vehicle has stayed there: a loop
// read free or unreadable since means another truck may stand there now. A
// card with no vehicle of its own on the loop goes into the box; an offered one
// whose vehicle leaves is drawn back into the box unless a vehicle is known on
// the loop again within the grace, and so is one not collected within its offer
// time. Every card kept is booked by the card keeper, before it moves.
class ExtraCards : public QObject {
    Q_OBJECT

public:
    // What the report of a card kept says.
    static const QString NoVehicle;
    static const QString NotCollected;
    static const QString Stopping;
    // A card that could not be kept, and is still in the path as the dispenser
    // reads it, is tried again this often while cards go out.
    static constexpr int RetryMsec = 5000;
    // The dispenser's own wait for collection outlasts the offer by this much:
    // the offer's end draws the card back here, its report stored first.
    static constexpr int CollectMarginSec = 5;

    explicit ExtraCards(Terminal& terminal, QObject* parent = nullptr);

    // Taken in now, from the driver of the vehicle on the loop, if one is known
    // there: the card by the uid the reader read (also for one that is no valid
    // card; empty when it read none), which its report names.
    void add(const QString& uid);
    // Every card held goes out in turn: offered for `collectTimeoutSec`, or into
    // the box; a card already offered stays no longer than that from now.
    // Settled once the last is out; asked again meanwhile, the same turn.
    Deferred<> returnAll(int collectTimeoutSec, int graceMsec);
    // No further card goes out until returnAll() is asked again; a card at the
    // mouth stays offered until its offer ends.
    void stop();

    // A card is held, or on its way out.
    bool holdsCards() const { return mBusy || !mHeld.isEmpty(); }
    // Why the card first in line could not be kept; empty unless one failed.
    QString failure() const { return mFailure; }

signals:
    // holdsCards() or failure() changed.
    void changed();

private:
    struct Held {
        QString uid;
        // The vehicle on the loop when it was taken in; 0 for none known there.
        quint64 vehicle = 0;
        // Left in the mouth by a keep that failed: drawn back first.
        bool inMouth = false;
        // Left in the path by a keep that failed.
        bool keepFailed = false;
    };

    // The vehicle known on the loop now, 0 for none: a new number whenever the
    // loop has been read free or unreadable in between.
    quint64 vehicleHere() const;
    void onLoopChanged();
    void next();
    void offer(const Held& held);
    void keepInBox(const Held& held, const QString& why);
    // The card at the mouth goes back into the box.
    void withdraw(const QString& why);
    void onGraceOver();
    void onOfferOver();
    // A keep failed: a card the dispenser still reads in its path stays first in line.
    void keepFailed(const Held& held, const QString& error);
    // The keeper's keep failed: as it found the card, in the path or out of it.
    void keptNot(const Held& held, const QString& error);
    // The card whose keep failed left the path by another hand: the keeper booked it.
    void onKeptCardGone();
    // Whether the offer is the one at the mouth and ended by itself (not drawn back).
    bool offerEnded(quint64 offer, const char* what);
    // The reason a report gives: a stop decided outranks the card's own.
    QString why(const QString& reason) const;
    void notify(bool held, const QString& failure);

    manager::CardIssuer& mIssuer;
    const manager::Loop& mLoop;
    const GateGuard& mGuard;
    CardKeeper mKeeper;
    QList<Held> mHeld;
    quint64 mVisit = 1;
    bool mFollowing = false;
    // A card is on its way out (offered, or drawn in for the box).
    bool mBusy = false;
    Deferred<> mTurn;
    int mCollectTimeoutSec = 0;
    int mGraceMsec = 0;
    // The card at the mouth: its offer's number (0 for none), the vehicle it is
    // offered to, and whether it is being drawn back into the box.
    quint64 mOffer = 0;
    Held mOffered;
    quint64 mOfferVehicle = 0;
    quint64 mOffers = 0;
    bool mWithdrawing = false;
    QTimer mGrace;
    // The offer's time, from the offer or from a later turn that gives less.
    QTimer mOfferTime;
    QTimer mRetry;
    QString mFailure;
};
