// The main window and the passage screens as the program compiles them in,
// loaded with stand-ins for the interface objects: the window follows the
// manager's screen, shows only that screen with its texts, follows the language,
// and leaves a picture of every passage screen under build/artefacts.

#include "QuickTree.h"
#include "common/LogCapture.h"

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QScopedPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTranslator>
#include <QtTest>

// The interface manager as the interface files see it.
class StandInManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screen MEMBER mScreen NOTIFY screenChanged)
    Q_PROPERTY(QString language MEMBER mLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message MEMBER mMessage NOTIFY messageChanged)
    Q_PROPERTY(QString messageTr MEMBER mMessageTr NOTIFY messageTrChanged)
    Q_PROPERTY(QString outOfOrderReason MEMBER mOutOfOrderReason NOTIFY outOfOrderReasonChanged)
    Q_PROPERTY(QString plate MEMBER mPlate NOTIFY plateChanged)
    Q_PROPERTY(QString container MEMBER mContainer NOTIFY containerChanged)
    Q_PROPERTY(bool showCursor MEMBER mShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(QColor screenSaverBg MEMBER mScreenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg MEMBER mScreenSaverImg NOTIFY screenSaverImgChanged)
public:
    using QObject::QObject;
    // Shares languageChanged with the language property, so a write to language also makes the
    // bindings that read dynTr run again.
    QString dynTr() const { return {}; }
    // Public so that windowFrame can read it directly; it starts at zero in each test because init
    // builds a new manager.
    int maintenanceRequests = 0;

public slots:
    // Only counts the request and leaves the screen property alone, so the window stays on the
    // screen it was showing.
    void setMaintenanceScreen() { ++maintenanceRequests; }
    // Takes the argument and drops it: neither settingsAccessGranted nor settingsAccessDenied
    // follows.
    void settingsLoginRequest(const QString&) {}

signals:
    void settingsAccessGranted();
    void settingsAccessDenied();
    // The setter that moc generates for a MEMBER property emits the notify signal only when the
    // new value differs from the held one. Writing "Busy" over "Busy" signals nothing, so a test
    // that needs a change has to write another value in between.
    void screenChanged();
    void languageChanged();
    void messageChanged();
    void messageTrChanged();
    void outOfOrderReasonChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();

private:
    // The tests write these through setProperty, by property name, since only that path emits the
    // notify signals the bindings wait for.
    QString mScreen, mLanguage, mMessage, mMessageTr, mPlate, mContainer;
    // The "out of order" row of showsOnlyNamedScreen expects this text without setting it, so the
    // two must change together.
    QString mOutOfOrderReason{"Barrier inactive"};
    // Must start false: windowFrame first checks for the blank pointer and then turns it on.
    bool mShowCursor = false;
    // screenSaverLoads expects this same colour on the loaded page.
    QColor mScreenSaverBg = QColor("#000000");
    QString mScreenSaverImg = QStringLiteral("qrc:/qml/images/Icons/diro-logo-top-gr.svg");
};

// The camera list lives in an object of its own, as the interface files reach it through the
// terminal's cameras property and listen there for camerasIPsChanged.
class StandInCameras : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList camerasIPsList MEMBER mList NOTIFY camerasIPsChanged)
public:
    using QObject::QObject;

signals:
    void camerasIPsChanged();

private:
    // windowFrame expects this single entry at start, before it writes a longer list.
    QStringList mList{"10.0.0.11"};
};

// The terminal as the interface files see it. It owns its cameras object, while serialNum and type
// are plain values that a test may overwrite.
class StandInTerminal : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString serialNum MEMBER mSerialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString type MEMBER mType NOTIFY typeChanged)
    Q_PROPERTY(QObject* cameras READ cameras CONSTANT)
public:
    using QObject::QObject;
    // Points at a member, so the pointer is valid only as long as the terminal lives. The property
    // is CONSTANT: the object stays the same and only its list changes, which camerasIPsChanged
    // reports.
    QObject* cameras() { return &mCameras; }

signals:
    void serialNumChanged();
    void typeChanged();

private:
    // Shown on the InitPage screen, whose row in showsOnlyNamedScreen_data repeats it.
    QString mSerialNum{"SN-0042"};
    QString mType{"CARD_VENDING_MACHINE"};
    StandInCameras mCameras;
};

