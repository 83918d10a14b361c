// The transaction queue on a real SQLite file, with a stand-in for the request
// that the test answers by hand and a clock the test moves: order of sending,
// the retry schedule, a clock put back, the removal of old sent rows, a
// database that refuses to store or to book, a file that is unusable until it
// is repaired, and rows reserved for a passage.

#include "ConnectionHooks.h"
#include "DatabaseFixture.h"

#include "backend/TransactionQueue.h"
#include "common/LogCapture.h"

#include <QRandomGenerator>
#include <QtTest>

using Backend::Database;
using Backend::Transaction;
using Backend::TransactionQueue;

namespace {

// The request as the queue sees it: every transmission waits until the test answers it.
class Requests {
public:
    TransactionQueue::Transmit transmit() {
        return [this](const Transaction::Ptr& transaction) {
            Deferred<int, QJsonValue> answer;
            mSent.append(transaction->uuid());
            mWaiting.append(answer);
            return answer;
        };
    }
    // Settles the oldest waiting request as the HTTP client would.
    bool answer(int status, const QJsonValue& body = QJsonObject()) {
        if (mWaiting.isEmpty())
            return false;
        const Deferred<int, QJsonValue> answer = mWaiting.takeFirst();
        if (status >= 200 && status < 300)
            answer.resolve(status, body);
        else
            answer.reject(status, body);
        return true;
    }
    int waiting() const { return mWaiting.size(); }
    QStringList sent() const { return mSent; }
    // The queue that sent them has gone: their answers would reach nobody.
    void forget() { mWaiting.clear(); }

private:
    QList<Deferred<int, QJsonValue>> mWaiting;
    QStringList mSent;
};

Transaction::Ptr transaction(const QString& uuid) {
    Transaction::Ptr t(new Transaction);
    t->setUuid(uuid);
    t->setType(Transaction::Scan);
    t->setCardUid(QStringLiteral("04A1B2C3"));
    t->setDeviceSerial(QStringLiteral("SN-1"));
    t->setTimestamp(QDateTime::currentDateTime());
    t->setVezarDbId(QStringLiteral("0"));
    return t;
}

struct Row {
    QString status;
    QString sched;
    int attempts = -1;
    int respStatus = -1;
};

Row row(const QString& file, const QString& uuid) {
    const auto found = rows(file,
                            QStringLiteral("SELECT sendStatus, sendSchedDate, sendAttempts, respStatus "
                                           "FROM Transactions WHERE uuid = ?"),
                            {uuid});
    if (found.isEmpty())
        return Row();
    return Row{found[0][0].toString(), found[0][1].toString(), found[0][2].toInt(), found[0][3].toInt()};
}

QString local(const QDateTime& date) {
    return date.toString(Qt::ISODate);
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Pending rows put into the file in one go, as a long outage leaves them, due
// from `sched` on (the test's clock, not the file's).
bool fillPending(const QString& file, int count, const QDateTime& sched) {
    return sql(
        file,
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                       "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vezarDbId, "
                       "errorDetails, sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, "
                       "respData) SELECT 'SCAN', 'backlog-' || i, ?, 'SN-1', '04A1B2C3', '0', '', ?, ?, "
                       "'PENDING', 3, 503, '{}' FROM n"),
        {count, local(QDateTime::currentDateTime()), local(sched.addSecs(-60)), local(sched)});
}

int fileCount(const QString& file, const QString& status) {
    const auto found =
        rows(file, QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"), {status});
    return found.isEmpty() ? -1 : found[0][0].toInt();
}

const QString RefuseInsert = QStringLiteral(
    "CREATE TRIGGER refuse_insert BEFORE INSERT ON Transactions BEGIN SELECT RAISE(ABORT, 'disk full'); END");
const QString RefuseUpdate = QStringLiteral(
    "CREATE TRIGGER refuse_update BEFORE UPDATE ON Transactions BEGIN SELECT RAISE(ABORT, 'disk full'); END");

} // namespace

class TestTransactionQueue : public QObject {
    Q_OBJECT

    // The queue under test, over a fresh file, with its clock at `now`.
    struct Setup {
        DatabaseFixture fixture;
        std::unique_ptr<Database> db;
        Requests requests;
        QList<int> refused;
        // Rows stored now are due at once by this clock too.
        QDateTime now = QDateTime::currentDateTime().addSecs(1);
        std::unique_ptr<TransactionQueue> queue;

        // Opened at once unless the test first puts something into the file.
        explicit Setup(bool open = true) {
            if (open)
                restart();
        }
        // The terminal started (again) on the file.
        void restart() {
            queue.reset();
            db.reset();
            db = fixture.open();
            queue = std::make_unique<TransactionQueue>(
                *db, requests.transmit(), [this](int status, const QJsonValue&) { refused.append(status); });
            queue->setClock([this]() { return now; });
        }
        QString file() const { return fixture.path(); }
    };

