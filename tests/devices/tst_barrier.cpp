// The barrier controller link against the Modbus TCP simulator (sim/barrier.py),
// driven through its MQTT control topic on a local broker, and against a raw
// controller in this file for replies cut off inside the Modbus TCP header or
// sent twice.

#include "BarrierSim.h"
#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "common/LogCapture.h"
#include "common/Outcome.h"
#include "common/Timeouts.h"
#include "devices/Barrier.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using manager::Barrier;

namespace {

// Long enough for a status poll to see the boom moving.
const int MoveMsec = 2500;
// How long the link waits for each answer (barrier/timeout). A loaded machine
// may keep the simulator from answering for a good part of a second: a link
// that gave up on it would drop and come back, and a case that counts the
// link's states would see that too. Only the cases of a controller that stops
// answering use the short bound, which is what they are about.
const int AnswerMsec = Timeouts::Prompt;
const int ShortAnswerMsec = 500;
// The link's delay before it connects again, shortened for the tests; a
// dropped link comes back after one, a refused attempt adds one more.
const int ReconnectDelayMsec = 500;
const int ReconnectMsec = 3 * ReconnectDelayMsec + Timeouts::Round;

QByteArray fixedStatus(quint32 word) {
    return "{\"cmd\": \"status\", \"word\": " + QByteArray::number(word) + "}";
}

// A controller on a free 127.0.0.1 port that answers every request at once,
// either properly, with a reply that stops inside the 7-byte Modbus TCP
// header, or properly twice in one go (as the answers to a request and to its
// resent copy, which share the transaction id, arrive after a stall). The
// status word it reports is set directly.
class RawController {
public:
    enum Reply { Proper, FirstThreeBytes, ZeroLength, Twice };

