// The terminal's identity values: a configuration text that is the value or
// names its file, the file's content as read, and the files followed once the
// terminal has started.

#include "TerminalFixture.h"
#include "common/LogCapture.h"
#include "common/PeerTexts.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

const QString DeviceIdKey = QStringLiteral("terminal/deviceId");
const QString Serial = QStringLiteral("serialnumber");

} // namespace

class TestTerminalIdentity : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void configText_data();
    void configText();
    void fileContent_data();
    void fileContent();
    void notARegularFile_data();
    void notARegularFile();
    void loadedInOrder();
    void names();
    void missingFileCreatedAfterStart();
    void replacedFileStaysFollowed();
    void rewriteWithSameContent();
    void identityTextsEscaped_data();
    void identityTextsEscaped();

private:
    std::unique_ptr<TerminalFixture> mFixture;
};

void TestTerminalIdentity::init() {
    mFixture = std::make_unique<TerminalFixture>();
    QVERIFY(mFixture->isValid());
}

void TestTerminalIdentity::cleanup() {
    mFixture.reset();
}

void TestTerminalIdentity::configText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("fileInWorkingDir");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("errors");

    const QByteArray none;
    QTest::newRow("the value itself, blanks kept") << "  SN 42 " << none << "  SN 42 " << QStringList();
    QTest::newRow("a plain name of an existing file")
        << "serial" << QByteArray("SN-7\n") << "SN-7" << QStringList();
    QTest::newRow("a dotted name of a missing file")
        << "serial.txt" << none << ""
        << QStringList{"[Terminal] ERROR: File does not exist : serial.txt",
                       "[Terminal] Watching path for file creation : %1"};
    // No folder to watch: the value will not follow a file made there, and the log says so.
    QTest::newRow("a file in a missing folder")
        << "%1/missing/serial" << none << ""
        << QStringList{"[Terminal] ERROR: File does not exist : %1/missing/serial",
                       "[Terminal] ERROR: Could not watch path : %1/missing"};
}

void TestTerminalIdentity::configText() {
    QFETCH(QString, text);
    QFETCH(QByteArray, fileInWorkingDir);
    QFETCH(QString, expected);
    QFETCH(QStringList, errors);

    text.replace(QStringLiteral("%1"), QDir::currentPath());
    for (QString& line : errors)
        line.replace(QStringLiteral("%1"), QDir::currentPath());
    if (!fileInWorkingDir.isNull()) {
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileInWorkingDir);
    }
    mFixture->config().set(DeviceIdKey, text);
    LogCapture log;
    Terminal& terminal = mFixture->build();

    QCOMPARE(terminal.serialNum(), expected);
    for (const QString& line : errors)
        QVERIFY2(log.lines().contains(line.contains("%1") ? line.arg(QDir::currentPath()) : line),
                 qPrintable(line));
    if (errors.isEmpty())
        QCOMPARE(log.containing(QStringLiteral("ERROR")).filter(text), QStringList());
}

void TestTerminalIdentity::fileContent_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("refused");

    QTest::newRow("one line") << QByteArray("SN-0042\n") << "SN-0042" << false;
    QTest::newRow("blanks around") << QByteArray(" \t SN-1 \r\n\n") << "SN-1" << false;
    QTest::newRow("blank inside") << QByteArray("SN 1\n") << "SN 1" << false;
    QTest::newRow("ends at a zero byte") << QByteArray("SN-1\0\x7f\xff garbage", 16) << "SN-1" << false;
    QTest::newRow("UTF-8") << QByteArray("Πειραιάς\n") << QString::fromUtf8("Πειραιάς") << false;
    QTest::newRow("empty") << QByteArray("") << "" << false;
    QTest::newRow("as long as allowed") << QByteArray(64, 'A') + '\n' << QString(64, 'A') << false;
    // A file that is no identity (a key, a password file) is never used as one.
    QTest::newRow("two lines") << QByteArray("first\nsecond\n") << "" << true;
    QTest::newRow("one character too long") << QByteArray(65, 'A') << "" << true;
    QTest::newRow("a key") << QByteArray("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n")
                           << "" << true;
    QTest::newRow("a tab inside") << QByteArray("SN\t1") << "" << true;
    QTest::newRow("an escape") << QByteArray("SN\x1b[2J") << "" << true;
    QTest::newRow("not UTF-8") << QByteArray("SN-\xff\xfe") << "" << true;
    QTest::newRow("huge") << QByteArray(8 << 20, 'A') << "" << true;
}

void TestTerminalIdentity::fileContent() {
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QFETCH(bool, refused);

    QVERIFY(mFixture->writeId(Serial, content));
    LogCapture log;
    Terminal& terminal = mFixture->build();

    QCOMPARE(terminal.serialNum(), expected);
    const QString error =
        QStringLiteral(
            "[Terminal] ERROR: Identity file must hold one line of at most 64 printable characters : ") +
        mFixture->idPath(Serial);
    QCOMPARE(log.count(QtCriticalMsg, error), int(refused));
}

void TestTerminalIdentity::notARegularFile_data() {
    QTest::addColumn<QString>("path");

    // Each would hold up a plain read: a FIFO without a writer, an endless device.
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("device") << "/dev/zero";
    QTest::newRow("folder") << "folder";
}

void TestTerminalIdentity::notARegularFile() {
    QFETCH(QString, path);

    if (path == QLatin1String("fifo")) {
        path = mFixture->idPath(path);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (path == QLatin1String("folder")) {
        path = mFixture->idPath(path);
        QVERIFY(QDir().mkpath(path));
    } else if (!QFileInfo::exists(path)) {
        QSKIP("No such device here");
    }
    mFixture->config().set(DeviceIdKey, path);
    LogCapture log;
    Terminal& terminal = mFixture->build();

    QCOMPARE(terminal.serialNum(), QString());
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Terminal] ERROR: Not a regular file : ") + path));
}

