/*
 * Moves cards through a dispenser and an RFID reader as chains of asynchronous steps, each
 * settling a Deferred with a card or an error text. Single steps such as finding, writing,
 * ejecting and disposing are joined into operations that prepare, issue, present and take back a
 * card. Device signals feed checkState(), which boils both devices down to one state, while
 * mCurrCard holds the card the steps share. Overlapping operations meet in three members:
 * mPreparation lets callers share one preparation, mEjectSettled holds a withdrawal back until the
 * eject is over, and mWithdrawals tells a presentation that its card was taken back.
 */
#include "cards/CardIssuer.h"

#include "app/Assign.h"
#include "app/EnumText.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "transport/MqttClient.h"

namespace manager {

namespace {

const LogTag cardIssuerLog("CardIssuer");

// Accepts a null card, so the steps can log their start before anything has checked the pointer.
QString nameOf(const Card::Ptr& card) {
    return card ? Utils::loggable(card->name()) : QStringLiteral("<none>");
}

using Result = CardIssuer::Result;

// Settles the operation's result with a step's result, unchanged.
std::function<void(Result)> passFailure(const Deferred<Result>& result) {
    // The lambda settles its own copy of the handle, which shares its state with the one given to
    // the caller. It bypasses CardIssuer::reject(), so an error the step has already logged is not
    // logged twice.
    return [result](const Result& step) {
        result.reject(step);
    };
}

std::function<void(Result)> passSuccess(const Deferred<Result>& result) {
    return [result](const Result& step) {
        result.resolve(step);
    };
}

// Serves as a marker as well as a message: presentCard() compares a failed step's error with this
// text to tell a withdrawal from a real failure.
const QString CardWithdrawn = QStringLiteral("Card withdrawn");

} // namespace

// Means that the card was drawn back and is in the box. A draw-back or drop that fails gives a
// different text, so callers can tell the two outcomes apart by comparing with this one.
const QString CardIssuer::CardNotCollected = QStringLiteral("Card not collected");

CardIssuer::CardIssuer(RFID* rfid, Dispenser* dispenser, QObject* parent)
    : QObject(parent)
    , mRfid(rfid)
    , mDispenser(dispenser) {
    // No eject is under way yet. Left pending, this would keep cardOperationUnderway() true and
    // make a withdrawal before the first presentation wait without end.
    mEjectSettled.resolve();
    // Likewise settled from the start: prepareCard() hands out a pending preparation instead of
    // starting one, so the first call would get a result that nobody settles.
    mPreparation.resolve(Result{});
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

QString CardIssuer::stateToStr(State state) {
    return enumText(state);
}

// The signals tied to checkState() cover the device values it reads. A new device condition there
// needs its signal connected here, or the state stays stale until some other signal arrives.
void CardIssuer::connectSignals() {
    connect(mRfid, &RFID::stateChanged, this, &CardIssuer::checkState);
    connect(mRfid, &RFID::cardFound, this, &CardIssuer::onCardFound);
    connect(mDispenser, &Dispenser::activeChanged, this, &CardIssuer::checkState);
    connect(mDispenser, &Dispenser::isJammedChanged, this, &CardIssuer::checkState);
    connect(mDispenser, &Dispenser::cartridgeChanged, this, &CardIssuer::checkState);
    connect(mDispenser, &Dispenser::isDoorOpenChanged, this, &CardIssuer::checkState);
    connect(mDispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::checkState);
    connect(mDispenser, &Dispenser::cardInRfidChanged, this, &CardIssuer::checkState);
    connect(mDispenser, &Dispenser::cardRemoved, this, &CardIssuer::onCardRemoved);
    connect(mDispenser, &Dispenser::cardDisposed, this, &CardIssuer::onCardDisposed);
    connect(mDispenser, &Dispenser::cardInserted, this, &CardIssuer::onCardInserted);
}

// --- State -----------------------------------------------------------------

void CardIssuer::setCurrCard(Tag::Ptr card) {
    // Changes of mCurrCard go through here, including clearing it with a null pointer when the
    // card has left the path.
    assignIfChanged(mCurrCard, card);
}

// The reason counts as part of the state: going from Error "Dispenser jammed" to Error "No more
// cards" is announced too. Both members are set before the signal, so a receiver reads the new
// pair.
void CardIssuer::setState(State state, const QString& reason) {
    if (state == mState && reason == mReason)
        return;
    cardIssuerLog.info() << "State changed : (" << static_cast<int>(state) << ") " << stateToStr(state) << " "
                         << (reason.isEmpty() ? QString() : "(reason=" + reason + ")");
    mState = state;
    mReason = reason;
    emit stateChanged();
}

// The order of the branches is the priority, and the first match wins. With an empty cartridge and
// the last card at the reader, the "No more cards" branch is skipped and the state is Busy, so
// that card can still be used. Once it has moved to the mouth, cardInRfid() is false and the same
// cartridge gives Error.
void CardIssuer::checkState() {
    const RFID::State reader = mRfid->state();
    cardIssuerLog.debug() << "checkState() :"
                          << " Dispenser(" << Utils::boolText(mDispenser->active()) << ")"
                          << " RFID(" << RFID::stateToStr(reader) << ")"
                          << " cardInRfid(" << Utils::boolText(mDispenser->cardInRfid()) << ")"
                          << " cardInMouth(" << Utils::boolText(mDispenser->cardInMouth()) << ")"
                          << " cartridge(" << mDispenser->cartridge() << ")";

    if (reader == RFID::Error) {
        setState(Error, "RFID error");
    } else if (reader == RFID::Updating) {
        // Tested before the dispenser's conditions, so a reader update shows as Init even while
        // the door is open or the dispenser is inactive.
        setState(Init, "RFID updating");
    } else if (mDispenser->isDoorOpen()) {
        // An operator at the cartridge has had a look: start counting anew.
        setState(Error, "Cartridge door open");
        // Calls checkState() again if the count was above zero. The nested call takes the same
        // branch, finds the count at zero and returns, so the recursion ends after one level.
        resetFailCount();
    } else if (!mDispenser->active()) {
        setState(Error, "Dispenser error");
        resetFailCount();
    } else if (mDispenser->isJammed()) {
        setState(Error, "Dispenser jammed");
    } else if (mDispenser->cartridge() == "empty" && !mDispenser->cardInRfid()) {
        setState(Error, "No more cards");
    } else if (mFailCount >= MaxFailures) {
        // Stays until the count is reset, which happens when the door is opened, when the
        // dispenser goes inactive or when createCard() succeeds.
        setState(Error, "Too many failures");
    } else if (reader == RFID::CardFound || mDispenser->cardInRfid()) {
        setState(Busy, "Card on RFID");
    } else if (mDispenser->cardInMouth()) {
        setState(Busy, "Card in Mouth");
    } else {
        setState(Ready, QString());
    }

    // Adopts the reader's card only when none is known, so a card with content set by a step is
    // not replaced. The reader's card can itself be null, and then mCurrCard stays null.
    if (mRfid->state() == RFID::CardFound && !mCurrCard)
        setCurrCard(mRfid->activeCard());
}

// The count stops at MaxFailures. No device signal comes with a change of the count, so
// checkState() is called here to turn the last step up to the limit into Error.
void CardIssuer::incrFailCount() {
    if (mFailCount >= MaxFailures)
        return;
    ++mFailCount;
    cardIssuerLog.info() << "Incremented fail counter : " << mFailCount;
    checkState();
}

// The early return does more than save a log line: checkState() calls this method, and without the
// return the two would call each other for ever.
void CardIssuer::resetFailCount() {
    if (mFailCount == 0)
        return;
    mFailCount = 0;
    cardIssuerLog.info() << "Reset fail counter : " << mFailCount;
    checkState();
}

// Waiting for the customer to take the card does not count, because a presentation resolves
// mEjectSettled as soon as its eject is over. The ejects of the diagnostics sequences do not touch
// mEjectSettled and are not seen here either.
bool CardIssuer::cardOperationUnderway() const {
    return mPreparation.isPending() || mEjectSettled.isPending() || mRfid->state() == RFID::Searching;
}

// --- Card events -----------------------------------------------------------

void CardIssuer::onCardFound(Tag::Ptr card) {
    setCurrCard(card);
}

void CardIssuer::onCardRemoved() {
    // Emitted before the card is cleared, so receivers learn which card left. The argument is null
    // if no card was known.
    emit cardRemoved(mCurrCard);
    setCurrCard(Tag::Ptr());
}

void CardIssuer::onCardDisposed() {
    emit cardDisposed(mCurrCard);
    setCurrCard(Tag::Ptr());
}

// Emits cardInserted whatever the outcome, with a null card when the read failed. A waitInserted()
// under way is thus released by an unreadable card too, instead of running into its timeout.
void CardIssuer::onCardInserted() {
    cardIssuerLog.info() << "Card inserted";
    const Deferred<Result> read = readCard();
    read.fail(this, [this](const Result& step) {
        cardIssuerLog.critical() << "ERROR: Read card failed : " << step.error;
        emit cardInserted(Card::Ptr());
    });
    read.done(this, [this](const Result& step) {
        // A successful read can still bring no card, or a tag that is not a Card. The cast gives
        // null for both, and both are reported as invalid.
        const Card::Ptr card = step.card.dynamicCast<Card>();
        if (!card) {
            cardIssuerLog.critical() << "ERROR: Invalid card : uid=" << Tag::uidOf(step.card);
            emit cardInserted(Card::Ptr());
            return;
        }
        cardIssuerLog.info() << "Card read successfully : uid=" << card->uid() << " name=" << nameOf(card);
        setCurrCard(card);
        emit cardInserted(card);
    });
}

// --- Settling --------------------------------------------------------------

void CardIssuer::resolve(const Deferred<Result>& result, Tag::Ptr card) {
    result.resolve(Result{card, QString()});
}

// Logs at critical level, so outcomes that are not failures, such as a withdrawal, and errors
// logged earlier are rejected on the Deferred directly.
void CardIssuer::reject(const Deferred<Result>& result, const QString& error) {
    cardIssuerLog.critical() << "ERROR: " << error;
    result.reject(Result{Tag::Ptr(), error});
}

void CardIssuer::warnReaderNotDisabled(const RFID::Result& result) {
    cardIssuerLog.warning() << "WARN: RFID disable failed : " << result.error;
}

// The closing "/disable" of a reader step settles the step with the current card.
// The card work is done by then, so a reader that fails to switch off is only
// warned about rather than failing the passage.
void CardIssuer::settleWhenDisabled(const Deferred<RFID::Result>& disabled, const Deferred<Result>& result,
                                    DisabledLog order) {
    // mCurrCard is read when the reader answers, not when this method is called. The step must
    // therefore have stored its card before it sends the disable.
    disabled.fail(this, [this, result](const RFID::Result& step) {
        warnReaderNotDisabled(step);
        resolve(result, mCurrCard);
    });
    disabled.done(this, [this, result, order](const RFID::Result&) {
        // The order only places the log line before or after the call that settles the result. The
        // result is the same in both cases.
        if (order == LogThenResolve)
            cardIssuerLog.info() << "RFID disabled";
        resolve(result, mCurrCard);
        if (order == ResolveThenLog)
            cardIssuerLog.info() << "RFID disabled";
    });
}

// The opening of every step that works on the card at the reader: the reader
// switched on, then the card it finds, logged here. Each step words a failed
// search its own way; a reader that does not switch on reads the same for all.
Deferred<Result> CardIssuer::findCard(const QString& searchFailed) {
    Deferred<Result> found;
    const Deferred<RFID::Result> enabled = mRfid->enable(false);
    // Rejected without a log line: the steps that call findCard() hand the text to reject(), which
    // logs it once.
    enabled.fail(this, [found](const RFID::Result& step) {
        found.reject(Result{Tag::Ptr(), "RFID enable failed : " + step.error});
    });

    // The search starts only after the reader has answered the enable, and `searched` then follows
    // the search's own outcome. This keeps the two failures apart, each with its own wording.
    const Deferred<RFID::Result> searched = enabled.thenAlias(this, [this](const RFID::Result&) {
        cardIssuerLog.info() << "RFID enabled.";
        return mRfid->waitCardFound(CardSearchTimeout);
    });
    searched.fail(this, [found, searchFailed](const RFID::Result& step) {
        // The prefix brings its own separator: "Failed to find card : " and an error "Timeout"
        // give "Failed to find card : Timeout".
        found.reject(Result{Tag::Ptr(), searchFailed + step.error});
    });
    searched.done(this, [found](const RFID::Result& step) {
        cardIssuerLog.info() << "Card found : " << Tag::uidOf(step.card);
        found.resolve(Result{step.card, QString()});
    });
    return found;
}

// --- Steps -----------------------------------------------------------------

Deferred<Result> CardIssuer::moveCardOnRfid() {
    // There are three ways to get a card to the reader: it is there already, it is drawn back from
    // the mouth, or a new one comes from the cartridge. Each resolves with a null card, because
    // the dispenser tells where a card is but not which one; readCardUid() finds that out.
    Deferred<Result> result;
    cardIssuerLog.info() << "Moving card on RFID";

    // Tested before anything is sent to the dispenser, so no second card is issued while one lies
    // at the reader.
    if (mDispenser->cardInRfid()) {
        cardIssuerLog.warning() << "WARN: Card already present. Skipping.";
        resolve(result, Tag::Ptr());
        return result;
    }

    if (mDispenser->cardInMouth()) {
        cardIssuerLog.warning() << "WARN: Card in mouth. Retracting.";
        const Deferred<Dispenser::Result> accepted = mDispenser->accept();
        accepted.fail(this, [this, result](const Dispenser::Result& step) {
            reject(result, "Accept failed : " + step.error);
        });
        // The dispenser's answer is enough here. Unlike retract(), this does not wait for the
        // reader's sensor; the search that follows in readCardUid() has to find the card.
        accepted.done(this, [this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
        return result;
    }

    const Deferred<Dispenser::Result> issued = mDispenser->issue();
    issued.fail(this, [this, result](const Dispenser::Result& step) {
        // This one refusal counts as success, so the chain goes on with the card that is already
        // there. Other codes end the step.
        if (step.code == IssueCardPresentCode)
            resolve(result, Tag::Ptr());
        else
            reject(result, "Issue failed : " + step.error);
    });
    issued.done(this, [this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
    return result;
}

Deferred<Result> CardIssuer::readCardUid() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Reading card UID";

    // A reader that holds a card whose object was dropped by an answer without
    // one goes the long way: it announces the card again once enabled.
    if (mRfid->state() == RFID::CardFound && mRfid->activeCard()) {
        // The result carries this copy, whatever happens to mCurrCard or the reader's card while
        // the disable is under way. This path leaves mCurrCard as it is.
        const Tag::Ptr card = mRfid->activeCard();
        cardIssuerLog.info() << "Card already present : " << Tag::uidOf(card);
        const Deferred<RFID::Result> disabled = mRfid->disable();
        disabled.fail(this, [this, result, card](const RFID::Result& step) {
            warnReaderNotDisabled(step);
            resolve(result, card);
        });
        disabled.done(this, [this, result, card](const RFID::Result&) {
            cardIssuerLog.info() << "RFID disabled";
            resolve(result, card);
        });
        return result;
    }

    const Deferred<Result> found = findCard("Failed to find card : ");
    found.fail(this, [this, result](const Result& step) { reject(result, step.error); });

    // The card is stored before the disable is sent, because settleWhenDisabled() resolves with
    // mCurrCard and not with the card found.
    const Deferred<RFID::Result> disabled = found.thenAlias(this, [this](const Result& step) {
        setCurrCard(step.card);
        return mRfid->disable();
    });
    settleWhenDisabled(disabled, result, LogThenResolve);
    return result;
}

Deferred<Result> CardIssuer::readCard() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Reading card";

    // Cleared before the search, so a read that finds no card does not leave the uid of the
    // previous one behind.
    mReadUid.clear();
    const Deferred<Result> found = findCard("Failed to find card : ");
    found.fail(this, [this, result](const Result& step) { reject(result, step.error); });
    // Kept apart from the card: a read answer of an unknown content has no card, but the uid names it.
    found.done(this, [this](const Result& step) { mReadUid = step.card ? step.card->uid() : QString(); });

    const Deferred<RFID::Result> read =
        found.thenAlias(this, [this](const Result&) { return mRfid->readCard("auto", 1); });
    read.fail(this, [this, result](const RFID::Result& step) {
        reject(result, "Failed to read card : " + step.error);
    });
    // The card stored here may be null, so success means that the reader answered, not that there
    // is a usable card; onCardInserted() checks for that. The reader is left on, unlike after
    // readCardUid() or createCard().
    read.done(this, [this, result](const RFID::Result& step) {
        cardIssuerLog.info() << "Card read successfully";
        setCurrCard(step.card);
        resolve(result, mCurrCard);
    });
    return result;
}

Deferred<Result> CardIssuer::createCard(Card::Ptr card) {
    Deferred<Result> result;
    cardIssuerLog.info() << "Creating card : " << nameOf(card);

    const Deferred<Result> found = findCard("Card search failed : ");
    found.fail(this, [this, result](const Result& step) { reject(result, step.error); });

    // Creating takes only the template name; the content follows in the write below. A null card
    // gives an empty name here instead of being dereferenced.
    const Deferred<RFID::Result> created = found.thenAlias(
        this, [this, card](const Result&) { return mRfid->createCard(card ? card->name() : QString()); });
    created.fail(this, [this, result](const RFID::Result& step) {
        reject(result, "Create card failed : " + step.error);
    });

    // Writing waits for the creation to succeed. Both steps have their own failure text, so the
    // log shows how far the card got.
    const Deferred<RFID::Result> written = created.thenAlias(this, [this, card](const RFID::Result& step) {
        cardIssuerLog.info() << "Writing card : " << Tag::uidOf(step.card);
        return mRfid->writeCard(card);
    });
    written.fail(this, [this, result](const RFID::Result& step) {
        reject(result, "Write card failed : " + step.error);
    });

    const Deferred<RFID::Result> disabled = written.thenAlias(this, [this](const RFID::Result& step) {
        cardIssuerLog.info() << "Card written successfully : " << Tag::uidOf(step.card);
        setCurrCard(step.card);
        // One written card wipes out earlier failures, so the limit applies to failures in a row:
        // two counted disposals followed by a good card leave 0, not 2. This comes before the
        // disable, whose outcome has no bearing on it.
        resetFailCount();
        return mRfid->disable();
    });
    settleWhenDisabled(disabled, result, ResolveThenLog);
    return result;
}

Deferred<Result> CardIssuer::writeCard(Card::Ptr card) {
    Deferred<Result> result;
    cardIssuerLog.info() << "Writing card : uid=" << Tag::uidOf(card) << " name=" << nameOf(card);

    // Starts with the write, without switching the reader on or searching, so the card must
    // already be at a reader that is ready for it. A success here does not reset the fail count,
    // unlike in createCard().
    const Deferred<RFID::Result> written = mRfid->writeCard(card);
    written.fail(this, [this, result](const RFID::Result& step) {
        reject(result, "Write card failed : " + step.error);
    });

    const Deferred<RFID::Result> disabled = written.thenAlias(this, [this](const RFID::Result& step) {
        cardIssuerLog.info() << "Card written successfully : " << Tag::uidOf(step.card);
        setCurrCard(step.card);
        return mRfid->disable();
    });
    settleWhenDisabled(disabled, result, ResolveThenLog);
    return result;
}

Deferred<Result> CardIssuer::eject() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Ejecting card";

    const Deferred<Dispenser::Result> ejected = mDispenser->eject();
    ejected.fail(this, [this, result](const Dispenser::Result& step) {
        reject(result, "Failed to eject card : " + step.error);
    });

    // The sensor reports the move only after the answer: arm the wait then.
    const Deferred<> moved = ejected.thenAlias(this, [this, result](const Dispenser::Result&) {
        const Deferred<> sensed =
            Utils::waitSignal(mDispenser, &Dispenser::cardInMouthChanged, SensorTimeout);
        // presentCard() looks for this text to let a silent sensor pass as a successful eject.
        // Changing the wording here without changing it there would turn that case into a failure.
        sensed.fail(this, [this, result]() { reject(result, "Timeout waiting for mouth sensor"); });
        return sensed;
    });
    moved.done(this, [this, result]() {
        cardIssuerLog.info() << "Card ejected successfully";
        // Copied first, so the result and the signal carry the same card even if a callback of the
        // result changes mCurrCard.
        const Tag::Ptr card = mCurrCard;
        resolve(result, card);
        emit cardEjected(card);
    });
    return result;
}

Deferred<Result> CardIssuer::retract() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Retracting card : " << Tag::uidOf(mCurrCard);

    const Deferred<Dispenser::Result> accepted = mDispenser->accept();
    accepted.fail(this, [this, result](const Dispenser::Result& step) {
        reject(result, "Accept failed : " + step.error);
    });

    // As in eject(), the wait for the sensor starts after the dispenser's answer. The step is done
    // when the reader's sensor reports a change, not when the command is accepted.
    const Deferred<> moved = accepted.thenAlias(this, [this, result](const Dispenser::Result&) {
        const Deferred<> sensed = Utils::waitSignal(mDispenser, &Dispenser::cardInRfidChanged, SensorTimeout);
        sensed.fail(this, [this, result]() { reject(result, "Retract timeout"); });
        return sensed;
    });
    moved.done(this, [this, result]() {
        cardIssuerLog.info() << "Retracted card : " << Tag::uidOf(mCurrCard);
        // Resolves with a null card although mCurrCard is still set. Callers that need the card,
        // such as withdrawCard(), take it from the member.
        resolve(result, Tag::Ptr());
    });
    return result;
}

// A disposal that is not a test counts once the dispenser has had the command,
// whatever became of it: done, refused, or never answered. While the broker link
// is down nothing reaches the dispenser and the card stays where it is; counting
// that would let the retried preparations of a short broker outage stop the
// terminal with "Too many failures" although card and dispenser are fine.
Deferred<Result> CardIssuer::dispose(bool test) {
    Deferred<Result> result;
    cardIssuerLog.info() << "Disposing card : " << Tag::uidOf(mCurrCard);

    const Deferred<Dispenser::Result> disposed = mDispenser->dispose();
    disposed.fail(this, [this, result, test](const Dispenser::Result& step) {
        // Both conditions are needed. A refusal has another code and counts, and so does a missing
        // answer while the link is up; only a missing answer whose error says the link is down is
        // left out.
        const bool unsent = step.code == Dispenser::NoAnswer && MqttClient::linkDown(step.error);
        // Counted before the result is rejected, so a caller that retries from its failure
        // callback already meets the Error state once the limit is reached.
        if (!test && !unsent)
            incrFailCount();
        reject(result, "Dispose failed : " + step.error);
    });
    disposed.done(this, [this, result, test](const Dispenser::Result&) {
        cardIssuerLog.info() << "Card disposed : " << Tag::uidOf(mCurrCard);
        if (!test)
            incrFailCount();
        // Carries null if the cardDisposed signal arrived before this answer, since
        // onCardDisposed() clears mCurrCard.
        resolve(result, mCurrCard);
    });
    return result;
}

// Success means that the dispenser took the command, not that a card came. acceptCard() adds the
// wait for the card.
Deferred<Result> CardIssuer::enableAccept() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Enabling automatic card acceptance";
    mDispenser->enableAccept()
        .fail(this, [this, result](const Dispenser::Result& step) { reject(result, step.error); })
        .done(this, [this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
    return result;
}

// acceptCard() does not call this, neither after a card nor after a timeout, so ending the
// acceptance is up to its caller.
Deferred<Result> CardIssuer::disableAccept() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Disabling automatic card acceptance";
    mDispenser->disableAccept()
        .fail(this, [this, result](const Dispenser::Result& step) { reject(result, step.error); })
        .done(this, [this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
    return result;
}

Deferred<Result> CardIssuer::waitInserted(int sec) {
    Deferred<Result> result;
    cardIssuerLog.info() << "Waiting for card to be inserted : timeout=" << sec << " sec";
    // Waits for this object's own signal, which onCardInserted() emits after its read has ended,
    // so reading time counts towards the timeout. Since a failed read emits it too, success means
    // that a card went in, not that it was readable.
    const Deferred<> inserted = Utils::waitSignal(this, &CardIssuer::cardInserted, sec * 1000);
    inserted.fail(this, [this, result]() { reject(result, "Timeout"); });
    inserted.done(this, [this, result]() { resolve(result, mCurrCard); });
    return result;
}

Deferred<Result> CardIssuer::waitCardInRfid(int sec) {
    Deferred<Result> result;
    cardIssuerLog.info() << "Waiting for card to be placed on Rfid : timeout=" << sec << " sec";
    // A card that is already there causes no further change of the sensor, so waiting for the
    // signal would end in a timeout.
    if (mDispenser->cardInRfid()) {
        resolve(result, mCurrCard);
        return result;
    }
    const Deferred<> placed = Utils::waitSignal(mDispenser, &Dispenser::cardInRfidChanged, sec * 1000);
    placed.fail(this, [this, result]() { reject(result, "Timeout"); });
    placed.done(this, [this, result]() { resolve(result, mCurrCard); });
    return result;
}

Deferred<Result> CardIssuer::waitRemoved(int sec) {
    // Takes the count as it is now, so only withdrawals that start after this call end the wait.
    return waitRemoved(sec, mWithdrawals);
}

// `withdrawals` is the count when the presentation began.
Deferred<Result> CardIssuer::waitRemoved(int sec, quint64 withdrawals) {
    Deferred<Result> result;
    // A withdrawal may have started during the eject. Returning before the dispenser is told to
    // wait leaves the path to the withdrawal.
    if (withdrawals != mWithdrawals) {
        result.reject(Result{Tag::Ptr(), CardWithdrawn});
        return result;
    }
    cardIssuerLog.info() << "Waiting for card to be collected (timeout=" << sec << " sec)";

    const Deferred<Dispenser::Result> collected = mDispenser->waitCollect(sec);
    collected.fail(this, [this, result, withdrawals](const Dispenser::Result&) {
        // withdrawCard() draws back and disposes of the card itself. A second draw-back from here
        // would cross it or catch the next card.
        if (withdrawals != mWithdrawals) {
            result.reject(Result{Tag::Ptr(), CardWithdrawn});
            return;
        }
        // Not taken: draw the card back and drop it into the box, not counted as a failure.
        const Deferred<Result> retracted = retract();
        retracted.fail(this, [this, result](const Result&) {
            reject(result, "Card not collected and card retract failed");
        });

        const Deferred<Dispenser::Result> disposed =
            retracted.thenAlias(this, [this](const Result&) { return mDispenser->dispose(); });
        disposed.fail(this, [this, result](const Dispenser::Result& step) { reject(result, step.error); });
        // A successful drop still rejects, because the customer did not get the card. The text is
        // what tells the caller that the path is free again.
        disposed.done(this, [this, result](const Dispenser::Result&) { reject(result, CardNotCollected); });
    });
    collected.done(this, [this, result, withdrawals](const Dispenser::Result&) {
        // The dispenser's answer may come after a withdrawal has begun, and it must then not be
        // reported as a collected card.
        if (withdrawals != mWithdrawals) {
            result.reject(Result{Tag::Ptr(), CardWithdrawn});
            return;
        }
        cardIssuerLog.info() << "Card collected successfully";
        resolve(result, Tag::Ptr());
    });
    return result;
}

// --- Operations ------------------------------------------------------------

Deferred<Result> CardIssuer::prepareCard() {
    // A second caller gets the same Deferred, so two requests close together move one card and not
    // two, and both settle with its outcome.
    if (mPreparation.isPending()) {
        cardIssuerLog.info() << "Card preparation under way : waiting for it";
        return mPreparation;
    }
    Deferred<Result> result;
    cardIssuerLog.info() << "Preparing card";

    // Refused with the state's reason before mPreparation is touched, so a refusal leaves nothing
    // pending.
    if (mState == Error) {
        result.reject(Result{Tag::Ptr(), mReason});
        return result;
    }
    // Settled before any of its callbacks runs: whoever it reaches may prepare again.
    mPreparation = result;

    const Deferred<Result> moved = moveCardOnRfid();
    // A failed move is passed on without a disposal; only a card that reached the reader and could
    // not be read goes into the box.
    moved.fail(passFailure(result));

    const Deferred<Result> read = moved.thenAlias(this, [this](const Result&) { return readCardUid(); });
    read.fail(this, [this, result](const Result& step) {
        // A card whose uid cannot be read is of no use: into the box, counted as a failure.
        const Deferred<Result> disposed = dispose(false);
        // Whether or not the disposal works, the caller gets the read error that caused it. The
        // preparation stays pending until then, so no new one starts while the bad card is still
        // being moved.
        disposed.fail([result, step](const Result&) { result.reject(step); })
            .done([result, step](const Result&) { result.reject(step); });
    });
    read.done(this, [this, result](const Result& step) {
        // Settled before the signal, so a receiver of cardPrepared finds no preparation pending
        // and can start the next one.
        result.resolve(step);
        emit cardPrepared(step.card);
    });
    return result;
}

Deferred<Result> CardIssuer::issueCard(QSharedPointer<Card> card) {
    Deferred<Result> result;
    Deferred<Result> created;

    // A known card alone does not mean that preparing is over: readCardUid() sets mCurrCard and
    // then still waits for the reader to switch off. Without this test, createCard() could switch
    // the reader on while that disable is under way.
    const bool preparing = mPreparation.isPending();
    if (mCurrCard && !preparing) {
        cardIssuerLog.info() << "Card present. Creating.";
        created = createCard(card);
    } else {
        if (!preparing)
            cardIssuerLog.warning() << "WARN: Card not present. Preparing.";
        // Joins the preparation under way if there is one, and otherwise starts it. The card is
        // created only after the reader has been dealt with.
        const Deferred<Result> prepared = prepareCard();
        prepared.fail(passFailure(result));
        created = prepared.thenAlias(this, [this, card](const Result&) { return createCard(card); });
    }

    // A card that could not be created or written goes into the box and counts as a failure. The
    // caller gets the error of the creation, even when the disposal fails as well.
    created.fail(this, [this, result](const Result& step) {
        const Deferred<Result> disposed = dispose(false);
        disposed.fail([result, step](const Result&) { result.reject(step); })
            .done([result, step](const Result&) { result.reject(step); });
    });
    created.done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::presentCard(int sec) {
    Deferred<Result> result;
    cardIssuerLog.info() << "Waiting for card to be collected (timeout=" << sec << " sec)";

    // Tied to the withdrawals from here: one that starts while the eject is
    // under way ends this presentation, which must then touch no later card.
    const quint64 withdrawals = mWithdrawals;
    // Each presentation has its own Deferred, and the callbacks hold this handle instead of
    // reading the member, which a later presentation may have replaced. It is stored before
    // eject() is called, so a withdrawal from then on waits for it.
    const Deferred<> ejectSettled;
    mEjectSettled = ejectSettled;
    const Deferred<Result> ejected = eject();
    ejected.fail(this, [this, result, withdrawals, ejectSettled](const Result& step) {
        // Resolved on failure as well: a withdrawal waiting for the eject would otherwise never
        // start.
        ejectSettled.resolve();
        if (withdrawals != mWithdrawals) {
            result.reject(Result{Tag::Ptr(), CardWithdrawn});
            return;
        }
        // A mouth sensor that stays silent must not keep the driver from passing.
        if (step.error.contains("Timeout waiting for mouth sensor")) {
            cardIssuerLog.warning() << "WARN: Eject failed : " << step.error;
            cardIssuerLog.warning() << "WARN: Considering eject successful.";
            // Ends the presentation as a success with a null card, without going on to
            // waitRemoved(). Nobody then waits for this card to be collected.
            result.resolve(Result());
            return;
        }
        reject(result, "Eject failed: " + step.error);
    });

    const Deferred<Result> removed =
        ejected.thenAlias(this, [this, sec, withdrawals, ejectSettled](const Result&) {
            // Resolving may start a waiting withdrawal at once, and the count in the next line
            // deals with that: begun at 7 and withdrawn once, the member is 8, so waitRemoved()
            // rejects without sending anything to the dispenser.
            ejectSettled.resolve();
            return waitRemoved(sec, withdrawals);
        });
    removed
        .fail(this,
              [this, result](const Result& step) {
                  // Taken back on purpose: nothing failed, and the withdrawal logs itself.
                  if (step.error == CardWithdrawn) {
                      result.reject(step);
                      return;
                  }
                  // Not collected and in the box, or not collected and still in
                  // the path (the draw-back or the drop failed): the caller tells.
                  reject(result, step.error);
              })
        .done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::withdrawCard() {
    Deferred<Result> result;
    // Raised before anything else, so a presentation's callbacks that run while this withdrawal
    // waits already see that they have been overtaken.
    ++mWithdrawals;
    cardIssuerLog.info() << "Withdrawing card : uid=" << Tag::uidOf(mCurrCard);

    // Runs at once if no eject is under way, and otherwise when it has succeeded or failed, so the
    // draw-back does not cross a card that is still moving out.
    mEjectSettled.done(this, [this, result]() {
        const Deferred<Result> retracted = retract();
        retracted.fail(passFailure(result));
        // Goes to the dispenser directly instead of through dispose(), so a withdrawal does not
        // raise the fail count.
        const Deferred<Dispenser::Result> disposed =
            retracted.thenAlias(this, [this](const Result&) { return mDispenser->dispose(); });
        disposed.fail(this, [this, result](const Dispenser::Result& step) {
            reject(result, "Dispose failed : " + step.error);
        });
        disposed.done(this, [this, result](const Dispenser::Result&) {
            cardIssuerLog.info() << "Card withdrawn : " << Tag::uidOf(mCurrCard);
            resolve(result, mCurrCard);
        });
    });
    return result;
}

Deferred<Result> CardIssuer::acceptCard(int sec) {
    Deferred<Result> result;
    const Deferred<Result> enabled = enableAccept();
    enabled.fail(passFailure(result));

    // The time for the customer starts after the dispenser has confirmed the acceptance. The card
    // in the result is mCurrCard at the moment the sensor changes, which is null if the card has
    // not been identified yet.
    const Deferred<Result> placed =
        enabled.thenAlias(this, [this, sec](const Result&) { return waitCardInRfid(sec); });
    placed.fail(passFailure(result)).done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::collectCard() {
    Deferred<Result> result;
    cardIssuerLog.info() << "Collecting card : uid=" << Tag::uidOf(mCurrCard);

    // Sent directly to the dispenser, because a collected card is a normal end of a passage and
    // must not raise the fail count.
    const Deferred<Dispenser::Result> disposed = mDispenser->dispose();
    disposed.fail(this, [this, result](const Dispenser::Result& step) { reject(result, step.error); });

    // The card is in the box once "/dispose" is answered; a reader that stays on
    // must not hold up the passage.
    const Deferred<RFID::Result> disabled =
        disposed.thenAlias(this, [this](const Dispenser::Result&) { return mRfid->disable(); });
    disabled.fail(this, [this, result](const RFID::Result& step) {
        warnReaderNotDisabled(step);
        result.resolve(Result());
    });
    disabled.done([result](const RFID::Result&) { result.resolve(Result()); });
    return result;
}

Deferred<Result> CardIssuer::returnCard(QSharedPointer<Card> card) {
    Deferred<Result> result;
    // Only writes the card. Handing it out is a separate step, and the card must already be at the
    // reader, as writeCard() requires.
    writeCard(card).fail(passFailure(result)).done(passSuccess(result));
    return result;
}

// --- Diagnostics sequences -------------------------------------------------

Deferred<Result> CardIssuer::testDispense() {
    Deferred<Result> result;

    // Starts with the bare steps instead of prepareCard(), so the test also runs in the Error
    // state and does not show up as a preparation under way.
    const Deferred<Result> moved = moveCardOnRfid();
    moved.fail(passFailure(result));

    const Deferred<Result> read = moved.thenAlias(this, [this](const Result&) { return readCardUid(); });
    // The card is removed as in prepareCard(), but as a test, so an unreadable card does not bring
    // the terminal closer to its failure limit.
    read.fail(this, [this, result](const Result& step) {
        const Deferred<Result> disposed = dispose(true);
        disposed.fail([result, step](const Result&) { result.reject(step); })
            .done([result, step](const Result&) { result.reject(step); });
    });

    const Deferred<Result> ejected = read.thenAlias(this, [this](const Result&) { return eject(); });
    ejected.fail(passFailure(result));

    // From the eject on, a failure ends the test without a disposal, and the card stays wherever
    // the failed step left it.
    const Deferred<Result> retracted = ejected.thenAlias(this, [this](const Result&) { return retract(); });
    retracted.fail(passFailure(result));

    const Deferred<Result> disposed =
        retracted.thenAlias(this, [this](const Result&) { return dispose(true); });
    disposed.fail(passFailure(result)).done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::testAcceptEject() {
    Deferred<Result> result;

    // Both branches end with the card in the mouth: one from there is first drawn back to the
    // reader and then ejected again. Without a card the test fails at once instead of waiting for
    // one.
    if (mDispenser->cardInMouth()) {
        cardIssuerLog.info() << "Card in mouth. Retracting.";
        const Deferred<Result> retracted = retract();
        retracted.fail(passFailure(result));
        const Deferred<Result> ejected = retracted.thenAlias(this, [this](const Result&) { return eject(); });
        ejected.fail(passFailure(result)).done(passSuccess(result));
    } else if (mDispenser->cardInRfid()) {
        cardIssuerLog.info() << "Card in RFID. Ejecting.";
        eject().fail(passFailure(result)).done(passSuccess(result));
    } else {
        reject(result, "No card found");
    }
    return result;
}

Deferred<Result> CardIssuer::testAcceptDispose() {
    Deferred<Result> result;

    // Brings the three starting positions to one point, a card at the reader, so that the disposal
    // below is written once. A card already there is stood for by a Deferred that is resolved on
    // the spot.
    Deferred<Result> ready;
    if (mDispenser->cardInMouth()) {
        cardIssuerLog.info() << "Card in mouth. Retracting and disposing.";
        ready = retract();
    } else if (mDispenser->cardInRfid()) {
        cardIssuerLog.info() << "Card in RFID. Disposing.";
        ready.resolve(Result());
    } else {
        cardIssuerLog.info() << "No card found. Waiting insert.";
        ready = acceptCard(TestInsertTimeoutSec);
    }
    ready.fail(passFailure(result));

    // Disposes as a test, so running this sequence over and over does not raise the fail count.
    const Deferred<Result> disposed = ready.thenAlias(this, [this](const Result&) { return dispose(true); });
    disposed.fail(passFailure(result)).done(passSuccess(result));
    return result;
}

} // namespace manager
