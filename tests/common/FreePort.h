#pragma once

// Ports for listeners a test does not bind itself: the program, a simulator, a
// broker or an object under test is handed a port found free a moment earlier.
// On a busy machine another process can take it in between, so the one that
// binds is started again on another port when its bind failed.
// A listener of the test's own binds port 0 and asks which port it got instead.

#include <QAbstractSocket>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace FreePort {

// The MQTT port the program and the simulators take when given none, where a
// broker of the machine's own (a demo lane, a developer's) may listen: no test
// starts one of them on it.
constexpr quint16 DefaultBroker = 1883;

// How many ports are tried before the machine is taken to have none to spare.
constexpr int Attempts = 5;

// A port nobody listens on at this moment; 0 when none could be found.
inline quint16 find() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Hands `port` (a free one when 0) to `listen`, which makes whatever binds it
// take it and returns false only when that bind failed; then hands it another
// free port, a bounded number of times. Returns the port taken, 0 when none was.
template <typename Listen>
quint16 take(quint16 port, Listen listen) {
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (port == 0)
            port = find();
        if (port == 0)
            return 0;
        if (listen(port))
            return port;
        port = 0;
    }
    return 0;
}

// A loopback port that refuses every connection while this lives: it is bound
// without listening, and exclusively, so that no other process takes it.
class Closed {
public:
    Closed() { mSocket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress); }
    quint16 port() const { return mSocket.localPort(); }

private:
    QTcpSocket mSocket;
};

} // namespace FreePort
