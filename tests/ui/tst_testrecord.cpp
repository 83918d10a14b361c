// The card-test record: its derived values, what its copies share, and the
// view the interface files and the MQTT replies read.

#include "ui/Test.h"

#include <QMetaProperty>
#include <QtTest>

// Qt Test runs each private slot as a test of its own, and each builds its own records, so no
// state passes from one to the next. The slot ending in _data is the exception: it fills the table
// from which derived() runs once per row.
class TestTestRecord : public QObject {
    Q_OBJECT

private slots:
    void derived_data();
    void derived();
    void largeCount();
    void endings();
    void copies();
    void metaObjectView();
};

void TestTestRecord::derived_data() {
    // Names and types must match the QFETCH lines in derived(), and each row gives its values in
    // this column order.
    QTest::addColumn<int>("cards");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("inProgress");

    QTest::newRow("fresh") << 3 << 0 << 0 << 0 << true;
    // The percentage is cut, not rounded: 1 of 3 gives 33, and 2 of 3 gives 66 rather than 67.
    QTest::newRow("one of three") << 3 << 1 << 1 << 33 << true;
    QTest::newRow("two of three") << 3 << 2 << 2 << 66 << true;
    QTest::newRow("complete") << 3 << 3 << 3 << 100 << false;
    QTest::newRow("never past the count") << 3 << 5 << 3 << 100 << false;
    // With a count of zero or less, a step leaves the index at 0, the percentage is 0 and the
    // record is not in progress.
    QTest::newRow("no cards") << 0 << 1 << 0 << 0 << false;
    QTest::newRow("negative count") << -2 << 1 << 0 << 0 << false;
}

void TestTestRecord::derived() {
    QFETCH(int, cards);
    QFETCH(int, steps);
    QFETCH(int, index);
    QFETCH(int, percent);
    QFETCH(bool, inProgress);

    Test test = Test::create("dispense", cards, "id-1");
    for (int i = 0; i < steps; ++i)
        test.incrCardIndex();
    QCOMPARE(test.currCardIndex(), index);
    QCOMPARE(test.percent(), percent);
    QCOMPARE(test.inProgress(), inProgress);
    QCOMPARE(test.isFinished(), !inProgress);
    QCOMPARE(test.cardId(), QString("<none>"));
    // Reaching the last card does not settle the result: even the complete row is still pending.
    QVERIFY(test.isPending());
}

void TestTestRecord::largeCount() {
    Test test = Test::create("dispense", 2000000000, QString());
    // 1000000000 * 100 does not fit in a 32-bit int, so a percentage multiplied out in int would
    // not give 50.
    test.setCurrCardIndex(1000000000);
    QCOMPARE(test.percent(), 50);
}

void TestTestRecord::endings() {
    // The stored record before any test: nothing runs.
    const Test empty;
    QVERIFY(!empty.inProgress());
    QCOMPARE(empty.name(), QString());

    Test failed = Test::create("acceptEject", 2, QString());
    failed.setFail("No card found", Tag::Ptr::create("04AA", Tag::MifareDesfire));
    QVERIFY(failed.isFinished());
    QVERIFY(!failed.result());
    QCOMPARE(failed.error(), QString("No card found"));
    QCOMPARE(failed.cardId(), QString("04AA"));

    // A pass on the same record replaces the failure and clears its error text.
    failed.setPass();
    QVERIFY(failed.result());
    QCOMPARE(failed.error(), QString());

    Test cancelled = Test::create("dispense", 2, QString());
    cancelled.cancel();
    QVERIFY(cancelled.isCancelled());
    // Cancelled is an ending apart from finished: the record is then neither finished nor in
    // progress.
    QVERIFY(!cancelled.isFinished());
    QVERIFY(!cancelled.inProgress());
}

void TestTestRecord::copies() {
    Test original = Test::create("dispense", 3, "id-2");
    Test copy = original;

    copy.cancel();
    copy.incrCardIndex();
    QVERIFY(original.inProgress());
    QCOMPARE(original.currCardIndex(), 0);

    // One result behind every copy.
    int notified = 0;
    // Registered through the original and notified through the copy, so a count of 1 shows that
    // both reach the same result.
    original.deferred().progress([&notified](const Test&) { ++notified; });
    copy.deferred().notify(copy);
    QCOMPARE(notified, 1);
    copy.deferred().resolve(copy);
    QVERIFY(!original.isPending());
}

void TestTestRecord::metaObjectView() {
    Test test = Test::create("acceptDispose", 4, "id-3");
    test.incrCardIndex();
    const QMetaObject& meta = Test::staticMetaObject;
    // Captures the record by reference, so each read sees its present state.
    const auto read = [&](const char* name) {
        return meta.property(meta.indexOfProperty(name)).readOnGadget(&test);
    };

    QCOMPARE(read("id").toString(), QString("id-3"));
    QCOMPARE(read("name").toString(), QString("acceptDispose"));
    QCOMPARE(read("currCardIndex").toInt(), 1);
    QCOMPARE(read("numberOfCards").toInt(), 4);
    QCOMPARE(read("percent").toInt(), 25);
    QCOMPARE(read("cardId").toString(), QString("<none>"));
    QCOMPARE(read("inProgress").toBool(), true);

    for (const char* name : {"id", "name", "error", "currCardIndex", "numberOfCards", "result"})
        QVERIFY2(meta.property(meta.indexOfProperty(name)).isWritable(), name);
    for (const char* name : {"cardId", "percent", "inProgress", "isFinished", "isCancelled"})
        QVERIFY2(!meta.property(meta.indexOfProperty(name)).isWritable(), name);
    QVERIFY(meta.property(meta.indexOfProperty("error")).writeOnGadget(&test, QString("Timeout")));
    QCOMPARE(test.error(), QString("Timeout"));

    // The lookup takes a full signature, so the parentheses are needed.
    const QMetaMethod cancel = meta.method(meta.indexOfMethod("cancel()"));
    QVERIFY(cancel.invokeOnGadget(&test));
    QVERIFY(test.isCancelled());
}

QTEST_GUILESS_MAIN(TestTestRecord)
#include "tst_testrecord.moc"
