// The passage session: signals only on real changes, the order of state and
// signal, reading identity, the camera-reading lookups and the state names.

#include "cards/ZEDUd1Ediv.h"
#include "devices/DOZReading.h"
#include "terminal/Session.h"

#include <QMetaEnum>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Counts every signal an object emits.
class AllSignals {
public:
    // The meta-object is asked for at run time, so the count covers the object's real class. The
    // spies connect here, so signals emitted before construction are not counted.
    explicit AllSignals(QObject* object) {
        const QMetaObject* meta = object->metaObject();
        // Method indexes run from the base class down, so starting at QObject's own count leaves
        // out destroyed and objectNameChanged and keeps the signals of every class below QObject.
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            // The method table also holds slots and invokable methods, which a QSignalSpy cannot
            // watch.
            if (method.methodType() == QMetaMethod::Signal)
                mSpies.push_back(std::make_unique<QSignalSpy>(object, method));
        }
    }
    // The sum runs from construction and is not reset by reading it, so tests compare running
    // totals: still 1 after a second write means that the write emitted nothing.
    int total() const {
        int sum = 0;
        for (const auto& spy : mSpies)
            sum += spy->count();
        return sum;
    }

private:
    // A QSignalSpy is a QObject and cannot be copied or moved, so the vector holds pointers to be
    // able to grow.
    std::vector<std::unique_ptr<QSignalSpy>> mSpies;
};

// Readings written as "camera:code" entries separated by commas; the code "-"
// stores a null pointer under the camera's name.
Session::Readings readingsOf(const QString& description) {
    // Each call builds new reading objects. Two calls with the same text therefore give maps whose
    // pointers differ, and a test that compares results has to keep the map it stored.
    Session::Readings readings;
    // Skipping empty parts makes an empty description give an empty map instead of one camera
    // without a name.
    const QStringList entries = description.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0);
        // The code is all that follows the first colon, so "alpr1:" gives a reading with an empty
        // code, which is not the same case as the null pointer of "alpr1:-".
        const QString code = entry.section(QLatin1Char(':'), 1);
        if (code == QLatin1String("-")) {
            readings.insert(name, {});
            continue;
        }
        const QSharedPointer<DOZReading> reading = DOZReading::create(nullptr);
        reading->setType(name);
        reading->setContainerCode(code);
        readings.insert(name, reading);
    }
    return readings;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data fills the rows for
// the slot of the same name. Every test builds its own Session, so no state passes from one row to
// the next. The class is declared in a source file, which is why its moc output has to be included
// at the end.
class TestSession : public QObject {
    Q_OBJECT

private slots:
    void propertiesSignalOnlyChanges_data();
    void propertiesSignalOnlyChanges();
    void stateStoredBeforeSignal();
    void stateReachesQueuedReceiver();
    void readingsCompareByIdentity_data();
    void readingsCompareByIdentity();
    void cardSignalsNothing();
    void holdsCardOrPress_data();
    void holdsCardOrPress();
    void lookups_data();
    void lookups();
    void containerReadings_data();
    void containerReadings();
    void states_data();
    void states();
    void unknownStateName();
};

// Each row gives a property by name, the value a new session must report and a different value to
// write. A new property with a notify signal is covered by adding one row.
void TestSession::propertiesSignalOnlyChanges_data() {
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("initial");
    QTest::addColumn<QVariant>("changed");

    // Taken once, so that the value written and the value read back are compared with the same
    // moment.
    const QDateTime now = QDateTime::currentDateTime();
    QTest::newRow("result") << QByteArray("result") << QVariant(false) << QVariant(true);
    QTest::newRow("error") << QByteArray("error") << QVariant(QString()) << QVariant("Card not collected");
    QTest::newRow("start") << QByteArray("start") << QVariant(QDateTime()) << QVariant(now);
    QTest::newRow("end") << QByteArray("end") << QVariant(QDateTime()) << QVariant(now);
    QTest::newRow("uuid") << QByteArray("uuid") << QVariant(QString())
                          << QVariant("0f8fad5b-d9cb-469f-a165-70867728950e");
    QTest::newRow("type") << QByteArray("type") << QVariant(QString()) << QVariant("CARD_VENDING_MACHINE");
    QTest::newRow("deviceId") << QByteArray("deviceId") << QVariant(QString()) << QVariant("SN-0042");
    QTest::newRow("customsId") << QByteArray("customsId") << QVariant(QString()) << QVariant("12");
    QTest::newRow("locationId") << QByteArray("locationId") << QVariant(QString()) << QVariant("7");
    QTest::newRow("cardId") << QByteArray("cardId") << QVariant(QString()) << QVariant("04A1B2C3D4E5F6");
    QTest::newRow("cardReturned") << QByteArray("cardReturned") << QVariant(false) << QVariant(true);
    QTest::newRow("buttonPressed") << QByteArray("buttonPressed") << QVariant(false) << QVariant(true);
}

