#pragma once

#include "ui/User.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <optional>

class Config;

// The technician's PIN login to the settings screens. A matching PIN opens a
// session of ten minutes counted from the last successful login; the expiry or
// a logout closes it. The one user is rebuilt from "gui/settingsPin" whenever
// the configuration changes, so a new PIN counts from the next login on.
class SessionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)

public:
    static constexpr int SessionMsec = 600000;

    explicit SessionManager(Config& config, QObject* parent = nullptr);

    bool sessionActive() const { return mUser.has_value(); }
    std::optional<User> user() const { return mUser; }
    int remainingTime() const;

public slots:
    void loginRequest(const QString& pin);
    void logoutRequest();
    void resetTimer();

signals:
    void sessionActiveChanged();
    void accessGranted();
    void accessDenied();
    // Never emitted: the expiry is announced through the logout's
    // sessionActiveChanged, like any other end of a session.
    void expired();

private slots:
    void loadUsers();
    void onExpired();

private:
    void warnNoPin() const;

    Config& mConfig;
    QTimer mSessionTimer;
    std::optional<User> mUser;
    QList<User> mUsers;
    // Why the configured PIN opens nothing (the kind it should be), empty when
    // it opens the settings or when there is none.
    QString mRefusedPin;
};
