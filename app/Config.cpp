#include "app/Config.h"

#include "app/AddressParts.h"
#include "app/FaultyFileBackup.h"
#include "app/Log.h"
#include "app/SettingRules.h"
#include "app/Utils.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

#include <algorithm>

namespace {

const LogTag configLog("Config");

const QString kMask = QLatin1String(Utils::SecretMask);

// Settings that name files the program reads, or that may hold such a name.
// A remote sender could point one at any file the program can read (a key, the
// shadow file) and have its content used as an identity and published, so only
// the settings file and the screens on the terminal set them. An identity key
// may also hold the value itself; it is refused all the same, for one simple rule.
bool namesFile(const QString& key) {
    static const QStringList keys{
        QStringLiteral("terminal/deviceId"),    QStringLiteral("terminal/customsId"),
        QStringLiteral("terminal/locationId"),  QStringLiteral("card-bo/pubCert"),
        QStringLiteral("card-bo/privKey"),      QStringLiteral("card-bo/rootCA"),
        QStringLiteral("cameras/settingsFile"), QStringLiteral("gui/screenSaverImg"),
    };
    return keys.contains(key);
}

bool isContainer(const QVariant& value) {
    const int type = value.userType();
    return type == QMetaType::QStringList || type == QMetaType::QVariantList ||
           type == QMetaType::QVariantMap;
}

QString toText(const QVariant& value) {
    if (value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList)
        return value.toStringList().join(QStringLiteral(", "));
    return value.toString();
}

} // namespace

Config::Config(const QString& fileName, const QVariantMap& defaults, QObject* parent)
    : QObject(parent)
    , mFileName(fileName)
    , mValues(defaults)
    , mDefaults(defaults) {
    // A link whose target is gone (a data partition not mounted) is a file that
    // cannot be read, not a first start.
    const bool created = !QFileInfo::exists(mFileName) && !QFileInfo(mFileName).isSymLink();
    if (created) {
        configLog.warning() << "Creating default config file : " << Utils::loggable(mFileName);
        save();
    }
    const QVariantMap changes = readFile(created ? Read::Created : Read::Start);
    if (!changes.isEmpty())
        emit configChanged(changes);
    for (auto it = mDefaults.cbegin(); it != mDefaults.cend(); ++it)
        warnBuiltInInForce(it.key());

    connect(&mWatcher, &QFileSystemWatcher::fileChanged, this, &Config::onFileChanged);
    // Editors that save by writing a new file and renaming it (or by removing the
    // old one first) take the watched file away; the directory tells when it is back.
    connect(&mWatcher, &QFileSystemWatcher::directoryChanged, this, &Config::onDirectoryChanged);
    watchFile();
    const QString directory = QFileInfo(mFileName).absolutePath();
    if (QFileInfo(directory).isDir())
        mWatcher.addPath(directory);
}

QVariant Config::get(const QString& key) const {
    if (mOverrides.contains(key))
        return mOverrides.value(key);
    if (mDefaults.contains(key))
        return mValues.value(key, mDefaults.value(key));
    return mValues.value(key);
}

void Config::set(const QString& key, const QVariant& value) {
    if (mValues.contains(key) && mValues.value(key) == value)
        return;
    const QString expected = expectedType(key, value);
    if (!expected.isEmpty()) {
        configLog.critical() << "ERROR: Invalid value for " << Utils::loggable(key) << " (expected "
                             << expected << ") : " << Utils::loggable(printable(key, value));
        return;
    }
    mOverrides.remove(key);
    take(key, value);
    emit configChanged({{key, value}});
    save();
}

