// The local database facing bad input: rows holding values of the wrong type,
// a file that cannot be opened or is no database, and a read-only file. The
// program goes on, nothing crashes, writes report false and the file is left
// as it was. The write probe tells such a file, one of other columns and a
// locked one from a writable one, and sees each repaired.

#include "ConnectionHooks.h"
#include "DatabaseFixture.h"

#include "common/LogCapture.h"
#include "common/PeerTexts.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

using Backend::Database;
using Backend::Transaction;

Q_DECLARE_METATYPE(Transaction::Type)

class TestDatabaseFaults : public QObject {
    Q_OBJECT
private slots:
    void unreadableRowValues_data();
    void unreadableRowValues();
    void storedTextsEscaped_data();
    void storedTextsEscaped();
    void unusableFile_data();
    void unusableFile();
    void readOnlyFile();
    void writeProbe_data();
    void writeProbe();
    void faultAfterStartSeenAndOver();
    void lockWaitedForOnce_data();
    void lockWaitedForOnce();
    void lockedAtStartWaitedForOnce_data();
    void lockedAtStartWaitedForOnce();
};

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestDatabaseFaults::unreadableRowValues_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<Transaction::Type>("type");
    QTest::addColumn<bool>("timestampValid");
    QTest::addColumn<QJsonObject>("respData");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("warning");

    const QJsonObject stored{{"ok", 1}};
    const QString unknownType = "WARN: Unknown transaction type (read as ISSUANCE) : ";
    const QString noObject = "WARN: Response data is no JSON object (read as empty) : ";
    const QString badDate = "WARN: Unreadable date (read as none) : ";
    QTest::newRow("intact row") << "" << QVariant() << Transaction::Scan << true << stored << 2 << "";
    QTest::newRow("type lower case") << "type" << QVariant("scan") << Transaction::Scan << true << stored << 2
                                     << "";
    QTest::newRow("type unknown") << "type" << QVariant("PURCHASE") << Transaction::Issuance << true << stored
                                  << 2 << unknownType + "PURCHASE : row-1";
    QTest::newRow("type a number") << "type" << QVariant(1) << Transaction::Issuance << true << stored << 2
                                   << unknownType + "1 : row-1";
    QTest::newRow("type NULL") << "type" << QVariant() << Transaction::Issuance << true << stored << 2
                               << unknownType + " : row-1";
    QTest::newRow("respData an array") << "respData" << QVariant("[1,2]") << Transaction::Scan << true
                                       << QJsonObject() << 2 << noObject + "not a JSON object : row-1";
    QTest::newRow("respData garbage") << "respData" << QVariant(QByteArray("\xff\xfe{\"ok\""))
                                      << Transaction::Scan << true << QJsonObject() << 2 << noObject;
    QTest::newRow("respData a number")
        << "respData" << QVariant(42) << Transaction::Scan << true << QJsonObject() << 2 << noObject;
    QTest::newRow("respData empty") << "respData" << QVariant("") << Transaction::Scan << true
                                    << QJsonObject() << 2 << "";
    QTest::newRow("respData NULL") << "respData" << QVariant() << Transaction::Scan << true << QJsonObject()
                                   << 2 << "";
    QTest::newRow("timestamp garbage") << "timestamp" << QVariant("yesterday") << Transaction::Scan << false
                                       << stored << 2 << badDate + "yesterday : row-1";
    QTest::newRow("timestamp a number") << "timestamp" << QVariant(1714560310) << Transaction::Scan << false
                                        << stored << 2 << badDate + "1714560310 : row-1";
    QTest::newRow("timestamp NULL") << "timestamp" << QVariant() << Transaction::Scan << false << stored << 2
                                    << "";
    QTest::newRow("attempts a text") << "sendAttempts" << QVariant("many") << Transaction::Scan << true
                                     << stored << 0 << "";
}

