// Copies kept beside a faulty file: each under a number above every earlier
// one's, a file whose faulty part an earlier copy holds not copied again, and
// no more than the bound kept, the oldest dropped with a WARN.

#include "app/FaultyFileBackup.h"

#include "common/LogCapture.h"

#include <QtTest>

// Checks, row by row, which file name a backup gets and what stands in the directory afterwards.
// Each data function lists the suffixes present beforehand and the suffix expected; its test
// function builds that state in a fresh temporary directory, makes one call and compares. The
// suffixes are joined to the faulty file's path only in the test functions, so the rows stay
// independent of where the directory is. Rows share no state, so they can run in any order or
// alone.
class TestFaultyFileBackup : public QObject {
    Q_OBJECT
private slots:
    void freeName_data();
    void freeName();
    void keep_data();
    void keep();
};

namespace {

// A failed check in here returns from this helper only, not from the test that called it: the test
// is marked failed but runs on.
void writeFile(const QString& name, const QByteArray& content) {
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// The marker for a file that cannot be opened keeps a missing copy distinct from an empty one when
// contents are compared.
QByteArray readFile(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// Copies ".bad" (the first) to ".bad.<last>", each with a faulty part of its own.
QVariantMap copies(int last) {
    QVariantMap result;
    for (int number = 1; number <= last; ++number) {
        const QString name = number == 1 ? QStringLiteral(".bad") : QStringLiteral(".bad.%1").arg(number);
        // The number makes the "!" line unique, as in "!1" and "!12", and none equals the "!x" the
        // rows use, so none of these copies passes for one that already holds the new file's
        // faulty part.
        result.insert(name, QByteArray("kept\n!") + QByteArray::number(number) + '\n');
    }
    return result;
}

// Both ends are included, oldest first: names(1, 3) gives ".bad", ".bad.2", ".bad.3". The order
// matters, as keep() compares the warnings in sequence.
QStringList names(int first, int last) {
    QStringList result;
    for (int number = first; number <= last; ++number)
        result.append(number == 1 ? QStringLiteral(".bad") : QStringLiteral(".bad.%1").arg(number));
    return result;
}

} // namespace

void TestFaultyFileBackup::freeName_data() {
    // Names below are what follows "<file>": the files and the dangling links
    // standing there, the name given.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("expected");
    const QString first = QStringLiteral(".unreadable");
    const QString second = first + QStringLiteral(".2");
    const QString third = first + QStringLiteral(".3");
    QTest::newRow("nothing there") << QStringList() << QStringList() << first;
    QTest::newRow("first taken") << QStringList{first} << QStringList() << second;
    // With the first and ".3" taken, ".2" is free but not given: the result is one above the
    // highest number.
    QTest::newRow("a gap is left: the number tells the newest")
        << QStringList{first, third} << QStringList() << first + ".4";
    QTest::newRow("only a later one") << QStringList{third} << QStringList() << first + ".4";
    // The link's target is missing, so a plain existence check would call ".2" free; the name must
    // count as taken all the same.
    QTest::newRow("dangling link") << QStringList{first} << QStringList{second} << third;
    // A leading zero, letters after the number or a missing dot make a name foreign, so none of
    // these four raises the number.
    QTest::newRow("names only like the rule's")
        << QStringList{first + ".01", first + ".old", first + ".2x", first + "2"} << QStringList() << first;
}

void TestFaultyFileBackup::freeName() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, links);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("transactions.held"));
    for (const QString& name : files)
        writeFile(file + name, "earlier");
    // Nothing creates "gone", which is what leaves the link dangling.
    for (const QString& name : links)
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), file + name));

    QCOMPARE(FaultyFileBackup::freeName(file, QStringLiteral(".unreadable")), file + expected);
}

