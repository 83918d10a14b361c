/*
 * Runs functions on a dedicated thread by posting them as events to an object that lives there;
 * loops are timers of that same object. The loop table and the timer map are used only inside the
 * worker thread and need no lock, while the pending count is shared between threads and has a
 * mutex. Quitting stops the loops, refuses further work and ends the thread once that count
 * reaches 0.
 */
#include "deferred/threadworkerdata.h"

#include <QCoreApplication>
#include <QTimerEvent>

int ThreadWorkerObjectData::incrementCallbackCount() {
    QMutexLocker lock(&mMutex);
    return ++mPending;
}

int ThreadWorkerObjectData::decrementCallbackCount() {
    QMutexLocker lock(&mMutex);
    const int count = --mPending;
    // Unlocked before the signal because a directly connected slot may call callbackCount(), which
    // takes the same non-recursive mutex.
    lock.unlock();
    if (count == 0)
        emit finishedProcessingCallbacks();
    return count;
}

int ThreadWorkerObjectData::callbackCount() {
    QMutexLocker lock(&mMutex);
    return mPending;
}

bool ThreadWorkerObjectData::event(QEvent* e) {
    if (e->type() != ThreadWorkerDataEvent::EventType)
        return QObject::event(e);
    static_cast<ThreadWorkerDataEvent*>(e)->function();
    // Counted down only after the function has returned: if it posts another one, the count goes
    // 1, 2, 1 and the signal is not sent early.
    decrementCallbackCount();
    return true;
}

void ThreadWorkerObjectData::timerEvent(QTimerEvent* e) {
    const auto it = timers.constFind(e->timerId());
    if (it != timers.constEnd())
        it.value()();
}

ThreadWorkerData::ThreadWorkerData() {
    auto* thread = new QThread;
    auto* objectData = new ThreadWorkerObjectData;
    mThread = thread;
    mObjectData = objectData;
    mThreadId = QStringLiteral("QThread(0x%1)").arg(reinterpret_cast<quintptr>(thread), 0, 16);
    objectData->moveToThread(thread);
    // The object's deferred deletion is carried out by the finishing thread itself, the QThread's
    // by the event loop of the thread that created it.
    QObject::connect(thread, &QThread::finished, objectData, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

ThreadWorkerData::ThreadWorkerData(const ThreadWorkerData& other)
    : QSharedData()
    , mThread(other.mThread)
    , mObjectData(other.mObjectData)
    , mThreadId(other.mThreadId)
    , mLoopCounter(other.mLoopCounter)
    , mQuitting(other.mQuitting) {}

ThreadWorkerData::~ThreadWorkerData() {
    if (!mQuitting && mThread && !mThread->isFinished())
        mThread->quit();
}

bool ThreadWorkerData::refused() const {
    return mQuitting || !mThread || !mThread->isRunning() || !mObjectData;
}

bool ThreadWorkerData::execInThread(const std::function<void()>& fn, const Qt::EventPriority& priority) {
    if (refused())
        return false;
    auto* event = new ThreadWorkerDataEvent;
    event->function = fn;
    // Counted before posting, as the worker may run the function at once; the other order could go
    // 0, -1, 0 and never signal.
    mObjectData->incrementCallbackCount();
    QCoreApplication::postEvent(mObjectData, event, priority);
    return true;
}

int ThreadWorkerData::startLoopInThread(const std::function<void()>& fn, const unsigned int& msec) {
    // A 0 ms loop would spin its thread without pause.
    if (refused() || msec == 0)
        return -1;
    // Ids start at 1. The id is returned before the timer exists, yet a later stop from the same
    // thread finds it, since both are posted with equal priority and run in order.
    const int loopId = ++mLoopCounter;
    // The posted function holds a reference so that this data outlives it even
    // when the last handle goes before the thread has run it.
    QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
    execInThread(
        [self, fn, msec, loopId]() {
            const int timerId = self->mObjectData->startTimer(int(msec), Qt::CoarseTimer);
            self->mLoops.insert(loopId, timerId);
            self->mObjectData->timers.insert(timerId, fn);
        },
        Qt::HighEventPriority);
    return loopId;
}

void ThreadWorkerData::stopLoop(int loopId) {
    // Taking the entry out of the table is also what ends the while loop in
    // stopAllLoopsInThread().
    const int timerId = mLoops.take(loopId);
    mObjectData->timers.remove(timerId);
    mObjectData->killTimer(timerId);
}

Deferred<> ThreadWorkerData::stopLoopInThread(const int& loopId) {
    Deferred<> result;
    if (refused()) {
        result.reject();
        return result;
    }
    QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
    execInThread(
        [self, loopId, result]() {
            if (!self->mLoops.contains(loopId)) {
                qWarning("ThreadWorker::stopLoopInThread : Invalid loop Id.");
                result.reject();
                return;
            }
            self->stopLoop(loopId);
            result.resolve();
        },
        Qt::HighEventPriority);
    return result;
}

Deferred<> ThreadWorkerData::stopAllLoopsInThread() {
    Deferred<> result;
    if (refused()) {
        result.reject();
        return result;
    }
    QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
    execInThread(
        [self, result]() {
            while (!self->mLoops.isEmpty())
                self->stopLoop(self->mLoops.firstKey());
            result.resolve();
        },
        Qt::HighEventPriority);
    return result;
}

Deferred<> ThreadWorkerData::quitThread() {
    Deferred<> result;
    if (mQuitting || !mThread || mThread->isFinished() || !mObjectData) {
        result.resolve();
        return result;
    }
    QObject::connect(mThread, &QThread::finished, mObjectData, [result]() { result.resolve(); });

    // Must come before mQuitting is set: otherwise refused() would reject it and the done callback
    // below, which leads to quit(), would never run.
    const Deferred<> all = stopAllLoopsInThread();
    mQuitting = true;

    QPointer<QThread> thread = mThread;
    QPointer<ThreadWorkerObjectData> objectData = mObjectData;
    all.done(
        [thread, objectData]() {
            if (!thread || !objectData)
                return;
            // When this runs inside the stop-all function, that function is itself still counted.
            // With two more functions waiting the count goes 3, 2, 1, 0, and only then does the
            // thread quit.
            QObject::connect(objectData, &ThreadWorkerObjectData::finishedProcessingCallbacks, objectData,
                             [thread]() {
                                 if (thread)
                                     thread->quit();
                             });
            // When the stop-all function has already run by the time this is
            // registered, the count may have reached 0 already and will not be
            // announced again.
            if (objectData->callbackCount() == 0)
                thread->quit();
        },
        Qt::DirectConnection);
    return result;
}

bool ThreadWorkerData::moveQObjectToThread(QObject* object) {
    if (refused() || !object)
        return false;
    // Qt requires this call to come from the object's current thread, and the object must have no
    // parent.
    object->moveToThread(mThread);
    return true;
}
