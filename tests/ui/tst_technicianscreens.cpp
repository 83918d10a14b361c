// The technician's login and diagnostics pages in the program's own window on a
// lane of simulators: the PIN typed on the number pad, the card tests run
// against the card simulator, the yes/no checks, the speaker sound reaching the
// services simulator, and the saved report's QR code read back with zbarimg.

#include "QrDecode.h"
#include "TechnicianWindow.h"
#include "cards/RFID.h"
#include "ui/Diagnostics.h"

#include <QJsonArray>
#include <QPainter>
#include <QtTest>

namespace {

const QString SoundPath = QStringLiteral("/opt/deva/ridu-zuvireva-zu/Valid.wav");

// The image as the screen shows it, enlarged without smoothing and set in a
// white margin, so that the reader finds the code's quiet zone.
QImage framed(const QImage& shown) {
    const QImage large = shown.scaled(shown.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation);
    QImage image(large.size() + QSize(120, 120), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).drawImage(60, 60, large);
    return image;
}

} // namespace

class TestTechnicianScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void clockOpensLogin_data();
    void clockOpensLogin();
    void loginButtonFollowsEntry();
    void padTakesTheLongestPin();
    void wrongPinStays();
    void rightPinOpensSettings();
    void greekLogin();
    void diagnosticsPages();
    void cameraTrigger();
    void cameraTriggerRefusedDuringPassage();
    void dispenserTest();
    void oneCardTestResult_data();
    void oneCardTestResult();
    void keyboardStaysDownAfterPopup();
    void stopShowsRunLabel();
    void checks_data();
    void checks();
    void speakerPlaysEachTime();
    void rgbPage();
    void reportWithQrCode();

private:
    // Logged in by taps and the diagnostics page opened from the settings list.
    bool openDiagnostics();
    QQuickItem* stack() const { return mTech->item("settingsStack"); }
    int binSize() { return mTech->lane().dump().value("bin").toArray().size(); }
    int audioPlays(const QString& path) const;
    // A popup of the card page (popups are no items: they hang on the page as objects).
    QObject* popup(const QString& name) const;
    bool popupOpen(const QString& name) const {
        return popup(name) && popup(name)->property("opened").toBool();
    }
    // Gone from the screen, its closing transition done: the window takes taps again.
    bool popupGone(const QString& name) const {
        return popup(name) && !popup(name)->property("visible").toBool();
    }
    // A button of an open popup.
    QQuickItem* popupButton(const QString& popupName, const QString& button) const;
    // The camera trigger popup of the peripherals page and its rows, "title=status".
    QObject* triggerPopup() const;
    QStringList triggerRows() const;
    int cameraTriggers() const;

    LanePeers mPeers;
    std::unique_ptr<TechnicianWindow> mTech;
};

void TestTechnicianScreens::initTestCase() {
    manager::Logger::instance();
    QVERIFY(mPeers.start());
}

void TestTechnicianScreens::init() {
    QVERIFY(mPeers.reset());
    mTech = std::make_unique<TechnicianWindow>(mPeers);
    QVERIFY(mTech->start());
    // The lane's terminal speaks Greek; the taps here find the English labels.
    mTech->manager().setLanguage(QStringLiteral("en_US"));
}

void TestTechnicianScreens::cleanup() {
    mTech.reset();
}

bool TestTechnicianScreens::openDiagnostics() {
    if (!mTech->login() || !mTech->openPage(QStringLiteral("Diagnostics")))
        return false;
    return QTest::qWaitFor(
        [this]() {
            QQuickItem* page = mTech->item(QStringLiteral("peripheralDiagnostics"));
            return page && page->isVisible() && stack()->property("busy") == false;
        },
        Timeouts::Prompt);
}

QObject* TestTechnicianScreens::popup(const QString& name) const {
    QQuickItem* page = mTech->item(QStringLiteral("cardDiagnostics"));
    return page ? page->findChild<QObject*>(name) : nullptr;
}

QQuickItem* TestTechnicianScreens::popupButton(const QString& popupName, const QString& button) const {
    QObject* shown = popup(popupName);
    return shown ? findItem(shown->property("contentItem").value<QQuickItem*>(), button) : nullptr;
}

QObject* TestTechnicianScreens::triggerPopup() const {
    QQuickItem* page = mTech->item(QStringLiteral("peripheralDiagnostics"));
    return page ? page->findChild<QObject*>(QStringLiteral("triggerPopup")) : nullptr;
}