// Qt Test calls initTestCase once, then init and cleanup around each test function and around each
// data row. A row therefore starts from a newly loaded window on "Busy" with default properties,
// and a QML warning raised in one row is reported in the cleanup of that row.
class TestQmlScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void windowFrame();
    void showsOnlyNamedScreen_data();
    void showsOnlyNamedScreen();
    void outOfOrderFollowsTheReason_data();
    void outOfOrderFollowsTheReason();
    void followsLanguage();
    void screenSaverLoads();
    void diagnosticsRules_data();
    void diagnosticsRules();
    void triggerRows();

private:
    // Searches from the content item, thus the whole window, and needs the mWindow that init sets.
    // Where the item of one particular screen is meant, the tests call findItem on that screen
    // instead.
    QQuickItem* find(const QString& name) const { return findItem(mWindow->contentItem(), name); }
    static bool imagesReady(QQuickItem* item);
    void savePicture(const QString& name);

    // Declared first, the engine would be destroyed last if left to the destructor, after the
    // objects its bindings read. cleanup therefore resets it by hand before anything else goes.
    QScopedPointer<QQmlApplicationEngine> mEngine;
    QScopedPointer<StandInManager> mManager;
    QScopedPointer<StandInTerminal> mTerminal;
    // Nested as the interface files read them: network holds ethernet, which holds ipv4. The outer
    // maps keep only pointers to the inner ones, which these members own.
    QScopedPointer<QQmlPropertyMap> mIpv4, mEthernet, mNetwork;
    QScopedPointer<LogCapture> mLog;
    // Not owned: the window is a root object of mEngine and dies with it.
    QQuickWindow* mWindow = nullptr;
    // Collected by the handler connected in init and judged in cleanup; a single entry fails the
    // test.
    QStringList mWarnings;
};

// Each name is both a value of the manager's screen property and the object name of the loader for
// that screen. A screen missing here would not be checked for staying hidden while another is
// shown.
const QStringList kScreens{"Busy",  "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage",
                           "Login", "NotSent",       "OutOfOrder",     "Settings",    "Success"};

// Runs once before the first init, because the settings below have to be in place before any QML
// is loaded.
void TestQmlScreens::initTestCase() {
    // Registers the compiled-in files that the qrc paths below refer to. The explicit call matters
    // when the resources come from a static library, where the linker can drop their automatic
    // registration.
    Q_INIT_RESOURCE(qml);
    // The style has to be chosen before the first QML file that imports the controls is loaded;
    // later calls have no effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // windowFrame expects this value in the "version" item, with a "v" before it.
    QCoreApplication::setApplicationVersion("1.2.3");
}

// A fresh engine and window per test, so that no test sees another's screen,
// language or translator.
void TestQmlScreens::init() {
    mWarnings.clear();
    // Created ahead of the engine so that it also catches what the window logs while loading;
    // windowFrame counts one such message.
    mLog.reset(new LogCapture);
    mManager.reset(new StandInManager);
    mTerminal.reset(new StandInTerminal);
    // A QQmlPropertyMap lets QML read its keys as properties, so network.ethernet.ipv4.address
    // resolves without a class for each level.
    mIpv4.reset(new QQmlPropertyMap);
    mIpv4->insert("address", "192.168.10.20");
    mIpv4->insert("mask", "255.255.255.0");
    mIpv4->insert("gateway", "192.168.10.1");
    mEthernet.reset(new QQmlPropertyMap);
    // Stored as QObject* so that QML sees an object and can go on to its keys.
    mEthernet->insert("ipv4", QVariant::fromValue<QObject*>(mIpv4.data()));
    mNetwork.reset(new QQmlPropertyMap);
    mNetwork->insert("ethernet", QVariant::fromValue<QObject*>(mEthernet.data()));

    mEngine.reset(new QQmlApplicationEngine);
    // Connected before load, so warnings from creating the window and from its first bindings are
    // collected as well.
    connect(mEngine.data(), &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
        for (const QQmlError& warning : warnings)
            mWarnings.append(warning.toString());
    });
    // The context names must exist before load: the bindings look them up when they are first
    // evaluated, and an unknown name would raise a warning that fails the test in cleanup.
    QQmlContext* context = mEngine->rootContext();
    context->setContextProperty("manager", mManager.data());
    context->setContextProperty("network", mNetwork.data());
    context->setContextProperty("terminal", mTerminal.data());
    // Set before load, so the window comes up on a known screen and not on an empty name.
    mManager->setProperty("screen", "Busy");
    mEngine->load(QUrl("qrc:/qml/main.qml"));
    // A QML file that fails to load leaves no root object. The check returns here, before first()
    // is called on an empty list.
    QCOMPARE(mEngine->rootObjects().size(), 1);
    mWindow = qobject_cast<QQuickWindow*>(mEngine->rootObjects().first());
    QVERIFY(mWindow);
    // Frame swaps, which savePicture waits for, come only once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(mWindow));
}

