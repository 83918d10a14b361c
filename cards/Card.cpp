/*
 * Extends the tag's JSON with two keys, asking the subclass's data() just once for the content.
 */
#include "cards/Card.h"

Card::Card(const QString& uid, Type type)
    : Tag(uid, type) {}

QJsonObject Card::toJson() const {
    QJsonObject json = Tag::toJson();
    json["template"] = mName;
    const QJsonObject content = data();
    json["data"] = content.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(content);
    return json;
}
