/*
 * The repeating timer's timeout is chained straight to the refresh signal, so a listener handles
 * the immediate first emission and the periodic ones alike; a new interval restarts the timer.
 */
#include "services/MonitorTimer.h"

namespace manager {

MonitorTimer::MonitorTimer(const LogTag& tag, QObject* parent)
    : QObject(parent)
    , mTag(tag) {
    mTimer.setSingleShot(false);
    connect(&mTimer, &QTimer::timeout, this, &MonitorTimer::refresh);
}

void MonitorTimer::monitor(int msec) {
    if (msec == 0) {
        mTag.info() << "Monitor stopped";
        mTimer.stop();
        return;
    }
    mTag.info() << "Monitor started : " << msec << " msec(s)";
    mTimer.start(msec);
    emit refresh();
}

} // namespace manager
