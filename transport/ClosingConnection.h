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
// client opens no new connection until then, to whatever address: another
// address or port may lead to the same broker. What the broker still sends is
// read and dropped. TCP ends the wait when the path is dead (keep-alive probes
// and a user time-out).
//
// A broker that keeps the connection open without reading it (hung, or
// frozen) is waited for, at the same address and port, at most BoundMsec. An
// opening elsewhere, which may be a move away from that broker, waits only
// until the broker, had it run meanwhile, would have timed the connection out
// by its keep-alive (one and a half times it, and a second to spare): a broker
// that runs again drops a connection silent that long as it wakes. Without
// keep-alive the broker times out nothing, and BoundMsec holds there too.
class ClosingConnection : public QObject {
    Q_OBJECT

public:
    static constexpr int BoundMsec = 5 * 60 * 1000;

    // Takes fd over: a socket whose DISCONNECT has been written (or, when it
    // could not be, one whose connection is ended here all the same), opened
    // with a keep-alive of keepAliveSec seconds (0: none).
    ClosingConnection(int fd, int keepAliveSec, QObject* parent = nullptr);
    ~ClosingConnection() override;

    // How long after it is given up a connection opened with a keep-alive of
    // keepAliveSec seconds holds an opening at another address.
    static int brokerTimeOutMsec(int keepAliveSec);

    // Whether an opening to address and port waits for this connection.
    bool holds(const QHostAddress& address, quint16 port) const;
    bool isOpen() const { return mFd >= 0; }

signals:
    // The broker closed the connection, TCP dropped it, or the bound ran out.
    void closed();
    // The broker would have timed the connection out: an opening at another
    // address waits no longer.
    void brokerTimeOutPassed();

private:
    void onReadable();
    void end();

    int mFd = -1;
    const int mKeepAliveSec;
    QHostAddress mPeer;
    quint16 mPeerPort = 0;
    QSocketNotifier* mNotifier = nullptr;
    QTimer mBound;
    QTimer mBrokerTimeOut;
};

} // namespace manager
