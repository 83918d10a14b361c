#include "terminal/ExtraCards.h"

#include "app/Log.h"
#include "cards/CardIssuer.h"
#include "devices/Loop.h"
#include "terminal/GateGuard.h"

using manager::CardIssuer;

namespace {

// The exit engine's cards: its lines, under its name.
const LogTag extraCardsLog("CollectEngine");

QString uidOf(const Tag::Ptr& card) {
    return card ? card->uid() : QStringLiteral("<null>");
}

} // namespace

ExtraCards::ExtraCards(CardIssuer& issuer, const manager::Loop& loop, const GateGuard& guard, QObject* parent)
    : QObject(parent)
    , mIssuer(issuer)
    , mLoop(loop)
    , mGuard(guard) {
    connect(&mLoop, &manager::Loop::isOccupiedChanged, this, &ExtraCards::onLoopChanged);
    connect(&mLoop, &manager::Loop::isKnownChanged, this, &ExtraCards::onLoopChanged);
    mGrace.setSingleShot(true);
    connect(&mGrace, &QTimer::timeout, this, &ExtraCards::onGraceOver);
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

void ExtraCards::add(const Card::Ptr& card) {
    const quint64 vehicle = vehicleHere();
    if (vehicle == 0)
        extraCardsLog.warning() << "WARN: No vehicle known on the loop for card " << uidOf(card)
                                << " : it goes into the box";
    mHeld.append({card, vehicle});
}

Deferred<> ExtraCards::returnAll(int collectTimeoutSec, int graceMsec) {
    mCollectTimeoutSec = collectTimeoutSec;
    mGraceMsec = graceMsec;
    mFollowing = true;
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
}

void ExtraCards::next() {
    mBusy = false;
    mOffer = 0;
    mOffered.reset();
    mWithdrawing = false;
    mGrace.stop();
    if (!mFollowing)
        return;
    if (mHeld.isEmpty()) {
        if (mTurn.isPending())
            mTurn.resolve();
        return;
    }
    mBusy = true;
    const Held held = mHeld.takeFirst();
    // Handed out only to the vehicle it came from, never to whoever is there now.
    const GateGuard::Verdict may = mGuard.mayOfferCard();
    if (!may) {
        keepInBox(held.card, may.reason);
        return;
    }
    if (held.vehicle == 0 || held.vehicle != vehicleHere()) {
        keepInBox(held.card, held.vehicle == 0 ? QStringLiteral("none known when it was taken in")
                                               : QStringLiteral("its vehicle left the loop"));
        return;
    }
    offer(held);
}

void ExtraCards::keepInBox(const Card::Ptr& card, const QString& why) {
    extraCardsLog.critical() << "ERROR: No vehicle for card " << uidOf(card) << " (" << why
                             << ") : keeping it in the box";
    mIssuer.collectCard()
        .done(this,
              [this, card](const CardIssuer::Result& taken) {
                  extraCardsLog.info() << "Card taken back : " << uidOf(taken.card);
                  emit kept(card);
                  next();
              })
        .fail(this, [this](const CardIssuer::Result& failed) {
            extraCardsLog.critical() << "ERROR: Card not taken back : " << failed.error;
            next();
        });
}

void ExtraCards::offer(const Held& held) {
    extraCardsLog.warning() << "WARN: Returning card " << uidOf(held.card);
    const quint64 offer = ++mOffers;
    mOffer = offer;
    mOffered = held.card;
    mOfferVehicle = held.vehicle;
    const Card::Ptr card = held.card;
    mIssuer.presentCard(mCollectTimeoutSec)
        .done(this,
              [this, offer](const CardIssuer::Result&) {
                  if (offerEnded(offer, "Card collected by user"))
                      next();
              })
        .fail(this, [this, offer, card](const CardIssuer::Result& failed) {
            if (!offerEnded(offer, "ERROR: Card not collected by user."))
                return;
            // Not taken in time: the dispenser drew it back into the box.
            if (failed.error == QLatin1String("Card not collected"))
                emit kept(card);
            next();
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
    mWithdrawing = true;
    const Card::Ptr card = mOffered;
    mIssuer.withdrawCard()
        .done(this,
              [this, card](const CardIssuer::Result& taken) {
                  extraCardsLog.info() << "Card taken back : " << uidOf(taken.card);
                  emit kept(card);
                  next();
              })
        .fail(this, [this](const CardIssuer::Result& failed) {
            extraCardsLog.critical() << "ERROR: Card not taken back : " << failed.error;
            next();
        });
}