void TestQmlScreens::cleanup() {
    // The engine goes first, while the manager, the terminal and the maps still exist; otherwise
    // bindings could run against deleted objects and raise warnings of their own.
    mEngine.reset();
    // The engine has just deleted the window, so the pointer would dangle.
    mWindow = nullptr;
    mLog.reset();
    // Comes last so that warnings raised during the teardown count too. Each one fails the test,
    // even when its own checks passed, and is printed with the text QQmlError gives, which names
    // the file and line.
    QVERIFY2(mWarnings.isEmpty(), qPrintable(mWarnings.join('\n')));
}

// The icons load asynchronously; a picture taken before would miss them.
bool TestQmlScreens::imagesReady(QQuickItem* item) {
    // The image class is private to Qt Quick, so it is recognised by its class name and its status
    // is read as a number. Only the loading status holds up the caller: an image without a source
    // or with a failed load counts as finished, so the wait cannot hang on it.
    if (item->inherits("QQuickImage") && item->property("status").toInt() == 2 /* Loading */)
        return false;
    // Walks the whole subtree and stops at the first image still loading.
    for (QQuickItem* child : item->childItems())
        if (!imagesReady(child))
            return false;
    // Reached when neither this item nor anything below it is loading; an item without images is
    // ready at once.
    return true;
}

// The software renderer of the test run leaves out the tinted icons; run the
// test with a display and without QT_QUICK_BACKEND for the whole picture.
void TestQmlScreens::savePicture(const QString& name) {
    // The spy is set up before update is called, so the swap that this update causes cannot be
    // missed.
    QSignalSpy swapped(mWindow, &QQuickWindow::frameSwapped);
    mWindow->update();
    QTRY_VERIFY(swapped.count() > 0);
    // Grabbed only after a swapped frame, so that the picture holds the state the test has just
    // set.
    QImage picture = mWindow->grabWindow();
    // Where the window itself cannot be read back, its area is taken from the screen instead.
    if (picture.isNull())
        picture = mWindow->screen()->grabWindow(mWindow->winId()).toImage();
    // QSKIP and the QVERIFY checks here return from this helper only; the calling test goes on
    // with its next statement.
    if (picture.isNull())
        QSKIP("This platform cannot grab the window");
    // The macro must expand to a string literal, since it is joined to the next one at compile
    // time.
    const QString dir = QStringLiteral(GATE_BINARY_DIR "/artefacts");
    // mkpath also succeeds when the directory is already there, so repeated runs and rows can
    // share it.
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(picture.save(dir + "/screen-" + name + ".png"));
}

void TestQmlScreens::windowFrame() {
    // Counts the messages captured since init, so one means that the main file was loaded exactly
    // once for this window.
    QCOMPARE(mLog->count(QtDebugMsg, "MAIN QML LOADED"), 1);
    QCOMPARE(mWindow->title(), QString("RARUVedidede"));
    QCOMPARE(mWindow->size(), QSize(1024, 600));
    QCOMPARE(mWindow->color(), QColor("#FFFFFF"));
    QVERIFY(!(mWindow->flags() & Qt::FramelessWindowHint));
    QCOMPARE(find("version")->property("text").toString(), QString("v1.2.3"));

    // The camera list is read at start and again when the cameras change.
    QCOMPARE(mWindow->property("cameraList").toStringList(), QStringList{"10.0.0.11"});
    // Written through the terminal's own object, the one the window listens to. The notify signal
    // is delivered within setProperty, so the new list can be compared at once, without waiting.
    auto* cameras = mTerminal->cameras();
    cameras->setProperty("camerasIPsList", QStringList{"10.0.0.11", "10.0.0.12"});
    QCOMPARE(mWindow->property("cameraList").toStringList(), QStringList({"10.0.0.11", "10.0.0.12"}));

    // The pointer shows only when the settings ask for it.
    QQuickItem* cursorArea = find("cursorArea");
    QVERIFY(cursorArea);
    // The area lies there only to set the pointer's shape: accepting no button, it lets presses
    // through to the items below.
    QCOMPARE(cursorArea->acceptedMouseButtons(), Qt::NoButton);
    QCOMPARE(cursorArea->property("cursorShape").toInt(), int(Qt::BlankCursor));
    mManager->setProperty("showCursor", true);
    QCOMPARE(cursorArea->property("cursorShape").toInt(), int(Qt::ArrowCursor));

    // The clock's hidden gesture asks the manager for the maintenance screen.
    QQuickItem* header = find("header");
    QVERIFY(header);
    // Invoked by name through the meta-object, in place of the touches that make up the gesture.
    // The call returns false if the header has no such method.
    QVERIFY(QMetaObject::invokeMethod(header, "magicButtonPressed"));
    // The manager is new in this test, so one means exactly one request for one gesture.
    QCOMPARE(mManager->maintenanceRequests, 1);
}

