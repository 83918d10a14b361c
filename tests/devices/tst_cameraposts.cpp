// What a camera makes of the posts its listener hands it: the plate and
// container parsers, heartbeats, the paths, the waits for a reading, and a
// camera deleted while a trigger and a wait are open or its answers are under way.

#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "common/PeerTexts.h"
#include "devices/Container.h"
#include "devices/Plate.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

// Port 1 on loopback, where no camera is expected to answer: tests that only feed posts to a
// camera need no server behind it.
const QUrl Nowhere(QStringLiteral("http://127.0.0.1:1"));

// The name alone picks the parser: "alpr1" gives a Plate, while any name without the lower-case
// prefix "alpr", such as "ccr2", gives a Container. The returned pointer is the only owner, so a
// test that hands the deletion to the event loop has to release it first.
std::unique_ptr<DOZCamera> makeCamera(const QString& name, const QUrl& url = Nowhere) {
    std::unique_ptr<DOZCamera> camera;
    if (name.startsWith(QLatin1String("alpr")))
        camera.reset(new Plate(url, nullptr));
    else
        camera.reset(new Container(url, nullptr));
    // Set before the caller can attach a signal spy, so the changes made by this first naming
    // never show up in a test's counts.
    camera->setType(name);
    return camera;
}

// A camera that takes every call and answers only when told to.
class HeldCamera {
public:
    HeldCamera() {
        // Port 0 lets the system choose a free port, so parallel test runs don't collide. The
        // number is known only once listen() has run, which is why it happens in the constructor,
        // ahead of any url() call.
        mServer.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&mServer, &QTcpServer::newConnection, &mServer, [this]() {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // drained until it returns null. Taking one socket per signal could leave a call
            // uncounted.
            while (QTcpSocket* call = mServer.nextPendingConnection())
                mCalls.append(call);
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(mServer.serverPort())); }
    // Counts accepted connections, not requests read. Closed calls stay in the list, so the number
    // never falls.
    int held() const { return mCalls.size(); }

    // Answers every held call with an empty JSON object, sent before it returns.
    bool answerAll() {
        // The Content-Length of 2 is the size of the body "{}" and must change with it, or the
        // caller would wait for more bytes or cut the body short.
        const QByteArray answer(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        for (QTcpSocket* call : qAsConst(mCalls)) {
            // waitForBytesWritten() pushes the bytes out without returning to the test's event
            // loop. The answers are therefore on their way while the slots waiting for them in
            // this thread have not run yet, which answersUnderWayReachNoDeletedCamera() depends
            // on.
            if (call->write(answer) != answer.size() || !call->waitForBytesWritten(5000))
                return false;
        }
        return true;
    }

    // Whether the caller has hung up every held call.
    bool allClosed() const {
        // A socket's state follows the peer only while events are processed, so callers poll this
        // with QTRY_VERIFY. With no calls held it is true at once, so check held() first.
        for (const QTcpSocket* call : mCalls) {
            if (call->state() != QAbstractSocket::UnconnectedState)
                return false;
        }
        return true;
    }

private:
    QTcpServer mServer;
    // Not owned here: the sockets are children of mServer, which deletes them when it is
    // destroyed.
    QList<QTcpSocket*> mCalls;
};

} // namespace

// Qt Test runs each private slot as a test and, where a twin named with _data exists, once for
// each row the twin adds. Every test builds its own camera, so no state passes between them. The
// field tests call processData() directly with a reading of their own; the others go through
// handleTCPMessage() and watch the signals, the last reading, the waits and the log.
class TestCameraPosts : public QObject {
    Q_OBJECT

private slots:
    void plateFields_data();
    void plateFields();
    void containerFields_data();
    void containerFields();
    void emptyObjectClearsColumn();
    void refusedBodies_data();
    void refusedBodies();
    void postedPathEscaped_data();
    void postedPathEscaped();
    void plateCameraParsesContainerPath();
    void pathRouting_data();
    void pathRouting();
    void heartbeat();
    void heartbeatOfContainerCamera();
    void titles_data();
    void titles();
    void waitTakesFirstPostAfterIt();
    void waitTimesOut();
    void everyArmedWaitGetsThePost();
    void largePostsReadInTheBackgroundInOrder();
    void postsBeingReadGoWithTheCamera_data();
    void postsBeingReadGoWithTheCamera();
    void deletedCameraEndsItsTriggerAndWait();
    void answersUnderWayReachNoDeletedCamera();
};

