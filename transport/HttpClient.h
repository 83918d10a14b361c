#pragma once

#include "deferred/deferreddata.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QString>
#include <QUrl>

class QAuthenticator;
class QNetworkReply;
class QNetworkRequest;

// JSON client for HTTP and HTTPS. Its holder sets the default headers and the TLS
// files once; every request then settles with the HTTP status and the decoded
// answer body, is bounded by a time-out and by the size of its answer, and
// follows redirects with the same operation and body.
class HttpClient : public QObject {
    Q_OBJECT

public:
    static constexpr int DefaultTimeout = 30000;
    // A chain of redirects longer than this is a loop or a misconfigured server.
    static constexpr int MaxRedirects = 10;
    // The largest answer body read, in bytes. Every answer of the back offices and
    // the cameras is a few KiB; a peer that announces or sends more is cut off, so
    // that it cannot fill the memory or hold up the main thread with a huge parse.
    static constexpr qint64 MaxAnswerBytes = 4 * 1024 * 1024;
    // How much of an answer body an error text or a log line quotes.
    static constexpr int MaxQuotedChars = 200;

    // The start of a peer's text, fit for an error text or a log line.
    static QString quoted(const QString& text);

    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    void setHeader(const QString& name, const QString& value);
    const QMap<QString, QString>& headers() const;

    void setIgnoreSslErrors(bool ignore);
    bool ignoreSslErrors() const;

    void setTLSRootCA(const QString& path);
    void setTLSCert(const QString& path);
    void setTLSKey(const QString& path);

public slots:
    Deferred<int, QJsonValue> get(const QUrl& url, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> del(const QUrl& url, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> put(const QUrl& url, const QJsonValue& data, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> post(const QUrl& url, const QJsonValue& data, int timeout = DefaultTimeout);

signals:
    void authRequired(QNetworkReply* reply, QAuthenticator* authenticator);

private:
    Deferred<int, QJsonValue> perform(QNetworkAccessManager::Operation operation, const QUrl& url,
                                      const QJsonValue& data, int timeout, int redirects);
    QNetworkAccessManager* qnam();
    void retireManager();
    QNetworkRequest createRequest(const QUrl& url) const;
    QSslConfiguration createSslConfig() const;
    static QSslCertificate loadCert(const QString& path);
    static QSslKey loadPrivKey(const QString& path);
    QByteArray createPayload(const QJsonValue& data) const;
    QJsonValue parsePayload(const QByteArray& bytes) const;
    static QString bytesToStr(qint64 bytes);
    Deferred<int, QJsonValue> processReply(QNetworkReply* reply, const QJsonValue& data, int timeout,
                                           int redirects);
    Deferred<int, QJsonValue> processRedirect(QNetworkReply* reply, const QJsonValue& data, int timeout,
                                              int redirects);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void finishReply(QNetworkReply* reply, const QString& tooLarge, const QJsonValue& data, int timeout,
                     int redirects, const Deferred<int, QJsonValue>& result);

    bool mIgnoreSslErrors = false;
    QMap<QString, QString> mHeaders;
    QMap<QString, QString> mTlsPaths;
    // Owned by the client: replies still under way end with it.
    QNetworkAccessManager* mQnam = nullptr;
    // The TLS configuration of the manager's first request.
    QSslConfiguration mManagerSsl;
};
