// The weighing-server client against the simulated weighing server
// (sim/weighing.py) and, for its equipment lookup, the simulated service bus
// (sim/esb.py), over HTTP: the configuration from the settings or learnt from the
// bus, the passages with their answers and failures, the credentials, the lookup
// retries, and the end of the client while work is under way.

#include "EsbSim.h"
#include "WeighingSim.h"
#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "backend/ESB.h"
#include "backend/LocalServer.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Outcome.h"
#include "common/Timeouts.h"
#include "devices/CameraManager.h"
#include "devices/DOZCamera.h"
#include "services/Network.h"
#include "transport/MqttClient.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Backend::ESB;
using Backend::LocalServer;

namespace {

// Long enough that no heartbeat of the bus client comes during a test.
const std::chrono::hours NoStartHeartbeat(1);
// Passed by build() as the client's retry interval. The log gives the interval in whole seconds,
// so 300 ms reads as 0 in RetryLine; a value of a second or more would need another text there.
const std::chrono::milliseconds ShortRetry(300);
// How long the clients wait for the simulators' answers: a loaded machine may
// keep a Python server from answering for seconds (the test waits a round for
// what follows one). Only the cases of a server that does not answer use the
// short bounds, which are what they are about.
const int AnswerMsec = Timeouts::Prompt;
// Also part of an expected log line in failures(), which builds its text from this constant.
const int ShortLocalAnswerMsec = 300;
const int ShortBusAnswerMsec = 500;

const QString PassagesPath = QStringLiteral("/api/Passages");
// The 17 in the path is the camera id that init() sets, and LookupLine repeats it. The three have
// to change together.
const QString LookupPath = QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/17/weighing");
const QString LookupUser = QStringLiteral("cmnreferencedataapiuser");
const QString ScaleId = QStringLiteral("SCALE-01");
const QString Tag = QStringLiteral("[Backend::LocalServer] ");

const QString RetryLine = Tag + QStringLiteral("WARN: Attempting again in 0 sec(s)");
const QString LookupFailedLine = Tag + QStringLiteral("ERROR: Equipemnt lookup failed");
const QString LookupLine = Tag + QStringLiteral("Performing equiment lookup with ESB : alprId17");
const QString SucceededLine = Tag + QStringLiteral("Equipment lookup succeeded");

// Text that does not parse, empty text included, gives an empty object rather than an error, so a
// typing mistake in a row's JSON would show up as {}.
QJsonValue json(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

} // namespace

// The broker and the simulators run for the whole suite, while the settings, the log capture and
// the client's collaborators are made anew for each test. The client itself is built by the test
// function, because its constructor already checks the settings and may start a lookup.
class TestLocalServer : public QObject {
    Q_OBJECT

private slots:
    // The broker has to run first, since the simulators are given it. The server with
    // authentication is a separate instance because its credentials are a start argument. Its
    // password holds a percent sign and a space, two characters that must be encoded in a URL,
    // which credentials() relies on.
    void initTestCase() {
        QVERIFY(mBroker.start());
        mEsbSim = std::make_unique<EsbSim>(mBroker);
        QVERIFY(mEsbSim->start());
        mWeighing = std::make_unique<WeighingSim>(mBroker);
        QVERIFY(mWeighing->start());
        mAuthWeighing = std::make_unique<WeighingSim>(mBroker);
        QVERIFY(mAuthWeighing->start({QStringLiteral("--auth"), QStringLiteral("scale-user:s3cr%t pw")}));
    }

