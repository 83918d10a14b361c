// Registration, settling, dispatch and lifetime of deferred results in one thread.

#include "common/Timeouts.h"
#include "deferred/deferreddata.h"

#include <QProcess>
#include <QtTest>

#include <memory>

namespace {

// None leaves the result pending. Reject carries a value and RejectZero carries none, and that
// difference decides whether fail callbacks run.
enum class Settle { None, Resolve, Reject, RejectZero };
enum class Kind { Done, Fail, DoneZero, FailZero, Progress };

// Counts what ran on one Deferred<int>.
struct Counter {
    // Both kinds of callback raise this count, with or without a value.
    int runs = 0;
    // Starts at -1, which no test settles with, and stays there while only value-less callbacks
    // run.
    int lastValue = -1;
};

// Registers through a const handle, since the callbacks go into the state behind it. The counter
// is captured by pointer, so it has to outlive every call the deferred may still make, including
// one waiting in the event loop.
void registerKind(const Deferred<int>& d, Kind kind, Counter* counter) {
    auto value = [counter](int v) {
        ++counter->runs;
        counter->lastValue = v;
    };
    // Takes no argument and so cannot touch lastValue, which is why registration() compares the
    // value for Done and Fail only.
    auto zero = [counter]() {
        ++counter->runs;
    };
    switch (kind) {
    case Kind::Done:
        d.done(value);
        break;
    case Kind::Fail:
        d.fail(value);
        break;
    case Kind::Progress:
        d.progress(value);
        break;
    case Kind::DoneZero:
        // The value-less registrations are made on the data object instead of the handle, with the
        // connection type spelled out. AutoConnection runs them directly when the settling happens
        // in this same thread.
        d.data()->doneZero(zero, Qt::AutoConnection);
        break;
    case Kind::FailZero:
        d.data()->failZero(zero, Qt::AutoConnection);
        break;
    }
}

// The value is used by Resolve and Reject only. Tests that fetch a column into a local named
// settle hide this function and have to call it as ::settle.
void settle(const Deferred<int>& d, Settle how, int value) {
    switch (how) {
    case Settle::None:
        break;
    case Settle::Resolve:
        d.resolve(value);
        break;
    case Settle::Reject:
        d.reject(value);
        break;
    case Settle::RejectZero:
        d.rejectZero();
        break;
    }
}

// Set when the object it lives in (a captured copy) is destroyed.
struct DestroyProbe {
    // Shared between the probe and the flags it hands out, so a test can still read it after the
    // last flag has gone.
    std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
    struct Flag {
        std::shared_ptr<bool> destroyed;
        // Runs when the last shared copy of the flag goes. A callback may therefore be copied or
        // moved freely on its way into the deferred without setting the mark too early.
        ~Flag() { *destroyed = true; }
    };
    // The caller receives one owner of the flag and has to reset it after capturing it in a
    // callback. Otherwise the test's own handle would keep the flag alive and the mark would say
    // nothing about the callback.
    std::shared_ptr<Flag> capture() const {
        auto flag = std::make_shared<Flag>();
        flag->destroyed = destroyed;
        return flag;
    }
};

} // namespace

// QTest::addColumn and QFETCH carry these enums inside QVariant, which needs them declared as
// metatypes, at global scope and ahead of the first use.
Q_DECLARE_METATYPE(Settle)
Q_DECLARE_METATYPE(Kind)

class TestDeferred : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the table, then its partner runs
    // once for each row, so the two names have to change together.
    void registration_data();
    void registration();
    void dispatchOrderWithinThread();
    void secondSettlingIsRefused_data();
    void secondSettlingIsRefused();
    void rejectVersusRejectZeroWithoutValues();
    void valuesAreCopiedAtSettlement();
    void notifyReachesProgressCallbacks();
    void notifyAfterSettlingIsRefused_data();
    void notifyAfterSettlingIsRefused();
    void connectionTypesInSettlingThread_data();
    void connectionTypesInSettlingThread();
    void nestedUseInsideCallbacks();
    void callbackMayDropLastHandle();
    void throwingCallbackEndsDispatch();
    void releasingPendingDropsCallbacksUnrun();
    void postedClosureKeepsStateAlive();
    void exitCleanerReportsOnce();
};

