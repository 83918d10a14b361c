// The event log against a real "events.ini" in a temporary directory: kept
// across a restart, capped at 1001 entries, cut to 30 days at start, filtered
// by name and period, rewritten whole without ever leaving a broken file, and
// sound after a corrupt or hostile file.

#include "app/FaultyFileBackup.h"
#include "common/LogCapture.h"
#include "ui/EventManager.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/resource.h>

namespace {

const QString General = QStringLiteral("General");

// The parts of an entry that the tests vary; store() fills in the rest. An invalid timestamp is
// allowed and stands for an entry without a time.
struct Stored {
    QString name;
    QDateTime timestamp;
};

// A file as an earlier run left it.
void store(const QString& path, const QList<Stored>& entries) {
    // QSettings stands for the earlier run because the log has its file format, which
    // textsKeptExactly() checks byte by byte.
    QSettings settings(path, QSettings::IniFormat);
    settings.beginWriteArray(QStringLiteral("events"), entries.size());
    for (int index = 0; index < entries.size(); ++index) {
        // Indexes count from 0 here but from 1 in the file: entry 0 becomes "1\name", the form
        // hostileFile_data() writes by hand.
        settings.setArrayIndex(index);
        settings.setValue(QStringLiteral("category"), General);
        settings.setValue(QStringLiteral("name"), entries.at(index).name);
        settings.setValue(QStringLiteral("desc"), QString());
        settings.setValue(QStringLiteral("timestamp"), entries.at(index).timestamp);
    }
    settings.endArray();
    // Writes now, so that status() can report a failed write; leaving it to the destructor would
    // be too late for the check.
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

// The names in the file, in file order.
QStringList storedNames(const QString& path) {
    QSettings settings(path, QSettings::IniFormat);
    QStringList names;
    // A missing file or list gives size 0 and so no names. An entry without a name still adds an
    // empty string, so the count stays true.
    const int size = settings.beginReadArray(QStringLiteral("events"));
    for (int index = 0; index < size; ++index) {
        settings.setArrayIndex(index);
        names.append(settings.value(QStringLiteral("name")).toString());
    }
    return names;
}

// data() carries the filtered events as QObject pointers in display order. They remain the
// manager's: they must not be deleted here, nor used after clear() has run and the event loop has
// turned.
QList<Event*> shown(const EventManager& manager) {
    QList<Event*> events;
    const auto objects = manager.data().value<QList<QObject*>>();
    for (QObject* object : objects)
        events.append(qobject_cast<Event*>(object));
    return events;
}

QStringList shownNames(const EventManager& manager) {
    QStringList names;
    for (const Event* event : shown(manager))
        names.append(event->name());
    return names;
}

// A file that cannot be opened reads as empty, which lets the tests for ".bad" copies use an empty
// array for "no copy".
QByteArray contentOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Writing beyond the given size fails as on a full disk, for as long as it lives.
class FileSizeLimit {
public:
    // The signal is ignored before the limit falls, since SIGXFSZ would otherwise end the process
    // at the first write beyond it; ignored, the write fails with an error. The limit holds for
    // the whole process, so the object's scope should cover just the write under test.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &mPrevious);
        mPreviousHandler = signal(SIGXFSZ, SIG_IGN);
        // Starts from the current limits and lowers the soft one alone. The hard limit stays, so
        // the destructor may raise the soft one again without privileges.
        rlimit limit = mPrevious;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the old limit returns while the signal is still ignored.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mPrevious);
        signal(SIGXFSZ, mPreviousHandler);
    }
    // A copy would restore the limit a second time, perhaps in the middle of another object's
    // life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit mPrevious{};
    sighandler_t mPreviousHandler = SIG_DFL;
};

} // namespace

// Each test starts in an empty directory at a fixed time. A restart is played by destroying one
// EventManager and calling start() again, so what the second one shows must have come through the
// file. Most checks compare two orders: the view from shownNames(), newest first, and the file
// from storedNames(), oldest first.
class TestEventManager : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keptAcrossRestart();
    void textsKeptExactly_data();
    void textsKeptExactly();
    void noFile();
    void capAt1001();
    void oldEntriesCutAtStart();
    void periodFilter_data();
    void periodFilter();
    void boundsAndNameFilterAreIndependent();
    void nameFilter_data();
    void nameFilter();
    void newestFirst();
    void clearAll();
    void failedWriteLeavesOldFileWhole();
    void hostileFile_data();
    void hostileFile();
    void faultyPartKeptOnceOverStarts_data();
    void faultyPartKeptOnceOverStarts();