void TestSession::propertiesSignalOnlyChanges() {
    // The row is driven through the meta-object, the way a binding would reach the property, so
    // the declared getter, setter and notify signal are tested together.
    QFETCH(QByteArray, property);
    QFETCH(QVariant, initial);
    QFETCH(QVariant, changed);

    Session session(nullptr);
    const QMetaObject* meta = session.metaObject();
    // An unknown name gives index -1 and an invalid property, so a misspelt row fails at the next
    // check.
    const QMetaProperty metaProperty = meta->property(meta->indexOfProperty(property));
    QVERIFY(metaProperty.isValid());
    QVERIFY(metaProperty.isWritable());
    QVERIFY(metaProperty.hasNotifySignal());
    QCOMPARE(metaProperty.read(&session), initial);

    // Two counters are needed: one shows that the property's own signal was emitted, the other
    // that no different signal came with it.
    QSignalSpy notify(&session, metaProperty.notifySignal());
    AllSignals all(&session);
    // Writing the default to a new session is already a write without change. The true result says
    // only that the write went through, not that the value changed.
    QVERIFY(metaProperty.write(&session, initial));
    QCOMPARE(all.total(), 0);

    QVERIFY(metaProperty.write(&session, changed));
    QCOMPARE(notify.count(), 1);
    QCOMPARE(all.total(), 1);
    QCOMPARE(metaProperty.read(&session), changed);

    // Repeating the value must leave the total at 1, the count reached by the first real change.
    QVERIFY(metaProperty.write(&session, changed));
    QCOMPARE(all.total(), 1);

    // Going back to the default is a change like any other, so the property's signal count goes
    // from 1 to 2.
    QVERIFY(metaProperty.write(&session, initial));
    QCOMPARE(notify.count(), 2);
}

void TestSession::stateStoredBeforeSignal() {
    Session session(nullptr);
    // Each entry holds the two signal arguments and then the state that the session itself reports
    // while the slot runs.
    QList<QList<Session::State>> calls;
    // The direct connection runs the lambda inside setState. With a queued one, session.state()
    // would be read later and could not show whether the state was stored before the signal.
    connect(
        &session, &Session::stateChanged, this,
        [&](Session::State prev, Session::State curr) {
            calls.append({prev, curr, session.state()});
        },
        Qt::DirectConnection);

    // A new session is already Stopped, so this is no change.
    session.setState(Session::Stopped);
    QVERIFY(calls.isEmpty());

    session.setState(Session::Idle);
    QCOMPARE(calls.size(), 1);
    // The third value is the point of the test: a session that emitted before storing would give
    // Stopped there. The outer parentheses keep the commas of the braced list from splitting the
    // macro's arguments.
    QCOMPARE(calls.at(0), (QList<Session::State>{Session::Stopped, Session::Idle, Session::Idle}));

    session.setState(Session::Idle);
    QCOMPARE(calls.size(), 1);
}

// The engines follow the state through queued connections, which copy the states.
void TestSession::stateReachesQueuedReceiver() {
    Session session(nullptr);
    QList<QPair<Session::State, Session::State>> calls;
    // Queued arguments are copied through Qt's meta-type system. If the state type were not known
    // to it, the calls would not arrive and the wait below would time out.
    connect(
        &session, &Session::stateChanged, this,
        [&](Session::State prev, Session::State curr) {
            calls.append({prev, curr});
        },
        Qt::QueuedConnection);

    // Two changes are made before the event loop runs, so the receiver sees the first one when the
    // session has already moved on to DataCollect.
    session.setState(Session::Idle);
    session.setState(Session::DataCollect);
    // Nothing may arrive yet, because queued calls wait for the event loop, which QTRY_COMPARE
    // runs.
    QVERIFY(calls.isEmpty());
    QTRY_COMPARE(calls.size(), 2);
    // The first call still carries Stopped and Idle, the values at the time of the signal, and the
    // calls keep the order of the changes.
    QCOMPARE(calls.at(0), qMakePair(Session::Stopped, Session::Idle));
    QCOMPARE(calls.at(1), qMakePair(Session::Idle, Session::DataCollect));
}

