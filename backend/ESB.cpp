/*
 * Talks to the service bus over HTTP: a heartbeat that asks for its version and keeps the
 * connection state, exit permission requests for cards, uploads of plate readings and a lookup of
 * weighing equipment. Requests pass through getRequest or postRequest into handleReply, which
 * turns an answer into a JSON object or a failure object with an error text; each operation then
 * reads its own fields and settles the Deferred it returned. The address and the response time-out
 * are read from the settings for each request, while headers, certificate checks and the heartbeat
 * interval are applied by initClient and initTimer, which therefore run again when an esb setting
 * changes.
 */
#include "backend/ESB.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/EnumText.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "backend/AnswerReader.h"
#include "backend/BackOfficeHttp.h"

#include <QAuthenticator>
#include <QJsonArray>
#include <QNetworkReply>

#include <limits>

namespace Backend {

namespace {

const LogTag esbLog("Backend::ESB");

const QString UrlKey = QStringLiteral("esb/url");
const QString IgnoreSslErrorsKey = QStringLiteral("esb/ignoreSslErrors");
const QString HbIntervalKey = QStringLiteral("esb/hbIntervalSec");
const QString ResponseTimeoutKey = QStringLiteral("esb/responseTimeoutMsec");
const int DefaultHbIntervalSec = 60;
const int DefaultResponseTimeoutMsec = 5000;

const QString VersionPath = QStringLiteral("/app/version");
const QString PermissionPath = QStringLiteral("/integration/internal/cardReader/request");
const QString AlprFrontPath = QStringLiteral("/integration/internal/cardReader/truckAlprFront");
const QString AlprBackPath = QStringLiteral("/integration/internal/cardReader/truckAlprBack");
// Shared by the path that is built and the check in isLookup that picks the account, so the two
// must keep the same beginning.
const QString LookupPathPrefix = QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/");
const QString LookupPath = LookupPathPrefix + QStringLiteral("%1/weighing");
// The reference-data API has an account of its own, the same on every terminal.
const QString LookupUser = QStringLiteral("cmnreferencedataapiuser");
const QString LookupPassword = QStringLiteral("tralvimoquesperdanoxiulbert");

const QString CommunicationError = QStringLiteral("Communication error");

// Handed to Utils::strToJson along with plate numbers, ADR plates and the container code; country
// codes go with the list below instead.
const QStringList PlateMarkers{QStringLiteral("NONE")};
const QStringList CountryMarkers{QStringLiteral("UNK")};

// Times leave in UTC, so 12:00 at an offset of +02:00 is handed on as 10:00. An invalid time is
// replaced by a null QDateTime before the conversion to JSON.
QJsonValue dateValue(const QDateTime& dateTime) {
    return Utils::dateToJson(dateTime.isValid() ? dateTime.toUTC() : QDateTime());
}

QJsonArray listValue(const QStringList& texts) {
    return QJsonArray::fromStringList(texts);
}

// The decision used when the bus gave none that can be read. Its code is not "OPEN", so it can't
// let a vehicle out, and cardReturn is true so that the card goes back to the driver.
ESB::PermissionResp failedPermission() {
    ESB::PermissionResp resp;
    resp.code = QStringLiteral("ERROR");
    resp.descr = CommunicationError;
    resp.cardReturn = true;
    return resp;
}

// Looks at the path alone. A lookup replaces the whole path of the configured address, so its path
// begins with the prefix even when that address has a base path of its own.
bool isLookup(const QUrl& url) {
    return url.path(QUrl::FullyEncoded).startsWith(LookupPathPrefix);
}

using BackOfficeHttp::compact;

} // namespace

ESB::ESB(Config& config, QObject* parent)
    : ESB(config, std::chrono::seconds(Utils::random(1, 10)), parent) {}

// Nothing is sent while the object is being built. The first heartbeat is put off by startDelay,
// which the other constructor draws at random with bounds of 1 and 10 seconds, so terminals
// started together tend not to call at the same moment.
ESB::ESB(Config& config, std::chrono::milliseconds startDelay, QObject* parent)
    : QObject(parent)
    , mConfig(config) {
    // Lets permissionResponse carry its struct through queued connections.
    qRegisterMetaType<Backend::ESB::PermissionResp>();
    connect(&mConfig, &Config::configChanged, this, &ESB::onConfigChanged, Qt::DirectConnection);
    connect(&mHeartbeatTimer, &QTimer::timeout, this, &ESB::checkState, Qt::DirectConnection);
    // Direct, because the authenticator has to be filled in by the time the signal returns; a
    // queued slot would come too late for the challenge.
    connect(&mClient, &HttpClient::authRequired, this, &ESB::onAuthRequired, Qt::DirectConnection);

    // Passage calls may come before the first heartbeat and need the headers too;
    // only the heartbeat waits.
    initClient();
    initTimer();
    // With this object as context, the call is dropped if the object is destroyed during the
    // delay.
    QTimer::singleShot(int(startDelay.count()), this, [this]() { checkState(); });
}

QString ESB::stateToStr(State state) {
    return enumText(state, QString());
}

void ESB::initClient() {
    BackOfficeHttp::setCommonHeaders(mClient);
    const bool ignoreSslErrors = mConfig.get(IgnoreSslErrorsKey).toBool();
    // The bus grants the exit: an operator must know when anyone could answer in its name.
    if (ignoreSslErrors)
        esbLog.warning() << "WARN: Certificate checks are off ('" << IgnoreSslErrorsKey
                         << "' is true): the service bus's identity is not verified";
    mClient.setIgnoreSslErrors(ignoreSslErrors);
}

// The timer fires once and is started again only when a version request has been answered or has
// failed, so a slow bus doesn't pile up heartbeats. The upper limit keeps the product in
// milliseconds within an int: at most 2147483 s, giving 2147483000 ms.
void ESB::initTimer() {
    mHeartbeatTimer.setSingleShot(true);
    mHeartbeatTimer.setInterval(
        setting(HbIntervalKey, DefaultHbIntervalSec, 0, std::numeric_limits<int>::max() / 1000) * 1000);
}

// One heartbeat. It runs from the timer, after the start delay and on a change of settings; an
// answer that arrives restarts the interval, so these extra calls don't leave a second timer
// running.
void ESB::checkState() {
    if (!mConfig.get(UrlKey).toUrl().isValid()) {
        // The timer is left alone: heartbeats resume only with a change of the settings.
        setState(Stopped, QStringLiteral("Invalid URL"));
        return;
    }
    requestVersion()
        .done(this,
              [this](const QString& version) {
                  // Version and time are stored before the state changes, so a listener to
                  // stateChanged that sees Online also finds the values of this answer.
                  setVersion(version);
                  setLastComms(QDateTime::currentDateTime());
                  setState(Online, QString());
                  mHeartbeatTimer.start();
              })
        .fail(this, [this](const QString&) {
            // Only the state changes: the version and the time of the last good contact stay as
            // they were, showing when the bus was last heard.
            setState(Error, CommunicationError);
            mHeartbeatTimer.start();
        });
}

// Changes outside the "esb/" keys are ignored. For the others the heartbeat is run at once, which
// is also what brings the state back from Stopped after the address has been corrected.
void ESB::onConfigChanged(const QVariantMap& changes) {
    if (!Config::contains(changes, QStringLiteral("esb\\/.+")))
        return;
    esbLog.warning() << "WARN: Configuration changed. Applying.";
    initClient();
    initTimer();
    checkState();
}

// Chooses the account by the path of the request being challenged. Lookups get the fixed account
// of the reference-data API; the rest, and a challenge without a reply object, are left to the
// user information in the configured address.
void ESB::onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator) {
    if (reply && isLookup(reply->url())) {
        authenticator->setUser(LookupUser);
        authenticator->setPassword(LookupPassword);
        return;
    }
    BackOfficeHttp::answerChallengeIfUserGiven(mConfig.get(UrlKey).toUrl(), authenticator);
}