private:
    std::unique_ptr<EventManager> start();
    QString path() const { return mDir->filePath(QStringLiteral("events.ini")); }
    // Makes an entry to hand straight to push(); the tests do not delete it afterwards.
    Event* event(const QString& name, const QDateTime& timestamp) const {
        return new Event(General, name, QString(), timestamp);
    }

    // Made anew for each test and data row, so no log or ".bad" copy carries over.
    std::unique_ptr<QTemporaryDir> mDir;
    // A Sunday at noon: the month before it is a leap February, which has no 31st.
    QDateTime mNow = QDateTime(QDate(2024, 3, 31), QTime(12, 0));
};

void TestEventManager::init() {
    mDir = std::make_unique<QTemporaryDir>();
    QVERIFY(mDir->isValid());
}

void TestEventManager::cleanup() {
    mDir.reset();
}

// The clock reads mNow at each call through the captured this, so a manager must not outlive the
// test object.
std::unique_ptr<EventManager> TestEventManager::start() {
    return std::make_unique<EventManager>(path(), [this] { return mNow; });
}

void TestEventManager::keptAcrossRestart() {
    // The 345 milliseconds show that the file keeps fractions of a second.
    const QDateTime first = mNow.addSecs(-120).addMSecs(345);
    {
        // The block ends the first manager before the second reads the file. No save is called:
        // the pushes alone must have written it.
        auto manager = start();
        manager->push(new Event(General, QStringLiteral("Application started"), QString(), first));
        manager->push(new EventLogin(General, QStringLiteral("Maintenance login"),
                                     QStringLiteral("User ID : 1\nFirst name : technician"), mNow));
    }

    LogCapture log;
    auto manager = start();
    // The range is half-open: from=0 to=2 loads the entries 0 and 1.
    QVERIFY(log.contains(QtInfoMsg, "[EventManager] Loading saved events : from=0 to=2"));
    const QList<Event*> events = shown(*manager);
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0)->category(), General);
    QCOMPARE(events.at(0)->name(), QStringLiteral("Maintenance login"));
    QCOMPARE(events.at(0)->description(), QStringLiteral("User ID : 1\nFirst name : technician"));
    QCOMPARE(events.at(0)->timestamp(), mNow);
    QCOMPARE(events.at(1)->category(), General);
    QCOMPARE(events.at(1)->name(), QStringLiteral("Application started"));
    QCOMPARE(events.at(1)->description(), QString());
    QCOMPARE(events.at(1)->timestamp(), first);
    // The file keeps the order of the pushes, opposite to the view above.
    QCOMPARE(storedNames(path()), QStringList({"Application started", "Maintenance login"}));
}

void TestEventManager::textsKeptExactly_data() {
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("line breaks and tabs") << "User ID : 1\nFirst name : a\tb\r\n";
    // In an INI value a bare comma parts a list, so without quoting this text would return as
    // several strings.
    QTest::newRow("list and key separators") << "a, b; c = d";
    QTest::newRow("quotes and backslashes") << "say \"hi\" \\ C:\\dir\\";
    // Blanks around an unquoted INI value are dropped on reading; they last just when the value is
    // quoted.
    QTest::newRow("outer blanks") << "  padded  ";
    QTest::newRow("Greek, then a hex digit") << QString::fromUtf8("Σύνδεση τεχνικού 1a");
    // The four bytes are one character that QString holds as two units, and both must come back.
    QTest::newRow("outside the basic plane") << QString::fromUtf8("gate \xF0\x9F\x9A\x9A ok");
    // QSettings marks typed values with a leading "@", so a plain text that begins this way must
    // be escaped or it would be read as a byte array.
    QTest::newRow("typed-value marker") << "@ByteArray(x)";
    // The length 4 keeps the zero character and the "12" after it. The literal is split because
    // "\012" would be a single octal escape, a line feed.
    QTest::newRow("zero character, then digits") << QString::fromLatin1("a\0"
                                                                        "12",
                                                                        4);
    // Split for the same reason: "\x012f" would be one hexadecimal escape. In the file, too, the
    // digits after the escaped character must not be taken into its code.
    QTest::newRow("control character, then digits") << "a\x01"
                                                       "2f";
}