    RawController() {
        QObject::connect(&mServer, &QTcpServer::newConnection, &mServer, [this]() {
            while (QTcpSocket* socket = mServer.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket]() { answer(*socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket]() {
                    mBuffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    bool listen() { return mServer.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("127.0.0.1:%1").arg(mServer.serverPort()); }
    void setReply(Reply reply) { mReply = reply; }
    void setStatus(quint32 word) { mStatus = word; }
    int requests() const { return mRequests; }

private:
    void answer(QTcpSocket& socket) {
        QByteArray& buffer = mBuffers[&socket];
        buffer += socket.readAll();
        while (buffer.size() >= 7) {
            const int length = (quint8(buffer[4]) << 8) | quint8(buffer[5]);
            if (buffer.size() < 6 + length)
                return;
            const QByteArray request = buffer.left(6 + length);
            buffer.remove(0, 6 + length);
            ++mRequests;
            const QByteArray answer = reply(request);
            socket.write(mReply == Twice ? answer + answer : answer);
        }
    }

    QByteArray reply(const QByteArray& request) const {
        const QByteArray header = request.left(4);
        const char unit = request[6];
        if (mReply == ZeroLength)
            return header + QByteArray("\0\0", 2) + unit;
        QByteArray pdu;
        const char function = request[7];
        if (function == 3) {
            // Registers 1 to 6: the status word, two ignored registers, free loops.
            const quint16 words[] = {quint16(mStatus >> 16), quint16(mStatus), 0, 0, 0, 0};
            pdu += function;
            pdu += char(sizeof(words));
            for (quint16 word : words)
                pdu += bigEndian(word);
        } else {
            // A written register is echoed.
            pdu = request.mid(7, 5);
        }
        const int length = pdu.size() + 1;
        const QByteArray full = header + bigEndian(quint16(length)) + unit + pdu;
        return mReply == FirstThreeBytes ? full.left(3) : full;
    }

    static QByteArray bigEndian(quint16 word) {
        QByteArray bytes;
        bytes.append(char(word >> 8));
        bytes.append(char(word & 0xff));
        return bytes;
    }

    QHash<QTcpSocket*, QByteArray> mBuffers;
    Reply mReply = Proper;
    quint32 mStatus = 1;
    int mRequests = 0;
    // Last, so that it goes first: its connections still reach the buffers as
    // they close.
    QTcpServer mServer;
};

} // namespace

class TestBarrier : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parseUrl_data();
    void parseUrl();
    void withoutAddress_data();
    void withoutAddress();
    void openAndClose();
    void priorityOpenAndClose();
    void openTakenBoomNotMoved();
    void statusWord_data();
    void statusWord();
    void loopWords_data();
    void loopWords();
    void commandSentOnceWhenAnsweredLate();
    void unansweredPolls_data();
    void unansweredPolls();
    void reconnectDecodesStatusAgain_data();
    void reconnectDecodesStatusAgain();
    void readyFromTheFirstWord();
    void refusedReconnectsRepeat();
    void configurationChange();
    void badSettings();
    void badReplies_data();
    void badReplies();
    void destroyedWithRequestsPending();
    void cutHeaders_data();
    void cutHeaders();
    void answeredTwice();

private:
    void startSim(BarrierSim& sim);
    void connectBarrier();
    void control(const QByteArray& json) { QVERIFY(mSim->control(json)); }

    MosquittoBroker mBroker;
    std::unique_ptr<QTemporaryDir> mDir;
    std::unique_ptr<Config> mConfig;
    std::unique_ptr<BarrierSim> mSim;
    std::unique_ptr<Barrier> mBarrier;
    // Every state the barrier went through, as "State (reason)".
    QStringList mHistory;
};

void TestBarrier::initTestCase() {
    QVERIFY(mBroker.start());
}

void TestBarrier::init() {
    mDir = std::make_unique<QTemporaryDir>();
    QVERIFY(mDir->isValid());
    mConfig = std::make_unique<Config>(mDir->filePath(QStringLiteral("gui.conf")), configDefaults());
    mConfig->set(QStringLiteral("barrier/timeout"), AnswerMsec);
    mConfig->set(QStringLiteral("barrier/retries"), 0);
    mSim = std::make_unique<BarrierSim>(mBroker);
    mHistory.clear();
}

void TestBarrier::cleanup() {
    mBarrier.reset();
    mSim.reset();
    mConfig.reset();
    mDir.reset();
}

void TestBarrier::startSim(BarrierSim& sim) {
    QVERIFY(sim.start(MoveMsec));
}

void TestBarrier::connectBarrier() {
    startSim(*mSim);
    mConfig->set(QStringLiteral("barrier/url"), mSim->url());
    mBarrier = std::make_unique<Barrier>(*mConfig);
    mBarrier->setReconnectDelay(ReconnectDelayMsec);
    connect(mBarrier.get(), &Barrier::stateChanged, this, [this]() {
        const QString reason = mBarrier->reason();
        mHistory.append(mBarrier->stateString() + (reason.isEmpty() ? QString() : " (" + reason + ")"));
    });
    QTRY_COMPARE(mBarrier->state(), Barrier::Ready);
    mHistory.clear();
}

void TestBarrier::parseUrl_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("bare address") << "10.0.0.5"
                                  << "10.0.0.5" << 502;
    QTest::newRow("address and port") << "10.0.0.5:1502"
                                      << "10.0.0.5" << 1502;
    QTest::newRow("tcp scheme") << "tcp://barrier.lane:503"
                                << "barrier.lane" << 503;
    QTest::newRow("any scheme") << "http://10.1.1.1:8502/path?x=1"
                                << "10.1.1.1" << 8502;
    QTest::newRow("scheme, no port") << "modbus://10.1.1.1"
                                     << "10.1.1.1" << 502;
}

void TestBarrier::parseUrl() {
    QFETCH(QString, text);
    const QUrl url = Barrier::parseUrl(text);
    QVERIFY(url.isValid());
    QTEST(url.host(), "host");
    QTEST(url.port(502), "port");
}

void TestBarrier::withoutAddress_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("none") << QString();
    QTest::newRow("no host") << "tcp://";
    QTest::newRow("port out of range") << "127.0.0.1:70000";
}

void TestBarrier::withoutAddress() {
    QFETCH(QString, url);
    mConfig->set(QStringLiteral("barrier/url"), url);
    LogCapture log;
    Barrier barrier(*mConfig);
    QCOMPARE(barrier.state(), Barrier::Error);
    QCOMPARE(barrier.reason(), QStringLiteral("Disconnected"));
    QVERIFY(!barrier.active());
    QVERIFY(log.contains(QtCriticalMsg, "[Barrier] ERROR: Cannot init : url is invalid"));

    log.clear();
    const auto open = watch(barrier.open(false));
    const auto close = watch(barrier.close());
    QCOMPARE(open->settlements, 1);
    QVERIFY(!open->resolved);
    QCOMPARE(close->settlements, 1);
    QVERIFY(!close->resolved);
    QCOMPARE(log.count(QtCriticalMsg, "[Barrier] ERROR: Not connected"), 2);
    QVERIFY(!barrier.isOpen());
}

void TestBarrier::openAndClose() {
    connectBarrier();
    QCOMPARE(mBarrier->manufacturer(), QStringLiteral("Magnetic"));
    QCOMPARE(mBarrier->model(), QStringLiteral("MGC(MicroDrive)"));
    QSignalSpy opened(mBarrier.get(), &Barrier::barrierOpened);
    QSignalSpy closed(mBarrier.get(), &Barrier::barrierClosed);
    LogCapture log;

    const auto open = watch(mBarrier->open(false));
    EXPECT_DONE(open);
    // Taken, not done: open once the controller's words say so.
    QVERIFY(!mBarrier->isOpen());

    QTRY_COMPARE(mBarrier->reason(), QStringLiteral("Opening"));
    QCOMPARE(mBarrier->state(), Barrier::Busy);
    QCOMPARE(mBarrier->stateString(), QStringLiteral("Busy"));
    QVERIFY(mBarrier->active());
    // Rising: not yet open, but not down either.
    QVERIFY(mBarrier->notDown());
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->state(), Barrier::Ready, Timeouts::Round);
    QVERIFY(mBarrier->isOpen());
    QCOMPARE(opened.count(), 1);
    QVERIFY(mBarrier->lastChange().isValid());

