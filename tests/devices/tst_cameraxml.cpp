// The rewrite of a camera's XML configuration from the camera settings file: the
// camera id, the listener address, attribute values, and the files and sections
// that are missing.

#include "CameraSim.h"
#include "common/LogCapture.h"
#include "devices/Container.h"
#include "devices/Plate.h"

#include <QDomDocument>
#include <QDomElement>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Only there to satisfy the constructors: every test below hands its XML straight to
// parseCameraXMLData, so no result depends on a reply from this address.
const QUrl Nowhere(QStringLiteral("http://127.0.0.1:1"));

// Each element has a part to play. The two result elements show that a section reaches every
// element of its tag, the second vezar shows which id wins, and other must come through unchanged.
// The starting values differ from those in the plate section, so a skipped rewrite is noticed.
const QByteArray CameraXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
 <vezar camera_id="17" name="front"/>
 <heartbeat url="" interval="30" enabled="false"/>
 <result url="" enabled="false"/>
 <result url="" enabled="false"/>
 <other keep="me"/>
 <vezar camera_id="99"/>
</config>
)";

// The top-level keys are camera names without their digit: alpr1 and alpr2 read "alpr", ccr2 reads
// "ccr". The "absent" section names a tag that CameraXml lacks, which must not make the rewrite
// fail. Numbers and booleans are here to be turned into attribute text.
const QByteArray Settings = R"({
  "alpr": {"heartbeat": {"url_path": "/alpr/heartbeat", "interval": 5, "enabled": true},
           "result": {"url_path": "/alpr/plate", "enabled": true},
           "absent": {"x": "y"}},
  "ccr": {"result": {"url_path": "/ccr/container", "ratio": 0.5}}
})";

// The prefix picks the class, and any other name, such as cam9, gives a Container. The parent is
// null, so the returned pointer is the only owner. The name is set after construction because the
// constructor takes just the address and the parent.
std::unique_ptr<DOZCamera> makeCamera(const QString& name) {
    std::unique_ptr<DOZCamera> camera;
    if (name.startsWith(QLatin1String("alpr")))
        camera.reset(new Plate(Nowhere, nullptr));
    else
        camera.reset(new Container(Nowhere, nullptr));
    camera->setType(name);
    return camera;
}

// Reads the rewritten bytes back in document order. Unparsable XML and a missing tag both give an
// empty list, so a caller that uses at(0) relies on the element being there.
QList<QDomElement> elements(const QByteArray& xml, const QString& tag) {
    QDomDocument document;
    if (!document.setContent(xml))
        return {};
    QList<QDomElement> found;
    const QDomNodeList nodes = document.elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i)
        found.append(nodes.item(i).toElement());
    return found;
}

} // namespace

class TestCameraXml : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void plateCamera();
    void containerCamera();
    void settingsPathForms_data();
    void settingsPathForms();
    void addressNotKnownYet();
    void refused_data();
    void refused();
    void cameraIdKeptWithoutVezar();

private:
    CameraSettingsFile mSettings;
};

// Runs once before the other slots, and a failure here keeps them from running. The file is a
// member because all of them read it.
void TestCameraXml::initTestCase() {
    QVERIFY(mSettings.write(Settings));
}

void TestCameraXml::plateCamera() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy vezar(camera.get(), &DOZCamera::vezarIdChanged);
    const QByteArray xml = camera->parseCameraXMLData(CameraXml, mSettings.relativePath(), "10.0.0.7", 8080);
    QVERIFY(!xml.isEmpty());

    QCOMPARE(camera->vezarId(), QStringLiteral("17"));
    // One signal for two vezar elements: the first id, 17, is taken and 99 is not.
    QCOMPARE(vezar.count(), 1);
    const auto heartbeat = elements(xml, "heartbeat");
    QCOMPARE(heartbeat.size(), 1);
    QCOMPARE(heartbeat.at(0).attribute("url"), QStringLiteral("http://10.0.0.7:8080/alpr/heartbeat"));
    QCOMPARE(heartbeat.at(0).attribute("interval"), QStringLiteral("5"));
    QCOMPARE(heartbeat.at(0).attribute("enabled"), QStringLiteral("true"));
    QVERIFY(!heartbeat.at(0).hasAttribute("url_path"));
    const auto results = elements(xml, "result");
    QCOMPARE(results.size(), 2);
    for (const QDomElement& result : results) {
        QCOMPARE(result.attribute("url"), QStringLiteral("http://10.0.0.7:8080/alpr/plate"));
        QCOMPARE(result.attribute("enabled"), QStringLiteral("true"));
    }
    QCOMPARE(elements(xml, "other").at(0).attribute("keep"), QStringLiteral("me"));
    QCOMPARE(elements(xml, "vezar").size(), 2);
    // Indented by one blank.
    QVERIFY(xml.contains("\n <vezar"));
}