// Any text comes back as it was, and the file is the one QSettings writes, so
// files of earlier runs and of this one read alike.
void TestEventManager::textsKeptExactly() {
    QFETCH(QString, text);

    // One millisecond before noon, 11:59:59.999, so a time rounded to seconds would not compare
    // equal.
    const QDateTime timestamp = mNow.addMSecs(-1);
    {
        auto manager = start();
        manager->push(new Event(text, text, text, timestamp));
    }
    auto manager = start();
    const QList<Event*> events = shown(*manager);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.at(0)->category(), text);
    QCOMPARE(events.at(0)->name(), text);
    QCOMPARE(events.at(0)->description(), text);
    QCOMPARE(events.at(0)->timestamp(), timestamp);

    const QString reference = mDir->filePath(QStringLiteral("reference.ini"));
    {
        // The block matters: the QSettings destructor writes the reference file, which must be
        // complete before it is read.
        QSettings settings(reference, QSettings::IniFormat);
        settings.beginWriteArray(QStringLiteral("events"), 1);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("category"), text);
        settings.setValue(QStringLiteral("name"), text);
        settings.setValue(QStringLiteral("desc"), text);
        settings.setValue(QStringLiteral("timestamp"), timestamp);
        settings.endArray();
    }
    // Bytes are compared, not values, so key order, quoting and the place of the list's size must
    // agree as well.
    QCOMPARE(contentOf(path()), contentOf(reference));
}

void TestEventManager::noFile() {
    LogCapture log;
    auto manager = start();
    // The whole log is compared: loading comes first, then the cut, which reports even when it
    // deletes nothing.
    QCOMPARE(log.lines(), QStringList({"[EventManager] Loading saved events : from=0 to=0",
                                       "[EventManager] Deleted 0 event(s) older than 2024-03-01 12:00:00"}));
    QVERIFY(shown(*manager).isEmpty());
    // Starting alone creates no file; the first push does.
    QVERIFY(!QFile::exists(path()));

    manager->push(event(QStringLiteral("Application started"), mNow));
    QCOMPARE(storedNames(path()), QStringList({"Application started"}));
}

// 1001 entries at most: loading takes the newest 1000, and each push beyond
// 1001 drops the oldest, in memory and in the file alike.
void TestEventManager::capAt1001() {
    QList<Stored> entries;
    // Entry 0 is 1001 seconds old and entry 1000 one second, so file order is also time order and
    // none is near the 30-day limit.
    for (int index = 0; index < 1001; ++index)
        entries.append({QString::number(index), mNow.addSecs(index - 1001)});
    store(path(), entries);

    LogCapture log;
    auto manager = start();
    // 1001 stored less the 1000 to load gives from=1: entry "0" is left out, which makes room for
    // one more push.
    QVERIFY(log.contains(QtInfoMsg, "[EventManager] Loading saved events : from=1 to=1001"));
    QStringList names = shownNames(*manager);
    QCOMPARE(names.size(), 1000);
    QCOMPARE(names.first(), QStringLiteral("1000"));
    QCOMPARE(names.last(), QStringLiteral("1"));

    // 1000 loaded plus this one is exactly 1001, so "1" remains the oldest.
    manager->push(event(QStringLiteral("a"), mNow));
    names = storedNames(path());
    QCOMPARE(names.size(), 1001);
    QCOMPARE(names.first(), QStringLiteral("1"));
    QCOMPARE(names.last(), QStringLiteral("a"));
    QCOMPARE(shown(*manager).size(), 1001);

    // This would be the 1002nd entry, so "1" goes and "2" becomes the first in the file.
    manager->push(event(QStringLiteral("b"), mNow));
    names = storedNames(path());
    QCOMPARE(names.size(), 1001);
    QCOMPARE(names.first(), QStringLiteral("2"));
    QCOMPARE(names.last(), QStringLiteral("b"));
    QCOMPARE(shown(*manager).size(), 1001);
    QCOMPARE(shownNames(*manager).first(), QStringLiteral("b"));
}

