// The card storage box: its level against the configured capacity, the count
// kept in the settings store across restarts, and the order of its signals.

#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "common/LogCapture.h"
#include "terminal/StorageBox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>

namespace {

// Read through Config, so a test changes the capacity with mConfig->set(). The count below is in
// QSettings instead and goes through putCountInStore().
const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");
const QString CountKey = QStringLiteral("storageBox/count");

// Gives an invalid QVariant while the key is absent, which lets resetCount() tell a count never
// written from a stored 0.
QVariant countInStore() {
    return QSettings().value(CountKey);
}

// The tests call this before they build their box, because the box takes its count from the store
// when it is constructed.
void putCountInStore(const QVariant& value) {
    QSettings settings;
    settings.setValue(CountKey, value);
    settings.sync();
}

// The names of the box's signals in the order they come.
class SignalOrder : public QObject {
public:
    // Built after the box, so what the box emits during its construction is not recorded. Box and
    // recorder are in one thread, so the connections are direct and the names follow the order of
    // emission, not the order of these lines.
    explicit SignalOrder(StorageBox* box) {
        follow(box, &StorageBox::countChanged, QStringLiteral("countChanged"));
        follow(box, &StorageBox::capacityChanged, QStringLiteral("capacityChanged"));
        follow(box, &StorageBox::levelPercentChanged, QStringLiteral("levelPercentChanged"));
        follow(box, &StorageBox::levelChanged, QStringLiteral("levelChanged"));
        follow(box, &StorageBox::isFullChanged, QStringLiteral("isFullChanged"));
    }

    QStringList names;

private:
    // The pointer type takes signals without arguments; a signal that gains one no longer compiles
    // here. With this as the context, the connection ends when either object is destroyed.
    void follow(StorageBox* box, void (StorageBox::*signal)(), const QString& name) {
        connect(box, signal, this, [this, name]() { names.append(name); });
    }
};

} // namespace

// Each test function, and each data row, runs between its own init() and cleanup(). The boxes are
// locals of the tests and are built on *mConfig, so they are gone before cleanup() destroys the
// configuration.
class TestStorageBox : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void levels_data();
    void levels();
    void capacityNotANumber();
    void incrCount_data();
    void incrCount();
    void resetCount();
    void capacityChangeRecomputesLevel();
    void otherSettingsLeaveTheBoxAlone();
    void countKeptAcrossRestart();
    void storedCount_data();
    void storedCount();
    void failedWriteIsLogged();
    void text();

private:
    std::unique_ptr<QTemporaryDir> mDir;
    std::unique_ptr<Config> mConfig;
};

// Runs once before the first init(), which already opens a QSettings by these names.
void TestStorageBox::initTestCase() {
    // The count lives in the per-user settings of the program's own names.
    QCoreApplication::setOrganizationName(QStringLiteral("deva"));
    QCoreApplication::setApplicationName(QStringLiteral("ridu-zuvireva-zu"));
}

void TestStorageBox::init() {
    // Unlike the temporary directory, the store outlives a test, and a count left in it would be
    // the starting count of the next box.
    QSettings().clear();
    QSettings().sync();
    mDir = std::make_unique<QTemporaryDir>();
    QVERIFY(mDir->isValid());
    // The directory is new and holds no gui.conf, so every value comes from the defaults table.
    // The capacity there is 250, which the tests that set none rely on.
    mConfig = std::make_unique<Config>(mDir->filePath(QStringLiteral("gui.conf")), configDefaults());
}

// The configuration goes before the directory that its file belongs to.
void TestStorageBox::cleanup() {
    mConfig.reset();
    mDir.reset();
}

