#pragma once

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The inductive loop detector in the lane, on one input pin of the I/O board. A
// non-zero level means a vehicle stands on the loop.
class Loop : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOccupiedChanged)

public:
    Loop(MIOBoard& board, int pin, QObject* parent = nullptr);

    bool isOccupied() const { return mOccupied; }
    QDateTime lastChange() const { return mLastChange; }
    // Whether the board read the detector's input at its last try and that
    // level has arrived here; when not, isOccupied is only the last level seen.
    bool isKnown() const;

signals:
    void isOccupiedChanged();
    void vehiclePresent();
    void vehicleLeft();
    void isKnownChanged();

private:
    void onGpioStateChanged(int pin, int state);
    void onGpioReadableChanged(int pin, bool readable);

    MIOBoard& mBoard;
    int mPin;
    bool mOccupied = false;
    QDateTime mLastChange;
};

} // namespace manager