// The "field" column names an entry of the map in plateFields(), not the JSON key: the key "speed"
// is checked under "vehicleSpeed". A new field needs an entry there too.
void TestCameraPosts::plateFields_data() {
    QTest::addColumn<QByteArray>("post");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("confidence number")
        << QByteArray(R"({"confidence":0.87})") << "confidence" << QVariant(0.87);
    QTest::newRow("confidence text") << QByteArray(R"({"confidence":"0.87"})") << "confidence"
                                     << QVariant(0.87);
    // Values of the wrong JSON type don't fail the post: true counts as 1.0, and an object, in the
    // next row, as 0.0.
    QTest::newRow("confidence true") << QByteArray(R"({"confidence":true})") << "confidence" << QVariant(1.0);
    QTest::newRow("confidence object") << QByteArray(R"({"confidence":{}})") << "confidence" << QVariant(0.0);
    // Rounded to the nearest whole number, not cut off: 42.6 gives 43, where truncation would give
    // 42.
    QTest::newRow("speed rounded") << QByteArray(R"({"speed":42.6})") << "vehicleSpeed" << QVariant(43);
    // A number too big for an int stops at the largest int. A plain cast from such a double is
    // undefined behaviour in C++.
    QTest::newRow("speed out of range")
        << QByteArray(R"({"speed":1e300})") << "vehicleSpeed" << QVariant(std::numeric_limits<int>::max());
    // Text that is no number falls back to 0, while the text "2" in the next row is read as 2.
    QTest::newRow("direction text") << QByteArray(R"({"direction":"left"})") << "direction" << QVariant(0);
    QTest::newRow("direction integer text")
        << QByteArray(R"({"direction":"2"})") << "direction" << QVariant(2);
    QTest::newRow("signaled") << QByteArray(R"({"signaled":1})") << "signalEd" << QVariant(1);
    // Text fields take other JSON types as well: the number 1234 becomes "1234" and true becomes
    // "true", but null becomes empty text, not "null".
    QTest::newRow("plate number") << QByteArray(R"({"plate":1234})") << "plate" << QVariant("1234");
    QTest::newRow("plate true") << QByteArray(R"({"plate":true})") << "plate" << QVariant("true");
    QTest::newRow("plate null") << QByteArray(R"({"plate":null})") << "plate" << QVariant("");
    // A camera application in C may send the body's terminating zero byte along.
    QTest::newRow("zero-terminated post")
        << QByteArray(R"({"plate":"IKA1234"})").append('\0') << "plate" << QVariant("IKA1234");
    QTest::newRow("class") << QByteArray(R"({"class":"truck"})") << "vehicleClass" << QVariant("truck");
    QTest::newRow("color") << QByteArray(R"({"color":"white"})") << "vehicleColor" << QVariant("white");
    QTest::newRow("country code") << QByteArray(R"({"countrycode":"GR"})") << "countryCode" << QVariant("GR");
    // The getter returns the very characters that were posted; whoever wants the picture has to
    // decode them.
    QTest::newRow("image stays Base64")
        << QByteArray(R"({"image":"aGVsbG8="})") << "image" << QVariant(QByteArray("aGVsbG8="));
    QTest::newRow("plate image") << QByteArray(R"({"plateImage":"cGxhdGU="})") << "plateImage"
                                 << QVariant(QByteArray("cGxhdGU="));
    // Keys are matched with their case: "plateimage" is not "plateImage", so the field stays empty
    // and the post is still accepted.
    QTest::newRow("plateimage is another key")
        << QByteArray(R"({"plateimage":"cGxhdGU="})") << "plateImage" << QVariant(QByteArray());
    QTest::newRow("local time") << QByteArray(R"({"localtime":"08:30:12"})") << "localTime"
                                << QVariant(QTime(8, 30, 12));
    // A new reading already carries a valid local time, as emptyObjectClearsColumn() checks, so
    // the null time expected here shows that the parser overwrote it and did not skip the bad
    // value.
    QTest::newRow("local time unreadable")
        << QByteArray(R"({"localtime":"noon"})") << "localTime" << QVariant(QTime());
}

