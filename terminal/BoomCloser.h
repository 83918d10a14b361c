#pragma once

#include "terminal/GateGuard.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {
class Barrier;
}

// Closes a boom that stands open while no passage runs: left up by a stop or a
// crash in the middle of a passage, or by an open whose answer was lost. It
// closes only when the guard allows it, asks again every second while the lane
// is not free, the controller refuses, or the boom it took a close for is not
// read moving down, and logs each reason once.
class BoomCloser : public QObject {
    Q_OBJECT

public:
    static constexpr int RetryMsec = 1000;

    BoomCloser(manager::Barrier& barrier, const GateGuard& guard, QObject* parent = nullptr);

    // Whether the boom stands open with nobody else to close it.
    void follow(bool standingOpen);
    bool isActive() const { return mActive; }
    // Shorter only in tests.
    void setRetryMsec(int msec) { mRetry.setInterval(msec); }

private:
    void attempt();
    // Whether the boom is read moving down since the last look: a word with
    // the closing bit and a new angle, or no word read since over a live link.
    bool comingDown();
    // Logs a waiting reason once while it holds.
    void note(const QString& line);

    manager::Barrier& mBarrier;
    const GateGuard& mGuard;
    QTimer mRetry;
    bool mActive = false;
    bool mSending = false;
    // The controller took the last close: while the boom is read moving down
    // it is carrying it out, and nothing is asked again.
    bool mCloseTaken = false;
    // The barrier's status reads asked for, and the boom's angle, at the last
    // look; no angle a word can give before the first look after a close.
    static constexpr unsigned NoAngle = 256;
    quint64 mRequestSeen = 0;
    unsigned mAngleSeen = NoAngle;
    // The last waiting line logged, so that a reason that holds is logged once.
    QString mLogged;
};
