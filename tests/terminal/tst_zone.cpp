// The zone towards the next terminal: occupied by a successful local passage
// while enabled and by the neighbour's reported passage, freed by the
// neighbour or by the time-out, and re-applied on a change of its settings. The
// neighbour is a broker of its own whose retained status the test publishes.

#include "TerminalFixture.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "terminal/RemoteTerminal.h"
#include "terminal/Zone.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

const QString TerminalKey = QStringLiteral("zone/terminal");
const QString TimeoutKey = QStringLiteral("zone/occupancyTimeoutMin");
const QString Occupied = QStringLiteral("[Zone] WARN: Zone is : OCCUPIED");
const QString Free = QStringLiteral("[Zone] WARN: Zone is : FREE");
const QString TimedOut = QStringLiteral("[Zone] WARN: Timed out waiting for Zone to be freed");
const QString Applying = QStringLiteral("[Zone] WARN: Configuration changed. Applying.");

QByteArray status(bool occupied) {
    const QJsonObject json{{"service", true}, {"state", "Ready"}, {"error", ""}, {"occupied", occupied}};
    return QJsonDocument(json).toJson();
}

// A port that nothing listens on: the zone is enabled, the neighbour silent.
quint16 deadPort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

class TestZone : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void url_data();
    void url();
    void disabledNeverOccupied();
    void localPassage();
    void followsNeighbour();
    void timeout_data();
    void timeout();
    void noTimeoutUntilNeighbourFrees_data();
    void noTimeoutUntilNeighbourFrees();
    void timeoutChangedWhileOccupied_data();
    void timeoutChangedWhileOccupied();
    void disablingFreesTheZone();
    void configChanges();

private:
    Zone* build();
    // A zone whose follower has taken the neighbour's retained status (free);
    // null when the neighbour's broker or status did not come.
    Zone* buildWithNeighbour();
    QString neighbourSetting(quint16 port) const;
    void passage(bool result);
    bool neighbourReports(bool occupied);
    // The zone's signals by name, in the order they come.
    QStringList& record();

    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<TerminalFixture> mFixture;
    // The neighbour's broker, one for every test: each publishes the
    // neighbour's status before its zone follows it.
    MosquittoBroker mNeighbour;
    Zone* mZone = nullptr;
    QStringList mSignals;
};

void TestZone::initTestCase() {
    QVERIFY(mNeighbour.start());
}

void TestZone::init() {
    mLog = std::make_unique<LogCapture>();
    mFixture = std::make_unique<TerminalFixture>();
    QVERIFY(mFixture->isValid());
    mSignals.clear();
}

void TestZone::cleanup() {
    mZone = nullptr;
    mFixture.reset();
    mLog.reset();
    // After a failure the next test finds the neighbour's broker new and empty.
    if (QTest::currentTestFailed())
        QVERIFY(mNeighbour.restart());
}

// The terminal's own zone, built with the settings the test made first.
Zone* TestZone::build() {
    mZone = mFixture->build().zone();
    return mZone;
}

Zone* TestZone::buildWithNeighbour() {
    if (!neighbourReports(false))
        return nullptr;
    mFixture->config().set(TerminalKey, neighbourSetting(mNeighbour.port()));
    Zone* zone = build();
    QSignalSpy state(zone->remoteTerminal(), &RemoteTerminal::stateChanged);
    if (!state.wait() || zone->remoteTerminal()->state() != RemoteTerminal::Ready)
        return nullptr;
    return zone;
}

QString TestZone::neighbourSetting(quint16 port) const {
    return QStringLiteral("127.0.0.1:%1/deva/ui").arg(port);
}

void TestZone::passage(bool result) {
    // The terminal relays its engine's end of a passage.
    emit mFixture->terminal().sessionFinished(result);
}

bool TestZone::neighbourReports(bool occupied) {
    return mNeighbour.publish(QStringLiteral("deva/ui/status"), status(occupied), {QStringLiteral("-r")});
}

QStringList& TestZone::record() {
    connect(mZone, &Zone::isOccupiedChanged, this, [this] { mSignals << "isOccupiedChanged"; });
    connect(mZone, &Zone::occupied, this, [this] { mSignals << "occupied"; });
    connect(mZone, &Zone::freed, this, [this] { mSignals << "freed"; });
    return mSignals;
}