QStringList TestTechnicianScreens::triggerRows() const {
    QStringList shown;
    QObject* popup = triggerPopup();
    QQuickItem* table =
        popup ? findItem(popup->property("contentItem").value<QQuickItem*>(), QStringLiteral("triggerTable"))
              : nullptr;
    if (!table)
        return shown;
    for (const QVariant& row : table->property("serviceList").toList())
        shown << row.toMap().value("title").toString() + "=" + row.toMap().value("status").toString();
    return shown;
}

int TestTechnicianScreens::cameraTriggers() const {
    int count = 0;
    for (const QString& camera : Lanes::Cameras)
        count += mPeers.cameras.requests(camera, QStringLiteral("trigger.cgi")).size();
    return count;
}

int TestTechnicianScreens::audioPlays(const QString& path) const {
    int count = 0;
    for (const QJsonObject& request : mTech->servicesRequests()) {
        if (request.value("topic").toString().endsWith("/audio/play") &&
            request.value("payload").toString().contains(path))
            ++count;
    }
    return count;
}

void TestTechnicianScreens::clockOpensLogin_data() {
    QTest::addColumn<int>("taps");
    QTest::addColumn<QString>("screen");
    QTest::newRow("two taps") << 2 << QString();
    QTest::newRow("three taps") << 3 << QStringLiteral("Login");
}

// The screen is looked at once the clock's one-second tap count has run out.
void TestTechnicianScreens::clockOpensLogin() {
    QFETCH(int, taps);
    QFETCH(QString, screen);
    const QString before = mTech->manager().screen();
    QQuickItem* clock = mTech->item("clock");
    QObject* tapTimer = nullptr;
    for (QObject* child : clock->findChildren<QObject*>()) {
        if (child->inherits("QQmlTimer") && !child->property("repeat").toBool())
            tapTimer = child;
    }
    QVERIFY(tapTimer);
    for (int i = 0; i < taps; ++i)
        QVERIFY(mTech->tap(clock));
    QVERIFY(tapTimer->property("running").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!tapTimer->property("running").toBool(), Timeouts::Prompt);
    QCOMPARE(mTech->manager().screen(), screen.isEmpty() ? before : screen);
    if (!screen.isEmpty()) {
        QVERIFY(mTech->itemWithText("Pin"));
        QVERIFY(mTech->picture("login"));
    }
}

void TestTechnicianScreens::loginButtonFollowsEntry() {
    QVERIFY(mTech->openLogin());
    QQuickItem* button = mTech->item("loginButton");
    QVERIFY(button);
    QVERIFY(!button->isEnabled());
    QVERIFY(mTech->tap(mTech->item("calc_4")));
    QVERIFY(mTech->tap(mTech->item("calc_2")));
    QVERIFY(button->isEnabled());
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("42"));
    QVERIFY(mTech->tap(mTech->item("calc_\u2190")));
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("4"));
    QVERIFY(button->isEnabled());
    QVERIFY(mTech->tap(mTech->item("calc_\u2190")));
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(!button->isEnabled());
    // The clear key empties a longer entry at once.
    QVERIFY(mTech->tap(mTech->item("calc_7")));
    QVERIFY(mTech->tap(mTech->item("calc_8")));
    QVERIFY(mTech->tap(mTech->item("calc_CLR")));
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(!button->isEnabled());
}

// The pad takes as many digits as the longest PIN the settings hold, and no
// more: a PIN it could not enter would be of no use.
void TestTechnicianScreens::padTakesTheLongestPin() {
    const QString longest = QStringLiteral("1234567890123456");
    mTech->manager().terminal().config().set(QStringLiteral("gui/settingsPin"), longest);
    QVERIFY(mTech->openLogin());
    for (const QChar digit : longest + QStringLiteral("78"))
        QVERIFY(mTech->tap(mTech->item(QStringLiteral("calc_") + digit)));
    QCOMPARE(mTech->item("loginText")->property("text").toString(), longest);
    QSignalSpy granted(&mTech->manager(), &GUIManager::settingsAccessGranted);
    QVERIFY(mTech->tap("LOGIN"));
    QTRY_COMPARE_WITH_TIMEOUT(granted.count(), 1, Timeouts::Prompt);
}

void TestTechnicianScreens::wrongPinStays() {
    QVERIFY(mTech->openLogin());
    for (const char* key : {"calc_1", "calc_1", "calc_1"})
        QVERIFY(mTech->tap(mTech->item(key)));
    QSignalSpy denied(&mTech->manager(), &GUIManager::settingsAccessDenied);
    QVERIFY(mTech->tap("LOGIN"));
    QTRY_COMPARE_WITH_TIMEOUT(denied.count(), 1, Timeouts::Prompt);
    QCOMPARE(mTech->manager().screen(), QStringLiteral("Login"));
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(!mTech->item("loginButton")->isEnabled());
}

