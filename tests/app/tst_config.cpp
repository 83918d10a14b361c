#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "app/FaultyFileBackup.h"
#include "app/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Collects every message logged while it exists.
class MessageCatcher {
public:
    MessageCatcher() {
        sCurrent = this;
        mPrevious = qInstallMessageHandler(&MessageCatcher::handle);
    }
    ~MessageCatcher() {
        qInstallMessageHandler(mPrevious);
        sCurrent = nullptr;
    }

    QStringList texts(QtMsgType type) const {
        QStringList result;
        for (const auto& message : mMessages) {
            if (message.first == type)
                result.append(message.second);
        }
        return result;
    }
    QString all() const {
        QStringList result;
        for (const auto& message : mMessages)
            result.append(message.second);
        return result.join('\n');
    }
    void clear() { mMessages.clear(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        sCurrent->mMessages.append({type, text});
    }

    static MessageCatcher* sCurrent;
    QtMessageHandler mPrevious = nullptr;
    QList<QPair<QtMsgType, QString>> mMessages;
};

MessageCatcher* MessageCatcher::sCurrent = nullptr;

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Said at every start with the built-in PIN in force.
QString builtInPinWarning(const QString& path) {
    return "[Config] WARN: The built-in value of gui/settingsPin, the same in every copy of the program, is "
           "in "
           "force and should be changed : set settingsPin in the [gui] section of " +
           path;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT

private slots:
    void init();

    void defaultsTable_data();
    void defaultsTable();
    void freshFileHoldsEveryDefault();
    void reloadKeepsTypes();
    void fileValues_data();
    void fileValues();
    void precedence();

    void setEqualValueDoesNothing();
    void setDropsOverrideAndSignalsBeforeWriting();
    void fromJsonAppliesKnownKeysOnce();
    void fromJsonKeepsOverride();
    void toJsonPublishesStoredValues();
    void contains_data();
    void contains();

    void externalEdit_data();
    void externalEdit();
    void removedKeyStaysWithoutSignal();

    void printShowsTable();
    void printHidesSecrets();
    void printHidesPasswordOfUnparsableUrl();

    void maskedHidesSecretsInEveryShape_data();
    void maskedHidesSecretsInEveryShape();
    void maskedDropsPasswordsInAnySpelling_data();
    void maskedDropsPasswordsInAnySpelling();
    void secretsKnownByName_data();
    void secretsKnownByName();
    void remoteRefusal_data();
    void remoteRefusal();
    void wrongTypesAreRejected_data();
    void wrongTypesAreRejected();
    void settingKinds_data();
    void settingKinds();
    void nullIsRefused();
    void refusalHidesPassword_data();
    void refusalHidesPassword();
    void addressPasswordsStayHidden_data();
    void addressPasswordsStayHidden();
    void refusedFilePinStands_data();
    void refusedFilePinStands();
    void malformedFileIsKeptBeforeRewrite();
    void unreadableFile();
    void pinNotReadFromFile_data();
    void pinNotReadFromFile();
    void builtInPinStandsWhereFileNamesNone_data();
    void builtInPinStandsWhereFileNamesNone();
    void pinMovedOutOfItsGroupByAnEdit();
    void fileReadableAgainReadAsAtStart_data();
    void fileReadableAgainReadAsAtStart();
    void faultyFilesKeptOneAfterAnother();
    void faultyPartKeptOnceOverStarts_data();
    void faultyPartKeptOnceOverStarts();

private:
    QString path(const QString& name = "gui.conf") const { return mDir->filePath(name); }

    QScopedPointer<QTemporaryDir> mDir;
};

void TestConfig::init() {
    mDir.reset(new QTemporaryDir);
    QVERIFY(mDir->isValid());
}

void TestConfig::defaultsTable_data() {
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("count");
    QTest::newRow("log") << "log" << 4;
    QTest::newRow("mqtt") << "mqtt" << 5;
    QTest::newRow("gui") << "gui" << 8;
    QTest::newRow("topics") << "topics" << 5;
    QTest::newRow("cameras") << "cameras" << 10;
    QTest::newRow("barrier") << "barrier" << 4;
    QTest::newRow("card-bo") << "card-bo" << 8;
    QTest::newRow("terminal") << "terminal" << 8;
    QTest::newRow("esb") << "esb" << 4;
    QTest::newRow("local") << "local" << 4;
    QTest::newRow("zone") << "zone" << 2;
}

void TestConfig::defaultsTable() {
    QFETCH(QString, group);
    QFETCH(int, count);
    const QVariantMap& defaults = configDefaults();
    QCOMPARE(defaults.size(), 62);
    int found = 0;
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        if (it.key().startsWith(group + '/'))
            ++found;
        const int type = it.value().userType();
        QVERIFY2(type == QMetaType::Bool || type == QMetaType::Int || type == QMetaType::QString,
                 qPrintable(it.key()));
    }
    QCOMPARE(found, count);
    // A PIN is text: a leading zero must survive.
    QCOMPARE(defaults.value("gui/settingsPin").userType(), int(QMetaType::QString));
}

void TestConfig::freshFileHoldsEveryDefault() {
    MessageCatcher catcher;
    Config config(path(), configDefaults());
    QCOMPARE(catcher.texts(QtWarningMsg),
             QStringList({"[Config] Creating default config file : " + path(), builtInPinWarning(path())}));

    QSettings file(path(), QSettings::IniFormat);
    QCOMPARE(file.allKeys().size(), 62);
    QCOMPARE(file.childGroups().size(), 11);
    const QString text = QString::fromUtf8(readFile(path()));
    QVERIFY(text.contains("\n[log]\ncolor=false\nlevel=2\nstderr=false\nsyslog=true\n"));
    QVERIFY(text.contains("\nport=1883\n"));
    QVERIFY(text.contains("\npassword=\n"));
    QCOMPARE(config.keys(), configDefaults().keys());
    QCOMPARE(config.filename(), path());
    QVERIFY(config.lastModified().isValid());
}

void TestConfig::reloadKeepsTypes() {
    { Config first(path(), configDefaults()); }
    const QByteArray written = readFile(path());

    MessageCatcher catcher;
    Config config(path(), configDefaults());
    QCOMPARE(catcher.all(), builtInPinWarning(path()));
    const QVariantMap& defaults = configDefaults();
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        const QVariant value = config.get(it.key());
        QVERIFY2(value.isValid(), qPrintable(it.key()));
        QCOMPARE(value.userType(), it.value().userType());
        QCOMPARE(value, it.value());
    }
    QCOMPARE(readFile(path()), written);
}

void TestConfig::fileValues_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("fileValue");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("int equal to default") << "mqtt/port"
                                          << "1883" << QVariant(1883);
    QTest::newRow("bool equal to default") << "log/syslog"
                                           << "true" << QVariant(true);
    QTest::newRow("int differs") << "gui/displayOffMin"
                                 << "5" << QVariant(QString("5"));
    QTest::newRow("bool differs") << "log/color"
                                  << "true" << QVariant(QString("true"));
    QTest::newRow("pin with leading zero") << "gui/settingsPin"
                                           << "0123" << QVariant(QString("0123"));
    QTest::newRow("empty text") << "esb/url"
                                << "" << QVariant(QString(""));
    QTest::newRow("key without default") << "extra/setting"
                                         << "abc" << QVariant(QString("abc"));
}

void TestConfig::fileValues() {
    QFETCH(QString, key);
    QFETCH(QString, fileValue);
    QFETCH(QVariant, expected);
    {
        QSettings file(path(), QSettings::IniFormat);
        const QVariantMap& defaults = configDefaults();
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
            file.setValue(it.key(), it.value());
        file.setValue(key, fileValue);
    }

    Config config(path(), configDefaults());
    QCOMPARE(config.get(key).userType(), expected.userType());
    QCOMPARE(config.get(key), expected);
    QVERIFY(config.keys().contains(key));
    const QStringList parts = key.split('/');
    QCOMPARE(config.toJson().value(parts.at(0)).toObject().value(parts.at(1)).toVariant(), expected);
}

void TestConfig::precedence() {
    Config config(path(), configDefaults());
    config.addOverrides({{"mqtt/host", "first"}, {"config", "other.conf"}});
    config.addOverrides({{"mqtt/host", "second"}});
    QCOMPARE(config.get("mqtt/host").toString(), QString("second"));
    QCOMPARE(config.get("config").toString(), QString("other.conf"));
    QVERIFY(!config.keys().contains("config"));

    config.addDefaults({{"extra/only", 7}});
    QCOMPARE(config.get("extra/only"), QVariant(7));
    QVERIFY(!config.keys().contains("extra/only"));
    QVERIFY(!readFile(path()).contains("only"));
    QVERIFY(config.defaults().contains("extra/only"));

    QVERIFY(!config.get("nowhere/key").isValid());
}

void TestConfig::setEqualValueDoesNothing() {
    Config config(path(), configDefaults());
    config.addOverrides({{"gui/shutdownDelaySec", 90}});
    const QByteArray before = readFile(path());
    QSignalSpy changed(&config, &Config::configChanged);

    config.set("gui/shutdownDelaySec", "60");
    config.set("log/syslog", "true");

    QCOMPARE(changed.count(), 0);
    QCOMPARE(readFile(path()), before);
    QCOMPARE(config.get("gui/shutdownDelaySec"), QVariant(90));
}

