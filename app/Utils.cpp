#include "app/Utils.h"

#include "app/AddressParts.h"
#include "app/Config.h"
#include "app/ShownJson.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrl>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <random>

namespace Utils {

bool endsOrChangesLine(QChar c) {
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString levelToStr(int percent) {
    if (percent < 10)
        return QStringLiteral("EMPTY");
    if (percent < 25)
        return QStringLiteral("LOW");
    if (percent < 75)
        return QStringLiteral("OK");
    if (percent < 90)
        return QStringLiteral("ALMOST_FULL");
    return QStringLiteral("FULL");
}

QJsonValue strToJson(const QString& text, const QStringList& nullMarkers) {
    if (text.isEmpty() || nullMarkers.contains(text, Qt::CaseSensitive))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(text);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

namespace {

QString escaped(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (endsOrChangesLine(c))
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// At most MaxShownBytes of the text, cut between characters, with the marker
// when anything was left out.
QString cutText(QByteArray text, bool longer, const QString& marker) {
    const bool cut = longer || text.size() > MaxShownBytes;
    if (text.size() > MaxShownBytes) {
        int end = MaxShownBytes;
        while (end > 0 && (uchar(text.at(end)) & 0xC0) == 0x80)
            --end;
        text.truncate(end);
    }
    return cut ? QString::fromUtf8(text) + marker : QString::fromUtf8(text);
}

// The start of a text masked as an address, escaped and cut: only the part
// shown is masked.
QString shownText(const QString& text, bool more, const QString& marker) {
    const bool longer = more || text.size() > MaxShownBytes;
    const QString part = longer ? withoutOpenCredentials(text.left(MaxShownBytes)) : text;
    return cutText(escaped(Config::printable(QString(), part)).toUtf8(), longer, marker);
}

} // namespace

QString loggable(const QString& text) {
    constexpr int MaxShown = 200;
    if (text.size() <= MaxShown)
        return escaped(text);
    // The logger drops an address's password up to its "@": an address cut
    // before it would show what the password holds up to the cut, so the part
    // shown ends before its first ":". Escaped first, a line break in the
    // password no longer ends the address early.
    QString shown = escaped(text.left(MaxShown));
    if (shown.contains(QLatin1String("://")))
        shown = withoutOpenCredentials(shown);
    return shown + QStringLiteral("... (%1 characters)").arg(text.size());
}

QString shownJson(const QJsonValue& value) {
    const QString marker = QStringLiteral("... (cut)");
    if (value.isString())
        return shownText(value.toString(), false, marker);
    ShownJsonWriter writer(MaxShownBytes);
    writer.write(value);
    return cutText(writer.text(), writer.cut(), marker);
}

QString shownPayload(const QByteArray& payload, PayloadSource source) {
    const QString marker = QStringLiteral("... (cut, %1 bytes)").arg(payload.size());
    // C services end their text with a zero byte, as every link reads it.
    const int nul = payload.indexOf('\0');
    const int size = nul < 0 ? payload.size() : nul;
    ShownJsonWriter writer(MaxShownBytes);
    if (readShownJson(payload.constData(), payload.constData() + size, writer))
        return cutText(writer.text(), writer.cut(), marker);
    if (source == PayloadSource::Peer)
        return QStringLiteral("<%1 bytes, not JSON>").arg(payload.size());
    // Every character takes a byte at least: no more is read than may show.
    QString text = QString::fromUtf8(payload.left(MaxShownBytes + 1));
    if (payload.size() > MaxShownBytes && text.endsWith(QChar(QChar::ReplacementCharacter)))
        text.chop(1);
    return shownText(text, payload.size() > MaxShownBytes, marker);
}

bool isSecretName(const QString& name) {
    static const QRegularExpression wordPattern(QStringLiteral("[A-Z]?[a-z]+|[A-Z]+(?![a-z])|[0-9]+"));
    static const QStringList secretWords{
        QStringLiteral("password"),      QStringLiteral("passwords"),   QStringLiteral("passwd"),
        QStringLiteral("pwd"),           QStringLiteral("pass"),        QStringLiteral("passcode"),
        QStringLiteral("passphrase"),    QStringLiteral("secret"),      QStringLiteral("secrets"),
        QStringLiteral("token"),         QStringLiteral("tokens"),      QStringLiteral("apikey"),
        QStringLiteral("credential"),    QStringLiteral("credentials"), QStringLiteral("auth"),
        QStringLiteral("authorization"), QStringLiteral("pincode"),
    };
    // A key is secret as a pair of words, not alone: "privKey" names a file.
    static const QStringList keyOwners{QStringLiteral("api"), QStringLiteral("access"),
                                       QStringLiteral("secret")};
    // A PIN ends its name ("settingsPin") or comes with its code; a board's
    // "pinNumber" or "pinLevel" is no secret.
    const auto pinAt = [](const QStringList& words, int i) {
        return words.at(i) == QLatin1String("pin") &&
               (i + 1 == words.size() || words.at(i + 1) == QLatin1String("code"));
    };
    QStringList words;
    for (auto match = wordPattern.globalMatch(name); match.hasNext();)
        words.append(match.next().captured().toLower());
    for (int i = 0; i < words.size(); ++i) {
        const QString& word = words.at(i);
        if (secretWords.contains(word) || pinAt(words, i) ||
            (word == QLatin1String("key") && i > 0 && keyOwners.contains(words.at(i - 1))))
            return true;
    }
    return false;
}

namespace {

// Drops ":password" from the user information of the address whose authority
// starts at `start` inside a longer text.
void dropPassword(QString& text, int start) {
    if (start >= text.size())
        return;
    const AddressParts parts = AddressParts::read(text, start, AddressParts::Reach::InText);
    if (parts.colon >= 0)
        text.remove(parts.colon, parts.at - parts.colon);
}

} // namespace

QString withoutOpenCredentials(const QString& part) {
    QVector<int> starts;
    const QString separator = QStringLiteral("://");
    for (int at = part.indexOf(separator); at >= 0; at = part.indexOf(separator, at + separator.size()))
        starts.append(at + separator.size());
    if (starts.isEmpty())
        starts.append(part.startsWith(QLatin1String("//")) ? 2 : 0);
    // From the first address on: a "://" inside a password would otherwise pass
    // for the address the cut fell in. A closed address's password is left to
    // the masks, which read it the same way.
    int from = 0;
    for (const int start : qAsConst(starts)) {
        if (start < from)
            continue;
        const AddressParts parts = AddressParts::read(part, start, AddressParts::Reach::CutPart);
        if (parts.open)
            return parts.colon >= 0 ? part.left(parts.colon) : part;
        from = parts.authorityEnd;
    }
    return part;
}

namespace {

// The value of a query item named as a secret ("?user=admin&pwd=...") is masked.
void maskSecretQueryItems(QString& text) {
    if (!text.contains(QLatin1Char('=')))
        return;
    // The value runs on over a "#", which may be the password's own, but never
    // past the end of a JSON string.
    static const QRegularExpression item(QStringLiteral("[?&;]([^=&;#?\\s\"\\\\]+)=([^&;\\s\"\\\\]*)"));
    QVector<QRegularExpressionMatch> found;
    for (auto matches = item.globalMatch(text); matches.hasNext();)
        found.append(matches.next());
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
        const QString name = QUrl::fromPercentEncoding(it->captured(1).toUtf8());
        if (isSecretName(name) && it->capturedLength(2) > 0)
            text.replace(it->capturedStart(2), it->capturedLength(2), QLatin1String(SecretMask));
    }
}

void maskCredentialsFrom(QString& text, QVector<int> starts) {
    const QString separator = QStringLiteral("://");
    for (int at = text.indexOf(separator); at >= 0; at = text.indexOf(separator, at + separator.size()))
        starts.append(at + separator.size());
    // From the last address back, so that the earlier starts stay where they are.
    for (auto it = starts.crbegin(); it != starts.crend(); ++it)
        dropPassword(text, *it);
    maskSecretQueryItems(text);
}

} // namespace

QString maskCredentials(const QString& text) {
    QString masked = text;
    maskCredentialsFrom(masked, {});
    return masked;
}

QString maskAddress(const QString& address) {
    QString masked = address;
    QVector<int> starts;
    // Without a scheme the address starts the text; a path is none.
    if (address.startsWith(QLatin1String("//")))
        starts.append(2);
    else if (!address.contains(QLatin1String("://")) && !address.startsWith(QLatin1Char('/')))
        starts.append(0);
    maskCredentialsFrom(masked, starts);
    return masked;
}

QString maskWholeAddress(const QString& address) {
    QString masked = maskAddress(address);
    const int start = AddressParts::wholeStart(masked);
    if (start < 0 || start >= masked.size())
        return masked;
    const AddressParts parts = AddressParts::read(masked, start, AddressParts::Reach::Whole);
    if (parts.colon >= 0)
        masked.remove(parts.colon, parts.at - parts.colon);
    return masked;
}

namespace {

// The steps every payload shares: the text up to its zero byte and the document
// in it. False when there is nothing further to read: a blank text (marked
// empty) or one that is no JSON (the reason in the result).
bool readJsonDocument(const QByteArray& payload, JsonPayload& result, QJsonDocument& document) {
    const int nul = payload.indexOf('\0');
    const QByteArray bytes = nul < 0 ? payload : payload.left(nul);
    result.text = QString::fromUtf8(bytes);
    if (bytes.trimmed().isEmpty()) {
        result.empty = true;
        return false;
    }
    QJsonParseError parseError{};
    // Through the text: bytes that are not UTF-8 become replacement characters
    // instead of failing the whole payload.
    document = QJsonDocument::fromJson(result.text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = parseError.errorString();
        return false;
    }
    return true;
}

} // namespace

JsonPayload readJsonObject(const QByteArray& payload) {
    JsonPayload result;
    QJsonDocument document;
    if (!readJsonDocument(payload, result, document))
        return result;
    if (!document.isObject())
        result.error = QStringLiteral("not a JSON object");
    else
        result.object = document.object();
    return result;
}

JsonPayload readJsonArray(const QByteArray& payload) {
    JsonPayload result;
    QJsonDocument document;
    if (!readJsonDocument(payload, result, document))
        return result;
    if (!document.isArray())
        result.error = QStringLiteral("not a JSON array");
    else
        result.array = document.array();
    return result;
}

QJsonValue dateToJson(const QDateTime& dateTime) {
    if (dateTime.isNull())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(dateTime.toString(Qt::ISODate));
}

namespace {

std::mt19937& generator() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

// Marsaglia's polar method; the second value of each pair is dropped.
double normal(double mean, double deviation) {
    std::mt19937& engine = generator();
    double y = 0.0;
    double s = 0.0;
    do {
        const double u = std::generate_canonical<double, 53>(engine);
        const double v = std::generate_canonical<double, 53>(engine);
        const double x = 2.0 * u - 1.0;
        y = 2.0 * v - 1.0;
        s = x * x + y * y;
    } while (s > 1.0 || s == 0.0);
    return mean + deviation * y * std::sqrt(-2.0 * std::log(s) / s);
}

} // namespace

int random(int min, int max) {
    const double mean = (double(min) + double(max)) / 2.0;
    const double deviation = (double(max) - double(min)) / 6.0;
    const double rounded = std::round(normal(mean, deviation));
    return int(std::max(std::min(rounded, double(max)), double(min)));
}

} // namespace Utils
