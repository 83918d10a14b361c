// The local database on a real SQLite file: its tables, parameters, reference
// data, blacklist and transaction queue, and what survives a restart.

#include "DatabaseFixture.h"

#include "common/LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

using Backend::Database;
using Backend::Transaction;

using Columns = QList<QVariantList>;
using Rows = QList<QVariantList>;
// QTest identifies the type of a data column by its meta-type, so a Columns value can pass from
// tables_data() to tables() only once it is declared. Rows is an alias of the same type, and
// declaring it as well would define the same specialisation twice.
Q_DECLARE_METATYPE(Columns)

class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    // QtTest finds this slot by its name and runs it before each test function, and again before
    // each data row, so no row sees what another one stored.
    void init();

    // A slot named like a test plus "_data" is run by QtTest to fill the table from which that
    // test's QFETCH reads. Renaming one of the pair without the other leaves the test without its
    // rows.
    void tables_data();
    void tables();
    void createsMissingTablesOnly();
    void survivesRestart();
    void parameters_data();
    void parameters();
    void referenceDataReplacedById_data();
    void referenceDataReplacedById();
    void blacklist();
    void addedTransactionIsDueAtOnce();
    void dueRowsLatestScheduleFirst();
    void settledRowIsNeverDueAgain();
    void updateReportsTheRowChanged();
    void addReportsTheRowStored();
    void cleanupDeletesOldSentRows();
    void reservedRowCompletedOnce();
    void reservedRowsReleased();

private:
    // Replaced by init(). Within one test, repeated open() calls work on the same file, which the
    // restart tests depend on.
    std::unique_ptr<DatabaseFixture> mFixture;
};

namespace {

// The application's settings store, where the API key lives.
QVariant storedApiKey() {
    // Reads the settings directly, not through Database, so a test can tell where a value really
    // went. A missing key gives an invalid QVariant, which toString() turns into an empty string.
    return QSettings(QStringLiteral("deva"), QStringLiteral("riva-vuve-vu")).value(QStringLiteral("apiKey"));
}

// A scan record with a fixed device serial and no error details. Tests that need several rows rely
// on each call giving a uuid of its own, as the uuid is the primary key.
Transaction::Ptr transaction(const QString& cardUid) {
    return Transaction::create(Transaction::Scan, QStringLiteral("GT-0042"), cardUid, QString());
}

// Keeps the order of the input, so comparing the result checks the sort order of a query as well
// as which rows it returned.
QStringList uuids(const QList<Transaction::Ptr>& transactions) {
    QStringList result;
    for (const auto& transaction : transactions)
        result.append(transaction->uuid());
    return result;
}

// Changes the caller's own record and writes it back, so the row must have been added before. A
// failed QVERIFY returns from this helper only: the test is marked as failed, but its caller goes
// on.
void reschedule(Database& db, const Transaction::Ptr& transaction, const QDateTime& schedDate,
                const QString& status = QStringLiteral("PENDING")) {
    transaction->sendDetails().status = status;
    transaction->sendDetails().schedDate = schedDate;
    QVERIFY(db.transUpdate(transaction));
}

} // namespace

void TestDatabase::init() {
    mFixture = std::make_unique<DatabaseFixture>();
    // These settings live outside the database file, so a new fixture alone would not reset them.
    // An API key left by an earlier row would break the check in parameters() that an unset key
    // reads as invalid.
    QSettings(QStringLiteral("deva"), QStringLiteral("riva-vuve-vu")).clear();
}

