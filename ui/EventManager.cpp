#include "ui/EventManager.h"

#include "app/FaultyFileBackup.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include <algorithm>

namespace {

const LogTag eventManagerLog("EventManager");

const QString ArrayName = QStringLiteral("events");
const QString CategoryKey = QStringLiteral("category");
const QString NameKey = QStringLiteral("name");
const QString DescriptionKey = QStringLiteral("desc");
const QString TimestampKey = QStringLiteral("timestamp");

bool isHexDigit(ushort ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// A text as a value of Qt's INI settings files, escaped and quoted the way
// QSettings writes it, so that QSettings reads back exactly this text.
QByteArray iniEscaped(const QString& text) {
    QByteArray result;
    bool needsQuotes = false;
    // After a hexadecimal escape a following hex digit would be read as part of it.
    bool escapeNextIfHexDigit = false;
    for (const QChar character : text) {
        const ushort ch = character.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (escapeNextIfHexDigit && isHexDigit(ch)) {
            result += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfHexDigit = false;
        switch (ch) {
        case '\0':
            result += "\\0";
            escapeNextIfHexDigit = true;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        case '"':
        case '\\':
            result += '\\';
            result += char(ch);
            break;
        default:
            if (ch <= 0x1F || ch >= 0x7F) {
                result += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfHexDigit = true;
            } else {
                result += char(ch);
            }
        }
    }
    if (needsQuotes || result.startsWith(' ') || result.endsWith(' '))
        result = '"' + result + '"';
    return result;
}

// A text value as QSettings stores it: a leading "@" marks a typed value, and a
// zero character would end the text early.
QByteArray iniText(const QString& text) {
    if (text.contains(QChar::Null))
        return iniEscaped(QStringLiteral("@String(") + text + QLatin1Char(')'));
    if (text.startsWith(QLatin1Char('@')))
        return iniEscaped(QLatin1Char('@') + text);
    return iniEscaped(text);
}

// A date-time as QSettings stores it: the variant in Qt 5.6's stream form.
QByteArray iniDateTime(const QDateTime& dateTime) {
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_6);
        stream << QVariant(dateTime);
    }
    return iniEscaped(QStringLiteral("@DateTime(") + QLatin1String(bytes.constData(), bytes.size()) +
                      QLatin1Char(')'));
}

// The whole file: the array "events" in Qt's array form, entries numbered from 1,
// each entry's keys in the order QSettings writes them.
QByteArray iniFile(const QList<Event*>& entries) {
    QByteArray text = '[' + ArrayName.toLatin1() + "]\n";
    for (int index = 0; index < entries.size(); ++index) {
        const Event* event = entries.at(index);
        const QByteArray prefix = QByteArray::number(index + 1) + '\\';
        text += prefix + CategoryKey.toLatin1() + '=' + iniText(event->category()) + '\n';
        text += prefix + DescriptionKey.toLatin1() + '=' + iniText(event->description()) + '\n';
        text += prefix + NameKey.toLatin1() + '=' + iniText(event->name()) + '\n';
        text += prefix + TimestampKey.toLatin1() + '=' + iniDateTime(event->timestamp()) + '\n';
    }
    text += "size=" + QByteArray::number(entries.size()) + '\n';
    return text;
}

// The list's size as the file gives it; a file without one has no list to read.
bool hasReadableSize(const QSettings& settings) {
    bool ok = false;
    const int size = settings.value(ArrayName + QStringLiteral("/size")).toInt(&ok);
    return ok && size >= 0;
}

// The first entry a load reads: past MaxEntries, the oldest are left unread.
int firstRead(int size) {
    return size >= EventManager::MaxEntries ? size - EventManager::MaxEntries : 0;
}

// A null time we wrote ourselves is a value like any other; a text that is no time is damage.
bool hasUnreadableTime(const QVariant& timestamp) {
    return timestamp.isValid() && timestamp.userType() != QMetaType::QDateTime &&
           !timestamp.toDateTime().isValid();
}

// What the rewrite of a faulty log file loses, read from the file or from a
// copy of it as a load reads it: each event whose time cannot be read, whole,
// every key and value of it, but not its number in the list, since a tool that
// puts the same event back before every start puts it after a list grown
// since. None for a file that cannot be read whole (malformed, without a
// readable size), which is then kept whole.
QByteArrayList eventsWithUnreadableTime(const QString& fileName) {
    QSettings settings(fileName, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError || !hasReadableSize(settings))
        return {};
    QByteArrayList part;
    const int size = settings.beginReadArray(ArrayName);
    for (int index = firstRead(size); index < size; ++index) {
        settings.setArrayIndex(index);
        if (!hasUnreadableTime(settings.value(TimestampKey)))
            continue;
        QStringList keys = settings.allKeys();
        keys.sort();
        QByteArray entry;
        QDataStream stream(&entry, QIODevice::WriteOnly);
        for (const QString& key : qAsConst(keys))
            stream << key << settings.value(key);
        part.append(entry);
    }
    settings.endArray();
    return part;
}

} // namespace

