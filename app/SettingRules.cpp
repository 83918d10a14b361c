#include "app/SettingRules.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <climits>

namespace {

enum class Kind {
    LogLevel,
    Host,
    Port,
    // A port to listen on; 0 takes any free one (tests do).
    ListenPort,
    Topic,
    MqttText,
    // Empty (none configured), or a URL with a scheme and a host.
    Url,
    // Empty, or a URL, or "host" or "host:port" (a URL of the reader's own
    // scheme).
    Address,
    // A positive time. Its readers bound what a timer can hold themselves.
    Duration,
    // The same, or 0, which its reader gives a meaning (none, at once).
    DurationOrZero,
    Count,
    UnitId,
};

struct Rule {
    Kind kind;
    // For durations: milliseconds per unit of the key.
    int unitMsec = 1;
};

constexpr int Msec = 1;
constexpr int Sec = 1000;
constexpr int Min = 60000;

const QHash<QString, Rule>& rules() {
    static const QHash<QString, Rule> table{
        {QStringLiteral("log/level"), {Kind::LogLevel}},
        {QStringLiteral("mqtt/host"), {Kind::Host}},
        {QStringLiteral("mqtt/port"), {Kind::Port}},
        {QStringLiteral("mqtt/username"), {Kind::MqttText}},
        {QStringLiteral("mqtt/base"), {Kind::Topic}},
        {QStringLiteral("gui/displayOffMin"), {Kind::DurationOrZero, Min}},
        {QStringLiteral("gui/shutdownDelaySec"), {Kind::DurationOrZero, Sec}},
        {QStringLiteral("topics/update"), {Kind::Topic}},
        {QStringLiteral("topics/inspector"), {Kind::Topic}},
        {QStringLiteral("topics/network"), {Kind::Topic}},
        {QStringLiteral("topics/rfid"), {Kind::Topic}},
        {QStringLiteral("topics/dispenser"), {Kind::Topic}},
        {QStringLiteral("cameras/alpr1"), {Kind::Url}},
        {QStringLiteral("cameras/alpr2"), {Kind::Url}},
        {QStringLiteral("cameras/ccr1"), {Kind::Url}},
        {QStringLiteral("cameras/ccr2"), {Kind::Url}},
        {QStringLiteral("cameras/serverPort"), {Kind::ListenPort}},
        {QStringLiteral("cameras/numberOfRetries"), {Kind::Count}},
        {QStringLiteral("cameras/triggerDelayMsec"), {Kind::DurationOrZero, Msec}},
        {QStringLiteral("cameras/responseTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("cameras/statusIntervalMsec"), {Kind::DurationOrZero, Msec}},
        {QStringLiteral("barrier/url"), {Kind::Address}},
        {QStringLiteral("barrier/timeout"), {Kind::Duration, Msec}},
        {QStringLiteral("barrier/retries"), {Kind::Count}},
        {QStringLiteral("barrier/unitId"), {Kind::UnitId}},
        {QStringLiteral("card-bo/url"), {Kind::Url}},
        {QStringLiteral("card-bo/hbIntervalSec"), {Kind::Duration, Sec}},
        {QStringLiteral("card-bo/respTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("terminal/collectTimeoutSec"), {Kind::Duration, Sec}},
        {QStringLiteral("terminal/exitTimeoutSec"), {Kind::Duration, Sec}},
        {QStringLiteral("terminal/leftGraceSec"), {Kind::Duration, Sec}},
        {QStringLiteral("esb/responseTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("esb/hbIntervalSec"), {Kind::DurationOrZero, Sec}},
        {QStringLiteral("esb/url"), {Kind::Url}},
        {QStringLiteral("local/url"), {Kind::Url}},
        {QStringLiteral("local/responseTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("zone/terminal"), {Kind::Address}},
        {QStringLiteral("zone/occupancyTimeoutMin"), {Kind::DurationOrZero, Min}},
    };
    return table;
}

QString unitName(int unitMsec) {
    switch (unitMsec) {
    case Sec:
        return QStringLiteral("seconds");
    case Min:
        return QStringLiteral("minutes");
    default:
        return QStringLiteral("milliseconds");
    }
}

// The text between "://" and the path, without user and port: the host as the
// sender wrote it. The URL parser would turn "5" into "0.0.0.5".
QString writtenHost(const QString& url) {
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return QString();
    const int start = scheme + 3;
    static const QRegularExpression pathStart(QStringLiteral("[/?#]"));
    int end = url.indexOf(pathStart, start);
    if (end < 0)
        end = url.size();
    QString authority = url.mid(start, end - start);
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (authority.startsWith(QLatin1Char('[')))
        return authority.left(authority.indexOf(QLatin1Char(']')) + 1);
    const int colon = authority.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? authority : authority.left(colon);
}

bool isIpv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        bool ok = false;
        const int number = part.toInt(&ok);
        if (!ok || part.isEmpty() || part.size() > 3 || number < 0 || number > 255 ||
            part.contains(QLatin1Char('+')) || part.contains(QLatin1Char('-')))
            return false;
    }
    return true;
}

bool isIpv6(const QString& text) {
    const QString bracketed =
        text.startsWith(QLatin1Char('[')) ? text : QLatin1Char('[') + text + QLatin1Char(']');
    const QUrl url(QStringLiteral("tcp://") + bracketed, QUrl::StrictMode);
    return url.isValid() && url.host().contains(QLatin1Char(':'));
}

bool isHostName(const QString& text) {
    // A fully qualified name may end in the root's dot.
    const QString name = text.endsWith(QLatin1Char('.')) ? text.chopped(1) : text;
    const QString ace = QString::fromLatin1(QUrl::toAce(name));
    if (ace.isEmpty() || ace.size() > 253)
        return false;
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QStringList labels = ace.split(QLatin1Char('.'));
    for (const QString& part : labels) {
        if (!label.match(part).hasMatch())
            return false;
    }
    // A name that ends in digits would be read as an address.
    return !digits.match(labels.last()).hasMatch();
}

// MQTT strings: UTF-8 that the library takes, so no code point it refuses. A
// QString holding a lone surrogate has no UTF-8 form at all.
QString stringFault(const QString& text) {
    if (QString::fromUtf8(text.toUtf8()) != text)
        return QStringLiteral("not valid UTF-8");
    const QVector<uint> codePoints = text.toUcs4();
    for (const uint point : codePoints) {
        if (point == 0)
            return QStringLiteral("holds NUL");
        if (point <= 0x1F || (point >= 0x7F && point <= 0x9F))
            return QStringLiteral("holds a control character");
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE)
            return QStringLiteral("holds a non-character");
    }
    return QString();
}

QString rangeText(const char* what, qint64 low, qint64 high) {
    return QStringLiteral("%1 from %2 to %3").arg(QLatin1String(what)).arg(low).arg(high);
}

// Empty when the whole number lies within the bounds.
QString inRange(const QVariant& value, const char* what, qint64 low, qint64 high) {
    bool ok = false;
    const qint64 number = value.toString().trimmed().toLongLong(&ok);
    return ok && number >= low && number <= high ? QString() : rangeText(what, low, high);
}

QString durationFault(const QVariant& value, int unitMsec, bool zeroAllowed) {
    const QString fault = inRange(value, "a duration", zeroAllowed ? 0 : 1, INT_MAX);
    if (fault.isEmpty())
        return fault;
    return QStringLiteral("a duration in %1, %2")
        .arg(unitName(unitMsec), zeroAllowed ? QStringLiteral("0 or more") : QStringLiteral("more than 0"));
}

} // namespace

QString SettingRules::expected(const QString& key, const QVariant& value) {
    const auto rule = rules().constFind(key);
    if (rule == rules().constEnd())
        return QString();
    const QString text = value.toString();
    switch (rule->kind) {
    case Kind::LogLevel:
        return inRange(value, "a level", 0, 4);
    case Kind::Host:
        return isHost(text) ? QString() : QStringLiteral("a host name or address");
    case Kind::Port:
        return inRange(value, "a port", 1, 65535);
    case Kind::ListenPort:
        return inRange(value, "a port", 0, 65535);
    case Kind::Topic:
        return topicFault(text).isEmpty()
                   ? QString()
                   : QStringLiteral("a topic of at most %1 bytes of UTF-8 without NUL, control "
                                    "characters, non-characters, '#' or '+'")
                         .arg(MaxTopicBytes - TopicSuffixBytes);
    case Kind::MqttText:
        return mqttTextFault(text).isEmpty()
                   ? QString()
                   : QStringLiteral("text of at most %1 bytes of UTF-8 without NUL, control "
                                    "characters or non-characters")
                         .arg(MaxTopicBytes);
    case Kind::Url:
        return text.isEmpty() || isUrl(text) ? QString()
                                             : QStringLiteral("empty, or a URL with a scheme and a host");
    case Kind::Address: {
        // As the readers take it: without "//" the text gets their own scheme.
        const QString url = text.contains(QLatin1String("//")) ? text : QStringLiteral("tcp://") + text;
        return text.isEmpty() || isUrl(url)
                   ? QString()
                   : QStringLiteral("empty, or a host with an optional port, or a URL");
    }
    case Kind::Duration:
        return durationFault(value, rule->unitMsec, false);
    case Kind::DurationOrZero:
        return durationFault(value, rule->unitMsec, true);
    case Kind::Count:
        return inRange(value, "a count", 0, INT_MAX);
    case Kind::UnitId:
        return inRange(value, "a unit id", 0, 255);
    }
    return QString();
}

QString SettingRules::topicFault(const QString& text) {
    if (text.isEmpty())
        return QStringLiteral("empty");
    if (text.contains(QLatin1Char('#')) || text.contains(QLatin1Char('+')))
        return QStringLiteral("holds a wildcard");
    const QString fault = stringFault(text);
    if (!fault.isEmpty())
        return fault;
    if (text.toUtf8().size() > MaxTopicBytes - TopicSuffixBytes)
        return QStringLiteral("too long");
    return QString();
}

QString SettingRules::mqttTextFault(const QString& text) {
    const QString fault = stringFault(text);
    if (!fault.isEmpty())
        return fault;
    if (text.toUtf8().size() > MaxTopicBytes)
        return QStringLiteral("too long");
    return QString();
}

bool SettingRules::isHost(const QString& text) {
    if (text.isEmpty() || text.size() > 255)
        return false;
    if (text.startsWith(QLatin1Char('[')) || text.contains(QLatin1Char(':')))
        return isIpv6(text);
    static const QRegularExpression dotsAndDigits(QStringLiteral("^[0-9.]+$"));
    if (dotsAndDigits.match(text).hasMatch())
        return isIpv4(text);
    return isHostName(text);
}

bool SettingRules::isUrl(const QString& text) {
    const QUrl url(text);
    return url.isValid() && !url.scheme().isEmpty() && url.port() != 0 && isHost(writtenHost(text));
}