void TestDatabaseFaults::unreadableRowValues() {
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    QFETCH(Transaction::Type, type);
    QFETCH(bool, timestampValid);
    QFETCH(QJsonObject, respData);
    QFETCH(int, attempts);
    QFETCH(QString, warning);

    DatabaseFixture fixture;
    auto db = fixture.open();
    QVariantMap row{{"type", "SCAN"},
                    {"uuid", "row-1"},
                    {"timestamp", "2024-05-01T13:45:10+03:00"},
                    {"sendSchedDate", "2000-01-01T00:00:00"},
                    {"sendStatus", "PENDING"},
                    {"sendAttempts", 2},
                    {"respStatus", 500},
                    {"respData", QByteArray("{\"ok\":1}")}};
    if (!column.isEmpty())
        row.insert(column, value);
    QVERIFY(sql(fixture.path(),
                "INSERT INTO Transactions (" + row.keys().join(", ") + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                row.values()));

    LogCapture log;
    const Transaction::Ptr read = db->transNextDue();
    QVERIFY(read);
    QCOMPARE(read->type(), type);
    QCOMPARE(read->timestamp().isValid(), timestampValid);
    QCOMPARE(read->sendDetails().respData, respData);
    QCOMPARE(read->sendDetails().attempts, attempts);
    QCOMPARE(read->sendDetails().respStatus, 500);
    const QStringList warnings = log.lines(QtWarningMsg);
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith("[Backend::Database] " + warning), qPrintable(warnings.first()));
    }
}

void TestDatabaseFaults::storedTextsEscaped_data() {
    PeerTexts::addRows();
}

// A file written by someone else: each text read back reaches the log on one
// bounded line, as the warning names it and as the transaction is listed.
void TestDatabaseFaults::storedTextsEscaped() {
    QFETCH(QString, text);
    DatabaseFixture fixture;
    auto db = fixture.open();
    const QVariantMap row{{"type", text},
                          {"uuid", text},
                          {"timestamp", text},
                          {"cardUid", text},
                          {"sendSchedDate", "2000-01-01T00:00:00"},
                          {"sendStatus", "PENDING"},
                          {"respData", text}};
    QVERIFY(sql(fixture.path(),
                "INSERT INTO Transactions (" + row.keys().join(", ") + ") VALUES (?, ?, ?, ?, ?, ?, ?)",
                row.values()));

    LogCapture log;
    const Transaction::Ptr read = db->transNextDue();
    QVERIFY(read);
    QStringList lines = log.lines();
    QCOMPARE(log.lines(QtWarningMsg).size(), 3);
    lines.append(read->toString());
    QVERIFY2(PeerTexts::forgedOrFlooded(lines).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(lines)));
}

void TestDatabaseFaults::unusableFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("not a database") << "garbage";
    QTest::newRow("directory missing") << "missing";
    QTest::newRow("a directory") << "directory";
}