void Config::fromJson(const QJsonObject& object) {
    QVariantMap proposed;
    for (auto group = object.begin(); group != object.end(); ++group) {
        if (!group.value().isObject()) {
            configLog.warning() << "WARN: Ignoring settings group that is not an object : "
                                << Utils::loggable(group.key());
            continue;
        }
        const QJsonObject members = group.value().toObject();
        for (auto member = members.begin(); member != members.end(); ++member) {
            const QJsonValue value = member.value();
            proposed.insert(group.key() + '/' + member.key(),
                            value.isDouble() ? QVariant(value.toDouble()) : value.toVariant());
        }
    }

    QVariantMap changes;
    for (auto it = proposed.cbegin(); it != proposed.cend(); ++it) {
        const QString& key = it.key();
        if (!mValues.contains(key)) {
            configLog.warning() << "WARN: Ignoring unknown setting : " << Utils::loggable(key);
            continue;
        }
        if (mValues.value(key) == it.value())
            continue;
        const QString expected = expectedType(key, it.value());
        if (!expected.isEmpty()) {
            configLog.critical() << "ERROR: Invalid value for " << Utils::loggable(key) << " (expected "
                                 << expected << ") : " << Utils::loggable(printable(key, it.value()));
            continue;
        }
        take(key, it.value());
        changes.insert(key, it.value());
    }
    if (changes.isEmpty())
        return;
    save();
    emit configChanged(changes);
}

QJsonObject Config::toJson() const {
    QMap<QString, QVariantMap> groups;
    for (auto it = mValues.cbegin(); it != mValues.cend(); ++it) {
        const QStringList parts = it.key().split('/');
        // A key without a group can only come from a hand-edited file; it has no place here.
        if (parts.size() < 2)
            continue;
        groups[parts.at(0)].insert(parts.at(1), it.value());
    }
    QJsonObject result;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        result.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return result;
}

QStringList Config::keys() const {
    return mValues.keys();
}

bool Config::contains(const QVariantMap& changes, const QString& pattern) {
    const QRegularExpression expression(pattern);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (expression.match(it.key()).hasMatch())
            return true;
    }
    return false;
}

void Config::print() const {
    const QString rule(60, '-');
    int width = 0;
    for (auto it = mValues.cbegin(); it != mValues.cend(); ++it)
        width = qMax(width, it.key().size());

    configLog.info() << rule;
    configLog.info() << " SETTINGS (" << Utils::loggable(mFileName) << ")";
    configLog.info() << rule;
    for (auto it = mValues.cbegin(); it != mValues.cend(); ++it) {
        configLog.info() << QStringLiteral(" %1 : %2")
                                .arg(Utils::loggable(it.key()).leftJustified(width),
                                     Utils::loggable(printable(it.key(), get(it.key()))));
    }
    configLog.info() << rule;
}

QString Config::filename() const {
    return mFileName;
}

QDateTime Config::lastModified() const {
    return QFileInfo(mFileName).lastModified();
}

QVariantMap Config::defaults() const {
    return mDefaults;
}

void Config::addOverrides(const QVariantMap& overrides) {
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        mOverrides.insert(it.key(), it.value());
}

void Config::addDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        mDefaults.insert(it.key(), it.value());
}

void Config::onFileChanged(const QString& path) {
    Q_UNUSED(path)
    const QVariantMap changes = readFile(Read::Edit);
    if (!changes.isEmpty()) {
        emit configFileChanged();
        emit configChanged(changes);
    }
    watchFile();
}

void Config::onDirectoryChanged() {
    if (QFileInfo(mFileName).isFile() && !mWatcher.files().contains(mFileName))
        onFileChanged(mFileName);
}

void Config::save() {
    // The operator's file, which could not be taken as it was, is not written
    // over unless its content is kept.
    if (mFileFaulty && !backUpFaultyFile()) {
        configLog.critical() << "ERROR: Config file left as it is, the changed settings hold until the "
                                "program ends : "
                             << Utils::loggable(mFileName);
        return;
    }
    mWatcher.removePath(mFileName);
    QVariantMap settled;
    {
        QSettings settings(mFileName, QSettings::IniFormat);
        // A file made readable, or edited, and not read since: what is
        // withheld is settled from the file first, not written over it.
        if (!mWithheld.isEmpty() && QFileInfo(mFileName).isFile() &&
            settings.status() != QSettings::AccessError)
            settled = settleWithheld(settings);
        // A withheld value is the program's own none: the operator's value
        // where it is read stays as written (the copies elsewhere that made it
        // doubtful are kept in the backup), and where there was none, none is
        // written, so that the built-in value does not stand at the next start.
        QVariantMap written = mValues;
        for (const QString& key : qAsConst(mWithheld))
            written.insert(key, settings.value(key, QString()));
        settings.clear();
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        // A format error here only repeats what the last read found; writing went through.
        if (settings.status() == QSettings::AccessError)
            configLog.critical() << "ERROR: Cannot write config file : " << Utils::loggable(mFileName);
        else
            mFileFaulty = false;
    }
    watchFile();
    if (!settled.isEmpty())
        emit configChanged(settled);
}