void TestZone::url_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("url");

    // %1 is a local port that nothing listens on.
    QTest::newRow("empty: disabled") << ""
                                     << "";
    QTest::newRow("no scheme") << "127.0.0.1:%1/deva/ui"
                               << "mqtt://127.0.0.1:%1/deva/ui";
    QTest::newRow("mqtt scheme") << "mqtt://127.0.0.1:%1/deva/ui"
                                 << "mqtt://127.0.0.1:%1/deva/ui";
    QTest::newRow("other scheme") << "tcp://127.0.0.1:%1/deva/ui"
                                  << "tcp://127.0.0.1:%1/deva/ui";
    QTest::newRow("no path") << "127.0.0.1:%1"
                             << "mqtt://127.0.0.1:%1";
}

void TestZone::url() {
    QFETCH(QString, setting);
    QFETCH(QString, url);

    const QString port = QString::number(deadPort());
    mFixture->config().set(TerminalKey, setting.replace(QStringLiteral("%1"), port));
    Zone* zone = build();

    QCOMPARE(zone->remoteTerminal()->url(), QUrl(url.replace(QStringLiteral("%1"), port)));
    QCOMPARE(zone->isEnabled(), !url.isEmpty());
    QCOMPARE(zone->localTerminal(), &mFixture->terminal());
    QCOMPARE(zone->remoteTerminal()->parent(), zone);
}

void TestZone::disabledNeverOccupied() {
    Zone* zone = build();
    const QStringList& order = record();
    QVERIFY(!zone->isEnabled());

    passage(true);
    QVERIFY(!zone->isOccupied());
    QVERIFY(order.isEmpty());
    QVERIFY(zone->lastChange().isNull());
}

void TestZone::localPassage() {
    mFixture->config().set(TerminalKey, neighbourSetting(deadPort()));
    Zone* zone = build();
    const QStringList& order = record();
    QVERIFY(zone->isEnabled());

    passage(false);
    QVERIFY(!zone->isOccupied());
    QVERIFY(zone->lastChange().isNull());

    const QDateTime before = QDateTime::currentDateTime();
    passage(true);
    QVERIFY(zone->isOccupied());
    QCOMPARE(order, QStringList({"isOccupiedChanged", "occupied"}));
    QCOMPARE(mLog->count(QtWarningMsg, Occupied), 1);
    const QDateTime changed = zone->lastChange();
    QVERIFY(changed >= before && changed <= QDateTime::currentDateTime());

    passage(true);
    passage(false);
    QVERIFY(zone->isOccupied());
    QCOMPARE(order.size(), 2);
    QCOMPARE(zone->lastChange(), changed);
}

void TestZone::followsNeighbour() {
    Zone* zone = buildWithNeighbour();
    QVERIFY(zone);
    const QStringList& order = record();
    QVERIFY(!zone->isOccupied());
    QVERIFY(zone->lastChange().isNull());

    // The neighbour's passage alone occupies the zone; its end frees it.
    QVERIFY(neighbourReports(true));
    QTRY_VERIFY(zone->isOccupied());
    QVERIFY(!zone->lastChange().isNull());
    QCOMPARE(mLog->count(QtWarningMsg, Occupied), 1);
    QVERIFY(neighbourReports(false));
    QTRY_VERIFY(!zone->isOccupied());
    QCOMPARE(order, QStringList({"isOccupiedChanged", "occupied", "isOccupiedChanged", "freed"}));

    // A truck passed here, then reaches the neighbour and passes there.
    passage(true);
    QVERIFY(zone->isOccupied());
    QVERIFY(neighbourReports(true));
    QTRY_VERIFY(zone->remoteTerminal()->isOccupied());
    QVERIFY(zone->isOccupied());
    QVERIFY(neighbourReports(false));
    QTRY_VERIFY(!zone->isOccupied());
    QCOMPARE(order.count("freed"), 2);
    QCOMPARE(mLog->count(QtWarningMsg, Free), 2);
    QCOMPARE(mLog->count(QtWarningMsg, TimedOut), 0);
}

void TestZone::timeout_data() {
    QTest::addColumn<bool>("byNeighbour");

    QTest::newRow("after a local passage") << false;
    QTest::newRow("after the neighbour's passage began") << true;
}

void TestZone::timeout() {
    QFETCH(bool, byNeighbour);

    mFixture->config().set(TimeoutKey, 2);
    Zone* zone = buildWithNeighbour();
    QVERIFY(zone);
    zone->setMinuteMillis(100);
    QSignalSpy freed(zone, &Zone::freed);

    if (byNeighbour) {
        QVERIFY(neighbourReports(true));
        QTRY_VERIFY(zone->isOccupied());
    } else {
        passage(true);
        QVERIFY(zone->isOccupied());
    }
    const QDateTime occupiedAt = zone->lastChange();

    QVERIFY(freed.wait());
    QVERIFY(!zone->isOccupied());
    QVERIFY(zone->lastChange() >= occupiedAt);
    const QStringList warnings = mLog->lines(QtWarningMsg);
    QCOMPARE(warnings.mid(warnings.indexOf(TimedOut), 2), QStringList({TimedOut, Free}));
}

