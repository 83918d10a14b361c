/*
 * Keeps a list of transactions in one JSON file and reads it back after a restart. save() turns
 * the entries into objects, skips the write when the bytes match those last written or read, and
 * otherwise replaces the file whole, or removes it for an empty list. load() rebuilds the entries
 * and remembers the bytes it read, so that a later save() can tell what has changed. Content it
 * cannot use goes through setAside(); when that fails, mBlocked makes save() refuse a changed
 * list. toObject() and fromObject() must agree on keys and texts.
 */
#include "backend/TransactionJournal.h"

#include "app/FaultyFileBackup.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Backend {

namespace {

const LogTag transactionJournalLog("Backend::CardBO");

// Far more than a lane can hold up while its database is locked; a file past it is not ours.
const qint64 LargestFile = 16 * 1024 * 1024;

// The text carries the offset, so it names the same instant even if the time zone differs at the
// next start: local 12:00 at +02:00 ends in T12:00:00+02:00, where plain local time would be
// written without an offset. An invalid date gives an empty text, which fromObject() reads back as
// invalid. Fractions of a second are dropped.
QString dateToText(const QDateTime& date) {
    return date.isValid() ? date.toOffsetFromUtc(date.offsetFromUtc()).toString(Qt::ISODate) : QString();
}

// A rename or a removal is durable only once the folder that lists the file is
// synced: a power loss could otherwise bring back the older list.
bool syncFolder(const QString& file) {
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

QJsonObject toObject(const TransactionJournal::Entry& entry) {
    const Transaction& t = *entry.transaction;
    QJsonObject object{{QStringLiteral("uuid"), t.uuid()},
                       {QStringLiteral("type"), Transaction::typeToStr(t.type())},
                       {QStringLiteral("timestamp"),
                        t.timestamp().toOffsetFromUtc(t.timestamp().offsetFromUtc()).toString(Qt::ISODate)},
                       {QStringLiteral("deviceSerial"), t.deviceSerial()},
                       {QStringLiteral("cardUid"), t.cardUid()},
                       {QStringLiteral("vezarDbId"), t.vezarDbId()},
                       {QStringLiteral("errorDetails"), t.errorDetails()},
                       {QStringLiteral("reserved"), entry.reserved},
                       // Sent from memory meanwhile: an accepted one is not sent again.
                       {QStringLiteral("sendStatus"), t.sendDetails().status},
                       {QStringLiteral("sendAttempts"), t.sendDetails().attempts},
                       {QStringLiteral("respStatus"), t.sendDetails().respStatus}};
    if (entry.outcome) {
        // Booked on the stored row at the next start, as it stands here.
        object.insert(QStringLiteral("outcome"), true);
        object.insert(QStringLiteral("sendDate"), dateToText(t.sendDetails().sendDate));
        object.insert(QStringLiteral("schedDate"), dateToText(t.sendDetails().schedDate));
        object.insert(QStringLiteral("respData"), t.sendDetails().respData);
    }
    return object;
}

bool fromObject(const QJsonObject& object, TransactionJournal::Entry& entry) {
    const QString uuid = object.value(QStringLiteral("uuid")).toString();
    const QString type = object.value(QStringLiteral("type")).toString();
    // strToType() ignores case and falls back to Issuance, so the name is converted back and
    // compared: "SCAN" passes, while "scan" comes back as "SCAN" and "FOO" as "ISSUANCE", and both
    // are rejected. A list element that is no object arrives here empty and fails on its uuid.
    if (uuid.isEmpty() || Transaction::typeToStr(Transaction::strToType(type)) != type)
        return false;
    auto transaction = Transaction::Ptr::create();
    transaction->setUuid(uuid);
    transaction->setType(Transaction::strToType(type));
    transaction->setTimestamp(
        QDateTime::fromString(object.value(QStringLiteral("timestamp")).toString(), Qt::ISODate));
    transaction->setDeviceSerial(object.value(QStringLiteral("deviceSerial")).toString());
    transaction->setCardUid(object.value(QStringLiteral("cardUid")).toString());
    transaction->setVezarDbId(object.value(QStringLiteral("vezarDbId")).toString());
    transaction->setErrorDetails(object.value(QStringLiteral("errorDetails")).toString());
    entry.reserved = object.value(QStringLiteral("reserved")).toBool();
    // A reservation has no sending result to book, so reserved wins when an object claims both.
    entry.outcome = !entry.reserved && object.value(QStringLiteral("outcome")).toBool();
    Transaction::SendDetails& details = transaction->sendDetails();
    const QString status = object.value(QStringLiteral("sendStatus")).toString();
    // What a passage had reserved, or anything not settled, is sent (again).
    if (!entry.reserved && (status == QLatin1String("OK") || status == QLatin1String("FAILED")))
        details.status = status;
    details.attempts = qMax(0, object.value(QStringLiteral("sendAttempts")).toInt());
    details.respStatus = object.value(QStringLiteral("respStatus")).toInt();
    if (entry.outcome) {
        details.sendDate =
            QDateTime::fromString(object.value(QStringLiteral("sendDate")).toString(), Qt::ISODate);
        details.schedDate =
            QDateTime::fromString(object.value(QStringLiteral("schedDate")).toString(), Qt::ISODate);
        details.respData = object.value(QStringLiteral("respData")).toObject();
    }
    entry.transaction = transaction;
    return true;
}

} // namespace

TransactionJournal::TransactionJournal(const QString& path)
    : mPath(path) {}

// Until something has been written or loaded, mWritten is empty, so saving an empty list succeeds
// at once and leaves any file at mPath alone.
bool TransactionJournal::save(const QList<Entry>& entries) {
    QJsonArray array;
    for (const Entry& entry : entries)
        array.append(toObject(entry));
    const QByteArray bytes = entries.isEmpty() ? QByteArray() : QJsonDocument(array).toJson();
    if (bytes == mWritten)
        return true;
    // Checked after the comparison, so an unchanged list still succeeds; a changed one is refused,
    // and the caller learns from the false that its records are not on disk.
    if (mBlocked) {
        transactionJournalLog.critical() << "ERROR: Transactions not kept in " << Utils::loggable(mPath)
                                         << " : an unreadable file there could not be set aside";
        return false;
    }
    if (bytes.isEmpty()) {
        if (QFile::exists(mPath) && !QFile::remove(mPath)) {
            transactionJournalLog.critical() << "ERROR: Cannot remove " << Utils::loggable(mPath);
            return false;
        }
        syncFolder(mPath);
        mWritten.clear();
        return true;
    }
    QSaveFile file(mPath);
    // The bytes go to a temporary file that commit() renames over the old one. On a failure the
    // old file stays and mWritten keeps its value, so the next save() of the same list tries
    // again.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        transactionJournalLog.critical() << "ERROR: Transactions not kept in " << Utils::loggable(mPath)
                                         << " : " << Utils::loggable(file.errorString());
        return false;
    }
    // The new list is in place by now, so a failed folder sync is only a warning and the save
    // still counts.
    if (!syncFolder(mPath))
        transactionJournalLog.warning()
            << "WARN: Folder of " << Utils::loggable(mPath) << " not synced : " << qt_error_string(errno);
    mWritten = bytes;
    return true;
}

