#include "transport/HttpClient.h"

#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QAuthenticator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <exception>
#include <memory>

namespace {

const LogTag httpClientLog("HttpClient");

const QString RootCAKey = QStringLiteral("rootCA");
const QString CertKey = QStringLiteral("cert");
const QString KeyKey = QStringLiteral("key");

// The four operations this client issues; a redirect of any other is refused.
QString operationName(QNetworkAccessManager::Operation operation) {
    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        return QStringLiteral("GET");
    case QNetworkAccessManager::DeleteOperation:
        return QStringLiteral("DELETE");
    case QNetworkAccessManager::PutOperation:
        return QStringLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QStringLiteral("POST");
    default:
        return QString();
    }
}

// The caller's result follows another result: progress, failure and success with
// the same values.
void forward(const Deferred<int, QJsonValue>& from, const Deferred<int, QJsonValue>& to) {
    from.progress([to](int status, const QJsonValue& body) { to.notify(status, body); })
        .fail([to](int status, const QJsonValue& body) { to.reject(status, body); })
        .done([to](int status, const QJsonValue& body) { to.resolve(status, body); });
}

// A failure while an answer was handled: logged, and the request fails with it
// unless a caller's callback, run as the request settled, was what failed.
void failHandling(const Deferred<int, QJsonValue>& result, const QString& reason) {
    const QString text = QStringLiteral("Could not handle the answer : ") + reason;
    httpClientLog.critical() << "ERROR: " << text;
    if (!result.isPending())
        return;
    try {
        result.reject(0, QJsonValue(text));
    } catch (...) {
        httpClientLog.critical() << "ERROR: Could not report the failed answer";
    }
}

// An address as the log shows it. The display form leaves the password out
// only of an address the parser takes; any other still goes through the masking
// of settings, which finds credentials by text (and an invalid address has no
// display form at all).
// An address may carry what a peer chose (a version in its query): only its
// start is looked through, and it shows by the rule for a peer's text.
QString shownUrl(const QUrl& url) {
    const QString text = url.toDisplayString();
    const bool longer = text.size() > Utils::MaxShownBytes;
    return Utils::loggable(Config::printable(
        QString(), longer ? Utils::withoutOpenCredentials(text.left(Utils::MaxShownBytes)) : text));
}

} // namespace

HttpClient::HttpClient(QObject* parent)
    : QObject(parent) {}

HttpClient::~HttpClient() {
    // Replies still under way end with their manager. Their results stay pending:
    // settling them now would call back into a holder that is being destroyed.
    const auto managers = findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly);
    for (QNetworkAccessManager* manager : managers) {
        manager->disconnect(this);
        const auto replies = manager->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly);
        for (QNetworkReply* reply : replies)
            reply->disconnect(this);
        delete manager;
    }
}

void HttpClient::setHeader(const QString& name, const QString& value) {
    mHeaders.insert(name, value);
}

const QMap<QString, QString>& HttpClient::headers() const {
    return mHeaders;
}

void HttpClient::setIgnoreSslErrors(bool ignore) {
    mIgnoreSslErrors = ignore;
}

bool HttpClient::ignoreSslErrors() const {
    return mIgnoreSslErrors;
}

void HttpClient::setTLSRootCA(const QString& path) {
    mTlsPaths.insert(RootCAKey, path);
}

void HttpClient::setTLSCert(const QString& path) {
    mTlsPaths.insert(CertKey, path);
}

void HttpClient::setTLSKey(const QString& path) {
    mTlsPaths.insert(KeyKey, path);
}