void TestCameraPosts::plateFields() {
    QFETCH(QByteArray, post);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    const auto camera = makeCamera(QStringLiteral("alpr1"));
    const QSharedPointer<DOZReading> reading = DOZReading::create(camera.get());
    // Fills the reading that is passed in before returning, so the getters can be read straight
    // away. It has to succeed for every row, including those whose value can't be converted.
    QVERIFY(camera->processData(post, reading));

    const QMap<QString, QVariant> fields{{"confidence", reading->confidence()},
                                         {"vehicleSpeed", reading->vehicleSpeed()},
                                         {"direction", reading->direction()},
                                         {"signalEd", reading->signalEd()},
                                         {"plate", reading->plate()},
                                         {"vehicleClass", reading->vehicleClass()},
                                         {"vehicleColor", reading->vehicleColor()},
                                         {"countryCode", reading->countryCode()},
                                         {"image", reading->image()},
                                         {"plateImage", reading->plateImage()},
                                         {"localTime", reading->localTime()}};
    // QMap::value() returns an invalid QVariant for an unknown key, so a mistyped field name is
    // caught here instead of turning up as a puzzling mismatch below.
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
    // None of the rows posts a type, so this name can only have come from the camera.
    QCOMPARE(reading->type(), QStringLiteral("alpr1"));
}

void TestCameraPosts::containerFields_data() {
    QTest::addColumn<QByteArray>("post");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("code") << QByteArray(R"({"containercode":"MSCU1234565"})") << "containerCode"
                          << QVariant("MSCU1234565");
    QTest::newRow("digits") << QByteArray(R"({"numdigits":11})") << "numDigits" << QVariant(11);
    QTest::newRow("control digit text")
        << QByteArray(R"({"controldigit":"5"})") << "controlDigit" << QVariant(5);
    // An int field fed with a fraction: 3.4 is stored as 3.
    QTest::newRow("confidence code") << QByteArray(R"({"confidencecode":3.4})") << "confidenceCode"
                                     << QVariant(3);
    QTest::newRow("size type") << QByteArray(R"({"sizetypecode":"45G1"})") << "sizeTypeCode"
                               << QVariant("45G1");
    QTest::newRow("owner") << QByteArray(R"({"ownercompany":"Sim Lines"})") << "ownerCompany"
                           << QVariant("Sim Lines");
    QTest::newRow("patch") << QByteArray(R"({"patch":"Y29kZQ=="})") << "patch"
                           << QVariant(QByteArray("Y29kZQ=="));
    // Unlike the int fields above, the processing time keeps its fraction.
    QTest::newRow("processing time") << QByteArray(R"({"processingtime":312.5})") << "processingTime"
                                     << QVariant(312.5);
    // The container parser leaves the plate empty even when the post carries one; the camera's
    // class decides which keys count.
    QTest::newRow("plate key ignored") << QByteArray(R"({"plate":"IKA1234"})") << "plate" << QVariant("");
}

void TestCameraPosts::containerFields() {
    QFETCH(QByteArray, post);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    const auto camera = makeCamera(QStringLiteral("ccr2"));
    const QSharedPointer<DOZReading> reading = DOZReading::create(camera.get());
    QVERIFY(camera->processData(post, reading));

    const QMap<QString, QVariant> fields{{"containerCode", reading->containerCode()},
                                         {"numDigits", reading->numDigits()},
                                         {"controlDigit", reading->controlDigit()},
                                         {"confidenceCode", reading->confidenceCode()},
                                         {"sizeTypeCode", reading->sizeTypeCode()},
                                         {"ownerCompany", reading->ownerCompany()},
                                         {"patch", reading->patch()},
                                         {"processingTime", reading->processingTime()},
                                         {"plate", reading->plate()}};
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
    QCOMPARE(reading->type(), QStringLiteral("ccr2"));
}