void TestConfig::setDropsOverrideAndSignalsBeforeWriting() {
    Config config(path(), configDefaults());
    config.addOverrides({{"mqtt/host", "cli-host"}});
    QByteArray fileDuringSignal;
    connect(&config, &Config::configChanged, this, [&] { fileDuringSignal = readFile(path()); });
    QSignalSpy changed(&config, &Config::configChanged);

    config.set("mqtt/host", "new-host");

    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"mqtt/host", "new-host"}}));
    QCOMPARE(config.get("mqtt/host").toString(), QString("new-host"));
    QVERIFY(fileDuringSignal.contains("host=localhost"));
    QVERIFY(readFile(path()).contains("host=new-host"));
}

void TestConfig::fromJsonAppliesKnownKeysOnce() {
    Config config(path(), configDefaults());
    QSignalSpy changed(&config, &Config::configChanged);
    MessageCatcher catcher;

    const QJsonObject update = QJsonDocument::fromJson(R"({
        "esb": {"url": "http://bus.local", "hbIntervalSec": 30, "unknownKey": 1},
        "nogroup": {"x": 1},
        "zone": "not an object",
        "local": {"scaleId": ""}
    })")
                                   .object();
    config.fromJson(update);

    QCOMPARE(changed.count(), 1);
    const QVariantMap changes = changed.at(0).at(0).toMap();
    QCOMPARE(changes.keys(), (QStringList{"esb/hbIntervalSec", "esb/url"}));
    QCOMPARE(changes.value("esb/hbIntervalSec").userType(), int(QMetaType::Double));
    QVERIFY(!config.keys().contains("esb/unknownKey"));
    QVERIFY(!config.keys().contains("nogroup/x"));
    const QStringList warnings = catcher.texts(QtWarningMsg);
    QVERIFY(warnings.contains("[Config] WARN: Ignoring unknown setting : esb/unknownKey"));
    QVERIFY(warnings.contains("[Config] WARN: Ignoring settings group that is not an object : zone"));

    const QString file = QString::fromUtf8(readFile(path()));
    QVERIFY(file.contains("hbIntervalSec=30\n"));
    QVERIFY(file.contains("url=http://bus.local\n"));
    QCOMPARE(config.toJson().value("esb").toObject().value("hbIntervalSec"), QJsonValue(30));

    config.fromJson(update);
    QCOMPARE(changed.count(), 1);
}

void TestConfig::fromJsonKeepsOverride() {
    Config config(path(), configDefaults());
    config.addOverrides({{"mqtt/port", 1884}});
    QSignalSpy changed(&config, &Config::configChanged);

    config.fromJson(QJsonObject{{"mqtt", QJsonObject{{"port", 2000}}}});

    QCOMPARE(changed.count(), 1);
    QCOMPARE(config.get("mqtt/port"), QVariant(1884));
    QVERIFY(readFile(path()).contains("port=2000\n"));
}

void TestConfig::toJsonPublishesStoredValues() {
    Config config(path(), configDefaults());
    config.addOverrides({{"mqtt/host", "cli-host"}});
    QSignalSpy changed(&config, &Config::configChanged);
    writeFile(path(), readFile(path()).replace("displayOffMin=3", "displayOffMin=10"));
    QVERIFY(changed.wait());

    const QJsonObject json = config.toJson();
    QCOMPARE(json.size(), 11);
    const QJsonObject gui = json.value("gui").toObject();
    QCOMPARE(gui.value("displayOffMin"), QJsonValue("10"));
    QCOMPARE(gui.value("shutdownDelaySec"), QJsonValue(60));
    QCOMPARE(gui.value("showCursor"), QJsonValue(true));
    QCOMPARE(json.value("mqtt").toObject().value("host"), QJsonValue("localhost"));
}

void TestConfig::contains_data() {
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expected");
    QTest::newRow("other group") << QVariantMap{{"gui/locale", "en_US"}} << "barrier\\/.+" << false;
    QTest::newRow("empty changes") << QVariantMap{} << "barrier\\/.+" << false;
    QTest::newRow("group key") << QVariantMap{{"gui/locale", 1}, {"barrier/url", 2}} << "barrier\\/.+"
                               << true;
    QTest::newRow("group alone does not match") << QVariantMap{{"barrier/", 1}} << "barrier\\/.+" << false;
    QTest::newRow("unanchored") << QVariantMap{{"xbarrier/url", 1}} << "barrier\\/.+" << true;
    QTest::newRow("star pattern") << QVariantMap{{"cameras/", 1}} << "cameras\\/.*" << true;
}

void TestConfig::contains() {
    QFETCH(QVariantMap, changes);
    QFETCH(QString, pattern);
    QFETCH(bool, expected);
    QCOMPARE(Config::contains(changes, pattern), expected);
}

void TestConfig::externalEdit_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("in place") << "in place";
    QTest::newRow("new file renamed over it") << "rename";
    QTest::newRow("removed, then written anew") << "remove";
}

// An editor may write in place, write a new file and rename it over the old one,
// or remove the old one first; every edit must be seen, and so must the next one.
void TestConfig::externalEdit() {
    QFETCH(QString, how);
    Config config(path(), configDefaults());
    QSignalSpy fileChanged(&config, &Config::configFileChanged);
    QSignalSpy changed(&config, &Config::configChanged);
    connect(&config, &Config::configChanged, this, [&] { QCOMPARE(fileChanged.count(), changed.count()); });

    QByteArray content = readFile(path()).replace("displayOffMin=3", "displayOffMin=15");
    if (how == "in place") {
        writeFile(path(), content);
    } else if (how == "rename") {
        QSaveFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        QVERIFY(file.commit());
    } else {
        QFileSystemWatcher directory({mDir->path()});
        QSignalSpy directoryChanged(&directory, &QFileSystemWatcher::directoryChanged);
        QVERIFY(QFile::remove(path()));
        QVERIFY(directoryChanged.wait());
        QCoreApplication::processEvents();
        writeFile(path(), content);
    }
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(fileChanged.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"gui/displayOffMin", "15"}}));
    QCOMPARE(config.get("gui/displayOffMin"), QVariant("15"));

    writeFile(path(), content.replace("locale=el_GR", "locale=en_US.UTF-8"));
    QTRY_COMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toMap(), (QVariantMap{{"gui/locale", "en_US.UTF-8"}}));
}

void TestConfig::removedKeyStaysWithoutSignal() {
    Config config(path(), configDefaults());
    QSignalSpy changed(&config, &Config::configChanged);

    writeFile(path(), readFile(path()).replace("showCursor=true\n", ""));
    writeFile(path(), readFile(path()).replace("screenSaverBg=black", "screenSaverBg=navy"));

    QVERIFY(changed.wait());
    QTRY_COMPARE(config.get("gui/screenSaverBg"), QVariant("navy"));
    for (const auto& signal : qAsConst(changed))
        QCOMPARE(signal.at(0).toMap(), (QVariantMap{{"gui/screenSaverBg", "navy"}}));
    QCOMPARE(config.get("gui/showCursor"), QVariant(true));
}

void TestConfig::printShowsTable() {
    Config config(path(), configDefaults());
    config.addOverrides({{"mqtt/host", "cli-host"}, {"config", "x.conf"}});
    MessageCatcher catcher;
    config.print();

    const QStringList lines = catcher.texts(QtInfoMsg);
    QCOMPARE(catcher.all().split('\n').size(), 66);
    QCOMPARE(lines.size(), 66);
    const QString rule = "[Config] " + QString(60, '-');
    QCOMPARE(lines.at(0), rule);
    QCOMPARE(lines.at(1), "[Config]  SETTINGS (" + path() + ")");
    QCOMPARE(lines.at(2), rule);
    QCOMPARE(lines.at(65), rule);
    QCOMPARE(lines.at(3), QString("[Config]  barrier/retries             : 3"));
    QVERIFY(lines.contains("[Config]  terminal/storageBoxCapacity : 250"));
    QVERIFY(lines.contains("[Config]  mqtt/host                   : cli-host"));
    QVERIFY(!catcher.all().contains("x.conf"));
}

void TestConfig::printHidesSecrets() {
    Config config(path(), configDefaults());
    config.set("esb/url", "https://bus-user:bus-secret@bus.local/api");
    config.set("zone/terminal", "mqtt://zone-user@neighbour:1883");
    config.addOverrides({{"mqtt/password", "mqtt-secret"}});
    MessageCatcher catcher;
    config.print();

    const QString all = catcher.all();
    QVERIFY(!all.contains("mqtt-secret"));
    QVERIFY(!all.contains("bus-secret"));
    QVERIFY(!all.contains("7391"));
    QVERIFY(all.contains("[Config]  mqtt/password               : ********"));
    QVERIFY(all.contains("[Config]  gui/settingsPin             : ********"));
    QVERIFY(all.contains("[Config]  esb/url                     : https://bus-user@bus.local/api"));
    // A user name alone is no secret.
    QVERIFY(all.contains("[Config]  zone/terminal               : mqtt://zone-user@neighbour:1883"));
}

