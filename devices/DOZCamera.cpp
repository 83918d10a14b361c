/*
 * Drives one recognition camera over HTTP: asks for its device data, edits and uploads its XML
 * configuration, triggers it and turns the JSON it posts back into readings. A trigger and the
 * reading it causes are separate exchanges: startCameraProcess resolves once the camera accepts
 * the trigger, then the caller arms waitTCPDataMessage, and a later handleTCPMessage settles that
 * wait through processDataFinished. Large posts are read on a parser thread, but their results are
 * applied by the camera in the order of arrival. Open triggers and waits are kept in two tables so
 * that the destructor can reject them. The name given by setType selects the paths and the
 * settings section, so it must be set before configuring or triggering.
 */
#include "devices/DOZCamera.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/Utils.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QThread>
#include <QUrlQuery>

#include <limits>
#include <utility>

namespace {

const QString StatusPath = QStringLiteral("/axis-cgi/basicdeviceinfo.cgi");
const QString ContentType = QStringLiteral("Content-Type");
const QString JsonType = QStringLiteral("application/json");
const QString XmlType = QStringLiteral("application/xml");
const QString On = QStringLiteral("ON");
const QString Off = QStringLiteral("OFF");
// Why a trigger or a data wait ended without an answer from the camera.
const QString Removed = QStringLiteral("Camera removed");

// An answer body for a log line: the start of its text, nothing for a JSON object.
QString bodyText(const QJsonValue& body) {
    if (body.isObject())
        return QString();
    // An array has no text form through QVariant, toString would give an empty string, so it is
    // written out as compact JSON.
    if (body.isArray())
        return HttpClient::quoted(
            QString::fromUtf8(QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)));
    return HttpClient::quoted(body.toVariant().toString());
}

} // namespace

// One armed wait for the camera's next reading post. Its timer and its
// connection belong to the camera, so that neither outlives it.
struct DOZCamera::Wait {
    // Key of this wait in mOpenWaits, drawn from the same counter as the keys of the triggers.
    quint64 serial = 0;
    Deferred<DOZCamera::Result> result;
    QTimer* timer = nullptr;
    // Kept so that finishWait can cut exactly this wait off from processDataFinished while others
    // stay connected.
    QMetaObject::Connection post;
};

DOZCamera::DOZCamera(Type type, const QUrl& url, QObject* parent)
    : QObject(parent)
    , mKind(type)
    , mUrl(url)
    , mStatus(Off) {
    // Qt must know the type by name before a signal carrying it can cross a queued connection.
    qRegisterMetaType<DOZCamera::Result>("DOZCamera::Result");
    // An address without a scheme ("admin:pw@10.0.0.5") has no display form that
    // drops the password; the masking finds it by text.
    log().info() << "Camera url : " << Config::printable(QString(), mUrl.toDisplayString());
    // Connected ahead of the first request, which may already be asked for credentials.
    connect(&mClient, &HttpClient::authRequired, this, &DOZCamera::onAuthRequired);
    // The first query goes out at once, before the owner has set a name or an interval; later ones
    // come from the timer, which setStatusIntervalMsec starts.
    retrieveCameraInfo();
    connect(&mStatusTimer, &QTimer::timeout, this, &DOZCamera::retrieveCameraInfo);
}

DOZCamera::~DOZCamera() {
    // The parser thread is ended first, while all members that its results and log lines rely on
    // still exist.
    endParsing();
    stop();
    // The camera's own requests die with its client and never answer; whoever
    // waits on the camera hears of its end here instead.
    const auto triggers = std::exchange(mOpenTriggers, {});
    // Both tables are emptied before anyone is told, so a callback that reaches back into the
    // camera cannot change the list being walked.
    const auto waits = std::exchange(mOpenWaits, {});
    if (!triggers.isEmpty() || !waits.isEmpty())
        log().warning() << label() << "WARN: " << Removed << " during a trigger";
    for (const Deferred<QString>& trigger : triggers)
        trigger.reject(Removed);
    for (const std::shared_ptr<Wait>& wait : waits) {
        wait->timer->stop();
        wait->result.reject(Result{label() + Removed, {}});
    }
}

LogTag DOZCamera::log() {
    return LogTag("DOZCamera");
}

