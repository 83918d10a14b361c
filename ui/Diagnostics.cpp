/*
 * Gathers hardware test results as short texts, then lays them out as a printable report or a QR
 * payload. Timer-driven checks, reader state changes and answers set from outside end in assign(),
 * which stores a text and signals it only when it differs. Ethernet is the exception, worked out
 * afresh at each read. Neither the report nor the QR code runs a check: both take the results as
 * they stand, so a USB or SD card field is empty until check() has run once. Card tests are handed
 * to the runner, whose signals are passed on.
 */
#include "ui/Diagnostics.h"

#include "app/Log.h"
#include "app/Utils.h"
#include "devices/CameraManager.h"
#include "services/Ethernet.h"
#include "services/Network.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"
#include "ui/QrCodeGenerator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <iterator>

namespace {

const LogTag diagnosticsLog("Diagnostics");

// An 18-character label plus these 35 gives 53, the length of the dashed rules in the report;
// change the two together.
constexpr int ReportFieldWidth = 35;

// Relative on purpose: QDir::filePath() returns an absolute path unchanged, so a leading slash
// here would bypass the root set for the checks.
const QString UsbDevicesDir = QStringLiteral("sys/bus/usb/devices");
const QString SdCardNode = QStringLiteral("dev/mmcblk1p1");

const QString SessionInProgress = QStringLiteral("A session is in progress");
const QString Ok = QStringLiteral("OK");
const QString Failed = QStringLiteral("ERROR");
const QString Missing = QStringLiteral("MISSING");

// Where each row of the USB table keeps its result, in the table's order.
struct UsbResult {
    // Member pointers rather than references, so that one static table serves whichever object
    // runs the check.
    QString Diagnostics::*field;
    void (Diagnostics::*changed)();
};

QString reportLine(const QString& label, const QString& value) {
    // Right-aligned and never cut: a long value pushes the line wider.
    return label + QStringLiteral("%1").arg(value, ReportFieldWidth);
}

} // namespace

// Row order matters: check() stores the result of row n through entry n of its own table. The loop
// is bounded by this list's size, so a row added, removed or moved here needs the same change
// there.
const QList<Diagnostics::UsbDevice> Diagnostics::m_usbDevices = {
    {QStringLiteral("USB Hub #1"), QStringLiteral("0451:2077"), QStringLiteral("1-1")},
    {QStringLiteral("mPCIE #1"), QStringLiteral("*"), QStringLiteral("1-1.2")},
    {QStringLiteral("RFID"), QStringLiteral("0ab1:0007"), QStringLiteral("1-1.3")},
    {QStringLiteral("USB Host"), QStringLiteral("*"), QStringLiteral("1-1.4")},
    {QStringLiteral("FTDI"), QStringLiteral("0403:6015"), QStringLiteral("1-1.5")},
    {QStringLiteral("Touch"), QStringLiteral("222a:0001"), QStringLiteral("1-1.7")},
};

