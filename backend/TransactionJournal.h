#pragma once

#include "backend/Transaction.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace Backend {

// The file beside the database that holds the transactions the database did
// not take: a passage's record must survive a crash or a stop while the
// database is locked or refuses writes. It always holds exactly what is still
// to be stored, written whole and replaced at once (the folder synced too), so
// a crash or a power loss leaves either the old or the new list, never half of
// one nor an older one. A file that cannot be read is never written over nor
// deleted: it is set aside under a name of its own.
class TransactionJournal {
public:
    struct Entry {
        Transaction::Ptr transaction;
        // Reserved by a passage that had not ended yet.
        bool reserved = false;
        // The row is stored; only how its sending went is still to be written.
        bool outcome = false;
    };

    explicit TransactionJournal(const QString& path);

    const QString& path() const { return mPath; }
    // Writes the list (removes the file when it is empty); an unchanged list is not written again.
    bool save(const QList<Entry>& entries);
    // What an earlier run left; an unreadable file or entry is logged and set aside.
    QList<Entry> load();

private:
    // Moves (or, when the readable part is kept, copies) the file to the first
    // free name "<path>.unreadable", "<path>.unreadable.2", ...; false when it stayed.
    bool setAside(const QString& why, bool copy);

    QString mPath;
    QByteArray mWritten;
    // An unreadable file that could not be set aside: never written over.
    bool mBlocked = false;
};

} // namespace Backend
