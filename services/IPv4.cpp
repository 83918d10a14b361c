#include "services/IPv4.h"

namespace {
const QString kAddress = QStringLiteral("address");
const QString kNetmask = QStringLiteral("netmask");
const QString kGateway = QStringLiteral("gateway");
const QString kDns0 = QStringLiteral("dns0");
const QString kDns1 = QStringLiteral("dns1");
} // namespace

IPv4::IPv4(QObject* parent)
    : QObject(parent) {}

const QVariantMap& IPv4::toMap() const {
    return mMap;
}

IPv4& IPv4::fromMap(const QVariantMap& map) {
    setAddress(map.value(kAddress).toString());
    setMask(map.value(kNetmask).toString());
    setGateway(map.value(kGateway).toString());
    setDns0(map.value(kDns0).toString());
    setDns1(map.value(kDns1).toString());
    return *this;
}

QString IPv4::address() const {
    return field(kAddress);
}

QString IPv4::mask() const {
    return field(kNetmask);
}

QString IPv4::gateway() const {
    return field(kGateway);
}

QString IPv4::dns0() const {
    return field(kDns0);
}

QString IPv4::dns1() const {
    return field(kDns1);
}

void IPv4::setAddress(const QString& address) {
    if (setField(kAddress, address))
        emit addressChanged();
}

void IPv4::setMask(const QString& mask) {
    if (setField(kNetmask, mask))
        emit maskChanged();
}

void IPv4::setGateway(const QString& gateway) {
    if (setField(kGateway, gateway))
        emit gatewayChanged();
}

void IPv4::setDns0(const QString& dns0) {
    if (setField(kDns0, dns0))
        emit dns0Changed();
}

void IPv4::setDns1(const QString& dns1) {
    if (setField(kDns1, dns1))
        emit dns1Changed();
}

QString IPv4::field(const QString& key) const {
    return mMap.value(key).toString();
}

// The key is added (with a value of no type) before comparing, also when the
// value does not change: owners compare whole maps, and a record that has been
// filled once always holds all five keys.
bool IPv4::setField(const QString& key, const QString& value) {
    QVariant& stored = mMap[key];
    if (stored.toString() == value)
        return false;
    stored = value;
    return true;
}
