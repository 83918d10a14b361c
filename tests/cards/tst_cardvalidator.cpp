/*
 * Feeds JSON objects to ValidatorRfid and SAM and checks the resulting values and change signals,
 * with no broker or simulator involved. Most tests enter through fromJson, which treats an object
 * with a "state" key as a status and one with a "firmware" key as device information. Others call
 * parseStatus or setSams directly to reach one step on its own. Each test builds its own objects,
 * so no state passes from one test or data row to the next.
 */
#include "cards/ValidatorRfid.h"
#include "common/LogCapture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Text that is not valid JSON yields an empty object, not a failure, so a typo in a literal shows
// up only in the checks that follow.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class TestCardValidator : public QObject {
    Q_OBJECT

private slots:
    void stateNames_data();
    void stateNames();
    void unknownStateIsLogged();
    void stateChangeAnnouncesEnabled();
    void statusWithoutListsEmptiesThem();
    void samsAreReplacedAndOwned();
    void infoWithoutModelClearsIt();
    void objectWithNeitherKeyChangesNothing();
    void samReadsEveryKey();
    void samProduction_data();
    void samProduction();
};

// The status stays raw JSON so that each row keeps its value's type: the number 2 is Searching,
// while the string "2" is Unknown. Only states 2 and 3 count as enabled here.
void TestCardValidator::stateNames_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("searching") << QByteArray(R"({"state":2})") << "Searching" << true;
    QTest::newRow("card found") << QByteArray(R"({"state":3})") << "CardFound" << true;
    QTest::newRow("idle") << QByteArray(R"({"state":1})") << "Idle" << false;
    QTest::newRow("error") << QByteArray(R"({"state":5})") << "Error" << false;
    QTest::newRow("text is unknown") << QByteArray(R"({"state":"2"})") << "Unknown" << false;
    // Truncating 2.5 to 2 would report Searching and enabled, so a fraction has to be rejected.
    QTest::newRow("fraction") << QByteArray(R"({"state":2.5})") << "Unknown" << false;
    QTest::newRow("out of range") << QByteArray(R"({"state":9})") << "Unknown" << false;
    QTest::newRow("negative") << QByteArray(R"({"state":-1})") << "Unknown" << false;
}

void TestCardValidator::stateNames() {
    QFETCH(QByteArray, status);
    QFETCH(QString, state);
    QFETCH(bool, enabled);
    ValidatorRfid validator;
    validator.fromJson(QJsonDocument::fromJson(status).object());
    QCOMPARE(validator.state(), state);
    QCOMPARE(validator.enabled(), enabled);
}

void TestCardValidator::unknownStateIsLogged() {
    LogCapture log;
    ValidatorRfid validator;
    validator.parseStatus(parse(R"({"state":"2"})"));
    validator.parseStatus(parse(R"({"state":9})"));
    // Goes through parseStatus because fromJson ignores an object with neither "state" nor
    // "firmware". A missing state gives Init, not Unknown, and adds no third log line.
    validator.parseStatus(parse(R"({"active":true})"));
    QCOMPARE(validator.state(), QString("Init"));
    QCOMPARE(log.lines(QtCriticalMsg), QStringList({R"([ValidatorRfid] ERROR: Unknown state : "2")",
                                                    "[ValidatorRfid] ERROR: Unknown state : 9"}));
}

// Both handlers append to one list, which shows the order across the two signals; separate spies
// would only give counts. Repeating state 2 must emit neither signal, while a null error still
// clears the earlier "x".
void TestCardValidator::stateChangeAnnouncesEnabled() {
    ValidatorRfid validator;
    QStringList order;
    connect(&validator, &ValidatorRfid::stateChanged, this, [&order] { order << "state"; });
    connect(&validator, &ValidatorRfid::enabledChanged, this, [&order] { order << "enabled"; });

    validator.parseStatus(parse(R"({"state":2,"active":true,"error":"x"})"));
    QCOMPARE(order, QStringList({"state", "enabled"}));
    QVERIFY(validator.active());
    QCOMPARE(validator.error(), QString("x"));

    order.clear();
    validator.parseStatus(parse(R"({"state":2,"active":true,"error":null})"));
    QCOMPARE(order, QStringList());
    QCOMPARE(validator.error(), QString());
}

void TestCardValidator::statusWithoutListsEmptiesThem() {
    ValidatorRfid validator;
    // Slots are counted by entry whatever their type, so true, false and "x" make 3.
    validator.parseStatus(parse(R"({"state":1,"slots":[true,false,"x"],"sams":[{"slot":1}]})"));
    QCOMPARE(validator.numberOfSlots(), 3);
    QVERIFY(validator.sam());

    // The spies are attached after the lists are filled, so they count only the changes made by
    // emptying them.
    QSignalSpy slotsSpy(&validator, &ValidatorRfid::numberOfSlotsChanged);
    QSignalSpy samSpy(&validator, &ValidatorRfid::samChanged);
    validator.fromJson(parse(R"({"state":1})"));
    QCOMPARE(validator.numberOfSlots(), 0);
    QVERIFY(!validator.sam());
    QCOMPARE(slotsSpy.count(), 1);
    QCOMPARE(samSpy.count(), 1);

    // Announced also when both lists were empty already.
    validator.fromJson(parse(R"({"state":1})"));
    QCOMPARE(samSpy.count(), 2);
}