void TestTerminalIdentity::loadedInOrder() {
    QVERIFY(mFixture->writeId(Serial, "SN-1\n"));
    QVERIFY(mFixture->writeId(QStringLiteral("customsId"), "7\n"));
    QVERIFY(mFixture->writeId(QStringLiteral("locationId"), "12\n"));
    LogCapture log;
    Terminal& terminal = mFixture->build();

    QCOMPARE(terminal.serialNum(), QStringLiteral("SN-1"));
    QCOMPARE(terminal.customsId(), QStringLiteral("7"));
    QCOMPARE(terminal.locationId(), QStringLiteral("12"));
    QCOMPARE(log.containing(QStringLiteral(" ID changed : ")),
             QStringList({"[Terminal] Device ID changed : SN-1", "[Terminal] Customs ID changed : 7",
                          "[Terminal] Location ID changed : 12"}));
}

void TestTerminalIdentity::names() {
    QVERIFY(mFixture->writeId(QStringLiteral("customsId"), "7\n"));
    QVERIFY(mFixture->writeId(QStringLiteral("locationId"), "no number\n"));
    Terminal& terminal = mFixture->build();
    QVERIFY(terminal.database()->setCustoms({{7, QStringLiteral("Piraeus"), QStringLiteral("c-7")}}));
    QVERIFY(terminal.database()->setLocations({{0, QStringLiteral("Nowhere"), QStringLiteral("l-0")},
                                               {12, QStringLiteral("Gate 12"), QStringLiteral("l-12")}}));

    QCOMPARE(terminal.customsName(), QStringLiteral("Piraeus"));
    // A text that is no number reads as 0, which names whatever row has that id.
    QCOMPARE(terminal.locationName(), QStringLiteral("Nowhere"));
    QVERIFY(mFixture->writeId(QStringLiteral("customsId"), "8\n"));
    terminal.start();
    QTRY_COMPARE(terminal.customsId(), QStringLiteral("8"));
    QCOMPARE(terminal.customsName(), QString());
}

void TestTerminalIdentity::missingFileCreatedAfterStart() {
    LogCapture log;
    Terminal& terminal = mFixture->build();
    const QString path = mFixture->idPath(Serial);
    QCOMPARE(terminal.serialNum(), QString());
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Terminal] ERROR: File does not exist : ") + path));
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] Watching path for file creation : ") +
                                        QFileInfo(path).absolutePath()));

    QSignalSpy changed(&terminal, &Terminal::serialNumChanged);
    terminal.start();
    QVERIFY(mFixture->writeId(Serial, "SN-1\n"));
    QTRY_COMPARE(terminal.serialNum(), QStringLiteral("SN-1"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] File created : ") + path));

    // The created file is followed from then on.
    QVERIFY(mFixture->writeId(Serial, "SN-2\n"));
    QTRY_COMPARE(terminal.serialNum(), QStringLiteral("SN-2"));
    QCOMPARE(changed.count(), 2);
}

void TestTerminalIdentity::replacedFileStaysFollowed() {
    QVERIFY(mFixture->writeId(Serial, "SN-1\n"));
    Terminal& terminal = mFixture->build();
    QSignalSpy changed(&terminal, &Terminal::serialNumChanged);
    terminal.start();

    // Each replacement is a new file: the second is seen only if the first was watched anew.
    QVERIFY(mFixture->replaceId(Serial, "SN-2\n"));
    QTRY_COMPARE(terminal.serialNum(), QStringLiteral("SN-2"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(mFixture->replaceId(Serial, "SN-3\n"));
    QTRY_COMPARE(terminal.serialNum(), QStringLiteral("SN-3"));
    QCOMPARE(changed.count(), 2);
}

void TestTerminalIdentity::rewriteWithSameContent() {
    QVERIFY(mFixture->writeId(Serial, "SN-1\n"));
    Terminal& terminal = mFixture->build();
    QSignalSpy changed(&terminal, &Terminal::serialNumChanged);
    terminal.start();
    LogCapture log;

    QVERIFY(mFixture->writeId(Serial, "SN-1\n"));
    const QString seen = QStringLiteral("[Terminal] File changed : ") + mFixture->idPath(Serial);
    QTRY_VERIFY(log.contains(QtInfoMsg, seen));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(log.containing(QStringLiteral("Device ID changed")), QStringList());
}

QTEST_GUILESS_MAIN(TestTerminalIdentity)
void TestTerminalIdentity::identityTextsEscaped_data() {
    PeerTexts::addRows();
}

// The settings file's text is shown as the name of a file and as the value
// itself, one bounded line each time.
void TestTerminalIdentity::identityTextsEscaped() {
    QFETCH(QString, text);
    // With a dot it names a file; without one, and with no such file, it is the
    // value. A setting holds at most 4096 characters.
    const QString named = text.left(4000) + QStringLiteral(".txt");
    for (const QString& value : {named, QString(text).remove(QLatin1Char('.')).left(4000)}) {
        mFixture->config().set(DeviceIdKey, value);
        LogCapture log;
        mFixture->build();
        const QStringList lines = log.lines();
        QVERIFY2(PeerTexts::forgedOrFlooded(lines).isEmpty(), qPrintable(PeerTexts::forgedOrFlooded(lines)));
        for (const QString& line : lines)
            QVERIFY2(line.size() < 1024, qPrintable(line.left(200)));
        const QString start = value.left(2);
        QCOMPARE(log.containing(QStringLiteral("[Terminal] ERROR: File does not exist : ") + start).size() +
                     log.containing(QStringLiteral("[Terminal] Device ID changed : ") + start).size(),
                 1);
    }
}

#include "tst_terminalidentity.moc"