// An address the URL parser refuses keeps no password in the table either.
void TestConfig::printHidesPasswordOfUnparsableUrl() {
    Config config(path(), configDefaults());
    config.addOverrides({{"cameras/alpr1", "http://admin:p@ss-secret@10.0.0.5/"}});
    MessageCatcher catcher;
    config.print();
    QVERIFY(!catcher.all().contains("ss-secret"));
    QVERIFY(catcher.all().contains("[Config]  cameras/alpr1               : http://admin@10.0.0.5/"));
}

void TestConfig::maskedHidesSecretsInEveryShape_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("texts")
        << QByteArray(R"({"gui":{"settingsPin":"0042"},"mqtt":{"password":"pw1","host":"h"}})")
        << QByteArray(R"({"gui":{"settingsPin":"********"},"mqtt":{"host":"h","password":"********"}})");
    QTest::newRow("a number") << QByteArray(R"({"gui":{"settingsPin":4242}})")
                              << QByteArray(R"({"gui":{"settingsPin":"********"}})");
    QTest::newRow("a list and an object")
        << QByteArray(R"({"mqtt":{"password":["pw2"],"username":"u"},"gui":{"settingsPin":{"a":"4343"}}})")
        << QByteArray(R"({"gui":{"settingsPin":"********"},"mqtt":{"password":"********","username":"u"}})");
    QTest::newRow("empty stays empty")
        << QByteArray(R"({"mqtt":{"password":""}})") << QByteArray(R"({"mqtt":{"password":""}})");
    QTest::newRow("URLs anywhere")
        << QByteArray(
               R"({"esb":{"url":"https://u:pw3@bus/api"},"zone":{"terminal":["mqtt://u:pw4@n"]},"url":"http://u:pw5@x/"})")
        << QByteArray(
               R"({"esb":{"url":"https://u@bus/api"},"url":"http://u@x/","zone":{"terminal":["mqtt://u@n"]}})");
    QTest::newRow("setting entries")
        << QByteArray(
               R"({"config":[{"name":"mqtt/password","value":"pw6"},{"name":"gui/settingsPin","type":"NUM","value":97531},{"name":"cameras/alpr1","value":"http://u:p@w7@cam/"},{"name":"gui/locale","value":"en_GB"}]})")
        << QByteArray(
               R"({"config":[{"name":"mqtt/password","value":"********"},{"name":"gui/settingsPin","type":"NUM","value":"********"},{"name":"cameras/alpr1","value":"http://u@cam/"},{"name":"gui/locale","value":"en_GB"}]})");
    QTest::newRow("members named as secrets at any depth")
        << QByteArray(R"({"device":{"login":[{"apiKey":"k8","token":"t9","user":"u"}]}})")
        << QByteArray(R"({"device":{"login":[{"apiKey":"********","token":"********","user":"u"}]}})");
    QTest::newRow("setting entries named as the store reads them")
        << QByteArray(
               R"({"config":[{"name":"mqtt/password/","value":"pw10"},{"name":"gui/settingsPin/","value":"2468"},{"name":"/mqtt//password","value":"pw11"}]})")
        << QByteArray(
               R"({"config":[{"name":"mqtt/password/","value":"********"},{"name":"gui/settingsPin/","value":"********"},{"name":"/mqtt//password","value":"********"}]})");
}

// The URL parser refuses many of these addresses; the password goes all the same.
void TestConfig::maskedDropsPasswordsInAnySpelling_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    const QStringList unchanged{"",
                                "deva/ui",
                                "mqtt://zone-user@neighbour:1883",
                                "http://[fe80::1]/a@b",
                                "http://cam/snap?next=a@b",
                                "tcp://10.0.0.9:502",
                                "/opt/a:b@c"};
    for (const QString& text : unchanged)
        QTest::newRow(qPrintable("unchanged " + text)) << text << text;

    const QList<QPair<const char*, QPair<QString, QString>>> rows{
        {"parsed", {"http://admin:pw@10.0.0.5/snap", "http://admin@10.0.0.5/snap"}},
        {"raw @ in password", {"http://admin:p@ss@10.0.0.5/", "http://admin@10.0.0.5/"}},
        {"several @", {"rtsp://ad@min:p@s@s@cam/", "rtsp://ad@min@cam/"}},
        {"port out of range", {"http://admin:pw@10.0.0.5:70000/x", "http://admin@10.0.0.5:70000/x"}},
        {"port not a number", {"http://admin:pw@cam:http/", "http://admin@cam:http/"}},
        {"IPv6 host", {"http://admin:pw@[fe80::1%25eth0]:8080/x", "http://admin@[fe80::1%25eth0]:8080/x"}},
        {"no scheme", {"admin:pw@10.0.0.5:502", "admin@10.0.0.5:502"}},
        {"scheme-relative", {"//admin:pw@cam/", "//admin@cam/"}},
        {"upper-case scheme, blank in password", {"HTTP://u:p w@h/", "HTTP://u@h/"}},
        {"percent-encoded", {"https://u:p%40ss@h/", "https://u@h/"}},
        {"empty password", {"http://u:@h/", "http://u@h/"}},
        {"no user name", {"http://:pw@h/", "http://@h/"}},
        {"slash in password", {"http://admin:pa/ss@cam/x", "http://admin@cam/x"}},
        {"digits and a slash in password", {"http://admin:12/x@10.0.0.5/", "http://admin@10.0.0.5/"}},
        {"? in password", {"http://admin:pa?ss@10.0.0.5/", "http://admin@10.0.0.5/"}},
        {"# in password", {"http://admin:pa#ss@10.0.0.5/", "http://admin@10.0.0.5/"}},
        {"all of them in password", {"http://admin:a?b#c/d@e:f@10.0.0.5/x", "http://admin@10.0.0.5/x"}},
        // Reads as the one above to anybody but its writer: hidden all the same.
        {"@ in the path after a port", {"http://cam:8080/snap@2", "http://cam@2"}},
        {"@ in query after credentials", {"http://u:pw@cam/snap?next=a@b", "http://u@b"}},
        {"secret query items",
         {"http://cam/snap.cgi?user=admin&pwd=pw&x=1&api_key=k",
          "http://cam/snap.cgi?user=admin&pwd=********&x=1&api_key=********"}},
        {"two addresses", {"http://a:pw1@h1/, http://b:pw2@h2/", "http://a@h1/, http://b@h2/"}},
        {"slash in password, then another address",
         {"http://a:p/w@h1/ http://b@h2/", "http://a@h1/ http://b@h2/"}},
    };
    for (const auto& row : rows)
        QTest::newRow(row.first) << row.second.first << row.second.second;
}

void TestConfig::maskedDropsPasswordsInAnySpelling() {
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(Config::masked("cameras/alpr1", value).toString(), expected);
    QCOMPARE(Config::masked(QString(), QStringList{value}).toStringList(), QStringList{expected});
    QCOMPARE(Config::maskedJson(value).toString(), expected);
}

void TestConfig::secretsKnownByName_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("secret");

    for (const char* key : {"mqtt/password", "gui/settingsPin", "esb/apiKey", "X-API-Key", "api_key", "pwd",
                            "zone/passwd", "x/token", "x/clientSecret", "PIN", "access-key",
                            // As the store reads a name, and in any case.
                            "mqtt/password/", "gui/settingsPin/", "/mqtt//password", "gui\\settingsPin",
                            "MQTT_PASSWORD", "x/PWD", "APIKEY", "x/Credentials", "X-Auth-Token", "auth",
                            "x/AUTH", "Authorization", "x/pinCode", "x/PIN_CODE", "x/userPin"})
        QTest::newRow(key) << key << true;
    for (const char* key :
         {"mqtt/username", "card-bo/privKey", "gui/spinner", "terminal/passage", "x/keyboard", "x/ping",
          "gpio/pinNumber", "board/PIN_LEVEL", "x/author", "x/oauthor"})
        QTest::newRow(key) << key << false;
}

// Whatever its shape, the value of a secret never shows; a name that only
// looks alike keeps its value.
void TestConfig::secretsKnownByName() {
    QFETCH(QString, key);
    QFETCH(bool, secret);
    for (const QVariant& value : {QVariant("s3cr3t"), QVariant(4242), QVariant(QStringList{"s3cr3t"})}) {
        const QVariant shown = Config::masked(key, value);
        QCOMPARE(shown == QVariant("********"), secret);
        QCOMPARE(shown == value, !secret);
    }
    QCOMPARE(Config::maskedJson("s3cr3t", key) == QJsonValue("********"), secret);
}

void TestConfig::maskedHidesSecretsInEveryShape() {
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, expected);
    const QJsonObject shown = Config::masked(QJsonDocument::fromJson(settings).object());
    QCOMPARE(QJsonDocument(shown).toJson(QJsonDocument::Compact), expected);
}

void TestConfig::remoteRefusal_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("refusal");

    const QString namesFile =
        QStringLiteral("it names a file on the terminal, set it in the settings file or on the screens");
    for (const char* key :
         {"terminal/deviceId", "terminal/customsId", "terminal/locationId", "card-bo/pubCert",
          "card-bo/privKey", "card-bo/rootCA", "cameras/settingsFile", "gui/screenSaverImg"})
        QTest::newRow(key) << key << namesFile;
    for (const char* key :
         {"mqtt/password", "esb/url", "gui/settingsPin", "terminal/cardReturnMode", "mqtt/base"})
        QTest::newRow(key) << key << QString();
    // The settings file keeps none of these names as sent: it would write the
    // value under the real key, or under none the program reads.
    const QString notAName = QStringLiteral("not a setting name of the form group/name");
    for (const char* key :
         {"terminal/deviceId/", "/terminal/deviceId", "terminal//deviceId", "terminal/deviceId/x",
          "terminal\\deviceId", "terminal", "terminal/", "/deviceId", "", "/"})
        QTest::newRow(key) << key << notAName;
    const QString unknown = QStringLiteral("no such setting");
    for (const char* key : {"mqtt/nothing", "Terminal/deviceId", " terminal/deviceId", "terminal/device\\Id",
                            "card-bo/privKey "})
        QTest::newRow(key) << key << unknown;
}

// Settings that name files are set on the terminal only: a remote sender could
// otherwise have any readable file used and published. Any other spelling of a
// name is no setting at all.
void TestConfig::remoteRefusal() {
    QFETCH(QString, key);
    QFETCH(QString, refusal);
    Config config(path(), configDefaults());
    QCOMPARE(config.remoteRefusal(key), refusal);
}

void TestConfig::wrongTypesAreRejected_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("fileText");
    QTest::addColumn<QVariant>("proposed");
    QTest::newRow("int") << "mqtt/port"
                         << "abc" << QVariant("abc");
    QTest::newRow("fractional int") << "mqtt/port"
                                    << "18.5" << QVariant(18.5);
    QTest::newRow("bool") << "log/syslog"
                          << "maybe" << QVariant(QVariantList{1});
    QTest::newRow("text with comma") << "esb/url"
                                     << "http://a,b" << QVariant(QVariantMap{{"a", 1}});
}