// Whether a callback runs depends on the kind of registration, on whether it was
// made before or after settling, and on how the result was settled.
void TestDeferred::registration_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Settle>("settle");
    QTest::addColumn<bool>("registerAfter");
    QTest::addColumn<int>("expectedRuns");

    // before and after are the expected runs for a callback registered ahead of the settling and
    // behind it. They are equal in each row below, so the moment of registration does not change
    // the outcome.
    struct Row {
        const char* name;
        Kind kind;
        Settle settle;
        int before;
        int after;
    };
    const Row rows[] = {
        {"done/resolve", Kind::Done, Settle::Resolve, 1, 1},
        {"done/reject", Kind::Done, Settle::Reject, 0, 0},
        {"done/rejectZero", Kind::Done, Settle::RejectZero, 0, 0},
        {"done/pending", Kind::Done, Settle::None, 0, 0},
        {"fail/resolve", Kind::Fail, Settle::Resolve, 0, 0},
        {"fail/reject", Kind::Fail, Settle::Reject, 1, 1},
        {"fail/rejectZero", Kind::Fail, Settle::RejectZero, 0, 0},
        {"doneZero/resolve", Kind::DoneZero, Settle::Resolve, 1, 1},
        {"doneZero/reject", Kind::DoneZero, Settle::Reject, 0, 0},
        {"failZero/resolve", Kind::FailZero, Settle::Resolve, 0, 0},
        {"failZero/reject", Kind::FailZero, Settle::Reject, 1, 1},
        {"failZero/rejectZero", Kind::FailZero, Settle::RejectZero, 1, 1},
        {"progress/resolve", Kind::Progress, Settle::Resolve, 0, 0},
        {"progress/reject", Kind::Progress, Settle::Reject, 0, 0},
    };
    for (const Row& row : rows) {
        // Each table row becomes two test rows, so the 14 entries give 28 runs, such as
        // "fail/reject/before" and "fail/reject/after".
        QTest::addRow("%s/before", row.name) << row.kind << row.settle << false << row.before;
        QTest::addRow("%s/after", row.name) << row.kind << row.settle << true << row.after;
    }
}

void TestDeferred::registration() {
    QFETCH(Kind, kind);
    QFETCH(Settle, settle);
    QFETCH(bool, registerAfter);
    QFETCH(int, expectedRuns);

    Deferred<int> d;
    Counter counter;
    if (registerAfter)
        ::settle(d, settle, 7);
    registerKind(d, kind, &counter);
    if (!registerAfter)
        ::settle(d, settle, 7);
    // Gives anything posted to the event loop its chance to run, so an expected count of 0 means
    // the callback was dropped and not merely delayed.
    QCoreApplication::processEvents();

    QCOMPARE(counter.runs, expectedRuns);
    // Value-less kinds leave lastValue at -1, and rows that expect no run have no value to
    // compare.
    if (expectedRuns && (kind == Kind::Done || kind == Kind::Fail))
        QCOMPARE(counter.lastValue, 7);
}

void TestDeferred::dispatchOrderWithinThread() {
    Deferred<int> d;
    QStringList order;
    // Registered first yet expected last: value callbacks go ahead of value-less ones, whatever
    // the order of registration. Within the value callbacks, registration order holds.
    d.data()->doneZero([&] { order << "zero"; }, Qt::AutoConnection);
    d.done([&](int) { order << "A"; }).done([&](int) { order << "B"; });
    d.fail([&](int) { order << "fail"; });
    const auto twice = [&](int) {
        order << "twice";
    };
    // The same callable registered twice is kept twice, hence the two "twice" entries in the
    // expected order.
    d.done(twice).done(twice);
    // The comparison follows with no event loop in between, so the whole dispatch has to finish
    // inside resolve().
    d.resolve(1);
    QCOMPARE(order, QStringList({"A", "B", "twice", "twice", "zero"}));

    // Fail callbacks run before value-less ones on rejection too.
    Deferred<QString> r;
    QStringList failOrder;
    r.data()->failZero([&] { failOrder << "zero"; }, Qt::AutoConnection);
    r.fail([&](const QString& e) { failOrder << e; });
    r.reject("error");
    QCOMPARE(failOrder, QStringList({"error", "zero"}));
}

void TestDeferred::secondSettlingIsRefused_data() {
    QTest::addColumn<Settle>("first");
    QTest::addColumn<Settle>("second");
    QTest::addColumn<QString>("warning");

    // QTest::ignoreMessage matches these texts in full, so rewording a warning in the deferred
    // code means changing them here as well. A refused rejectZero() gives the same text as a
    // refused reject().
    const QString resolveWarning = "Cannot resolve already processed deferred object.";
    const QString rejectWarning = "Cannot reject already processed deferred object.";
    QTest::newRow("resolve twice") << Settle::Resolve << Settle::Resolve << resolveWarning;
    QTest::newRow("resolve after reject") << Settle::Reject << Settle::Resolve << resolveWarning;
    QTest::newRow("resolve after rejectZero") << Settle::RejectZero << Settle::Resolve << resolveWarning;
    QTest::newRow("reject twice") << Settle::Reject << Settle::Reject << rejectWarning;
    QTest::newRow("reject after resolve") << Settle::Resolve << Settle::Reject << rejectWarning;
    QTest::newRow("rejectZero after reject") << Settle::Reject << Settle::RejectZero << rejectWarning;
    QTest::newRow("rejectZero after resolve") << Settle::Resolve << Settle::RejectZero << rejectWarning;
    QTest::newRow("reject after rejectZero") << Settle::RejectZero << Settle::Reject << rejectWarning;
}

