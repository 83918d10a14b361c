#pragma once

#include "deferred/threadworkerdata.h"

// A thread of its own: functions run once or in loops there, and the loops and the
// thread stop with deferred completion. Copies share one worker; the last one to
// go lets the thread quit.
class ThreadWorker {
public:
    ThreadWorker();

    bool execInThread(const std::function<void()>& fn,
                      const Qt::EventPriority& priority = Qt::NormalEventPriority);
    int startLoopInThread(const std::function<void()>& fn, const unsigned int& msec);
    Deferred<> stopLoopInThread(const int& loopId);
    Deferred<> stopAllLoopsInThread();
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject* object);
    QString getThreadId() const;
    QThread* getThread() const;

private:
    QExplicitlySharedDataPointer<ThreadWorkerData> d;
};