Deferred<int, QJsonValue> HttpClient::get(const QUrl& url, int timeout) {
    return perform(QNetworkAccessManager::GetOperation, url, QJsonValue(), timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::del(const QUrl& url, int timeout) {
    return perform(QNetworkAccessManager::DeleteOperation, url, QJsonValue(), timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::put(const QUrl& url, const QJsonValue& data, int timeout) {
    return perform(QNetworkAccessManager::PutOperation, url, data, timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::post(const QUrl& url, const QJsonValue& data, int timeout) {
    return perform(QNetworkAccessManager::PostOperation, url, data, timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::perform(QNetworkAccessManager::Operation operation, const QUrl& url,
                                              const QJsonValue& data, int timeout, int redirects) {
    Deferred<int, QJsonValue> result;

    const bool hasBody =
        operation == QNetworkAccessManager::PutOperation || operation == QNetworkAccessManager::PostOperation;
    const QByteArray payload = hasBody ? createPayload(data) : QByteArray();

    httpClientLog.info() << "Performing " << operationName(operation) << " request : " << shownUrl(url);
    // The body goes out as it is; only what the log shows of it is masked.
    if (hasBody)
        httpClientLog.info() << "Data : " << Utils::shownJson(data);

    if (!url.isValid()) {
        httpClientLog.critical() << "ERROR: Invalid URL : " << shownUrl(url);
        result.reject(0, QJsonValue(QStringLiteral("Invalid URL")));
        return result;
    }

    const QNetworkRequest request = createRequest(url);
    if (!mTlsPaths.isEmpty()) {
        // A manager keeps its connections open, and they keep the certificates they
        // were opened with: replaced files need a manager of their own.
        const QSslConfiguration ssl = request.sslConfiguration();
        if (mQnam && ssl != mManagerSsl)
            retireManager();
        mManagerSsl = ssl;
    }
    QNetworkAccessManager* manager = qnam();
    QNetworkReply* reply = nullptr;
    switch (operation) {
    case QNetworkAccessManager::DeleteOperation:
        reply = manager->deleteResource(request);
        break;
    case QNetworkAccessManager::PutOperation:
        reply = manager->put(request, payload);
        break;
    case QNetworkAccessManager::PostOperation:
        reply = manager->post(request, payload);
        break;
    default:
        reply = manager->get(request);
        break;
    }

    forward(processReply(reply, hasBody ? data : QJsonValue(), timeout, redirects), result);
    return result;
}

QNetworkAccessManager* HttpClient::qnam() {
    if (!mQnam) {
        httpClientLog.debug() << "Creating new Network Access Manager for thread ";
        mQnam = new QNetworkAccessManager(this);
        connect(mQnam, &QNetworkAccessManager::sslErrors, this, &HttpClient::onSslErrors);
        connect(mQnam, &QNetworkAccessManager::authenticationRequired, this, &HttpClient::authRequired);
    }
    return mQnam;
}

void HttpClient::retireManager() {
    QNetworkAccessManager* retired = mQnam;
    mQnam = nullptr;
    // Its replies still under way finish as usual; the manager goes after them.
    const auto replies = retired->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly);
    if (replies.isEmpty()) {
        retired->deleteLater();
        return;
    }
    auto remaining = std::make_shared<int>(replies.size());
    for (QNetworkReply* reply : replies) {
        connect(reply, &QObject::destroyed, retired, [retired, remaining]() {
            if (--*remaining == 0)
                retired->deleteLater();
        });
    }
}

QNetworkRequest HttpClient::createRequest(const QUrl& url) const {
    QNetworkRequest request(url);
    for (auto it = mHeaders.cbegin(); it != mHeaders.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    // A compressed answer would be inflated whole, before its size could be
    // judged: a small answer could fill the memory. Asked for as it is, an answer
    // is read (and bounded) as it arrives.
    if (!request.hasRawHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "identity");
    if (!mTlsPaths.isEmpty())
        request.setSslConfiguration(createSslConfig());
    return request;
}

QSslConfiguration HttpClient::createSslConfig() const {
    // Read from disk for every request, so that replaced files take effect at once.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(loadCert(mTlsPaths.value(CertKey)));
    config.setPrivateKey(loadPrivKey(mTlsPaths.value(KeyKey)));
    config.setCaCertificates({loadCert(mTlsPaths.value(RootCAKey))});
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
}

QSslCertificate HttpClient::loadCert(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        httpClientLog.critical() << "ERROR: Could not open file : " << Utils::loggable(path);
        return QSslCertificate();
    }
    return QSslCertificate(&file, QSsl::Pem);
}

QSslKey HttpClient::loadPrivKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        httpClientLog.critical() << "ERROR: Could not open file : " << Utils::loggable(path);
        return QSslKey();
    }
    return QSslKey(&file, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
}

QByteArray HttpClient::createPayload(const QJsonValue& data) const {
    if (data.isObject())
        return QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    if (data.isArray())
        return QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact);
    if (data.isString())
        return data.toString().toUtf8();
    return QByteArray();
}

QJsonValue HttpClient::parsePayload(const QByteArray& bytes) const {
    if (bytes.startsWith('[') || bytes.startsWith('{')) {
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (document.isArray())
            return document.array();
        return document.object();
    }
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

QString HttpClient::quoted(const QString& text) {
    const QString shown = Utils::loggable(text.left(MaxQuotedChars));
    return text.size() <= MaxQuotedChars ? shown : shown + QStringLiteral("...");
}

QString HttpClient::bytesToStr(qint64 bytes) {
    if (bytes < 0)
        return QStringLiteral("%1 KB").arg(QStringLiteral("--"));
    const double count = static_cast<double>(bytes);
    if (count / 1000000000 > 1)
        return QStringLiteral("%1 GB").arg(count / 1000000000, 0, 'f', 1);
    if (count / 1000000 > 1)
        return QStringLiteral("%1 MB").arg(count / 1000000, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(count / 1000, 0, 'f', 1);
}

Deferred<int, QJsonValue> HttpClient::processReply(QNetworkReply* reply, const QJsonValue& data, int timeout,
                                                   int redirects) {
    Deferred<int, QJsonValue> result;

    // Why the answer was cut off, once it was: the finish handler fails with it.
    auto tooLarge = std::make_shared<QString>();
    // Checked as the answer announces its size and as its bytes arrive, not at its
    // end: an endless answer has none.
    auto checkSize = [reply, tooLarge](qint64 announced, qint64 received) {
        if (!tooLarge->isEmpty() || (announced <= MaxAnswerBytes && received <= MaxAnswerBytes))
            return;
        const QString size = announced > MaxAnswerBytes ? QStringLiteral("announced %1 bytes").arg(announced)
                                                        : QStringLiteral("received %1 bytes").arg(received);
        httpClientLog.critical() << QStringLiteral(
                                        "ERROR: Answer too large (limit=%1 bytes, %2) from : %3. Aborting.")
                                        .arg(MaxAnswerBytes)
                                        .arg(size, shownUrl(reply->url()));
        *tooLarge = QStringLiteral("Answer too large (more than %1 bytes)").arg(MaxAnswerBytes);
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, checkSize]() {
        checkSize(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), reply->bytesAvailable());
    });
    connect(reply, &QNetworkReply::readyRead, this,
            [reply, checkSize]() { checkSize(-1, reply->bytesAvailable()); });

    connect(reply, &QNetworkReply::downloadProgress, this,
            [result, checkSize, tooLarge](qint64 received, qint64 total) {
                checkSize(total, received);
                if (!tooLarge->isEmpty() || !result.isPending())
                    return;
                const int percentage = total > 0 ? static_cast<int>(received * 100 / total) : 0;
                const QString text =
                    QStringLiteral("Downloaded %1 / %2").arg(bytesToStr(received), bytesToStr(total));
                result.notify(percentage, QJsonValue(text));
            });

    auto* timer = new QTimer(reply);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, timer, tooLarge, data, timeout, redirects, result]() {
                // A time-out after the finish has nothing left to abort.
                timer->stop();
                // Released before the result settles: a callback may end this client,
                // and the reply with it.
                reply->deleteLater();
                // Nothing a peer's answer sets off may end the program: what is thrown
                // while it is read fails the request.
                try {
                    finishReply(reply, *tooLarge, data, timeout, redirects, result);
                } catch (const std::exception& error) {
                    failHandling(result, QString::fromLocal8Bit(error.what()));
                } catch (...) {
                    failHandling(result, QStringLiteral("unknown exception"));
                }
            });

    connect(timer, &QTimer::timeout, this,
            [reply, timeout]() {
                httpClientLog.critical()
                    << QStringLiteral("ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(timeout);
                reply->abort();
            });
    if (timeout > 0) {
        timer->setSingleShot(true);
        timer->start(timeout);
    }

    return result;
}

void HttpClient::finishReply(QNetworkReply* reply, const QString& tooLarge, const QJsonValue& data,
                             int timeout, int redirects, const Deferred<int, QJsonValue>& result) {
    httpClientLog.debug() << "Received response for : " << shownUrl(reply->url());

    if (!tooLarge.isEmpty()) {
        // As for a time-out: no answer the caller could use arrived.
        result.reject(0, QJsonValue(tooLarge));
        return;
    }

    if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull()) {
        forward(processRedirect(reply, data, timeout, redirects), result);
        return;
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonValue body = parsePayload(reply->readAll());
    if (reply->error() == QNetworkReply::NoError)
        result.resolve(status, body);
    else if (body.isObject())
        result.reject(status, body);
    else
        // The error text names the address with its password; whoever gets the
        // failure logs or publishes it.
        result.reject(status, QJsonValue(Config::printable(QString(), reply->errorString())));
}

Deferred<int, QJsonValue> HttpClient::processRedirect(QNetworkReply* reply, const QJsonValue& data,
                                                      int timeout, int redirects) {
    const QUrl origin = reply->url();
    const QUrl target =
        origin.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    httpClientLog.warning() << "WARN: Request was redirected to : " << shownUrl(target);

    const QString scheme = target.scheme().toLower();
    // Another scheme could reach local files, and https to http would send the
    // headers and the body in clear text.
    const bool schemeAllowed =
        scheme == QLatin1String("https") ||
        (scheme == QLatin1String("http") && origin.scheme().toLower() != QLatin1String("https"));
    const QNetworkAccessManager::Operation operation = reply->operation();

    if (redirects >= MaxRedirects || !schemeAllowed || operationName(operation).isEmpty()) {
        const QString text = QStringLiteral("Cannot redirect request to : ") + shownUrl(target);
        httpClientLog.critical() << "ERROR: " << text;
        Deferred<int, QJsonValue> refused;
        refused.reject(-1, QJsonValue(text));
        return refused;
    }

    return perform(operation, target, data, timeout, redirects + 1);
}

void HttpClient::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    httpClientLog.warning() << "SSL Error(s) occured : ";
    for (const QSslError& error : errors)
        httpClientLog.warning() << " - " << Utils::loggable(error.errorString());
    if (!mIgnoreSslErrors)
        return;
    httpClientLog.warning() << "Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)";
    reply->ignoreSslErrors(errors);
}