// The expected layout of each table. The order of the columns counts, because tables() compares
// whole lists.
void TestDatabase::tables_data() {
    QTest::addColumn<QString>("table");
    // name, type, part of the primary key
    QTest::addColumn<Columns>("columns");
    const Columns reference = {{"id", "INTEGER", 1}, {"name", "TEXT", 0}, {"uuid", "TEXT", 0}};
    QTest::newRow("Customs") << "Customs" << reference;
    QTest::newRow("Locations") << "Locations" << reference;
    QTest::newRow("Parameters") << "Parameters" << Columns{{"key", "TEXT", 1}, {"value", "TEXT", 0}};
    QTest::newRow("Blacklist") << "Blacklist" << Columns{{"uid", "TEXT", 1}};
    QTest::newRow("Transactions") << "Transactions"
                                  << Columns{{"type", "TEXT", 0},
                                             {"uuid", "TEXT", 1},
                                             {"timestamp", "TEXT", 0},
                                             {"deviceSerial", "TEXT", 0},
                                             {"cardUid", "TEXT", 0},
                                             {"vezarDbId", "TEXT", 0},
                                             {"errorDetails", "TEXT", 0},
                                             {"sendDate", "TEXT", 0},
                                             {"sendSchedDate", "TEXT", 0},
                                             {"sendStatus", "TEXT", 0},
                                             {"sendAttempts", "INTEGER", 0},
                                             {"respStatus", "INTEGER", 0},
                                             {"respData", "BLOB", 0}};
}

void TestDatabase::tables() {
    QFETCH(QString, table);
    QFETCH(Columns, columns);
    // Opening is what creates the tables, so it has to come before the file is inspected. The
    // returned handle itself is not needed.
    mFixture->open();
    Columns found;
    // Each table_info row holds cid, name, type, notnull, default and pk, hence the indexes 1, 2
    // and 5. pk is the position in the primary key counted from 1, or 0 outside it, so the id
    // column of Customs gives {"id", "INTEGER", 1}. A table that does not exist yields no rows,
    // and the comparison then fails.
    for (const QVariantList& row : rows(mFixture->path(), "PRAGMA table_info(" + table + ")"))
        found.append({row.at(1).toString(), row.at(2).toString(), row.at(5).toInt()});
    QCOMPARE(found, columns);
}

// SQLite ignores case in table names, so the lookup for existing tables has to do so too. The
// hand-made table must be in the file before the first open().
void TestDatabase::createsMissingTablesOnly() {
    // An earlier file holds the table under another case: it counts as there.
    QVERIFY(
        sql(mFixture->path(), "CREATE TABLE customs (id INTEGER, name TEXT, uuid TEXT, PRIMARY KEY (id))"));
    LogCapture log;
    mFixture->open();
    // Four of the five tables are reported, without Customs, and the list comparison fixes the
    // order of creation as well.
    QCOMPARE(log.lines(QtInfoMsg).filter("Creating table"),
             QStringList({"[Backend::Database] Creating table : Locations",
                          "[Backend::Database] Creating table : Parameters",
                          "[Backend::Database] Creating table : Blacklist",
                          "[Backend::Database] Creating table : Transactions"}));
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());

    // Drops the lines of the first open, so that the check below judges the second one alone. By
    // then every table exists and none may be created.
    log.clear();
    mFixture->open();
    QVERIFY(log.lines(QtInfoMsg).filter("Creating table").isEmpty());
}