void TestDeferred::secondSettlingIsRefused() {
    QFETCH(Settle, first);
    QFETCH(Settle, second);
    QFETCH(QString, warning);

    Deferred<int> d;
    QList<int> done, failed;
    d.done([&](int v) { done << v; }).fail([&](int v) { failed << v; });
    settle(d, first, 1);

    // Has to stand before the refused call. It also makes the test fail if the warning never
    // comes, so it checks the refusal as well as silencing it.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    settle(d, second, 2);

    // A late registration still sees the first outcome and its values.
    d.done([&](int v) { done << v; }).fail([&](int v) { failed << v; });
    // With resolve first, the early callback and the late one each append 1, giving {1, 1}. A 2 in
    // the list would mean that the refused settling had replaced the stored value.
    if (first == Settle::Resolve) {
        QCOMPARE(done, QList<int>({1, 1}));
        QVERIFY(failed.isEmpty());
    } else if (first == Settle::Reject) {
        QCOMPARE(failed, QList<int>({1, 1}));
        QVERIFY(done.isEmpty());
    } else {
        // A first settling by rejectZero() leaves no values to hand out, so neither the early nor
        // the late value callbacks run, even though the second settling offered a 2.
        QVERIFY(done.isEmpty());
        QVERIFY(failed.isEmpty());
    }
}

void TestDeferred::rejectVersusRejectZeroWithoutValues() {
    Deferred<> withValues;
    Deferred<> withoutValues;
    int fails = 0;
    int failZeros = 0;
    // The braces copy both handles, and the callbacks are registered on the copies. They still run
    // when the originals are settled below, because copies of a handle share one state.
    for (const Deferred<>& d : {withValues, withoutValues}) {
        d.fail([&] { ++fails; });
        d.data()->failZero([&] { ++failZeros; }, Qt::AutoConnection);
    }
    withValues.reject();
    withoutValues.rejectZero();
    // Only reject() reaches the fail callback, while both ways of rejecting reach the value-less
    // one: 1 and 2.
    QCOMPARE(fails, 1);
    QCOMPARE(failZeros, 2);

    // The empty value list counts as values: a late fail runs after reject() only.
    withValues.fail([&] { ++fails; });
    withoutValues.fail([&] { ++fails; });
    QCOMPARE(fails, 2);
    // Late registration follows the same rule: fails went from 1 to 2 through withValues alone,
    // and this call on the other deferred takes failZeros from 2 to 3.
    withoutValues.data()->failZero([&] { ++failZeros; }, Qt::AutoConnection);
    QCOMPARE(failZeros, 3);
}

void TestDeferred::valuesAreCopiedAtSettlement() {
    Deferred<QString, int> d;
    QString text = "first";
    int number = 1;
    // Takes its parameters by value and overwrites them, to show that one callback's changes do
    // not reach the values a later callback is given.
    d.done([](QString t, int n) {
        t = "changed";
        n = 99;
        Q_UNUSED(t);
        Q_UNUSED(n);
    });
    d.resolve(text, number);
    // Changed after the settling, so a deferred that kept references to the caller's variables
    // would show "later" and 2 to the callback registered next.
    text = "later";
    number = 2;

    QString seenText;
    int seenNumber = 0;
    d.done([&](const QString& t, int n) {
        seenText = t;
        seenNumber = n;
    });
    QCOMPARE(seenText, QString("first"));
    QCOMPARE(seenNumber, 1);
}

