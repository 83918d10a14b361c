/*
 * Turns level changes of one board pin into press and release signals, and lets callers wait for a
 * press. The board's change signal drives everything: it passes the pin and enabled checks,
 * updates the stored state, then emits. A wait listens to that same press signal, so it cannot
 * resolve while the button is disabled.
 */
#include "devices/Button.h"

#include "app/Log.h"
#include "devices/MIOBoard.h"

#include <QTimer>

#include <limits>
#include <memory>

namespace manager {

namespace {

const int DefaultWaitSec = 300;

const LogTag buttonLog("Button");

} // namespace

Button::Button(MIOBoard& board, int pin, QObject* parent)
    : QObject(parent)
    , mBoard(board)
    , mPin(pin) {
    connect(&mBoard, &MIOBoard::gpioStateChanged, this, &Button::onGpioStateChanged);
    mBoard.setGpioDir(mPin, 1);
    // Takes the starting level without a signal; zero or a negative value counts as not pressed.
    mPressed = mBoard.gpioState(mPin) > 0;
}

void Button::onGpioStateChanged(int pin, int state) {
    if (pin != mPin || !mEnabled)
        return;
    buttonLog.info() << "User Button state changed : " << (state != 0 ? "pressed" : "not pressed");
    if (state != 0) {
        // State is stored before the signals, so directly connected slots already read the new
        // values.
        mPressed = true;
        mLastPress = QDateTime::currentDateTime();
        emit lastPressChanged();
        emit isPressedChanged();
        emit pressed();
    } else {
        mPressed = false;
        emit isPressedChanged();
        emit released();
    }
}

void Button::enable() {
    if (mEnabled)
        return;
    buttonLog.info() << "User button enabled";
    mEnabled = true;
    emit isEnabledChanged();
}

void Button::disable() {
    if (!mEnabled)
        return;
    buttonLog.info() << "User button disabled";
    mEnabled = false;
    emit isEnabledChanged();
}

Deferred<> Button::waitPress(int sec) {
    Deferred<> result;
    auto* timer = new QTimer(this);
    // Each wait detaches only its own press watcher, so that waits pending side
    // by side all see the press.
    auto watcher = std::make_shared<QMetaObject::Connection>();

    *watcher = connect(this, &Button::pressed, this, [result, timer, watcher]() {
        timer->stop();
        timer->deleteLater();
        // The handle is shared because this lambda is built before connect returns it.
        disconnect(*watcher);
        result.resolve();
    });
    connect(timer, &QTimer::timeout, this, [result, timer, watcher]() {
        // The timer is still emitting here, hence the deferred deletion.
        timer->deleteLater();
        disconnect(*watcher);
        result.reject();
    });

    // Zero or less starts no timer: the wait then has no time limit.
    if (sec > 0) {
        timer->setSingleShot(true);
        // Widened before multiplying: 3000000 s gives 3000000000 ms, capped at 2147483647.
        timer->start(static_cast<int>(qMin<qint64>(qint64(sec) * 1000, std::numeric_limits<int>::max())));
    }
    return result;
}

Deferred<> Button::waitPress() {
    return waitPress(DefaultWaitSec);
}

} // namespace manager