void TestQmlScreens::showsOnlyNamedScreen_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("messageTr");
    QTest::addColumn<QString>("plate");
    // Every visible text of the screen, as often as it shows; empty for the
    // screens whose texts are not checked here.
    QTest::addColumn<QStringList>("texts");
    // The file name of the screen's picture, or empty for none.
    QTest::addColumn<QString>("picture");

    // The type decides which passage screen a terminal uses: the dispense row runs as entry and
    // expects the front plate caption, the collect row runs as exit and expects the rear one.
    const QString entry = "CARD_VENDING_MACHINE";
    const QString exit = "CARD_COLLECTION_MACHINE";
    QTest::newRow("busy") << "Busy" << entry << "Please wait"
                          << "Please wait"
                          << "ABC-1234" << QStringList{"ABC-1234", "License Plate", "Please wait"} << "Busy";
    // Without a plate the Busy screen drops the caption as well, so the message is the only text
    // left. The message and its source text are the same here and in the row above, and the text
    // then shows once, not twice.
    QTest::newRow("busy without plate") << "Busy" << entry << "Initializing"
                                        << "Initializing"
                                        << "" << QStringList{"Initializing"} << "";
    QTest::newRow("dispense") << "DispenseScreen" << entry << ""
                              << ""
                              << "ABC-1234"
                              << QStringList{"ABC-1234", "Front License Plate", "Press button to issue card"}
                              << "DispenseScreen";
    // "Container Plate" stands twice because two visible items carry it; the comparison counts
    // repeats. The container number is the one showsOnlyNamedScreen sets for every row.
    QTest::newRow("collect") << "CollectScreen" << exit << ""
                             << ""
                             << "ABC-1234"
                             << QStringList{"ABC-1234",        "Rear License Plate", "MSCU1234567",
                                            "Container Plate", "Container Plate",    "Insert your card"}
                             << "CollectScreen";
    // Unlike Busy, this screen keeps its caption when there is no plate.
    QTest::newRow("success without plate") << "Success" << entry << "Thank you"
                                           << "Thank you"
                                           << "" << QStringList{"License Plate", "Thank you"} << "Success";
    // A plate is set but must not appear: the error screen shows only its heading and the message.
    QTest::newRow("error") << "ErrorScreen" << entry << "Card write failed"
                           << ""
                           << "ABC-1234" << QStringList{"Transaction error", "Card write failed"}
                           << "ErrorScreen";
    // The literals are split at different places but join to the same sentence, which has to
    // appear whole under the heading.
    QTest::newRow("power request not sent")
        << "NotSent" << entry
        << "System reboot request dropped : the device service was still offline after the request waited 25 "
           "s"
        << ""
        << ""
        << QStringList{"Request not sent", "System reboot request dropped : the device service was still "
                                           "offline after the request waited 25 s"}
        << "NotSent";
    // The second text is the default reason of StandInManager, which this row leaves as it is.
    QTest::newRow("out of order") << "OutOfOrder" << entry << ""
                                  << ""
                                  << "" << QStringList{"Out-of-order", "Barrier inactive"} << "OutOfOrder";
    // The title shows twice, and the values beside the captions come from the terminal's serial
    // number and from the network maps filled in init.
    QTest::newRow("not registered") << "InitPage" << entry << ""
                                    << ""
                                    << "" << QStringList{"Not Registered", "Not Registered", "Device S/N",
                                                         "SN-0042",        "IP Address",     "192.168.10.20",
                                                         "Subnet Mask",    "255.255.255.0",  "Gateway",
                                                         "192.168.10.1"}
                                    << "InitPage";
    QTest::newRow("login") << "Login" << entry << ""
                           << ""
                           << "" << QStringList{} << "";
    QTest::newRow("settings") << "Settings" << entry << ""
                              << ""
                              << "" << QStringList{} << "";
    // No loader has this name, so all of them have to be hidden, while currentScreen still takes
    // the unknown name over.
    QTest::newRow("unknown name") << "OutOfService" << entry << ""
                                  << ""
                                  << "" << QStringList{} << "";
}