void TestDatabaseFaults::unusableFile() {
    QFETCH(QString, kind);
    DatabaseFixture fixture;
    QString file = fixture.path();
    QByteArray garbage;
    if (kind == "garbage") {
        for (int i = 0; i < 64; ++i)
            garbage += "Not a database, and not to be written over by one.\n";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(garbage);
    } else if (kind == "missing") {
        file = fixture.path("missing/terminal.db");
    } else {
        QVERIFY(QDir().mkpath(file));
    }

    LogCapture log;
    auto db = fixture.open(file);
    const QStringList errors = log.lines(QtCriticalMsg);
    QVERIFY(!errors.isEmpty());
    QVERIFY2(errors.first().startsWith("[SqlDatabase] ERROR: Database open failed : "),
             qPrintable(errors.first()));

    QSignalSpy changed(db.get(), &Database::paramChanged);
    const Transaction::Ptr t = Transaction::create(Transaction::Issuance, "GT-0042", "04A1", QString());
    log.clear();
    QVERIFY(!db->transAdd(t));
    QVERIFY(log.containing("ERROR: Transaction not stored : " + t->toString()).size() == 1);
    QVERIFY(!db->transUpdate(t));
    QVERIFY(!db->transCleanup(QDateTime::currentDateTime()));
    QVERIFY(db->transDueForSend().isEmpty());
    QVERIFY(!db->transNextDue());
    QVERIFY(db->transPending().isEmpty());
    QCOMPARE(db->transCount("PENDING"), 0);
    QVERIFY(!db->setParam("id", "D-17"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!db->param("id").isValid());
    QCOMPARE(db->paramKeys(), QStringList{"apiKey"});
    QVERIFY(!db->setCustoms({{1, "Piraeus", "u-1"}}));
    QVERIFY(!db->setLocations({{1, "Gate 4", "u-1"}}));
    QCOMPARE(db->findCustoms(1), Database::DataRecord());
    QVERIFY(db->locations().isEmpty());
    QVERIFY(!db->blacklistAdd("04A1"));
    QVERIFY(!db->blacklistRemove("04A1"));
    QVERIFY(!db->isBlacklisted("04A1"));

    db.reset();
    if (kind == "garbage")
        QCOMPARE(readAll(file), garbage);
    else if (kind == "missing")
        QVERIFY(!QFileInfo::exists(file));
}

void TestDatabaseFaults::readOnlyFile() {
    DatabaseFixture fixture;
    const QString file = fixture.path();
    const Transaction::Ptr kept = Transaction::create(Transaction::Scan, "GT-0042", "04A1", QString());
    {
        auto db = fixture.open();
        QVERIFY(db->transAdd(kept));
        QVERIFY(db->setParam("id", "D-17"));
    }
    const QByteArray before = readAll(file);
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    WithoutPermissionOverride unprivileged;
    if (!unprivileged.ready())
        QSKIP("cannot give up root's permission override here");

    LogCapture log;
    auto db = fixture.open();
    const QStringList errors = log.lines(QtCriticalMsg);
    QVERIFY(!errors.isEmpty());
    QVERIFY2(errors.first().startsWith("[SqlDatabase] ERROR: Database cannot be written : " + file + " : "),
             qPrintable(errors.first()));

    // What is stored can still be read and sent.
    QCOMPARE(db->param("id").toString(), QStringLiteral("D-17"));
    const Transaction::Ptr due = db->transNextDue();
    QVERIFY(due);
    QCOMPARE(due->uuid(), kept->uuid());

    QSignalSpy changed(db.get(), &Database::paramChanged);
    QVERIFY(!db->transAdd(Transaction::create(Transaction::Scan, "GT-0042", "04B2", QString())));
    due->sendDetails().status = QStringLiteral("OK");
    QVERIFY(!db->transUpdate(due));
    QVERIFY(!db->setParam("id", "D-18"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!db->blacklistAdd("04A1"));
    db.reset();
    QCOMPARE(readAll(file), before);
}

void TestDatabaseFaults::writeProbe_data() {
    QTest::addColumn<QString>("kind");
    for (const QString& kind : DatabaseFault::Kinds)
        QTest::newRow(qPrintable(kind)) << kind;
    QTest::newRow("locked") << "locked";
    QTest::newRow("locked before its tables") << "locked new";
}

void TestDatabaseFaults::writeProbe() {
    QFETCH(QString, kind);
    DatabaseFixture fixture;
    const QString file = fixture.path();
    WithoutPermissionOverride unprivileged;
    if (kind == "read-only" && !unprivileged.ready())
        QSKIP("cannot give up root's permission override here");
    std::unique_ptr<DatabaseLock> lock;
    if (kind.startsWith("locked")) {
        if (kind == "locked")
            fixture.open();
        lock = std::make_unique<DatabaseLock>(file);
        QVERIFY(lock->held());
    } else {
        QVERIFY(DatabaseFault::make(kind, file));
    }

    LogCapture log;
    auto db = fixture.open();
    QVERIFY(!db->writable());
    QVERIFY(!db->writeError().isEmpty());
    QCOMPARE(log.containing("[Backend::Database] ERROR: Database not writable : " + file + " : ").size(), 1);
    // The start does not meet the fault table by table: at most the opening of
    // the connection reports it before the probe.
    QVERIFY(log.containing("[SqlDatabase] ERROR").size() <= 1);
    QSignalSpy changed(db.get(), &Database::writableChanged);
    QVERIFY(!db->probe());
    QVERIFY(!db->writable());

    if (lock)
        lock->release();
    else
        QVERIFY(DatabaseFault::repair(kind, file));
    QVERIFY(db->probe());
    QVERIFY(db->writable());
    QCOMPARE(db->writeError(), QString());
    QVERIFY(!changed.isEmpty());
    QCOMPARE(log.containing("[Backend::Database] Database writable again : " + file).size(), 1);
    // Usable again, with every table.
    QVERIFY(db->transAdd(Transaction::create(Transaction::Issuance, "GT-0042", "04A1", QString())));
    QCOMPARE(db->transCount("PENDING"), 1);
    QVERIFY(db->setParam("id", "D-17"));
    QVERIFY(db->setCustoms({{1, "Piraeus", "u-1"}}));
    QVERIFY(db->blacklistAdd("04A1"));
}

void TestDatabaseFaults::faultAfterStartSeenAndOver() {
    DatabaseFixture fixture;
    auto db = fixture.open();
    QVERIFY(db->writable());
    // The probe committed a write for real.
    QCOMPARE(rows(fixture.path(), "SELECT COUNT(*) FROM Parameters WHERE key = 'writeProbe'"),
             (QList<QVariantList>{{1}}));

    QSignalSpy changed(db.get(), &Database::writableChanged);
    DatabaseLock lock(fixture.path());
    QVERIFY(lock.held());
    // A write that fails has the file probed.
    QVERIFY(!db->transAdd(Transaction::create(Transaction::Issuance, "GT-0042", "04A1", QString())));
    QVERIFY(changed.wait());
    QVERIFY(!db->writable());
    QVERIFY2(db->writeError().contains("locked"), qPrintable(db->writeError()));

    // Probed again on its own while failing: the end of the lock is seen.
    lock.release();
    QVERIFY(changed.wait(Database::ProbeInterval * 3));
    QVERIFY(db->writable());
}

// A statement meets another process's lock: it waits its busy time-out, and the
// write probe it has run next does not wait a second time, nor do the
// statements and probes after it, until the lock has gone.
void TestDatabaseFaults::lockWaitedForOnce_data() {
    QTest::addColumn<QString>("statement");
    QTest::newRow("a read") << "read";
    QTest::newRow("a write") << "write";
}

void TestDatabaseFaults::lockWaitedForOnce() {
    QFETCH(QString, statement);
    DatabaseFixture fixture;
    auto db = fixture.open();
    QVERIFY(db->writable());
    const Transaction::Ptr first = Transaction::create(Transaction::Issuance, "GT-0042", "04A1", QString());
    ConnectionHooks hooks(fixture.path());
    QVERIFY(hooks.found());
    QSignalSpy changed(db.get(), &Database::writableChanged);
    DatabaseLock lock(fixture.path());
    QVERIFY(lock.held());
    hooks.countWaits();

    if (statement == "read")
        QVERIFY(!db->param("id").isValid());
    else
        QVERIFY(!db->transAdd(first));
    QCOMPARE(hooks.waits(), 1);
    QVERIFY(db->locked());
    // The probe that follows finds the lock without waiting for it again.
    QVERIFY(changed.wait());
    QVERIFY(!db->writable());
    QCOMPARE(hooks.waits(), 1);
    // Later statements are not tried, and the next probe does not wait either.
    hooks.countWaits();
    QVERIFY(!db->transAdd(first));
    QVERIFY(!db->probe());
    QCOMPARE(hooks.waits(), 0);

    lock.release();
    QVERIFY(db->probe());
    QVERIFY(db->transAdd(first));
    QCOMPARE(db->transCount("PENDING"), 1);
}

// The file is locked when the terminal starts: the opening waits for the lock
// once, and the write probe that follows does not wait again.
void TestDatabaseFaults::lockedAtStartWaitedForOnce_data() {
    QTest::addColumn<bool>("tables");
    QTest::newRow("a file with its tables") << true;
    QTest::newRow("a new file") << false;
}

void TestDatabaseFaults::lockedAtStartWaitedForOnce() {
    QFETCH(bool, tables);
    DatabaseFixture fixture;
    if (tables)
        QVERIFY(fixture.open()->writable());
    DatabaseLock lock(fixture.path());
    QVERIFY(lock.held());
    std::unique_ptr<Database> db;
    {
        OpeningWaits waits;
        db = fixture.open();
        QCOMPARE(waits.waits(), 1);
    }
    QVERIFY(!db->writable());
    QVERIFY(db->locked());

    lock.release();
    QVERIFY(db->probe());
    QVERIFY(db->transAdd(Transaction::create(Transaction::Issuance, "GT-0042", "04A1", QString())));
    QCOMPARE(db->transCount("PENDING"), 1);
}

QTEST_GUILESS_MAIN(TestDatabaseFaults)
#include "tst_databasefaults.moc"