// A value that a component would misread never reaches the store, from any source.
void TestConfig::wrongTypesAreRejected() {
    QFETCH(QString, key);
    QFETCH(QString, fileText);
    QFETCH(QVariant, proposed);
    const QStringList parts = key.split('/');
    writeFile(path(), QString("[%1]\n%2=%3\n").arg(parts.at(0), parts.at(1), fileText).toUtf8());

    MessageCatcher catcher;
    Config config(path(), configDefaults());
    QCOMPARE(config.get(key), configDefaults().value(key));
    QCOMPARE(catcher.texts(QtCriticalMsg).size(), 1);
    QVERIFY(
        catcher.texts(QtCriticalMsg).at(0).startsWith("[Config] ERROR: Invalid value for " + key + " in "));

    QSignalSpy changed(&config, &Config::configChanged);
    config.set(key, proposed);
    config.fromJson(
        QJsonObject{{parts.at(0), QJsonObject{{parts.at(1), QJsonValue::fromVariant(proposed)}}}});
    QCOMPARE(changed.count(), 0);
    QCOMPARE(config.get(key), configDefaults().value(key));
    QCOMPARE(catcher.texts(QtCriticalMsg).size(), 3);
}

void TestConfig::settingKinds_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("taken");
    const auto row = [](const char* name, const char* key, const QString& value, bool taken) {
        QTest::newRow(name) << QString(key) << value << taken;
    };
    const auto with = [](const char* before, uint point) {
        return QString(before) + QString::fromUcs4(&point, 1);
    };

    // A broker, a port and the topics of another site are all settable.
    row("host name", "mqtt/host", "broker.site-2.example", true);
    row("host with underscore", "mqtt/host", "mqtt_broker", true);
    row("fully qualified host", "mqtt/host", "broker.example.", true);
    row("host with an empty label", "mqtt/host", "broker..example", false);
    row("international host", "mqtt/host", "bröker.example", true);
    row("IPv4 host", "mqtt/host", "10.0.0.5", true);
    row("IPv6 host", "mqtt/host", "fe80::1", true);
    row("empty host", "mqtt/host", "", false);
    row("host with a blank", "mqtt/host", "broker one", false);
    row("number as host", "mqtt/host", "5", false);
    row("bad IPv4 host", "mqtt/host", "10.0.0.256", false);
    row("URL as host", "mqtt/host", "mqtt://broker", false);
    // A leading zero reads as octal to the resolver: 010.000.000.001 is 8.0.0.1.
    row("IPv4 host with leading zeros", "mqtt/host", "010.000.000.001", false);
    row("IPv4 host with a zero", "mqtt/host", "10.0.0.1", true);
    row("IPv6 host with its zone", "mqtt/host", "fe80::1%eth0", true);
    row("IPv6 host with an interface number", "mqtt/host", "fe80::1%2", true);
    row("IPv6 host with a zone spelled as in a URL", "mqtt/host", "fe80::1%25eth0", false);
    row("IPv6 host with an empty zone", "mqtt/host", "fe80::1%", false);
    row("IPv4 host with a zone", "mqtt/host", "10.0.0.1%eth0", false);
    row("lowest port", "mqtt/port", "1", true);
    row("highest port", "mqtt/port", "65535", true);
    for (const char* port : {"0", "-1", "65536", "70000"})
        QTest::newRow(qPrintable(QStringLiteral("port %1").arg(port)))
            << "mqtt/port" << QString(port) << false;
    row("listener on any free port", "cameras/serverPort", "0", true);
    row("listener port past the range", "cameras/serverPort", "65536", false);

    // The base: as MQTT takes the first levels of a topic, with room for the
    // longest suffix the program appends.
    row("base of another site", "mqtt/base", "site-2/gate 7/ui", true);
    row("base in Greek", "mqtt/base", "πύλη/ui", true);
    row("longest base", "mqtt/base", QString(65279, 'a'), true);
    row("base one byte too long", "mqtt/base", QString(65280, 'a'), false);
    row("base long in two-byte characters", "mqtt/base", QString(32640, QChar(0x3b1)), false);
    row("empty base", "mqtt/base", "", false);
    row("base with '#'", "mqtt/base", "a/#", false);
    row("base with '+'", "mqtt/base", "a/+/b", false);
    row("base with NUL", "mqtt/base", with("deva/", 0), false);
    row("base with U+0001", "mqtt/base", with("deva/", 0x01), false);
    row("base with a line break", "mqtt/base", "deva/ui\nx", false);
    row("base with DEL", "mqtt/base", with("deva/", 0x7f), false);
    row("base with U+0085", "mqtt/base", with("deva/", 0x85), false);
    row("base with U+FFFF", "mqtt/base", with("deva/", 0xffff), false);
    row("base with U+FDD0", "mqtt/base", with("deva/", 0xfdd0), false);
    row("base with U+1FFFE", "mqtt/base", with("deva/", 0x1fffe), false);
    row("base with a lone surrogate", "mqtt/base", QString("deva/") + QChar(0xd800), false);
    // The broker keeps "$" topics for itself: a terminal there would hear no request.
    row("base under $SYS", "mqtt/base", "$SYS/x", false);
    row("base starting with $", "mqtt/base", "$gate/ui", false);
    row("base with $ inside", "mqtt/base", "gate/$ui", true);
    row("link topic starting with $", "topics/rfid", "$share/rfid", false);
    row("link topic", "topics/rfid", "site-2/rfid", true);
    row("link topic with '#'", "topics/rfid", "x/#", false);
    row("link topic '+'", "topics/dispenser", "+", false);
    row("empty link topic", "topics/update", "", false);
    row("user name", "mqtt/username", "gate-7", true);
    row("user name with U+0001", "mqtt/username", with("gate", 0x01), false);

    // Addresses: none, or one with a scheme and a host; the barrier and the
    // neighbour take a host and port alone too.
    row("no camera", "cameras/alpr1", "", true);
    row("camera", "cameras/alpr1", "http://admin:pw@10.0.0.5:8080/trigger", true);
    row("camera without scheme", "cameras/ccr1", "10.0.0.5", false);
    row("camera port 0", "cameras/ccr2", "http://10.0.0.5:0/", false);
    // The HTTP links speak http and https alone.
    row("camera over https", "cameras/alpr1", "HTTPS://10.0.0.5/", true);
    row("camera file", "cameras/alpr1", "file://localhost/etc/passwd", false);
    row("camera ftp", "cameras/alpr1", "ftp://10.0.0.5/", false);
    row("back office over mqtt", "card-bo/url", "mqtt://bo.example/", false);
    row("bus over gopher", "esb/url", "gopher://bus.example/", false);
    row("weighing server over ws", "local/url", "ws://scale.local/", false);
    // An "@" after the host reads as a path to the parser, a password to its writer.
    row("camera with @ in its path", "cameras/alpr1", "http://admin:12/x@10.0.0.5/", false);
    row("camera with @ in its query", "cameras/alpr1", "http://10.0.0.5/snap?next=a@b", false);
    row("camera with ? in its password", "cameras/alpr1", "http://admin:pa?ss@10.0.0.5/", false);
    row("camera with an encoded password", "cameras/alpr1", "http://admin:pa%3Fss%40x@10.0.0.5/", true);
    row("camera at an IPv6 address with its zone", "cameras/alpr2", "http://[fe80::1%eth0]:8080/", true);
    row("camera at an IPv6 address with an encoded zone", "cameras/alpr2", "http://[fe80::1%25eth0]/", true);
    row("camera at an IPv4 address with leading zeros", "cameras/alpr2", "http://010.0.0.1/", false);
    row("camera at an IPv6 address", "cameras/alpr2", "http://[::1]:8080/", true);
    row("camera at an IPv6 address with a user", "cameras/alpr2", "http://admin:pw@[::1]:8080/", true);
    row("camera with '[' in its user", "cameras/alpr2", "http://[admin:pw@10.0.0.5/", false);
    row("neighbour at an IPv6 address", "zone/terminal", "[::1]:1883", true);
    row("camera address too long", "cameras/ccr1", "http://cam/" + QString(4096, 'a'), false);
    row("neighbour with @ in its path", "zone/terminal", "mqtt://u:1/x@neighbour:1883", false);
    row("camera without host", "cameras/alpr2", "http:///trigger", false);
    row("back office", "card-bo/url", "https://bo.example:8443/", true);
    row("back office number as host", "card-bo/url", "https://5/", false);
    row("bus URL", "esb/url", "https://user:pw@[fe80::2]/api", true);
    row("bus URL that does not parse", "esb/url", "https://exa mple/", false);
    row("weighing server", "local/url", "https://scale.local", true);
    row("neighbour", "zone/terminal", "mqtt://neighbour:1883", true);
    row("neighbour without scheme", "zone/terminal", "neighbour:1883/deva/ui", true);
    row("neighbour number", "zone/terminal", "5", false);
    row("barrier host and port", "barrier/url", "10.0.0.7:502", true);
    row("barrier URL", "barrier/url", "tcp://plc.local:502", true);
    row("barrier number", "barrier/url", "5", false);
    row("barrier port too high", "barrier/url", "10.0.0.7:70000", false);

    // Durations: positive, or 0 where their reader gives 0 a meaning.
    row("barrier timeout", "barrier/timeout", "250", true);
    row("negative barrier timeout", "barrier/timeout", "-5", false);
    row("no barrier timeout", "barrier/timeout", "0", false);
    row("long heartbeat", "card-bo/hbIntervalSec", "86400", true);
    row("no heartbeat", "card-bo/hbIntervalSec", "0", false);
    row("bus heartbeats back to back", "esb/hbIntervalSec", "0", true);
    row("no collect time", "terminal/collectTimeoutSec", "0", false);
    // Its reader counts it in milliseconds in an int.
    row("longest collect time", "terminal/collectTimeoutSec", "2147483", true);
    row("collect time past an int of milliseconds", "terminal/collectTimeoutSec", "2147484", false);
    row("collect time of INT_MAX seconds", "terminal/collectTimeoutSec", "2147483647", false);
    // Readers of minutes bound them to a timer's range; the Display page offers 86400.
    row("display off after 60 days", "gui/displayOffMin", "86400", true);
    row("longest heartbeat", "card-bo/hbIntervalSec", "2147483", true);
    row("heartbeat past an int of milliseconds", "card-bo/hbIntervalSec", "2147484", false);
    row("longest barrier timeout", "barrier/timeout", "2147483647", true);
    row("display never off", "gui/displayOffMin", "0", true);
    row("zone never freed", "zone/occupancyTimeoutMin", "0", true);
    row("zone freed before", "zone/occupancyTimeoutMin", "-1", false);
    row("no trigger delay", "cameras/triggerDelayMsec", "0", true);
    row("no camera time-out", "cameras/responseTimeoutMsec", "0", false);
    row("no camera status query", "cameras/statusIntervalMsec", "0", true);

    // Counts and numbers of a range.
    row("no retries", "barrier/retries", "0", true);
    row("negative retries", "cameras/numberOfRetries", "-1", false);
    row("highest unit id", "barrier/unitId", "255", true);
    row("unit id past a byte", "barrier/unitId", "256", false);
    row("most verbose log", "log/level", "4", true);
    row("log level past the most verbose", "log/level", "7", false);

    // The PIN is what the login page's number pad can enter.
    row("PIN", "gui/settingsPin", "0042", true);
    row("one-digit PIN", "gui/settingsPin", "5", true);
    row("longest PIN", "gui/settingsPin", "1234567890123456", true);
    row("PIN too long", "gui/settingsPin", "12345678901234567", false);
    row("empty PIN", "gui/settingsPin", "", false);
    row("PIN with letters", "gui/settingsPin", "12ab", false);
    row("PIN with a blank", "gui/settingsPin", "1234 ", false);
    row("PIN with a sign", "gui/settingsPin", "-123", false);

    // Every other text has a bound too.
    row("locale", "gui/locale", "en_GB", true);
    row("longest locale", "gui/locale", QString(4096, 'a'), true);
    row("locale of 900 KB", "gui/locale", QString(900 * 1024, 'a'), false);
    row("scale id too long", "local/scaleId", QString(4097, '7'), false);
    row("broker password too long", "mqtt/password", QString(4097, 'p'), false);
}