    const QRegularExpression moving(QStringLiteral("^\\[Barrier\\] Boom is opening : (\\d+) degrees$"));
    const QStringList angles = log.lines(QtInfoMsg).filter(moving);
    QVERIFY2(!angles.isEmpty(), qPrintable(log.lines().join('\n')));
    const int angle = moving.match(angles.first()).captured(1).toInt();
    QVERIFY(angle > 0 && angle < 90);

    const auto close = watch(mBarrier->close());
    EXPECT_DONE(close);
    QTRY_COMPARE(mBarrier->reason(), QStringLiteral("Closing"));
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->isOpen(), false, Timeouts::Round);
    QCOMPARE(closed.count(), 1);
    QTRY_COMPARE(mBarrier->state(), Barrier::Ready);
    QCOMPARE(mHistory, (QStringList{"Busy (Opening)", "Ready", "Busy (Closing)", "Ready"}));
}

void TestBarrier::priorityOpenAndClose() {
    connectBarrier();
    QSignalSpy priority(mBarrier.get(), &Barrier::isPriorityChanged);
    LogCapture log;

    const auto open = watch(mBarrier->open(true));
    EXPECT_DONE(open);
    QTRY_VERIFY(mBarrier->isPriority());
    QVERIFY(log.contains(QtWarningMsg, "[Barrier] WARN: Detected priority open/close"));
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->state(), Barrier::Ready, Timeouts::Round);
    QVERIFY(mBarrier->isOpen());

    // The controller ignores a close while the priority command stands; the link
    // deletes that command first.
    const auto close = watch(mBarrier->close());
    EXPECT_DONE(close);
    QTRY_VERIFY(!mBarrier->isPriority());
    QVERIFY(log.contains(QtWarningMsg, "[Barrier] WARN: Priority open/close cleared"));
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->isOpen(), false, Timeouts::Round);
    QCOMPARE(priority.count(), 2);
}

// A controller that takes the open and does not move the boom: its words, the
// same as before the open, keep the boom down; only words that show it up open it.
void TestBarrier::openTakenBoomNotMoved() {
    connectBarrier();
    // Closed, with the priority bit as a visible sign that the link has read the word.
    control(fixedStatus((1u << 20) | (1u << 13) | 1u));
    QTRY_VERIFY(mBarrier->isPriority());

    QSignalSpy opened(mBarrier.get(), &Barrier::barrierOpened);
    QSignalSpy closed(mBarrier.get(), &Barrier::barrierClosed);
    const auto open = watch(mBarrier->open(false));
    EXPECT_DONE(open);
    const quint64 readsAtAnswer = mBarrier->statusReads();
    QTRY_VERIFY(mBarrier->statusReads() >= readsAtAnswer + 2);
    QVERIFY(!mBarrier->isOpen());
    QVERIFY(!mBarrier->notDown());
    QVERIFY(mBarrier->lastUpRead() == 0);
    QCOMPARE(opened.count(), 0);
    QCOMPARE(closed.count(), 0);

    // It rises after all, and comes down again.
    control(fixedStatus((1u << 23) | 1u));
    QTRY_VERIFY(mBarrier->isOpen());
    QCOMPARE(opened.count(), 1);
    control(fixedStatus((1u << 20) | 1u));
    QTRY_VERIFY(!mBarrier->isOpen());
    QCOMPARE(closed.count(), 1);

    // Read rising, then down, its open word fallen between two polls: it came
    // down all the same.
    control(fixedStatus((40u << 24) | (1u << 22) | 1u));
    QTRY_VERIFY(mBarrier->boomUp());
    QVERIFY(!mBarrier->isOpen());
    control(fixedStatus((1u << 20) | 1u));
    QTRY_VERIFY(!mBarrier->boomUp());
    QCOMPARE(closed.count(), 2);
    QCOMPARE(opened.count(), 1);
}