void TestSession::readingsCompareByIdentity_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("emitted");

    // Each entry is "camera=reading"; readings with the same letter are the same object.
    QTest::newRow("both empty") << QStringList() << QStringList() << 0;
    QTest::newRow("same readings") << QStringList{"alpr1=a", "ccr1=b"} << QStringList{"alpr1=a", "ccr1=b"}
                                   << 0;
    // Readings b and c carry the same plate, so a comparison by content would find no change here.
    // The expected 1 holds only if pointers are compared.
    QTest::newRow("one new reading") << QStringList{"alpr1=a", "ccr1=b"} << QStringList{"alpr1=a", "ccr1=c"}
                                     << 1;
    // The set of objects stays the same and only the cameras trade places, so the comparison has
    // to go by camera and not just by the objects present.
    QTest::newRow("readings swapped")
        << QStringList{"alpr1=a", "alpr2=b"} << QStringList{"alpr1=b", "alpr2=a"} << 1;
    QTest::newRow("one camera more") << QStringList{"alpr1=a"} << QStringList{"alpr1=a", "alpr2=b"} << 1;
    QTest::newRow("cleared") << QStringList{"alpr1=a"} << QStringList() << 1;
    // Two null pointers under one camera count as equal, while filling the null, as in the next
    // row, is a change.
    QTest::newRow("null kept") << QStringList{"alpr1=-"} << QStringList{"alpr1=-"} << 0;
    QTest::newRow("null filled") << QStringList{"alpr1=-"} << QStringList{"alpr1=a"} << 1;
}

void TestSession::readingsCompareByIdentity() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(int, emitted);

    // Readings of one letter are one object; different letters are equal-looking objects.
    QMap<QString, QSharedPointer<DOZReading>> pool;
    // The pool is captured by reference and shared by both calls, so the letter a in "before" and
    // in "after" is one object. That lets a row say which readings are kept and which are
    // replaced.
    const auto build = [&pool](const QStringList& entries) {
        Session::Readings readings;
        for (const QString& entry : entries) {
            const QString letter = entry.section(QLatin1Char('='), 1);
            if (letter != QLatin1String("-") && !pool.contains(letter)) {
                const QSharedPointer<DOZReading> reading = DOZReading::create(nullptr);
                // Every object gets the same plate, so nothing but its identity tells it from the
                // others.
                reading->setPlate(QStringLiteral("IKA1234"));
                pool.insert(letter, reading);
            }
            // The letter "-" is not put into the pool, so value() returns a null pointer for it.
            readings.insert(entry.section(QLatin1Char('='), 0, 0), pool.value(letter));
        }
        return readings;
    };

    Session session(nullptr);
    session.setReadings(build(before));
    // The spy starts after the first setReadings, so filling the session with "before" does not
    // count.
    QSignalSpy changed(&session, &Session::readingsChanged);
    const Session::Readings next = build(after);
    session.setReadings(next);
    QCOMPARE(changed.count(), emitted);
    // The stored map must match the new one in the rows without a signal too.
    QCOMPARE(session.readings(), next);
}

void TestSession::holdsCardOrPress_data() {
    QTest::addColumn<QString>("fact");
    QTest::addColumn<bool>("holds");
    QTest::newRow("nothing yet") << "" << false;
    // The entry's prepared card waits at the reader for whichever truck comes: not the passage's.
    QTest::newRow("prepared card's uid") << "cardId" << false;
    QTest::newRow("readings") << "readings" << false;
    QTest::newRow("press") << "press" << true;
    QTest::newRow("card taken in or issued") << "card" << true;
    QTest::newRow("record on disk") << "reserved" << true;
}

// What a stop asks before it ends a passage at once.
void TestSession::holdsCardOrPress() {
    // One fact at most is set in each row, so a true result shows that this fact is enough by
    // itself. The row with an empty fact matches no branch and checks the bare passage.
    QFETCH(QString, fact);
    QFETCH(bool, holds);
    Session session(nullptr);
    // The session is brought into a running passage first, so the false rows show that being in
    // progress does not count as holding something.
    session.setState(Session::Idle);
    session.setState(Session::DataCollect);
    if (fact == "cardId")
        session.setCardId("04A1B2C3D4E5F6");
    else if (fact == "readings")
        session.setReadings(readingsOf("ccr1:MSCU1234565"));
    else if (fact == "press")
        session.setButtonPressed(true);
    else if (fact == "card")
        session.setCard(QSharedPointer<ZEDUd1Ediv>::create());
    else if (fact == "reserved")
        session.setRecordReserved(true);
    QCOMPARE(session.holdsCardOrPress(), holds);
}