// A new reason counts as a change even when the state is the same. Both fields are set before the
// signal, so a slot reading them back sees the new pair; repeated heartbeats with the same outcome
// neither log nor notify.
void ESB::setState(State state, const QString& reason) {
    if (state == mState && reason == mReason)
        return;
    const QString detail = reason.isEmpty() ? QString() : QStringLiteral(" (reason=%1)").arg(reason);
    esbLog.info() << "State changed : (" << int(state) << ") " << stateToStr(state) << detail;
    mState = state;
    mReason = reason;
    emit stateChanged();
}

void ESB::setVersion(const QString& version) {
    setAndNotify(this, mVersion, version, &ESB::versionChanged);
}

void ESB::setLastComms(const QDateTime& lastComms) {
    setAndNotify(this, mLastComms, lastComms, &ESB::lastCommsChanged);
}

// Reads the address afresh, so a changed setting applies to the next request without any
// rebuilding.
QUrl ESB::createUrl(const QString& path) const {
    return BackOfficeHttp::appendPath(mConfig.get(UrlKey).toUrl(), path);
}

// User information is taken off the address before sending; credentials are given only in
// onAuthRequired, when the server asks for them.
Deferred<QJsonObject> ESB::getRequest(const QUrl& url) {
    esbLog.info() << "Sending ESB GET request";
    return handleReply(mClient.get(BackOfficeHttp::withoutUserInfo(url), responseTimeout()));
}

