#include "transport/HttpClient.h"

#include "app/Log.h"

#include <QAuthenticator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace {

const LogTag logTag("HttpClient");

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

    logTag.info() << "Performing " << operationName(operation) << " request : " << url.toDisplayString();
    if (operation == QNetworkAccessManager::PutOperation)
        logTag.info() << "Data : " << data;
    else if (operation == QNetworkAccessManager::PostOperation)
        logTag.info() << "Data : " << QString::fromUtf8(payload);

    if (!url.isValid()) {
        logTag.critical() << "ERROR: Invalid URL : " << url.toDisplayString();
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
        logTag.debug() << "Creating new Network Access Manager for thread ";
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
        logTag.critical() << "ERROR: Could not open file : " << path;
        return QSslCertificate();
    }
    return QSslCertificate(&file, QSsl::Pem);
}

QSslKey HttpClient::loadPrivKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logTag.critical() << "ERROR: Could not open file : " << path;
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

    connect(reply, &QNetworkReply::downloadProgress, this, [result](qint64 received, qint64 total) {
        const int percentage = total > 0 ? static_cast<int>(received * 100 / total) : 0;
        const QString text =
            QStringLiteral("Downloaded %1 / %2").arg(bytesToStr(received), bytesToStr(total));
        result.notify(percentage, QJsonValue(text));
    });

    auto* timer = new QTimer(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply, timer, data, timeout, redirects, result]() {
        // A time-out after the finish has nothing left to abort.
        timer->stop();
        logTag.debug() << "Received response for : " << reply->url().toDisplayString();
        // Released before the result settles: a callback may end this client, and
        // the reply with it.
        reply->deleteLater();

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
            result.reject(status, QJsonValue(reply->errorString()));
    });

    connect(timer, &QTimer::timeout, this, [reply, timeout]() {
        logTag.critical()
            << QStringLiteral("ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(timeout);
        reply->abort();
    });
    if (timeout > 0) {
        timer->setSingleShot(true);
        timer->start(timeout);
    }

    return result;
}

Deferred<int, QJsonValue> HttpClient::processRedirect(QNetworkReply* reply, const QJsonValue& data,
                                                      int timeout, int redirects) {
    const QUrl origin = reply->url();
    const QUrl target =
        origin.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    logTag.warning() << "WARN: Request was redirected to : " << target.toDisplayString();

    const QString scheme = target.scheme().toLower();
    // Another scheme could reach local files, and https to http would send the
    // headers and the body in clear text.
    const bool schemeAllowed =
        scheme == QLatin1String("https") ||
        (scheme == QLatin1String("http") && origin.scheme().toLower() != QLatin1String("https"));
    const QNetworkAccessManager::Operation operation = reply->operation();

    if (redirects >= MaxRedirects || !schemeAllowed || operationName(operation).isEmpty()) {
        const QString text = QStringLiteral("Cannot redirect request to : ") + target.toDisplayString();
        logTag.critical() << "ERROR: " << text;
        Deferred<int, QJsonValue> refused;
        refused.reject(-1, QJsonValue(text));
        return refused;
    }

    return perform(operation, target, data, timeout, redirects + 1);
}

void HttpClient::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    logTag.warning() << "SSL Error(s) occured : ";
    for (const QSslError& error : errors)
        logTag.warning() << " - " << error.errorString();
    if (!mIgnoreSslErrors)
        return;
    logTag.warning() << "Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)";
    reply->ignoreSslErrors(errors);
}
