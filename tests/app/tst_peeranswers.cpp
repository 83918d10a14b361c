// The program as a process at a lane of simulators whose service bus answers
// without end or announces an answer far too large, in the middle of a passage.
// The answer is cut off and the call fails as a time-out does: at the exit the
// permission is refused and the driver gets the card back, at the entry the
// passage goes on. The program keeps running, its memory stays near where it
// was, and the next truck passes as usual.

#include "ProgramLane.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace ProgramLanes;

namespace {

// What a passage may add to the program's memory besides the answer: camera
// images, caches. Far below what an unbounded answer takes in its time-out.
const qint64 MemoryGrowthBytes = 96 * 1024 * 1024;

// The card an exit driver inserts, as the entry wrote it.
QString entryCard(const QString& uid) {
    const QJsonObject usage{{"type", "entry"},
                            {"usageCounter", 0},
                            {"deviceId", "SN-ENTRY"},
                            {"locationId", "56"},
                            {"timestamp", "2024-05-02T08:15:00"}};
    const QJsonObject data{{"info", QJsonObject{{"version", 0}, {"customsId", 4711}, {"status", "active"}}},
                           {"usageCounter", 1},
                           {"usageLog", QJsonArray{usage}}};
    const QJsonObject card{{"uid", uid}, {"template", "ORVAv1"}, {"data", data}};
    return QString::fromUtf8(QJsonDocument(card).toJson(QJsonDocument::Compact));
}

} // namespace

class TestPeerAnswers : public QObject {
    Q_OBJECT

private slots:
    // The log of a run that failed: the next start would print it only as the
    // run before, and a failing function starts none.
    void cleanup() {
        if (QTest::currentTestFailed() && mLane.program())
            qWarning().noquote() << "Program log:\n" + mLane.program()->log();
    }
    void initTestCase();
    void cleanupTestCase();
    void oversizedBusAnswer_data();
    void oversizedBusAnswer();

private:
    bool running() { return mLane.program() && mLane.program()->process().state() == QProcess::Running; }
    qint64 memory() { return mLane.program()->residentBytes(); }

    ProgramLane mLane;
    int mCards = 0;
};

void TestPeerAnswers::initTestCase() {
    // The exit first: an entry terminal leaves a card waiting at the reader.
    QVERIFY(mLane.start(ExitModel));
    QVERIFY(mLane.startProgram());
}

void TestPeerAnswers::cleanupTestCase() {
    if (mLane.program())
        qInfo().noquote() << "Program log of the last run:\n" + mLane.program()->log();
}

void TestPeerAnswers::oversizedBusAnswer_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("mode");

    QTest::newRow("exit permission, endless") << ExitModel << "permission"
                                              << "endless";
    QTest::newRow("exit permission, 256 MiB announced") << ExitModel << "permission"
                                                        << "huge";
    QTest::newRow("entry camera data, endless") << EntryModel << "front"
                                                << "endless";
}

void TestPeerAnswers::oversizedBusAnswer() {
    QFETCH(QString, model);
    QFETCH(QString, call);
    QFETCH(QString, mode);

    QVERIFY(running());
    if (mLane.model() != model) {
        QVERIFY(mLane.setModel(model));
        QVERIFY(mLane.ready(0));
    }
    const bool exit = model == ExitModel;
    const auto card = [this]() {
        return entryCard(QStringLiteral("04C0FFEE%1").arg(++mCards, 6, 10, QChar('0')));
    };

    QVERIFY(mLane.esb().setMode(mode, call));
    const int cutOff = mLane.program()->count(QStringLiteral("[HttpClient] ERROR: Answer too large"));
    const qint64 before = memory();
    QVERIFY(before > 0);
    int idle = mLane.idleActions();
    QStringList arguments;
    if (exit) {
        arguments << "--card" << card() << "--expect"
                  << "refused";
    } else {
        // The driver presses the button while the endless answer pours in: on a
        // loaded machine the program may not poll the board for a few hundred
        // milliseconds then, so the press is held longer than a hurried driver's.
        arguments << "--step-ms"
                  << "1000";
    }
    {
        const std::unique_ptr<SimulatorProcess> driver = mLane.startDriver(arguments);
        QVERIFY(driver);
        QVERIFY(ProgramLane::waitEnded(*driver));
        if (exit)
            QVERIFY(ProgramLane::step(*driver, "open").isEmpty());
    }
    QVERIFY(mLane.program()->waitLog(QStringLiteral("[HttpClient] ERROR: Answer too large")));
    QCOMPARE(mLane.program()->count(QStringLiteral("[HttpClient] ERROR: Answer too large")), cutOff + 1);
    QVERIFY(mLane.ready(idle));
    QVERIFY(running());
    const qint64 after = memory();
    qInfo("resident memory: %lld KiB before the passage, %lld KiB after", before / 1024, after / 1024);
    QVERIFY2(after - before < MemoryGrowthBytes,
             qPrintable(QStringLiteral("resident memory grew from %1 to %2 bytes").arg(before).arg(after)));

    // The bus answers again: the next truck passes.
    QVERIFY(mLane.esb().setMode(QStringLiteral("normal"), call));
    idle = mLane.idleActions();
    arguments.clear();
    if (exit)
        arguments << "--card" << card();
    const std::unique_ptr<SimulatorProcess> driver = mLane.startDriver(arguments);
    QVERIFY(driver);
    QVERIFY(ProgramLane::waitEnded(*driver));
    QVERIFY(!ProgramLane::step(*driver, "open").isEmpty());
    QVERIFY(mLane.ready(idle));
}

QTEST_GUILESS_MAIN(TestPeerAnswers)
#include "tst_peeranswers.moc"