EventManager::EventManager(Config& /*config*/, QObject* parent)
    : EventManager(defaultFileName(), &QDateTime::currentDateTime, parent) {}

EventManager::EventManager(const QString& fileName, Clock clock, QObject* parent)
    : QObject(parent)
    , mFileName(fileName)
    , mClock(std::move(clock)) {
    load();
    clear(mClock().addDays(-MaxAgeDays));
}

QString EventManager::defaultFileName() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/events.ini");
}

void EventManager::push(Event* event) {
    if (!event) {
        eventManagerLog.warning() << "WARN: Ignoring an empty event";
        return;
    }
    if (mEntries.size() > MaxEntries)
        mEntries.takeFirst()->deleteLater();
    event->setParent(this);
    mEntries.append(event);
    save();
    refresh();
}

void EventManager::clear(const QDateTime& before) {
    int count = 0;
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        const QDateTime timestamp = (*it)->timestamp();
        // An entry without a time cannot show its age; it is taken as old.
        if (timestamp.isValid() && !(before.isValid() && timestamp <= before)) {
            ++it;
            continue;
        }
        (*it)->deleteLater();
        it = mEntries.erase(it);
        ++count;
    }
    eventManagerLog.info() << "Deleted " << count << " event(s) older than "
                           << before.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (count != 0)
        save();
    refresh();
}

void EventManager::clear() {
    if (mEntries.isEmpty())
        return;
    for (Event* event : qAsConst(mEntries))
        event->deleteLater();
    mEntries.clear();
    save();
    refresh();
}

void EventManager::applyFilter(const QString& name) {
    eventManagerLog.info() << "Filtering : name=" << name;
    mNameFilter = name;
    refresh();
}

void EventManager::applyFilter(const QDateTime& from, const QDateTime& to) {
    eventManagerLog.info() << "Filtering : from=" << from.toString() << " to=" << to.toString();
    mFrom = from;
    mTo = to;
    refresh();
}

void EventManager::applyFilter(const QDateTime& from) {
    applyFilter(from, mClock());
}

void EventManager::applyFilterPeriod(const QString& period) {
    eventManagerLog.info() << "Filtering (period) : " << period;
    const QDateTime now = mClock();
    const QDate today = now.date();
    const QTime midnight(0, 0);
    // The whole last second belongs to the day: events carry milliseconds.
    const QTime lastMoment(23, 59, 59, 999);
    QDateTime from;
    QDateTime to;
    if (period == QLatin1String("Last hour")) {
        from = now.addSecs(-3600);
        to = now;
    } else if (period == QLatin1String("Last 2 hours")) {
        from = now.addSecs(-7200);
        to = now;
    } else if (period == QLatin1String("Last 5 hours")) {
        from = now.addSecs(-18000);
        to = now;
    } else if (period == QLatin1String("Today")) {
        from = QDateTime(today, midnight);
        to = QDateTime(today, lastMoment);
    } else if (period == QLatin1String("Yesterday")) {
        from = QDateTime(today.addDays(-1), midnight);
        to = QDateTime(today.addDays(-1), lastMoment);
    } else if (period == QLatin1String("Last week")) {
        from = QDateTime(today.addDays(-7), midnight);
        to = now;
    } else if (period == QLatin1String("Last month")) {
        from = QDateTime(today.addMonths(-1), midnight);
        to = now;
    }
    applyFilter(from, to);
}

