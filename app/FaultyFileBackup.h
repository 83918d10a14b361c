#pragma once

#include <QString>

#include <functional>

// Keeps the content of a file that could not be taken as it was beside it,
// before the program writes over the file: as "<name>.bad", or "<name>.bad.2",
// ".bad.3" and on when earlier copies hold other content. A copy is never
// written over, as it may be the only trace of what the operator wrote, and a
// content that a copy already holds is not copied again.
class FaultyFileBackup {
public:
    // Whether a copy holds the file's content, made now or before; `copy`
    // names it, or the one that could not be made.
    static bool keep(const QString& fileName, QString* copy);

    // The first of "<fileName><suffix>", "<fileName><suffix>.2", ".3" and on
    // under which nothing stands, not even a dangling link, so that no earlier
    // copy is written over; or, before that, the first earlier copy that
    // `enough` accepts.
    static QString freeName(const QString& fileName, const QString& suffix,
                            const std::function<bool(const QString& earlier)>& enough = {});
};