// The ccr section holds just a result, so the test shows what a partial section leaves alone:
// ratio is added as a new attribute, enabled keeps its "false", and heartbeat keeps its empty url.
void TestCameraXml::containerCamera() {
    const auto camera = makeCamera(QStringLiteral("ccr2"));
    const QByteArray xml = camera->parseCameraXMLData(CameraXml, mSettings.relativePath(), "10.0.0.7", 8000);
    QVERIFY(!xml.isEmpty());
    const auto results = elements(xml, "result");
    QCOMPARE(results.at(1).attribute("url"), QStringLiteral("http://10.0.0.7:8000/ccr/container"));
    QCOMPARE(results.at(1).attribute("ratio"), QStringLiteral("0.5"));
    QCOMPARE(results.at(1).attribute("enabled"), QStringLiteral("false"));
    QCOMPARE(elements(xml, "heartbeat").at(0).attribute("url"), QString());
}

void TestCameraXml::settingsPathForms_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("relative") << "";
    QTest::newRow("dot slash") << "./";
}

// Both spellings must lead to the same file. The prefix is put in front of the relative path, so
// the second row asks for "./" plus that path.
void TestCameraXml::settingsPathForms() {
    QFETCH(QString, form);
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    QVERIFY(
        !camera->parseCameraXMLData(CameraXml, form + mSettings.relativePath(), "10.0.0.7", 8000).isEmpty());
}

// A missing address is no reason to refuse: the host part is left empty and the port and path
// still follow it.
void TestCameraXml::addressNotKnownYet() {
    const auto camera = makeCamera(QStringLiteral("alpr2"));
    const QByteArray xml = camera->parseCameraXMLData(CameraXml, mSettings.relativePath(), QString(), 8000);
    QCOMPARE(elements(xml, "result").at(0).attribute("url"), QStringLiteral("http://:8000/alpr/plate"));
}

// An empty line column means that no log line is checked. The vezarId column is what the camera
// holds after the refusal, which tells a failure before the id was read from one after it.
void TestCameraXml::refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("goodSettings");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("vezarId");

    QTest::newRow("XML does not parse")
        << "alpr1" << QByteArray("<config><vezar") << true << "[DOZCamera] [alpr1] XML data Error"
        << "";
    QTest::newRow("JSON instead of XML")
        << "alpr1" << QByteArray("{}") << true << "[DOZCamera] [alpr1] XML data Error"
        << "";
    // The id is taken before the settings file is looked at.
    QTest::newRow("no settings file") << "alpr1" << CameraXml << false << "file does not exist"
                                      << "17";
    // The XML is good and the file exists, but Settings has no section for cam9. The id is still
    // taken, and the result is empty.
    QTest::newRow("no section for the name") << "cam9" << CameraXml << true << ""
                                             << "17";
}

void TestCameraXml::refused() {
    QFETCH(QString, name);
    QFETCH(QByteArray, xml);
    QFETCH(bool, goodSettings);
    QFETCH(QString, line);
    QFETCH(QString, vezarId);

    const auto camera = makeCamera(name);
    LogCapture log;
    const QString file = goodSettings ? mSettings.relativePath() : QStringLiteral("no/such/settings.json");
    // An empty result is how the caller learns of a refusal, whatever the cause.
    QVERIFY(camera->parseCameraXMLData(xml, file, "10.0.0.7", 8000).isEmpty());
    QCOMPARE(camera->vezarId(), vezarId);
    if (!line.isEmpty())
        QCOMPARE(log.containing(line).size(), 1);
    // The relative path must have been resolved against the application's directory, not the
    // working directory, and the log must name the full path once.
    if (!goodSettings)
        QVERIFY(log.containing(QCoreApplication::applicationDirPath() + "/no/such/settings.json").size() ==
                1);
}

void TestCameraXml::cameraIdKeptWithoutVezar() {
    const auto camera = makeCamera(QStringLiteral("alpr1"));
    QVERIFY(!camera->parseCameraXMLData(CameraXml, mSettings.relativePath(), "10.0.0.7", 8000).isEmpty());
    QCOMPARE(camera->vezarId(), QStringLiteral("17"));
    // Attached after the first rewrite, so the change to 17 is not counted and a count of 0 means
    // the later calls left the id alone.
    QSignalSpy vezar(camera.get(), &DOZCamera::vezarIdChanged);
    const QByteArray withoutId = R"(<config><vezar name="x"/><result url=""/></config>)";
    QVERIFY(!camera->parseCameraXMLData(withoutId, mSettings.relativePath(), "10.0.0.7", 8000).isEmpty());
    // The bare root has none of the tags named in the settings, and that still counts as a
    // successful rewrite.
    QVERIFY(!camera->parseCameraXMLData("<config/>", mSettings.relativePath(), "10.0.0.7", 8000).isEmpty());
    QCOMPARE(camera->vezarId(), QStringLiteral("17"));
    QCOMPARE(vezar.count(), 0);
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestCameraXml)
#include "tst_cameraxml.moc"
