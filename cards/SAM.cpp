/*
 * Turns one JSON object into a module's property values: the JSON constructor delegates to
 * fromJson, which passes each key's value with its change signal to setAndNotify.
 */
#include "cards/SAM.h"

#include "app/Assign.h"

SAM::SAM(QObject* parent)
    : QObject(parent) {}

SAM::SAM(const QJsonObject& json, QObject* parent)
    : QObject(parent) {
    // Nothing can be connected to the new object yet, so signals sent during this call reach no
    // listener.
    fromJson(json);
}

SAM& SAM::fromJson(const QJsonObject& json) {
    setAndNotify(this, mSlot, json.value("slot").toInt(0), &SAM::slotChanged);
    setAndNotify(this, mEnabled, json.value("enabled").toBool(false), &SAM::enabledChanged);
    setAndNotify(this, mUnlocked, json.value("unlocked").toBool(false), &SAM::unlockedChanged);
    setAndNotify(this, mAtr, json.value("atr").toString(), &SAM::atrChanged);
    setAndNotify(this, mBatch, json.value("batch").toString(), &SAM::batchChanged);
    setAndNotify(this, mMode, json.value("mode").toString(), &SAM::modeChanged);
    setAndNotify(this, mName, json.value("name").toString(), &SAM::nameChanged);
    // "2021-03-09" parses; a missing key or another layout gives an invalid QDate.
    setAndNotify(this, mProduction, QDate::fromString(json.value("production").toString(), "yyyy-MM-dd"),
                 &SAM::productionChanged);
    setAndNotify(this, mUid, json.value("uid").toString(), &SAM::uidChanged);
    setAndNotify(this, mVendor, json.value("vendor").toString(), &SAM::vendorChanged);
    setAndNotify(this, mVersion, json.value("version").toString(), &SAM::versionChanged);
    return *this;
}
