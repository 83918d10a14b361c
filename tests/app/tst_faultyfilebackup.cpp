// The name a copy is kept under beside its file: the first one under which
// nothing stands, a dangling link included, unless an earlier copy already
// holds what is to be kept.

#include "app/FaultyFileBackup.h"

#include <QtTest>

class TestFaultyFileBackup : public QObject {
    Q_OBJECT
private slots:
    void freeName_data();
    void freeName();
};

void TestFaultyFileBackup::freeName_data() {
    // Names below are what follows "<file>": the files and the dangling links
    // standing there, the earlier copy taken as enough ("" for none), the name given.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("enough");
    QTest::addColumn<QString>("expected");
    const QString first = QStringLiteral(".unreadable");
    const QString second = first + QStringLiteral(".2");
    const QString third = first + QStringLiteral(".3");
    QTest::newRow("nothing there") << QStringList() << QStringList() << QString() << first;
    QTest::newRow("first taken") << QStringList{first} << QStringList() << QString() << second;
    QTest::newRow("a gap is filled") << QStringList{first, third} << QStringList() << QString() << second;
    QTest::newRow("dangling link") << QStringList{first} << QStringList{second} << QString() << third;
    QTest::newRow("earlier copy enough") << QStringList{first, second} << QStringList() << second << second;
    QTest::newRow("enough not standing") << QStringList{first} << QStringList() << third << second;
}

void TestFaultyFileBackup::freeName() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, links);
    QFETCH(QString, enough);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("transactions.held"));
    for (const QString& name : files) {
        QFile copy(file + name);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        QVERIFY(copy.write("earlier") > 0);
    }
    for (const QString& name : links)
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), file + name));

    const QString name =
        FaultyFileBackup::freeName(file, QStringLiteral(".unreadable"),
                                   [&](const QString& earlier) { return earlier == file + enough; });
    QCOMPARE(name, file + expected);
}

QTEST_GUILESS_MAIN(TestFaultyFileBackup)
#include "tst_faultyfilebackup.moc"
