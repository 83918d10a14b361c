// One camera link against the camera simulator: the status poll, the trigger with
// its retries, credentials from the URL and the XML configuration round.

#include "CameraSim.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Outcome.h"
#include "devices/Container.h"
#include "devices/Plate.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <memory>

namespace {

// Shorter than the five seconds the QTRY macros wait by default, so a request that times out can
// still settle within one wait.
const int TimeoutMsec = 3000;

} // namespace

class TestDOZCamera : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void statusPoll();
    void statusPollRepeats();
    void statusFailure();
    void urlPathAndQuery();
    void triggerRetries_data();
    void triggerRetries();
    void credentialsFromUrl_data();
    void credentialsFromUrl();
    void addressWithoutSchemeNotLogged();
    void configurationRound_data();
    void configurationRound();
    void configurationNotUploaded_data();
    void configurationNotUploaded();

private:
    // Makes the link the way most tests need it. The constructor already sends the first status
    // request, so callers take their request counts before calling this. The caller owns the
    // result, and its end closes the link's part in the test.
    std::unique_ptr<DOZCamera> camera(const QString& name, const QUrl& url) {
        std::unique_ptr<DOZCamera> made;
        if (name.startsWith(QLatin1String("alpr")))
            made.reset(new Plate(url, nullptr));
        else
            made.reset(new Container(url, nullptr));
        made->setResponseTimeoutMsec(TimeoutMsec);
        made->setType(name);
        return made;
    }

    // Declared before the simulators because they are built with a reference to it. Members are
    // destroyed in reverse order, so the broker also outlasts them.
    MosquittoBroker mBroker;
    CameraSim mSim{mBroker};
    // A second simulator that asks for credentials, kept apart so that the other tests can use
    // mSim without any.
    CameraSim mLockedSim{mBroker};
    CameraSettingsFile mSettings;
};

// The broker is started before the simulators that refer to it. The password itself contains a
// colon, "s3cr:t", so user and password have to be split at the first colon only.
void TestDOZCamera::initTestCase() {
    QVERIFY(mBroker.start());
    QVERIFY(mSim.start({"alpr1=plate@127.0.0.2", "ccr1=container@127.0.0.3"}));
    QVERIFY(mLockedSim.start({"alpr2=plate@127.0.0.4"}, {"--auth", "gate:s3cr:t"}));
    QVERIFY(mSettings.write(CameraSettingsFile::standard()));
}