QVariantMap Config::readFile(Read read) {
    QVariantMap changes;
    // Between an editor's removal of the old file and the arrival of the new one
    // there is nothing to read; what is stored stays in force.
    const bool dangling = !QFileInfo::exists(mFileName) && QFileInfo(mFileName).isSymLink();
    if (!QFileInfo::exists(mFileName) && !dangling)
        return changes;

    QSettings settings(mFileName, QSettings::IniFormat);
    if (dangling || settings.status() == QSettings::AccessError) {
        configLog.critical() << "ERROR: Cannot read config file, keeping current settings : "
                             << Utils::loggable(mFileName);
        mFileFaulty = true;
        if (read == Read::Start)
            withholdBuiltIn(QStringLiteral("the file cannot be read"), changes);
        return changes;
    }
    bool faulty = settings.status() == QSettings::FormatError;
    if (faulty) {
        configLog.critical() << "ERROR: Config file is malformed, unreadable settings keep "
                                "their current values : "
                             << Utils::loggable(mFileName);
    }

    QStringList fileKeys = settings.allKeys();
    fileKeys.sort();
    QStringList misplaced;
    for (const QString& key : qAsConst(fileKeys)) {
        const QVariant value = settings.value(key);
        const Fault fault = entryFault(key, value);
        if (fault == Fault::Misplaced) {
            misplaced.append(key);
            continue;
        }
        const QString expected = expectedType(key, value);
        if (fault == Fault::Invalid) {
            configLog.critical() << "ERROR: Invalid value for " << Utils::loggable(key) << " in "
                                 << Utils::loggable(mFileName) << " (expected " << expected << "), keeping "
                                 << Utils::loggable(printable(key, get(key))) << " : "
                                 << Utils::loggable(printable(key, value));
            faulty = true;
            continue;
        }
        if (!expected.isEmpty()) {
            configLog.critical() << "ERROR: Invalid value for " << Utils::loggable(key) << " in "
                                 << Utils::loggable(mFileName) << " (expected " << expected
                                 << "), kept as written, no built-in value stands in for it : "
                                 << Utils::loggable(printable(key, value));
        }
        // The value in force keeps its type when the file holds the same.
        if (mValues.contains(key) && mValues.value(key) == value) {
            mWithheld.remove(key);
            continue;
        }
        take(key, value);
        changes.insert(key, value);
    }
    if (QFileInfo(mFileName).size() > 0)
        reportMissingKeys(fileKeys);
    mFileFaulty = faulty;
    withholdMisplaced(fileKeys, misplaced, changes);
    const QVariantMap settled = settleWithheld(settings);
    for (auto it = settled.cbegin(); it != settled.cend(); ++it)
        changes.insert(it.key(), it.value());
    return changes;
}

// A withheld setting is taken as a read at start takes it from the file as it
// is now (made readable, or its misplaced copies removed): still none where
// the file holds it elsewhere (a read withholds it for that), the file's value
// where it holds it at its key alone, and the built-in value where the file
// names it nowhere, as for every setting a file does not name. Else the none
// of a file that could not be read would be written into a file that never
// held it, closing for good what a start with the same file leaves open.
QVariantMap Config::settleWithheld(const QSettings& settings) {
    QVariantMap changes;
    const QStringList fileKeys = settings.allKeys();
    const QSet<QString> withheld = mWithheld;
    for (const QString& key : withheld) {
        const bool elsewhere = std::any_of(fileKeys.cbegin(), fileKeys.cend(),
                                           [&](const QString& fileKey) { return standsFor(fileKey) == key; });
        if (elsewhere)
            continue;
        const bool named = fileKeys.contains(key);
        const QVariant value = named ? settings.value(key) : mDefaults.value(key);
        take(key, value);
        changes.insert(key, value);
        if (!named)
            warnBuiltInInForce(key);
    }
    return changes;
}