void TestDeferred::notifyReachesProgressCallbacks() {
    Deferred<int> d;
    QList<int> early, late, queued;
    d.progress([&](int v) { early << v; });
    d.notify(1);
    // Registered between the two notifications: notify(1) is not replayed for it, so it sees 2
    // only. A settled value, by contrast, is handed to late registrations.
    d.progress([&](int v) { late << v; });
    d.progress([&](int v) { queued << v; }, Qt::QueuedConnection);
    d.notify(2);
    QCOMPARE(early, QList<int>({1, 2}));
    QCOMPARE(late, QList<int>({2}));
    QVERIFY(queued.isEmpty());

    // A queued progress call carries its own values and still runs after settling.
    d.notify(3);
    // The calls for 2 and 3 are already in the event loop at this point. Settling neither cancels
    // them nor adds its own 4, so the queue delivers {2, 3}.
    d.resolve(4);
    QCoreApplication::processEvents();
    QCOMPARE(queued, QList<int>({2, 3}));

    // A progress callback added from inside a progress callback is reached by the
    // same notification.
    Deferred<> nested;
    int inner = 0;
    // Limits the inner registration to one, however often the outer callback runs, so the count
    // below measures a single added callback.
    bool added = false;
    nested.progress([&] {
        if (!added) {
            added = true;
            nested.progress([&] { ++inner; });
        }
    });
    nested.notify();
    QCOMPARE(inner, 1);
}

void TestDeferred::notifyAfterSettlingIsRefused_data() {
    QTest::addColumn<Settle>("settle");
    QTest::newRow("resolved") << Settle::Resolve;
    QTest::newRow("rejected") << Settle::Reject;
    QTest::newRow("rejected without values") << Settle::RejectZero;
}

void TestDeferred::notifyAfterSettlingIsRefused() {
    QFETCH(Settle, settle);
    Deferred<int> d;
    int runs = 0;
    // Registered while the result is still pending, so a count of 0 comes from the refused
    // notification and not from a registration made too late.
    d.progress([&](int) { ++runs; });
    ::settle(d, settle, 1);
    QTest::ignoreMessage(QtWarningMsg, "Cannot notify already processed deferred object.");
    d.notify(5);
    QCOMPARE(runs, 0);
}

void TestDeferred::connectionTypesInSettlingThread_data() {
    // Stored as int because the unique row combines two flags into a value that has no enumerator
    // of its own. The test casts it back to Qt::ConnectionType.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("runsInside");
    QTest::addColumn<int>("runsAfterEventLoop");

    QTest::newRow("direct") << int(Qt::DirectConnection) << 1 << 1;
    QTest::newRow("auto") << int(Qt::AutoConnection) << 1 << 1;
    QTest::newRow("queued") << int(Qt::QueuedConnection) << 0 << 1;
    // In Qt, a blocking queued call to the calling thread itself would deadlock. The expected 0
    // and 0 mean that such a callback is left out on settling, neither run directly nor posted.
    QTest::newRow("blocking queued") << int(Qt::BlockingQueuedConnection) << 0 << 0;
    QTest::newRow("unique") << int(Qt::AutoConnection | Qt::UniqueConnection) << 0 << 0;
}

void TestDeferred::connectionTypesInSettlingThread() {
    QFETCH(int, type);
    QFETCH(int, runsInside);
    QFETCH(int, runsAfterEventLoop);
    const auto connection = Qt::ConnectionType(type);

    // Three separate results, because a settled one refuses further settling and notification, and
    // each connection type has to be tried on done, fail and progress alike.
    Deferred<int> resolved, rejected, notified;
    int resolveRuns = 0, rejectRuns = 0, progressRuns = 0;
    resolved.done([&](int) { ++resolveRuns; }, connection);
    rejected.fail([&](int) { ++rejectRuns; }, connection);
    notified.progress([&](int) { ++progressRuns; }, connection);
    resolved.resolve(1);
    rejected.reject(1);
    notified.notify(1);
    QCOMPARE(resolveRuns, runsInside);
    QCOMPARE(rejectRuns, runsInside);
    QCOMPARE(progressRuns, runsInside);

    // Besides delivering the queued calls, this shows that direct and auto callbacks are not
    // posted a second time: their counts stay at 1.
    QCoreApplication::processEvents();
    QCOMPARE(resolveRuns, runsAfterEventLoop);
    QCOMPARE(rejectRuns, runsAfterEventLoop);
    QCOMPARE(progressRuns, runsAfterEventLoop);

    // On a settled result every registration of the matching kind runs at once,
    // whatever its connection type.
    resolved.done([&](int) { ++resolveRuns; }, connection);
    // For a direct connection the count goes from 1 to 2. For a blocking queued one, skipped
    // during the settling, it goes from 0 to 1.
    QCOMPARE(resolveRuns, runsAfterEventLoop + 1);
}

