// The rules of the network and region pages, loaded with stand-ins for the
// interface objects: which addresses pass, the colour of a value by its row
// caption, the order of the Ethernet configuration's Save checks and what a
// passing Save writes, and the Region page's language row and NTP server field.

#include "QuickTree.h"
#include "services/IPv4.h"

#include <QColor>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopedPointer>
#include <QtTest>

// The Ethernet link as the configuration page sees it.
class StandInEthernet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString method MEMBER mMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4* config READ config CONSTANT)
public:
    using QObject::QObject;
    // The configuration is a plain member and only its address is handed out, so the pointer lives
    // as long as this object and must not be deleted by a caller. The pointer stays the same
    // throughout, which is what lets the property be CONSTANT.
    IPv4* config() { return &mConfig; }
    // A write through the property emits methodChanged when the value differs; a direct write from
    // C++ emits nothing. The tests therefore assign it before the page opens, so that the page's
    // first read already finds the wanted method.
    QString mMethod;
    IPv4 mConfig;
    int saves = 0;
public slots:
    void save() { ++saves; }
signals:
    void methodChanged();
};

// The clock as the Region page sees it; writes of the NTP server are counted.
class StandInClock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList timezones MEMBER mTimezones CONSTANT)
    Q_PROPERTY(QString timezone MEMBER mTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled MEMBER mNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced MEMBER mNtpSynced NOTIFY ntpSyncedChanged)
public:
    using QObject::QObject;
    QString ntpServer() const { return mNtpServer; }
    // Every call is recorded, even one that sets the value already held, so a needless second
    // write by the page shows up as a second entry. The value is stored before the signal goes
    // out, because bindings read it again on that signal.
    void setNtpServer(const QString& server) {
        written << server;
        mNtpServer = server;
        emit ntpServerChanged();
    }
    // The current zone, UTC, is deliberately not the first entry: a box left on its first choice
    // would show Europe/Athens and fail the check in languageRow.
    QStringList mTimezones{"Europe/Athens", "UTC"};
    QString mTimezone{"UTC"};
    QString mNtpServer{"pool.ntp.org"};
    bool mNtpEnabled = true;
    bool mNtpSynced = true;
    QStringList written;
    // Counts the page's requests for fresh clock values; languageRow expects exactly one from
    // opening the page.
    int refreshes = 0;
public slots:
    void refresh() { ++refreshes; }
    void ntpSync() {}
signals:
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();
};

namespace {
// Prefix for the page URLs. createFromData places its inline documents in the same directory, so
// that relative imports resolve there as well.
const QString kSettings = QStringLiteral("qrc:/qml/screens/settings/");

// The Material colours the pages use, as the light theme gives them.
const QColor kGreen("#4caf50");
const QColor kAmber("#ffc107");
const QColor kRed("#f44336");
// Black with alpha 0xdd, that is 221 of 255. fromRgba keeps that alpha, whereas building a QColor
// straight from the number would make it opaque and the colour comparisons would fail.
const QColor kText = QColor::fromRgba(0xdd000000);
} // namespace

class TestNetworkRules : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void addressRule_data();
    void addressRule();
    void valueColour_data();
    void valueColour();
    void saveChecks_data();
    void saveChecks();
    void invalidAddressTurnsRedWhenEditingFinishes();
    void languageRow_data();
    void languageRow();
    void ntpServerWrittenWhenEditingFinishes();
    void ntpServerShownWhole_data();
    void ntpServerShownWhole();

private:
    QObject* createFromData(const QByteArray& qml);
    // A stack holding `page` above an empty item, in a shown window.
    QQuickItem* openPage(const QString& page);
    // Key presses through the window to the focused item.
    void typeKeys(const QString& text);
    QObject* popup(QQuickItem* page) const;

    QQmlEngine* mEngine = nullptr;
    QQmlPropertyMap* mManager = nullptr;
    StandInEthernet* mEthernet = nullptr;
    StandInClock* mClock = nullptr;
    QScopedPointer<QQuickWindow> mWindow;
    // Root objects created from QML that have no other owner; whatever creates one adds it here so
    // that cleanup deletes it before the engine.
    QList<QObject*> mObjects;
    QStringList mWarnings;
};

