#pragma once

#include "cards/Card.h"
#include "deferred/deferreddata.h"

#include <QList>
#include <QObject>
#include <QTimer>

class GateGuard;

namespace manager {
class CardIssuer;
class Loop;
} // namespace manager

// Cards taken in at the exit that no passage took as its own: inserted while
// the passage already held one, or at Idle while no passage could begin. Each
// goes back to the vehicle that stood on the loop when it was taken in, and
// only while that vehicle has stayed there: a loop read free or unreadable
// since means another truck may stand there now. A card with no vehicle of
// its own on the loop goes into the box; an offered one whose vehicle leaves
// is drawn back into the box unless a vehicle is known on the loop again
// within the grace.
class ExtraCards : public QObject {
    Q_OBJECT

public:
    ExtraCards(manager::CardIssuer& issuer, const manager::Loop& loop, const GateGuard& guard,
               QObject* parent = nullptr);

    // Taken in now, from the driver of the vehicle on the loop, if one is known there.
    void add(const Card::Ptr& card);
    // Every card held goes out in turn: offered for `collectTimeoutSec`, or into
    // the box. Settled once the last is out; asked again meanwhile, the same turn.
    Deferred<> returnAll(int collectTimeoutSec, int graceMsec);
    // No further card goes out until returnAll() is asked again; a card at the
    // mouth stays offered until its presentation ends.
    void stop();

signals:
    // The card went into the box: no vehicle of its own came for it.
    void kept(const Card::Ptr& card);

private:
    struct Held {
        Card::Ptr card;
        // The vehicle on the loop when it was taken in; 0 for none known there.
        quint64 vehicle = 0;
    };

    // The vehicle known on the loop now, 0 for none: a new number whenever the
    // loop has been read free or unreadable in between.
    quint64 vehicleHere() const;
    void onLoopChanged();
    void next();
    void offer(const Held& held);
    void keepInBox(const Card::Ptr& card, const QString& why);
    void onGraceOver();
    // Whether the offer is the one at the mouth and ended by itself (not drawn back).
    bool offerEnded(quint64 offer, const char* what);

    manager::CardIssuer& mIssuer;
    const manager::Loop& mLoop;
    const GateGuard& mGuard;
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
    Card::Ptr mOffered;
    quint64 mOfferVehicle = 0;
    quint64 mOffers = 0;
    bool mWithdrawing = false;
    QTimer mGrace;
};