void TestSession::cardSignalsNothing() {
    Session session(nullptr);
    // All signals are watched, not one by name, so a signal added for the card later would fail
    // this test.
    AllSignals all(&session);
    const QSharedPointer<ZEDUd1Ediv> first(new ZEDUd1Ediv);
    const QSharedPointer<ZEDUd1Ediv> second(new ZEDUd1Ediv);

    // Setting, replacing and clearing the card are three real changes, and the total must still be
    // 0 after them.
    session.setCard(first);
    QCOMPARE(session.card(), first);
    session.setCard(second);
    QCOMPARE(session.card(), second);
    session.setCard({});
    QVERIFY(session.card().isNull());
    QCOMPARE(all.total(), 0);
}

// An empty name asks the session to choose a camera, and a given name asks for that camera alone.
// The rows named "plate" go through alprReading, those named "container" through ccrReading.
void TestSession::lookups_data() {
    QTest::addColumn<QString>("readings");
    QTest::addColumn<QString>("lookup");
    QTest::addColumn<QString>("name");
    // The camera whose reading comes back; empty for none.
    QTest::addColumn<QString>("expected");

    QTest::newRow("plate: front first") << "alpr1:,alpr2:"
                                        << "alpr"
                                        << ""
                                        << "alpr1";
    QTest::newRow("plate: back only") << "alpr2:"
                                      << "alpr"
                                      << ""
                                      << "alpr2";
    // A null pointer under the first camera counts as no reading, so the choice moves on to the
    // second.
    QTest::newRow("plate: null front") << "alpr1:-,alpr2:"
                                       << "alpr"
                                       << ""
                                       << "alpr2";
    QTest::newRow("plate: null front, no back") << "alpr1:-,ccr1:X"
                                                << "alpr"
                                                << ""
                                                << "";
    QTest::newRow("plate: none") << "ccr1:X"
                                 << "alpr"
                                 << ""
                                 << "";
    QTest::newRow("plate: named") << "alpr1:,alpr2:"
                                  << "alpr"
                                  << "alpr2"
                                  << "alpr2";
    // A named camera that is absent gives null. The lookup must not fall back to alpr1, although
    // that reading is there.
    QTest::newRow("plate: named missing") << "alpr1:"
                                          << "alpr"
                                          << "alpr2"
                                          << "";

    QTest::newRow("container: first with code") << "ccr1:MSCU1234565,ccr2:TGHU7654321"
                                                << "ccr"
                                                << ""
                                                << "ccr1";
    // With no name given, the first container camera is passed over when its reading is null or
    // its code is empty or exactly "NONE"; the next rows go through these cases.
    QTest::newRow("container: first NONE") << "ccr1:NONE,ccr2:TGHU7654321"
                                           << "ccr"
                                           << ""
                                           << "ccr2";
    QTest::newRow("container: first NONE, no second") << "ccr1:NONE,alpr1:"
                                                      << "ccr"
                                                      << ""
                                                      << "";
    QTest::newRow("container: first empty") << "ccr1:,ccr2:TGHU7654321"
                                            << "ccr"
                                            << ""
                                            << "ccr2";
    QTest::newRow("container: first null") << "ccr1:-,ccr2:TGHU7654321"
                                           << "ccr"
                                           << ""
                                           << "ccr2";
    QTest::newRow("container: lower-case none is a code") << "ccr1:none,ccr2:TGHU7654321"
                                                          << "ccr"
                                                          << ""
                                                          << "ccr1";
    // The second camera is the last resort and is returned as it stands, so its "NONE" comes back
    // to the caller, who still has to look at the code.
    QTest::newRow("container: second not tested") << "ccr1:NONE,ccr2:NONE"
                                                  << "ccr"
                                                  << ""
                                                  << "ccr2";
    // Naming the camera switches the code test off: ccr1 comes back with "NONE", although ccr2 has
    // a usable code.
    QTest::newRow("container: named NONE") << "ccr1:NONE,ccr2:TGHU7654321"
                                           << "ccr"
                                           << "ccr1"
                                           << "ccr1";
    QTest::newRow("container: named empty") << "ccr1:,ccr2:TGHU7654321"
                                            << "ccr"
                                            << "ccr1"
                                            << "ccr1";
    QTest::newRow("container: named missing") << "ccr1:MSCU1234565"
                                              << "ccr"
                                              << "ccr2"
                                              << "";
}

