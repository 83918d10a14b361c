#pragma once

#include "deferred/deferreddata.h"

#include <QEvent>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QThread>

#include <functional>

// A function posted to a worker thread.
class ThreadWorkerDataEvent : public QEvent {
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1666);

    ThreadWorkerDataEvent()
        : QEvent(EventType) {}

    std::function<void()> function;
};

// Lives in the worker thread: runs posted functions and loop timers, and counts the
// posted functions that have not finished yet.
class ThreadWorkerObjectData : public QObject {
    Q_OBJECT
public:
    QMap<int, std::function<void()>> timers;

    int incrementCallbackCount();
    int decrementCallbackCount();
    int callbackCount();

    bool event(QEvent* e) override;

signals:
    void finishedProcessingCallbacks();

protected:
    void timerEvent(QTimerEvent* e) override;

private:
    int mPending = 0;
    QMutex mMutex;
};

class ThreadWorkerData : public QSharedData {
public:
    ThreadWorkerData();
    // A copy shares the thread and its object but starts with an empty loop table.
    ThreadWorkerData(const ThreadWorkerData& other);
    ThreadWorkerData& operator=(const ThreadWorkerData&) = delete;
    ~ThreadWorkerData();

    bool execInThread(const std::function<void()>& fn, const Qt::EventPriority& priority);
    int startLoopInThread(const std::function<void()>& fn, const unsigned int& msec);
    Deferred<> stopLoopInThread(const int& loopId);
    Deferred<> stopAllLoopsInThread();
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject* object);
    QString getThreadId() const { return mThreadId; }
    QThread* getThread() const { return mThread.data(); }

private:
    bool refused() const;
    void stopLoop(int loopId);

    // The thread and its object delete themselves once the thread has finished,
    // so they are only ever reached through guarded pointers.
    QPointer<QThread> mThread;
    QPointer<ThreadWorkerObjectData> mObjectData;
    QString mThreadId;
    QMap<int, int> mLoops;
    int mLoopCounter = 0;
    bool mQuitting = false;
};
