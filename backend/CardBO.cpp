/*
 * Keeps the terminal in touch with the card back office over HTTP: it registers the device, sends
 * heartbeats, acts on the settings, commands, software and blacklist versions their answers carry,
 * and passes transactions to a queue. A single-shot timer drives a state machine: a tick runs one
 * step for the current state, and the answers, arriving later, move the state on. Requests go
 * through handle(), which reduces a reply to success or failure, except transactions, whose raw
 * reply goes to the queue. The API key lives in the database and is mirrored into the client's
 * header.
 */
#include "backend/CardBO.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/EnumText.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "backend/BackOfficeHttp.h"
#include "backend/Database.h"
#include "terminal/Terminal.h"

#include <QAuthenticator>
#include <QNetworkReply>

#include <QJsonDocument>
#include <QMetaEnum>
#include <QRegularExpression>

#include <limits>

namespace Backend {

namespace {

const LogTag cardBOLog("Backend::CardBO");

// These settings share the "card-bo/" prefix that onConfigChanged() looks for; a setting of this
// client kept under another prefix could change without initClient() running again.
const QString UrlKey = QStringLiteral("card-bo/url");
const QString RootCAKey = QStringLiteral("card-bo/rootCA");
const QString PubCertKey = QStringLiteral("card-bo/pubCert");
const QString PrivKeyKey = QStringLiteral("card-bo/privKey");
const QString IgnoreSslErrorsKey = QStringLiteral("card-bo/ignoreSslErrors");
const QString HbIntervalKey = QStringLiteral("card-bo/hbIntervalSec");

// Besides naming database parameters, ApiKeyParam and IdParam are the member names read from the
// registration answer, so renaming one changes both the storage and the protocol.
const QString ApiKeyParam = QStringLiteral("apiKey");
const QString IdParam = QStringLiteral("id");
const QString BlacklistVerParam = QStringLiteral("blacklistVer");
const QByteArray ApiKeyHeader = "X-API-Key";

const QString RegisterPath = QStringLiteral("/api/v1/device/register");
const QString HeartbeatPath = QStringLiteral("/api/v1/device/heartbeat");
const QString UpdateDataPath = QStringLiteral("/api/v1/device/updateData");
const QString BlacklistPath = QStringLiteral("/api/v1/device/blacklist");
const QString OperationStatusPath = QStringLiteral("/api/v1/device/operation/status");
const QString CommandStatusPath = QStringLiteral("/api/v1/device/command/status");
const QString TransactionPath = QStringLiteral("/api/v1/device/transaction");

// In milliseconds, as QTimer takes them, while the configured heartbeat interval is in seconds and
// is converted in tickInterval().
const int DefaultTick = 30000;
const int ErrorTick = 5000;

// A text member of an answer; a number is taken as its decimal text, anything else as none.
QString text(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    // Sixteen significant digits keep a long number free of an exponent: 1234567 stays "1234567",
    // where the default of six digits would give "1.23457e+06".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 16);
    return QString();
}

// One entry of the heartbeat's status list. The failure text is used only when the device is not
// ok, so callers pass the device's current error without testing it first.
QJsonObject deviceStatus(const QString& name, bool ok, const QString& okStatus, const QString& failed,
                         const QString& failedText) {
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("status"), ok ? okStatus : failed},
                       {QStringLiteral("statusText"), ok ? QStringLiteral("OK") : failedText}};
}

// An element that is no object still gives a record, with id 0 and empty texts, because toObject()
// then returns an empty object. An id sent as text becomes 0 as well.
QList<Database::DataRecord> records(const QJsonArray& array) {
    QList<Database::DataRecord> list;
    for (const QJsonValue& element : array) {
        const QJsonObject object = element.toObject();
        list.append({object.value(QStringLiteral("id")).toInt(0), text(object.value(QStringLiteral("name"))),
                     object.value(QStringLiteral("uuid")).toString()});
    }
    return list;
}

} // namespace

