#include "terminal/CardKeeper.h"

#include "app/Utils.h"
#include "backend/CardBO.h"
#include "terminal/Engine.h"
#include "terminal/Terminal.h"

#include <utility>

using manager::CardIssuer;
using manager::Dispenser;

CardKeeper::CardKeeper(Terminal& terminal, const char* logName, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mLog(logName) {}

QString CardKeeper::keepFailed(const QString& error) {
    return QStringLiteral("Card keep failed : ") + error;
}

QString CardKeeper::keepFailedCardGone(const QString& error) {
    return keepFailed(error) + QStringLiteral(" : card no longer in the machine");
}

Deferred<CardKeeper::Result> CardKeeper::keep(const QString& uid, const QString& why, From from) {
    const Backend::Transaction::Ptr report = reserve(uid, why);
    CardIssuer* issuer = mTerminal.cardIssuer();
    Deferred<Result> kept;
    (from == From::Mouth ? issuer->withdrawCard() : issuer->collectCard())
        .done(this,
              [this, report, kept](const Result& done) {
                  if (mUnfinished == report)
                      dropUnfinished();
                  complete(report);
                  kept.resolve(done);
              })
        .fail(this, [this, report, kept](const Result& failed) {
            if (!pathClear())
                holdUnfinished(report, failed.error);
            else
                completeGone(report, failed.error);
            kept.reject(failed);
        });
    return kept;
}

void CardKeeper::book(const QString& uid, const QString& why) {
    const Backend::Transaction::Ptr report = reserve(uid, why);
    if (mUnfinished == report)
        dropUnfinished();
    complete(report);
}

Backend::Transaction::Ptr CardKeeper::reserve(const QString& uid, const QString& why) {
    Backend::Transaction::Ptr report;
    if (mUnfinished && !uid.isEmpty() && mUnfinished->cardUid() == uid) {
        report = mUnfinished;
        report->setErrorDetails(why);
        // This keep moves the card now: its answer says where the card is.
        for (const QMetaObject::Connection& connection : std::exchange(mPathFollow, {}))
            disconnect(connection);
    } else {
        // Another card now (or one that no uid names): the one whose keep
        // failed is booked as it stands.
        if (mUnfinished) {
            const Backend::Transaction::Ptr unfinished = mUnfinished;
            dropUnfinished();
            complete(unfinished);
        }
        report = Backend::Transaction::cardReport(mTerminal.serialNum(), uid, why);
    }
    mLog.info() << "Reserving CardBO transaction : " << report->toString();
    mTerminal.cardBO()->reserveTransaction(report->clone());
    return report;
}

void CardKeeper::complete(const Backend::Transaction::Ptr& report) {
    mLog.info() << "Sending CardBO transaction : " << report->toString();
    mTerminal.cardBO()->sendTransaction(report->clone());
}

bool CardKeeper::pathClear() const {
    const Dispenser* dispenser = mTerminal.dispenser();
    return dispenser->active() && !dispenser->cardInMouth() && !dispenser->cardInRfid();
}

void CardKeeper::holdUnfinished(const Backend::Transaction::Ptr& report, const QString& error) {
    // Stored as what it is now, should the program end before the card moves again.
    report->setErrorDetails(keepFailed(error));
    mLog.info() << "Reserving CardBO transaction : " << report->toString();
    mTerminal.cardBO()->reserveTransaction(report->clone());
    mUnfinished = report;
    mUnfinishedError = error;
    if (!mPathFollow.isEmpty())
        return;
    const Dispenser* dispenser = mTerminal.dispenser();
    // Queued: one status message sets every sensor before the path is read.
    for (const auto changed :
         {&Dispenser::activeChanged, &Dispenser::cardInMouthChanged, &Dispenser::cardInRfidChanged})
        mPathFollow << connect(dispenser, changed, this, &CardKeeper::onPathChanged, Qt::QueuedConnection);
}

void CardKeeper::dropUnfinished() {
    mUnfinished.reset();
    mUnfinishedError.clear();
    for (const QMetaObject::Connection& connection : std::exchange(mPathFollow, {}))
        disconnect(connection);
}

void CardKeeper::onPathChanged() {
    // A change queued before the follow ended is no news.
    if (!mUnfinished || mPathFollow.isEmpty() || !pathClear())
        return;
    completeGone(mUnfinished, mUnfinishedError);
    emit cardGone();
}

void CardKeeper::completeGone(Backend::Transaction::Ptr report, QString error) {
    mLog.warning() << "WARN: Card " << Engine::uidOr(report->cardUid(), "<none>")
                   << " no longer in the machine after its keep failed : " << error;
    if (mUnfinished == report)
        dropUnfinished();
    report->setErrorDetails(keepFailedCardGone(error));
    complete(report);
}