Deferred<QJsonObject> ESB::postRequest(const QUrl& url, const QJsonObject& object) {
    esbLog.info() << "Sending ESB request";
    return handleReply(mClient.post(BackOfficeHttp::withoutUserInfo(url), object, responseTimeout()));
}

// Reduces a raw reply to what the operations need. The handlers settle a copy of the Deferred that
// was returned, so copies share one outcome. A rejection carries an object with an "error" entry,
// which sendAlpr passes on to its caller.
Deferred<QJsonObject> ESB::handleReply(const Deferred<int, QJsonValue>& reply) {
    Deferred<QJsonObject> result;
    reply
        .done(
            this,
            [result](int status, const QJsonValue& body) {
                // A reply that succeeded over HTTP still counts as failed when its body yields no
                // object, so the done handlers of the operations can rely on having one.
                const std::optional<QJsonObject> object = BackOfficeHttp::answerObject(body);
                if (!object) {
                    esbLog.critical() << "ERROR: Invalid response : (" << status << ") "
                                      << BackOfficeHttp::answerDetail(body);
                    result.reject(QJsonObject{{QStringLiteral("error"), QStringLiteral("Invalid response")}});
                    return;
                }
                esbLog.info() << "Received response : " << BackOfficeHttp::quoted(*object);
                result.resolve(*object);
            })
        .fail(this, [this, result](int status, const QJsonValue& body) {
            handleErrorResponse(status, body);
            // The bus's own error text when it gave one, else what went wrong on the way.
            QJsonObject failure = body.toObject();
            // A body that isn't an object became an empty one above, and an "error" that isn't a
            // string reads as empty, so both get the replacement text. For example, status 503
            // without an error text gives "(503) " followed by the detail, while a body of
            // {"error":"Busy"} is passed on unchanged.
            if (failure.value(QStringLiteral("error")).toString().isEmpty())
                failure.insert(QStringLiteral("error"),
                               QStringLiteral("(%1) %2").arg(status).arg(BackOfficeHttp::errorDetail(body)));
            result.reject(failure);
        });
    return result;
}

void ESB::handleErrorResponse(int status, const QJsonValue& body) {
    esbLog.critical() << "ERROR: Operation failed : (" << status << ") " << BackOfficeHttp::errorDetail(body);
}

// Rejects with an empty text in both failure cases, since checkState reports its own reason and
// handleReply has already logged a failed call.
Deferred<QString> ESB::requestVersion() {
    Deferred<QString> result;
    getRequest(createUrl(VersionPath))
        .done(this,
              [result](const QJsonObject& answer) {
                  AnswerReader reader(answer, esbLog);
                  const QString version = reader.text(QStringLiteral("Deployed Version"));
                  // Asked after the field has been read, as the reader's verdict covers the
                  // reading; the other operations keep the same order.
                  if (!reader.valid()) {
                      result.reject(QString());
                      return;
                  }
                  // An answer without a version still proves the bus reachable: the version reads empty.
                  result.resolve(version);
              })
        .fail(this, [result](const QJsonObject&) { result.reject(QString()); });
    return result;
}