// Runs once, ahead of every engine. The style must be chosen before any QML that imports Qt Quick
// Controls is loaded, since a later choice has no effect, and the type must be registered before a
// document importing its module is compiled.
void TestNetworkRules::initTestCase() {
    Q_INIT_RESOURCE(qml);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    qmlRegisterType<IPv4>("com.deva.network.ipv4", 1, 0, "IPv4");
}

void TestNetworkRules::init() {
    mWarnings.clear();
    mEngine = new QQmlEngine(this);
    // QML reports a broken binding as a warning and carries on, so the test body might still pass.
    // The texts are collected here and cleanup turns any of them into a failure.
    connect(mEngine, &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
        for (const QQmlError& warning : warnings)
            mWarnings.append(warning.toString());
    });
    mManager = new QQmlPropertyMap(mEngine);
    mManager->insert("language", QStringLiteral("en_US"));
    mManager->insert("dynTr", QString());
    mEthernet = new StandInEthernet(mEngine);
    mClock = new StandInClock(mEngine);
    auto* network = new QQmlPropertyMap(mEngine);
    network->insert("ethernet", QVariant::fromValue<QObject*>(mEthernet));
    auto* terminal = new QQmlPropertyMap(mEngine);
    terminal->insert("clock", QVariant::fromValue<QObject*>(mClock));
    // The context properties are in place before any page is created, because a binding that
    // looked up a missing name would raise a ReferenceError and leave a warning.
    mEngine->rootContext()->setContextProperty("manager", mManager);
    mEngine->rootContext()->setContextProperty("network", network);
    mEngine->rootContext()->setContextProperty("terminal", terminal);
}

void TestNetworkRules::cleanup() {
    qDeleteAll(mObjects);
    mObjects.clear();
    mWindow.reset();
    delete mEngine;
    mEngine = nullptr;
    QVERIFY2(mWarnings.isEmpty(), qPrintable(mWarnings.join('\n')));
}

// Compiles the text as if it were a file in the settings directory. TestHost.qml need not exist:
// its URL only gives relative imports a base. The component may go out of scope, as the created
// object does not depend on it. On failure the errors are logged and null is returned, which
// callers must check.
QObject* TestNetworkRules::createFromData(const QByteArray& qml) {
    QQmlComponent component(mEngine);
    component.setData(qml, QUrl("qrc:/qml/screens/settings/TestHost.qml"));
    QObject* object = component.create();
    if (!object)
        qWarning() << component.errors();
    else
        mObjects.append(object);
    return object;
}

