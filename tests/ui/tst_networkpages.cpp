// The network and region settings pages as a technician uses them: the
// interface manager's own window on a lane with the services simulator
// (TechnicianWindow.h), pages opened in the settings screen, taps and key
// presses through the window, and what the network simulator received. The
// clock runs the stand-in system tools of sim/bin, so nothing here changes the
// machine's own time settings.

#include "TechnicianWindow.h"

#include <QJsonDocument>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtTest>

using namespace Lanes;

namespace {
const QString kConfigSet = QStringLiteral("deva/network/ethernet/config/set");
const QColor kGreen("#4caf50");
const QColor kRed("#f44336");
} // namespace

class TestNetworkPages : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void networkShowsBothTabs();
    void configureOpensTheConfiguration();
    void manualRefusals_data();
    void manualRefusals();
    void manualSaveWithoutGatewayOrDns();
    void addressTypedOnTheKeyboard();
    void autoSavesThePrefilledFields();
    void localeSwitchesTheLanguage();
    void ntpServerWrittenWhenEditingFinishes();
    void fieldRisesAboveTheKeyboard_data();
    void fieldRisesAboveTheKeyboard();

private:
    // Logged in by taps and the page opened from the settings list; its item, or null.
    QQuickItem* open(const QString& title, const QString& objectName);
    QQuickItem* openConfiguration();
    // True once the stack holding the page has finished moving it: a tap during
    // a page transition lands where the item is going to be.
    static bool settled(QQuickItem* page);
    bool choose(const QString& comboName, const QString& entry);
    bool typeInto(const QString& field, const QString& text);
    // True once the keyboard has stopped sliding and the item stands where the
    // page's lift leaves it: a tap made while they move lands beside it.
    bool still(QQuickItem* item);
    // Save as a technician reaches it: the on-screen keyboard, which covers the
    // page's foot, put away first.
    bool tapSave();
    // The same through the on-screen keyboard's keys; Enter ends the editing.
    bool tapInto(const QString& field, const QString& text, const QString& picture = {});
    QList<QJsonObject> configRequests() const;
    // The colour of a network page row's value.
    QColor valueColour(const QString& row);
    static QQuickItem* withText(QQuickItem* root, const QString& text);
    static QRectF sceneRect(const QQuickItem* item);

    QTemporaryDir mSystem;
    LanePeers mPeers;
    std::unique_ptr<TechnicianWindow> mTech;
};

void TestNetworkPages::initTestCase() {
    manager::Logger::instance();
    QVERIFY(mSystem.isValid());
    qputenv("PATH", QByteArray(GATE_SOURCE_DIR "/sim/bin:") + qgetenv("PATH"));
    qputenv("SIM_SYSTEM_DIR", mSystem.path().toUtf8());
    QVERIFY(mPeers.start());
    mTech = std::make_unique<TechnicianWindow>(mPeers);
    QVERIFY(mTech->start());
}

void TestNetworkPages::cleanup() {
    mTech->manager().setLanguage("en_US");
    // The next test logs in afresh and finds the list.
    mTech->manager().settingsLogoutRequest();
    QTRY_VERIFY(mTech->manager().screen() != QLatin1String("Settings"));
}

QQuickItem* TestNetworkPages::open(const QString& title, const QString& objectName) {
    if (!mTech->login() || !mTech->openPage(title))
        return nullptr;
    QQuickItem* page = nullptr;
    const bool shown = QTest::qWaitFor([&] { return (page = mTech->item(objectName)) && page->isVisible(); },
                                       Timeouts::Round);
    return shown ? page : nullptr;
}

