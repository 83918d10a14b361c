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
    const int level = mBoard.gpioState(mPin);
    mOccupied = level > 0;
    // Read here: until the board's poll delivers its first reading, the loop
    // counts as read, not as one never read, as long as no read fails.
    if (level >= 0) {
        mEverRead = true;
        mUnread.start();
        mFailuresAtRead = mBoard.gpioFailures(mPin);
    }
}

bool Loop::isKnown() const {
    return mBoard.gpioReadable(mPin);
}

qint64 Loop::unreadMsec() const {
    if (isKnown())
        return 0;
    if (!mEverRead)
        return -1;
    // Not handed over yet, but read: a busy main thread is no unread loop.
    if (mBoard.gpioFailures(mPin) == mFailuresAtRead)
        return 0;
    // Readable a moment ago: the loss is being announced right now.
    return mUnread.isValid() ? mUnread.elapsed() : 0;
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
        mUnread.start();
        emit isKnownChanged();
        return;
    }
    mEverRead = true;
    mUnread.invalidate();
    mFailuresAtRead = mBoard.gpioFailures(mPin);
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