// The page is pushed on top of an empty item, so the stack's depth is 2 while the page is open and
// 1 once it has closed itself; saveChecks relies on these numbers. The immediate push skips the
// transition. Null comes back if the stack, the window or the page fails.
QQuickItem* TestNetworkRules::openPage(const QString& page) {
    auto* stack = qobject_cast<QQuickItem*>(createFromData(R"(
        import QtQuick 2.15
        import QtQuick.Controls 2.15
        StackView {
            objectName: "stack"
            width: 1024
            height: 530
            initialItem: Item {}
            function open(url) { return push(url, {}, StackView.Immediate); }
        })"));
    if (!stack)
        return nullptr;
    mWindow.reset(new QQuickWindow);
    mWindow->resize(1024, 530);
    // This sets the visual parent only. The stack is still owned through mObjects, so deleting the
    // window alone would not delete it.
    stack->setParentItem(mWindow->contentItem());
    mWindow->show();
    if (!QTest::qWaitForWindowExposed(mWindow.data()))
        return nullptr;
    QVariant opened;
    // A function written in QML without type annotations takes and returns QVariant, so both the
    // argument and the result must be declared as such or the call finds no matching method.
    QMetaObject::invokeMethod(stack, "open", Q_RETURN_ARG(QVariant, opened),
                              Q_ARG(QVariant, kSettings + page));
    return qobject_cast<QQuickItem*>(opened.value<QObject*>());
}

void TestNetworkRules::typeKeys(const QString& text) {
    // toLatin1 gives 0 for a character outside Latin-1, so the text has to stay within that set. A
    // field must hold the focus beforehand, or the keys reach nothing.
    for (const QChar c : text)
        QTest::keyClick(mWindow.data(), c.toLatin1());
}

QObject* TestNetworkRules::popup(QQuickItem* page) const {
    // A Qt Quick Controls popup is not itself an item, so it is looked up among the page's QObject
    // children instead of in the tree of visual items. The result is null if none has this name.
    return page->findChild<QObject*>(QStringLiteral("ethernetConfigPopup"));
}

void TestNetworkRules::addressRule_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    // Empty text passes because the rule judges only the form of an address. Whether a field may
    // be left empty is a separate check, made on Save for the address and the netmask in manual
    // mode.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("highest") << "255.255.255.255" << true;
    QTest::newRow("private") << "192.168.10.20" << true;
    // 249 and 199 sit just below 250 and 200, where a rule that goes digit by digit has to change
    // its case; 10 and 9 add the two-digit and one-digit forms.
    QTest::newRow("249 and 199") << "249.199.10.9" << true;
    QTest::newRow("256") << "192.168.1.256" << false;
    QTest::newRow("300 first") << "300.1.1.1" << false;
    // Refused although 01 is numerically in range: some address parsers read a leading zero as
    // octal, so the same text could mean different addresses.
    QTest::newRow("leading zero") << "192.168.01.1" << false;
    QTest::newRow("three numbers") << "10.0.1" << false;
    QTest::newRow("five numbers") << "10.0.0.1.5" << false;
    QTest::newRow("trailing dot") << "10.0.0.1." << false;
    QTest::newRow("no dots") << "1234" << false;
    QTest::newRow("letters") << "a.b.c.d" << false;
    QTest::newRow("blank before") << " 10.0.0.1" << false;
    QTest::newRow("host name") << "gateway.local" << false;
}

void TestNetworkRules::addressRule() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // The rule lives in a JavaScript file that C++ cannot call directly, so a small QML object
    // imports it and passes the call on.
    QObject* host = createFromData(R"(
        import QtQml 2.15
        import "NetworkRules.js" as Rules
        QtObject { function valid(text) { return Rules.isValidAddress(text); } })");
    QVERIFY(host);
    QVariant result;
    QVERIFY(QMetaObject::invokeMethod(host, "valid", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, text)));
    QCOMPARE(result.toBool(), valid);
}

void TestNetworkRules::valueColour_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QColor>("colour");

    for (const QString caption : {"Connection State", "State"}) {
        QTest::addRow("%s connected", qPrintable(caption)) << caption << "Connected" << kGreen;
        QTest::addRow("%s disconnected", qPrintable(caption)) << caption << "Disconnected" << kRed;
        QTest::addRow("%s connecting", qPrintable(caption)) << caption << "Connecting" << kAmber;
        // An unreported state counts as still undecided and is amber, while an unreported
        // connectivity, further down, is red like None. The empty value therefore cannot be
        // handled alike for all captions.
        QTest::addRow("%s unreported", qPrintable(caption)) << caption << "" << kAmber;
    }
    QTest::newRow("connectivity full") << "Connectivity"
                                       << "Full" << kGreen;
    QTest::newRow("connectivity portal") << "Connectivity"
                                         << "Portal" << kAmber;
    QTest::newRow("connectivity limited") << "Connectivity"
                                          << "Limited" << kAmber;
    QTest::newRow("connectivity none") << "Connectivity"
                                       << "None" << kRed;
    QTest::newRow("connectivity unreported") << "Connectivity"
                                             << "" << kRed;
    // The caption decides whether a value is coloured at all: a state word under another caption
    // keeps the text colour. The next row shows that the caption must match whole, since "State
    // Change Reason" begins with "State".
    QTest::newRow("other row with a state word") << "Interface"
                                                 << "Disconnected" << kText;
    QTest::newRow("reason row") << "State Change Reason"
                                << "Connected" << kText;
}