void TestCardValidator::samsAreReplacedAndOwned() {
    ValidatorRfid validator;
    // The bare 5 is not an object but still produces a SAM, hence three children below. sam()
    // returns the one made from the first entry.
    validator.setSams(QJsonArray{QJsonObject{{"slot", 1}, {"name", "first"}}, QJsonObject{{"slot", 2}}, 5});
    SAM* first = validator.sam();
    QVERIFY(first);
    QCOMPARE(first->name(), QString("first"));
    QCOMPARE(first->parent(), &validator);
    QCOMPARE(validator.findChildren<SAM*>().size(), 3);

    // QPointer turns null when its object is deleted, so it can be tested afterwards, when the raw
    // pointer would dangle.
    QPointer<SAM> old(first);
    validator.setSams(QJsonArray{QJsonObject{{"slot", 4}}});
    QCOMPARE(validator.sam()->slot(), 4);
    // Released on the next turn of the event loop, not at once.
    QVERIFY(old);
    // QTRY_VERIFY runs the event loop while it waits, which lets the deferred deletion happen.
    QTRY_VERIFY(!old);
    QCOMPARE(validator.findChildren<SAM*>().size(), 1);
}

void TestCardValidator::infoWithoutModelClearsIt() {
    ValidatorRfid validator;
    validator.fromJson(parse(R"({"firmware":"1.2","model":"V1","manufacturer":"M","uid":"U"})"));
    QCOMPARE(validator.model(), QString("V1"));
    QCOMPARE(validator.deviceUid(), QString("U"));

    QSignalSpy modelSpy(&validator, &ValidatorRfid::modelChanged);
    QSignalSpy firmwareSpy(&validator, &ValidatorRfid::firmwareChanged);
    // The "firmware" key marks this as device information, so the absent model is cleared. The
    // firmware value is unchanged and therefore sends no signal.
    validator.fromJson(parse(R"({"firmware":"1.2"})"));
    QCOMPARE(validator.model(), QString());
    QCOMPARE(modelSpy.count(), 1);
    QCOMPARE(firmwareSpy.count(), 0);
}

void TestCardValidator::objectWithNeitherKeyChangesNothing() {
    ValidatorRfid validator;
    // With both keys present the state is still taken, which gives the next object a CardFound
    // state it must leave alone.
    validator.fromJson(parse(R"({"firmware":"1","state":3})"));
    QSignalSpy stateSpy(&validator, &ValidatorRfid::stateChanged);
    QSignalSpy samSpy(&validator, &ValidatorRfid::samChanged);
    validator.fromJson(parse(R"({"model":"X","active":true})"));
    QCOMPARE(validator.state(), QString("CardFound"));
    QCOMPARE(validator.model(), QString());
    QCOMPARE(stateSpy.count(), 0);
    QCOMPARE(samSpy.count(), 0);
}

void TestCardValidator::samReadsEveryKey() {
    const QJsonObject json = parse(R"({"slot":2,"enabled":true,"unlocked":true,"atr":"3B","batch":"B",
        "mode":"M","name":"N","production":"2021-06-30","uid":"U","vendor":"V","version":"1"})");
    SAM sam;
    QSignalSpy slotSpy(&sam, &SAM::slotChanged);
    QSignalSpy versionSpy(&sam, &SAM::versionChanged);
    sam.fromJson(json);
    QCOMPARE(sam.slot(), 2);
    QVERIFY(sam.enabled());
    QVERIFY(sam.unlocked());
    QCOMPARE(sam.atr(), QString("3B"));
    QCOMPARE(sam.vendor(), QString("V"));
    QCOMPARE(sam.production(), QDate(2021, 6, 30));
    QCOMPARE(slotSpy.count(), 1);
    QCOMPARE(versionSpy.count(), 1);

    // The same object again changes nothing; a missing key resets its member.
    sam.fromJson(json);
    QCOMPARE(slotSpy.count(), 1);
    // Slot goes from 2 to 0 and version from "1" to empty, so each spy moves from 1 to 2.
    sam.fromJson(QJsonObject{});
    QCOMPARE(sam.slot(), 0);
    QCOMPARE(sam.version(), QString());
    QCOMPARE(slotSpy.count(), 2);
    QCOMPARE(versionSpy.count(), 2);
}

// 2020 is a leap year and 2021 is not, so the same day and month gives a valid date in one row and
// a null date in the other.
void TestCardValidator::samProduction_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDate>("date");
    QTest::newRow("iso date") << "2020-02-29" << QDate(2020, 2, 29);
    QTest::newRow("other form") << "29.02.2020" << QDate();
    QTest::newRow("no such day") << "2021-02-29" << QDate();
}

void TestCardValidator::samProduction() {
    QFETCH(QString, text);
    QFETCH(QDate, date);
    SAM sam;
    QSignalSpy spy(&sam, &SAM::productionChanged);
    sam.fromJson(QJsonObject{{"production", text}});
    QCOMPARE(sam.production(), date);
    // A null date where there was one already is no change.
    QCOMPARE(spy.count(), date.isNull() ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestCardValidator)
#include "tst_cardvalidator.moc"
