// The settings pages as a technician uses them: the home page's list, each page
// opened by a tap and left through the header's back button, the menu's
// endings behind their confirmation, and the settings that the pages write,
// all through the interface manager's window on a lane of simulators.

#include "TechnicianWindow.h"

#include <QtTest>

#include <memory>

class TestSettingsPages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pageOpensFromTheListAndBackReturns_data();
    void pageOpensFromTheListAndBackReturns();
    void restartAsksFirst();
    void powerEndingsAskAndReachTheSupervisor_data();
    void powerEndingsAskAndReachTheSupervisor();
    void powerEndingWithTheSupervisorGone_data();
    void powerEndingWithTheSupervisorGone();
    void confirmationSpeaksOneLanguage();
    void logoutEndsTheSessionAtOnce();
    void terminalConfigSavesOnlyAChange();
    void displayShowCursorWritesTheSetting();
    void audioReleasePlaysOnceThenSetsTheVolume();
    void eventLogShowsTheLoginFirstAndFilters();
    void tapOutsideAPopupGoesNoFurther_data();
    void tapOutsideAPopupGoesNoFurther();

private:
    // Logged in by taps on the clock and the number pad; the list shown.
    bool showSettings();
    bool openMenuEntry(const QString& text);
    bool listShown();
    bool opaque(QQuickItem* item);
    bool tapNamedWhenOpaque(const QString& name);
    bool tapWhenOpaque(const QString& text);
    bool pageShown(const QString& name);

    LanePeers mPeers;
    std::unique_ptr<TechnicianWindow> mTech;
};

void TestSettingsPages::initTestCase() {
    manager::Logger::instance();
    QVERIFY(mPeers.start());
}

// A window per test: the restart test leaves its manager ending the program.
void TestSettingsPages::init() {
    QVERIFY(mPeers.reset());
    mTech = std::make_unique<TechnicianWindow>(mPeers);
    QVERIFY(mTech->start());
}

void TestSettingsPages::cleanup() {
    mTech.reset();
}

bool TestSettingsPages::showSettings() {
    return mTech->login() && QTest::qWaitFor([this]() { return listShown(); }, Timeouts::Prompt);
}

// Popups and menus fade in: an item is tapped once it and all above it are opaque.
bool TestSettingsPages::opaque(QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() < 1.0)
            return false;
        if (!item->parentItem())
            return true;
    }
    return false;
}

bool TestSettingsPages::tapWhenOpaque(const QString& text) {
    return QTest::qWaitFor([&]() { return opaque(mTech->itemWithText(text)); }, Timeouts::Prompt) &&
           mTech->tap(text);
}

bool TestSettingsPages::tapNamedWhenOpaque(const QString& name) {
    return QTest::qWaitFor([&]() { return opaque(mTech->item(name)); }, Timeouts::Prompt) &&
           mTech->tap(mTech->item(name));
}

bool TestSettingsPages::openMenuEntry(const QString& text) {
    return mTech->tap(mTech->item(QStringLiteral("menuButton"))) && tapWhenOpaque(text);
}

bool TestSettingsPages::listShown() {
    QQuickItem* title = mTech->item(QStringLiteral("settingsTitle"));
    QQuickItem* list = mTech->item(QStringLiteral("settingsList"));
    return title && list && title->property("text").toString() == QLatin1String("Settings") &&
           list->isVisible() && list->opacity() == 1.0 && mTech->itemWithText(QStringLiteral("Event Log"));
}

// A page is tapped only once its push has ended: it fades in from nothing.
bool TestSettingsPages::pageShown(const QString& name) {
    return QTest::qWaitFor(
        [&]() {
            QQuickItem* page = mTech->item(name);
            QQuickItem* stack = mTech->item(QStringLiteral("settingsStack"));
            return page && stack && page->isVisible() && page->opacity() == 1.0 &&
                   !stack->property("busy").toBool();
        },
        Timeouts::Prompt);
}

