#pragma once

#include "cards/CardIssuer.h"
#include "deferred/deferreddata.h"
#include "terminal/CardKeeper.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

class Terminal;

// Clears the card path of a card that a crash left in the machine, once, when
// the terminal starts: the card dispenser's first status after start tells
// where cards are. An exit terminal keeps a card found at the reader or in the
// mouth; an entry terminal keeps a card left in the mouth, a presented card
// whose driver is gone (a card at its reader is the prepared one). A card in
// the mouth is drawn in first; a kept card goes into the storage box, its
// report to the card back office stored before it moves. Until the path is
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
    static constexpr int DisposalReportMsec = 2000;

    explicit LeftCardClearer(Terminal& terminal);

    // Looks at the path once the dispenser is active and the terminal knows its
    // type; nothing more once the path has been found clear.
    void start();
    // Ends the current attempt; a later start looks again.
    void stop();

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
    // The card at the reader is one drawn in from the mouth here, not yet kept.
    bool mDrawnIn = false;
    QTimer mRetry;
    QList<QMetaObject::Connection> mConnections;
};