void TestCameraPosts::emptyObjectClearsColumn() {
    const auto camera = makeCamera(QStringLiteral("alpr2"));
    const QSharedPointer<DOZReading> reading = DOZReading::create(camera.get());
    // Both times must be valid beforehand, otherwise finding them null after the parse would prove
    // nothing.
    QVERIFY(reading->timestamp().isValid());
    QVERIFY(reading->localTime().isValid());

    // An object without keys is a valid post, unlike an empty body. Missing keys reset their
    // fields to null, empty or zero instead of leaving what the reading held.
    QVERIFY(camera->processData("{}", reading));

    QVERIFY(reading->timestamp().isNull());
    QVERIFY(reading->localTime().isNull());
    QVERIFY(reading->plate().isEmpty() && reading->country().isEmpty() && reading->image().isEmpty());
    QCOMPARE(reading->confidence(), 0.0);
    QCOMPARE(reading->vehicleSpeed(), 0);
    QCOMPARE(reading->type(), QStringLiteral("alpr2"));
}

// Besides an empty body and one cut off in the middle, JSON that is well formed but not an object
// is refused too, even an array holding a proper container object.
void TestCameraPosts::refusedBodies_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << "alpr1" << QByteArray();
    QTest::newRow("not JSON") << "alpr1" << QByteArray("{\"plate\": \"IKA");
    QTest::newRow("array") << "ccr1" << QByteArray("[{\"containercode\":\"MSCU1234565\"}]");
    QTest::newRow("number") << "ccr1" << QByteArray("42");
}

void TestCameraPosts::refusedBodies() {
    QFETCH(QString, name);
    QFETCH(QByteArray, body);

    const auto camera = makeCamera(name);
    // Gives the camera a reading to lose. The body has both a plate and a container code, so the
    // same post suits the "alpr1" and the "ccr1" rows.
    camera->handleTCPMessage(QStringLiteral("/x/plate"), R"({"plate":"IKA1234","containercode":"MSCU1"})");
    const QSharedPointer<DOZReading> earlier = camera->lastReading();
    QVERIFY(earlier);
    // The spies and the log capture start only after the good post, so the counts below belong to
    // the refused one alone.
    QSignalSpy finished(camera.get(), &DOZCamera::processDataFinished);
    QSignalSpy lastReading(camera.get(), &DOZCamera::lastReadingChanged);
    LogCapture log;

    camera->handleTCPMessage(QStringLiteral("/x/plate"), body);

    QCOMPARE(finished.count(), 1);
    const auto result = finished.at(0).at(0).value<DOZCamera::Result>();
    QCOMPARE(result.error, QStringLiteral("Parse Error"));
    // A refusal is still reported, once, with an error and no reading, while the camera's last
    // reading stays the same object as before.
    QVERIFY(!result.reading);
    QCOMPARE(lastReading.count(), 0);
    QCOMPARE(camera->lastReading(), earlier);
    QCOMPARE(log.lines(QtCriticalMsg).size(), 1);
}

void TestCameraPosts::postedPathEscaped_data() {
    PeerTexts::addRows();
}

// The path a post names is the poster's text: the refusal shows it on one bounded line.
void TestCameraPosts::postedPathEscaped() {
    QFETCH(QString, text);
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy finished(camera.get(), &DOZCamera::processDataFinished);
    LogCapture log;

    // The body is an array so that it is refused whatever the path says, and the path is then
    // written to the log as part of the refusal.
    camera->handleTCPMessage(QStringLiteral("/x/plate/") + text, QByteArray("[1]"));

    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(log.containing(QStringLiteral("ERROR: Parse Error : the reading posted to /x/plate/")).size(),
             1);
    // An empty result means that no captured line broke the rule; otherwise the text says what
    // went wrong and becomes the failure message.
    const QString wrong = PeerTexts::forgedOrFlooded(log.lines());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// The path only says that a reading has come; the camera's class chooses the parser. A plate
// camera given a container post therefore reports success with an empty reading, not an error.
void TestCameraPosts::plateCameraParsesContainerPath() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy finished(camera.get(), &DOZCamera::processDataFinished);
    camera->handleTCPMessage(QStringLiteral("/ccr/container"), R"({"containercode":"MSCU1234565"})");

    QCOMPARE(finished.count(), 1);
    const auto result = finished.at(0).at(0).value<DOZCamera::Result>();
    QVERIFY(result.error.isEmpty());
    QVERIFY(result.reading);
    QVERIFY(result.reading->containerCode().isEmpty());
    QVERIFY(result.reading->plate().isEmpty());
    QCOMPARE(camera->lastPlate(), QString());
}

