// The interface controls and resources as the program compiles them in: every
// control loads without a QML warning, the controls with logic behave, and the
// images, font, translation and style settings are where the interface files
// look for them.

#include "common/LogCapture.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTranslator>
#include <QtTest>

namespace {

// The trailing slash lets tests append a bare file name. This is the qrc: URL form that
// QQmlComponent takes; the translation below uses the ":/" path form that QTranslator and QFile
// take.
const QString kControls = QStringLiteral("qrc:/qml/controls/");
// A compiled .qm file, so a test can only look texts up by context and source text; the Greek
// wording expected from it is spelled out in greekTranslation_data().
const QString kTranslation = QStringLiteral(":/qml/translations/ridu-zuvireva-zu_el_GR.qm");

// The Material palette's shade 500, which the status colours use.
const QColor kRed("#F44336");
// Expected for statuses that read as good, such as "Connected", true or "ON".
const QColor kGreen("#4CAF50");
// Expected only for the camera row whose state is not known yet.
const QColor kAmber("#FFC107");
// Expected for a status that is neither good nor bad, such as a model name.
const QColor kBlue("#2196F3");

} // namespace

// Qt Test calls the private slots in the order they are declared, except that init() and cleanup()
// wrap each data row of a test. A slot ending in _data fills the table for the slot of the same
// name without that ending, so the two must be renamed together.
class TestQmlControls : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test.
    void initTestCase();
    // Runs before each data row, not just once per test function, so rows cannot affect one
    // another through the engine.
    void init();
    // Runs after a failed test as well, so tests may return early from a failed check without
    // freeing anything.
    void cleanup();

    void controlLoadsWithDefaults_data();
    void controlLoadsWithDefaults();
    void bubbleTableColours_data();
    void bubbleTableColours();
    void popupClosing_data();
    void popupClosing();
    void spinBoxTypedText_data();
    void spinBoxTypedText();
    void numberPadLayouts_data();
    void numberPadLayouts();
    void numberPadCallsHostAndDisablesKeys();
    void messageRowExpandsAndDeletes();
    void messageRowLatches();
    void headerTapsOpenLogin_data();
    void headerTapsOpenLogin();
    void sortFilterModelFilters();
    void imagesPresent_data();
    void imagesPresent();
    void fontPresent();
    void greekTranslation_data();
    void greekTranslation();
    void controlsFollowLanguage();
    void styleConfigurationAtRoot();
    void controlSheet();

private:
    // The returned object belongs to mObjects and lives until cleanup(); callers must not delete
    // it. The result is null if the QML does not load, so callers check it first.
    QObject* create(const QString& url, const QVariantMap& properties = {});
    // Like create(), but builds a small QML page given as text, for controls that need a host
    // around them.
    QObject* createFromData(const QByteArray& qml);
    // Returns the window's content item, or null if the window never appeared. Tests wrap the call
    // in QVERIFY and then send their taps to mWindow.
    QQuickItem* show(QObject* object);
    // Looks for an objectName, not a QML id, since ids cannot be seen from C++.
    static QQuickItem* findItem(QObject* root, const QString& name);
    // Gives window coordinates, which is what QTest::mouseClick() expects.
    static QPoint centreOf(QQuickItem* item);

    // Created in init() and deleted in cleanup(), so it is null between tests. Its parent is the
    // test object only as a fallback.
    QQmlEngine* mEngine = nullptr;
    // Owned by the engine, like mTerminal, and gone once cleanup() has deleted it. Tests that need
    // other values insert them before they create a control.
    QQmlPropertyMap* mManager = nullptr;
    QQmlPropertyMap* mTerminal = nullptr;
    // Set only by show(), so it is null in tests that read properties without tapping.
    QScopedPointer<QQuickWindow> mWindow;
    // All objects made by create() and createFromData() in the current test, in order of creation.
    QList<QObject*> mObjects;
    // Text of the engine's warnings since init(). A single entry makes the current test fail in
    // cleanup().
    QStringList mWarnings;
};

void TestQmlControls::initTestCase() {
    // Registers the compiled resources named "qml" explicitly. When resources are linked in from a
    // static library, the linker may drop their automatic registration, and then no qrc:/qml/ path
    // would resolve.
    Q_INIT_RESOURCE(qml);
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; a later
    // call has no effect on it.
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

// A fresh engine per test, with stand-ins for the context objects the controls
// read, so that no test sees another's translator or objects.
void TestQmlControls::init() {
    // Drops messages of the previous test, which would otherwise fail this one as well.
    mWarnings.clear();
    mEngine = new QQmlEngine(this);
    // Keeps the warnings in the test output at the point where they arise, besides being collected
    // below.
    mEngine->setOutputWarningsToStandardError(true);
    // Collects instead of failing at once, because a failed check inside this lambda would only
    // return from the lambda and the test would carry on.
    connect(mEngine, &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
        for (const QQmlError& warning : warnings)
            mWarnings.append(warning.toString());
    });
    // The keys exist from the start with empty strings. Reading a key that is missing gives
    // undefined in QML, and assigning undefined to a string property is itself a warning, which
    // would fail the test.
    mManager = new QQmlPropertyMap(mEngine);
    mManager->insert("dynTr", QString());
    mManager->insert("plate", QString());
    mManager->insert("container", QString());
    mTerminal = new QQmlPropertyMap(mEngine);
    mTerminal->insert("type", QString());
    // Both names must be in the root context before a control is created, because its bindings are
    // evaluated during creation.
    mEngine->rootContext()->setContextProperty("manager", mManager);
    mEngine->rootContext()->setContextProperty("terminal", mTerminal);
}

// Tears down in order of dependence: the QML objects first, then the window that showed them, and
// last the engine that their bindings and scripts run in.
void TestQmlControls::cleanup() {
    qDeleteAll(mObjects);
    // The pointers now dangle; without this the next cleanup() would delete them a second time.
    mObjects.clear();
    mWindow.reset();
    delete mEngine;
    mEngine = nullptr;
    // Stands last because a failing QVERIFY2 returns from the function, which would leave the
    // engine and window alive. It also catches warnings raised while the objects were being
    // destroyed.
    QVERIFY2(mWarnings.isEmpty(), qPrintable(mWarnings.join('\n')));
}

