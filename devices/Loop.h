#pragma once

#include <QDateTime>
#include <QElapsedTimer>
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
    // How long the loop has gone unread since its last good reading (the poll's,
    // or the one made when this link was built): 0 while it is read, or while
    // no read has failed since (the poll's reading is on its way), -1 when it
    // was never read.
    qint64 unreadMsec() const;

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
    bool mEverRead = false;
    QElapsedTimer mUnread;
    // The board's count of failed reads of the pin at the last good reading.
    quint64 mFailuresAtRead = 0;
};

} // namespace manager
