#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

class Config;
class RemoteTerminal;
class Terminal;

// The stretch of lane between this terminal and the next one along it, which
// holds one truck at a time. A successful local passage occupies it; the
// neighbour's reported occupancy (followed over MQTT) occupies and frees it; an
// occupied zone frees itself after zone/occupancyTimeoutMin minutes (0 or less:
// never). While enabled and occupied, the engines refuse the next truck. It is
// enabled only while zone/terminal names the neighbour's broker and base topic,
// as a URL ("mqtt://" is assumed when the text has no scheme).
class Zone : public QObject {
    Q_OBJECT

public:
    Zone(Config& config, Terminal* terminal, QObject* parent = nullptr);

    bool isEnabled() const;
    bool isOccupied() const { return mOccupied; }
    // Null until the occupancy first changes.
    QDateTime lastChange() const { return mLastChange; }
    Terminal* localTerminal() const { return mTerminal; }
    RemoteTerminal* remoteTerminal() const { return mRemoteTerminal; }

    // The length in milliseconds of one minute of zone/occupancyTimeoutMin:
    // 60000. Tests shorten it to watch the time-out.
    void setMinuteMillis(int millis);

public slots:
    // Applies zone/terminal and zone/occupancyTimeoutMin.
    void init();
    void setIsOccupied(bool value);

signals:
    void isOccupiedChanged();
    void occupied();
    void freed();

private:
    void applyTimeout();
    void onLocalSessionFinished(bool result);
    void onRemoteOccupiedChanged();
    void onTimeout();
    void onConfigChanged(const QVariantMap& changes);

    Config& mConfig;
    Terminal* mTerminal;
    RemoteTerminal* mRemoteTerminal;
    bool mOccupied = false;
    QDateTime mLastChange;
    QTimer mTimer;
    int mMinuteMillis = 60000;
};
