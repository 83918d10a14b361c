// Deferred callbacks across threads: proxies, posting and finished threads.

#include "deferred/deferreddata.h"

#include <QAtomicInt>
#include <QtTest>

#include <memory>

namespace {

// A started thread with an event loop, and a way to run code in it synchronously.
class EventThread {
public:
    EventThread() {
        // With mContext moved first, functions posted to it run in mThread, and posts made before
        // its event loop is up wait in the queue.
        mContext.moveToThread(&mThread);
        mThread.start();
    }
    // A QThread must not be destroyed while it is running.
    ~EventThread() { stop(); }

    // Blocks until fn has returned in the thread, so fn may capture the caller's locals by
    // reference and write plain variables. Calling it from the thread itself would deadlock, and
    // after stop() no event loop is left to release the caller.
    void run(const std::function<void()>& fn) {
        QMetaObject::invokeMethod(&mContext, fn, Qt::BlockingQueuedConnection);
    }
    // May be repeated: the destructor calls it again after a test's own call, and on a finished
    // thread it returns at once.
    void stop() {
        mThread.quit();
        mThread.wait();
    }
    QThread* thread() { return &mThread; }

private:
    QThread mThread;
    QObject mContext;
};

} // namespace

class TestDeferredThreads : public QObject {
    Q_OBJECT
private slots:
    void proxyPerThread();
    void callbackRunsInRegisteringThread();
    void directCallbacksRunInSettlingThreadByThreadOrder();
    void finishedThreadLosesItsCallbacks();
    void restartedThreadGetsNewProxy();
};

void TestDeferredThreads::proxyPerThread() {
    DeferredProxyObject* mine = DeferredDataBase::getObjectForThread(QThread::currentThread());
    QCOMPARE(DeferredDataBase::getObjectForThread(QThread::currentThread()), mine);
    QCOMPARE(mine->thread(), QThread::currentThread());

    EventThread worker;
    DeferredProxyObject* theirs = nullptr;
    worker.run([&] { theirs = DeferredDataBase::getObjectForThread(QThread::currentThread()); });
    QVERIFY(theirs != mine);
    QCOMPARE(theirs->thread(), worker.thread());
}

void TestDeferredThreads::callbackRunsInRegisteringThread() {
    EventThread worker;
    Deferred<QString> d;
    QAtomicPointer<QThread> doneThread, progressThread;
    QAtomicInt runs;
    worker.run([&] {
        d.progress([&](const QString&) {
             progressThread = QThread::currentThread();
         }).done([&](const QString& v) {
            // Stored before runs is raised, so a count of 1 means the pointer is already set.
            doneThread = QThread::currentThread();
            if (v == "value")
                runs.ref();
        });
    });
    d.notify("progress");
    d.resolve("value");
    QTRY_COMPARE(runs.loadRelaxed(), 1);
    QCOMPARE(doneThread.loadRelaxed(), worker.thread());
    QCOMPARE(progressThread.loadRelaxed(), worker.thread());

    // A chain made in the worker runs its steps there.
    Deferred<> source;
    QAtomicPointer<QThread> stepThread;
    QAtomicInt chained;
    worker.run([&] {
        source
            .thenAlias([&] {
                stepThread = QThread::currentThread();
                Deferred<> inner;
                inner.resolve();
                return inner;
            })
            .done([&] { chained.ref(); });
    });
    source.resolve();
    QTRY_COMPARE(chained.loadRelaxed(), 1);
    QCOMPARE(stepThread.loadRelaxed(), worker.thread());
}

void TestDeferredThreads::directCallbacksRunInSettlingThreadByThreadOrder() {
    EventThread one, two;
    Deferred<int> d;
    QMutex mutex;
    QList<QPair<QThread*, QString>> order;
    // Tags a call by where it ran: "@own" in the thread that registered it, "@settler" in another
    // one.
    const auto record = [&](QThread* registrar, const QString& what) {
        QMutexLocker lock(&mutex);
        order << qMakePair(registrar, what + (QThread::currentThread() == registrar ? "@own" : "@settler"));
    };
    for (EventThread* t : {&one, &two}) {
        QThread* registrar = t->thread();
        // registrar is captured by value because the callbacks run during resolve(), after this
        // iteration has ended.
        t->run([&, registrar] {
            d.data()->doneZero([&, registrar] { record(registrar, "zero"); }, Qt::DirectConnection);
            d.done([&, registrar](int) { record(registrar, "done"); }, Qt::DirectConnection);
        });
    }
    EventThread settler;
    // Direct callbacks run inside resolve(), and run() returns after it, so order is complete here
    // and can be compared without the mutex.
    settler.run([&] { d.resolve(1); });

    // Threads are served by ascending QThread address, not by registration: if two has the lower
    // address, its entries come first although one registered earlier. Within a thread the done
    // callback precedes the doneZero one, which was registered before it.
    QThread* low = std::min(one.thread(), two.thread());
    QThread* high = std::max(one.thread(), two.thread());
    const QList<QPair<QThread*, QString>> expected = {
        {low, "done@settler"}, {low, "zero@settler"}, {high, "done@settler"}, {high, "zero@settler"}};
    QCOMPARE(order, expected);
}

void TestDeferredThreads::finishedThreadLosesItsCallbacks() {
    auto worker = std::make_unique<EventThread>();
    Deferred<int> d;
    QAtomicInt workerRuns, mainRuns;
    auto released = std::make_shared<int>(0);
    // Expires once the worker's callback and its captured copy are destroyed, provided the local
    // released has been reset.
    std::weak_ptr<int> watch = released;
    worker->run([&, released] { d.done([&, released](int) { workerRuns.ref(); }); });
    released.reset();
    d.done([&](int) { mainRuns.ref(); });

    worker->stop();
    // The stopped thread's proxy is gone; its record waits for the QThread object.
    QVERIFY(!watch.expired());
    d.resolve(1);
    QCoreApplication::processEvents();
    QCOMPARE(workerRuns.loadRelaxed(), 0);
    QCOMPARE(mainRuns.loadRelaxed(), 1);

    // d is still alive, so it is the end of the QThread object that frees the callback.
    worker.reset();
    QVERIFY(watch.expired());
}

void TestDeferredThreads::restartedThreadGetsNewProxy() {
    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    QPointer<DeferredProxyObject> first;
    QPointer<DeferredProxyObject> second;
    for (QPointer<DeferredProxyObject>* slot : {&first, &second}) {
        thread.start();
        // context keeps its thread between runs, so one object serves both starts.
        QMetaObject::invokeMethod(
            &context, [slot] { *slot = DeferredDataBase::getObjectForThread(QThread::currentThread()); },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    // Both proxies went with their run of the thread, one at a time.
    QVERIFY(first.isNull());
    QVERIFY(second.isNull());
    QCoreApplication::processEvents();
    {
        QMutexLocker lock(&DeferredDataBase::s_mutex);
        // The QThread object still exists, so its entry went with the finished run and not with
        // the object.
        QVERIFY(!DeferredDataBase::s_threadMap.contains(&thread));
    }
}

QTEST_GUILESS_MAIN(TestDeferredThreads)
#include "tst_deferredthreads.moc"
