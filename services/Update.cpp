/*
 * Keeps a local picture of the update service from two topics: status messages carry the versions
 * and state, progress messages the current step. Requests are published and return at once, so
 * their effect shows only when a later message arrives. The check timer covers the case where none
 * does: a check starts it, a progress message stops it, and its expiry derives the status from the
 * pending version. On each connection the status is asked for again, which replaces the
 * "Disconnected" text once the answer is in.
 */
#include "services/Update.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/Utils.h"
#include "services/ServiceRoutes.h"
#include "transport/MqttClient.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace manager {

namespace {
const LogTag updateLog("Update");

const int kCheckTimeoutMsec = 10000;
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kServiceNotRunning = QStringLiteral("Service not running");

// The codes of the service's progress messages: steps of a download or an
// installation, their failures, and the end of an installation.
enum class Progress {
    None,
    Downloading,
    DownloadFailed,
    VerifyFailed,
    InstallFailed,
    Installing,
    Installed,
    Unknown
};

// An absent code and an unreadable one are kept apart. A message without the key gives None and
// passes silently, while null, 200.5 or the string "200" becomes -1 and ends as Unknown, which is
// logged.
Progress progressOf(const QJsonValue& code) {
    if (code.isUndefined())
        return Progress::None;
    // -1 for anything that is not a whole number: no code of the service.
    switch (code.toInt(-1)) {
    case 100:
        return Progress::Downloading;
    case 102:
        return Progress::DownloadFailed;
    case 103:
        return Progress::VerifyFailed;
    case 104:
        return Progress::InstallFailed;
    case 200:
        return Progress::Installing;
    case 204:
        return Progress::Installed;
    default:
        return Progress::Unknown;
    }
}

// A JSON value as it was written, for a log line.
QString jsonText(const QJsonValue& value) {
    // A JSON document takes only an array or an object at its top, so the value is wrapped in an
    // array and the brackets are cut off again: 7 becomes [7], then 7. The compact format matters,
    // as an indented one would leave line breaks around the value.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}
} // namespace

Update::Update(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic)
    , mStatus(kDisconnected)
    , mRoutes(serviceRoutes(updateLog)) {
    mRoutes.on("/status", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onStatusReceived(json); });
    // A progress message reports a step; an empty one reports none, and must not
    // stop a check's time-out.
    mRoutes.on("/progress", MqttRoutes::Event,
               [this](const QJsonObject& json, const MqttMessage&) { onProgressReceived(json); });
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    connect(&mClient, &MqttClient::connected, this, &Update::refresh);
    connect(&mClient, &MqttClient::disconnected, this, &Update::onMqttDisconnected);
    // Precise, so that a check always gives the service its full ten seconds.
    mCheckTimer.setTimerType(Qt::PreciseTimer);
    connect(&mCheckTimer, &QTimer::timeout, this, &Update::checkTimerExpired);

    mClient.subscribe(mTopic + "/status", 0);
    mClient.subscribe(mTopic + "/progress", 0);
}

QString Update::status() const {
    return mStatus;
}

QString Update::current() const {
    return mCurrent;
}

QString Update::pending() const {
    return mPending;
}

QString Update::progressMessage() const {
    return mProgressMessage;
}

int Update::progressPercent() const {
    return mProgressPercent;
}

void Update::check() {
    updateLog.info() << "Checking for updates";
    setStatus("Checking for updates");
    // The service reports only what it starts doing; when it starts nothing
    // (no newer version), the time-out settles the status from what is known.
    mCheckTimer.setSingleShot(true);
    // Starting a running timer begins its interval again, so a second check after six seconds
    // moves the one time-out to sixteen seconds after the first check instead of adding another.
    mCheckTimer.start(kCheckTimeoutMsec);
    mClient.publish(QByteArray(), mTopic + "/check", 0, false);
}

void Update::install() {
    // The pending version only gates the request and is not sent along: the message has an empty
    // payload.
    if (mPending.isEmpty()) {
        updateLog.warning() << "WARN: Cannot install. There are no pending versions";
        return;
    }
    updateLog.info() << "Installing pending update : " << Utils::loggable(mPending);
    mClient.publish(QByteArray(), mTopic + "/install", 0, false);
}