QQuickItem* TestNetworkPages::openConfiguration() {
    if (!open("Network", "networkPage") || !mTech->tap(mTech->item("ethernetTab")))
        return nullptr;
    QQuickItem* swipe = mTech->item("networkSwipe");
    QQuickItem* configure = mTech->item("configureButton");
    // The tab's page slides in; a tap lands on the button once it is in the window.
    const auto inWindow = [&] {
        const QPointF centre =
            configure->mapToScene(QPointF(configure->width() / 2, configure->height() / 2));
        return centre.x() > 0 && centre.x() < mTech->window().width();
    };
    if (!QTest::qWaitFor([&] { return swipe->property("currentIndex").toInt() == 1 && inWindow(); },
                         Timeouts::Round) ||
        !mTech->tap(configure))
        return nullptr;
    QQuickItem* page = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] { return (page = mTech->item("ethernetConfigPage")) && page->isVisible(); }, Timeouts::Round);
    return shown && settled(page) ? page : nullptr;
}

bool TestNetworkPages::settled(QQuickItem* page) {
    QQuickItem* stack = page;
    while (stack && !stack->inherits("QQuickStackView"))
        stack = stack->parentItem();
    return stack && QTest::qWaitFor([&] { return !stack->property("busy").toBool(); }, Timeouts::Round);
}

bool TestNetworkPages::choose(const QString& comboName, const QString& entry) {
    QQuickItem* combo = mTech->item(comboName);
    if (!mTech->tap(combo))
        return false;
    auto* popup = combo->property("popup").value<QObject*>();
    if (!QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, Timeouts::Round) ||
        !mTech->tap(entry))
        return false;
    return QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, Timeouts::Round) &&
           combo->property("currentText").toString() == entry;
}

// A tap on the field, its text selected and replaced key by key.
bool TestNetworkPages::typeInto(const QString& field, const QString& text) {
    QQuickItem* item = mTech->item(field);
    // The keyboard the last field raised may cover this one: put away first.
    QGuiApplication::inputMethod()->hide();
    if (!item || !still(item) || !mTech->tap(item) || !item->hasActiveFocus())
        return false;
    QTest::keyClick(&mTech->window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&mTech->window(), Qt::Key_Backspace);
    mTech->typeText(text);
    return item->property("text").toString() == text;
}

bool TestNetworkPages::still(QQuickItem* item) {
    QQuickItem* panel = mTech->item("inputPanel");
    QRectF lastItem;
    QRectF lastPanel;
    int unmoved = 0;
    const auto atRest = [&] {
        const QRectF itemNow = sceneRect(item);
        const QRectF panelNow = sceneRect(panel);
        unmoved = itemNow == lastItem && panelNow == lastPanel ? unmoved + 1 : 0;
        lastItem = itemNow;
        lastPanel = panelNow;
        return unmoved >= 2;
    };
    return panel && QTest::qWaitFor(atRest, Timeouts::Round);
}

bool TestNetworkPages::tapSave() {
    QGuiApplication::inputMethod()->hide();
    QQuickItem* save = mTech->item("ethernetSaveButton");
    QQuickItem* panel = mTech->item("inputPanel");
    if (!save || !panel)
        return false;
    const auto clear = [&] {
        return !QGuiApplication::inputMethod()->isVisible() &&
               sceneRect(save).bottom() <= panel->mapToScene(QPointF(0, 0)).y();
    };
    return QTest::qWaitFor(clear, Timeouts::Round) && mTech->tap(save);
}

bool TestNetworkPages::tapInto(const QString& field, const QString& text, const QString& picture) {
    QQuickItem* item = mTech->item(field);
    QQuickItem* panel = mTech->item("inputPanel");
    const auto keyboardUp = [&] {
        return QGuiApplication::inputMethod()->isVisible();
    };
    if (!panel || !mTech->tap(item) || !item->hasActiveFocus() ||
        !QTest::qWaitFor(keyboardUp, Timeouts::Round))
        return false;
    // The panel slides up; a tap lands on a key once it has arrived.
    const auto arrived = [&] {
        return panel->mapToScene(QPointF(0, panel->height())).y() <= mTech->window().height() + 0.5;
    };
    if (!QTest::qWaitFor(arrived, Timeouts::Round))
        return false;
    for (int left = item->property("text").toString().size(); left > 0; --left) {
        if (!mTech->tap(mTech->item("key_backspace")))
            return false;
    }
    if (!item->property("text").toString().isEmpty())
        return false;
    for (const QChar c : text) {
        const QString key = c == '.' ? QStringLiteral("key_dot") : QStringLiteral("key_") + c;
        if (!mTech->tap(mTech->item(key)))
            return false;
    }
    if (!picture.isEmpty() && !mTech->picture(picture))
        return false;
    // Enter ends the editing and the panel slides away below the window's edge.
    const auto gone = [&] {
        return !keyboardUp() && panel->mapToScene(QPointF(0, 0)).y() >= mTech->window().height() - 0.5;
    };
    if (!mTech->tap(mTech->item("key_enter")) || !QTest::qWaitFor(gone, Timeouts::Round))
        return false;
    return item->property("text").toString() == text;
}

