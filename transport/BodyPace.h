#pragma once

#include <QtGlobal>

// Whether a request body keeps arriving at a minimum rate. Each byte buys time
// at that rate, and no more than the slack can be saved up: a body that stops,
// or slows below the rate, falls behind within the slack, however much it sent
// before. A trickle of a byte or two a second is no progress.
class BodyPace {
public:
    BodyPace(int minBytesPerSecond, int slackMsec);

    // The body starts with a full slack.
    void start(qint64 nowMsec);
    void add(qint64 bytes, qint64 nowMsec);
    bool keepsUp(qint64 nowMsec) const { return nowMsec < mDeadlineMsec; }

private:
    qint64 mMinBytesPerSecond;
    qint64 mSlackMsec;
    qint64 mDeadlineMsec = 0;
};
