#pragma once

#include "app/Log.h"

#include <QObject>
#include <QTimer>

namespace manager {

// A link's periodic refresh as the interface turns it on and off: an interval
// starts it with one refresh at once, 0 stops it. Logs under its link's tag.
class MonitorTimer : public QObject {
    Q_OBJECT

public:
    explicit MonitorTimer(const LogTag& tag, QObject* parent = nullptr);

    void monitor(int msec);

signals:
    void refresh();

private:
    LogTag mTag;
    QTimer mTimer;
};

} // namespace manager
