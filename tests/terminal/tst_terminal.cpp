// The terminal hub's accessors and wiring: occupancy, card level by type, the
// software-update progress it reports, the storage box it counts and resets,
// connections that start() makes and stop() drops, and the database's part in
// its readiness.

#include "TerminalFixture.h"
#include "backend/DatabaseFixture.h"
#include "common/LogCapture.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The model decides the terminal's type, and with it whether the card level comes from the
// cartridge or from the storage box.
const QString EntryModel = QStringLiteral("ELR19093");
const QString ExitModel = QStringLiteral("ELG0909");
const QString UpdateStatus = QStringLiteral("deva/update/status");
const QString UpdateProgress = QStringLiteral("deva/update/progress");
const QString Disposed = QStringLiteral("deva/dispenser/card/disposed");
// Unused by the terminal; polled after the button's pin.
const int MarkerPin = 7;

// Parse errors are not reported: text that is no JSON object gives an empty object, so a slip in a
// row's literal shows up as a message without fields.
QJsonObject json(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// Each test has a fixture of its own. Settings that matter from the beginning are set before
// build(), and messages are followed once start() has run. Spies are created after the steps they
// should not count.
class TestTerminal : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void occupied_data();
    void occupied();
    void cardLevel_data();
    void cardLevel();
    void cardLevelSignals();
    void updateProgress_data();
    void updateProgress();
    void cardDisposed_data();
    void cardDisposed();
    void buttonPress_data();
    void buttonPress();
    void startStopStart();
    void databaseInReadiness();

private:
    // A press and release of the driver's button, seen through the board's poll.
    void pressButton();

    std::unique_ptr<TerminalFixture> mFixture;
};

void TestTerminal::init() {
    mFixture = std::make_unique<TerminalFixture>();
    QVERIFY(mFixture->isValid());
}

// Spies, log captures and locks are locals of the tests, so they are gone before the fixture and
// its terminal.
void TestTerminal::cleanup() {
    mFixture.reset();
}

// Needs a terminal that is built and started. A failing check in here returns to the caller, which
// then goes on to its own comparisons.
void TestTerminal::pressButton() {
    // A whole poll pass first: until then the board's record of the pin reads
    // high, and a press would go unseen. The marker pin is polled last.
    manager::MIOBoard* board = mFixture->terminal().board();
    QSignalSpy pins(board, &manager::MIOBoard::gpioStateChanged);
    // The spy already listens when the marker becomes an input to report. Its 0 tells that the
    // button's pin was read earlier in the same pass.
    board->setGpioDir(MarkerPin, 1);
    QTRY_VERIFY(pins.contains(QVariantList({MarkerPin, 0})));

    manager::Button* button = mFixture->terminal().button();
    QSignalSpy pressed(button, &manager::Button::pressed);
    QSignalSpy released(button, &manager::Button::released);
    mFixture->gpio().setLevel(0, 1);
    // The level must hold until the poll has seen it. Set back to 0 at once, the pin could look
    // unchanged to the next pass, and neither signal would come.
    QVERIFY(pressed.wait());
    mFixture->gpio().setLevel(0, 0);
    QVERIFY(released.wait());
}

void TestTerminal::occupied_data() {
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<bool>("occupied");

    // Rows come from the enum itself, so a state added to Session is tested without a change here
    // and is expected to count as occupied.
    const QMetaEnum states = QMetaEnum::fromType<Session::State>();
    for (int i = 0; i < states.keyCount(); ++i) {
        const auto state = Session::State(states.value(i));
        QTest::newRow(states.key(i)) << state << (state != Session::Idle);
    }
}

void TestTerminal::occupied() {
    QFETCH(Session::State, state);
    QFETCH(bool, occupied);

    Terminal& terminal = mFixture->build();
    terminal.start();
    // From Idle, so that every row but Idle itself is a change of the session.
    terminal.session()->setState(Session::Idle);
    // Created after the step to Idle, so that step is not counted.
    QSignalSpy changed(&terminal, &Terminal::isOccupiedChanged);
    terminal.session()->setState(state);

    QCOMPARE(terminal.isOccupied(), occupied);
    // Setting Idle on an idle session is no change and gives no signal.
    QCOMPARE(changed.count(), state == Session::Idle ? 0 : 1);
}