QList<QJsonObject> TestNetworkPages::configRequests() const {
    QList<QJsonObject> sent;
    for (const QJsonObject& request : mTech->servicesRequests()) {
        if (request.value("topic").toString() == kConfigSet)
            sent << QJsonDocument::fromJson(request.value("payload").toString().toUtf8()).object();
    }
    return sent;
}

QColor TestNetworkPages::valueColour(const QString& row) {
    QQuickItem* item = mTech->item(row);
    QQuickItem* value = item ? item->findChild<QQuickItem*>("value") : nullptr;
    return value ? value->property("color").value<QColor>() : QColor();
}

QQuickItem* TestNetworkPages::withText(QQuickItem* root, const QString& text) {
    if (root->property("text").toString() == text)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = withText(child, text))
            return found;
    return nullptr;
}

QRectF TestNetworkPages::sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

void TestNetworkPages::networkShowsBothTabs() {
    QVERIFY(open("Network", "networkPage"));
    // The simulator's network: connected, full connectivity, host "gate-sim".
    QTRY_VERIFY(mTech->texts().contains("gate-sim"));
    const QStringList general = mTech->texts();
    for (const QString text : {"General", "Ethernet", "Primary Connection", "Connection State", "IPv4 DNS",
                               "802-3-ethernet", "192.168.10.20", "255.255.255.0"})
        QVERIFY2(general.contains(text), qPrintable(text));
    QCOMPARE(valueColour("priConnectionState"), kGreen);
    QCOMPARE(valueColour("priConnectivity"), kGreen);
    QVERIFY(mTech->picture("settings-network-general"));

    QVERIFY(mTech->tap(mTech->item("ethernetTab")));
    QTRY_COMPARE(mTech->item("networkSwipe")->property("currentIndex").toInt(), 1);
    QTRY_COMPARE(mTech->item("networkTabs")->property("currentIndex").toInt(), 1);
    // The tab's page has slid in all the way.
    QTRY_COMPARE(mTech->item("ethernetPage")->mapToScene(QPointF(0, 0)).x(), 0.0);
    const QStringList ethernet = mTech->texts();
    for (const QString text : {"State", "IPv4 DNS#1", "9.9.9.9", "MAC", "02:00:5e:10:00:01", "eth0",
                               "State Change Reason", "Configure"})
        QVERIFY2(ethernet.contains(text), qPrintable(text));
    QCOMPARE(valueColour("ethernetState"), kGreen);
    // The action button sits as on every settings page: a tenth of the page
    // high, 50 pixels above its bottom, clear of the last row.
    QQuickItem* page = mTech->item("ethernetPage");
    QQuickItem* configure = mTech->item("configureButton");
    QCOMPARE(configure->height(), page->height() / 10);
    QCOMPARE(page->height() - configure->y() - configure->height(), 50.0);
    QQuickItem* lastRow = withText(page, "State Change Reason");
    QVERIFY(lastRow);
    QVERIFY(lastRow->mapToItem(page, QPointF(0, lastRow->height())).y() <= configure->y());
    QVERIFY(mTech->picture("settings-network-ethernet"));
}