QString DOZCamera::label() const {
    return label(mType);
}

// Gives "[alpr1] " for the camera alpr1. Being static, it also serves the post readers, which get
// the name as an argument and may run on the parser thread.
QString DOZCamera::label(const QString& camera) {
    return QStringLiteral("[%1] ").arg(Utils::loggable(camera));
}

// Chosen by the configured name, not by mKind: alpr2 is triggered at /local/Vaxreader/trigger.cgi,
// ccr1 at /local/Vaxcontainer/trigger.cgi.
QString DOZCamera::prefix() const {
    if (mType.contains(QLatin1String("alpr")))
        return QStringLiteral("/local/Vaxreader/");
    if (mType.contains(QLatin1String("ccr")))
        return QStringLiteral("/local/Vaxcontainer/");
    return QString();
}

// Works on a copy and replaces the path alone, so scheme, credentials, host and port stay as
// configured.
QUrl DOZCamera::urlWithPath(const QString& path) const {
    QUrl url = mUrl;
    url.setPath(path);
    return url;
}

void DOZCamera::setResponseTimeoutMsec(int msec) {
    assignIfChanged(mResponseTimeoutMsec, msec);
}

void DOZCamera::setStatusIntervalMsec(int msec) {
    // An unchanged interval leaves the running timer alone; restarting it would push the next poll
    // back.
    if (!assignIfChanged(mStatusIntervalMsec, msec))
        return;
    mStatusTimer.stop();
    // Zero or a negative interval switches the polling off.
    if (msec > 0)
        mStatusTimer.start(msec);
}

void DOZCamera::setType(const QString& type) {
    if (!assignIfChanged(mType, type))
        return;
    // The title follows the name before typeChanged goes out, so its listeners see both in step.
    // Names other than alpr1 and alpr2 serve as their own title.
    setTitle(type);
    emit typeChanged();
}

void DOZCamera::setTitle(const QString& title) {
    QString stored = title;
    if (title == QLatin1String("alpr1"))
        stored = QStringLiteral("ALPR Front");
    else if (title == QLatin1String("alpr2"))
        stored = QStringLiteral("ALPR Back");
    setAndNotify(this, mTitle, stored, &DOZCamera::titleChanged);
}

void DOZCamera::setUrl(const QUrl& url) {
    setAndNotify(this, mUrl, url, &DOZCamera::urlChanged);
}

void DOZCamera::setModel(const QString& model) {
    setAndNotify(this, mModel, model, &DOZCamera::modelChanged);
}

void DOZCamera::setFirmwareVersion(const QString& firmwareVersion) {
    setAndNotify(this, mFirmwareVersion, firmwareVersion, &DOZCamera::firmwareVersionChanged);
}

void DOZCamera::setVezarId(const QString& vezarId) {
    setAndNotify(this, mVezarId, vezarId, &DOZCamera::vezarIdChanged);
}

void DOZCamera::setSerialNumber(const QString& serialNumber) {
    setAndNotify(this, mSerialNumber, serialNumber, &DOZCamera::serialNumberChanged);
}

void DOZCamera::setStatus(const QString& status) {
    setAndNotify(this, mStatus, status, &DOZCamera::statusChanged);
}

void DOZCamera::setLastCommunication(const QDateTime& lastCommunication) {
    // The null test is there because == alone may treat a null time and another invalid one as
    // equal. The change is announced through statusChanged, the signal of the status itself.
    if (lastCommunication == mLastCommunication && lastCommunication.isNull() == mLastCommunication.isNull())
        return;
    mLastCommunication = lastCommunication;
    emit statusChanged();
}

// Which field counts depends on mKind, fixed at construction. The text is empty until a first
// reading has been parsed.
QString DOZCamera::lastPlate() const {
    if (!mLastReading)
        return QString();
    return mKind == CCR ? mLastReading->containerCode() : mLastReading->plate();
}

void DOZCamera::stop() {
    if (mStatusTimer.isActive())
        mStatusTimer.stop();
}

void DOZCamera::onAuthRequired(QNetworkReply*, QAuthenticator* authenticator) {
    // The URL holds the credentials percent-encoded and the camera expects them plain: a password
    // written as a%40b is sent as a@b.
    authenticator->setUser(mUrl.userName(QUrl::FullyDecoded));
    authenticator->setPassword(mUrl.password(QUrl::FullyDecoded));
}