void TestNetworkRules::valueColour() {
    QFETCH(QString, caption);
    QFETCH(QString, value);
    QFETCH(QColor, colour);
    QQmlComponent component(mEngine, QUrl(kSettings + "NetworkValueRow.qml"));
    // The properties are set before creation completes, so the row's bindings start from these
    // values. No parent is given, hence the entry in mObjects.
    QObject* row = component.createWithInitialProperties({{"caption", caption}, {"value", value}});
    QVERIFY2(row, qPrintable(component.errorString()));
    mObjects.append(row);
    QQuickItem* label = findItem(qobject_cast<QQuickItem*>(row), "value");
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(), value);
    QCOMPARE(label->property("color").value<QColor>(), colour);
}

void TestNetworkRules::saveChecks_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("fields"); // address, netmask, gateway, DNS #0, DNS #1
    QTest::addColumn<QString>("refusal");    // empty: saved

    const QString mask = "255.255.255.0";
    // In auto mode nothing is judged, and saveChecks expects even these unusable texts to arrive
    // in the configuration unchanged.
    QTest::newRow("auto takes anything") << "auto" << QStringList{"", "bad", "300.1.1.1", "x", "y"} << "";
    QTest::newRow("manual complete") << "manual"
                                     << QStringList{"10.0.0.5", mask, "10.0.0.1", "10.0.0.1", "9.9.9.9"}
                                     << "";
    QTest::newRow("manual without gateway and DNS")
        << "manual" << QStringList{"10.0.0.5", mask, "", "", ""} << "";
    QTest::newRow("empty address before all else") << "manual" << QStringList{"", "", "bad", "bad", "bad"}
                                                   << "IPv4 address cannot be empty in 'manual' mode";
    QTest::newRow("empty netmask before invalid address")
        << "manual" << QStringList{"10.0.0.256", "", "", "", ""}
        << "IPv4 netmask cannot be empty in 'manual' mode";
    QTest::newRow("invalid address") << "manual" << QStringList{"10.0.0.256", "bad", "bad", "", ""}
                                     << "IPv4 address is not a valid IP address";
    QTest::newRow("invalid netmask") << "manual" << QStringList{"10.0.0.5", "255.255.255.", "bad", "", ""}
                                     << "IPv4 netmask is not a valid IP address";
    QTest::newRow("invalid gateway") << "manual" << QStringList{"10.0.0.5", mask, "10.0.0", "bad", ""}
                                     << "IPv4 gateway is not a valid IP address";
    QTest::newRow("invalid DNS 0") << "manual" << QStringList{"10.0.0.5", mask, "", "dns", "bad"}
                                   << "IPv4 DNS #0 is not a valid IP address";
    QTest::newRow("invalid DNS 1") << "manual" << QStringList{"10.0.0.5", mask, "", "", "1.1.1.01"}
                                   << "IPv4 DNS #1 is not a valid IP address";
}

