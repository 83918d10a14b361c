// Times in the local database: a transaction keeps its instant across the
// repeated autumn hour and a change of time zone, the send dates stay
// comparable as text, files of earlier runs keep working, and the due queries
// read through their index.

#include "DatabaseFixture.h"

#include <QtTest>

#include <time.h>

using Backend::Transaction;

class TestDatabaseDates : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void timestampKeepsItsInstant_data();
    void timestampKeepsItsInstant();
    void sendDatesComparedAsLocalTime_data();
    void sendDatesComparedAsLocalTime();
    void earlierFileStillWorks();

private:
    static void setZone(const QByteArray& zone);

    QByteArray mZone;
    bool mHadZone = false;
};

namespace {

QString storedText(const QString& file, const QString& column) {
    const auto found = rows(file, "SELECT " + column + " FROM Transactions");
    return found.isEmpty() ? QString() : found.first().first().toString();
}

QStringList queryPlan(const QString& file, const QString& statement) {
    QStringList details;
    for (const QVariantList& row :
         rows(file, "EXPLAIN QUERY PLAN " + statement, {QStringLiteral("2030-01-01T00:00:00")}))
        details.append(row.last().toString());
    return details;
}

} // namespace

void TestDatabaseDates::initTestCase() {
    mHadZone = qEnvironmentVariableIsSet("TZ");
    mZone = qgetenv("TZ");
}

void TestDatabaseDates::cleanup() {
    if (mHadZone)
        setZone(mZone);
    else {
        qunsetenv("TZ");
        tzset();
    }
}

void TestDatabaseDates::setZone(const QByteArray& zone) {
    qputenv("TZ", zone);
    tzset();
}

void TestDatabaseDates::timestampKeepsItsInstant_data() {
    QTest::addColumn<QByteArray>("storeZone");
    QTest::addColumn<QByteArray>("readZone");
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<bool>("heldInUtc");
    QTest::addColumn<QString>("stored");

    // Athens leaves summer time on 2024-10-27 at 04:00, back to 03:00: 03:30 comes twice.
    QTest::newRow("repeated hour, first")
        << QByteArray("Europe/Athens") << QByteArray("Europe/Athens")
        << QDateTime(QDate(2024, 10, 27), QTime(0, 30), Qt::UTC) << false << "2024-10-27T03:30:00+03:00";
    QTest::newRow("repeated hour, second")
        << QByteArray("Europe/Athens") << QByteArray("Europe/Athens")
        << QDateTime(QDate(2024, 10, 27), QTime(1, 30), Qt::UTC) << false << "2024-10-27T03:30:00+02:00";
    QTest::newRow("zone changed since")
        << QByteArray("Europe/Athens") << QByteArray("America/New_York")
        << QDateTime(QDate(2024, 5, 1), QTime(10, 15, 30), Qt::UTC) << false << "2024-05-01T13:15:30+03:00";
    QTest::newRow("held in UTC") << QByteArray("Europe/Athens") << QByteArray("Asia/Tokyo")
                                 << QDateTime(QDate(2024, 5, 1), QTime(10, 15, 30), Qt::UTC) << true
                                 << "2024-05-01T10:15:30Z";
}

void TestDatabaseDates::timestampKeepsItsInstant() {
    QFETCH(QByteArray, storeZone);
    QFETCH(QByteArray, readZone);
    QFETCH(QDateTime, instant);
    QFETCH(bool, heldInUtc);
    QFETCH(QString, stored);

    DatabaseFixture fixture;
    setZone(storeZone);
    const Transaction::Ptr made = Transaction::create(Transaction::Issuance, "GT-0042", "04A1", QString());
    made->setTimestamp(heldInUtc ? instant : instant.toLocalTime());
    QVERIFY(fixture.open()->transAdd(made));
    QCOMPARE(storedText(fixture.path(), "timestamp"), stored);

    setZone(readZone);
    // Read whether or not it is due: a move west puts its schedule hours ahead.
    const QList<Transaction::Ptr> pending = fixture.open()->transPending();
    QCOMPARE(pending.size(), 1);
    const Transaction::Ptr read = pending.first();
    QCOMPARE(read->timestamp().toMSecsSinceEpoch(), instant.toMSecsSinceEpoch());
    QCOMPARE(read->toJson().value("timestamp").toString(), instant.toString(Qt::ISODate));
}

