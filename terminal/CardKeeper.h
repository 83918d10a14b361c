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

// Keeps in the storage box a card that no passage booked (one a crash left in
// the machine, a driver's card with no vehicle of its own, one not collected in
// time, one still out as the terminal stops), and is the one place that books
// such a card: its ErrorReport, naming the card and saying why, is stored before
// the dispenser is told to move it, and completed once the dispenser has
// answered, as a passage reserves its own. A card whose keep failed and that
// is still in the machine's path keeps its report stored, saying the keep
// failed: asked to keep the same card again, the same report stands for it, so
// that a keep tried again and again books the card once. Once the dispenser
// reads the path clear (the driver pulled the card, a technician cleared it),
// that report is completed at once; it never says the card is in the box.
class CardKeeper : public QObject {
    Q_OBJECT

public:
    using Result = manager::CardIssuer::Result;
    // Where the card is: at the reader, or offered in the mouth (drawn back first).
    enum class From { Reader, Mouth };

    // logName tags the lines of the keeper's user ("[CollectEngine] ").
    CardKeeper(Terminal& terminal, const char* logName, QObject* parent = nullptr);

    // The card of that uid, as the reader read it (empty when it read none), into
    // the box, for `why`. An empty uid names no card: it never stands for another.
    Deferred<Result> keep(const QString& uid, const QString& why, From from);
    // A card the dispenser put into the box by itself (an offer it ended on its
    // own): booked at once, as nothing is left to move.
    void book(const QString& uid, const QString& why);

    // What the report of a card whose keep failed with `error` says.
    static QString keepFailed(const QString& error);
    // ... and once the card is no longer in the machine's path.
    static QString keepFailedCardGone(const QString& error);

signals:
    // The card whose keep failed left the machine's path by another hand: its report is sent.
    void cardGone();

private:
    // The report of the card, stored before anything moves.
    Backend::Transaction::Ptr reserve(const QString& uid, const QString& why);
    void complete(const Backend::Transaction::Ptr& report);
    // The dispenser, active, reads no card in the mouth and none at the reader.
    bool pathClear() const;
    // The report of the failed keep, while its card is still in the path: kept
    // stored, and completed as soon as the path reads clear.
    void holdUnfinished(const Backend::Transaction::Ptr& report, const QString& error);
    void dropUnfinished();
    // The card whose keep failed with `error` is not in the box, and out of the
    // path all the same: the driver pulled it, or a hand took it out. Its report
    // says so and is sent. Taken by value, as it may be the unfinished one
    // dropped here.
    void completeGone(Backend::Transaction::Ptr report, QString error);
    void onPathChanged();

    Terminal& mTerminal;
    LogTag mLog;
    // The report of the last card whose keep failed, still stored as reserved,
    // and why that keep failed.
    Backend::Transaction::Ptr mUnfinished;
    QString mUnfinishedError;
    // The dispenser's sensors, followed while an unfinished report waits and no keep moves its card.
    QList<QMetaObject::Connection> mPathFollow;
};
