// Small shared helpers: level names, JSON conversions, spread random values and
// signal waits.

#include "app/Utils.h"

#include <QtTest>

class Emitter : public QObject {
    Q_OBJECT
public:
    bool plainConnected() const { return isSignalConnected(QMetaMethod::fromSignal(&Emitter::plain)); }
signals:
    void plain();
    void withArgument(const QString& text);
};

class TestUtils : public QObject {
    Q_OBJECT
private slots:
    void levelToStr_data();
    void levelToStr();
    void strToJson_data();
    void strToJson();
    void dateToJson();
    void loggable_data();
    void loggable();
    void loggableCutKeepsTheMask_data();
    void loggableCutKeepsTheMask();
    void shownPayload_data();
    void shownPayload();
    void shownJson();
    void secretsNearTheCut_data();
    void secretsNearTheCut();
    void entryNamedPastItsValue();
    void maskCredentials_data();
    void maskCredentials();
    void readJsonObject_data();
    void readJsonObject();
    void readJsonArray_data();
    void readJsonArray();
    void readJsonTexts_data();
    void readJsonTexts();
    void randomStaysWithinBounds_data();
    void randomStaysWithinBounds();
    void randomCentresBetweenBounds();
    void waitSignalResolvesOnNextEmissionOnly();
    void waitSignalTimesOut();
    void waitSignalWithoutTimeout();
    void waitSignalIgnoresArguments();
    void waitSignalEndedByCaller();
};

void TestUtils::levelToStr_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("name");
    const QList<QPair<int, QString>> rows = {
        {-5, "EMPTY"}, {0, "EMPTY"},        {9, "EMPTY"},        {10, "LOW"},  {24, "LOW"},   {25, "OK"},
        {74, "OK"},    {75, "ALMOST_FULL"}, {89, "ALMOST_FULL"}, {90, "FULL"}, {100, "FULL"}, {150, "FULL"}};
    for (const auto& row : rows)
        QTest::addRow("%d", row.first) << row.first << row.second;
}

void TestUtils::levelToStr() {
    QFETCH(int, percent);
    QFETCH(QString, name);
    QCOMPARE(Utils::levelToStr(percent), name);
}

void TestUtils::strToJson_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("markers");
    QTest::addColumn<QJsonValue>("expected");
    const QJsonValue null(QJsonValue::Null);
    QTest::newRow("empty, no markers") << "" << QStringList() << null;
    QTest::newRow("marker") << "NONE" << QStringList({"NONE"}) << null;
    QTest::newRow("marker is case-sensitive") << "none" << QStringList({"NONE"}) << QJsonValue("none");
    QTest::newRow("second marker") << "UNK" << QStringList({"NONE", "UNK"}) << null;
    QTest::newRow("blanks kept") << "  " << QStringList({"NONE"}) << QJsonValue("  ");
    QTest::newRow("plate") << "ABC1234" << QStringList({"NONE"}) << QJsonValue("ABC1234");
}

void TestUtils::strToJson() {
    QFETCH(QString, text);
    QFETCH(QStringList, markers);
    QFETCH(QJsonValue, expected);
    QCOMPARE(Utils::strToJson(text, markers), expected);
}

void TestUtils::dateToJson() {
    QCOMPARE(Utils::dateToJson(QDateTime()), QJsonValue(QJsonValue::Null));
    const QDateTime utc(QDate(2026, 12, 12), QTime(10, 5, 7, 250), Qt::UTC);
    QCOMPARE(Utils::dateToJson(utc), QJsonValue("2026-12-12T10:05:07Z"));
    const QDateTime offset(QDate(2026, 12, 12), QTime(10, 5, 7), Qt::OffsetFromUTC, 7200);
    QCOMPARE(Utils::dateToJson(offset), QJsonValue("2026-12-12T10:05:07+02:00"));
    const QDateTime local(QDate(2026, 12, 12), QTime(10, 5, 7), Qt::LocalTime);
    QCOMPARE(Utils::dateToJson(local), QJsonValue("2026-12-12T10:05:07"));
}

