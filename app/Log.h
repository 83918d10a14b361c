#pragma once

#include <QDebug>
#include <QString>

// The tag every log line of a class starts with ("[Barrier] "), with a ready
// stream per level: no quotes around texts, no blanks between the parts. A tag
// with a dynamic part carries it after the name ("[MqttClient][gate_42] ").
class LogTag {
public:
    // No tag: for the few lines that start with their text alone, as the
    // command line's do.
    LogTag() = default;
    explicit LogTag(const char* name);
    LogTag(const char* name, const QString& suffix);

    QDebug debug() const;
    QDebug info() const;
    QDebug warning() const;
    QDebug critical() const;

    // Whether debug lines go anywhere: a caller about to format a large payload
    // for a debug line asks first.
    static bool debugEnabled();

    const QString& prefix() const { return mPrefix; }

private:
    QString mPrefix;
};
