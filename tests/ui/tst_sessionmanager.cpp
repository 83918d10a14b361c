// The settings login: which PINs open a session, what a PIN change does to an
// open one, the ten-minute expiry and the log lines, which never hold a PIN.

#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "common/LogCapture.h"
#include "ui/SessionManager.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString PinKey = QStringLiteral("gui/settingsPin");
const QString LoggedIn = QStringLiteral("[SessionManager] User logged-in : technician");
// The one user has no last name: the line still carries the separator.
const QString LoggedOut = QStringLiteral("[SessionManager] User logged-out : technician, ");
const QString Denied = QStringLiteral("[SessionManager] WARN: Access denied");

} // namespace

class TestSessionManager : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void login_data();
    void login();
    void filePinOfNoUseKeepsSettingsClosed_data();
    void filePinOfNoUseKeepsSettingsClosed();
    void pinReadFromTheFile_data();
    void pinReadFromTheFile();
    void pinOfAFileMadeReadableWhileRunning();
    void pinChangeKeepsOpenSession();
    void expiry();
    void logout();

private:
    QTimer* sessionTimer(SessionManager& manager) const;

    std::unique_ptr<QTemporaryDir> mDir;
    std::unique_ptr<Config> mConfig;
};

void TestSessionManager::init() {
    mDir = std::make_unique<QTemporaryDir>();
    QVERIFY(mDir->isValid());
    mConfig = std::make_unique<Config>(mDir->filePath(QStringLiteral("gui.conf")), configDefaults());
}

void TestSessionManager::cleanup() {
    mConfig.reset();
    mDir.reset();
}

QTimer* TestSessionManager::sessionTimer(SessionManager& manager) const {
    return manager.findChild<QTimer*>(QStringLiteral("sessionTimer"));
}

void TestSessionManager::login_data() {
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("entered");
    QTest::addColumn<bool>("granted");

    QTest::newRow("right PIN") << "7391"
                               << "7391" << true;
    QTest::newRow("wrong PIN") << "7391"
                               << "1234" << false;
    QTest::newRow("leading zero") << "0123"
                                  << "0123" << true;
    QTest::newRow("leading zero left out") << "0123"
                                           << "123" << false;
    QTest::newRow("extra leading zero") << "7391"
                                        << "07391" << false;
    QTest::newRow("trailing blank") << "7391"
                                    << "7391 " << false;
    QTest::newRow("empty entry") << "7391"
                                 << "" << false;
    QTest::newRow("no PIN configured, empty entry") << ""
                                                    << "" << false;
}

void TestSessionManager::login() {
    QFETCH(QString, configured);
    QFETCH(QString, entered);
    QFETCH(bool, granted);

    mConfig->set(PinKey, configured);
    LogCapture log;
    SessionManager manager(*mConfig);
    QSignalSpy grantedSpy(&manager, &SessionManager::accessGranted);
    QSignalSpy deniedSpy(&manager, &SessionManager::accessDenied);
    QSignalSpy activeSpy(&manager, &SessionManager::sessionActiveChanged);
    QStringList order;
    connect(&manager, &SessionManager::accessGranted, this, [&order] { order << "accessGranted"; });
    connect(&manager, &SessionManager::sessionActiveChanged, this,
            [&order] { order << "sessionActiveChanged"; });

    manager.loginRequest(entered);

    QCOMPARE(manager.sessionActive(), granted);
    QCOMPARE(manager.user().has_value(), granted);
    QCOMPARE(deniedSpy.count(), granted ? 0 : 1);
    if (granted) {
        QCOMPARE(order, QStringList({"accessGranted", "sessionActiveChanged"}));
        QCOMPARE(manager.user()->firstName, QStringLiteral("technician"));
        QCOMPARE(log.count(QtInfoMsg, LoggedIn), 1);
        QVERIFY(manager.remainingTime() > 0);
    } else {
        QCOMPARE(grantedSpy.count(), 0);
        QCOMPARE(activeSpy.count(), 0);
        QCOMPARE(log.count(QtWarningMsg, Denied), 1);
        QCOMPARE(manager.remainingTime(), -1);
    }
    for (const QString& pin : {configured, entered.trimmed()}) {
        if (!pin.isEmpty())
            QVERIFY2(log.containing(pin).isEmpty(), qPrintable(log.containing(pin).join('\n')));
    }
}

void TestSessionManager::filePinOfNoUseKeepsSettingsClosed_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("entered");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QString>("warning");
    const QString noPin =
        QStringLiteral("[SessionManager] WARN: No settings PIN configured, the settings login stays closed");
    const QString notDigits = QStringLiteral(
        "[SessionManager] WARN: The settings PIN is not 1 to 16 digits, the settings login stays closed");

    QTest::newRow("emptied") << QByteArray("settingsPin=") << QString() << false << noPin;
    QTest::newRow("17 digits") << QByteArray("settingsPin=12345678901234567") << "12345678901234567" << false
                               << notDigits;
    QTest::newRow("letters") << QByteArray("settingsPin=12ab") << "12ab" << false << notDigits;
    QTest::newRow("a comma") << QByteArray("settingsPin=12,34") << "12,34" << false << notDigits;
    QTest::newRow("16 digits") << QByteArray("settingsPin=1234567890123456") << "1234567890123456" << true
                               << QString();
}

