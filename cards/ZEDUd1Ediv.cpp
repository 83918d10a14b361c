/*
 * Maps the card content to and from JSON. Records read from a card and records added later live in
 * two separate lists: setData fills the first, addUsageLog the second, and data() writes only the
 * second. lastUsage() looks only at the read ones, so a record just added is not returned by it.
 */
#include "cards/ZEDUd1Ediv.h"

#include <QJsonArray>

QString ZEDUd1Ediv::Name = "ORVAv1";

namespace {
// Whole seconds without a zone: milliseconds are dropped on writing, and text in another layout
// reads as an invalid timestamp.
const QString TimestampFormat = "yyyy-MM-ddThh:mm:ss";
}

QJsonObject ZEDUd1Ediv::_Usage::toJson() const {
    QJsonObject json;
    json["timestamp"] = timestamp.toString(TimestampFormat);
    json["type"] = type;
    json["usageCounter"] = usageCounter;
    json["deviceId"] = deviceId;
    json["locationId"] = locationId;
    return json;
}

ZEDUd1Ediv::_Usage& ZEDUd1Ediv::_Usage::fromJson(const QJsonObject& json) {
    timestamp = QDateTime::fromString(json.value("timestamp").toString(), TimestampFormat);
    type = json.value("type").toString();
    usageCounter = json.value("usageCounter").toInt(0);
    deviceId = json.value("deviceId").toString();
    locationId = json.value("locationId").toString();
    return *this;
}

ZEDUd1Ediv::ZEDUd1Ediv() {
    setName(Name);
}

const ZEDUd1Ediv::_Usage* ZEDUd1Ediv::lastUsage() const {
    // Last in the order received; timestamps are not compared. Null when no record has been read.
    return mReadLogs.isEmpty() ? nullptr : &mReadLogs.last();
}

void ZEDUd1Ediv::addUsageLog(const _Usage& usage) {
    mAddedLogs.append(usage);
}

void ZEDUd1Ediv::addUsageLog(const QString& type, const QString& deviceId, const QString& locationId) {
    _Usage usage;
    usage.type = type;
    usage.deviceId = deviceId;
    usage.locationId = locationId;
    usage.timestamp = QDateTime::currentDateTime();
    // Takes the counter as it stands, so call incrUsageCounter first if the record should carry
    // the new value: at 4, adding 1 and then logging stores 5.
    usage.usageCounter = mUsageCounter;
    mAddedLogs.append(usage);
}

QJsonObject ZEDUd1Ediv::data() const {
    QJsonObject info;
    info["version"] = 0;
    info["customsId"] = mCustomsId;
    info["status"] = mStatus;

    QJsonArray logs;
    for (const _Usage& usage : mAddedLogs)
        logs.append(usage.toJson());

    QJsonObject content;
    content["info"] = info;
    content["usageCounter"] = mUsageCounter;
    content["usageLog"] = logs;
    return content;
}

void ZEDUd1Ediv::setData(const QJsonObject& data) {
    const QJsonObject info = data.value("info").toObject();
    mCustomsId = info.value("customsId").toInt(0);
    // A missing status gives an empty text, not the initial "available".
    mStatus = info.value("status").toString();
    mUsageCounter = data.value("usageCounter").toInt(0);
    const QJsonArray logs = data.value("usageLog").toArray();
    for (const QJsonValue& entry : logs)
        mReadLogs.append(_Usage().fromJson(entry.toObject()));
}

QSharedPointer<ZEDUd1Ediv> ZEDUd1Ediv::fromJson(const QJsonObject& json) {
    auto card = QSharedPointer<ZEDUd1Ediv>::create();
    card->setUid(json.value("uid").toString());
    // Replaces the name set by the constructor, with an empty text if "template" is missing.
    card->setName(json.value("template").toString());
    card->setType(static_cast<Type>(json.value("type").toInt(0)));
    card->setData(json.value("data").toObject());
    return card;
}
