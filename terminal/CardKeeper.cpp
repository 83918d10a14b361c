/*
 * Moves a card into the storage box and sees that the move is reported to the card backend. A
 * report is reserved with "going into the box" wording before the card moves, and sent with its
 * final wording once the card's fate is known. A card left in the path keeps its report as the
 * unfinished one, with its reason and error beside it, while the dispenser's sensors are followed.
 * That report ends when a repeated keep succeeds, when the card leaves the path, or when another
 * card takes its place.
 */
#include "terminal/CardKeeper.h"

#include "app/Utils.h"
#include "backend/CardBO.h"
#include "terminal/Engine.h"
#include "terminal/StorageBox.h"
#include "terminal/Terminal.h"

#include <utility>

using manager::CardIssuer;
using manager::Dispenser;

namespace {

// These phrases are also searched for in finished texts, to tell a move under way from an ended
// one and to turn one wording into the other. They therefore work as a format: the functions below
// rely on the same spelling in the texts they are given.
const QString KeptPhrase = QStringLiteral("kept in the box");
const QString GoingPhrase = QStringLiteral("going into the box");
const QString KeepFailedSeparator = QStringLiteral(" : Card keep failed : ");
const QString GoneSuffix = QStringLiteral(" : card no longer in the machine");

QString cardWords(const QString& uid, const QString& phrase) {
    return uid.isEmpty() ? QStringLiteral("card ") + phrase : QStringLiteral("card %1 %2").arg(uid, phrase);
}

} // namespace

