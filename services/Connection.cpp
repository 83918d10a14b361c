/*
 * Turns a service map into property values: fromMap copies three texts and the nested "ipv4" map,
 * and change signals follow. A missing key reads as an empty string.
 */
#include "services/Connection.h"

#include "app/Assign.h"

namespace manager {

Connection::Connection(QObject* parent)
    : QObject(parent) {}

Connection::Connection(const QVariantMap& map, QObject* parent)
    : QObject(parent) {
    fromMap(map);
}

Connection& Connection::fromMap(const QVariantMap& map) {
    setAndNotify(this, mInterface, map.value(QStringLiteral("interface")).toString(),
                 &Connection::interfaceChanged);
    setAndNotify(this, mState, map.value(QStringLiteral("stateStr")).toString(), &Connection::stateChanged);
    setAndNotify(this, mType, map.value(QStringLiteral("typeStr")).toString(), &Connection::typeChanged);

    const QVariantMap ipv4 = map.value(QStringLiteral("ipv4")).toMap();
    // Comparing whole maps keeps ipv4Changed quiet for a report equal to the stored one; when they
    // differ, IPv4's own field signals come first, then this one.
    if (ipv4 != mIpv4.toMap()) {
        mIpv4.fromMap(ipv4);
        emit ipv4Changed();
    }
    return *this;
}

QString Connection::interface() const {
    return mInterface;
}

QString Connection::state() const {
    return mState;
}

QString Connection::type() const {
    return mType;
}

IPv4* Connection::ipv4() {
    return &mIpv4;
}

} // namespace manager