    // Resets the modes and answers left by the previous test and empties the request lists, so
    // that request counts start at zero. The settings are filled before the objects that take them
    // are built, and local/url and local/scaleId are left at their defaults for the test to set.
    void init() {
        QVERIFY(mEsbSim->reset());
        QVERIFY(mWeighing->reset());
        mEsbSim->clearRequests();
        mWeighing->clearRequests();
        mDir = std::make_unique<QTemporaryDir>();
        QVERIFY(mDir->isValid());
        mConfig = std::make_unique<Config>(mDir->filePath(QStringLiteral("gui.conf")), configDefaults());
        mConfig->set(QStringLiteral("esb/url"), mEsbSim->url());
        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), AnswerMsec);
        mConfig->set(QStringLiteral("local/responseTimeoutMsec"), AnswerMsec);
        // A front camera nobody answers for: the client needs only its database id.
        mConfig->set(QStringLiteral("cameras/alpr1"), QStringLiteral("http://127.0.0.1:1"));
        mConfig->set(QStringLiteral("cameras/serverPort"), 0);
        mConfig->set(QStringLiteral("cameras/statusIntervalMsec"), 0);
        mConfig->set(QStringLiteral("cameras/responseTimeoutMsec"), 300);
        // Created ahead of the objects below, so that lines logged by their constructors can be
        // captured as well.
        mLog = std::make_unique<LogCapture>();
        mMqtt = std::make_unique<manager::MqttClient>();
        mNetwork = std::make_unique<manager::Network>(*mMqtt, QStringLiteral("deva/network"), nullptr);
        mCameras = std::make_unique<manager::CameraManager>(*mConfig, *mMqtt, *mNetwork);
        // find() may return null, so the camera is checked before its id is set. The id ends up in
        // the path of the lookup request.
        QVERIFY(camera());
        camera()->setVezarId(QStringLiteral("17"));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
    }

    // Takes the objects down in the reverse of their creation, the client first because it was
    // given the settings, the bus client and the cameras by reference or pointer. Without this the
    // next init() would replace the settings while the old client was still using them.
    void cleanup() {
        mServer.reset();
        mEsb.reset();
        mCameras.reset();
        mNetwork.reset();
        mMqtt.reset();
        mLog.reset();
        mConfig.reset();
        mDir.reset();
    }

    void configuredFromSettings_data() {
        QTest::addColumn<QString>("userInfo");
        QTest::addColumn<QString>("path");

        QTest::newRow("plain address") << QString() << QString();
        QTest::newRow("address with credentials and path") << "scale-user:s3cret"
                                                           << "/weigh/";
    }

    // Settings that name a server and a scale are printed, without credentials,
    // and need no lookup.
    void configuredFromSettings() {
        // userInfo goes into the setting but not into the expected address below, which is how the
        // row with credentials shows that they are left out of the print.
        QFETCH(QString, userInfo);
        QFETCH(QString, path);

        mConfig->set(QStringLiteral("local/url"), mWeighing->url(path, userInfo));
        mConfig->set(QStringLiteral("local/scaleId"), ScaleId);
        build();

        const QString separator = Tag + QStringLiteral("----------------------------------------");
        const QStringList expected{separator,
                                   Tag + QStringLiteral(" LOCAL SERVER CONFIGURATION"),
                                   separator,
                                   Tag + QStringLiteral(" Local server : ") + mWeighing->url(path),
                                   Tag + QStringLiteral(" Scale Id     : ") + ScaleId,
                                   separator};
        // The complete list of the client's lines is compared, so a warning or the start of a
        // lookup would fail the test as much as a wrong address.
        QCOMPARE(mLog->containing(Tag), expected);
        QVERIFY(mLog->containing(QStringLiteral("s3cret")).isEmpty());
        QVERIFY(mLog->containing(QStringLiteral("scale-user")).isEmpty());
    }

    // With both settings missing, the warning at start names local/url and the refusal of a
    // passage names local/scaleId, as the first row shows: the two checks run in opposite order.
    void unconfigured_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("scaleId");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("sendError");

        const QString badUrl = QStringLiteral("WARN: local/url is invalid. Performing equipment lookup");
        const QString noScale = QStringLiteral("WARN: local/scaleId is empty. Performing equipment lookup");
        const QString cannotSendUrl = QStringLiteral("ERROR: local/url is invalid. Cannot send data");
        const QString cannotSendScale = QStringLiteral("ERROR: local/scaleId is empty. Cannot send data");

        QTest::newRow("defaults") << QString() << QString() << badUrl << cannotSendScale;
        // SIM stands for the simulator's address and is replaced in the test function.
        QTest::newRow("no scale id") << "SIM" << QString() << noScale << cannotSendScale;
        QTest::newRow("malformed url") << "http://bad host/" << ScaleId << badUrl << cannotSendUrl;
        // Each of these reads as a valid URL and reaches nobody.
        QTest::newRow("bare address") << "10.1.1.4" << ScaleId << badUrl << cannotSendUrl;
        QTest::newRow("no host") << "http://:8080" << ScaleId << badUrl << cannotSendUrl;
        QTest::newRow("other scheme") << "ftp://10.1.1.4/" << ScaleId << badUrl << cannotSendUrl;
    }

    // Without a server and a scale the client looks them up, and a passage is
    // refused at once.
    void unconfigured() {
        QFETCH(QString, url);
        QFETCH(QString, scaleId);
        QFETCH(QString, warning);
        QFETCH(QString, sendError);

        // The bus holds the lookup so that its answer cannot configure the client halfway through.
        // Otherwise the passage could be accepted or the request count could change.
        QVERIFY(mEsbSim->setMode("hold", "lookup"));
        mConfig->set(QStringLiteral("local/url"), url == QLatin1String("SIM") ? mWeighing->url() : url);
        mConfig->set(QStringLiteral("local/scaleId"), scaleId);
        build();
        QCOMPARE(mLog->count(QtWarningMsg, Tag + warning), 1);
        QCOMPARE(mLog->count(QtInfoMsg, LookupLine), 1);

        const auto record = send({QStringLiteral("04A1B2C3"), QStringLiteral("ABC123")});
        // Checked without waiting: the refusal has to settle the result before sendData returns,
        // with no turn of the event loop.
        QVERIFY(record->settled);
        QVERIFY(!record->resolved);
        QCOMPARE(mLog->count(QtCriticalMsg, Tag + sendError), 1);
        // Challenged, then with credentials.
        QTRY_COMPARE_WITH_TIMEOUT(mEsbSim->requests(LookupPath).size(), 2, Timeouts::Round);
        // The refusal happens before any request is made, also in the row whose url does point at
        // the simulator.
        QVERIFY(mWeighing->requests().isEmpty());
    }

    // The bodies are compared as parsed objects, so the order of their keys does not matter here.
    // The card and plate cases also show the texts that turn into null: an empty card, an empty
    // plate and a plate equal to NONE, but not none.
    void passageOnTheWire_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("plate");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("card and plate") << QString() << "04A1B2C3"
                                        << "ABC123" << PassagesPath << QString()
                                        << QByteArray(R"({"cardId":"04A1B2C3","licensePlate":"ABC123",)"
                                                      R"("scaleId":"SCALE-01"})");
        QTest::newRow("no plate read") << QString() << "04A1B2C3"
                                       << "NONE" << PassagesPath << QString()
                                       << QByteArray(R"({"cardId":"04A1B2C3","licensePlate":null,)"
                                                     R"("scaleId":"SCALE-01"})");
        QTest::newRow("neither card nor plate")
            << QString() << QString() << QString() << PassagesPath << QString()
            << QByteArray(R"({"cardId":null,"licensePlate":null,"scaleId":"SCALE-01"})");
        QTest::newRow("marker compared with case")
            << QString() << "04A1B2C3"
            << "none" << PassagesPath << QString()
            << QByteArray(R"({"cardId":"04A1B2C3","licensePlate":"none","scaleId":"SCALE-01"})");
        // The slash that ends the base must not be doubled: /weigh/ gives /weigh/api/Passages.
        QTest::newRow("base path with slash")
            << "/weigh/"
            << "04A1B2C3"
            << "ABC123"
            << "/weigh/api/Passages" << QString()
            << QByteArray(R"({"cardId":"04A1B2C3","licensePlate":"ABC123","scaleId":"SCALE-01"})");
        // The path is added before the query and the query survives: /weigh?site=3 becomes
        // /weigh/api/Passages with site=3. Simply appending text to the address would put the path
        // into the query.
        QTest::newRow("base path and query")
            << "/weigh?site=3"
            << "04A1B2C3"
            << "ABC123"
            << "/weigh/api/Passages"
            << "site=3"
            << QByteArray(R"({"cardId":"04A1B2C3","licensePlate":"ABC123","scaleId":"SCALE-01"})");
    }

    // One passage as the server receives it, and the record it answers, signalled
    // before the result settles.
    void passageOnTheWire() {
        QFETCH(QString, base);
        QFETCH(QString, card);
        QFETCH(QString, plate);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);

        configure(base);
        build();
        QSignalSpy received(mServer.get(), &LocalServer::dataResponseReceived);
        QSignalSpy lastComms(mServer.get(), &LocalServer::lastCommsChanged);
        int receivedWhenSettled = -1;
        // The signal count is read inside the settling callback. A client that settled first and
        // signalled afterwards would leave 0 here, although the count would be 1 by the time the
        // wait below ends.
        const auto record = send({card, plate}, [&]() { receivedWhenSettled = received.count(); });
        QTRY_VERIFY_WITH_TIMEOUT(record->settled, Timeouts::Round);
        QVERIFY(record->resolved);
        QCOMPARE(receivedWhenSettled, 1);
        QCOMPARE(lastComms.count(), 1);
        QVERIFY(mServer->lastComms().isValid());
        QCOMPARE(
            mLog->count(QtInfoMsg, Tag + QStringLiteral("Data sent successfully to local server : (200) ")),
            1);

        const QList<QJsonObject> requests = mWeighing->requests();
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first();
        QCOMPARE(request.value("method").toString(), QStringLiteral("POST"));
        QCOMPARE(request.value("path").toString(), path);
        QCOMPARE(request.value("query").toString(), query);
        QCOMPARE(request.value("body").toObject(), json(body).toObject());
        // Key lookup in a QJsonObject minds upper and lower case, so the names are written as the
        // simulator reports them, accept in small letters and the other two capitalised.
        const QJsonObject headers = request.value("headers").toObject();
        QCOMPARE(headers.value("accept").toString(), QStringLiteral("application/json"));
        QCOMPARE(headers.value("Content-Type").toString(), QStringLiteral("application/json"));
        QCOMPARE(headers.value("User-Agent").toString(), QStringLiteral("vovu/terminal"));

        const LocalServer::Response resp = record->value;
        QCOMPARE(resp.id, QStringLiteral("passage-1"));
        QCOMPARE(resp.status, QStringLiteral("Pending"));
        QCOMPARE(resp.cardId, card);
        // NONE went out as null, so the record comes back without a plate and the field is an
        // empty text. The other rows get back the plate they sent.
        QCOMPARE(resp.licensePlate, plate == QLatin1String("NONE") ? QString() : plate);
        QCOMPARE(resp.scaleId, ScaleId);
        QVERIFY(resp.createdAt.isValid());
        QVERIFY(resp.weightAssociatedAt.isNull());
        // The signal has to carry the same record as the result. The id is enough to tell, since
        // it comes from the server's answer.
        QCOMPARE(qvariant_cast<LocalServer::Response>(received.first().first()).id, resp.id);
    }

    // The id, weight, retry count and weighing time columns hold what the record must contain
    // after reading: an empty text, 0, 0 and a null date for a key that is absent, null or of the
    // wrong type. An empty error column means that the row expects no particular error line.
    void answers_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<QString>("id");
        QTest::addColumn<double>("weightKg");
        QTest::addColumn<int>("retryCount");
        QTest::addColumn<QDateTime>("weighed");
        QTest::addColumn<QString>("error");

        // The weighing time carries an offset and milliseconds: 11:45:10.250 at +02:00 is
        // 09:45:10.250 in UTC. Both have to survive the reading.
        QTest::newRow("weighed record")
            << "normal"
            << QByteArray(R"({"id":"P-9","licensePlate":"ABC123","cardId":"04A1","scaleId":"SCALE-01",)"
                          R"("status":"Weighed","weightKg":41250.5,"createdAt":"2024-05-01T11:40:00Z",)"
                          R"("weightAssociatedAt":"2024-05-01T11:45:10.250+02:00","sentToEsbAt":null,)"
                          R"("retryCount":2,"lastErrorMessage":"ESB unreachable"})")
            << true << "P-9" << 41250.5 << 2 << QDateTime(QDate(2024, 5, 1), QTime(9, 45, 10, 250), Qt::UTC)
            << QString();
        // A missing key is no error. Like a null one in the next row, it leaves its field at the
        // default.
        QTest::newRow("empty object")
            << "normal" << QByteArray("{}") << true << QString() << 0.0 << 0 << QDateTime() << QString();
        QTest::newRow("every key null")
            << "normal"
            << QByteArray(R"({"id":null,"weightKg":null,"retryCount":null,"weightAssociatedAt":null})")
            << true << QString() << 0.0 << 0 << QDateTime() << QString();
        // The faulty keys are collected into one line, not logged one by one. The answer is quoted
        // with its keys sorted, so status comes before weightKg although the server was given them
        // the other way round.
        QTest::newRow("wrong types")
            << "normal" << QByteArray(R"({"id":9,"weightKg":"heavy","status":"Pending"})") << true
            << QString() << 0.0 << 0 << QDateTime()
            << R"(ERROR: Invalid response : wrong type of id, weightKg in {"id":9,"status":"Pending",)"
               R"("weightKg":"heavy"})";
        // JSON has one number type, so a count has to be checked for being whole: 1.5 is refused
        // and not cut to 1.
        QTest::newRow("fractional retry count")
            << "normal" << QByteArray(R"({"retryCount":1.5})") << true << QString() << 0.0 << 0 << QDateTime()
            << R"(ERROR: Invalid response : wrong type of retryCount in {"retryCount":1.5})";
        QTest::newRow("unreadable date")
            << "normal" << QByteArray(R"({"createdAt":"yesterday"})") << true << QString() << 0.0 << 0
            << QDateTime()
            << R"(ERROR: Invalid response : wrong type of createdAt in {"createdAt":"yesterday"})";
        QTest::newRow("array") << "normal" << QByteArray("[1,2]") << true << QString() << 0.0 << 0
                               << QDateTime() << "ERROR: Invalid response : [1,2]";
        // The body is empty because the mode alone decides what the server sends; the text in the
        // expected line is the simulator's own page.
        QTest::newRow("not JSON") << "not-json" << QByteArray() << true << QString() << 0.0 << 0
                                  << QDateTime()
                                  << "ERROR: Invalid response : <html><body>Weighing server</body></html>";
    }

    // A record is read as far as the server gives it. The server took the passage even
    // when its answer is no record or holds keys of the wrong type: that is logged,
    // and the result resolves with the unreadable fields empty.
    void answers() {
        QFETCH(QString, mode);
        QFETCH(QByteArray, body);
        QFETCH(bool, resolved);
        QFETCH(QString, id);
        QFETCH(double, weightKg);
        QFETCH(int, retryCount);
        QFETCH(QDateTime, weighed);
        QFETCH(QString, error);

        QVERIFY(mWeighing->setMode(mode));
        // An empty body must not be passed on, because json() would turn it into {} and the server
        // would be given an answer the row does not ask for.
        if (!body.isEmpty())
            QVERIFY(mWeighing->setAnswer(json(body)));
        configure();
        build();
        QSignalSpy received(mServer.get(), &LocalServer::dataResponseReceived);

        const auto record = send({QStringLiteral("04A1"), QStringLiteral("ABC123")});
        QTRY_VERIFY_WITH_TIMEOUT(record->settled, Timeouts::Round);
        QCOMPARE(record->resolved, resolved);
        QCOMPARE(received.count(), resolved ? 1 : 0);
        // Any accepted passage counts as contact with the server, also when its answer could not
        // be read.
        QCOMPARE(mServer->lastComms().isValid(), resolved);
        QCOMPARE(record->value.id, id);
        QCOMPARE(record->value.weightKg, weightKg);
        QCOMPARE(record->value.retryCount, retryCount);
        QCOMPARE(record->value.weightAssociatedAt, weighed);
        if (!error.isEmpty())
            QCOMPARE(mLog->count(QtCriticalMsg, Tag + error), 1);
        // The complete record is the one row that fills these fields, so they are checked for it
        // alone. sentToEsbAt is null in its JSON and has to stay a null date.
        if (id == QLatin1String("P-9")) {
            QCOMPARE(record->value.status, QStringLiteral("Weighed"));
            QCOMPARE(record->value.createdAt, QDateTime(QDate(2024, 5, 1), QTime(11, 40), Qt::UTC));
            QVERIFY(record->value.sentToEsbAt.isNull());
            QCOMPARE(record->value.lastErrorMessage, QStringLiteral("ESB unreachable"));
        }
    }

    // A status of 0 leaves the choice to the simulator, which answers 500 in error mode. In the
    // log a 0 has another meaning: no HTTP status arrived, as with a time-out or a refused
    // connection.
    void failures_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("line");

        QTest::newRow("server error")
            << "error" << 0 << true << R"(ERROR: Operation failed : (500) {"error":"Internal error"})";
        QTest::newRow("unavailable") << "error" << 503 << true
                                     << R"(ERROR: Operation failed : (503) {"error":"Internal error"})";
        QTest::newRow("no answer") << "hold" << 0 << true << "ERROR: Operation failed : (0) ";
        QTest::newRow("nobody listening") << "normal" << 0 << false << "ERROR: Operation failed : (0) ";
    }

    // A failed passage is logged and rejected with an empty record; the last
    // contact stays as it was.
    void failures() {
        QFETCH(QString, mode);
        QFETCH(int, status);
        QFETCH(bool, reachable);
        QFETCH(QString, line);

        QVERIFY(mWeighing->setMode(mode, status));
        configure();
        // Replaces the long limit from init(), so that the row in which the server holds its
        // answer ends after 300 ms. It is set before build(), which hands the settings to the
        // client.
        mConfig->set(QStringLiteral("local/responseTimeoutMsec"), ShortLocalAnswerMsec);
        // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
        // without reaching another machine.
        if (!reachable)
            mConfig->set(QStringLiteral("local/url"), QStringLiteral("http://127.0.0.1:1"));
        build();
        QSignalSpy received(mServer.get(), &LocalServer::dataResponseReceived);
        QSignalSpy lastComms(mServer.get(), &LocalServer::lastCommsChanged);

        const auto record = send({QStringLiteral("04A1"), QStringLiteral("ABC123")});
        QTRY_VERIFY_WITH_TIMEOUT(record->settled, Timeouts::Round);
        QVERIFY(!record->resolved);
        QVERIFY(record->value.id.isEmpty());
        QCOMPARE(received.count(), 0);
        QCOMPARE(lastComms.count(), 0);
        QVERIFY(mServer->lastComms().isNull());
        // The line is searched for as a part of the logged text, because the rows with status 0
        // give only its beginning. What follows there is the network layer's error text, which the
        // test leaves open.
        const QStringList failed = mLog->lines(QtCriticalMsg).filter(Tag + line);
        QCOMPARE(failed.size(), 1);
        // The time-out is logged by the HTTP layer under its own tag, in addition to the client's
        // line about the failed passage.
        if (mode == QLatin1String("hold"))
            QCOMPARE(mLog->count(
                         QtCriticalMsg,
                         QStringLiteral("[HttpClient] ERROR: Request timed-out (timeout=%1 msec). Aborting.")
                             .arg(ShortLocalAnswerMsec)),
                     1);
    }

    // 0 and -20 are numbers but no usable limit, and soon does not convert to a number. The error
    // line has to quote the value as it was given.
    void timeoutSetting_data() {
        QTest::addColumn<QVariant>("value");

        QTest::newRow("no time-out") << QVariant(0);
        QTest::newRow("negative") << QVariant(-20);
        QTest::newRow("not a number") << QVariant("soon");
    }

    // A time-out that would let a silent server hold the passage for good is
    // replaced by the default.
    void timeoutSetting() {
        QFETCH(QVariant, value);

        QVERIFY(mWeighing->setMode("hold"));
        configure();
        // The value is laid over the one init() stored, as a command-line value would be.
        mConfig->addOverrides({{QStringLiteral("local/responseTimeoutMsec"), value}});
        build();
        const auto record = send({QStringLiteral("04A1"), QStringLiteral("ABC123")});
        // The wait is well above the default of 1000 ms that has to take effect. If the bad value
        // were used as no limit, the passage would still be open when the wait ends.
        QTRY_VERIFY_WITH_TIMEOUT(record->settled, 10000);
        QVERIFY(!record->resolved);
        QCOMPARE(
            mLog->count(QtCriticalMsg, Tag + QStringLiteral("ERROR: Invalid local/responseTimeoutMsec : ") +
                                           value.toString() + QStringLiteral(". Using 1000")),
            1);
        // The first check shows that the default was announced, this one that the request really
        // ran with it.
        QCOMPARE(mLog->count(QtCriticalMsg,
                             "[HttpClient] ERROR: Request timed-out (timeout=1000 msec). Aborting."),
                 1);
    }

    void credentials_data() {
        QTest::addColumn<QString>("userInfo");
        QTest::addColumn<bool>("accepted");

        // The encoded password %25 and %20 decodes to a percent sign and a space, giving s3cr%t
        // pw, which is what the server was started with. Sending it undecoded, or decoding it
        // twice, would be refused.
        QTest::newRow("right credentials") << "scale-user:s3cr%25t%20pw" << true;
        QTest::newRow("wrong password") << "scale-user:badpass" << false;
        QTest::newRow("no credentials") << QString() << false;
    }

    // A server behind Basic authentication gets the credentials of local/url when it
    // asks for them; refused or missing ones end the passage in one failure, and
    // none of them shows in the log.
    void credentials() {
        QFETCH(QString, userInfo);
        QFETCH(bool, accepted);

        // init() does not touch this server, so the requests of the previous row have to be
        // cleared here.
        mAuthWeighing->clearRequests();
        mConfig->set(QStringLiteral("local/url"), mAuthWeighing->url(QString(), userInfo));
        mConfig->set(QStringLiteral("local/scaleId"), ScaleId);
        build();
        const auto record = send({QStringLiteral("04A1"), QStringLiteral("ABC123")});
        QTRY_VERIFY_WITH_TIMEOUT(record->settled, 15000);
        QCOMPARE(record->resolved, accepted);

        const QList<QJsonObject> requests = mAuthWeighing->requests(PassagesPath);
        QVERIFY(!requests.isEmpty());
        // The first request goes out without a user even when the settings have one: credentials
        // follow the server's challenge and are not sent ahead of it.
        QVERIFY(requests.first().value("user").isNull());
        if (accepted) {
            QCOMPARE(requests.last().value("user").toString(), QStringLiteral("scale-user"));
        } else {
            // One request is challenged and at most one more offers the credentials. A refused
            // password must not be tried again and again.
            QVERIFY(requests.size() <= 2);
            QCOMPARE(mLog->lines(QtCriticalMsg).filter(Tag + "ERROR: Operation failed : (401)").size(), 1);
        }
        // The fragment s3cr stands before the percent sign, so it finds the password in its
        // encoded form and in its plain form alike.
        for (const QString& secret :
             {QStringLiteral("scale-user"), QStringLiteral("s3cr"), QStringLiteral("badpass")})
            QVERIFY2(mLog->containing(secret).isEmpty(), qPrintable(mLog->containing(secret).join('\n')));
    }

    // An answer with a scheme is stored as it is. A bare host or address gets http and port 8080,
    // and an IPv6 address also gets brackets, without which its colons could not be told from the
    // one before the port.
    void lookupLearnsServer_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("url");

        QTest::newRow("address with scheme") << "SIM"
                                             << "SIM";
        QTest::newRow("bare IPv4 address") << "10.1.1.4"
                                           << "http://10.1.1.4:8080";
        QTest::newRow("host name") << "scale3.lane.local"
                                   << "http://scale3.lane.local:8080";
        QTest::newRow("bare IPv6 address") << "fd00::5"
                                           << "http://[fd00::5]:8080";
    }

    // The bus names the scale and the server of the front camera's lane; the answer
    // is written into the settings, which then configure the client.
    void lookupLearnsServer() {
        QFETCH(QString, address);
        QFETCH(QString, url);
        // The simulator's address is known only at run time, so the row's placeholder is replaced
        // here. The added /weigh shows that a path in the answer is kept.
        if (address == QLatin1String("SIM")) {
            address = mWeighing->url(QStringLiteral("/weigh"));
            url = address;
        }

        QVERIFY(mEsbSim->setAnswer("lookup",
                                   QJsonObject{{"weighingId", "SCALE-07"}, {"localServerIp", address}}));
        QSignalSpy changed(mConfig.get(), &Config::configChanged);
        build();
        QTRY_COMPARE_WITH_TIMEOUT(mConfig->get(QStringLiteral("local/scaleId")).toString(),
                                  QStringLiteral("SCALE-07"), Timeouts::Round);
        QCOMPARE(mConfig->get(QStringLiteral("local/url")).toString(), url);
        // Both values have to be stored in one step with one signal. With two signals the client
        // would check its settings in between, with one of them still missing, and start another
        // lookup.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(mLog->count(QtInfoMsg, SucceededLine), 1);
        QCOMPARE(mLog->count(QtInfoMsg, Tag + QStringLiteral(" Scale Id     : SCALE-07")), 1);
        QVERIFY(mLog->lines(QtWarningMsg).filter(QStringLiteral("Attempting again")).isEmpty());
        const QList<QJsonObject> lookups = mEsbSim->requests(LookupPath);
        // The last request is examined because the first is the one the bus challenges, which
        // carries no user yet.
        QCOMPARE(lookups.last().value("user").toString(), LookupUser);

        // Only the simulator's row can go on to send a passage; the other addresses are made up.
        // The comparison is by prefix because /weigh follows the address.
        if (url.startsWith(mWeighing->url())) {
            const auto record = send({QStringLiteral("04A1"), QStringLiteral("ABC123")});
            QTRY_VERIFY_WITH_TIMEOUT(record->settled, Timeouts::Round);
            QVERIFY(record->resolved);
            const QJsonObject body =
                mWeighing->requests(QStringLiteral("/weigh/api/Passages")).first().value("body").toObject();
            QCOMPARE(body.value("scaleId").toString(), QStringLiteral("SCALE-07"));
        }
    }

    // The first two causes stop the lookup before a request is made and are logged as warnings. In
    // the other three the lookup itself fails and is logged as an error, with the same line for
    // each.
    void lookupRetriesUntilSuccess_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("line");

        QTest::newRow("no front camera") << "camera"
                                         << "WARN: Front ALPR1 camera not found. Cannot perform lookup.";
        QTest::newRow("camera without its database id")
            << "id"
            << "WARN: Front ALPR1 camera Rovov ID not found. Cannot perform lookup.";
        QTest::newRow("bus fails") << "error"
                                   << "ERROR: Equipemnt lookup failed";
        QTest::newRow("bus does not answer") << "hold"
                                             << "ERROR: Equipemnt lookup failed";
        QTest::newRow("no bus address") << "url"
                                        << "ERROR: Equipemnt lookup failed";
    }

    // A lookup that cannot run or fails is repeated until the bus answers.
    void lookupRetriesUntilSuccess() {
        QFETCH(QString, cause);
        QFETCH(QString, line);

        // Each cause is put in place before build(), since the constructor makes the first
        // attempt. Emptying cameras/alpr1 removes the camera, which is why it has to be looked up
        // again further down.
        if (cause == QLatin1String("camera"))
            mConfig->set(QStringLiteral("cameras/alpr1"), QString());
        else if (cause == QLatin1String("id"))
            camera()->setVezarId(QString());
        else if (cause == QLatin1String("url"))
            mConfig->set(QStringLiteral("esb/url"), QString());
        else
            QVERIFY(mEsbSim->setMode(cause, "lookup"));
        // The short limit ends each held attempt after 500 ms. With the long one, three attempts
        // would not fit into the wait below.
        if (cause == QLatin1String("hold"))
            mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), ShortBusAnswerMsec);
        build();
        // At least three, not exactly three: the client goes on trying while the test looks, so an
        // exact count could already be passed.
        QTRY_VERIFY_WITH_TIMEOUT(mLog->count(Tag + line) >= 3, 15000);
        QVERIFY(mLog->count(QtWarningMsg, RetryLine) >= 3);
        // A failed attempt must leave the settings untouched.
        QVERIFY(mConfig->get(QStringLiteral("local/url")).toString().isEmpty());

        // Removes the cause while the client keeps running. Nothing tells the client to start
        // over; it has to succeed with one of its own retries.
        if (cause == QLatin1String("camera")) {
            mConfig->set(QStringLiteral("cameras/alpr1"), QStringLiteral("http://127.0.0.1:1"));
            QVERIFY(camera());
            // The camera was created anew by the change of its address, so the id set in init() is
            // gone and has to be given again.
            camera()->setVezarId(QStringLiteral("17"));
        } else if (cause == QLatin1String("id")) {
            camera()->setVezarId(QStringLiteral("17"));
        } else if (cause == QLatin1String("url")) {
            mConfig->set(QStringLiteral("esb/url"), mEsbSim->url());
        } else {
            QVERIFY(mEsbSim->setMode("normal", "lookup"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(mConfig->get(QStringLiteral("local/scaleId")).toString(), ScaleId,
                                  Timeouts::Round);
        QCOMPARE(mConfig->get(QStringLiteral("local/url")).toString(),
                 QStringLiteral("http://127.0.0.1:8080"));
        // Success ends the repetition, and the many failed rounds before it leave no second
        // success line.
        QCOMPARE(mLog->count(QtInfoMsg, SucceededLine), 1);
    }

    // In service the lookup is repeated every 15 s.
    void retryInterval() {
        // Without the id the first attempt fails before any request is made, so the first request
        // the bus sees can only come from the retry.
        camera()->setVezarId(QString());
        // Built directly and not through build(), because leaving out the last argument is what
        // selects the interval used in service.
        mServer = std::make_unique<LocalServer>(*mConfig, mEsb.get(), mCameras.get());
        QCOMPARE(mLog->count(QtWarningMsg, Tag + QStringLiteral("WARN: Attempting again in 15 sec(s)")), 1);
        QElapsedTimer elapsed;
        elapsed.start();
        camera()->setVezarId(QStringLiteral("17"));

        QTRY_VERIFY_WITH_TIMEOUT(!mEsbSim->requests(LookupPath).isEmpty(), 25000);
        // The clock starts after the client has armed its timer, and a coarse Qt timer may fire up
        // to five percent early, which is 750 ms of 15 s. The limit of 14 s leaves room for both.
        QVERIFY2(elapsed.elapsed() >= 14000, qPrintable(QString::number(elapsed.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(mConfig->get(QStringLiteral("local/scaleId")).toString(), ScaleId, 10000);
    }

    // The lines show who refuses the answer. An empty value is caught by the bus client and logged
    // under its tag, while an address that makes no usable URL gets as far as this client and is
    // logged under Tag.
    void unusableLookupAnswer_data() {
        QTest::addColumn<QString>("weighingId");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("line");

        const QString unusable =
            QStringLiteral("ERROR: Equipment lookup answered no usable weighing server : ");
        QTest::newRow("no scale")
            << QString() << "10.1.1.4"
            << R"([Backend::ESB] ERROR: Invalid response : no weighingId or localServerIp in )"
               R"({"localServerIp":"10.1.1.4","weighingId":""})";
        QTest::newRow("no address")
            << "SCALE-07" << QString()
            << R"([Backend::ESB] ERROR: Invalid response : no weighingId or localServerIp in )"
               R"({"localServerIp":"","weighingId":"SCALE-07"})";
        // An address with a port but no scheme is refused: the port is added by the client, so
        // without a scheme a bare host is expected.
        QTest::newRow("address with port")
            << "SCALE-07"
            << "10.1.1.4:9000" << Tag + unusable + "weighingId=SCALE-07, localServerIp=10.1.1.4:9000";
        QTest::newRow("malformed host")
            << "SCALE-07"
            << "bad host" << Tag + unusable + "weighingId=SCALE-07, localServerIp=bad host";
        QTest::newRow("other scheme")
            << "SCALE-07"
            << "ftp://10.1.1.4/" << Tag + unusable + "weighingId=SCALE-07, localServerIp=ftp://10.1.1.4/";
        QTest::newRow("no host") << "SCALE-07"
                                 << "http://"
                                 << Tag + unusable + "weighingId=SCALE-07, localServerIp=http://";
    }

    // An answer that would leave the client without a server or a scale is not
    // written into the settings and counts as a failed lookup, repeated until the
    // bus answers something usable.
    void unusableLookupAnswer() {
        QFETCH(QString, weighingId);
        QFETCH(QString, address);
        QFETCH(QString, line);

        QVERIFY(mEsbSim->setAnswer("lookup",
                                   QJsonObject{{"weighingId", weighingId}, {"localServerIp", address}}));
        // The spy is created after init() has written its settings, so what it counts can only
        // come from the client.
        QSignalSpy changed(mConfig.get(), &Config::configChanged);
        build();
        QTRY_VERIFY_WITH_TIMEOUT(mLog->count(QtWarningMsg, RetryLine) >= 2, 15000);
        // The reason and the general failure line have to come with each round. Two rounds show
        // that the refused answer was asked for again and not remembered.
        QVERIFY(mLog->count(QtCriticalMsg, line) >= 2);
        QVERIFY(mLog->count(QtCriticalMsg, LookupFailedLine) >= 2);
        // Neither value may be stored, not even the usable one of the pair.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(mLog->count(SucceededLine), 0);

        // The client is still running and has to pick up the corrected answer with a later retry.
        QVERIFY(mEsbSim->setAnswer("lookup",
                                   QJsonObject{{"weighingId", "SCALE-07"}, {"localServerIp", "10.1.1.4"}}));
        QTRY_COMPARE_WITH_TIMEOUT(mConfig->get(QStringLiteral("local/scaleId")).toString(),
                                  QStringLiteral("SCALE-07"), Timeouts::Round);
        QCOMPARE(mConfig->get(QStringLiteral("local/url")).toString(),
                 QStringLiteral("http://10.1.1.4:8080"));
    }

    // A command-line value that the answer cannot replace keeps the client
    // unconfigured: the lookup counts as failed and is repeated, not run back to back.
    void answerOverridden() {
        // The value has no scheme, so it is as unusable as the bare address in
        // unconfigured_data(). Being an override, it also hides whatever the lookup stores under
        // the same key.
        mConfig->addOverrides({{QStringLiteral("local/url"), QStringLiteral("10.9.9.9")}});
        // A full second leaves time to count the lookups of the first round before the retry adds
        // another. With 300 ms the retry could come before the checks are done.
        build(std::chrono::seconds(1));
        const QString line =
            Tag + QStringLiteral("ERROR: The looked-up settings leave local/url or local/scaleId unusable");
        const QString retryLine = Tag + QStringLiteral("WARN: Attempting again in 1 sec(s)");
        QTRY_COMPARE_WITH_TIMEOUT(mLog->count(QtCriticalMsg, line), 1, Timeouts::Round);
        QCOMPARE(mLog->count(QtWarningMsg, retryLine), 1);
        // The first answer changed the stored values and brought a second lookup at
        // once; its answer changed nothing.
        QCOMPARE(mLog->count(QtInfoMsg, LookupLine), 2);
        // The scale id has no override, so the looked-up value does take effect; the address alone
        // keeps the client from being configured.
        QCOMPARE(mConfig->get(QStringLiteral("local/scaleId")).toString(), ScaleId);
        // The retry after one second brings the third lookup. Its answer again changes nothing, so
        // it ends in a second error line and not in a fourth lookup.
        QTRY_COMPARE_WITH_TIMEOUT(mLog->count(QtCriticalMsg, line), 2, Timeouts::Round);
        QCOMPARE(mLog->count(QtInfoMsg, LookupLine), 3);
    }

    void configuredByHandDuringLookup_data() {
        QTest::addColumn<bool>("retryPending");

        QTest::newRow("retry pending") << true;
        QTest::newRow("answer under way") << false;
    }

    // Settings completed by hand end the lookup: a retry still pending does not
    // come, and an answer still under way neither overwrites them nor starts another
    // round.
    void configuredByHandDuringLookup() {
        QFETCH(bool, retryPending);

        if (retryPending) {
            // Without the id the first attempt fails inside the constructor, so a retry is already
            // armed when build() returns.
            camera()->setVezarId(QString());
        } else {
            QVERIFY(mEsbSim->setMode("hold", "lookup"));
            // Long enough that the answer is still under way when the settings
            // change, on a loaded machine too.
            mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), 3000);
        }
        build();
        if (retryPending)
            QCOMPARE(mLog->count(QtWarningMsg, RetryLine), 1);
        else
            QTRY_COMPARE_WITH_TIMEOUT(mEsbSim->requests(LookupPath).size(), 2, 15000);
        // Taken as a base, so that the wait further down counts only the time-outs that come after
        // the settings have changed.
        const int esbFailures = mLog->containing("[Backend::ESB] ERROR: Operation failed : (0)").size();

        QTimer settled;
        settled.setSingleShot(true);
        QSignalSpy settledSpy(&settled, &QTimer::timeout);
        // Due at 600 ms, twice the retry interval, so a retry that had not been cancelled would
        // have fired before the wait ends.
        settled.start(int(ShortRetry.count()) * 2);
        // The order of these three lines matters. The new address alone still leaves the scale id
        // empty, so the client tries another lookup. With the id missing that arms a second retry;
        // otherwise a second request goes to the bus. The scale id comes last and completes the
        // settings.
        mConfig->set(QStringLiteral("local/url"), mWeighing->url());
        camera()->setVezarId(QStringLiteral("17"));
        mConfig->set(QStringLiteral("local/scaleId"), QStringLiteral("SCALE-09"));
        // Counted once the settings are complete, so any increase from here on is a lookup that
        // should not have started.
        const int lookups = mLog->count(LookupLine);
        QVERIFY(settledSpy.wait());

        // Both held requests run into the limit of 3000 ms after the client has been configured.
        // Each must be noted as ignored, and neither may count as a failed lookup.
        if (!retryPending) {
            // The first lookup's and the one the change of local/url started.
            QTRY_COMPARE_WITH_TIMEOUT(mLog->containing("[Backend::ESB] ERROR: Operation failed : (0)").size(),
                                      esbFailures + 2, 15000);
            QCOMPARE(mLog->count(QtInfoMsg,
                                 Tag + "Equipment lookup answer ignored : local server already configured"),
                     2);
        }
        QCOMPARE(mLog->count(LookupLine), lookups);
        QCOMPARE(mLog->count(LookupFailedLine), 0);
        // With a retry pending there are two such lines, one from build() and one from the change
        // of local/url while the camera had no id. Neither comes from a retry that ran.
        QCOMPARE(mLog->count(QtWarningMsg, RetryLine), retryPending ? 2 : 0);
        QCOMPARE(mConfig->get(QStringLiteral("local/scaleId")).toString(), QStringLiteral("SCALE-09"));
        QCOMPARE(mConfig->get(QStringLiteral("local/url")).toString(), mWeighing->url());
    }

    // The second row shows that the whole local group counts, not just the address and the scale
    // id.
    void configChange_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("applied");

        QTest::newRow("local/scaleId") << "local/scaleId" << QVariant("SCALE-02") << true;
        QTest::newRow("local/ignoreSslErrors") << "local/ignoreSslErrors" << QVariant(true) << true;
        QTest::newRow("esb/hbIntervalSec") << "esb/hbIntervalSec" << QVariant(30) << false;
        QTest::newRow("zone/terminal") << "zone/terminal" << QVariant("gate-2") << false;
    }

    // A change of the local group applies the settings and checks them again;
    // other groups are none of the client's business.
    void configChange() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, applied);

        configure();
        build();
        // build() has printed the configuration once already. Clearing the log leaves what the
        // change brings.
        mLog->clear();
        mConfig->set(key, value);
        // The count is taken directly after the change, without waiting, so the client has to
        // apply it while the setting is being written.
        QCOMPARE(mLog->count(QtWarningMsg, Tag + QStringLiteral("WARN: Configuration changed. Applying.")),
                 applied ? 1 : 0);
        QCOMPARE(mLog->count(QtInfoMsg, Tag + QStringLiteral(" LOCAL SERVER CONFIGURATION")),
                 applied ? 1 : 0);
    }

    // Ended while a passage is posted, a lookup is under way and a retry is armed,
    // the client hears nothing of them afterwards.
    void destroyedWithWorkPending() {
        QVERIFY(mWeighing->setMode("hold"));
        QVERIFY(mEsbSim->setMode("hold", "lookup"));
        // Neither time-out may end the held requests before the client is gone.
        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), 3000);
        mConfig->set(QStringLiteral("local/responseTimeoutMsec"), 10000);
        configure();
        build();
        const auto record = send({QStringLiteral("04A1"), QStringLiteral("ABC123")});
        // The passage has to have reached the server, so that its answer is really outstanding
        // when the client goes.
        QTRY_COMPARE_WITH_TIMEOUT(mWeighing->requests(PassagesPath).size(), 1, Timeouts::Round);

        // Losing the scale id starts a lookup, which the bus holds...
        mConfig->set(QStringLiteral("local/scaleId"), QString());
        // Waits for the request that carries the user. The first one is merely challenged, and
        // stopping there would leave the number of requests at the end open.
        QTRY_VERIFY(!mEsbSim->requests(LookupPath).isEmpty() &&
                    mEsbSim->requests(LookupPath).last().value("user").toString() == LookupUser);
        // ...and another change finds the camera without its id: a retry is armed.
        camera()->setVezarId(QString());
        // The value differs from the 10000 set above, so this is a real change in the local group.
        // The client checks its settings again, finds the scale id empty and attempts a lookup,
        // which fails for want of the camera id.
        mConfig->set(QStringLiteral("local/responseTimeoutMsec"), 10001);
        QCOMPARE(mLog->count(QtWarningMsg, RetryLine), 1);
        // The id is put back so that a retry outliving the client would find all it needs and show
        // itself as another request to the bus.
        camera()->setVezarId(QStringLiteral("17"));

        QTimer retryDue;
        retryDue.setSingleShot(true);
        QSignalSpy retryDueSpy(&retryDue, &QTimer::timeout);
        // Started before the client is destroyed and set to twice the retry interval, so it fires
        // after the time at which the armed retry would have come.
        retryDue.start(int(ShortRetry.count()) * 2);
        mServer.reset();
        // Cleared after the destruction, so that the checks below see only lines logged once the
        // client is gone.
        mLog->clear();

        // The bus ends the held lookup with its time-out, and the retry's time passes.
        QTRY_VERIFY_WITH_TIMEOUT(!mLog->containing("[Backend::ESB] ERROR: Operation failed : (0)").isEmpty(),
                                 10000);
        QTRY_COMPARE(retryDueSpy.count(), 1);
        // Delivers events still queued after the two waits, so that a late call would be logged
        // before the log is examined.
        QCoreApplication::processEvents();
        QVERIFY2(mLog->containing(Tag).isEmpty(), qPrintable(mLog->containing(Tag).join('\n')));
        // One lookup makes two requests, the challenged one and the one with credentials. A third
        // would come from the retry.
        QCOMPARE(mEsbSim->requests(LookupPath).size(), 2);
        // The passage is neither resolved nor rejected: a result whose client is gone stays open,
        // and whoever waits for it hears nothing.
        QVERIFY(!record->settled);
    }

