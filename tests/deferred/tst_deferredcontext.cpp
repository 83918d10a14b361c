// Callbacks bound to a context object: once the owner is gone they never run,
// and a chain whose owner is gone ends instead of reaching it.

#include "deferred/deferreddata.h"

#include <QtTest>

#include <memory>

namespace {

// Records what its callbacks saw; a callback that runs after the owner's
// destruction touches freed memory, which the sanitizer build reports.
class Owner : public QObject {
public:
    QStringList seen;
};

} // namespace

class TestDeferredContext : public QObject {
    Q_OBJECT
private slots:
    void liveContextRunsCallbacks();
    void destroyedContextDropsCallbacks_data();
    void destroyedContextDropsCallbacks();
    void destroyedContextEndsChain();
    void queuedCallbackDroppedWhenContextGoesFirst();
};

void TestDeferredContext::liveContextRunsCallbacks() {
    Owner owner;
    Deferred<int> value;
    value.done(&owner, [&owner](int v) { owner.seen << QString("done %1").arg(v); });
    const Deferred<QString> next = value.thenAlias(&owner, [&owner](int v) {
        owner.seen << "step";
        Deferred<QString> step;
        step.resolve(QString::number(v * 2));
        return step;
    });
    next.done(&owner, [&owner](const QString& v) { owner.seen << "next " + v; });

    value.resolve(21);
    QCOMPARE(owner.seen, QStringList({"done 21", "step", "next 42"}));
}

void TestDeferredContext::destroyedContextDropsCallbacks_data() {
    QTest::addColumn<QString>("settle");
    QTest::newRow("resolve") << "resolve";
    QTest::newRow("reject") << "reject";
    QTest::newRow("notify") << "notify";
}

void TestDeferredContext::destroyedContextDropsCallbacks() {
    QFETCH(QString, settle);

    auto* owner = new Owner;
    Deferred<int> value;
    value.done(owner, [owner](int) { owner->seen << "done"; })
        .fail(owner, [owner](int) { owner->seen << "fail"; })
        .progress(owner, [owner](int) { owner->seen << "progress"; });
    int unbound = 0;
    value.done([&](int) { ++unbound; }).fail([&](int) { ++unbound; }).progress([&](int) { ++unbound; });

    delete owner;
    if (settle == "resolve")
        value.resolve(1);
    else if (settle == "reject")
        value.reject(1);
    else
        value.notify(1);
    // The unbound callbacks prove that the settlement did dispatch.
    QCOMPARE(unbound, 1);
}

void TestDeferredContext::destroyedContextEndsChain() {
    auto* owner = new Owner;
    Deferred<int> source;
    bool stepStarted = false;
    const Deferred<int> alias = source.thenAlias(owner, [owner, &stepStarted](int v) {
        stepStarted = true;
        owner->seen << "step";
        Deferred<int> step;
        step.resolve(v);
        return step;
    });
    bool aliasFailed = false;
    alias.data()->failZero([&]() { aliasFailed = true; }, Qt::AutoConnection);

    delete owner;
    source.resolve(7);
    QVERIFY(!stepStarted);
    QVERIFY(aliasFailed);
}

// A callback posted to the event loop (queued) whose owner is destroyed before
// the loop delivers it.
void TestDeferredContext::queuedCallbackDroppedWhenContextGoesFirst() {
    auto* owner = new Owner;
    Deferred<int> value;
    value.done(
        owner, [owner](int) { owner->seen << "done"; }, Qt::QueuedConnection);
    bool unboundRan = false;
    value.done([&](int) { unboundRan = true; }, Qt::QueuedConnection);

    value.resolve(3);
    delete owner;
    QTRY_VERIFY(unboundRan);
}

QTEST_GUILESS_MAIN(TestDeferredContext)
#include "tst_deferredcontext.moc"
