#pragma once

#include <QByteArrayList>
#include <QString>

#include <functional>

// Keeps the content of a file that could not be taken as it was beside it,
// before the program writes over the file: as "<name>.bad", then "<name>.bad.2",
// ".bad.3" and on, each under a number above every earlier copy's, so that the
// numbers tell the order in which copies were made. A copy is never written
// over, as it may be the only trace of what the operator wrote.
class FaultyFileBackup {
public:
    // Copies of one file kept at most. A tool that writes a fault into the file
    // before every start would otherwise leave a copy per start, filling the
    // disk that the program's log, event log and transactions share. Past ten
    // distinct faults, the oldest is the one least likely to be asked for: the
    // files written since superseded it (and an event log's copy holds records
    // that the log itself drops as they age).
    static constexpr int MostKept = 10;

    // The faulty part of a file, or of a copy of it: the entries that a rewrite
    // of the file loses, each compared whole; empty when none can be named (an
    // unreadable or malformed file), and then the whole content is the faulty part.
    using FaultyPart = std::function<QByteArrayList(const QString& fileName)>;

    // Whether a copy holds the file's faulty part, made now or before; `copy`
    // names it, or the one that could not be made. A file whose faulty part an
    // earlier copy holds is not copied again, however the rest of it changed;
    // without `faultyPart`, the whole content is compared.
    // A new copy that passes MostKept drops the oldest copies, each named in a
    // WARN; a copy that holds the faulty part is never dropped for it.
    static bool keep(const QString& fileName, QString* copy, const FaultyPart& faultyPart = {});

    // The name after every one of "<fileName><suffix>", "<fileName><suffix>.2",
    // ".3" and on under which something stands, a dangling link included, so
    // that no earlier copy is written over and the new one is known as the newest.
    // No bound here, nothing dropped: a file set aside under such a name (the
    // transaction journal's) may be the only record of what it holds.
    static QString freeName(const QString& fileName, const QString& suffix);
};
