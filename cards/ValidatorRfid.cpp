/*
 * Splits incoming JSON into info and status parts and stores the values through setters. The
 * scalar setters share update(), which signals only a real change, while the slot and module lists
 * are rebuilt and signalled on each call. The state is kept as text made by the RFID helpers, and
 * enabled() is derived from that text.
 */
#include "cards/ValidatorRfid.h"

#include "app/Log.h"
#include "cards/RFID.h"

namespace {

const LogTag validatorRfidLog("ValidatorRfid");

// The new value is stored before the signal goes out, so a directly connected slot already reads
// it. Returns whether anything changed.
template <typename T, typename Signal>
bool update(ValidatorRfid* validator, T& member, const T& value, Signal signal) {
    if (member == value)
        return false;
    member = value;
    emit(validator->*signal)();
    return true;
}

} // namespace

ValidatorRfid::ValidatorRfid(QObject* parent)
    : QObject(parent) {}

bool ValidatorRfid::enabled() const {
    return mState == "Searching" || mState == "CardFound";
}

void ValidatorRfid::setActive(bool active) {
    update(this, mActive, active, &ValidatorRfid::activeChanged);
}

void ValidatorRfid::setFirmware(const QString& firmware) {
    update(this, mFirmware, firmware, &ValidatorRfid::firmwareChanged);
}

void ValidatorRfid::setVersion(const QString& version) {
    update(this, mVersion, version, &ValidatorRfid::versionChanged);
}

void ValidatorRfid::setManufacturer(const QString& manufacturer) {
    update(this, mManufacturer, manufacturer, &ValidatorRfid::manufacturerChanged);
}

void ValidatorRfid::setModel(const QString& model) {
    update(this, mModel, model, &ValidatorRfid::modelChanged);
}

void ValidatorRfid::setDeviceUid(const QString& deviceUid) {
    update(this, mDeviceUid, deviceUid, &ValidatorRfid::deviceUidChanged);
}

void ValidatorRfid::setError(const QString& error) {
    update(this, mError, error, &ValidatorRfid::errorChanged);
}

void ValidatorRfid::setState(const QString& state) {
    // enabled() follows from the state, so it is announced with each state change even when it
    // stays the same, as from "Searching" to "CardFound".
    if (update(this, mState, state, &ValidatorRfid::stateChanged))
        emit enabledChanged();
}

void ValidatorRfid::setSlots(const QJsonArray& flags) {
    mSlots.resize(0);
    for (const QJsonValue& flag : flags)
        mSlots.append(flag.toBool(false));
    emit numberOfSlotsChanged();
}

void ValidatorRfid::setSams(const QJsonArray& sams) {
    // deleteLater keeps the old modules alive until control returns to the event loop, so a
    // handler still using one from sam() does not read freed memory.
    for (SAM* sam : qAsConst(mSams))
        sam->deleteLater();
    mSams.clear();
    for (const QJsonValue& entry : sams)
        mSams.append(new SAM(entry.toObject(), this));
    emit samChanged();
}

void ValidatorRfid::parseInfo(const QJsonObject& json) {
    setFirmware(json.value("firmware").toString());
    setModel(json.value("model").toString());
    setManufacturer(json.value("manufacturer").toString());
    setDeviceUid(json.value("uid").toString());
}

void ValidatorRfid::parseStatus(const QJsonObject& json) {
    setActive(json.value("active").toBool(false));
    // Set before the state, so a stateChanged handler reads the error of the same message; slots
    // and modules still hold the earlier values then.
    setError(json.value("error").toString());
    // The validator numbers its states as the reader service does.
    setState(manager::RFID::stateToStr(manager::RFID::stateFromJson(json.value("state"), validatorRfidLog)));
    setSlots(json.value("slots").toArray());
    setSams(json.value("sams").toArray());
}

ValidatorRfid& ValidatorRfid::fromJson(const QJsonObject& json) {
    // The two key tests are independent: an object with both keys fills both parts, one with
    // neither changes nothing.
    if (json.contains("firmware"))
        parseInfo(json);
    if (json.contains("state"))
        parseStatus(json);
    return *this;
}
