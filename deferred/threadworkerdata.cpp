#include "deferred/threadworkerdata.h"

#include <QCoreApplication>
#include <QTimerEvent>

int ThreadWorkerObjectData::incrementCallbackCount() {
    QMutexLocker lock(&m_mutex);
    return ++m_pending;
}

int ThreadWorkerObjectData::decrementCallbackCount() {
    QMutexLocker lock(&m_mutex);
    const int count = --m_pending;
    lock.unlock();
    if (count == 0)
        emit finishedProcessingCallbacks();
    return count;
}

int ThreadWorkerObjectData::callbackCount() {
    QMutexLocker lock(&m_mutex);
    return m_pending;
}

bool ThreadWorkerObjectData::event(QEvent* e) {
    if (e->type() != ThreadWorkerDataEvent::EventType)
        return QObject::event(e);
    static_cast<ThreadWorkerDataEvent*>(e)->function();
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
    m_thread = thread;
    m_objectData = objectData;
    m_threadId = QStringLiteral("QThread(0x%1)").arg(reinterpret_cast<quintptr>(thread), 0, 16);
    objectData->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, objectData, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

ThreadWorkerData::ThreadWorkerData(const ThreadWorkerData& other)
    : QSharedData()
    , m_thread(other.m_thread)
    , m_objectData(other.m_objectData)
    , m_threadId(other.m_threadId)
    , m_loopCounter(other.m_loopCounter)
    , m_quitting(other.m_quitting) {}

ThreadWorkerData::~ThreadWorkerData() {
    if (!m_quitting && m_thread && !m_thread->isFinished())
        m_thread->quit();
}

bool ThreadWorkerData::refused() const {
    return m_quitting || !m_thread || !m_thread->isRunning() || !m_objectData;
}

bool ThreadWorkerData::execInThread(const std::function<void()>& fn, const Qt::EventPriority& priority) {
    if (refused())
        return false;
    auto* event = new ThreadWorkerDataEvent;
    event->function = fn;
    m_objectData->incrementCallbackCount();
    QCoreApplication::postEvent(m_objectData, event, priority);
    return true;
}

int ThreadWorkerData::startLoopInThread(const std::function<void()>& fn, const unsigned int& msec) {
    // A 0 ms loop would spin its thread without pause.
    if (refused() || msec == 0)
        return -1;
    const int loopId = ++m_loopCounter;
    // The posted function holds a reference so that this data outlives it even
    // when the last handle goes before the thread has run it.
    QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
    execInThread(
        [self, fn, msec, loopId]() {
            const int timerId = self->m_objectData->startTimer(int(msec), Qt::CoarseTimer);
            self->m_loops.insert(loopId, timerId);
            self->m_objectData->timers.insert(timerId, fn);
        },
        Qt::HighEventPriority);
    return loopId;
}

void ThreadWorkerData::stopLoop(int loopId) {
    const int timerId = m_loops.take(loopId);
    m_objectData->timers.remove(timerId);
    m_objectData->killTimer(timerId);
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
            if (!self->m_loops.contains(loopId)) {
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
            while (!self->m_loops.isEmpty())
                self->stopLoop(self->m_loops.firstKey());
            result.resolve();
        },
        Qt::HighEventPriority);
    return result;
}

Deferred<> ThreadWorkerData::quitThread() {
    Deferred<> result;
    if (m_quitting || !m_thread || m_thread->isFinished() || !m_objectData) {
        result.resolve();
        return result;
    }
    QObject::connect(m_thread, &QThread::finished, m_objectData, [result]() { result.resolve(); });

    const Deferred<> all = stopAllLoopsInThread();
    m_quitting = true;

    QPointer<QThread> thread = m_thread;
    QPointer<ThreadWorkerObjectData> objectData = m_objectData;
    all.done(
        [thread, objectData]() {
            if (!thread || !objectData)
                return;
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
    object->moveToThread(m_thread);
    return true;
}