void TestDatabase::survivesRestart() {
    const Transaction::Ptr stored =
        Transaction::create(Transaction::ErrorReport, QStringLiteral("GT-0042"), QStringLiteral("04A1B2"),
                            QStringLiteral("Card not taken"));
    {
        // This handle goes out of scope at the closing brace, before the file is opened again.
        // What the second handle returns therefore comes from storage, not from the memory of the
        // first.
        auto db = mFixture->open();
        QVERIFY(db->transAdd(stored));
        QVERIFY(db->setParam(QStringLiteral("blacklistVer"), 12));
        QVERIFY(db->setCustoms({{3, QStringLiteral("Piraeus"), QStringLiteral("c-3")}}));
        QVERIFY(db->blacklistAdd(QStringLiteral("04FFEE")));
    }
    auto db = mFixture->open();
    const QList<Transaction::Ptr> due = db->transDueForSend();
    QCOMPARE(due.size(), 1);
    const Transaction::Ptr read = due.first();
    QCOMPARE(read->uuid(), stored->uuid());
    QCOMPARE(read->type(), Transaction::ErrorReport);
    QCOMPARE(read->deviceSerial(), stored->deviceSerial());
    QCOMPARE(read->cardUid(), stored->cardUid());
    QCOMPARE(read->vezarDbId(), stored->vezarDbId());
    QCOMPARE(read->errorDetails(), stored->errorDetails());
    QCOMPARE(read->toJson(), stored->toJson());
    // The value column is TEXT, so the number 12 is kept as text and converted back by toInt().
    QCOMPARE(db->param(QStringLiteral("blacklistVer")).toInt(), 12);
    QCOMPARE(db->findCustoms(3), (Database::DataRecord{3, QStringLiteral("Piraeus"), QStringLiteral("c-3")}));
    QVERIFY(db->isBlacklisted(QStringLiteral("04FFEE")));
}

void TestDatabase::parameters_data() {
    QTest::addColumn<QString>("key");
    // False marks the key that is kept in the application's settings instead of the Parameters
    // table.
    QTest::addColumn<bool>("inTable");
    QTest::newRow("id") << "id" << true;
    QTest::newRow("blacklistVer") << "blacklistVer" << true;
    QTest::newRow("apiKey") << "apiKey" << false;
}