void TestUtils::readJsonObject_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("empty");
    QTest::addColumn<QString>("key");

    QTest::newRow("object") << QByteArray(R"({"a":1})") << true << false << "a";
    QTest::newRow("cut at zero byte") << QByteArray(R"({"a":1})"
                                                    "\0garbage",
                                                    15)
                                      << true << false << "a";
    QTest::newRow("empty") << QByteArray() << true << true << "";
    QTest::newRow("blank") << QByteArray(" \n") << true << true << "";
    QTest::newRow("only a zero byte") << QByteArray("\0{}", 3) << true << true << "";
    QTest::newRow("array") << QByteArray("[1,2]") << false << false << "";
    QTest::newRow("number") << QByteArray("42") << false << false << "";
    QTest::newRow("bad UTF-8") << QByteArray("{\"a\":\"\xff\"}") << true << false << "a";
    QTest::newRow("broken") << QByteArray(R"({"a":)") << false << false << "";
}

void TestUtils::readJsonObject() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, ok);
    QFETCH(bool, empty);
    QFETCH(QString, key);

    const Utils::JsonPayload read = Utils::readJsonObject(payload);
    QCOMPARE(read.ok(), ok);
    QCOMPARE(read.empty, empty);
    QCOMPARE(read.error.isEmpty(), ok);
    QCOMPARE(read.object.isEmpty(), key.isEmpty());
    if (!key.isEmpty())
        QVERIFY(read.object.contains(key));
}

void TestUtils::readJsonArray_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("empty");
    QTest::addColumn<int>("size");

    QTest::newRow("array") << QByteArray(R"(["a", 1])") << true << false << 2;
    QTest::newRow("empty array") << QByteArray("[]") << true << false << 0;
    QTest::newRow("cut at zero byte") << QByteArray("[\"a\"]\0garbage", 13) << true << false << 1;
    QTest::newRow("empty") << QByteArray() << true << true << 0;
    QTest::newRow("object") << QByteArray(R"({"a":1})") << false << false << 0;
    QTest::newRow("broken") << QByteArray("[1,") << false << false << 0;
}

void TestUtils::readJsonArray() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, ok);
    QFETCH(bool, empty);
    QFETCH(int, size);

    const Utils::JsonPayload read = Utils::readJsonArray(payload);
    QCOMPARE(read.ok(), ok);
    QCOMPARE(read.empty, empty);
    QCOMPARE(read.array.size(), size);
    QVERIFY(read.object.isEmpty());
}

void TestUtils::readJsonTexts_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("most");

    const QByteArray tail(300, 'x');
    QTest::newRow("names") << QByteArray(R"(["alpr1", "ccr2"])") << 200;
    QTest::newRow("long name cut") << QByteArray("[\"alpr1" + tail + "\"]") << 200;
    QTest::newRow("long names joined") << QByteArray("[\"" + tail + "\", \"b\", \"" + tail + "\"]") << 200;
    QTest::newRow("escapes") << QByteArray(R"(["a\n\"\\\/\u00e9\ud83d\ude00\ud800b"])") << 200;
    QTest::newRow("escapes cut") << QByteArray(R"(["\u00e9\u00e9\u00e9\n\n\n"])") << 4;
    QTest::newRow("four-byte characters cut")
        << QByteArray("[\"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xc3\xa9\"]") << 3;
    QTest::newRow("elements that are no texts")
        << QByteArray(R"([1, null, true, {"a": "]"}, ["x", "\""], -2.5e3, "b"])") << 200;
    QTest::newRow("empty array") << QByteArray(" [ ] ") << 200;
    // The document drops a byte order mark in front of a text without escapes only.
    QTest::newRow("byte order mark first") << QByteArray("[\"\xEF\xBB\xBF"
                                                         "ab\"]")
                                           << 1;
    QTest::newRow("byte order mark first, escapes after") << QByteArray("[\"\xEF\xBB\xBF"
                                                                        "a\\n\"]")
                                                          << 200;
    QTest::newRow("byte order marks after an escape")
        << QByteArray("[\"\\n\xEF\xBB\xBF\xEF\xBB\xBF\"]") << 200;
    QTest::newRow("byte order mark before the array") << QByteArray("\xEF\xBB\xBF[\"a\"]") << 200;
    QTest::newRow("not UTF-8") << QByteArray("[\"a\xff\xc0\xaf"
                                             "b\"]")
                               << 200;
    QTest::newRow("cut at zero byte") << QByteArray("[\"a\"]\0[\"b\"]", 11) << 200;
    QTest::newRow("not an array") << QByteArray(R"({"a": "b"})") << 200;
    QTest::newRow("broken") << QByteArray(R"(["a",)") << 200;
    QTest::newRow("empty") << QByteArray() << 200;
}