// Initial properties are set before creation completes, so bindings and completion handlers
// already see them. Setting them afterwards would test a change of value rather than a control
// that starts with it.
QObject* TestQmlControls::create(const QString& url, const QVariantMap& properties) {
    QQmlComponent component(mEngine, QUrl(url));
    QObject* object = component.createWithInitialProperties(properties);
    // A null object means the file is missing or does not compile. The errors are printed here
    // because the component holding them is gone once the function returns.
    if (!object) {
        qWarning() << component.errors();
        return nullptr;
    }
    // From here on cleanup() owns the object. The component may go out of scope, as the created
    // object does not need it.
    mObjects.append(object);
    return object;
}

QObject* TestQmlControls::createFromData(const QByteArray& qml) {
    QQmlComponent component(mEngine);
    // No file of this name has to exist. The URL serves as the base for relative paths in the text
    // and as the file name in error messages.
    component.setData(qml, QUrl("qrc:/qml/TestHost.qml"));
    QObject* object = component.create();
    if (!object) {
        qWarning() << component.errors();
        return nullptr;
    }
    // Same ownership rule as in create(). Only the root is listed; what it declares inside is
    // deleted along with it.
    mObjects.append(object);
    return object;
}

// Puts an item or a popup into a shown window, for the tests that tap.
QQuickItem* TestQmlControls::show(QObject* object) {
    // A second call within a test would replace the first window, so each test shows a single
    // object.
    mWindow.reset(new QQuickWindow);
    // Fixed positions used by the tests, such as (100, 20) or (5, 5), are points in this area.
    mWindow->resize(1024, 600);
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        // Sets the visual parent only. The QObject owner does not change, so the item is still
        // deleted through mObjects and not by the window. It lands at the window's origin unless
        // it has a position of its own.
        item->setParentItem(mWindow->contentItem());
        // An item without a width of its own would have no area to tap, so it is stretched to
        // 1024. One that brings its width, like the number pad with 371, keeps it.
        if (item->width() <= 0)
            item->setWidth(mWindow->width());
    } else {
        // A Popup is not a QQuickItem, so the cast above fails for it. Its QML property "parent"
        // is an item and differs from the QObject parent; through it the popup finds the window to
        // open in.
        QQmlProperty::write(object, "parent", QVariant::fromValue(mWindow->contentItem()));
    }
    mWindow->show();
    // A window that is not exposed may not handle input or draw yet, so taps sent earlier could be
    // lost.
    if (!QTest::qWaitForWindowExposed(mWindow.data()))
        return nullptr;
    return mWindow->contentItem();
}

// Searches two trees. Visual children come first, because items made by a Repeater or reparented
// by a control may not be among the QObject children of their visual parent. The QObject children
// come second, which also makes the function work on a root that is no item, such as a popup.
QQuickItem* TestQmlControls::findItem(QObject* root, const QString& name) {
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        if (item->objectName() == name)
            return item;
        // Depth first: one child is searched completely before its next sibling, and the first
        // match wins. If a name occurs more than once, as in a table with several rows, only the
        // first item is found.
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findItem(child, name))
                return found;
    }
    // A null root gives null, so the result of a failed lookup can be passed in without a crash.
    return root ? root->findChild<QQuickItem*>(name) : nullptr;
}

// Mapping to the scene takes in the offsets and scales of the parents. An unscaled item of 118 by
// 70 whose corner lies at (124, 77) gives (183, 112).
QPoint TestQmlControls::centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Lists the values a control has when its user sets nothing. The type of each expected value
// matters, because the test converts the actual value to it before comparing.
void TestQmlControls::controlLoadsWithDefaults_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QVariantMap>("defaults");

    // RowButton lies beside the settings screens and not with the other controls.
    const QString settings = QStringLiteral("qrc:/qml/screens/settings/");
    QTest::newRow("TextBox") << kControls + "TextBox.qml"
                             << QVariantMap{{"textSize", 16},
                                            {"textHAlign", int(Qt::AlignHCenter)},
                                            {"textVAlign", int(Qt::AlignVCenter)},
                                            {"textBold", false},
                                            {"textLetterSpacing", 1.0},
                                            {"leftMargin", 0},
                                            {"rightMargin", 0}};
    QTest::newRow("ImageBox") << kControls + "ImageBox.qml"
                              << QVariantMap{{"iconSize", QSizeF(50, 50)}, {"iconColor", QColor("#112D63")}};
    QTest::newRow("CustomButton") << kControls + "CustomButton.qml"
                                  << QVariantMap{{"implicitWidth", 100.0},
                                                 {"implicitHeight", 60.0},
                                                 {"scaleAnimationEnabled", false},
                                                 {"scaleAnimation", 0.9},
                                                 {"flat", true},
                                                 {"fillAnimationEnabled", true},
                                                 {"fillColor", QColor("#f3f3f3")},
                                                 {"fillAnimationDuration", 300},
                                                 {"borderColor", QColor(Qt::transparent)},
                                                 {"borderWidth", 0},
                                                 {"colorPressed", QColor(Qt::transparent)},
                                                 {"color", QColor("#f3f3f3")},
                                                 {"textColor", QColor(Qt::black)},
                                                 {"family", "DejaVu Sans"},
                                                 {"pointSize", 12.0}};
    QTest::newRow("CustomPopup") << kControls + "CustomPopup.qml"
                                 << QVariantMap{{"isDialog", false},
                                                {"windowWidth", 400},
                                                {"windowHeight", 200},
                                                {"imageSize", QSizeF(200, 200)}};
    QTest::newRow("CustomBubbleTable")
        << kControls + "CustomBubbleTable.qml"
        << QVariantMap{{"ledActive", false},  {"ledColor", QColor(Qt::transparent)},
                       {"textSizeLarge", 15}, {"textSizeMedium", 13},
                       {"textSizeSmall", 8},  {"radiusSize", 16}};
    QTest::newRow("CustomSpinBox") << kControls + "CustomSpinBox.qml"
                                   << QVariantMap{{"implicitHeight", 25.0}, {"stepSize", 1},
                                                  {"wheelEnabled", true},   {"editable", true},
                                                  {"textSizeSmall", 8},     {"textSizeMedium", 12},
                                                  {"textSizeLarge", 14}};
    QTest::newRow("MessageRowItem") << kControls + "MessageRowItem.qml"
                                    << QVariantMap{{"isExpandable", false},
                                                   {"expanded", false},
                                                   {"hasTime", false},
                                                   {"textColor", QColor("#43496a")},
                                                   {"backgroundColor", QColor(Qt::white)},
                                                   {"enableColorAnimation", false},
                                                   {"enableLatchButton", false}};
    // Follows from the key size in the NumberPadStyle row below: 3 * 118 + 3 * 6 - 1 = 371 wide
    // and 4 * 70 + 4 * 7 - 1 = 307 high. A change of the default key size has to be made in both
    // rows and in numberPadLayouts().
    QTest::newRow("NumberPad") << kControls + "NumberPad.qml"
                               << QVariantMap{{"width", 3 * 118 + 3 * 6 - 1.0},
                                              {"height", 4 * 70 + 4 * 7 - 1.0}};
    // With these defaults the pad shows the telephone order; numberPadLayouts_data() changes
    // phoneLayout, overrideModel and customModel to get the other two.
    QTest::newRow("NumberPadStyle")
        << kControls + "NumberPadStyle.qml"
        << QVariantMap{{"btnWidth", 118},          {"btnHeight", 70},
                       {"phoneLayout", true},      {"overrideModel", false},
                       {"btnRadius", 4},           {"btnColor", QColor(Qt::white)},
                       {"btnTextFamily", "Arial"}, {"btnTextSize", 16},
                       {"btnBorderWidth", 1},      {"btnNonNumberColor", QColor("#D6D6D6")}};
    QTest::newRow("RoundButton") << kControls + "RoundButton.qml"
                                 << QVariantMap{{"radius", 25},
                                                {"iconSize", 30},
                                                {"iconColor", QColor("#43496a")},
                                                {"buttonColor", QColor("#00ADD7")},
                                                {"dropShadow", true},
                                                {"pngImage", false}};
    // Without a source model the filter must load quietly and count nothing.
    QTest::newRow("SortFilterModel") << kControls + "SortFilterModel.qml" << QVariantMap{{"count", 0}};
    // Formats of the bare control. Inside the header the clock shows hours and minutes and a
    // numeric date, as headerTapsOpenLogin() checks.
    QTest::newRow("Clock") << kControls + "Clock.qml"
                           << QVariantMap{{"longPressMsec", 800},
                                          {"dateFormat", "ddd, d MMM yyyy"},
                                          {"timeFormat", "hh:mm:ss"}};
    QTest::newRow("Header") << kControls + "Header.qml" << QVariantMap{{"implicitHeight", 120.0}};
    QTest::newRow("Plate") << kControls + "Plate.qml" << QVariantMap{{"plateVisible", true}};
    // The expected icon is a QUrl, so the comparison is made on URLs and not on text.
    QTest::newRow("RowButton") << settings + "RowButton.qml"
                               << QVariantMap{{"margin", 15},
                                              {"fontColor", QColor("#e7e7e7")},
                                              {"rightAlignedIconSource",
                                               QUrl("qrc:/qml/images/Icons/arrow-right.svg")}};
}