void TestCameraPosts::pathRouting_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("heartbeat");
    QTest::addColumn<bool>("reading");

    QTest::newRow("plate") << "alpr1"
                           << "/alpr/plate" << false << true;
    QTest::newRow("heartbeat") << "alpr1"
                               << "/alpr/heartbeat" << true << false;
    // When a path holds both words the heartbeat wins, so the post yields no reading.
    QTest::newRow("heartbeat before plate") << "alpr1"
                                            << "/heartbeat/plate" << true << false;
    QTest::newRow("container path, plate camera") << "alpr1"
                                                  << "/ccr/container" << false << true;
    QTest::newRow("plate path, container camera") << "ccr1"
                                                  << "/alpr/plate" << false << true;
    // False in both columns means that the post is ignored: no heartbeat line, no finished signal
    // and no last reading. The next row shows that "Plate" doesn't match "plate".
    QTest::newRow("other") << "alpr1"
                           << "/alpr/status" << false << false;
    QTest::newRow("case matters") << "alpr1"
                                  << "/alpr/Plate" << false << false;
}

void TestCameraPosts::pathRouting() {
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(bool, heartbeat);
    QFETCH(bool, reading);

    const auto camera = makeCamera(name);
    QSignalSpy finished(camera.get(), &DOZCamera::processDataFinished);
    LogCapture log;
    // One body with the keys of all three parsers, so that only the path and the kind of camera
    // can make the rows differ.
    camera->handleTCPMessage(path,
                             R"({"plate":"IKA1234","containercode":"MSCU1234565","SerialNumber":"S1"})");

    QCOMPARE(log.count(QStringLiteral("[DOZCamera] ALPR heartbeat")), heartbeat ? 1 : 0);
    QCOMPARE(finished.count(), reading ? 1 : 0);
    QCOMPARE(camera->lastReading().isNull(), !reading);
    // lastPlate() serves both kinds of camera: for a container camera it holds the container code.
    if (reading)
        QCOMPARE(camera->lastPlate(), name.startsWith(QLatin1String("alpr")) ? QStringLiteral("IKA1234")
                                                                             : QStringLiteral("MSCU1234565"));
}

void TestCameraPosts::heartbeat() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy status(camera.get(), &DOZCamera::statusChanged);

    camera->handleTCPMessage(
        QStringLiteral("/alpr/heartbeat"),
        R"({"SerialNumber":"S-1","FirmwareVersion":"1.4.2","Date":"2024-03-01T10:00:00Z"})");
    QCOMPARE(camera->serialNumber(), QStringLiteral("S-1"));
    QCOMPARE(camera->firmwareVersion(), QStringLiteral("1.4.2"));
    QCOMPARE(camera->lastCommunication(), QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC));
    // Three values changed, yet listeners are told once per heartbeat, not once per field.
    QCOMPARE(status.count(), 1);
    // A heartbeat says nothing about the status calls.
    QCOMPARE(camera->status(), QStringLiteral("OFF"));

    // A heartbeat replaces the earlier one as a whole: the date and firmware version missing here
    // are cleared, not carried over.
    camera->handleTCPMessage(QStringLiteral("/alpr/heartbeat"), R"({"SerialNumber":"S-1"})");
    QVERIFY(camera->lastCommunication().isNull());
    QVERIFY(camera->firmwareVersion().isEmpty());
    QCOMPARE(status.count(), 2);

    LogCapture log;
    // Unlike a heartbeat with missing keys, an unreadable one changes nothing: the serial number
    // from before stays and one critical line is logged.
    camera->handleTCPMessage(QStringLiteral("/alpr/heartbeat"), "not json");
    QCOMPARE(camera->serialNumber(), QStringLiteral("S-1"));
    QCOMPARE(log.lines(QtCriticalMsg).size(), 1);
}

