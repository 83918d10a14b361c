#include "devices/Loop.h"

#include "app/Log.h"
#include "devices/MIOBoard.h"

namespace manager {

namespace {

const LogTag loopLog("Loop");

} // namespace

Loop::Loop(MIOBoard& board, int pin, QObject* parent)
    : QObject(parent)
    , mBoard(board)
    , mPin(pin) {
    connect(&mBoard, &MIOBoard::gpioStateChanged, this, &Loop::onGpioStateChanged);
    connect(&mBoard, &MIOBoard::gpioReadableChanged, this, &Loop::onGpioReadableChanged);
    mBoard.setGpioDir(mPin, 1);
    mOccupied = mBoard.gpioState(mPin) > 0;
}

bool Loop::isKnown() const {
    return mBoard.gpioReadable(mPin);
}

void Loop::onGpioStateChanged(int pin, int state) {
    if (pin != mPin)
        return;
    loopLog.info() << "Magnetic Loop state changed : " << (state != 0 ? "occupied" : "not-occupied");
    mLastChange = QDateTime::currentDateTime();
    mOccupied = state != 0;
    emit isOccupiedChanged();
    if (mOccupied)
        emit vehiclePresent();
    else
        emit vehicleLeft();
}

void Loop::onGpioReadableChanged(int pin, bool readable) {
    if (pin != mPin)
        return;
    if (!readable) {
        loopLog.warning() << "WARN: Magnetic Loop cannot be read";
        emit isKnownChanged();
        return;
    }
    // The first read of the poll reports no change when it finds the level the
    // board's record starts at, yet the level read at construction may differ (a
    // truck that drove on in between): the known level is the one delivered.
    const int level = mBoard.gpioLevel(mPin);
    if (level >= 0 && (level != 0) != mOccupied)
        onGpioStateChanged(mPin, level);
    loopLog.info() << "Magnetic Loop readable again : " << (mOccupied ? "occupied" : "not-occupied");
    emit isKnownChanged();
}

} // namespace manager
