#include "ui/EventManager.h"

#include "app/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace {

const LogTag log("EventManager");

const QString ArrayName = QStringLiteral("events");
const QString CategoryKey = QStringLiteral("category");
const QString NameKey = QStringLiteral("name");
const QString DescriptionKey = QStringLiteral("desc");
const QString TimestampKey = QStringLiteral("timestamp");
const QString BackupSuffix = QStringLiteral(".bad");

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
        log.warning() << "WARN: Ignoring an empty event";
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
    log.info() << "Deleted " << count << " event(s) older than "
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
    log.info() << "Filtering : name=" << name;
    mNameFilter = name;
    refresh();
}

void EventManager::applyFilter(const QDateTime& from, const QDateTime& to) {
    log.info() << "Filtering : from=" << from.toString() << " to=" << to.toString();
    mFrom = from;
    mTo = to;
    refresh();
}

void EventManager::applyFilter(const QDateTime& from) {
    applyFilter(from, mClock());
}

void EventManager::applyFilterPeriod(const QString& period) {
    log.info() << "Filtering (period) : " << period;
    const QDateTime now = mClock();
    const QDate today = now.date();
    const QTime midnight(0, 0);
    const QTime lastSecond(23, 59, 59);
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
        to = QDateTime(today, lastSecond);
    } else if (period == QLatin1String("Yesterday")) {
        from = QDateTime(today.addDays(-1), midnight);
        to = QDateTime(today.addDays(-1), lastSecond);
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
    log.info() << "Filtering : severity=" << severity;
    refresh();
}

void EventManager::load() {
    QSettings settings(mFileName, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError) {
        log.critical() << "ERROR: Cannot read event log file : " << mFileName;
        mFileFaulty = true;
    } else if (settings.status() == QSettings::FormatError) {
        log.critical() << "ERROR: Event log file is malformed, reading what can be read : " << mFileName;
        mFileFaulty = true;
    }

    const int size = settings.beginReadArray(ArrayName);
    const int first = size >= MaxEntries ? size - MaxEntries : 0;
    log.info() << "Loading saved events : from=" << first << " to=" << size;
    for (int index = first; index < size; ++index) {
        settings.setArrayIndex(index);
        mEntries.append(new Event(settings.value(CategoryKey).toString(), settings.value(NameKey).toString(),
                                  settings.value(DescriptionKey).toString(),
                                  settings.value(TimestampKey).toDateTime(), this));
    }
    settings.endArray();
}

void EventManager::save() {
    if (mFileFaulty)
        backUpFaultyFile();
    QSettings settings(mFileName, QSettings::IniFormat);
    // Qt then writes a new file and renames it over the old one, and never falls
    // back to writing in place: a power cut or a full disk leaves the old log whole.
    settings.setAtomicSyncRequired(true);
    settings.clear();
    settings.beginWriteArray(ArrayName, mEntries.size());
    for (int index = 0; index < mEntries.size(); ++index) {
        const Event* event = mEntries.at(index);
        settings.setArrayIndex(index);
        settings.setValue(CategoryKey, event->category());
        settings.setValue(NameKey, event->name());
        settings.setValue(DescriptionKey, event->description());
        settings.setValue(TimestampKey, event->timestamp());
    }
    settings.endArray();
    settings.sync();
    // A format error here only repeats what the last read found; writing went through.
    if (settings.status() == QSettings::AccessError)
        log.critical() << "ERROR: Cannot write event log file, the log is kept in memory : " << mFileName;
    else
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
// beside it for a look by hand.
void EventManager::backUpFaultyFile() const {
    if (!QFileInfo(mFileName).isFile())
        return;
    const QString backup = mFileName + BackupSuffix;
    QFile::remove(backup);
    if (QFile::copy(mFileName, backup))
        log.warning() << "WARN: Event log file had errors, its old content is kept in : " << backup;
    else
        log.critical() << "ERROR: Cannot keep a copy of the faulty event log file as : " << backup;
}
