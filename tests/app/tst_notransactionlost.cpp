// The program as a process at an entry lane of simulators, played through by
// sim/passage.py while the program is killed without warning and started again
// on the same database, the broker goes away and comes back, and the card back
// office drops the transactions for a while: at the end the back office has
// received every passage's transaction and none is left pending.

#include "ProgramProcess.h"
#include "backend/CardBoSim.h"
#include "backend/EsbSim.h"
#include "backend/WeighingSim.h"
#include "cards/CardSimulator.h"
#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"
#include "devices/BarrierSim.h"
#include "devices/CameraSim.h"
#include "transport/HttpFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kApiKey = QStringLiteral("kill-test-key");
const QString kPlate = QStringLiteral("XYZ1234");
// A whole passage through simulators on a loaded machine.
const int kPassageMsec = 60000;
// Rows left pending are tried again within 60 s and the queue looks every 120 s.
const int kDeliveryMsec = 200000;

// The terminal Ready with a card prepared at the reader, more of them than `prepared`.
bool ready(ProgramProcess& program, int prepared) {
    return QTest::qWaitFor(
        [&]() {
            const QString text = program.log();
            const int at = text.lastIndexOf(QStringLiteral("[Terminal] State changed"));
            return at >= 0 && text.indexOf(QStringLiteral("Ready"), at) >= 0 &&
                   text.count(QStringLiteral("Card prepared")) > prepared;
        },
        kPassageMsec);
}

} // namespace

class TestNoTransactionLost : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void survivesKillsAndOutages();

private:
    QString path(const QString& name) const { return mDir.filePath(name); }
    void writeSettings();
    // A new run of the program, Ready with a card at the reader.
    bool startProgram();
    // One truck through the entry lane; true when sim/passage.py says done.
    bool drive();
    // Every transaction row of the database: uuid to send status.
    QMap<QString, QString> rows();

    QTemporaryDir mDir;
    MosquittoBroker mBroker;
    HttpFixture::Certificates mCerts;
    CameraSettingsFile mCameraSettings;
    BarrierSim mBarrier{mBroker};
    CameraSim mCameras{mBroker};
    CardBoSim mCardBo{mBroker};
    EsbSim mEsb{mBroker};
    WeighingSim mWeighing{mBroker};
    SimulatorProcess mServices{QStringLiteral("services")};
    std::unique_ptr<CardSimulator> mCards;
    std::unique_ptr<ProgramProcess> mProgram;
    int mDone = 0;
};

void TestNoTransactionLost::initTestCase() {
    QVERIFY(mDir.isValid());
    QVERIFY(mBroker.start());
    QVERIFY(mCerts.make());
    QVERIFY(mCameraSettings.write(CameraSettingsFile::standard()));
    QVERIFY(mBarrier.start(1000));
    QVERIFY(mCameras.start({"alpr1=plate@127.0.0.2", "alpr2=plate@127.0.0.3", "ccr1=container@127.0.0.4"}));
    QVERIFY(mCardBo.start(mCerts.path("server.crt"), mCerts.path("server.key"), mCerts.path("ca.crt"),
                          {"--registered", "--api-key", kApiKey}));
    QVERIFY(mEsb.start());
    QVERIFY(mWeighing.start());
    mCards = std::make_unique<CardSimulator>(mBroker, QStringLiteral("deva"), QStringLiteral("ELR19093"));
    QVERIFY(mCards->start());
    QVERIFY(mServices.start({"--host", mBroker.host(), "--port", QString::number(mBroker.port())}));
    // The cameras post to the address the Ethernet link reports; the loopback is reachable here.
    QVERIFY(mBroker.publish(
        "sim/services/control",
        R"({"cmd":"ethernet","state":{"ipv4":{"address":"127.0.0.1","netmask":"255.0.0.0","gateway":"127.0.0.1","dns0":"127.0.0.1","dns1":""}}})",
        {"-q", "1"}));
    writeSettings();
}

void TestNoTransactionLost::cleanupTestCase() {
    if (mProgram && QTest::currentTestFailed())
        qWarning().noquote() << "Program log:\n" + mProgram->log();
    mProgram.reset();
}

void TestNoTransactionLost::writeSettings() {
    for (const char* dir : {"home/.config/deva", "gpio", "system"})
        QVERIFY(QDir(mDir.path()).mkpath(QString::fromLatin1(dir)));
    writeFile(path("id-serial"), "SN-KILL-1\n");
    writeFile(path("id-customs"), "4711\n");
    writeFile(path("id-location"), "56\n");
    writeFile(path("home/.config/deva/riva-vuve-vu.conf"), "[General]\napiKey=" + kApiKey.toUtf8() + "\n");
    const QString conf =
        QStringLiteral("[log]\nsyslog=false\n\n"
                       "[cameras]\nalpr1=%1\nalpr2=%2\nccr1=%3\nserverPort=%4\nsettingsFile=%5\n"
                       "statusIntervalMsec=0\n\n"
                       "[barrier]\nurl=tcp://%6\n\n"
                       "[card-bo]\nurl=%7\nrootCA=%8\npubCert=%9\nprivKey=%10\nignoreSslErrors=false\n\n"
                       "[esb]\nurl=%11\n\n"
                       "[local]\nurl=%12\nscaleId=SCALE-01\n\n"
                       "[terminal]\ndeviceId=%13\ncustomsId=%14\nlocationId=%15\n")
            .arg(mCameras.url("alpr1").toString(), mCameras.url("alpr2").toString(),
                 mCameras.url("ccr1").toString(), QString::number(freePort()))
            .arg(QDir(QStringLiteral(GATE_BINARY_DIR "/program"))
                     .relativeFilePath(QCoreApplication::applicationDirPath() + "/" +
                                       mCameraSettings.relativePath()),
                 mBarrier.url(), mCardBo.url(), mCerts.path("ca.crt"), mCerts.path("client.crt"),
                 mCerts.path("client.key"), mEsb.url(), mWeighing.url())
            .arg(path("id-serial"), path("id-customs"), path("id-location"));
    writeFile(path("gui.conf"), conf.toUtf8());
}