void Update::trigger(QString version, QString uri, QString checksum) {
    QJsonObject message;
    message.insert("v", version);
    message.insert("uri", uri);
    message.insert("md5", checksum);
    message.insert("at", 0);
    // The values go into a single arg() call, so a sequence such as "%3" inside the uri is not
    // taken for a placeholder. Only the log line gets the uri through Config::printable; the
    // message carries it as given.
    updateLog.info() << QStringLiteral("Triggerring download : v=%1, uri=%2, checksum=%3")
                            .arg(Utils::loggable(version), Utils::loggable(Config::printable(QString(), uri)),
                                 Utils::loggable(checksum));
    mClient.publish(QJsonDocument(message).toJson(), mTopic + "/trigger", 0, false);
}

void Update::trigger(QString version, QString uri) {
    trigger(version, uri, QString(""));
}

void Update::refresh() {
    mClient.publish(QByteArray(), mTopic + "/status/get", 0, false);
}

void Update::setStatus(const QString& status) {
    setAndNotify(this, mStatus, status, &Update::statusChanged);
}

void Update::setCurrent(const QString& current) {
    setAndNotify(this, mCurrent, current, &Update::currentChanged);
}

void Update::setPending(const QString& pending) {
    setAndNotify(this, mPending, pending, &Update::pendingChanged);
}

void Update::setProgressMessage(const QString& message) {
    setAndNotify(this, mProgressMessage, message, &Update::progressMessageChanged);
}

void Update::setProgressPercent(int percent) {
    setAndNotify(this, mProgressPercent, percent, &Update::progressPercentChanged);
}

// Reached only when no progress message came within the interval. The pending version from the
// last status message then decides between the two texts.
void Update::checkTimerExpired() {
    if (mPending.isEmpty()) {
        updateLog.info() << "No pedning updates";
        setStatus("No pending updates");
        return;
    }
    setStatus("Ready to install");
}

void Update::onMqttDisconnected() {
    // Only the status text changes: the versions and the progress keep their last known values
    // until the next status message.
    setStatus(kDisconnected);
}

void Update::onStatusReceived(const QJsonObject& message) {
    // A missing flag counts as running; a flag that is present must be a JSON true, so false, null
    // or the number 1 all lead here. The early return leaves the versions and the progress as they
    // were.
    if (message.contains("updateman") && !message.value("updateman").toBool()) {
        setStatus(kServiceNotRunning);
        return;
    }
    if (message.contains("service") && !message.value("service").toBool()) {
        setStatus(kServiceNotRunning);
        return;
    }

    // A version of "0" is shown as no version at all. The versions are set before the status, so a
    // slot called directly on statusChanged reads the versions of the same message.
    const QString version = message.value("version").toString();
    setCurrent(version == QLatin1String("0") ? QString() : version);
    setPending(message.value("pending").toString());
    setStatus(message.value("state").toString());
    setProgressMessage("Idle");
    setProgressPercent(0);
}

void Update::onProgressReceived(const QJsonObject& message) {
    // The service has started something, so the time-out must no longer overwrite the status with
    // a guess from the pending version.
    mCheckTimer.stop();
    setProgressMessage(message.value("description").toString());
    setProgressPercent(message.value("percent").toInt());

    const QJsonValue code = message.value("progress");
    // Only outcomes change the status: 102, 103 and 104 share one failure text and 204 gives
    // success, while 100 and 200 are steps that show in the message and percentage alone.
    switch (progressOf(code)) {
    case Progress::DownloadFailed:
    case Progress::VerifyFailed:
    case Progress::InstallFailed:
        setStatus("Installation failed");
        break;
    case Progress::Installed:
        setStatus("Installation success");
        break;
    case Progress::Unknown:
        updateLog.warning() << "WARN: Unknown progress code : " << Utils::loggable(jsonText(code));
        break;
    case Progress::None:
    case Progress::Downloading:
    case Progress::Installing:
        break;
    }
}

} // namespace manager
