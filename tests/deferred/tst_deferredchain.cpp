// Chaining (thenAlias) and joining (when) of deferred results.

#include "deferred/deferreddata.h"

#include <QtTest>

// The tests rest on one path: when a source resolves, thenAlias calls the step, and the deferred
// returned by the step passes its outcome to the alias handed out earlier. If the source is
// rejected, the step is skipped and the alias is rejected without values.
class TestDeferredChain : public QObject {
    Q_OBJECT
private slots:
    void failureReachesOnlyItsOwnStep_data();
    void failureReachesOnlyItsOwnStep();
    void settledSourceChainsAtOnce();
    void innerRejectedWithoutValuesRejectsAlias();
    void progressFollowsInnerNotSource();
    void queuedChainRunsFromEventLoop();
    void droppedAliasStillRunsChain();
    void join_data();
    void join();
    void joinOverContainer();
};

// A two-step chain with a fail callback on each deferred whose failure the caller
// wants to see: a failure reaches exactly one of them, and done never runs.
void TestDeferredChain::failureReachesOnlyItsOwnStep_data() {
    // Counts from 0 for the source itself. The value -1 matches no step, so everything succeeds.
    QTest::addColumn<int>("failingStep");
    QTest::addColumn<QString>("expected");
    QTest::newRow("source fails") << 0 << "fail0:source";
    QTest::newRow("first step fails") << 1 << "fail1:step1";
    QTest::newRow("second step fails") << 2 << "fail2:step2";
    QTest::newRow("all succeed") << -1 << "done:step2 ok";
}

void TestDeferredChain::failureReachesOnlyItsOwnStep() {
    QFETCH(int, failingStep);
    QFETCH(QString, expected);

    // Shared by all four callbacks and compared as a whole, so a second report of the same failure
    // fails the test as surely as a missing one.
    QStringList seen;
    Deferred<QString> source;
    source.fail([&](const QString& e) { seen << "fail0:" + e; });
    // With failingStep 0 this step is never called, and fail1 and fail2 stay silent because a
    // failure taken over from an earlier deferred arrives without values. Only failZero callbacks
    // would see it.
    const Deferred<QString> first = source.thenAlias([&](const QString& v) {
        Deferred<QString> step;
        if (failingStep == 1)
            step.reject("step1");
        else
            step.resolve(v + " ok");
        return step;
    });
    first.fail([&](const QString& e) { seen << "fail1:" + e; });
    // With all steps succeeding, "source" becomes "source ok" in the first step. This one ignores
    // what it is given and resolves with "step2 ok", the text done reports.
    const Deferred<QString> second = first.thenAlias([&](const QString&) {
        Deferred<QString> step;
        if (failingStep == 2)
            step.reject("step2");
        else
            step.resolve("step2 ok");
        return step;
    });
    second.fail([&](const QString& e) { seen << "fail2:" + e; }).done([&](const QString& v) {
        seen << "done:" + v;
    });

    if (failingStep == 0)
        source.reject("source");
    else
        source.resolve("source");
    QCOMPARE(seen, QStringList({expected}));
}

void TestDeferredChain::settledSourceChainsAtOnce() {
    Deferred<int> resolved;
    resolved.resolve(2);
    // The source is already resolved, so the step runs inside thenAlias and the alias comes back
    // settled: 2 doubled is 4, turned into the string "4". A step may change the value type.
    const Deferred<QString> alias = resolved.thenAlias([](int v) {
        Deferred<QString> inner;
        inner.resolve(QString::number(v * 2));
        return inner;
    });
    QString value;
    alias.done([&](const QString& v) { value = v; });
    QCOMPARE(value, QString("4"));

    // Both ways of rejecting the source have to look the same from the alias: even after reject(1)
    // its fail callback stays silent, and only failZero runs, once.
    for (bool withValues : {true, false}) {
        Deferred<int> rejected;
        if (withValues)
            rejected.reject(1);
        else
            rejected.rejectZero();
        bool called = false;
        const Deferred<> failed = rejected.thenAlias([&](int) {
            called = true;
            return Deferred<>();
        });
        int fails = 0, failZeros = 0, dones = 0;
        failed.fail([&] { ++fails; }).done([&] { ++dones; });
        failed.data()->failZero([&] { ++failZeros; }, Qt::AutoConnection);
        QVERIFY(!called);
        QCOMPARE(fails, 0);
        QCOMPARE(dones, 0);
        QCOMPARE(failZeros, 1);
    }
}

// The inner deferred may itself be an alias whose source failed: the chain must not
// hang on it.
void TestDeferredChain::innerRejectedWithoutValuesRejectsAlias() {
    Deferred<> source;
    Deferred<int> inner;
    // The step returns a handle to a deferred that the test keeps, so the inner result can be
    // settled after the chain has been tied to it.
    const Deferred<int> alias = source.thenAlias([&] { return inner; });
    int failZeros = 0, fails = 0;
    alias.fail([&](int) { ++fails; });
    alias.data()->failZero([&] { ++failZeros; }, Qt::AutoConnection);
    // Calls the step and links the alias to the inner deferred, which is still pending. The
    // rejection on the next line then has to travel through that link.
    source.resolve();
    inner.rejectZero();
    QCOMPARE(failZeros, 1);
    QCOMPARE(fails, 0);

    // With values the alias is rejected once, with those values, and no warning.
    Deferred<> source2;
    Deferred<int> inner2;
    const Deferred<int> alias2 = source2.thenAlias([&] { return inner2; });
    QList<int> values;
    alias2.fail([&](int v) { values << v; });
    source2.resolve();
    inner2.reject(9);
    // Compares the whole list, so an alias that reported the same rejection twice would show {9,
    // 9}.
    QCOMPARE(values, QList<int>({9}));
}