// The queue gets two hooks: one sends a transaction and hands back the raw reply, the other is the
// error handling that the other requests use, so a DEVICE_DISABLED the queue reports also moves
// this object to Disabled.
CardBO::CardBO(Config& config, Database& database, Terminal& terminal, QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mDb(database)
    , mTerminal(terminal)
    , mQueue(
          database, [this](const Transaction::Ptr& transaction) { return transmitTransaction(transaction); },
          [this](int status, const QJsonValue& body) { handleErrorResponse(status, body); }, this) {
    // Direct connections run the slot inside the emission, so a changed key or setting has reached
    // the HTTP client before the emitter goes on.
    connect(&mDb, &Database::paramChanged, this, &CardBO::onParamChanged, Qt::DirectConnection);
    connect(&mConfig, &Config::configChanged, this, &CardBO::onConfigChanged, Qt::DirectConnection);
    connect(&mTerminal, &Terminal::updateProgress, this, &CardBO::sendProgress, Qt::DirectConnection);
    // The authenticator has to be filled before the emission returns; a queued call would come too
    // late.
    connect(&mClient, &HttpClient::authRequired, this, &CardBO::onAuthRequired, Qt::DirectConnection);
    initClient();
    // Single-shot because onTick() starts the timer anew with an interval that depends on the
    // state; a repeating timer would keep one fixed pace.
    mTickTimer.setSingleShot(true);
    mTickTimer.setInterval(FirstTick);
    connect(&mTickTimer, &QTimer::timeout, this, &CardBO::onTick);
}

QString CardBO::stateToStr(State state) {
    // Shown with a space, unlike its enumerator.
    if (state == NotRegistered)
        return QStringLiteral("Not Registered");
    return enumText(state);
}

QString CardBO::blacklistVer() const {
    return mDb.param(BlacklistVerParam).toString();
}

void CardBO::setState(State state, const QString& reason) {
    // The same state with the same reason is passed over in silence. Successful heartbeats set
    // Online again and again, and would otherwise write a log line and emit stateChanged() each
    // time. The same state with another reason does count as a change.
    if (state == mState && reason == mReason)
        return;
    const QString detail = reason.isEmpty() ? QString() : QStringLiteral("(reason=%1)").arg(reason);
    // State name and detail go in through one arg() call, so a "%3" inside the reason is not taken
    // for a placeholder.
    cardBOLog.info()
        << QStringLiteral("State changed : (%1) %2 %3").arg(int(state)).arg(stateToStr(state), detail);
    mState = state;
    mReason = reason;
    emit stateChanged();
}

void CardBO::setLastComms(const QDateTime& lastComms) {
    // hasLostComms() measures from this timer and not from the date-time, so silence is counted
    // from the moment of this call whatever date is passed.
    mSinceLastComms.start();
    setAndNotify(this, mLastComms, lastComms, &CardBO::lastCommsChanged);
}

void CardBO::start() {
    // The running timer is the mark of a started engine for both start() and stop(). A start after
    // a stop goes back to Init, so registration and readiness are checked again before the
    // terminal counts as online.
    if (mTickTimer.isActive())
        return;
    cardBOLog.info() << "Starting Card BO engine";
    if (mConfig.get(IgnoreSslErrorsKey).toBool())
        cardBOLog.warning() << "WARN: Certificate checks are off ('" << IgnoreSslErrorsKey
                            << "' is true): the card back office's identity is not verified";
    setState(Init, QStringLiteral("User request"));
    mTickTimer.start();
    mQueue.start();
}

void CardBO::stop() {
    if (!mTickTimer.isActive())
        return;
    cardBOLog.info() << "Stopping Card BO engine";
    mTickTimer.stop();
    mQueue.stop();
    setState(Stopped, QStringLiteral("User request"));
}

void CardBO::onTick() {
    // Remembered before the step, which may change the state at once: the wait that follows
    // belongs to the state the tick found. A tick that finds Error moves to Init and then waits
    // the 5 seconds of Error, not the 30 of Init.
    const State fired = mState;
    switch (fired) {
    case Init:
        processStateInit();
        break;
    case NotRegistered:
        processStateNotRegistered();
        break;
    case Online:
    // A disabled terminal goes on sending heartbeats, since a successful one is what brings it
    // back to Online.
    case Disabled:
        processStateOnline();
        break;
    case Error:
        setState(Init, QStringLiteral("Recovering from error"));
        break;
    case Stopped:
        break;
    }
    mTickTimer.start(tickInterval(fired));
}

int CardBO::tickInterval(State state) const {
    if (state == Error)
        return ErrorTick;
    // The heartbeat interval rules only the Online state; a disabled or unregistered terminal
    // tries again at the default pace however the interval is set.
    if (state != Online)
        return DefaultTick;
    // Multiplied in 64 bits and capped, as QTimer takes an int: 3000000 seconds would be
    // 3000000000 ms and become 2147483647 ms, just under 25 days. An interval of zero, below zero
    // or not readable as a number (toInt() gives 0) falls back to the default.
    const qint64 interval = qint64(hbIntervalSec()) * 1000;
    if (interval <= 0)
        return DefaultTick;
    return int(qMin<qint64>(interval, std::numeric_limits<int>::max()));
}

int CardBO::hbIntervalSec() const {
    return mConfig.get(HbIntervalKey).toInt();
}

// A missing key also moves the state to NotRegistered, so the caller only has to return; the next
// tick then registers the device.
bool CardBO::checkTerminalRegistered() {
    if (mDb.param(ApiKeyParam).toString().isEmpty()) {
        cardBOLog.warning() << "WARN: API key is missing. Terminal is not registered.";
        setState(NotRegistered, QStringLiteral("Missing API key"));
        return false;
    }
    return true;
}

// Stops at the first empty value and moves the state to Error itself, so callers only have to
// return. The tick that finds Error leads back to Init, where the check is made again; values
// filled in later are thus picked up without a restart.
bool CardBO::checkTerminalReady() {
    if (mTerminal.serialNum().isEmpty()) {
        cardBOLog.critical() << "ERROR: Device ID is empty";
        setState(Error, QStringLiteral("Missing Device ID"));
        return false;
    }
    if (mTerminal.customsId().isEmpty()) {
        cardBOLog.critical() << "ERROR: Customs ID is empty";
        setState(Error, QStringLiteral("Missing Customs ID"));
        return false;
    }
    if (mTerminal.locationId().isEmpty()) {
        cardBOLog.critical() << "ERROR: Location ID is empty";
        setState(Error, QStringLiteral("Missing Location ID"));
        return false;
    }
    return true;
}

bool CardBO::hasLostComms() const {
    if (!mSinceLastComms.isValid())
        return false;
    // Three intervals of silence count as lost: the factor 3000 is three times the milliseconds of
    // a second, so 60 seconds give a limit of 180000 ms. An interval of zero or less gives the
    // limit 0, and then the first failed heartbeat after a good one is enough. Until a heartbeat
    // has been answered there is nothing to measure, and the method returns false above.
    return mSinceLastComms.elapsed() >= qint64(qMax(0, hbIntervalSec())) * 3000;
}

// Registration is checked before readiness, so a missing key leads to NotRegistered and not to
// Error. The heartbeat is sent only after updateData() has succeeded. If either fails without a
// DEVICE_DISABLED answer, the state stays Init and the next tick starts again with updateData().
void CardBO::processStateInit() {
    if (!checkTerminalRegistered() || !checkTerminalReady())
        return;
    cardBOLog.info() << "Updating Data for terminal : " << Utils::loggable(mTerminal.serialNum());
    // An answer that arrives after stop() is still handled to the end: the back
    // office has taken the heartbeat, and what it answered (commands, settings)
    // is carried out. No tick follows until start().
    updateData().thenAlias(this, [this]() { return heartbeat(); }).done(this, [this]() {
        setState(Online, QString());
    });
}

void CardBO::processStateNotRegistered() {
    // Success leads to Init and not straight to Online, so the new key first has to carry
    // updateData() and a heartbeat. A failure leaves the state as it is, and the next tick
    // registers again.
    registerDevice().done(this, [this]() { setState(Init, QString()); });
}

void CardBO::processStateOnline() {
    if (!checkTerminalReady())
        return;
    // One failed heartbeat changes nothing as long as the last good one is recent enough. Disabled
    // is left alone because handle() has already run handleErrorResponse() by now, and this very
    // failure may have set it; Error would overwrite the reason and lead back to Init.
    heartbeat().done(this, [this]() { setState(Online, QString()); }).fail(this, [this]() {
        if (mState != Disabled && hasLostComms())
            setState(Error, QStringLiteral("Communication error"));
    });
}

// Requests

void CardBO::initClient() {
    // Runs at construction and again when a "card-bo/" setting changes, so new certificates or
    // keys take hold without a restart.
    mClient.setIgnoreSslErrors(mConfig.get(IgnoreSslErrorsKey).toBool());
    mClient.setTLSRootCA(mConfig.get(RootCAKey).toString());
    mClient.setTLSCert(mConfig.get(PubCertKey).toString());
    mClient.setTLSKey(mConfig.get(PrivKeyKey).toString());
    BackOfficeHttp::setCommonHeaders(mClient);
    mClient.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    // Without a stored key the header is left untouched here; taking it out after the key was
    // removed is the work of onParamChanged().
    const QString apiKey = mDb.param(ApiKeyParam).toString();
    if (!apiKey.isEmpty())
        mClient.setHeader(QString::fromLatin1(ApiKeyHeader), apiKey);
}

// Reads the setting on every call, so a changed address counts from the next request on. The
// credentials cut off here are read from the setting again by onAuthRequired().
QUrl CardBO::createUrl(const QString& path, const QUrlQuery& query) const {
    return BackOfficeHttp::withoutUserInfo(
        BackOfficeHttp::endpoint(mConfig.get(UrlKey).toUrl(), path, query));
}

void CardBO::onAuthRequired(QNetworkReply*, QAuthenticator* authenticator) {
    BackOfficeHttp::answerChallenge(mConfig.get(UrlKey).toUrl(), authenticator);
}

// Ties a reply to its response handler and reduces both to a result without values. The handler's
// return value decides: an answer that arrived well but cannot be used, such as a registration
// without a key, fails for the caller just like a broken connection. Only a failed reply goes
// through handleErrorResponse(), so a handler that returns false has to log its own reason.
Deferred<> CardBO::handle(const Deferred<int, QJsonValue>& reply,
                          const std::function<bool(int, const QJsonValue&)>& handler) {
    Deferred<> result;
    reply
        .done(this,
              [result, handler](int status, const QJsonValue& body) {
                  if (handler(status, body))
                      result.resolve();
                  else
                      result.reject();
              })
        .fail(this, [this, result](int status, const QJsonValue& body) {
            // Comes before the rejection, so the caller's fail handler already sees the Disabled
            // state this may set.
            handleErrorResponse(status, body);
            result.reject();
        });
    return result;
}

void CardBO::handleErrorResponse(int status, const QJsonValue& body) {
    // The peer's text goes in last, so a "%2" within it is not taken for a placeholder.
    cardBOLog.critical() << QStringLiteral("ERROR: Operation failed : (%1) %2")
                                .arg(status)
                                .arg(BackOfficeHttp::errorDetail(body));
    // toObject() of a text or an empty body has no members, so only a JSON error object can match.
    // The test applies to every request that fails through here, not just to heartbeats.
    if (body.toObject().value(QStringLiteral("errorCode")).toString() == QLatin1String("DEVICE_DISABLED"))
        setState(Disabled, QStringLiteral("Terminal disabled from BO"));
}

Deferred<> CardBO::registerDevice() {
    const QJsonObject body{{QStringLiteral("serialNumber"), mTerminal.serialNum()},
                           {QStringLiteral("type"), mTerminal.type()},
                           {QStringLiteral("name"), QJsonValue::Null},
                           {QStringLiteral("customsId"), mTerminal.customsId()},
                           {QStringLiteral("locationId"), mTerminal.locationId()}};
    return handle(
        mClient.post(createUrl(RegisterPath), body, RequestTimeout),
        [this](int status, const QJsonValue& answer) { return handleRegisterResponse(status, answer); });
}

bool CardBO::handleRegisterResponse(int status, const QJsonValue& body) {
    // The answer carries the API key: it is never logged.
    cardBOLog.info() << "Register response received : status=" << status;
    const QJsonObject answer = body.toObject();
    const QString apiKey = answer.value(ApiKeyParam).toString();
    if (apiKey.isEmpty()) {
        cardBOLog.critical() << "ERROR: Registration failed : the answer holds no API key";
        return false;
    }
    // The id is stored before the key because the key alone makes checkTerminalRegistered() pass.
    // If storing the id fails, the condition ends there, the key stays out and the next tick
    // registers again. An answer without an id stores the empty text and is no failure.
    if (!mDb.setParam(IdParam, text(answer.value(IdParam))) || !mDb.setParam(ApiKeyParam, apiKey)) {
        cardBOLog.critical() << "ERROR: Registration failed : the answer could not be stored";
        return false;
    }
    cardBOLog.info() << "+-------------------------------+";
    cardBOLog.info() << "|      TERMINAL REGISTERED      |";
    cardBOLog.info() << "+-------------------------------+";
    return true;
}

Deferred<> CardBO::heartbeat() {
    return handle(
        mClient.post(createUrl(HeartbeatPath), heartbeatBody(), RequestTimeout),
        [this](int status, const QJsonValue& answer) { return handleHeartbeatResponse(status, answer); });
}

QJsonObject CardBO::heartbeatBody() {
    // Goes out in UTC and, through Qt::ISODate, in whole seconds. A back office that hands the
    // same time back is then not ahead of the terminal: 12:00:00.500 is sent as 12:00:00, which
    // applyConfig() does not take as newer. An invalid time is sent as the empty text.
    const QDateTime configTime = mConfig.lastModified();
    return QJsonObject{
        {QStringLiteral("reportTime"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {QStringLiteral("deviceSerial"), mTerminal.serialNum()},
        {QStringLiteral("softwareVersion"), mTerminal.update()->current()},
        {QStringLiteral("blacklistVersion"), blacklistVer()},
        {QStringLiteral("cardLevel"), mTerminal.cardLevel()},
        {QStringLiteral("pendingTransactions"), mQueue.pendingCount()},
        {QStringLiteral("uptimeSec"), mTerminal.uptime()},
        {QStringLiteral("network"), networkToJson()},
        {QStringLiteral("status"), statusToJson()},
        {QStringLiteral("config"), configToJson()},
        {QStringLiteral("configUpdatedAt"),
         configTime.isValid() ? configTime.toUTC().toString(Qt::ISODate) : QString()},
    };
}

// Handles each part of the answer on its own and returns true whatever it holds: an answer without
// any of them still proves contact, so it renews the time of the last communication and lets the
// caller go Online.
bool CardBO::handleHeartbeatResponse(int status, const QJsonValue& body) {
    const QJsonObject answer = body.toObject();
    cardBOLog.info() << "Heartbeat response received : status=" << status;
    cardBOLog.info() << BackOfficeHttp::quoted(answer);

    const QString blacklistVersion = text(answer.value(QStringLiteral("blacklistVersion")));
    if (!blacklistVersion.isEmpty() && blacklistVersion != blacklistVer()) {
        cardBOLog.warning() << QStringLiteral("WARN: New blacklist version available : %1 ")
                                   .arg(Utils::loggable(blacklistVersion));
        // The heartbeat does not wait for this download; the state may be Online while the list is
        // still loading. The version is captured by value because the callback runs after this
        // method has returned.
        updateBlacklist(blacklistVersion).done(this, [this, blacklistVersion]() {
            mDb.setParam(BlacklistVerParam, blacklistVersion);
        });
    }

    const QString softwareVersion = text(answer.value(QStringLiteral("softwareVersion")));
    // The test is for a different version, not a higher one, so the back office can also name an
    // older one. It is repeated with each heartbeat answer, so trigger() is called again until
    // current() matches.
    if (!softwareVersion.isEmpty() && softwareVersion != mTerminal.update()->current()) {
        const QString url = answer.value(QStringLiteral("softwareUrl")).toString();
        const QString md5 = answer.value(QStringLiteral("softwareMd5")).toString();
        cardBOLog.warning() << "WARN: New software version available : " << Utils::loggable(softwareVersion);
        mTerminal.update()->trigger(softwareVersion, url, md5);
    }

    // Settings are applied before the commands are announced, so whoever carries out a command
    // already works with the new ones.
    applyConfig(answer);

    const QJsonArray commands = answer.value(QStringLiteral("commands")).toArray();
    for (const QJsonValue& element : commands) {
        const QJsonObject command = element.toObject();
        const QString id = text(command.value(QStringLiteral("id")));
        const QString name = command.value(QStringLiteral("command")).toString();
        cardBOLog.info() << "Received command : id=" << Utils::loggable(id)
                         << " command=" << Utils::loggable(name);
        // Carrying out the command is left to the receivers of the signal. The id and name go
        // along because sendCommandResult() needs them to report the outcome.
        emit commandReceived(id, name);
    }

    setLastComms(QDateTime::currentDateTime());
    return true;
}

void CardBO::applyConfig(const QJsonObject& answer) {
    const QDateTime received =
        QDateTime::fromString(answer.value(QStringLiteral("configUpdatedAt")).toString(), Qt::ISODate);
    const QDateTime local = mConfig.lastModified();
    // Without a readable time the whole configuration is passed over, even when the answer holds a
    // list of settings. An equal time sets nothing either, which keeps an unchanged configuration
    // from being applied with each heartbeat.
    if (!received.isValid() || !(local.toUTC() < received.toUTC()))
        return;
    cardBOLog.warning() << QStringLiteral("WARN: New configuration received (backend=%1, local=%2)")
                               .arg(received.toLocalTime().toString(Qt::ISODate),
                                    local.toString(Qt::ISODate));
    const QJsonArray config = answer.value(QStringLiteral("config")).toArray();
    for (const QJsonValue& element : config) {
        // Entries stand on their own: one without a name or one that is refused is skipped, and
        // the rest of the list is still applied.
        const QJsonObject setting = element.toObject();
        const QString name = setting.value(QStringLiteral("name")).toString();
        if (name.isEmpty()) {
            cardBOLog.critical() << "ERROR: Configuration entry without a name : "
                                 << BackOfficeHttp::quoted(setting);
            continue;
        }
        const QJsonValue value = setting.value(QStringLiteral("value"));
        // An empty text is the permission to set this name from outside; anything else is the
        // reason for refusing it.
        const QString refusal = mConfig.remoteRefusal(name);
        if (!refusal.isEmpty()) {
            // The whole configuration as the terminal has it is no attempt to change it.
            if (QJsonValue::fromVariant(mConfig.get(name)) != value)
                cardBOLog.critical() << "ERROR: Setting refused : " << Utils::loggable(name) << " : "
                                     << refusal;
            continue;
        }
        mConfig.set(name, value.toVariant());
    }
}

Deferred<> CardBO::updateData() {
    return handle(
        mClient.get(createUrl(UpdateDataPath), RequestTimeout),
        [this](int status, const QJsonValue& answer) { return handleUpdateDataResponse(status, answer); });
}

bool CardBO::handleUpdateDataResponse(int status, const QJsonValue& body) {
    cardBOLog.info() << "UpdateData response received : status=" << status;
    const QJsonObject answer = body.toObject();
    const QJsonValue customs = answer.value(QStringLiteral("customs"));
    // A list that is missing or of another type leaves the stored one alone, whereas an empty
    // array is passed on as an empty list. The answer counts as a success either way, so Init can
    // go on to its heartbeat.
    if (customs.isArray())
        mDb.setCustoms(records(customs.toArray()));
    const QJsonValue locations = answer.value(QStringLiteral("locations"));
    if (locations.isArray())
        mDb.setLocations(records(locations.toArray()));
    return true;
}

Deferred<> CardBO::updateBlacklist(const QString& version) {
    QUrlQuery query;
    if (!version.isEmpty())
        query.addQueryItem(QStringLiteral("after"), version);
    return handle(
        mClient.get(createUrl(BlacklistPath, query), RequestTimeout),
        [this](int status, const QJsonValue& answer) { return handleBlacklistResponse(status, answer); });
}

bool CardBO::handleBlacklistResponse(int status, const QJsonValue& body) {
    const QJsonObject answer = body.toObject();
    cardBOLog.info() << "Update Blacklist response received : status=" << status;
    cardBOLog.info() << Utils::shownJson(answer);
    // The version is stored only when a list was read and every change took: a
    // missed card would otherwise stay off the list for good.
    const QJsonValue addedList = answer.value(QStringLiteral("added"));
    const QJsonValue removedList = answer.value(QStringLiteral("removed"));
    // One of the two lists is enough: toArray() turns the missing one into an empty array, and its
    // loop does nothing.
    if (!addedList.isArray() && !removedList.isArray()) {
        cardBOLog.critical()
            << "ERROR: Blacklist answer holds no list; it is downloaded again with the next heartbeat";
        return false;
    }
    // In both loops the database call stands to the left of the "&&", so it runs even after an
    // earlier failure. With the operands swapped, the first failure would keep all later cards
    // from being stored.
    bool stored = true;
    const QJsonArray added = addedList.toArray();
    for (const QJsonValue& uid : added) {
        const QString card = text(uid);
        // A card already listed is passed over, so a download repeated after a partial failure
        // adds only what is still missing.
        if (!mDb.isBlacklisted(card))
            stored = mDb.blacklistAdd(card) && stored;
    }
    // Removals follow the additions, so a card named in both lists ends up off the blacklist.
    const QJsonArray removed = removedList.toArray();
    for (const QJsonValue& uid : removed)
        stored = mDb.blacklistRemove(text(uid)) && stored;
    if (!stored)
        cardBOLog.critical()
            << "ERROR: Blacklist not fully stored; it is downloaded again with the next heartbeat";
    return stored;
}

// Also serves as the slot of Terminal::updateProgress, where nobody takes the returned result; a
// failure is still logged, since handle() does that itself. The values travel in the query, with a
// JSON null in place of a body.
Deferred<> CardBO::sendProgress(const QString& operation, int progress) {
    cardBOLog.info() << QStringLiteral("Sending progress : [%1%%] %2").arg(progress).arg(operation);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("progress"), QString::number(progress));
    query.addQueryItem(QStringLiteral("operation"), operation);
    return handle(mClient.put(createUrl(OperationStatusPath, query), QJsonValue(), RequestTimeout),
                  [](int, const QJsonValue&) { return true; });
}

// Sends a delete to the same path that sendProgress() writes to; any successful answer will do,
// whatever its body.
Deferred<> CardBO::clearProgress() {
    return handle(mClient.del(createUrl(OperationStatusPath), RequestTimeout),
                  [](int, const QJsonValue&) { return true; });
}

// Nothing is returned and nothing is sent again: when the report fails, handle() logs it and the
// outcome of the command stays unreported.
void CardBO::sendCommandResult(const QString& id, const QString& command, bool result, const QString& error) {
    cardBOLog.info() << QStringLiteral("Sending command status : id=%1 command=%2, result=%3, error=%4")
                            .arg(Utils::loggable(id), Utils::loggable(command),
                                 result ? QStringLiteral("OK") : QStringLiteral("FAILED"),
                                 Utils::loggable(error));
    // Qt::ISODate writes no zone for a plain local time. Converted to a fixed offset, the text
    // ends in that offset, as in "14:00:00+02:00", and names one moment wherever it is read.
    const QDateTime now = QDateTime::currentDateTime();
    const QJsonObject body{
        {QStringLiteral("id"), id},
        {QStringLiteral("command"), command},
        {QStringLiteral("result"), result},
        {QStringLiteral("error"), error},
        {QStringLiteral("executedAt"), now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate)}};
    handle(mClient.post(createUrl(CommandStatusPath), body, RequestTimeout),
           [](int, const QJsonValue&) { return true; });
}

Deferred<int, QJsonValue> CardBO::transmitTransaction(const Transaction::Ptr& transaction) {
    // Not passed through handle(), which would drop the status and body that the queue is given to
    // judge.
    return mClient.post(createUrl(TransactionPath), transaction->toJson(), RequestTimeout);
}

void CardBO::reserveTransaction(const Transaction::Ptr& transaction) {
    mQueue.reserve(transaction);
}

void CardBO::sendTransaction(const Transaction::Ptr& transaction) {
    mQueue.add(transaction);
}

void CardBO::processPendingTransactions() {
    mQueue.process();
}

// Heartbeat sections

QJsonArray CardBO::statusToJson() const {
    const QString ok = QStringLiteral("OK");
    const QString error = QStringLiteral("ERROR");
    QJsonArray status;
    status.append(deviceStatus(QStringLiteral("RFID"), mTerminal.rfid()->active(), ok, error,
                               mTerminal.rfid()->error()));
    status.append(deviceStatus(QStringLiteral("Dispenser"), mTerminal.dispenser()->active(), ok, error,
                               QStringLiteral("Dispenser is inactive")));
    status.append(deviceStatus(QStringLiteral("Barrier"), mTerminal.barrier()->active(), ok, error,
                               mTerminal.barrier()->reason()));
    // A clock out of step is reported as WARNING, the only entry here that does not use ERROR.
    status.append(deviceStatus(QStringLiteral("NTP"), mTerminal.clock()->ntpSynced(), ok,
                               QStringLiteral("WARNING"), QStringLiteral("Clock not synchronized")));
    // The const list keeps the range-based loop from detaching the shared data. Each camera gives
    // an entry named after its type, so two cameras of one type appear under the same name.
    const QList<DOZCamera*> cameras = mTerminal.cameras()->list();
    for (const DOZCamera* camera : cameras)
        status.append(deviceStatus(camera->type().toUpper(), camera->status() == QLatin1String("ON"), ok,
                                   error, QStringLiteral("Camera disconnected")));
    return status;
}

QJsonObject CardBO::networkToJson() const {
    const IPv4* ipv4 = mTerminal.network()->ethernet()->ipv4();
    return QJsonObject{{QStringLiteral("ipv4"), ipv4->address()},
                       {QStringLiteral("gway"), ipv4->gateway()},
                       {QStringLiteral("dns"), QJsonArray{ipv4->dns0(), ipv4->dns1()}}};
}

QJsonArray CardBO::configToJson() const {
    QJsonArray config;
    const QStringList keys = mConfig.keys();
    for (const QString& key : keys) {
        if (!shouldExclude(key))
            continue;
        const QVariant value = mConfig.get(key);
        // The value keeps its own JSON type whatever mapType() calls it: a flag goes out as true
        // with the type "STR", a list of texts as an array with the type "CSV".
        config.append(QJsonObject{{QStringLiteral("name"), key},
                                  {QStringLiteral("type"), mapType(value)},
                                  {QStringLiteral("value"), QJsonValue::fromVariant(value)}});
    }
    return config;
}

// True for the keys the heartbeat reports: the settings the back office may change.
bool CardBO::shouldExclude(const QString& key) {
    // Built on the first call and kept, as the heartbeat asks for every key of the configuration.
    // The patterns carry no anchors, so one matches wherever it occurs in a key; ".+" asks for at
    // least one character after the slash.
    static const QList<QRegularExpression> reported{
        QRegularExpression(QStringLiteral("barrier\\/.+")),
        QRegularExpression(QStringLiteral("cameras\\/.+")),
        QRegularExpression(QStringLiteral("card-bo\\/hbIntervalSec")),
        QRegularExpression(QStringLiteral("card-bo\\/hbPolicy")),
        QRegularExpression(QStringLiteral("terminal\\/collectTimeoutSec")),
    };
    for (const QRegularExpression& pattern : reported) {
        if (pattern.match(key).hasMatch())
            return true;
    }
    return false;
}

// Names the kind of a setting for the back office. Whatever has no case of its own, including a
// value that is not set, is reported as "NUM".
QString CardBO::mapType(const QVariant& value) {
    switch (value.type()) {
    case QVariant::String:
    case QVariant::Bool:
        return QStringLiteral("STR");
    case QVariant::StringList:
        return QStringLiteral("CSV");
    case QVariant::Url:
        return QStringLiteral("URL");
    default:
        return QStringLiteral("NUM");
    }
}

// Changes

void CardBO::onParamChanged(const QString& key, const QVariant& value) {
    if (key == ApiKeyParam) {
        // A null value leaves the header out of every later request.
        const QString apiKey = value.toString();
        mClient.setHeader(QString::fromLatin1(ApiKeyHeader), apiKey.isEmpty() ? QString() : apiKey);
        // Only the presence of the key is logged, not the key itself.
        cardBOLog.info() << "API key " << (apiKey.isEmpty() ? "removed" : "stored");
        return;
    }
    if (key == BlacklistVerParam)
        cardBOLog.info() << "New blacklist avaliable : " << Utils::loggable(value.toString());
}

void CardBO::onConfigChanged(const QVariantMap& changes) {
    // Changes that touch no "card-bo/" setting leave the client as it is. Once one does, the loop
    // below logs the whole set of changes, including those of other groups.
    if (!Config::contains(changes, QStringLiteral("card-bo\\/.+")))
        return;
    cardBOLog.warning() << "WARN: Configuration changed. Applying.";
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        cardBOLog.info() << "  " << Utils::loggable(it.key()) << " : "
                         << Utils::loggable(Config::printable(it.key(), it.value()));
    // The running tick is not restarted: a new heartbeat interval counts from the next tick, when
    // tickInterval() reads it.
    initClient();
}

} // namespace Backend

// Compiled with this file rather than with the library's other meta-object code:
// programs that use the library without the terminal then never pull in this
// class, whose terminal symbols only the terminal's library resolves.
#include "moc_CardBO.cpp"
