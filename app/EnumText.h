#pragma once

#include <QMetaEnum>
#include <QString>

// The name of an enumerator declared with Q_ENUM, or unknown for a value the
// enumeration does not hold.
template <typename E>
QString enumText(E value, const QString& unknown = QStringLiteral("Unknown")) {
    const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
    return key ? QString::fromLatin1(key) : unknown;
}