void TestTerminal::cardLevel_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("level");

    // The cartridge is 80 % full, the box 30 %.
    QTest::newRow("no type") << "" << 0 << "EMPTY";
    QTest::newRow("unknown model") << "XY-1" << 0 << "EMPTY";
    QTest::newRow("entry terminal: the cartridge") << EntryModel << 80 << "ALMOST_FULL";
    QTest::newRow("exit terminal: the box") << ExitModel << 30 << "OK";
}

void TestTerminal::cardLevel() {
    QFETCH(QString, model);
    QFETCH(int, percent);
    QFETCH(QString, level);

    // With a capacity of 10 the three cards below make the box 30 % full.
    mFixture->config().set(QStringLiteral("terminal/storageBoxCapacity"), 10);
    Terminal& terminal = mFixture->build();
    terminal.start();
    terminal.storageBox()->incrCount(3);
    mFixture->dispenserStatus(QJsonObject{{"cartridgePercent", 80}});
    // The model comes last, so the level has to be right for contents that were known before the
    // type.
    mFixture->dispenserModel(model);

    QCOMPARE(terminal.cardLevelPercent(), percent);
    QCOMPARE(terminal.cardLevel(), level);
}

void TestTerminal::cardLevelSignals() {
    // Three cards are then 30 %, which moves the box from EMPTY to OK and so changes both
    // percentage and level. Of 250 they would be 1 %, the level would stay EMPTY, and the last
    // comparison would fail.
    mFixture->config().set(QStringLiteral("terminal/storageBoxCapacity"), 10);
    Terminal& terminal = mFixture->build();
    terminal.start();
    mFixture->dispenserModel(EntryModel);
    QSignalSpy percent(&terminal, &Terminal::cardLevelPercentChanged);
    QSignalSpy level(&terminal, &Terminal::cardLevelChanged);

    mFixture->dispenserStatus(QJsonObject{{"cartridgePercent", 50}, {"cartridge", "ok"}});
    // One message with two fields gives one signal of each kind.
    QCOMPARE(percent.count(), 1);
    QCOMPARE(level.count(), 1);
    // The box is relayed on an entry terminal too, although its level is not the card level there.
    terminal.storageBox()->incrCount(3);
    QCOMPARE(percent.count(), 2);
    QCOMPARE(level.count(), 2);
}

void TestTerminal::updateProgress_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("progress");
    QTest::addColumn<QString>("oper");
    QTest::addColumn<int>("percent");

    // Null, not merely empty: updateProgress() delivers no message for a null array and expects no
    // report at all for a null string.
    const QByteArray none;
    const QString nothing;
    QTest::newRow("downloading") << QByteArray(R"({"state":"Downloading"})")
                                 << QByteArray(R"({"percent":40,"progress":100})") << "Downloading" << 40;
    // The message's own 30 is not passed on here, unlike the 40 in the row above.
    QTest::newRow("installing") << QByteArray(R"({"state":"Installing"})")
                                << QByteArray(R"({"percent":30,"progress":200})") << "Installing" << 0;
    // The progress message is enough by itself, without any state before it. A failure is reported
    // with 100, not with the 0 it carries.
    QTest::newRow("installation failed")
        << none << QByteArray(R"({"percent":0,"progress":104})") << "Installation failed" << 100;
    QTest::newRow("the service's own failure")
        << QByteArray(R"({"state":"Download failed"})") << none << "Download failed" << 100;
    QTest::newRow("installation success")
        << none << QByteArray(R"({"percent":100,"progress":204})") << "Updated" << 100;
    QTest::newRow("checking for updates")
        << QByteArray(R"({"state":"Checking for updates"})") << none << nothing << 0;
    // The state must match a known failure text such as "Download failed"; the bare word is
    // ignored.
    QTest::newRow("Failed is no failure") << QByteArray(R"({"state":"Failed"})") << none << nothing << 0;
    // A percentage that arrives while nothing is being downloaded or installed is dropped.
    QTest::newRow("percent while idle") << QByteArray(R"({"state":"Idle"})")
                                        << QByteArray(R"({"percent":50,"progress":100})") << nothing << 0;
}

