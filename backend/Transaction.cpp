/*
 * Builds, copies and serialises card transactions, and maps their types to and from wire names.
 * create() fills a new record through the setters and gives it a fresh uuid and the current time;
 * cardReport() builds on it. toString() then feeds log lines and toJson() the request body, while
 * clone() gives a holder a record it can change apart from the original. One name table serves
 * both directions, so a type added to the enum needs its row there.
 */
#include "backend/Transaction.h"

#include "app/Assign.h"
#include "app/Utils.h"

#include <QJsonValue>
#include <QUuid>

namespace Backend {

// The journal file stores these texts too and its reader accepts only an exact match, so changing
// one makes entries already on disk unreadable.
const QMap<Transaction::Type, QString> TransactionTypes = {
    {Transaction::Issuance, QStringLiteral("ISSUANCE")},
    {Transaction::Scan, QStringLiteral("SCAN")},
    {Transaction::Collection, QStringLiteral("COLLECTION")},
    {Transaction::ErrorReport, QStringLiteral("ERROR_REPORT")},
};

namespace {

// QDateTime's own equality compares instants and takes two null values as
// equal to some valid ones; a setter keeps the held value only when it is the
// very same.
bool sameDateTime(const QDateTime& a, const QDateTime& b) {
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // Equal instants are not enough: 12:00 at +02:00 and 10:00 UTC compare equal, but the offsets
    // 7200 and 0 differ, so the setter takes the new value.
    return a == b && a.timeSpec() == b.timeSpec() && a.offsetFromUtc() == b.offsetFromUtc();
}

} // namespace

Transaction::Transaction(QObject* parent)
    : QObject(parent) {}

void Transaction::setType(Type type) {
    assignIfChanged(mType, type);
}

void Transaction::setTimestamp(const QDateTime& timestamp) {
    if (!sameDateTime(mTimestamp, timestamp))
        mTimestamp = timestamp;
}

void Transaction::setDeviceSerial(const QString& deviceSerial) {
    assignIfChanged(mDeviceSerial, deviceSerial);
}

void Transaction::setCardUid(const QString& cardUid) {
    assignIfChanged(mCardUid, cardUid);
}

void Transaction::setUuid(const QString& uuid) {
    assignIfChanged(mUuid, uuid);
}

void Transaction::setVezarDbId(const QString& vezarDbId) {
    assignIfChanged(mVezarDbId, vezarDbId);
}

void Transaction::setErrorDetails(const QString& errorDetails) {
    assignIfChanged(mErrorDetails, errorDetails);
}

QString Transaction::typeToStr(Type type) {
    return TransactionTypes.value(type);
}

// A caller that must tell an unknown text from a real "ISSUANCE" has to convert the result back
// and compare the texts.
Transaction::Type Transaction::strToType(const QString& text) {
    for (auto it = TransactionTypes.cbegin(); it != TransactionTypes.cend(); ++it) {
        if (it.value().compare(text, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return Issuance;
}

// A QObject cannot be copied, so the members are carried over by hand; a field added to the class
// must be added here, or copies lose it silently.
Transaction::Ptr Transaction::clone() const {
    Ptr copy(new Transaction);
    copy->mType = mType;
    copy->mTimestamp = mTimestamp;
    copy->mDeviceSerial = mDeviceSerial;
    copy->mCardUid = mCardUid;
    copy->mUuid = mUuid;
    copy->mVezarDbId = mVezarDbId;
    copy->mErrorDetails = mErrorDetails;
    copy->mSendDetails = mSendDetails;
    return copy;
}

QString Transaction::createUid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Transaction::Ptr Transaction::create(Type type, const QString& deviceSerial, const QString& cardUid,
                                     const QString& errorDetails) {
    Ptr transaction(new Transaction);
    transaction->setType(type);
    transaction->setDeviceSerial(deviceSerial);
    transaction->setCardUid(cardUid);
    transaction->setErrorDetails(errorDetails);
    transaction->setUuid(createUid());
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setVezarDbId(QStringLiteral("0"));
    return transaction;
}

Transaction::Ptr Transaction::cardReport(const QString& deviceSerial, const QString& cardUid,
                                         const QString& errorDetails) {
    Ptr transaction = create(ErrorReport, deviceSerial, cardUid, errorDetails);
    // Replaces the "0" that create() put there.
    transaction->setVezarDbId(transaction->uuid());
    return transaction;
}

QString Transaction::toString() const {
    // One arg() call with all four texts fills the places in a single pass, so a "%2" inside a
    // card uid is not taken for a placeholder.
    return QStringLiteral("%1 (type=%2, cardUid=%3, created=%4)")
        .arg(Utils::loggable(mUuid), typeToStr(mType), Utils::loggable(mCardUid),
             mTimestamp.toString(Qt::ISODate));
}

QJsonObject Transaction::toJson() const {
    QJsonObject json;
    json.insert(QStringLiteral("type"), typeToStr(mType));
    // Sent in UTC to the whole second: 12:00:00 at +02:00 goes out as 10:00:00Z. An invalid time
    // becomes an empty text, not null.
    json.insert(QStringLiteral("timestamp"),
                mTimestamp.isValid() ? mTimestamp.toUTC().toString(Qt::ISODate) : QString());
    json.insert(QStringLiteral("deviceSerial"), mDeviceSerial);
    json.insert(QStringLiteral("cardUid"), mCardUid);
    json.insert(QStringLiteral("transactionUid"), mUuid);
    json.insert(QStringLiteral("vezarDbRecordId"), mVezarDbId);
    // The back office reads an error text only on error reports.
    json.insert(QStringLiteral("errorDetails"),
                mType == ErrorReport ? QJsonValue(mErrorDetails) : QJsonValue(QJsonValue::Null));
    return json;
}

} // namespace Backend