// Resolves only for the code "OPEN", compared exactly, so "open" is a refusal. A refusal rejects
// with the bus's own code, text and cardReturn, and a failed call rejects with failedPermission,
// so the caller gets a full decision either way. Both outcomes are also announced through
// permissionResponse.
Deferred<ESB::PermissionResp> ESB::permissionRequest(const PermissionReq& req) {
    Deferred<PermissionResp> result;
    postRequest(createUrl(PermissionPath), toJson(req))
        .done(this,
              [this, result](const QJsonObject& answer) {
                  AnswerReader reader(answer, esbLog);
                  PermissionResp resp;
                  resp.code = reader.text(QStringLiteral("code"));
                  resp.descr = reader.text(QStringLiteral("descr"));
                  resp.cardReturn = reader.flag(QStringLiteral("cardReturn"));
                  // A garbled decision is no decision: the driver gets the card back as
                  // after a failed call, rather than losing it to a misread flag.
                  if (!reader.valid())
                      resp = failedPermission();
                  // A garbled answer was replaced above by one with the code "ERROR", so it takes
                  // the rejecting branch here.
                  if (resp.code == QLatin1String("OPEN"))
                      result.resolve(resp);
                  else
                      result.reject(resp);
                  // The Deferred is settled first and the signal follows, for refusals as well as
                  // grants; the failure handler below keeps the same order.
                  emit permissionResponse(resp);
              })
        .fail(this, [this, result](const QJsonObject&) {
            const PermissionResp resp = failedPermission();
            result.reject(resp);
            emit permissionResponse(resp);
        });
    return result;
}

Deferred<QString> ESB::sendAlprFront(const TruckAlprFront& rec) {
    esbLog.info() << "Sending 'Truck ALPR Front' data";
    return sendAlpr(AlprFrontPath, toJson(rec));
}

Deferred<QString> ESB::sendAlprBack(const TruckAlprBack& rec) {
    esbLog.info() << "Sending 'Truck ALPR Back' data";
    return sendAlpr(AlprBackPath, toJson(rec));
}

// Shared by the front and back uploads, which differ only in path and body. Resolves with the
// event id the bus gave; an answer without one is still accepted and yields an empty id, as with
// the version.
Deferred<QString> ESB::sendAlpr(const QString& path, const QJsonObject& body) {
    Deferred<QString> result;
    postRequest(createUrl(path), body)
        .done(this,
              [result](const QJsonObject& answer) {
                  AnswerReader reader(answer, esbLog);
                  const QString eventId = reader.text(QStringLiteral("eventId"));
                  if (!reader.valid()) {
                      result.reject(QStringLiteral("Invalid response"));
                      return;
                  }
                  result.resolve(eventId);
              })
        .fail(this, [result](const QJsonObject& failure) {
            result.reject(failure.value(QStringLiteral("error")).toString());
        });
    return result;
}

// Finds the scale that belongs to a plate reader. Without a valid address the returned Deferred is
// already rejected and nothing is sent. Each rejection carries an empty LookupResp, so the reason
// is found only in the log.
Deferred<ESB::LookupResp> ESB::equipmentLookupByAlprId(const QString& id) {
    Deferred<LookupResp> result;
    QUrl url = mConfig.get(UrlKey).toUrl();
    if (!url.isValid()) {
        esbLog.warning() << "WARN: Invalid ESB url. Cannot perform equipment lookup";
        result.reject(LookupResp());
        return result;
    }
    // Encoded, so that an id holding "/", "?" or ".." stays one path segment.
    url.setPath(LookupPath.arg(QString::fromLatin1(QUrl::toPercentEncoding(id))), QUrl::TolerantMode);
    getRequest(url)
        .done(this,
              [result](const QJsonObject& answer) {
                  AnswerReader reader(answer, esbLog);
                  LookupResp resp;
                  resp.weighingId = reader.text(QStringLiteral("weighingId"));
                  resp.localServerIp = reader.text(QStringLiteral("localServerIp"));
                  if (!reader.valid()) {
                      result.reject(LookupResp());
                      return;
                  }
                  // Taken as it is, an empty answer would be written into the settings
                  // and end the weighing client's retries with no scale at all.
                  if (resp.weighingId.isEmpty() || resp.localServerIp.isEmpty()) {
                      esbLog.critical() << "ERROR: Invalid response : no weighingId or localServerIp in "
                                        << BackOfficeHttp::quoted(answer);
                      result.reject(LookupResp());
                      return;
                  }
                  result.resolve(resp);
              })
        .fail(this, [result](const QJsonObject&) { result.reject(LookupResp()); });
    return result;
}

QJsonObject ESB::toJson(const PermissionReq& req) {
    QJsonObject body;
    body.insert(QStringLiteral("timestamp"), dateValue(req.timestamp));
    body.insert(QStringLiteral("cardReaderId"), Utils::strToJson(req.cardReaderId));
    body.insert(QStringLiteral("cardId"), Utils::strToJson(req.cardId));
    return body;
}

