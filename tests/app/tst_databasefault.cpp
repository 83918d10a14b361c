// The program as a process on a lane of a barrier and a card dispenser,
// started on a terminal.db that is no database: seen through its MQTT status
// message, the terminal is not Ready and names the database; once the file is
// taken away (a new one is made in its place) it becomes Ready by itself.

#include "ProgramProcess.h"
#include "cards/CardSimulator.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "devices/BarrierSim.h"
#include "transport/MqttClient.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using manager::MqttMessage;

namespace {

const QString kStatusTopic = QStringLiteral("deva/ui/status");
// The probe runs every 5 s while the file fails; the terminal then evaluates at once.
const int kRecoveryMsec = 30000;

} // namespace

class TestDatabaseFault : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void notReadyUntilTheFileIsRepaired();

private:
    QString path(const QString& name) const { return mDir.filePath(name); }
    void writeSettings();
    // Waits for a status message that passes the check; the last one seen otherwise.
    QJsonObject awaitStatus(const std::function<bool(const QJsonObject&)>& wanted, int timeout);

    QTemporaryDir mDir;
    MosquittoBroker mBroker;
    BarrierSim mBarrier{mBroker};
    std::unique_ptr<CardSimulator> mCards;
    std::unique_ptr<ProgramProcess> mProgram;
    std::unique_ptr<manager::MqttClient> mProbe;
    QJsonObject mStatus;
};

void TestDatabaseFault::initTestCase() {
    qRegisterMetaType<manager::MqttMessage>();
    QVERIFY(mDir.isValid());
    QVERIFY(mBroker.start());
    QVERIFY(mBarrier.start(1000));
    mCards = std::make_unique<CardSimulator>(mBroker, QStringLiteral("deva"), QStringLiteral("ELR19093"));
    QVERIFY(mCards->start());
    writeSettings();

    mProbe = std::make_unique<manager::MqttClient>();
    mProbe->setHostname(mBroker.host());
    mProbe->setPort(mBroker.port());
    mProbe->setClientId(QStringLiteral("status-probe"));
    connect(mProbe.get(), &manager::MqttClient::message, this, [this](const MqttMessage& message) {
        if (message.topic == kStatusTopic)
            mStatus = QJsonDocument::fromJson(message.payload).object();
    });
    mProbe->subscribe(kStatusTopic);
    mProbe->connect();
    QTRY_VERIFY_WITH_TIMEOUT(mProbe->isConnected(), Timeouts::Round);
}

void TestDatabaseFault::cleanup() {
    if (mProgram && QTest::currentTestFailed())
        qWarning().noquote() << "Program log:\n" + mProgram->log();
}

void TestDatabaseFault::cleanupTestCase() {
    mProgram.reset();
    mProbe.reset();
}

void TestDatabaseFault::writeSettings() {
    writeFile(path("id-serial"), "SN-DB-1\n");
    writeFile(path("id-customs"), "4711\n");
    writeFile(path("id-location"), "56\n");
    // Registered with the card back office: the API key lives in the settings store.
    QVERIFY(QDir(mDir.path()).mkpath(QStringLiteral("home/.config/deva")));
    writeFile(path("home/.config/deva/riva-vuve-vu.conf"), "[General]\napiKey=db-test-key\n");
    const QString conf = QStringLiteral("[log]\nsyslog=false\n\n"
                                        "[barrier]\nurl=tcp://%1\n\n"
                                        "[terminal]\ndeviceId=%2\ncustomsId=%3\nlocationId=%4\n")
                             .arg(mBarrier.url(), path("id-serial"), path("id-customs"), path("id-location"));
    writeFile(path("gui.conf"), conf.toUtf8());
}

QJsonObject TestDatabaseFault::awaitStatus(const std::function<bool(const QJsonObject&)>& wanted,
                                           int timeout) {
    (void)QTest::qWaitFor([&]() { return wanted(mStatus); }, timeout);
    return mStatus;
}

void TestDatabaseFault::notReadyUntilTheFileIsRepaired() {
    QByteArray garbage;
    for (int i = 0; i < 100; ++i)
        garbage += "This is no database.\n";
    writeFile(path("terminal.db"), garbage);

    mProgram = std::make_unique<ProgramProcess>(mDir.path());
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    QVERIFY(mProgram->waitLog(QStringLiteral("[Backend::Database] ERROR: Database not writable : ")));
    const QJsonObject faulty = awaitStatus(
        [](const QJsonObject& status) {
            return status.value("error").toString() == QLatin1String("Database not writable");
        },
        Timeouts::Round);
    QCOMPARE(faulty.value("state").toString(), QStringLiteral("Error"));
    QCOMPARE(faulty.value("error").toString(), QStringLiteral("Database not writable"));
    QVERIFY(!mProgram->log().contains(QStringLiteral("[Terminal] State changed : (2) Ready")));

    // The barrier and the dispenser are up: only the database holds the terminal back.
    QVERIFY(QFile::remove(path("terminal.db")));
    const QJsonObject repaired = awaitStatus(
        [](const QJsonObject& status) { return status.value("state").toString() == QLatin1String("Ready"); },
        kRecoveryMsec);
    QCOMPARE(repaired.value("state").toString(), QStringLiteral("Ready"));
    QCOMPARE(repaired.value("error").toString(), QString());
    QVERIFY(mProgram->log().contains(QStringLiteral("[Backend::Database] Database writable again : ")));
}

QTEST_GUILESS_MAIN(TestDatabaseFault)
#include "tst_databasefault.moc"