// A container camera recognises the heartbeat path but takes nothing from the body: it logs the
// call, and no value changes and no signal is sent.
void TestCameraPosts::heartbeatOfContainerCamera() {
    const auto camera = makeCamera(QStringLiteral("ccr1"));
    QSignalSpy status(camera.get(), &DOZCamera::statusChanged);
    QSignalSpy serial(camera.get(), &DOZCamera::serialNumberChanged);
    LogCapture log;

    camera->handleTCPMessage(
        QStringLiteral("/ccr/heartbeat"),
        R"({"SerialNumber":"S-2","FirmwareVersion":"2.0","Date":"2024-03-01T10:00:00Z"})");

    QCOMPARE(status.count(), 0);
    QCOMPARE(serial.count(), 0);
    QVERIFY(camera->serialNumber().isEmpty());
    QCOMPARE(log.count(QStringLiteral("[DOZCamera] [ccr1] parseHeartbeatMessage")), 1);
    QCOMPARE(log.containing(QStringLiteral("Heartbeat message received")).size(), 0);
}

void TestCameraPosts::titles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::newRow("front") << "alpr1"
                           << "ALPR Front";
    QTest::newRow("back") << "alpr2"
                          << "ALPR Back";
    QTest::newRow("container") << "ccr1"
                               << "ccr1";
}

void TestCameraPosts::titles() {
    QFETCH(QString, name);
    QFETCH(QString, title);
    // Starts as "ccr2", a name no row uses, so the first setType() is a real change in each row.
    // The object stays a Container throughout, which shows that the title follows the name and not
    // the class.
    const auto camera = makeCamera(QStringLiteral("ccr2"));
    QSignalSpy titleChanged(camera.get(), &DOZCamera::titleChanged);
    QSignalSpy typeChanged(camera.get(), &DOZCamera::typeChanged);
    camera->setType(name);
    // Repeated on purpose: setting the same name again must not signal, so both counts below stay
    // at 1.
    camera->setType(name);
    QCOMPARE(camera->title(), title);
    QCOMPARE(camera->type(), name);
    QCOMPARE(titleChanged.count(), 1);
    QCOMPARE(typeChanged.count(), 1);
}

void TestCameraPosts::waitTakesFirstPostAfterIt() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    // Posted before the wait: not this wait's reading.
    camera->handleTCPMessage(QStringLiteral("/alpr/plate"), R"({"plate":"EARLY1"})");
    const auto outcome = watch(camera->waitTCPDataMessage(60000));
    QVERIFY(!outcome->settled);

    camera->handleTCPMessage(QStringLiteral("/alpr/plate"), R"({"plate":"IKA1234"})");
    // No event loop runs between the post and this check: a small post is read, and its wait
    // settled, before handleTCPMessage() returns.
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->value.reading->plate(), QStringLiteral("IKA1234"));

    // Settled once: a later post reaches no wait.
    camera->handleTCPMessage(QStringLiteral("/alpr/plate"), R"({"plate":"LATE1"})");
    QCOMPARE(outcome->value.reading->plate(), QStringLiteral("IKA1234"));
    QCOMPARE(camera->lastPlate(), QStringLiteral("LATE1"));
}

void TestCameraPosts::waitTimesOut() {
    const auto camera = makeCamera(QStringLiteral("alpr2"));
    LogCapture log;
    const auto outcome = watch(camera->waitTCPDataMessage(0));
    // Even a time-out of 0 doesn't settle inside the call, so the caller has time to attach its
    // handlers. The time-out arrives once QTRY_VERIFY runs the event loop.
    QVERIFY(!outcome->settled);
    QTRY_VERIFY(outcome->settled);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->value.error, QStringLiteral("[alpr2] Timeout"));
    QVERIFY(!outcome->value.reading);
    QCOMPARE(log.count(QStringLiteral("[DOZCamera] [alpr2] Timeout")), 1);

    // A refused post ends a wait as failed.
    const auto refused = watch(camera->waitTCPDataMessage(60000));
    // The wait doesn't hold out for a better post after a bad one. The error text tells the two
    // endings apart: a time-out has the camera's name in front, a parse error doesn't.
    camera->handleTCPMessage(QStringLiteral("/alpr/plate"), "[]");
    QVERIFY(refused->settled && !refused->resolved);
    QCOMPARE(refused->value.error, QStringLiteral("Parse Error"));
}

