/*
 * Looks among the numbered copies beside a file for one that already holds what a rewrite would
 * lose, and makes a new copy only when none does. The directory is the only state: numbers are
 * read back from the file names on each call, so they carry on across restarts. Old copies are
 * dropped only after the new one is made, so a failed copy costs no earlier one.
 */
#include "app/FaultyFileBackup.h"

#include "app/Log.h"
#include "app/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <map>

namespace {

const LogTag faultyFileBackupLog("FaultyFileBackup");

// Names under which something stands by their number, "<fileName><suffix>" as 1.
// A name only like theirs (".bad.01", ".bad.old") is someone else's file.
std::map<qint64, QString> numbered(const QString& fileName, const QString& suffix) {
    const QFileInfo info(fileName);
    const QString first = info.fileName() + suffix;
    // Dangling links are listed as system entries.
    const QStringList names =
        info.dir().entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    // Sorted by number, not by name, so 10 follows 9: keep() relies on this for oldest first,
    // freeName() for the last number.
    std::map<qint64, QString> result;
    for (const QString& name : names) {
        if (name == first) {
            result.emplace(1, fileName + suffix);
            continue;
        }
        if (!name.startsWith(first + QLatin1Char('.')))
            continue;
        const QString digits = name.mid(first.size() + 1);
        bool ok = false;
        const qint64 number = digits.toLongLong(&ok);
        // The round trip through the number rejects spellings such as "+3", and ".bad.1" is
        // refused because the plain suffix is already number 1. Digits too large for qint64 leave
        // ok false.
        if (ok && number >= 2 && digits == QString::number(number))
            result.emplace(number, fileName + suffix + QLatin1Char('.') + digits);
    }
    return result;
}

// A copy the helper made: a file of its own, not a link to another's.
bool isCopy(const QString& name) {
    const QFileInfo info(name);
    // isFile() follows links, so a link to a regular file would pass without the second test.
    return info.isFile() && !info.isSymLink();
}

QByteArray contentOf(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool holds(const QString& copy, const QByteArray& content, const QByteArrayList& part,
           const FaultyFileBackup::FaultyPart& faultyPart) {
    // The size is compared first, which spares reading copies that cannot match and keeps an
    // unreadable one, read as empty, from matching an empty file by its content alone.
    if (part.isEmpty())
        return QFileInfo(copy).size() == content.size() && contentOf(copy) == content;
    const QByteArrayList held = faultyPart(copy);
    // The copy may hold more than is asked: a part of A and B is held by a copy with A, B and C,
    // but not by one with A alone.
    return std::all_of(part.cbegin(), part.cend(),
                       [&held](const QByteArray& entry) { return held.contains(entry); });
}

// Past the bound, the oldest copies go; the newest, just made, is never among them.
void dropOldest(QStringList copies, const QString& fileName) {
    // With 12 copies and a bound of 10, the first two go. A failed removal still uses up its turn,
    // so no newer copy is dropped in its place.
    for (int excess = copies.size() - FaultyFileBackup::MostKept; excess > 0; --excess) {
        const QString oldest = copies.takeFirst();
        if (!QFile::remove(oldest)) {
            faultyFileBackupLog.critical() << "ERROR: Cannot drop an old copy of the faulty file "
                                           << Utils::loggable(fileName) << " : " << Utils::loggable(oldest);
            continue;
        }
        faultyFileBackupLog.warning()
            << "WARN: Copies of the faulty file " << Utils::loggable(fileName) << " are kept up to "
            << FaultyFileBackup::MostKept << ", the oldest is dropped : " << Utils::loggable(oldest);
    }
}

} // namespace

bool FaultyFileBackup::keep(const QString& fileName, QString* copy, const FaultyPart& faultyPart) {
    const QString suffix = QStringLiteral(".bad");
    *copy = fileName + suffix;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    const QByteArrayList part = faultyPart ? faultyPart(fileName) : QByteArrayList();
    QStringList copies;
    for (const auto& entry : numbered(fileName, suffix)) {
        const QString& name = entry.second;
        if (!isCopy(name))
            continue;
        if (holds(name, content, part, faultyPart)) {
            *copy = name;
            return true;
        }
        // Only regular files get here, so links and directories under such names neither count
        // towards the bound nor are removed.
        copies.append(name);
    }
    *copy = freeName(fileName, suffix);
    // QFile::copy() refuses an existing target, so a name taken since the listing makes this fail
    // instead of being overwritten.
    if (!QFile::copy(fileName, *copy))
        return false;
    copies.append(*copy);
    dropOldest(copies, fileName);
    return true;
}

QString FaultyFileBackup::freeName(const QString& fileName, const QString& suffix) {
    const std::map<qint64, QString> names = numbered(fileName, suffix);
    if (names.empty())
        return fileName + suffix;
    // At the last number there is no free name after it: the copy fails and says so.
    const qint64 last = names.rbegin()->first;
    // Gaps are not filled: with 3 and 5 present the next is 6. The test comes first because adding
    // 1 to the maximum would overflow.
    return last == std::numeric_limits<qint64>::max()
               ? names.rbegin()->second
               : fileName + suffix + QStringLiteral(".%1").arg(last + 1);
}
