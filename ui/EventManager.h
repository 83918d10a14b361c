#pragma once

#include "ui/Event.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

class Config;

// The event log: notable events of the terminal (start, settings login and
// logout), oldest first, kept across restarts in "events.ini" beside the
// program, and the entries that pass the name and period filters, newest first,
// for the event log page. At most 1001 entries are kept; entries older than 30
// days go at start. Every change is on disk before the call returns.
class EventManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    using Clock = std::function<QDateTime()>;

    // More entries than this and a push drops the oldest.
    static constexpr int MaxEntries = 1000;
    static constexpr int MaxAgeDays = 30;

    explicit EventManager(Config& config, QObject* parent = nullptr);
    // The log in a file of the caller's choice, with its own idea of the time.
    EventManager(const QString& fileName, Clock clock, QObject* parent = nullptr);

    static QString defaultFileName();

    // The shown entries as a list of objects, for the interface files' list model.
    QVariant data() const { return QVariant::fromValue(mShown); }

public slots:
    void push(Event* event);
    void clear(const QDateTime& before);
    void clear();
    void applyFilter(const QString& name);
    void applyFilter(const QDateTime& from, const QDateTime& to);
    void applyFilter(const QDateTime& from);
    void applyFilterPeriod(const QString& period);
    void applyFilter(int severity);

signals:
    void dataChanged();

private:
    void load();
    void save();
    void refresh();
    void backUpFaultyFile() const;

    QList<Event*> mEntries;
    QList<QObject*> mShown;
    QString mNameFilter;
    QDateTime mFrom;
    QDateTime mTo;
    QString mFileName;
    Clock mClock;
    // The file as read could not be taken whole; keep a copy before writing over it.
    bool mFileFaulty = false;
};