void TestBarrier::statusWord_data() {
    QTest::addColumn<quint32>("word");
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<bool>("isOpen");
    // Only a word with the closed bit says the boom is down; a moving one is not.
    QTest::addColumn<bool>("boomUp");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("opening at 42 degrees") << ((42u << 24) | (1u << 22) | 1u) << QStringList{"Busy (Opening)"}
                                           << false << true << "[Barrier] Boom is opening : 42 degrees";
    QTest::newRow("closing at 30 degrees") << ((30u << 24) | (1u << 21)) << QStringList{"Busy (Closing)"}
                                           << false << true << "[Barrier] Boom is closing : 30 degrees";
    QTest::newRow("error with ready")
        << ((1u << 1) | 1u) << QStringList{"Error (Error present)", "Ready"} << false << true
        << "[Barrier] State changed : (3) Error (reason=Error present)";
    QTest::newRow("homing") << ((1u << 2) | (1u << 20)) << QStringList{"Error (Homing not performed)"}
                            << false << false << QString();
    QTest::newRow("two errors") << ((1u << 1) | (1u << 4))
                                << QStringList{"Error (Error present)",
                                               "Error (Control temperature exceeded)"}
                                << false << true << QString();
    QTest::newRow("error while opening")
        << ((1u << 4) | (1u << 22) | (10u << 24))
        << QStringList{"Error (Control temperature exceeded)", "Busy (Opening)"} << false << true
        << "[Barrier] Boom is opening : 10 degrees";
    QTest::newRow("open") << ((90u << 24) | (1u << 23) | 1u) << QStringList() << true << true << QString();
    QTest::newRow("closed and opening") << ((1u << 20) | (1u << 22) | 1u) << QStringList{"Busy (Opening)"}
                                        << false << false << "[Barrier] Boom is opening : 0 degrees";
}

void TestBarrier::statusWord() {
    QFETCH(quint32, word);
    QFETCH(QStringList, history);
    QFETCH(bool, isOpen);
    QFETCH(bool, boomUp);
    QFETCH(QString, logLine);

    connectBarrier();
    // The simulator's boom starts closed.
    QTRY_VERIFY(mBarrier->statusReads() > 0);
    QVERIFY(!mBarrier->boomUp());
    LogCapture log;
    control(fixedStatus(word));
    if (history.isEmpty())
        QTRY_COMPARE(mBarrier->isOpen(), isOpen);
    QTRY_COMPARE(mHistory, history);
    QCOMPARE(mBarrier->isOpen(), isOpen);
    QCOMPARE(mBarrier->boomUp(), boomUp);
    QCOMPARE(mBarrier->notDown(), isOpen || boomUp);
    if (!logLine.isEmpty())
        QVERIFY2(log.lines().contains(logLine), qPrintable(log.lines().join('\n')));
}

void TestBarrier::loopWords_data() {
    QTest::addColumn<QByteArray>("loop");
    QTest::addColumn<bool>("loopA");
    QTest::addColumn<bool>("loopB");
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("vehicle on A") << QByteArray(R"("loop": "A", "vehicle": true)") << true << false
                                  << QStringList() << "[Barrier] Loop A changed : 1";
    QTest::newRow("A short-circuit and error")
        << QByteArray(R"("loop": "A", "vehicle": true, "short": true, "error": true)") << true << false
        << QStringList{"Error (Loop A short-circuit)", "Error (Loop A error)"}
        << "[Barrier] Loop A changed : 9001";
    QTest::newRow("A inactive") << QByteArray(
                                       R"("loop": "A", "vehicle": true, "inactive": true, "short": true)")
                                << true << false << QStringList() << "[Barrier] WARN: Loop A is inactive";
    QTest::newRow("B short-circuit") << QByteArray(R"("loop": "B", "short": true)") << false << false
                                     << QStringList{"Error (Loop B short-circuit)"}
                                     << "[Barrier] Loop B changed : 1000";
}