void TestQmlControls::controlLoadsWithDefaults() {
    QFETCH(QString, url);
    QFETCH(QVariantMap, defaults);

    // No properties are passed, so everything read below is a default.
    QObject* control = create(url);
    QVERIFY(control);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        // For a name the control does not have, property() returns an invalid value. The next
        // check then reports the name, so a renamed property shows up as such and not as a wrong
        // value.
        QVariant actual = control->property(qPrintable(it.key()));
        QVERIFY2(actual.isValid(), qPrintable(it.key()));
        // QML may hold a number as a real where the table has an int. Converting to the expected
        // type makes them comparable, but a real converted to int is rounded: 16.4 would pass as
        // 16. Where fractions count, the table must hold a double, as with 1.0 for the letter
        // spacing.
        QVERIFY2(actual.convert(it.value().userType()), qPrintable(it.key()));
        QVERIFY2(actual == it.value(),
                 qPrintable(QString("%1: %2 != %3").arg(it.key(), actual.toString(), it.value().toString())));
    }
}

// Each row gives the title of the box, one table line, and the text and colour expected for it.
// Statuses are passed as text, bool or int, since the control has to cope with all three.
void TestQmlControls::bubbleTableColours_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QColor>("colour");

    // Passing an invalid QVariant as title leaves the key out altogether, which is not the same as
    // an empty title.
    auto row = [](const QVariant& title, const QVariant& status) {
        QVariantMap map{{"status", status}};
        if (title.isValid())
            map.insert("title", title);
        return map;
    };
    // Together with the Service, cartridge and Device State rows, this covers titles for which
    // particular values count as good or bad.
    QTest::newRow("reason disconnected")
        << "Barrier" << row("Reason", "Disconnected") << "Disconnected" << kRed;
    QTest::newRow("reason connected") << "Barrier" << row("Reason", "Connected") << "Connected" << kGreen;
    QTest::newRow("other row error") << "Dispenser" << row("Model", "Error") << "Error" << kRed;
    QTest::newRow("other row failed") << "Dispenser" << row("Model", "Failed") << "Failed" << kRed;
    // Plain text that reports neither success nor failure stays neutral.
    QTest::newRow("other row text") << "Dispenser" << row("Model", "ELR19093") << "ELR19093" << kBlue;
    QTest::newRow("service false") << "RFID" << row("Service", false) << "false" << kRed;
    QTest::newRow("service true") << "RFID" << row("Service", true) << "true" << kGreen;
    // The title goes to the control exactly as spelled here, and so does "Catridge Status" below.
    QTest::newRow("cartridge percent 0") << "Dispenser" << row("Catridge Percent", 0) << "0" << kRed;
    QTest::newRow("cartridge empty") << "Dispenser" << row("Catridge Status", "empty") << "empty" << kRed;
    // The same title with two numbers: 5 is expected in red and 2 in green, so here the value
    // decides the colour.
    QTest::newRow("device state 5") << "RFID" << row("Device State", 5) << "5" << kRed;
    QTest::newRow("device state 2") << "RFID" << row("Device State", 2) << "2" << kGreen;
    // For cameras the text changes too: "ON" is shown as "OK", "OFF" as "Error", and an empty
    // state as "Pending...".
    QTest::newRow("camera on") << "Camera" << row("alpr1", "ON") << "OK" << kGreen;
    QTest::newRow("camera off") << "Camera" << row("alpr1", "OFF") << "Error" << kRed;
    QTest::newRow("camera unknown") << "Camera" << row("alpr1", "") << "Pending..." << kAmber;
    // The line has no title at all; the test then also checks the replacement title.
    QTest::newRow("no title") << "Terminal" << row(QVariant(), "x") << "x" << kBlue;
}