void TestTechnicianScreens::rightPinOpensSettings() {
    QVERIFY(mTech->login());
    QCOMPARE(mTech->manager().screen(), QStringLiteral("Settings"));
    // The entry does not wait on the hidden page for the next technician.
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("Pin"));
}

// Of these pages only the login labels have a Greek text.
void TestTechnicianScreens::greekLogin() {
    mTech->manager().setLanguage(QStringLiteral("el_GR"));
    QVERIFY(mTech->openLogin());
    QCOMPARE(mTech->item("loginText")->property("text").toString(), QStringLiteral("Κωδικός"));
    QCOMPARE(mTech->item("loginButton")->property("text").toString(), QStringLiteral("ΕΙΣΟΔΟΣ"));
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->itemWithText("Trigger"));
}

void TestTechnicianScreens::diagnosticsPages() {
    QVERIFY(openDiagnostics());
    QQuickItem* left = mTech->item("pageLeft");
    QQuickItem* right = mTech->item("pageRight");
    QCOMPARE(mTech->item("pageNumber")->property("text").toString(), QStringLiteral("1 / 2"));
    QVERIFY(!left->isEnabled());
    QCOMPARE(left->opacity(), 0.3);
    for (const char* text : {"Barrier", "Button", "Camera", "Magnetic Loop", "Press", "Engage", "Trigger"})
        QVERIFY2(mTech->itemWithText(text), text);
    QVERIFY(mTech->picture("diagnostics-peripherals"));

    QVERIFY(mTech->tap(right));
    QTRY_VERIFY(mTech->item("cardDiagnostics"));
    QCOMPARE(mTech->item("pageNumber")->property("text").toString(), QStringLiteral("2 / 2"));
    QVERIFY(!right->isEnabled());
    QVERIFY(!mTech->item("peripheralDiagnostics"));
    for (const char* text : {"Dispenser", "RFID", "TEST", "Run Dispenser Test", "Run Eject Test",
                             "Run Discard Test", "Buzzer", "LEDs", "Speaker", "Sensor", "RGB", "FINISH"})
        QVERIFY2(mTech->itemWithText(text), text);
    // The row of checks and FINISH is lettered in the page's small size.
    const int small = mTech->item("cardDiagnostics")->property("textSizeSmall").toInt();
    QCOMPARE(small, 10);
    for (const char* name :
         {"buzzerCheck", "ledsCheck", "speakerCheck", "lightSensorCheck", "rgbTestCheck", "finishButton"})
        QCOMPARE(mTech->item(name)->property("pointSize").toInt(), small);
    QVERIFY(mTech->picture("diagnostics-cards"));
    // The reader's state is shown as the number the service sends.
    const QStringList rfidValues = visibleTexts(mTech->item("rfidBox"));
    QVERIFY2(rfidValues.contains(QString::number(mTech->terminal().rfid()->state())),
             qPrintable(rfidValues.join(',')));

    QVERIFY(mTech->tap(left));
    QTRY_VERIFY(mTech->item("peripheralDiagnostics"));
    QVERIFY(!mTech->item("cardDiagnostics"));
}

// Every camera of the lane is triggered; its row, under its shown name, turns
// from pending to the camera manager's answer (what it read, or "Failed").
void TestTechnicianScreens::cameraTrigger() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap("Trigger"));
    QObject* popup = mTech->item("peripheralDiagnostics")->findChild<QObject*>("triggerPopup");
    QVERIFY(popup);
    QTRY_VERIFY(popup->property("opened").toBool());
    const auto rows = [popup]() {
        QStringList shown;
        QQuickItem* table = findItem(popup->property("contentItem").value<QQuickItem*>(), "triggerTable");
        for (const QVariant& row : table->property("serviceList").toList())
            shown << row.toMap().value("title").toString() + "=" + row.toMap().value("status").toString();
        return shown;
    };
    QCOMPARE(rows(), (QStringList{"ALPR Front=Pending...", "ALPR Back=Pending...", "ccr1=Pending..."}));
    QTRY_VERIFY_WITH_TIMEOUT(!rows().join(',').contains("Pending..."), 3 * Timeouts::Round);
    QVERIFY(mTech->picture("diagnostics-trigger"));
}