void TestEventManager::oldEntriesCutAtStart() {
    const QDateTime limit = mNow.addDays(-30);
    // Three entries go: the one 33 days old, the one exactly on the limit, since an entry must be
    // younger to stay, and the one without a time, which counts as old.
    store(path(), {{"older", limit.addDays(-3)},
                   {"exactly 30 days", limit},
                   {"no time", QDateTime()},
                   {"a second younger", limit.addSecs(1)},
                   {"today", mNow}});

    LogCapture log;
    auto manager = start();
    QVERIFY(log.contains(QtInfoMsg, "[EventManager] Deleted 3 event(s) older than 2024-03-01 12:00:00"));
    QCOMPARE(shownNames(*manager), QStringList({"today", "a second younger"}));
    // The start itself writes the shortened list back; no push is needed.
    QCOMPARE(storedNames(path()), QStringList({"a second younger", "today"}));
}

void TestEventManager::periodFilter_data() {
    QTest::addColumn<QString>("period");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<bool>("shown");

    const QDateTime now = mNow;
    const QDate today = now.date();
    const QDate yesterday = today.addDays(-1);
    const QTime midnight(0, 0);
    // The day's last millisecond, so "Today" and "Yesterday" are tested up to their very end.
    const QTime lastMoment(23, 59, 59, 999);

    // Both bounds belong to the period. "Last week" starts at midnight seven days back, 24 March;
    // "Last month" would start on 31 February and falls back to the 29th.
    const struct {
        const char* period;
        QDateTime earliest;
        QDateTime latest;
    } periods[] = {
        {"Last hour", now.addSecs(-3600), now},
        {"Last 2 hours", now.addSecs(-7200), now},
        {"Last 5 hours", now.addSecs(-18000), now},
        {"Today", QDateTime(today, midnight), QDateTime(today, lastMoment)},
        {"Yesterday", QDateTime(yesterday, midnight), QDateTime(yesterday, lastMoment)},
        {"Last week", QDateTime(QDate(2024, 3, 24), midnight), now},
        {"Last month", QDateTime(QDate(2024, 2, 29), midnight), now},
    };
    // Each period gives four rows: on each bound, one millisecond before the first and half a
    // second after the last. For the periods that end now, the last row is an entry ahead of the
    // clock, which is hidden.
    for (const auto& row : periods) {
        const QByteArray period(row.period);
        QTest::newRow(period + ", first shown") << row.period << row.earliest << true;
        QTest::newRow(period + ", just before") << row.period << row.earliest.addMSecs(-1) << false;
        QTest::newRow(period + ", last shown") << row.period << row.latest << true;
        QTest::newRow(period + ", just after") << row.period << row.latest.addMSecs(500) << false;
    }
    QTest::newRow("All history, old") << "All history" << now.addDays(-29) << true;
    // "All history" has no upper bound either, so an entry dated tomorrow is shown.
    QTest::newRow("All history, ahead") << "All history" << now.addDays(1) << true;
    // Period names are matched with their case: "last hour" is not "Last hour" and sets no limit,
    // so an entry two days old is shown.
    QTest::newRow("name in other case") << "last hour" << now.addDays(-2) << true;
}

void TestEventManager::periodFilter() {
    QFETCH(QString, period);
    QFETCH(QDateTime, timestamp);
    QFETCH(bool, shown);

    auto manager = start();
    manager->push(event(QStringLiteral("entry"), timestamp));
    LogCapture log;
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    manager->applyFilterPeriod(period);
    // One filter call signals once, even where the shown entries stay the same.
    QCOMPARE(dataSpy.count(), 1);
    QCOMPARE(shownNames(*manager).size(), shown ? 1 : 0);
    // Just the first line is checked, as others may follow it; value(0) gives an empty string if
    // nothing was logged.
    QCOMPARE(log.lines().value(0), "[EventManager] Filtering (period) : " + period);
}