// --- Status ------------------------------------------------------------------

void DOZCamera::retrieveCameraInfo() {
    log().info() << label() << "retrieveCameraInfo";
    // The header stays on the client that all requests of this camera share, and the configuration
    // exchange switches it to XML, so it is set anew before each status post.
    mClient.setHeader(ContentType, JsonType);
    const QJsonObject request{{QStringLiteral("apiVersion"), QStringLiteral("1.3")},
                              {QStringLiteral("method"), QStringLiteral("getAllProperties")}};
    mClient.post(urlWithPath(StatusPath), request, mResponseTimeoutMsec)
        .fail(this,
              [this](int status, const QJsonValue& body) {
                  log().critical() << label() << "ERROR status : " << status << " - " << bodyText(body);
                  setStatus(Off);
              })
        .done(this, [this](int, const QJsonValue& body) {
            parseCameraInfo(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
        });
}

void DOZCamera::parseCameraInfo(const QByteArray& data) {
    log().info() << label() << "parseCameraInfo";
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return;
    // Each toObject yields an empty object when its level is missing, so an answer without the
    // property list leads to empty texts, not to an early return.
    const QJsonObject properties = document.object()
                                       .value(QStringLiteral("data"))
                                       .toObject()
                                       .value(QStringLiteral("propertyList"))
                                       .toObject();
    setStatus(On);
    setModel(toText(properties.value(QStringLiteral("ProdFullName"))));
    setFirmwareVersion(toText(properties.value(QStringLiteral("Version"))));
    setSerialNumber(toText(properties.value(QStringLiteral("SerialNumber"))));
    // Taken from the local clock, whereas a heartbeat brings the time written in the post.
    setLastCommunication(QDateTime::currentDateTime());
    log().info() << label() << "Camera Name : " << Utils::loggable(mModel)
                 << ", FirmwareVersion : " << Utils::loggable(mFirmwareVersion)
                 << ", SerialNumber : " << Utils::loggable(mSerialNumber)
                 << ", Last Communication : " << mLastCommunication.toString(Qt::ISODate);
}

// --- Trigger -----------------------------------------------------------------

Deferred<QString> DOZCamera::startCameraProcess(const QString& id, int retries) {
    log().info() << label() << "startCameraProcess";
    mTriggerId = id;
    // Counts the repeats after the first request; sendCameraTrigger uses it up as requests fail.
    mRetriesLeft = retries;

    QUrl url = urlWithPath(prefix() + QStringLiteral("trigger.cgi"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), mTriggerId);
    url.setQuery(query);

    Deferred<QString> result;
    const quint64 serial = ++mSerial;
    // Entered before the request is sent, so that from here on the destructor can reject the
    // trigger if the camera goes away first.
    mOpenTriggers.insert(serial, result);

    sendCameraTrigger(url, result)
        .fail(this,
              [this, result, serial](const QString& error) {
                  // Taken out before the rejection: a handler that deletes the camera must not
                  // have the destructor settle the same trigger again.
                  mOpenTriggers.remove(serial);
                  log().info() << label() << "Trigger camera error : " << error;
                  result.reject(error);
              })
        .done(this, [this, result, serial](const QString&) {
            mOpenTriggers.remove(serial);
            log().info() << label() << "Successful trigger, wait for Camera Post";
            // Time and signal come before the resolve, so whoever continues from the trigger
            // already sees the new time.
            mLastTrigger = QDateTime::currentDateTime();
            emit lastTriggerChanged();
            result.resolve(QString());
        });
    return result;
}

// Makes one request and, when it fails, calls itself for the next. Each call has its own Deferred,
// and the outcome of the last one is handed back through the chain to the first caller.
Deferred<QString> DOZCamera::sendCameraTrigger(const QUrl& url, Deferred<QString> trigger) {
    log().info() << label() << "sendCameraTrigger";
    Deferred<QString> attempt;
    mClient.get(url, mResponseTimeoutMsec)
        .fail(this,
              [this, url, trigger, attempt](int status, const QJsonValue& body) {
                  log().critical() << label() << "ERROR status : " << status << " " << bodyText(body);
                  // With 2 retries there are at most three requests: the first failure lowers the
                  // count to 1, the second to 0, and the third finds 0 and rejects. Zero or a
                  // negative number allows the first request only.
                  if (mRetriesLeft <= 0) {
                      attempt.reject(QStringLiteral("Error"));
                      return;
                  }
                  --mRetriesLeft;
                  // The repeat follows the failure directly, without a pause of its own.
                  sendCameraTrigger(url, trigger)
                      .fail([attempt](const QString& error) { attempt.reject(error); })
                      .done([attempt](const QString& text) { attempt.resolve(text); });
              })
        .done([attempt](int, const QJsonValue&) { attempt.resolve(QString()); });
    return attempt;
}

// --- Posts of the camera -----------------------------------------------------

Deferred<DOZCamera::Result> DOZCamera::waitTCPDataMessage(int msec) {
    log().info() << label() << "waitTCPDataMessage";
    // Shared by the table and the two callbacks below, so the record stays valid whichever of post
    // and time-out comes first.
    auto wait = std::make_shared<Wait>();
    wait->serial = ++mSerial;
    wait->timer = new QTimer(this);
    mOpenWaits.insert(wait->serial, wait);

    // The signal reaches every open wait of this camera, so one post settles all of them with the
    // same result.
    wait->post =
        connect(this, &DOZCamera::processDataFinished, this, [this, wait](const DOZCamera::Result& result) {
            // The wait is closed before it is settled, so a handler that arms a new wait or
            // deletes the camera finds this one already gone from the table.
            finishWait(wait);
            // A result without a reading comes from a post that could not be parsed. It ends the
            // wait at once with that error instead of letting the time run out.
            if (result.reading)
                wait->result.resolve(result);
            else
                wait->result.reject(result);
        });
    connect(wait->timer, &QTimer::timeout, this, [this, wait]() {
        log().info() << label() << "Timeout";
        finishWait(wait);
        wait->result.reject(Result{QStringLiteral("[%1] Timeout").arg(mType), {}});
    });
    wait->timer->setSingleShot(true);
    // A negative time would never fire and leave the wait open for good.
    wait->timer->start(qMax(0, msec));
    return wait->result;
}

// Common end of a wait for both outcomes, post and time-out. The destructor does without it, since
// timer and connection go with the camera.
void DOZCamera::finishWait(const std::shared_ptr<Wait>& wait) {
    mOpenWaits.remove(wait->serial);
    wait->timer->stop();
    // Deleted later because this may run inside the timer's own timeout signal, where the sender
    // must still exist.
    wait->timer->deleteLater();
    // Disconnects at once: a second post in this turn must not reach the wait again.
    disconnect(wait->post);
}

void DOZCamera::handleTCPMessage(const QString& path, const QByteArray& data) {
    log().info() << label() << "handleCameraPostMessage";
    // Created here, before the work may move to the parser thread, which then only fills it in.
    const QSharedPointer<DOZReading> reading = DOZReading::create(this);
    // The path alone decides what a post is. Heartbeats are tested first, and a path with none of
    // the three words is dropped without a signal, so an open wait keeps running.
    if (path.contains(QLatin1String("heartbeat"))) {
        log().info() << "ALPR heartbeat";
        processHeartbeatMessage(data);
        return;
    }
    if (!path.contains(QLatin1String("plate")) && !path.contains(QLatin1String("container")))
        return;
    // Reader function and name are copied out so that the work touches no member of the camera
    // while it runs on the parser thread.
    const PostReader read = postReader();
    const QString camera = mType;
    parseInOrder<bool>(
        data.size(), [read, camera, data, reading]() { return read(camera, data, reading); },
        [this, path, reading](const bool& parsed) { finishReading(path, parsed, reading); });
}

// Reads a post directly in the caller's thread. It neither stores the reading as the last one nor
// emits a signal, so waits are not settled by it.
bool DOZCamera::processData(const QByteArray& data, const QSharedPointer<DOZReading>& reading) {
    return postReader()(mType, data, reading);
}

void DOZCamera::finishReading(const QString& path, bool parsed, const QSharedPointer<DOZReading>& reading) {
    if (!parsed) {
        log().critical() << label() << "ERROR: Parse Error : the reading posted to " << Utils::loggable(path)
                         << " is not a JSON object";
        // The last good reading stays in place; only the waits learn of the failure.
        emit processDataFinished(Result{QStringLiteral("Parse Error"), {}});
        return;
    }
    // Stored before the signals, so a listener that asks for lastPlate gets the new text.
    mLastReading = reading;
    emit lastReadingChanged();
    emit processDataFinished(Result{QString(), reading});
}

// Runs work on the body and hands its result to then, keeping the order of arrival. Because work
// may run on the parser thread, it must use only what it captured; then belongs to the camera and
// may change it.
template <typename Parsed>
void DOZCamera::parseInOrder(int bodySize, const std::function<Parsed()>& work,
                             const std::function<void(const Parsed&)>& then) {
    // Size alone is not enough: if a large post is still being read, mParsing is 1 and a small
    // heartbeat behind it must queue too, or it would overtake the reading.
    if (bodySize <= ReadAtOnceBytes && mParsing == 0) {
        then(work());
        return;
    }
    // The thread is created with the first post that needs it, so a camera sending only small
    // posts has none.
    if (!mParser)
        mParser.emplace();
    Deferred<Parsed> parsed;
    ++mParsing;
    parsed.done(this, [this, then](const Parsed& result) {
        // Lowered before then runs, so that the count covers only results still to come.
        --mParsing;
        then(result);
    });
    // The thread works through its posts one after another, and their results
    // come back in the order they were settled. A post the camera dropped as it
    // went is not read at all.
    mParser->execInThread([parsed, work, dropped = mParsesDropped]() {
        if (!dropped->load())
            parsed.resolve(work());
    });
}

void DOZCamera::endParsing() {
    if (!mParser)
        return;
    // The flag goes up before the wait below; otherwise posts still queued could be read in full
    // while the destructor blocks.
    mParsesDropped->store(true);
    if (QThread* thread = mParser->getThread()) {
        thread->quit();
        // At most the post being read when the camera goes: what it reads and
        // where it logs must not go before it.
        thread->wait();
    }
    mParser.reset();
}

void DOZCamera::processHeartbeatMessage(const QByteArray& data) {
    log().info() << label() << "parseHeartbeatMessage";
    // Only the alpr cameras' heartbeats are applied.
    if (!mType.contains(QLatin1String("alpr")))
        return;
    log().info() << label() << "Heartbeat message received";
    // Takes the same queue as the readings, so heartbeat data is not applied ahead of a post that
    // came before it.
    parseInOrder<Utils::JsonPayload>(
        data.size(), [data]() { return Utils::readJsonObject(data); },
        [this](const Utils::JsonPayload& read) {
            if (!read.ok() || read.empty) {
                log().critical() << label() << "ERROR: Heartbeat is not a JSON object; ignored";
                return;
            }
            applyHeartbeat(read.object);
        });
}

void DOZCamera::applyHeartbeat(const QJsonObject& heartbeat) {
    setSerialNumber(toText(heartbeat.value(QStringLiteral("SerialNumber"))));
    setFirmwareVersion(toText(heartbeat.value(QStringLiteral("FirmwareVersion"))));
    // A missing or unreadable date gives a null time, which then replaces the earlier one. The
    // status is not touched here; the device query sets it.
    setLastCommunication(toDateTime(heartbeat.value(QStringLiteral("Date"))));
}

std::optional<QJsonObject> DOZCamera::readPost(const QString& camera, const QByteArray& data,
                                               const QSharedPointer<DOZReading>& reading) {
    // Reads the fields common to both kinds of post and returns the object, so that the caller can
    // pick its own keys without parsing again. Nothing is written to the reading unless the body
    // is a filled JSON object.
    const Utils::JsonPayload read = Utils::readJsonObject(data);
    // An empty body is no reading either.
    if (!read.ok() || read.empty)
        return std::nullopt;
    const QJsonObject& post = read.object;
    const auto value = [&post](const char* key) {
        return post.value(QLatin1String(key));
    };

    reading->setTimestamp(toDateTime(value("timestamp")));
    reading->setConfidence(toDouble(value("confidence")));
    reading->setProcessingTime(toDouble(value("processingtime")));
    reading->setIp(toText(value("ip")));
    reading->setImage(toBytes(value("image")));
    // The configured name, not a value from the post: the manager files the readings under it, so
    // alpr1 and alpr2 stay apart.
    reading->setType(camera);
    return post;
}

// --- XML configuration -------------------------------------------------------

void DOZCamera::updateCameraConfiguration(const QString& settingsFile, const QString& serverAddress,
                                          int port) {
    log().info() << label() << "updateCameraConfiguration";
    const QUrl url = urlWithPath(prefix() + QStringLiteral("alpr.cgi"));
    // Numbers the updates so that only the latest uploads. If the address changes while update 1
    // is downloading, update 2 raises the counter, and the answer to 1 finds 1 against 2 and
    // stops.
    const quint64 update = ++mConfigUpdates;
    downloadConfiguration(url, settingsFile, serverAddress, port)
        .fail(this,
              [this](int status, const QJsonValue& body) {
                  log().critical() << label() << "ERROR downloading camera configuration : " << status
                                   << " - " << bodyText(body);
              })
        .done(this, [this, url, update](int, const QJsonValue& xml) {
            if (update != mConfigUpdates) {
                log().info() << label() << "Configuration superseded by a newer update : not uploaded";
                return;
            }
            uploadConfiguration(url, xml);
        });
}

Deferred<int, QJsonValue> DOZCamera::downloadConfiguration(const QUrl& url, const QString& settingsFile,
                                                           const QString& serverAddress, int port) {
    log().info() << label() << "downloadConfiguration";
    mClient.setHeader(ContentType, XmlType);
    Deferred<int, QJsonValue> result;
    mClient.get(url, mResponseTimeoutMsec)
        .fail(this,
              [this, result](int status, const QJsonValue& body) {
                  log().critical() << label() << "ERROR downloading camera configuration : " << status
                                   << " - " << bodyText(body);
                  result.reject(status, body);
              })
        .done(this, [this, result, settingsFile, serverAddress, port](int status, const QJsonValue& body) {
            // The XML arrives as a JSON string value. Any other kind of value gives an empty text,
            // which fails to parse and ends in the rejection below.
            QByteArray xml = parseCameraXMLData(body.toString().toUtf8(), settingsFile, serverAddress, port);
            if (xml.isEmpty()) {
                // Status 0 marks a failure on this side, not an answer of the camera.
                result.reject(0, QStringLiteral("ERROR: Cannot update XML configuration"));
                return;
            }
            // The text is cut at the first NUL, so neither it nor anything behind it is uploaded.
            const int nul = xml.indexOf('\0');
            if (nul >= 0)
                xml.truncate(nul);
            result.resolve(status, QString::fromUtf8(xml));
        });
    return result;
}

QByteArray DOZCamera::parseCameraXMLData(const QByteArray& data, const QString& settingsFile,
                                         const QString& serverAddress, int port) {
    log().info() << label() << "parseCameraXMLData";
    QDomDocument document;
    if (!document.setContent(data)) {
        log().info() << label() << "XML data Error";
        return QByteArray();
    }

    // Read before the settings file is opened, so the ID becomes known even when the configuration
    // cannot be updated.
    const QDomElement vezar = document.elementsByTagName(QStringLiteral("vezar")).item(0).toElement();
    if (!vezar.isNull() && vezar.hasAttribute(QStringLiteral("camera_id"))) {
        setVezarId(vezar.attribute(QStringLiteral("camera_id")));
        log().info() << label() << "Rovov Camera ID: " << Utils::loggable(mVezarId);
    }

    // The file is always looked for below the application's directory.
    QString relative = settingsFile;
    // "./conf/cameras.json" and "conf/cameras.json" therefore name the same file.
    if (relative.startsWith(QLatin1String("./")))
        relative.remove(0, 2);
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + relative;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log().critical() << "[" << Utils::loggable(path) << "] file does not exist";
        return QByteArray();
    }
    // Broken JSON gives an empty object here; the section is then not found and the empty return
    // prevents an upload.
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();

    QString sectionName;
    if (mType.startsWith(QLatin1String("alpr")))
        sectionName = QStringLiteral("alpr");
    else if (mType.startsWith(QLatin1String("ccr")))
        sectionName = QStringLiteral("ccr");
    // The cameras of one kind share a section: alpr1 and alpr2 both use "alpr".
    if (sectionName.isEmpty() || !settings.contains(sectionName))
        return QByteArray();
    const QJsonObject section = settings.value(sectionName).toObject();

    // Each key of the section is a tag name, and its attributes are set on all elements with that
    // tag. A tag the camera's document lacks is not added.
    for (auto tag = section.constBegin(); tag != section.constEnd(); ++tag) {
        const QJsonObject attributes = tag.value().toObject();
        const QDomNodeList elements = document.elementsByTagName(tag.key());
        for (int i = 0; i < elements.size(); ++i) {
            // A QDomElement refers to the node in the document, so setting an attribute on this
            // copy changes the document itself.
            QDomElement element = elements.item(i).toElement();
            for (auto attribute = attributes.constBegin(); attribute != attributes.constEnd(); ++attribute) {
                const QString value = toText(attribute.value());
                if (attribute.key() == QLatin1String("url_path")) {
                    element.setAttribute(
                        QStringLiteral("url"),
                        QStringLiteral("http://%1:%2%3").arg(serverAddress, QString::number(port), value));
                } else {
                    element.setAttribute(attribute.key(), value);
                }
            }
        }
    }
    return document.toByteArray(1);
}

