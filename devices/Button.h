#pragma once

#include "deferred/deferreddata.h"

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The driver's push button on one input pin of the I/O board. A non-zero level
// is a press. Every level change the board reports is passed on while enabled.
class Button : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isPressed READ isPressed NOTIFY isPressedChanged)
    Q_PROPERTY(QDateTime lastPress READ lastPress NOTIFY lastPressChanged)

public:
    Button(MIOBoard& board, int pin, QObject* parent = nullptr);

    bool isEnabled() const { return mEnabled; }
    bool isPressed() const { return mPressed; }
    QDateTime lastPress() const { return mLastPress; }

signals:
    void isEnabledChanged();
    void isPressedChanged();
    void lastPressChanged();
    void pressed();
    void released();

public slots:
    void enable();
    void disable();
    // Resolved by the next press, rejected when sec seconds pass first (no limit
    // when sec is 0 or less).
    Deferred<> waitPress(int sec);
    Deferred<> waitPress();

private:
    void onGpioStateChanged(int pin, int state);

    MIOBoard& mBoard;
    int mPin;
    bool mEnabled = true;
    bool mPressed = false;
    QDateTime mLastPress;
};

} // namespace manager
