#include "deferred/deferreddata.h"

#include <QDebug>

// Built before the entry point in this order, destroyed after it in reverse.
QMutex DeferredDataBase::s_mutex;
QMap<QThread*, DeferredProxyObject*> DeferredDataBase::s_threadMap;
QObject DeferredDataBase::s_objExitCleaner;

DeferredProxyObject::DeferredProxyObject()
    : QObject(nullptr) {}

bool DeferredProxyObject::event(QEvent* e) {
    if (e->type() != DeferredProxyEvent::EventType)
        return QObject::event(e);
    static_cast<DeferredProxyEvent*>(e)->function();
    return true;
}

DeferredProxyEvent::DeferredProxyEvent()
    : QEvent(EventType) {}

DeferredProxyEvent::~DeferredProxyEvent() = default;

DeferredProxyObject* DeferredDataBase::getObjectForThread(QThread* thread) {
    QMutexLocker lock(&s_mutex);

    static bool isFirstTime = true;
    if (isFirstTime) {
        QObject::connect(
            &s_objExitCleaner, &QObject::destroyed, &s_objExitCleaner,
            []() { qDebug("DeferredDataBase was deleted."); }, Qt::DirectConnection);
        isFirstTime = false;
    }

    auto it = s_threadMap.find(thread);
    if (it == s_threadMap.end()) {
        // QThread::finished is emitted by the finishing thread itself, whose deferred
        // deletions run right after it: the proxy dies in the thread it served.
        QObject::connect(
            thread, &QThread::finished, thread,
            [thread]() {
                QMutexLocker lock(&s_mutex);
                DeferredProxyObject* proxy = s_threadMap.take(thread);
                lock.unlock();
                if (proxy)
                    proxy->deleteLater();
            },
            Qt::DirectConnection);
        auto* proxy = new DeferredProxyObject;
        // Asked for another thread's proxy (a settling thread meeting callbacks of a
        // thread that has just lost its proxy): it must still deliver in that thread.
        if (thread != QThread::currentThread())
            proxy->moveToThread(thread);
        it = s_threadMap.insert(thread, proxy);
    }
    return it.value();
}
