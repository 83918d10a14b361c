#pragma once

#include "deferred/deferreddata.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

namespace Utils {

// Characters that end a log line or change what follows in a terminal or viewer.
bool endsOrChangesLine(QChar c);

// Fill-level name of a percentage: "EMPTY", "LOW", "OK", "ALMOST_FULL" or "FULL".
QString levelToStr(int percent);

// JSON null for an empty text or one of the caller's null markers ("NONE", "UNK"),
// otherwise the text unchanged.
QJsonValue strToJson(const QString& text, const QStringList& nullMarkers = {});

// ISO 8601 text, or JSON null for a null date-time.
QJsonValue dateToJson(const QDateTime& dateTime);

// "true" or "false", as log lines show flags.
const char* boolText(bool value);

// Whether a name (a setting "group/name", a JSON member, a query item, an HTTP
// header) names a secret: judged on its words, split at case changes and at
// every other character, in any case ("settingsPin", "MQTT_PASSWORD",
// "mqtt/password/", "X-Auth-Token"), so that "passage" or a pin number of the
// board is not taken for one.
bool isSecretName(const QString& name);

// The text with the password of every address in it dropped ("http://user@host"),
// and the value of every query item named as a secret masked. Found by text
// alone (AddressParts, InText), never by the URL parser, which reads a password
// holding "/", "?", "#" or "@" as a host, a path or a query: the user
// information of an address runs from its "://" to the last "@" before the
// line, the quoted text or the next address ends. An address with an "@" in its
// path loses what lies between its first ":" and that "@"; more is hidden,
// never less.
QString maskCredentials(const QString& text);
// The same for a text that is one address, which may lack a scheme
// ("user:pw@host:502", "//user:pw@host").
QString maskAddress(const QString& address);
// The same for a text that is one address as a whole (a setting that holds an
// address), read as AddressParts reads a whole address: whatever its password
// holds ("\"", a line break, "://", "@", "/"). Any further address in it as
// maskAddress does.
QString maskWholeAddress(const QString& address);
// The start of a longer text, ready to be masked as the whole would be: the
// first address whose user information is not closed before the part's end
// (AddressParts, CutPart) may have its password run on past it, so the part
// ends before that address's first ":".
QString withoutOpenCredentials(const QString& part);
// What the mask puts in place of a secret.
constexpr char SecretMask[] = "********";

// A text from a peer as a log line may show it: control characters escaped (a
// line break would forge a line of its own) and a long text cut. Every name or
// text a peer chose goes into a log line through it.
QString loggable(const QString& text);
// The most characters of a text that loggable shows.
constexpr int MaxLoggableChars = 200;

// A text of a peer's payload kept to its start, with the length of the whole
// (in characters, as QString counts them): a long text is judged and shown
// from its start without being copied whole.
struct TextStart {
    QString start;
    int size = 0;

    bool whole() const { return start.size() == size; }
};
// The texts joined by the separator, as loggable shows the joined text; each
// start must hold at least MaxLoggableChars characters of a longer text.
QString loggable(const QVector<TextStart>& texts, QChar separator);

// The most of a payload or body a log line shows. Messages may be as large as
// the transports take, and formatting one whole would hold the thread that also
// serves the connections, and fill the log.
constexpr int MaxShownBytes = 4096;

// Whose payload a log line shows: the program's own text may be shown once the
// passwords of its addresses are masked; a peer's text that is not JSON cannot
// be looked through for secrets and is shown by its size only.
enum class PayloadSource { Peer, Own };

// A payload or body as a log line may show it: JSON with every value named as a
// secret masked (as the published configuration shows it), written compact; at
// most MaxShownBytes of it, and "... (cut, N bytes)" when there was more. Only
// the part shown is written out.
QString shownPayload(const QByteArray& payload, PayloadSource source = PayloadSource::Peer);
// A JSON value the same way; a string is shown as its text, without the
// passwords of its addresses.
QString shownJson(const QJsonValue& value);

// One inbound JSON payload read by the rules every link shares: the text ends at
// the first zero byte (C services send terminated strings), an empty payload is
// an empty object and marked empty (a cleared retained message, not an event),
// and anything but an object is refused with a reason. readJsonArray reads a
// payload that must be an array by the same rules.
struct JsonPayload {
    QJsonObject object;
    // What readJsonArray read; readJsonObject leaves it empty.
    QJsonArray array;
    // What readJsonTexts read.
    QVector<TextStart> texts;
    // Empty when the payload was read; the reason otherwise.
    QString error;
    bool empty = false;

    bool ok() const { return error.isEmpty(); }
};
JsonPayload readJsonObject(const QByteArray& payload);
JsonPayload readJsonArray(const QByteArray& payload);
// A payload that must be an array, by the same rules, with each element read
// as a text (an element that is no text gives the empty text) kept to its first
// `most` characters: a long element costs no copy of its own.
JsonPayload readJsonTexts(const QByteArray& payload, int most);

// An integer between the bounds, normally distributed around their middle with a
// sixth of their distance as deviation, clamped to the bounds. Used to spread start
// times of periodic work.
int random(int min, int max);

// Resolves on the next emission of the signal after the call, or rejects without
// values when msec milliseconds pass first (msec <= 0: no time-out). The signal's
// arguments are not carried; read them from the object. A caller that no longer
// needs the wait rejects the result: the connection and the timer go at once.
template <typename Object, typename Signal>
Deferred<> waitSignal(Object* object, Signal signal, int msec) {
    Deferred<> result;
    auto* timer = new QTimer(object);
    auto connection = std::make_shared<QMetaObject::Connection>();
    result.fail([connection, guard = QPointer<QTimer>(timer)]() {
        QObject::disconnect(*connection);
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    });

    *connection = QObject::connect(object, signal, object, [result, timer, connection]() {
        QObject::disconnect(*connection);
        timer->stop();
        timer->deleteLater();
        result.resolve();
    });
    // The rejection's own clean-up above drops the connection and the timer.
    QObject::connect(timer, &QTimer::timeout, object, [result]() { result.reject(); });

    if (msec > 0) {
        timer->setSingleShot(true);
        timer->setInterval(msec);
        timer->start();
    }
    return result;
}

} // namespace Utils
