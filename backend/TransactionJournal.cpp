#include "backend/TransactionJournal.h"

#include "app/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace Backend {

namespace {

const LogTag log("Backend::CardBO");

// Far more than a lane can hold up while its database is locked; a file past it is not ours.
const qint64 LargestFile = 16 * 1024 * 1024;

QJsonObject toObject(const TransactionJournal::Entry& entry) {
    const Transaction& t = *entry.transaction;
    return {{QStringLiteral("uuid"), t.uuid()},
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
}

bool fromObject(const QJsonObject& object, TransactionJournal::Entry& entry) {
    const QString uuid = object.value(QStringLiteral("uuid")).toString();
    const QString type = object.value(QStringLiteral("type")).toString();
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
    Transaction::SendDetails& details = transaction->sendDetails();
    const QString status = object.value(QStringLiteral("sendStatus")).toString();
    // What a passage had reserved, or anything not settled, is sent (again).
    if (!entry.reserved && (status == QLatin1String("OK") || status == QLatin1String("FAILED")))
        details.status = status;
    details.attempts = qMax(0, object.value(QStringLiteral("sendAttempts")).toInt());
    details.respStatus = object.value(QStringLiteral("respStatus")).toInt();
    entry.transaction = transaction;
    return true;
}

} // namespace

TransactionJournal::TransactionJournal(const QString& path)
    : mPath(path) {}

bool TransactionJournal::save(const QList<Entry>& entries) {
    QJsonArray array;
    for (const Entry& entry : entries)
        array.append(toObject(entry));
    const QByteArray bytes = entries.isEmpty() ? QByteArray() : QJsonDocument(array).toJson();
    if (bytes == mWritten)
        return true;
    if (bytes.isEmpty()) {
        if (QFile::exists(mPath) && !QFile::remove(mPath)) {
            log.critical() << "ERROR: Cannot remove " << mPath;
            return false;
        }
        mWritten.clear();
        return true;
    }
    QSaveFile file(mPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        log.critical() << "ERROR: Transactions not kept in " << mPath << " : " << file.errorString();
        return false;
    }
    mWritten = bytes;
    return true;
}

QList<TransactionJournal::Entry> TransactionJournal::load() {
    QList<Entry> entries;
    QFile file(mPath);
    if (!file.exists())
        return entries;
    const auto setAside = [this](const QString& why) {
        const QString aside = mPath + QStringLiteral(".unreadable");
        QFile::remove(aside);
        QFile::rename(mPath, aside);
        log.critical() << "ERROR: Unreadable transaction file set aside as " << aside << " : " << why;
    };
    if (file.size() > LargestFile) {
        setAside(QStringLiteral("too large"));
        return entries;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        log.critical() << "ERROR: Cannot read " << mPath << " : " << file.errorString();
        return entries;
    }
    QJsonParseError error;
    // Known as written: the file goes once everything in it is stored.
    mWritten = file.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(mWritten, &error);
    file.close();
    if (!document.isArray()) {
        mWritten.clear();
        setAside(error.error != QJsonParseError::NoError ? error.errorString()
                                                         : QStringLiteral("not a list"));
        return entries;
    }
    for (const QJsonValue& value : document.array()) {
        Entry entry;
        if (fromObject(value.toObject(), entry))
            entries.append(entry);
        else
            log.critical() << "ERROR: Unreadable transaction in " << mPath << " skipped : "
                           << QString::fromUtf8(
                                  QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return entries;
}

} // namespace Backend
