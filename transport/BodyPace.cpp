#include "transport/BodyPace.h"

#include <algorithm>

BodyPace::BodyPace(int minBytesPerSecond, int slackMsec)
    : mMinBytesPerSecond(std::max(1, minBytesPerSecond))
    , mSlackMsec(std::max(0, slackMsec)) {}

void BodyPace::start(qint64 nowMsec) {
    mDeadlineMsec = nowMsec + mSlackMsec;
}

void BodyPace::add(qint64 bytes, qint64 nowMsec) {
    // A body that fell behind keeps what it owes: it counts as arriving again
    // once its bytes have made up for the time lost.
    const qint64 earned = std::max<qint64>(0, bytes) * 1000 / mMinBytesPerSecond;
    mDeadlineMsec = std::min(mDeadlineMsec + earned, nowMsec + mSlackMsec);
}
