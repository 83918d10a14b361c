// The transaction record: its wire form, its log form and the type names.

#include "backend/Transaction.h"

#include <QRegularExpression>
#include <QtTest>

using Backend::Transaction;

// QTest::addColumn and QFETCH carry values by meta-type, so the enum has to be declared before the
// first table that uses it. The macro specialises a Qt template and therefore stands at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Transaction::Type)

class TestTransaction : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table and is not run as a test
    // itself, then its partner runs once per row. Renaming one of a pair without the other breaks
    // the link.
    void toJson_data();
    void toJson();
    void toString_data();
    void toString();
    void strToType_data();
    void strToType();
    void typeToStr_data();
    void typeToStr();
    void createUid();
    void create();
    void clone();
};

namespace {

// The fixed values set here are repeated as literals in the expectations of toJson(), toString()
// and clone(), so a change here has to be made there too. The send details stay as the constructor
// leaves them.
Transaction::Ptr record(Transaction::Type type, const QDateTime& timestamp, const QString& errorDetails) {
    Transaction::Ptr transaction(new Transaction);
    transaction->setType(type);
    transaction->setTimestamp(timestamp);
    transaction->setDeviceSerial(QStringLiteral("GT-0042"));
    transaction->setCardUid(QStringLiteral("04A1B2C3"));
    transaction->setUuid(QStringLiteral("5b1e0c7e-2f4a-4d1a-9c55-0a8f3e6b7d21"));
    transaction->setVezarDbId(QStringLiteral("0"));
    transaction->setErrorDetails(errorDetails);
    return transaction;
}

} // namespace

void TestTransaction::toJson_data() {
    QTest::addColumn<Transaction::Type>("type");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("errorDetails");
    QTest::addColumn<QJsonValue>("typeJson");
    QTest::addColumn<QJsonValue>("timestampJson");
    QTest::addColumn<QJsonValue>("errorJson");

    const QDateTime utc(QDate(2024, 5, 1), QTime(10, 15, 30), Qt::UTC);
    const QJsonValue null(QJsonValue::Null);
    // The type decides whether the error text is sent, not the text: a Scan with "Barrier jammed"
    // gives null, while the next row, an ErrorReport with an empty text, gives "" and not null.
    QTest::newRow("scan with an error text sends null")
        << Transaction::Scan << utc << "Barrier jammed" << QJsonValue("SCAN")
        << QJsonValue("2024-05-01T10:15:30Z") << null;
    QTest::newRow("error report with an empty text sends it")
        << Transaction::ErrorReport << utc << "" << QJsonValue("ERROR_REPORT")
        << QJsonValue("2024-05-01T10:15:30Z") << QJsonValue("");
    QTest::newRow("error report") << Transaction::ErrorReport << utc << "Card not taken"
                                  << QJsonValue("ERROR_REPORT") << QJsonValue("2024-05-01T10:15:30Z")
                                  << QJsonValue("Card not taken");
    // A missing timestamp becomes an empty string, unlike the unused error text, which becomes
    // null.
    QTest::newRow("no timestamp") << Transaction::Issuance << QDateTime() << "" << QJsonValue("ISSUANCE")
                                  << QJsonValue("") << null;
    // 13:15:30 at three hours ahead of UTC is 10:15:30Z, the same instant as in the other rows.
    QTest::newRow("offset time sent in UTC")
        << Transaction::Collection
        << QDateTime(QDate(2024, 5, 1), QTime(13, 15, 30), Qt::OffsetFromUTC, 3 * 3600) << ""
        << QJsonValue("COLLECTION") << QJsonValue("2024-05-01T10:15:30Z") << null;
    // 789 ms are cut off, not rounded: rounding would give 10:15:31Z.
    QTest::newRow("milliseconds dropped")
        << Transaction::Issuance << utc.addMSecs(789) << "" << QJsonValue("ISSUANCE")
        << QJsonValue("2024-05-01T10:15:30Z") << null;
    // 7 is a value without a name, so the type goes out as an empty string. The error text is
    // dropped as well, since the type is not ErrorReport.
    QTest::newRow("type without name") << Transaction::Type(7) << utc << "text" << QJsonValue("")
                                       << QJsonValue("2024-05-01T10:15:30Z") << null;
}

