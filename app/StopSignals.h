#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT, as a service manager or a terminal sends them, turned
// into a signal on the main thread, so that the program stops the orderly way
// the menu's exit does instead of dying where it stands. The handler itself
// only writes the signal's number into a socket pair; everything else runs in
// the event loop, which reads it. One instance at a time takes the signals;
// destroying it gives them back their earlier handling.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // False when the socket pair or a handler could not be set up (logged).
    bool isInstalled() const { return mInstalled; }

signals:
    void stopRequested(int signal);

private:
    void onReadable();

    int mSockets[2] = {-1, -1};
    QSocketNotifier* mNotifier = nullptr;
    bool mInstalled = false;
};
