#pragma once

#include "backend/Transaction.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace Backend {

// The file beside the database that holds the transactions the database did
// not take: a passage's record must survive a crash or a stop while the
// database is locked or refuses writes. It always holds exactly what is still
// to be stored, written whole and replaced at once, so a crash leaves either
// the old or the new list, never half of one.
class TransactionJournal {
public:
    struct Entry {
        Transaction::Ptr transaction;
        // Reserved by a passage that had not ended yet.
        bool reserved = false;
    };

    explicit TransactionJournal(const QString& path);

    const QString& path() const { return mPath; }
    // Writes the list (removes the file when it is empty); an unchanged list is not written again.
    bool save(const QList<Entry>& entries);
    // What an earlier run left; an unreadable file or entry is logged and set aside.
    QList<Entry> load();

private:
    QString mPath;
    QByteArray mWritten;
};

} // namespace Backend