void TestCameraPosts::everyArmedWaitGetsThePost() {
    const auto camera = makeCamera(QStringLiteral("ccr1"));
    const auto first = watch(camera->waitTCPDataMessage(60000));
    const auto second = watch(camera->waitTCPDataMessage(60000));
    camera->handleTCPMessage(QStringLiteral("/ccr/container"), R"({"containercode":"MSCU1234565"})");
    QVERIFY(first->resolved && second->resolved);
    // Compares the pointers: both waits receive one shared reading, so a change made through one
    // would show in the other.
    QCOMPARE(first->value.reading, second->value.reading);
}

// A reading with its images is read away from the camera's thread: the post is
// handled at once and its reading comes later, and a small post behind a large
// one waits its turn, as does a heartbeat.
void TestCameraPosts::largePostsReadInTheBackgroundInOrder() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    const auto wait = watch(camera->waitTCPDataMessage(60000));
    QSignalSpy finished(camera.get(), &DOZCamera::processDataFinished);
    QSignalSpy serial(camera.get(), &DOZCamera::serialNumberChanged);
    // Sized from the camera's own limit, so the post stays above it if the limit is changed.
    const QByteArray image(4 * DOZCamera::ReadAtOnceBytes, 'A');

    camera->handleTCPMessage(QStringLiteral("/alpr/plate"), R"({"plate":"BIG1","image":")" + image + R"("})");
    camera->handleTCPMessage(QStringLiteral("/alpr/plate"), R"({"plate":"SMALL1"})");
    camera->handleTCPMessage(QStringLiteral("/alpr/heartbeat"), R"({"SerialNumber":"S-1"})");

    // Nothing has run the event loop since the posts, so these checks hold however fast the
    // background thread is. Had the small post or the heartbeat overtaken the large one, its
    // signal would already be counted here.
    QCOMPARE(finished.count(), 0);
    QVERIFY(!wait->settled);
    QCOMPARE(serial.count(), 0);
    QTRY_COMPARE(finished.count(), 2);
    QTRY_COMPARE(serial.count(), 1);
    const auto first = finished.at(0).at(0).value<DOZCamera::Result>();
    QVERIFY(first.reading);
    QCOMPARE(first.reading->plate(), QStringLiteral("BIG1"));
    QCOMPARE(first.reading->image(), image);
    QCOMPARE(first.reading->type(), QStringLiteral("alpr1"));
    QVERIFY(wait->resolved);
    // The wait takes the reading of the first post, BIG1, although SMALL1 was already handed over
    // when it settled.
    QCOMPARE(wait->value.reading, first.reading);
    QCOMPARE(finished.at(1).at(0).value<DOZCamera::Result>().reading->plate(), QStringLiteral("SMALL1"));
    QCOMPARE(camera->lastPlate(), QStringLiteral("SMALL1"));
    QCOMPARE(camera->serialNumber(), QStringLiteral("S-1"));
}

// A camera that goes (the program stops, the cameras are rebuilt) while its
// large posts are still being read: the one being read has ended and those
// waiting are dropped by the time it has gone, so nothing reads or reports on
// its behalf afterwards, whichever kind of post it was.
void TestCameraPosts::postsBeingReadGoWithTheCamera_data() {
    // The "field" column is the JSON key that gets the huge value, one that the parser for that
    // path reads.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("readings") << "/alpr/plate" << QByteArray("image");
    QTest::newRow("heartbeats") << "/alpr/heartbeat" << QByteArray("SerialNumber");
}

void TestCameraPosts::postsBeingReadGoWithTheCamera() {
    QFETCH(QString, path);
    QFETCH(QByteArray, field);
    // Declared before the camera so that it outlives it and also captures what is logged during
    // the deletion.
    LogCapture log;
    auto camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy finished(camera.get(), &DOZCamera::processDataFinished);
    QSignalSpy serial(camera.get(), &DOZCamera::serialNumberChanged);
    // Each takes the parsing thread a while, far longer than handing it over.
    const QByteArray post =
        R"({")" + field + R"(":")" + QByteArray(64 * DOZCamera::ReadAtOnceBytes, 'A') + R"("})";
    // With three large posts, one can be in the middle of being read while others still wait, so
    // the deletion has to deal with both cases.
    for (int i = 0; i < 3; ++i)
        camera->handleTCPMessage(path, post);

    // QByteArray shares its data between copies, and isDetached() is true only for the last
    // holder. Checking it right after the deletion, without any waiting, shows that the destructor
    // itself ends the reading and empties the queue.
    camera.reset();
    // No copy of the post is held any more: none is being read or waits for it.
    QVERIFY(post.isDetached());
    const QStringList linesAtEnd = log.lines();
    // Runs the event loop for a while, so that a result still queued for this thread would be
    // delivered and show up in the log or the spies.
    QTest::qWait(100);
    QCOMPARE(log.lines(), linesAtEnd);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(serial.count(), 0);
}

