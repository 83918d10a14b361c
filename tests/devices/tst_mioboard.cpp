// The I/O board link over the stand-in GPIO library and the stand-in xrandr.

#include "GpioFiles.h"
#include "common/LogCapture.h"
#include "common/Timeouts.h"
#include "devices/MIOBoard.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>

#include <memory>

using manager::MIOBoard;

namespace {

// Pin 7 is polled last in every pass: when its change is reported, the whole
// pass ran after the files were written.
const int MarkerPin = 7;

using Report = QPair<int, int>;

QList<Report> reports(const QSignalSpy& spy) {
    QList<Report> list;
    for (const QList<QVariant>& arguments : spy)
        if (arguments.at(0).toInt() != MarkerPin)
            list.append({arguments.at(0).toInt(), arguments.at(1).toInt()});
    return list;
}

} // namespace

class TestMIOBoard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void identity_data();
    void identity();
    void pollReportsInputPinsOnly();
    void failedReadInPollIsRetried();
    void shortPulseWhileMainThreadBusy();
    void setGpioDir_data();
    void setGpioDir();
    void pinGetters();
    void setGpioState();
    void displayBrightness_data();
    void displayBrightness();
    void setDisplayBrightness_data();
    void setDisplayBrightness();
    void brightnessSettingsInTurn();

private:
    void makeBoard();
    // Waits until a complete poll pass has run after the caller's last writes.
    void fullPass();
    void setXrandr(const QByteArray& state);
    QByteArray xrandr() const;

    QTemporaryDir mXrandrDir;
    std::unique_ptr<GpioFiles> mFiles;
    std::unique_ptr<MIOBoard> mBoard;
    std::unique_ptr<QSignalSpy> mStates;
    int mMarkerLevel = 0;
};

void TestMIOBoard::initTestCase() {
    QVERIFY(mXrandrDir.isValid());
    qputenv("PATH", QByteArray(GATE_SOURCE_DIR "/sim/bin:") + qgetenv("PATH"));
    qputenv("GATE_XRANDR_STATE", mXrandrDir.filePath(QStringLiteral("state")).toUtf8());
}

void TestMIOBoard::init() {
    mFiles = std::make_unique<GpioFiles>();
    QVERIFY(mFiles->isValid());
    qunsetenv("GATE_XRANDR_FAIL");
}

void TestMIOBoard::cleanup() {
    mStates.reset();
    mBoard.reset();
    mFiles.reset();
}

void TestMIOBoard::makeBoard() {
    mBoard = std::make_unique<MIOBoard>();
    mStates = std::make_unique<QSignalSpy>(mBoard.get(), &MIOBoard::gpioStateChanged);
    // The marker's record starts at level 1 and its file reads 0: the first
    // pass reports it.
    mMarkerLevel = 0;
    mBoard->setGpioDir(MarkerPin, 1);
    QTRY_VERIFY(mStates->contains({MarkerPin, mMarkerLevel}));
}

// Twice: a pass under way as the files were written may have read a pin
// before its new level and the marker after it; the second pass began after.
void TestMIOBoard::fullPass() {
    for (int pass = 0; pass < 2; ++pass) {
        mMarkerLevel = 1 - mMarkerLevel;
        mFiles->setLevel(MarkerPin, mMarkerLevel);
        const int before = mStates->count();
        QTRY_VERIFY(mStates->mid(before).contains({MarkerPin, mMarkerLevel}));
    }
}

