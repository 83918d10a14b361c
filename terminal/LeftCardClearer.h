#pragma once

#include "backend/Transaction.h"
#include "cards/CardIssuer.h"
#include "deferred/deferreddata.h"
#include "terminal/CardKeeper.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

class Terminal;

// Clears the card path of a card that belongs to no passage: one that a crash
// left in the machine, looked for once when the terminal starts (the card
// dispenser's first status after start tells where cards are), and a
// passage's card that could not be drawn back, handed over with the passage's
// report. An exit terminal keeps a card found at the reader or in the mouth;
// an entry terminal keeps a card left in the mouth, a presented card whose
// driver is gone (a card at its reader is the prepared one, unless it is one
// drawn in here or handed over). A card in the mouth is drawn in first; a kept
// card goes into the storage box, its report to the card back office stored
// before it moves; a card that leaves the path by another hand has its report
// completed so. A report an earlier run left while its card was moving is
// completed by what the start finds: the card in the path is kept under it,
// a clear path says the card is no longer in the machine. Until the path is
// clear the terminal is not Ready; a failed attempt is tried again every
// RetryMsec.
class LeftCardClearer : public QObject {
    Q_OBJECT

public:
    enum State { Pending, Clearing, Failed, Clear };

    static const QString Checking;
    static const QString ClearingReason;
    static const QString ErrorDetails;
    static constexpr int RetryMsec = 5000;
    // How long the dispenser's report of a kept card is awaited before the path is looked at again.
    static constexpr int DisposalReportMsec = CardKeeper::DisposalReportMsec;

    explicit LeftCardClearer(Terminal& terminal);

    // Looks at the path once the dispenser is active and the terminal knows its
    // type; nothing more once the path has been found clear.
    void start();
    // Ends the current attempt; a later start looks again.
    void stop();
    // A passage's card left in the path by a draw-back or drop that failed
    // with `error`: kept under the passage's report, which says `why` once
    // the card is in the box. The terminal is out of order meanwhile.
    void adopt(const Backend::Transaction::Ptr& report, const QString& why, const QString& error);
    // The report an earlier run stored before a card's move that it never saw end.
    void adoptEarlier(const Backend::Transaction::Ptr& report);

    State state() const { return mState; }
    // Why the terminal may not be Ready yet; empty once the path is clear.
    QString reason() const;
    bool failed() const { return mState == Failed; }

signals:
    void changed();

private:
    using Result = manager::CardIssuer::Result;

    void look();
    void attempt();
    // A card is handed over while the path was clear or being looked at.
    void takeOver(const QString& error);
    Deferred<Result> keep();
    void afterKept();
    void fail(const QString& error);
    void setState(State state, const QString& error = QString());
    bool isCurrent(quint64 run) const { return run == mRun; }

    Terminal& mTerminal;
    CardKeeper mKeeper;
    State mState = Pending;
    QString mError;
    // Bumped by stop(): the answers of an attempt under way are dropped.
    quint64 mRun = 0;
    // The dispenser's reports of disposed cards, counted to tell whether a kept card's has come.
    int mDisposals = 0;
    int mDisposalsAtKeep = 0;
    // The card at the reader is one drawn in from the mouth here, or handed
    // over, not yet kept: never the card prepared for the next truck.
    bool mDrawnIn = false;
    // What the report of the card being cleared says once it is in the box.
    QString mWhy;
    QTimer mRetry;
    QList<QMetaObject::Connection> mConnections;
};
