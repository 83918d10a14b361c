// The diagnostics' hardware checks against a device tree in a temporary
// directory, the device test report file and its QR code, decoded back with
// zbarimg from a picture of the SVG.

#include "QrDecode.h"
#include "common/LogCapture.h"
#include "common/Timeouts.h"
#include "terminal/TerminalFixture.h"
#include "ui/Diagnostics.h"
#include "ui/QrCodeGenerator.h"

#include <QDateTime>
#include <QImage>
#include <QMetaProperty>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace {

// A report row is an 18-character label column plus the 35-character value field, so the rule
// lines are 18 + 35 = 53 dashes long.
const QString Dashes(53, QLatin1Char('-'));
// An unset result padded to the value field: 35 blanks, so the row keeps its full width.
const QString Blank(35, QLatin1Char(' '));
// Longer than the report's value field.
const QString LongSerial = QStringLiteral("SN-0123456789-0123456789-0123456789-XYZ");
// One arg() call fills both %1 places, since it replaces each occurrence of the lowest marker; the
// "100%" texts have no digit after the sign and stay. The text stops inside the path's d
// attribute, so the first module follows directly.
const QString SvgHead = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 %1 %1\" stroke=\"none\">"
    "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/><path d=\"");
// svgDrawing() cuts the module list out by the lengths of SvgHead and this text, so both must
// match the generator's output character for character.
const QString SvgTail = QStringLiteral("\" fill=\"#000000\"/></svg>");

using Attributes = QMap<QString, QByteArray>;

// A device directory under <root>/sys/bus/usb/devices with the given attribute files.
void addDevice(const QString& root, const QString& port, const Attributes& attributes) {
    // mkpath(".") creates the device directory with its missing parents. A failing QVERIFY here
    // leaves just this helper: the failure is recorded, but the calling test runs on.
    QDir dir(root + "/sys/bus/usb/devices/" + port);
    QVERIFY(dir.mkpath("."));
    // Values are written byte for byte, with no newline added. The QFile closes at the end of each
    // round, so an attribute is on disk before the next one is opened.
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        QFile file(dir.filePath(it.key()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }
}

// The ids end in a newline, as sysfs attributes do, so the code under test has to cope with that
// ending in ordinary rows too.
Attributes device(const QByteArray& vendor, const QByteArray& product) {
    return {{"idVendor", vendor + '\n'}, {"idProduct", product + '\n'}, {"product", "Some device\n"}};
}

// The report's name for a moment, relative to the working directory.
QString reportName(const QDateTime& at) {
    // The name is exact to the minute, so 12:05:01 and 12:05:59 on one day give the same file, and
    // reportNotSaved() has to block two names.
    return "TestReport_" + at.toString("yyyyMMdd_hhmm") + ".txt";
}

// The dark modules of an SVG drawn by QrCodeGenerator, painted scale pixels
// each with a quiet zone of four modules around; a null image when the
// drawing is not in the generator's form.
QImage rasterise(const QString& svg, int scale = 6) {
    // The back-reference \1 demands a square viewBox, and the path must be one or more unit
    // squares parted by single blanks. Another drawing style fails here instead of being painted
    // half-read.
    static const QRegularExpression form(
        QStringLiteral("^<\\?xml.*viewBox=\"0 0 (\\d+) \\1\".*<path d=\"(M\\d+,\\d+h1v1h-1z(?: "
                       "M\\d+,\\d+h1v1h-1z)*)\" fill=\"#000000\"/></svg>$"));
    const QRegularExpressionMatch match = form.match(svg);
    if (!match.hasMatch())
        return QImage();
    // The viewBox side already includes the generator's own border; the 8 adds four modules on
    // either side. A 21-module code with border 1 has side 23, so 31 modules here and 186 pixels
    // at scale 6.
    const int side = match.captured(1).toInt() + 8;
    QImage image(side * scale, side * scale, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the white ground must be painted before the modules.
    image.fill(Qt::white);
    QPainter painter(&image);
    static const QRegularExpression module(QStringLiteral("M(\\d+),(\\d+)"));
    auto it = module.globalMatch(match.captured(2));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Coordinates move by the added quiet zone before scaling: "M1,1" becomes a 6 by 6 square
        // at pixel (1 + 4) * 6 = 30 in both directions.
        painter.fillRect((m.captured(1).toInt() + 4) * scale, (m.captured(2).toInt() + 4) * scale, scale,
                         scale, Qt::black);
    }
    return image;
}

} // namespace