void TestQmlControls::bubbleTableColours() {
    QFETCH(QString, box);
    QFETCH(QVariantMap, row);
    QFETCH(QString, shown);
    QFETCH(QColor, colour);

    // The list holds exactly one line, so the "rowValue" found below is sure to be the one under
    // test. No window is needed, since only property values are read.
    QObject* table = create(kControls + "CustomBubbleTable.qml",
                            {{"serviceTitle", box}, {"serviceList", QVariantList{row}}, {"width", 300}});
    QVERIFY(table);
    QQuickItem* value = findItem(table, "rowValue");
    QVERIFY(value);
    QCOMPARE(value->property("text").toString(), shown);
    QCOMPARE(value->property("color").value<QColor>(), colour);
    // The title is kept on the item around the value. Only the row without a title needs this
    // check.
    if (!row.contains("title"))
        QCOMPARE(value->parentItem()->property("rowTitle").toString(), QString("No Title"));
}

// The last two columns are how often each answer signal must have come. A plain message closes on
// a tap anywhere, while a dialog closes only through its buttons and ignores outside taps and
// Escape.
void TestQmlControls::popupClosing_data() {
    QTest::addColumn<bool>("isDialog");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<int>("yes");
    QTest::addColumn<int>("no");

    QTest::newRow("message, tap inside") << false << "inside" << false << 0 << 0;
    QTest::newRow("message, tap outside") << false << "outside" << false << 0 << 0;
    QTest::newRow("dialog, tap inside") << true << "inside" << true << 0 << 0;
    QTest::newRow("dialog, tap outside") << true << "outside" << true << 0 << 0;
    QTest::newRow("dialog, escape") << true << "escape" << true << 0 << 0;
    QTest::newRow("dialog, yes") << true << "buttonYes" << false << 1 << 0;
    QTest::newRow("dialog, no") << true << "buttonNo" << false << 0 << 1;
}

void TestQmlControls::popupClosing() {
    QFETCH(bool, isDialog);
    QFETCH(QString, action);
    QFETCH(bool, staysOpen);
    QFETCH(int, yes);
    QFETCH(int, no);

    QObject* popup =
        create(kControls + "CustomPopup.qml", {{"isDialog", isDialog}, {"text", "Are you sure?"}});
    QVERIFY(popup);
    // The popup needs a window before it can open, so this comes before the call to open().
    QVERIFY(show(popup));
    // Signals declared in QML have no C++ member function, so the spies name them as text through
    // SIGNAL().
    QSignalSpy yesSpy(popup, SIGNAL(buttonYesPressed()));
    QSignalSpy noSpy(popup, SIGNAL(buttonNoPressed()));
    QVERIFY(QMetaObject::invokeMethod(popup, "open"));
    // "opened" becomes true only when the opening transition has finished. A tap during the
    // transition could meet a popup that is still moving or not yet reacting.
    QTRY_VERIFY(popup->property("opened").toBool());

    auto* content = popup->property("contentItem").value<QQuickItem*>();
    QVERIFY(content);
    // Measured from the corner of the content, so the tap stays inside wherever the popup is
    // placed in the window.
    if (action == "inside")
        QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, content->mapToScene(QPointF(20, 20)).toPoint());
    else if (action == "outside")
        QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, QPoint(5, 5));
    else if (action == "escape")
        QTest::keyClick(mWindow.data(), Qt::Key_Escape);
    else {
        // For the remaining rows the action is the objectName of the button, so a new button row
        // needs no further branch here.
        QQuickItem* button = findItem(content, action);
        QVERIFY(button);
        QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, centreOf(button));
    }

    // Closing is waited for, because a popup stays visible until its closing transition has ended.
    if (staysOpen)
        QVERIFY(popup->property("visible").toBool());
    else
        QTRY_VERIFY(!popup->property("visible").toBool());
    // Checked for the rows without an answer too, so that merely dismissing a message never counts
    // as yes or no.
    QCOMPARE(yesSpy.count(), yes);
    QCOMPARE(noSpy.count(), no);
}

// Two results are expected for a range of 1 to 100: currentValue follows what was typed, while
// value is kept within the range. Typing "250" gives 250 and 100; text without a number gives 0
// and 1.
void TestQmlControls::spinBoxTypedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("currentValue");
    QTest::addColumn<int>("value");

    QTest::newRow("number") << "42" << 42 << 42;
    QTest::newRow("empty") << "" << 0 << 1;
    QTest::newRow("no number") << "abc" << 0 << 1;
    QTest::newRow("above range") << "250" << 250 << 100;
}

void TestQmlControls::spinBoxTypedText() {
    QFETCH(QString, text);
    QFETCH(int, currentValue);
    QFETCH(int, value);

    // Starts from 7, a value that no row expects, so a box that ignored the typed text would fail
    // in each row.
    QObject* box = create(kControls + "CustomSpinBox.qml",
                          {{"valueFrom", 1}, {"valueTo", 100}, {"currentValue", 7}, {"textType", "cards"}});
    QVERIFY(box);
    QCOMPARE(box->property("value").toInt(), 7);
    QCOMPARE(findItem(box, "rangeText")->property("text").toString(), QString("n: 1-100"));
    QCOMPARE(box->property("implicitWidth").toReal(), 3 * 10 + 40.0);

    QQuickItem* input = findItem(box, "valueInput");
    QVERIFY(input);
    // Sets the text directly instead of sending key presses, so the box needs neither a window nor
    // the focus.
    input->setProperty("text", text);
    QCOMPARE(box->property("currentValue").toInt(), currentValue);
    QCOMPARE(box->property("value").toInt(), value);
    // The typed text stays as typed.
    QCOMPARE(input->property("text").toString(), text);

    // Calling increase() from code does not emit valueModified, which a SpinBox sends only for
    // changes made by the user. The next line therefore sends it by hand to imitate a press on the
    // plus button.
    QVERIFY(QMetaObject::invokeMethod(box, "increase"));
    QMetaObject::invokeMethod(box, "valueModified");
    // Counting goes on from the value within the range and not from the typed number: "42" leads
    // to 43, "abc" to 2, and "250" stays at 100.
    QCOMPARE(box->property("currentValue").toInt(), qMin(value + 1, 100));
}