void TestSettingsPages::pageOpensFromTheListAndBackReturns_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("picture");

    QTest::newRow("Terminal") << "Terminal"
                              << "terminalPage"
                              << QStringList{"Dispenser",     "Barrier",         "RFID",
                                             "Serial Number", "Catridge Status", "Loop A engaged",
                                             "Active card",   "Configure"}
                              << "settings-terminal";
    QTest::newRow("Audio") << "Audio"
                           << "audioPage" << QStringList{"Audio Enabled", "Audio Volume 50%"}
                           << "settings-audio";
    QTest::newRow("Display") << "Display"
                             << "displayPage"
                             << QStringList{"Brightness Mode", "Show Cursor", "Dark Theme",
                                            "Display OFF (min)"}
                             << "settings-display";
    QTest::newRow("Update") << "Update"
                            << "updatePage" << QStringList{"Status",   "Current Version", "Pending Version",
                                                           "Progress", "Check",           "Install"}
                            << "settings-update";
    QTest::newRow("Event Log") << "Event Log"
                               << "eventLogPage" << QStringList{"CLEAR", "Application started"}
                               << "settings-eventlog";
}

void TestSettingsPages::pageOpensFromTheListAndBackReturns() {
    QFETCH(QString, title);
    QFETCH(QString, page);
    QFETCH(QStringList, texts);
    QFETCH(QString, picture);

    QVERIFY(showSettings());
    if (title == QLatin1String("Terminal"))
        QVERIFY(mTech->picture("settings-home"));
    QVERIFY(mTech->openPage(title));
    QVERIFY(pageShown(page));
    for (const QString& text : texts)
        QTRY_VERIFY2_WITH_TIMEOUT(mTech->texts().contains(text), qPrintable(text), Timeouts::Prompt);
    QVERIFY(mTech->picture(picture));

    // The list lies under the page: its rows take no tap while a page is shown.
    QVERIFY(!mTech->itemWithText(QStringLiteral("Diagnostics")));

    QVERIFY(mTech->tap(mTech->item(QStringLiteral("backButton"))));
    QTRY_VERIFY_WITH_TIMEOUT(listShown(), Timeouts::Prompt);
    QVERIFY(!mTech->item(QStringLiteral("backButton"))->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!mTech->item(page), Timeouts::Prompt);
}

void TestSettingsPages::restartAsksFirst() {
    QVERIFY(showSettings());
    QVERIFY(openMenuEntry(QStringLiteral("Restart Application")));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->itemWithText(QStringLiteral("Are you sure?")), Timeouts::Prompt);
    QVERIFY(mTech->picture("settings-confirmation"));

    QVERIFY(tapNamedWhenOpaque(QStringLiteral("buttonNo")));
    QTRY_VERIFY_WITH_TIMEOUT(!mTech->itemWithText(QStringLiteral("Are you sure?")), Timeouts::Prompt);
    QCOMPARE(mTech->manager().screen(), QString("Settings"));
    QVERIFY(mTech->manager().messageTr() != QLatin1String("Exiting"));

    QVERIFY(openMenuEntry(QStringLiteral("Restart Application")));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->itemWithText(QStringLiteral("Are you sure?")), Timeouts::Prompt);
    QVERIFY(tapNamedWhenOpaque(QStringLiteral("buttonYes")));
    // The manager ends the program 2 s later; the window goes with it in
    // cleanup() before its timer fires, so the test process stays.
    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().screen(), QString("Busy"), Timeouts::Prompt);
    // The entry lane speaks Greek: the English source shows under the translation.
    QCOMPARE(mTech->manager().messageTr(), QString("Exiting"));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->texts().contains("Exiting"), Timeouts::Prompt);
}

void TestSettingsPages::powerEndingsAskAndReachTheSupervisor_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("topic");
    QTest::newRow("reboot") << "Reboot"
                            << "Rebooting"
                            << "deva/inspector/power/reboot/request/";
    QTest::newRow("shutdown") << "Shutdown"
                              << "Shutting down"
                              << "deva/inspector/power/shutdown/request/";
}