// QtTest calls init() before and cleanup() after each data row, so a row gets a new
// TerminalFixture and Diagnostics and an empty device tree. Tests lay out devices with
// addDevice(), deliver messages through the fixture, and then read properties, signals or the
// saved report. Reports go to the fixture's directory, not under mRoot.
class TestDiagnosticsChecks : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void usb_data();
    void usb();
    void check();
    void technicianAnswers_data();
    void technicianAnswers();
    void reportLayout();
    void readerServiceLine_data();
    void readerServiceLine();
    void reportReplacedWithinMinute();
    void reportNotSaved_data();
    void reportNotSaved();
    void qrCode();
    void svgDrawing();
    void overlongQrText();

private:
    QString root() const { return mRoot.path(); }
    // Saves a report and returns the message it ended with; empty on no answer.
    QPair<bool, QString> save();

    // One directory serves the whole run; cleanup() empties it between rows.
    QTemporaryDir mRoot;
    std::unique_ptr<TerminalFixture> mFixture;
    // Declared after mFixture and so destroyed before it: Diagnostics is built on a Terminal that
    // the fixture provides.
    std::unique_ptr<Diagnostics> mDiagnostics;
};

// The board string, serial number and application version are set before build(), so the terminal
// cannot start without them. A QVERIFY that fails here makes QtTest skip the test function.
void TestDiagnosticsChecks::init() {
    QVERIFY(mRoot.isValid());
    mFixture = std::make_unique<TerminalFixture>();
    QVERIFY(mFixture->isValid());
    mFixture->gpio().setBoardString(7, "FW-2.4.1");
    // The serial number has 39 characters, four more than the value field, so the report tests
    // cover an overlong value as well.
    QVERIFY(mFixture->writeId("serialnumber", LongSerial.toUtf8()));
    QCoreApplication::setApplicationVersion("3.1.4");
    Terminal& terminal = mFixture->build();
    mDiagnostics = std::make_unique<Diagnostics>(terminal);
    // Sends the lookups below /sys and /dev to the temporary tree. It must come before the first
    // check, or the machine's own devices would decide the result.
    mDiagnostics->setRootPath(root());
}

// Diagnostics goes first because it works on the fixture's terminal. This also runs after a failed
// init(), where either pointer may still be null; reset() accepts that.
void TestDiagnosticsChecks::cleanup() {
    mDiagnostics.reset();
    mFixture.reset();
    // removeRecursively() deletes the root directory too, so it is made again for the next row.
    // QTemporaryDir remembers the path and stays valid.
    QDir(root()).removeRecursively();
    QDir().mkpath(root());
}

// The spy lives just for this call, so saveReport() must answer before it returns. No signal, or
// more than one, gives false with an empty message, which a caller can tell from a reported
// failure with its text.
QPair<bool, QString> TestDiagnosticsChecks::save() {
    QSignalSpy finished(mDiagnostics.get(), &Diagnostics::saveReportFinished);
    mDiagnostics->saveReport();
    if (finished.count() != 1)
        return {false, QString()};
    // The first index picks the emission, the second its argument: 0 is success, 1 the message.
    return {finished.at(0).at(0).toBool(), finished.at(0).at(1).toString()};
}

