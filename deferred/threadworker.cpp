/*
 * Forwards each call to the one ThreadWorkerData that all copies of a handle point to, so a loop
 * started through one copy can be stopped through another.
 */
#include "deferred/threadworker.h"

// The thread is already started when this returns, so functions can be posted right away.
ThreadWorker::ThreadWorker()
    : d(new ThreadWorkerData) {}

bool ThreadWorker::execInThread(const std::function<void()>& fn, const Qt::EventPriority& priority) {
    return d->execInThread(fn, priority);
}

int ThreadWorker::startLoopInThread(const std::function<void()>& fn, const unsigned int& msec) {
    return d->startLoopInThread(fn, msec);
}

Deferred<> ThreadWorker::stopLoopInThread(const int& loopId) {
    return d->stopLoopInThread(loopId);
}

Deferred<> ThreadWorker::stopAllLoopsInThread() {
    return d->stopAllLoopsInThread();
}

Deferred<> ThreadWorker::quitThread() {
    return d->quitThread();
}

bool ThreadWorker::moveQObjectToThread(QObject* object) {
    return d->moveQObjectToThread(object);
}

QString ThreadWorker::getThreadId() const {
    return d->getThreadId();
}

QThread* ThreadWorker::getThread() const {
    return d->getThread();
}
