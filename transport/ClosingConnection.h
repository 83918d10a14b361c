#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace manager {

// A connection the client has said DISCONNECT on, held until the broker has
// read it. A broker takes up its connections in turn, a packet of each at a
// time: a CONNECT of the same client id on a new connection may be read before
// the DISCONNECT on this one (a broker frozen, or overloaded, with both
// queued), take over the session this one opened and have the broker publish
// its will. The broker closes this connection once it has read the DISCONNECT
// (or the end of the client's sending side, which is closed here), so the
// client opens no new connection to the same broker until then. What the
// broker still sends is read and dropped. TCP ends the wait when the path is
// dead (keep-alive probes and a user time-out); a broker that keeps the
// connection open without reading it is waited for at most BoundMsec.
class ClosingConnection : public QObject {
    Q_OBJECT

public:
    static constexpr int BoundMsec = 5 * 60 * 1000;

    // Takes fd over: a socket whose DISCONNECT has been written.
    explicit ClosingConnection(int fd, QObject* parent = nullptr);
    ~ClosingConnection() override;

    // Whether a connection to address and port would reach the same broker.
    bool leadsTo(const QHostAddress& address, quint16 port) const;
    bool isOpen() const { return mFd >= 0; }

signals:
    // The broker closed the connection, TCP dropped it, or the bound ran out.
    void closed();

private:
    void onReadable();
    void end();

    int mFd = -1;
    QHostAddress mPeer;
    quint16 mPeerPort = 0;
    QSocketNotifier* mNotifier = nullptr;
    QTimer mBound;
};

} // namespace manager