void TestNetworkRules::saveChecks() {
    QFETCH(QString, method);
    QFETCH(QStringList, fields);
    QFETCH(QString, refusal);
    mEthernet->mMethod = method;
    // The starting address occurs in none of the rows, so finding it in the configuration after a
    // refusal proves that the refused address was not written.
    mEthernet->mConfig.fromMap({{"address", "172.16.0.9"}, {"netmask", "255.255.0.0"}});
    QQuickItem* page = openPage("EthernetConfig.qml");
    QVERIFY(page);
    QCOMPARE(findItem(page, "addressField")->property("text").toString(), QString("172.16.0.9"));
    QCOMPARE(findItem(page, "addressField")->isEnabled(), method == "manual");

    const QStringList names{"addressField", "maskField", "gatewayField", "dns0Field", "dns1Field"};
    // setProperty also works on a disabled field, which the auto row needs, since there the
    // address field is not enabled. It returns false if the item has no such property, so a
    // renamed one fails here.
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(findItem(page, names[i])->setProperty("text", fields[i]));
    QVERIFY(QMetaObject::invokeMethod(page, "save"));

    // The page need not be a direct child of the stack, so the search climbs the visual parents
    // until the name matches; it ends with null at the top of the tree.
    QQuickItem* stack = page->parentItem();
    while (stack && stack->objectName() != "stack")
        stack = stack->parentItem();
    QVERIFY(stack);
    if (!refusal.isEmpty()) {
        // A popup reports opened only after its enter transition has finished, so this is polled.
        // A refusal must also leave no save, no changed address and the page still on the stack.
        QTRY_VERIFY(popup(page)->property("opened").toBool());
        QCOMPARE(popup(page)->property("text").toString(), refusal);
        QCOMPARE(mEthernet->saves, 0);
        QCOMPARE(mEthernet->mConfig.address(), QString("172.16.0.9"));
        QCOMPARE(stack->property("depth").toInt(), 2);
        return;
    }
    QCOMPARE(mEthernet->saves, 1);
    QCOMPARE(
        QStringList({mEthernet->mConfig.address(), mEthernet->mConfig.mask(), mEthernet->mConfig.gateway(),
                     mEthernet->mConfig.dns0(), mEthernet->mConfig.dns1()}),
        fields);
    QCOMPARE(mEthernet->mMethod, method);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
}

void TestNetworkRules::invalidAddressTurnsRedWhenEditingFinishes() {
    mEthernet->mMethod = "manual";
    QQuickItem* page = openPage("EthernetConfig.qml");
    QVERIFY(page);
    QQuickItem* field = findItem(page, "gatewayField");
    // typeKeys sends its keys to the window, which passes them to the focused item. The manual
    // method set above matters as well, because a disabled field would take no keys.
    field->forceActiveFocus();
    typeKeys("10.0.0.256");
    // The text is already invalid here, yet the colour must not change while the user is still
    // typing. Only Return, which finishes the editing, may turn it red.
    QCOMPARE(field->property("color").value<QColor>(), kText);
    QTest::keyClick(mWindow.data(), Qt::Key_Return);
    QCOMPARE(field->property("color").value<QColor>(), kRed);

    // Mended, it is back to the normal colour once editing finishes again.
    QTest::keyClick(mWindow.data(), Qt::Key_Backspace);
    QTest::keyClick(mWindow.data(), Qt::Key_Backspace);
    QTest::keyClick(mWindow.data(), Qt::Key_Return);
    QCOMPARE(field->property("text").toString(), QString("10.0.0.2"));
    QCOMPARE(field->property("color").value<QColor>(), kText);
}

void TestNetworkRules::languageRow_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("flag");

    QTest::newRow("en_US") << "en_US"
                           << "qrc:/qml/images/Flags/us.png";
    QTest::newRow("en_IE") << "en_IE"
                           << "qrc:/qml/images/Flags/ie.png";
    QTest::newRow("el_GR") << "el_GR"
                           << "qrc:/qml/images/Flags/gr.png";
    // A locale set in the settings file but not offered: no flag at all, not
    // that of another country of its language.
    QTest::newRow("en_GB, not offered") << "en_GB"
                                        << "";
}

void TestNetworkRules::languageRow() {
    QFETCH(QString, language);
    QFETCH(QString, flag);
    mManager->insert("language", language);
    QQuickItem* page = openPage("Region.qml");
    QVERIFY(page);
    QCOMPARE(mClock->refreshes, 1);
    // Every offered locale has a flag; one not offered is no choice of the box.
    const bool offered = !flag.isEmpty();
    // A combo box with no current choice has an empty currentText, which is what a locale missing
    // from the list must give. The name and the currency sample below still follow that locale.
    QCOMPARE(findItem(page, "localeBox")->property("currentText").toString(), offered ? language : QString());
    QCOMPARE(findItem(page, "languageName")->property("text").toString(),
             QLocale(language).nativeLanguageName());
    QCOMPARE(findItem(page, "languageFlag")->property("icon").toUrl(), QUrl(flag));
    QCOMPARE(findItem(page, "languageFlag")->isVisible(), !flag.isEmpty());
    QCOMPARE(findItem(page, "currencySample")->property("text").toString(),
             QLocale(language).toCurrencyString(0.99));
    QCOMPARE(findItem(page, "timezoneBox")->property("currentText").toString(), QString("UTC"));
}

