// The worker thread: posted functions, loops, stopping and quitting.

#include "deferred/threadworker.h"

#include <QAtomicInt>
#include <QtTest>

namespace {

// Settles a flag from a Deferred<> so tests can wait on it.
struct Outcome {
    QAtomicInt done;
    QAtomicInt failed;
    // The callbacks keep a pointer to this Outcome, so it has to outlive the settling. They count
    // instead of setting a flag, so a second settlement would show as 2. On a Deferred that is
    // already settled they run within this call, which the tests of refused requests rely on.
    void watch(const Deferred<>& d) {
        d.fail([this] { failed.ref(); }).done([this] { done.ref(); });
    }
};

} // namespace

class TestThreadWorker : public QObject {
    Q_OBJECT
private slots:
    void identity();
    void execRunsOnceInWorkerThread();
    void loopsRunUntilStopped();
    void stopInvalidLoopWarnsAndRejects();
    void stopAllLoops();
    void quitRunsPostedWorkFirst();
    void workerRefusesAfterQuit();
    void finishedThreadIsNeverTouched();
};

void TestThreadWorker::identity() {
    ThreadWorker worker;
    QThread* thread = worker.getThread();
    QVERIFY(thread);
    // The address is written in hexadecimal without padding: a thread at 0x7f10 gives
    // "QThread(0x7f10)".
    QCOMPARE(worker.getThreadId(), QString("QThread(0x%1)").arg(quintptr(thread), 0, 16));
    // Without padding, a zero right after the prefix can only come from a null pointer.
    QVERIFY(!worker.getThreadId().contains("0x0"));
    ThreadWorker copy = worker;
    QCOMPARE(copy.getThread(), thread);
}

void TestThreadWorker::execRunsOnceInWorkerThread() {
    ThreadWorker worker;
    QAtomicInt runs;
    QAtomicPointer<QThread> ranIn;
    QVERIFY(worker.execInThread([&] {
        ranIn = QThread::currentThread();
        runs.ref();
    }));
    QTRY_COMPARE(runs.loadRelaxed(), 1);
    QCOMPARE(ranIn.loadRelaxed(), worker.getThread());
}

void TestThreadWorker::loopsRunUntilStopped() {
    ThreadWorker worker;
    QAtomicInt ticks;
    QAtomicPointer<QThread> ranIn;
    const int first = worker.startLoopInThread(
        [&] {
            ranIn = QThread::currentThread();
            ticks.ref();
        },
        10);
    QCOMPARE(first, 1);
    QTRY_VERIFY(ticks.loadRelaxed() >= 3);
    QCOMPARE(ranIn.loadRelaxed(), worker.getThread());

    Outcome stopped;
    stopped.watch(worker.stopLoopInThread(first));
    QTRY_COMPARE(stopped.done.loadRelaxed(), 1);
    // Nothing ticks after the stop has been carried out in the worker thread.
    Outcome barrier;
    // Asked for after the first stop, with no loop left to end, and it still resolves. Once it
    // has, the tick count must stand still.
    barrier.watch(worker.stopAllLoopsInThread());
    QTRY_COMPARE(barrier.done.loadRelaxed(), 1);
    const int after = ticks.loadRelaxed();
    // Five intervals of 10 ms, enough for a loop that was still alive to show itself.
    QTest::qWait(50);
    QCOMPARE(ticks.loadRelaxed(), after);

    // Ids are never reused.
    QCOMPARE(worker.startLoopInThread([] {}, 10), 2);
    // An interval of 0 is refused with -1 instead of a loop id.
    QCOMPARE(worker.startLoopInThread([] {}, 0), -1);
}

void TestThreadWorker::stopInvalidLoopWarnsAndRejects() {
    ThreadWorker worker;
    const int loop = worker.startLoopInThread([] {}, 1000);
    Outcome first, second, never;
    first.watch(worker.stopLoopInThread(loop));
    QTRY_COMPARE(first.done.loadRelaxed(), 1);

    // Has to be set before the call that warns, and covers one message, so the next stop sets it
    // again. The test fails if the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, "ThreadWorker::stopLoopInThread : Invalid loop Id.");
    second.watch(worker.stopLoopInThread(loop));
    QTRY_COMPARE(second.failed.loadRelaxed(), 1);
    QTest::ignoreMessage(QtWarningMsg, "ThreadWorker::stopLoopInThread : Invalid loop Id.");
    // An id that was never handed out is treated like one whose loop has already stopped.
    never.watch(worker.stopLoopInThread(77));
    QTRY_COMPARE(never.failed.loadRelaxed(), 1);
}