void TestNetworkPages::configureOpensTheConfiguration() {
    QQuickItem* page = openConfiguration();
    QVERIFY(page);
    for (const QString text : {"Ethernet Configuration", "Mode", "IPV4 Address", "IPV4 Netmask",
                               "IPV4 Gateway", "DNS #0", "DNS #1", "Back", "Save"})
        QVERIFY2(mTech->texts().contains(text), qPrintable(text));
    // The simulator's interface takes its addresses by DHCP.
    QCOMPARE(mTech->item("modeBox")->property("currentText").toString(), QString("auto"));
    QVERIFY(!mTech->item("addressField")->isEnabled());
    QVERIFY(mTech->picture("settings-ethernet-config"));

    QVERIFY(mTech->tap(mTech->item("ethernetBackButton")));
    QTRY_VERIFY(!mTech->item("ethernetConfigPage"));
    QVERIFY(mTech->item("networkPage")->isVisible());
    QVERIFY(configRequests().isEmpty());
}

void TestNetworkPages::manualRefusals_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("number above 255") << "192.168.1.256"
                                      << "255.255.255.0"
                                      << "IPv4 address is not a valid IP address";
    QTest::newRow("empty address") << ""
                                   << "255.255.255.0"
                                   << "IPv4 address cannot be empty in 'manual' mode";
    QTest::newRow("empty netmask") << "10.0.0.5"
                                   << ""
                                   << "IPv4 netmask cannot be empty in 'manual' mode";
}

void TestNetworkPages::manualRefusals() {
    QFETCH(QString, address);
    QFETCH(QString, mask);
    QFETCH(QString, refusal);
    const int sent = configRequests().size();
    QQuickItem* page = openConfiguration();
    QVERIFY(page);
    QVERIFY(choose("modeBox", "manual"));
    // The mode is the link's at once, before any Save.
    QCOMPARE(mTech->terminal().network()->ethernet()->method(), QString("manual"));

    QVERIFY(typeInto("addressField", address));
    QTest::keyClick(&mTech->window(), Qt::Key_Return);
    const bool valid = !address.contains("256");
    QCOMPARE(mTech->item("addressField")->property("color").value<QColor>() == kRed, !valid);
    QVERIFY(typeInto("maskField", mask));
    QVERIFY(tapSave());

    // A popup is no item: it belongs to the page and shows on the window's overlay.
    auto* popup = page->findChild<QObject*>("ethernetConfigPopup");
    QVERIFY(popup);
    QTRY_VERIFY(popup->property("opened").toBool());
    QCOMPARE(popup->property("text").toString(), refusal);
    QVERIFY(mTech->texts().contains(refusal));
    if (!valid)
        QVERIFY(mTech->picture("settings-ethernet-config-refused"));
    // The popup is the settle point: a send would have been published before it opened.
    QVERIFY(mTech->item("ethernetConfigPage")->isVisible());
    QCOMPARE(configRequests().size(), sent);
}

void TestNetworkPages::manualSaveWithoutGatewayOrDns() {
    const int sent = configRequests().size();
    QVERIFY(openConfiguration());
    QVERIFY(choose("modeBox", "manual"));
    QVERIFY(typeInto("addressField", "10.0.0.5"));
    QVERIFY(typeInto("maskField", "255.255.255.0"));
    for (const QString field : {"gatewayField", "dns0Field", "dns1Field"})
        QVERIFY(typeInto(field, ""));
    QVERIFY(tapSave());

    QTRY_VERIFY(!mTech->item("ethernetConfigPage"));
    QTRY_COMPARE(configRequests().size(), sent + 1);
    QCOMPARE(configRequests().last(), QJsonObject({{"interface", "eth0"},
                                                   {"method", "manual"},
                                                   {"address", "10.0.0.5"},
                                                   {"netmask", "255.255.255.0"},
                                                   {"gateway", ""},
                                                   {"dns0", ""},
                                                   {"dns1", ""}}));
}

