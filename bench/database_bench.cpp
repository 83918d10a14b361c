// The local database's transaction queue at 10,000 rows, on a file in a
// temporary directory: storing transactions one by one, each durable on its
// own as the terminal stores them; the due-rows queries (the full list and the
// next due row) with every row due and with the usual handful pending among
// sent rows, with and without the index; an update of one row; the file size.
// Then the queue's own path at 10,000 and 50,000 pending rows: a hand-over
// (TransactionQueue::add and the pass it runs, which stores the row and sends
// the next due one), as during a long outage (nothing else due) and as after
// one (every row due), next to a pass alone and the durable insert alone (the
// file's own cost, which the disk decides).
// A plain program: build/bench/database_bench [HAND-OVERS], and read the figures.

#include "app/Config.h"
#include "backend/Database.h"
#include "backend/TransactionQueue.h"
#include "bench/BenchArguments.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using Backend::Database;
using Backend::Transaction;
using Backend::TransactionQueue;

namespace {

constexpr int Rows = 10000;

double msecs(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// The median of several runs, in milliseconds.
double median(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(msecs(timer));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Changes the file behind the database's back, in one transaction.
void sideSql(const QString& file, const QStringList& statements) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(file);
        db.open();
        db.transaction();
        QSqlQuery query(db);
        for (const QString& statement : statements)
            query.exec(statement);
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
}

void dueQueries(Database& db, const char* label) {
    int listed = 0;
    const double all = median(9, [&] { listed = db.transDueForSend().size(); });
    const double next = median(51, [&] { db.transNextDue(); });
    std::printf("%-44s transDueForSend %8.3f ms (%d rows)   transNextDue %7.3f ms\n", label, all, listed,
                next);
}

// Pending rows put into the file in one go, as a long outage leaves them: attempted
// three times, scheduled over the half hour from `firstSched` on.
bool fillPending(const QString& file, int rows, const QDateTime& firstSched) {
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(file);
        ok = db.open() && db.transaction();
        QSqlQuery query(db);
        ok = ok &&
             query.prepare(QStringLiteral(
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                 "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vezarDbId, "
                 "errorDetails, sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
                 "SELECT 'SCAN', 'backlog-' || i, ?, 'GT-0042', printf('04A1%06d', i), '0', '', ?, "
                 "strftime('%Y-%m-%dT%H:%M:%S', ?, '+' || (i % 1800) || ' seconds'), 'PENDING', 3, 503, '{}' "
                 "FROM n"));
        query.addBindValue(rows);
        query.addBindValue(QDateTime::currentDateTime().toString(Qt::ISODate));
        query.addBindValue(firstSched.addSecs(-60).toString(Qt::ISODate));
        query.addBindValue(firstSched.toString(Qt::ISODate));
        ok = ok && query.exec() && db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return ok;
}

// Hand-overs to a queue over `rows` pending rows. After each one the request is
// answered (unmeasured) with a network failure and the pass that follows finds
// nothing due: for the every-row-due case the queue's clock is put back for that
// moment, so each measured hand-over starts with the queue idle.
bool handOvers(int rows, bool everyRowDue, int count) {
    QTemporaryDir dir;
    Config config(dir.filePath(QStringLiteral("gui.conf")), {});
    const QString file = dir.filePath(QStringLiteral("terminal.db"));
    Database db(config, nullptr, file);
    const QDateTime start = QDateTime::currentDateTime();
    // Either every row due an hour ago, or every row due within the next hours (the longest
    // retry wait is six), so that only the hand-over's own row is due.
    if (!fillPending(file, rows, everyRowDue ? start.addSecs(-3600) : start.addSecs(600))) {
        std::fprintf(stderr, "could not fill the queue with %d rows\n", rows);
        return false;
    }

    QList<Deferred<int, QJsonValue>> waiting;
    TransactionQueue queue(
        db,
        [&waiting](const Transaction::Ptr&) {
            Deferred<int, QJsonValue> answer;
            waiting.append(answer);
            return answer;
        },
        nullptr);
    QDateTime now = QDateTime::currentDateTime().addSecs(1);
    queue.setClock([&now]() { return now; });

    // Answers the request under way with a network failure; the pass that follows sends nothing.
    const auto settle = [&]() {
        if (waiting.size() != 1) {
            std::fprintf(stderr, "%d requests under way, not one\n", int(waiting.size()));
            return false;
        }
        if (everyRowDue)
            now = start.addSecs(-2 * 3600);
        waiting.takeFirst().reject(0, QJsonValue(QStringLiteral("Connection refused")));
        QCoreApplication::processEvents();
        if (!waiting.isEmpty()) {
            std::fprintf(stderr, "the pass after the answer sent again\n");
            return false;
        }
        return true;
    };

    std::vector<double> times;
    std::vector<double> passes;
    std::vector<double> inserts;
    for (int i = 0; i < count; ++i) {
        const Transaction::Ptr t =
            Transaction::create(Transaction::Scan, QStringLiteral("GT-0042"),
                                QStringLiteral("04B1B2C3%1").arg(i, 6, 10, QLatin1Char('0')), QString());
        now = QDateTime::currentDateTime().addSecs(1);
        QElapsedTimer timer;
        timer.start();
        queue.add(t);
        times.push_back(msecs(timer));
        if (!settle())
            return false;

        // A pass alone, as the periodic one runs: it sends the earliest due row, if any.
        now = QDateTime::currentDateTime().addSecs(1);
        timer.restart();
        queue.process();
        passes.push_back(msecs(timer));
        if (everyRowDue && !settle())
            return false;

        // The durable insert alone, the same write a hand-over makes (a reserved row is never due).
        const Transaction::Ptr alone =
            Transaction::create(Transaction::Scan, QStringLiteral("GT-0042"),
                                QStringLiteral("04C1B2C3%1").arg(i, 6, 10, QLatin1Char('0')), QString());
        timer.restart();
        db.transReserve(alone);
        inserts.push_back(msecs(timer));
    }
    std::sort(times.begin(), times.end());
    std::sort(passes.begin(), passes.end());
    std::sort(inserts.begin(), inserts.end());
    std::printf("at %6d pending rows, %-16s hand-over median %7.3f ms, p90 %7.3f ms, max %7.3f ms;"
                " pass alone median %7.3f ms; durable insert alone median %7.3f ms (%d)\n",
                rows, everyRowDue ? "every row due:" : "none other due:", times[times.size() / 2],
                times[times.size() * 9 / 10], times.back(), passes[passes.size() / 2],
                inserts[inserts.size() / 2], count);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const char* usage =
        "[HAND-OVERS]\n"
        "  HAND-OVERS  hand-overs timed per case of the queue, a whole number from 1 (default 50)";
    BenchArguments::answerHelp(argc, argv, usage);
    const std::optional<int> handOverCount =
        argc > 1 ? BenchArguments::count(argv[1]) : std::optional<int>(50);
    if (!handOverCount)
        BenchArguments::refuse(argv[0], usage, argv[1]);
    if (argc > 2)
        BenchArguments::refuse(argv[0], usage, argv[2]);

    QCoreApplication app(argc, argv);
    // As the terminal runs at its default level: statements are not logged.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));

    QTemporaryDir dir;
    Config config(dir.filePath(QStringLiteral("gui.conf")), {});
    const QString file = dir.filePath(QStringLiteral("terminal.db"));
    Database db(config, nullptr, file);

    std::vector<double> adds;
    adds.reserve(Rows);
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < Rows; ++i) {
        const Transaction::Ptr t =
            Transaction::create(Transaction::Scan, QStringLiteral("GT-0042"),
                                QStringLiteral("04A1B2C3%1").arg(i, 6, 10, QLatin1Char('0')), QString());
        QElapsedTimer timer;
        timer.start();
        if (!db.transAdd(t)) {
            std::fprintf(stderr, "transAdd failed at row %d\n", i);
            return 1;
        }
        adds.push_back(msecs(timer));
    }
    const double totalMs = msecs(total);
    std::sort(adds.begin(), adds.end());
    std::printf(
        "transAdd x %d: %.0f ms in all, per transaction: mean %.3f ms, median %.3f ms, p99 %.3f ms, max "
        "%.3f ms\n",
        Rows, totalMs, totalMs / Rows, adds[adds.size() / 2], adds[adds.size() * 99 / 100], adds.back());
    std::printf("file size after %d rows: %lld bytes (%.0f bytes a row)\n", Rows, QFileInfo(file).size(),
                double(QFileInfo(file).size()) / Rows);

    dueQueries(db, "all 10,000 due, with index:");

    const Transaction::Ptr first = db.transNextDue();
    first->sendDetails().status = QStringLiteral("PENDING");
    first->sendDetails().attempts = 1;
    first->sendDetails().respStatus = 503;
    const double update = median(21, [&] {
        first->sendDetails().sendDate = QDateTime::currentDateTime();
        first->sendDetails().schedDate = QDateTime::currentDateTime().addSecs(-1);
        db.transUpdate(first);
    });
    std::printf("transUpdate of one row: %.3f ms\n", update);
    std::printf("transCount(\"PENDING\"): %.3f ms\n",
                median(21, [&] { db.transCount(QStringLiteral("PENDING")); }));

    // The usual state of a terminal: nearly everything sent, a few waiting.
    sideSql(file, {QStringLiteral("UPDATE Transactions SET sendStatus = 'OK', sendSchedDate = NULL "
                                  "WHERE rowid % 1000 != 0")});
    dueQueries(db, "10 due among 10,000, with index:");

    sideSql(file, {QStringLiteral("DROP INDEX TransactionsDue")});
    dueQueries(db, "10 due among 10,000, without index:");
    sideSql(file, {QStringLiteral("UPDATE Transactions SET sendStatus = 'PENDING', "
                                  "sendSchedDate = '2000-01-01T00:00:00'")});
    dueQueries(db, "all 10,000 due, without index:");

    // A few hand-overs are enough where each costs a large part of a second.
    const int count = *handOverCount;
    for (int rows : {10000, 50000}) {
        for (bool everyRowDue : {false, true}) {
            if (!handOvers(rows, everyRowDue, count))
                return 1;
        }
    }
    return 0;
}