// Keys are listed row by row from the top left, three to a row. The style map holds only what
// differs from the defaults, so an empty map means the telephone order.
void TestQmlControls::numberPadLayouts_data() {
    QTest::addColumn<QVariantMap>("style");
    QTest::addColumn<QStringList>("keys");

    // The left arrow key's text. It is written as a code point and is also part of the key's
    // objectName.
    const QString arrow = QString(QChar(0x2190));
    QTest::newRow("telephone") << QVariantMap{}
                               << QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", arrow, "0", "CLR"};
    QTest::newRow("keypad") << QVariantMap{{"phoneLayout", false}}
                            << QStringList{"7", "8", "9", "4", "5", "6", "1", "2", "3", arrow, "0", "CLR"};
    // All twelve keys are replaced, including the two in the bottom corners.
    QTest::newRow("custom") << QVariantMap{{"overrideModel", true},
                                           {"customModel", QStringList{"A", "B", "C", "D", "E", "F", "G", "H",
                                                                       "I", "J", "K", "L"}}}
                            << QStringList{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"};
}

void TestQmlControls::numberPadLayouts() {
    QFETCH(QVariantMap, style);
    QFETCH(QStringList, keys);

    QObject* pad = create(kControls + "NumberPad.qml");
    QVERIFY(pad);
    auto* padStyle = pad->property("style").value<QObject*>();
    QVERIFY(padStyle);
    // The style is changed after the pad has been created, so the pad has to rebuild its keys from
    // the new settings.
    for (auto it = style.cbegin(); it != style.cend(); ++it)
        padStyle->setProperty(qPrintable(it.key()), it.value());
    QVERIFY(show(pad));

    for (int i = 0; i < keys.size(); ++i) {
        // Keys are named after their text, so this lookup already fails if a key is missing from
        // the layout.
        QQuickItem* key = findItem(pad, "calc_" + keys[i]);
        QVERIFY2(key, qPrintable(keys[i]));
        // The remainder gives the column and the whole division the row. For i = 7 that is column
        // 1 and row 2, so (124, 154). The comparison is retried because items may only be placed
        // in a later layout pass.
        QTRY_COMPARE(key->position(), QPointF((i % 3) * (118 + 6), (i / 3) * (70 + 7)));
        // Indexes 9 and 11 are the bottom corners. They are coloured by place and not by text: "J"
        // and "L" of the custom layout are grey as well.
        const bool special = i == 9 || i == 11;
        QCOMPARE(key->property("color").value<QColor>(), special ? QColor("#D6D6D6") : QColor(Qt::white));
    }
}

void TestQmlControls::numberPadCallsHostAndDisablesKeys() {
    // The pad calls functions of the page that holds it.
    QObject* host = createFromData(R"(
        import QtQuick 2.15
        import "qrc:/qml/controls"
        Item {
            property string lastCall
            function calcNumberPressed(key) { lastCall = "number " + key }
            function customLeftPressed(key) { lastCall = "left " + key }
            function customRightPressed(key) { lastCall = "right " + key }
            NumberPad { objectName: "pad" }
        }
    )");
    QVERIFY(host);
    QVERIFY(show(host));
    QObject* pad = findItem(host, "pad");
    QVERIFY(pad);

    const QString arrow = QString(QChar(0x2190));
    // One case for each host function and a second number: digits arrive through
    // calcNumberPressed, the bottom left key through customLeftPressed and the bottom right one
    // through customRightPressed, each with the text of the key.
    const QList<QPair<QString, QString>> taps{
        {"5", "number 5"}, {"0", "number 0"}, {arrow, "left " + arrow}, {"CLR", "right CLR"}};
    for (const auto& tap : taps) {
        QQuickItem* key = findItem(pad, "calc_" + tap.first);
        QVERIFY(key);
        // The click is delivered before this call returns, so lastCall can be read right after it.
        QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, centreOf(key));
        QCOMPARE(host->property("lastCall").toString(), tap.second);
    }

    // A usable key must be both enabled and fully opaque, so a key that is disabled but not
    // dimmed, or the reverse, does not count. The key must exist, as the pointer is not checked.
    auto keyEnabled = [&](const QString& text) {
        QQuickItem* key = findItem(pad, "calc_" + text);
        return key->isEnabled() && qFuzzyCompare(key->opacity(), 1.0);
    };
    // Positions and not key texts: in the telephone layout 0 is "1" and 11 is "CLR".
    const QVariant someKeys = QVariantList{0, 11};
    // Parameters of a QML function without declared types are QVariants, so each argument has to
    // be passed as one or the call is not matched.
    QVERIFY(
        QMetaObject::invokeMethod(pad, "controlButtons", Q_ARG(QVariant, false), Q_ARG(QVariant, someKeys)));
    QVERIFY(!keyEnabled("1"));
    QVERIFY(!keyEnabled("CLR"));
    // A neighbour that is not in the list must be left alone.
    QVERIFY(keyEnabled("2"));
    QCOMPARE(findItem(pad, "calc_1")->opacity(), 0.3);
    // Cleared first, because lastCall still holds "right CLR" from the taps above and would hide
    // whether the next tap did anything.
    host->setProperty("lastCall", QString());
    QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, centreOf(findItem(pad, "calc_1")));
    QCOMPARE(host->property("lastCall").toString(), QString());

    // An empty list means all keys.
    QVERIFY(QMetaObject::invokeMethod(pad, "controlButtons", Q_ARG(QVariant, false),
                                      Q_ARG(QVariant, QVariantList{})));
    for (const QString text : {"1", "5", "0", "CLR"})
        QVERIFY2(!keyEnabled(text), qPrintable(text));

    // Enabling everything must also bring back "1" and "CLR", which were disabled twice, once by
    // position and once with the rest.
    QVERIFY(QMetaObject::invokeMethod(pad, "controlButtons", Q_ARG(QVariant, true),
                                      Q_ARG(QVariant, QVariantList{})));
    for (const QString& text : QStringList{"1", "5", "0", "CLR", arrow})
        QVERIFY2(keyEnabled(text), qPrintable(text));
}