void TestTerminal::updateProgress() {
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, progress);
    QFETCH(QString, oper);
    QFETCH(int, percent);

    Terminal& terminal = mFixture->build();
    terminal.start();
    QSignalSpy reported(&terminal, &Terminal::updateProgress);
    // The state goes first, because the meaning of the percentage depends on it.
    if (!status.isNull())
        mFixture->deliver(UpdateStatus, json(status));
    if (!progress.isNull())
        mFixture->deliver(UpdateProgress, json(progress));

    if (oper.isNull()) {
        QCOMPARE(reported.count(), 0);
        return;
    }
    QVERIFY(!reported.isEmpty());
    // Each of the two messages may cause a report, so the last one is compared, and their number
    // is left open.
    QCOMPARE(reported.last(), QVariantList({oper, percent}));
}

void TestTerminal::cardDisposed_data() {
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("logged");

    QTest::newRow("with its card") << "04A1B2C3"
                                   << "04A1B2C3";
    QTest::newRow("without a card") << ""
                                    << "<none>";
}

void TestTerminal::cardDisposed() {
    QFETCH(QString, uid);
    QFETCH(QString, logged);

    Terminal& terminal = mFixture->build();
    terminal.start();
    // Four cards beforehand, so the disposal must add to the count and not merely set it.
    terminal.storageBox()->incrCount(4);
    if (!uid.isEmpty())
        terminal.cardIssuer()->setCurrCard(Tag::Ptr::create(uid, Tag::MifareClassic1K));
    LogCapture log;
    mFixture->deliver(Disposed, QJsonObject{});

    QCOMPARE(terminal.storageBox()->count(), 5);
    // The filter leaves the lines that contain "Card", and their order counts. The second already
    // shows 5 cards, 2 % of 250, so the box is counted up before it is logged.
    QCOMPARE(log.lines(QtInfoMsg).filter(QStringLiteral("Card")),
             QStringList({"[Terminal] Card disposed : uid=" + logged,
                          "[Terminal] Card Storage box : EMPTY (2%, 5 of 250)"}));
}

void TestTerminal::buttonPress_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("after");

    QTest::newRow("entry terminal") << EntryModel << 5 << 5;
    QTest::newRow("no type") << "" << 5 << 5;
    QTest::newRow("exit terminal") << ExitModel << 5 << 0;
    // Here the count is 0 before and after, so the log lines alone show that the button was acted
    // on.
    QTest::newRow("exit terminal, empty box") << ExitModel << 0 << 0;
}

void TestTerminal::buttonPress() {
    QFETCH(QString, model);
    QFETCH(int, count);
    QFETCH(int, after);

    Terminal& terminal = mFixture->build();
    terminal.start();
    mFixture->dispenserModel(model);
    terminal.storageBox()->incrCount(count);
    LogCapture log;
    pressButton();

    QCOMPARE(terminal.storageBox()->count(), after);
    const bool reset = model == ExitModel;
    // int(reset) demands exactly one line on an exit terminal and none elsewhere: other types
    // ignore the button without a warning.
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Internal button pressed"), int(reset));
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Resettig card storage box counter"), int(reset));
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Card Storage box : EMPTY (0%, 0 of 250)"), int(reset));
}

