/*
 * Turns the members of one JSON answer into typed values and gathers the names of those with the
 * wrong type. A reader method first asks present() whether there is a value at all, then checks
 * its JSON type, and on a mismatch records the key and returns the empty value. Callers read the
 * keys they need first and ask valid() last, since it judges only what has been read so far.
 */
#include "backend/AnswerReader.h"

#include "app/Log.h"
#include "backend/BackOfficeHttp.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace Backend {

// Both arguments are kept by reference, so they must outlive the reader.
AnswerReader::AnswerReader(const QJsonObject& answer, const LogTag& log)
    : mAnswer(answer)
    , mLog(log) {}

bool AnswerReader::present(const QString& key, QJsonValue& value) const {
    value = mAnswer.value(key);
    return !value.isUndefined() && !value.isNull();
}

QString AnswerReader::text(const QString& key) {
    QJsonValue value;
    if (!present(key, value))
        return QString();
    if (value.isString())
        return value.toString();
    mWrongKeys.append(key);
    return QString();
}

bool AnswerReader::flag(const QString& key) {
    QJsonValue value;
    if (!present(key, value))
        return false;
    if (value.isBool())
        return value.toBool();
    mWrongKeys.append(key);
    return false;
}

double AnswerReader::number(const QString& key) {
    QJsonValue value;
    if (!present(key, value))
        return 0;
    if (value.isDouble())
        return value.toDouble();
    mWrongKeys.append(key);
    return 0;
}

int AnswerReader::integer(const QString& key) {
    QJsonValue value;
    if (!present(key, value))
        return 0;
    const double number = value.toDouble();
    // A fraction or a count beyond int would be cut to another number.
    if (value.isDouble() && std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
        number <= std::numeric_limits<int>::max())
        return int(number);
    mWrongKeys.append(key);
    return 0;
}

QDateTime AnswerReader::dateTime(const QString& key) {
    QJsonValue value;
    if (!present(key, value))
        return QDateTime();
    if (value.isString()) {
        // An empty text counts as no date, not as a wrong type.
        if (value.toString().isEmpty())
            return QDateTime();
        const QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
        if (date.isValid())
            return date;
    }
    mWrongKeys.append(key);
    return QDateTime();
}

bool AnswerReader::valid() const {
    if (mWrongKeys.isEmpty())
        return true;
    mLog.critical() << "ERROR: Invalid response : wrong type of " << mWrongKeys.join(QStringLiteral(", "))
                    << " in " << BackOfficeHttp::quoted(mAnswer);
    return false;
}

} // namespace Backend