// The percentage is count * 100 / capacity with the fraction cut off: 224 of 250 is 89.6 and gives
// 89, which is still ALMOST_FULL, while 225 gives 90 and FULL. The rows sit on both sides of the
// limits at 10, 75 and 90; where LOW turns into OK is not pinned down here.
void TestStorageBox::levels_data() {
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QString>("error");

    const int most = std::numeric_limits<int>::max();
    QTest::newRow("empty box") << 250 << 0 << 0 << "EMPTY" << false << "";
    QTest::newRow("9 %") << 250 << 24 << 9 << "EMPTY" << false << "";
    QTest::newRow("10 %") << 250 << 25 << 10 << "LOW" << false << "";
    QTest::newRow("74 %") << 250 << 186 << 74 << "OK" << false << "";
    QTest::newRow("75 %") << 250 << 188 << 75 << "ALMOST_FULL" << false << "";
    QTest::newRow("89 %") << 250 << 224 << 89 << "ALMOST_FULL" << false << "";
    QTest::newRow("90 %") << 250 << 225 << 90 << "FULL" << true << "";
    // 300 * 100 / 250 is 120, which is held at 100.
    QTest::newRow("over capacity") << 250 << 300 << 100 << "FULL" << true << "";
    // The product is 3000000000, above the largest 32-bit int, so it has to be formed in a wider
    // type before the division.
    QTest::newRow("count times 100 beyond int") << 250 << 30000000 << 100 << "FULL" << true << "";
    // A capacity of 0 skips the division and is no error: the log must stay free of critical
    // lines.
    QTest::newRow("no capacity") << 0 << 5 << 0 << "EMPTY" << false << "";
    // 500 / -10 is -50. A percentage below 0 is kept as it is and counts as EMPTY.
    QTest::newRow("negative capacity") << -10 << 5 << -50 << "EMPTY" << false
                                       << "[StorageBox] ERROR: Storage box capacity is negative : -10";
    // The quotient is about -214 thousand million, too low for an int, so the result stops at the
    // smallest int.
    QTest::newRow("negative capacity, huge count")
        << -1 << most << std::numeric_limits<int>::min() << "EMPTY" << false
        << "[StorageBox] ERROR: Storage box capacity is negative : -1";
}

void TestStorageBox::levels() {
    QFETCH(int, capacity);
    QFETCH(int, count);
    QFETCH(int, percent);
    QFETCH(QString, level);
    QFETCH(bool, full);
    QFETCH(QString, error);

    mConfig->set(CapacityKey, capacity);
    putCountInStore(count);
    // Capture starts before the box exists, because its errors are logged during construction.
    LogCapture log;
    StorageBox box(*mConfig);

    QCOMPARE(box.capacity(), capacity);
    QCOMPARE(box.count(), count);
    QCOMPARE(box.levelPercent(), percent);
    QCOMPARE(box.level(), level);
    QCOMPARE(box.isFull(), full);
    // Without an expected error no critical line at all may appear; otherwise it is enough that
    // the expected one is among them.
    if (error.isEmpty())
        QCOMPARE(log.lines(QtCriticalMsg), QStringList());
    else
        QVERIFY2(log.contains(QtCriticalMsg, error), qPrintable(log.lines().join('\n')));
}

void TestStorageBox::capacityNotANumber() {
    // Only a configuration without the defaults table can hold such a value.
    Config config(mDir->filePath(QStringLiteral("other.conf")), {{CapacityKey, QStringLiteral("many")}});
    // Against the default capacity of 250 this count would be FULL, so EMPTY below shows that the
    // unreadable capacity really counts as 0.
    putCountInStore(300);
    LogCapture log;
    StorageBox box(config);

    QCOMPARE(box.capacity(), 0);
    QCOMPARE(box.levelPercent(), 0);
    QCOMPARE(box.level(), QStringLiteral("EMPTY"));
    QVERIFY(!box.isFull());
    QVERIFY2(
        log.contains(QtCriticalMsg,
                     "[StorageBox] ERROR: Storage box capacity is not a whole number, taken as 0 : many"),
        qPrintable(log.lines().join('\n')));
}

