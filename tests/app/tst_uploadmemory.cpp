// The program as a process, its camera listener sent twenty readings of 5 MiB
// at once from the addresses of its four cameras: every one is answered and
// read, and the program's memory comes back near where it was, beside the last
// reading each camera keeps. No broker: the cameras' posts need none.

#include "CameraUploads.h"
#include "ProgramProcess.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const int Uploads = 20;
// The last reading of each of the four cameras, with its image, and room for
// what the program's own work adds meanwhile.
const qint64 KeptBytes = 48 * 1024 * 1024;

} // namespace

class TestUploadMemory : public QObject {
    Q_OBJECT

private slots:
    void memoryComesBackAfterUploads();
};

void TestUploadMemory::memoryComesBackAfterUploads() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Cameras nobody answers at: their status calls fail at once, their posts count.
    writeFile(dir.filePath("gui.conf"),
              QStringLiteral(
                  "[log]\nsyslog=false\n\n[cameras]\nalpr1=http://127.0.0.2:9\nalpr2=http://127.0.0.3:9\n"
                  "ccr1=http://127.0.0.4:9\nccr2=http://127.0.0.5:9\nserverPort=%1\n"
                  "statusIntervalMsec=0\n")
                  .arg(FreePort::find())
                  .toUtf8());
    ProgramProcess program(dir.path());
    const FreePort::Closed noBroker;
    const quint16 port = program.startListening(noBroker.port());
    QVERIFY(port != 0);
    const qint64 before = program.residentBytes();
    QVERIFY(before > 0);

    const QList<QPair<QString, QByteArray>> cameras{{"127.0.0.2", "/alpr/plate"},
                                                    {"127.0.0.3", "/alpr/plate"},
                                                    {"127.0.0.4", "/ccr/container"},
                                                    {"127.0.0.5", "/ccr/container"}};
    int answered = CameraUploads::post(port, cameras, Uploads, 4 * Timeouts::Round);
    // The listener's own account of what it closed, and why.
    const auto closings = [&program]() {
        return program.log()
            .split(QLatin1Char('\n'))
            .filter(QStringLiteral("[HttpServer]"))
            .filter(QRegularExpression(QStringLiteral("WARN|ERROR|Closed|Dropping")));
    };
    // This test's one thread feeds all twenty uploads; a crowded machine may
    // leave one unfed past the listener's idle bound, which then closes it as
    // it closes any silent peer. Only those are posted again, once; any other
    // closing fails the test.
    const QStringList closed = closings();
    const bool onlySilent =
        !closed.isEmpty() && closed.filter(QStringLiteral("(no data for ")).size() == closed.size();
    if (answered < Uploads && onlySilent) {
        qWarning().noquote() << "Posted again, after the listener closed them as silent:\n" +
                                    closed.join('\n');
        answered += CameraUploads::post(port, cameras, Uploads - answered, 4 * Timeouts::Round);
    }
    QVERIFY2(answered == Uploads, qPrintable(QStringLiteral("%1 of %2 answered; the listener's lines:\n%3")
                                                 .arg(answered)
                                                 .arg(Uploads)
                                                 .arg(closings().join(QLatin1Char('\n')))));
    // Each reading is parsed off the main thread, one camera at a time: on two
    // busy cores the 100 MiB take a while.
    QVERIFY(QTest::qWaitFor(
        [&]() {
            return program.count(QStringLiteral("Plate : BNC1234")) +
                       program.count(QStringLiteral("Container : MSCU1234565")) ==
                   Uploads;
        },
        4 * Timeouts::Round));

    qint64 after = 0;
    const bool cameBack = QTest::qWaitFor(
        [&]() {
            after = program.residentBytes();
            return after - before < KeptBytes;
        },
        Timeouts::Round);
    qInfo("resident memory: %lld KiB before the uploads, %lld KiB after", before / 1024, after / 1024);
    QVERIFY2(cameBack,
             qPrintable(QStringLiteral("resident memory grew from %1 to %2 bytes").arg(before).arg(after)));
}

QTEST_GUILESS_MAIN(TestUploadMemory)
#include "tst_uploadmemory.moc"
