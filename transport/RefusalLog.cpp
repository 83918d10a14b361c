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
    const auto known = mAddresses.find(address);
    if (known != mAddresses.end()) {
        count(*known, reason);
        return;
    }
    if (mAddresses.size() >= MaxAddresses) {
        if (mOthers.count == 0) {
            mOthers.sinceMsec = mClock.elapsed();
            mOthers.dueMsec = mOthers.sinceMsec + mInterval;
        }
        count(mOthers, reason);
        schedule();
        return;
    }
    mTag.warning() << "WARN: Dropping request from : " << peer << " (" << reason << ")";
    Refusals& first = mAddresses[address];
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
    for (auto address = mAddresses.begin(); address != mAddresses.end();) {
        if (address->dueMsec > now) {
            ++address;
            continue;
        }
        // An address still knocking stays counted; one that stopped is written
        // at once again when it comes back.
        if (write(*address, QStringLiteral("more connections from : ") + address.key(), now)) {
            address->dueMsec = now + mInterval;
            ++address;
        } else {
            address = mAddresses.erase(address);
        }
    }
    if (mOthers.count > 0 && mOthers.dueMsec <= now) {
        write(mOthers, QStringLiteral("connections from other addresses"), now);
        mOthers.dueMsec = now + mInterval;
    }
    schedule();
}

void RefusalLog::schedule() {
    qint64 due = -1;
    for (const Refusals& address : qAsConst(mAddresses))
        due = due < 0 ? address.dueMsec : std::min(due, address.dueMsec);
    if (mOthers.count > 0)
        due = due < 0 ? mOthers.dueMsec : std::min(due, mOthers.dueMsec);
    if (due < 0) {
        mTimer.stop();
        return;
    }
    mTimer.start(static_cast<int>(std::max<qint64>(0, due - mClock.elapsed())));
}

bool RefusalLog::write(Refusals& refusals, const QString& what, qint64 nowMsec) {
    if (refusals.count == 0)
        return false;
    mTag.warning() << "WARN: Refused " << refusals.count << " " << what << " in "
                   << nowMsec - refusals.sinceMsec << " msec (" << refusals.reason << ")";
    refusals.count = 0;
    refusals.sinceMsec = nowMsec;
    return true;
}
