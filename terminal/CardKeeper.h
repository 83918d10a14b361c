#pragma once

#include "app/Log.h"
#include "backend/Transaction.h"
#include "cards/CardIssuer.h"
#include "deferred/deferreddata.h"

#include <QObject>
#include <QString>

class Terminal;

// Keeps in the storage box a card that no passage booked (one a crash left in
// the machine, a driver's card with no vehicle of its own, one not collected in
// time, one still out as the terminal stops), and is the one place that books
// such a card: its ErrorReport, naming the card and saying why, is stored before
// the dispenser is told to move it, and completed once the dispenser has
// answered, as a passage reserves its own. A card whose keep failed keeps its
// stored report: asked to keep the same card again, the same report stands for
// it, so that a keep tried again and again books the card once.
class CardKeeper : public QObject {
    Q_OBJECT

public:
    using Result = manager::CardIssuer::Result;
    // Where the card is: at the reader, or offered in the mouth (drawn back first).
    enum class From { Reader, Mouth };

    // logName tags the lines of the keeper's user ("[CollectEngine] ").
    CardKeeper(Terminal& terminal, const char* logName, QObject* parent = nullptr);

    // The card of that uid (empty for one that could not be read) into the box, for `why`.
    Deferred<Result> keep(const QString& uid, const QString& why, From from);
    // A card the dispenser put into the box by itself (an offer it ended on its
    // own): booked at once, as nothing is left to move.
    void book(const QString& uid, const QString& why);

private:
    // The report of the card, stored before anything moves.
    Backend::Transaction::Ptr reserve(const QString& uid, const QString& why);
    void complete(const Backend::Transaction::Ptr& report);

    Terminal& mTerminal;
    LogTag mLog;
    // The report of the last card whose keep failed, still stored as reserved.
    Backend::Transaction::Ptr mUnfinished;
};
