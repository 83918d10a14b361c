#pragma once

#include "deferred/deferreddata.h"
#include "ui/CardTestRunner.h"
#include "ui/Test.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class Terminal;

// The technician's diagnostics: card tests (run by CardTestRunner, offered here
// under the names the screens and the MQTT interface use), the hardware checks (USB devices
// on the board's hub, the SD card, the Ethernet link, the reader service, the
// technician's own answers) and the device test report with its QR code.
class Diagnostics : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString rtc READ rtc NOTIFY rtcChanged)
    Q_PROPERTY(QString ethernet READ ethernet NOTIFY ethernetChanged)
    Q_PROPERTY(QString usbHub READ usbHub NOTIFY usbHubChanged)
    Q_PROPERTY(QString mPCIe1 READ mPCIe1 NOTIFY mPCIe1Changed)
    Q_PROPERTY(QString rfidUsb READ rfidUsb NOTIFY rfidUsbChanged)
    Q_PROPERTY(QString ftdi READ ftdi NOTIFY ftdiChanged)
    Q_PROPERTY(QString usbHost READ usbHost NOTIFY usbHostChanged)
    Q_PROPERTY(QString touch READ touch NOTIFY touchChanged)
    Q_PROPERTY(QString sdCard READ sdCard NOTIFY sdCardChanged)
    Q_PROPERTY(QString buzzer READ buzzer WRITE setBuzzer NOTIFY buzzerChanged)
    Q_PROPERTY(QString leds READ leds WRITE setLeds NOTIFY ledsChanged)
    Q_PROPERTY(QString speaker READ speaker WRITE setSpeaker NOTIFY speakerChanged)
    Q_PROPERTY(QString cardScan READ cardScan WRITE setCardScan NOTIFY cardScanChanged)
    Q_PROPERTY(QString lightSensor READ lightSensor WRITE setLightSensor NOTIFY lightSensorChanged)
    Q_PROPERTY(QString rgbTest READ rgbTest WRITE setRgbTest NOTIFY rgbTestChanged)
    Q_PROPERTY(QString ignition READ ignition NOTIFY ignitionChanged)
    Q_PROPERTY(QString temperature READ temperature NOTIFY temperatureChanged)
    Q_PROPERTY(QString voltage READ voltage NOTIFY voltageChanged)
    Q_PROPERTY(QString rfidService READ rfidService NOTIFY rfidServiceChanged)
    Q_PROPERTY(QString boardService READ boardService NOTIFY boardServiceChanged)
    Q_PROPERTY(QString testPercent READ testPercent NOTIFY testPercentChanged)

public:
    // An expected device on the board's USB hub. id is "vendor:product" in the
    // kernel's lower-case hexadecimal, or "*" (or "any") for whatever sits on
    // the port; port is the device's directory name under /sys/bus/usb/devices.
    struct UsbDevice {
        QString name;
        QString id;
        QString port;
    };
    static const QList<UsbDevice> m_usbDevices;

    explicit Diagnostics(Terminal& terminal, QObject* parent = nullptr);

    // The file-system root the device checks read under: "/" on the terminal,
    // a prepared tree in tests.
    void setRootPath(const QString& path) { mRootPath = path; }
    void setDisposalTimeout(int msec) { mCardTests.setDisposalTimeout(msec); }

    // The stored record: the running test, or the last one.
    const Test& test() const { return mCardTests.test(); }

    QString rtc() const { return QString(); }
    QString ethernet() const;
    QString usbHub() const { return mUsbHub; }
    QString mPCIe1() const { return mMPCIe1; }
    QString rfidUsb() const { return mRfidUsb; }
    QString ftdi() const { return mFtdi; }
    QString usbHost() const { return mUsbHost; }
    QString touch() const { return mTouch; }
    QString sdCard() const { return mSdCard; }
    QString buzzer() const { return mBuzzer; }
    QString leds() const { return mLeds; }
    QString speaker() const { return mSpeaker; }
    QString cardScan() const { return mCardScan; }
    QString lightSensor() const { return mLightSensor; }
    QString rgbTest() const { return mRgbTest; }
    QString ignition() const { return QString(); }
    QString temperature() const { return QString(); }
    QString voltage() const { return QString(); }
    QString rfidService() const { return mRfidService; }
    QString boardService() const { return QString(); }
    QString testPercent() const { return QString::number(mCardTests.test().percent()); }

    void setBuzzer(const QString& value);
    void setLeds(const QString& value);
    void setSpeaker(const QString& value);
    void setCardScan(const QString& value);
    void setLightSensor(const QString& value);
    void setRgbTest(const QString& value);

    QString testUsb(const Diagnostics::UsbDevice& device) const;
    QString testSdCard() const;
    QString readFile(const QString& path) const;

public slots:
    Deferred<Test> performTest(QString name, int numberOfCards, QString id = QString());
    void performTestQml(QString name, int numberOfCards);
    bool cancelTest();
    // The technician's trigger of every camera. Refused while a passage is in
    // progress, as over MQTT: the passage is reading those cameras. The answers
    // come as the camera manager's diagnosticsTrigger.
    void triggerCameras();

    void start(int intervalSec);
    void start() { start(1); }
    void stop();
    void check();
    void saveReport();
    QString generateQr();

signals:
    void testStarted(Test test);
    void testProgress(Test test);
    void testFinished(Test test);
    // A new test starts from 0 %, and each cycle done raises it.
    void testPercentChanged();
    void saveReportFinished(bool result, QString message);
    void cameraTriggerRefused(QString reason);

    void rtcChanged();
    void ethernetChanged();
    void usbHubChanged();
    void mPCIe1Changed();
    void rfidUsbChanged();
    void ftdiChanged();
    void usbHostChanged();
    void touchChanged();
    void sdCardChanged();
    void buzzerChanged();
    void ledsChanged();
    void speakerChanged();
    void cardScanChanged();
    void lightSensorChanged();
    void rgbTestChanged();
    void ignitionChanged();
    void temperatureChanged();
    void voltageChanged();
    void rfidServiceChanged();
    void boardServiceChanged();

private:
    void assign(QString& field, const QString& value, void (Diagnostics::*changed)());

    void onReaderStateChanged();
    QString path(const QString& relative) const;
    QString report(const QDateTime& now) const;

    Terminal& mTerminal;
    QTimer mCheckTimer;
    QString mUsbHub;
    QString mMPCIe1;
    QString mRfidUsb;
    QString mFtdi;
    QString mUsbHost;
    QString mTouch;
    QString mSdCard;
    QString mBuzzer;
    QString mLeds;
    QString mSpeaker;
    QString mCardScan;
    QString mLightSensor;
    QString mRgbTest;
    // Follows the reader link: "OK" while it reports a working reader.
    QString mRfidService;
    CardTestRunner mCardTests;

    QString mRootPath = QStringLiteral("/");
};