void TestDatabase::parameters() {
    QFETCH(QString, key);
    QFETCH(bool, inTable);
    auto db = mFixture->open();
    // The spy and the log capture both start before the first setParam(), so the counts below
    // cover every write in this test.
    QSignalSpy changed(db.get(), &Database::paramChanged);
    LogCapture log;

    QVERIFY(!db->param(key).isValid());
    QVERIFY(db->setParam(key, QStringLiteral("k3y-v41ue")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0), QVariantList({key, QStringLiteral("k3y-v41ue")}));
    QCOMPARE(db->param(key).toString(), QStringLiteral("k3y-v41ue"));

    // Setting the value a key already has succeeds, but emits no signal and writes nothing. The
    // signal count stays at 1, and the log holds one INSERT for the two calls, or none for apiKey.
    QVERIFY(db->setParam(key, QStringLiteral("k3y-v41ue")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.containing("INSERT OR REPLACE INTO Parameters").size(), inTable ? 1 : 0);

    QVERIFY(db->setParam(key, QStringLiteral("other")));
    QCOMPARE(changed.count(), 2);

    // Looks past Database at both stores: the value must be in exactly one of them, and the other
    // must hold nothing for it.
    const auto tableRows = rows(mFixture->path(), "SELECT value FROM Parameters WHERE key = ?", {key});
    QCOMPARE(tableRows, inTable ? Rows{{"other"}} : Rows());
    QCOMPARE(storedApiKey().toString(), inTable ? QString() : QStringLiteral("other"));
    // apiKey is listed last even in the rows that never set it.
    QVERIFY(db->paramKeys().endsWith("apiKey"));
    QCOMPARE(db->paramKeys().contains(key), true);
    // Values may be secrets.
    QVERIFY(log.containing("k3y-v41ue").isEmpty());
}

void TestDatabase::referenceDataReplacedById_data() {
    QTest::addColumn<bool>("locations");
    QTest::newRow("customs") << false;
    QTest::newRow("locations") << true;
}

void TestDatabase::referenceDataReplacedById() {
    QFETCH(bool, locations);
    auto db = mFixture->open();
    // Member pointers let one body test both kinds of data. The two sides of each conditional must
    // have the same type, so a customs method and its locations counterpart have to keep matching
    // signatures.
    const auto set = locations ? &Database::setLocations : &Database::setCustoms;
    const auto find = locations ? &Database::findLocation : &Database::findCustoms;
    const auto all = locations ? &Database::locations : &Database::customs;
    const auto other = locations ? &Database::customs : &Database::locations;
    QSignalSpy changed(db.get(), locations ? &Database::locationsChanged : &Database::customsChanged);

    QVERIFY(((*db).*set)({{1, "Piraeus", "u-1"}, {2, "Thessaloniki", "u-2"}}));
    QCOMPARE(changed.count(), 1);
    // Records are merged by id, not swapped as a whole set: id 2 takes the new name and uuid while
    // id 1 stays, which leaves two records. The empty list that follows removes nothing, yet still
    // succeeds and emits the signal, so the count reaches 3.
    QVERIFY(((*db).*set)({{2, "Thessaloniki Port", "u-2b"}}));
    QCOMPARE(changed.count(), 2);
    QVERIFY(((*db).*set)({}));
    QCOMPARE(changed.count(), 3);

    QCOMPARE(((*db).*find)(2), (Database::DataRecord{2, "Thessaloniki Port", "u-2b"}));
    // An unknown id gives a default-constructed record.
    QCOMPARE(((*db).*find)(99), Database::DataRecord());
    QCOMPARE(((*db).*all)().size(), 2);
    QVERIFY(((*db).*other)().isEmpty());
}

// Adding a uid twice is an error, while removing one that is absent is not.
void TestDatabase::blacklist() {
    auto db = mFixture->open();
    QVERIFY(db->blacklistAdd("04A1B2"));
    LogCapture log;
    // The uid is the primary key, so the second insert violates the constraint. That gives two
    // critical lines, the statement first and then the reason from SQLite, and the row already
    // stored is kept.
    QVERIFY(!db->blacklistAdd("04A1B2"));
    const QStringList errors = log.lines(QtCriticalMsg);
    QCOMPARE(errors.size(), 2);
    QVERIFY(errors.at(0).startsWith(
        "[SqlDatabase] ERROR: Could not execute query : INSERT INTO Blacklist (uid)"));
    QVERIFY(errors.at(1).startsWith("[SqlDatabase] ERROR: UNIQUE constraint failed"));
    QCOMPARE(rows(mFixture->path(), "SELECT uid FROM Blacklist"), Rows{{"04A1B2"}});
    QVERIFY(db->isBlacklisted("04A1B2"));
    // Card uids are matched with their case, unlike the table names.
    QVERIFY(!db->isBlacklisted("04a1b2"));

    QVERIFY(db->blacklistRemove("04A1B2"));
    QVERIFY(!db->isBlacklisted("04A1B2"));
    QVERIFY(db->blacklistRemove("04A1B2"));
}

void TestDatabase::addedTransactionIsDueAtOnce() {
    auto db = mFixture->open();
    const Transaction::Ptr added = transaction("04A1");
    // The queue's fresh bookkeeping wins over whatever the record carries.
    added->sendDetails().attempts = 5;
    added->sendDetails().status = QStringLiteral("FAILED");
    added->sendDetails().respData = {{"stale", true}};
    // One second early, so that a schedule kept in whole seconds still passes: 12:00:05.4 cut to
    // 12:00:05 is later than the bound of 12:00:04.4.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY(db->transAdd(added));

    const QList<Transaction::Ptr> due = db->transDueForSend();
    QCOMPARE(uuids(due), QStringList{added->uuid()});
    // A reference into the first record, which the list named due keeps alive for the checks
    // below.
    const Transaction::SendDetails& details = due.first()->sendDetails();
    QCOMPARE(details.status, QStringLiteral("PENDING"));
    QVERIFY(details.sendDate.isNull());
    QVERIFY(details.schedDate >= before && details.schedDate <= QDateTime::currentDateTime());
    QCOMPARE(details.attempts, 0);
    QCOMPARE(details.respStatus, 0);
    QCOMPARE(details.respData, QJsonObject());
    // Asks SQLite directly, because an empty object or a null date read through Transaction would
    // not show whether the column holds NULL or an empty text.
    QCOMPARE(rows(mFixture->path(), "SELECT respData IS NULL, sendDate IS NULL FROM Transactions"),
             (Rows{{1, 1}}));
    QCOMPARE(db->transNextDue()->uuid(), added->uuid());
    QCOMPARE(db->transCount("PENDING"), 1);
    QCOMPARE(uuids(db->transPending()), QStringList{added->uuid()});
}

// The two queries run in opposite directions: transDueForSend() lists the latest schedule first,
// while transNextDue() picks the earliest.
void TestDatabase::dueRowsLatestScheduleFirst() {
    auto db = mFixture->open();
    const QDateTime now = QDateTime::currentDateTime();
    QList<Transaction::Ptr> made;
    for (int i = 0; i < 5; ++i) {
        made.append(transaction(QString::number(i)));
        QVERIFY(db->transAdd(made.last()));
    }
    // transAdd() sets its own schedule, so the times are put in by an update afterwards. Due are
    // the rows at -30, -60 and -120 seconds, in that order. Row 3 lies an hour ahead, and row 4 is
    // the oldest of all but has the status FAILED, so neither appears, and the next due is row 0.
    reschedule(*db, made[0], now.addSecs(-120));
    reschedule(*db, made[1], now.addSecs(-60));
    reschedule(*db, made[2], now.addSecs(-30));
    reschedule(*db, made[3], now.addSecs(3600));
    reschedule(*db, made[4], now.addSecs(-600), QStringLiteral("FAILED"));

    QCOMPARE(uuids(db->transDueForSend()), QStringList({made[2]->uuid(), made[1]->uuid(), made[0]->uuid()}));
    QCOMPARE(db->transNextDue()->uuid(), made[0]->uuid());
}

void TestDatabase::settledRowIsNeverDueAgain() {
    auto db = mFixture->open();
    const Transaction::Ptr sent = transaction("04A1");
    QVERIFY(db->transAdd(sent));
    // A reference into the sent record, so the later changes to details are what transUpdate(sent)
    // writes.
    Transaction::SendDetails& details = sent->sendDetails();
    details.status = QStringLiteral("PENDING");
    details.sendDate = QDateTime::currentDateTime().addSecs(-5);
    // A pending row whose schedule has passed is due again, even after four attempts, and brings
    // back the outcome of the last one.
    details.schedDate = QDateTime::currentDateTime().addSecs(-1);
    details.attempts = 4;
    details.respStatus = 503;
    details.respData = {{"errorCode", "BUSY"}, {"retry", QJsonArray{1, 2}}};
    QVERIFY(db->transUpdate(sent));

    const Transaction::Ptr retried = db->transNextDue();
    QVERIFY(retried);
    QCOMPARE(retried->sendDetails().respData, details.respData);
    QCOMPARE(retried->sendDetails().respStatus, 503);
    QCOMPARE(retried->sendDetails().attempts, 4);
    // Compared as ISO text, which has no milliseconds, so the check does not depend on fractions
    // of a second surviving storage.
    QCOMPARE(retried->sendDetails().sendDate.toString(Qt::ISODate), details.sendDate.toString(Qt::ISODate));

    details.status = QStringLiteral("OK");
    // A null date is written as SQL NULL. With the status OK and no schedule the row drops out of
    // both due queries, but it stays in the table and is still counted.
    details.schedDate = QDateTime();
    QVERIFY(db->transUpdate(sent));
    QCOMPARE(rows(mFixture->path(), "SELECT sendSchedDate IS NULL FROM Transactions"), Rows{{1}});
    QVERIFY(db->transDueForSend().isEmpty());
    QVERIFY(!db->transNextDue());
    QCOMPARE(db->transCount("OK"), 1);
    QCOMPARE(db->transCount("PENDING"), 0);
}

void TestDatabase::updateReportsTheRowChanged() {
    auto db = mFixture->open();
    const Transaction::Ptr unknown = transaction("04A1");
    LogCapture log;
    // An UPDATE that matches no row is not an SQL error, so the false result must come from
    // looking at the number of rows changed. The single critical line shows that SQLite itself
    // reported nothing.
    QVERIFY(!db->transUpdate(unknown));
    const QStringList errors = log.lines(QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().startsWith("[Backend::Database] ERROR: Transaction not updated (no such row) : " +
                                      unknown->toString()));
    // A null record is refused with false; transAdd() is held to the same rule in the next test.
    QVERIFY(!db->transUpdate(Transaction::Ptr()));
}

void TestDatabase::addReportsTheRowStored() {
    auto db = mFixture->open();
    const Transaction::Ptr first = transaction("04A1");
    QVERIFY(db->transAdd(first));

    const Transaction::Ptr clash = transaction("04B2");
    // Taking over the uuid forces a primary key conflict, while the different card uid shows which
    // record ended up in the table. The first one must remain, so adding may not replace a row.
    clash->setUuid(first->uuid());
    LogCapture log;
    QVERIFY(!db->transAdd(clash));
    // The record is in the log in full, for whoever has to recover it.
    QCOMPARE(log.lines(QtCriticalMsg).last(),
             "[Backend::Database] ERROR: Transaction not stored : " + clash->toString() + " : " +
                 QJsonDocument(clash->toJson()).toJson(QJsonDocument::Compact));
    QCOMPARE(rows(mFixture->path(), "SELECT cardUid FROM Transactions"), Rows{{"04A1"}});
    QVERIFY(!db->transAdd(Transaction::Ptr()));
}

void TestDatabase::cleanupDeletesOldSentRows() {
    auto db = mFixture->open();
    const QDateTime now = QDateTime::currentDateTime();
    // Adds the row first and then updates it, because transAdd() resets the status and the send
    // date. A failed QVERIFY leaves only this lambda, not the test.
    const auto settle = [&](const QString& card, const QString& status, const QDateTime& sendDate) {
        const Transaction::Ptr t = transaction(card);
        QVERIFY(db->transAdd(t));
        t->sendDetails().status = status;
        t->sendDetails().sendDate = sendDate;
        QVERIFY(db->transUpdate(t));
    };
    // With a limit of 30 days only old-ok goes: it was sent 40 days ago with status OK. new-ok is
    // too recent, old-failed is as old but did not end in OK, and unsent has no send date.
    settle("old-ok", "OK", now.addDays(-40));
    settle("new-ok", "OK", now.addDays(-1));
    settle("old-failed", "FAILED", now.addDays(-40));
    settle("unsent", "PENDING", QDateTime());
    // Given in UTC: compared as the local time it stands for.
    QVERIFY(db->transCleanup(now.addDays(-30).toUTC()));
    QCOMPARE(rows(mFixture->path(), "SELECT cardUid FROM Transactions ORDER BY cardUid"),
             Rows({{"new-ok"}, {"old-failed"}, {"unsent"}}));
}

void TestDatabase::reservedRowCompletedOnce() {
    auto db = mFixture->open();
    const Transaction::Ptr reserved = transaction("04A1");
    // Set back by 30 seconds so that the later timestamp check means something: two records
    // created within the same second would match even if the column were never rewritten.
    reserved->setTimestamp(QDateTime::currentDateTime().addSecs(-30));
    QVERIFY(db->transReserve(reserved));
    // Neither due nor pending while reserved.
    QVERIFY(db->transDueForSend().isEmpty());
    QVERIFY(!db->transNextDue());
    QCOMPARE(db->transCount("PENDING"), 0);
    QCOMPARE(db->transStatus(reserved->uuid()), QStringLiteral("RESERVED"));

    // The passage ended otherwise than planned: the final record replaces every field.
    const Transaction::Ptr final =
        Transaction::create(Transaction::ErrorReport, QStringLiteral("GT-0043"), "04B2", "Card not taken");
    // The uuid is what ties the final record to the reserved row; everything else about it
    // differs.
    final->setUuid(reserved->uuid());
    final->setVezarDbId(QStringLiteral("vz-9"));
    // Must come back as 0: completing a row starts its send bookkeeping afresh, as transAdd()
    // does.
    final->sendDetails().attempts = 3;
    QVERIFY(db->transComplete(final));
    const Transaction::Ptr due = db->transNextDue();
    QVERIFY(due);
    QCOMPARE(due->uuid(), reserved->uuid());
    QCOMPARE(due->type(), Transaction::ErrorReport);
    QCOMPARE(due->deviceSerial(), QStringLiteral("GT-0043"));
    QCOMPARE(due->cardUid(), QStringLiteral("04B2"));
    QCOMPARE(due->vezarDbId(), QStringLiteral("vz-9"));
    QCOMPARE(due->errorDetails(), QStringLiteral("Card not taken"));
    QCOMPARE(due->timestamp().toSecsSinceEpoch(), final->timestamp().toSecsSinceEpoch());
    QCOMPARE(due->sendDetails().status, QStringLiteral("PENDING"));
    QCOMPARE(due->sendDetails().attempts, 0);
    QVERIFY(due->sendDetails().sendDate.isNull());

    // Only a reserved row is completed: not twice, not an unknown uuid.
    QVERIFY(!db->transComplete(final));
    // By now the first row is PENDING, so completing it again finds nothing reserved. The unknown
    // uuid fails as well and is not inserted, which the count of 1 confirms.
    QVERIFY(!db->transComplete(transaction("04C3")));
    QCOMPARE(rows(mFixture->path(), "SELECT COUNT(*) FROM Transactions"), Rows{{1}});
}

void TestDatabase::reservedRowsReleased() {
    auto db = mFixture->open();
    const Transaction::Ptr pending = transaction("04A1");
    QVERIFY(db->transAdd(pending));
    QList<Transaction::Ptr> reserved{transaction("04B2"), transaction("04C3")};
    for (const Transaction::Ptr& t : reserved)
        QVERIFY(db->transReserve(t));
    // Starts as false, so a true value afterwards can only have been set by the call. It lets a
    // caller tell an empty list from a read that failed.
    bool read = false;
    QCOMPARE(db->transReservedUuids(&read).size(), 2);
    QVERIFY(read);

    // Reserved again (a later step of the same passage): the row takes the new fields.
    reserved[0]->setType(Transaction::ErrorReport);
    reserved[0]->setErrorDetails(QStringLiteral("Passage interrupted"));
    QVERIFY(db->transReserve(reserved[0]));
    QCOMPARE(db->transCount("RESERVED"), 2);

    // Returns the number of rows released. The second call gives 0 because the row is already
    // pending, and the row that was never reserved gives 0 too.
    QCOMPARE(db->transRelease(reserved[0]->uuid()), 1);
    QCOMPARE(db->transRelease(reserved[0]->uuid()), 0);
    QCOMPARE(db->transRelease(pending->uuid()), 0);
    QCOMPARE(db->transCount("PENDING"), 2);
    const QList<Transaction::Ptr> due = db->transDueForSend();
    QCOMPARE(due.size(), 2);
    // Rows are picked out by uuid, so the check does not depend on the order in which the two were
    // scheduled.
    for (const Transaction::Ptr& row : due) {
        if (row->uuid() == reserved[0]->uuid()) {
            QCOMPARE(row->type(), Transaction::ErrorReport);
            QCOMPARE(row->errorDetails(), QStringLiteral("Passage interrupted"));
        }
    }
    QCOMPARE(db->transReservedUuids(), QStringList{reserved[1]->uuid()});
    // A completed row is never reserved again.
    QVERIFY(!db->transReserve(reserved[0]));
    // The refused call also leaves the row as it was: only the second reservation is still
    // counted.
    QCOMPARE(db->transCount("RESERVED"), 1);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
