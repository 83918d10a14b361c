/*
 * Prepares an HTTP client, builds request addresses from a configured one, answers a server's
 * challenge and reads or quotes answer bodies, all without state of its own. The address helpers
 * work on copies, so the configured address keeps its credentials for the challenge while the
 * outgoing one loses them. What is quoted of a body passes through Utils::shownJson first, so the
 * text that gets cut is already masked.
 */
#include "backend/BackOfficeHttp.h"

#include "app/Config.h"
#include "app/Utils.h"
#include "transport/HttpClient.h"

#include <QAuthenticator>
#include <QJsonArray>
#include <QJsonDocument>

namespace Backend {
namespace BackOfficeHttp {

void setCommonHeaders(HttpClient& client) {
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("vovu/terminal"));
}

QUrl endpoint(const QUrl& configured, const QString& path, const QUrlQuery& query) {
    if (!configured.isValid())
        return configured;
    QUrl url = configured;
    url.setPath(path);
    // The null text removes the configured address's own query together with its "?".
    if (query.isEmpty())
        url.setQuery(QString());
    else
        url.setQuery(query);
    return url;
}

QUrl appendPath(QUrl configured, const QString& path) {
    if (!configured.isValid())
        return configured;
    // Read decoded because setPath() takes decoded text: an encoded "%20" would be escaped again
    // to "%2520". A base of just "/" becomes empty below, so the result does not start with two
    // slashes.
    QString base = configured.path(QUrl::FullyDecoded);
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    configured.setPath(base + (path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path));
    return configured;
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

void answerChallengeIfUserGiven(const QUrl& configured, QAuthenticator* authenticator) {
    if (configured.userName().isEmpty())
        return;
    answerChallenge(configured, authenticator);
}

QString displayUrl(const QUrl& url) {
    // An address without a scheme keeps its "user:password@" in the path, where
    // only the masking by text finds it.
    if (!url.isValid())
        return Config::printable(QString(), url.toString(QUrl::RemoveUserInfo));
    // toDisplayString() by itself drops only the password; the user name goes with
    // withoutUserInfo().
    return Config::printable(QString(), withoutUserInfo(url).toDisplayString());
}

std::optional<QJsonObject> answerObject(const QJsonValue& body) {
    if (body.isObject())
        return body.toObject();
    // Blanks alone also count as an empty body; a JSON null does not and gives nothing.
    if (body.isString() && body.toString().trimmed().isEmpty())
        return QJsonObject();
    return std::nullopt;
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString quoted(const QJsonObject& object) {
    return HttpClient::quoted(Utils::shownJson(object));
}

QString errorDetail(const QJsonValue& body) {
    if (body.isString())
        return HttpClient::quoted(Utils::shownJson(body));
    // toObject() turns an array into an empty object, which is why answerDetail() takes arrays out
    // before it calls this method.
    return quoted(body.toObject());
}

QString answerDetail(const QJsonValue& body) {
    if (body.isArray())
        return HttpClient::quoted(Utils::shownJson(body));
    return errorDetail(body);
}

} // namespace BackOfficeHttp
} // namespace Backend