// Yes shows the ending's text and asks the device supervisor (the services
// simulator here) to carry it out.
void TestSettingsPages::powerEndingsAskAndReachTheSupervisor() {
    QFETCH(QString, entry);
    QFETCH(QString, message);
    QFETCH(QString, topic);
    const auto asked = [&]() {
        int count = 0;
        for (const QJsonObject& request : mTech->servicesRequests())
            count += request.value("topic").toString().startsWith(topic);
        return count;
    };
    QVERIFY(showSettings());
    QVERIFY(openMenuEntry(entry));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->itemWithText(QStringLiteral("Are you sure?")), Timeouts::Prompt);
    QCOMPARE(asked(), 0);
    QVERIFY(tapNamedWhenOpaque(QStringLiteral("buttonYes")));
    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().screen(), QString("Busy"), Timeouts::Prompt);
    QCOMPARE(mTech->manager().messageTr(), message);
    QTRY_COMPARE_WITH_TIMEOUT(asked(), 1, Timeouts::Round);
}

void TestSettingsPages::powerEndingWithTheSupervisorGone_data() {
    QTest::addColumn<bool>("backInTime");
    QTest::newRow("back within the hold") << true;
    QTest::newRow("gone for the whole hold") << false;
}

// The device supervisor killed: the reboot is announced, and then either
// reaches the supervisor once it is back, or ends with its reason on the
// screen; a supervisor started after that receives nothing.
void TestSettingsPages::powerEndingWithTheSupervisorGone() {
    QFETCH(bool, backInTime);
    manager::Inspector& inspector = mTech->manager().inspector();
    inspector.setPowerRequestHoldMsec(backInTime ? manager::Inspector::PowerRequestHoldMsec : 4000);
    const auto powerRequests = [this]() {
        QStringList topics;
        for (const QJsonObject& request : mTech->servicesRequests())
            topics << request.value("topic").toString();
        return topics.filter(QStringLiteral("/power/"));
    };
    QVERIFY(showSettings());
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("online"), Timeouts::Round);
    mTech->killServices();
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("offline"), Timeouts::Round);
    LogCapture log;

    QVERIFY(openMenuEntry(QStringLiteral("Reboot")));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->itemWithText(QStringLiteral("Are you sure?")), Timeouts::Prompt);
    QVERIFY(tapNamedWhenOpaque(QStringLiteral("buttonYes")));
    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().screen(), QString("Busy"), Timeouts::Prompt);
    QCOMPARE(mTech->manager().messageTr(), QStringLiteral("Rebooting"));
    if (backInTime) {
        QTRY_COMPARE_WITH_TIMEOUT(
            log.containing("[Inspector] ERROR: Could not send the System reboot").size(), 1, Timeouts::Round);
        QVERIFY(mTech->startServices());
        QTRY_COMPARE_WITH_TIMEOUT(powerRequests(), QStringList{"deva/inspector/power/reboot/request/1"},
                                  Timeouts::Round);
        QCOMPARE(mTech->manager().screen(), QString("Busy"));
        QCOMPARE(mTech->manager().messageTr(), QStringLiteral("Rebooting"));
        return;
    }

    const QString reason = QStringLiteral(
        "System reboot request dropped : the device service was still offline after the request waited 4 s");
    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().screen(), QString("NotSent"), Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(mTech->texts().contains(reason), Timeouts::Prompt);
    QVERIFY(mTech->texts().contains(QStringLiteral("Request not sent")));
    QVERIFY(mTech->picture("power-not-sent"));
    QVERIFY(mTech->startServices());
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("online"), Timeouts::Round);
    // Whatever the terminal sent the supervisor before this reaches it first.
    inspector.refresh();
    QTRY_VERIFY_WITH_TIMEOUT(
        [this]() {
            for (const QJsonObject& request : mTech->servicesRequests())
                if (request.value("topic").toString() == QLatin1String("deva/inspector/stats/cpu/get"))
                    return true;
            return false;
        }(),
        Timeouts::Round);
    QCOMPARE(powerRequests(), QStringList());
}