private:
    // To be called once the settings are as the test wants them, because construction checks them
    // at once. It also replaces a client left from an earlier call.
    void build(std::chrono::milliseconds retry = ShortRetry) {
        mServer = std::make_unique<LocalServer>(*mConfig, mEsb.get(), mCameras.get(), retry);
    }

    // Sets the two values without which the client would start a lookup. Tests call it before
    // build(), so the state between the two writes is seen by no client.
    void configure(const QString& base = QString()) {
        mConfig->set(QStringLiteral("local/url"), mWeighing->url(base));
        mConfig->set(QStringLiteral("local/scaleId"), ScaleId);
    }

    // Asks the manager each time and keeps no pointer, because a change of cameras/alpr1 can
    // remove the camera or create another. The result is null while there is none.
    DOZCamera* camera() const { return mCameras->find(QStringLiteral("alpr1")); }

    // Sends a passage; `settled` runs inside the settling, before anything else hears of it.
    QSharedPointer<Outcome<LocalServer::Response>> send(const LocalServer::Request& request,
                                                        const std::function<void()>& settled = {}) {
        // The result may already be settled when sendData returns, as it is for a refused passage.
        const Deferred<LocalServer::Response> result = mServer->sendData(request);
        if (settled) {
            // The callback is attached to both outcomes and ahead of watch(). It is captured by
            // value because the parameter refers to an argument that is gone by the time an answer
            // arrives.
            result.done([settled](const LocalServer::Response&) { settled(); });
            result.fail([settled](const LocalServer::Response&) { settled(); });
        }
        return watch(result);
    }

    // Declared first and so destroyed last: the simulators below were given the broker and have to
    // go before it.
    MosquittoBroker mBroker;
    std::unique_ptr<EsbSim> mEsbSim;
    std::unique_ptr<WeighingSim> mWeighing;
    std::unique_ptr<WeighingSim> mAuthWeighing;
    std::unique_ptr<QTemporaryDir> mDir;
    std::unique_ptr<Config> mConfig;
    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<manager::MqttClient> mMqtt;
    std::unique_ptr<manager::Network> mNetwork;
    std::unique_ptr<manager::CameraManager> mCameras;
    std::unique_ptr<ESB> mEsb;
    // Declared last, so the client is also the first to go by the order of the members, the same
    // order cleanup() follows.
    std::unique_ptr<LocalServer> mServer;
};

QTEST_GUILESS_MAIN(TestLocalServer)
#include "tst_localserver.moc"