// The message is 960 characters long, so that when opened it needs more than the 150 the row may
// grow to.
void TestQmlControls::messageRowExpandsAndDeletes() {
    QObject* row =
        create(kControls + "MessageRowItem.qml", {{"title", "Application started"},
                                                  {"message", QString("A long message. ").repeated(60)},
                                                  {"time", "12:00:00"},
                                                  {"isExpandable", true}});
    QVERIFY(row);
    // Not set by the test: it has to follow from the time being given.
    QCOMPARE(row->property("hasTime").toBool(), true);
    QVERIFY(show(row));
    auto* item = qobject_cast<QQuickItem*>(row);
    QSignalSpy clicked(row, SIGNAL(clicked()));
    QSignalSpy deleted(row, SIGNAL(deleteRequest()));
    const qreal collapsedHeight = item->height();
    // Makes sure that the 150 expected further down comes from expanding the row.
    QVERIFY(collapsedHeight < 150);

    QQuickItem* trash = findItem(row, "trashButton");
    QVERIFY(trash);
    // The button exists from the start but may only be seen, and so tapped, while the row is
    // expanded.
    QVERIFY(!trash->isVisible());
    // A point near the top of the row, which is inside it in the collapsed state too.
    QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, QPoint(100, 20));
    QCOMPARE(row->property("expanded").toBool(), true);
    QCOMPARE(clicked.count(), 1);
    // A long message is cut off at the row's greatest height.
    QCOMPARE(item->height(), 150.0);

    QVERIFY(trash->isVisible());
    // Only a request is sent: the row itself stays, which the rest of the test relies on.
    QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, centreOf(trash));
    QCOMPARE(deleted.count(), 1);

    QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, QPoint(100, 20));
    QCOMPARE(row->property("expanded").toBool(), false);
    QCOMPARE(item->height(), collapsedHeight);
    // Two and not three: the tap on the trash button must not count as a click on the row.
    QCOMPARE(clicked.count(), 2);
}

// With the latch on, the row acts as a switch: the first tap presses it and the second lets it go.
// Each tap sends just one of the two signals.
void TestQmlControls::messageRowLatches() {
    QObject* row =
        create(kControls + "MessageRowItem.qml", {{"title", "Barrier"}, {"enableLatchButton", true}});
    QVERIFY(row);
    QVERIFY(show(row));
    QSignalSpy pressed(row, SIGNAL(pressed()));
    QSignalSpy released(row, SIGNAL(released()));

    QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, QPoint(100, 20));
    QCOMPARE(row->property("state").toString(), QString("pressed"));
    QCOMPARE(pressed.count(), 1);
    QCOMPARE(released.count(), 0);
    // A latching row must not open on a tap, even though the same tap expands an expandable row in
    // the test above.
    QCOMPARE(row->property("expanded").toBool(), false);

    QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, QPoint(100, 20));
    // QString() is the name of Qt Quick's base state, so the row has left "pressed".
    QCOMPARE(row->property("state").toString(), QString());
    QCOMPARE(pressed.count(), 1);
    QCOMPARE(released.count(), 1);
    // Retried because the colour may take a moment to change back, whereas the state changes at
    // once.
    QTRY_COMPARE(row->property("color").value<QColor>(), QColor(Qt::white));
}

// Two taps lie just below the number that opens the login and three just reach it.
void TestQmlControls::headerTapsOpenLogin_data() {
    QTest::addColumn<int>("taps");
    QTest::addColumn<int>("expected");

    QTest::newRow("two taps") << 2 << 0;
    QTest::newRow("three taps") << 3 << 1;
}

void TestQmlControls::headerTapsOpenLogin() {
    QFETCH(int, taps);
    QFETCH(int, expected);

    // Has to exist before the taps, since their log messages are counted below.
    LogCapture log;
    QObject* header = create(kControls + "Header.qml");
    QVERIFY(header);
    QVERIFY(show(header));
    QQuickItem* clock = findItem(header, "clock");
    QVERIFY(clock);
    // The text may still be empty right after loading, so the format is checked only once there is
    // something to check.
    QTRY_VERIFY(!findItem(clock, "timeText")->property("text").toString().isEmpty());
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d$")
                .match(findItem(clock, "timeText")->property("text").toString())
                .hasMatch());
    QVERIFY(QRegularExpression("^\\d\\d-\\d\\d-\\d{4}$")
                .match(findItem(clock, "dateText")->property("text").toString())
                .hasMatch());

    QSignalSpy magic(header, SIGNAL(magicButtonPressed()));
    // The taps follow one another without a pause, so they fall into the same counting period of
    // the clock.
    for (int i = 0; i < taps; ++i)
        QTest::mouseClick(mWindow.data(), Qt::LeftButton, {}, centreOf(clock));
    QCOMPARE(log.count(QtDebugMsg, "[QML] Clock tapped."), taps);
    // The third tap alone must not open the login; the decision is made when the press time runs
    // out.
    QCOMPARE(magic.count(), 0);

    // The message carries the number of taps counted, so three taps that were taken as separate
    // presses would not match it.
    const QString expired = QString("[QML][Clock] Press time expired : %1 click(s)").arg(taps);
    // Waiting for this message gives both rows a fixed moment to check the signal. With two taps
    // no signal ever comes, so there would be nothing else to wait for.
    QTRY_COMPARE(log.count(QtDebugMsg, expired), 1);
    QCOMPARE(magic.count(), expected);
}

