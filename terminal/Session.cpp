#include "terminal/Session.h"

#include "cards/ZEDUd1Ediv.h"
#include "devices/DOZReading.h"

#include <QMetaType>

namespace {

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
    switch (state) {
    case Stopped:
        return QStringLiteral("Stopped");
    case Idle:
        return QStringLiteral("Idle");
    case DataCollect:
        return QStringLiteral("DataCollect");
    case WaitUser:
        return QStringLiteral("WaitUser");
    case Permission:
        return QStringLiteral("Permission");
    case CardProcess:
        return QStringLiteral("CardProcess");
    case WaitCollect:
        return QStringLiteral("WaitCollect");
    case Exit:
        return QStringLiteral("Exit");
    case PostExit:
        return QStringLiteral("PostExit");
    case Error:
        return QStringLiteral("Error");
    }
    return QStringLiteral("Unknown");
}

template <typename T>
void Session::assign(T& field, const T& value, void (Session::*changed)()) {
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

void Session::setState(Session::State state) {
    if (state == mState)
        return;
    const State prev = mState;
    // Stored first: a receiver that reads state() sees the new one.
    mState = state;
    emit stateChanged(prev, state);
}

void Session::setResult(bool result) {
    assign(mResult, result, &Session::resultChanged);
}

void Session::setError(const QString& error) {
    assign(mError, error, &Session::errorChanged);
}

void Session::setStart(const QDateTime& start) {
    assign(mStart, start, &Session::startChanged);
}

void Session::setEnd(const QDateTime& end) {
    assign(mEnd, end, &Session::endChanged);
}

void Session::setUuid(const QString& uuid) {
    assign(mUuid, uuid, &Session::uuidChanged);
}

void Session::setType(const QString& type) {
    assign(mType, type, &Session::typeChanged);
}

void Session::setDeviceId(const QString& deviceId) {
    assign(mDeviceId, deviceId, &Session::deviceIdChanged);
}

void Session::setCustomsId(const QString& customsId) {
    assign(mCustomsId, customsId, &Session::customsIdChanged);
}

void Session::setLocationId(const QString& locationId) {
    assign(mLocationId, locationId, &Session::locationIdChanged);
}

// Readings compare by identity: a new reading of the same camera is news even
// when it reads the same.
void Session::setReadings(const Readings& readings) {
    assign(mReadings, readings, &Session::readingsChanged);
}

void Session::setCardId(const QString& cardId) {
    assign(mCardId, cardId, &Session::cardIdChanged);
}

void Session::setCard(const QSharedPointer<ZEDUd1Ediv>& card) {
    mCard = card;
}

void Session::setCardReturned(bool cardReturned) {
    assign(mCardReturned, cardReturned, &Session::cardReturnedChanged);
}

void Session::setButtonPressed(bool buttonPressed) {
    assign(mButtonPressed, buttonPressed, &Session::buttonPressedChanged);
}

bool Session::inProgress() const {
    return mState != Stopped && mState != Idle;
}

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
    if (first && !first->containerCode().isEmpty() && first->containerCode() != NoContainerCode)
        return first;
    return mReadings.value(SecondContainerCamera);
}

QList<QSharedPointer<DOZReading>> Session::ccrReadings() const {
    QList<QSharedPointer<DOZReading>> result;
    for (auto it = mReadings.cbegin(); it != mReadings.cend(); ++it) {
        if (it.key().contains(ContainerCameraMark))
            result.append(it.value());
    }
    return result;
}
