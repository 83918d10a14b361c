/*
 * Publishes a validator's status as bindable properties with change signals. fromJson passes an
 * object to parseInfo, parseStatus or both, depending on the keys it holds, and these call the
 * setters. The enabled, numberOfSlots and sam properties have no member of their own: they are
 * computed from the state text and the two lists.
 */
#pragma once

#include "cards/SAM.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

// Status of an RFID validator and the secure access modules in its slots, filled
// from the validator's info and status objects.
class ValidatorRfid : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(int numberOfSlots READ numberOfSlots NOTIFY numberOfSlotsChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString deviceUid READ deviceUid NOTIFY deviceUidChanged)
    Q_PROPERTY(SAM* sam READ sam NOTIFY samChanged)

public:
    explicit ValidatorRfid(QObject* parent = nullptr);

    bool active() const { return mActive; }
    bool enabled() const;
    // Counts the entries whatever their flags: [true, false] gives 2.
    int numberOfSlots() const { return mSlots.size(); }
    const QString& state() const { return mState; }
    const QString& error() const { return mError; }
    const QString& firmware() const { return mFirmware; }
    const QString& version() const { return mVersion; }
    const QString& manufacturer() const { return mManufacturer; }
    const QString& model() const { return mModel; }
    const QString& deviceUid() const { return mDeviceUid; }
    // Null until a status has brought at least one module. The object stays owned by this one and
    // is replaced by the next setSams, so do not keep the pointer.
    SAM* sam() const { return mSams.isEmpty() ? nullptr : mSams.first(); }

    void setActive(bool active);
    void setFirmware(const QString& firmware);
    // Neither parseInfo nor parseStatus calls this; the version has to come from the caller.
    void setVersion(const QString& version);
    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setDeviceUid(const QString& deviceUid);
    void setError(const QString& error);
    void setState(const QString& state);
    void setSlots(const QJsonArray& flags);
    void setSams(const QJsonArray& sams);

    // A missing key empties its property: an object with firmware alone clears the model,
    // manufacturer and device uid.
    void parseInfo(const QJsonObject& json);
    void parseStatus(const QJsonObject& json);
    ValidatorRfid& fromJson(const QJsonObject& json);

signals:
    void activeChanged();
    void enabledChanged();
    void numberOfSlotsChanged();
    void stateChanged();
    void errorChanged();
    void firmwareChanged();
    void versionChanged();
    void manufacturerChanged();
    void modelChanged();
    void deviceUidChanged();
    void samChanged();

private:
    bool mActive = false;
    QString mFirmware;
    QString mVersion;
    QString mManufacturer;
    QString mModel;
    QString mDeviceUid;
    QString mError;
    // Empty until the first state is set, which enabled() treats as not enabled.
    QString mState;
    QVector<bool> mSlots;
    // Children of this object; setSams disposes of them earlier, when it replaces the list.
    QVector<SAM*> mSams;
};