void TestThreadWorker::stopAllLoops() {
    ThreadWorker worker;
    Outcome none;
    // Having nothing to stop counts as success, unlike stopping a single unknown loop.
    none.watch(worker.stopAllLoopsInThread());
    QTRY_COMPARE(none.done.loadRelaxed(), 1);

    QAtomicInt a, b;
    worker.startLoopInThread([&] { a.ref(); }, 5);
    worker.startLoopInThread([&] { b.ref(); }, 5);
    QTRY_VERIFY(a.loadRelaxed() > 0 && b.loadRelaxed() > 0);
    Outcome all;
    all.watch(worker.stopAllLoopsInThread());
    QTRY_COMPARE(all.done.loadRelaxed(), 1);
    const int countA = a.loadRelaxed(), countB = b.loadRelaxed();
    // Six intervals of 5 ms, so either loop would have ticked again.
    QTest::qWait(30);
    QCOMPARE(a.loadRelaxed(), countA);
    QCOMPARE(b.loadRelaxed(), countB);
}

void TestThreadWorker::quitRunsPostedWorkFirst() {
    ThreadWorker worker;
    // The thread object deletes itself after finishing, so a plain pointer could dangle by the
    // time the callback below reads it.
    QPointer<QThread> thread = worker.getThread();
    QAtomicInt slowDone;
    QAtomicInt resolvedAfterWork;
    // Posted at normal priority: the quit's own high-priority stop overtakes it, but
    // the thread still waits for it.
    worker.execInThread([&] {
        QThread::msleep(50);
        slowDone.ref();
    });
    worker.startLoopInThread([] {}, 5);
    const Deferred<> quit = worker.quitThread();
    // Checks the state at the moment of settling: the slow function has ended and the thread is
    // finished but not yet deleted. If one of these fails, the counter stays 0 and the wait below
    // times out.
    quit.done([&] {
        if (slowDone.loadRelaxed() == 1 && thread && thread->isFinished())
            resolvedAfterWork.ref();
    });
    QTRY_COMPARE(resolvedAfterWork.loadRelaxed(), 1);

    Outcome again;
    again.watch(worker.quitThread());
    // Compared without waiting: a repeated quit returns a Deferred that is already resolved.
    QCOMPARE(again.done.loadRelaxed(), 1);
}

void TestThreadWorker::workerRefusesAfterQuit() {
    ThreadWorker worker;
    worker.quitThread();
    bool ran = false;
    // Refusal starts as soon as quitThread() has been called, with no wait for the thread to
    // finish.
    QVERIFY(!worker.execInThread([&] { ran = true; }));
    QCOMPARE(worker.startLoopInThread([] {}, 10), -1);
    QObject object;
    QVERIFY(!worker.moveQObjectToThread(&object));
    QCOMPARE(object.thread(), QThread::currentThread());
    Outcome stop, stopAll;
    stop.watch(worker.stopLoopInThread(1));
    stopAll.watch(worker.stopAllLoopsInThread());
    // Both rejections are there on return, without the event loop having run.
    QCOMPARE(stop.failed.loadRelaxed(), 1);
    QCOMPARE(stopAll.failed.loadRelaxed(), 1);
    QVERIFY(!ran);

    ThreadWorker running;
    QObject moved;
    QVERIFY(running.moveQObjectToThread(&moved));
    QCOMPARE(moved.thread(), running.getThread());
    QThread* home = QThread::currentThread();
    // An object can only be pushed out of a thread from within it, so the way back is posted to
    // the worker. home is taken beforehand because currentThread() in the lambda would name the
    // worker's thread.
    QVERIFY(running.execInThread([&] { moved.moveToThread(home); }));
    // moved has to be back before it is destroyed at the end of this function, in the test's
    // thread.
    QTRY_COMPARE(moved.thread(), home);
}

// The thread and its object delete themselves once finished: the worker must not
// reach them afterwards.
void TestThreadWorker::finishedThreadIsNeverTouched() {
    ThreadWorker worker;
    QPointer<QThread> thread = worker.getThread();
    Outcome quit;
    quit.watch(worker.quitThread());
    QTRY_COMPARE(quit.done.loadRelaxed(), 1);
    // The quit resolves before the thread object is deleted, so the deletion needs a wait of its
    // own.
    QTRY_VERIFY(thread.isNull());

    QVERIFY(!worker.execInThread([] {}));
    QCOMPARE(worker.startLoopInThread([] {}, 10), -1);
    QCOMPARE(worker.getThread(), nullptr);
    Outcome again;
    again.watch(worker.quitThread());
    // Even with the thread object gone, another quit succeeds at once, while new work is refused.
    QCOMPARE(again.done.loadRelaxed(), 1);
}

QTEST_GUILESS_MAIN(TestThreadWorker)
#include "tst_threadworker.moc"