void TestNetworkRules::ntpServerWrittenWhenEditingFinishes() {
    QQuickItem* page = openPage("Region.qml");
    QVERIFY(page);
    QQuickItem* field = findItem(page, "ntpServerField");
    QCOMPARE(field->property("text").toString(), QString("pool.ntp.org"));
    field->forceActiveFocus();
    // Moves the cursor behind the existing text, so that what is typed is appended. The typed text
    // starts with a blank, as the field may hold several servers separated by blanks.
    QTest::keyClick(mWindow.data(), Qt::Key_End);
    typeKeys(" time.example");
    QVERIFY(mClock->written.isEmpty());
    QTest::keyClick(mWindow.data(), Qt::Key_Return);
    QCOMPARE(mClock->written, QStringList({"pool.ntp.org time.example"}));

    // Finishing again without a change writes nothing: a write restarts the time service.
    QTest::keyClick(mWindow.data(), Qt::Key_Return);
    QCOMPARE(mClock->written.size(), 1);
}

void TestNetworkRules::ntpServerShownWhole_data() {
    QTest::addColumn<QString>("server");

    QTest::newRow("one name") << "pool.ntp.org";
    // What a stock configuration file shows: its own line is empty, the fallback line is taken.
    QTest::newRow("fallback list") << "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org "
                                      "3.debian.pool.ntp.org";
    // 4 + 60 + 17 = 81 characters without a blank, so breaking lines between words cannot make it
    // fit.
    QTest::newRow("one long name") << "ntp-" + QString(60, 'x') + ".time.example.org";
}

void TestNetworkRules::ntpServerShownWhole() {
    QFETCH(QString, server);
    // Assigned directly and before the page opens, so no signal is needed and the setter's record
    // stays empty.
    mClock->mNtpServer = server;
    QQuickItem* page = openPage("Region.qml");
    QVERIFY(page);
    QQuickItem* field = findItem(page, "ntpServerField");
    QCOMPARE(field->property("text").toString(), server);
    // Until the layout has run, the field may have no useful width, and the comparisons below
    // would measure nothing real.
    QTRY_VERIFY(field->width() > 100);

    // Nothing of the text lies outside the field's inner box.
    const auto innerWidth = [field]() {
        return field->width() - field->property("leftPadding").toReal() -
               field->property("rightPadding").toReal();
    };
    const auto innerHeight = [field]() {
        return field->height() - field->property("topPadding").toReal() -
               field->property("bottomPadding").toReal();
    };
    QTRY_VERIFY2(
        field->property("contentWidth").toReal() <= innerWidth(),
        qPrintable(QString("%1 wide in %2").arg(field->property("contentWidth").toReal()).arg(innerWidth())));
    // Width and height are checked together: text that wraps to fit the width grows taller and
    // could then spill out below. The half pixel allows for fractional line heights.
    QTRY_VERIFY2(
        field->property("contentHeight").toReal() <= innerHeight() + 0.5,
        qPrintable(
            QString("%1 high in %2").arg(field->property("contentHeight").toReal()).arg(innerHeight())));
    // The rows below it still end above the button at the bottom.
    QQuickItem* light = findItem(page, "ntpSyncedLight");
    QQuickItem* button = findItem(page, "ntpSyncButton");
    // Both points are converted to the page's coordinates, since each item's own position is
    // relative to its parent. The light's lower edge may touch the button's upper edge but not
    // pass it, and polling lets the layout settle after the field has grown.
    QTRY_VERIFY(light->mapToItem(page, QPointF(0, light->height())).y() <=
                button->mapToItem(page, QPointF(0, 0)).y());
}

// Supplies main with the application object that windows and key events need. The include after it
// is required because classes with Q_OBJECT are defined in this source file, not in a header.
QTEST_MAIN(TestNetworkRules)
#include "tst_networkrules.moc"