// A truck on the loop starts a passage, which reads the cameras: the
// technician's trigger is refused as one over MQTT is, every row says why and
// no camera is triggered for it. Once the truck has gone it runs again.
void TestTechnicianScreens::cameraTriggerRefusedDuringPassage() {
    QVERIFY(openDiagnostics());
    const int cameras = Lanes::Cameras.size();
    const int before = cameraTriggers();
    Session* session = mTech->lane().session();
    mTech->lane().gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), Session::WaitUser, Lanes::PassageMsec);
    QTRY_COMPARE_WITH_TIMEOUT(cameraTriggers(), before + cameras, Timeouts::Round);
    // The truck waiting for its driver leaves the technician's page in place.
    QCOMPARE(mTech->manager().screen(), QStringLiteral("Settings"));

    LogCapture log;
    QVERIFY(mTech->tap("Trigger"));
    QTRY_VERIFY(triggerPopup()->property("opened").toBool());
    const QString refused = QStringLiteral("A session is in progress");
    QCOMPARE(triggerRows(),
             (QStringList{"ALPR Front=" + refused, "ALPR Back=" + refused, "ccr1=" + refused}));
    QCOMPARE(log.count(QtWarningMsg, "[Diagnostics] WARN: Camera trigger refused : " + refused), 1);
    QVERIFY(log.containing("cameraDiagnosticsTrigger").isEmpty());
    QVERIFY(mTech->picture("diagnostics-trigger-refused"));
    QVERIFY(mTech->tap(triggerPopup()->property("contentItem").value<QQuickItem*>()));
    QTRY_VERIFY(!triggerPopup()->property("visible").toBool());

    mTech->lane().gpio().setLevel(1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), Session::Idle, Timeouts::Round);
    QVERIFY(mTech->tap("Trigger"));
    QTRY_VERIFY(triggerPopup()->property("opened").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!triggerRows().join(',').contains("Pending..."), 3 * Timeouts::Round);
    QVERIFY(!triggerRows().join(',').contains(refused));
    // The refused trigger reached no camera: only the passage's and this one did.
    QTRY_COMPARE_WITH_TIMEOUT(cameraTriggers(), before + 2 * cameras, Timeouts::Round);
}

void TestTechnicianScreens::dispenserTest() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("dispenserTestButton"));
    QTRY_VERIFY(mTech->item("dispenserTestButton")->isEnabled());
    mTech->item("dispenserCount")->setProperty("currentValue", 3);
    const int before = binSize();
    QSignalSpy finished(mTech->manager().diagnostics(), &Diagnostics::testFinished);
    // The page's console lines are debug messages.
    mTech->lane().config().set(QStringLiteral("log/level"), 3);
    LogCapture log;
    QVERIFY(mTech->tap("Run Dispenser Test"));
    QTRY_VERIFY(mTech->itemWithText("Stop Dispenser Test"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3 * Timeouts::Round);
    // The page's own lines go out as they are, without the "[QML] " tag.
    QTRY_COMPARE(log.count(QtDebugMsg, "Test finished"), 1);
    QCOMPARE(log.count(QtDebugMsg, "Perfrom Dispenser test"), 1);
    const Test test = finished.first().first().value<Test>();
    QVERIFY2(test.result(), qPrintable(test.error()));
    QCOMPARE(test.numberOfCards(), 3);
    QVERIFY(mTech->itemWithText("Run Dispenser Test"));
    // The row keeps the result of the test that ended.
    QCOMPARE(mTech->item("dispenserResult")->property("text").toString(), QStringLiteral("Success : 100%"));
    QCOMPARE(binSize() - before, 3);
}

void TestTechnicianScreens::oneCardTestResult_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("run");
    QTest::newRow("eject") << "eject"
                           << "Run Eject Test";
    QTest::newRow("dispenser") << "dispenser"
                               << "Run Dispenser Test";
}

// A test of one card against the simulator: its progress and its end come
// together, and the row shows the success it reached. The next test of the row
// starts from 0 %, not from the last one's figure.
void TestTechnicianScreens::oneCardTestResult() {
    QFETCH(QString, row);
    QFETCH(QString, run);
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item(row + "TestButton") && mTech->item(row + "TestButton")->isEnabled());
    QQuickItem* result = mTech->item(row + "Result");
    QCOMPARE(result->property("text").toString(), QStringLiteral("Success : 0%"));
    QSignalSpy finished(mTech->manager().diagnostics(), &Diagnostics::testFinished);
    for (int test = 1; test <= 2; ++test) {
        QVERIFY(mTech->tap(run));
        if (test == 2)
            QCOMPARE(result->property("text").toString(), QStringLiteral("Success : 0%"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), test, 3 * Timeouts::Round);
        const Test ended = finished.last().first().value<Test>();
        QVERIFY2(ended.result(), qPrintable(ended.error()));
        QTRY_VERIFY(mTech->itemWithText(run));
        QCOMPARE(result->property("text").toString(), QStringLiteral("Success : 100%"));
    }
}

