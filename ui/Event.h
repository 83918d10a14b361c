#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

// One entry of the event log. An entry never changes once made; the change
// signals exist so that the interface files may bind to the properties.
class Event : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString category READ category NOTIFY categoryChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString description READ description NOTIFY descriptionChanged)
    Q_PROPERTY(QDateTime timestamp READ timestamp NOTIFY timestampChanged)

public:
    explicit Event(QObject* parent = nullptr);
    Event(const QString& category, const QString& name, const QString& description,
          const QDateTime& timestamp, QObject* parent = nullptr);

    QString category() const { return mCategory; }
    QString name() const { return mName; }
    QString description() const { return mDescription; }
    QDateTime timestamp() const { return mTimestamp; }

signals:
    void categoryChanged();
    void nameChanged();
    void descriptionChanged();
    void timestampChanged();

private:
    QString mCategory;
    QString mName;
    QString mDescription;
    QDateTime mTimestamp;
};

// The entries of a settings login and logout. They carry no meta-object of
// their own, so the interface files see them as plain events.
class EventLogin : public Event {
public:
    using Event::Event;
};

class EventLogout : public Event {
public:
    using Event::Event;
};
