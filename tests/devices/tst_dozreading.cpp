// The camera reading record: change signals, the text and JSON forms of plate and
// container readings, and a reading that outlives its camera.

#include "common/LogCapture.h"
#include "common/PeerTexts.h"
#include "devices/Container.h"
#include "devices/DOZReading.h"
#include "devices/Plate.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Nothing listens there: the camera's status request fails at once.
const QUrl Nowhere(QStringLiteral("http://127.0.0.1:1"));

// The prefix picks the class and everything else gives a Container. The name must be set before a
// reading is filled, because the reading takes its type from it.
std::unique_ptr<DOZCamera> makeCamera(const QString& name) {
    std::unique_ptr<DOZCamera> camera;
    if (name.startsWith(QLatin1String("alpr")))
        camera.reset(new Plate(Nowhere, nullptr));
    else
        camera.reset(new Container(Nowhere, nullptr));
    camera->setType(name);
    return camera;
}

// Fills a reading without the network or a message path, by calling processData directly. A
// refused post gives a null pointer, so callers check the result before using it. The reading is
// shared and not owned by the camera passed in.
QSharedPointer<DOZReading> readingOf(DOZCamera& camera, const QByteArray& post) {
    const QSharedPointer<DOZReading> reading = DOZReading::create(&camera);
    if (!camera.processData(post, reading))
        return {};
    return reading;
}

} // namespace

// There is no common setup: each slot makes its own readings, and cameras where it needs them, so
// the slots do not depend on their order.
class TestDOZReading : public QObject {
    Q_OBJECT

private slots:
    void setterEmitsOnlyOnChange();
    void unfilledReadingOfPlateCamera();
    void formsByCameraName_data();
    void formsByCameraName();
    void confidenceInText_data();
    void confidenceInText();
    void countryAndCountryCode();
    void timestampInJson_data();
    void timestampInJson();
    void readingOutlivesItsCamera();
    void clearValues();
    void postedTextsEscaped_data();
    void postedTextsEscaped();
};

void TestDOZReading::setterEmitsOnlyOnChange() {
    // A reading can be created without a camera, and its setters and signals work all the same.
    const QSharedPointer<DOZReading> reading = DOZReading::create(nullptr);
    QSignalSpy confidence(reading.data(), &DOZReading::confidenceChanged);
    QSignalSpy plate(reading.data(), &DOZReading::plateChanged);
    QSignalSpy image(reading.data(), &DOZReading::imageChanged);
    QSignalSpy timestamp(reading.data(), &DOZReading::timestampChanged);
    QSignalSpy localTime(reading.data(), &DOZReading::localTimeChanged);

    // Each value is set twice in a row. The first call differs from what the reading holds and
    // emits, the second is equal and must stay silent, hence the counts of 1 below.
    reading->setConfidence(0.9);
    reading->setConfidence(0.9);
    reading->setPlate(QStringLiteral("IKA1234"));
    reading->setPlate(QStringLiteral("IKA1234"));
    reading->setImage(QByteArray("aGVsbG8="));
    reading->setImage(QByteArray("aGVsbG8="));
    // The creation time is replaced by a null date-time once, then stays.
    reading->setTimestamp(QDateTime());
    reading->setTimestamp(QDateTime());
    // The count of 1 for a null time shows that a new reading already holds a local time, just as
    // it holds a timestamp.
    reading->setLocalTime(QTime());
    reading->setLocalTime(QTime());

    QCOMPARE(confidence.count(), 1);
    QCOMPARE(plate.count(), 1);
    QCOMPARE(image.count(), 1);
    QCOMPARE(timestamp.count(), 1);
    QCOMPARE(localTime.count(), 1);
    QVERIFY(reading->timestamp().isNull());
}

// Shows what a reading looks like between its creation and its first post: it belongs to a camera
// but has no type yet, and still takes the plate form.
void TestDOZReading::unfilledReadingOfPlateCamera() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    const QSharedPointer<DOZReading> reading = DOZReading::create(camera.get());

    QCOMPARE(reading->camera(), camera.get());
    QVERIFY(reading->type().isEmpty());
    // The text starts with a blank because the plate in front of it is empty. Empty fields keep
    // their labels.
    QCOMPARE(reading->toString(),
             QStringLiteral(" (confidence=0, country=, vehicleClass=, vehicleMake=, vehicleColor=)"));
    const QJsonObject json = reading->toJson();
    // All keys are present even without values: the same 11 that plateKeys lists further down.
    QCOMPARE(json.size(), 11);
    QVERIFY(json.contains(QStringLiteral("plate")));
    QVERIFY(reading->timestamp().isValid());
    // The timestamp is set at creation. Both sides use the ISO form without milliseconds, so the
    // text can be compared exactly.
    QCOMPARE(json.value(QStringLiteral("timestamp")).toString(), reading->timestamp().toString(Qt::ISODate));
}

