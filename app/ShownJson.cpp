/*
 * Writes JSON as text for display, with secret values masked and the length held to the room the
 * writer has left. There are two ways in: ShownJsonWriter::write walks a parsed value, and
 * readShownJson scans raw bytes in one pass without building a tree. Both end in the same key,
 * leaf, secret and punctuation calls, so masking and cutting are decided in one place. The scan
 * goes on checking syntax after the writer is full or while a masked container is skipped, so its
 * result speaks for the whole input and not just for the part shown.
 */
#include "app/ShownJson.h"

#include "app/Config.h"
#include "app/Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace Utils {

// Recursive; `key` is the name this value is masked by, not text to write. The caller has already
// written the member's name.
void ShownJsonWriter::write(const QJsonValue& value, const QString& key) {
    if (full())
        return;
    // Tested before any bracket is written, so a secret container shows neither its members nor
    // how many it has.
    if ((value.isObject() || value.isArray()) && isSecretName(key)) {
        secret();
        return;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // An entry {"name": "group/key", "value": ...} is masked by the setting it names.
        const QJsonValue name = object.value(QLatin1String("name"));
        // Looked up before the loop, so it does not matter whether "name" comes before or after
        // "value". An object with only one of the two is no entry and leaves this empty.
        const QString entryName =
            name.isString() && object.contains(QLatin1String("value")) ? name.toString() : QString();
        punctuation('{');
        for (auto it = object.constBegin(); it != object.constEnd() && !full(); ++it) {
            if (it != object.constBegin())
                punctuation(',');
            const QString& member = it.key();
            // The parameter hides the method, hence this->. The name is cut by its unescaped
            // length; quotes and escapes come on top.
            this->key(member.left(room()), member.size() <= room());
            write(it.value(), Config::memberKey(key, member, entryName));
        }
        // Writes nothing once the writer is full, so a text that was cut keeps its brackets open.
        punctuation('}');
        return;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        punctuation('[');
        for (auto it = array.constBegin(); it != array.constEnd() && !full(); ++it) {
            if (it != array.constBegin())
                punctuation(',');
            // Elements do not get the array's key: an array with a secret name was already
            // replaced as a whole above.
            write(*it);
        }
        punctuation(']');
        return;
    }
    if (value.isString()) {
        const QString text = value.toString();
        const bool whole = text.size() <= room();
        leaf(whole ? value : QJsonValue(text.left(room())), key, whole);
        return;
    }
    leaf(value, key);
}

// Checks for room itself, so callers can send brackets and commas without asking first.
void ShownJsonWriter::punctuation(char c) {
    if (!full())
        mText += c;
}

// A name that was cut gets no colon, so it does not pass for a complete member name, and the text
// is marked as cut.
void ShownJsonWriter::key(const QString& name, bool whole) {
    if (full())
        return;
    element(name);
    if (whole)
        mText += ':';
    else
        mCut = true;
}

void ShownJsonWriter::leaf(const QJsonValue& value, const QString& key, bool whole) {
    if (full())
        return;
    // A secret shows as the mask however much of it was read.
    if (isSecretName(key))
        whole = true;
    const QJsonValue part =
        whole || !value.isString() ? value : QJsonValue(withoutOpenCredentials(value.toString()));
    element(Config::maskedJson(part, key));
    if (!whole)
        mCut = true;
}

// Stands for a whole container, brackets included; callers write no punctuation for it.
void ShownJsonWriter::secret() {
    if (!full())
        element(QJsonValue(QLatin1String(SecretMask)));
}

namespace {

QByteArray withControlsEscaped(const QByteArray& json) {
    // Plain ASCII needs no second pass, as the document writer has already escaped the controls
    // below 0x20. The cast matters where char is signed: bytes from 0x80 up would be negative and
    // pass the test.
    if (std::all_of(json.cbegin(), json.cend(), [](char c) { return uchar(c) < 0x7f; }))
        return json;
    QString shown;
    for (const QChar c : QString::fromUtf8(json)) {
        if (endsOrChangesLine(c))
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown.toUtf8();
}

} // namespace

// One value as the document writer escapes it, without the array around it,
// and with the line-breaking characters JSON allows raw escaped too.
void ShownJsonWriter::element(const QJsonValue& value) {
    // A QJsonDocument holds only an array or an object, so a single value is wrapped: 12 becomes
    // "[12]", and dropping the first and last byte leaves "12".
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    mText += withControlsEscaped(text.mid(1, text.size() - 2));
}

namespace {

// As deep as the document reader nests.
constexpr int MaxShownJsonDepth = 1024;
// How far past a "value" member the reader looks for the entry's "name", in
// all: a value whose entry is not known by then is masked.
constexpr int EntryNameLookAhead = 64 * 1024;
// A longer name is not judged by its beginning; its entry is treated as one whose name is unknown.
constexpr int MaxEntryNameBytes = 4096;

// A name that masks the value it names, for an entry whose name is not known.
QString unknownEntryName() {
    // Works only as long as isSecretName accepts this text; change the two together.
    return QStringLiteral("unknown/secret");
}

// A recursive descent parser over bytes it does not own, which must outlive it. Each parsing
// method starts at mAt and, on success, leaves it just past what it read. After a false the
// position means nothing and the whole read is given up. Without a writer it only checks and
// collects names.
class ShownJsonReader {
public:
    ShownJsonReader(const char* begin, const char* end, ShownJsonWriter* writer)
        : mAt(begin)
        , mEnd(end)
        , mWriter(writer) {}