void EventManager::applyFilter(int severity) {
    eventManagerLog.info() << "Filtering : severity=" << severity;
    refresh();
}

void EventManager::load() {
    QSettings settings(mFileName, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError) {
        eventManagerLog.critical() << "ERROR: Cannot read event log file : " << Utils::loggable(mFileName);
        mFileFaulty = true;
    } else if (settings.status() == QSettings::FormatError) {
        eventManagerLog.critical() << "ERROR: Event log file is malformed, reading what can be read : "
                                   << Utils::loggable(mFileName);
        mFileFaulty = true;
    }

    if (!hasReadableSize(settings) && QFileInfo(mFileName).size() > 0) {
        eventManagerLog.critical() << "ERROR: Event log file has no readable list of events : "
                                   << Utils::loggable(mFileName);
        mFileFaulty = true;
    }

    const int size = settings.beginReadArray(ArrayName);
    const int first = firstRead(size);
    eventManagerLog.info() << "Loading saved events : from=" << first << " to=" << size;
    for (int index = first; index < size; ++index) {
        settings.setArrayIndex(index);
        const QVariant timestamp = settings.value(TimestampKey);
        if (hasUnreadableTime(timestamp)) {
            eventManagerLog.critical()
                << "ERROR: Event " << index + 1 << " has no valid time in " << Utils::loggable(mFileName);
            mFileFaulty = true;
        }
        mEntries.append(new Event(settings.value(CategoryKey).toString(), settings.value(NameKey).toString(),
                                  settings.value(DescriptionKey).toString(), timestamp.toDateTime(), this));
    }
    settings.endArray();
}

void EventManager::save() {
    if (mFileFaulty)
        backUpFaultyFile();
    // Written as a new file that replaces the old one only once it is complete:
    // a power cut or a full disk leaves the old log whole. Neither QSettings nor
    // a buffered QSaveFile notices a short write (a full disk) before renaming,
    // so the file is written unbuffered and every byte counted.
    const QByteArray text = iniFile(mEntries);
    QSaveFile file(mFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(text) != text.size() ||
        !file.commit()) {
        eventManagerLog.critical() << "ERROR: Cannot write event log file, the log is kept in memory : "
                                   << Utils::loggable(mFileName);
        return;
    }
    mFileFaulty = false;
}

void EventManager::refresh() {
    mShown.clear();
    // Newest pushes first, so that entries of the same time show the latest on top.
    for (auto it = mEntries.crbegin(); it != mEntries.crend(); ++it) {
        const Event* event = *it;
        const QDateTime timestamp = event->timestamp();
        if (mFrom.isValid() && timestamp < mFrom)
            continue;
        if (mTo.isValid() && timestamp > mTo)
            continue;
        if (!mNameFilter.isEmpty() && !event->name().contains(mNameFilter, Qt::CaseInsensitive))
            continue;
        mShown.append(*it);
    }
    std::stable_sort(mShown.begin(), mShown.end(), [](const QObject* left, const QObject* right) {
        return static_cast<const Event*>(left)->timestamp() > static_cast<const Event*>(right)->timestamp();
    });
    emit dataChanged();
}

// What could not be read is lost at the next save; the file as it was is kept
// beside it for a look by hand, and so are the copies kept before, unless one
// of them holds what the save drops (a tool that puts the same event back
// before every start, while other events come and go, leaves one copy, not a
// whole log per start).
void EventManager::backUpFaultyFile() const {
    if (!QFileInfo(mFileName).isFile())
        return;
    QString backup;
    if (FaultyFileBackup::keep(mFileName, &backup, &eventsWithUnreadableTime))
        eventManagerLog.warning() << "WARN: Event log file had errors, its old content is kept in : "
                                  << Utils::loggable(backup);
    else
        eventManagerLog.critical() << "ERROR: Cannot keep a copy of the faulty event log file as : "
                                   << Utils::loggable(backup);
}