// The settings pages are in English in every language, their question too: its
// answers are in English with it, not in the language the passage screens speak.
void TestSettingsPages::confirmationSpeaksOneLanguage() {
    QVERIFY(showSettings());
    mTech->manager().setLanguage(QStringLiteral("el_GR"));
    QVERIFY(openMenuEntry(QStringLiteral("Reboot")));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->itemWithText(QStringLiteral("Are you sure?")), Timeouts::Prompt);
    QCOMPARE(mTech->item(QStringLiteral("buttonYes"))->property("text").toString(), QStringLiteral("Yes"));
    QCOMPARE(mTech->item(QStringLiteral("buttonNo"))->property("text").toString(), QStringLiteral("No"));
    QVERIFY(tapNamedWhenOpaque(QStringLiteral("buttonYes")));
    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().screen(), QString("Busy"), Timeouts::Prompt);
    QCOMPARE(mTech->manager().messageTr(), QStringLiteral("Rebooting"));
}

void TestSettingsPages::logoutEndsTheSessionAtOnce() {
    QVERIFY(showSettings());
    QVERIFY(mTech->openPage(QStringLiteral("Display")));
    QVERIFY(pageShown(QStringLiteral("displayPage")));
    QVERIFY(openMenuEntry(QStringLiteral("Logout")));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->manager().screen() != QLatin1String("Settings"), Timeouts::Prompt);
    QVERIFY(!mTech->itemWithText(QStringLiteral("Are you sure?")));

    // Back in the settings, the list shows again and the page is gone.
    QVERIFY(showSettings());
    QVERIFY(!mTech->item(QStringLiteral("displayPage")));
}

void TestSettingsPages::terminalConfigSavesOnlyAChange() {
    const bool before = mTech->manager().showErrorDesc();
    QVERIFY(showSettings());
    QVERIFY(mTech->openPage(QStringLiteral("Terminal")));
    QVERIFY(pageShown(QStringLiteral("terminalPage")));
    QVERIFY(mTech->tap(QStringLiteral("Configure")));
    QVERIFY(pageShown(QStringLiteral("terminalConfigPage")));
    QTRY_VERIFY_WITH_TIMEOUT(mTech->itemWithText(QStringLiteral("Show Error Description")), Timeouts::Prompt);
    QQuickItem* save = mTech->item(QStringLiteral("saveButton"));
    QVERIFY(save);
    QVERIFY(!save->isEnabled());
    QVERIFY(mTech->picture("settings-terminalconfig"));

    QQuickItem* toggle = mTech->item(QStringLiteral("showErrorDescSwitch"));
    QVERIFY(mTech->tap(toggle));
    QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), Timeouts::Prompt);
    // Back where it was: nothing to save again.
    QVERIFY(mTech->tap(toggle));
    QTRY_VERIFY_WITH_TIMEOUT(!save->isEnabled(), Timeouts::Prompt);
    QVERIFY(mTech->tap(toggle));
    QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), Timeouts::Prompt);
    QVERIFY(mTech->tap(save));

    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().showErrorDesc(), !before, Timeouts::Prompt);
    QCOMPARE(mTech->lane().config().get(QStringLiteral("gui/showErrorDesc")).toBool(), !before);
    // Saving returns to the terminal page.
    QTRY_VERIFY_WITH_TIMEOUT(!mTech->item(QStringLiteral("terminalConfigPage")), Timeouts::Prompt);
    QVERIFY(mTech->item(QStringLiteral("terminalPage")));
}

