/*
 * Converts tags and card records to and from JSON and checks what survives the trip. Reading fills
 * the list behind usageLogs(), while addUsageLog() collects new records apart from it, and data()
 * writes out only the new ones. Missing or mistyped keys turn into defaults instead of errors. No
 * broker or link takes part: a test builds a card from text or setters and compares its getters
 * with data() or toJson().
 */
#include "cards/ZEDUd1Ediv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Malformed text gives an empty object and no error, so a typo in a literal shows up as default
// values in the checks.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// A card of a template without content.
class EmptyCard : public Card {
public:
    // An empty object is the case that toJson() has to turn into a JSON null.
    QJsonObject data() const override { return QJsonObject(); }
    void setData(const QJsonObject&) override {}
};

} // namespace

class TestCardRecords : public QObject {
    Q_OBJECT

private slots:
    void typeToStr_data();
    void typeToStr();
    void tagFromJson_data();
    void tagFromJson();
    void newCardContent();
    void emptyContentTravelsAsNull();
    void addedRecordCarriesCounterBeforeIncrement();
    void onlyAddedRecordsAreWrittenBack();
    void readingTakesDefaultsForMissingKeys();
    void timestamp_data();
    void timestamp();
    void counterTakesAnyAmount();
};

void TestCardRecords::typeToStr_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << 0 << "Unknown";
    QTest::newRow("4A") << 1 << "ISO14443-4A";
    QTest::newRow("4B") << 2 << "ISO14443-4B";
    // The type values are single bits, but a combination has no name: 3 is 1 and 2 together and
    // reads as unknown.
    QTest::newRow("combined bits") << 3 << "Unknown";
    QTest::newRow("classic 1K") << 4 << "MIFARE Classic 1K";
    QTest::newRow("ultralight") << 64 << "MIFARE Ultralight";
    QTest::newRow("desfire") << 256 << "MIFARE DESFire";
    QTest::newRow("emv") << 512 << "EMV";
    QTest::newRow("other") << 32768 << "Other";
    // The next bit above 32768, the highest one with a name.
    QTest::newRow("beyond") << 65536 << "Unknown";
}

void TestCardRecords::typeToStr() {
    QFETCH(int, type);
    QFETCH(QString, text);
    QCOMPARE(Tag::typeToStr(static_cast<Tag::Type>(type)), text);
}

void TestCardRecords::tagFromJson_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("type");
    QTest::newRow("full") << QByteArray(R"({"uid":"04AABB","type":1,"extra":true})") << "04AABB" << 1;
    QTest::newRow("empty") << QByteArray("{}") << "" << 0;
    // A number is not converted to a uid, nor a text to a type; both fall back to their defaults.
    QTest::newRow("wrong types") << QByteArray(R"({"uid":12,"type":"4"})") << "" << 0;
    // Only whole numbers are taken: 1.5 becomes 0 and is not rounded to 1 or 2.
    QTest::newRow("fractional type") << QByteArray(R"({"uid":"X","type":1.5})") << "X" << 0;
}

void TestCardRecords::tagFromJson() {
    QFETCH(QByteArray, json);
    QFETCH(QString, uid);
    QFETCH(int, type);
    const Tag::Ptr tag = Tag::fromJson(QJsonDocument::fromJson(json).object());
    QVERIFY(tag);
    QCOMPARE(tag->uid(), uid);
    QCOMPARE(static_cast<int>(tag->type()), type);
    // Both keys are written even at their defaults, and keys that a tag does not know, such as
    // "extra", are dropped.
    QCOMPARE(tag->toJson(), QJsonObject({{"uid", uid}, {"type", type}}));
}