    // The queue's run ends while the file is locked: in order (the queue keeps
    // what it holds in the file beside the database) or by a crash (nothing of
    // the queue runs any more, the file holds what it held).
    static void end(Setup& s, bool orderly) {
        const QString kept = s.file() + QStringLiteral(".held");
        if (orderly) {
            s.queue.reset();
            return;
        }
        QVERIFY(QFile::copy(kept, kept + QStringLiteral(".crash")));
        s.queue.reset();
        QFile::remove(kept);
        QVERIFY(QFile::rename(kept + QStringLiteral(".crash"), kept));
    }

private slots:
    void dueRowsGoOutEarliestFirst() {
        Setup s;
        LogCapture log;
        // Five rows due in the past, stored out of order.
        for (int i : {3, 1, 4, 0, 2}) {
            QVERIFY(s.db->transAdd(transaction(QStringLiteral("t%1").arg(i))));
            QVERIFY(sql(s.file(), QStringLiteral("UPDATE Transactions SET sendSchedDate = ? WHERE uuid = ?"),
                        {local(s.now.addSecs(-100 + i)), QStringLiteral("t%1").arg(i)}));
        }
        s.queue->process();
        for (int i = 0; i < 5; ++i) {
            QTRY_COMPARE(s.requests.waiting(), 1);
            QVERIFY(s.requests.answer(201));
        }
        QTRY_COMPARE(row(s.file(), "t4").status, QStringLiteral("OK"));
        QCOMPARE(s.requests.sent(), (QStringList{"t0", "t1", "t2", "t3", "t4"}));
        const QStringList sending = log.containing("Sending transaction (remaining=");
        QCOMPARE(sending.size(), 5);
        for (int i = 0; i < 5; ++i)
            QVERIFY2(sending[i].contains(QStringLiteral("(remaining=%1) : t%2 ").arg(4 - i).arg(i)),
                     qPrintable(sending[i]));
        // The pass after the last answer found nothing due.
        s.queue->process();
        QCOMPARE(s.requests.waiting(), 0);
    }

    void handOverWhileInFlight() {
        Setup s;
        s.queue->add(transaction("first"));
        QCOMPARE(s.requests.sent(), QStringList{"first"});
        s.queue->add(transaction("second"));
        // Stored at once, but only one request at a time.
        QCOMPARE(row(s.file(), "second").status, QStringLiteral("PENDING"));
        QCOMPARE(s.requests.waiting(), 1);
        QVERIFY(s.requests.answer(200));
        QTRY_COMPARE(s.requests.sent(), (QStringList{"first", "second"}));
    }

    void retrySchedule() {
        Setup s;
        s.queue->add(transaction("t"));
        const QList<int> delays{60, 60, 60, 900, 900, 900, 3600, 3600, 3600, 21600, 21600};
        for (int attempt = 1; attempt <= delays.size(); ++attempt) {
            QTRY_COMPARE(s.requests.waiting(), 1);
            QVERIFY(s.requests.answer(503));
            const QDateTime expected = s.now.addSecs(delays[attempt - 1]);
            QTRY_COMPARE(row(s.file(), "t").attempts, attempt);
            QCOMPARE(row(s.file(), "t").sched, local(expected));
            QCOMPARE(row(s.file(), "t").status, QStringLiteral("PENDING"));
            // Not due a second early.
            s.now = expected.addSecs(-1);
            s.queue->process();
            QCOMPARE(s.requests.waiting(), 0);
            s.now = expected;
            s.queue->process();
        }
        QCOMPARE(s.refused.size(), delays.size());
    }

    void restartContinuesAttemptCount() {
        Setup s;
        s.queue->add(transaction("t"));
        QVERIFY(s.requests.answer(500));
        QTRY_COMPARE(row(s.file(), "t").attempts, 1);
        s.queue.reset();
        s.db.reset();

        s.db = s.fixture.open();
        Requests requests;
        TransactionQueue queue(*s.db, requests.transmit(), nullptr);
        queue.setClock([&s]() { return s.now.addSecs(60); });
        queue.process();
        QVERIFY(requests.answer(500));
        QTRY_COMPARE(row(s.file(), "t").attempts, 2);
    }

    // Rows scheduled under a clock that has since been put back.
    void clockPutBack_data() {
        QTest::addColumn<int>("aheadSec");
        QTest::addColumn<bool>("due");
        QTest::newRow("within the longest retry wait") << 21600 << false;
        QTest::newRow("beyond it") << 21601 << true;
        QTest::newRow("a month") << 30 * 86400 << true;
    }
    void clockPutBack() {
        QFETCH(int, aheadSec);
        QFETCH(bool, due);
        Setup s;
        QVERIFY(s.db->transAdd(transaction("t")));
        QVERIFY(sql(s.file(), "UPDATE Transactions SET sendSchedDate = ?", {local(s.now.addSecs(aheadSec))}));
        s.queue->process();
        QCOMPARE(s.requests.waiting(), due ? 1 : 0);
    }

    void pendingRowWithoutScheduleIsSent() {
        Setup s;
        QVERIFY(s.db->transAdd(transaction("t")));
        QVERIFY(sql(s.file(), "UPDATE Transactions SET sendSchedDate = NULL"));
        s.queue->process();
        QCOMPARE(s.requests.sent(), QStringList{"t"});
    }

    void oldSentRowsRemoved() {
        Setup s;
        const QList<QPair<QString, QString>> stored{
            {"old-ok", "OK"}, {"new-ok", "OK"}, {"old-failed", "FAILED"}, {"old-pending", "PENDING"}};
        for (const auto& entry : stored) {
            QVERIFY(s.db->transAdd(transaction(entry.first)));
            const int age = entry.first.startsWith("old") ? 91 : 89;
            QVERIFY(
                sql(s.file(),
                    "UPDATE Transactions SET sendStatus = ?, sendDate = ?, sendSchedDate = ? WHERE uuid = ?",
                    {entry.second, local(s.now.addDays(-age)), local(s.now.addDays(1)), entry.first}));
        }
        s.queue->start();
        const auto left = rows(s.file(), "SELECT uuid FROM Transactions ORDER BY uuid");
        QStringList uuids;
        for (const auto& r : left)
            uuids.append(r[0].toString());
        QCOMPARE(uuids, (QStringList{"new-ok", "old-failed", "old-pending"}));
    }

