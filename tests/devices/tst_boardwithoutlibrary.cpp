// A machine without the board maker's GPIO library: the board link, the button
// and the loop report the failure and the program carries on.

#include "common/LogCapture.h"
#include "devices/Button.h"
#include "devices/Loop.h"
#include "devices/MIOBoard.h"

#include <QtTest>

#include <dlfcn.h>

using manager::Button;
using manager::Loop;
using manager::MIOBoard;

class TestBoardWithoutLibrary : public QObject {
    Q_OBJECT

private slots:
    void linksKeepRunning();
};

void TestBoardWithoutLibrary::linksKeepRunning() {
    if (void* handle = dlopen("libSUSI-4.00.so.1", RTLD_LAZY)) {
        dlclose(handle);
        QSKIP("this machine has a GPIO library");
    }
    qputenv("PATH", QByteArray(GATE_SOURCE_DIR "/sim/bin:") + qgetenv("PATH"));

    LogCapture log;
    MIOBoard board;
    QCOMPARE(log.containing(QStringLiteral("[MIOBoard] ERROR: Cannot load libSUSI-4.00.so.1 : ")).size(), 1);
    QVERIFY(
        log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to initialize Susi4 library, code 4294967295"));
    QCOMPARE(board.manufacturer(), QStringLiteral("Advantech"));
    QCOMPARE(board.model(), QString());
    QCOMPARE(board.firmware(), QString());

    Button button(board, 0);
    Loop loop(board, 1);
    QVERIFY(log.contains(QtCriticalMsg,
                         "[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code4294967295"));
    QVERIFY(log.contains(QtCriticalMsg,
                         "[MIOBoard] ERROR: Failed to get mode for GPIO-1, SUSI_STATUS code4294967295"));
    QVERIFY(!button.isPressed());
    QVERIFY(!loop.isOccupied());
    QCOMPARE(board.gpioState(0), -1);

    // The display does not depend on the library; it answers in the background.
    board.displayBrightness();
    QTRY_COMPARE(board.displayBrightness(), 100);
}

QTEST_GUILESS_MAIN(TestBoardWithoutLibrary)
#include "tst_boardwithoutlibrary.moc"
