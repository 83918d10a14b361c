// The colour and text rules of the settings pages (StatusRules.js), called as
// the pages call them, on a plain engine without a window.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <memory>

// Compares each rule's answer with a table of inputs and expected words. initTestCase() builds one
// QML object whose functions forward to the script, and it must succeed first, since Qt Test skips
// the other tests when it fails. Each test then fetches a row, sends it through call() to that
// shared object and compares the returned value as a string.
class TestSettingsRules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void updateStatusColour_data();
    void updateStatusColour();
    void boxStatusColour_data();
    void boxStatusColour();
    void versionText_data();
    void versionText();
    void linkStatus_data();
    void linkStatus();

private:
    // Leaving b out, or passing an invalid QVariant, selects the one-argument form.
    QVariant call(const char* function, const QVariant& a, const QVariant& b = QVariant());

    // Declared before mRules, so it is destroyed after the object that lives in it.
    QQmlEngine mEngine;
    std::unique_ptr<QObject> mRules;
};

void TestSettingsRules::initTestCase() {
    Q_INIT_RESOURCE(qml);
    QQmlComponent component(&mEngine);
    // The script's functions can't be invoked from C++ directly, so this object wraps each as a
    // method of its own. The URL passed with the text only gives it a base address; the source is
    // the string itself.
    component.setData(R"(
        import QtQml 2.15
        import "qrc:/qml/screens/settings/StatusRules.js" as Rules
        QtObject {
            function updateStatus(s) { return Rules.updateStatus(s); }
            function boxStatus(s) { return Rules.boxStatus(s); }
            function versionText(v) { return Rules.versionText(v); }
            function dispenserStatus(d) { return Rules.dispenserStatus(d); }
            function readerStatus(r, e) { return Rules.readerStatus(r, e); }
        })",
                      QUrl("qrc:/qml/screens/settings/RulesProbe.qml"));
    // create() returns null when the text or its import fails to load, and the error string then
    // says why.
    mRules.reset(component.create());
    QVERIFY2(mRules, qPrintable(component.errorString()));
}

QVariant TestSettingsRules::call(const char* function, const QVariant& a, const QVariant& b) {
    QVariant result;
    // Untyped QML functions take and return QVariant, so the arguments must be declared as such
    // for the lookup by name and signature to succeed.
    const bool invoked =
        b.isValid() ? QMetaObject::invokeMethod(mRules.get(), function, Q_RETURN_ARG(QVariant, result),
                                                Q_ARG(QVariant, a), Q_ARG(QVariant, b))
                    : QMetaObject::invokeMethod(mRules.get(), function, Q_RETURN_ARG(QVariant, result),
                                                Q_ARG(QVariant, a));
    // A failed call must not look like an empty answer: an invalid QVariant turns into "", which
    // the "idle" row expects, so that row would pass without the rule having run.
    return invoked ? result : QVariant(QStringLiteral("<not invoked>"));
}

void TestSettingsRules::updateStatusColour_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("colour");
    QTest::newRow("disconnected") << "Disconnected"
                                  << "red";
    QTest::newRow("not running") << "Service not running"
                                 << "red";
    QTest::newRow("install failed") << "Installation failed"
                                    << "red";
    QTest::newRow("download failed") << "Download failed"
                                     << "red";
    QTest::newRow("ready") << "Ready to install"
                           << "green";
    QTest::newRow("downloading") << "Downloading"
                                 << "amber";
    QTest::newRow("installing") << "Installing"
                                << "amber";
    QTest::newRow("idle") << "Idle"
                          << "";
    QTest::newRow("empty") << ""
                           << "";
    // Matching is case-sensitive: "Downloading" gives amber, this spelling no colour.
    QTest::newRow("other case") << "downloading"
                                << "";
}

void TestSettingsRules::updateStatusColour() {
    QFETCH(QString, status);
    QFETCH(QString, colour);
    QCOMPARE(call("updateStatus", status).toString(), colour);
}

void TestSettingsRules::boxStatusColour_data() {
    QTest::addColumn<QVariant>("status");
    QTest::addColumn<QString>("colour");
    QTest::newRow("offline") << QVariant("offline") << "red";
    QTest::newRow("Error") << QVariant("Error") << "red";
    QTest::newRow("out of service") << QVariant("out-of-service") << "amber";
    QTest::newRow("online") << QVariant("online") << "green";
    QTest::newRow("empty") << QVariant("") << "green";
    // Only the exact "Error" is red; a status the rule doesn't recognise falls to green, even an
    // empty one.
    QTest::newRow("lower-case error") << QVariant("error") << "green";
    QTest::newRow("numeric state") << QVariant("3") << "green";
}

void TestSettingsRules::boxStatusColour() {
    QFETCH(QVariant, status);
    QFETCH(QString, colour);
    QCOMPARE(call("boxStatus", status).toString(), colour);
}

void TestSettingsRules::versionText_data() {
    QTest::addColumn<QVariant>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QVariant(QString()) << "None";
    // An invalid QVariant reaches the script as undefined, unlike the empty string above.
    QTest::newRow("undefined") << QVariant() << "None";
    QTest::newRow("version") << QVariant("1.0.0") << "1.0.0";
}

void TestSettingsRules::versionText() {
    QFETCH(QVariant, version);
    QFETCH(QString, text);
    QCOMPARE(call("versionText", version).toString(), text);
}

void TestSettingsRules::linkStatus_data() {
    QTest::addColumn<QVariantMap>("link");
    QTest::addColumn<QString>("dispenser");
    QTest::addColumn<QString>("reader");
    // Jammed and in state 5, yet offline: inactivity outranks the fault.
    QTest::newRow("inactive") << QVariantMap{{"active", false}, {"isJammed", true}, {"state", 5}} << "offline"
                              << "offline";
    // One map serves both rules: isJammed makes the dispenser's error, state 5 the reader's.
    QTest::newRow("fault") << QVariantMap{{"active", true}, {"isJammed", true}, {"state", 5}} << "Error"
                           << "Error";
    QTest::newRow("working") << QVariantMap{{"active", true}, {"isJammed", false}, {"state", 1}} << "online"
                             << "online";
}

void TestSettingsRules::linkStatus() {
    QFETCH(QVariantMap, link);
    QFETCH(QString, dispenser);
    QFETCH(QString, reader);
    QCOMPARE(call("dispenserStatus", link).toString(), dispenser);
    // The second argument is the state that counts as an error, so 5 matches the "fault" row and
    // state 1 stays online.
    QCOMPARE(call("readerStatus", link, 5).toString(), reader);
    // A null object pointer arrives as null, and the rule must answer without reading its
    // properties. This doesn't depend on the row.
    QCOMPARE(call("dispenserStatus", QVariant::fromValue<QObject*>(nullptr)).toString(), QString("offline"));
}

// Creates the application object before the test object, whose engine member needs one.
QTEST_MAIN(TestSettingsRules)
#include "tst_settingsrules.moc"