// The key lists have to be in alphabetical order, since QJsonObject::keys() returns them sorted
// and they are compared as a whole. A key added to or dropped from the JSON form fails here until
// the list follows.
void TestDOZReading::formsByCameraName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("keys");

    const QStringList plateKeys{"confidence",  "country",      "direction",    "plate",
                                "timestamp",   "type",         "vehicleClass", "vehicleColor",
                                "vehicleMake", "vehicleModel", "vehicleSpeed"};
    const QStringList containerKeys{"confidence", "container", "ownerCity",    "ownerCode", "ownerCompany",
                                    "serialCode", "sizeCode",  "sizeTypeCode", "timestamp", "type"};
    const QString plateText =
        QStringLiteral("IKA1234 (confidence=0.93, country=Greece, vehicleClass=truck, vehicleMake=Volvo, "
                       "vehicleColor=white)");
    const QString containerText = QStringLiteral("MSCU1234565 (confidence=0.88, sizeCode=45)");
    // The digit must not change the form, so each kind is run with both of its names.
    QTest::newRow("alpr1") << "alpr1" << plateText << plateKeys;
    QTest::newRow("alpr2") << "alpr2" << plateText << plateKeys;
    QTest::newRow("ccr1") << "ccr1" << containerText << containerKeys;
    QTest::newRow("ccr2") << "ccr2" << containerText << containerKeys;
}

void TestDOZReading::formsByCameraName() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QStringList, keys);

    const auto camera = makeCamera(name);
    const bool plate = name.startsWith(QLatin1String("alpr"));
    // The posted names differ from those in the JSON form: "make" comes out as vehicleMake,
    // "containercode" as container. The country is sent twice, as name and as code, since text and
    // JSON use different ones.
    const QSharedPointer<DOZReading> reading = readingOf(
        *camera, plate ? R"({"plate":"IKA1234","confidence":0.93,"country":"Greece","countrycode":"GR",
                                        "class":"truck","make":"Volvo","color":"white","speed":11})"
                       : R"({"containercode":"MSCU1234565","confidence":0.88,"sizecode":"45"})");
    QVERIFY(reading);

    // The type is the full camera name with its digit, not just the kind.
    QCOMPARE(reading->type(), name);
    QCOMPARE(reading->toString(), text);
    const QJsonObject json = reading->toJson();
    QCOMPARE(json.keys(), keys);
    QCOMPARE(json.value(QStringLiteral("type")).toString(), name);
    if (plate) {
        QCOMPARE(json.value(QStringLiteral("plate")).toString(), QStringLiteral("IKA1234"));
        // The speed stays a number in the JSON form: toInt() would give 0 for a text.
        QCOMPARE(json.value(QStringLiteral("vehicleSpeed")).toInt(), 11);
    } else {
        QCOMPARE(json.value(QStringLiteral("container")).toString(), QStringLiteral("MSCU1234565"));
        // The size code stays a text although it looks like a number.
        QCOMPARE(json.value(QStringLiteral("sizeCode")).toString(), QStringLiteral("45"));
    }
}

// The text form keeps six significant digits and drops trailing zeros: 95.123456 is rounded to
// 95.1235, and 87.0 becomes 87.
void TestDOZReading::confidenceInText_data() {
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("text");
    QTest::newRow("two digits") << 0.95 << "0.95";
    QTest::newRow("six significant") << 95.123456 << "95.1235";
    QTest::newRow("whole") << 87.0 << "87";
}

void TestDOZReading::confidenceInText() {
    QFETCH(double, confidence);
    QFETCH(QString, text);
    const auto camera = makeCamera(QStringLiteral("ccr1"));
    const QSharedPointer<DOZReading> reading = DOZReading::create(camera.get());
    // Filled through the setters, so the test covers the formatting alone and not the parsing of a
    // post. The size code is left out and shows as an empty value.
    reading->setContainerCode(QStringLiteral("MSCU1234565"));
    reading->setConfidence(confidence);
    QCOMPARE(reading->toString(), QStringLiteral("MSCU1234565 (confidence=%1, sizeCode=)").arg(text));
}

