#include "ui/SessionManager.h"

#include "app/Config.h"
#include "app/Log.h"
#include "app/SettingRules.h"

namespace {

const LogTag sessionManagerLog("SessionManager");

const QString PinKey = QStringLiteral("gui/settingsPin");

// The names as log lines show them; a user without a last name is not followed
// by a dangling separator.
QString fullName(const User& user) {
    QStringList names;
    for (const QString& name : {user.firstName, user.lastName}) {
        if (!name.isEmpty())
            names.append(name);
    }
    return names.join(QStringLiteral(", "));
}

} // namespace

SessionManager::SessionManager(Config& config, QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mSessionTimer(this) {
    mSessionTimer.setObjectName(QStringLiteral("sessionTimer"));
    mSessionTimer.setSingleShot(true);
    mSessionTimer.setInterval(SessionMsec);
    connect(&mSessionTimer, &QTimer::timeout, this, &SessionManager::onExpired);
    connect(&mConfig, &Config::configChanged, this, &SessionManager::loadUsers);
    loadUsers();
    // A PIN of no use was said by the load already.
    if (mUsers.isEmpty() && mRefusedPin.isEmpty())
        warnNoPin();
}

int SessionManager::remainingTime() const {
    return mSessionTimer.remainingTime();
}

void SessionManager::loginRequest(const QString& pin) {
    // An empty entry must never open the settings, whatever the store holds.
    if (!pin.isEmpty()) {
        for (const User& user : qAsConst(mUsers)) {
            if (user.pin != pin)
                continue;
            mUser = user;
            mSessionTimer.start(SessionMsec);
            sessionManagerLog.info() << "User logged-in : " << fullName(user);
            emit accessGranted();
            emit sessionActiveChanged();
            return;
        }
    }
    sessionManagerLog.warning() << "WARN: Access denied";
    emit accessDenied();
}

void SessionManager::logoutRequest() {
    if (!mUser)
        return;
    // The logout line's form is fixed: both names with the separator between
    // them, also when there is no last name.
    sessionManagerLog.info() << "User logged-out : " << mUser->firstName << ", " << mUser->lastName;
    mSessionTimer.stop();
    mUser.reset();
    emit sessionActiveChanged();
}

void SessionManager::resetTimer() {
    // Without a session there is nothing to expire.
    if (mUser)
        mSessionTimer.start();
}

void SessionManager::loadUsers() {
    const bool hadUsers = !mUsers.isEmpty();
    const QString hadRefused = mRefusedPin;
    mUsers.clear();
    mRefusedPin.clear();
    const QVariant value = mConfig.get(PinKey);
    // Read as text: a PIN's leading zero is one of its digits. The file gives a
    // list for a text with a comma, which is no PIN either.
    const bool list =
        value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList;
    const QString pin = list ? value.toStringList().join(QLatin1Char(',')) : value.toString();
    const QString fault = pin.isEmpty() ? QString() : SettingRules::expected(PinKey, pin);
    if (pin.isEmpty() || !fault.isEmpty()) {
        // The settings file's own value stands even when it is of no use: the
        // built-in PIN, the same in every copy, never opens in its place.
        mRefusedPin = fault;
        // Said once when the PIN goes, not at every later change of other settings.
        if (hadUsers || hadRefused != mRefusedPin)
            warnNoPin();
        return;
    }
    mUsers.append(User{1, QStringLiteral("technician"), QString(), pin});
}

void SessionManager::warnNoPin() const {
    if (mRefusedPin.isEmpty())
        sessionManagerLog.warning() << "WARN: No settings PIN configured, the settings login stays closed";
    else
        sessionManagerLog.warning() << "WARN: The settings PIN is not " << mRefusedPin
                                    << ", the settings login stays closed";
}

void SessionManager::onExpired() {
    sessionManagerLog.warning() << "Session expired";
    logoutRequest();
}
