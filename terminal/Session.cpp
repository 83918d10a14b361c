/*
 * Holds the data of the current vehicle passage and tells listeners about changes. Most setters
 * compare, store and signal through setAndNotify; setState also passes on the state it left, and
 * the card and the record flag change without a signal. The setters do not reset or check one
 * another, so whoever writes the session must clear it for the next passage and keep the order of
 * steps. The reading lookups pick a camera's result from the map by name, or by a fixed preference
 * when no name is given.
 */
#include "terminal/Session.h"

#include "app/Assign.h"
#include "app/EnumText.h"
#include "cards/ZEDUd1Ediv.h"
#include "devices/DOZReading.h"

#include <QMetaType>

namespace {

// Camera names as they occur as keys in the readings map; the lookups without a name depend on
// this exact spelling.
const QString FrontPlateCamera = QStringLiteral("alpr1");
const QString BackPlateCamera = QStringLiteral("alpr2");
const QString FirstContainerCamera = QStringLiteral("ccr1");
const QString SecondContainerCamera = QStringLiteral("ccr2");
const QString ContainerCameraMark = QStringLiteral("ccr");
// What a container camera reports when it saw no code.
const QString NoContainerCode = QStringLiteral("NONE");

} // namespace

Session::Session(QObject* parent)
    : QObject(parent) {
    // The engines and the terminal follow stateChanged through queued
    // connections, which copy the states by their registered type.
    qRegisterMetaType<Session::State>("Session::State");
}

QString Session::stateToStr(Session::State state) {
    return enumText(state);
}

void Session::setState(Session::State state) {
    if (state == mState)
        return;
    // Kept because mState is overwritten before the emit. Both states travel in the signal, so a
    // queued receiver still learns which change it is handling even if the session has moved on by
    // then.
    const State prev = mState;
    // Stored first: a receiver that reads state() sees the new one.
    mState = state;
    emit stateChanged(prev, state);
}

void Session::setResult(bool result) {
    setAndNotify(this, mResult, result, &Session::resultChanged);
}

void Session::setError(const QString& error) {
    setAndNotify(this, mError, error, &Session::errorChanged);
}

void Session::setStart(const QDateTime& start) {
    setAndNotify(this, mStart, start, &Session::startChanged);
}

void Session::setEnd(const QDateTime& end) {
    setAndNotify(this, mEnd, end, &Session::endChanged);
}

void Session::setUuid(const QString& uuid) {
    setAndNotify(this, mUuid, uuid, &Session::uuidChanged);
}

void Session::setType(const QString& type) {
    setAndNotify(this, mType, type, &Session::typeChanged);
}

void Session::setDeviceId(const QString& deviceId) {
    setAndNotify(this, mDeviceId, deviceId, &Session::deviceIdChanged);
}

void Session::setCustomsId(const QString& customsId) {
    setAndNotify(this, mCustomsId, customsId, &Session::customsIdChanged);
}

void Session::setLocationId(const QString& locationId) {
    setAndNotify(this, mLocationId, locationId, &Session::locationIdChanged);
}

// Readings compare by identity: a new reading of the same camera is news even
// when it reads the same.
void Session::setReadings(const Readings& readings) {
    setAndNotify(this, mReadings, readings, &Session::readingsChanged);
}

void Session::setCardId(const QString& cardId) {
    setAndNotify(this, mCardId, cardId, &Session::cardIdChanged);
}

// Emits nothing, so a change of card has to be read through card() or holdsCardOrPress(). Passing
// a null pointer drops the session's share of the card.
void Session::setCard(const QSharedPointer<ZEDUd1Ediv>& card) {
    mCard = card;
}

void Session::setCardReturned(bool cardReturned) {
    setAndNotify(this, mCardReturned, cardReturned, &Session::cardReturnedChanged);
}

void Session::setButtonPressed(bool buttonPressed) {
    setAndNotify(this, mButtonPressed, buttonPressed, &Session::buttonPressedChanged);
}

void Session::setOpenSent(bool openSent) {
    setAndNotify(this, mOpenSent, openSent, &Session::openSentChanged);
}

void Session::setBoomReadUp(bool boomReadUp) {
    setAndNotify(this, mBoomReadUp, boomReadUp, &Session::boomReadUpChanged);
}

// No signal here either; holdsCardOrPress() picks the flag up when it is next asked.
void Session::setRecordReserved(bool reserved) {
    mRecordReserved = reserved;
}

bool Session::inProgress() const {
    // Written as an exclusion, so a state added to the enum counts as in progress until it is
    // named here.
    return mState != Stopped && mState != Idle;
}

// A front reading wins by being there, even if it holds no plate. The result is null when the
// named camera, or both default ones, have no reading, so callers must check it.
QSharedPointer<DOZReading> Session::alprReading(const QString& name) const {
    if (!name.isEmpty())
        return mReadings.value(name);
    const QSharedPointer<DOZReading> front = mReadings.value(FrontPlateCamera);
    if (front)
        return front;
    return mReadings.value(BackPlateCamera);
}

QSharedPointer<DOZReading> Session::ccrReading(const QString& name) const {
    if (!name.isEmpty())
        return mReadings.value(name);
    const QSharedPointer<DOZReading> first = mReadings.value(FirstContainerCamera);
    // Stricter than the plate lookup: a first reading that is empty or "NONE" gives way to the
    // second camera. The second is not tested, so with "NONE" from both the caller gets the second
    // reading, and null if that camera has none.
    if (first && !first->containerCode().isEmpty() && first->containerCode() != NoContainerCode)
        return first;
    return mReadings.value(SecondContainerCamera);
}

QList<QSharedPointer<DOZReading>> Session::ccrReadings() const {
    QList<QSharedPointer<DOZReading>> result;
    for (auto it = mReadings.cbegin(); it != mReadings.cend(); ++it) {
        // Matches the mark anywhere in the name, not just the two cameras above. QMap iterates in
        // key order, which is by text: "ccr10" comes before "ccr2".
        if (it.key().contains(ContainerCameraMark))
            result.append(it.value());
    }
    return result;
}