    // Not queued a second time, but the hand-over's pass still runs and sends what is due.
    void duplicateUuidIsAWarning() {
        Setup s;
        LogCapture log;
        s.queue->add(transaction("same"));
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "same").status, QStringLiteral("OK"));
        QVERIFY(s.db->transAdd(transaction("other")));
        s.queue->add(transaction("same"));
        QCOMPARE(
            log.lines(QtWarningMsg)
                .filter(QRegularExpression("^\\[Backend::CardBO\\] WARN: Transaction with this uuid already "
                                           "stored, not queued again : same .*\"cardUid\":\"04A1B2C3\""))
                .size(),
            1);
        QCOMPARE(s.queue->heldCount(), 0);
        QCOMPARE(rows(s.file(), "SELECT COUNT(*) FROM Transactions WHERE uuid = 'same'")[0][0].toInt(), 1);
        QCOMPARE(s.requests.sent(), (QStringList{"same", "other"}));
    }

    // A transmission answered after stop() arms the periodic pass again.
    void answerAfterStopRestartsTheTimer() {
        Setup s;
        s.queue->start();
        QVERIFY(s.queue->passTimerActive());
        s.queue->add(transaction("t"));
        QVERIFY(!s.queue->passTimerActive());
        s.queue->stop();
        QVERIFY(!s.queue->passTimerActive());
        QVERIFY(s.requests.answer(201));
        QVERIFY(s.queue->passTimerActive());
        QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
    }

    // A transaction held here because the database refuses it goes out in its turn
    // among the rows, by its schedule, and counts among the remaining ones.
    void heldTransactionKeepsItsTurn() {
        Setup s;
        LogCapture log;
        for (const char* uuid : {"early", "late"})
            QVERIFY(s.db->transAdd(transaction(uuid)));
        QVERIFY(sql(s.file(), "UPDATE Transactions SET sendSchedDate = ? WHERE uuid = 'early'",
                    {local(s.now.addSecs(30))}));
        QVERIFY(sql(s.file(), "UPDATE Transactions SET sendSchedDate = ? WHERE uuid = 'late'",
                    {local(s.now.addSecs(90))}));
        QVERIFY(sql(s.file(), RefuseInsert));
        s.queue->add(transaction("held"));
        QCOMPARE(s.requests.sent(), QStringList{"held"});
        QVERIFY(s.requests.answer(503));
        QTest::qWait(0);
        QCOMPARE(s.queue->heldCount(), 1);

        // Held until 60 s from now: between the two rows.
        s.now = s.now.addSecs(100);
        log.clear();
        s.queue->process();
        for (int i = 0; i < 3; ++i) {
            QTRY_COMPARE(s.requests.waiting(), 1);
            QVERIFY(s.requests.answer(201));
        }
        QTRY_COMPARE(row(s.file(), "late").status, QStringLiteral("OK"));
        QCOMPARE(s.requests.sent(), (QStringList{"held", "early", "held", "late"}));
        const QStringList sending = log.containing("Sending transaction (remaining=");
        QCOMPARE(sending.size(), 3);
        QVERIFY2(sending[0].contains("(remaining=2) : early "), qPrintable(sending[0]));
        QVERIFY2(sending[1].contains("(remaining=1) : held "), qPrintable(sending[1]));
        QVERIFY2(sending[2].contains("(remaining=0) : late "), qPrintable(sending[2]));
        QCOMPARE(s.queue->heldCount(), 1);
    }

    // The database refuses the insert: the transaction is sent from memory, delivered
    // once, and stored with its outcome as soon as the database takes it.
    void refusedInsert_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("booked");
        QTest::newRow("accepted") << 201 << "OK";
        QTest::newRow("server error") << 500 << "PENDING";
        QTest::newRow("refused") << 400 << "FAILED";
    }
    void refusedInsert() {
        QFETCH(int, status);
        QFETCH(QString, booked);
        Setup s;
        QVERIFY(sql(s.file(), RefuseInsert));
        s.queue->add(transaction("t"));
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QVERIFY(s.requests.answer(status));
        // Passes while the database still refuses: nothing is sent again.
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(0);
            s.queue->process();
        }
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QCOMPARE(s.queue->heldCount(), 1);
        QCOMPARE(s.queue->pendingCount(), booked == "PENDING" ? 1 : 0);
        QCOMPARE(row(s.file(), "t").status, QString());

        QVERIFY(sql(s.file(), "DROP TRIGGER refuse_insert"));
        s.queue->process();
        QCOMPARE(s.queue->heldCount(), 0);
        QCOMPARE(row(s.file(), "t").status, booked);
        QCOMPARE(row(s.file(), "t").attempts, 1);
        QCOMPARE(row(s.file(), "t").respStatus, status);
        QCOMPARE(s.requests.sent(), QStringList{"t"});
    }

    void refusedInsertStillSentWhenNeverStored() {
        Setup s;
        QVERIFY(sql(s.file(), RefuseInsert));
        s.queue->add(transaction("t"));
        QVERIFY(s.requests.answer(0));
        QTest::qWait(0);
        // Retried from memory on its schedule.
        s.now = s.now.addSecs(60);
        s.queue->process();
        QCOMPARE(s.requests.sent(), (QStringList{"t", "t"}));
    }

    // The database refuses to book the answer: the row is not sent again before
    // the outcome's own schedule, no pass follows at once, and the outcome is written later.
    void refusedUpdate_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("booked");
        QTest::addColumn<bool>("sentAgainOnSchedule");
        QTest::newRow("accepted") << 200 << "OK" << false;
        QTest::newRow("server error") << 500 << "PENDING" << true;
        QTest::newRow("refused") << 404 << "FAILED" << false;
    }
    void refusedUpdate() {
        QFETCH(int, status);
        QFETCH(QString, booked);
        QFETCH(bool, sentAgainOnSchedule);
        Setup s;
        LogCapture log;
        s.queue->add(transaction("t"));
        s.queue->add(transaction("other"));
        QVERIFY(sql(s.file(), RefuseUpdate));
        QVERIFY(s.requests.answer(status));
        QCOMPARE(s.queue->heldCount(), 1);
        QVERIFY(!log.containing("Transaction outcome kept in memory until it can be written : t ").isEmpty());
        // No pass runs by itself: the rest waits for the timer.
        QTest::qWait(0);
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        s.queue->process();
        QCOMPARE(s.requests.sent(), (QStringList{"t", "other"}));
        QVERIFY(s.requests.answer(201));
        QTest::qWait(0);
        // The row itself is still pending and due in the file, but is not sent again.
        QCOMPARE(row(s.file(), "t").status, QStringLiteral("PENDING"));
        s.queue->process();
        QCOMPARE(s.requests.sent(), (QStringList{"t", "other"}));

        s.now = s.now.addSecs(60);
        s.queue->process();
        QCOMPARE(s.requests.sent().size(), sentAgainOnSchedule ? 3 : 2);
        if (sentAgainOnSchedule)
            QVERIFY(s.requests.answer(500));
        QTest::qWait(0);

        QVERIFY(sql(s.file(), "DROP TRIGGER refuse_update"));
        s.queue->process();
        QCOMPARE(s.queue->heldCount(), 0);
        QCOMPARE(row(s.file(), "t").status, booked);
        QCOMPARE(row(s.file(), "t").attempts, sentAgainOnSchedule ? 2 : 1);
        QCOMPARE(row(s.file(), "other").status, QStringLiteral("OK"));
    }

    void heldTransactionSurvivesItsQueueInTheFile() {
        Setup s;
        QVERIFY(sql(s.file(), RefuseInsert));
        s.queue->add(transaction("t"));
        QVERIFY(sql(s.file(), "DROP TRIGGER refuse_insert"));
        // Destroyed with the request under way and the transaction only in memory.
        s.queue.reset();
        QCOMPARE(row(s.file(), "t").status, QStringLiteral("PENDING"));
    }

    // The database refuses everything from start-up: the transaction is sent from memory, a
    // failed first send keeps it there, and once the file is repaired it is stored and reaches
    // the back office exactly once, also when the terminal restarts before the back office is back.
    void keptUntilTheFileIsRepaired_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("restart");
        for (const QString& kind : DatabaseFault::Kinds) {
            QTest::newRow(qPrintable(kind)) << kind << false;
            QTest::newRow(qPrintable(kind + ", restart")) << kind << true;
        }
    }
    void keptUntilTheFileIsRepaired() {
        QFETCH(QString, kind);
        QFETCH(bool, restart);
        Setup s(false);
        WithoutPermissionOverride unprivileged;
        if (kind == "read-only" && !unprivileged.ready())
            QSKIP("cannot give up root's permission override here");
        QVERIFY(DatabaseFault::make(kind, s.file()));
        s.restart();
        s.queue->start();
        QVERIFY(!s.db->writable());

        s.queue->add(transaction("t"));
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QCOMPARE(s.queue->pendingCount(), 1);
        QVERIFY(s.requests.answer(500));
        QTest::qWait(0);
        QCOMPARE(s.queue->pendingCount(), 1);

        QVERIFY(DatabaseFault::repair(kind, s.file()));
        // The database's next probe, ahead of its time.
        QVERIFY(s.db->probe());
        QTRY_COMPARE(s.queue->heldCount(), 0);
        QCOMPARE(row(s.file(), "t").status, QStringLiteral("PENDING"));
        QCOMPARE(row(s.file(), "t").attempts, 1);
        if (restart) {
            s.restart();
            s.queue->start();
        }

        s.now = s.now.addSecs(60);
        s.queue->process();
        QCOMPARE(s.requests.sent(), (QStringList{"t", "t"}));
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
        s.now = s.now.addDays(1);
        s.queue->process();
        QCOMPARE(s.requests.sent().size(), 2);
        QCOMPARE(s.queue->pendingCount(), 0);
    }

    void reservedRowWaitsForItsPassage() {
        Setup s;
        s.queue->reserve(transaction("t"));
        s.queue->process();
        QCOMPARE(row(s.file(), "t").status, QStringLiteral("RESERVED"));
        QCOMPARE(s.queue->pendingCount(), 0);
        s.now = s.now.addDays(1);
        s.queue->process();
        QCOMPARE(s.requests.sent(), QStringList());
    }

    // The passage's final transaction completes its reserved row, whatever it turned into.
    void addCompletesTheReservedRow_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("details");
        QTest::newRow("as reserved") << int(Transaction::Scan) << "";
        QTest::newRow("error report") << int(Transaction::ErrorReport) << "Card not taken";
    }
    void addCompletesTheReservedRow() {
        QFETCH(int, type);
        QFETCH(QString, details);
        Setup s;
        LogCapture log;
        s.queue->reserve(transaction("t"));
        const Transaction::Ptr final = transaction("t");
        final->setType(Transaction::Type(type));
        final->setErrorDetails(details);
        final->setTimestamp(s.now.addSecs(5));
        s.queue->add(final);
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QCOMPARE(s.queue->pendingCount(), 1);
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
        QCOMPARE(rows(s.file(), "SELECT COUNT(*), type, errorDetails FROM Transactions"),
                 (QList<QVariantList>{{1, Transaction::typeToStr(Transaction::Type(type)), details}}));
        s.now = s.now.addDays(1);
        s.queue->process();
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QVERIFY(log.containing("already stored").isEmpty());
    }

    void reservationRefusedStoredAtTheEnd() {
        Setup s;
        LogCapture log;
        QVERIFY(sql(s.file(), RefuseInsert));
        s.queue->reserve(transaction("t"));
        QCOMPARE(log.containing("[Backend::CardBO] ERROR: Transaction not reserved, kept until it can be "
                                "stored : t ")
                     .size(),
                 1);
        QVERIFY(sql(s.file(), "DROP TRIGGER refuse_insert"));
        s.queue->add(transaction("t"));
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
    }

    // The reserved row cannot be completed: the final transaction is sent from memory and
    // completes the row once the database writes again, never as a second row.
    void completionRefusedKeptInMemory() {
        Setup s;
        s.queue->reserve(transaction("t"));
        QVERIFY(sql(s.file(), RefuseUpdate));
        const Transaction::Ptr final = transaction("t");
        final->setType(Transaction::ErrorReport);
        s.queue->add(final);
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        QCOMPARE(s.queue->heldCount(), 1);
        QCOMPARE(s.queue->pendingCount(), 1);
        QVERIFY(s.requests.answer(201));
        QTest::qWait(0);
        QCOMPARE(s.queue->pendingCount(), 0);

        QVERIFY(sql(s.file(), "DROP TRIGGER refuse_update"));
        s.queue->process();
        QCOMPARE(s.queue->heldCount(), 0);
        QCOMPARE(rows(s.file(), "SELECT COUNT(*), type, sendStatus, sendAttempts FROM Transactions"),
                 (QList<QVariantList>{{1, "ERROR_REPORT", "OK", 1}}));
        QCOMPARE(s.requests.sent(), QStringList{"t"});
    }

    // Left reserved by a run that ended mid-passage: released and sent at the first start, at once.
    void reservedRowReleasedAtStart() {
        Setup s;
        QVERIFY(s.db->transReserve(transaction("left")));
        s.restart();
        LogCapture log;
        s.queue->start();
        QCOMPARE(log.lines(QtWarningMsg)
                     .filter("[Backend::CardBO] WARN: Transaction reserved by an earlier run released : left")
                     .size(),
                 1);
        QTRY_COMPARE(s.requests.sent(), QStringList{"left"});
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "left").status, QStringLiteral("OK"));

        // A reservation of this run is no leftover when the queue starts again.
        s.queue->reserve(transaction("mine"));
        s.queue->stop();
        s.queue->start();
        QTest::qWait(0);
        QCOMPARE(row(s.file(), "mine").status, QStringLiteral("RESERVED"));
        QCOMPARE(s.requests.sent(), QStringList{"left"});
    }

    // Another process holds the file locked: what the queue could not store is in
    // the file beside it from the moment it was refused, so neither a crash nor
    // a stop loses it, and the next start stores and sends it exactly once.
    void lockedDatabaseKeptInTheFileForTheNextStart_data() {
        QTest::addColumn<bool>("reservation");
        QTest::addColumn<bool>("orderly");
        // The back office accepted it from memory before the end: stored as sent, not sent again.
        QTest::addColumn<bool>("accepted");
        QTest::newRow("reservation, crash") << true << false << false;
        QTest::newRow("reservation, stop") << true << true << false;
        QTest::newRow("final, crash") << false << false << false;
        QTest::newRow("final, stop") << false << true << false;
        QTest::newRow("final accepted, crash") << false << false << true;
        QTest::newRow("final accepted, stop") << false << true << true;
    }
    void lockedDatabaseKeptInTheFileForTheNextStart() {
        QFETCH(bool, reservation);
        QFETCH(bool, orderly);
        QFETCH(bool, accepted);
        Setup s;
        s.queue->start();
        const QString kept = s.file() + QStringLiteral(".held");
        const Transaction::Ptr t = transaction("t");
        t->setType(Transaction::ErrorReport);
        t->setErrorDetails(QStringLiteral("Card not taken"));
        {
            DatabaseLock lock(s.file());
            QVERIFY(lock.held());
            if (reservation)
                s.queue->reserve(t);
            else
                s.queue->add(t);
            if (accepted) {
                QVERIFY(s.requests.answer(201));
                QTest::qWait(0);
            }
            QVERIFY(QFile::exists(kept));
            LogCapture log;
            if (orderly) {
                s.queue.reset();
                QCOMPARE(log.containing("WARN: Transaction not stored before shut-down, kept in ").size(), 1);
            } else {
                // A crash: nothing of the queue runs any more.
                QFile::copy(kept, kept + QStringLiteral(".crash"));
                s.queue.reset();
                QFile::remove(kept);
                QFile::rename(kept + QStringLiteral(".crash"), kept);
            }
        }
        QCOMPARE(rows(s.file(), "SELECT COUNT(*) FROM Transactions"), (QList<QVariantList>{{0}}));
        // What the first run sent from memory is never answered to it.
        while (s.requests.answer(500)) {
        }
        const int before = s.requests.sent().size();
        // The waits on the lock took real time: rows stored now are due by the test's clock too.
        s.now = QDateTime::currentDateTime().addSecs(1);
        s.restart();
        s.queue->start();
        if (accepted) {
            QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
            QTest::qWait(10);
            QCOMPARE(s.requests.sent().mid(before), QStringList());
        } else {
            QTRY_COMPARE(s.requests.sent().mid(before), QStringList{"t"});
            QVERIFY(s.requests.answer(201));
            QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
        }
        QCOMPARE(rows(s.file(), "SELECT COUNT(*), type, errorDetails FROM Transactions"),
                 (QList<QVariantList>{{1, "ERROR_REPORT", "Card not taken"}}));
        QVERIFY(!QFile::exists(kept));
        // Started again: nothing comes back from the file.
        const int sent = s.requests.sent().size();
        s.restart();
        s.queue->start();
        QTest::qWait(10);
        QCOMPARE(s.requests.sent().size(), sent);
    }

    // The file still lists what the database took just before a crash: stored once, not twice.
    void fileEntryAlreadyStoredIsDropped() {
        Setup s;
        const QString kept = s.file() + QStringLiteral(".held");
        {
            DatabaseLock lock(s.file());
            s.queue->add(transaction("t"));
            QFile::copy(kept, kept + QStringLiteral(".crash"));
        }
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
        QVERIFY(!QFile::exists(kept));
        s.queue.reset();
        QFile::rename(kept + QStringLiteral(".crash"), kept);
        const int before = s.requests.sent().size();
        s.restart();
        s.queue->start();
        QTRY_VERIFY(!QFile::exists(kept));
        QTest::qWait(10);
        QCOMPARE(s.requests.sent().size(), before);
        QCOMPARE(rows(s.file(), "SELECT COUNT(*), sendStatus FROM Transactions"),
                 (QList<QVariantList>{{1, "OK"}}));
    }

    // What the file holds is newer than a row an earlier run left reserved: the
    // next start, on a free database, books the passage as it ended there, and
    // never as the report the reservation stood for.
    void fileAppliedBeforeEarlierReservations_data() {
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("orderly");
        for (bool orderly : {false, true}) {
            const QString end = orderly ? QStringLiteral(", stop") : QStringLiteral(", crash");
            QTest::newRow(qPrintable("final held" + end)) << "final" << orderly;
            QTest::newRow(qPrintable("reservation held" + end)) << "reservation" << orderly;
        }
    }
    void fileAppliedBeforeEarlierReservations() {
        QFETCH(QString, held);
        QFETCH(bool, orderly);
        Setup s;
        s.queue->start();
        const Transaction::Ptr handedOver = transaction("t");
        handedOver->setType(Transaction::ErrorReport);
        handedOver->setErrorDetails(
            QStringLiteral("Passage ended before the barrier opened : card C handed over"));
        s.queue->reserve(handedOver);
        QCOMPARE(row(s.file(), "t").status, QStringLiteral("RESERVED"));
        {
            DatabaseLock lock(s.file());
            QVERIFY(lock.held());
            // The boom is commanded open, or the passage has ended, while the file is locked.
            if (held == "final")
                s.queue->add(transaction("t"));
            else
                s.queue->reserve(transaction("t"));
            QCOMPARE(s.queue->heldCount(), 1);
            end(s, orderly);
        }
        while (s.requests.answer(500)) {
        }
        const int before = s.requests.sent().size();
        s.now = QDateTime::currentDateTime().addSecs(1);
        s.restart();
        s.queue->start();
        QTRY_COMPARE(s.requests.sent().mid(before), QStringList{"t"});
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "t").status, QStringLiteral("OK"));
        QCOMPARE(rows(s.file(), "SELECT COUNT(*), type, errorDetails FROM Transactions"),
                 (QList<QVariantList>{{1, "SCAN", ""}}));
        QCOMPARE(s.queue->unreleasedCount(), 0);
        s.now = s.now.addDays(1);
        s.queue->process();
        QCOMPARE(s.requests.sent().size(), before + 1);
    }

    // The back office answered, the locked database did not take the outcome:
    // a stop or a crash keeps it, and the next start books it without sending
    // the row again before the outcome's own schedule.
    void heldOutcomeSurvivesTheEnd_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("booked");
        QTest::addColumn<bool>("orderly");
        for (bool orderly : {false, true}) {
            const QString end = orderly ? QStringLiteral(", stop") : QStringLiteral(", crash");
            QTest::newRow(qPrintable("accepted" + end)) << 201 << "OK" << orderly;
            QTest::newRow(qPrintable("server error" + end)) << 500 << "PENDING" << orderly;
        }
    }
    void heldOutcomeSurvivesTheEnd() {
        QFETCH(int, status);
        QFETCH(QString, booked);
        QFETCH(bool, orderly);
        Setup s;
        s.queue->start();
        s.queue->add(transaction("t"));
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        {
            DatabaseLock lock(s.file());
            QVERIFY(lock.held());
            QVERIFY(s.requests.answer(status));
            QCOMPARE(s.queue->heldCount(), 1);
            end(s, orderly);
        }
        s.now = QDateTime::currentDateTime().addSecs(1);
        s.restart();
        s.queue->start();
        QTRY_COMPARE(row(s.file(), "t").status, booked);
        QCOMPARE(row(s.file(), "t").attempts, 1);
        QCOMPARE(row(s.file(), "t").respStatus, status);
        QTRY_VERIFY(!QFile::exists(s.file() + QStringLiteral(".held")));
        QCOMPARE(s.requests.sent(), QStringList{"t"});
        s.now = s.now.addSecs(60);
        s.queue->process();
        QCOMPARE(s.requests.sent().size(), booked == "PENDING" ? 2 : 1);
    }

    // Each unreadable file keeps its own name beside the database, whatever
    // was set aside before; a list with one unreadable entry queues the others
    // and keeps the whole file aside as it was.
    void unreadableFilesEachSetAside() {
        Setup s;
        const QString kept = s.file() + QStringLiteral(".held");
        const QString aside = kept + QStringLiteral(".unreadable");
        const QList<QByteArray> contents{"[{\"uuid\": \"first\", ", "{\"not\": \"a list\"}"};
        for (const QByteArray& content : contents) {
            QVERIFY(writeFile(kept, content));
            s.restart();
            s.queue->start();
            QVERIFY(!QFile::exists(kept));
        }
        QCOMPARE(readFile(aside), contents[0]);
        QCOMPARE(readFile(aside + QStringLiteral(".2")), contents[1]);

        const QByteArray mixed =
            R"([{"uuid": "good", "type": "SCAN", "cardUid": "C"}, {"uuid": "bad", "type": "NONE"}])";
        QVERIFY(writeFile(kept, mixed));
        s.now = QDateTime::currentDateTime().addSecs(1);
        s.restart();
        s.queue->start();
        QTRY_COMPARE(s.requests.sent(), QStringList{"good"});
        QCOMPARE(readFile(aside + QStringLiteral(".3")), mixed);
        QCOMPARE(readFile(aside), contents[0]);
        QTRY_VERIFY(!QFile::exists(kept));
    }

    // Another process holds the file for the whole time: the event loop waits
    // on the lock for one statement only, however many passes, hand-overs and
    // status reads follow, and the counts are those last read, with what is held.
    void lockedDatabaseWaitedForOnce() {
        Setup s;
        s.queue->start();
        s.queue->add(transaction("a"));
        s.queue->add(transaction("b"));
        QCOMPARE(s.queue->pendingCount(), 2);
        DatabaseLock lock(s.file());
        QVERIFY(lock.held());
        LogCapture log;
        QElapsedTimer held;
        held.start();
        s.queue->add(transaction("c"));
        s.queue->reserve(transaction("d"));
        QVERIFY(s.requests.answer(500));
        for (int i = 0; i < 5; ++i) {
            QTest::qWait(0);
            s.queue->process();
            QCOMPARE(s.queue->pendingCount(), 3);
            QCOMPARE(s.queue->failedCount(), 0);
        }
        qInfo("locked database: %lld ms for 2 hand-overs, 1 answer, 5 passes and 10 counts", held.elapsed());
        QCOMPARE(log.containing("[SqlDatabase] ERROR: database is locked").size(), 1);
        QCOMPARE(s.queue->heldCount(), 3);

        // What is held is stored once the lock has gone and the send from memory is answered.
        QCOMPARE(s.requests.sent().last(), QStringLiteral("c"));
        lock.release();
        QVERIFY(s.db->probe());
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(s.queue->heldCount(), 0);
        QCOMPARE(row(s.file(), "c").status, QStringLiteral("OK"));
        QCOMPARE(row(s.file(), "d").status, QStringLiteral("RESERVED"));
        QCOMPARE(row(s.file(), "a").attempts, 1);
    }

    // Locked at start: the rows an earlier run left reserved are released as
    // soon as the database takes it, not only at the next start; this run's own
    // reservations, made meanwhile, stay reserved.
    void earlierReservationReleasedOnceWritable() {
        Setup s;
        const Transaction::Ptr left = transaction("left");
        left->setType(Transaction::ErrorReport);
        QVERIFY(s.db->transReserve(left));
        DatabaseLock lock(s.file());
        QVERIFY(lock.held());
        s.restart();
        s.queue->start();
        s.queue->reserve(transaction("mine"));
        s.queue->process();
        QCOMPARE(s.queue->unreleasedCount(), 0);
        QCOMPARE(s.requests.sent(), QStringList());

        lock.release();
        s.now = QDateTime::currentDateTime().addSecs(1);
        LogCapture log;
        QVERIFY(s.db->probe());
        s.queue->process();
        QTRY_COMPARE(s.requests.sent(), QStringList{"left"});
        QCOMPARE(log.containing("WARN: Transaction reserved by an earlier run released : left").size(), 1);
        QCOMPARE(row(s.file(), "mine").status, QStringLiteral("RESERVED"));
        QVERIFY(s.requests.answer(201));
        QTRY_COMPARE(row(s.file(), "left").status, QStringLiteral("OK"));
        QCOMPARE(rows(s.file(), "SELECT type FROM Transactions WHERE uuid = 'left'"),
                 (QList<QVariantList>{{"ERROR_REPORT"}}));
        s.now = s.now.addDays(1);
        s.queue->process();
        QCOMPARE(row(s.file(), "mine").status, QStringLiteral("RESERVED"));
        QCOMPARE(s.requests.sent(), QStringList{"left"});
    }

    // Unlocked, but the release itself refused at start: tried again with every pass.
    void refusedReleaseTriedAgain() {
        Setup s;
        QVERIFY(s.db->transReserve(transaction("left")));
        QVERIFY(sql(s.file(), RefuseUpdate));
        s.restart();
        s.queue->start();
        QTest::qWait(10);
        QCOMPARE(s.queue->unreleasedCount(), 1);
        QCOMPARE(s.requests.sent(), QStringList());
        QVERIFY(sql(s.file(), "DROP TRIGGER refuse_update"));
        s.queue->process();
        QCOMPARE(s.queue->unreleasedCount(), 0);
        QTRY_COMPARE(s.requests.sent(), QStringList{"left"});
    }

    // Passes and a hand-over with nothing else due do the same work over a long
    // backlog as over a short one: the counts are kept as rows change, not read
    // from the whole queue at each pass. Work counted in the statements' steps.
    void passWorkFollowsWhatItSends() {
        const QList<int> backlogs{20, 5000};
        QList<qint64> work;
        for (int backlog : backlogs) {
            Setup s;
            QVERIFY(fillPending(s.file(), backlog, s.now.addSecs(600)));
            s.restart();
            s.queue->start();
            QTest::qWait(0);
            QCOMPARE(s.queue->pendingCount(), backlog);
            ConnectionHooks hooks(s.file());
            QVERIFY(hooks.found());
            hooks.countSteps();
            for (int pass = 0; pass < 3; ++pass)
                s.queue->process();
            s.now = QDateTime::currentDateTime().addSecs(1);
            s.queue->add(transaction("handed-over"));
            QCOMPARE(s.requests.sent(), QStringList{"handed-over"});
            work.append(hooks.steps());
            QVERIFY(s.requests.answer(503));
            QTest::qWait(0);
            QCOMPARE(s.queue->pendingCount(), backlog + 1);
            QCOMPARE(s.queue->failedCount(), 0);
        }
        QVERIFY2(work[1] < 2 * work[0], qPrintable(QStringLiteral("steps at %1 rows: %2, at %3 rows: %4")
                                                       .arg(backlogs[0])
                                                       .arg(work[0])
                                                       .arg(backlogs[1])
                                                       .arg(work[1])));
    }

    // A randomised run of hand-overs, reservations, answers, passes, another
    // process's lock, writes refused, stops and crashes: whenever nothing is
    // held in memory, the counts the queue keeps are those of the file.
    void countsKeptThroughARandomRun_data() {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : {1u, 2u, 3u})
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }
    void countsKeptThroughARandomRun() {
        QFETCH(quint32, seed);
        QRandomGenerator random(seed);
        Setup s;
        s.queue->start();
        std::unique_ptr<DatabaseLock> lock;
        bool refusing = false;
        QStringList reserved;
        QStringList steps;
        int made = 0;
        const auto settle = [&]() {
            for (int i = 0; i < 3; ++i)
                QTest::qWait(0);
        };
        const auto restart = [&](bool orderly) {
            // A crash: the file beside the database holds what it held, nothing of the queue runs any more.
            const QString kept = s.file() + QStringLiteral(".held");
            const bool wasKept = QFile::exists(kept);
            const QByteArray held = readFile(kept);
            s.queue.reset();
            if (!orderly) {
                QFile::remove(kept);
                QVERIFY(!wasKept || writeFile(kept, held));
            }
            s.requests.forget();
            // The passages under way ended with the run; the file is often found locked at start.
            reserved.clear();
            if (!lock && random.bounded(2)) {
                steps.last() += QStringLiteral(" (locked)");
                lock = std::make_unique<DatabaseLock>(s.file());
                QVERIFY(lock->held());
            }
            s.restart();
            s.queue->start();
        };
        for (int step = 0; step < 120; ++step) {
            // Another process's lock and a refusing file each last a few steps.
            if (lock && random.bounded(100) < 35) {
                steps.append(QStringLiteral("unlock"));
                lock.reset();
                s.db->probe();
            }
            if (refusing && !lock && random.bounded(100) < 35) {
                steps.append(QStringLiteral("writes taken"));
                QVERIFY(sql(s.file(), "DROP TRIGGER refuse_insert") &&
                        sql(s.file(), "DROP TRIGGER refuse_update"));
                refusing = false;
            }
            const int draw = int(random.bounded(100));
            if (draw < 25) {
                steps.append(QStringLiteral("add"));
                s.queue->add(transaction(QStringLiteral("t%1").arg(++made)));
            } else if (draw < 35) {
                steps.append(QStringLiteral("reserve"));
                reserved.append(QStringLiteral("t%1").arg(++made));
                s.queue->reserve(transaction(reserved.last()));
            } else if (draw < 43 && !reserved.isEmpty()) {
                steps.append(QStringLiteral("complete"));
                s.queue->add(transaction(reserved.takeAt(int(random.bounded(reserved.size())))));
            } else if (draw < 73) {
                const int status = QList<int>{201, 201, 503, 0, 400}.at(int(random.bounded(5)));
                steps.append(QStringLiteral("answer %1").arg(status));
                s.requests.answer(status);
            } else if (draw < 84) {
                steps.append(QStringLiteral("pass later"));
                s.now = std::max(s.now, QDateTime::currentDateTime())
                            .addSecs(QList<int>{61, 901, 3601}.at(int(random.bounded(3))));
                s.queue->process();
            } else if (draw < 88) {
                if (!lock) {
                    steps.append(QStringLiteral("lock"));
                    lock = std::make_unique<DatabaseLock>(s.file());
                    QVERIFY(lock->held());
                }
            } else if (draw < 92) {
                if (!lock && !refusing) {
                    steps.append(QStringLiteral("writes refused"));
                    QVERIFY(sql(s.file(), RefuseInsert) && sql(s.file(), RefuseUpdate));
                    refusing = true;
                }
            } else if (draw < 96) {
                steps.append(QStringLiteral("stop and start"));
                restart(true);
            } else {
                steps.append(QStringLiteral("crash and start"));
                restart(false);
            }
            settle();
            if (lock || s.queue->heldCount() > 0)
                continue;
            const QString trail = QStringLiteral("after: ") + steps.join(QStringLiteral(", "));
            QVERIFY2(s.queue->pendingCount() == fileCount(s.file(), "PENDING"),
                     qPrintable(QStringLiteral("pending %1, in the file %2 ")
                                    .arg(s.queue->pendingCount())
                                    .arg(fileCount(s.file(), "PENDING")) +
                                trail));
            QVERIFY2(s.queue->failedCount() == fileCount(s.file(), "FAILED"),
                     qPrintable(QStringLiteral("failed %1, in the file %2 ")
                                    .arg(s.queue->failedCount())
                                    .arg(fileCount(s.file(), "FAILED")) +
                                trail));
        }
    }

    void shouldRetransmit_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("again");
        for (int status : {0, 401, 403, 408, 429, 500, 503, 599})
            QTest::newRow(qPrintable(QString::number(status))) << status << true;
        for (int status : {-1, 200, 204, 302, 400, 404, 409, 600})
            QTest::newRow(qPrintable(QString::number(status))) << status << false;
    }
    void shouldRetransmit() {
        QFETCH(int, status);
        QFETCH(bool, again);
        QCOMPARE(TransactionQueue::shouldRetransmit(status), again);
    }
};

QTEST_GUILESS_MAIN(TestTransactionQueue)
#include "tst_transactionqueue.moc"