void TestCardRecords::newCardContent() {
    ZEDUd1Ediv card;
    QCOMPARE(card.name(), QString("ORVAv1"));
    // The whole object is compared, so a new key in the content makes this fail until it is added
    // here.
    QCOMPARE(card.data(), parse(R"({"info":{"customsId":0,"status":"available","version":0},
                                    "usageCounter":0,"usageLog":[]})"));
    const QJsonObject json = card.toJson();
    QCOMPARE(json.value("template").toString(), QString("ORVAv1"));
    QVERIFY(json.value("data").isObject());
    QCOMPARE(json.value("uid").toString(), QString());
    // The default of -1 tells a missing key from a type that is really 0.
    QCOMPARE(json.value("type").toInt(-1), 0);
}

void TestCardRecords::emptyContentTravelsAsNull() {
    EmptyCard card;
    card.setUid("04");
    // An empty content is written as null under a key that is still present, not as an empty
    // object.
    QVERIFY(card.toJson().value("data").isNull());
    QCOMPARE(card.toJson().value("template").toString(), QString());
}

void TestCardRecords::addedRecordCarriesCounterBeforeIncrement() {
    ZEDUd1Ediv card;
    card.setStatus("active");
    card.setCustomsId(42);
    card.addUsageLog("entry", "SN1", "LOC1");
    // Incremented after the record was added: the record keeps 0, the count before this use, while
    // the card itself goes to 1. Swapping the two calls would store 1 in the record.
    card.incrUsageCounter(1);

    const QJsonObject content = card.data();
    QCOMPARE(content.value("usageCounter").toInt(), 1);
    QCOMPARE(content.value("info").toObject().value("status").toString(), QString("active"));
    QCOMPARE(content.value("info").toObject().value("customsId").toInt(), 42);
    const QJsonArray log = content.value("usageLog").toArray();
    QCOMPARE(log.size(), 1);
    const QJsonObject record = log.at(0).toObject();
    QCOMPARE(record.value("type").toString(), QString("entry"));
    QCOMPARE(record.value("deviceId").toString(), QString("SN1"));
    QCOMPARE(record.value("locationId").toString(), QString("LOC1"));
    QCOMPARE(record.value("usageCounter").toInt(-1), 0);
    const QDateTime stamp =
        QDateTime::fromString(record.value("timestamp").toString(), "yyyy-MM-ddThh:mm:ss");
    QVERIFY(stamp.isValid());
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60);
    // The new record is found in data() but not in usageLogs(), which holds only what was read
    // from a card.
    QVERIFY(card.usageLogs().isEmpty());
}

void TestCardRecords::onlyAddedRecordsAreWrittenBack() {
    // The records carry the counts 0, 1 and 2 and the card carries 3, following the rule that a
    // record stores the count before its use.
    const QSharedPointer<ZEDUd1Ediv> card = ZEDUd1Ediv::fromJson(parse(R"({
        "uid": "04C0FFEE", "type": 256, "template": "ORVAv1",
        "data": {"info": {"version": 7, "customsId": 12, "status": "active"}, "usageCounter": 3,
                 "usageLog": [
                     {"type": "entry", "deviceId": "A", "locationId": "L", "usageCounter": 0,
                      "timestamp": "2024-01-01T10:00:00"},
                     {"type": "exit", "deviceId": "B", "locationId": "L", "usageCounter": 1,
                      "timestamp": "2024-01-01T11:00:00"},
                     {"type": "entry", "deviceId": "C", "locationId": "M", "usageCounter": 2,
                      "timestamp": "2024-01-02T09:30:00"}]}})"));
    QCOMPARE(card->uid(), QString("04C0FFEE"));
    QCOMPARE(static_cast<int>(card->type()), 256);
    QCOMPARE(card->customsId(), 12);
    QCOMPARE(card->usageCounter(), 3);
    QCOMPARE(card->usageLogs().size(), 3);
    QVERIFY(card->lastUsage());
    QCOMPARE(card->lastUsage()->deviceId, QString("C"));
    QCOMPARE(card->lastUsage()->usageCounter, 2);

    // Built by hand without a timestamp or location, to show that this overload takes a record as
    // it is.
    ZEDUd1Ediv::_Usage usage;
    usage.type = "exit";
    usage.deviceId = "D";
    card->addUsageLog(usage);
    card->incrUsageCounter(1);

    const QJsonObject content = card->data();
    // The version that was read, 7, is not carried over: data() writes 0.
    QCOMPARE(content.value("info").toObject().value("version").toInt(-1), 0);
    QCOMPARE(content.value("usageCounter").toInt(), 4);
    const QJsonArray log = content.value("usageLog").toArray();
    // One record and not four: the three that were read are not written again.
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).toObject().value("deviceId").toString(), QString("D"));
    // Unlike the overload that takes three texts, this one adds no timestamp, so an unset one is
    // written as an empty text.
    QCOMPARE(log.at(0).toObject().value("timestamp").toString(), QString());
    QCOMPARE(card->usageLogs().size(), 3);
    // The last usage also comes from the records that were read, so adding one does not change it.
    QCOMPARE(card->lastUsage()->deviceId, QString("C"));
}

