#include "terminal/CardKeeper.h"

#include "app/Utils.h"
#include "backend/CardBO.h"
#include "terminal/Terminal.h"

#include <utility>

using manager::CardIssuer;

CardKeeper::CardKeeper(Terminal& terminal, const char* logName, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mLog(logName) {}

Deferred<CardKeeper::Result> CardKeeper::keep(const QString& uid, const QString& why, From from) {
    const Backend::Transaction::Ptr report = reserve(uid, why);
    CardIssuer* issuer = mTerminal.cardIssuer();
    Deferred<Result> kept;
    (from == From::Mouth ? issuer->withdrawCard() : issuer->collectCard())
        .done(this,
              [this, report, kept](const Result& done) {
                  if (mUnfinished == report)
                      mUnfinished.reset();
                  complete(report);
                  kept.resolve(done);
              })
        .fail(this, [this, report, why, kept](const Result& failed) {
            // Where the card went is not known: its report stays stored as it
            // is, for the next keep of that card to complete.
            report->setErrorDetails(why + QStringLiteral(" : not taken back : ") + failed.error);
            mUnfinished = report;
            kept.reject(failed);
        });
    return kept;
}

void CardKeeper::book(const QString& uid, const QString& why) {
    const Backend::Transaction::Ptr report = reserve(uid, why);
    if (mUnfinished == report)
        mUnfinished.reset();
    complete(report);
}

Backend::Transaction::Ptr CardKeeper::reserve(const QString& uid, const QString& why) {
    Backend::Transaction::Ptr report;
    if (mUnfinished && mUnfinished->cardUid() == uid) {
        report = mUnfinished;
        report->setErrorDetails(why);
    } else {
        // Another card now: the one whose keep failed is booked as it stands.
        if (mUnfinished)
            complete(std::exchange(mUnfinished, {}));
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
