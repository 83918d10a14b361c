/*
 * Converts tags to and from JSON and gives their uid and technology as text. The type travels as
 * its number in both directions, so toJson output read by fromJson gives an equal uid and type.
 */
#include "cards/Tag.h"

#include <algorithm>

#include <QHash>

Tag::Tag(const QString& uid, Type type)
    : mUid(uid)
    , mType(type) {}

QJsonObject Tag::toJson() const {
    QJsonObject json;
    json["uid"] = mUid;
    json["type"] = static_cast<int>(mType);
    return json;
}

Tag::Ptr Tag::fromJson(const QJsonObject& json) {
    return Ptr::create(json.value("uid").toString(), static_cast<Type>(json.value("type").toInt(0)));
}

QString Tag::uidOf(const Ptr& tag) {
    return tag ? tag->uid() : QStringLiteral("<none>");
}

bool Tag::isReaderUid(const QString& uid) {
    // The empty test is needed because all_of is true for an empty range.
    if (uid.isEmpty() || uid.size() > MaxUidChars)
        return false;
    // Plain ASCII ranges are compared because QChar::isDigit would also accept digits of other
    // scripts.
    return std::all_of(uid.cbegin(), uid.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

QString Tag::typeToStr(Type type) {
    static const QHash<int, QString> table{
        {Unknown, "Unknown"},
        {ISO14443_4A, "ISO14443-4A"},
        {ISO14443_4B, "ISO14443-4B"},
        {MifareClassic1K, "MIFARE Classic 1K"},
        {MifareClassic4K, "MIFARE Classic 4K"},
        {MifarePlus2K, "MIFARE Plus 2K"},
        {MifarePlus4K, "MIFARE Plus 4K"},
        {MifareUltralight, "MIFARE Ultralight"},
        {MifareMini, "MIFARE Mini"},
        {MifareDesfire, "MIFARE DESFire"},
        {EMV, "EMV"},
        {Other, "Other"},
    };
    // The whole number is looked up, not its bits: 0x1 | 0x100 = 0x101 has no entry and gives
    // "Unknown".
    return table.value(type, "Unknown");
}
