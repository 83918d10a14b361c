/*
 * Each level call opens a fresh Qt stream that already holds the tag's prefix; the line is sent
 * when the last copy of that stream is destroyed, normally at the end of the caller's statement.
 */
#include "app/Log.h"

#include <QLoggingCategory>

namespace {

QDebug ready(QDebug stream, const QString& prefix) {
    // The format is set before the prefix is streamed, or the prefix itself would be quoted.
    stream.noquote().nospace() << prefix;
    return stream;
}

} // namespace

LogTag::LogTag(const char* name)
    : mPrefix(QLatin1Char('[') + QLatin1String(name) + QLatin1String("] ")) {}

LogTag::LogTag(const char* name, const QString& suffix)
    : mPrefix(QLatin1Char('[') + QLatin1String(name) + QLatin1String("][") + suffix + QLatin1String("] ")) {}

QDebug LogTag::debug() const {
    return ready(qDebug(), mPrefix);
}

QDebug LogTag::info() const {
    return ready(qInfo(), mPrefix);
}

QDebug LogTag::warning() const {
    return ready(qWarning(), mPrefix);
}

QDebug LogTag::critical() const {
    return ready(qCritical(), mPrefix);
}

bool LogTag::debugEnabled() {
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}
