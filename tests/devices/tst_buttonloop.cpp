// The push button (pin 0) and the loop detector (pin 1) on the I/O board, with
// the stand-in GPIO library's files as the pins.

#include "GpioFiles.h"
#include "common/LogCapture.h"
#include "common/Timeouts.h"
#include "devices/Button.h"
#include "devices/Loop.h"
#include "devices/MIOBoard.h"

#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

using manager::Button;
using manager::Loop;
using manager::MIOBoard;

namespace {

const int ButtonPin = 0;
const int LoopPin = 1;
// Polled last in every pass; see fullPass().
const int MarkerPin = 7;

// Every signal of both objects, by name, in the order they came.
class Recorder {
public:
    Recorder(Button& button, Loop& loop) {
        record(&button, &Button::isEnabledChanged, "isEnabledChanged");
        record(&button, &Button::isPressedChanged, "isPressedChanged");
        record(&button, &Button::lastPressChanged, "lastPressChanged");
        record(&button, &Button::pressed, "pressed");
        record(&button, &Button::released, "released");
        record(&loop, &Loop::isOccupiedChanged, "isOccupiedChanged");
        record(&loop, &Loop::vehiclePresent, "vehiclePresent");
        record(&loop, &Loop::vehicleLeft, "vehicleLeft");
    }
    QStringList take() { return std::exchange(mSignals, {}); }

private:
    template <typename Object, typename Signal>
    void record(Object* object, Signal signal, const char* name) {
        QObject::connect(object, signal, &mContext,
                         [this, name]() { mSignals.append(QString::fromLatin1(name)); });
    }

    QObject mContext;
    QStringList mSignals;
};

} // namespace

class TestButtonLoop : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startLevel_data();
    void startLevel();
    void pressAndRelease();
    void vehicleArrivesAndLeaves();
    void disabledButtonMissesChanges();
    void waitPressTimesOut();
    void waitPressResolvesEveryWaiter();
    void waitPressWithoutLimit();
    void failedPinReads();
    void readableOnlyWithItsLevel();
    void truckBeforeTheFirstPoll();
    void unreadableDirectionAtStart();
    void unreadTime();

private:
    void build();
    // Waits until a complete poll pass has run after the caller's last writes:
    // the marker pin, polled after every other pin, changes and is reported.
    void fullPass();

    std::unique_ptr<GpioFiles> mFiles;
    std::unique_ptr<MIOBoard> mBoard;
    std::unique_ptr<Button> mButton;
    std::unique_ptr<Loop> mLoop;
    std::unique_ptr<Recorder> mRecorder;
    int mMarkerLevel = 0;
};

void TestButtonLoop::init() {
    mFiles = std::make_unique<GpioFiles>();
    QVERIFY(mFiles->isValid());
}

void TestButtonLoop::cleanup() {
    mRecorder.reset();
    mLoop.reset();
    mButton.reset();
    mBoard.reset();
    mFiles.reset();
}

void TestButtonLoop::build() {
    mBoard = std::make_unique<MIOBoard>();
    mButton = std::make_unique<Button>(*mBoard, ButtonPin);
    mLoop = std::make_unique<Loop>(*mBoard, LoopPin);
    mRecorder = std::make_unique<Recorder>(*mButton, *mLoop);
    // The marker reads 0 against its record's 1, so the first pass reports it.
    mMarkerLevel = 1;
    mBoard->setGpioDir(MarkerPin, 1);
    fullPass();
}

void TestButtonLoop::fullPass() {
    QSignalSpy states(mBoard.get(), &MIOBoard::gpioStateChanged);
    mMarkerLevel = 1 - mMarkerLevel;
    mFiles->setLevel(MarkerPin, mMarkerLevel);
    QTRY_VERIFY(states.contains({MarkerPin, mMarkerLevel}));
}

void TestButtonLoop::startLevel_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("firstPass");

    // Every pin record starts at level 1: a pin reading 0 is reported as a change.
    QTest::newRow("0") << 0
                       << QStringList{"isPressedChanged", "released", "isOccupiedChanged", "vehicleLeft"};
    QTest::newRow("1") << 1 << QStringList();
}

void TestButtonLoop::startLevel() {
    QFETCH(int, level);
    mFiles->setLevel(ButtonPin, level);
    mFiles->setLevel(LoopPin, level);
    mBoard = std::make_unique<MIOBoard>();
    mButton = std::make_unique<Button>(*mBoard, ButtonPin);
    mLoop = std::make_unique<Loop>(*mBoard, LoopPin);
    QCOMPARE(mButton->isPressed(), level > 0);
    QCOMPARE(mLoop->isOccupied(), level > 0);

    mRecorder = std::make_unique<Recorder>(*mButton, *mLoop);
    mMarkerLevel = 1;
    mBoard->setGpioDir(MarkerPin, 1);
    fullPass();

    QTEST(mRecorder->take(), "firstPass");
    QCOMPARE(mButton->isPressed(), level > 0);
    QVERIFY(mButton->lastPress().isNull());
    QCOMPARE(mLoop->lastChange().isNull(), level > 0);
}