void TestSettingsPages::displayShowCursorWritesTheSetting() {
    const bool before = mTech->manager().showCursor();
    QVERIFY(showSettings());
    QVERIFY(mTech->openPage(QStringLiteral("Display")));
    QVERIFY(pageShown(QStringLiteral("displayPage")));
    QVERIFY(mTech->tap(mTech->item(QStringLiteral("showCursorSwitch"))));
    QTRY_COMPARE_WITH_TIMEOUT(mTech->manager().showCursor(), !before, Timeouts::Prompt);
    QCOMPARE(mTech->lane().config().get(QStringLiteral("gui/showCursor")).toBool(), !before);
}

// The audio requests the services simulator received, in order, as topic
// ending and payload.
static QList<QPair<QString, QJsonObject>> audioRequests(const QList<QJsonObject>& requests) {
    QList<QPair<QString, QJsonObject>> audio;
    for (const QJsonObject& request : requests) {
        const QString topic = request.value("topic").toString();
        if (topic.endsWith("/audio/play") || topic.endsWith("/audio/set"))
            audio.append({topic.section('/', -2),
                          QJsonDocument::fromJson(request.value("payload").toString().toUtf8()).object()});
    }
    return audio;
}

void TestSettingsPages::audioReleasePlaysOnceThenSetsTheVolume() {
    QVERIFY(showSettings());
    QVERIFY(mTech->openPage(QStringLiteral("Audio")));
    QVERIFY(pageShown(QStringLiteral("audioPage")));
    QQuickItem* slider = mTech->item(QStringLiteral("volumeSlider"));
    QVERIFY(slider);
    QVERIFY(!slider->isEnabled());
    QVERIFY(mTech->tap(mTech->item(QStringLiteral("audioEnabledSwitch"))));
    QTRY_VERIFY_WITH_TIMEOUT(slider->isEnabled(), Timeouts::Prompt);

    // Pressed at four fifths of the track, moved further, released once.
    const QPoint from = slider->mapToScene(QPointF(slider->width() * 0.8, slider->height() / 2)).toPoint();
    const QPoint to = slider->mapToScene(QPointF(slider->width() * 0.9, slider->height() / 2)).toPoint();
    QTest::mousePress(&mTech->window(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(&mTech->window(), to);
    QTest::mouseRelease(&mTech->window(), Qt::LeftButton, Qt::NoModifier, to);
    const int volume = qRound(slider->property("value").toDouble());
    QVERIFY2(volume > 50, qPrintable(QString::number(volume)));

    QTRY_COMPARE_WITH_TIMEOUT(audioRequests(mTech->servicesRequests()).size(), 2, Timeouts::Settle);
    const auto audio = audioRequests(mTech->servicesRequests());
    QCOMPARE(audio.at(0).first, QString("audio/play"));
    QCOMPARE(audio.at(0).second.value("filepath").toString(),
             QString("/opt/deva/ridu-zuvireva-zu/Valid.wav"));
    QCOMPARE(audio.at(1).first, QString("audio/set"));
    QCOMPARE(audio.at(1).second.value("internal").toObject().value("volume").toInt(), volume);
}

void TestSettingsPages::eventLogShowsTheLoginFirstAndFilters() {
    QVERIFY(showSettings());
    QVERIFY(mTech->openPage(QStringLiteral("Event Log")));
    QVERIFY(pageShown(QStringLiteral("eventLogPage")));
    QCOMPARE(mTech->item(QStringLiteral("historySelector"))->property("currentText").toString(),
             QString("All history"));
    QCOMPARE(mTech->item(QStringLiteral("severitySelector"))->property("currentText").toString(),
             QString("All messages"));
    QQuickItem* list = mTech->item(QStringLiteral("eventList"));
    QVERIFY(list);
    const auto firstTitle = [list]() {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 0));
        return row ? row->property("title").toString() : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(firstTitle(), QString("Maintenance login"), Timeouts::Prompt);
    QVERIFY(list->property("count").toInt() >= 2);

    QVERIFY(mTech->tap(mTech->item(QStringLiteral("searchField"))));
    mTech->typeText(QStringLiteral("started"));
    QTRY_COMPARE_WITH_TIMEOUT(firstTitle(), QString("Application started"), Timeouts::Prompt);
    QTRY_VERIFY_WITH_TIMEOUT(!mTech->texts().contains("Maintenance login"), Timeouts::Prompt);
    QVERIFY(mTech->picture("settings-eventlog-search"));

    QVERIFY(mTech->tap(QStringLiteral("CLEAR")));
    QTRY_COMPARE_WITH_TIMEOUT(firstTitle(), QString("Maintenance login"), Timeouts::Prompt);
}

namespace {

// A popup or menu belongs to the item it is declared in, not to the item tree.
QObject* popupNamed(QQuickItem* root, const QString& name) {
    if (!root)
        return nullptr;
    if (QObject* popup = root->findChild<QObject*>(name, Qt::FindDirectChildrenOnly))
        return popup;
    for (QQuickItem* child : root->childItems()) {
        if (QObject* popup = popupNamed(child, name))
            return popup;
    }
    return nullptr;
}

} // namespace

void TestSettingsPages::tapOutsideAPopupGoesNoFurther_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("opening");
    QTest::addColumn<QString>("popup");
    QTest::addColumn<QString>("outside");
    QTest::addColumn<bool>("closes");

    // The header's menu over the list: the row under the tap stays closed.
    QTest::newRow("menu") << QString() << QStringList{"menuButton"} << "settingsMenu"
                          << "rowAudio" << true;
    // A drop-down list over a page: the switch under the tap keeps its state.
    QTest::newRow("drop-down list") << "Display" << QStringList{"brightnessMode"} << "brightnessMode"
                                    << "showCursorSwitch" << true;
    // The yes/no question waits for its answer: a tap beside it does nothing.
    QTest::newRow("yes/no question") << QString() << QStringList{"menuButton", "Reboot"} << "confirmation"
                                     << "rowAudio" << false;
}