bool TransactionJournal::setAside(const QString& why, bool copy) {
    // Each file set aside keeps its own name: an earlier one may hold the only
    // copy of its records.
    const QString aside = FaultyFileBackup::freeName(mPath, QStringLiteral(".unreadable"));
    // Neither call overwrites an existing target. A rename frees mPath for the next save(); a copy
    // leaves the file there for save() to replace.
    const bool moved = copy ? QFile::copy(mPath, aside) : QFile::rename(mPath, aside);
    if (!moved) {
        transactionJournalLog.critical()
            << "ERROR: Unreadable transaction file " << Utils::loggable(mPath)
            << " could not be set aside as " << Utils::loggable(aside) << " : " << Utils::loggable(why);
        return false;
    }
    syncFolder(aside);
    transactionJournalLog.critical() << "ERROR: Unreadable transaction file "
                                     << (copy ? "copied" : "set aside") << " as " << Utils::loggable(aside)
                                     << " : " << Utils::loggable(why);
    return true;
}

QList<TransactionJournal::Entry> TransactionJournal::load() {
    QList<Entry> entries;
    QFile file(mPath);
    if (!file.exists())
        return entries;
    // Checked before reading, so an oversized file is not pulled into memory; one of exactly
    // 16,777,216 bytes is still read.
    if (file.size() > LargestFile) {
        mBlocked = !setAside(QStringLiteral("too large"), false);
        return entries;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        transactionJournalLog.critical() << "ERROR: Cannot read " << Utils::loggable(mPath) << " : "
                                         << Utils::loggable(file.errorString());
        // What it holds may be read once its fault is mended: never written over.
        mBlocked = true;
        return entries;
    }
    QJsonParseError error;
    // Known as written: the file goes once everything in it is stored.
    mWritten = file.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(mWritten, &error);
    file.close();
    if (!document.isArray()) {
        // Forgotten because the file is about to be moved away: a later save() must not take these
        // bytes for the current content.
        mWritten.clear();
        mBlocked = !setAside(error.error != QJsonParseError::NoError ? error.errorString()
                                                                     : QStringLiteral("not a list"),
                             false);
        return entries;
    }
    // With five elements of which two are unreadable, three are returned and the file is copied
    // aside as "2 unreadable transaction(s) skipped". mWritten still holds all five, so the next
    // save() sees a difference and rewrites the file; if the copy failed, that save() is refused
    // and all five stay on disk.
    int skipped = 0;
    for (const QJsonValue& value : document.array()) {
        Entry entry;
        if (fromObject(value.toObject(), entry))
            entries.append(entry);
        else
            ++skipped;
    }
    // The readable entries are queued and the file is rewritten without the
    // others: the whole file is kept aside first, as it was.
    if (skipped > 0 && !setAside(QStringLiteral("%1 unreadable transaction(s) skipped").arg(skipped), true))
        mBlocked = true;
    return entries;
}

} // namespace Backend