void TestDeferredChain::progressFollowsInnerNotSource() {
    Deferred<int> source;
    Deferred<int> inner;
    const Deferred<int> alias = source.thenAlias([&](int) { return inner; });
    QList<int> progress;
    alias.progress([&](int v) { progress << v; });
    // Sent before the step has run. The alias does not pass on the progress of its source, so this
    // 1 must not appear in the list.
    source.notify(1);
    // Has to come before the inner notifications: only now is the inner deferred connected to the
    // alias, and progress is not replayed for later listeners.
    source.resolve(0);
    inner.notify(2);
    inner.notify(3);
    QCOMPARE(progress, QList<int>({2, 3}));
}

void TestDeferredChain::queuedChainRunsFromEventLoop() {
    Deferred<> source;
    bool called = false;
    const Deferred<> alias = source.thenAlias(
        [&] {
            called = true;
            Deferred<> inner;
            inner.resolve();
            return inner;
        },
        Qt::QueuedConnection);
    bool done = false;
    alias.done([&] { done = true; });
    source.resolve();
    // Resolving the source only posts the step, so nothing has run yet. The alias is settled later
    // from the event loop, which QTRY_VERIFY keeps running while it waits.
    QVERIFY(!called);
    QTRY_VERIFY(done);
}

void TestDeferredChain::droppedAliasStillRunsChain() {
    Deferred<> source;
    Deferred<> inner;
    bool ran = false;
    // Neither alias is kept in a variable, so the pending links have to hold the states of the
    // chain alive until the inner deferred is resolved.
    source.thenAlias([&] { return inner; }).thenAlias([&] {
        ran = true;
        return Deferred<>();
    });
    source.resolve();
    inner.resolve();
    QVERIFY(ran);
}

// Inputs are settled in the order given: 'r' resolves, 'f' rejects with values, 'z'
// rejects without values; a leading '*' settles that input before the join is made.
void TestDeferredChain::join_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("dones");
    QTest::addColumn<int>("fails");

    QTest::newRow("both resolve") << "rr" << 1 << 0;
    QTest::newRow("resolve then reject") << "rf" << 0 << 1;
    QTest::newRow("both reject") << "ff" << 0 << 1;
    // Counted through a plain fail callback, which rejectZero() would not reach. The join
    // therefore rejects its result with an empty value list even when the input had no values.
    QTest::newRow("reject without values") << "rz" << 0 << 1;
    QTest::newRow("already resolved") << "*r*r" << 1 << 0;
    QTest::newRow("already rejected") << "*fr" << 0 << 1;
    // The '-' matches no action, so the second input stays pending and neither callback may run.
    QTest::newRow("one still pending") << "r-" << 0 << 0;
}

void TestDeferredChain::join() {
    QFETCH(QString, script);
    QFETCH(int, dones);
    QFETCH(int, fails);

    struct Step {
        bool early;
        QChar action;
    };
    QList<Step> steps;
    // Reads one action per step and lets a '*' mark the step after it: "*fr" gives an early 'f'
    // for the first input and a late 'r' for the second.
    for (int i = 0; i < script.size(); ++i) {
        const bool early = script.at(i) == '*';
        if (early)
            ++i;
        steps << Step{early, script.at(i)};
    }
    // Guards the lookups below, which use the indexes 0 and 1 without a check of their own.
    QCOMPARE(steps.size(), 2);

    Deferred<int> a;
    Deferred<QString> b;
    // The two inputs have different value types, which also shows that when() can join unlike
    // results, so the index selects a branch and not an element of a list.
    const auto settle = [&](int index) {
        const QChar action = steps.at(index).action;
        if (index == 0) {
            if (action == 'r')
                a.resolve(1);
            else if (action == 'f')
                a.reject(1);
            else if (action == 'z')
                a.rejectZero();
        } else {
            if (action == 'r')
                b.resolve("x");
            else if (action == 'f')
                b.reject("x");
            else if (action == 'z')
                b.rejectZero();
        }
    };
    // Early steps run before when() and the others after the callbacks are registered. For "*fr"
    // the join meets a rejected input at once, and resolving the second one later must not add a
    // done.
    for (int i = 0; i < 2; ++i)
        if (steps.at(i).early)
            settle(i);
    const Deferred<> result = Deferred<>::when(a, b);
    int doneCount = 0, failCount = 0;
    result.done([&] { ++doneCount; }).fail([&] { ++failCount; });
    for (int i = 0; i < 2; ++i)
        if (!steps.at(i).early)
            settle(i);
    QCOMPARE(doneCount, dones);
    QCOMPARE(failCount, fails);
}

void TestDeferredChain::joinOverContainer() {
    // Nothing to wait for: settled at once.
    bool emptyDone = false;
    Deferred<>::when(QList<Deferred<QString>>()).done([&] { emptyDone = true; });
    QVERIFY(emptyDone);

    // The same input given twice counts twice.
    Deferred<QString> same;
    bool done = false;
    // One resolve has to satisfy both entries. A join that waited for two separate settlings would
    // never finish here.
    Deferred<>::when(QList<Deferred<QString>>({same, same})).done([&] { done = true; });
    same.resolve("a");
    QVERIFY(done);

    Deferred<QString> first, second, third;
    int dones = 0;
    Deferred<>::when(QList<Deferred<QString>>({first, second, third})).done([&] { ++dones; });
    first.resolve("1");
    second.resolve("2");
    // Two of three inputs are resolved, so the join has to be still pending. The last one
    // completes it exactly once, although no handle to the joined result was kept.
    QCOMPARE(dones, 0);
    third.resolve("3");
    QCOMPARE(dones, 1);
}

// Creates a QCoreApplication, which gives the queued chain test its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestDeferredChain)
#include "tst_deferredchain.moc"