// The texts read in passing are those the document holds, each kept to its
// start, and a line shows them as it shows the document's texts joined.
void TestUtils::readJsonTexts() {
    QFETCH(QByteArray, payload);
    QFETCH(int, most);

    const Utils::JsonPayload whole = Utils::readJsonArray(payload);
    const Utils::JsonPayload read = Utils::readJsonTexts(payload, most);
    QCOMPARE(read.ok(), whole.ok());
    QCOMPARE(read.empty, whole.empty);
    QCOMPARE(read.error, whole.error);
    QCOMPARE(read.texts.size(), whole.array.size());
    QStringList texts;
    for (int i = 0; i < read.texts.size(); ++i) {
        const QString text = whole.array.at(i).toString();
        QCOMPARE(read.texts.at(i).start, text.left(most));
        QCOMPARE(read.texts.at(i).size, text.size());
        QCOMPARE(read.texts.at(i).whole(), text.size() <= most);
        texts << text;
    }
    if (most >= Utils::MaxLoggableChars)
        QCOMPARE(Utils::loggable(read.texts, QLatin1Char(',')),
                 Utils::loggable(texts.join(QLatin1Char(','))));
}

void TestUtils::randomStaysWithinBounds_data() {
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::newRow("1..10") << 1 << 10 << 1 << 10;
    QTest::newRow("equal bounds") << 5 << 5 << 5 << 5;
    QTest::newRow("reversed: first bound wins") << 10 << 1 << 10 << 10;
    QTest::newRow("negative") << -20 << -10 << -20 << -10;
}

void TestUtils::randomStaysWithinBounds() {
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(int, low);
    QFETCH(int, high);
    for (int i = 0; i < 5000; ++i) {
        const int value = Utils::random(min, max);
        QVERIFY2(value >= low && value <= high, qPrintable(QString::number(value)));
    }
}

void TestUtils::randomCentresBetweenBounds() {
    QMap<int, int> histogram;
    for (int i = 0; i < 20000; ++i)
        ++histogram[Utils::random(1, 10)];
    int mostFrequent = 0;
    for (auto it = histogram.cbegin(); it != histogram.cend(); ++it)
        if (it.value() > histogram.value(mostFrequent))
            mostFrequent = it.key();
    QVERIFY2(mostFrequent == 5 || mostFrequent == 6, qPrintable(QString::number(mostFrequent)));
    QVERIFY(histogram.value(1) < histogram.value(5));
}

void TestUtils::waitSignalResolvesOnNextEmissionOnly() {
    Emitter emitter;
    emit emitter.plain(); // before the call: not seen
    int dones = 0, fails = 0;
    Utils::waitSignal(&emitter, &Emitter::plain, 1000).fail([&] { ++fails; }).done([&] { ++dones; });
    QCOMPARE(dones, 0);
    emit emitter.plain();
    emit emitter.plain();
    QCOMPARE(dones, 1);
    // The timer is gone and cannot fire a late rejection.
    QTRY_COMPARE(emitter.findChildren<QTimer*>().size(), 0);
    QCOMPARE(fails, 0);
}

void TestUtils::waitSignalTimesOut() {
    Emitter emitter;
    int dones = 0, fails = 0;
    Utils::waitSignal(&emitter, &Emitter::plain, 20).fail([&] { ++fails; }).done([&] { ++dones; });
    QTRY_COMPARE(fails, 1);
    emit emitter.plain();
    QCOMPARE(dones, 0);
    QCOMPARE(fails, 1);
}