void TestMIOBoard::setXrandr(const QByteArray& state) {
    QFile file(mXrandrDir.filePath(QStringLiteral("state")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(state + '\n');
}

QByteArray TestMIOBoard::xrandr() const {
    QFile file(mXrandrDir.filePath(QStringLiteral("state")));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

void TestMIOBoard::identity_data() {
    QTest::addColumn<QByteArray>("model");
    QTest::addColumn<QByteArray>("firmware");
    QTest::addColumn<QString>("expectedModel");
    QTest::addColumn<QString>("expectedFirmware");

    QTest::newRow("library's own") << QByteArray() << QByteArray() << "GATE-SIM"
                                   << "SIM 1.0";
    QTest::newRow("board strings") << QByteArray("MIO-5373") << QByteArray("Föö 1.2 build 7") << "MIO-5373"
                                   << "Föö 1.2 build 7";
}

void TestMIOBoard::identity() {
    QFETCH(QByteArray, model);
    QFETCH(QByteArray, firmware);
    if (!model.isEmpty())
        mFiles->setBoardString(1, model);
    if (!firmware.isEmpty())
        mFiles->setBoardString(7, firmware);

    LogCapture log;
    MIOBoard board;
    QCOMPARE(board.manufacturer(), QStringLiteral("Advantech"));
    QTEST(board.model(), "expectedModel");
    QTEST(board.firmware(), "expectedFirmware");
    QVERIFY(log.contains(QtDebugMsg, "[MIOBoard] SUSI library initialized"));
}

void TestMIOBoard::pollReportsInputPinsOnly() {
    // Pins 2 and 5 read 0 and pin 4 reads 1; pin 3 changes but is never made an input.
    mFiles->setLevel(4, 1);
    makeBoard();
    LogCapture log;
    mBoard->setGpioDir(2, 1);
    mBoard->setGpioDir(4, 1);
    mBoard->setGpioDir(5, 1);
    mFiles->setLevel(3, 1);
    fullPass();
    // Every record starts at level 1, so only the pins reading 0 are reported, lower pin first.
    QCOMPARE(reports(*mStates), (QList<Report>{{2, 0}, {5, 0}}));
    QVERIFY(log.contains(QtInfoMsg, "[MIOBoard] GPIO-2 state change from 1 to 0"));

    mStates->clear();
    mFiles->setLevel(2, 1);
    mFiles->setLevel(5, 1);
    mFiles->setLevel(3, 0);
    mFiles->setLevel(4, 0);
    fullPass();
    // Written while a pass was under way, the changes may come over two passes.
    QList<Report> changed = reports(*mStates);
    std::sort(changed.begin(), changed.end());
    QCOMPARE(changed, (QList<Report>{{2, 1}, {4, 0}, {5, 1}}));

    // An unchanged level is not reported again.
    mStates->clear();
    fullPass();
    QCOMPARE(reports(*mStates), QList<Report>());
}

void TestMIOBoard::failedReadInPollIsRetried() {
    makeBoard();
    mBoard->setGpioDir(1, 1);
    fullPass();
    QCOMPARE(reports(*mStates), (QList<Report>{{1, 0}}));

    mStates->clear();
    mFiles->fail(1, {QStringLiteral("get-level")});
    mFiles->setLevel(1, 1);
    fullPass();
    fullPass();
    QCOMPARE(reports(*mStates), QList<Report>());

    mFiles->fail(1, {});
    fullPass();
    QCOMPARE(reports(*mStates), (QList<Report>{{1, 1}}));
}

// The main thread is held up (a locked database waits out its busy time) while
// the driver presses and lets go: the press is reported late, not lost.
void TestMIOBoard::shortPulseWhileMainThreadBusy() {
    makeBoard();
    mBoard->setGpioDir(1, 1);
    fullPass();
    mStates->clear();

    mFiles->setLevel(1, 1);
    QThread::msleep(400);
    mFiles->setLevel(1, 0);
    fullPass();
    QCOMPARE(reports(*mStates), (QList<Report>{{1, 1}, {1, 0}}));
}

void TestMIOBoard::setGpioDir_data() {
    QTest::addColumn<int>("before"); // -1: no direction file (the library's default, input)
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<int>("requested");
    QTest::addColumn<bool>("signalled");
    QTest::addColumn<bool>("polled");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("already an input") << -1 << QStringList() << 1 << false << true << QByteArray()
                                      << "[MIOBoard] GPIO-0 already set to direction 1";
    QTest::newRow("output made input") << 0 << QStringList() << 1 << true << true << QByteArray("1")
                                       << "[MIOBoard] Succesfully set GPIO-0 to direction 1";
    QTest::newRow("input made output") << 1 << QStringList() << 0 << true << false << QByteArray("0")
                                       << "[MIOBoard] Succesfully set GPIO-0 to direction 0";
    QTest::newRow("direction unreadable")
        << 0 << QStringList{"get-direction"} << 1 << false << false << QByteArray("0")
        << "[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code3";
    QTest::newRow("library refuses the direction")
        << 0 << QStringList{"set-direction"} << 1 << false << false << QByteArray("0")
        << "[MIOBoard] ERROR: Failed to set GPIO-0 to direction 1, SUSI_STATUS code4";
}

void TestMIOBoard::setGpioDir() {
    QFETCH(int, before);
    QFETCH(QStringList, failing);
    QFETCH(int, requested);
    QFETCH(bool, polled);
    QFETCH(QString, logLine);

    if (before >= 0)
        mFiles->setDirection(0, before);
    mFiles->fail(0, failing);
    makeBoard();
    QSignalSpy directions(mBoard.get(), &MIOBoard::gpioDirChanged);
    LogCapture log;

    mBoard->setGpioDir(0, requested);
    QVERIFY2(log.lines().contains(logLine), qPrintable(log.lines().join('\n')));
    QTEST(!directions.isEmpty(), "signalled");
    if (!directions.isEmpty())
        QCOMPARE(directions.takeFirst(), (QList<QVariant>{0, requested}));
    QTEST(mFiles->read(0, QStringLiteral("direction")), "after");

    // The pin reads 0 against its record's 1: only a polled pin reports it.
    fullPass();
    QCOMPARE(reports(*mStates).contains({0, 0}), polled);
}

void TestMIOBoard::pinGetters() {
    mFiles->setDirection(3, 0);
    mFiles->setLevel(3, 1);
    makeBoard();
    LogCapture log;
    QCOMPARE(mBoard->gpioDir(3), 0);
    QCOMPARE(mBoard->gpioState(3), 1);
    QVERIFY(log.contains(QtDebugMsg, "[MIOBoard] Got direction-0 for GPIO-3"));
    QVERIFY(log.contains(QtDebugMsg, "[MIOBoard] Got state-1 for GPIO-3"));

    mFiles->fail(3, {QStringLiteral("get-direction"), QStringLiteral("get-level")});
    QCOMPARE(mBoard->gpioDir(3), -1);
    QCOMPARE(mBoard->gpioState(3), -1);
    QVERIFY(
        log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-3, SUSI_STATUS code3"));

    // Pins the board does not have: the library refuses them, the pin table is untouched.
    QCOMPARE(mBoard->gpioState(8), -1);
    QCOMPARE(mBoard->gpioDir(-1), -1);
    mBoard->setGpioDir(8, 1);
    mBoard->setGpioState(-3, 1);
    QVERIFY(log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Invalid GPIO-8"));
    QVERIFY(log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Invalid GPIO--3"));
}

void TestMIOBoard::setGpioState() {
    mFiles->setDirection(6, 0);
    makeBoard();
    LogCapture log;

    mBoard->setGpioState(6, 1);
    QCOMPARE(reports(*mStates), (QList<Report>{{6, 1}}));
    QCOMPARE(mFiles->read(6, QStringLiteral("level")), QByteArray("1"));

    mStates->clear();
    mBoard->setGpioState(6, 1);
    QVERIFY(log.contains(QtInfoMsg, "[MIOBoard] GPIO-6 already has state 1"));
    // An input's level is not ours to write: the library refuses, nothing is reported.
    mBoard->setGpioState(5, 1);
    QCOMPARE(reports(*mStates), QList<Report>());
    QCOMPARE(log.containing(QStringLiteral("ERROR: Failed to set state for GPIO-5")).size(), 1);
}

void TestMIOBoard::displayBrightness_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<int>("percent");

    QTest::newRow("0.80") << QByteArray("0.80") << 80;
    QTest::newRow("1.00") << QByteArray("1.00") << 100;
    QTest::newRow("0.57") << QByteArray("0.57") << 57;
    QTest::newRow("0.0") << QByteArray("0.0") << 0;
    QTest::newRow("nothing on HDMI-1") << QByteArray("disconnected") << -1;
}

void TestMIOBoard::displayBrightness() {
    QFETCH(QByteArray, state);
    setXrandr(state);
    makeBoard();
    LogCapture log;
    QSignalSpy changed(mBoard.get(), &MIOBoard::displayBrightnessChanged);
    // The read never waits for the display tool: the display answers later.
    QCOMPARE(mBoard->property("displayBrightness").toInt(), -1);
    QFETCH(int, percent);
    if (percent >= 0) {
        // The display tool has 1000 ms, which a loaded machine running several
        // processes for it may exceed: that read fails as any slow tool does,
        // and the next read is asked.
        const QString timedOut = QStringLiteral("' : error=2");
        for (int attempt = 0; attempt < 5 && !changed.wait(Timeouts::Prompt); ++attempt) {
            QVERIFY2(!log.containing(timedOut).isEmpty(), qPrintable(log.lines().join('\n')));
            log.clear();
            QCOMPARE(mBoard->property("displayBrightness").toInt(), -1);
        }
        QCOMPARE(changed.count(), 1);
    } else
        QTRY_VERIFY(log.contains(
            QtCriticalMsg, "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?"));
    QCOMPARE(mBoard->property("displayBrightness").toInt(), percent);
}

void TestMIOBoard::setDisplayBrightness_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<int>("requested");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("signalled");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("57 at 80") << QByteArray("0.80") << false << 57 << QByteArray("0.57") << true
                              << "[MIOBoard] Succesfully changed brighness to: 57";
    QTest::newRow("100 at 100") << QByteArray("1.00") << false << 100 << QByteArray("1.00") << false
                                << "[MIOBoard] Display brightness already set to: 100";
    QTest::newRow("150 clamped") << QByteArray("0.80") << false << 150 << QByteArray("1.00") << true
                                 << "[MIOBoard] WARN: Brightness 150 is outside 0-100, using 100";
    QTest::newRow("150 clamped at 100") << QByteArray("1.00") << false << 150 << QByteArray("1.00") << false
                                        << "[MIOBoard] Display brightness already set to: 100";
    QTest::newRow("-20 clamped") << QByteArray("0.80") << false << -20 << QByteArray("0.00") << true
                                 << "[MIOBoard] Succesfully changed brighness to: 0";
    QTest::newRow("nothing on HDMI-1")
        << QByteArray("disconnected") << false << 50 << QByteArray("disconnected") << false
        << "[MIOBoard] ERROR: Failed to find Brightness value in xrandr output";
    QTest::newRow("xrandr fails") << QByteArray("0.80") << true << 30 << QByteArray("0.80") << false
                                  << "[MIOBoard] ERROR: Failed to set brightness to: 30 code: 1";
}

void TestMIOBoard::setDisplayBrightness() {
    QFETCH(QByteArray, state);
    QFETCH(bool, failing);
    QFETCH(int, requested);
    QFETCH(QString, logLine);

    setXrandr(state);
    if (failing)
        qputenv("GATE_XRANDR_FAIL", "1");
    makeBoard();
    QSignalSpy changed(mBoard.get(), &MIOBoard::displayBrightnessChanged);
    LogCapture log;

    QVERIFY(mBoard->setProperty("displayBrightness", requested));
    QTRY_VERIFY2(log.lines().contains(logLine), qPrintable(log.lines().join('\n')));
    if (logLine.contains(QLatin1String("WARN")))
        QTRY_VERIFY(!log.containing(QStringLiteral("brighness to")).isEmpty());
    QTEST(xrandr(), "after");
    QTEST(!changed.isEmpty(), "signalled");
    QVERIFY(changed.count() <= 1);
}

// A slider dragged asks many settings at once: the display ends at the last one.
void TestMIOBoard::brightnessSettingsInTurn() {
    setXrandr("0.80");
    makeBoard();
    LogCapture log;
    for (const int percent : {10, 20, 30, 40})
        mBoard->setDisplayBrightness(percent);
    QTRY_VERIFY(log.contains(QtInfoMsg, "[MIOBoard] Succesfully changed brighness to: 40"));
    QCOMPARE(xrandr(), QByteArray("0.40"));
    QVERIFY(log.containing(QStringLiteral("brighness to: 20")).isEmpty());
    QCOMPARE(mBoard->property("displayBrightness").toInt(), 40);
}

QTEST_GUILESS_MAIN(TestMIOBoard)
#include "tst_mioboard.moc"
