#pragma once

// The service-bus simulator (sim/esb.py) for a test, with its own commands.

#include "HttpSim.h"

class EsbSim : public HttpSim {
public:
    explicit EsbSim(const MosquittoBroker& broker)
        : HttpSim(QStringLiteral("esb"), broker) {}

    bool setMode(const QString& mode, const QString& call = QString()) {
        QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("mode")}, {QStringLiteral("mode"), mode}};
        if (!call.isEmpty())
            command.insert(QStringLiteral("call"), call);
        return control(command);
    }
    bool setAnswer(const QString& call, const QJsonValue& body) {
        return control({{QStringLiteral("cmd"), QStringLiteral("answer")},
                        {QStringLiteral("call"), call},
                        {QStringLiteral("body"), body}});
    }
};