void DOZCamera::uploadConfiguration(const QUrl& url, const QJsonValue& xml) {
    log().info() << label() << "uploadConfiguration";
    // Set again although the download did so, because a status query in between may have switched
    // the shared header to JSON.
    mClient.setHeader(ContentType, XmlType);
    mClient.post(url, xml, mResponseTimeoutMsec)
        .fail(this,
              [this](int status, const QJsonValue& body) {
                  log().critical() << label() << "ERROR uploading camera configuration : " << status << " - "
                                   << bodyText(body);
                  // Both outcomes put the header back to JSON, the type the status query uses.
                  mClient.setHeader(ContentType, JsonType);
              })
        .done(this, [this](int, const QJsonValue&) {
            log().info() << label() << "Uploading camera configuration was successfull!";
            mClient.setHeader(ContentType, JsonType);
        });
}

// --- Conversions of posted values ------------------------------------------

QString DOZCamera::toText(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    // A number or flag posted without quotes is accepted: 42 gives "42", true gives "true". Null,
    // arrays, objects and missing keys give an empty text.
    if (value.isDouble() || value.isBool())
        return value.toVariant().toString();
    return QString();
}

double DOZCamera::toDouble(const QJsonValue& value) {
    if (value.isDouble())
        return value.toDouble();
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isString()) {
        bool ok = false;
        const double number = value.toString().toDouble(&ok);
        // The whole text must be a number with a decimal point: "0.87" gives 0.87, while "87%" and
        // "0,87" give 0.
        return ok ? number : 0;
    }
    return 0;
}

