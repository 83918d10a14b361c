/*
 * Holds the values of one module as read-only properties with change signals, so that interface
 * code can bind to them. There are no setters: values enter through fromJson, called directly or
 * by the JSON constructor. ValidatorRfid creates these objects with itself as parent and replaces
 * them when a new module list arrives, so a pointer to one is short-lived.
 */
#pragma once

#include <QDate>
#include <QJsonObject>
#include <QObject>
#include <QString>

// One secure access module in a slot of an RFID validator, as the validator
// describes it.
class SAM : public QObject {
    Q_OBJECT
    Q_PROPERTY(int slot READ slot NOTIFY slotChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool unlocked READ unlocked NOTIFY unlockedChanged)
    Q_PROPERTY(QString atr READ atr NOTIFY atrChanged)
    Q_PROPERTY(QString batch READ batch NOTIFY batchChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QDate production READ production NOTIFY productionChanged)
    Q_PROPERTY(QString uid READ uid NOTIFY uidChanged)
    Q_PROPERTY(QString vendor READ vendor NOTIFY vendorChanged)
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)

public:
    explicit SAM(QObject* parent = nullptr);
    // Goes through fromJson, so a key missing from the object leaves the same value as the plain
    // constructor.
    SAM(const QJsonObject& json, QObject* parent = nullptr);

    int slot() const { return mSlot; }
    bool enabled() const { return mEnabled; }
    bool unlocked() const { return mUnlocked; }
    const QString& atr() const { return mAtr; }
    const QString& batch() const { return mBatch; }
    const QString& mode() const { return mMode; }
    const QString& name() const { return mName; }
    // Check isValid() before use: the date is invalid until fromJson has parsed a "yyyy-MM-dd"
    // text.
    const QDate& production() const { return mProduction; }
    const QString& uid() const { return mUid; }
    const QString& vendor() const { return mVendor; }
    const QString& version() const { return mVersion; }

    // Every key is taken; a missing one resets its member to the default.
    SAM& fromJson(const QJsonObject& json);

signals:
    void slotChanged();
    void enabledChanged();
    void unlockedChanged();
    void atrChanged();
    void batchChanged();
    void modeChanged();
    void nameChanged();
    void productionChanged();
    void uidChanged();
    void vendorChanged();
    void versionChanged();

private:
    // The initial values here match the fallbacks in fromJson; change them together.
    int mSlot = 0;
    bool mEnabled = false;
    bool mUnlocked = false;
    QString mAtr;
    QString mBatch;
    QString mMode;
    QString mName;
    QDate mProduction;
    QString mUid;
    QString mVendor;
    QString mVersion;
};