void TestDeferred::nestedUseInsideCallbacks() {
    Deferred<int> first, second;
    QStringList order;
    first.done([&](int) {
        order << "first.A";
        second.resolve(2); // depth first
        QTest::ignoreMessage(QtWarningMsg, "Cannot resolve already processed deferred object.");
        first.resolve(3); // refused; the dispatch goes on
        // The result is already resolved here, so this runs inside first.A, ahead of first.B. It
        // prints 1, the value of the accepted settling, and not the refused 3.
        first.done([&](int v) { order << QString("first.nested %1").arg(v); });
    });
    first.done([&](int) { order << "first.B"; });
    second.done([&](int) { order << "second"; });
    first.resolve(1);
    QCOMPARE(order, QStringList({"first.A", "second", "first.nested 1", "first.B"}));
}

void TestDeferred::callbackMayDropLastHandle() {
    auto producer = std::make_unique<Deferred<int>>();
    QStringList ran;
    producer->done([&](int) {
        ran << "A";
        // Destroys the only handle while its own resolve() is still on the stack. Since B runs
        // afterwards, the dispatch has to keep the state and the callback list alive by itself
        // until it is done.
        producer.reset();
    });
    producer->done([&](int) { ran << "B"; });
    producer->resolve(1);
    QCOMPARE(ran, QStringList({"A", "B"}));
}

void TestDeferred::throwingCallbackEndsDispatch() {
    Deferred<int> d;
    int after = 0;
    // The exception passes through resolve() to the caller and skips the callbacks still to come,
    // so the second one never runs.
    d.done([](int) { throw std::runtime_error("boom"); });
    d.done([&](int) { ++after; });
    QVERIFY_EXCEPTION_THROWN(d.resolve(1), std::runtime_error);
    QCOMPARE(after, 0);
    // The lock was released on the way out and the result stays resolved.
    int late = 0;
    d.done([&](int v) { late = v; });
    QCOMPARE(late, 1);
}

void TestDeferred::releasingPendingDropsCallbacksUnrun() {
    DestroyProbe probe;
    bool ran = false;
    {
        // The inner block ends the life of the only handle while the result is pending. Both
        // callbacks hold the flag, so it goes only if the done list and the progress list are both
        // released.
        Deferred<int> d;
        auto flag = probe.capture();
        d.done([flag, &ran](int) { ran = true; });
        d.progress([flag, &ran](int) { ran = true; });
        flag.reset();
        QVERIFY(!*probe.destroyed);
    }
    QVERIFY(*probe.destroyed);
    QVERIFY(!ran);
}

void TestDeferred::postedClosureKeepsStateAlive() {
    DestroyProbe probe;
    int value = 0;
    {
        Deferred<int> d;
        auto flag = probe.capture();
        // Queued, so that resolve() only posts the call. The handle then leaves its scope before
        // the event loop has run, and the value 42 has to travel with the posted event.
        d.done([flag, &value](int v) { value = v; }, Qt::QueuedConnection);
        flag.reset();
        d.resolve(42);
    }
    // Only the posted event holds the state now.
    QVERIFY(!*probe.destroyed);
    QCoreApplication::processEvents();
    QCOMPARE(value, 42);
    // Once delivered, the event lets go of the callback and its captures, so nothing is left
    // behind after the last run.
    QVERIFY(*probe.destroyed);
}

// Runs this executable as a child that stores one callback and exits.
void TestDeferred::exitCleanerReportsOnce() {
    for (bool stores : {true, false}) {
        QProcess child;
        // Qt's default message handler may write to standard error. Merging the channels lets
        // readAll() find the line whichever stream it went to.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {stores ? "--child-store-callback" : "--child-no-callback"});
        QVERIFY(child.waitForFinished(Timeouts::Round));
        QCOMPARE(child.exitCode(), 0);
        const QString output = QString::fromUtf8(child.readAll());
        // Compares an exact count: one line for the child that left a callback stored, and none
        // for the child whose callback ran at once.
        QCOMPARE(output.count("DeferredDataBase was deleted."), stores ? 1 : 0);
    }
}

int main(int argc, char** argv) {
    // The child modes are handled before QTest::qExec, which would take these arguments for
    // unknown options of its own and fail.
    if (argc == 2 && qstrcmp(argv[1], "--child-store-callback") == 0) {
        QCoreApplication app(argc, argv);
        Deferred<int> d;
        // Left pending on purpose: the callback is still stored when main returns.
        d.done([](int) {});
        return 0;
    }
    if (argc == 2 && qstrcmp(argv[1], "--child-no-callback") == 0) {
        QCoreApplication app(argc, argv);
        Deferred<int> d;
        // Settled before the registration, so the callback below runs at once instead of waiting
        // in the deferred at exit.
        d.resolve(1);
        d.done([](int) {});
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestDeferred test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_deferred.moc"