// A technician without a hardware keyboard: the address typed on the panel
// that a tap on the field brings up, and saved to the network service.
void TestNetworkPages::addressTypedOnTheKeyboard() {
    const int sent = configRequests().size();
    QVERIFY(openConfiguration());
    QVERIFY(choose("modeBox", "manual"));
    QVERIFY(tapInto("addressField", "10.1.2.30"));
    QVERIFY(tapInto("maskField", "255.255.0.0"));
    QVERIFY(tapInto("gatewayField", "10.1.0.1", "settings-ethernet-keyboard"));
    QVERIFY(tapSave());

    QTRY_VERIFY(!mTech->item("ethernetConfigPage"));
    QTRY_COMPARE(configRequests().size(), sent + 1);
    const QJsonObject saved = configRequests().last();
    QCOMPARE(saved.value("method").toString(), QStringLiteral("manual"));
    QCOMPARE(saved.value("address").toString(), QStringLiteral("10.1.2.30"));
    QCOMPARE(saved.value("netmask").toString(), QStringLiteral("255.255.0.0"));
    QCOMPARE(saved.value("gateway").toString(), QStringLiteral("10.1.0.1"));
    // The service applied it and reports it back.
    QTRY_COMPARE(mTech->terminal().network()->ethernet()->ipv4()->address(), QStringLiteral("10.1.2.30"));
}

void TestNetworkPages::autoSavesThePrefilledFields() {
    // The service holds manual settings, so the fields come prefilled.
    manager::Ethernet* ethernet = mTech->terminal().network()->ethernet();
    ethernet->setMethod("manual");
    ethernet->config()->fromMap(
        {{"address", "10.1.0.7"}, {"netmask", "255.255.0.0"}, {"gateway", "10.1.0.1"}, {"dns0", "10.1.0.1"}});
    const int before = configRequests().size();
    ethernet->save();
    // Taken by the service once it reports the interface on the new address.
    QTRY_COMPARE(ethernet->ipv4()->address(), QString("10.1.0.7"));
    const int sent = configRequests().size();
    QCOMPARE(sent, before + 1);

    QVERIFY(openConfiguration());
    QTRY_COMPARE(mTech->item("addressField")->property("text").toString(), QString("10.1.0.7"));
    QVERIFY(choose("modeBox", "auto"));
    QVERIFY(!mTech->item("addressField")->isEnabled());
    QVERIFY(tapSave());

    QTRY_VERIFY(!mTech->item("ethernetConfigPage"));
    QTRY_COMPARE(configRequests().size(), sent + 1);
    // The link leaves the addresses of an automatic interface to the service.
    QCOMPARE(configRequests().last().value("method").toString(), QString("auto"));
    QCOMPARE(configRequests().last().value("address").toString(), QString());
}

void TestNetworkPages::localeSwitchesTheLanguage() {
    QVERIFY(open("Region", "regionPage"));
    for (const QString text : {"Locale", "Language", "Currency Format", "Time Format", "Timezone",
                               "NTP server", "NTP Active", "NTP Synced", "NTP SYNC", "American English"})
        QVERIFY2(mTech->texts().contains(text), qPrintable(text));
    QCOMPARE(mTech->item("localeBox")->property("currentText").toString(), QString("en_US"));
    QVERIFY(mTech->picture("settings-region"));

    QVERIFY(choose("localeBox", "el_GR"));
    QCOMPARE(mTech->manager().language(), QString("el_GR"));
    QCOMPARE(mTech->lane().config().get("gui/locale").toString(), QString("el_GR"));
    QTRY_VERIFY(mTech->texts().contains(QString::fromUtf8("Ελληνικά")));
    QCOMPARE(mTech->item("languageFlag")->property("icon").toUrl(), QUrl("qrc:/qml/images/Flags/gr.png"));
    // The out-of-order screen, built with the window, now reads in Greek.
    QVERIFY(withText(mTech->window().contentItem(), QString::fromUtf8("Προσωρινά Εκτός Λειτουργίας")));
}

void TestNetworkPages::ntpServerWrittenWhenEditingFinishes() {
    QVERIFY(open("Region", "regionPage"));
    LogCapture log;
    // A text the clock refuses: the write is seen in its log, and the system's
    // time settings stay as they are.
    QVERIFY(typeInto("ntpServerField", "bad;server"));
    const QString refused =
        QStringLiteral("[Clock] ERROR: Invalid NTP server, nothing changed : \"bad;server\"");
    QVERIFY(log.containing("Invalid NTP server").isEmpty());
    QTest::keyClick(&mTech->window(), Qt::Key_Return);
    QTRY_VERIFY2(log.contains(QtCriticalMsg, refused), qPrintable(log.lines().join('\n')));
}