QJsonObject ESB::toJson(const TruckAlprFront& rec) {
    QJsonObject body;
    body.insert(QStringLiteral("timestamp"), dateValue(rec.timestamp));
    body.insert(QStringLiteral("cardReaderId"), Utils::strToJson(rec.cardReaderId));
    body.insert(QStringLiteral("alprId"), Utils::strToJson(rec.alprId));
    body.insert(QStringLiteral("cardId"), Utils::strToJson(rec.cardId));
    // The marker list goes only with fields where the reader may put such a word in place of a
    // value; vehicle type, colour and brand are converted without one.
    body.insert(QStringLiteral("frontPlateNumber"), Utils::strToJson(rec.frontPlateNumber, PlateMarkers));
    body.insert(QStringLiteral("vehicleType"), Utils::strToJson(rec.vehicleType));
    body.insert(QStringLiteral("vehicleColour"), Utils::strToJson(rec.vehicleColour));
    body.insert(QStringLiteral("vehicleBrand"), Utils::strToJson(rec.vehicleBrand));
    body.insert(QStringLiteral("confidence"), rec.confidence);
    body.insert(QStringLiteral("frontImages"), listValue(rec.frontImages));
    body.insert(QStringLiteral("countryCode"), Utils::strToJson(rec.countryCode, CountryMarkers));
    body.insert(QStringLiteral("adrPlate"), Utils::strToJson(rec.adrPlate, PlateMarkers));
    body.insert(QStringLiteral("adrPlateImage"), Utils::strToJson(rec.adrPlateImage));
    return body;
}

// Differs from the front record in its identifiers, backAlprId with sideCcr1 and sideCcr2, and in
// the container code and images. The key names are what the bus receives, so renaming a field of
// the struct must leave them alone.
QJsonObject ESB::toJson(const TruckAlprBack& rec) {
    QJsonObject body;
    body.insert(QStringLiteral("timestamp"), dateValue(rec.timestamp));
    body.insert(QStringLiteral("cardReaderId"), Utils::strToJson(rec.cardReaderId));
    body.insert(QStringLiteral("backAlprId"), Utils::strToJson(rec.backAlprId));
    body.insert(QStringLiteral("sideCcr1"), Utils::strToJson(rec.sideCcr1));
    body.insert(QStringLiteral("sideCcr2"), Utils::strToJson(rec.sideCcr2));
    body.insert(QStringLiteral("cardId"), Utils::strToJson(rec.cardId));
    body.insert(QStringLiteral("backPlateNumber"), Utils::strToJson(rec.backPlateNumber, PlateMarkers));
    body.insert(QStringLiteral("vehicleType"), Utils::strToJson(rec.vehicleType));
    body.insert(QStringLiteral("vehicleColour"), Utils::strToJson(rec.vehicleColour));
    body.insert(QStringLiteral("vehicleBrand"), Utils::strToJson(rec.vehicleBrand));
    body.insert(QStringLiteral("confidence"), rec.confidence);
    body.insert(QStringLiteral("backImages"), listValue(rec.backImages));
    // The container code shares the marker list of the plates, not that of the country code.
    body.insert(QStringLiteral("containerISOCode"), Utils::strToJson(rec.containerISOCode, PlateMarkers));
    body.insert(QStringLiteral("containerImages"), listValue(rec.containerImages));
    body.insert(QStringLiteral("countryCode"), Utils::strToJson(rec.countryCode, CountryMarkers));
    body.insert(QStringLiteral("adrPlate"), Utils::strToJson(rec.adrPlate, PlateMarkers));
    body.insert(QStringLiteral("adrPlateImage"), Utils::strToJson(rec.adrPlateImage));
    return body;
}

// Read for each request, so a change applies to the next one. The minimum is 1, so a stored 0
// gives the default of 5000 ms.
int ESB::responseTimeout() const {
    return setting(ResponseTimeoutKey, DefaultResponseTimeoutMsec, 1, std::numeric_limits<int>::max());
}

// Out of range or not a number, a value would stall the heartbeat (no time-out, a
// timer that never fires) or send it back to back; the default keeps the link watched.
int ESB::setting(const QString& key, int fallback, int minimum, int maximum) const {
    // A missing key or a text such as "60s" fails the conversion and takes the same way out as a
    // number out of range: it is logged on each reading and the fallback is returned. The stored
    // value is left as it is.
    const QVariant value = mConfig.get(key);
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok && number >= minimum && number <= maximum)
        return number;
    esbLog.critical() << "ERROR: Invalid " << key << " : " << Utils::loggable(value.toString()) << ". Using "
                      << fallback;
    return fallback;
}

} // namespace Backend
