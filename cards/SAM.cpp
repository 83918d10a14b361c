#include "cards/SAM.h"

namespace {

template <typename T, typename Signal>
void update(SAM* sam, T& member, const T& value, Signal signal) {
    if (member == value)
        return;
    member = value;
    emit(sam->*signal)();
}

} // namespace

SAM::SAM(QObject* parent)
    : QObject(parent) {}

SAM::SAM(const QJsonObject& json, QObject* parent)
    : QObject(parent) {
    fromJson(json);
}

SAM& SAM::fromJson(const QJsonObject& json) {
    update(this, mSlot, json.value("slot").toInt(0), &SAM::slotChanged);
    update(this, mEnabled, json.value("enabled").toBool(false), &SAM::enabledChanged);
    update(this, mUnlocked, json.value("unlocked").toBool(false), &SAM::unlockedChanged);
    update(this, mAtr, json.value("atr").toString(), &SAM::atrChanged);
    update(this, mBatch, json.value("batch").toString(), &SAM::batchChanged);
    update(this, mMode, json.value("mode").toString(), &SAM::modeChanged);
    update(this, mName, json.value("name").toString(), &SAM::nameChanged);
    update(this, mProduction, QDate::fromString(json.value("production").toString(), "yyyy-MM-dd"),
           &SAM::productionChanged);
    update(this, mUid, json.value("uid").toString(), &SAM::uidChanged);
    update(this, mVendor, json.value("vendor").toString(), &SAM::vendorChanged);
    update(this, mVersion, json.value("version").toString(), &SAM::versionChanged);
    return *this;
}
