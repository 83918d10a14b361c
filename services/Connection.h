/*
 * Offers a connection record as read-only Qt properties, refreshed as a whole through fromMap
 * rather than field by field.
 */
#pragma once

#include "services/IPv4.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace manager {

// The network service's primary connection: interface, state, type and its
// IPv4 settings.
class Connection : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString interface READ interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)

public:
    explicit Connection(QObject* parent = nullptr);
    Connection(const QVariantMap& map, QObject* parent);

    Connection& fromMap(const QVariantMap& map);

    QString interface() const;
    QString state() const;
    QString type() const;
    // Points at the member mIpv4, so the pointer stays the same for this object's lifetime and
    // callers must not delete it.
    IPv4* ipv4();

signals:
    void interfaceChanged();
    void stateChanged();
    void typeChanged();
    // Tells that the contents changed, not the pointer.
    void ipv4Changed();

private:
    QString mInterface;
    QString mState;
    QString mType;
    IPv4 mIpv4;
};

} // namespace manager