void TestBarrier::loopWords() {
    QFETCH(QByteArray, loop);
    QFETCH(QString, logLine);

    connectBarrier();
    QSignalSpy loopAChanged(mBarrier.get(), &Barrier::loopAChanged);
    QSignalSpy loopBChanged(mBarrier.get(), &Barrier::loopBChanged);
    LogCapture log;
    control("{\"cmd\": \"loop\", " + loop + "}");
    QTRY_VERIFY2(log.lines().contains(logLine), qPrintable(log.lines().join('\n')));
    QTEST(mBarrier->loopA(), "loopA");
    QTEST(mBarrier->loopB(), "loopB");
    QCOMPARE(loopAChanged.count(), mBarrier->loopA() ? 1 : 0);
    QCOMPARE(loopBChanged.count(), mBarrier->loopB() ? 1 : 0);
    QTEST(mHistory, "history");
}

// A command the controller answers too late is not sent again by the link: a
// copy arriving after the passage ended would open the boom for nobody. The
// engine decides again whether to repeat it.
void TestBarrier::commandSentOnceWhenAnsweredLate() {
    mConfig->set(QStringLiteral("barrier/timeout"), ShortAnswerMsec);
    mConfig->set(QStringLiteral("barrier/retries"), 2);
    connectBarrier();
    control(R"({"cmd": "delay", "ms": 700})");
    const auto open = watch(mBarrier->open(false));
    SETTLE(open, Timeouts::Settle);
    // Past the time the link's retries would take.
    QTest::qWait(4 * ShortAnswerMsec);
    QCOMPARE(mSim->commands(1), 1);
}

void TestBarrier::unansweredPolls_data() {
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QByteArray>("repair");

    QTest::newRow("controller stops answering")
        << QByteArray(R"({"cmd": "silent", "on": true})") << QByteArray(R"({"cmd": "silent", "on": false})");
    QTest::newRow("controller answers late")
        << QByteArray(R"({"cmd": "delay", "ms": 1200})") << QByteArray(R"({"cmd": "delay", "ms": 0})");
}

void TestBarrier::unansweredPolls() {
    QFETCH(QByteArray, fault);
    QFETCH(QByteArray, repair);

    mConfig->set(QStringLiteral("barrier/timeout"), ShortAnswerMsec);
    connectBarrier();
    LogCapture log;
    control(fault);
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->reason(), QStringLiteral("Disconnected"), Timeouts::Round);
    QCOMPARE(mBarrier->state(), Barrier::Error);
    QVERIFY(!log.containing(QStringLiteral("[Barrier] ERROR: Read failed : ")).isEmpty());
    QVERIFY(log.contains(QtInfoMsg,
                         "[Barrier] Disconnected from : tcp://127.0.0.1:" + QString::number(mSim->port())));

    control(repair);
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->state(), Barrier::Ready, ReconnectMsec);
    // Polling again: a change at the controller shows.
    control(R"({"cmd": "errors", "mask": 2})");
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->reason(), QStringLiteral("Error present"), Timeouts::Prompt);
}

void TestBarrier::reconnectDecodesStatusAgain_data() {
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QString>("reason");

    QTest::newRow("error bit") << QByteArray(R"({"cmd": "errors", "mask": 2})") << "Error present";
    QTest::newRow("loop short-circuit")
        << QByteArray(R"({"cmd": "loop", "loop": "A", "short": true})") << "Loop A short-circuit";
}

void TestBarrier::reconnectDecodesStatusAgain() {
    QFETCH(QByteArray, fault);
    QFETCH(QString, reason);

    connectBarrier();
    control(fault);
    QTRY_COMPARE(mBarrier->reason(), reason);
    mHistory.clear();
    LogCapture log;

    // The controller still reports the same words after the reconnection; they
    // must not hide behind the Ready of the new connection.
    control(R"({"cmd": "drop"})");
    QTRY_COMPARE_WITH_TIMEOUT(
        mHistory, (QStringList{"Error (Disconnected)", "Ready", "Error (" + reason + ")"}), ReconnectMsec);
    // Evaluated again, but not reported as changed.
    QVERIFY(log.containing(QStringLiteral("Loop A changed")).isEmpty());
}