CardKeeper::CardKeeper(Terminal& terminal, const char* logName, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mLog(logName) {}

// Applying it twice changes nothing. "Expired : card A1 kept in the box" becomes "Expired : card
// A1 going into the box", while a bare "Expired" gets " : card going into the box" added.
QString CardKeeper::underWay(const QString& why) {
    if (why.contains(GoingPhrase))
        return why;
    if (why.contains(KeptPhrase))
        return QString(why).replace(KeptPhrase, GoingPhrase);
    return why + QStringLiteral(" : ") + cardWords(QString(), GoingPhrase);
}

bool CardKeeper::isUnderWay(const QString& details) {
    // A text closed by goneText() still contains the going phrase, so the suffix at its end has to
    // be checked as well.
    return details.contains(GoingPhrase) && !details.endsWith(GoneSuffix);
}

QString CardKeeper::keptText(const QString& details) {
    // Takes everything before the first separator, or the whole text when no failure was added.
    // "Expired : card going into the box : Card keep failed : jam" is cut to its first two parts
    // here, and then to "Expired" below.
    QString kept = details.section(KeepFailedSeparator, 0, 0);
    // Said only while the card moved: the words it stood for say the rest.
    const QString added = QStringLiteral(" : ") + cardWords(QString(), GoingPhrase);
    // Must come before the replacement: the words underWay() added are removed, whereas a phrase
    // that was in the reason from the start is turned back into its kept form.
    if (kept.endsWith(added))
        return kept.left(kept.size() - added.size());
    return kept.replace(GoingPhrase, KeptPhrase);
}

QString CardKeeper::keepFailed(const QString& why, const QString& error) {
    return underWay(why) + KeepFailedSeparator + error;
}

QString CardKeeper::goneText(const QString& details) {
    return details + GoneSuffix;
}

QString CardKeeper::keptInBox(const QString& uid) {
    return cardWords(uid, KeptPhrase);
}

QString CardKeeper::goingIntoBox(const QString& uid) {
    return cardWords(uid, GoingPhrase);
}

bool CardKeeper::pathClear(const Dispenser& dispenser) {
    // An inactive dispenser counts as not clear, since its sensors then cannot show that the card
    // has left.
    return dispenser.active() && !dispenser.cardInMouth() && !dispenser.cardInRfid();
}

// Asks the quickest evidence first: the sensors, then the box count, then a wait for the disposal
// report. With 4 cards counted before the move, a count of 5 means in the box at once; an
// unchanged 4 starts the wait, and its time-out means gone. The result may be settled already on
// return.
Deferred<CardKeeper::Fate> CardKeeper::fateAfterFailure(Terminal& terminal, QObject* context,
                                                        int boxCountBefore) {
    Deferred<Fate> fate;
    if (!pathClear(*terminal.dispenser())) {
        fate.resolve(Fate::InPath);
        return fate;
    }
    if (terminal.storageBox()->count() > boxCountBefore) {
        fate.resolve(Fate::InBox);
        return fate;
    }
    Utils::waitSignal(terminal.cardIssuer(), &CardIssuer::cardDisposed, DisposalReportMsec)
        .done(context, [fate]() { fate.resolve(Fate::InBox); })
        .fail(context, [fate]() { fate.resolve(Fate::Gone); });
    return fate;
}

Deferred<CardKeeper::Result> CardKeeper::keep(const QString& uid, const QString& why, From from,
                                              Attempt attempt) {
    // Reserved before the motor is asked for anything, so that a record exists should the program
    // end during the move.
    const Backend::Transaction::Ptr report = reserve(uid, why, attempt);
    // This keep moves the card now: its answer says where the card is.
    unfollowPath();
    // Read before the move starts; a reading taken after the failure could already include this
    // card and would hide the increase.
    const int boxBefore = mTerminal.storageBox()->count();
    CardIssuer* issuer = mTerminal.cardIssuer();
    Deferred<Result> kept;
    const auto inBox = [this, report, why, kept](const Result& done) {
        // The move ends later, and by then another card's report may be the unfinished one; that
        // one must stay.
        if (mUnfinished == report)
            dropUnfinished();
        report->setErrorDetails(why);
        complete(report);
        kept.resolve(done);
    };
    (from == From::Mouth ? issuer->withdrawCard() : issuer->collectCard())
        .done(this, inBox)
        .fail(this, [this, report, why, kept, boxBefore, inBox](const Result& failed) {
            fateAfterFailure(mTerminal, this, boxBefore)
                .done(this, [this, report, why, kept, failed, inBox](Fate fate) {
                    switch (fate) {
                    case Fate::InBox:
                        mLog.warning() << "WARN: Card " << Engine::uidOr(report->cardUid(), "<none>")
                                       << " reported in the box after its keep failed : " << failed.error;
                        // The caller is told of success, although the command itself failed,
                        // because the card did reach the box.
                        inBox(Result());
                        return;
                    case Fate::InPath:
                        holdUnfinished(report, why, failed.error);
                        break;
                    case Fate::Gone:
                        // completeGone() builds its text from these members, so they must describe
                        // this report before it is called.
                        mUnfinishedWhy = why;
                        mUnfinishedError = failed.error;
                        mUnfinished = report;
                        completeGone(report);
                        break;
                    }
                    // Both remaining fates reject, and only after the report has been held or
                    // sent, so a failure handler finds the bookkeeping done.
                    kept.reject(failed);
                });
        });
    return kept;
}

// Reserves the report without moving the card and leaves it as the unfinished one with no error. A
// later keep() of the same uid, or one marked Again, carries on with it instead of making a second
// report.
void CardKeeper::prepare(const QString& uid, const QString& why) {
    const Backend::Transaction::Ptr report = reserve(uid, why, Attempt::First);
    unfollowPath();
    mUnfinished = report;
    mUnfinishedWhy = why;
    mUnfinishedError.clear();
}

// Reserves and sends in one go, with no command to the card issuer.
void CardKeeper::book(const QString& uid, const QString& why) {
    const Backend::Transaction::Ptr report = reserve(uid, why, Attempt::First);
    if (mUnfinished == report)
        dropUnfinished();
    report->setErrorDetails(why);
    complete(report);
}

void CardKeeper::adopt(const Backend::Transaction::Ptr& report, const QString& why, const QString& error) {
    // A different unfinished report is sent as it stands before its place is taken; adopting the
    // one already held just updates its reason and error.
    if (mUnfinished && mUnfinished != report) {
        const Backend::Transaction::Ptr unfinished = std::exchange(mUnfinished, {});
        complete(unfinished);
    }
    holdUnfinished(report, why, error);
}

// Decides whether this is still the same card. With "A1" unfinished, a first attempt for "A1"
// reuses its report, and so does any repeated attempt. A first attempt for "B2" or for an empty
// uid sends the old report and makes a new one.
Backend::Transaction::Ptr CardKeeper::reserve(const QString& uid, const QString& why, Attempt attempt) {
    Backend::Transaction::Ptr report;
    if (mUnfinished && (attempt == Attempt::Again || (!uid.isEmpty() && mUnfinished->cardUid() == uid))) {
        report = mUnfinished;
        // The reader may read now what it could not before.
        if (report->cardUid().isEmpty() && !uid.isEmpty())
            report->setCardUid(uid);
    } else {
        // Another card now (or one that no uid names): the one whose keep
        // failed is booked as it stands.
        if (mUnfinished) {
            // A copy of the pointer is needed, as dropUnfinished() resets the member before the
            // report is sent.
            const Backend::Transaction::Ptr unfinished = mUnfinished;
            dropUnfinished();
            complete(unfinished);
        }
        report = Backend::Transaction::cardReport(mTerminal.serialNum(), uid, why);
    }
    report->setErrorDetails(underWay(why));
    store(report);
    return report;
}

void CardKeeper::store(const Backend::Transaction::Ptr& report) {
    mLog.info() << "Reserving CardBO transaction : " << report->toString();
    // The backend gets a clone, because this object goes on changing the details of its own
    // report.
    mTerminal.cardBO()->reserveTransaction(report->clone());
}

void CardKeeper::complete(const Backend::Transaction::Ptr& report) {
    mLog.info() << "Sending CardBO transaction : " << report->toString();
    mTerminal.cardBO()->sendTransaction(report->clone());
}

void CardKeeper::holdUnfinished(const Backend::Transaction::Ptr& report, const QString& why,
                                const QString& error) {
    // Stored as what it is now, should the program end before the card moves again.
    report->setErrorDetails(keepFailed(why, error));
    store(report);
    mUnfinished = report;
    mUnfinishedWhy = why;
    mUnfinishedError = error;
    followPath();
}

void CardKeeper::dropUnfinished() {
    mUnfinished.reset();
    mUnfinishedWhy.clear();
    mUnfinishedError.clear();
    unfollowPath();
}

void CardKeeper::followPath() {
    // The list of connections doubles as the "following" flag. Connecting again would run
    // onPathChanged() twice for each change.
    if (!mPathFollow.isEmpty())
        return;
    const Dispenser* dispenser = mTerminal.dispenser();
    // Queued: one status message sets every sensor before the path is read.
    for (const auto changed :
         {&Dispenser::activeChanged, &Dispenser::cardInMouthChanged, &Dispenser::cardInRfidChanged})
        mPathFollow << connect(dispenser, changed, this, &CardKeeper::onPathChanged, Qt::QueuedConnection);
}

void CardKeeper::unfollowPath() {
    for (const QMetaObject::Connection& connection : std::exchange(mPathFollow, {}))
        disconnect(connection);
}

void CardKeeper::onPathChanged() {
    // A change queued before the follow ended is no news.
    if (!mUnfinished || mPathFollow.isEmpty() || !pathClear(*mTerminal.dispenser()))
        return;
    // The dispenser may yet report the card in the box, after its sensors.
    const Backend::Transaction::Ptr report = mUnfinished;
    // Ended before the wait, so that further sensor changes do not start a second one for the same
    // report.
    unfollowPath();
    // The count passed is the present one, so with a clear path it is the disposal report, or its
    // absence, that decides.
    fateAfterFailure(mTerminal, this, mTerminal.storageBox()->count()).done(this, [this, report](Fate fate) {
        // The report was dropped or replaced during the wait and has been dealt with there;
        // sending it here would report the card twice.
        if (mUnfinished != report)
            return;
        if (fate == Fate::InPath) {
            followPath();
            return;
        }
        if (fate == Fate::InBox) {
            mLog.warning() << "WARN: Card " << Engine::uidOr(report->cardUid(), "<none>")
                           << " reported in the box after its keep failed : " << mUnfinishedError;
            // The reason has to be read before dropUnfinished() clears it.
            report->setErrorDetails(mUnfinishedWhy);
            dropUnfinished();
            complete(report);
        } else {
            completeGone(report);
        }
        emit cardGone();
    });
}

void CardKeeper::completeGone() {
    if (mUnfinished)
        completeGone(mUnfinished);
}

void CardKeeper::completeGone(const Backend::Transaction::Ptr& report) {
    mLog.warning() << "WARN: Card " << Engine::uidOr(report->cardUid(), "<none>")
                   << " no longer in the machine after its keep failed : "
                   << (mUnfinishedError.isEmpty() ? QStringLiteral("<none>") : mUnfinishedError);
    // Built before the members are cleared. A report from prepare() has no error, so its text gets
    // no failure part: "Expired" becomes "Expired : card going into the box", and the gone suffix
    // follows.
    const QString details =
        mUnfinishedError.isEmpty() ? underWay(mUnfinishedWhy) : keepFailed(mUnfinishedWhy, mUnfinishedError);
    // The parameter may be a reference to mUnfinished itself, which dropUnfinished() empties; this
    // copy keeps the report alive until it is sent.
    const Backend::Transaction::Ptr gone = report;
    dropUnfinished();
    gone->setErrorDetails(goneText(details));
    complete(gone);
}