void TestButtonLoop::pressAndRelease() {
    build();
    mRecorder->take();
    LogCapture log;

    mFiles->setLevel(ButtonPin, 1);
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"lastPressChanged", "isPressedChanged", "pressed"}));
    QVERIFY(mButton->isPressed());
    const QDateTime pressedAt = mButton->lastPress();
    QVERIFY(pressedAt.isValid());
    QVERIFY(log.contains(QtInfoMsg, "[Button] User Button state changed : pressed"));

    mFiles->setLevel(ButtonPin, 0);
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"isPressedChanged", "released"}));
    QVERIFY(!mButton->isPressed());
    QCOMPARE(mButton->lastPress(), pressedAt);
    QVERIFY(log.contains(QtInfoMsg, "[Button] User Button state changed : not pressed"));
}

void TestButtonLoop::vehicleArrivesAndLeaves() {
    build();
    mRecorder->take();
    LogCapture log;

    mFiles->setLevel(LoopPin, 1);
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"isOccupiedChanged", "vehiclePresent"}));
    QVERIFY(mLoop->isOccupied());
    const QDateTime arrived = mLoop->lastChange();
    QVERIFY(arrived.isValid());
    QVERIFY(log.contains(QtInfoMsg, "[Loop] Magnetic Loop state changed : occupied"));

    mFiles->setLevel(LoopPin, 0);
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"isOccupiedChanged", "vehicleLeft"}));
    QVERIFY(!mLoop->isOccupied());
    QVERIFY(mLoop->lastChange() >= arrived);
    QVERIFY(log.contains(QtInfoMsg, "[Loop] Magnetic Loop state changed : not-occupied"));

    // The marker pin changed in every pass above; neither object took it for its own.
    fullPass();
    fullPass();
    QCOMPARE(mRecorder->take(), QStringList());
}

void TestButtonLoop::disabledButtonMissesChanges() {
    build();
    mRecorder->take();
    LogCapture log;

    mButton->disable();
    mButton->disable();
    QCOMPARE(mRecorder->take(), QStringList{"isEnabledChanged"});
    QVERIFY(!mButton->isEnabled());
    QVERIFY(log.contains(QtInfoMsg, "[Button] User button disabled"));

    mFiles->setLevel(ButtonPin, 1);
    fullPass();
    QCOMPARE(mRecorder->take(), QStringList());
    QVERIFY(!mButton->isPressed());
    QVERIFY(mButton->lastPress().isNull());

    mButton->enable();
    QCOMPARE(mRecorder->take(), QStringList{"isEnabledChanged"});
    QVERIFY(log.contains(QtInfoMsg, "[Button] User button enabled"));
    mFiles->setLevel(ButtonPin, 0);
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"isPressedChanged", "released"}));
}

void TestButtonLoop::waitPressTimesOut() {
    build();
    int failed = 0;
    int done = 0;
    mButton->waitPress(1).fail([&failed]() { ++failed; }).done([&done]() { ++done; });
    QTRY_COMPARE_WITH_TIMEOUT(failed, 1, Timeouts::Prompt);

    // The press after the time-out belongs to nobody.
    mFiles->setLevel(ButtonPin, 1);
    fullPass();
    QCOMPARE(done, 0);
    QTRY_VERIFY(mButton->findChildren<QTimer*>().isEmpty());
}

void TestButtonLoop::waitPressResolvesEveryWaiter() {
    build();
    int older = 0;
    int newer = 0;
    int failed = 0;
    mButton->waitPress(30).fail([&failed]() { ++failed; }).done([&older]() { ++older; });
    mButton->waitPress(60).fail([&failed]() { ++failed; }).done([&newer]() { ++newer; });

    mFiles->setLevel(ButtonPin, 1);
    fullPass();
    QCOMPARE(older, 1);
    QCOMPARE(newer, 1);
    // Both time-outs are gone with their waits, so no rejection can follow.
    QTRY_VERIFY(mButton->findChildren<QTimer*>().isEmpty());
    QCOMPARE(failed, 0);
}

void TestButtonLoop::waitPressWithoutLimit() {
    build();
    int done = 0;
    mButton->waitPress(0).done([&done]() { ++done; });
    mButton->waitPress(-5).done([&done]() { ++done; });
    fullPass();
    QCOMPARE(done, 0);

    mFiles->setLevel(ButtonPin, 1);
    fullPass();
    QCOMPARE(done, 2);
}