// "row" is an index into Diagnostics::m_usbDevices. "logged" is the expected critical line, with
// %1 for the device's directory; left empty, it means that no critical line may appear.
void TestDiagnosticsChecks::usb_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("port");
    QTest::addColumn<Attributes>("attributes");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("logged");

    const Attributes hub = device("0451", "2077");
    QTest::newRow("expected device") << 0 << "1-1" << hub << "OK"
                                     << "";
    // A device with the wrong ids on the right port is ERROR; a port without a directory is
    // MISSING, as in the next row.
    QTest::newRow("other device") << 0 << "1-1" << device("0403", "6015") << "ERROR"
                                  << "";
    QTest::newRow("empty port") << 0 << "1-2" << hub << "MISSING"
                                << "";
    // The lookup goes by port: a device on 1-1.4 does not count for row 2.
    QTest::newRow("device elsewhere") << 2 << "1-1.4" << device("0ab1", "0007") << "MISSING"
                                      << "";
    // A * row asks just for a device to be there, so invented ids pass.
    QTest::newRow("any device on a * row") << 1 << "1-1.2" << device("dead", "beef") << "OK"
                                           << "";
    // The expected id need only occur within the attribute: "x0403" contains "0403" and "6015y"
    // contains "6015".
    QTest::newRow("id contained") << 4 << "1-1.5" << device("x0403", "6015y") << "OK"
                                  << "";
    // Letter case counts: "222A" does not match the "222a" that passes on this row in check().
    QTest::newRow("upper-case id") << 5 << "1-1.7" << device("222A", "0001") << "ERROR"
                                   << "";
    // The length 13 is given so that the zero byte and the text after it reach the file; without
    // it QByteArray would stop after " 222a". Neither these bytes nor the blanks may keep the ids
    // from matching.
    QTest::newRow("zero byte and blanks") << 5 << "1-1.7"
                                          << Attributes{{"idVendor", QByteArray(" 222a\0garbage", 13)},
                                                        {"idProduct", "\t0001 \n"},
                                                        {"product", "Touch\0"}}
                                          << "OK"
                                          << "";
    // The directory exists but has no idProduct. On a row with fixed ids that is ERROR, not
    // MISSING, and the log names the file.
    QTest::newRow("unreadable attribute") << 0 << "1-1" << Attributes{{"idVendor", "0451\n"}} << "ERROR"
                                          << "[Diagnostics] ERROR: Failed to open fle : %1/idProduct";
    // With no attribute files at all the * row still passes on the directory alone, though the
    // failed read of idVendor is logged.
    QTest::newRow("unreadable attribute on a * row")
        << 3 << "1-1.4" << Attributes{} << "OK"
        << "[Diagnostics] ERROR: Failed to open fle : %1/idVendor";
}

void TestDiagnosticsChecks::usb() {
    QFETCH(int, row);
    QFETCH(QString, port);
    QFETCH(Attributes, attributes);
    QFETCH(QString, result);
    QFETCH(QString, logged);
    addDevice(root(), port, attributes);
    // Capturing starts after the tree is built, so the lines belong to testUsb().
    LogCapture log;

    QCOMPARE(mDiagnostics->testUsb(Diagnostics::m_usbDevices.at(row)), result);

    const QString dir = root() + "/sys/bus/usb/devices/" + port;
    // Rows without an expected message compare the whole list of critical lines with an empty one,
    // so an unexpected error fails them even when the result is right.
    if (!logged.isEmpty())
        QVERIFY(log.contains(QtCriticalMsg, logged.arg(dir)));
    else
        QCOMPARE(log.lines(QtCriticalMsg), QStringList());
}