bool TestNoTransactionLost::startProgram() {
    if (mProgram)
        qInfo().noquote() << "Program log of the run before:\n" + mProgram->log();
    mProgram = std::make_unique<ProgramProcess>(mDir.path());
    mProgram->start(mBroker.port());
    return ready(*mProgram, 0);
}

bool TestNoTransactionLost::drive() {
    const int prepared = mProgram->count(QStringLiteral("Card prepared"));
    SimulatorProcess driver(QStringLiteral("passage"));
    if (!driver.start({"--host", mBroker.host(), "--port", QString::number(mBroker.port()), "--gpio",
                       path("gpio"), "--step-ms", "300", "--wait-s", "45", "--road", "entry", "--plate",
                       kPlate}))
        return false;
    const auto ended = [&driver]() {
        const QList<QJsonObject>& steps = driver.events();
        if (!steps.isEmpty()) {
            const QString last = steps.last().value("step").toString();
            if (last == QLatin1String("done") || last == QLatin1String("failed"))
                return true;
        }
        return !driver.isRunning();
    };
    if (!QTest::qWaitFor(ended, kPassageMsec))
        qWarning("sim/passage.py did not finish");
    const QList<QJsonObject>& steps = driver.events();
    const bool done = !steps.isEmpty() && steps.last().value("step").toString() == QLatin1String("done");
    if (done)
        ++mDone;
    else
        qWarning().noquote() << "Passage not done:" << (steps.isEmpty() ? QJsonObject() : steps.last());
    // The next truck finds a card waiting.
    return done && ready(*mProgram, prepared);
}

QMap<QString, QString> TestNoTransactionLost::rows() {
    QMap<QString, QString> found;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        db.setDatabaseName(path("terminal.db"));
        if (db.open()) {
            QSqlQuery query(db);
            query.exec(QStringLiteral("SELECT uuid, sendStatus FROM Transactions"));
            while (query.next())
                found.insert(query.value(0).toString(), query.value(1).toString());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    return found;
}

void TestNoTransactionLost::survivesKillsAndOutages() {
    QVERIFY(startProgram());

    // Killed the moment the truck is through: the transaction may be on its way.
    QVERIFY(drive());
    mProgram->killHard();
    QVERIFY(startProgram());

    // The back office drops every transaction; the next one stays pending and
    // the program is killed with it pending.
    QVERIFY(mCardBo.setMode("drop", "transaction"));
    QVERIFY(drive());
    QVERIFY(
        QTest::qWaitFor([this]() { return mCardBo.requests("/transaction").size() >= 2; }, Timeouts::Round));
    mProgram->killHard();

    // The broker goes away and comes back while the program is down.
    QVERIFY(mBroker.restart());
    QVERIFY(mBroker.publish(
        "sim/services/control",
        R"({"cmd":"ethernet","state":{"ipv4":{"address":"127.0.0.1","netmask":"255.0.0.0","gateway":"127.0.0.1","dns0":"127.0.0.1","dns1":""}}})",
        {"-q", "1"}));
    QVERIFY(startProgram());
    QVERIFY(drive());

    // The back office is back: everything pending reaches it.
    QVERIFY(mCardBo.setMode("normal", "transaction"));
    QCOMPARE(mDone, 3);

    const auto delivered = [this]() {
        const QMap<QString, QString> stored = rows();
        if (stored.size() < mDone)
            return false;
        for (const QString& status : stored) {
            if (status != QLatin1String("OK"))
                return false;
        }
        return true;
    };
    const bool allSent = QTest::qWaitFor(delivered, kDeliveryMsec);
    const QMap<QString, QString> stored = rows();
    QMap<QString, int> received;
    for (const QJsonObject& request : mCardBo.requests("/transaction"))
        ++received[request.value("body").toObject().value("transactionUid").toString()];
    int duplicates = 0;
    for (auto it = received.cbegin(); it != received.cend(); ++it)
        duplicates += it.value() - 1;
    qInfo().noquote() << QStringLiteral("%1 passages, %2 rows, %3 requests to the back office, %4 of them "
                                        "repeats (dropped attempts included)")
                             .arg(mDone)
                             .arg(stored.size())
                             .arg(mCardBo.requests("/transaction").size())
                             .arg(duplicates);
    QVERIFY2(allSent, qPrintable(QStringList(stored.values()).join(',')));
    QCOMPARE(stored.size(), mDone);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QVERIFY2(received.contains(it.key()), qPrintable(it.key()));
}

QTEST_GUILESS_MAIN(TestNoTransactionLost)
#include "tst_notransactionlost.moc"
