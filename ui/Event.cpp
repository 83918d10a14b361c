/*
 * Builds log entries, either blank or with all four values set at once, without emitting change
 * signals.
 */
#include "ui/Event.h"

Event::Event(QObject* parent)
    : QObject(parent) {}

Event::Event(const QString& category, const QString& name, const QString& description,
             const QDateTime& timestamp, QObject* parent)
    : QObject(parent)
    , mCategory(category)
    , mName(name)
    , mDescription(description)
    , mTimestamp(timestamp) {}
