#include "app/SettingRules.h"

#include "app/AddressParts.h"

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
    // Empty (none configured), or an http or https URL with a host.
    HttpUrl,
    // Empty, or a URL, or "host" or "host:port" (a URL of the reader's own
    // scheme).
    Address,
    // A positive time. Its readers bound what a timer can hold themselves.
    Duration,
    // The same, or 0, which its reader gives a meaning (none, at once).
    DurationOrZero,
    Count,
    UnitId,
    // What the login page's number pad can enter.
    Pin,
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
        {QStringLiteral("gui/settingsPin"), {Kind::Pin}},
        {QStringLiteral("gui/displayOffMin"), {Kind::DurationOrZero, Min}},
        {QStringLiteral("gui/shutdownDelaySec"), {Kind::DurationOrZero, Sec}},
        {QStringLiteral("topics/update"), {Kind::Topic}},
        {QStringLiteral("topics/inspector"), {Kind::Topic}},
        {QStringLiteral("topics/network"), {Kind::Topic}},
        {QStringLiteral("topics/rfid"), {Kind::Topic}},
        {QStringLiteral("topics/dispenser"), {Kind::Topic}},
        {QStringLiteral("cameras/alpr1"), {Kind::HttpUrl}},
        {QStringLiteral("cameras/alpr2"), {Kind::HttpUrl}},
        {QStringLiteral("cameras/ccr1"), {Kind::HttpUrl}},
        {QStringLiteral("cameras/ccr2"), {Kind::HttpUrl}},
        {QStringLiteral("cameras/serverPort"), {Kind::ListenPort}},
        {QStringLiteral("cameras/numberOfRetries"), {Kind::Count}},
        {QStringLiteral("cameras/triggerDelayMsec"), {Kind::DurationOrZero, Msec}},
        {QStringLiteral("cameras/responseTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("cameras/statusIntervalMsec"), {Kind::DurationOrZero, Msec}},
        {QStringLiteral("barrier/url"), {Kind::Address}},
        {QStringLiteral("barrier/timeout"), {Kind::Duration, Msec}},
        {QStringLiteral("barrier/retries"), {Kind::Count}},
        {QStringLiteral("barrier/unitId"), {Kind::UnitId}},
        {QStringLiteral("card-bo/url"), {Kind::HttpUrl}},
        {QStringLiteral("card-bo/hbIntervalSec"), {Kind::Duration, Sec}},
        {QStringLiteral("card-bo/respTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("terminal/collectTimeoutSec"), {Kind::Duration, Sec}},
        {QStringLiteral("terminal/exitTimeoutSec"), {Kind::Duration, Sec}},
        {QStringLiteral("terminal/leftGraceSec"), {Kind::Duration, Sec}},
        {QStringLiteral("esb/responseTimeoutMsec"), {Kind::Duration, Msec}},
        {QStringLiteral("esb/hbIntervalSec"), {Kind::DurationOrZero, Sec}},
        {QStringLiteral("esb/url"), {Kind::HttpUrl}},
        {QStringLiteral("local/url"), {Kind::HttpUrl}},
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

bool isIpv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        bool ok = false;
        const int number = part.toInt(&ok);
        // A leading zero reads as octal to the resolver: "010" is 8.
        if (!ok || part.isEmpty() || part.size() > 3 || number < 0 || number > 255 ||
            part.contains(QLatin1Char('+')) || part.contains(QLatin1Char('-')) ||
            (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
            return false;
    }
    return true;
}

// An IPv6 address, with a zone as people write it ("fe80::1%eth0"). In brackets
// it is a URL's host, whose "%" may come encoded ("[fe80::1%25eth0]", which the
// URL parser decodes); written alone it reaches the resolver as it is, where
// "%25eth0" names no interface.
bool isIpv6(const QString& text) {
    QString address = text;
    bool inUrl = false;
    if (address.startsWith(QLatin1Char('['))) {
        if (!address.endsWith(QLatin1Char(']')))
            return false;
        address = address.mid(1, address.size() - 2);
        inUrl = true;
    }
    const int percent = address.indexOf(QLatin1Char('%'));
    if (percent >= 0) {
        QString zone = address.mid(percent + 1);
        static const QRegularExpression encodedPercent(QStringLiteral("^25[^0-9]"));
        if (encodedPercent.match(zone).hasMatch()) {
            if (!inUrl)
                return false;
            zone = zone.mid(2);
        }
        // An interface name or number, as the kernel names them.
        static const QRegularExpression interface(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
        if (!interface.match(zone).hasMatch())
            return false;
        address = address.left(percent);
    }
    static const QRegularExpression hexAndColons(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    const QUrl url(QStringLiteral("tcp://[") + address + QLatin1Char(']'), QUrl::StrictMode);
    return hexAndColons.match(address).hasMatch() && url.isValid() && url.host().contains(QLatin1Char(':'));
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

// Readers of seconds turn them into milliseconds in an int: the longest
// duration is the longest that still fits there. Readers of minutes bound the
// product to a timer's range themselves, and the Display page offers more
// minutes than an int of milliseconds holds.
QString durationFault(const QVariant& value, int unitMsec, bool zeroAllowed) {
    const int lowest = zeroAllowed ? 0 : 1;
    const int longest = unitMsec == Min ? INT_MAX : INT_MAX / unitMsec;
    const QString fault = inRange(value, "a duration", lowest, longest);
    if (fault.isEmpty())
        return fault;
    return QStringLiteral("a duration in %1 from %2 to %3").arg(unitName(unitMsec)).arg(lowest).arg(longest);
}

QString userInfoText() {
    return QStringLiteral(", whose user information holds no control character, '\"', '[' or ']' unless "
                          "percent-encoded");
}

QString httpUrlFault(const QString& text) {
    if (text.isEmpty())
        return QString();
    if (!SettingRules::userInfoFault(text).isEmpty())
        return QStringLiteral("empty, or an http or https URL with a host") + userInfoText();
    const QString scheme = text.left(text.indexOf(QLatin1Char(':'))).toLower();
    const bool http = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    return http && SettingRules::isUrl(text) ? QString()
                                             : QStringLiteral("empty, or an http or https URL with a host");
}

QString pinFault(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,%1}$").arg(SettingRules::MaxPinDigits));
    return digits.match(text).hasMatch() ? QString()
                                         : QStringLiteral("1 to %1 digits").arg(SettingRules::MaxPinDigits);
}

} // namespace

QString SettingRules::expected(const QString& key, const QVariant& value) {
    const QString text = value.toString();
    const auto rule = rules().constFind(key);
    if (rule == rules().constEnd())
        return textFault(text);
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
                                    "characters, non-characters, '#' or '+', not starting with '$'")
                         .arg(MaxTopicBytes - TopicSuffixBytes);
    case Kind::MqttText:
        return mqttTextFault(text).isEmpty()
                   ? QString()
                   : QStringLiteral("text of at most %1 bytes of UTF-8 without NUL, control "
                                    "characters or non-characters")
                         .arg(MaxTopicBytes);
    case Kind::HttpUrl:
        return httpUrlFault(text);
    case Kind::Address: {
        // As the readers take it: without "//" the text gets their own scheme.
        const QString url = text.contains(QLatin1String("//")) ? text : QStringLiteral("tcp://") + text;
        if (!text.isEmpty() && !userInfoFault(url).isEmpty())
            return QStringLiteral("empty, or a host with an optional port, or a URL") + userInfoText();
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
    case Kind::Pin:
        return pinFault(text);
    }
    return QString();
}

QString SettingRules::textFault(const QString& text) {
    return text.size() > MaxTextChars ? QStringLiteral("text of at most %1 characters").arg(MaxTextChars)
                                      : QString();
}

QString SettingRules::topicFault(const QString& text) {
    if (text.isEmpty())
        return QStringLiteral("empty");
    if (text.contains(QLatin1Char('#')) || text.contains(QLatin1Char('+')))
        return QStringLiteral("holds a wildcard");
    // The broker keeps these for itself and drops what a client publishes there.
    if (text.startsWith(QLatin1Char('$')))
        return QStringLiteral("starts with '$'");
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

// The parser ends the authority at its first "/", "?" or "#" and the user
// information at the last "@" before that. A password that holds one of them,
// or an "@" after the host, reads one way to the parser ("http://admin:12/x@
// 10.0.0.5/" is the host "admin", port 12) and another to whoever wrote it and
// to the masks, which would then show it as a path.
bool SettingRules::isUrl(const QString& text) {
    if (text.size() > MaxTextChars || !AddressParts::startsWithScheme(text))
        return false;
    const AddressParts parts =
        AddressParts::read(text, AddressParts::wholeStart(text), AddressParts::Reach::Whole);
    static const QRegularExpression pathStart(QStringLiteral("[/?#]"));
    if (parts.userInfo(text).contains(pathStart) || text.indexOf(QLatin1Char('@'), parts.authorityEnd) >= 0)
        return false;
    const QUrl url(text);
    return url.isValid() && !url.scheme().isEmpty() && url.port() != 0 && isHost(parts.host(text));
}

// "[" and "]" are the marks of an IPv6 host: raw in the user information they
// make the address read as a host to one reader and a user to another.
QString SettingRules::userInfoFault(const QString& url) {
    const int start = AddressParts::wholeStart(url);
    if (start < 0 || start >= url.size())
        return QString();
    const AddressParts parts = AddressParts::read(url, start, AddressParts::Reach::Whole);
    const QString userInfo = parts.userInfo(url);
    for (const QChar c : userInfo) {
        if (c == QLatin1Char('"'))
            return QStringLiteral("holds '\"'");
        if (c == QLatin1Char('[') || c == QLatin1Char(']'))
            return QStringLiteral("holds '[' or ']'");
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("holds a control character");
    }
    return QString();
}

bool SettingRules::holdsAddress(const QString& key) {
    const auto rule = rules().constFind(key);
    return rule != rules().constEnd() && (rule->kind == Kind::HttpUrl || rule->kind == Kind::Address);
}

bool SettingRules::fileValueStands(const QString& key) {
    const auto rule = rules().constFind(key);
    return rule != rules().constEnd() && rule->kind == Kind::Pin;
}