// The count box takes digits: the keyboard shows its number pad. Once a button
// has put the keyboard away, a yes/no popup that opens and closes leaves it
// down; only a tap on the box brings it back.
void TestTechnicianScreens::keyboardStaysDownAfterPopup() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("dispenserTestButton") && mTech->item("dispenserTestButton")->isEnabled());
    QQuickItem* count = mTech->item("dispenserCount");
    QQuickItem* panel = mTech->item("inputPanel");
    const auto keyboardUp = []() {
        return QGuiApplication::inputMethod()->isVisible();
    };
    const auto panelAt = [&](qreal y) {
        return qAbs(panel->mapToScene(QPointF(0, 0)).y() - y) < 0.5;
    };
    const qreal windowHeight = mTech->window().height();

    QVERIFY(mTech->tap(count));
    QTRY_VERIFY(keyboardUp());
    QTRY_VERIFY(panelAt(windowHeight - panel->height()));
    QCOMPARE(panel->property("layout").toString(), QStringLiteral("digits"));
    QVERIFY(!mTech->item("key_q"));
    QVERIFY(!mTech->item("key_dot"));
    QVERIFY(mTech->tap(mTech->item("key_backspace")));
    QVERIFY(mTech->tap(mTech->item("key_2")));
    QCOMPARE(count->property("currentValue").toInt(), 2);

    QSignalSpy finished(mTech->manager().diagnostics(), &Diagnostics::testFinished);
    QVERIFY(mTech->tap("Run Dispenser Test"));
    QTRY_VERIFY(!keyboardUp() && panelAt(windowHeight));

    QVERIFY(mTech->tap("Speaker"));
    QTRY_VERIFY(popupOpen("checkPopup"));
    QVERIFY(mTech->tap(popupButton("checkPopup", "buttonNo")));
    // The popup hands the focus back as its closing ends.
    QTRY_VERIFY(popupGone("checkPopup"));
    QCoreApplication::processEvents();
    QVERIFY(!keyboardUp());
    QVERIFY(!count->hasActiveFocus() && !count->isAncestorOf(mTech->window().activeFocusItem()));

    QVERIFY(mTech->tap(count));
    QTRY_VERIFY(keyboardUp());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3 * Timeouts::Round);
    QCOMPARE(finished.first().first().value<Test>().numberOfCards(), 2);
}

void TestTechnicianScreens::stopShowsRunLabel() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("dispenserTestButton") && mTech->item("dispenserTestButton")->isEnabled());
    mTech->item("dispenserCount")->setProperty("currentValue", 250);
    QSignalSpy finished(mTech->manager().diagnostics(), &Diagnostics::testFinished);
    QVERIFY(mTech->tap("Run Dispenser Test"));
    QVERIFY(mTech->tap("Stop Dispenser Test"));
    QVERIFY(mTech->itemWithText("Run Dispenser Test"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3 * Timeouts::Round);
    QVERIFY(finished.first().first().value<Test>().isCancelled());
    QVERIFY(mTech->itemWithText("Run Dispenser Test"));
}

void TestTechnicianScreens::checks_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("result");
    QTest::newRow("buzzer yes") << "Buzzer"
                                << "Can you hear the buzzer?"
                                << "buttonYes"
                                << "buzzer"
                                << "OK";
    QTest::newRow("leds no") << "LEDs"
                             << "Can you see the LEDs flashing?"
                             << "buttonNo"
                             << "leds"
                             << "ERROR";
    QTest::newRow("speaker yes") << "Speaker"
                                 << "Can you hear the internal speaker?"
                                 << "buttonYes"
                                 << "speaker"
                                 << "OK";
    QTest::newRow("sensor no") << "Sensor"
                               << "Is LCD brightness adjusting?\nBrightness : "
                               << "buttonNo"
                               << "lightSensor"
                               << "ERROR";
}

