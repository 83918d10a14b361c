#pragma once

// The card back-office simulator (sim/cardbo.py) for a test: HTTPS with a client
// certificate, with its own commands.

#include "HttpSim.h"

class CardBoSim : public HttpSim {
public:
    explicit CardBoSim(const MosquittoBroker& broker)
        : HttpSim(QStringLiteral("cardbo"), broker, QStringLiteral("https")) {}

    // TLS files of the server: certificate, key and the CA that signs client certificates.
    // Returns once the simulator listens and its control topic is subscribed.
    bool start(const QString& cert, const QString& key, const QString& ca, const QStringList& extra = {}) {
        return HttpSim::start(QStringList{QStringLiteral("--cert"), cert, QStringLiteral("--key"), key,
                                          QStringLiteral("--ca"), ca} +
                              extra);
    }

    bool setMode(const QString& mode, const QString& call = QString(), int status = 0, int times = 0) {
        QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("mode")}, {QStringLiteral("mode"), mode}};
        if (!call.isEmpty())
            command.insert(QStringLiteral("call"), call);
        if (status)
            command.insert(QStringLiteral("status"), status);
        if (times)
            command.insert(QStringLiteral("times"), times);
        return control(command);
    }
};