void TestTransaction::toJson() {
    QFETCH(Transaction::Type, type);
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, errorDetails);
    QFETCH(QJsonValue, typeJson);
    QFETCH(QJsonValue, timestampJson);
    QFETCH(QJsonValue, errorJson);

    // The whole object is compared, so a missing, renamed or additional key fails the test, while
    // key order does not matter. The record id is expected as the string "0", not as a number.
    const QJsonObject expected{{"type", typeJson},
                               {"timestamp", timestampJson},
                               {"deviceSerial", "GT-0042"},
                               {"cardUid", "04A1B2C3"},
                               {"transactionUid", "5b1e0c7e-2f4a-4d1a-9c55-0a8f3e6b7d21"},
                               {"vezarDbRecordId", "0"},
                               {"errorDetails", errorJson}};
    QCOMPARE(record(type, timestamp, errorDetails)->toJson(), expected);
}

void TestTransaction::toString_data() {
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("created");
    QTest::newRow("local time has no zone")
        << QDateTime(QDate(2024, 5, 1), QTime(13, 45, 10)) << "2024-05-01T13:45:10";
    QTest::newRow("UTC") << QDateTime(QDate(2024, 5, 1), QTime(10, 45, 10), Qt::UTC)
                         << "2024-05-01T10:45:10Z";
    // The log form keeps the offset it is given, where toJson() would convert this time to
    // 01:30:00Z.
    QTest::newRow("offset kept as held")
        << QDateTime(QDate(2024, 10, 27), QTime(3, 30), Qt::OffsetFromUTC, 2 * 3600)
        << "2024-10-27T03:30:00+02:00";
    // Without a timestamp the line ends in "created=)".
    QTest::newRow("none") << QDateTime() << "";
}

void TestTransaction::toString() {
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, created);
    QCOMPARE(record(Transaction::Scan, timestamp, "")->toString(),
             "5b1e0c7e-2f4a-4d1a-9c55-0a8f3e6b7d21 (type=SCAN, cardUid=04A1B2C3, created=" + created + ")");
}

void TestTransaction::strToType_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Transaction::Type>("type");
    QTest::newRow("ISSUANCE") << "ISSUANCE" << Transaction::Issuance;
    QTest::newRow("lower case") << "scan" << Transaction::Scan;
    QTest::newRow("mixed case") << "Error_Report" << Transaction::ErrorReport;
    QTest::newRow("COLLECTION") << "COLLECTION" << Transaction::Collection;
    // Case is ignored, but the whole text must match: nothing is trimmed and no prefix is
    // accepted. Whatever does not match falls back to Issuance, so a caller cannot tell an unknown
    // name from a real "ISSUANCE".
    QTest::newRow("empty") << "" << Transaction::Issuance;
    QTest::newRow("unknown") << "PURCHASE" << Transaction::Issuance;
    QTest::newRow("blank around a name") << " SCAN" << Transaction::Issuance;
    QTest::newRow("name with more") << "SCANS" << Transaction::Issuance;
}

void TestTransaction::strToType() {
    QFETCH(QString, text);
    QFETCH(Transaction::Type, type);
    QCOMPARE(Transaction::strToType(text), type);
}

void TestTransaction::typeToStr_data() {
    // The column holds plain integers, which ties each name to its numeric value: reordering the
    // enum fails here. It also lets the rows hold 7 and -1, which have no name and give an empty
    // string.
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << "ISSUANCE";
    QTest::newRow("1") << 1 << "SCAN";
    QTest::newRow("2") << 2 << "COLLECTION";
    QTest::newRow("3") << 3 << "ERROR_REPORT";
    QTest::newRow("7") << 7 << "";
    QTest::newRow("-1") << -1 << "";
}

void TestTransaction::typeToStr() {
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(Transaction::typeToStr(Transaction::Type(value)), name);
}