// The tree gives one check() all three outcomes: 1-1.3 holds product 0008, so rfidUsb is ERROR;
// nothing is on 1-1.4, so usbHost is MISSING; the other USB ports match.
void TestDiagnosticsChecks::check() {
    addDevice(root(), "1-1", device("0451", "2077"));
    addDevice(root(), "1-1.2", device("1234", "5678"));
    addDevice(root(), "1-1.3", device("0ab1", "0008"));
    addDevice(root(), "1-1.5", device("0403", "6015"));
    addDevice(root(), "1-1.7", device("222a", "0001"));
    QSignalSpy hubChanged(mDiagnostics.get(), &Diagnostics::usbHubChanged);
    QSignalSpy sdChanged(mDiagnostics.get(), &Diagnostics::sdCardChanged);
    // Before the first check the results are empty, which is why even a MISSING sdCard counts as
    // one change below.
    for (const char* name : {"usbHub", "mPCIe1", "rfidUsb", "usbHost", "ftdi", "touch", "sdCard"})
        QCOMPARE(mDiagnostics->property(name).toString(), QString());

    mDiagnostics->check();
    QCOMPARE(mDiagnostics->usbHub(), QString("OK"));
    QCOMPARE(mDiagnostics->mPCIe1(), QString("OK"));
    QCOMPARE(mDiagnostics->rfidUsb(), QString("ERROR"));
    QCOMPARE(mDiagnostics->usbHost(), QString("MISSING"));
    QCOMPARE(mDiagnostics->ftdi(), QString("OK"));
    QCOMPARE(mDiagnostics->touch(), QString("OK"));
    QCOMPARE(mDiagnostics->sdCard(), QString("MISSING"));
    QCOMPARE(hubChanged.count(), 1);
    QCOMPARE(sdChanged.count(), 1);

    // Only what changed is signalled.
    QVERIFY(QDir(root()).mkpath("dev"));
    // An empty ordinary file is enough for sdCard to turn from MISSING to OK.
    QFile node(root() + "/dev/mmcblk1p1");
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    mDiagnostics->check();
    QCOMPARE(mDiagnostics->sdCard(), QString("OK"));
    // The spies count from the start of the test: sdCard has changed twice, while usbHub was OK
    // both times and stays at one.
    QCOMPARE(sdChanged.count(), 2);
    QCOMPARE(hubChanged.count(), 1);

    // The periodic check runs at once, then on its timer.
    QVERIFY(QDir(root() + "/sys/bus/usb/devices/1-1").removeRecursively());
    // No event loop runs between start() and the next comparison, so MISSING can come just from a
    // check made inside start().
    mDiagnostics->start(1);
    QCOMPARE(mDiagnostics->usbHub(), QString("MISSING"));
    addDevice(root(), "1-1", device("0451", "2077"));
    // The macro runs the event loop while it waits, which lets the timer fire and find the device
    // again.
    QTRY_COMPARE_WITH_TIMEOUT(mDiagnostics->usbHub(), QString("OK"), Timeouts::Prompt);
    mDiagnostics->stop();

    // The Ethernet result follows the link's state.
    QSignalSpy ethernetChanged(mDiagnostics.get(), &Diagnostics::ethernetChanged);
    // Before a link state is delivered the result is ERROR, not empty as with the hardware checks;
    // "Connected" then makes the one change.
    QCOMPARE(mDiagnostics->ethernet(), QString("ERROR"));
    mFixture->deliver("deva/network/ethernet/state", {{"stateStr", "Connected"}, {"interface", "eth0"}});
    QCOMPARE(mDiagnostics->ethernet(), QString("OK"));
    QCOMPARE(ethernetChanged.count(), 1);
}

void TestDiagnosticsChecks::technicianAnswers_data() {
    QTest::addColumn<QString>("property");
    for (const char* name : {"buzzer", "leds", "speaker", "cardScan", "lightSensor", "rgbTest"})
        QTest::newRow(name) << name;
}