void TestDOZCamera::statusPoll() {
    // The simulator's record of requests is shared by all tests of this class, so checks compare
    // against a count taken beforehand, not against a fixed number.
    const int before = mSim.requests("alpr1", "basicdeviceinfo.cgi").size();
    const auto link = camera("alpr1", mSim.url("alpr1"));
    QSignalSpy status(link.get(), &DOZCamera::statusChanged);

    QTRY_COMPARE(link->status(), QStringLiteral("ON"));
    QCOMPARE(link->model(), QStringLiteral("Sim plate camera"));
    QCOMPARE(link->firmwareVersion(), QStringLiteral("1.4.2"));
    QCOMPARE(link->serialNumber(), QStringLiteral("SIM-ALPR1-0001"));
    QVERIFY(link->lastCommunication().isValid());
    QVERIFY(status.count() >= 2);

    const auto requests = mSim.requests("alpr1", "basicdeviceinfo.cgi");
    // Exactly one more request: the one from the constructor, as the test asks for no other poll.
    QCOMPARE(requests.size(), before + 1);
    const QJsonObject request = requests.last();
    QCOMPARE(request.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(request.value("contentType").toString(), QStringLiteral("application/json"));
    // Compared as parsed objects, so key order and blanks in the body do not matter.
    QCOMPARE(QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object(),
             QJsonObject({{"apiVersion", "1.3"}, {"method", "getAllProperties"}}));
}

void TestDOZCamera::statusPollRepeats() {
    const auto link = camera("ccr1", mSim.url("ccr1"));
    QTRY_COMPARE(link->status(), QStringLiteral("ON"));
    // Counted after the first reply, so the three further requests have to come from the repeating
    // poll. The check is "at least" because at 20 ms more may arrive between two looks at the
    // count.
    const int before = mSim.requests("ccr1", "basicdeviceinfo.cgi").size();
    link->setStatusIntervalMsec(20);
    QTRY_VERIFY(mSim.requests("ccr1", "basicdeviceinfo.cgi").size() >= before + 3);
    link->setStatusIntervalMsec(0);
    QCOMPARE(link->model(), QStringLiteral("Sim container camera"));
}

// The log capture comes before the link so that it is in place for whatever the constructor sets
// off. The link is built directly, without camera(), and gets no name.
void TestDOZCamera::statusFailure() {
    LogCapture log;
    // The constructor's request goes out before the camera has its name.
    Plate link(QUrl("http://127.0.0.1:1"), nullptr);
    QTRY_COMPARE(log.containing("ERROR status : ").size(), 1);
    // The empty brackets are the missing name. The 0 stands where an HTTP status would be, since
    // no response came back at all.
    QCOMPARE(log.lines(QtCriticalMsg).filter("[DOZCamera] [] ERROR status : 0 - ").size(), 1);
    QCOMPARE(link.status(), QStringLiteral("OFF"));
    // A failed request does not count as communication, so the time stays null.
    QVERIFY(link.lastCommunication().isNull());
}

// The camera's address has a path and a query of its own. The status request replaces the path but
// keeps site=7, while the trigger replaces both and sends nothing but its id.
void TestDOZCamera::urlPathAndQuery() {
    QUrl url = mSim.url("alpr1");
    url.setPath("/some/where");
    url.setQuery("site=7");
    const int statusBefore = mSim.requests("alpr1", "basicdeviceinfo.cgi").size();
    const auto link = camera("alpr1", url);
    // The blank and the ampersand have to be percent-encoded. A bare "&" would split the query
    // into "id=run 1" and "2", which the item count of 1 below rules out.
    const auto trigger = watch(link->startCameraProcess("run 1&2", 0));
    QTRY_VERIFY(trigger->settled);
    QVERIFY(trigger->resolved);
    // The status request and the trigger run independently, so a settled trigger does not mean the
    // status request has been recorded yet.
    QTRY_COMPARE(mSim.requests("alpr1", "basicdeviceinfo.cgi").size(), statusBefore + 1);

    const QJsonObject status = mSim.requests("alpr1", "basicdeviceinfo.cgi").last();
    QCOMPARE(status.value("path").toString(), QStringLiteral("/axis-cgi/basicdeviceinfo.cgi"));
    QCOMPARE(status.value("query").toString(), QStringLiteral("site=7"));
    const QJsonObject triggered = mSim.requests("alpr1", "trigger.cgi").last();
    QCOMPARE(triggered.value("path").toString(), QStringLiteral("/local/Vaxreader/trigger.cgi"));
    const QUrlQuery query(triggered.value("query").toString());
    QCOMPARE(query.queryItems().size(), 1);
    QCOMPARE(query.queryItemValue("id", QUrl::FullyDecoded), QStringLiteral("run 1&2"));
}

// The retries come on top of the first attempt. The expected requests are the smaller of failures
// and retries, plus one: 3 failures with 3 retries give 4 requests and the last succeeds, 10
// failures with 3 retries also give 4 but none succeeds.
void TestDOZCamera::triggerRetries_data() {
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("resolved");

    QTest::newRow("first attempt") << 0 << 3 << 1 << true;
    QTest::newRow("second attempt") << 1 << 3 << 2 << true;
    QTest::newRow("last attempt") << 3 << 3 << 4 << true;
    QTest::newRow("all four fail") << 10 << 3 << 4 << false;
    QTest::newRow("no retries") << 10 << 0 << 1 << false;
}

void TestDOZCamera::triggerRetries() {
    QFETCH(int, failures);
    QFETCH(int, retries);
    QFETCH(int, requests);
    QFETCH(bool, resolved);

    const auto link = camera("ccr1", mSim.url("ccr1"));
    // With no failures wanted the simulator stays in its normal mode, so the first row needs no
    // mode change.
    if (failures > 0)
        QVERIFY(mSim.setMode("ccr1", "trigger-fails", failures));
    const int before = mSim.requests("ccr1", "trigger.cgi").size();
    QSignalSpy lastTrigger(link.get(), &DOZCamera::lastTriggerChanged);
    LogCapture log;

    const auto trigger = watch(link->startCameraProcess("session-7", retries));
    QTRY_VERIFY(trigger->settled);

    QCOMPARE(trigger->resolved, resolved);
    QCOMPARE(mSim.requests("ccr1", "trigger.cgi").size() - before, requests);
    // When the trigger resolves, its last request was the good one and logs no error: "second
    // attempt" makes 2 requests and logs 1 error. When it is rejected, every request logs one.
    const int failed = resolved ? requests - 1 : requests;
    QCOMPARE(log.lines(QtCriticalMsg).filter("[DOZCamera] [ccr1] ERROR status : 500 ").size(), failed);
    // The trigger time moves on success only, and once per run however many attempts it took.
    QCOMPARE(lastTrigger.count(), resolved ? 1 : 0);
    QCOMPARE(link->lastTrigger().isValid(), resolved);
    if (resolved) {
        QCOMPARE(trigger->value, QString());
        QCOMPARE(log.count("[DOZCamera] [ccr1] Successful trigger, wait for Camera Post"), 1);
    } else {
        // The rejection carries this plain text, and the HTTP status 500 appears just in the log
        // lines of the attempts.
        QCOMPARE(trigger->value, QStringLiteral("Error"));
        QCOMPARE(log.count("[DOZCamera] [ccr1] Trigger camera error : Error"), 1);
    }
    // The simulator is shared by the rows. "all four fail" uses 4 of its 10 failures, and the
    // remaining 6 would otherwise hit the next row's triggers.
    QVERIFY(mSim.setMode("ccr1", "normal"));
}

// "%3A" is the colon of the password, encoded for the URL. The camera must decode it before
// logging in, or the first row would be refused like the second.
void TestDOZCamera::credentialsFromUrl_data() {
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("status");
    QTest::newRow("right") << "gate:s3cr%3At"
                           << "ON";
    QTest::newRow("wrong") << "gate:nope"
                           << "OFF";
    QTest::newRow("none") << ""
                          << "OFF";
}

void TestDOZCamera::credentialsFromUrl() {
    QFETCH(QString, credentials);
    QFETCH(QString, status);
    LogCapture log;
    const auto link = camera("alpr2", mLockedSim.url("alpr2", credentials));
    // Waits for either outcome, as the rows end differently. Waiting for the status alone would
    // not prove that an expected OFF was read after the camera had answered.
    QTRY_VERIFY(log.containing("parseCameraInfo").size() + log.containing("ERROR status").size() > 0);
    QCOMPARE(link->status(), status);
    // Never the password in a log line.
    QVERIFY(log.containing("s3cr").isEmpty());
}

// Without a scheme the user name reads as one, and the address's display form
// keeps the password: the log shows it masked all the same.
void TestDOZCamera::addressWithoutSchemeNotLogged() {
    LogCapture log;
    const auto link = camera("alpr1", QUrl("gate:bare-secret@127.0.0.1:1"));
    // By now the request has ended, so the lines about its start and its failure are both in the
    // log when it is searched.
    QTRY_VERIFY(log.containing("parseCameraInfo").size() + log.containing("ERROR status").size() > 0);
    // The user and the host must still be readable, which shows that only the password is taken
    // out and not the whole address.
    QVERIFY(!log.containing("Camera url : gate@127.0.0.1:1").isEmpty());
    QVERIFY2(log.containing("bare-secret").isEmpty(), qPrintable(log.containing("bare-secret").join('\n')));
}

void TestDOZCamera::configurationRound_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("vezarId");
    QTest::newRow("plate") << "alpr1"
                           << "/local/Vaxreader/"
                           << "http://10.1.2.3:8123/alpr/plate"
                           << "101";
    QTest::newRow("container") << "ccr1"
                               << "/local/Vaxcontainer/"
                               << "http://10.1.2.3:8123/ccr/container"
                               << "102";
}