// Each setting holds only a value its component can work with, from the file,
// from set and from fromJson alike; every value that can work is taken.
void TestConfig::settingKinds() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, taken);
    const QStringList parts = key.split('/');
    const QVariant fallback = configDefaults().value(key);
    MessageCatcher catcher;
    {
        QSettings file(path(), QSettings::IniFormat);
        file.setValue(key, value);
    }
    Config fromFile(path(), configDefaults());
    // The settings PIN in the file is the operator's even when it is of no use:
    // the built-in one never stands in for it.
    const bool fileStands = taken || key == QLatin1String("gui/settingsPin");
    QCOMPARE(fromFile.get(key).toString(), fileStands ? value : fallback.toString());

    Config config(path("other.conf"), configDefaults());
    config.set(key, value);
    QCOMPARE(config.get(key).toString(), taken ? value : fallback.toString());

    Config fromJson(path("json.conf"), configDefaults());
    fromJson.fromJson(QJsonObject{{parts.at(0), QJsonObject{{parts.at(1), value}}}});
    QCOMPARE(fromJson.get(key).toString(), taken ? value : fallback.toString());

    const QStringList errors = catcher.texts(QtCriticalMsg);
    QCOMPARE(errors.size(), taken ? 0 : 3);
    for (const QString& error : errors) {
        QVERIFY2(error.startsWith("[Config] ERROR: Invalid value for " + key + " "), qPrintable(error));
        QVERIFY2(error.size() < 600, qPrintable(error.left(600)));
        QVERIFY(!error.contains(QChar(0x01)) && !error.contains('\n'));
    }
}

// JSON null is no value of any setting: neither a known one of any type nor one
// the file alone holds.
void TestConfig::nullIsRefused() {
    writeFile(path(), "[site]\nnote=kept\n");
    Config config(path(), configDefaults());
    const QVariant null = QJsonValue(QJsonValue::Null).toVariant();
    MessageCatcher catcher;
    QSignalSpy changed(&config, &Config::configChanged);
    config.fromJson(QJsonObject{{"gui", QJsonObject{{"locale", QJsonValue::Null}}},
                                {"mqtt", QJsonObject{{"port", QJsonValue::Null}}},
                                {"log", QJsonObject{{"syslog", QJsonValue::Null}}},
                                {"site", QJsonObject{{"note", QJsonValue::Null}}}});
    config.set("gui/locale", null);
    config.set("site/note", null);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(config.get("gui/locale"), QVariant(QString("el_GR")));
    QCOMPARE(config.get("site/note"), QVariant(QString("kept")));
    QCOMPARE(catcher.texts(QtCriticalMsg).size(), 6);
    for (const QString& error : catcher.texts(QtCriticalMsg))
        QVERIFY2(error.contains("(expected a value, not null)"), qPrintable(error));
}

void TestConfig::refusalHidesPassword_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("password");
    QTest::newRow("digits and a slash") << "http://admin:12/x@10.0.0.5/"
                                        << "12/x";
    QTest::newRow("?") << "http://admin:pa?ss@10.0.0.5/"
                       << "pa?ss";
    QTest::newRow("#") << "http://admin:pa#ss@10.0.0.5/"
                       << "pa#ss";
    QTest::newRow("all of them") << "ftp://admin:a?b#c/d@e:f@10.0.0.5/"
                                 << "a?b#c/d@e:f";
}

// A refused address shows in its error line without its password, however the
// password is written.
void TestConfig::refusalHidesPassword() {
    QFETCH(QString, url);
    QFETCH(QString, password);
    {
        QSettings file(path(), QSettings::IniFormat);
        file.setValue("cameras/alpr1", url);
    }
    MessageCatcher catcher;
    Config config(path(), configDefaults());
    config.set("cameras/alpr1", url);
    config.fromJson(QJsonObject{{"cameras", QJsonObject{{"alpr1", url}}}});
    QCOMPARE(config.get("cameras/alpr1").toString(), QString());
    const QStringList errors = catcher.texts(QtCriticalMsg);
    QCOMPARE(errors.size(), 3);
    for (const QString& error : errors) {
        QVERIFY2(error.contains("http://admin@10.0.0.5/") || error.contains("ftp://admin@10.0.0.5/"),
                 qPrintable(error));
        QVERIFY2(!error.contains(password), qPrintable(error));
    }
}