// The built-in PIN is the same in every copy of the program: a PIN in the
// operator's file that the pad cannot enter keeps the settings closed, and says
// so, instead of letting the built-in one open them.
void TestSessionManager::filePinOfNoUseKeepsSettingsClosed() {
    QFETCH(QByteArray, line);
    QFETCH(QString, entered);
    QFETCH(bool, granted);
    QFETCH(QString, warning);
    const QString path = mDir->filePath(QStringLiteral("operator.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[gui]\n" + line + "\n");
    file.close();
    Config config(path, configDefaults());
    LogCapture log;
    SessionManager manager(config);
    QSignalSpy grantedSpy(&manager, &SessionManager::accessGranted);

    manager.loginRequest(QStringLiteral("7391"));
    QCOMPARE(grantedSpy.count(), 0);
    manager.loginRequest(entered);
    QCOMPARE(grantedSpy.count(), granted ? 1 : 0);
    QCOMPARE(manager.sessionActive(), granted);
    QCOMPARE(log.lines(QtWarningMsg).filter("settings login").size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QCOMPARE(log.count(QtWarningMsg, warning), 1);
    if (!entered.isEmpty())
        QVERIFY2(log.containing(entered).isEmpty(), qPrintable(log.containing(entered).join('\n')));

    // A PIN that opens, set from the screens or a request, takes over as before.
    config.set(PinKey, QStringLiteral("0456"));
    manager.loginRequest(QStringLiteral("0456"));
    QVERIFY(manager.sessionActive());
}

void TestSessionManager::pinReadFromTheFile_data() {
    QTest::addColumn<QByteArray>("content");
    // The PIN that opens the settings; none when empty.
    QTest::addColumn<QString>("opens");
    QTest::newRow("a directory at its path") << QByteArray("<directory>") << "";
    QTest::newRow("no group") << QByteArray("settingsPin=5820\n") << "";
    QTest::newRow("[GUI]") << QByteArray("[GUI]\nsettingsPin=5820\n") << "";
    QTest::newRow("[gui] and [GUI]") << QByteArray("[GUI]\nsettingsPin=5820\n[gui]\nsettingsPin=5821\n")
                                     << "";
    QTest::newRow("left out") << QByteArray("[gui]\nlocale=en_US\n") << "7391";
    QTest::newRow("an empty file") << QByteArray() << "7391";
}

// A settings file that is there but gives no PIN where it is read opens no
// session: neither the built-in PIN nor the one the operator misplaced. One
// that does not name it opens with the built-in PIN, as one that does not name
// any other setting takes its built-in value. A remote configuration set gives
// a technician locked out a PIN that opens.
void TestSessionManager::pinReadFromTheFile() {
    QFETCH(QByteArray, content);
    QFETCH(QString, opens);
    const QString path = mDir->filePath(QStringLiteral("operator.conf"));
    if (content == "<directory>") {
        QVERIFY(QDir(mDir->path()).mkdir(QStringLiteral("operator.conf")));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    LogCapture log;
    Config config(path, configDefaults());
    SessionManager manager(config);
    QSignalSpy grantedSpy(&manager, &SessionManager::accessGranted);
    for (const QString& pin : {QStringLiteral("5820"), QStringLiteral("5821"), QString()})
        manager.loginRequest(pin);
    QCOMPARE(grantedSpy.count(), 0);
    manager.loginRequest(QStringLiteral("7391"));
    QCOMPARE(manager.sessionActive(), !opens.isEmpty());
    QCOMPARE(log.containing(QStringLiteral("No value for gui/settingsPin")).size(), opens.isEmpty() ? 1 : 0);
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("[SessionManager] WARN: No settings PIN configured, the "
                                                    "settings login stays closed")),
             opens.isEmpty() ? 1 : 0);
    QCOMPARE(log.containing(QStringLiteral("The built-in value of gui/settingsPin")).size(),
             opens.isEmpty() ? 0 : 1);
    manager.logoutRequest();

    config.fromJson(QJsonObject{{"gui", QJsonObject{{"settingsPin", "2468"}}}});
    manager.loginRequest(QStringLiteral("2468"));
    QVERIFY(manager.sessionActive());
    QVERIFY(log.containing(QStringLiteral("582")).isEmpty());
    QVERIFY(log.containing(QStringLiteral("7391")).isEmpty());
    QVERIFY(log.containing(QStringLiteral("2468")).isEmpty());
}

// A settings file that could not be read at start and is made readable while
// the program runs opens as the same file readable from the start does: one
// that does not name the PIN with the built-in one, through the saves that
// follow and at the next start.
void TestSessionManager::pinOfAFileMadeReadableWhileRunning() {
    const QString path = mDir->filePath(QStringLiteral("operator.conf"));
    QVERIFY(QDir(mDir->path()).mkdir(QStringLiteral("operator.conf")));
    LogCapture log;
    {
        Config config(path, configDefaults());
        SessionManager manager(config);
        manager.loginRequest(QStringLiteral("7391"));
        QVERIFY(!manager.sessionActive());

        QVERIFY(QDir(mDir->path()).rmdir(QStringLiteral("operator.conf")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[gui]\nlocale=en_US\n");
        file.close();
        QTRY_COMPARE(config.get(QStringLiteral("gui/locale")), QVariant(QStringLiteral("en_US")));
        manager.loginRequest(QStringLiteral("7391"));
        QVERIFY(manager.sessionActive());
        manager.logoutRequest();

        config.set(QStringLiteral("gui/locale"), QStringLiteral("de_DE"));
        manager.loginRequest(QStringLiteral("7391"));
        QVERIFY(manager.sessionActive());
    }
    Config restarted(path, configDefaults());
    SessionManager manager(restarted);
    manager.loginRequest(QStringLiteral("7391"));
    QVERIFY(manager.sessionActive());
    QVERIFY(log.containing(QStringLiteral("7391")).isEmpty());
}

// A new PIN counts from the next login on; the open session and its timer
// stay as they were, and neither a wrong PIN nor the old one closes it.
void TestSessionManager::pinChangeKeepsOpenSession() {
    SessionManager manager(*mConfig);
    manager.loginRequest(QStringLiteral("7391"));
    QVERIFY(manager.sessionActive());
    QTimer* timer = sessionTimer(manager);
    QVERIFY(timer);
    const int remaining = timer->remainingTime();

    QSignalSpy activeSpy(&manager, &SessionManager::sessionActiveChanged);
    QSignalSpy deniedSpy(&manager, &SessionManager::accessDenied);
    QSignalSpy grantedSpy(&manager, &SessionManager::accessGranted);
    mConfig->set(PinKey, QStringLiteral("0456"));
    QVERIFY(manager.sessionActive());
    QVERIFY(timer->isActive());
    QVERIFY(timer->remainingTime() <= remaining);

    manager.loginRequest(QStringLiteral("7391"));
    QCOMPARE(deniedSpy.count(), 1);
    QVERIFY(manager.sessionActive());
    QVERIFY(timer->isActive());
    QCOMPARE(activeSpy.count(), 0);

    manager.loginRequest(QStringLiteral("0456"));
    QCOMPARE(grantedSpy.count(), 1);
    QCOMPARE(activeSpy.count(), 1);
    QVERIFY(manager.sessionActive());
}

void TestSessionManager::expiry() {
    SessionManager manager(*mConfig);
    QTimer* timer = sessionTimer(manager);
    QVERIFY(timer);
    // Without a session there is nothing to time.
    manager.resetTimer();
    QVERIFY(!timer->isActive());

    manager.loginRequest(QStringLiteral("7391"));
    QVERIFY(timer->isActive());
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), SessionManager::SessionMsec);
    QCOMPARE(SessionManager::SessionMsec, 600000);

    LogCapture log;
    QSignalSpy activeSpy(&manager, &SessionManager::sessionActiveChanged);
    QSignalSpy expiredSpy(&manager, &SessionManager::expired);
    // The ten minutes run out now.
    timer->start(0);
    QVERIFY(activeSpy.wait());
    QVERIFY(!manager.sessionActive());
    QVERIFY(!manager.user().has_value());
    QCOMPARE(log.lines(), QStringList({"[SessionManager] Session expired", LoggedOut}));
    QCOMPARE(log.lines(QtWarningMsg), QStringList({"[SessionManager] Session expired"}));
    QCOMPARE(expiredSpy.count(), 0);
    QVERIFY(!timer->isActive());
    QCOMPARE(activeSpy.count(), 1);
}

void TestSessionManager::logout() {
    SessionManager manager(*mConfig);
    manager.loginRequest(QStringLiteral("7391"));
    LogCapture log;
    QSignalSpy activeSpy(&manager, &SessionManager::sessionActiveChanged);

    manager.logoutRequest();
    manager.logoutRequest();

    QCOMPARE(activeSpy.count(), 1);
    QCOMPARE(log.lines(), QStringList({LoggedOut}));
    QVERIFY(!manager.sessionActive());
    QCOMPARE(manager.remainingTime(), -1);
}

QTEST_GUILESS_MAIN(TestSessionManager)
#include "tst_sessionmanager.moc"