void TestDOZCamera::configurationRound() {
    QFETCH(QString, name);
    QFETCH(QString, prefix);
    QFETCH(QString, url);
    QFETCH(QString, vezarId);

    const auto link = camera(name, mSim.url(name));
    // The first status request is finished before the counts are taken and the update starts, so
    // the round is observed on its own.
    QTRY_COMPARE(link->status(), QStringLiteral("ON"));
    const int downloads = mSim.requests(name, "alpr.cgi", "GET").size();
    const int uploads = mSim.uploads(name).size();
    LogCapture log;

    link->updateCameraConfiguration(mSettings.relativePath(), "10.1.2.3", 8123);
    // The update is followed through the log. The text is matched letter by letter, so a change of
    // wording in the camera class has to be made here too, or this wait runs out.
    QTRY_COMPARE(
        log.count(
            QStringLiteral("[DOZCamera] [%1] Uploading camera configuration was successfull!").arg(name)),
        1);

    // The id comes out of the downloaded XML, so it also proves that the rewrite worked on the
    // camera's own document.
    QCOMPARE(link->vezarId(), vezarId);
    QCOMPARE(mSim.requests(name, "alpr.cgi", "GET").size(), downloads + 1);
    QCOMPARE(mSim.uploads(name).size(), uploads + 1);
    const QJsonObject download = mSim.requests(name, "alpr.cgi", "GET").last();
    const QJsonObject upload = mSim.uploads(name).last();
    QCOMPARE(download.value("path").toString(), prefix + "alpr.cgi");
    QCOMPARE(download.value("contentType").toString(), QStringLiteral("application/xml"));
    QCOMPARE(upload.value("path").toString(), prefix + "alpr.cgi");
    QCOMPARE(upload.value("contentType").toString(), QStringLiteral("application/xml"));
    // Looks for the attribute as written in the raw body, quotes included, to make sure the
    // rewritten XML was sent and not the downloaded one.
    QVERIFY(upload.value("body").toString().contains(QStringLiteral("url=\"%1\"").arg(url)));

    // The standing header is JSON again for the calls that follow.
    const auto trigger = watch(link->startCameraProcess("after-upload", 0));
    // Waits for resolved and not just settled, so a rejected trigger fails here before the request
    // is looked at.
    QTRY_VERIFY(trigger->resolved);
    QCOMPARE(mSim.requests(name, "trigger.cgi").last().value("contentType").toString(),
             QStringLiteral("application/json"));
}

