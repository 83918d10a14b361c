#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace Utils {

// Writes JSON compact, each value masked as Config::maskedJson masks it, and
// stops once more than the limit is out: only the part written is looked
// through and masked, so a large document costs what its shown start costs. A
// text cut short loses whatever of an address's password may run past the cut.
class ShownJsonWriter {
public:
    explicit ShownJsonWriter(int limit)
        : mLimit(limit) {}

    // Nothing more is written once full.
    bool full() const { return mCut || mText.size() > mLimit; }
    // Whether something was left out of what was written.
    bool cut() const { return mCut; }
    const QByteArray& text() const { return mText; }
    // How many bytes of a text may still be read to fill the rest.
    int room() const { return mLimit - int(mText.size()) + 1; }

    // A whole value the program holds, named by its member's name.
    void write(const QJsonValue& value, const QString& key = QString());

    // The pieces a reader of JSON text writes as it goes.
    void punctuation(char c);
    void key(const QString& name, bool whole);
    // A string, a number, true, false or null; a text that is only the start of
    // a longer one ends what is written.
    void leaf(const QJsonValue& value, const QString& key, bool whole = true);
    // A value that is not shown because it is named as a secret.
    void secret();

private:
    void element(const QJsonValue& value);

    int mLimit;
    bool mCut = false;
    QByteArray mText;
};

// Reads a JSON object or array from text as QJsonDocument would accept it, and
// writes what the writer has room for; the rest is only checked. False when the
// text is no such JSON.
bool readShownJson(const char* begin, const char* end, ShownJsonWriter& writer);

} // namespace Utils