void TestQmlScreens::showsOnlyNamedScreen() {
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, message);
    QFETCH(QString, messageTr);
    QFETCH(QString, plate);
    QFETCH(QStringList, texts);
    QFETCH(QString, picture);

    // The data is written before the screen name, so the screen has its final texts when it
    // appears.
    mTerminal->setProperty("type", type);
    mManager->setProperty("message", message);
    mManager->setProperty("messageTr", messageTr);
    mManager->setProperty("plate", plate);
    mManager->setProperty("container", "MSCU1234567");
    // Away first, so that every row, "Busy" too, is a change of screen.
    mManager->setProperty("screen", QString());
    mManager->setProperty("screen", name);
    // Exactly one, also for "Busy", which the window already showed after init: loading on a
    // screen does not log a change, only the switch made here does.
    QCOMPARE(mLog->count(QtDebugMsg, "[QML] Screen changed : " + name), 1);
    QCOMPARE(mWindow->property("currentScreen").toString(), name);

    for (const QString& other : kScreens) {
        QQuickItem* loader = find(other);
        QVERIFY2(loader, qPrintable(other));
        // Hidden screens must have their item too: all are loaded with the window and not on first
        // use.
        QVERIFY2(loader->property("item").value<QQuickItem*>(), qPrintable(other));
        // isVisible gives the effective visibility, so it is also false when a parent is hidden.
        QCOMPARE(loader->isVisible(), other == name);
    }
    // The indicator costs frames; it runs only on its own page.
    QQuickItem* indicator = findItem(find("Busy"), "busyIndicator");
    QCOMPARE(indicator->property("running").toBool(), name == "Busy");
    // The indicator fades in; without the wait the picture could catch it half transparent.
    if (name == "Busy")
        QTRY_COMPARE(indicator->property("contentItem").value<QQuickItem*>()->opacity(), 1.0);
    // The header is hidden on the settings screen alone, and the version stays on every screen.
    const bool settings = name == "Settings";
    QCOMPARE(find("header")->isVisible(), !settings);
    QCOMPARE(find("version")->isVisible(), true);
    // For a row with no texts the test ends here, so it saves no picture either.
    if (texts.isEmpty())
        return;

    QQuickItem* shown = find(name);
    // visibleTexts follows the order of the item tree, which is no concern of this test, so both
    // lists are sorted. Repeated texts stay in and must match in number.
    QStringList actual = visibleTexts(shown);
    actual.sort();
    texts.sort();
    QCOMPARE(actual, texts);

    QTRY_VERIFY(imagesReady(shown));
    if (!picture.isEmpty())
        savePicture(picture);
}

// The reason the manager gives, the terminal's whichever check failed or the
// lost link's, is what the screen says, changing while it is shown.
void TestQmlScreens::outOfOrderFollowsTheReason_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("picture");
    QTest::newRow("terminal's reason") << "Database not writable"
                                       << "";
    QTest::newRow("link lost") << "Disconnected"
                               << "OutOfOrder-Disconnected";
}

void TestQmlScreens::outOfOrderFollowsTheReason() {
    QFETCH(QString, reason);
    QFETCH(QString, picture);
    // The screen comes first and the reason after it, so the text has to change on a screen that
    // is already showing.
    mManager->setProperty("screen", "OutOfOrder");
    mManager->setProperty("outOfOrderReason", reason);
    QStringList texts = visibleTexts(find("OutOfOrder"));
    texts.sort();
    // The expected list must be written in sorted order, as only the actual one is sorted:
    // "Database" and "Disconnected" both come before "Out". A reason starting with a later letter
    // would have to stand second. The outer brackets keep the macro from splitting the list at its
    // comma.
    QCOMPARE(texts, (QStringList{reason, "Out-of-order"}));
    QTRY_VERIFY(imagesReady(find("OutOfOrder")));
    if (!picture.isEmpty())
        savePicture(picture);
}