void TestConfig::addressPasswordsStayHidden_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // The password's mark: no line shown outside may hold it.
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("taken");
    const auto row = [](const char* name, const char* key, const QString& value, const char* secret,
                        bool taken) {
        QTest::newRow(name) << QString(key) << value << QString(secret) << taken;
    };

    // Raw in the user information, which a camera's form cannot take: refused.
    row("quote", "cameras/ccr2", "http://admin:Pw\"qt41@10.0.0.5/", "qt41", false);
    row("quote, nothing after the host", "cameras/alpr1", "http://admin:Pw\"qt42@10.0.0.5", "qt42", false);
    row("line feed", "cameras/ccr2", "http://admin:Pw\nlf43@10.0.0.5/", "lf43", false);
    row("carriage return", "cameras/ccr1", "http://admin:Pw\rcr44@10.0.0.5/", "cr44", false);
    row("tab", "cameras/alpr2", "http://admin:Pw\ttb45@10.0.0.5/", "tb45", false);
    row("quote in the back office's address", "card-bo/url", "https://bo:Pw\"bo46@bo.local/api", "bo46",
        false);
    row("quote in the barrier's host and port", "barrier/url", "admin:Pw\"br47@10.0.0.7:502", "br47", false);
    row("line feed in the neighbour's address", "zone/terminal", "mqtt://zn:Pw\nzn48@10.0.0.8:1883", "zn48",
        false);
    row("quote in the user name", "cameras/ccr2", "http://ad\"min:un49@10.0.0.5/", "un49", false);
    // Refused as before, and shown without the password.
    row("'://' in the password", "cameras/ccr2", "http://admin:a://sl50@10.0.0.5/", "sl50", false);
    row("'://' and a quote", "esb/url", "http://admin:a://\"sl51@10.0.0.5/", "sl51", false);
    row("'@' in the password", "cameras/ccr2", "http://admin:p@at52@10.0.0.5/", "at52", false);
    row("quote, IPv6 host", "cameras/ccr2", "http://admin:Pw\"v653@[fe80::1%25eth0]:8080/", "v653", false);
    // Percent-encoded, as a camera's form takes them: accepted, and shown without the password.
    row("encoded quote", "cameras/ccr2", "http://admin:Pw%22en54@10.0.0.5/", "en54", true);
    row("encoded line feed", "cameras/ccr2", "http://admin:Pw%0Aen55@10.0.0.5/", "en55", true);
    row("encoded '://'", "cameras/ccr2", "http://admin:a%3A%2F%2Fen56@10.0.0.5/", "en56", true);
    row("encoded '@'", "card-bo/url", "https://bo:p%40en57@bo.local/api", "en57", true);
    row("IPv6 host", "cameras/ccr2", "http://admin:v658@[fe80::1%25eth0]:8080/", "v658", true);
    row("IPv6 host, barrier", "barrier/url", "tcp://admin:v659@[::1]:502", "v659", true);
    // "[" after "://" is an IPv6 host only when no "@" follows before the path:
    // raw in the user information it is refused, for every address setting.
    row("'[' before the user", "cameras/alpr1", "http://[admin:Pw9x60@10.0.0.5/", "Pw9x60", false);
    row("'[' before the back office's user", "card-bo/url", "https://[bo:Pw9x61@bo.local/api", "Pw9x61",
        false);
    row("'[' before the bus's user", "esb/url", "https://[bus:Pw9x62@bus.local/", "Pw9x62", false);
    row("'[' before the weighing server's user", "local/url", "http://[sc:Pw9x63@scale.local/", "Pw9x63",
        false);
    row("'[' before the barrier's user", "barrier/url", "tcp://[admin:Pw9x64@10.0.0.7:502", "Pw9x64", false);
    row("'[' before the barrier's user, no scheme", "barrier/url", "[admin:Pw9x65@10.0.0.7:502", "Pw9x65",
        false);
    row("'[' before the neighbour's user", "zone/terminal", "mqtt://[zn:Pw9x66@10.0.0.8:1883", "Pw9x66",
        false);
    row("a bracketed host, then a user", "cameras/ccr1", "http://[::1]@x:Pw9x67@10.0.0.5/", "Pw9x67", false);
    row("']' in the password", "cameras/ccr2", "http://admin:Pw]9x68@10.0.0.5/", "9x68", false);
    row("encoded '['", "cameras/ccr2", "http://%5Badmin:Pw9x69@10.0.0.5/", "Pw9x69", true);
}

// A password in an address setting never shows outside the program, whatever
// it holds and whichever way the address comes: the settings file at start
// (and its listing), a change by the program, a request's group object, a
// back-office entry; refused where its peer could not take it as written.
void TestConfig::addressPasswordsStayHidden() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, secret);
    QFETCH(bool, taken);
    const QStringList parts = key.split('/');
    const QVariant fallback = configDefaults().value(key);
    {
        QSettings file(path(), QSettings::IniFormat);
        file.setValue(key, value);
    }
    MessageCatcher catcher;
    Config fromFile(path(), configDefaults());
    fromFile.print();
    QCOMPARE(fromFile.get(key), taken ? QVariant(value) : fallback);

    Config config(path("other.conf"), configDefaults());
    QSignalSpy changed(&config, &Config::configChanged);
    config.set(key, value);
    QCOMPARE(config.get(key), taken ? QVariant(value) : fallback);
    const QJsonObject request{{parts.at(0), QJsonObject{{parts.at(1), value}}}};
    Config fromJson(path("json.conf"), configDefaults());
    fromJson.fromJson(request);
    QCOMPARE(fromJson.get(key), taken ? QVariant(value) : fallback);
    QCOMPARE(changed.count(), taken ? 1 : 0);

    // One refusal from each door, naming the user information's fault.
    const QStringList errors = catcher.texts(QtCriticalMsg);
    QCOMPARE(errors.size(), taken ? 0 : 3);
    for (const QString& error : errors)
        QVERIFY2(error.startsWith("[Config] ERROR: Invalid value for " + key + " "), qPrintable(error));

    // What is shown: the log, the published configuration, a request and a
    // back-office answer as log lines show them, a change as its readers log it.
    QStringList shown{
        catcher.all(),
        QString::fromUtf8(QJsonDocument(Config::masked(config.toJson())).toJson()),
        QString::fromUtf8(QJsonDocument(Config::masked(request)).toJson()),
        Utils::shownJson(request),
        Utils::shownPayload(QJsonDocument(request).toJson()),
        Utils::shownJson(QJsonObject{{"config", QJsonArray{QJsonObject{{"name", key}, {"value", value}}}}}),
        Config::printable(key, value)};
    for (const QString& text : shown)
        QVERIFY2(!text.contains(secret), qPrintable(text));
    // Every line of the log is one line: the listing included.
    for (const QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg}) {
        for (const QString& line : catcher.texts(type))
            QVERIFY2(!line.contains('\n') && !line.contains('\r') && !line.contains('\t'), qPrintable(line));
    }
    // The user name and host stay, for the operator to know the address.
    QVERIFY2(Config::printable(key, value).contains('@'), qPrintable(Config::printable(key, value)));
}

void TestConfig::refusedFilePinStands_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("pin");
    QTest::newRow("emptied") << QByteArray("settingsPin=") << QString();
    QTest::newRow("17 digits") << QByteArray("settingsPin=12345678901234567") << "12345678901234567";
    QTest::newRow("letters") << QByteArray("settingsPin=12ab") << "12ab";
    QTest::newRow("a blank") << QByteArray("settingsPin=\"1234 \"") << "1234 ";
}

// The built-in PIN is the same in every copy of the program and published: a
// PIN the operator's file holds stands even where its kind refuses it (its
// reader then opens nothing), at start as at an edit, and is said so.
void TestConfig::refusedFilePinStands() {
    QFETCH(QByteArray, line);
    QFETCH(QString, pin);
    writeFile(path(), "[gui]\n" + line + "\n");
    MessageCatcher catcher;
    Config config(path(), configDefaults());
    QCOMPARE(config.get("gui/settingsPin"), QVariant(pin));
    QStringList errors = catcher.texts(QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).startsWith("[Config] ERROR: Invalid value for gui/settingsPin in " + path() +
                                     " (expected 1 to 16 digits), kept as written, no built-in value "
                                     "stands in for it : "),
             qPrintable(errors.at(0)));

    // An edit from a PIN in force to a refused one (files of other sizes: the
    // settings reader takes a file of the same size and time for the one it read).
    writeFile(path(), "[gui]\nsettingsPin=004211\n");
    QTRY_COMPARE(config.get("gui/settingsPin"), QVariant("004211"));
    QSignalSpy changed(&config, &Config::configChanged);
    writeFile(path(), "[gui]\n" + line + "\n");
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(config.get("gui/settingsPin"), QVariant(pin));

    // A remote request is refused as before; the file's value stays in force.
    config.set("gui/settingsPin", "12345678901234567");
    config.set("gui/settingsPin", "");
    QCOMPARE(config.get("gui/settingsPin"), QVariant(pin));

    // Nothing of the file was lost: it is written back as it was.
    config.set("gui/locale", "en_US");
    QSettings rewritten(path(), QSettings::IniFormat);
    QCOMPARE(rewritten.value("gui/settingsPin").toString(), pin);
    QVERIFY(!QFile::exists(path() + ".bad"));
    const QString all = catcher.all();
    QVERIFY(!all.contains("004211"));
    if (!pin.isEmpty())
        QVERIFY2(!all.contains(pin), qPrintable(all));
}

