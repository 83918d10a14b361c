#pragma once

#include <QObject>

#include <csignal>
#include <iterator>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP, as a service manager or a terminal sends them,
// turned into a signal on the main thread, so that the program stops the
// orderly way the menu's exit does instead of dying where it stands. The
// handler itself only writes the signal's number into a socket pair;
// everything else runs in the event loop, which reads it. One instance at a
// time takes the signals; destroying it gives them back their earlier
// handling. A SIGHUP the program was started ignoring (nohup) stays ignored.
class StopSignals : public QObject {
    Q_OBJECT
public:
    // SIGHUP: the terminal the program was started from has closed.
    static constexpr int Handled[] = {SIGTERM, SIGINT, SIGHUP};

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
    // Per handled signal: whether it was taken, and its handling before.
    bool mTaken[std::size(Handled)] = {};
    struct sigaction mEarlier[std::size(Handled)] = {};
};