void TestButtonLoop::failedPinReads() {
    // Unreadable at construction: the loop starts free.
    mFiles->setLevel(LoopPin, 1);
    mFiles->fail(LoopPin, {QStringLiteral("get-level")});
    build();
    QVERIFY(!mLoop->isOccupied());
    mRecorder->take();

    // Unreadable in the poll: the change waits until the pin reads again.
    mFiles->setLevel(LoopPin, 0);
    fullPass();
    QCOMPARE(mRecorder->take(), QStringList());
    mFiles->fail(LoopPin, {});
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"isOccupiedChanged", "vehicleLeft"}));
    mFiles->setLevel(LoopPin, 1);
    fullPass();
    QCOMPARE(mRecorder->take(), (QStringList{"isOccupiedChanged", "vehiclePresent"}));
}

// The board reads the loop again while the main thread is busy: until the new
// level has arrived there, nobody may take the old one for a known reading.
void TestButtonLoop::readableOnlyWithItsLevel() {
    mFiles->setLevel(LoopPin, 0);
    build();
    QVERIFY(mLoop->isKnown());
    QSignalSpy known(mLoop.get(), &Loop::isKnownChanged);
    mFiles->fail(LoopPin, {QStringLiteral("get-level")});
    QTRY_VERIFY(!mLoop->isKnown());
    QTRY_COMPARE(known.count(), 1);

    // A truck arrives while the read fails; the read works again while the
    // main thread handles nothing: the poll thread reads the truck meanwhile.
    mFiles->setLevel(LoopPin, 1);
    mFiles->fail(LoopPin, {});
    QThread::msleep(400);
    QVERIFY2(!mLoop->isKnown() || mLoop->isOccupied(), "a free loop counted as known before its level came");
    QTRY_VERIFY(mLoop->isKnown());
    QVERIFY(mLoop->isOccupied());
    QCOMPARE(known.count(), 2);
}

// A truck drives on between the loop's own read at start (free) and the
// board's first poll, which finds the level its record starts at and so no
// change: the loop counts as known only with the level the poll delivered.
void TestButtonLoop::truckBeforeTheFirstPoll() {
    mFiles->setLevel(LoopPin, 0);
    mBoard = std::make_unique<MIOBoard>();
    mLoop = std::make_unique<Loop>(*mBoard, LoopPin);
    QVERIFY(!mLoop->isOccupied());
    mFiles->setLevel(LoopPin, 1);
    QSignalSpy present(mLoop.get(), &Loop::vehiclePresent);
    QTRY_VERIFY(mLoop->isKnown());
    QVERIFY(mLoop->isOccupied());
    QCOMPARE(present.count(), 1);
}

void TestButtonLoop::unreadableDirectionAtStart() {
    mFiles->fail(ButtonPin, {QStringLiteral("get-direction")});
    LogCapture log;
    build();
    QVERIFY(
        log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code3"));
    mRecorder->take();

    // Never polled: the button stays released whatever the pin does.
    mFiles->fail(ButtonPin, {});
    mFiles->setLevel(ButtonPin, 1);
    fullPass();
    QCOMPARE(mRecorder->take(), QStringList());
    QVERIFY(!mButton->isPressed());
}

// How long the loop has gone unread: never read at all; read when built and
// waiting for the poll's reading, a busy main thread being no unread loop; read,
// then lost, counted from the loss.
void TestButtonLoop::unreadTime() {
    mFiles->fail(LoopPin, {QStringLiteral("get-level")});
    mBoard = std::make_unique<MIOBoard>();
    mLoop = std::make_unique<Loop>(*mBoard, LoopPin);
    QCOMPARE(mLoop->unreadMsec(), -1);
    mLoop.reset();

    mFiles->fail(LoopPin, {});
    mLoop = std::make_unique<Loop>(*mBoard, LoopPin);
    // Nothing handed over yet: the main thread has taken no event since.
    QThread::msleep(300);
    QVERIFY(!mLoop->isKnown());
    QCOMPARE(mLoop->unreadMsec(), 0);
    QTRY_VERIFY(mLoop->isKnown());
    QCOMPARE(mLoop->unreadMsec(), 0);

    mFiles->fail(LoopPin, {QStringLiteral("get-level")});
    QTRY_VERIFY(!mLoop->isKnown());
    QTRY_VERIFY(mLoop->unreadMsec() > 0);
}

QTEST_GUILESS_MAIN(TestButtonLoop)
#include "tst_buttonloop.moc"