void TestEventManager::boundsAndNameFilterAreIndependent() {
    auto manager = start();
    manager->push(event(QStringLiteral("Maintenance login"), mNow.addDays(-3)));
    manager->push(event(QStringLiteral("Maintenance logout"), mNow.addSecs(-600)));
    manager->push(event(QStringLiteral("Application started"), mNow.addSecs(-60)));

    manager->applyFilter(QStringLiteral("maintenance"));
    manager->applyFilterPeriod(QStringLiteral("Last hour"));
    // The login is three days old and falls to the period, "Application started" falls to the name
    // filter; the second call has not replaced the first.
    QCOMPARE(shownNames(*manager), QStringList({"Maintenance logout"}));
    manager->applyFilterPeriod(QStringLiteral("All history"));
    // Lifting the period leaves the name filter in force; the empty name in the next call lifts
    // that one too.
    QCOMPARE(shownNames(*manager), QStringList({"Maintenance logout", "Maintenance login"}));
    manager->applyFilter(QString());
    QCOMPARE(shownNames(*manager).size(), 3);

    // One bound alone limits on its side only; one argument means "until now".
    manager->applyFilter(QDateTime(), mNow.addSecs(-300));
    // The bound lies 300 seconds back: the logout at 600 seconds is before it, the start at 60
    // seconds after it. The next call turns the bound round and shows the other side.
    QCOMPARE(shownNames(*manager), QStringList({"Maintenance logout", "Maintenance login"}));
    manager->applyFilter(mNow.addSecs(-300), QDateTime());
    QCOMPARE(shownNames(*manager), QStringList({"Application started"}));
    LogCapture log;
    // The missing end is filled in from the injected clock, so the logged "to" is exactly mNow.
    manager->applyFilter(mNow.addDays(-1));
    QCOMPARE(log.lines(), QStringList({"[EventManager] Filtering : from=" + mNow.addDays(-1).toString() +
                                       " to=" + mNow.toString()}));
    QCOMPARE(shownNames(*manager), QStringList({"Application started", "Maintenance logout"}));

    // The severity has no say in what is shown.
    manager->applyFilter(2);
    // The int argument selects the severity overload; the period set before it stays in force, so
    // the list is unchanged.
    QCOMPARE(shownNames(*manager), QStringList({"Application started", "Maintenance logout"}));
}

void TestEventManager::nameFilter_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("capitals") << "LOGIN" << QStringList({"Maintenance login"});
    QTest::newRow("small letters") << "maintenance"
                                   << QStringList({"Maintenance logout", "Maintenance login"});
    // The match may lie anywhere in the name: "tart" is found in "started".
    QTest::newRow("inside a word") << "tart" << QStringList({"Application started"});
    QTest::newRow("nothing matches") << "barrier" << QStringList();
    QTest::newRow("empty") << ""
                           << QStringList({"Maintenance logout", "Maintenance login", "Application started"});
}

void TestEventManager::nameFilter() {
    QFETCH(QString, filter);
    QFETCH(QStringList, names);

    auto manager = start();
    manager->push(event(QStringLiteral("Application started"), mNow.addSecs(-30)));
    manager->push(event(QStringLiteral("Maintenance login"), mNow.addSecs(-20)));
    manager->push(event(QStringLiteral("Maintenance logout"), mNow.addSecs(-10)));
    LogCapture log;
    manager->applyFilter(filter);
    QCOMPARE(shownNames(*manager), names);
    QCOMPARE(log.lines(), QStringList({"[EventManager] Filtering : name=" + filter}));
}

// Sorted by time, newest first; of two entries of the same time the later push
// comes first.
void TestEventManager::newestFirst() {
    auto manager = start();
    manager->push(event(QStringLiteral("b"), mNow.addSecs(-10)));
    manager->push(event(QStringLiteral("a"), mNow.addSecs(-20)));
    manager->push(event(QStringLiteral("c"), mNow));
    manager->push(event(QStringLiteral("d"), mNow));
    // "c" and "d" share a time and the later push leads; "b" and "a" show that time outranks push
    // order.
    QCOMPARE(shownNames(*manager), QStringList({"d", "c", "b", "a"}));
}

void TestEventManager::clearAll() {
    auto manager = start();
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    manager->clear();
    // Clearing an empty log does nothing: no signal, and no file created.
    QCOMPARE(dataSpy.count(), 0);
    QVERIFY(!QFile::exists(path()));

    manager->push(event(QStringLiteral("a"), mNow));
    // A QPointer turns null when its object is deleted, so it shows when the event really goes.
    QPointer<Event> removed = shown(*manager).value(0);
    dataSpy.clear();
    manager->clear();
    QCOMPARE(dataSpy.count(), 1);
    QVERIFY(shown(*manager).isEmpty());
    // Clearing writes an empty list and keeps the file, so a restart does not bring the entries
    // back.
    QVERIFY(QFile::exists(path()));
    QCOMPARE(storedNames(path()), QStringList());
    // Deleted once the current event is handled, not while the list may still hold it.
    QVERIFY(removed);
    // The event loop has to run for the deferred deletion to happen; this macro runs it while
    // waiting.
    QTRY_VERIFY(!removed);
}