void TestTechnicianScreens::checks() {
    QFETCH(QString, button);
    QFETCH(QString, question);
    QFETCH(QString, answer);
    QFETCH(QString, property);
    QFETCH(QString, result);
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("cardDiagnostics"));
    QVERIFY(mTech->tap(button));
    QTRY_VERIFY(popupOpen("checkPopup"));
    QVERIFY(popup("checkPopup")->property("text").toString().startsWith(question));
    QVERIFY(mTech->tap(popupButton("checkPopup", answer)));
    QTRY_VERIFY(popupGone("checkPopup"));
    QCOMPARE(mTech->manager().diagnostics()->property(qPrintable(property)).toString(), result);
}

void TestTechnicianScreens::speakerPlaysEachTime() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("cardDiagnostics"));
    for (int open = 1; open <= 2; ++open) {
        QVERIFY(mTech->tap("Speaker"));
        QTRY_VERIFY(popupOpen("checkPopup"));
        QTRY_VERIFY_WITH_TIMEOUT(audioPlays(SoundPath) == open, Timeouts::Prompt);
        QVERIFY(mTech->tap(popupButton("checkPopup", "buttonNo")));
        QTRY_VERIFY(popupGone("checkPopup"));
    }
    QCOMPARE(audioPlays(QStringLiteral("Valid.wav")), 2);
}

// Red, green, blue, then the page goes, the header is back and the answer is asked for.
void TestTechnicianScreens::rgbPage() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("cardDiagnostics"));
    QVERIFY(mTech->tap("RGB"));
    QTRY_VERIFY(mTech->item("rgbPage") && stack()->property("busy") == false);
    QQuickItem* page = mTech->item("rgbPage");
    QCOMPARE(mTech->item("settingsHeader")->height(), 0.0);
    for (const char* colour : {"#ff0000", "#008000", "#0000ff"}) {
        QCOMPARE(page->property("color").value<QColor>(), QColor(colour));
        QVERIFY(mTech->tap(page));
    }
    QTRY_VERIFY(!mTech->item("rgbPage"));
    QCOMPARE(mTech->item("settingsHeader")->height(), 70.0);
    QTRY_VERIFY(popupOpen("checkPopup"));
    QCOMPARE(popup("checkPopup")->property("text").toString(),
             QStringLiteral("Was the RGB test successful?"));
    QVERIFY(mTech->tap(popupButton("checkPopup", "buttonYes")));
    QCOMPARE(mTech->manager().diagnostics()->rgbTest(), QStringLiteral("OK"));
    QVERIFY(mTech->item("cardDiagnostics")->isVisible());
}

void TestTechnicianScreens::reportWithQrCode() {
    QVERIFY(openDiagnostics());
    QVERIFY(mTech->tap(mTech->item("pageRight")));
    QTRY_VERIFY(mTech->item("cardDiagnostics"));
    QSignalSpy saved(mTech->manager().diagnostics(), &Diagnostics::saveReportFinished);
    QVERIFY(mTech->tap("FINISH"));
    QTRY_COMPARE(saved.count(), 1);
    QVERIFY(saved.first().first().toBool());
    QTRY_VERIFY(popupOpen("reportPopup"));
    QObject* report = popup("reportPopup");
    QVERIFY(report->property("text").toString().startsWith("Test report saved successfully:\n./TestReport_"));

    QQuickItem* image = nullptr;
    for (QQuickItem* item : report->property("contentItem").value<QQuickItem*>()->childItems()) {
        if (item->inherits("QQuickImage") && item->isVisible())
            image = item;
    }
    QVERIFY(image);
    QTRY_COMPARE(image->property("status").toInt(), 1 /* Ready */);
    QVERIFY(mTech->picture("diagnostics-report"));
    const QRectF area = image->mapRectToScene(QRectF(0, 0, image->width(), image->height()));
    QImage whole = mTech->window().grabWindow();
    if (whole.isNull())
        whole = mTech->window().screen()->grabWindow(mTech->window().winId()).toImage();
    const QImage shown = whole.copy(area.toAlignedRect());
    const QString text = decodeQr(framed(shown));
    QVERIFY2(!text.isEmpty(), "zbarimg (zbar-tools) read no code from the popup");
    QCOMPARE(text.split(';').value(0), mTech->terminal().serialNum());

    // Closing the message leaves the diagnostics page.
    QVERIFY(mTech->tap(report->property("contentItem").value<QQuickItem*>()));
    QTRY_VERIFY(!mTech->item("diagnosticsPage"));
    QCOMPARE(stack()->property("depth").toInt(), 1);
}

QTEST_MAIN(TestTechnicianScreens)
#include "tst_technicianscreens.moc"