// A controller that takes the connection and answers nothing is not Ready: the
// link says so from its first status word, after every connection.
void TestBarrier::readyFromTheFirstWord() {
    startSim(*mSim);
    control(R"({"cmd": "silent", "on": true})");
    mConfig->set(QStringLiteral("barrier/url"), mSim->url());
    LogCapture log;
    mBarrier = std::make_unique<Barrier>(*mConfig);
    mBarrier->setReconnectDelay(ReconnectDelayMsec);
    const QString connected = "[Barrier] Connected to : tcp://" + mSim->url();
    const QString disconnected = "[Barrier] Disconnected from : tcp://" + mSim->url();
    // Connected, the poll unanswered, the link dropped and connected again.
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QtInfoMsg, connected) >= 2, ReconnectMsec + Timeouts::Prompt);
    QVERIFY(log.count(QtInfoMsg, disconnected) >= 1);
    QCOMPARE(log.containing(QStringLiteral("State changed : (2) Ready")).size(), 0);
    QCOMPARE(mBarrier->state(), Barrier::Error);
    QVERIFY(!mBarrier->active());
    QVERIFY(!mBarrier->statusRead());

    control(R"({"cmd": "silent", "on": false})");
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->state(), Barrier::Ready, ReconnectMsec + Timeouts::Prompt);
    QVERIFY(mBarrier->statusRead());
    QCOMPARE(log.containing(QStringLiteral("State changed : (2) Ready")).size(), 1);
}

void TestBarrier::refusedReconnectsRepeat() {
    connectBarrier();
    LogCapture log;
    // Down for longer than one reconnect delay: the first attempt is refused.
    control(QByteArray(R"({"cmd": "restart", "downMs": )") + QByteArray::number(3 * ReconnectDelayMsec) +
            "}");
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->reason(), QStringLiteral("Disconnected"), Timeouts::Prompt);
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->state(), Barrier::Ready, 2 * ReconnectMsec);
    const QString connecting = "[Barrier] Connecting to : tcp://127.0.0.1:" + QString::number(mSim->port());
    QVERIFY2(log.count(QtInfoMsg, connecting) >= 2, qPrintable(log.lines().join('\n')));
    QVERIFY(!log.containing(QStringLiteral("[Barrier] ERROR: ")).isEmpty());
}

void TestBarrier::configurationChange() {
    connectBarrier();
    LogCapture log;

    mConfig->set(QStringLiteral("gui/locale"), QStringLiteral("de"));
    QVERIFY(log.containing(QStringLiteral("Configuration changed")).isEmpty());

    // Another controller: the link leaves the first one and connects to this one.
    BarrierSim second(mBroker);
    startSim(second);
    mConfig->set(QStringLiteral("barrier/url"), "tcp://" + second.url());
    QVERIFY(log.contains(QtWarningMsg, "[Barrier] WARN: Configuration changed. Applying."));
    QVERIFY(log.contains(QtInfoMsg, "[Barrier] Initializing client : address=tcp://" + second.url() +
                                        QStringLiteral(", timeout=%1 msec, retries=0").arg(AnswerMsec)));
    // The first link's Ready until its socket has closed, the second's from its first word.
    QTRY_VERIFY(log.contains(QtInfoMsg, "[Barrier] Connected to : tcp://" + second.url()));
    QTRY_COMPARE(mBarrier->state(), Barrier::Ready);
    QCOMPARE(mHistory, (QStringList{"Error (Disconnected)", "Ready"}));
    QVERIFY(second.control(R"({"cmd": "errors", "mask": 4})"));
    QTRY_COMPARE(mBarrier->reason(), QStringLiteral("Homing not performed"));
    // Both simulators follow the same control topic: the first one is mended too.
    QVERIFY(second.control(R"({"cmd": "errors", "mask": 0})"));

    // No address: no connection and no attempt until the next change.
    mConfig->set(QStringLiteral("barrier/url"), QString());
    QVERIFY(log.contains(QtCriticalMsg, "[Barrier] ERROR: Cannot init : url is invalid"));
    QCOMPARE(mBarrier->reason(), QStringLiteral("Disconnected"));
    mConfig->set(QStringLiteral("barrier/url"), mSim->url());
    QTRY_COMPARE(mBarrier->state(), Barrier::Ready);
}

