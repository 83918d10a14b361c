// The lane the program's tests run it at: the port its settings name for the
// camera listener was found free before the program binds it, and on a busy
// machine another process can take it in between. The program is then started
// again on another port, and the lane comes up all the same, at every start.

#include "ProgramLane.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class TestProgramLane : public QObject {
    Q_OBJECT

private slots:
    void takenCameraPortMovesTheListener();
};

void TestProgramLane::takenCameraPortMovesTheListener() {
    // Another process's listener, on the port the settings are written with.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, 0));
    ProgramLane lane;
    lane.setCameraPort(other.serverPort());
    QVERIFY(lane.start());
    QVERIFY(lane.startProgram());
    const quint16 moved = lane.cameraPort();
    QVERIFY(moved != 0 && moved != other.serverPort());
    const QString log = lane.program()->log();
    QVERIFY2(!log.contains("Failed to listen"), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("Listening for HTTP requests on : 0.0.0.0:%1").arg(moved)));
    QTcpSocket camera;
    camera.connectToHost(QHostAddress::LocalHost, moved);
    QVERIFY(camera.waitForConnected(Timeouts::Prompt));
    camera.abort();

    // The next start finds its port taken in turn: it moves again, and a truck
    // passes.
    QVERIFY(lane.program()->stopBySignal(SIGTERM));
    QTcpServer later;
    QVERIFY(later.listen(QHostAddress::Any, moved));
    QVERIFY(lane.startProgram());
    QVERIFY(lane.cameraPort() != 0 && lane.cameraPort() != moved && lane.cameraPort() != other.serverPort());
    QVERIFY(!lane.program()->log().contains("Failed to listen"));
    QVERIFY(lane.drive());
}

QTEST_GUILESS_MAIN(TestProgramLane)
#include "tst_programlane.moc"