void TestStorageBox::incrCount_data() {
    QTest::addColumn<int>("start");
    // Below 0: called without an argument, through the meta-object as the terminal wires it.
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");

    const int most = std::numeric_limits<int>::max();
    QTest::newRow("no argument") << 0 << -1 << 1;
    QTest::newRow("five") << 3 << 5 << 8;
    // One step is left below the largest int and five are asked for. The count stops there instead
    // of overflowing, and since it still moved by one, the signal comes.
    QTest::newRow("stops at the largest count") << most - 1 << 5 << most;
}

void TestStorageBox::incrCount() {
    QFETCH(int, start);
    QFETCH(int, value);
    QFETCH(int, expected);

    putCountInStore(start);
    StorageBox box(*mConfig);
    QSignalSpy changed(&box, &StorageBox::countChanged);
    // invokeMethod() looks the method up by name and argument types at run time and returns false
    // if none fits, so both forms have to stay invokable.
    if (value < 0)
        QVERIFY(QMetaObject::invokeMethod(&box, "incrCount"));
    else
        QVERIFY(QMetaObject::invokeMethod(&box, "incrCount", Q_ARG(int, value)));

    QCOMPARE(box.count(), expected);
    // One signal for the call, not one for each card added.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(countInStore().toInt(), expected);
}

void TestStorageBox::resetCount() {
    StorageBox box(*mConfig);
    SignalOrder order(&box);

    // Already empty: nothing to write, nothing to tell.
    box.resetCount();
    QCOMPARE(order.names, QStringList());
    QVERIFY(!countInStore().isValid());

    // 7 of 250 is 2 %, still EMPTY. The reset therefore changes the count and the percentage, but
    // neither the level nor the full flag, and those two signals must not come.
    box.incrCount(7);
    order.names.clear();
    box.resetCount();
    QCOMPARE(box.count(), 0);
    QCOMPARE(countInStore().toInt(), 0);
    QCOMPARE(order.names, (QStringList{"countChanged", "levelPercentChanged"}));
}

void TestStorageBox::capacityChangeRecomputesLevel() {
    // 90 cards are 36 % of 250 but 90 % of 100, so the change of capacity alone moves the
    // percentage, the level and the full flag.
    putCountInStore(90);
    StorageBox box(*mConfig);
    QCOMPARE(box.levelPercent(), 36);
    QCOMPARE(box.level(), QStringLiteral("OK"));
    QVERIFY(!box.isFull());

    SignalOrder order(&box);
    QList<int> percents;
    // Reads the getter from inside the signal: the new value must be in place when the signal goes
    // out. A single 90 in the list also rules out a passing value in between.
    connect(&box, &StorageBox::levelPercentChanged, this, [&]() { percents.append(box.levelPercent()); });
    mConfig->set(CapacityKey, 100);

    QCOMPARE(order.names,
             (QStringList{"capacityChanged", "levelPercentChanged", "levelChanged", "isFullChanged"}));
    QCOMPARE(percents, QList<int>{90});
    QCOMPARE(box.capacity(), 100);
    QCOMPARE(box.level(), QStringLiteral("FULL"));
    QVERIFY(box.isFull());
    QCOMPARE(box.count(), 90);

    // Several settings changed at once still reach the box.
    order.names.clear();
    // Back to 250 through the bulk path, together with a setting the box does not use. Each signal
    // is again expected once.
    mConfig->fromJson(
        QJsonObject{{"terminal", QJsonObject{{"storageBoxCapacity", 250}, {"collectTimeoutSec", 30}}}});
    QCOMPARE(order.names,
             (QStringList{"capacityChanged", "levelPercentChanged", "levelChanged", "isFullChanged"}));
    QCOMPARE(box.levelPercent(), 36);
}

// One of the keys shares the capacity's "terminal" group, and even that must not make the box emit
// anything.
void TestStorageBox::otherSettingsLeaveTheBoxAlone() {
    putCountInStore(90);
    StorageBox box(*mConfig);
    SignalOrder order(&box);

    mConfig->set(QStringLiteral("terminal/collectTimeoutSec"), 30);
    mConfig->set(QStringLiteral("zone/occupancyTimeoutMin"), 9);
    QCOMPARE(order.names, QStringList());
}

