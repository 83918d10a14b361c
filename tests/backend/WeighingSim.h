#pragma once

// The weighing-server simulator (sim/weighing.py) for a test, with its own commands.

#include "HttpSim.h"

class WeighingSim : public HttpSim {
public:
    explicit WeighingSim(const MosquittoBroker& broker)
        : HttpSim(QStringLiteral("weighing"), broker) {}

    bool setMode(const QString& mode, int status = 0, const QString& error = QString()) {
        QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("mode")}, {QStringLiteral("mode"), mode}};
        if (status != 0)
            command.insert(QStringLiteral("status"), status);
        if (!error.isEmpty())
            command.insert(QStringLiteral("error"), error);
        return control(command);
    }
    bool setAnswer(const QJsonValue& body) {
        return control({{QStringLiteral("cmd"), QStringLiteral("answer")}, {QStringLiteral("body"), body}});
    }
};