void TestQmlControls::sortFilterModelFilters() {
    // shown() reads the names from the group called "visible" and first compares its size with the
    // model's count. If they differ it returns a sentence instead of names, so the failing
    // comparison prints the reason.
    QObject* host = createFromData(R"(
        import QtQuick 2.15
        import "qrc:/qml/controls"
        Item {
            property alias model: sorted
            function shown() {
                const names = [];
                let group = null;
                for (let g = 0; g < sorted.groups.length; ++g)
                    if (sorted.groups[g].name === "visible")
                        group = sorted.groups[g];
                if (group.count !== sorted.count)
                    return "count " + sorted.count + " differs from the group's " + group.count;
                for (let i = 0; i < group.count; ++i)
                    names.push(group.get(i).model.name);
                return names.join(",");
            }
            function onlyErrors() {
                sorted.filterAcceptsItem = function (item) { return item.name.indexOf("error") === 0; };
            }
            function add(name) { source.append({ "name": name }); }
            ListModel {
                id: source
                ListElement { name: "error 1" }
                ListElement { name: "info 1" }
                ListElement { name: "error 2" }
            }
            SortFilterModel {
                id: sorted
                model: source
                delegate: Item {}
            }
        }
    )");
    QVERIFY(host);
    auto shown = [host] {
        QVariant names;
        QMetaObject::invokeMethod(host, "shown", Q_RETURN_ARG(QVariant, names));
        return names.toString();
    };
    // Before a filter is set, everything passes in the order of the source.
    QCOMPARE(shown(), QString("error 1,info 1,error 2"));

    // Replaces the filter function on a filled model, which must sort out the existing entries
    // again without a call to refresh them. Only names that begin with "error" remain.
    QVERIFY(QMetaObject::invokeMethod(host, "onlyErrors"));
    QCOMPARE(shown(), QString("error 1,error 2"));

    // Entries added later have to pass the filter too: "info 2" must stay hidden and "error 3"
    // must appear at the end.
    QVERIFY(QMetaObject::invokeMethod(host, "add", Q_ARG(QVariant, "info 2")));
    QVERIFY(QMetaObject::invokeMethod(host, "add", Q_ARG(QVariant, "error 3")));
    QCOMPARE(shown(), QString("error 1,error 2,error 3"));
}

void TestQmlControls::imagesPresent_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");

    // A default QSize is invalid, which tells the test to check only that the picture can be read.
    const QSize any;
    const QStringList svgIcons{"chevron-down", "valid",    "invalid",     "warning",      "ticket",
                               "diagnostic",   "region",   "audio",       "brightness-2", "network",
                               "update",       "log",      "arrow-right", "chevron-left", "chevron-right",
                               "lock",         "clock",    "trash",       "search",       "calendar",
                               "brightness",   "cloud",    "drawer",      "nfc",          "qr-code",
                               "retry",        "settings", "system",      "user-icon"};
    for (const QString& icon : svgIcons)
        QTest::newRow(qPrintable(icon)) << QString(":/qml/images/Icons/%1.svg").arg(icon) << any;
    // 265.72 by 73.87, which the reader cuts to whole pixels.
    QTest::newRow("logo") << ":/qml/images/Icons/diro-logo-top-gr.svg" << QSize(265, 73);
    // These rows get the ending in their name, because "drawer" exists as SVG and as PNG and the
    // two rows would otherwise share a name.
    for (const QString png : {"menu", "back", "drawer"})
        QTest::newRow(qPrintable(png + QString(".png")))
            << QString(":/qml/images/Icons/%1.png").arg(png) << QSize(20, 20);
    QTest::newRow("gr flag") << ":/qml/images/Flags/gr.png" << QSize(60, 61);
    QTest::newRow("ie flag") << ":/qml/images/Flags/ie.png" << QSize(60, 61);
    QTest::newRow("uk flag") << ":/qml/images/Flags/uk.png" << QSize(60, 61);
    QTest::newRow("us flag") << ":/qml/images/Flags/us.png" << QSize(60, 61);
}

void TestQmlControls::imagesPresent() {
    QFETCH(QString, path);
    QFETCH(QSize, size);

    QVERIFY2(QFile::exists(path), qPrintable(path));
    QImageReader reader(path);
    // Decodes the whole picture, so a damaged file fails here even though it exists. For the SVG
    // files this also needs Qt's SVG image plugin.
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(path + ": " + reader.errorString()));
    if (size.isValid())
        QCOMPARE(image.size(), size);
}

void TestQmlControls::fontPresent() {
    QFile font(":/qml/fonts/DejaVuSans.ttf");
    QVERIFY(font.exists());
    // Returns -1 if the file is not a usable font.
    const int id = QFontDatabase::addApplicationFont(font.fileName());
    QVERIFY(id >= 0);
    // The family name and not the file name is what QML refers to; it is the default family of
    // CustomButton in the table above.
    QVERIFY(QFontDatabase::applicationFontFamilies(id).contains("DejaVu Sans"));
}

// A text is found by its context together with the exact English source, so changing either in the
// QML loses the translation. An empty Greek column means that no entry is expected.
void TestQmlControls::greekTranslation_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("greek");

    QTest::newRow("dispense") << "DispenseScreen"
                              << "Press button to issue card"
                              << "Πατήστε το κουμπί για έκδοση κάρτας";
    QTest::newRow("busy plate") << "Busy"
                                << "License Plate"
                                << "Πινακίδα Οχήματος";
    QTest::newRow("manager") << "GUIManager"
                             << "Please wait"
                             << "Παρακαλώ περιμένετε";
    QTest::newRow("login") << "Login"
                           << "Pin"
                           << "Κωδικός";
    QTest::newRow("out of order") << "OutOfOrder"
                                  << "Out-of-order"
                                  << "Προσωρινά Εκτός Λειτουργίας";
    // Texts without an entry show in English.
    QTest::newRow("clear key") << "NumberPad"
                               << "CLR"
                               << "";
    // "Please wait" is translated for GUIManager in the row above, but that entry must not serve
    // another context.
    QTest::newRow("other context") << "Success"
                                   << "Please wait"
                                   << "";
}

void TestQmlControls::greekTranslation() {
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, greek);

    QTranslator translator;
    QVERIFY(translator.load(kTranslation));
    QCOMPARE(translator.language(), QString("el_GR"));
    // The translator is asked directly and never installed, so no other test sees it. Without an
    // entry translate() gives a null string, which compares equal to the empty one in the table.
    QCOMPARE(translator.translate(qPrintable(context), qPrintable(source)), greek);
}

