#pragma once

#include <QByteArrayList>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

class QSettings;

// The one settings store of the program. Keys are "group/name". A value comes
// from, in order of precedence, a command-line override, the settings file (or
// a change made by the program), or the built-in default. The file is written
// from the defaults when missing and is re-read whenever somebody edits it.
class Config : public QObject {
    Q_OBJECT
public:
    Config(const QString& fileName, const QVariantMap& defaults, QObject* parent = nullptr);

    QVariant get(const QString& key) const;
    void set(const QString& key, const QVariant& value);
    void fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
    QStringList keys() const;
    static bool contains(const QVariantMap& changes, const QString& pattern);
    // The value as it may be shown outside the program (a log, a message): a
    // setting named as a secret as the mask (empty stays empty), every address
    // in a text without its password and its secret query items, the members
    // of a list or map judged by their own names, anything else unchanged.
    static QVariant masked(const QString& key, const QVariant& value);
    // Any JSON the same way, named by `key` when given: members by their names,
    // a {"name": "group/key", "value": ...} entry by the setting it names.
    static QJsonValue maskedJson(const QJsonValue& json, const QString& key = QString());
    // The name a member of a JSON value named `owner` is masked by: its path
    // ("cameras" then "cameras/ccr2"), or, for the value of a setting entry,
    // the setting the entry names.
    static QString memberKey(const QString& owner, const QString& member,
                             const QString& entryName = QString());
    // Groups of settings ({"group": {"name": value}}) as they may be shown
    // outside the program, each value as masked() shows it.
    static QJsonObject masked(const QJsonObject& settings);
    // masked() as one line of text, a list joined by ", ".
    static QString printable(const QString& key, const QVariant& value);
    // Why a request from outside the terminal (an MQTT request, the back
    // office's answer) may not set the key; empty when it may. Only a known
    // setting, named exactly "group/name", that names no file.
    QString remoteRefusal(const QString& key) const;
    void print() const;

    QString filename() const;
    QDateTime lastModified() const;
    QVariantMap defaults() const;
    void addOverrides(const QVariantMap& overrides);
    void addDefaults(const QVariantMap& defaults);

signals:
    // Only the keys that changed, each with its new value.
    void configChanged(const QVariantMap& changes);
    // An edit of the file on disk changed at least one value; comes just before configChanged.
    void configFileChanged();

private slots:
    void onFileChanged(const QString& path);
    void onDirectoryChanged();

private:
    // Which read of the file: the first, of a file that was there or of the
    // one the store has just written from the defaults, or one after an edit.
    enum class Read { Start, Created, Edit };

    // Why an entry of the file is not taken, and so not written back when the
    // store rewrites the file: a copy of a setting in another group, or a value
    // of the wrong kind.
    enum class Fault { None, Misplaced, Invalid };

    void save();
    QVariantMap readFile(Read read);
    Fault entryFault(const QString& fileKey, const QVariant& value) const;
    QByteArrayList faultyPart(const QString& fileName) const;
    QString standsFor(const QString& fileKey) const;
    void withholdMisplaced(const QStringList& fileKeys, const QStringList& misplaced, QVariantMap& changes);
    void withholdBuiltIn(const QString& reason, QVariantMap& changes);
    QVariantMap settleWithheld(const QSettings& settings);
    void withhold(const QString& key, const QString& reason, QVariantMap& changes);
    // Taken as the key's value in force: no longer withheld.
    void take(const QString& key, const QVariant& value);
    void warnBuiltInInForce(const QString& key) const;
    void reportMissingKeys(const QStringList& fileKeys) const;
    bool backUpFaultyFile() const;
    void watchFile();
    QString expectedType(const QString& key, const QVariant& value) const;

    QString mFileName;
    QVariantMap mValues;
    QVariantMap mDefaults;
    QVariantMap mOverrides;
    QFileSystemWatcher mWatcher;
    // The file as last read could not be taken as it is; keep a copy before writing over it.
    bool mFileFaulty = false;
    // Settings whose file value stands that are left empty because the file
    // gave none where it is read: the empty value is for the program alone,
    // a save leaves the file's own value at the key as it stands.
    QSet<QString> mWithheld;
};
