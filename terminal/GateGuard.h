#pragma once

#include <QString>

namespace manager {
class Barrier;
class Loop;
} // namespace manager

// The one place that decides whether the gate may act: begin a passage, offer
// a card, open the boom, close the boom. Every path that acts asks it (the passages, their
// retries and bounds, the hand-back of a failed passage's card, the remote
// requests, a boom found standing open) and none keeps a rule of its own. A
// reading nobody could make is neither "vehicle" nor "free": it allows no
// offer, no open and no close.
class GateGuard {
public:
    // Allowed, or refused with the reason for the log and the requester.
    struct Verdict {
        bool allowed = false;
        QString reason;
        explicit operator bool() const { return allowed; }
    };

    // Why no passage could complete, as readiness and a failed passage name it.
    static const QString BarrierInactive;
    static const QString LoopUnread;
    // How long a loop read before may go unread before it counts as unread.
    static constexpr int LoopSettleMsec = 1000;

    GateGuard(const manager::Loop& loop, const manager::Barrier& barrier);

    // Not once the program is to end: a passage begun then would be cut short
    // with a card out or the boom up. Not under a boom standing open either: a
    // truck could drive through before any permission. A priority open holds
    // the terminal out of service anyway.
    Verdict mayBeginPassage() const;
    // The program is to end once the passage in progress has ended: from now
    // on no passage begins. There is no way back within the run.
    void decideStop() { mStopDecided = true; }
    bool isStopDecided() const { return mStopDecided; }
    // Taking a driver's card in binds a passage to see it through, with its
    // record: not once the program is to end. A passage under way asks it
    // for a card of its own, as a passage that begins asks mayBeginPassage().
    Verdict mayTakeCard() const;

    // Only for a vehicle known to stand on the terminal's loop: a card in the
    // mouth or a raised boom with nobody there goes to whoever comes next.
    Verdict mayOfferCard() const;
    // A priority open is the operator's override: the terminal is out of
    // service while it holds, and it needs no vehicle.
    Verdict mayOpenBoom(bool priority = false) const;
    // Only onto a lane every reading vouches for: the terminal's loop read and
    // free, and the barrier's loops A and B read over a live link, free and
    // without a fault.
    Verdict mayCloseBoom() const;

    // Whether a passage begun now could complete: its boom needs a controller
    // the terminal reaches, and its card offer and its open a vehicle known on
    // the loop. Readiness asks this, and a passage asks it once more before its
    // card is committed. A loop read before that has gone unread for less than
    // the settle still counts as read: a failed poll or two is no fault. One
    // never read counts at once.
    Verdict mayCompletePassage() const;
    // Until a loop gone unread counts as unread; 0 when it is read, was never
    // read, or counts already.
    int loopSettleLeftMsec() const;
    // Shorter or longer only in tests.
    void setLoopSettleMsec(int msec) { mLoopSettleMsec = msec; }

private:
    Verdict vehicleKnown() const;

    const manager::Loop& mLoop;
    const manager::Barrier& mBarrier;
    bool mStopDecided = false;
    int mLoopSettleMsec = LoopSettleMsec;
};
