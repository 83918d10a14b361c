#pragma once

#include "app/Log.h"
#include "backend/Transaction.h"
#include "cards/CardIssuer.h"
#include "deferred/deferreddata.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

class Terminal;

// Keeps in the storage box a card that no passage can see out of the machine
// (one a crash left in the machine, a driver's card with no vehicle of its own,
// one not collected in time, one still out as the terminal stops, a passage's
// card that could not be drawn back), and is the one place that books such a
// card. Its ErrorReport, naming the card and saying why, is stored before the
// dispenser is told to move it, saying the card is going into the box, and
// completed once the dispenser has answered, as a passage reserves its own. A
// card whose keep failed and that is still in the machine's path keeps its
// report stored, saying the keep failed: asked to keep the same card again, the
// same report stands for it, whatever uid the reader reads, so that a keep
// tried again and again books the card once. Once the dispenser reads the path
// clear (the driver pulled the card, a technician cleared it), that report is
// completed at once; it never says the card is in the box.
class CardKeeper : public QObject {
    Q_OBJECT

public:
    using Result = manager::CardIssuer::Result;
    // Where the card is: at the reader, or offered in the mouth (drawn back first).
    enum class From { Reader, Mouth };
    // A first keep of a card, or one more try of the card whose keep failed:
    // that one's report stands for it.
    enum class Attempt { First, Again };
    // Where a card is after a move of it failed.
    enum class Fate { InPath, InBox, Gone };

    // How long the dispenser's report of a card in the box is awaited once a
    // failed move has left the path clear: the report follows the answer.
    static constexpr int DisposalReportMsec = 2000;

    // logName tags the lines of the keeper's user ("[CollectEngine] ").
    CardKeeper(Terminal& terminal, const char* logName, QObject* parent = nullptr);

    // The card of that uid, as the reader read it (empty when it read none), into
    // the box; `why` is what its report says once the card is there. An empty
    // uid names no card: it never stands for another card, only a keep Again
    // stands for the same one.
    Deferred<Result> keep(const QString& uid, const QString& why, From from,
                          Attempt attempt = Attempt::First);
    // The report of a card about to be moved towards the keep (drawn in from
    // the mouth first), stored now, so that a crash meanwhile leaves it saying
    // where the card was going. The keep that follows is a keep Again.
    void prepare(const QString& uid, const QString& why);
    // A card the dispenser put into the box by itself (an offer it ended on its
    // own): booked at once, as nothing is left to move.
    void book(const QString& uid, const QString& why);
    // A card whose move failed elsewhere (a passage's own, or one an earlier
    // run left moving): its report, stored already, stands for the card from
    // now on, as that of a keep that failed with `error`; `why` is what it
    // says once the card is in the box.
    void adopt(const Backend::Transaction::Ptr& report, const QString& why, const QString& error);
    // The card of the report adopted or failed is out of the path by another
    // hand (found clear): its report says so and is sent.
    void completeGone();
    // A report is held for a card still in the path.
    bool holdsCard() const { return !mUnfinished.isNull(); }
    QString heldUid() const { return mUnfinished ? mUnfinished->cardUid() : QString(); }

    // What a report says before the card moves: the words of `why` with the
    // card going into the box, not in it.
    static QString underWay(const QString& why);
    // Whether a stored report was written before a card's move that it never saw end.
    static bool isUnderWay(const QString& details);
    // What such a report says once its card is in the box.
    static QString keptText(const QString& details);
    // What the report of a card whose keep failed with `error` says ...
    static QString keepFailed(const QString& why, const QString& error);
    // ... and once the card is no longer in the machine's path.
    static QString goneText(const QString& details);
    // The words of a card in the box, for a passage's report.
    static QString keptInBox(const QString& uid);
    static QString goingIntoBox(const QString& uid);

    // Where the card of a move that just failed is: still in the path, or out
    // of it; out of it, the dispenser's report of a card put into the box
    // (counted from `boxCountBefore`, the box's count as the move began) is
    // awaited a moment before the card counts as gone.
    static Deferred<Fate> fateAfterFailure(Terminal& terminal, QObject* context, int boxCountBefore);
    // The dispenser, active, reads no card in the mouth and none at the reader.
    static bool pathClear(const manager::Dispenser& dispenser);

signals:
    // The card whose keep failed is out of the machine's path (taken by a
    // hand, or reported in the box after all): its report is sent.
    void cardGone();

private:
    // The report of the card, stored before anything moves.
    Backend::Transaction::Ptr reserve(const QString& uid, const QString& why, Attempt attempt);
    void store(const Backend::Transaction::Ptr& report);
    void complete(const Backend::Transaction::Ptr& report);
    // The report of the failed keep, while its card is still in the path: kept
    // stored, and completed as soon as the path reads clear.
    void holdUnfinished(const Backend::Transaction::Ptr& report, const QString& why, const QString& error);
    void dropUnfinished();
    void followPath();
    void unfollowPath();
    // The card whose keep failed is not in the box, and out of the path all
    // the same: the driver pulled it, or a hand took it out. Its report says so
    // and is sent.
    void completeGone(const Backend::Transaction::Ptr& report);
    void onPathChanged();

    Terminal& mTerminal;
    LogTag mLog;
    // The report of the last card whose keep failed (or that is about to
    // move), still stored as reserved; what it says once the card is in the
    // box; and why its keep failed.
    Backend::Transaction::Ptr mUnfinished;
    QString mUnfinishedWhy;
    QString mUnfinishedError;
    // The dispenser's sensors, followed while an unfinished report waits and no keep moves its card.
    QList<QMetaObject::Connection> mPathFollow;
};
