#include "transport/RefusalLog.h"

#include <algorithm>

RefusalLog::RefusalLog(const LogTag& tag, QObject* parent)
    : QObject(parent)
    , mTag(tag) {
    mClock.start();
    mTimer.setSingleShot(true);
    connect(&mTimer, &QTimer::timeout, this, &RefusalLog::flush);
}

void RefusalLog::setInterval(int msec) {
    mInterval = std::max(1, msec);
}

void RefusalLog::refused(const QString& peer, const QString& address, const QString& reason) {
    note(mRefused, peer, address, reason);
}

void RefusalLog::closed(const QString& peer, const QString& address, const QString& reason) {
    note(mClosed, peer, address, reason);
}

void RefusalLog::note(Tally& tally, const QString& peer, const QString& address, const QString& reason) {
    const auto known = tally.addresses.find(address);
    if (known != tally.addresses.end()) {
        count(*known, reason);
        return;
    }
    if (tally.addresses.size() >= MaxAddresses) {
        Refusals& others = tally.others;
        if (others.count == 0) {
            others.sinceMsec = mClock.elapsed();
            others.dueMsec = others.sinceMsec + mInterval;
        }
        count(others, reason);
        schedule();
        return;
    }
    mTag.warning() << "WARN: Dropping request from : " << peer << " (" << reason << ")";
    Refusals& first = tally.addresses[address];
    first.sinceMsec = mClock.elapsed();
    first.dueMsec = first.sinceMsec + mInterval;
    schedule();
}

void RefusalLog::count(Refusals& refusals, const QString& reason) {
    ++refusals.count;
    refusals.reason = reason;
}

void RefusalLog::flush() {
    const qint64 now = mClock.elapsed();
    flushTally(mRefused, now);
    flushTally(mClosed, now);
    schedule();
}

void RefusalLog::flushTally(Tally& tally, qint64 nowMsec) {
    for (auto address = tally.addresses.begin(); address != tally.addresses.end();) {
        if (address->dueMsec > nowMsec) {
            ++address;
            continue;
        }
        // An address still knocking stays counted; one that stopped is written
        // at once again when it comes back.
        if (write(*address, tally.verb, QStringLiteral("more connections from : ") + address.key(),
                  nowMsec)) {
            address->dueMsec = nowMsec + mInterval;
            ++address;
        } else {
            address = tally.addresses.erase(address);
        }
    }
    Refusals& others = tally.others;
    if (others.count > 0 && others.dueMsec <= nowMsec) {
        write(others, tally.verb, QStringLiteral("connections from other addresses"), nowMsec);
        others.dueMsec = nowMsec + mInterval;
    }
}

void RefusalLog::schedule() {
    qint64 due = -1;
    const auto earliest = [&due](const Refusals& refusals) {
        due = due < 0 ? refusals.dueMsec : std::min(due, refusals.dueMsec);
    };
    for (const Tally* tally : {&mRefused, &mClosed}) {
        for (const Refusals& address : tally->addresses)
            earliest(address);
        if (tally->others.count > 0)
            earliest(tally->others);
    }
    if (due < 0) {
        mTimer.stop();
        return;
    }
    mTimer.start(static_cast<int>(std::max<qint64>(0, due - mClock.elapsed())));
}

bool RefusalLog::write(Refusals& refusals, const QString& verb, const QString& what, qint64 nowMsec) {
    if (refusals.count == 0)
        return false;
    mTag.warning() << "WARN: " << verb << " " << refusals.count << " " << what << " in "
                   << nowMsec - refusals.sinceMsec << " msec (" << refusals.reason << ")";
    refusals.count = 0;
    refusals.sinceMsec = nowMsec;
    return true;
}