void TestZone::noTimeoutUntilNeighbourFrees_data() {
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("minuteMillis");

    // A timer started with the short minutes would fire at once.
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("negative") << -3 << 1;
    QTest::newRow("beyond the timer's range") << 100000000 << 60000;
}

void TestZone::noTimeoutUntilNeighbourFrees() {
    QFETCH(int, minutes);
    QFETCH(int, minuteMillis);

    // The store refuses a negative time; a command-line override is not checked.
    mFixture->config().addOverrides({{TimeoutKey, minutes}});
    Zone* zone = buildWithNeighbour();
    QVERIFY(zone);
    zone->setMinuteMillis(minuteMillis);
    QSignalSpy freed(zone, &Zone::freed);

    passage(true);
    QVERIFY(neighbourReports(true));
    QTRY_VERIFY(zone->remoteTerminal()->isOccupied());
    QVERIFY(zone->isOccupied());
    QVERIFY(neighbourReports(false));
    QVERIFY(freed.wait());
    QCOMPARE(freed.count(), 1);
    QCOMPARE(mLog->count(QtWarningMsg, TimedOut), 0);
}

void TestZone::timeoutChangedWhileOccupied_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("timesOut");

    // In minutes of 100 ms.
    QTest::newRow("a time-out switched off") << 600 << 0 << false;
    QTest::newRow("a time-out switched on") << 0 << 2 << true;
}

void TestZone::timeoutChangedWhileOccupied() {
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, timesOut);

    mFixture->config().set(TimeoutKey, from);
    Zone* zone = buildWithNeighbour();
    QVERIFY(zone);
    zone->setMinuteMillis(100);
    QSignalSpy freed(zone, &Zone::freed);
    passage(true);
    QVERIFY(zone->isOccupied());

    mFixture->config().set(TimeoutKey, to);
    QCOMPARE(mLog->count(QtWarningMsg, Applying), 1);
    if (!timesOut) {
        QVERIFY(neighbourReports(true));
        QTRY_VERIFY(zone->remoteTerminal()->isOccupied());
        QVERIFY(neighbourReports(false));
    }
    QVERIFY(freed.wait());
    QCOMPARE(mLog->count(QtWarningMsg, TimedOut), timesOut ? 1 : 0);
}

void TestZone::disablingFreesTheZone() {
    mFixture->config().set(TimeoutKey, 0);
    mFixture->config().set(TerminalKey, neighbourSetting(deadPort()));
    Zone* zone = build();
    const QStringList& order = record();
    passage(true);
    QVERIFY(zone->isOccupied());

    mFixture->config().set(TerminalKey, QString());
    QVERIFY(!zone->isEnabled());
    QVERIFY(!zone->isOccupied());
    QCOMPARE(order, QStringList({"isOccupiedChanged", "occupied", "isOccupiedChanged", "freed"}));
    QVERIFY(mLog->contains(QtWarningMsg, Applying));
}

void TestZone::configChanges() {
    Zone* zone = buildWithNeighbour();
    QVERIFY(zone);
    RemoteTerminal* follower = zone->remoteTerminal();
    QSignalSpy urlChanged(follower, &RemoteTerminal::urlChanged);
    const QString connected = QStringLiteral("[RemoteTerminal] Connected to remote terminal broker");

    mFixture->config().set(QStringLiteral("terminal/collectTimeoutSec"), 30);
    QCOMPARE(mLog->count(QtWarningMsg, Applying), 0);

    // Both keys read again; the same neighbour keeps its connection.
    mFixture->config().set(TimeoutKey, 7);
    QCOMPARE(mLog->count(QtWarningMsg, Applying), 1);
    QCOMPARE(urlChanged.count(), 0);
    QVERIFY(follower->isConnected());

    mFixture->config().set(TerminalKey, QStringLiteral("mqtt://") + neighbourSetting(mNeighbour.port()));
    QCOMPARE(mLog->count(QtWarningMsg, Applying), 2);
    QCOMPARE(urlChanged.count(), 0);
    QCOMPARE(mLog->count(QtInfoMsg, connected), 1);

    mFixture->config().set(TerminalKey, neighbourSetting(mNeighbour.port()) + QStringLiteral("/2"));
    QCOMPARE(urlChanged.count(), 1);
    QTRY_COMPARE(mLog->count(QtInfoMsg, connected), 2);
}

QTEST_GUILESS_MAIN(TestZone)
#include "tst_zone.moc"