void TestDatabaseDates::sendDatesComparedAsLocalTime_data() {
    QTest::addColumn<int>("offsetFromNow");
    QTest::addColumn<int>("timeSpec");
    QTest::addColumn<bool>("due");
    const QList<QPair<const char*, int>> zones = {
        {"local", Qt::LocalTime}, {"UTC", Qt::UTC}, {"other offset", Qt::OffsetFromUTC}};
    for (const auto& zone : zones) {
        QTest::addRow("%s, past", zone.first) << -90 << zone.second << true;
        QTest::addRow("%s, future", zone.first) << 90 << zone.second << false;
    }
}

void TestDatabaseDates::sendDatesComparedAsLocalTime() {
    QFETCH(int, offsetFromNow);
    QFETCH(int, timeSpec);
    QFETCH(bool, due);

    // Far from UTC, so that a date compared in the wrong zone is hours off.
    setZone("Asia/Tokyo");
    DatabaseFixture fixture;
    auto db = fixture.open();
    const Transaction::Ptr t = Transaction::create(Transaction::Scan, "GT-0042", "04A1", QString());
    QVERIFY(db->transAdd(t));

    const QDateTime local = QDateTime::currentDateTime().addSecs(offsetFromNow);
    QDateTime given = local;
    if (timeSpec == Qt::UTC)
        given = local.toUTC();
    else if (timeSpec == Qt::OffsetFromUTC)
        given = local.toOffsetFromUtc(-5 * 3600);
    t->sendDetails().schedDate = given;
    t->sendDetails().sendDate = given;
    QVERIFY(db->transUpdate(t));

    QCOMPARE(storedText(fixture.path(), "sendSchedDate"), local.toString(Qt::ISODate));
    QCOMPARE(storedText(fixture.path(), "sendDate"), local.toString(Qt::ISODate));
    QCOMPARE(db->transDueForSend().size(), due ? 1 : 0);
    QCOMPARE(bool(db->transNextDue()), due);
}

void TestDatabaseDates::earlierFileStillWorks() {
    setZone("Europe/Athens");
    DatabaseFixture fixture;
    const QString file = fixture.path();
    // A file as earlier runs left it: the tables without the index, times
    // without zone.
    QVERIFY(sql(file,
                "CREATE TABLE Transactions (type           TEXT,uuid           TEXT,timestamp      TEXT,"
                "deviceSerial   TEXT,cardUid        TEXT,vezarDbId      TEXT,errorDetails   TEXT,"
                "sendDate       TEXT,sendSchedDate  TEXT,sendStatus     TEXT,sendAttempts   INTEGER,"
                "respStatus     INTEGER,respData       BLOB,PRIMARY KEY (uuid))"));
    QVERIFY(sql(file,
                "INSERT INTO Transactions VALUES ('SCAN', 'old-1', '2024-05-01T13:45:10', 'GT-0042', '04A1', "
                "'0', NULL, '2024-05-01T13:46:00', '2024-05-01T13:47:00', 'PENDING', 1, 500, NULL)"));
    QVERIFY(rows(file, "PRAGMA index_list(Transactions)").size() == 1);

    auto db = fixture.open();
    const QStringList indexes = [&] {
        QStringList names;
        for (const QVariantList& row : rows(file, "PRAGMA index_list(Transactions)"))
            names.append(row.at(1).toString());
        return names;
    }();
    QVERIFY2(indexes.contains("TransactionsDue"), qPrintable(indexes.join(", ")));
    for (const QString& statement :
         {QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ? "
                         "ORDER BY sendSchedDate DESC"),
          QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ? "
                         "ORDER BY sendSchedDate ASC LIMIT 1")}) {
        const QStringList plan = queryPlan(file, statement);
        QVERIFY2(plan.join(' ').contains("USING INDEX TransactionsDue"), qPrintable(plan.join(" | ")));
        QVERIFY2(!plan.join(' ').contains("TEMP B-TREE"), qPrintable(plan.join(" | ")));
    }

    const Transaction::Ptr old = db->transNextDue();
    QVERIFY(old);
    QCOMPARE(old->uuid(), QStringLiteral("old-1"));
    QCOMPARE(old->timestamp(), QDateTime(QDate(2024, 5, 1), QTime(13, 45, 10)));
    QCOMPARE(old->toJson().value("timestamp").toString(), QStringLiteral("2024-05-01T10:45:10Z"));
    QCOMPARE(old->sendDetails().attempts, 1);
    QCOMPARE(db->transDueForSend().size(), 1);

    // New rows sit beside the old ones and sort with them.
    QVERIFY(db->transAdd(Transaction::create(Transaction::Scan, "GT-0042", "04B2", QString())));
    QCOMPARE(db->transDueForSend().last()->uuid(), QStringLiteral("old-1"));
}

QTEST_GUILESS_MAIN(TestDatabaseDates)
#include "tst_databasedates.moc"