int DOZCamera::toInt(const QJsonValue& value) {
    if (value.isDouble()) {
        // A camera value beyond the int range must not overflow the conversion.
        const double number = qBound(double(std::numeric_limits<int>::min()), value.toDouble(),
                                     double(std::numeric_limits<int>::max()));
        // Rounds to the nearest integer: 97.6 gives 98, and 3000000000 has been bounded to
        // 2147483647 before.
        return qRound(number);
    }
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isString()) {
        bool ok = false;
        // Unlike a JSON number, a text is not rounded: "98" gives 98, but "97.6" is no integer and
        // gives 0.
        const int number = value.toString().toInt(&ok);
        return ok ? number : 0;
    }
    return 0;
}

QDateTime DOZCamera::toDateTime(const QJsonValue& value) {
    if (!value.isString())
        return QDateTime();
    const QDateTime dateTime = QDateTime::fromString(value.toString(), Qt::ISODate);
    // Invalid results are replaced by a null time, so callers meet one form of "no time" only.
    return dateTime.isValid() ? dateTime : QDateTime();
}

QTime DOZCamera::toTime(const QJsonValue& value) {
    if (!value.isString())
        return QTime();
    const QTime time = QTime::fromString(value.toString(), Qt::ISODate);
    return time.isValid() ? time : QTime();
}

QByteArray DOZCamera::toBytes(const QJsonValue& value) {
    // Nothing is decoded: an image posted as encoded text stays in that encoding.
    return toText(value).toUtf8();
}