void TestUtils::waitSignalWithoutTimeout() {
    Emitter emitter;
    int dones = 0, fails = 0;
    Utils::waitSignal(&emitter, &Emitter::plain, 0).fail([&] { ++fails; }).done([&] { ++dones; });
    const QList<QTimer*> timers = emitter.findChildren<QTimer*>();
    QCOMPARE(timers.size(), 1);
    QVERIFY(!timers.first()->isActive());
    emit emitter.plain();
    QCOMPARE(dones, 1);
    QCOMPARE(fails, 0);
}

// A caller that no longer needs the wait rejects it: nothing of it is left.
void TestUtils::waitSignalEndedByCaller() {
    Emitter emitter;
    int dones = 0, fails = 0;
    const Deferred<> wait =
        Utils::waitSignal(&emitter, &Emitter::plain, 60000).fail([&] { ++fails; }).done([&] { ++dones; });
    QVERIFY(emitter.plainConnected());
    wait.reject();
    QCOMPARE(fails, 1);
    QTRY_COMPARE(emitter.findChildren<QTimer*>().size(), 0);
    emit emitter.plain();
    QCOMPARE(dones, 0);
    QVERIFY(!emitter.plainConnected());
}

void TestUtils::waitSignalIgnoresArguments() {
    Emitter emitter;
    bool done = false;
    Utils::waitSignal(&emitter, &Emitter::withArgument, 1000).done([&] { done = true; });
    emit emitter.withArgument("card");
    QVERIFY(done);
}

void TestUtils::loggable_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "terminal/deviceId"
                           << "terminal/deviceId";
    QTest::newRow("Greek") << "πύλη/ui"
                           << "πύλη/ui";
    QTest::newRow("line break") << "x\n[Config] forged"
                                << "x\\u000a[Config] forged";
    QTest::newRow("carriage return and NUL") << QString("a\r") + QChar(0) << "a\\u000d\\u0000";
    QTest::newRow("C1 control and bidi override")
        << QString("a") + QChar(0x85) + QChar(0x202e) << "a\\u0085\\u202e";
    QTest::newRow("line and paragraph separators")
        << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) << "a\\u2028b\\u2029";
    QTest::newRow("long") << QString(70000, 'a') << QString(200, 'a') + "... (70000 characters)";
}

// A peer's text never forges or floods a log line.
void TestUtils::loggable() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(Utils::loggable(text), shown);
}

void TestUtils::loggableCutKeepsTheMask_data() {
    QTest::addColumn<QString>("text");
    // PAD is replaced by a filling that moves the password across the cut.
    QTest::newRow("address") << "PAD http://user:Zq9Zq9Zq9Zq9@host/p";
    QTest::newRow("password holding a line feed") << "PAD mqtt://user:Zq9\nZq9Zq9Zq9@host";
    QTest::newRow("password holding an @") << "PAD https://user:Zq9@Zq9Zq9Zq9@host";
    QTest::newRow("second address") << "PAD http://h/ then http://user:Zq9Zq9Zq9Zq9@host";
}

// Wherever the cut falls, the line the logger writes (its own mask applied)
// holds none of the password.
void TestUtils::loggableCutKeepsTheMask() {
    QFETCH(QString, text);
    const int padAt = text.indexOf("PAD");
    for (int fill = 150; fill <= 210; ++fill) {
        QString shifted = text;
        shifted.replace(padAt, 3, QString(fill, 'x'));
        const QString written = Utils::maskCredentials(Utils::loggable(shifted));
        QVERIFY2(!written.contains("Zq9"), qPrintable(QString::number(fill) + ": " + written.right(60)));
        QVERIFY2(written.startsWith("xxx"), qPrintable(written.left(60)));
    }
}

