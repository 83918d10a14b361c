// The request bodies of the service bus: every key present, texts null when
// empty or equal to their field's marker, dates in UTC.

#include "backend/ESB.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QtTest>

using Backend::ESB;

namespace {

// The separator is a comma and one space, so a list broken over several adjacent literals needs
// that space kept at each break. A missing space would join two keys into one entry, and the key
// comparison would fail.
QStringList keysOf(const QString& list) {
    return list.split(QStringLiteral(", "));
}

} // namespace

// Works on the records alone: the JSON comes from the static toJson overloads, so no server,
// settings or event loop take part. The two larger tables call toJson while their rows are built,
// and the test functions then look at the finished objects.
class TestEsbRecords : public QObject {
    Q_OBJECT

private slots:
    // The key lists stand in the order QJsonObject gives its keys, which is sorted by character
    // code. That is why containerISOCode comes before containerImages: the capital S sorts ahead
    // of the small m. A new key has to be inserted at its sorted place, not at the end.
    void emptyRecords_data() {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("lists");

        QTest::newRow("permission") << ESB::toJson(ESB::PermissionReq())
                                    << keysOf(QStringLiteral("cardId, cardReaderId, timestamp"))
                                    << QStringList();
        QTest::newRow("front") << ESB::toJson(ESB::TruckAlprFront())
                               << keysOf(QStringLiteral(
                                      "adrPlate, adrPlateImage, alprId, cardId, cardReaderId, "
                                      "confidence, countryCode, frontImages, frontPlateNumber, "
                                      "timestamp, vehicleBrand, vehicleColour, vehicleType"))
                               << QStringList{QStringLiteral("frontImages")};
        QTest::newRow("back")
            << ESB::toJson(ESB::TruckAlprBack())
            << keysOf(
                   QStringLiteral("adrPlate, adrPlateImage, backAlprId, backImages, backPlateNumber, cardId, "
                                  "cardReaderId, confidence, containerISOCode, containerImages, countryCode, "
                                  "sideCcr1, sideCcr2, timestamp, vehicleBrand, vehicleColour, vehicleType"))
            << QStringList{QStringLiteral("backImages"), QStringLiteral("containerImages")};
    }

    // Exactly the record's keys, in the order the bus reads them; an empty
    // record sends null texts, empty arrays and a confidence of 0.
    void emptyRecords() {
        QFETCH(QJsonObject, body);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, lists);