// The file is replaced whole or not at all: a write that runs out of room
// leaves the old file as it was, says so, and the log goes on in memory.
void TestEventManager::failedWriteLeavesOldFileWhole() {
    auto manager = start();
    for (const char* name : {"a", "b", "c"})
        manager->push(event(QString::fromLatin1(name), mNow));
    const QByteArray before = contentOf(path());
    QVERIFY(!before.isEmpty());

    LogCapture log;
    {
        // A fourth entry needs far more than 16 further bytes, so writing starts and then breaks
        // off partway. The block lifts the limit again before the checks.
        FileSizeLimit limit(rlim_t(before.size() + 16));
        manager->push(event(QStringLiteral("d"), mNow));
    }
    QCOMPARE(contentOf(path()), before);
    QCOMPARE(log.lines(QtCriticalMsg),
             QStringList({"[EventManager] ERROR: Cannot write event log file, the log is kept in memory : " +
                          path()}));
    QCOMPARE(shownNames(*manager), QStringList({"d", "c", "b", "a"}));
    // The unfinished new file must not be left beside the log.
    QCOMPARE(QDir(mDir->path()).entryList(QDir::Files), QStringList({"events.ini"}));

    manager->push(event(QStringLiteral("e"), mNow));
    // The next push writes the whole list from memory, so "d", whose own write failed, reaches the
    // file after all.
    QCOMPARE(storedNames(path()), QStringList({"a", "b", "c", "d", "e"}));
}

void TestEventManager::hostileFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("faulty");

    // The length 11 is needed because the content begins with a zero byte, where a plain literal
    // would end.
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\x13[\x01\n\xfe=\xfa\x00\n", 11) << QStringList()
                                    << true;
    QTest::newRow("some other settings file") << QByteArray("[General]\nname=x\n") << QStringList() << true;
    // The size is the largest int with no entry behind it. It must neither hold up the start nor
    // count as a fault, since nothing unreadable is lost.
    QTest::newRow("huge size, no entries")
        << QByteArray("[events]\nsize=2147483647\n") << QStringList() << false;
    QTest::newRow("negative size") << QByteArray("[events]\nsize=-4\n1\\name=x\n") << QStringList() << true;
    QTest::newRow("size not a number")
        << QByteArray("[events]\nsize=lots\n1\\name=x\n") << QStringList() << true;
    // A time that cannot be read makes the file faulty, as dropping the entry loses something. In
    // the next row the time is merely absent: the entry goes as an old one and no copy is kept.
    QTest::newRow("timestamp not a date")
        << QByteArray("[events]\nsize=1\n1\\name=x\n1\\timestamp=soon\n") << QStringList() << true;
    QTest::newRow("no timestamp") << QByteArray("[events]\nsize=1\n1\\name=x\n") << QStringList() << false;
    QTest::newRow("unterminated section")
        << QByteArray("[events\nsize=1\n1\\name=x\n") << QStringList() << true;
}

// Whatever the file holds, the log starts with what it can trust, and what
// it could not read is kept aside before the next save writes over it.
void TestEventManager::hostileFile() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, names);
    QFETCH(bool, faulty);

    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    auto manager = start();
    QCOMPARE(shownNames(*manager), names);

    manager->push(event(QStringLiteral("Application started"), mNow));
    QCOMPARE(storedNames(path()), names + QStringList({"Application started"}));
    // The copy must hold the original bytes, not what the reader made of them. For a sound file
    // the empty array means that no copy exists.
    QCOMPARE(contentOf(path() + ".bad"), faulty ? content : QByteArray());

    // A later faulty file is kept beside the first copy, which may hold the
    // only trace of entries it could not read.
    manager.reset();
    // This content is malformed in every row, so the second start has something to keep whether or
    // not the first had.
    const QByteArray later("[events\nsize=1\n1\\name=later\n");
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(later);
    }
    manager = start();
    manager->push(event(QStringLiteral("Application started"), mNow));
    // After a sound first file ".bad" is still free and takes the later content; otherwise that
    // goes to ".bad.2" and the first copy stays untouched.
    QCOMPARE(contentOf(path() + ".bad"), faulty ? content : later);
    QCOMPARE(contentOf(path() + ".bad.2"), faulty ? later : QByteArray());
}