// The post has a country but no countrycode, which keeps the two apart: if the JSON form fell back
// to the name, its country would not be empty.
void TestDOZReading::countryAndCountryCode() {
    const auto camera = makeCamera(QStringLiteral("alpr2"));
    const QSharedPointer<DOZReading> reading =
        readingOf(*camera, R"({"plate":"IKA1234","country":"Greece"})");
    QVERIFY(reading);
    // The JSON form carries the code, the text the country.
    QCOMPARE(reading->toJson().value(QStringLiteral("country")).toString(), QString());
    QVERIFY(reading->toString().contains(QStringLiteral("country=Greece")));
}

// The zone of the post is kept as sent: none, Z or an offset, with no conversion to local time.
// The ISO form has whole seconds, so .345 is cut off. The last three rows give an empty text
// because only a date text is accepted.
void TestDOZReading::timestampInJson_data() {
    QTest::addColumn<QByteArray>("post");
    QTest::addColumn<QString>("timestamp");
    QTest::newRow("local") << QByteArray(R"({"timestamp":"2019-05-14T08:30:12"})") << "2019-05-14T08:30:12";
    QTest::newRow("utc") << QByteArray(R"({"timestamp":"2019-05-14T08:30:12Z"})") << "2019-05-14T08:30:12Z";
    QTest::newRow("offset") << QByteArray(R"({"timestamp":"2019-05-14T08:30:12+02:00"})")
                            << "2019-05-14T08:30:12+02:00";
    QTest::newRow("milliseconds dropped")
        << QByteArray(R"({"timestamp":"2019-05-14T08:30:12.345+02:00"})") << "2019-05-14T08:30:12+02:00";
    // A new reading starts with the current time. A post without a timestamp must replace it with
    // a null one, so that the creation time is not taken for the camera's.
    QTest::newRow("missing") << QByteArray("{}") << "";
    QTest::newRow("epoch number") << QByteArray(R"({"timestamp":1557822612000})") << "";
    QTest::newRow("not a date") << QByteArray(R"({"timestamp":"yesterday"})") << "";
}

void TestDOZReading::timestampInJson() {
    QFETCH(QByteArray, post);
    QFETCH(QString, timestamp);
    // Plate and container cameras each process the same post, as both have to treat the timestamp
    // alike.
    for (const QString& name : {QStringLiteral("alpr1"), QStringLiteral("ccr1")}) {
        const auto camera = makeCamera(name);
        const QSharedPointer<DOZReading> reading = readingOf(*camera, post);
        QVERIFY(reading);
        QCOMPARE(reading->toJson().value(QStringLiteral("timestamp")).toString(), timestamp);
        // Ties the two forms together: the JSON text is empty exactly when the stored timestamp is
        // null.
        QCOMPARE(reading->timestamp().isNull(), timestamp.isEmpty());
    }
}

void TestDOZReading::readingOutlivesItsCamera() {
    // A rebuild of the cameras deletes them later, while the passage still holds
    // their readings.
    QSharedPointer<DOZReading> plate;
    // Declared outside the block, like plate, so that both readings are still held when the
    // cameras are gone.
    QSharedPointer<DOZReading> container;
    // Becomes null when the camera is destroyed, which lets the test see when the delayed deletion
    // has happened without touching a dead object.
    QPointer<DOZCamera> plateCamera;
    {
        auto front = makeCamera(QStringLiteral("alpr1"));
        auto box = makeCamera(QStringLiteral("ccr1"));
        plateCamera = front.get();
        // The post takes the route of a received message here, path included, because that is what
        // leaves a reading in lastReading().
        front->handleTCPMessage(QStringLiteral("/alpr/plate"), R"({"plate":"IKA1234","confidence":0.9})");
        box->handleTCPMessage(QStringLiteral("/ccr/container"), R"({"containercode":"MSCU1234565"})");
        plate = front->lastReading();
        container = box->lastReading();
        QVERIFY(plate && container);
        QCOMPARE(plate->camera(), front.get());
        // The unique_ptr has to give up the camera first, or it would delete it at the end of the
        // block and deleteLater() would no longer be the one to do it.
        front.release()->deleteLater();
        box.release()->deleteLater();
    }
    // The deletion waits for the event loop, which runs inside this wait. Until then the readings
    // still point to their cameras.
    QTRY_VERIFY(!plateCamera);

    // The reading must notice the end of its camera and return null, not a pointer to freed
    // memory.
    QCOMPARE(plate->camera(), nullptr);
    QCOMPARE(container->camera(), nullptr);
    // The same through the property system, which is a separate way to the camera for code that
    // reads properties by name.
    QCOMPARE(plate->property("camera").value<DOZCamera*>(), nullptr);
    // Plate and container forms are still told apart, so the choice cannot depend on asking the
    // camera at this moment.
    QCOMPARE(plate->toJson().value(QStringLiteral("plate")).toString(), QStringLiteral("IKA1234"));
    QVERIFY(plate->toString().startsWith(QStringLiteral("IKA1234 (confidence=0.9, country=")));
    QCOMPARE(container->toJson().value(QStringLiteral("container")).toString(),
             QStringLiteral("MSCU1234565"));
    // The post had neither a confidence nor a size code, so these are the defaults, 0 and an empty
    // text.
    QCOMPARE(container->toString(), QStringLiteral("MSCU1234565 (confidence=0, sizeCode=)"));
}

