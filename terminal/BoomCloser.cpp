#include "terminal/BoomCloser.h"

#include "app/Log.h"
#include "devices/Barrier.h"

namespace {

const LogTag boomCloserLog("BoomCloser");

} // namespace

BoomCloser::BoomCloser(manager::Barrier& barrier, const GateGuard& guard, QObject* parent)
    : QObject(parent)
    , mBarrier(barrier)
    , mGuard(guard) {
    mRetry.setSingleShot(true);
    mRetry.setInterval(RetryMsec);
    connect(&mRetry, &QTimer::timeout, this, &BoomCloser::attempt);
}

void BoomCloser::follow(bool standingOpen) {
    if (standingOpen == mActive)
        return;
    mActive = standingOpen;
    if (!mActive) {
        mRetry.stop();
        mCloseTaken = false;
        boomCloserLog.info() << "Barrier no longer standing open";
        mLogged.clear();
        return;
    }
    attempt();
}

void BoomCloser::attempt() {
    // A close on its way is answered first; the boom's next report decides the next one.
    if (!mActive || mSending)
        return;
    const GateGuard::Verdict may = mGuard.mayCloseBoom();
    if (!may) {
        note(QStringLiteral("WARN: Barrier open with no passage : waiting for the lane to clear (%1)")
                 .arg(may.reason));
        mRetry.start();
        return;
    }
    if (mCloseTaken && comingDown()) {
        mRetry.start();
        return;
    }
    mCloseTaken = false;
    mLogged.clear();
    boomCloserLog.warning() << "WARN: Barrier open with no passage : closing it";
    mSending = true;
    mBarrier.close()
        .done(this,
              [this]() {
                  mSending = false;
                  // Taken: the controller reports the boom coming down, then down. A
                  // boom not read moving down at an attempt is asked again.
                  // A read under way as it went out may tell of the boom before it.
                  mCloseTaken = true;
                  mRequestSeen = mBarrier.statusRequests();
                  mAngleSeen = NoAngle;
                  if (mActive)
                      mRetry.start();
              })
        .fail(this, [this]() {
            mSending = false;
            if (!mActive)
                return;
            boomCloserLog.critical() << "ERROR: Failed to send Barrier close command. Retrying in "
                                     << mRetry.interval() << " msec";
            mRetry.start();
        });
}

bool BoomCloser::comingDown() {
    if (!mBarrier.statusRead())
        return false;
    // No word asked for since the last look: nothing new to judge by. A read
    // under way at that look may repeat the word seen then, on a busy link or
    // two reads close together.
    if (mBarrier.statusWordRequest() <= mRequestSeen)
        return true;
    // A word that still says closing at the same angle: the boom does not move.
    const bool moving = mBarrier.boomClosing() && mBarrier.boomAngle() != mAngleSeen;
    mRequestSeen = mBarrier.statusRequests();
    mAngleSeen = mBarrier.boomAngle();
    return moving;
}

void BoomCloser::note(const QString& line) {
    if (line == mLogged)
        return;
    mLogged = line;
    boomCloserLog.warning() << line;
}
