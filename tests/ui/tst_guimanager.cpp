#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "ui/GUIManager.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

class TestGUIManager : public QObject {
    Q_OBJECT

private slots:
    void init();

    void defaultsAreTheConfigurationTable();
    void logLevelFollowsConfiguration();
    void loadShowsMainWindow();
    void exitRequestEndsLoopAfterDelay();

private:
    QScopedPointer<QTemporaryDir> mDir;
    QScopedPointer<Config> mConfig;
};

void TestGUIManager::init() {
    mDir.reset(new QTemporaryDir);
    QVERIFY(mDir->isValid());
    mConfig.reset(new Config(mDir->filePath("gui.conf"), GUIManager::Defaults));
    // Keep this test's messages out of the machine's log.
    mConfig->addOverrides({{"log/syslog", false}});
}

void TestGUIManager::defaultsAreTheConfigurationTable() {
    QCOMPARE(GUIManager::Defaults, configDefaults());
}

void TestGUIManager::logLevelFollowsConfiguration() {
    mConfig->addOverrides({{"log/level", 3}});
    GUIManager manager(*mConfig);
    QVERIFY(QLoggingCategory::defaultCategory()->isDebugEnabled());

    mConfig->set("log/level", 1);
    QVERIFY(!QLoggingCategory::defaultCategory()->isInfoEnabled());
    QVERIFY(QLoggingCategory::defaultCategory()->isWarningEnabled());

    mConfig->set("log/level", 2);
    QVERIFY(QLoggingCategory::defaultCategory()->isInfoEnabled());
    QVERIFY(!QLoggingCategory::defaultCategory()->isDebugEnabled());
}

void TestGUIManager::loadShowsMainWindow() {
    GUIManager manager(*mConfig);
    QVERIFY(QGuiApplication::topLevelWindows().isEmpty());
    manager.load();

    const QWindowList windows = QGuiApplication::topLevelWindows();
    QCOMPARE(windows.size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(windows.first());
    QVERIFY(window);
    QCOMPARE(window->title(), QString("RARUVedidede"));
    QCOMPARE(window->size(), QSize(1024, 600));
    QVERIFY(window->isVisible());
}

void TestGUIManager::exitRequestEndsLoopAfterDelay() {
    GUIManager manager(*mConfig);
    QElapsedTimer elapsed;
    elapsed.start();
    manager.exitRequest();
    QCOMPARE(QGuiApplication::exec(), 0);
    // A coarse timer may fire up to 5% early; what matters is that the loop does not end at once.
    QVERIFY2(elapsed.elapsed() >= 1900, qPrintable(QString::number(elapsed.elapsed())));
}

QTEST_MAIN(TestGUIManager)
#include "tst_guimanager.moc"