void TestCardRecords::readingTakesDefaultsForMissingKeys() {
    const QSharedPointer<ZEDUd1Ediv> bare =
        ZEDUd1Ediv::fromJson(parse(R"({"uid":"04","template":"ORVAv1"})"));
    QCOMPARE(bare->status(), QString());
    QCOMPARE(bare->customsId(), 0);
    QCOMPARE(bare->usageCounter(), 0);
    QVERIFY(bare->usageLogs().isEmpty());
    QVERIFY(!bare->lastUsage());

    // Every value here has the wrong JSON type: a number as uid, a list as template, a text as
    // info and a quoted counter.
    const QSharedPointer<ZEDUd1Ediv> mistyped = ZEDUd1Ediv::fromJson(parse(R"({
        "uid": 5, "template": ["ORVAv1"], "type": "x",
        "data": {"info": "none", "usageCounter": "3", "usageLog": [7, {"type": 1}]}})"));
    QCOMPARE(mistyped->uid(), QString());
    QCOMPARE(mistyped->name(), QString());
    QCOMPARE(mistyped->status(), QString());
    QCOMPARE(mistyped->usageCounter(), 0);
    // Entries that are no proper records are not skipped. The 7 and the object with a numeric type
    // both become records with blank fields, so the size stays 2.
    QCOMPARE(mistyped->usageLogs().size(), 2);
    QCOMPARE(mistyped->usageLogs().at(1).type, QString());
    QVERIFY(!mistyped->usageLogs().at(1).timestamp.isValid());
}

void TestCardRecords::timestamp_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("letter T") << "2024-03-05T17:04:09" << true;
    // The pattern has to match exactly: a blank in place of the T or a trailing zone letter makes
    // the timestamp invalid.
    QTest::newRow("blank") << "2024-03-05 17:04:09" << false;
    QTest::newRow("with zone") << "2024-03-05T17:04:09Z" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCardRecords::timestamp() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    ZEDUd1Ediv::_Usage usage;
    usage.fromJson(QJsonObject{{"timestamp", text}});
    QCOMPARE(usage.timestamp.isValid(), valid);
    if (valid)
        QCOMPARE(usage.timestamp, QDateTime(QDate(2024, 3, 5), QTime(17, 4, 9)));
    // An invalid timestamp is written as an empty text, so the unreadable original is not passed
    // on.
    QCOMPARE(usage.toJson().value("timestamp").toString(), valid ? text : QString());
}

void TestCardRecords::counterTakesAnyAmount() {
    ZEDUd1Ediv card;
    card.incrUsageCounter(5);
    card.incrUsageCounter(-7);
    // 0 + 5 - 7 gives -2: the counter is not held at zero.
    QCOMPARE(card.usageCounter(), -2);
    QCOMPARE(card.data().value("usageCounter").toInt(), -2);
}

QTEST_GUILESS_MAIN(TestCardRecords)
#include "tst_cardrecords.moc"
