#include "cards/CardIssuer.h"

#include "app/Utils.h"

#include <QHash>
#include <QtDebug>

namespace manager {

namespace {

QDebug logDebug() {
    return qDebug().noquote().nospace() << "[CardIssuer] ";
}

QDebug logInfo() {
    return qInfo().noquote().nospace() << "[CardIssuer] ";
}

QDebug logWarning() {
    return qWarning().noquote().nospace() << "[CardIssuer] ";
}

QDebug logCritical() {
    return qCritical().noquote().nospace() << "[CardIssuer] ";
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Answers may carry no card; a missing one is named, never dereferenced.
QString uidOf(const Tag::Ptr& card) {
    return card ? card->uid() : QStringLiteral("<none>");
}

QString nameOf(const Card::Ptr& card) {
    return card ? card->name() : QStringLiteral("<none>");
}

using Result = CardIssuer::Result;

// Settles the operation's result with a step's result, unchanged.
std::function<void(Result)> passFailure(const Deferred<Result>& result) {
    return [result](const Result& step) {
        result.reject(step);
    };
}

std::function<void(Result)> passSuccess(const Deferred<Result>& result) {
    return [result](const Result& step) {
        result.resolve(step);
    };
}

} // namespace

CardIssuer::CardIssuer(RFID* rfid, Dispenser* dispenser, QObject* parent)
    : QObject(parent)
    , mRfid(rfid)
    , mDispenser(dispenser) {
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

QString CardIssuer::stateToStr(State state) {
    static const QHash<int, QString> table{
        {Init, "Init"}, {Busy, "Busy"}, {Ready, "Ready"}, {Error, "Error"}};
    return table.value(state, "Unknown");
}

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
    if (mCurrCard == card)
        return;
    mCurrCard = card;
}

void CardIssuer::setState(State state, const QString& reason) {
    if (state == mState && reason == mReason)
        return;
    logInfo() << "State changed : (" << static_cast<int>(state) << ") " << stateToStr(state) << " "
              << (reason.isEmpty() ? QString() : "(reason=" + reason + ")");
    mState = state;
    mReason = reason;
    emit stateChanged();
}

void CardIssuer::checkState() {
    const RFID::State reader = mRfid->state();
    logDebug() << "checkState() :"
               << " Dispenser(" << boolText(mDispenser->active()) << ")"
               << " RFID(" << RFID::stateToStr(reader) << ")"
               << " cardInRfid(" << boolText(mDispenser->cardInRfid()) << ")"
               << " cardInMouth(" << boolText(mDispenser->cardInMouth()) << ")"
               << " cartridge(" << mDispenser->cartridge() << ")";

    if (reader == RFID::Error) {
        setState(Error, "RFID error");
    } else if (reader == RFID::Updating) {
        setState(Init, "RFID updating");
    } else if (mDispenser->isDoorOpen()) {
        // An operator at the cartridge has had a look: start counting anew.
        setState(Error, "Cartridge door open");
        resetFailCount();
    } else if (!mDispenser->active()) {
        setState(Error, "Dispenser error");
        resetFailCount();
    } else if (mDispenser->isJammed()) {
        setState(Error, "Dispenser jammed");
    } else if (mDispenser->cartridge() == "empty" && !mDispenser->cardInRfid()) {
        setState(Error, "No more cards");
    } else if (mFailCount >= MaxFailures) {
        setState(Error, "Too many failures");
    } else if (reader == RFID::CardFound || mDispenser->cardInRfid()) {
        setState(Busy, "Card on RFID");
    } else if (mDispenser->cardInMouth()) {
        setState(Busy, "Card in Mouth");
    } else {
        setState(Ready, QString());
    }

    if (mRfid->state() == RFID::CardFound && !mCurrCard)
        setCurrCard(mRfid->activeCard());
}

void CardIssuer::incrFailCount() {
    if (mFailCount >= MaxFailures)
        return;
    ++mFailCount;
    logInfo() << "Incremented fail counter : " << mFailCount;
    checkState();
}

void CardIssuer::resetFailCount() {
    if (mFailCount == 0)
        return;
    mFailCount = 0;
    logInfo() << "Reset fail counter : " << mFailCount;
    checkState();
}

// --- Card events -----------------------------------------------------------

void CardIssuer::onCardFound(Tag::Ptr card) {
    setCurrCard(card);
}

void CardIssuer::onCardRemoved() {
    emit cardRemoved(mCurrCard);
    setCurrCard(Tag::Ptr());
}

void CardIssuer::onCardDisposed() {
    emit cardDisposed(mCurrCard);
    setCurrCard(Tag::Ptr());
}

void CardIssuer::onCardInserted() {
    logInfo() << "Card inserted";
    readCard()
        .fail([this](const Result& step) {
            logCritical() << "ERROR: Read card failed : " << step.error;
            emit cardInserted(Card::Ptr());
        })
        .done([this](const Result& step) {
            const Card::Ptr card = step.card.dynamicCast<Card>();
            if (!card) {
                logCritical() << "ERROR: Invalid card : uid=" << uidOf(step.card);
                emit cardInserted(Card::Ptr());
                return;
            }
            logInfo() << "Card read successfully : uid=" << card->uid() << " name=" << card->name();
            setCurrCard(card);
            emit cardInserted(card);
        });
}

// --- Settling --------------------------------------------------------------

void CardIssuer::resolve(const Deferred<Result>& result, Tag::Ptr card) {
    result.resolve(Result{card, QString()});
}

void CardIssuer::reject(const Deferred<Result>& result, const QString& error) {
    logCritical() << "ERROR: " << error;
    result.reject(Result{Tag::Ptr(), error});
}

void CardIssuer::warnReaderNotDisabled(const RFID::Result& result) {
    logWarning() << "WARN: RFID disable failed : " << result.error;
}

// The closing "/disable" of a reader step settles the step with the current card.
// The card work is done by then, so a reader that fails to switch off is only
// warned about rather than failing the passage.
void CardIssuer::settleWhenDisabled(const Deferred<RFID::Result>& disabled, const Deferred<Result>& result,
                                    DisabledLog order) {
    disabled
        .fail([this, result](const RFID::Result& step) {
            warnReaderNotDisabled(step);
            resolve(result, mCurrCard);
        })
        .done([this, result, order](const RFID::Result&) {
            if (order == LogThenResolve)
                logInfo() << "RFID disabled";
            resolve(result, mCurrCard);
            if (order == ResolveThenLog)
                logInfo() << "RFID disabled";
        });
}

// --- Steps -----------------------------------------------------------------

Deferred<Result> CardIssuer::moveCardOnRfid() {
    Deferred<Result> result;
    logInfo() << "Moving card on RFID";

    if (mDispenser->cardInRfid()) {
        logWarning() << "WARN: Card already present. Skipping.";
        resolve(result, Tag::Ptr());
        return result;
    }

    if (mDispenser->cardInMouth()) {
        logWarning() << "WARN: Card in mouth. Retracting.";
        mDispenser->accept()
            .fail([this, result](const Dispenser::Result& step) {
                reject(result, "Accept failed : " + step.error);
            })
            .done([this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
        return result;
    }

    mDispenser->issue()
        .fail([this, result](const Dispenser::Result& step) {
            if (step.code == IssueCardPresentCode)
                resolve(result, Tag::Ptr());
            else
                reject(result, "Issue failed : " + step.error);
        })
        .done([this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
    return result;
}

Deferred<Result> CardIssuer::readCardUid() {
    Deferred<Result> result;
    logInfo() << "Reading card UID";

    // A reader that holds a card whose object was dropped by an answer without
    // one goes the long way: it announces the card again once enabled.
    if (mRfid->state() == RFID::CardFound && mRfid->activeCard()) {
        const Tag::Ptr card = mRfid->activeCard();
        logInfo() << "Card already present : " << uidOf(card);
        mRfid->disable()
            .fail([this, result, card](const RFID::Result& step) {
                warnReaderNotDisabled(step);
                resolve(result, card);
            })
            .done([this, result, card](const RFID::Result&) {
                logInfo() << "RFID disabled";
                resolve(result, card);
            });
        return result;
    }

    const Deferred<RFID::Result> enabled = mRfid->enable(false);
    enabled.fail(
        [this, result](const RFID::Result& step) { reject(result, "RFID enable failed : " + step.error); });

    const Deferred<RFID::Result> found = enabled.thenAlias([this](const RFID::Result&) {
        logInfo() << "RFID enabled.";
        return mRfid->waitCardFound(CardSearchTimeout);
    });
    found.fail(
        [this, result](const RFID::Result& step) { reject(result, "Failed to find card : " + step.error); });

    const Deferred<RFID::Result> disabled = found.thenAlias([this](const RFID::Result& step) {
        logInfo() << "Card found : " << uidOf(step.card);
        setCurrCard(step.card);
        return mRfid->disable();
    });
    settleWhenDisabled(disabled, result, LogThenResolve);
    return result;
}

Deferred<Result> CardIssuer::readCard() {
    Deferred<Result> result;
    logInfo() << "Reading card";

    const Deferred<RFID::Result> enabled = mRfid->enable(false);
    enabled.fail(
        [this, result](const RFID::Result& step) { reject(result, "RFID enable failed : " + step.error); });

    const Deferred<RFID::Result> found = enabled.thenAlias([this](const RFID::Result&) {
        logInfo() << "RFID enabled.";
        return mRfid->waitCardFound(CardSearchTimeout);
    });
    found.fail(
        [this, result](const RFID::Result& step) { reject(result, "Failed to find card : " + step.error); });

    const Deferred<RFID::Result> read = found.thenAlias([this](const RFID::Result& step) {
        logInfo() << "Card found : " << uidOf(step.card);
        return mRfid->readCard("auto", 1);
    });
    read.fail([this, result](const RFID::Result& step) {
            reject(result, "Failed to read card : " + step.error);
        })
        .done([this, result](const RFID::Result& step) {
            logInfo() << "Card read successfully";
            setCurrCard(step.card);
            resolve(result, mCurrCard);
        });
    return result;
}

Deferred<Result> CardIssuer::createCard(Card::Ptr card) {
    Deferred<Result> result;
    logInfo() << "Creating card : " << nameOf(card);

    const Deferred<RFID::Result> enabled = mRfid->enable(false);
    enabled.fail(
        [this, result](const RFID::Result& step) { reject(result, "RFID enable failed : " + step.error); });

    const Deferred<RFID::Result> found = enabled.thenAlias([this](const RFID::Result&) {
        logInfo() << "RFID enabled.";
        return mRfid->waitCardFound(CardSearchTimeout);
    });
    found.fail(
        [this, result](const RFID::Result& step) { reject(result, "Card search failed : " + step.error); });

    const Deferred<RFID::Result> created = found.thenAlias([this, card](const RFID::Result& step) {
        logInfo() << "Card found : " << uidOf(step.card);
        return mRfid->createCard(card ? card->name() : QString());
    });
    created.fail(
        [this, result](const RFID::Result& step) { reject(result, "Create card failed : " + step.error); });

    const Deferred<RFID::Result> written = created.thenAlias([this, card](const RFID::Result& step) {
        logInfo() << "Writing card : " << uidOf(step.card);
        return mRfid->writeCard(card);
    });
    written.fail(
        [this, result](const RFID::Result& step) { reject(result, "Write card failed : " + step.error); });

    const Deferred<RFID::Result> disabled = written.thenAlias([this](const RFID::Result& step) {
        logInfo() << "Card written successfully : " << uidOf(step.card);
        setCurrCard(step.card);
        resetFailCount();
        return mRfid->disable();
    });
    settleWhenDisabled(disabled, result, ResolveThenLog);
    return result;
}

Deferred<Result> CardIssuer::writeCard(Card::Ptr card) {
    Deferred<Result> result;
    logInfo() << "Writing card : uid=" << uidOf(card) << " name=" << nameOf(card);

    const Deferred<RFID::Result> written = mRfid->writeCard(card);
    written.fail(
        [this, result](const RFID::Result& step) { reject(result, "Write card failed : " + step.error); });

    const Deferred<RFID::Result> disabled = written.thenAlias([this](const RFID::Result& step) {
        logInfo() << "Card written successfully : " << uidOf(step.card);
        setCurrCard(step.card);
        return mRfid->disable();
    });
    settleWhenDisabled(disabled, result, ResolveThenLog);
    return result;
}

Deferred<Result> CardIssuer::eject() {
    Deferred<Result> result;
    logInfo() << "Ejecting card";

    const Deferred<Dispenser::Result> ejected = mDispenser->eject();
    ejected.fail([this, result](const Dispenser::Result& step) {
        reject(result, "Failed to eject card : " + step.error);
    });

    // The sensor reports the move only after the answer: arm the wait then.
    ejected
        .thenAlias([this, result](const Dispenser::Result&) {
            const Deferred<> moved =
                Utils::waitSignal(mDispenser, &Dispenser::cardInMouthChanged, SensorTimeout);
            moved.data()->failZero([this, result]() { reject(result, "Timeout waiting for mouth sensor"); },
                                   Qt::AutoConnection);
            return moved;
        })
        .done([this, result]() {
            logInfo() << "Card ejected successfully";
            const Tag::Ptr card = mCurrCard;
            resolve(result, card);
            emit cardEjected(card);
        });
    return result;
}

Deferred<Result> CardIssuer::retract() {
    Deferred<Result> result;
    logInfo() << "Retracting card : " << uidOf(mCurrCard);

    const Deferred<Dispenser::Result> accepted = mDispenser->accept();
    accepted.fail(
        [this, result](const Dispenser::Result& step) { reject(result, "Accept failed : " + step.error); });

    accepted
        .thenAlias([this, result](const Dispenser::Result&) {
            const Deferred<> moved =
                Utils::waitSignal(mDispenser, &Dispenser::cardInRfidChanged, SensorTimeout);
            moved.data()->failZero([this, result]() { reject(result, "Retract timeout"); },
                                   Qt::AutoConnection);
            return moved;
        })
        .done([this, result]() {
            logInfo() << "Retracted card : " << uidOf(mCurrCard);
            resolve(result, Tag::Ptr());
        });
    return result;
}

Deferred<Result> CardIssuer::dispose(bool test) {
    Deferred<Result> result;
    logInfo() << "Disposing card : " << uidOf(mCurrCard);
    if (!test)
        incrFailCount();

    mDispenser->dispose()
        .fail([this, result](const Dispenser::Result& step) {
            reject(result, "Dispose failed : " + step.error);
        })
        .done([this, result](const Dispenser::Result&) {
            logInfo() << "Card disposed : " << uidOf(mCurrCard);
            resolve(result, mCurrCard);
        });
    return result;
}

Deferred<Result> CardIssuer::enableAccept() {
    Deferred<Result> result;
    logInfo() << "Enabling automatic card acceptance";
    mDispenser->enableAccept()
        .fail([this, result](const Dispenser::Result& step) { reject(result, step.error); })
        .done([this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
    return result;
}

Deferred<Result> CardIssuer::disableAccept() {
    Deferred<Result> result;
    logInfo() << "Disabling automatic card acceptance";
    mDispenser->disableAccept()
        .fail([this, result](const Dispenser::Result& step) { reject(result, step.error); })
        .done([this, result](const Dispenser::Result&) { resolve(result, Tag::Ptr()); });
    return result;
}

Deferred<Result> CardIssuer::waitInserted(int sec) {
    Deferred<Result> result;
    logInfo() << "Waiting for card to be inserted : timeout=" << sec << " sec";
    const Deferred<> inserted = Utils::waitSignal(this, &CardIssuer::cardInserted, sec * 1000);
    inserted.data()->failZero([this, result]() { reject(result, "Timeout"); }, Qt::AutoConnection);
    inserted.data()->doneZero([this, result]() { resolve(result, mCurrCard); }, Qt::AutoConnection);
    return result;
}

Deferred<Result> CardIssuer::waitCardInRfid(int sec) {
    Deferred<Result> result;
    logInfo() << "Waiting for card to be placed on Rfid : timeout=" << sec << " sec";
    if (mDispenser->cardInRfid()) {
        resolve(result, mCurrCard);
        return result;
    }
    const Deferred<> placed = Utils::waitSignal(mDispenser, &Dispenser::cardInRfidChanged, sec * 1000);
    placed.data()->failZero([this, result]() { reject(result, "Timeout"); }, Qt::AutoConnection);
    placed.data()->doneZero([this, result]() { resolve(result, mCurrCard); }, Qt::AutoConnection);
    return result;
}

Deferred<Result> CardIssuer::waitRemoved(int sec) {
    Deferred<Result> result;
    logInfo() << "Waiting for card to be collected (timeout=" << sec << " sec)";

    mDispenser->waitCollect(sec)
        .fail([this, result](const Dispenser::Result&) {
            // Not taken: draw the card back and drop it into the bin, uncounted.
            const Deferred<Result> retracted = retract();
            retracted.fail([this, result](const Result&) {
                reject(result, "Card not collected and card retract failed");
            });

            const Deferred<Dispenser::Result> disposed =
                retracted.thenAlias([this](const Result&) { return mDispenser->dispose(); });
            disposed.fail([this, result](const Dispenser::Result& step) { reject(result, step.error); })
                .done([this, result](const Dispenser::Result&) { reject(result, "Card not collected"); });
        })
        .done([this, result](const Dispenser::Result&) {
            logInfo() << "Card collected successfully";
            resolve(result, Tag::Ptr());
        });
    return result;
}

// --- Operations ------------------------------------------------------------

Deferred<Result> CardIssuer::prepareCard() {
    Deferred<Result> result;
    logInfo() << "Preparing card";

    if (mState == Error) {
        result.reject(Result{Tag::Ptr(), mReason});
        return result;
    }

    const Deferred<Result> moved = moveCardOnRfid();
    moved.fail(passFailure(result));

    const Deferred<Result> read = moved.thenAlias([this](const Result&) { return readCardUid(); });
    read.fail([this, result](const Result& step) {
            // A card whose uid cannot be read is of no use: into the bin, counted.
            const Deferred<Result> disposed = dispose(false);
            disposed.fail([result, step](const Result&) { result.reject(step); })
                .done([result, step](const Result&) { result.reject(step); });
        })
        .done([this, result](const Result& step) {
            result.resolve(step);
            emit cardPrepared(step.card);
        });
    return result;
}

Deferred<Result> CardIssuer::issueCard(QSharedPointer<Card> card) {
    Deferred<Result> result;
    Deferred<Result> created;

    if (mCurrCard) {
        logInfo() << "Card present. Creating.";
        created = createCard(card);
    } else {
        logWarning() << "WARN: Card not present. Preparing.";
        const Deferred<Result> prepared = prepareCard();
        prepared.fail(passFailure(result));
        created = prepared.thenAlias([this, card](const Result&) { return createCard(card); });
    }

    created
        .fail([this, result](const Result& step) {
            const Deferred<Result> disposed = dispose(false);
            disposed.fail([result, step](const Result&) { result.reject(step); })
                .done([result, step](const Result&) { result.reject(step); });
        })
        .done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::presentCard(int sec) {
    Deferred<Result> result;
    logInfo() << "Waiting for card to be collected (timeout=" << sec << " sec)";

    const Deferred<Result> ejected = eject();
    ejected.fail([this, result](const Result& step) {
        // A mouth sensor that stays silent must not keep the driver from passing.
        if (step.error.contains("Timeout waiting for mouth sensor")) {
            logWarning() << "WARN: Eject failed : " << step.error;
            logWarning() << "WARN: Considering eject successful.";
            result.resolve(Result());
            return;
        }
        reject(result, "Eject failed: " + step.error);
    });

    const Deferred<Result> removed =
        ejected.thenAlias([this, sec](const Result&) { return waitRemoved(sec); });
    removed.fail([this, result](const Result&) { reject(result, "Card not collected"); })
        .done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::acceptCard(int sec) {
    Deferred<Result> result;
    const Deferred<Result> enabled = enableAccept();
    enabled.fail(passFailure(result));

    const Deferred<Result> placed =
        enabled.thenAlias([this, sec](const Result&) { return waitCardInRfid(sec); });
    placed.fail(passFailure(result)).done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::collectCard() {
    Deferred<Result> result;
    logInfo() << "Collecting card : uid=" << uidOf(mCurrCard);

    const Deferred<Dispenser::Result> disposed = mDispenser->dispose();
    disposed.fail([this, result](const Dispenser::Result& step) { reject(result, step.error); });

    // The card is in the bin once "/dispose" is answered; a reader that stays on
    // must not hold up the passage.
    disposed.thenAlias([this](const Dispenser::Result&) { return mRfid->disable(); })
        .fail([this, result](const RFID::Result& step) {
            warnReaderNotDisabled(step);
            result.resolve(Result());
        })
        .done([result](const RFID::Result&) { result.resolve(Result()); });
    return result;
}

Deferred<Result> CardIssuer::returnCard(QSharedPointer<Card> card) {
    Deferred<Result> result;
    writeCard(card).fail(passFailure(result)).done(passSuccess(result));
    return result;
}

// --- Diagnostics sequences -------------------------------------------------

Deferred<Result> CardIssuer::testDispense() {
    Deferred<Result> result;

    const Deferred<Result> moved = moveCardOnRfid();
    moved.fail(passFailure(result));

    const Deferred<Result> read = moved.thenAlias([this](const Result&) { return readCardUid(); });
    read.fail([this, result](const Result& step) {
        const Deferred<Result> disposed = dispose(true);
        disposed.fail([result, step](const Result&) { result.reject(step); })
            .done([result, step](const Result&) { result.reject(step); });
    });

    const Deferred<Result> ejected = read.thenAlias([this](const Result&) { return eject(); });
    ejected.fail(passFailure(result));

    const Deferred<Result> retracted = ejected.thenAlias([this](const Result&) { return retract(); });
    retracted.fail(passFailure(result));

    const Deferred<Result> disposed = retracted.thenAlias([this](const Result&) { return dispose(true); });
    disposed.fail(passFailure(result)).done(passSuccess(result));
    return result;
}

Deferred<Result> CardIssuer::testAcceptEject() {
    Deferred<Result> result;

    if (mDispenser->cardInMouth()) {
        logInfo() << "Card in mouth. Retracting.";
        const Deferred<Result> retracted = retract();
        retracted.fail(passFailure(result));
        const Deferred<Result> ejected = retracted.thenAlias([this](const Result&) { return eject(); });
        ejected.fail(passFailure(result)).done(passSuccess(result));
    } else if (mDispenser->cardInRfid()) {
        logInfo() << "Card in RFID. Ejecting.";
        eject().fail(passFailure(result)).done(passSuccess(result));
    } else {
        reject(result, "No card found");
    }
    return result;
}

Deferred<Result> CardIssuer::testAcceptDispose() {
    Deferred<Result> result;

    Deferred<Result> ready;
    if (mDispenser->cardInMouth()) {
        logInfo() << "Card in mouth. Retracting and disposing.";
        ready = retract();
    } else if (mDispenser->cardInRfid()) {
        logInfo() << "Card in RFID. Disposing.";
        ready.resolve(Result());
    } else {
        logInfo() << "No card found. Waiting insert.";
        ready = acceptCard(TestInsertTimeoutSec);
    }
    ready.fail(passFailure(result));

    const Deferred<Result> disposed = ready.thenAlias([this](const Result&) { return dispose(true); });
    disposed.fail(passFailure(result)).done(passSuccess(result));
    return result;
}

} // namespace manager
