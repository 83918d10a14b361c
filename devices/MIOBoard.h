#pragma once

#include "deferred/deferreddata.h"

#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QThread>
#include <QTimer>

#include <memory>

namespace manager {

class SusiLibrary;

// The terminal's I/O board: its eight general-purpose pins through the board
// maker's GPIO library, polled every 100 ms for level changes of the input pins,
// the board's identity, and the brightness of the display on HDMI-1 (xrandr).
//
// The poll runs on a thread of its own and each change it sees is handed to
// the main thread in order: a short press while the main thread is busy (a
// locked database, a slow step) is reported late, never lost. The library is
// called by one thread at a time.
class MIOBoard : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY
                   displayBrightnessChanged)

public:
    // One pin as this link last saw it. Direction 0 keeps the pin out of the poll.
    struct GPIOMonitor {
        int pin = 0;
        int direction = 0;
        int level = 1;
        // The last read delivered to the main thread succeeded, its level with
        // it: a read still on its way says nothing yet. Written there only.
        bool readable = false;
        // Failed reads so far: a level on its way counts as readable only when
        // no read failed after it.
        quint64 failures = 0;
        // The poll thread's own last read succeeded.
        bool polled = false;
        // The level last delivered to the main thread, -1 before the first.
        int delivered = -1;
    };

    explicit MIOBoard(QObject* parent = nullptr);
    ~MIOBoard() override;

    // Tests that drive thousands of passages through the pins poll them faster
    // than the board's 100 ms; the program keeps that.
    void setPollIntervalMsec(int msec);

    QString manufacturer() const { return mManufacturer; }
    QString model() const { return mModel; }
    QString firmware() const { return mFirmware; }

    // The library's answer for one pin, -1 when it cannot be read.
    int gpioDir(int pin);
    int gpioState(int pin);
    // Whether the pin's level was read at its last try: a board that lost its
    // link leaves the last level in place, which then says nothing.
    bool gpioReadable(int pin) const;
    // The level the poll last delivered to the main thread, -1 before its first
    // read: a first read equal to the record's starting level is no change, yet
    // may differ from what a pin's user read when it was made.
    int gpioLevel(int pin) const;
    // Reads of the pin that failed so far, the poll's and the direct ones: a
    // pin whose count has not moved since a good read has not failed since,
    // whether or not the poll's reading has reached the main thread yet.
    quint64 gpioFailures(int pin) const;

    void setGpioDir(int pin, int dir);
    void setGpioState(int pin, int state);

    // Percent 0 to 100, -1 when the display cannot be queried or has not
    // answered yet. The display is asked in the background at each read, and
    // displayBrightnessChanged tells when its answer differs: the display tool
    // is never waited for on the main thread.
    int displayBrightness();
    // Applied in the background, one setting at a time; a newer one asked
    // meanwhile replaces any that has not started.
    void setDisplayBrightness(int percent);

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void gpioStateChanged(int pin, int state);
    // A pin's level became readable or unreadable; on the main thread, in order
    // with the level changes.
    void gpioReadableChanged(int pin, bool readable);
    void gpioDirChanged(int pin, int dir);
    void displayBrightnessChanged();

private:
    void onGpiosMonitor();
    // On the main thread: the level read, and with it the pin's readability.
    void deliver(int pin, int from, int to, bool changed, quint64 failures);
    void lose(int pin);
    // The display's brightness in percent, -1 after an error line.
    Deferred<int> brightnessXrandr();
    void refreshBrightness();
    void applyBrightness();
    QString boardString(unsigned id);
    bool validPin(int pin) const;

    // Guards the library and the pins' records: the poll thread reads both. Held
    // by the main thread while it announces a change it made, whose handlers may read a pin.
    mutable QRecursiveMutex mLock;
    QList<GPIOMonitor> mGpios;
    QString mManufacturer;
    QString mModel;
    QString mFirmware;
    std::unique_ptr<SusiLibrary> mSusi;
    int mBrightness = -1;
    bool mBrightnessAsked = false;
    bool mBrightnessSetting = false;
    // The setting asked while another was applied, -1 for none.
    int mBrightnessWanted = -1;
    QThread mPollThread;
    QTimer* mPoll = nullptr;
};

} // namespace manager