// A tap outside an open popup or menu closes it (or, for a question, is
// ignored) and goes no further: the item under it is not tapped.
void TestSettingsPages::tapOutsideAPopupGoesNoFurther() {
    QFETCH(QString, page);
    QFETCH(QStringList, opening);
    QFETCH(QString, popup);
    QFETCH(QString, outside);
    QFETCH(bool, closes);

    QVERIFY(showSettings());
    if (!page.isEmpty())
        QVERIFY(mTech->openPage(page));
    for (const QString& step : opening)
        QVERIFY(mTech->item(step) ? tapNamedWhenOpaque(step) : tapWhenOpaque(step));
    // A drop-down list is its box's popup; the others are named.
    QObject* shown = nullptr;
    if (QQuickItem* box = mTech->item(popup))
        shown = box->property("popup").value<QObject*>();
    if (!shown)
        shown = popupNamed(mTech->window().contentItem(), popup);
    QVERIFY2(shown, qPrintable(popup));
    QTRY_VERIFY_WITH_TIMEOUT(shown->property("opened").toBool(), Timeouts::Prompt);

    const QString title = mTech->item(QStringLiteral("settingsTitle"))->property("text").toString();
    const int depth = mTech->item(QStringLiteral("settingsStack"))->property("depth").toInt();
    const bool showCursor = mTech->manager().showCursor();
    QVERIFY(mTech->tap(mTech->item(outside)));

    // The tap is handled at once: nothing under it moved.
    QCOMPARE(mTech->item(QStringLiteral("settingsTitle"))->property("text").toString(), title);
    QCOMPARE(mTech->item(QStringLiteral("settingsStack"))->property("depth").toInt(), depth);
    QCOMPARE(mTech->manager().showCursor(), showCursor);
    QCOMPARE(mTech->manager().screen(), QString("Settings"));
    if (closes)
        QTRY_VERIFY_WITH_TIMEOUT(!shown->property("visible").toBool(), Timeouts::Prompt);
    else
        QVERIFY(shown->property("opened").toBool());
}

QTEST_MAIN(TestSettingsPages)
#include "tst_settingspages.moc"