void TestUtils::shownPayload_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("own");
    // What the shown text starts with, and ends with after the part shown.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    const int limit = Utils::MaxShownBytes;
    const auto padded = [](const QByteArray& head, int size, const QByteArray& tail = "\"}") {
        return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
    };

    QTest::newRow("JSON, secrets masked, compact")
        << QByteArray(R"({ "password": "pw-secret", "url": "http://u:url-secret@h/" })") << false
        << R"({"password":"********","url":"http://u@h/"})"
        << R"(/"})";
    const QByteArray atLimit = padded(R"({"a":")", limit);
    QTest::newRow("JSON at the limit, whole") << atLimit << false << QString::fromUtf8(atLimit) << R"(x"})";
    QTest::newRow("JSON one byte over, cut") << padded(R"({"a":")", limit + 1) << false << R"({"a":"xxx)"
                                             << QStringLiteral("... (cut, %1 bytes)").arg(limit + 1);
    const int megabyte = 1024 * 1024;
    QTest::newRow("1 MiB of JSON") << padded(R"({"a":")", megabyte) << false << R"({"a":"x)"
                                   << QStringLiteral("x... (cut, %1 bytes)").arg(megabyte);
    // The secret's value runs across the cut: masked before anything is written.
    QTest::newRow("secret across the cut")
        << R"({"a":")" + QByteArray(limit - 30, 'x') + R"(","password":")" + QByteArray(100, 's') + "\"}"
        << false << R"({"a":"x)"
        << R"("password":"********"})";
    QTest::newRow("many members") << "[" + QByteArray("1,").repeated(megabyte / 2 - 1) + "1]" << false
                                  << "[1,1," << QStringLiteral(",1... (cut, %1 bytes)").arg(megabyte + 1);
    QTest::newRow("cut between characters, not inside one")
        << "[\"a" + QString(limit, QChar(0x3b1)).toUtf8() + "\"]" << false << QString::fromUtf8("[\"aα")
        << QString::fromUtf8("α... (cut, %1 bytes)").arg(2 * limit + 5);
    // JSON leaves these raw in a text; a log line would break at them.
    QTest::newRow("JSON text with line-breaking characters")
        << (QStringLiteral("[\"a") + QChar(0x2028) + "[x]" + QChar(0x85) + "b" + QChar(0x7f) + "\"]").toUtf8()
        << false << R"(["a\u2028[x]\u0085b\u007f"])"
        << R"("])";
    QTest::newRow("a peer's text: its size only")
        << QByteArray("password=pw-secret\n[x] forged") << false << "<29 bytes, not JSON>"
        << "<29 bytes, not JSON>";
    QTest::newRow("own text: addresses masked, escaped")
        << QByteArray("get http://u:url-secret@h/\n[x] forged") << true << "get http://u@h/\\u000a[x] forged"
        << "forged";
    QTest::newRow("own text, cut") << QByteArray(megabyte, 'y') << true << "yyy"
                                   << QStringLiteral("y... (cut, %1 bytes)").arg(megabyte);
}

// A payload of any size shows in a log line as a few KB at most, its secrets
// masked even where the cut runs through them, and marked when cut.
void TestUtils::shownPayload() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, own);
    QFETCH(QString, start);
    QFETCH(QString, end);
    const QString shown =
        Utils::shownPayload(payload, own ? Utils::PayloadSource::Own : Utils::PayloadSource::Peer);
    QVERIFY2(shown.startsWith(start), qPrintable(shown.left(100)));
    QVERIFY2(shown.endsWith(end), qPrintable(shown.right(100)));
    const QString marker = QStringLiteral("... (cut, %1 bytes)").arg(payload.size());
    const QString part = shown.endsWith(marker) ? shown.left(shown.size() - marker.size()) : shown;
    QVERIFY2(part.toUtf8().size() <= Utils::MaxShownBytes, qPrintable(QString::number(part.toUtf8().size())));
    QVERIFY(!part.contains(QChar::ReplacementCharacter));
    for (const char* secret : {"pw-secret", "url-secret", "sss"})
        QVERIFY2(!shown.contains(secret), secret);
}