void TestTerminal::startStopStart() {
    // One disposed card is then 10 % of the box. Of 250 it would be 0 %, the percentage would not
    // change, and the level count near the end would be one short.
    mFixture->config().set(QStringLiteral("terminal/storageBoxCapacity"), 10);
    Terminal& terminal = mFixture->build();
    mFixture->dispenserModel(ExitModel);
    // Not connected yet: nothing follows the model.
    QCOMPARE(terminal.type(), QString());
    LogCapture log;
    QSignalSpy state(&terminal, &Terminal::stateChanged);

    terminal.start();
    // A second start() does nothing while the terminal runs, and likewise a second stop() once it
    // is stopped. The single log lines show it.
    terminal.start();
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Starting Terminal engine"), 1);
    terminal.stop();
    terminal.stop();
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Stopping Terminal engine"), 1);
    QCOMPARE(terminal.state(), Terminal::Stopped);
    QCOMPARE(terminal.reason(), QStringLiteral("User request"));
    // The first evaluation's Error, then Stopped.
    QCOMPARE(state.count(), 2);
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] State changed : (4) Stopped (reason=User request)"), 1);
    // The state report is for Ready and Error only.
    QCOMPARE(log.containing(QStringLiteral("TERMINAL STATE")).size(), 1);

    // Stopped: nothing is followed.
    mFixture->deliver(Disposed, QJsonObject{});
    QCOMPARE(terminal.storageBox()->count(), 0);

    terminal.start();
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Starting Terminal engine"), 2);
    // New spies and a cleared log, so that what follows counts from the restart alone.
    QSignalSpy occupied(&terminal, &Terminal::isOccupiedChanged);
    QSignalSpy progress(&terminal, &Terminal::updateProgress);
    QSignalSpy level(&terminal, &Terminal::cardLevelPercentChanged);
    QSignalSpy type(&terminal, &Terminal::typeChanged);
    log.clear();

    // One event for each connection that start() makes. If stop() had left one in place, the
    // restart would double it, and the card would be counted twice or a signal or log line would
    // come twice.
    mFixture->deliver(Disposed, QJsonObject{});
    mFixture->deliver(UpdateStatus, json(R"({"state":"Installing"})"));
    mFixture->dispenserStatus(QJsonObject{{"cartridgePercent", 60}});
    mFixture->dispenserModel(EntryModel);
    mFixture->config().set(QStringLiteral("terminal/collectTimeoutSec"), 30);
    mFixture->config().set(QStringLiteral("esb/hbIntervalSec"), 30);
    terminal.session()->setState(Session::Idle);

    QCOMPARE(terminal.storageBox()->count(), 1);
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Card disposed : uid=<none>"), 1);
    QCOMPARE(progress.count(), 1);
    QCOMPARE(level.count(), 2); // the box's level, then the cartridge's
    QCOMPARE(type.count(), 1);
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Dispenser model changed : ELR19093"), 1);
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Terminal type changed : CARD_VENDING_MACHINE"), 1);
    // Two settings were set above, yet one such line is expected.
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Configuration changed. Applying."), 1);
    // The session is not idle after the start, so the step to Idle is a real change.
    QCOMPARE(occupied.count(), 1);
}

// Another process locks the file: the next write fails, the terminal stops
// taking trucks until the database writes again, and says why.
void TestTerminal::databaseInReadiness() {
    Terminal& terminal = mFixture->build();
    // Registered: the back office passes, so the database is the first check that can fail.
    terminal.database()->setParam(QStringLiteral("apiKey"), QStringLiteral("key"));
    terminal.start();
    // With the database writable, the terminal still ends in Error, for a reason further down its
    // checks. That text is kept as found, to be recognised again after the lock is gone.
    QTRY_COMPARE(terminal.state(), Terminal::Error);
    const QString hardware = terminal.reason();
    // If the database were the reason already, waiting for it below would prove nothing.
    QVERIFY(hardware != QLatin1String("Database not writable"));

    DatabaseLock lock(QDir(mFixture->dirPath()).filePath(QStringLiteral("terminal.db")));
    QVERIFY(lock.held());
    // The failed write is how the terminal learns of the lock.
    QVERIFY(!terminal.database()->setParam(QStringLiteral("probe"), QStringLiteral("1")));
    // The database is checked before the hardware, so its reason takes the other's place. The
    // state is Error both times, and the reason alone tells them apart.
    QTRY_COMPARE(terminal.reason(), QStringLiteral("Database not writable"));
    QCOMPARE(terminal.state(), Terminal::Error);

    lock.release();
    // No write is made here after the release: the database's own periodic probe has to find that
    // it can write again. Three intervals leave room for a probe that has just failed.
    QTRY_COMPARE_WITH_TIMEOUT(terminal.reason(), hardware, 3 * Backend::Database::ProbeInterval);
}

QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_terminal.moc"