// A change of language re-evaluates every translated text through the manager's
// dynTr, and the English text shows under each translated one.
void TestQmlScreens::followsLanguage() {
    QTranslator translator;
    // The Greek catalogue is read from the compiled-in resources, so a missing or renamed file
    // fails here and not later as untranslated text.
    QVERIFY(translator.load(":/qml/translations/ridu-zuvireva-zu_el_GR.qm"));
    // Installed before the language is written: the bindings look their texts up when
    // languageChanged arrives and would find only the English ones otherwise.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // Declared after the translator, so it runs first on leaving the function, also when a check
    // returns early; the translator is taken out before it is destroyed.
    auto restore = qScopeGuard([&translator] { QCoreApplication::removeTranslator(&translator); });
    mManager->setProperty("language", "el_GR");
    QCOMPARE(mWindow->property("locale").value<QLocale>().name(), QString("el_GR"));

    mManager->setProperty("screen", "DispenseScreen");
    // No plate is set in this test, so only the two captions appear, each in both languages.
    // Sorting by code unit puts the Latin texts before the Greek ones.
    QStringList texts = visibleTexts(find("DispenseScreen"));
    texts.sort();
    QCOMPARE(texts, QStringList({"Front License Plate", "Press button to issue card",
                                 "Μπροστινή Πινακίδα Οχήματος", "Πατήστε το κουμπί για έκδοση κάρτας"}));
    QTRY_VERIFY(imagesReady(find("DispenseScreen")));
    savePicture("DispenseScreen-el");

    // The manager's own message comes translated with its source beside it.
    mManager->setProperty("message", QString("Παρακαλώ περιμένετε"));
    // The two texts differ here, so the second line must show; the "busy" row, where they are
    // equal, expects a single line.
    mManager->setProperty("messageTr", "Please wait");
    mManager->setProperty("screen", "Busy");
    // The searches below start at this screen, so an item of the same name on another screen
    // cannot be taken for it.
    QQuickItem* busy = find("Busy");
    QCOMPARE(findItem(busy, "message")->property("text").toString(), QString("Παρακαλώ περιμένετε"));
    QVERIFY(findItem(busy, "messageTr")->isVisible());
    QCOMPARE(findItem(busy, "messageTr")->property("text").toString(), QString("Please wait"));
}

// Outside the screen list, but it must load all the same.
void TestQmlScreens::screenSaverLoads() {
    // Created in the engine's root context, so the page finds the same manager as the window does.
    QQmlComponent component(mEngine.data(), QUrl("qrc:/qml/screens/ScreenSaver.qml"));
    // Declared after the component and so deleted before it, and well before cleanup takes the
    // engine away.
    QScopedPointer<QObject> page(component.create());
    QVERIFY2(page, qPrintable(component.errorString()));
    QCOMPARE(page->property("color").value<QColor>(), QColor("#000000"));
}

