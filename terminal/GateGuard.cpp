#include "terminal/GateGuard.h"

#include "devices/Barrier.h"
#include "devices/Loop.h"

namespace {

GateGuard::Verdict allow() {
    return {true, QString()};
}

GateGuard::Verdict refuse(const QString& reason) {
    return {false, reason};
}

} // namespace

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
    const QString loops = mBarrier.loopDoubt();
    if (!loops.isEmpty())
        return refuse(loops);
    if (mBarrier.loopA())
        return refuse(QStringLiteral("vehicle on loop A"));
    if (mBarrier.loopB())
        return refuse(QStringLiteral("vehicle on loop B"));
    return allow();
}
