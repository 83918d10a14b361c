#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// One IPv4 interface configuration, kept as the network service describes it:
// one map with the keys "address", "netmask", "gateway", "dns0" and "dns1", so
// that an object received from the service is taken over with one call while
// the interface binds to each field on its own.
class IPv4 : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString gateway READ gateway WRITE setGateway NOTIFY gatewayChanged)
    Q_PROPERTY(QString mask READ mask WRITE setMask NOTIFY maskChanged)
    Q_PROPERTY(QString dns0 READ dns0 WRITE setDns0 NOTIFY dns0Changed)
    Q_PROPERTY(QString dns1 READ dns1 WRITE setDns1 NOTIFY dns1Changed)

public:
    explicit IPv4(QObject* parent = nullptr);

    // The map itself: owners compare it with an incoming map to decide whether
    // to announce a change.
    const QVariantMap& toMap() const;
    IPv4& fromMap(const QVariantMap& map);

    QString address() const;
    QString mask() const;
    QString gateway() const;
    QString dns0() const;
    QString dns1() const;

    void setAddress(const QString& address);
    void setMask(const QString& mask);
    void setGateway(const QString& gateway);
    void setDns0(const QString& dns0);
    void setDns1(const QString& dns1);

signals:
    void addressChanged();
    void maskChanged();
    void gatewayChanged();
    void dns0Changed();
    void dns1Changed();

private:
    QString field(const QString& key) const;
    bool setField(const QString& key, const QString& value);

    QVariantMap mMap;
};