void TestCameraPosts::deletedCameraEndsItsTriggerAndWait() {
    HeldCamera held;
    auto camera = makeCamera(QStringLiteral("alpr1"), held.url());
    const auto trigger = watch(camera->startCameraProcess(QStringLiteral("session-1"), 3));
    const auto wait = watch(camera->waitTCPDataMessage(60000));
    // The status call and the trigger call.
    QTRY_COMPARE(held.held(), 2);
    // Both must still be open at this point: the server has accepted the calls but never answers,
    // and the wait's time-out is far off.
    QVERIFY(!trigger->settled && !wait->settled);

    LogCapture log;
    // This only queues the deletion, which happens when QTRY_VERIFY below runs the event loop. The
    // release() that follows gives up ownership, or the unique_ptr would delete the camera a
    // second time at the end of the test.
    camera->deleteLater();
    camera.release();
    QTRY_VERIFY(trigger->settled);

    QVERIFY(!trigger->resolved);
    QCOMPARE(trigger->value, QStringLiteral("Camera removed"));
    QVERIFY(wait->settled && !wait->resolved);
    QCOMPARE(wait->value.error, QStringLiteral("[alpr1] Camera removed"));
    QVERIFY(!wait->value.reading);
    // Two operations end here, but only one warning is expected: the trigger logs its end, the
    // wait doesn't.
    QCOMPARE(log.lines(QtWarningMsg).filter(QStringLiteral("Camera removed")).size(), 1);
    QVERIFY(log.containing(QStringLiteral("Cannot")).isEmpty());
}

void TestCameraPosts::answersUnderWayReachNoDeletedCamera() {
    HeldCamera held;
    auto camera = makeCamera(QStringLiteral("alpr1"), held.url());
    camera->updateCameraConfiguration(QStringLiteral("missing.json"), QStringLiteral("127.0.0.1"), 8000);
    const auto trigger = watch(camera->startCameraProcess(QStringLiteral("session-1"), 3));
    // The status call, the configuration download and the trigger call.
    QTRY_COMPARE(held.held(), 3);

    // The answers are on their way and the wait's time-out is due when the camera
    // goes, in the same turn of the event loop.
    const auto wait = watch(camera->waitTCPDataMessage(0));
    // Sends all three answers without returning to the event loop, so that neither they nor the
    // time-out have been handled when the camera is deleted below.
    QVERIFY(held.answerAll());
    LogCapture log;
    // Deletes the camera on the spot, unlike deleteLater() in the test above. The trigger and the
    // wait must be settled by the destructor itself, as the next line checks before any event is
    // processed.
    camera.reset();
    QVERIFY(trigger->settled && wait->settled);
    // Running the event loop here also gives the late answers and the overdue time-out their
    // chance to arrive. The counts of 1 below show that neither settled anything a second time.
    QTRY_VERIFY(held.allClosed());

    QCOMPARE(trigger->settlements, 1);
    QCOMPARE(trigger->value, QStringLiteral("Camera removed"));
    QCOMPARE(wait->settlements, 1);
    QCOMPARE(wait->value.error, QStringLiteral("[alpr1] Camera removed"));
    // Compares the whole list, so any further line from the camera, such as one about a status
    // answer or a time-out, would fail the test.
    QCOMPARE(log.containing(QStringLiteral("[DOZCamera]")),
             QStringList{QStringLiteral("[DOZCamera] [alpr1] WARN: Camera removed during a trigger")});
    QVERIFY(log.containing(QStringLiteral("Cannot")).isEmpty());
}

// Runs the tests under a QCoreApplication: the sockets, timers and queued signals need its event
// loop but no display. The moc file is included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestCameraPosts)
#include "tst_cameraposts.moc"