void TestEventManager::faultyPartKeptOnceOverStarts_data() {
    // What a tool adds to the log before each start, after the events the
    // program left in it: "{start}" the start's number, "{n}" the number the
    // added event takes in the list. And the copies kept after the last start.
    QTest::addColumn<QByteArray>("added");
    QTest::addColumn<QStringList>("kept");
    const QStringList first{".bad"};
    QStringList newest;
    // Thirty different faults number their copies up to 30; the ten newest remain, ".bad.21" to
    // ".bad.30".
    for (int start = 21; start <= 30; ++start)
        newest.append(QStringLiteral(".bad.%1").arg(start));
    // The list number {n} rises with each start and the log around the event grows, yet it counts
    // as the same fault and ".bad" stays the one copy.
    QTest::newRow("the same event with a time that is no time")
        << QByteArray("{n}\\category=Tool\n{n}\\name=Gate opened by hand\n{n}\\timestamp=soon\n") << first;
    QTest::newRow("another event with a time that is no time each start")
        << QByteArray("{n}\\category=Tool\n{n}\\name=Gate opened by hand {start}\n{n}\\timestamp=soon\n")
        << newest;
    // The open "[zo" makes the file malformed. The event is the same, but each start's content
    // then counts as a new fault.
    QTest::newRow("the same event, the file malformed")
        << QByteArray("{n}\\name=Gate opened by hand\n[zo") << newest;
}

// A tool that puts the same unreadable event back into the log before every
// start, while the program adds its own, leaves one copy of it, not a whole
// log per start; distinct faults are each kept, up to the bound, the oldest
// then dropped.
void TestEventManager::faultyPartKeptOnceOverStarts() {
    QFETCH(QByteArray, added);
    QFETCH(QStringList, kept);
    const int starts = 30;
    QByteArray firstWritten;
    QByteArray lastWritten;
    LogCapture log;
    for (int run = 1; run <= starts; ++run) {
        QByteArray content = contentOf(path());
        // Before the first start there is no file, so the tool begins with an empty list.
        if (content.isEmpty())
            content = "[events]\nsize=0\n";
        // The program writes the list's size last.
        const int at = content.lastIndexOf("size=");
        QVERIFY(at >= 0);
        // "size=" has five characters, and the number runs to the end of the file. This works
        // because the size comes last; keys behind it would make toInt() give 0.
        const int size = content.mid(at + 5).trimmed().toInt();
        const QByteArray number = QByteArray::number(size + 1);
        // The added keys follow the size and so still belong to [events]. In run 1 "size=0"
        // becomes "size=1" and {n} becomes 1, which makes the tool's event the list's last.
        content = content.left(at) + "size=" + number + '\n' +
                  QByteArray(added).replace("{n}", number).replace("{start}", QByteArray::number(run));
        {
            QFile file(path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
        (run == 1 ? firstWritten : lastWritten) = content;

        auto manager = start();
        manager->push(event(QStringLiteral("Application started %1").arg(run), mNow.addSecs(-run)));
        // The warning appears at each start, even when the fault is already kept and no new copy
        // is made.
        QCOMPARE(log.containing("[EventManager] WARN: Event log file had errors, its old content is kept in")
                     .size(),
                 1);
        // With a single copy nothing is dropped. Otherwise the first MostKept starts fill the
        // places, and each later one pushes out one old copy.
        const int dropped = kept.size() == 1 || run <= FaultyFileBackup::MostKept ? 0 : 1;
        QCOMPARE(log.containing("[FaultyFileBackup] WARN: Copies of the faulty file").size(), dropped);
        // Emptied each round, so the counts above are per start.
        log.clear();
    }
    // One entry per start: the program's own events all survive, and the tool's are gone from the
    // rewritten log.
    QCOMPARE(storedNames(path()).size(), starts);
    QStringList copies = QDir(mDir->path()).entryList({"events.ini.bad*"}, QDir::Files);
    copies.replaceInStrings("events.ini", "");
    // Shorter suffixes first, then by text, which gives number order: ".bad", ".bad.2", ".bad.10".
    // Plain text order would put ".bad.10" before ".bad.2".
    std::sort(copies.begin(), copies.end(), [](const QString& left, const QString& right) {
        return left.size() != right.size() ? left.size() < right.size() : left < right;
    });
    QCOMPARE(copies, kept);
    // A lone copy must still be the file of the first start, not overwritten by later ones; with
    // several, the highest number holds the file of the last start.
    QCOMPARE(contentOf(path() + kept.last()), kept.size() == 1 ? firstWritten : lastWritten);
}

QTEST_GUILESS_MAIN(TestEventManager)
#include "tst_eventmanager.moc"
