#include "terminal/ExtraCards.h"

#include "app/Log.h"
#include "cards/CardIssuer.h"
#include "devices/Loop.h"
#include "terminal/GateGuard.h"
#include "terminal/Terminal.h"

#include <algorithm>

using manager::CardIssuer;

namespace {

// The exit engine's cards: its lines, under its name.
const LogTag extraCardsLog("CollectEngine");

QString extraCardUid(const QString& uid) {
    return uid.isEmpty() ? QStringLiteral("<null>") : uid;
}

QString uidOf(const Tag::Ptr& card) {
    return card ? card->uid() : QStringLiteral("<null>");
}

} // namespace

const QString ExtraCards::NoVehicle = QStringLiteral("Card kept in the box : no vehicle for it");
const QString ExtraCards::NotCollected = QStringLiteral("Card kept in the box : not collected in time");
const QString ExtraCards::Stopping = QStringLiteral("Card kept in the box as the terminal stopped");

ExtraCards::ExtraCards(Terminal& terminal, QObject* parent)
    : QObject(parent)
    , mIssuer(*terminal.cardIssuer())
    , mLoop(*terminal.loop())
    , mGuard(terminal.guard())
    , mKeeper(terminal, "CollectEngine") {
    connect(&mLoop, &manager::Loop::isOccupiedChanged, this, &ExtraCards::onLoopChanged);
    connect(&mLoop, &manager::Loop::isKnownChanged, this, &ExtraCards::onLoopChanged);
    connect(&mKeeper, &CardKeeper::cardGone, this, &ExtraCards::onKeptCardGone);
    mGrace.setSingleShot(true);
    connect(&mGrace, &QTimer::timeout, this, &ExtraCards::onGraceOver);
    mOfferTime.setSingleShot(true);
    // Never late: the dispenser's own wait ends soon after.
    mOfferTime.setTimerType(Qt::PreciseTimer);
    connect(&mOfferTime, &QTimer::timeout, this, &ExtraCards::onOfferOver);
    mRetry.setSingleShot(true);
    connect(&mRetry, &QTimer::timeout, this, [this]() {
        if (mFollowing && !mBusy)
            next();
    });
    mTurn.resolve();
}

quint64 ExtraCards::vehicleHere() const {
    return mLoop.isKnown() && mLoop.isOccupied() ? mVisit : 0;
}

void ExtraCards::onLoopChanged() {
    const quint64 here = vehicleHere();
    if (here != 0) {
        // Known on the loop again within the grace: the offered card's own
        // vehicle is back, as at the hand-back of a failed passage's card. A
        // later departure gets a grace of its own.
        if (mOffer != 0 && !mWithdrawing && mGrace.isActive()) {
            extraCardsLog.info() << "Vehicle back : the card stays offered";
            mOfferVehicle = here;
            mGrace.stop();
        }
        return;
    }
    // Whoever stands on the loop next is another vehicle.
    ++mVisit;
    if (mOffer != 0 && !mWithdrawing && !mGrace.isActive()) {
        extraCardsLog.warning()
            << "WARN: Vehicle left while its card is offered : taking the card back unless "
               "it returns within "
            << mGraceMsec << " msec";
        mGrace.start(mGraceMsec);
    }
}

void ExtraCards::add(const QString& uid) {
    const bool held = holdsCards();
    const quint64 vehicle = vehicleHere();
    if (vehicle == 0)
        extraCardsLog.warning() << "WARN: No vehicle known on the loop for card " << extraCardUid(uid)
                                << " : it goes into the box";
    mHeld.append({uid, vehicle, false, false});
    notify(held, mFailure);
}

Deferred<> ExtraCards::returnAll(int collectTimeoutSec, int graceMsec) {
    mCollectTimeoutSec = collectTimeoutSec;
    mGraceMsec = graceMsec;
    mFollowing = true;
    // An offer under way ends no later than this turn's own offer would.
    const int offerMsec = std::max(1, collectTimeoutSec) * 1000;
    if (mOffer != 0 && !mWithdrawing && mOfferTime.remainingTime() > offerMsec)
        mOfferTime.start(offerMsec);
    // A card already on its way out goes on with the rest once it is out.
    if (!mBusy) {
        if (!mHeld.isEmpty() && !mTurn.isPending())
            mTurn = Deferred<>();
        next();
    }
    return mTurn;
}

void ExtraCards::stop() {
    mFollowing = false;
    mGrace.stop();
    mRetry.stop();
}

void ExtraCards::next() {
    const bool held = holdsCards();
    const QString failure = mFailure;
    mBusy = false;
    mOffer = 0;
    mOffered = Held();
    mWithdrawing = false;
    mGrace.stop();
    mOfferTime.stop();
    mRetry.stop();
    if (!mFollowing || mHeld.isEmpty()) {
        if (mFollowing && mTurn.isPending())
            mTurn.resolve();
        notify(held, failure);
        return;
    }
    mBusy = true;
    const Held next = mHeld.takeFirst();
    // Handed out only to the vehicle it came from, never to whoever is there now.
    const GateGuard::Verdict may = mGuard.mayOfferCard();
    if (next.inMouth || !may) {
        keepInBox(next, next.inMouth ? QStringLiteral("left in the mouth") : may.reason);
    } else if (next.vehicle == 0 || next.vehicle != vehicleHere()) {
        keepInBox(next, next.vehicle == 0 ? QStringLiteral("none known when it was taken in")
                                          : QStringLiteral("its vehicle left the loop"));
    } else {
        offer(next);
    }
    notify(held, failure);
}