    // The root must be an object or array, with only white space after it. False can come after
    // output was written: for "{} x" the writer already holds "{}".
    bool document() {
        space();
        if (mAt == mEnd || (*mAt != '{' && *mAt != '['))
            return false;
        if (!value(0, QString()))
            return false;
        space();
        return mAt == mEnd;
    }

    // From a "value" member's value to the end of its object, the texts of the
    // object's "name" members. False when the object does not end in reach.
    bool laterNames(int depth, QStringList& names) {
        // The depth is handed on, so nesting counts against the same limit as in the main pass.
        if (!value(depth, QString()))
            return false;
        for (;;) {
            space();
            if (mAt == mEnd)
                return false;
            if (*mAt == '}')
                return true;
            if (*mAt != ',')
                return false;
            ++mAt;
            space();
            QByteArray member;
            bool whole = true;
            if (!string(&member, 8, &whole) || !colon())
                return false;
            if (whole && member == "name" && mAt != mEnd && *mAt == '"') {
                QByteArray name;
                bool nameWhole = true;
                // A name too long to judge fails the search, which makes entryKey mask the value.
                if (!string(&name, MaxEntryNameBytes, &nameWhole) || !nameWhole)
                    return false;
                names.append(QString::fromUtf8(name));
            } else if (!value(depth, QString())) {
                return false;
            }
        }
    }

    int consumed(const char* from) const { return int(mAt - from); }

private:
    // When false, the methods still advance and check syntax, but write nothing.
    bool showing() const { return mWriter && mMuted == 0 && !mWriter->full(); }

    void space() {
        while (mAt != mEnd && (*mAt == ' ' || *mAt == '\t' || *mAt == '\n' || *mAt == '\r'))
            ++mAt;
    }

    // Also skips the space after the colon, so callers can look at the value's first byte
    // directly.
    bool colon() {
        space();
        if (mAt == mEnd || *mAt != ':')
            return false;
        ++mAt;
        space();
        return true;
    }

    // `depth` is the depth of the enclosing container, 0 for the root. Whatever starts no other
    // kind of value goes to number(), which refuses it if it is no digit or minus.
    bool value(int depth, const QString& key) {
        space();
        if (mAt == mEnd)
            return false;
        switch (*mAt) {
        case '{':
            return object(depth + 1, key);
        case '[':
            return array(depth + 1, key);
        case '"':
            return stringLeaf(key, nullptr);
        case 't':
            return literal("true", QJsonValue(true), key);
        case 'f':
            return literal("false", QJsonValue(false), key);
        case 'n':
            return literal("null", QJsonValue(QJsonValue::Null), key);
        default:
            return number(key);
        }
    }

    // A container named as a secret shows as the mask, and nothing of it.
    bool open(char bracket, const QString& key) {
        ++mAt;
        const bool hidden = showing() && isSecretName(key);
        if (hidden)
            mWriter->secret();
        // Containers inside a hidden one count too, so that close() finds the matching end. For a
        // hidden {"a":[1]} the count goes 1 at "{", 2 at "[", 1 at "]" and 0 at "}".
        if (hidden || mMuted > 0)
            ++mMuted;
        if (showing())
            mWriter->punctuation(bracket);
        return hidden;
    }

    void close(char bracket) {
        ++mAt;
        // Asked before the count drops; otherwise the closing bracket of a hidden container would
        // show after its mask.
        if (showing())
            mWriter->punctuation(bracket);
        if (mMuted > 0)
            --mMuted;
    }