// An empty settingsFile column stands for the good file. The downloads column counts what reaches
// the simulator: 0 for the unreachable camera, 1 where the download works and the rewrite then
// fails.
void TestDOZCamera::configurationNotUploaded_data() {
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("settingsFile");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("downloads");
    // A failed download is logged by the download and again by the update.
    QTest::newRow("download fails") << false << ""
                                    << "ERROR downloading camera configuration : 0 - " << 2 << 0;
    // The download itself succeeded here, so the 0 in the text is no HTTP status: the empty result
    // of the rewrite is reported through the same error path as a failed download, and logged
    // once.
    QTest::newRow("settings file missing")
        << true << "missing.json"
        << "ERROR downloading camera configuration : 0 - ERROR: Cannot update XML configuration" << 1 << 1;
}

void TestDOZCamera::configurationNotUploaded() {
    QFETCH(bool, reachable);
    QFETCH(QString, settingsFile);
    QFETCH(QString, error);
    QFETCH(int, lines);
    QFETCH(int, downloads);

    // The unreachable address belongs to no simulator, so its attempt cannot show up in the counts
    // taken for alpr1.
    const auto link = camera("alpr1", reachable ? mSim.url("alpr1") : QUrl("http://127.0.0.1:1"));
    const int uploadsBefore = mSim.uploads("alpr1").size();
    const int downloadsBefore = mSim.requests("alpr1", "alpr.cgi", "GET").size();
    LogCapture log;
    link->updateCameraConfiguration(settingsFile.isEmpty() ? mSettings.relativePath() : settingsFile,
                                    "10.1.2.3", 8000);
    QTRY_COMPARE(log.lines(QtCriticalMsg).filter(error).size(), lines);
    QCOMPARE(mSim.requests("alpr1", "alpr.cgi", "GET").size(), downloadsBefore + downloads);
    // Whatever failed, nothing may be sent back: an upload after a failed rewrite would put an
    // empty configuration on the camera.
    QCOMPARE(mSim.uploads("alpr1").size(), uploadsBefore);
    QVERIFY(log.containing("uploadConfiguration").isEmpty());
}

// The tests need an event loop for the network replies but no display, which a QCoreApplication
// provides.
QTEST_GUILESS_MAIN(TestDOZCamera)
#include "tst_dozcamera.moc"