void TestBarrier::badSettings() {
    startSim(*mSim);
    mConfig->set(QStringLiteral("barrier/url"), mSim->url());
    // Values that no Modbus client can use. The store refuses the last two; a
    // command-line override is not checked.
    mConfig->set(QStringLiteral("barrier/timeout"), 5);
    mConfig->addOverrides({{QStringLiteral("barrier/retries"), -2}, {QStringLiteral("barrier/unitId"), 300}});
    LogCapture log;
    Barrier barrier(*mConfig);
    QVERIFY(log.contains(QtCriticalMsg, "[Barrier] ERROR: Invalid barrier/timeout : '5', using 1000"));
    QVERIFY(log.contains(QtCriticalMsg, "[Barrier] ERROR: Invalid barrier/retries : '-2', using 3"));
    QTRY_COMPARE(barrier.state(), Barrier::Ready);

    // The unit falls back to 1, which the controller answers.
    const auto open = watch(barrier.open(false));
    EXPECT_DONE(open);
    QVERIFY(log.contains(QtCriticalMsg, "[Barrier] ERROR: Invalid barrier/unitId : '300', using 1"));
    QTRY_COMPARE_WITH_TIMEOUT(barrier.reason(), QStringLiteral("Opening"), Timeouts::Prompt);
}

void TestBarrier::badReplies_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("writesFail");

    QTest::newRow("exception replies") << QByteArray("exception") << true;
    QTest::newRow("short replies") << QByteArray("short") << false;
}

void TestBarrier::badReplies() {
    QFETCH(QByteArray, mode);
    QFETCH(bool, writesFail);

    connectBarrier();
    LogCapture log;
    control(R"({"cmd": "reply", "mode": ")" + mode + R"("})");
    QTRY_VERIFY2(!log.containing(QStringLiteral("[Barrier] ERROR: Read failed : ")).isEmpty(),
                 qPrintable(log.lines().join('\n')));
    // Neither decoded nor a reason to drop the link.
    QCOMPARE(mBarrier->state(), Barrier::Ready);
    QVERIFY(log.containing(QStringLiteral("Disconnected from")).isEmpty());
    QVERIFY(!mBarrier->loopA());

    const auto refused = watch(mBarrier->open(false));
    SETTLE(refused, Timeouts::Prompt);
    QCOMPARE(refused->settlements, 1);
    QCOMPARE(refused->resolved, !writesFail);
    if (writesFail) {
        QVERIFY(!log.containing(QStringLiteral("[Barrier] ERROR: Write failed : ")).isEmpty());
        QVERIFY(!mBarrier->isOpen());
    }

    control(R"({"cmd": "reply", "mode": "normal"})");
    control(R"({"cmd": "errors", "mask": 2})");
    QTRY_COMPARE_WITH_TIMEOUT(mBarrier->reason(), QStringLiteral("Error present"), Timeouts::Prompt);
    const auto open = watch(mBarrier->open(false));
    EXPECT_DONE(open);
    QTRY_VERIFY_WITH_TIMEOUT(mBarrier->isOpen(), Timeouts::Round);
}

void TestBarrier::destroyedWithRequestsPending() {
    connectBarrier();
    // The answer cannot arrive before the event loop runs again.
    const auto open = watch(mBarrier->open(false));
    mBarrier.reset();
    QCoreApplication::processEvents();
    QVERIFY(!open->resolved);
}

void TestBarrier::cutHeaders_data() {
    QTest::addColumn<int>("reply");
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("failure");

    const int firstThree = RawController::FirstThreeBytes;
    const int zeroLength = RawController::ZeroLength;
    const QString ownLimit = QStringLiteral("[Barrier] ERROR: Read failed : no reply in time");
    // Short of a header the client's own time-out still runs, until a retry's
    // bytes complete a header of nonsense.
    QTest::newRow("first 3 header bytes")
        << firstThree << 0 << "[Barrier] ERROR: Read failed : Request timeout.";
    QTest::newRow("first 3 header bytes, retried") << firstThree << 3 << ownLimit;
    QTest::newRow("length 0") << zeroLength << 0 << ownLimit;
    QTest::newRow("length 0, retried") << zeroLength << 3 << ownLimit;
}