// The inner scope destroys the first box before the store is read, which plays the restart. The
// two calls add 1 and 6.
void TestStorageBox::countKeptAcrossRestart() {
    {
        StorageBox box(*mConfig);
        box.incrCount();
        box.incrCount(6);
    }
    QCOMPARE(countInStore().toInt(), 7);

    // The level of the new box follows the capacity of its own time.
    mConfig->set(CapacityKey, 10);
    StorageBox box(*mConfig);
    QCOMPARE(box.count(), 7);
    QCOMPARE(box.levelPercent(), 70);
    QCOMPARE(box.level(), QStringLiteral("OK"));
    QVERIFY(!box.isFull());
}

void TestStorageBox::storedCount_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("error");

    // storedCount() writes nothing for an invalid value, so the key stays absent. That is the
    // normal first start and logs no error.
    QTest::newRow("missing") << QVariant() << 0 << "";
    // A negative number is still a number, so it is taken over without complaint.
    QTest::newRow("negative") << QVariant(-3) << -3 << "";
    QTest::newRow("not a number")
        << QVariant("abc") << 0
        << "[StorageBox] ERROR: Stored card count is not a number, counting from 0 : abc";
    // A fraction is refused as a whole, not cut down to 12.
    QTest::newRow("fraction")
        << QVariant("12.5") << 0
        << "[StorageBox] ERROR: Stored card count is not a number, counting from 0 : 12.5";
    // A key that is present but empty differs from a missing one: the count is 0 in both cases,
    // but this one is logged.
    QTest::newRow("empty text")
        << QVariant("") << 0 << "[StorageBox] ERROR: Stored card count is not a number, counting from 0 : ";
}

void TestStorageBox::storedCount() {
    QFETCH(QVariant, stored);
    QFETCH(int, count);
    QFETCH(QString, error);

    if (stored.isValid())
        putCountInStore(stored);
    LogCapture log;
    StorageBox box(*mConfig);

    QCOMPARE(box.count(), count);
    QCOMPARE(box.level(), QStringLiteral("EMPTY"));
    if (error.isEmpty()) {
        QCOMPARE(log.lines(QtCriticalMsg), QStringList());
    } else {
        QVERIFY2(log.contains(QtCriticalMsg, error), qPrintable(log.lines().join('\n')));
        // Left as found until the count changes.
        QCOMPARE(countInStore(), stored);
    }

    // The first change replaces what was stored: "abc" becomes 1, and -3 becomes -2.
    box.incrCount();
    QCOMPARE(countInStore().toInt(), count + 1);
}

void TestStorageBox::failedWriteIsLogged() {
    // A directory where the settings file belongs cannot be written over.
    const QString file = QSettings().fileName();
    // mkpath() cannot make a directory where a file of that name exists, so the file that init()
    // may have left goes first.
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file));
    StorageBox box(*mConfig);

    LogCapture log;
    box.incrCount();
    // Removed before the checks, because a failing check returns at once and would leave the
    // directory in the way of the tests that follow.
    QDir(file).removeRecursively();

    // The count in memory goes up even though it could not be stored.
    QCOMPARE(box.count(), 1);
    QVERIFY2(log.contains(QtCriticalMsg, "[StorageBox] ERROR: Cannot store the card count 1 in " + file),
             qPrintable(log.lines().join('\n')));
}

void TestStorageBox::text() {
    putCountInStore(90);
    StorageBox box(*mConfig);
    // Level, percentage, count and capacity. The terminal's tests expect the same form in its log
    // lines.
    QCOMPARE(box.toString(), QStringLiteral("OK (36%, 90 of 250)"));
}

QTEST_GUILESS_MAIN(TestStorageBox)
#include "tst_storagebox.moc"
