#pragma once

// Runs sim/services.py against a test's broker and stops it again.

#include "common/SimulatorProcess.h"

#include <QStringList>

class ServicesSimulator {
public:
    // Returns once the simulator is subscribed and has published its services.
    bool start(quint16 port, const QStringList& extra = {}) {
        return mProcess.start(QStringList{QStringLiteral("--port"), QString::number(port),
                                          QStringLiteral("--step-ms"), QStringLiteral("20")} +
                              extra);
    }
    void stop() { mProcess.stop(); }
    void kill() { mProcess.kill(); }
    // What it received since it was last started, oldest first.
    QList<QJsonObject> requests() const { return mProcess.requests(); }

private:
    SimulatorProcess mProcess{QStringLiteral("services")};
};
