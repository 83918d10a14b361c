// The IPv4 settings record: one map with five keys, fields with their own
// change signals, and the map comparison its owners rely on.

#include "services/IPv4.h"

#include <QtTest>

namespace {

// Five different keys, none with an empty text, so a record filled from this map can give back an
// equal one. The mask travels under "netmask", not under the name of its getter.
QVariantMap fiveTexts() {
    return {{"address", "10.0.0.5"},
            {"netmask", "255.255.255.0"},
            {"gateway", "10.0.0.1"},
            {"dns0", "10.0.0.1"},
            {"dns1", "9.9.9.9"}};
}

// Records the order in which the field signals come.
struct SignalLog {
    // The lambdas hold this log's address, so it has to stay where it was built. Build it after
    // any set-up writes whose signals the test does not want in the list.
    explicit SignalLog(IPv4& record) {
        QObject::connect(&record, &IPv4::addressChanged, &context, [this] { names << "address"; });
        QObject::connect(&record, &IPv4::maskChanged, &context, [this] { names << "mask"; });
        QObject::connect(&record, &IPv4::gatewayChanged, &context, [this] { names << "gateway"; });
        QObject::connect(&record, &IPv4::dns0Changed, &context, [this] { names << "dns0"; });
        QObject::connect(&record, &IPv4::dns1Changed, &context, [this] { names << "dns1"; });
    }
    QObject context; // ends the connections with the log
    QStringList names;
};

} // namespace

class TestIPv4 : public QObject {
    Q_OBJECT
private slots:
    void freshRecordIsEmpty();
    void setterWithEmptyTextAddsKeyWithoutSignal();
    void fromEmptyMapKeepsFiveKeysWithoutSignals();
    void fromMapClearsMissingFieldsInKeyOrder();
    void sameMapTwiceIsQuietAndEqual();
    void neverFilledEmptyFieldNeverComparesEqual();
    void extraKeyIsNotStored();
    void maskIsStoredUnderNetmask();
    void propertiesReachTheFields();
};

void TestIPv4::freshRecordIsEmpty() {
    IPv4 record;
    // QString compares a null and an empty text as equal, so these lines accept either from a
    // field without a value. The map below is stricter: it shows that not even a key exists yet.
    QCOMPARE(record.address(), QString(""));
    QCOMPARE(record.mask(), QString(""));
    QCOMPARE(record.gateway(), QString(""));
    QCOMPARE(record.dns0(), QString(""));
    QCOMPARE(record.dns1(), QString(""));
    QVERIFY(record.toMap().isEmpty());
}

// Reading "" from a field does not tell whether its key exists. The empty write changes no text
// and so gives no signal, yet the map goes from no keys to one and stops being equal to an empty
// map.
void TestIPv4::setterWithEmptyTextAddsKeyWithoutSignal() {
    IPv4 record;
    QSignalSpy spy(&record, &IPv4::dns1Changed);
    record.setDns1("");
    QCOMPARE(spy.count(), 0);
    QCOMPARE(record.toMap().keys(), QStringList({"dns1"}));
    QVERIFY(record.toMap() != QVariantMap());

    record.setDns1("9.9.9.9");
    record.setDns1("9.9.9.9");
    QCOMPARE(spy.count(), 1);
    QCOMPARE(record.dns1(), QString("9.9.9.9"));
}

// An empty map still leaves the five keys behind, but with invalid values instead of empty texts.
// An owner that takes a non-empty toMap() as a sign of real data would be misled here.
void TestIPv4::fromEmptyMapKeepsFiveKeysWithoutSignals() {
    IPv4 record;
    SignalLog log(record);
    record.fromMap({});
    QVERIFY(log.names.isEmpty());
    QStringList keys = record.toMap().keys();
    keys.sort();
    QCOMPARE(keys, QStringList({"address", "dns0", "dns1", "gateway", "netmask"}));
    // Iterating a QVariantMap gives its values, not its keys.
    for (const QVariant& value : record.toMap())
        QVERIFY(!value.isValid());
}

void TestIPv4::fromMapClearsMissingFieldsInKeyOrder() {
    IPv4 record;
    record.setAddress("10.0.0.4");
    record.setMask("255.255.255.0");
    record.setGateway("10.0.0.1");
    SignalLog log(record);

    record.fromMap({{"address", "10.0.0.5"}, {"netmask", "255.255.255.0"}});

    QCOMPARE(log.names, QStringList({"address", "gateway"}));
    QCOMPARE(record.address(), QString("10.0.0.5"));
    QCOMPARE(record.gateway(), QString(""));
}

void TestIPv4::sameMapTwiceIsQuietAndEqual() {
    IPv4 record;
    SignalLog log(record);
    record.fromMap(fiveTexts());
    QCOMPARE(log.names, QStringList({"address", "mask", "gateway", "dns0", "dns1"}));

    log.names.clear();
    record.fromMap(fiveTexts());
    QVERIFY(log.names.isEmpty());
    QCOMPARE(record.toMap(), fiveTexts());
}

void TestIPv4::neverFilledEmptyFieldNeverComparesEqual() {
    QVariantMap incoming = fiveTexts();
    incoming["dns1"] = QString("");
    IPv4 record;
    SignalLog log(record);

    // The text of dns1 is "" before and after, so its signal is missing from the list. The stored
    // value still differs from the incoming empty text, which leaves the two maps unequal.
    record.fromMap(incoming);
    QCOMPARE(log.names, QStringList({"address", "mask", "gateway", "dns0"}));
    QVERIFY(record.toMap() != incoming);

    log.names.clear();
    // Repeating the same map does not bring the two closer: an owner that compares maps sees a
    // difference in each round, while no field signal comes.
    for (int i = 0; i < 3; ++i) {
        record.fromMap(incoming);
        QVERIFY(record.toMap() != incoming);
    }
    QVERIFY(log.names.isEmpty());

    // Once the field has held a text, an empty text stored later is a text too.
    record.setDns1("9.9.9.9");
    record.fromMap(incoming);
    QCOMPARE(record.toMap(), incoming);
}

// A source map with a sixth key can't equal the record's map, even when the five known texts
// agree. An owner has to strip such keys before it compares.
void TestIPv4::extraKeyIsNotStored() {
    QVariantMap incoming = fiveTexts();
    incoming["method"] = "manual";
    IPv4 record;
    record.fromMap(incoming);
    QVERIFY(!record.toMap().contains("method"));
    QVERIFY(record.toMap() != incoming);
}

void TestIPv4::maskIsStoredUnderNetmask() {
    IPv4 record;
    record.setMask("255.255.0.0");
    QCOMPARE(record.toMap().value("netmask").toString(), QString("255.255.0.0"));
    QVERIFY(!record.toMap().contains("mask"));
}

void TestIPv4::propertiesReachTheFields() {
    IPv4 record;
    QSignalSpy spy(&record, &IPv4::gatewayChanged);
    // setProperty() returns true just for a declared, writable property; an unknown name would
    // become a dynamic property and return false. The check therefore catches a renamed or
    // read-only property.
    QVERIFY(record.setProperty("gateway", "10.1.1.1"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(record.property("gateway").toString(), QString("10.1.1.1"));
    QVERIFY(record.setProperty("mask", "255.0.0.0"));
    QCOMPARE(record.mask(), QString("255.0.0.0"));
}

QTEST_GUILESS_MAIN(TestIPv4)
#include "tst_ipv4.moc"