// The contexts of the controls' texts are their file names, as the translation expects.
void TestQmlControls::controlsFollowLanguage() {
    // Set before the plate is created, for this is the machine type with which its container part
    // is expected to be visible.
    mTerminal->insert("type", "CARD_COLLECTION_MACHINE");
    QObject* popup = create(kControls + "CustomPopup.qml", {{"isDialog", true}});
    QObject* plate = create(kControls + "Plate.qml");
    QVERIFY(popup && plate);
    QQuickItem* content = popup->property("contentItem").value<QQuickItem*>();
    // The English text is checked first, so the Greek one below is known to come from the switch.
    QCOMPARE(findItem(content, "buttonYes")->property("text").toString(), QString("Yes"));
    QVERIFY(findItem(plate, "containerColumn")->isVisible());

    QTranslator translator;
    QVERIFY(translator.load(kTranslation));
    QCoreApplication::installTranslator(&translator);
    // Installing a translator does not change texts already on show. This evaluates the bindings
    // that use qsTr() again, so it must come after the installation.
    mEngine->retranslate();
    QCOMPARE(findItem(content, "buttonYes")->property("text").toString(), QString("Ναι"));
    QCOMPARE(findItem(content, "buttonNo")->property("text").toString(), QString("Όχι"));
    QCOMPARE(findItem(plate, "containerCaption")->property("text").toString(), QString("Πινακίδα Φορτίου"));

    // The answer is told by the translated text too.
    QSignalSpy yes(popup, SIGNAL(buttonYesPressed()));
    QVERIFY(QMetaObject::invokeMethod(popup, "answer", Q_ARG(QVariant, QString("Ναι"))));
    QCOMPARE(yes.count(), 1);
    // If a check above fails and this line is not reached, the translator still takes itself out
    // of the application when it is destroyed, so later tests stay in English.
    QCoreApplication::removeTranslator(&translator);
}

void TestQmlControls::styleConfigurationAtRoot() {
    // QSettings reports no error for a missing file and just returns empty values, so its
    // existence is checked separately. Qt Quick Controls looks for this file at the root of the
    // resources.
    QVERIFY(QFile::exists(":/qtquickcontrols2.conf"));
    QSettings conf(":/qtquickcontrols2.conf", QSettings::IniFormat);
    QCOMPARE(conf.value("Material/Primary").toString(), QString("#00ADD7"));
    QCOMPARE(conf.value("Material/Accent").toString(), QString("#00ADD7"));
    QCOMPARE(conf.value("Material/Theme").toString(), QString("Light"));
    QCOMPARE(conf.value("Universal/Accent").toString(), QString("#30c1fd"));
    QCOMPARE(conf.value("Universal/Theme").toString(), QString("Dark"));

    // The style takes the accent colour from there.
    QObject* item = createFromData(R"(
        import QtQuick 2.15
        import QtQuick.Controls.Material 2.15
        Item { property color accent: Material.accent; property bool light: Material.theme === Material.Light }
    )");
    QVERIFY(item);
    QCOMPARE(item->property("accent").value<QColor>(), QColor("#00ADD7"));
    QVERIFY(item->property("light").toBool());
}

// The controls side by side as a page would hold them, with the Controls 2 module
// imported too; the picture is saved for a look at the drawing. The software
// renderer used in the tests leaves out the tinted icons and the shadows; run the
// test with a display and without QT_QUICK_BACKEND for the whole picture.
void TestQmlControls::controlSheet() {
    // Filled in before the sheet is created so that the plate has something to show.
    mManager->insert("plate", "ABC-1234");
    mManager->insert("container", "MSCU1234567");
    mTerminal->insert("type", "CARD_COLLECTION_MACHINE");
    // RoundButton is also a type of Controls 2, where icon is a group of properties and not a
    // text. The sheet therefore loads only if the program's own control is the one chosen. The
    // three empty functions stand in for the page functions that the number pad calls.
    QObject* sheet = createFromData(R"(
        import QtQuick 2.15
        import QtQuick.Controls 2.15
        import QtQuick.Controls.Material 2.15
        import "qrc:/qml/controls"
        import "qrc:/qml/screens/settings"
        Rectangle {
            width: 1024; height: 600
            color: "#FFFFFF"
            function calcNumberPressed(key) {}
            function customLeftPressed(key) {}
            function customRightPressed(key) {}
            Header { id: header; width: parent.width; height: 120 }
            Plate { id: plate; anchors.top: header.bottom; width: 700; plateTypeLang1: "Πίσω Πινακίδα Οχήματος"; plateTypeLang2: "Rear License Plate" }
            Column {
                x: 10; y: 320; spacing: 8; width: 300
                TextBox { width: 300; text: "Press button to issue card"; textBold: true }
                ImageBox { width: 300; icon: "qrc:/qml/images/Icons/valid.svg"; iconColor: "#41b987" }
                Row {
                    spacing: 8
                    CustomButton { text: "Flat" }
                    CustomButton { text: "Raised"; flat: false; color: Material.accent; icon: "qrc:/qml/images/Icons/retry.svg"; iconColor: "white" }
                    RoundButton { icon: "qrc:/qml/images/Icons/settings.svg" }
                }
                CustomSpinBox { valueFrom: 1; valueTo: 250; currentValue: 1; textType: "cards" }
            }
            Column {
                x: 330; y: 320; spacing: 8; width: 260
                CustomBubbleTable {
                    width: 260; serviceTitle: "Barrier"; ledActive: true; ledColor: Material.color(Material.Green)
                    serviceList: [{ "title": "Reason", "status": "Connected" }, { "title": "State", "status": 3 }, { "title": "Model", "status": "Error" }]
                }
                MessageRowItem { width: 260; title: "Application started"; time: "12:00:00"; message: "Started"; expanded: true }
            }
            NumberPad { x: 640; y: 290; scale: 0.8; transformOrigin: Item.TopLeft }
            RowButton { x: 330; y: 540; width: 300; height: 60; text: "Terminal"; hint: "Terminal information and settings"; buttonIcon: "qrc:/qml/images/Icons/ticket.svg" }
        }
    )");
    QVERIFY(sheet);
    QVERIFY(show(sheet));
    QImage picture = mWindow->grabWindow();
    // Not every platform lets a window read back its own picture, so the second try copies it from
    // the screen.
    if (picture.isNull())
        picture = mWindow->screen()->grabWindow(mWindow->winId()).toImage();
    // Skips instead of failing, since this says nothing about the controls. Loading and showing
    // the sheet has been checked by now, and cleanup() still looks at the warnings.
    if (picture.isNull())
        QSKIP("This platform cannot grab the window");
    // GATE_BINARY_DIR must be defined by the build as a quoted string, because it is joined to the
    // literal next to it at compile time.
    const QString dir = QStringLiteral(GATE_BINARY_DIR "/artefacts");
    // Creates missing parent directories as well and also succeeds if the directory is already
    // there.
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(picture.save(dir + "/qml-controls.png"));
}

// Provides main() with the GUI application object that windows and fonts need. The include after
// it is required because a class with Q_OBJECT is defined in this .cpp file and not in a header.
QTEST_MAIN(TestQmlControls)
#include "tst_qmlcontrols.moc"