// The colour, camera and age rules of the diagnostics pages, called on the
// pages themselves; the answer for the age is given the moment it is taken at.
void TestQmlScreens::diagnosticsRules_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QVariant>("expected");

    // Both pages have a pickColor of their own with different rules, so the page is part of each
    // row.
    const QString peripherals = QStringLiteral("PeripheralDiagnostics");
    const QString cards = QStringLiteral("CardDiagnostics");
    const QColor grey("#9e9e9e"), green("#4caf50"), red("#f44336"), amber("#ffc107"), blue("#2196f3");
    QTest::newRow("card empty") << cards << "pickColor" << QVariantList{""} << QVariant(grey);
    QTest::newRow("card OK") << cards << "pickColor" << QVariantList{"OK"} << QVariant(green);
    QTest::newRow("card ERROR") << cards << "pickColor" << QVariantList{"ERROR"} << QVariant(red);
    QTest::newRow("card Failed") << cards << "pickColor" << QVariantList{"Failed"} << QVariant(red);
    // The match is exact: "ERROR" is red on this page, while "Error" falls through to the colour
    // for other texts. On the peripheral page "Error" is the red one.
    QTest::newRow("card other") << cards << "pickColor" << QVariantList{"Error"} << QVariant(blue);
    QTest::newRow("peripheral empty") << peripherals << "pickColor" << QVariantList{""} << QVariant(grey);
    QTest::newRow("peripheral Ready")
        << peripherals << "pickColor" << QVariantList{"Ready"} << QVariant(green);
    QTest::newRow("peripheral Error") << peripherals << "pickColor" << QVariantList{"Error"} << QVariant(red);
    QTest::newRow("peripheral other")
        << peripherals << "pickColor" << QVariantList{"Moving"} << QVariant(amber);

    // Builds one entry in the shape cameraBoxColor reads: a map with a title and a status.
    const auto camera = [](const QString& status) {
        return QVariantMap{{"title", "ALPR"}, {"status", status}};
    };
    // One OFF outweighs the cameras that are ON, and the blanks around it must not hide it.
    QTest::newRow("cameras one OFF") << peripherals << "cameraBoxColor"
                                     << QVariantList{QVariantList{camera("ON"), camera(" OFF ")}}
                                     << QVariant(red);
    // An empty status means no answer yet; amber is for the case where no camera has answered.
    QTest::newRow("cameras none answered")
        << peripherals << "cameraBoxColor" << QVariantList{QVariantList{camera(""), camera("")}}
        << QVariant(amber);
    // One answer that is not OFF is enough for green, even while another camera is silent.
    QTest::newRow("cameras some answered")
        << peripherals << "cameraBoxColor" << QVariantList{QVariantList{camera(""), camera("ON")}}
        << QVariant(green);

    // A fixed moment passed in as the second argument, so the expected texts do not depend on the
    // clock of the test run.
    const QDateTime now(QDate(2024, 5, 2), QTime(12, 0, 0));
    const auto age = [&](int seconds) {
        return QVariantList{now.addSecs(-seconds), now};
    };
    // An invalid time stands for a change that never happened.
    QTest::newRow("no change") << peripherals << "relativeTime" << QVariantList{QDateTime(), now}
                               << QVariant("No change");
    // Minutes begin at 60 seconds; below that no number is shown.
    QTest::newRow("59 s") << peripherals << "relativeTime" << age(59) << QVariant("Just now");
    QTest::newRow("60 s") << peripherals << "relativeTime" << age(60) << QVariant("1 min(s)");
    // Minutes are rounded to the nearest: 89 / 60 is 1.48, which gives 1.
    QTest::newRow("89 s") << peripherals << "relativeTime" << age(89) << QVariant("1 min(s)");
    QTest::newRow("59 min 29 s") << peripherals << "relativeTime" << age(3569) << QVariant("59 min(s)");
    // 3570 / 60 is 59.5, which rounds to 60 minutes and so moves on to hours, while 3569 in the
    // row above is 59.48 and stays at 59.
    QTest::newRow("59 min 30 s") << peripherals << "relativeTime" << age(3570) << QVariant("1 hour(s)");
    QTest::newRow("23 h 29 min") << peripherals << "relativeTime" << age(23 * 3600 + 29 * 60)
                                 << QVariant("23 hour(s)");
    // 23.5 hours round to 24, and from there the moment itself is shown: noon less 23 h 30 min is
    // half past twelve on the day before. A minute less, 23.48 hours, still gives 23.
    QTest::newRow("23 h 30 min") << peripherals << "relativeTime" << age(23 * 3600 + 30 * 60)
                                 << QVariant("01/05/2024 12:30");
    // While the row's test runs it follows the test's percent; once the test
    // has ended, the percent the row kept from it.
    QTest::newRow("percent flag off")
        << cards << "percentText" << QVariantList{false, "40", 0} << QVariant("Success : 0%");
    // With the flag off the second argument is ignored and the third is shown, here 100 and not 0.
    QTest::newRow("percent kept after the test")
        << cards << "percentText" << QVariantList{false, "0", 100} << QVariant("Success : 100%");
    // With the flag on it is the other way round: 40 is shown although the kept percent is 100.
    QTest::newRow("percent flag on") << cards << "percentText" << QVariantList{true, "40", 100}
                                     << QVariant("Success : 40%");
    // A running percent over 100 is not shown as it stands; the row expects 0.
    QTest::newRow("percent above 100")
        << cards << "percentText" << QVariantList{true, "101", 0} << QVariant("Success : 0%");
}