    bool object(int depth, const QString& key) {
        // Bounds the recursion, and so the stack. The root container has depth 1: 1024 levels are
        // read, one more is refused.
        if (depth > MaxShownJsonDepth)
            return false;
        open('{', key);
        space();
        if (mAt != mEnd && *mAt == '}') {
            close('}');
            return true;
        }
        QStringList namesBefore;
        for (bool first = true;; first = false) {
            space();
            if (!first) {
                if (mAt == mEnd || *mAt != ',')
                    return false;
                if (showing())
                    mWriter->punctuation(',');
                ++mAt;
                space();
            }
            // Asked once per member, because writing the key can fill the writer. When false, the
            // name is not collected and `member` stays empty, so the tests below must go by this
            // value.
            const bool show = showing();
            QByteArray raw;
            bool whole = true;
            // The room is used here as a number of UTF-8 bytes. Decoding never yields more UTF-16
            // units than bytes, so the name fits the room. A comma before "}" fails here, as a
            // quote must follow.
            if (mAt == mEnd || *mAt != '"' ||
                !string(show ? &raw : nullptr, show ? mWriter->room() : 0, &whole))
                return false;
            const QString member = decoded(raw, whole);
            if (show)
                mWriter->key(member, whole);
            if (!colon())
                return false;
            const QString path = Config::memberKey(key, member);
            if (show && whole && member == QLatin1String("name") && mAt != mEnd && *mAt == '"') {
                QString name;
                if (!stringLeaf(path, &name))
                    return false;
                namesBefore.append(name);
            } else if (!value(depth, show && whole && member == QLatin1String("value")
                                         ? entryKey(depth, namesBefore)
                                         : path)) {
                return false;
            }
            space();
            if (mAt != mEnd && *mAt == '}') {
                close('}');
                return true;
            }
        }
    }

    // The name a "value" member is masked by: the setting its entry names, the
    // secret one when the entry names more than one.
    QString entryKey(int depth, QStringList names) {
        // The budget is shared by the whole document. Nested "value" members would otherwise have
        // the same bytes scanned again at each level. Once it is used up, the reach is 0, the
        // search fails and later values are masked.
        const int reach = int(std::min<qint64>(mEnd - mAt, mLookAhead));
        // Having no writer, this reader shows nothing and never starts a look-ahead of its own.
        ShownJsonReader ahead(mAt, mAt + reach, nullptr);
        const bool known = ahead.laterNames(depth, names);
        mLookAhead -= ahead.consumed(mAt);
        if (!known)
            return unknownEntryName();
        // `names` now holds the names before and after the value. One secret name among them is
        // enough, so a harmless duplicate cannot uncover the value.
        for (const QString& name : names) {
            if (isSecretName(name))
                return name;
        }
        return names.isEmpty() ? QStringLiteral("value") : names.last();
    }

    bool array(int depth, const QString& key) {
        if (depth > MaxShownJsonDepth)
            return false;
        open('[', key);
        space();
        if (mAt != mEnd && *mAt == ']') {
            close(']');
            return true;
        }
        for (bool first = true;; first = false) {
            if (!first) {
                if (showing())
                    mWriter->punctuation(',');
                // Steps over the comma that the end of the previous round checked. In "[1,]"
                // value() then meets "]" and fails.
                ++mAt;
            }
            if (!value(depth, QString()))
                return false;
            space();
            if (mAt == mEnd)
                return false;
            if (*mAt == ']') {
                close(']');
                return true;
            }
            if (*mAt != ',')
                return false;
        }
    }

    // A string shown as a value; `name` takes its text, as a setting entry's
    // name, or a name that masks when it is too long to judge.
    bool stringLeaf(const QString& key, QString* name) {
        const bool show = showing();
        const int room = show ? mWriter->room() : 0;
        QByteArray raw;
        bool whole = true;
        // A name is read up to MaxEntryNameBytes even when less room is left, since it must be
        // judged in full though only part of it shows.
        if (!string(show || name ? &raw : nullptr, name ? std::max(room, MaxEntryNameBytes) : room, &whole))
            return false;
        const QString text = decoded(raw, whole);
        if (name)
            *name = whole ? text : unknownEntryName();
        if (show) {
            // A name can be whole and still not fit: with room for 10 and a name of 30 bytes, ten
            // characters are shown and marked as cut, while `name` gets all 30.
            const bool fits = whole && raw.size() <= room;
            mWriter->leaf(fits ? text : text.left(room), key, fits);
        }
        return true;
    }

    bool literal(const char* word, const QJsonValue& value, const QString& key) {
        const int size = int(qstrlen(word));
        // The length is tested first, so the comparison stays inside the buffer. Letters right
        // after the word, as in "truex", are refused by the caller, which expects a comma or a
        // bracket.
        if (mEnd - mAt < size || qstrncmp(mAt, word, uint(size)) != 0)
            return false;
        mAt += size;
        if (showing())
            mWriter->leaf(value, key);
        return true;
    }

    bool digits() {
        const char* from = mAt;
        while (mAt != mEnd && *mAt >= '0' && *mAt <= '9')
            ++mAt;
        return mAt != from;
    }