// Held by such a reply, the client would wait without end; the link gives up on
// its own limit and treats the connection as lost, then reads again once the
// controller answers properly.
void TestBarrier::cutHeaders() {
    QFETCH(int, reply);
    QFETCH(int, retries);
    QFETCH(QString, failure);

    RawController controller;
    QVERIFY(controller.listen());
    mConfig->set(QStringLiteral("barrier/url"), controller.url());
    mConfig->set(QStringLiteral("barrier/timeout"), 200);
    mConfig->set(QStringLiteral("barrier/retries"), retries);
    Barrier barrier(*mConfig);
    barrier.setReconnectDelay(ReconnectDelayMsec);
    QStringList history;
    connect(&barrier, &Barrier::stateChanged, this, [&]() {
        history.append(barrier.stateString() +
                       (barrier.reason().isEmpty() ? QString() : " (" + barrier.reason() + ")"));
    });
    QTRY_COMPARE(barrier.state(), Barrier::Ready);
    QTRY_VERIFY(controller.requests() > 0);
    history.clear();

    LogCapture log;
    controller.setReply(RawController::Reply(reply));
    // A poll held by the cut reply, then a command behind it.
    const int before = controller.requests();
    QTRY_VERIFY(controller.requests() > before);
    const auto open = watch(barrier.open(false));
    QTRY_COMPARE_WITH_TIMEOUT(barrier.reason(), QStringLiteral("Disconnected"), 10000);
    QCOMPARE(barrier.state(), Barrier::Error);
    QVERIFY2(log.contains(QtCriticalMsg, failure), qPrintable(log.lines().join('\n')));
    QVERIFY(log.contains(QtInfoMsg, "[Barrier] Disconnected from : tcp://" + controller.url()));
    SETTLE(open, Timeouts::Prompt);
    QVERIFY(!open->resolved);
    QCOMPARE(open->settlements, 1);
    QVERIFY(!barrier.isOpen());

    // The proper answers after the reconnection are read again.
    controller.setReply(RawController::Proper);
    controller.setStatus(2);
    QTRY_COMPARE_WITH_TIMEOUT(
        history, (QStringList{"Error (Disconnected)", "Ready", "Error (Error present)"}), ReconnectMsec);
    // The abandoned request, failed by the client when the connection went down,
    // reported nothing more and dropped nothing.
    QCOMPARE(log.containing(QStringLiteral("[Barrier] ERROR: Read failed : ")).size(), 1);
    QCOMPARE(log.count(QtInfoMsg, "[Barrier] Disconnected from : tcp://" + controller.url()), 1);
    const auto reopen = watch(barrier.open(false));
    EXPECT_DONE(reopen);
    controller.setStatus((1u << 23) | 1u);
    QTRY_VERIFY(barrier.isOpen());
}

// The client finishes a reply again for a second answer with its transaction
// id that comes before the reply is gone: each request, poll or command, is
// settled by its first answer only, and the link goes on as usual.
void TestBarrier::answeredTwice() {
    RawController controller;
    QVERIFY(controller.listen());
    controller.setReply(RawController::Twice);
    mConfig->set(QStringLiteral("barrier/url"), controller.url());
    mConfig->set(QStringLiteral("barrier/timeout"), 200);
    LogCapture log;
    Barrier barrier(*mConfig);
    barrier.setPollInterval(50);
    QTRY_COMPARE(barrier.state(), Barrier::Ready);
    QTRY_VERIFY(barrier.statusReads() >= 3);

    const auto open = watch(barrier.open(false));
    EXPECT_DONE(open);
    controller.setStatus((1u << 23) | 1u);
    QTRY_VERIFY(barrier.isOpen());
    const auto close = watch(barrier.close());
    EXPECT_DONE(close);
    // A poll after the command: every answer of both has been read.
    const quint64 reads = barrier.statusReads();
    QTRY_VERIFY(barrier.statusReads() > reads + 1);

    QCOMPARE(open->settlements, 1);
    QCOMPARE(close->settlements, 1);
    QVERIFY2(log.containing(QStringLiteral("already processed")).isEmpty(),
             qPrintable(log.lines().join('\n')));
    QVERIFY(log.containing(QStringLiteral("[Barrier] ERROR:")).isEmpty());
    QVERIFY(log.containing(QStringLiteral("Disconnected from")).isEmpty());
    QCOMPARE(barrier.state(), Barrier::Ready);
}

QTEST_GUILESS_MAIN(TestBarrier)
#include "tst_barrier.moc"
