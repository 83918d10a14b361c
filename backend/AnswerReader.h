#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class LogTag;

namespace Backend {

// Reads the keys of a back-office answer. A missing or null key is the empty
// value of its type (an empty text, false, 0, a null date-time); a key holding
// another JSON type, or a date that is no ISO 8601 text, is remembered, since
// such an answer did not come from the service as it is documented and must not
// pass as one.
class AnswerReader {
public:
    AnswerReader(const QJsonObject& answer, const LogTag& log);

    QString text(const QString& key);
    bool flag(const QString& key);
    double number(const QString& key);
    int integer(const QString& key);
    QDateTime dateTime(const QString& key);

    // Logs the keys of the wrong type; false when there were any.
    bool valid() const;

private:
    // The key's value when it holds one, else nothing (and false).
    bool present(const QString& key, QJsonValue& value) const;

    const QJsonObject& mAnswer;
    const LogTag& mLog;
    QStringList mWrongKeys;
};

} // namespace Backend