void TestNetworkPages::fieldRisesAboveTheKeyboard_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("field");
    // A field high on the same page, which the keyboard leaves uncovered.
    QTest::addColumn<QString>("highField");
    QTest::addColumn<QString>("picture");

    QTest::newRow("Ethernet, DNS #1") << "Ethernet"
                                      << "dns1Field"
                                      << "addressField"
                                      << "settings-ethernet-dns1-keyboard";
    // A spin box, whose text is an input inside it. (Not the Region page's NTP
    // server: a text typed there and left would be written to the system's
    // time settings.)
    QTest::newRow("Display, display off minutes") << "Display"
                                                  << "displayOffSpin"
                                                  << ""
                                                  << "settings-display-keyboard";
}

// A field low on its page: the keyboard that rises for it would cover it, so the
// page moves up until the field shows above the keyboard, and back down once the
// keyboard goes.
void TestNetworkPages::fieldRisesAboveTheKeyboard() {
    QFETCH(QString, page);
    QFETCH(QString, field);
    QFETCH(QString, highField);
    QFETCH(QString, picture);
    if (page == "Ethernet") {
        QVERIFY(openConfiguration());
        QVERIFY(choose("modeBox", "manual"));
    } else {
        QVERIFY(open(page, page.toLower() + "Page"));
    }
    QQuickItem* item = mTech->item(field);
    QQuickItem* panel = mTech->item("inputPanel");
    QQuickItem* header = mTech->item("settingsHeader");
    QVERIFY(item && panel && header);
    const qreal keyboardTop = mTech->window().height() - panel->height();
    const qreal headerBottom = sceneRect(header).bottom();
    const QRectF before = sceneRect(item);
    QVERIFY2(before.bottom() > keyboardTop, "the field lies where the keyboard would cover it");

    QVERIFY(mTech->tap(item));
    QQuickItem* input = mTech->window().activeFocusItem();
    QVERIFY(input && (input == item || item->isAncestorOf(input)));
    QTRY_VERIFY(QGuiApplication::inputMethod()->isVisible());
    QTRY_COMPARE(panel->mapToScene(QPointF(0, 0)).y(), keyboardTop);
    QTRY_VERIFY2(sceneRect(item).bottom() <= keyboardTop,
                 qPrintable(QStringLiteral("field at %1..%2, keyboard from %3")
                                .arg(sceneRect(item).top())
                                .arg(sceneRect(item).bottom())
                                .arg(keyboardTop)));
    // Under the settings header would be as hidden as under the keyboard.
    QVERIFY(sceneRect(item).top() >= headerBottom);
    // What is typed reaches the field (where the tap put the cursor), and is
    // taken back.
    const QString text = input->property("text").toString();
    QVERIFY(mTech->tap(mTech->item("key_9")));
    QCOMPARE(input->property("text").toString().size(), text.size() + 1);
    QVERIFY(mTech->picture(picture));
    QVERIFY(mTech->tap(mTech->item("key_backspace")));
    QCOMPARE(input->property("text").toString(), text);

    if (!highField.isEmpty()) {
        // The keyboard stays up for the next field, and the page follows the focus.
        QQuickItem* high = mTech->item(highField);
        QVERIFY(mTech->tap(high));
        QVERIFY(high->hasActiveFocus());
        QVERIFY(QGuiApplication::inputMethod()->isVisible());
        QTRY_COMPARE(sceneRect(item), before);
    }

    // Enter puts the keyboard away and the page goes back to where it was.
    QVERIFY(mTech->tap(mTech->item("key_enter")));
    QTRY_VERIFY(!QGuiApplication::inputMethod()->isVisible());
    QTRY_COMPARE(sceneRect(item), before);
}

QTEST_MAIN(TestNetworkPages)
#include "tst_networkpages.moc"