// The property is reached by name through the meta-object, so one body serves the six answers. An
// unknown name gives an invalid QMetaProperty, which fails at isWritable().
void TestDiagnosticsChecks::technicianAnswers() {
    QFETCH(QString, property);
    const QMetaObject* meta = mDiagnostics->metaObject();
    const QMetaProperty answer = meta->property(meta->indexOfProperty(property.toUtf8()));
    QVERIFY(answer.isWritable());
    QVERIFY(answer.hasNotifySignal());
    QCOMPARE(answer.notifySignal().name(), property.toUtf8() + "Changed");
    QSignalSpy changed(mDiagnostics.get(), answer.notifySignal());

    // Writing the same answer twice signals once; the later ERROR brings the count to two.
    QVERIFY(answer.write(mDiagnostics.get(), "OK"));
    QVERIFY(answer.write(mDiagnostics.get(), "OK"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(answer.write(mDiagnostics.get(), "ERROR"));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(answer.read(mDiagnostics.get()).toString(), QString("ERROR"));
}

void TestDiagnosticsChecks::reportLayout() {
    // cardScan is left unset to show a blank value, while speaker is set to show that the report
    // has no line for it.
    mDiagnostics->setBuzzer("OK");
    mDiagnostics->setLeds("ERROR");
    mDiagnostics->setSpeaker("OK");
    mDiagnostics->setLightSensor("OK");
    mDiagnostics->setRgbTest("ERROR");
    LogCapture log;

    const auto [saved, message] = save();
    QVERIFY(saved);
    const QRegularExpressionMatch name =
        QRegularExpression("^Test report saved successfully:\n\\./(TestReport_(\\d{8}_\\d{4})\\.txt)$")
            .match(message);
    QVERIFY2(name.hasMatch(), qPrintable(message));
    // The time comes from the file name, not the clock, so a minute passing after the save cannot
    // upset the expected date line.
    const QDateTime at = QDateTime::fromString(name.captured(2), "yyyyMMdd_hhmm");
    QVERIFY(at.isValid());

    // The message gives a path relative to the working directory; opening it through dirPath()
    // shows that the report lands in the fixture's directory.
    QFile file(mFixture->dirPath() + "/" + name.captured(1));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString date = at.toString("yyyy-MM-dd hh:mm");
    // The values right-aligned to 35 characters; unset results are blanks,
    // the speaker has no line, and a longer value is written whole.
    const QStringList expected = {
        Dashes,
        " DEVICE TEST REPORT",
        Dashes,
        " Device UID       " + LongSerial,
        " Date             " + QString(35 - date.size(), ' ') + date,
        " MIOBoard Firmware   " + QString(27, ' ') + "FW-2.4.1",
        " App Version      " + QString(30, ' ') + "3.1.4",
        " Bundle Version   " + QString(29, ' ') + "<null>",
        " Image Version    " + QString(29, ' ') + "<null>",
        Dashes,
        " RTC              " + Blank,
        " Ethernet         " + QString(30, ' ') + "ERROR",
        " USB Hub          " + Blank,
        " USB Host         " + Blank,
        " FTDI             " + Blank,
        " mPCIe #1         " + Blank,
        " Touch            " + Blank,
        " SD Card          " + Blank,
        " RFID             " + Blank,
        " Buzzer           " + QString(33, ' ') + "OK",
        " Front LEDs       " + QString(30, ' ') + "ERROR",
        " Card Scan        " + Blank,
        " RFID Manager     " + QString(30, ' ') + "ERROR",
        " MIOBoard Manager    " + Blank,
        " Light Sensor     " + QString(33, ' ') + "OK",
        " Display RGB Test " + QString(30, ' ') + "ERROR",
        Dashes,
    };
    // The comparison covers the whole file: 27 lines, with no newline after the last rule.
    QCOMPARE(QString::fromUtf8(file.readAll()), expected.join('\n'));
    // The report is also logged as a single message that begins with a line break, so its first
    // rule starts in column one.
    QVERIFY(log.contains(QtInfoMsg, "[Diagnostics] \n" + expected.join('\n')));
    QVERIFY(log.contains(QtInfoMsg, "[Diagnostics] Saving Diagnostics report to : ./" + name.captured(1)));
}

void TestDiagnosticsChecks::readerServiceLine_data() {
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<QString>("result");

    // Builds a status whose service is up, so that the state alone decides the result: 1, 2 and 3
    // give OK, the other values tried give ERROR.
    const auto reader = [](const QJsonValue& state) {
        return QJsonObject{{"service", true}, {"device", QJsonObject{{"state", state}}}};
    };
    QTest::newRow("nothing reported") << QJsonObject() << "ERROR";
    QTest::newRow("idle") << reader(1) << "OK";
    QTest::newRow("searching") << reader(2) << "OK";
    QTest::newRow("card found") << reader(3) << "OK";
    QTest::newRow("initialising") << reader(0) << "ERROR";
    QTest::newRow("reader in error") << reader(5) << "ERROR";
    QTest::newRow("state never named") << reader(9) << "ERROR";
    QTest::newRow("service offline") << QJsonObject{{"service", false}} << "ERROR";
}

void TestDiagnosticsChecks::readerServiceLine() {
    QFETCH(QJsonObject, status);
    QFETCH(QString, result);
    QSignalSpy changed(mDiagnostics.get(), &Diagnostics::rfidServiceChanged);
    // An empty object means that nothing is delivered, which tests the result Diagnostics starts
    // with.
    if (!status.isEmpty())
        mFixture->deliver("deva/rfid/status", status);
    QCOMPARE(mDiagnostics->rfidService(), result);
    // The result starts as ERROR, so a working reader makes one change and a failing one none.
    QCOMPARE(changed.count(), result == "OK" ? 1 : 0);

    const auto [saved, message] = save();
    QVERIFY(saved);
    // The message's second line is "./TestReport_..."; mid(2) drops the "./" and the name opens
    // from the working directory.
    QFile file(message.section('\n', 1).mid(2));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    QCOMPARE(lines.size(), 27);
    // Index 22 is the RFID Manager line of the layout in reportLayout(). For "OK" the padding is
    // 35 - 2 = 33 blanks.
    QCOMPARE(lines.at(22), " RFID Manager     " + QString(35 - result.size(), ' ') + result);

    // A reader that stops working is reported at once.
    mFixture->deliver("deva/rfid/status", {{"service", false}});
    QCOMPARE(mDiagnostics->rfidService(), QString("ERROR"));
    // Going offline adds a second change after OK; a result that was already ERROR stays silent.
    QCOMPARE(changed.count(), result == "OK" ? 2 : 0);
}

void TestDiagnosticsChecks::reportReplacedWithinMinute() {
    // Two saves may straddle a minute; then the pair is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The two saves differ in the buzzer answer, so the file shows which of them it holds.
        mDiagnostics->setBuzzer("ERROR");
        const QString first = save().second;
        mDiagnostics->setBuzzer("OK");
        const auto [saved, second] = save();
        QVERIFY(saved);
        // The messages contain the file names, so unequal texts mean that the minute changed
        // between the saves.
        if (first != second)
            continue;
        QFile file(second.section('\n', 1).mid(2));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // Appending would leave 53 lines, since the first report's last rule and the second's
        // first would join into one; 27 means that the old text was replaced.
        QCOMPARE(lines.size(), 27);
        QCOMPARE(lines.at(19), " Buzzer           " + QString(33, ' ') + "OK");
        QCOMPARE(QDir(mFixture->dirPath()).entryList({"TestReport_*"}).size(), 1);
        return;
    }
    QFAIL("every pair of saves straddled a minute");
}

void TestDiagnosticsChecks::reportNotSaved_data() {
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("name taken by a folder") << "folder";
    // /dev/full opens without trouble and refuses the data, so this row fails at writing, whereas
    // the folder row fails at opening.
    QTest::newRow("disk full") << "/dev/full";
}

void TestDiagnosticsChecks::reportNotSaved() {
    QFETCH(QString, obstacle);
    // The device exists on Linux; elsewhere the row is skipped, not failed.
    if (obstacle != "folder" && !QFileInfo::exists(obstacle))
        QSKIP("no /dev/full here");
    // This minute's name and the next, should the save come a minute later.
    const QDateTime now = QDateTime::currentDateTime();
    QDir dir(mFixture->dirPath());
    for (const QDateTime& at : {now, now.addSecs(60)}) {
        if (obstacle == "folder")
            QVERIFY(dir.mkdir(reportName(at)));
        else
            QVERIFY(QFile::link(obstacle, dir.filePath(reportName(at))));
    }
    LogCapture log;

    const auto [saved, message] = save();
    QVERIFY(!saved);
    QVERIFY2(message.startsWith("Could not save Test Report\nERROR: "), qPrintable(message));
    QVERIFY(message.size() > QString("Could not save Test Report\nERROR: ").size());
    // Takes the reason after "ERROR: " on the second line, to show that the log gives the same one
    // as the message.
    const QString error = message.section('\n', 1).mid(QString("ERROR: ").size());
    QVERIFY(log.contains(QtCriticalMsg, "[Diagnostics] ERROR: Could not save file : " + error));
}

void TestDiagnosticsChecks::qrCode() {
    // The hub is the one device in the tree, so the other hardware fields must read MISSING.
    addDevice(root(), "1-1", device("0451", "2077"));
    mDiagnostics->check();
    mDiagnostics->setBuzzer("OK");
    mDiagnostics->setSpeaker("ERROR");
    mDiagnostics->setRgbTest("OK");

    // The two times enclose the call, so the date in the code may belong to either minute if one
    // passes meanwhile.
    const QDateTime before = QDateTime::currentDateTime();
    const QString url = mDiagnostics->generateQr();
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(url.startsWith("data:image/svg,<?xml "));
    // The SVG follows the prefix unencoded, so cutting the prefix off leaves a drawing that
    // rasterise() can match.
    const QImage picture = rasterise(url.mid(QString("data:image/svg,").size()));
    QVERIFY(!picture.isNull());

    const QString text = decodeQr(picture);
    QVERIFY2(!text.isEmpty(), "zbarimg (zbar-tools, see scripts/setup) read no code");
    const QStringList fields = text.split(';');
    QCOMPARE(fields.size(), 23);
    QVERIFY(fields.at(1) == before.toString("yyyy-MM-dd hh:mm") ||
            fields.at(1) == after.toString("yyyy-MM-dd hh:mm"));
    // The fields are 6 + 9 + 8 = 23. Unset values are empty here where the report writes blanks or
    // "<null>", the serial number is whole, and the speaker, absent from the report, is included.
    // The date is taken from the code itself, having been checked just above.
    QStringList expected = {
        LongSerial, fields.at(1), "FW-2.4.1", "3.1.4", "", "",
        // rtc, ethernet, usbHub, mPCIe1, rfidUsb, ftdi, usbHost, touch, sdCard
        "", "ERROR", "OK", "MISSING", "MISSING", "MISSING", "MISSING", "MISSING", "MISSING",
        // buzzer, leds, speaker, cardScan, rfidService, boardService, lightSensor, rgbTest
        "OK", "", "ERROR", "", "ERROR", "", "", "OK"};
    QCOMPARE(fields, expected);
}

void TestDiagnosticsChecks::svgDrawing() {
    const QrCodeGenerator generator;
    const QString text = QStringLiteral("Gate ;é; 42");
    // The same text and error correction level are encoded apart from the generator, giving a
    // module matrix to compare the drawing with.
    const qrcodegen::QrCode code =
        qrcodegen::QrCode::encodeText(text.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM);

    for (unsigned short border : {0, 1, 4}) {
        const QString svg = generator.generateSvgQr(text, border, qrcodegen::QrCode::Ecc::MEDIUM);
        QCOMPARE(svg, generator.toSvgString(code, border));
        // The border counts on both sides: 21 modules with border 4 would give a viewBox of 29.
        const QString head = SvgHead.arg(code.getSize() + 2 * border);
        QVERIFY2(svg.startsWith(head), qPrintable(svg.left(head.size())));
        QVERIFY(svg.endsWith(SvgTail));
        const QStringList modules =
            svg.mid(head.size(), svg.size() - head.size() - SvgTail.size()).split(' ');
        // Rows from the top, each from the left: the first entry is the top-left finder's corner.
        QCOMPARE(modules.first(), QString("M%1,%1h1v1h-1z").arg(border));
        int dark = 0;
        for (int y = 0; y < code.getSize(); ++y)
            for (int x = 0; x < code.getSize(); ++x)
                dark += code.getModule(x, y) ? 1 : 0;
        // One path entry per dark module: a skipped or doubled module changes the count.
        QCOMPARE(modules.size(), dark);
    }
    // Reading the picture back shows that the two-byte "é" and the semicolons survive the
    // encoding.
    QCOMPARE(decodeQr(rasterise(generator.generateSvgQr(text, 1, qrcodegen::QrCode::Ecc::MEDIUM))), text);
}

void TestDiagnosticsChecks::overlongQrText() {
    LogCapture log;
    const QrCodeGenerator generator;
    // At level MEDIUM the largest QR code holds 2331 bytes, so 4000 cannot fit; the generator
    // answers with an empty string and an error line.
    QCOMPARE(generator.generateSvgQr(QString(4000, 'x'), 1, qrcodegen::QrCode::Ecc::MEDIUM), QString());
    QVERIFY(log.contains(QtCriticalMsg, "[QrCodeGenerator] ERROR: Text too long for a QR code : 4000 bytes"));

    // A serial number given in the settings as it is may be that long: no picture, no crash.
    // (A file holds one short line, else it gives none.)
    mDiagnostics.reset();
    // The old Diagnostics is gone before the fixture builds again, and the setting is in place
    // before that build. The semicolons between the fields keep the text out of the denser
    // alphanumeric mode, so 3000 characters are too many.
    mFixture->config().set(QStringLiteral("terminal/deviceId"), QString(3000, 'S'));
    mDiagnostics = std::make_unique<Diagnostics>(mFixture->build());
    // Makes sure that the setting arrived uncut; otherwise the next line would not test an
    // overlong text.
    QCOMPARE(mFixture->terminal().serialNum().size(), 3000);
    QCOMPARE(mDiagnostics->generateQr(), QString());
}

// Runs under a QCoreApplication and needs no display; painting rectangles into a QImage works
// without one.
QTEST_GUILESS_MAIN(TestDiagnosticsChecks)
#include "tst_diagnosticschecks.moc"