void TestDOZReading::clearValues() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    // Fills every field that is checked below, so that an empty value afterwards means it was
    // cleared and not that it was empty all along.
    const QSharedPointer<DOZReading> reading = readingOf(
        *camera,
        R"({"plate":"IKA1234","id":"7","country":"Greece","make":"Volvo","model":"FH16","color":"white",
                     "imageid":"i7","timestamp":"2019-05-14T08:30:12","ip":"127.0.0.2","confidence":0.9})");
    QVERIFY(reading);
    // The spies are attached after the filling and count the clearing only.
    QSignalSpy plate(reading.data(), &DOZReading::plateChanged);
    QSignalSpy timestamp(reading.data(), &DOZReading::timestampChanged);
    QSignalSpy container(reading.data(), &DOZReading::containerCodeChanged);

    reading->clearValues();

    QCOMPARE(plate.count(), 1);
    QCOMPARE(timestamp.count(), 1);
    // A plate camera's post leaves the container code empty. Clearing an empty value is no change
    // and emits nothing.
    QCOMPARE(container.count(), 0);
    QVERIFY(reading->plate().isEmpty() && reading->id().isEmpty() && reading->country().isEmpty());
    QVERIFY(reading->vehicleMake().isEmpty() && reading->vehicleModel().isEmpty());
    QVERIFY(reading->vehicleColor().isEmpty() && reading->imageId().isEmpty() && reading->ip().isEmpty());
    QVERIFY(reading->timestamp().isNull());
    // The confidence is not among the values that are cleared, so code that uses a reading again
    // has to set it anew.
    QCOMPARE(reading->confidence(), 0.9);
}

// The slots defined after this line still run: the test finds them through the meta-object, which
// is made from the class declaration.
QTEST_GUILESS_MAIN(TestDOZReading)
void TestDOZReading::postedTextsEscaped_data() {
    // The rows come from a shared set and have to provide the "text" column that the test fetches.
    PeerTexts::addRows();
}

// Every text a camera posts, as the camera logs the reading and as the passage
// lists it: one bounded line each.
void TestDOZReading::postedTextsEscaped() {
    QFETCH(QString, text);
    QJsonObject post;
    // The keys of both kinds go into one post, all with the same text, and each camera picks its
    // own. A field that is written out unescaped is then found whichever it is.
    for (const char* key : {"plate", "country", "countrycode", "class", "make", "color", "id", "imageid",
                            "ip", "containercode", "sizecode"})
        post.insert(QLatin1String(key), text);
    // Built by QJsonDocument and not by hand, so special characters in the text are escaped and
    // the post itself stays valid JSON.
    const QByteArray body = QJsonDocument(post).toJson(QJsonDocument::Compact);

    for (const QString& name : {QStringLiteral("alpr1"), QStringLiteral("ccr1")}) {
        const auto camera = makeCamera(name);
        LogCapture log;
        const QSharedPointer<DOZReading> reading = readingOf(*camera, body);
        QVERIFY(reading);
        QStringList lines = log.lines();
        // Makes sure the reading was logged at all: with no such line the last check would pass
        // without having looked at the camera's output.
        QVERIFY(
            !lines.filter(name.startsWith(QLatin1String("alpr")) ? "Plate : " : "Container : ").isEmpty());
        lines.append(reading->toString());
        // The helper returns the offending text, so an empty result is a pass and a failure shows
        // what got through.
        QVERIFY2(PeerTexts::forgedOrFlooded(lines).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(lines)));
    }
}

#include "tst_dozreading.moc"