// A value the program sends: an object or array as compact JSON, a text as it
// is; both masked and cut.
void TestUtils::shownJson() {
    QCOMPARE(Utils::shownJson(QJsonObject{{"apiKey", "k-secret"}, {"n", 1}}),
             R"({"apiKey":"********","n":1})");
    QCOMPARE(Utils::shownJson(QJsonValue("plain text")), QStringLiteral("plain text"));
    QCOMPARE(Utils::shownJson(QJsonValue(QString(Utils::MaxShownBytes + 1, 'z'))),
             QString(Utils::MaxShownBytes, 'z') + "... (cut)");
    QJsonArray large;
    for (int i = 0; i < 100000; ++i)
        large.append(QJsonObject{{"password", "pw-secret"}, {"i", i}});
    const QString shown = Utils::shownJson(large);
    QVERIFY(shown.startsWith(R"([{"i":0,"password":"********"},)"));
    QVERIFY(shown.endsWith("... (cut)"));
    QVERIFY(shown.size() <= Utils::MaxShownBytes + 9);
    QVERIFY(!shown.contains("pw-secret"));
}

void TestUtils::secretsNearTheCut_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("own");
    // PAD is replaced by a filling that moves the secret across the cut.
    const auto row = [](const char* name, const char* payload, bool own = false) {
        QTest::newRow(name) << QByteArray(payload) << own;
    };
    row("member named as a secret", R"({"a":"PAD","password":"Zq9Zq9Zq9Zq9"})");
    row("escaped member name", R"({"a":"PAD","pass\u0077ord":"Zq9Zq9Zq9Zq9"})");
    row("address in the text cut", R"({"a":"PAD http://user:Zq9Zq9Zq9Zq9@host/p"})");
    row("address after the text cut", R"({"a":"PAD","url":"http://user:Zq9Zq9Zq9Zq9@host/p"})");
    row("password holding an @", R"({"a":"PAD","url":"http://user:Zq9@Zq9Zq9Zq9@host/p"})");
    row("query item", R"({"a":"PAD","url":"http://h/x?pwd=Zq9Zq9Zq9Zq9&b=1"})");
    row("entry, value before name", R"({"a":"PAD","s":{"value":"Zq9Zq9Zq9Zq9","name":"mqtt/password"}})");
    row("entry, name before value", R"([{"a":"PAD"},{"name":"card-bo/apiKey","value":"Zq9Zq9Zq9Zq9"}])");
    row("object named as a secret", R"({"a":"PAD","token":{"x":"Zq9Zq9Zq9Zq9"}})");
    row("number named as a secret", R"({"a":"PAD","settingsPin":739173917391})");
    // The cut may fall inside a password holding what ends an address in a
    // longer text; the part shown ends where the password may begin.
    row("password holding a quote", R"({"a":"PAD","url":"http://user:Zq9\"Zq9Zq9Zq9@host/p"})");
    row("password holding '://'", R"({"a":"PAD","url":"http://user:Zq9://Zq9Zq9Zq9@host/p"})");
    row("password holding '://' in a setting", R"({"a":"PAD","cameras":{"alpr1":"http://u:Zq9://Zq9@h/"}})");
    row("password holding a quote, in an entry",
        R"([{"a":"PAD"},{"name":"esb/url","value":"http://user:Zq9\"Zq9Zq9Zq9@host/p"}])");
    row("own text", "PAD http://user:Zq9Zq9Zq9Zq9@host/p", true);
}

// Wherever the cut falls, before, inside or after a secret, the part shown
// holds none of it.
void TestUtils::secretsNearTheCut() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, own);
    const int padAt = payload.indexOf("PAD");
    for (int fill = Utils::MaxShownBytes - 80; fill <= Utils::MaxShownBytes + 4; ++fill) {
        QByteArray shifted = payload;
        shifted.replace(padAt, 3, QByteArray(fill, 'x'));
        const QString shown =
            Utils::shownPayload(shifted, own ? Utils::PayloadSource::Own : Utils::PayloadSource::Peer);
        QVERIFY2(!shown.contains("Zq9") && !shown.contains("7391"),
                 qPrintable(QString::number(fill) + ": " + shown.right(80)));
        QVERIFY2(shown.startsWith(own ? "xxx" : payload.left(padAt) + "xxx"), qPrintable(shown.left(80)));
    }
    // A secret far past the cut, in a large payload, stays out too.
    QByteArray large = payload;
    large.replace(padAt, 3, QByteArray(1024 * 1024, 'x'));
    QVERIFY(!Utils::shownPayload(large, own ? Utils::PayloadSource::Own : Utils::PayloadSource::Peer)
                 .contains("Zq9"));
}

// An entry's name found past a large value still masks it, and one too far to
// look for masks it as well.
void TestUtils::entryNamedPastItsValue() {
    const auto entry = [](int gap) {
        return R"({"value":"Zq9Zq9","gap":")" + QByteArray(gap, 'x') + R"(","name":"mqtt/password"})";
    };
    for (int gap : {10, 100 * 1024}) {
        const QString shown = Utils::shownPayload(entry(gap));
        QVERIFY2(shown.startsWith(R"({"value":"********","gap":"xxx)"), qPrintable(shown.left(80)));
    }
    QCOMPARE(Utils::shownPayload(R"({"value":"plain","name":"terminal/deviceId"})"),
             QString(R"({"value":"plain","name":"terminal/deviceId"})"));
}

void TestUtils::maskCredentials_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const auto row = [](const char* name, const QString& text, const QString& shown) {
        QTest::newRow(name) << text << shown;
    };
    // A password may hold anything the URL parser reads as the end of a host.
    row("log line", "Camera url : http://admin:a?b#c/d@e:f@10.0.0.5/snap (retry 2)",
        "Camera url : http://admin@10.0.0.5/snap (retry 2)");
    row("digits and a slash", "GET http://admin:12/x@10.0.0.5/ failed", "GET http://admin@10.0.0.5/ failed");
    row("blank in password", "to mqtt://u:p w@h:1883", "to mqtt://u@h:1883");
    row("two addresses", "http://a:p/1@h1/ then https://b:p?2@h2/", "http://a@h1/ then https://b@h2/");
    row("secret query item", "GET http://cam/snap?user=u&password=p#1&x=1",
        "GET http://cam/snap?user=u&password=********&x=1");
    row("secret query item in JSON", R"({"a":"http://cam/snap?token=t#1","b":"x"})",
        R"({"a":"http://cam/snap?token=********","b":"x"})");
    // In JSON text a password ends with its string: the rest of the message stays.
    row("compact JSON", R"({"a":"http://u:p\"w@h/","b":"x@y","c":"http://cam:80/d"})",
        R"({"a":"http://u@h/","b":"x@y","c":"http://cam:80/d"})");
    row("indented JSON", "{\n    \"url\": \"http://u:p@w@h/\",\n    \"user\": \"me@site\"\n}",
        "{\n    \"url\": \"http://u@h/\",\n    \"user\": \"me@site\"\n}");
    // "[" is an IPv6 host only when no "@" follows before the path.
    row("'[' before the user", "GET http://[admin:Pw9x@10.0.0.5/ failed",
        "GET http://[admin@10.0.0.5/ failed");
    row("a bracketed host, then a user", "GET http://[::1]@x:Pw9x@10.0.0.5/", "GET http://[@10.0.0.5/");
    // What is no user information before a host stays as it is.
    for (const char* text : {"user me@site, time 12:30", "admin:pw@host without a scheme",
                             "http://cam:8080/snap\nretry at 12:00 by me@site", "http://[fe80::1]:80/a@b",
                             "http://[::1]:8080/x?a=b:c", "see http://[fe80::1%25eth0]/a@b",
                             "mqtt://zone-user@neighbour:1883", "http://cam/snap?next=a@b"})
        row(text, text, text);
}

// One rule by text alone, for any line or message: the URL parser reads many of
// these passwords as a port, a path or a query.
void TestUtils::maskCredentials() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(Utils::maskCredentials(text), shown);
}

QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