void TestQmlScreens::diagnosticsRules() {
    QFETCH(QString, page);
    QFETCH(QString, function);
    QFETCH(QVariantList, arguments);
    QFETCH(QVariant, expected);
    // The page name of the row is the file name without its ending, so each row creates its page
    // afresh.
    QQmlComponent component(mEngine.data(), QUrl("qrc:/qml/screens/settings/" + page + ".qml"));
    QScopedPointer<QObject> item(component.create());
    QVERIFY2(item, qPrintable(component.errorString()));
    QVariant result;
    bool called = false;
    // invokeMethod finds a QML function by its name and number of arguments, all passed as
    // QVariant, so each count needs a call of its own. The last branch reads three, so a row must
    // carry one to three arguments.
    if (arguments.size() == 1)
        called = QMetaObject::invokeMethod(item.data(), qPrintable(function), Q_RETURN_ARG(QVariant, result),
                                           Q_ARG(QVariant, arguments.at(0)));
    else if (arguments.size() == 2)
        called =
            QMetaObject::invokeMethod(item.data(), qPrintable(function), Q_RETURN_ARG(QVariant, result),
                                      Q_ARG(QVariant, arguments.at(0)), Q_ARG(QVariant, arguments.at(1)));
    else
        called = QMetaObject::invokeMethod(item.data(), qPrintable(function), Q_RETURN_ARG(QVariant, result),
                                           Q_ARG(QVariant, arguments.at(0)), Q_ARG(QVariant, arguments.at(1)),
                                           Q_ARG(QVariant, arguments.at(2)));
    // False when the page has no function of that name taking that many arguments; without the
    // check an empty result would be compared.
    QVERIFY(called);
    // Compared as colours, so it does not matter whether the function returns a colour or its name
    // as text. Everything else is compared as text.
    if (expected.userType() == QMetaType::QColor)
        QCOMPARE(result.value<QColor>(), expected.value<QColor>());
    else
        QCOMPARE(result.toString(), expected.toString());
}

// The trigger answers fill the row of their camera, under its shown name; an
// answer from a camera not in the list changes nothing.
void TestQmlScreens::triggerRows() {
    QQmlComponent component(mEngine.data(), QUrl("qrc:/qml/screens/settings/PeripheralDiagnostics.qml"));
    QScopedPointer<QObject> page(component.create());
    QVERIFY2(page, qPrintable(component.errorString()));
    const QVariantList pending{QVariantMap{{"title", "ALPR Front"}, {"status", "Pending..."}},
                               QVariantMap{{"title", "ALPR Back"}, {"status", "Pending..."}},
                               QVariantMap{{"title", "ccr1"}, {"status", "Pending..."}}};
    // The page gets its list directly, as no trigger is sent in this test.
    page->setProperty("triggerList", pending);
    // The answer carries the camera's short name: "alpr2" has to find the row titled "ALPR Back",
    // while "ccr1" below is its own title.
    QVERIFY(QMetaObject::invokeMethod(page.data(), "triggerAnswered", Q_ARG(QVariant, "alpr2"),
                                      Q_ARG(QVariant, "OK")));
    QVERIFY(QMetaObject::invokeMethod(page.data(), "triggerAnswered", Q_ARG(QVariant, "ccr1"),
                                      Q_ARG(QVariant, "Failed")));
    QVERIFY(QMetaObject::invokeMethod(page.data(), "triggerAnswered", Q_ARG(QVariant, "alpr9"),
                                      Q_ARG(QVariant, "OK")));
    // Each row is flattened to title=status, so one comparison covers the order of the rows, their
    // number and the status of each; a row added for "alpr9" would show up here.
    QStringList statuses;
    for (const QVariant& row : page->property("triggerList").toList())
        statuses << row.toMap().value("title").toString() + "=" + row.toMap().value("status").toString();
    QCOMPARE(statuses, (QStringList{"ALPR Front=Pending...", "ALPR Back=OK", "ccr1=Failed"}));
}

// Creates the GUI application object that windows, fonts and the event loop of the waiting macros
// need.
QTEST_MAIN(TestQmlScreens)
#include "tst_qmlscreens.moc"
