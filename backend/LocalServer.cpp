/*
 * Posts a passage to the weighing server over HTTP and, while no usable address or scale id is
 * set, obtains both through the service bus. The settings are the shared state: initConfig judges
 * them, a lookup answer is written back into them, and the resulting change notification leads
 * through onConfigChanged to initConfig again. That loop ends when both settings pass, while a
 * failed lookup arms a single-shot timer that starts the next one. sendData reads the same
 * settings at the time of the call and rejects at once if they are unusable, without starting a
 * lookup itself. A successful answer passes through parseResponse to the signal and then to the
 * caller's deferred.
 */
#include "backend/LocalServer.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "backend/AnswerReader.h"
#include "backend/BackOfficeHttp.h"
#include "backend/ESB.h"
#include "devices/CameraManager.h"
#include "devices/DOZCamera.h"

#include <QAuthenticator>
#include <QJsonObject>
#include <QNetworkReply>

namespace Backend {

namespace {

const LogTag localServerLog("Backend::LocalServer");

// onLookupAnswer writes these two settings as the members url and scaleId of a "local" object, and
// onConfigChanged matches the "local/" prefix, so a renamed key has to change in those places too.
const QString UrlKey = QStringLiteral("local/url");
const QString ScaleIdKey = QStringLiteral("local/scaleId");
const QString ResponseTimeoutKey = QStringLiteral("local/responseTimeoutMsec");
const QString IgnoreSslErrorsKey = QStringLiteral("local/ignoreSslErrors");
const int DefaultResponseTimeoutMsec = 1000;

const QString PassagesPath = QStringLiteral("/api/Passages");
const QString FrontCamera = QStringLiteral("alpr1");
const QString Separator = QStringLiteral("----------------------------------------");
// Given to strToJson for the plate only; a card id that reads "NONE" is not treated as a marker.
const QStringList PlateMarkers{QStringLiteral("NONE")};

// An address as the bus gave it, for a log line: whatever stands before an "@"
// could be credentials. QUrl is no help here, as it drops what it cannot parse.
QString addressForLog(const QString& address) {
    // The last "@" counts, so a password that itself holds an "@" is still cut out whole.
    const int at = address.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return address;
    const int scheme = address.indexOf(QLatin1String("://"));
    return (scheme >= 0 && scheme < at ? address.left(scheme + 3) : QString()) + address.mid(at + 1);
}

} // namespace

LocalServer::LocalServer(Config& config, ESB* esb, manager::CameraManager* cameras, QObject* parent)
    : LocalServer(config, esb, cameras, LookupRetry, parent) {}

// The order matters: initConfig comes last because it may start a lookup within the constructor,
// and a lookup that cannot run starts the retry timer, whose interval and timeout handler must be
// in place by then.
LocalServer::LocalServer(Config& config, ESB* esb, manager::CameraManager* cameras,
                         std::chrono::milliseconds lookupRetry, QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mEsb(esb)
    , mCameras(cameras) {
    qRegisterMetaType<Backend::LocalServer::Response>();
    mLookupTimer.setSingleShot(true);
    mLookupTimer.setInterval(int(lookupRetry.count()));
    // onLookupAnswer relies on this handler running inside its write to the settings, so the
    // connection has to stay a direct one.
    connect(&mConfig, &Config::configChanged, this, &LocalServer::onConfigChanged);
    connect(&mClient, &HttpClient::authRequired, this, &LocalServer::onAuthRequired);
    connect(&mLookupTimer, &QTimer::timeout, this, &LocalServer::performLookup);
    initClient();
    initConfig();
}

// Runs again on a change of the local group, so a new local/ignoreSslErrors takes effect without a
// restart.
void LocalServer::initClient() {
    BackOfficeHttp::setCommonHeaders(mClient);
    mClient.setHeader(QStringLiteral("accept"), QStringLiteral("application/json"));
    mClient.setIgnoreSslErrors(mConfig.get(IgnoreSslErrorsKey).toBool());
}

// Decides between the two modes: a usable address and a scale id end the lookups, anything less
// starts one. It runs at construction and after a change of the local group.
void LocalServer::initConfig() {
    const QUrl url = mConfig.get(UrlKey).toUrl();
    if (!isServerUrl(url)) {
        localServerLog.warning() << "WARN: local/url is invalid. Performing equipment lookup";
        performLookup();
        return;
    }
    const QString scaleId = mConfig.get(ScaleIdKey).toString();
    if (scaleId.isEmpty()) {
        localServerLog.warning() << "WARN: local/scaleId is empty. Performing equipment lookup";
        performLookup();
        return;
    }
    // Configured, whatever from: a retry still pending has nothing left to do.
    mLookupTimer.stop();
    localServerLog.info() << Separator;
    localServerLog.info() << " LOCAL SERVER CONFIGURATION";
    localServerLog.info() << Separator;
    localServerLog.info() << " Local server : " << BackOfficeHttp::displayUrl(url);
    localServerLog.info() << " Scale Id     : " << Utils::loggable(Config::printable(ScaleIdKey, scaleId));
    localServerLog.info() << Separator;
}

bool LocalServer::isConfigured() const {
    return isServerUrl(mConfig.get(UrlKey).toUrl()) && !mConfig.get(ScaleIdKey).toString().isEmpty();
}

// A bare host or a host with a port reads as a valid relative URL, and a host
// that QUrl refuses leaves "http://:8080": both look valid and reach nobody.
bool LocalServer::isServerUrl(const QUrl& url) {
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void LocalServer::onConfigChanged(const QVariantMap& changes) {
    // Changes outside the local group are dropped here. Any key inside it, even the time-out,
    // leads to a fresh check and, while the client is unconfigured, to an immediate lookup instead
    // of waiting for the timer.
    if (!Config::contains(changes, QStringLiteral("local\\/.+")))
        return;
    localServerLog.warning() << "WARN: Configuration changed. Applying.";
    initClient();
    initConfig();
}

void LocalServer::onAuthRequired(QNetworkReply*, QAuthenticator* authenticator) {
    // sendData strips the user info from the address it posts to, so the credentials are taken
    // here from the configured address, read anew for each challenge.
    BackOfficeHttp::answerChallengeIfUserGiven(mConfig.get(UrlKey).toUrl(), authenticator);
}

// --- Equipment lookup --------------------------------------------------------

void LocalServer::performLookup() {
    // Counted before the early returns, so a lookup put off for want of a camera also counts as
    // begun; it has armed the retry timer by itself.
    ++mLookups;
    // A call caused by a settings change takes the place of the pending retry, which would
    // otherwise start a second lookup soon after.
    mLookupTimer.stop();

    // The camera is looked for afresh in each round, so one that turns up later, or gets its id
    // later, is found by a retry.
    DOZCamera* camera = mCameras ? mCameras->find(FrontCamera) : nullptr;
    if (!camera) {
        localServerLog.warning() << "WARN: Front ALPR1 camera not found. Cannot perform lookup.";
        retryLookup();
        return;
    }
    const QString alprId = camera->vezarId();
    if (alprId.isEmpty()) {
        localServerLog.warning() << "WARN: Front ALPR1 camera Rovov ID not found. Cannot perform lookup.";
        retryLookup();
        return;
    }
    localServerLog.info() << "Performing equiment lookup with ESB : alprId" << Utils::loggable(alprId);
    // The guarded pointer reads null once the bus client is destroyed; that counts as a failed
    // lookup and is retried like one.
    if (!mEsb) {
        onLookupFailed();
        return;
    }
    mEsb->equipmentLookupByAlprId(alprId)
        .done(this,
              [this](const ESB::LookupResp& resp) { onLookupAnswer(resp.weighingId, resp.localServerIp); })
        .fail(this, [this](const ESB::LookupResp&) {
            // A failure that arrives after the client was configured must not arm the timer again,
            // since initConfig has already stopped it.
            if (lookupStillNeeded())
                onLookupFailed();
        });
}

// Lookups overlap when the settings change while one is under way; once the
// client is configured, by another lookup or by hand, a late answer must neither
// overwrite the settings nor start another round.
bool LocalServer::lookupStillNeeded() const {
    if (!isConfigured())
        return true;
    localServerLog.info() << "Equipment lookup answer ignored : local server already configured";
    return false;
}

void LocalServer::onLookupAnswer(const QString& weighingId, const QString& localServerIp) {
    if (!lookupStillNeeded())
        return;
    // The bus may give a bare host or a full address; both are brought to one form before the
    // check, and that form is what gets stored.
    const QString url = parseUrl(localServerIp);
    // Written into the settings, such an answer would leave the client unconfigured
    // with nothing to start another lookup.
    if (weighingId.isEmpty() || !isServerUrl(QUrl(url))) {
        localServerLog.critical()
            << "ERROR: Equipment lookup answered no usable weighing server : weighingId="
            << Utils::loggable(weighingId)
            << ", localServerIp=" << Utils::loggable(addressForLog(localServerIp));
        onLookupFailed();
        return;
    }
    localServerLog.info() << "Equipment lookup succeeded";
    // Taken before the write, because the write can re-enter performLookup through the change
    // notification. With mLookups at 3, a notification that finds the settings unusable raises it
    // to 4 and the check below leaves the retry to that new lookup; if it is still 3, nobody else
    // will retry, so this call does.
    const quint64 lookups = mLookups;
    const QJsonObject local{{QStringLiteral("url"), url}, {QStringLiteral("scaleId"), weighingId}};
    mConfig.fromJson(QJsonObject{{QStringLiteral("local"), local}});
    // The change notification has re-checked the settings already; when they still
    // fail (a command-line override wins over the stored value, or nothing changed)
    // and no new lookup began there, this one counts as failed.
    if (!isConfigured() && lookups == mLookups) {
        localServerLog.critical()
            << "ERROR: The looked-up settings leave local/url or local/scaleId unusable";
        onLookupFailed();
    }
}

void LocalServer::onLookupFailed() {
    localServerLog.critical() << "ERROR: Equipemnt lookup failed";
    retryLookup();
}

// Starting a running timer restarts it, so at most one retry is pending however many lookups fail.
void LocalServer::retryLookup() {
    // Whole seconds: 15000 ms logs 15, and an interval under 1000 ms logs 0.
    localServerLog.warning() << "WARN: Attempting again in " << mLookupTimer.interval() / 1000 << " sec(s)";
    mLookupTimer.start();
}

QString LocalServer::parseUrl(const QString& address) {
    if (address.contains(QLatin1String("://")))
        return address;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address);
    url.setPort(8080);
    return url.toString();
}

// --- Passages ----------------------------------------------------------------

QUrl LocalServer::createUrl(const QString& path) const {
    return BackOfficeHttp::appendPath(mConfig.get(UrlKey).toUrl(), path);
}

Deferred<LocalServer::Response> LocalServer::sendData(const Request& request) {
    Deferred<Response> result;
    const QString scaleId = mConfig.get(ScaleIdKey).toString();
    if (scaleId.isEmpty()) {
        localServerLog.critical() << "ERROR: local/scaleId is empty. Cannot send data";
        result.reject(Response());
        return result;
    }
    const QUrl url = createUrl(PassagesPath);
    // The check is made on the address with the path appended, the one the request really goes to.
    if (!isServerUrl(url)) {
        localServerLog.critical() << "ERROR: local/url is invalid. Cannot send data";
        result.reject(Response());
        return result;
    }
    // The scale id goes in as it is, since an empty one was turned away above; plate and card id
    // may be missing and pass through strToJson.
    const QJsonObject body{
        {QStringLiteral("licensePlate"), Utils::strToJson(request.licensePlate, PlateMarkers)},
        {QStringLiteral("cardId"), Utils::strToJson(request.cardId)},
        {QStringLiteral("scaleId"), scaleId}};
    mClient.post(BackOfficeHttp::withoutUserInfo(url), body, responseTimeout())
        .done(this,
              [this, result](int status, const QJsonValue& answer) {
                  localServerLog.info()
                      << "Data sent successfully to local server : (" << status << ") "
                      << (answer.isString() ? HttpClient::quoted(answer.toString()) : QString());
                  // Reached on any successful answer, even one that parseResponse cannot read: the
                  // time records contact with the server, not a usable record. A failed request
                  // leaves it unchanged.
                  setLastComms(QDateTime::currentDateTime());
                  const Response resp = parseResponse(answer);
                  // Listeners of the signal get the record before the handlers attached to the
                  // returned deferred.
                  emit dataResponseReceived(resp);
                  result.resolve(resp);
              })
        .fail(this, [this, result](int status, const QJsonValue& answer) {
            handleErrorResponse(status, answer);
            result.reject(Response());
        });
    return result;
}

LocalServer::Response LocalServer::parseResponse(const QJsonValue& body) {
    const std::optional<QJsonObject> answer = BackOfficeHttp::answerObject(body);
    // The server took the passage: an answer it garbled leaves the record empty, not the passage failed.
    if (!answer) {
        localServerLog.critical() << "ERROR: Invalid response : " << BackOfficeHttp::answerDetail(body);
        return Response();
    }
    // The reads below go through one reader, so its closing check has to come after the last of
    // them.
    AnswerReader reader(*answer, localServerLog);
    Response resp;
    resp.id = reader.text(QStringLiteral("id"));
    resp.licensePlate = reader.text(QStringLiteral("licensePlate"));
    resp.cardId = reader.text(QStringLiteral("cardId"));
    resp.scaleId = reader.text(QStringLiteral("scaleId"));
    resp.status = reader.text(QStringLiteral("status"));
    resp.weightKg = reader.number(QStringLiteral("weightKg"));
    resp.createdAt = reader.dateTime(QStringLiteral("createdAt"));
    resp.weightAssociatedAt = reader.dateTime(QStringLiteral("weightAssociatedAt"));
    resp.sentToEsbAt = reader.dateTime(QStringLiteral("sentToEsbAt"));
    resp.retryCount = reader.integer(QStringLiteral("retryCount"));
    resp.lastErrorMessage = reader.text(QStringLiteral("lastErrorMessage"));
    // Logs the keys of the wrong type, which read as empty.
    reader.valid();
    return resp;
}

void LocalServer::handleErrorResponse(int status, const QJsonValue& body) {
    localServerLog.critical() << "ERROR: Operation failed : (" << status << ") "
                              << BackOfficeHttp::errorDetail(body);
}

void LocalServer::setLastComms(const QDateTime& lastComms) {
    setAndNotify(this, mLastComms, lastComms, &LocalServer::lastCommsChanged);
}

// Without a time-out a server that never answers would hold the request for good.
int LocalServer::responseTimeout() const {
    // Read for each request, so a changed time-out applies from the next passage on. A value of
    // 2500 is used as it stands; 0, -5 or a text that is no number is logged and replaced by 1000.
    const QVariant value = mConfig.get(ResponseTimeoutKey);
    bool ok = false;
    const int msec = value.toInt(&ok);
    if (ok && msec > 0)
        return msec;
    localServerLog.critical() << "ERROR: Invalid " << ResponseTimeoutKey << " : "
                              << Utils::loggable(value.toString()) << ". Using "
                              << DefaultResponseTimeoutMsec;
    return DefaultResponseTimeoutMsec;
}

} // namespace Backend