// The operator's file is never thrown away: before the store writes over a file
// it could not take as it was, the old content is kept beside it.
void TestConfig::malformedFileIsKeptBeforeRewrite() {
    const QByteArray broken = "[mqtt]\nport=1884\nhost=broker.local\n[log]\nlevel=x\n[zo";
    writeFile(path(), broken);

    MessageCatcher catcher;
    Config config(path(), configDefaults());
    QCOMPARE(config.get("mqtt/port"), QVariant("1884"));
    QCOMPARE(config.get("log/level"), QVariant(2));
    QVERIFY(catcher.all().contains("[Config] ERROR: Config file is malformed"));
    QVERIFY(catcher.all().contains("[Config] ERROR: Invalid value for log/level"));
    QVERIFY(catcher.all().contains("[Config] WARN: Config file " + path() + " lacks 59 settings"));
    QCOMPARE(readFile(path()), broken);

    config.set("gui/locale", "en_US");
    QCOMPARE(readFile(path() + ".bad"), broken);
    QVERIFY(catcher.all().contains(
        "[Config] WARN: Config file had errors, its old content is kept in : " + path() + ".bad"));
    QSettings rewritten(path(), QSettings::IniFormat);
    QCOMPARE(rewritten.allKeys().size(), 62);
    QCOMPARE(rewritten.value("mqtt/port").toString(), QString("1884"));

    // The rewritten file is sound: the next write keeps no further copy.
    QVERIFY(QFile::remove(path() + ".bad"));
    config.set("gui/locale", "el_GR");
    QVERIFY(!QFile::exists(path() + ".bad"));
}

void TestConfig::unreadableFile() {
    QVERIFY(QDir(mDir->path()).mkdir("gui.conf"));
    MessageCatcher catcher;
    Config config(path(), configDefaults());
    QVERIFY(catcher.all().contains("[Config] ERROR: Cannot read config file, keeping current settings : " +
                                   path()));
    QCOMPARE(config.get("mqtt/port"), QVariant(1883));

    QSignalSpy changed(&config, &Config::configChanged);
    config.set("mqtt/port", 1999);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(config.get("mqtt/port"), QVariant(1999));
    QVERIFY(catcher.all().contains("[Config] ERROR: Cannot write config file : " + path()));
}

void TestConfig::pinNotReadFromFile_data() {
    QTest::addColumn<QByteArray>("content");
    // What the line says after the file's name.
    QTest::addColumn<QString>("reason");
    // What a save leaves at gui/settingsPin: the operator's value where the
    // file held one there, none otherwise.
    QTest::addColumn<QString>("written");
    // Tests run as root, who reads any file: these fail for root too.
    QTest::newRow("a directory at its path") << QByteArray("<directory>") << "the file cannot be read"
                                             << "";
    QTest::newRow("a link to a file that is gone")
        << QByteArray("<dangling link>") << "the file cannot be read"
        << "";
    QTest::newRow("no group") << QByteArray("settingsPin=5820\n[gui]\nlocale=en_US\n")
                              << "the file holds it only as settingsPin"
                              << "";
    QTest::newRow("[GUI]") << QByteArray("[GUI]\nsettingsPin=5820\n")
                           << "the file holds it only as GUI/settingsPin"
                           << "";
    QTest::newRow("misspelt in [gui]")
        << QByteArray("[gui]\nsettingspin=5820\n") << "the file holds it only as gui/settingspin"
        << "";
    QTest::newRow("[gui] and [GUI]") << QByteArray("[GUI]\nsettingsPin=5820\n[gui]\nsettingsPin=5821\n")
                                     << "the file holds it also as GUI/settingsPin"
                                     << "5821";
    QTest::newRow("[gui] and no group") << QByteArray("settingsPin=5820\n[gui]\nsettingsPin=5821\n")
                                        << "the file holds it also as settingsPin"
                                        << "5821";
}

// A file that is there but gives no PIN where it is read, or more than one,
// gives none, and that is said: the built-in PIN, the same in every copy of
// the program, does not stand in for the one the operator wrote. The none is
// the program's own: a save writes no PIN over the operator's.
void TestConfig::pinNotReadFromFile() {
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QFETCH(QString, written);
    if (content == "<directory>")
        QVERIFY(QDir(mDir->path()).mkdir("gui.conf"));
    else if (content == "<dangling link>")
        QVERIFY(QFile::link(path("unmounted/gui.conf"), path()));
    else
        writeFile(path(), content);
    MessageCatcher catcher;
    {
        Config config(path(), configDefaults());
        QCOMPARE(config.get("gui/settingsPin"), QVariant(QString()));
        const QString line = QStringLiteral("[Config] ERROR: No value for gui/settingsPin in %1 (%2), no "
                                            "built-in value stands in for it")
                                 .arg(path(), reason);
        QVERIFY2(catcher.texts(QtCriticalMsg).contains(line), qPrintable(catcher.all()));
        QVERIFY(!catcher.all().contains("The built-in value"));
        // A misplaced PIN is neither kept nor published, masked or not, nor written back.
        QVERIFY(config.keys().filter("settingsPin", Qt::CaseInsensitive) == QStringList{"gui/settingsPin"});

        // Written back (where it can be), the file's old content kept beside it.
        config.set("gui/locale", "de_DE");
        QVERIFY(!catcher.all().contains("582"));
        if (!QFileInfo(path()).isFile())
            return;
        QSettings rewritten(path(), QSettings::IniFormat);
        QCOMPARE(rewritten.value("gui/settingsPin"), QVariant(written));
        QCOMPARE(rewritten.value("gui/locale"), QVariant("de_DE"));
        QCOMPARE(rewritten.allKeys().filter("settingsPin", Qt::CaseInsensitive),
                 QStringList{"gui/settingsPin"});
        if (reason.contains("holds it"))
            QCOMPARE(readFile(path() + ".bad"), content);
    }
    // The next start reads what was kept: the operator's PIN, or still none.
    Config restarted(path(), configDefaults());
    QCOMPARE(restarted.get("gui/settingsPin"), QVariant(written));
    QVERIFY(!catcher.all().contains("582"));
}

void TestConfig::builtInPinStandsWhereFileNamesNone_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("pin");
    QTest::newRow("left out of [gui]") << QByteArray("[gui]\nlocale=en_US\n") << "7391";
    QTest::newRow("no [gui]") << QByteArray("[mqtt]\nport=1884\n") << "7391";
    QTest::newRow("an empty file") << QByteArray() << "7391";
    QTest::newRow("no file") << QByteArray("<none>") << "7391";
    QTest::newRow("a PIN of its own") << QByteArray("[gui]\nsettingsPin=5820\n") << "5820";
}

// A file that does not name the PIN (the demo's script writes only its own
// keys) leaves the built-in one in force, as it does every setting it does not
// name, and the start says that it should be changed; a save keeps it, and so
// does the next start.
void TestConfig::builtInPinStandsWhereFileNamesNone() {
    QFETCH(QByteArray, content);
    QFETCH(QString, pin);
    if (content != "<none>")
        writeFile(path(), content);
    const QString warning = builtInPinWarning(path());
    const int warned = pin == "7391" ? 1 : 0;
    MessageCatcher catcher;
    {
        Config config(path(), configDefaults());
        QCOMPARE(config.get("gui/settingsPin"), QVariant(pin));
        QCOMPARE(catcher.texts(QtWarningMsg).count(warning), warned);
        QVERIFY(!catcher.all().contains("No value for gui/settingsPin"));

        config.set("gui/locale", "de_DE");
        QSettings rewritten(path(), QSettings::IniFormat);
        QCOMPARE(rewritten.value("gui/settingsPin"), QVariant(pin));
        QCOMPARE(rewritten.value("gui/locale"), QVariant("de_DE"));
    }
    Config restarted(path(), configDefaults());
    QCOMPARE(restarted.get("gui/settingsPin"), QVariant(pin));
    QCOMPARE(catcher.texts(QtWarningMsg).count(warning), 2 * warned);
    QVERIFY2(!catcher.all().contains(pin), qPrintable(catcher.all()));
}

// A PIN moved out of its group while the program runs is not read either, and
// the one in force before (here the built-in one of a first start) goes until
// the file is mended.
void TestConfig::pinMovedOutOfItsGroupByAnEdit() {
    Config config(path(), configDefaults());
    QCOMPARE(config.get("gui/settingsPin"), QVariant("7391"));
    QSignalSpy changed(&config, &Config::configChanged);
    MessageCatcher catcher;
    writeFile(path(), "[GUI]\nsettingsPin=5820\n");
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"gui/settingsPin", QString()}}));
    QVERIFY(catcher.all().contains("[Config] ERROR: No value for gui/settingsPin in " + path() +
                                   " (the file holds it only as GUI/settingsPin)"));
    QVERIFY(!catcher.all().contains("5820"));

    // The misplaced copy taken out again, with no PIN written in its place:
    // the file is taken as a start takes it, which leaves the built-in PIN in
    // force, and a save keeps it (rather than writing the none into it).
    catcher.clear();
    writeFile(path(), "[gui]\nlocale=en_US\n");
    QTRY_COMPARE(config.get("gui/settingsPin"), QVariant("7391"));
    QCOMPARE(catcher.texts(QtWarningMsg).count(builtInPinWarning(path())), 1);
    config.set("mqtt/port", 1999);
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("gui/settingsPin"), QVariant("7391"));
}