void TestFaultyFileBackup::keep_data() {
    // Names below are what follows "<file>". The faulty part of a file, when
    // the caller names one, is its lines that start with "!".
    QTest::addColumn<QVariantMap>("earlier");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("dropped");
    const QStringList none;
    const QByteArray faulty = "a\n!x\n";
    QTest::newRow("first copy") << QVariantMap() << none << faulty << true << ".bad" << none;
    QTest::newRow("faulty part held, the rest changed")
        << QVariantMap{{".bad", faulty}} << none << QByteArray("b\n!x\n") << true << ".bad" << none;
    // Being contained is enough: the copy holds "!x" and "!y", the new file only "!y", so no copy
    // is made.
    QTest::newRow("faulty part within a copy's") << QVariantMap{{".bad", QByteArray("a\n!x\n!y\n")}} << none
                                                 << QByteArray("b\n!y\n") << true << ".bad" << none;
    QTest::newRow("held by a later copy") << QVariantMap{{".bad", QByteArray("a\n!y\n")}, {".bad.2", faulty}}
                                          << none << QByteArray("c\n!x\n") << true << ".bad.2" << none;
    // The reverse of the row before last: "!x" is held but "!y" is not, and one missing line calls
    // for a new copy.
    QTest::newRow("faulty part partly held")
        << QVariantMap{{".bad", faulty}} << none << QByteArray("a\n!x\n!y\n") << true << ".bad.2" << none;
    QTest::newRow("other faulty part")
        << QVariantMap{{".bad", faulty}} << none << QByteArray("a\n!y\n") << true << ".bad.2" << none;
    // Without a "!" line the named part is empty. It must not count as held by whichever copy
    // comes first, so whole contents decide and ".bad.2" matches, not ".bad".
    QTest::newRow("none named, same content")
        << QVariantMap{{".bad", QByteArray("a\n")}, {".bad.2", QByteArray("b\n")}} << none
        << QByteArray("b\n") << true << ".bad.2" << none;
    QTest::newRow("none named, other content")
        << QVariantMap{{".bad", QByteArray("a\n")}} << none << QByteArray("b\n") << true << ".bad.2" << none;
    QTest::newRow("no faulty part asked for: the whole content compared")
        << QVariantMap{{".bad", faulty}} << none << QByteArray("b\n!x\n") << false << ".bad.2" << none;
    QTest::newRow("no faulty part asked for, same content")
        << QVariantMap{{".bad", faulty}} << none << faulty << false << ".bad" << none;
    QTest::newRow("a gap is left") << QVariantMap{{".bad", faulty}, {".bad.3", QByteArray("!z\n")}} << none
                                   << QByteArray("!y\n") << true << ".bad.4" << none;
    // The link takes number 2, so the new copy becomes ".bad.3".
    QTest::newRow("a link holds nothing of ours")
        << QVariantMap{{".bad", QByteArray("!y\n")}} << QStringList{".bad.2"} << faulty << true << ".bad.3"
        << none;
    QTest::newRow("names only like ours are others' files")
        << QVariantMap{{".bad.old", faulty}, {".bad.01", faulty}, {".bad.2x", faulty}} << none << faulty
        << true << ".bad" << none;
    // Nine copies and the new one make ten, exactly the bound. The literal numbers in these rows
    // hold only while MostKept is 10.
    QTest::newRow("up to the bound, none dropped")
        << copies(FaultyFileBackup::MostKept - 1) << none << faulty << true << ".bad.10" << none;
    QTest::newRow("past the bound, the oldest dropped")
        << copies(FaultyFileBackup::MostKept) << none << faulty << true << ".bad.11" << QStringList{".bad"};
    // One call can drop several: 12 and the new one make 13, so three go.
    QTest::newRow("many from before, dropped down to the bound")
        << copies(12) << none << faulty << true << ".bad.13" << names(1, 3);
    // Nine copies, the link and the new copy make eleven names but only ten copies, so nothing is
    // dropped, though the link still uses up number 10.
    QTest::newRow("links are not counted") << copies(FaultyFileBackup::MostKept - 1) << QStringList{".bad.10"}
                                           << faulty << true << ".bad.11" << none;
    // Twelve copies are over the bound already, yet trimming goes with making a copy: when an
    // earlier one serves, it must not be dropped.
    QVariantMap heldByOldest = copies(12);
    heldByOldest.insert(".bad", faulty);
    QTest::newRow("held by the oldest of too many: nothing dropped")
        << heldByOldest << none << QByteArray("b\n!x\n") << true << ".bad" << none;
    // Eleven copies and the new one make 12, so two go. Age follows the number, not the text
    // order, in which ".bad.10" would come before ".bad.3".
    QVariantMap gap = copies(12);
    gap.remove(".bad.2");
    QTest::newRow("past the bound after a gap")
        << gap << none << faulty << true << ".bad.13" << QStringList{".bad", ".bad.3"};
}

void TestFaultyFileBackup::keep() {
    QFETCH(QVariantMap, earlier);
    QFETCH(QStringList, links);
    QFETCH(QByteArray, content);
    QFETCH(bool, named);
    QFETCH(QString, expected);
    QFETCH(QStringList, dropped);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("gui.conf"));
    writeFile(file, content);
    for (auto it = earlier.cbegin(); it != earlier.cend(); ++it)
        writeFile(file + it.key(), it.value().toByteArray());
    for (const QString& name : links)
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), file + name));
    // Stays empty in the rows that name no faulty part, which is how keep() is called without one.
    FaultyFileBackup::FaultyPart faultyPart;
    if (named) {
        faultyPart = [](const QString& name) {
            QByteArrayList part;
            for (const QByteArray& line : readFile(name).split('\n')) {
                if (line.startsWith('!'))
                    part.append(line);
            }
            return part;
        };
    }

    LogCapture log;
    QString copy;
    QVERIFY(FaultyFileBackup::keep(file, &copy, faultyPart));
    QCOMPARE(copy, file + expected);
    // Where the expected copy stood before, it must still have its old content: in the row with
    // the rest changed, "a\n!x\n" and not the new "b\n!x\n". Otherwise it equals the faulty file.
    QCOMPARE(readFile(copy), earlier.value(expected, content).toByteArray());
    QStringList warned;
    for (const QString& name : dropped) {
        QVERIFY2(!QFileInfo::exists(file + name), qPrintable(name));
        warned.append(QStringLiteral("[FaultyFileBackup] WARN: Copies of the faulty file %1 are kept up to "
                                     "%2, the oldest is dropped : %3")
                          .arg(file)
                          .arg(FaultyFileBackup::MostKept)
                          .arg(file + name));
    }
    // With nothing dropped the list is empty, so a stray warning fails the row too.
    QCOMPARE(log.lines(QtWarningMsg), warned);
    // Nothing else of what stood is touched, and no other copy made.
    for (auto it = earlier.cbegin(); it != earlier.cend(); ++it) {
        if (!dropped.contains(it.key()))
            QCOMPARE(readFile(file + it.key()), it.value().toByteArray());
    }
    // Asks about the link itself, since an existence check follows it to the missing target.
    for (const QString& name : links)
        QVERIFY(QFileInfo(file + name).isSymLink());
    const int made = earlier.contains(expected) ? 0 : 1;
    // QDir::System is needed for dangling links to be listed. The 1 is the faulty file itself;
    // with twelve copies before and three dropped, 1 + 12 + 0 + 1 - 3 = 11 entries.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(),
             1 + earlier.size() + links.size() + made - dropped.size());
}

QTEST_GUILESS_MAIN(TestFaultyFileBackup)
#include "tst_faultyfilebackup.moc"