// A key of the file that names a setting whose file value stands (the settings
// PIN) written in another group ("settingsPin" with no group, "GUI/settingsPin"):
// that setting's key, empty for any other.
QString Config::standsFor(const QString& fileKey) const {
    const QString name = fileKey.section(QLatin1Char('/'), -1);
    for (auto it = mDefaults.cbegin(); it != mDefaults.cend(); ++it) {
        if (SettingRules::fileValueStands(it.key()) && fileKey != it.key() &&
            name.compare(it.key().section(QLatin1Char('/'), -1), Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return {};
}

Config::Fault Config::entryFault(const QString& fileKey, const QVariant& value) const {
    // Not read as the setting it names, nor kept to be written back, where it
    // would be misread again at every start.
    if (!standsFor(fileKey).isEmpty())
        return Fault::Misplaced;
    if (expectedType(fileKey, value).isEmpty())
        return Fault::None;
    // The value in force may be the built-in one, which must not stand in for
    // the operator's: the file's value is kept as written, and its reader makes
    // no use of it.
    if (SettingRules::fileValueStands(fileKey) && value.isValid())
        return Fault::None;
    return Fault::Invalid;
}

// What the store's rewrite of the file loses, read from the file or from a
// copy of it by the rules of a read: the entries it does not take, each as its
// key and value. None for a file that cannot be read whole, which is then
// kept whole.
QByteArrayList Config::faultyPart(const QString& fileName) const {
    QSettings settings(fileName, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return {};
    QByteArrayList part;
    for (const QString& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        if (entryFault(key, value) == Fault::None)
            continue;
        QByteArray entry;
        QDataStream stream(&entry, QIODevice::WriteOnly);
        stream << key << value;
        part.append(entry);
    }
    return part;
}

// A setting whose file value stands gets it from the file alone where the file
// holds it in another group: the built-in value, the same in every copy of the
// program, does not stand in for a value the operator wrote, only misplaced.
// A file that does not name it at all leaves the built-in value in force, as it
// does for every setting it does not name.
void Config::withholdMisplaced(const QStringList& fileKeys, const QStringList& misplaced,
                               QVariantMap& changes) {
    for (auto it = mDefaults.cbegin(); it != mDefaults.cend(); ++it) {
        const QString& key = it.key();
        if (!SettingRules::fileValueStands(key))
            continue;
        QStringList elsewhere;
        for (const QString& fileKey : misplaced) {
            if (standsFor(fileKey) == key)
                elsewhere.append(Utils::loggable(fileKey));
        }
        if (!elsewhere.isEmpty()) {
            const QString where = fileKeys.contains(key) ? QStringLiteral("also") : QStringLiteral("only");
            const QString names = elsewhere.join(QStringLiteral(", "));
            withhold(key, QStringLiteral("the file holds it %1 as %2").arg(where, names), changes);
            // Rewritten without the misplaced entries, so its content is kept first.
            mFileFaulty = true;
        }
    }
}

void Config::withholdBuiltIn(const QString& reason, QVariantMap& changes) {
    for (auto it = mDefaults.cbegin(); it != mDefaults.cend(); ++it) {
        if (SettingRules::fileValueStands(it.key()))
            withhold(it.key(), reason, changes);
    }
}

// The setting is left empty, which its reader takes for none, until the
// operator writes it where it is read or a value is set.
void Config::withhold(const QString& key, const QString& reason, QVariantMap& changes) {
    configLog.critical() << "ERROR: "
                         << QStringLiteral("No value for %1 in %2 (%3), no built-in value stands in for it")
                                .arg(Utils::loggable(key), Utils::loggable(mFileName), reason);
    const QVariant none = QString();
    mWithheld.insert(key);
    if (mValues.contains(key) && mValues.value(key) == none)
        return;
    mValues.insert(key, none);
    changes.insert(key, none);
}

void Config::take(const QString& key, const QVariant& value) {
    mWithheld.remove(key);
    mValues.insert(key, value);
}

// Every copy of the program has the same built-in PIN, and the demo publishes
// it: a terminal that opens its settings with it should be given its own. The
// value itself is never logged.
void Config::warnBuiltInInForce(const QString& key) const {
    const QVariant builtIn = mDefaults.value(key);
    if (!SettingRules::fileValueStands(key) || builtIn.toString().isEmpty() || get(key) != builtIn)
        return;
    configLog.warning() << "WARN: The built-in value of " << Utils::loggable(key)
                        << ", the same in every copy of the program, is in force and should be "
                           "changed : set "
                        << Utils::loggable(key.section(QLatin1Char('/'), -1)) << " in the ["
                        << Utils::loggable(key.section(QLatin1Char('/'), 0, 0)) << "] section of "
                        << Utils::loggable(mFileName);
}

void Config::reportMissingKeys(const QStringList& fileKeys) const {
    QStringList missing;
    for (auto it = mDefaults.cbegin(); it != mDefaults.cend(); ++it) {
        if (!fileKeys.contains(it.key()))
            missing.append(it.key());
    }
    if (missing.isEmpty())
        return;
    configLog.warning() << "WARN: Config file " << Utils::loggable(mFileName) << " lacks " << missing.size()
                        << " settings, they keep their current values : "
                        << missing.join(QStringLiteral(", "));
}

// The operator's file could not be taken as it is: before it is written over,
// its content is kept beside it so that nothing of it is lost, unless a copy
// kept before holds what the rewrite drops (a tool that puts the same
// misplaced PIN back before every start, with other settings changed, leaves
// one copy, not one per start). False when a file is there and no copy of it
// could be kept.
bool Config::backUpFaultyFile() const {
    if (!QFileInfo(mFileName).isFile())
        return true;
    QString backup;
    if (!FaultyFileBackup::keep(mFileName, &backup,
                                [this](const QString& fileName) { return faultyPart(fileName); })) {
        configLog.critical() << "ERROR: Cannot keep a copy of the faulty config file as : "
                             << Utils::loggable(backup);
        return false;
    }
    configLog.warning() << "WARN: Config file had errors, its old content is kept in : "
                        << Utils::loggable(backup);
    return true;
}

void Config::watchFile() {
    if (!mWatcher.files().contains(mFileName) && QFileInfo(mFileName).isFile())
        mWatcher.addPath(mFileName);
}

// Empty when the value can stand for the key's default, else the kind of value
// that the key needs. Components convert settings themselves, so a value they
// would misread ("abc" as a port) or that can never work (port 0) must not get
// into the store.
QString Config::expectedType(const QString& key, const QVariant& value) const {
    // JSON null arrives as a variant of its own, which every reader takes for
    // an empty text or 0 and the file cannot hold.
    if (!value.isValid() || value.userType() == QMetaType::Nullptr)
        return QStringLiteral("a value, not null");
    if (!mDefaults.contains(key))
        return isContainer(value) ? QString() : SettingRules::textFault(value.toString());
    switch (mDefaults.value(key).userType()) {
    case QMetaType::Bool: {
        if (value.userType() == QMetaType::Bool)
            return {};
        const QString text = isContainer(value) ? QString() : value.toString().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("false") || text == QLatin1String("1") ||
            text == QLatin1String("0"))
            return {};
        return QStringLiteral("true or false");
    }
    case QMetaType::Int: {
        bool ok = false;
        if (!isContainer(value) && value.userType() != QMetaType::Bool)
            value.toString().toInt(&ok);
        return ok ? SettingRules::expected(key, value) : QStringLiteral("a whole number");
    }
    default:
        if (isContainer(value))
            return QStringLiteral("text, quoted when it holds a comma");
        return SettingRules::expected(key, value);
    }
}

QString Config::printable(const QString& key, const QVariant& value) {
    return toText(masked(key, value));
}

namespace {

// An entry {"name": "group/key", "value": ...}, as the back office sends and
// receives settings: its value is masked as the named setting.
bool isSettingEntry(const QVariantMap& map) {
    return map.value(QStringLiteral("name")).userType() == QMetaType::QString &&
           map.contains(QStringLiteral("value"));
}

bool isSettingEntry(const QJsonObject& object) {
    return object.value(QStringLiteral("name")).isString() && object.contains(QStringLiteral("value"));
}

// A setting that holds an address, and any text that begins as one, is masked
// as one address as a whole: its password may hold what ends an address inside
// a longer text (a quote, a line break, "://").
QString maskedText(const QString& key, const QString& text) {
    if (SettingRules::holdsAddress(key) || AddressParts::startsWithScheme(text))
        return Utils::maskWholeAddress(text);
    return Utils::maskAddress(text);
}

} // namespace

// A secret in any shape (a number, a list) is masked; credentials are looked
// for in every text, also in lists and maps, whose members are judged by name.
QVariant Config::masked(const QString& key, const QVariant& value) {
    if (Utils::isSecretName(key))
        return isContainer(value) || !toText(value).isEmpty() ? QVariant(kMask) : value;
    switch (value.userType()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return maskedText(key, value.toString());
    case QMetaType::QUrl:
        return maskedText(key, value.toUrl().toString());
    case QMetaType::QStringList: {
        QStringList list = value.toStringList();
        for (QString& text : list)
            text = maskedText(QString(), text);
        return list;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& element : list)
            element = masked(QString(), element);
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        const QString entryName =
            isSettingEntry(map) ? map.value(QStringLiteral("name")).toString() : QString();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = masked(memberKey(key, it.key(), entryName), it.value());
        return map;
    }
    default:
        return value;
    }
}

QJsonValue Config::maskedJson(const QJsonValue& json, const QString& key) {
    if (Utils::isSecretName(key)) {
        const bool empty =
            json.isNull() || json.isUndefined() || (json.isString() && json.toString().isEmpty());
        return empty ? json : QJsonValue(kMask);
    }
    if (json.isString())
        return maskedText(key, json.toString());
    if (json.isArray()) {
        QJsonArray array = json.toArray();
        for (auto element = array.begin(); element != array.end(); ++element)
            *element = maskedJson(*element);
        return array;
    }
    if (!json.isObject())
        return json;
    QJsonObject object = json.toObject();
    const QString entryName =
        isSettingEntry(object) ? object.value(QStringLiteral("name")).toString() : QString();
    for (auto member = object.begin(); member != object.end(); ++member)
        member.value() = maskedJson(member.value(), memberKey(key, member.key(), entryName));
    return object;
}

// A member is named by its path, so that the settings of a group object are
// judged as the store's keys.
QString Config::memberKey(const QString& owner, const QString& member, const QString& entryName) {
    if (member == QLatin1String("value") && !entryName.isEmpty())
        return entryName;
    return owner.isEmpty() ? member : owner + QLatin1Char('/') + member;
}

QJsonObject Config::masked(const QJsonObject& settings) {
    return maskedJson(settings).toObject();
}

// A remote sender names a setting as it likes; the settings file does not keep
// the name as sent ("terminal/deviceId/" is written as "terminal/deviceId"), so
// only the name exactly as the store knows it is taken.
QString Config::remoteRefusal(const QString& key) const {
    const QStringList parts = key.split(QLatin1Char('/'));
    if (parts.size() != 2 || parts.at(0).isEmpty() || parts.at(1).isEmpty())
        return QStringLiteral("not a setting name of the form group/name");
    if (!mDefaults.contains(key) && !mValues.contains(key))
        return QStringLiteral("no such setting");
    if (namesFile(key))
        return QStringLiteral(
            "it names a file on the terminal, set it in the settings file or on the screens");
    return {};
}