void ExtraCards::keepInBox(const Held& held, const QString& reason) {
    extraCardsLog.critical() << "ERROR: No vehicle for card " << extraCardUid(held.uid) << " (" << reason
                             << ") : keeping it in the box";
    // A card whose keep failed before is the same card, whatever its uid: its report stands.
    mKeeper
        .keep(held.uid, why(NoVehicle), held.inMouth ? CardKeeper::From::Mouth : CardKeeper::From::Reader,
              held.keepFailed ? CardKeeper::Attempt::Again : CardKeeper::Attempt::First)
        .done(this,
              [this](const CardIssuer::Result& taken) {
                  extraCardsLog.info() << "Card taken back : " << uidOf(taken.card);
                  mFailure.clear();
                  next();
              })
        .fail(this, [this, held](const CardIssuer::Result& failed) { keptNot(held, failed.error); });
}

void ExtraCards::keptNot(const Held& held, const QString& error) {
    // The keeper has looked where the card is: one it holds a report for is
    // still in the path; any other is out of it (with the driver, or in the box).
    if (mKeeper.holdsCard()) {
        keepFailed(held, error);
        return;
    }
    extraCardsLog.critical() << "ERROR: Card not taken back : " << error;
    mFailure.clear();
    next();
}

void ExtraCards::offer(const Held& held) {
    extraCardsLog.warning() << "WARN: Returning card " << extraCardUid(held.uid);
    const quint64 offer = ++mOffers;
    mOffer = offer;
    mOffered = held;
    mOfferVehicle = held.vehicle;
    mOfferTime.start(std::max(1, mCollectTimeoutSec) * 1000);
    mIssuer.presentCard(std::max(1, mCollectTimeoutSec) + CollectMarginSec)
        .done(this,
              [this, offer](const CardIssuer::Result&) {
                  if (!offerEnded(offer, "Card collected by user"))
                      return;
                  mFailure.clear();
                  next();
              })
        .fail(this, [this, offer, held](const CardIssuer::Result& failed) {
            if (!offerEnded(offer, "ERROR: Card not collected by user."))
                return;
            // The dispenser's own wait ended first and it drew the card back into the box.
            if (failed.error == CardIssuer::CardNotCollected) {
                mKeeper.book(held.uid, why(NotCollected));
                next();
                return;
            }
            keepFailed(held, failed.error);
        });
}

// A card drawn back into the box ends its presentation too: the withdrawal reports.
bool ExtraCards::offerEnded(quint64 offer, const char* what) {
    if (offer != mOffer || mWithdrawing)
        return false;
    extraCardsLog.info() << what;
    return true;
}

// Only the vehicle the card is offered to keeps it, and one that left is back
// only if it was known on the loop again within the grace; otherwise the card
// goes into the box, not to whoever stands on the loop now.
void ExtraCards::onGraceOver() {
    if (mOffer == 0 || mWithdrawing)
        return;
    if (mGuard.mayOfferCard() && vehicleHere() == mOfferVehicle) {
        extraCardsLog.info() << "Vehicle back : the card stays offered";
        return;
    }
    extraCardsLog.critical() << "ERROR: No vehicle for the card offered : keeping it in the box";
    withdraw(NoVehicle);
}

void ExtraCards::onOfferOver() {
    if (mOffer == 0 || mWithdrawing)
        return;
    extraCardsLog.critical() << "ERROR: Card not collected by user.";
    withdraw(NotCollected);
}

void ExtraCards::withdraw(const QString& reason) {
    mWithdrawing = true;
    mGrace.stop();
    mOfferTime.stop();
    const Held held = mOffered;
    mKeeper.keep(held.uid, why(reason), CardKeeper::From::Mouth)
        .done(this,
              [this](const CardIssuer::Result& taken) {
                  extraCardsLog.info() << "Card taken back : " << uidOf(taken.card);
                  mFailure.clear();
                  next();
              })
        .fail(this, [this, held](const CardIssuer::Result& failed) { keptNot(held, failed.error); });
}

void ExtraCards::keepFailed(const Held& kept, const QString& error) {
    extraCardsLog.critical() << "ERROR: Card not taken back : " << error;
    const manager::Dispenser* dispenser = mIssuer.dispenser();
    const bool inMouth = dispenser->cardInMouth();
    if (CardKeeper::pathClear(*dispenser)) {
        // Out of the path as the dispenser reads it: the driver has it, or it is in the box.
        mFailure.clear();
        next();
        return;
    }
    // Still in the path: first in line, into the box, tried again while cards go out.
    const bool held = holdsCards();
    const QString failure = mFailure;
    mHeld.prepend({kept.uid, 0, inMouth, true});
    mBusy = false;
    mOffer = 0;
    mOffered = Held();
    mWithdrawing = false;
    mFailure = QStringLiteral("Card not taken back : ") + error;
    if (mFollowing)
        mRetry.start(RetryMsec);
    notify(held, failure);
}

void ExtraCards::onKeptCardGone() {
    if (mBusy || mHeld.isEmpty() || !mHeld.first().keepFailed)
        return;
    extraCardsLog.info() << "Card " << extraCardUid(mHeld.first().uid)
                         << " left the machine : nothing to keep";
    const bool held = holdsCards();
    const QString failure = mFailure;
    mHeld.removeFirst();
    mFailure.clear();
    mRetry.stop();
    notify(held, failure);
    if (mFollowing)
        next();
}

QString ExtraCards::why(const QString& reason) const {
    return mGuard.isStopDecided() ? Stopping : reason;
}

void ExtraCards::notify(bool held, const QString& failure) {
    if (held != holdsCards() || failure != mFailure)
        emit changed();
}
