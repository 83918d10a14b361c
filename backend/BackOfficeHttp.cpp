#include "backend/BackOfficeHttp.h"

#include "transport/HttpClient.h"

#include <QAuthenticator>
#include <QJsonDocument>
#include <QJsonObject>

namespace Backend {
namespace BackOfficeHttp {

namespace {

const int MaxDetailLength = 300;

} // namespace

void setCommonHeaders(HttpClient& client) {
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("vovu/terminal"));
}

QUrl endpoint(const QUrl& configured, const QString& path, const QUrlQuery& query) {
    if (!configured.isValid())
        return configured;
    QUrl url = configured;
    url.setPath(path);
    if (query.isEmpty())
        url.setQuery(QString());
    else
        url.setQuery(query);
    return url;
}

QUrl withoutUserInfo(QUrl url) {
    if (url.isValid())
        url.setUserInfo(QString());
    return url;
}

void answerChallenge(const QUrl& configured, QAuthenticator* authenticator) {
    if (!authenticator)
        return;
    authenticator->setUser(configured.userName(QUrl::FullyDecoded));
    authenticator->setPassword(configured.password(QUrl::FullyDecoded));
}

QString errorDetail(const QJsonValue& body) {
    const QString text =
        body.isString() ? body.toString()
                        : QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    return text.left(MaxDetailLength);
}

QString displayUrl(const QUrl& url) {
    if (!url.isValid())
        return url.toString(QUrl::RemoveUserInfo);
    return withoutUserInfo(url).toDisplayString();
}

} // namespace BackOfficeHttp
} // namespace Backend
