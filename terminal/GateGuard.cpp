/*
 * Turns the present loop and barrier readings, plus a stop flag, into allow-or-refuse verdicts. No
 * verdict is stored, so each holds only for the moment it is asked. Checks run in order and the
 * first that fails supplies the reason, which is why a loop must be known before its occupancy
 * counts.
 */
#include "terminal/GateGuard.h"

#include "devices/Barrier.h"
#include "devices/Loop.h"

#include <algorithm>

namespace {

GateGuard::Verdict allow() {
    return {true, QString()};
}

GateGuard::Verdict refuse(const QString& reason) {
    return {false, reason};
}

} // namespace

const QString GateGuard::BarrierInactive = QStringLiteral("Barrier inactive");
const QString GateGuard::LoopUnread = QStringLiteral("Loop cannot be read");

GateGuard::GateGuard(const manager::Loop& loop, const manager::Barrier& barrier)
    : mLoop(loop)
    , mBarrier(barrier) {}

GateGuard::Verdict GateGuard::vehicleKnown() const {
    if (!mLoop.isKnown())
        return refuse(QStringLiteral("loop reading unknown"));
    if (!mLoop.isOccupied())
        return refuse(QStringLiteral("no vehicle on the loop"));
    return allow();
}

GateGuard::Verdict GateGuard::mayBeginPassage() const {
    if (mStopDecided)
        return refuse(QStringLiteral("terminal stopping"));
    // A boom that is up under priority passes this check.
    if (mBarrier.notDown() && !mBarrier.isPriority())
        return refuse(QStringLiteral("boom standing open"));
    return allow();
}

GateGuard::Verdict GateGuard::mayTakeCard() const {
    if (mStopDecided)
        return refuse(QStringLiteral("terminal stopping"));
    return allow();
}

GateGuard::Verdict GateGuard::mayOfferCard() const {
    return vehicleKnown();
}

GateGuard::Verdict GateGuard::mayOpenBoom(bool priority) const {
    return priority ? allow() : vehicleKnown();
}

GateGuard::Verdict GateGuard::mayCloseBoom() const {
    if (!mLoop.isKnown())
        return refuse(QStringLiteral("loop reading unknown"));
    if (mLoop.isOccupied())
        return refuse(QStringLiteral("vehicle on the loop"));
    // Asked before loopA() and loopB(), so that their "free" is not relied on while in doubt; the
    // doubt's own text becomes the reason.
    const QString loops = mBarrier.loopDoubt();
    if (!loops.isEmpty())
        return refuse(loops);
    if (mBarrier.loopA())
        return refuse(QStringLiteral("vehicle on loop A"));
    if (mBarrier.loopB())
        return refuse(QStringLiteral("vehicle on loop B"));
    return allow();
}

GateGuard::Verdict GateGuard::mayCompletePassage() const {
    // Reached: a status word came over the link that is up now. Before it, the
    // link cannot say whether the boom stands open; without a link no open
    // leaves. A controller that reports a fault is still reached.
    if (!mBarrier.statusRead())
        return refuse(BarrierInactive);
    if (!mLoop.isKnown() && loopSettleLeftMsec() == 0)
        return refuse(LoopUnread);
    return allow();
}

// Zero alone is ambiguous: a known loop gives it too, so mayCompletePassage() tests isKnown()
// first.
int GateGuard::loopSettleLeftMsec() const {
    if (mLoop.isKnown())
        return 0;
    const qint64 unread = mLoop.unreadMsec();
    // Negative means never read: no settle time is granted.
    if (unread < 0)
        return 0;
    // With the default 1000 msec, 300 unread leaves 700; 1500 unread gives 0, not -500.
    return int(std::max<qint64>(0, mLoopSettleMsec - unread));
}
