#pragma once

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

class HttpClient;
class QAuthenticator;

namespace Backend {

// What the back-office clients do alike with their HTTP client: the fixed
// headers, the request address built from the configured one, credentials only
// in answer to a challenge, and the text a failed answer is logged with.
namespace BackOfficeHttp {

// "Content-Type" and "User-Agent".
void setCommonHeaders(HttpClient& client);

// The configured address with its path replaced by the endpoint's and its query
// by the one given. A malformed address is handed back unchanged: setting a part
// would clear its error and send the request to no host at all.
QUrl endpoint(const QUrl& configured, const QString& path, const QUrlQuery& query = QUrlQuery());

// The address as it goes out: without user information, which the HTTP client
// would otherwise write into its log. The credentials go out only in answer to
// the server's challenge (answerChallenge).
QUrl withoutUserInfo(QUrl url);
void answerChallenge(const QUrl& configured, QAuthenticator* authenticator);

// The detail of a failed answer: a text body as it is, else the body's object as
// compact JSON ("{}" for anything but an object), cut to a length a log line
// can carry (a proxy's error page would otherwise fill the log).
QString errorDetail(const QJsonValue& body);

// The configured address fit for a log line: no user information.
QString displayUrl(const QUrl& url);

} // namespace BackOfficeHttp

} // namespace Backend