void TestTransaction::createUid() {
    // Lower-case hex in groups of 8-4-4-4-12. The anchors rule out the braces that QUuid puts
    // around its default text form.
    const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QString first = Transaction::createUid();
    QVERIFY2(form.match(first).hasMatch(), qPrintable(first));
    QVERIFY(Transaction::createUid() != first);
}

void TestTransaction::create() {
    // Taken before the call so that the record's timestamp can be checked to lie between two
    // readings of the clock.
    const QDateTime before = QDateTime::currentDateTime();
    const Transaction::Ptr transaction =
        Transaction::create(Transaction::ErrorReport, QStringLiteral("GT-0042"), QStringLiteral("04A1"),
                            QStringLiteral("Card not taken"));
    QCOMPARE(transaction->type(), Transaction::ErrorReport);
    QCOMPARE(transaction->deviceSerial(), QStringLiteral("GT-0042"));
    QCOMPARE(transaction->cardUid(), QStringLiteral("04A1"));
    QCOMPARE(transaction->errorDetails(), QStringLiteral("Card not taken"));
    QCOMPARE(transaction->vezarDbId(), QStringLiteral("0"));
    // 32 hex digits and 4 hyphens, so no braces here either.
    QCOMPARE(transaction->uuid().size(), 36);
    QCOMPARE(transaction->timestamp().timeSpec(), Qt::LocalTime);
    QVERIFY(transaction->timestamp() >= before && transaction->timestamp() <= QDateTime::currentDateTime());
    // A new record starts as pending, with no scheduled date and no attempts counted.
    QCOMPARE(transaction->sendDetails().status, QStringLiteral("PENDING"));
    QVERIFY(transaction->sendDetails().schedDate.isNull());
    QCOMPARE(transaction->sendDetails().attempts, 0);
    QVERIFY(transaction->sendDetails().respData.isEmpty());
}

void TestTransaction::clone() {
    const Transaction::Ptr original =
        record(Transaction::Collection, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC), "Late");
    // This value and the send details below differ from what create() gives ("0", "PENDING", 0
    // attempts), so a field that clone() left at its default would show up.
    original->setVezarDbId(QStringLiteral("81"));
    original->sendDetails().status = QStringLiteral("FAILED");
    original->sendDetails().sendDate = QDateTime(QDate(2026, 3, 5), QTime(1, 2, 3), Qt::UTC);
    original->sendDetails().schedDate = QDateTime(QDate(2026, 3, 6), QTime(1, 2, 3), Qt::UTC);
    original->sendDetails().attempts = 4;
    original->sendDetails().respStatus = 409;
    original->sendDetails().respData = QJsonObject{{"message", "Duplicate"}};

    const Transaction::Ptr copy = original->clone();
    QVERIFY(copy && copy != original);
    // A QObject parent deletes its children, so a copy with a parent would have a second owner
    // beside its Ptr.
    QVERIFY(!copy->parent());
    // Every property, so that a field added later is not silently left behind.
    const QMetaObject& meta = Transaction::staticMetaObject;
    // Starting at propertyOffset() skips what is inherited, such as QObject's objectName.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        // Two unset values would compare as equal and hide a field that was not copied. A new
        // property therefore needs a value in the original above.
        QVERIFY2(!property.read(original.data()).isNull(), property.name());
        QCOMPARE(property.read(copy.data()), property.read(original.data()));
    }
    const Transaction::SendDetails& sent = copy->sendDetails();
    QCOMPARE(sent.status, original->sendDetails().status);
    QCOMPARE(sent.sendDate, original->sendDetails().sendDate);
    QCOMPARE(sent.schedDate, original->sendDetails().schedDate);
    QCOMPARE(sent.attempts, 4);
    QCOMPARE(sent.respStatus, 409);
    QCOMPARE(sent.respData, original->sendDetails().respData);

    // The copy is its own record.
    copy->setCardUid(QStringLiteral("FFFF"));
    QCOMPARE(original->cardUid(), QStringLiteral("04A1B2C3"));
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file, and it has to follow the class.
QTEST_GUILESS_MAIN(TestTransaction)
#include "tst_transaction.moc"
