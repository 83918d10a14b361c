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
#include <cstring>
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

// C services end their text with a zero byte, as every link reads it.
int textSize(const QByteArray& payload) {
    const void* nul = std::memchr(payload.constData(), 0, size_t(payload.size()));
    return nul ? int(static_cast<const char*>(nul) - payload.constData()) : payload.size();
}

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

namespace {

// `start` holds the text of `size` characters, or at least its first
// MaxLoggableChars characters.
QString loggableStart(const QString& start, int size) {
    if (size <= MaxLoggableChars)
        return escaped(start);
    // The logger drops an address's password up to its "@": an address cut
    // before it would show what the password holds up to the cut, so the part
    // shown ends before its first ":". Escaped first, a line break in the
    // password no longer ends the address early.
    QString shown = escaped(start.left(MaxLoggableChars));
    if (shown.contains(QLatin1String("://")))
        shown = withoutOpenCredentials(shown);
    return shown + QStringLiteral("... (%1 characters)").arg(size);
}

} // namespace

QString loggable(const QString& text) {
    return loggableStart(text, text.size());
}

// Only as much of the joined text is made as the line may show.
QString loggable(const QVector<TextStart>& texts, QChar separator) {
    QString joined;
    int size = 0;
    for (int i = 0; i < texts.size(); ++i) {
        const bool room = joined.size() <= MaxLoggableChars;
        if (i > 0) {
            ++size;
            if (room)
                joined += separator;
        }
        size += texts.at(i).size;
        if (room)
            joined += texts.at(i).start;
    }
    return loggableStart(joined, size);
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
    const int size = textSize(payload);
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

// As QByteArray::trimmed takes blanks.
bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool startsWithByteOrderMark(const char* at, const char* end) {
    return end - at >= 3 && uchar(at[0]) == 0xEF && uchar(at[1]) == 0xBB && uchar(at[2]) == 0xBF;
}

// Up to the first byte that is not ASCII, eight at a time.
const char* pastAscii(const char* at, const char* end) {
    for (; end - at >= 8; at += 8) {
        quint64 word;
        std::memcpy(&word, at, sizeof word);
        if (word & Q_UINT64_C(0x8080808080808080))
            break;
    }
    while (at != end && uchar(*at) < 0x80)
        ++at;
    return at;
}

// Whether the bytes come out of a QString as they went in: UTF-8 (no
// overlong forms, no surrogates, nothing past U+10FFFF) without a byte order
// mark in front, which a QString drops.
bool keptThroughText(const char* at, const char* end) {
    if (startsWithByteOrderMark(at, end))
        return false;
    for (at = pastAscii(at, end); at != end; at = pastAscii(at, end)) {
        const uchar lead = uchar(*at);
        int more = 0;
        uint code = 0;
        uint least = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2;
            code = lead & 0x0F;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (end - at <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            const uchar next = uchar(at[i]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += more + 1;
    }
    return true;
}

// The steps every payload shares: the text up to its zero byte and the document
// in it. False when there is nothing further to read: a blank text (marked
// empty) or one that is no JSON (the reason in the result). `parsed` is the
// text the document was read from; it may be a view of the payload.
bool readJsonDocument(const QByteArray& payload, JsonPayload& result, QJsonDocument& document,
                      QByteArray& parsed) {
    const int size = textSize(payload);
    // A view of the payload, not a copy: a large one is read where it lies.
    const QByteArray bytes =
        size == payload.size() ? payload : QByteArray::fromRawData(payload.constData(), size);
    if (std::all_of(bytes.cbegin(), bytes.cend(), isBlank)) {
        result.empty = true;
        return false;
    }
    // Through the text: bytes that are not UTF-8 become replacement characters
    // instead of failing the whole payload. UTF-8 is read as it is, as the text
    // would give it back.
    parsed = keptThroughText(bytes.cbegin(), bytes.cend()) ? bytes : QString::fromUtf8(bytes).toUtf8();
    QJsonParseError parseError{};
    document = QJsonDocument::fromJson(parsed, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = parseError.errorString();
        return false;
    }
    return true;
}

// How many characters, as QString counts them, UTF-8 bytes make.
int utf16Size(const char* at, const char* end) {
    int size = 0;
    while (at != end) {
        const char* ascii = pastAscii(at, end);
        size += int(ascii - at);
        for (at = ascii; at != end && uchar(*at) >= 0x80; ++at) {
            const uchar byte = uchar(*at);
            // A lead byte starts a character; one of four bytes, a pair of them.
            if ((byte & 0xC0) != 0x80)
                size += byte >= 0xF0 ? 2 : 1;
        }
    }
    return size;
}

// The elements of a text the document reader has accepted as an array, each
// read as a text kept to its start; what is not a text is passed over.
class JsonTextsReader {
public:
    JsonTextsReader(const QByteArray& text, int most)
        : mAt(text.cbegin())
        , mEnd(text.cend())
        , mMost(most) {}

    QVector<TextStart> read() {
        QVector<TextStart> texts;
        if (startsWithByteOrderMark(mAt, mEnd))
            mAt += 3;
        space();
        if (mAt == mEnd || *mAt != '[')
            return texts;
        ++mAt;
        space();
        while (mAt != mEnd && *mAt != ']') {
            if (*mAt == '"') {
                texts.append(text());
            } else {
                skipValue();
                texts.append(TextStart());
            }
            space();
            if (mAt != mEnd && *mAt == ',')
                ++mAt;
            space();
        }
        return texts;
    }

private:
    void space() {
        while (mAt != mEnd && isJsonSpace(*mAt))
            ++mAt;
    }

    void add(TextStart& text, QChar c) const {
        if (text.start.size() < mMost + 1)
            text.start += c;
        ++text.size;
    }

    // A run without escapes, decoded only as far as the start still has room.
    void add(TextStart& text, const char* from, const char* to) const {
        const char* whole = from;
        const int room = mMost + 1 - text.start.size();
        if (room > 0) {
            // A character takes at most three bytes per QString character.
            const char* cut = to - from > qint64(room) * 3 + 3 ? from + qint64(room) * 3 + 3 : to;
            while (cut != to && cut != from && (uchar(*cut) & 0xC0) == 0x80)
                --cut;
            // QString::fromUtf8 would drop a byte order mark in front, which
            // is a character of the text here.
            QString part;
            for (; startsWithByteOrderMark(from, cut); from += 3)
                part += QChar(0xFEFF);
            part += QString::fromUtf8(from, int(cut - from));
            text.start += part.left(room);
        }
        text.size += utf16Size(whole, to);
    }

    static uint hex(const char* at) {
        uint code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = at[i];
            const uint digit = c >= '0' && c <= '9' ? uint(c - '0') : uint((c | 0x20) - 'a' + 10);
            code = code * 16 + digit;
        }
        return code;
    }

    // The document drops a byte order mark at the start of a text without
    // escapes (it makes the text as QString::fromUtf8 does), and keeps it in a
    // text with escapes; so the start is kept a character longer until that is
    // known.
    TextStart text() {
        TextStart text;
        ++mAt;
        const bool markFirst = startsWithByteOrderMark(mAt, mEnd);
        bool escaped = false;
        // Found by memchr, which a long text makes worth it: the next quote is
        // looked for again only once it is passed (it was an escaped one).
        const char* quote = nullptr;
        for (;;) {
            const char* run = mAt;
            if (!quote || quote < mAt)
                quote = find(mAt, mEnd, '"');
            mAt = find(mAt, quote, '\\');
            if (mAt != run)
                add(text, run, mAt);
            if (mAt == mEnd || *mAt == '"')
                break;
            if (mEnd - mAt < 2)
                break;
            const char escape = mAt[1];
            mAt += 2;
            escaped = true;
            switch (escape) {
            case 'b':
                add(text, QChar('\b'));
                break;
            case 'f':
                add(text, QChar('\f'));
                break;
            case 'n':
                add(text, QChar('\n'));
                break;
            case 'r':
                add(text, QChar('\r'));
                break;
            case 't':
                add(text, QChar('\t'));
                break;
            case 'u':
                // Each escape is one QString character, a surrogate of a pair included.
                if (mEnd - mAt >= 4) {
                    add(text, QChar(ushort(hex(mAt))));
                    mAt += 4;
                }
                break;
            default:
                add(text, QChar(QLatin1Char(escape)));
                break;
            }
        }
        if (mAt != mEnd)
            ++mAt;
        if (markFirst && !escaped) {
            text.start.remove(0, 1);
            --text.size;
        }
        text.start.truncate(mMost);
        return text;
    }

    // The first c in [from, to), or to.
    static const char* find(const char* from, const char* to, char c) {
        const void* found = std::memchr(from, c, size_t(to - from));
        return found ? static_cast<const char*>(found) : to;
    }

    void skipString() {
        ++mAt;
        const char* quote = nullptr;
        for (;;) {
            if (!quote || quote < mAt)
                quote = find(mAt, mEnd, '"');
            mAt = find(mAt, quote, '\\');
            if (mAt == quote || mEnd - mAt < 2)
                break;
            mAt += 2;
        }
        if (mAt != mEnd)
            ++mAt;
    }

    void skipValue() {
        int depth = 0;
        while (mAt != mEnd) {
            const char c = *mAt;
            if (c == '"') {
                skipString();
                continue;
            }
            if (depth == 0 && (c == ',' || c == ']' || isJsonSpace(c)))
                return;
            ++mAt;
            if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && --depth == 0)
                return;
        }
    }

    const char* mAt;
    const char* mEnd;
    int mMost;
};

} // namespace

JsonPayload readJsonObject(const QByteArray& payload) {
    JsonPayload result;
    QJsonDocument document;
    QByteArray parsed;
    if (!readJsonDocument(payload, result, document, parsed))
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
    QByteArray parsed;
    if (!readJsonDocument(payload, result, document, parsed))
        return result;
    if (!document.isArray())
        result.error = QStringLiteral("not a JSON array");
    else
        result.array = document.array();
    return result;
}

// The document checks the text; the texts are then taken from the text itself,
// where each costs no more than its start, instead of from the document, which
// gives every text only whole.
JsonPayload readJsonTexts(const QByteArray& payload, int most) {
    JsonPayload result;
    QJsonDocument document;
    QByteArray parsed;
    if (!readJsonDocument(payload, result, document, parsed))
        return result;
    if (!document.isArray())
        result.error = QStringLiteral("not a JSON array");
    else
        result.texts = JsonTextsReader(parsed, most).read();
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