// The terminal must already have its network and its reader, since both are called from here.
Diagnostics::Diagnostics(Terminal& terminal, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mCardTests(terminal) {
    connect(&mCardTests, &CardTestRunner::testStarted, this, &Diagnostics::testStarted);
    connect(&mCardTests, &CardTestRunner::testProgress, this, &Diagnostics::testProgress);
    connect(&mCardTests, &CardTestRunner::testFinished, this, &Diagnostics::testFinished);
    // The percentage is computed from the runner's record and has no signal of its own there, so a
    // start and each progress step announce it. Connected after the relays above, it fires after
    // them.
    connect(&mCardTests, &CardTestRunner::testStarted, this, &Diagnostics::testPercentChanged);
    connect(&mCardTests, &CardTestRunner::testProgress, this, &Diagnostics::testPercentChanged);
    connect(&mCheckTimer, &QTimer::timeout, this, &Diagnostics::check);
    manager::Network* network = mTerminal.network();
    connect(network, &manager::Network::ethernetChanged, this, &Diagnostics::ethernetChanged);
    // The link's state is what the result is computed from; its changes are the result's.
    if (manager::Ethernet* link = network->ethernet())
        connect(link, &manager::Ethernet::stateChanged, this, &Diagnostics::ethernetChanged);
    connect(mTerminal.rfid(), &manager::RFID::stateChanged, this, &Diagnostics::onReaderStateChanged);
    // The signal tells only of later changes; without this first call the result would stay empty
    // until the reader's state moved.
    onReaderStateChanged();
}

// --- Results ---------------------------------------------------------------------

QString Diagnostics::ethernet() const {
    // Nothing is cached, so a reader of the property gets the link's present state. A missing link
    // and a state other than exactly "Connected" both give ERROR.
    manager::Ethernet* link = mTerminal.network()->ethernet();
    return link && link->state() == QStringLiteral("Connected") ? Ok : Failed;
}

// The reader service is working while it reports a working reader; an offline
// service, a reader in error or a state it never named all count as not.
void Diagnostics::onReaderStateChanged() {
    assign(mRfidService, mTerminal.rfid()->active() ? Ok : Failed, &Diagnostics::rfidServiceChanged);
}

// Stores before it emits, so a slot that reads the property back sees the new value. The
// comparison keeps the repeating check quiet: a device going from OK to MISSING signals once, and
// later rounds with the same result signal nothing.
void Diagnostics::assign(QString& field, const QString& value, void (Diagnostics::*changed)()) {
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

// As with the five setters below, the text is not limited to OK or ERROR; what is passed goes into
// the QR payload as it is.
void Diagnostics::setBuzzer(const QString& value) {
    assign(mBuzzer, value, &Diagnostics::buzzerChanged);
}

void Diagnostics::setLeds(const QString& value) {
    assign(mLeds, value, &Diagnostics::ledsChanged);
}

void Diagnostics::setSpeaker(const QString& value) {
    assign(mSpeaker, value, &Diagnostics::speakerChanged);
}

void Diagnostics::setCardScan(const QString& value) {
    assign(mCardScan, value, &Diagnostics::cardScanChanged);
}

void Diagnostics::setLightSensor(const QString& value) {
    assign(mLightSensor, value, &Diagnostics::lightSensorChanged);
}

void Diagnostics::setRgbTest(const QString& value) {
    assign(mRgbTest, value, &Diagnostics::rgbTestChanged);
}

// --- Camera trigger --------------------------------------------------------------

void Diagnostics::triggerCameras() {
    if (mTerminal.session()->inProgress()) {
        diagnosticsLog.warning() << "WARN: Camera trigger refused : " << SessionInProgress;
        // The slot returns nothing, so this signal is how a caller learns that no camera was
        // triggered.
        emit cameraTriggerRefused(SessionInProgress);
        return;
    }
    mTerminal.cameras()->cameraDiagnosticsTrigger();
}

// --- Hardware checks -------------------------------------------------------------

void Diagnostics::start(int intervalSec) {
    diagnosticsLog.info() << "Starting Diagnostic check (interval=" << intervalSec << " sec)";
    // Run at once, so that results are there before the first timer tick.
    check();
    // Zero means the single check above and leaves the timer alone. Another value starts the
    // timer, or restarts a running one with the new interval: 5 gives a check every 5000 ms.
    if (intervalSec != 0)
        mCheckTimer.start(intervalSec * 1000);
}

void Diagnostics::stop() {
    diagnosticsLog.info() << "Stopping Diagnostic check";
    // Results keep their last values; they are not reset.
    mCheckTimer.stop();
}

void Diagnostics::check() {
    static const UsbResult results[] = {
        {&Diagnostics::mUsbHub, &Diagnostics::usbHubChanged},
        {&Diagnostics::mMPCIe1, &Diagnostics::mPCIe1Changed},
        {&Diagnostics::mRfidUsb, &Diagnostics::rfidUsbChanged},
        {&Diagnostics::mUsbHost, &Diagnostics::usbHostChanged},
        {&Diagnostics::mFtdi, &Diagnostics::ftdiChanged},
        {&Diagnostics::mTouch, &Diagnostics::touchChanged},
    };
    // The USB list's size is not known at compile time, so the assert counts this table against a
    // literal. It guards the number of entries, not their order.
    static_assert(std::size(results) == 6, "one result per USB table row");
    for (int row = 0; row < m_usbDevices.size(); ++row)
        assign(this->*results[row].field, testUsb(m_usbDevices.at(row)), results[row].changed);
    assign(mSdCard, testSdCard(), &Diagnostics::sdCardChanged);
}

QString Diagnostics::path(const QString& relative) const {
    // With root "/" the SD card node becomes "/dev/mmcblk1p1"; with root "/tmp/tree" it becomes
    // "/tmp/tree/dev/mmcblk1p1".
    return QDir(mRootPath).filePath(relative);
}

// MISSING means nothing sits on the port, ERROR that something other than the expected device does
// or that its id could not be read.
QString Diagnostics::testUsb(const Diagnostics::UsbDevice& device) const {
    // For port "1-1.5" under "/" this is "/sys/bus/usb/devices/1-1.5". Entries there are symbolic
    // links, which QFileInfo follows, so isDir() holds for a present device.
    const QString dir = QStringLiteral("%1/%2").arg(path(UsbDevicesDir), device.port);
    if (!QFileInfo(dir).isDir())
        return Missing;
    const QString vendor = readFile(QStringLiteral("%1/idVendor").arg(dir));
    const QString product = readFile(QStringLiteral("%1/idProduct").arg(dir));
    // Only logged; an unreadable product name does not affect the result.
    const QString name = readFile(QStringLiteral("%1/product").arg(dir));
    const QString deviceId = QStringLiteral("%1:%2").arg(vendor, product);
    diagnosticsLog.debug() << "name=" << Utils::loggable(device.name)
                           << " deviceId=" << Utils::loggable(deviceId)
                           << " expected=" << Utils::loggable(device.id)
                           << " product=" << Utils::loggable(name);
    // Decided after the ids are read, so the log shows what is plugged into a port that accepts
    // anything.
    if (device.id == QStringLiteral("any") || device.id == QStringLiteral("*"))
        return Ok;
    // A case-sensitive substring match. If both id files fail to read, deviceId is just ":" and no
    // full id matches.
    return deviceId.contains(device.id) ? Ok : Failed;
}

QString Diagnostics::testSdCard() const {
    // Looks only for the node; nothing is mounted or read, so OK does not prove the card usable.
    return QFileInfo::exists(path(SdCardNode)) ? Ok : Missing;
}

// Returns an empty text both for a file that cannot be opened and for an empty one; only the log
// tells them apart.
QString Diagnostics::readFile(const QString& path) const {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        diagnosticsLog.critical() << "ERROR: Failed to open fle : " << Utils::loggable(path);
        return QString();
    }
    QByteArray content = file.readAll();
    // Kernel attributes may carry a terminating zero; nothing after it is text.
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    // Trimming drops the newline that ends a kernel attribute. Left in, "0403\n" and "6015\n"
    // would join into an id that never contains "0403:6015".
    return QString::fromUtf8(content).trimmed();
}

// --- Report and QR code ----------------------------------------------------------

QString Diagnostics::report(const QDateTime& now) const {
    const QString dashes(53, QLatin1Char('-'));
    const QString firmware = mTerminal.board()->firmware();
    const QString none = QStringLiteral("<null>");
    const QStringList lines = {
        dashes,
        QStringLiteral(" DEVICE TEST REPORT"),
        dashes,
        reportLine(QStringLiteral(" Device UID       "), mTerminal.serialNum()),
        reportLine(QStringLiteral(" Date             "), now.toString(QStringLiteral("yyyy-MM-dd hh:mm"))),
        reportLine(QStringLiteral(" MIOBoard Firmware   "), firmware),
        reportLine(QStringLiteral(" App Version      "), QCoreApplication::applicationVersion()),
        reportLine(QStringLiteral(" Bundle Version   "), none),
        reportLine(QStringLiteral(" Image Version    "), none),
        dashes,
        reportLine(QStringLiteral(" RTC              "), rtc()),
        reportLine(QStringLiteral(" Ethernet         "), ethernet()),
        reportLine(QStringLiteral(" USB Hub          "), usbHub()),
        reportLine(QStringLiteral(" USB Host         "), usbHost()),
        reportLine(QStringLiteral(" FTDI             "), ftdi()),
        reportLine(QStringLiteral(" mPCIe #1         "), mPCIe1()),
        reportLine(QStringLiteral(" Touch            "), touch()),
        reportLine(QStringLiteral(" SD Card          "), sdCard()),
        reportLine(QStringLiteral(" RFID             "), rfidUsb()),
        reportLine(QStringLiteral(" Buzzer           "), buzzer()),
        reportLine(QStringLiteral(" Front LEDs       "), leds()),
        reportLine(QStringLiteral(" Card Scan        "), cardScan()),
        reportLine(QStringLiteral(" RFID Manager     "), rfidService()),
        reportLine(QStringLiteral(" MIOBoard Manager    "), boardService()),
        reportLine(QStringLiteral(" Light Sensor     "), lightSensor()),
        reportLine(QStringLiteral(" Display RGB Test "), rgbTest()),
        dashes,
    };
    return lines.join(QLatin1Char('\n'));
}

void Diagnostics::saveReport() {
    const QDateTime now = QDateTime::currentDateTime();
    const QString text = report(now);
    // Relative to the working directory and precise to the minute: a second save within that
    // minute overwrites the first.
    const QString fileName =
        QStringLiteral("./%1_%2.txt")
            .arg(QStringLiteral("TestReport"), now.toString(QStringLiteral("yyyyMMdd_hhmm")));
    diagnosticsLog.info() << "\n" << text;
    diagnosticsLog.info() << "Saving Diagnostics report to : " << fileName;

    QFile file(fileName);
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    if (saved) {
        const QByteArray content = text.toUtf8();
        // A full disk shows only when the buffer reaches it: a short write or a
        // failed flush is a report that was not saved.
        saved = file.write(content) == content.size() && file.flush();
        file.close();
        // Closing can fail by itself, so the error is looked at once more afterwards.
        saved = saved && file.error() == QFileDevice::NoError;
    }
    if (!saved) {
        diagnosticsLog.critical() << "ERROR: Could not save file : " << file.errorString();
        emit saveReportFinished(false,
                                QStringLiteral("Could not save Test Report\nERROR: ") + file.errorString());
        return;
    }
    emit saveReportFinished(true, QStringLiteral("Test report saved successfully:\n") + fileName);
}

QString Diagnostics::generateQr() {
    // Fields are known only by position: 23 of them, joined by 22 semicolons. The empty strings
    // hold the places of values not available here, and the order differs from the report's, so a
    // reader of the code depends on this list staying as it is.
    const QStringList fields = {
        mTerminal.serialNum(),
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")),
        mTerminal.board()->firmware(),
        QCoreApplication::applicationVersion(),
        QString(),
        QString(),
        rtc(),
        ethernet(),
        usbHub(),
        mPCIe1(),
        rfidUsb(),
        ftdi(),
        usbHost(),
        touch(),
        sdCard(),
        buzzer(),
        leds(),
        speaker(),
        cardScan(),
        rfidService(),
        boardService(),
        lightSensor(),
        rgbTest(),
    };
    const QrCodeGenerator generator;
    const QString svg =
        generator.generateSvgQr(fields.join(QLatin1Char(';')), 1, qrcodegen::QrCode::Ecc::MEDIUM);
    // No picture rather than a URL of an empty one.
    return svg.isEmpty() ? QString() : QStringLiteral("data:image/svg,") + svg;
}

// --- Card tests ------------------------------------------------------------------

Deferred<Test> Diagnostics::performTest(QString name, int numberOfCards, QString id) {
    return mCardTests.performTest(name, numberOfCards, id);
}

void Diagnostics::performTestQml(QString name, int numberOfCards) {
    // Drops the deferred result and leaves the id empty; the caller follows the test through the
    // started, progress and finished signals.
    performTest(name, numberOfCards);
}

bool Diagnostics::cancelTest() {
    return mCardTests.cancelTest();
}