void TestConfig::fileReadableAgainReadAsAtStart_data() {
    QTest::addColumn<QString>("unreadable");
    QTest::addColumn<QByteArray>("content");
    // Whether the program reads the repaired file before a setting is saved.
    QTest::addColumn<bool>("readFirst");
    // The PIN in force after the repair, and kept by the save and the next start.
    QTest::addColumn<QString>("pin");
    const QByteArray none = "[gui]\nlocale=en_US\n";
    const QByteArray own = "[gui]\nlocale=en_US\nsettingsPin=5820\n";
    const QByteArray misplaced = "settingsPin=5820\n[gui]\nlocale=en_US\n";
    for (const bool readFirst : {true, false}) {
        const char* when = readFirst ? "read, then saved" : "saved before it is read";
        QTest::addRow("no PIN, %s", when) << "directory" << none << readFirst << "7391";
        QTest::addRow("a PIN of its own, %s", when) << "directory" << own << readFirst << "5820";
        QTest::addRow("a misplaced PIN, %s", when) << "directory" << misplaced << readFirst << "";
    }
    // The link's target appears with no change in the file's folder: the save finds it.
    QTest::newRow("no PIN behind a link made good") << "link" << none << false << "7391";
    QTest::newRow("a PIN behind a link made good") << "link" << own << false << "5820";
}

// A file that could not be read at start and that is made readable while the
// program runs is taken as a start takes it, whether the program reads it
// again first or saves a setting first: a file that does not name the PIN
// leaves the built-in one in force (and says so), as it would have from the
// start, rather than having the none of the unreadable file written into it.
void TestConfig::fileReadableAgainReadAsAtStart() {
    QFETCH(QString, unreadable);
    QFETCH(QByteArray, content);
    QFETCH(bool, readFirst);
    QFETCH(QString, pin);
    // Tests run as root, who reads any file: these fail for root too.
    QString written = path();
    if (unreadable == "directory") {
        QVERIFY(QDir(mDir->path()).mkdir("gui.conf"));
    } else {
        written = path("unmounted/gui.conf");
        QVERIFY(QFile::link(written, path()));
    }
    const QString warning = builtInPinWarning(path());
    MessageCatcher catcher;
    {
        Config config(path(), configDefaults());
        QCOMPARE(config.get("gui/settingsPin"), QVariant(QString()));
        QSignalSpy changed(&config, &Config::configChanged);

        if (unreadable == "directory")
            QVERIFY(QDir(mDir->path()).rmdir("gui.conf"));
        else
            QVERIFY(QDir(mDir->path()).mkdir("unmounted"));
        writeFile(written, content);
        if (readFirst) {
            QTRY_COMPARE(config.get("gui/locale"), QVariant("en_US"));
            QCOMPARE(config.get("gui/settingsPin"), QVariant(pin));
        }
        config.set("mqtt/port", 1999);
        QCOMPARE(config.get("gui/settingsPin"), QVariant(pin));
        // Those who hold the PIN in force hear of it.
        QVariant heard = QString();
        for (const QList<QVariant>& signal : qAsConst(changed))
            heard = signal.at(0).toMap().value("gui/settingsPin", heard);
        QCOMPARE(heard, QVariant(pin));
        QCOMPARE(catcher.texts(QtWarningMsg).count(warning), pin == "7391" ? 1 : 0);
        QSettings rewritten(path(), QSettings::IniFormat);
        QCOMPARE(rewritten.value("gui/settingsPin"), QVariant(pin));
        QCOMPARE(rewritten.value("mqtt/port").toInt(), 1999);
        // Written over unread, or read with a fault: its content is kept.
        QCOMPARE(readFile(path() + ".bad"), readFirst && !pin.isEmpty() ? QByteArray() : content);
    }
    Config restarted(path(), configDefaults());
    QCOMPARE(restarted.get("gui/settingsPin"), QVariant(pin));
    QVERIFY2(!catcher.all().contains("582"), qPrintable(catcher.all()));
}

// A backup is never written over: the operator's misplaced PIN of a first
// fault stays in its backup when another fault is kept beside it, and content
// already kept is not kept twice.
void TestConfig::faultyFilesKeptOneAfterAnother() {
    const QByteArray first = "settingsPin=5820\n[gui]\nlocale=en_US\n";
    const QByteArray second = "settingsPin=58211\n[gui]\nlocale=de_DE\n";
    writeFile(path(), first);
    MessageCatcher catcher;
    Config config(path(), configDefaults());
    config.set("mqtt/port", 1999);
    QCOMPARE(readFile(path() + ".bad"), first);

    const QString kept = "[Config] WARN: Config file had errors, its old content is kept in : ";
    const QList<QPair<QByteArray, QString>> edits{
        {second, path() + ".bad.2"},
        {"[gui]\nlocale=fr_FR\n[GUI]\nsettingsPin=5822\n", path() + ".bad.3"},
        // As kept before: no other copy.
        {first, path() + ".bad"}};
    int port = 2000;
    for (const auto& edit : edits) {
        catcher.clear();
        writeFile(path(), edit.first);
        QTRY_VERIFY2(catcher.all().contains("No value for gui/settingsPin"), qPrintable(catcher.all()));
        config.set("mqtt/port", port++);
        QVERIFY2(catcher.texts(QtWarningMsg).contains(kept + edit.second), qPrintable(catcher.all()));
        QCOMPARE(readFile(edit.second), edit.first);
    }
    QCOMPARE(readFile(path() + ".bad"), first);
    QCOMPARE(readFile(path() + ".bad.2"), second);
    QVERIFY(!QFile::exists(path() + ".bad.4"));
    QCOMPARE(config.get("gui/settingsPin"), QVariant(QString()));
    QVERIFY2(!catcher.all().contains("582"), qPrintable(catcher.all()));
}

void TestConfig::faultyPartKeptOnceOverStarts_data() {
    // The file a tool writes before each start, "%1" the start's number, and
    // the copies kept after the last start.
    QTest::addColumn<QString>("written");
    QTest::addColumn<QStringList>("kept");
    const QStringList first{".bad"};
    QStringList newest;
    for (int start = 21; start <= 30; ++start)
        newest.append(QStringLiteral(".bad.%1").arg(start));
    QTest::newRow("the same misplaced PIN, another setting each start")
        << "[gui]\nlocale=en_US\n[mqtt]\nport=%1\n[GUI]\nsettingsPin=5820\n"
        << first;
    QTest::newRow("the same PIN with no group and beside its own")
        << "settingsPin=5820\n[gui]\nsettingsPin=5820\n[mqtt]\nport=%1\n"
        << first;
    QTest::newRow("the same invalid value, another setting each start") << "[log]\nlevel=x\n[mqtt]\nport=%1\n"
                                                                        << first;
    QTest::newRow("another misplaced PIN each start") << "[mqtt]\nport=1884\n[GUI]\nsettingsPin=5820%1\n"
                                                      << newest;
    QTest::newRow("malformed, another setting each start") << "[mqtt]\nport=%1\n[zo" << newest;
}

// A tool that puts the same fault back into the file before every start, with
// one setting changed each time, leaves one copy of it, not one per start;
// distinct faults are each kept, up to the bound, the oldest then dropped.
void TestConfig::faultyPartKeptOnceOverStarts() {
    QFETCH(QString, written);
    QFETCH(QStringList, kept);
    const int starts = 30;
    MessageCatcher catcher;
    for (int start = 1; start <= starts; ++start) {
        writeFile(path(), written.arg(2000 + start).toUtf8());
        Config config(path(), configDefaults());
        config.set("gui/locale", "de_DE");
        QVERIFY2(catcher.all().contains("[Config] WARN: Config file had errors, its old content is kept in"),
                 qPrintable(catcher.all()));
        const int dropped = kept.size() == 1 || start <= FaultyFileBackup::MostKept ? 0 : 1;
        QCOMPARE(
            catcher.texts(QtWarningMsg).filter("[FaultyFileBackup] WARN: Copies of the faulty file").size(),
            dropped);
        QVERIFY2(!catcher.all().contains("5820"), qPrintable(catcher.all()));
        catcher.clear();
    }
    QStringList copies = QDir(mDir->path()).entryList({"gui.conf.bad*"}, QDir::Files);
    copies.replaceInStrings("gui.conf", "");
    std::sort(copies.begin(), copies.end(), [](const QString& left, const QString& right) {
        return left.size() != right.size() ? left.size() < right.size() : left < right;
    });
    QCOMPARE(copies, kept);
    if (kept == QStringList{".bad"})
        QCOMPARE(readFile(path() + ".bad"), written.arg(2001).toUtf8());
    else
        QCOMPARE(readFile(path() + kept.last()), written.arg(2000 + starts).toUtf8());
}

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