void TestSession::lookups() {
    QFETCH(QString, readings);
    QFETCH(QString, lookup);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    Session session(nullptr);
    // The map is kept, because the result is checked against these very objects and a second
    // readingsOf call would make others.
    const Session::Readings stored = readingsOf(readings);
    session.setReadings(stored);

    const QSharedPointer<DOZReading> found =
        lookup == QLatin1String("alpr") ? session.alprReading(name) : session.ccrReading(name);
    if (expected.isEmpty())
        QVERIFY(found.isNull());
    else
        QCOMPARE(found, stored.value(expected));
    // If a row expected a camera whose stored reading is null, two null pointers would compare
    // equal above. This check makes such a row fail.
    QVERIFY(!expected.isEmpty() == !found.isNull());
    // A lookup never adds the camera it asked for.
    QCOMPARE(session.readings(), stored);
}

void TestSession::containerReadings_data() {
    QTest::addColumn<QString>("readings");
    QTest::addColumn<QStringList>("expected");

    // The entries are given as ccr2 and then ccr1, but the result follows the camera names, so it
    // is ccr1 and then ccr2.
    QTest::newRow("in camera order") << "alpr1:,ccr2:B,ccr1:A" << QStringList{"ccr1", "ccr2"};
    QTest::newRow("case-sensitive") << "CCR1:A,ccr2:B" << QStringList{"ccr2"};
    // Here a null reading keeps its place in the list, unlike in the single lookup, which steps
    // over it. Callers have to test each pointer.
    QTest::newRow("null kept") << "ccr1:-,ccr2:B" << QStringList{"ccr1", "ccr2"};
    // The match is on "ccr" anywhere in the name, not just at its start.
    QTest::newRow("any name holding ccr") << "xccr9:A,alpr2:" << QStringList{"xccr9"};
    QTest::newRow("none") << "alpr1:,alpr2:" << QStringList();
}

void TestSession::containerReadings() {
    QFETCH(QString, readings);
    QFETCH(QStringList, expected);

    Session session(nullptr);
    const Session::Readings stored = readingsOf(readings);
    session.setReadings(stored);

    // The expected list is built in row order from the stored pointers, so the comparison covers
    // the order, the number and the identity of the readings.
    QList<QSharedPointer<DOZReading>> wanted;
    for (const QString& name : expected)
        wanted.append(stored.value(name));
    QCOMPARE(session.ccrReadings(), wanted);
}

void TestSession::states_data() {
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("inProgress");

    // Stopped and Idle are the two states outside a passage. Error counts as in progress, like the
    // states from DataCollect to PostExit.
    QTest::newRow("Stopped") << Session::Stopped << "Stopped" << false;
    QTest::newRow("Idle") << Session::Idle << "Idle" << false;
    QTest::newRow("DataCollect") << Session::DataCollect << "DataCollect" << true;
    QTest::newRow("WaitUser") << Session::WaitUser << "WaitUser" << true;
    QTest::newRow("Permission") << Session::Permission << "Permission" << true;
    QTest::newRow("CardProcess") << Session::CardProcess << "CardProcess" << true;
    QTest::newRow("WaitCollect") << Session::WaitCollect << "WaitCollect" << true;
    QTest::newRow("Exit") << Session::Exit << "Exit" << true;
    QTest::newRow("PostExit") << Session::PostExit << "PostExit" << true;
    QTest::newRow("Error") << Session::Error << "Error" << true;
}

void TestSession::states() {
    QFETCH(Session::State, state);
    QFETCH(QString, name);
    QFETCH(bool, inProgress);

    QCOMPARE(Session::stateToStr(state), name);
    // The interface files see the same names through the registered enumeration.
    QCOMPARE(QString::fromLatin1(QMetaEnum::fromType<Session::State>().valueToKey(state)), name);

    Session session(nullptr);
    // The state is set straight from Stopped, whatever it is, so the test relies on setState
    // accepting any jump. For the Stopped row this call changes nothing.
    session.setState(state);
    QCOMPARE(session.state(), state);
    QCOMPARE(session.inProgress(), inProgress);
}

void TestSession::unknownStateName() {
    // The casts make values that no named state has, and the function must answer with a fallback
    // text. A new state with the value 10 would make this check fail and need another number here.
    QCOMPARE(Session::stateToStr(static_cast<Session::State>(10)), QStringLiteral("Unknown"));
    QCOMPARE(Session::stateToStr(static_cast<Session::State>(-1)), QStringLiteral("Unknown"));
}

// This main creates a QCoreApplication, which gives the queued test its event loop and lets the
// tests run without a display.
QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
