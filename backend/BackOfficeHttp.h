#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <optional>

class HttpClient;
class QAuthenticator;

namespace Backend {

// What the back-office clients do alike with their HTTP client: the fixed
// headers, the request address built from the configured one, credentials only
// in answer to a challenge, and how an answer body is judged and logged.
namespace BackOfficeHttp {

// "Content-Type" and "User-Agent".
void setCommonHeaders(HttpClient& client);

// Two ways to build the request address, for two kinds of configured address.
//
// endpoint: the configured address names only the server, so its path is
// replaced by the endpoint's and its query by the one given.
QUrl endpoint(const QUrl& configured, const QString& path, const QUrlQuery& query = QUrlQuery());
// appendPath: the configured address may carry a base path the service lives
// under, so the endpoint's path is appended to it: one trailing "/" of the base
// is dropped and a "/" put between the two, so a base /bus/ or /bus with
// /app/version gives /bus/app/version. Scheme, credentials, host, port and query
// stay.
// Both hand a malformed address back unchanged: setting a part would clear its
// error and send the request to no host at all.
QUrl appendPath(QUrl configured, const QString& path);

// The address as it goes out: without user information, which the HTTP client
// would otherwise write into its log. The credentials go out only in answer to
// the server's challenge (answerChallenge, answerChallengeIfUserGiven).
QUrl withoutUserInfo(QUrl url);
// Fills the authenticator with the address's user name and password, decoded,
// even when the address carries none.
void answerChallenge(const QUrl& configured, QAuthenticator* authenticator);
// The same when the address carries a user name. Without one the authenticator is
// left empty, which ends the request at once with the server's 401 instead of a
// round of empty credentials.
void answerChallengeIfUserGiven(const QUrl& configured, QAuthenticator* authenticator);

// The configured address fit for a log line: no user information.
QString displayUrl(const QUrl& url);

// The object of a successful answer: the object itself, or an empty one for an
// empty body (an answer without a body still confirms a delivery). Anything else
// did not come from the service as it is documented: nothing.
std::optional<QJsonObject> answerObject(const QJsonValue& body);

// Compact JSON of an object.
QString compact(const QJsonObject& object);
// The same for a log line: secrets masked as in the published configuration (a
// heartbeat answer sets the broker password, the PIN, addresses with
// credentials), cut to the start a log line quotes of a peer's answer. So are
// the two details below.
QString quoted(const QJsonObject& object);

// The detail of a failed answer: a text body as it is, else the body's object as
// compact JSON ("{}" for anything but an object), cut to the start a log line
// quotes of a peer's answer (a proxy's error page would otherwise fill the log).
QString errorDetail(const QJsonValue& body);
// The same for an answer that is no object: a text, or the compact JSON of an array.
QString answerDetail(const QJsonValue& body);

} // namespace BackOfficeHttp

} // namespace Backend
