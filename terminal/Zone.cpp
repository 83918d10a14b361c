#include "terminal/Zone.h"

#include "app/Config.h"
#include "app/Log.h"
#include "terminal/RemoteTerminal.h"
#include "terminal/Terminal.h"

#include <QUrl>

#include <limits>

namespace {

const LogTag zoneLog("Zone");

const QString TerminalKey = QStringLiteral("zone/terminal");
const QString TimeoutKey = QStringLiteral("zone/occupancyTimeoutMin");

} // namespace

Zone::Zone(Config& config, Terminal* terminal, QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mTerminal(terminal)
    , mRemoteTerminal(new RemoteTerminal(this)) {
    mTimer.setSingleShot(true);
    connect(mRemoteTerminal, &RemoteTerminal::isOccupiedChanged, this, &Zone::onRemoteOccupiedChanged);
    connect(mTerminal, &Terminal::sessionFinished, this, &Zone::onLocalSessionFinished);
    connect(&mTimer, &QTimer::timeout, this, &Zone::onTimeout);
    connect(&mConfig, &Config::configChanged, this, &Zone::onConfigChanged);
    init();
}

bool Zone::isEnabled() const {
    return mRemoteTerminal->url().isValid();
}

void Zone::setMinuteMillis(int millis) {
    mMinuteMillis = millis;
    applyTimeout();
}

void Zone::init() {
    applyTimeout();

    QString text = mConfig.get(TerminalKey).toString();
    if (!text.isEmpty() && !text.contains(QLatin1String("//")))
        text.prepend(QLatin1String("mqtt://"));
    // An equal URL leaves the follower's connection alone.
    mRemoteTerminal->setUrl(QUrl(text, QUrl::TolerantMode));

    // Nothing frees a zone that no longer has a neighbour, and the screens
    // would keep drivers waiting on it.
    if (!isEnabled())
        setIsOccupied(false);
}

void Zone::applyTimeout() {
    // In 64 bits and bounded: the minutes come from a hand-editable setting.
    const qint64 millis = qint64(mConfig.get(TimeoutKey).toInt()) * mMinuteMillis;
    const int interval = int(qBound<qint64>(0, millis, std::numeric_limits<int>::max()));
    if (interval == 0) {
        // A running timer set to 0 would fire at once: "no time-out" would free the zone.
        mTimer.stop();
        mTimer.setInterval(0);
        return;
    }
    // A running count restarts with the new interval; an occupied zone that had
    // no time-out gets one now.
    mTimer.setInterval(interval);
    if (mOccupied && !mTimer.isActive())
        mTimer.start();
}

void Zone::setIsOccupied(bool value) {
    // Also keeps a running time-out from restarting.
    if (value == mOccupied)
        return;
    if (!value)
        mTimer.stop();
    else if (mTimer.interval() > 0)
        mTimer.start();
    zoneLog.warning() << "WARN: Zone is : " << (value ? "OCCUPIED" : "FREE");
    mOccupied = value;
    mLastChange = QDateTime::currentDateTime();
    emit isOccupiedChanged();
    if (value)
        emit occupied();
    else
        emit freed();
}

void Zone::onLocalSessionFinished(bool result) {
    if (result && isEnabled())
        setIsOccupied(true);
}

void Zone::onRemoteOccupiedChanged() {
    setIsOccupied(mRemoteTerminal->isOccupied());
}

void Zone::onTimeout() {
    zoneLog.warning() << "WARN: Timed out waiting for Zone to be freed";
    setIsOccupied(false);
}

void Zone::onConfigChanged(const QVariantMap& changes) {
    if (!Config::contains(changes, QStringLiteral("zone\\/.+")))
        return;
    zoneLog.warning() << "WARN: Configuration changed. Applying.";
    init();
}