        // Comparing the whole list catches an extra key as well as a missing one.
        QCOMPARE(body.keys(), keys);
        const QByteArray wire = QJsonDocument(body).toJson(QJsonDocument::Compact);
        // Starting at -1 makes a missing first key fail too: indexOf then returns -1, which is not
        // greater than -1.
        int previous = -1;
        for (const QString& key : keys) {
            // The opening quote and the closing quote with its colon keep a key from matching
            // inside a longer one: the search for adrPlate does not stop at adrPlateImage.
            const int at = wire.indexOf('"' + key.toUtf8() + "\":");
            QVERIFY2(at > previous, qPrintable(key));
            previous = at;
        }
        // A list must be an empty array and not null, and confidence must be the number 0. The
        // remaining keys must hold null, and since isNull() is false for an undefined value, an
        // absent key would not pass for one.
        for (const QString& key : keys) {
            const QJsonValue value = body.value(key);
            if (lists.contains(key))
                QCOMPARE(value, QJsonValue(QJsonArray()));
            else if (key == QLatin1String("confidence"))
                QCOMPARE(value, QJsonValue(0));
            else
                QVERIFY2(value.isNull(), qPrintable(key));
        }
    }

    // Each row changes one field of a fresh record and names the key to look at. The markers
    // belong to fields, not to the record: NONE becomes null in a plate, while the same text in
    // countryCode or cardId is sent as it is.
    void markers_data() {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("expected");

        // The generic parameter lets a row pass a lambda that sets a member directly. The record
        // is created inside, so nothing set by one row reaches the next.
        const auto front = [](auto fill) {
            ESB::TruckAlprFront rec;
            fill(rec);
            return ESB::toJson(rec);
        };
        const auto back = [](auto fill) {
            ESB::TruckAlprBack rec;
            fill(rec);
            return ESB::toJson(rec);
        };
        const QJsonValue null(QJsonValue::Null);

        QTest::newRow("front plate NONE")
            << front([](auto& r) { r.frontPlateNumber = "NONE"; }) << "frontPlateNumber" << null;
        QTest::newRow("front plate none, compared with case")
            << front([](auto& r) { r.frontPlateNumber = "none"; }) << "frontPlateNumber"
            << QJsonValue("none");
        QTest::newRow("front plate read") << front([](auto& r) { r.frontPlateNumber = "IKA1234"; })
                                          << "frontPlateNumber" << QJsonValue("IKA1234");
        QTest::newRow("front country UNK")
            << front([](auto& r) { r.countryCode = "UNK"; }) << "countryCode" << null;
        QTest::newRow("front country unk")
            << front([](auto& r) { r.countryCode = "unk"; }) << "countryCode" << QJsonValue("unk");
        QTest::newRow("front country NONE is a country")
            << front([](auto& r) { r.countryCode = "NONE"; }) << "countryCode" << QJsonValue("NONE");
        QTest::newRow("front adr NONE") << front([](auto& r) { r.adrPlate = "NONE"; }) << "adrPlate" << null;
        QTest::newRow("front adr image NONE has no marker")
            << front([](auto& r) { r.adrPlateImage = "NONE"; }) << "adrPlateImage" << QJsonValue("NONE");
        QTest::newRow("front card NONE has no marker")
            << front([](auto& r) { r.cardId = "NONE"; }) << "cardId" << QJsonValue("NONE");
        QTest::newRow("front confidence")
            << front([](auto& r) { r.confidence = 93; }) << "confidence" << QJsonValue(93);
        QTest::newRow("front images in order") << front([](auto& r) {
            r.frontImages = QStringList{"crop", "scene"};
        }) << "frontImages" << QJsonValue(QJsonArray{"crop", "scene"});
        QTest::newRow("back plate NONE")
            << back([](auto& r) { r.backPlateNumber = "NONE"; }) << "backPlateNumber" << null;
        QTest::newRow("back container NONE")
            << back([](auto& r) { r.containerISOCode = "NONE"; }) << "containerISOCode" << null;
        QTest::newRow("back container read") << back([](auto& r) { r.containerISOCode = "MSCU1234565"; })
                                             << "containerISOCode" << QJsonValue("MSCU1234565");
        QTest::newRow("back country UNK")
            << back([](auto& r) { r.countryCode = "UNK"; }) << "countryCode" << null;
        QTest::newRow("back adr NONE") << back([](auto& r) { r.adrPlate = "NONE"; }) << "adrPlate" << null;
        QTest::newRow("back side camera NONE has no marker")
            << back([](auto& r) { r.sideCcr1 = "NONE"; }) << "sideCcr1" << QJsonValue("NONE");
        QTest::newRow("back container images") << back([](auto& r) {
            r.containerImages = QStringList{"c1", "c2", "c3"};
        }) << "containerImages" << QJsonValue(QJsonArray{"c1", "c2", "c3"});
    }

    void markers() {
        QFETCH(QJsonObject, body);
        QFETCH(QString, key);
        QFETCH(QJsonValue, expected);
        QCOMPARE(body.value(key), expected);
    }

    // The expected texts are whole seconds with a Z suffix, whatever offset or zone the input
    // carries.
    void timestamps_data() {
        QTest::addColumn<QDateTime>("timestamp");
        QTest::addColumn<QJsonValue>("expected");

        const QDate day(2024, 5, 1);
        // The offset is given in seconds: 13:45:10 less 7200 s is 11:45:10 in UTC.
        QTest::newRow("two hours east of UTC") << QDateTime(day, QTime(13, 45, 10), Qt::OffsetFromUTC, 7200)
                                               << QJsonValue("2024-05-01T11:45:10Z");
        // Athens is three hours ahead in May, so 13:45:10 becomes 10:45:10. With the winter offset
        // of two hours it would be 11:45:10. The row needs the system's time zone data.
        QTest::newRow("named zone, summer time")
            << QDateTime(day, QTime(13, 45, 10), QTimeZone("Europe/Athens"))
            << QJsonValue("2024-05-01T10:45:10Z");
        // 999 ms tells cutting from rounding: a rounded value would end in 11.
        QTest::newRow("milliseconds dropped")
            << QDateTime(day, QTime(11, 45, 10, 999), Qt::UTC) << QJsonValue("2024-05-01T11:45:10Z");
        // The date has to move with the time: 01:00 on 1 May less three hours is 22:00 on 30
        // April.
        QTest::newRow("across midnight") << QDateTime(day, QTime(1, 0, 0), Qt::OffsetFromUTC, 3 * 3600)
                                         << QJsonValue("2024-04-30T22:00:00Z");
        QTest::newRow("null") << QDateTime() << QJsonValue(QJsonValue::Null);
        // This value has a time but no date, so it is invalid without being null. A check for null
        // alone would not catch it.
        QTest::newRow("invalid") << QDateTime(QDate(), QTime(10, 0)) << QJsonValue(QJsonValue::Null);
    }

    // The same encoding in all three records.
    void timestamps() {
        QFETCH(QDateTime, timestamp);
        QFETCH(QJsonValue, expected);

        // The braces fill the members by position, so timestamp has to remain the first member of
        // PermissionReq. The other two records are filled by name.
        ESB::PermissionReq permission{timestamp, QStringLiteral("DEV-1"), QStringLiteral("CARD-1")};
        ESB::TruckAlprFront front;
        front.timestamp = timestamp;
        ESB::TruckAlprBack back;
        back.timestamp = timestamp;

        QCOMPARE(ESB::toJson(permission).value("timestamp"), expected);
        QCOMPARE(ESB::toJson(front).value("timestamp"), expected);
        QCOMPARE(ESB::toJson(back).value("timestamp"), expected);
    }
};

QTEST_GUILESS_MAIN(TestEsbRecords)
#include "tst_esbrecords.moc"