    bool number(const QString& key) {
        const char* from = mAt;
        if (mAt != mEnd && *mAt == '-')
            ++mAt;
        // Nothing but a fraction or exponent may follow a leading zero: "012" ends after the 0,
        // and the caller refuses the "1".
        if (mAt != mEnd && *mAt == '0')
            ++mAt;
        else if (!digits())
            return false;
        bool integer = true;
        if (mAt != mEnd && *mAt == '.') {
            ++mAt;
            integer = false;
            if (!digits())
                return false;
        }
        if (mAt != mEnd && (*mAt == 'e' || *mAt == 'E')) {
            ++mAt;
            integer = false;
            if (mAt != mEnd && (*mAt == '+' || *mAt == '-'))
                ++mAt;
            if (!digits())
                return false;
        }
        if (!showing())
            return true;
        const QByteArray text(from, int(mAt - from));
        bool fits = false;
        const qint64 whole = integer ? text.toLongLong(&fits) : 0;
        // Fractions, exponents and integers beyond qint64 go over as doubles, so the digits shown
        // can differ from those read: 1e3 shows as 1000.
        mWriter->leaf(fits ? QJsonValue(whole) : QJsonValue(text.toDouble()), key);
        return true;
    }

    // Reads four bytes without a bounds check; the caller makes sure they are there. `code` counts
    // only when the result is true.
    static bool hex(const char* at, uint& code) {
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = at[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            code = code * 16 + uint(digit);
        }
        return true;
    }

    // Adds the bytes of an escape all together or not at all, so a character written as an escape
    // is never split.
    static void put(QByteArray* text, int most, bool* whole, const QByteArray& bytes) {
        if (!text)
            return;
        if (text->size() + bytes.size() <= most)
            *text += bytes;
        else
            *whole = false;
    }

    // A string at the reader's quote, its text decoded as UTF-8 into `text` up
    // to `most` bytes (`whole` false when more was left); the rest only checked.
    bool string(QByteArray* text, int most, bool* whole) {
        ++mAt;
        for (;;) {
            const char* run = mAt;
            // A run of plain bytes ends at a quote, a backslash or a raw control character; JSON
            // allows the last only as an escape, so it fails below.
            while (mAt != mEnd && *mAt != '"' && *mAt != '\\' && uchar(*mAt) >= 0x20)
                ++mAt;
            if (text && mAt != run) {
                const int room = std::max(most - int(text->size()), 0);
                // A run may be cut in the middle of a UTF-8 character, which decoded() tidies up.
                if (mAt - run > room)
                    *whole = false;
                text->append(run, int(std::min<qint64>(mAt - run, room)));
            }
            if (mAt == mEnd || uchar(*mAt) < 0x20)
                return false;
            if (*mAt == '"') {
                ++mAt;
                return true;
            }
            if (mEnd - mAt < 2)
                return false;
            const char escape = mAt[1];
            mAt += 2;
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                put(text, most, whole, QByteArray(1, escape));
                break;
            case 'b':
                put(text, most, whole, "\b");
                break;
            case 'f':
                put(text, most, whole, "\f");
                break;
            case 'n':
                put(text, most, whole, "\n");
                break;
            case 'r':
                put(text, most, whole, "\r");
                break;
            case 't':
                put(text, most, whole, "\t");
                break;
            case 'u': {
                uint code = 0;
                if (mEnd - mAt < 4 || !hex(mAt, code))
                    return false;
                mAt += 4;
                uint low = 0;
                if (QChar::isHighSurrogate(code) && mEnd - mAt >= 6 && mAt[0] == '\\' && mAt[1] == 'u' &&
                    hex(mAt + 2, low) && QChar::isLowSurrogate(low)) {
                    mAt += 6;
                    code = QChar::surrogateToUcs4(ushort(code), ushort(low));
                } else if (QChar::isSurrogate(code)) {
                    code = QChar::ReplacementCharacter;
                }
                if (text)
                    put(text, most, whole, QString::fromUcs4(&code, 1).toUtf8());
                break;
            }
            default:
                return false;
            }
        }
    }

    // The text of a string; of one cut short, without the character the cut split.
    static QString decoded(const QByteArray& raw, bool whole) {
        QString text = QString::fromUtf8(raw);
        // "é" cut after its first byte decodes to a replacement character, which is dropped. In a
        // whole string that character stays, as it came from the input.
        if (!whole && text.endsWith(QChar(QChar::ReplacementCharacter)))
            text.chop(1);
        return text;
    }

    const char* mAt;
    const char* mEnd;
    // Null in a look-ahead reader.
    ShownJsonWriter* mWriter;
    // Depth inside a container shown as the mask.
    int mMuted = 0;
    // Bytes left for look-ahead; only ever goes down.
    qint64 mLookAhead = EntryNameLookAhead;
};

} // namespace

// The writer keeps what it was given even when this returns false, so the caller must check the
// result before using the text. Empty input returns false with nothing written.
bool readShownJson(const char* begin, const char* end, ShownJsonWriter& writer) {
    return ShownJsonReader(begin, end, &writer).document();
}

} // namespace Utils
