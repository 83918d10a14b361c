/*
 * Keeps one entry per kind and address, and the entry's presence means that its first line is
 * already written. Noting an unknown address writes that line and adds the entry; noting a known
 * one only counts. A single-shot timer, set to the earliest due time of all entries, writes the
 * counts, drops entries that stayed quiet and is then set again. All times are readings of one
 * elapsed clock started in the constructor.
 */
#include "transport/RefusalLog.h"

#include <algorithm>

RefusalLog::RefusalLog(const LogTag& tag, QObject* parent)
    : QObject(parent)
    , mTag(tag) {
    mClock.start();
    mTimer.setSingleShot(true);
    connect(&mTimer, &QTimer::timeout, this, &RefusalLog::flush);
    const QString dropping = QStringLiteral("WARN: Dropping request from : ");
    mRefused = addKind(QtWarningMsg, dropping, QStringLiteral("Refused"), QStringLiteral("connections"));
    mClosed = addKind(QtWarningMsg, dropping, QStringLiteral("Closed"), QStringLiteral("connections"));
}

void RefusalLog::setInterval(int msec) {
    // At least 1, so that zero or a negative value cannot make an entry due the moment it is
    // noted.
    mInterval = std::max(1, msec);
}

int RefusalLog::addKind(QtMsgType level, const QString& first, const QString& verb, const QString& things) {
    // Kinds are only ever appended, so the index returned here stays valid as their handle.
    mTallies.push_back(std::make_unique<Tally>(Tally{level, first, verb, things, {}, {}}));
    return int(mTallies.size()) - 1;
}

void RefusalLog::refused(const QString& peer, const QString& address, const QString& reason) {
    note(mRefused, peer, address, reason);
}

void RefusalLog::closed(const QString& peer, const QString& address, const QString& reason) {
    note(mClosed, peer, address, reason);
}

void RefusalLog::note(int kind, const QString& peer, const QString& address, const QString& reason) {
    if (kind < 0 || kind >= int(mTallies.size()))
        return;
    Tally& tally = *mTallies[size_t(kind)];
    const auto known = tally.addresses.find(address);
    if (known != tally.addresses.end()) {
        count(*known, reason);
        return;
    }
    // The table is full and this address is new: it gets no line of its own. The first one counted
    // starts the shared interval, so at 5000 with an interval of 10000 the line is due at 15000.
    if (tally.addresses.size() >= MaxAddresses) {
        Counted& others = tally.others;
        if (others.count == 0) {
            others.sinceMsec = mClock.elapsed();
            others.dueMsec = others.sinceMsec + mInterval;
        }
        count(others, reason);
        schedule();
        return;
    }
    QDebug first = line(tally.level);
    first << tally.first << peer;
    if (!reason.isEmpty())
        first << " (" << reason << ")";
    // The count stays 0, as this one has just had its own line; the count line speaks of "more".
    Counted& counted = tally.addresses[address];
    counted.sinceMsec = mClock.elapsed();
    counted.dueMsec = counted.sinceMsec + mInterval;
    schedule();
}

void RefusalLog::count(Counted& counted, const QString& reason) {
    ++counted.count;
    for (QPair<QString, int>& known : counted.reasons) {
        if (known.first == reason) {
            ++known.second;
            return;
        }
    }
    // A reason already listed is raised above even when the list is full; only new ones fall under
    // the others.
    if (counted.reasons.size() < MaxReasons)
        counted.reasons.append(qMakePair(reason, 1));
    else
        ++counted.otherReasons;
}

QString RefusalLog::reasonsText(const Counted& counted) {
    // With a single reason the line's own count says how many, so the text stands bare; if it is
    // empty, the line gets no brackets.
    if (counted.reasons.size() == 1 && counted.otherReasons == 0)
        return counted.reasons.first().first;
    QStringList parts;
    for (const QPair<QString, int>& known : counted.reasons) {
        // The number is filled in before the reason, so a "%1" inside the reason's text is not
        // taken for a placeholder.
        parts << (known.first.isEmpty() ? QStringLiteral("%1 without a reason").arg(known.second)
                                        : QStringLiteral("%1 for %2").arg(known.second).arg(known.first));
    }
    if (counted.otherReasons > 0)
        parts << QStringLiteral("%1 for other reasons").arg(counted.otherReasons);
    return parts.join(QStringLiteral("; "));
}

void RefusalLog::flush() {
    const qint64 now = mClock.elapsed();
    for (const auto& tally : mTallies)
        flushTally(*tally, now);
    schedule();
}

// With an interval of 10000, an address first noted at 0 and again at 2000 and 4000 gets a line at
// 10000 counting 2 more. If nothing follows, the pass at 20000 erases it, which also frees its
// place under the limit.
void RefusalLog::flushTally(Tally& tally, qint64 nowMsec) {
    for (auto address = tally.addresses.begin(); address != tally.addresses.end();) {
        if (address->dueMsec > nowMsec) {
            ++address;
            continue;
        }
        // An address still knocking stays counted; one that stopped is written
        // at once again when it comes back.
        if (write(tally, *address, QStringLiteral("more %1 from : %2").arg(tally.things, address.key()),
                  nowMsec)) {
            address->dueMsec = nowMsec + mInterval;
            ++address;
        } else {
            address = tally.addresses.erase(address);
        }
    }
    Counted& others = tally.others;
    if (others.count > 0 && others.dueMsec <= nowMsec) {
        write(tally, others, QStringLiteral("%1 from other addresses").arg(tally.things), nowMsec);
        others.dueMsec = nowMsec + mInterval;
    }
}

void RefusalLog::schedule() {
    qint64 due = -1;
    const auto earliest = [&due](const Counted& counted) {
        due = due < 0 ? counted.dueMsec : std::min(due, counted.dueMsec);
    };
    for (const auto& tally : mTallies) {
        // Addresses with a count of 0 are included: they need a flush to be forgotten.
        for (const Counted& address : tally->addresses)
            earliest(address);
        if (tally->others.count > 0)
            earliest(tally->others);
    }
    if (due < 0) {
        mTimer.stop();
        return;
    }
    // An overdue entry gives 0, which fires from the event loop rather than inside this call.
    mTimer.start(static_cast<int>(std::max<qint64>(0, due - mClock.elapsed())));
}

bool RefusalLog::write(const Tally& tally, Counted& counted, const QString& what, qint64 nowMsec) {
    if (counted.count == 0)
        return false;
    QDebug stream = line(tally.level);
    stream << (tally.level == QtWarningMsg ? "WARN: " : "") << tally.verb << " " << counted.count << " "
           << what << " in " << nowMsec - counted.sinceMsec << " msec";
    const QString reasons = reasonsText(counted);
    if (!reasons.isEmpty())
        stream << " (" << reasons << ")";
    // Starting afresh makes the next line cover only what comes after this one.
    counted.count = 0;
    counted.reasons.clear();
    counted.otherReasons = 0;
    counted.sinceMsec = nowMsec;
    return true;
}

QDebug RefusalLog::line(QtMsgType level) const {
    switch (level) {
    case QtDebugMsg:
        return mTag.debug();
    case QtInfoMsg:
        return mTag.info();
    case QtWarningMsg:
        return mTag.warning();
    // A fatal kind is written as critical.
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    return mTag.critical();
}
