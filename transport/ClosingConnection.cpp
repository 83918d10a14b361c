#include "transport/ClosingConnection.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace manager {

namespace {

// A dead path is given up within about half a minute: probes after 10 s of
// silence, every 5 s, three of them; data (the DISCONNECT, the end of the
// sending side) unacknowledged for 20 s ends the connection as well.
constexpr int KeepIdleSec = 10;
constexpr int KeepIntervalSec = 5;
constexpr int KeepCount = 3;
constexpr unsigned UserTimeoutMsec = 20000;

// Read and dropped per wake-up, so that a broker sending without end holds
// this thread no longer than one read at a time.
constexpr int ReadsPerWakeUp = 16;

} // namespace

ClosingConnection::ClosingConnection(int fd, int keepAliveSec, QObject* parent)
    : QObject(parent)
    , mFd(fd)
    , mKeepAliveSec(keepAliveSec) {
    sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    if (::getpeername(mFd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        mPeer.setAddress(reinterpret_cast<const sockaddr*>(&peer));
        mPeerPort = peer.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port)
                        : ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    ::fcntl(mFd, F_SETFL, ::fcntl(mFd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(mFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(mFd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepIdleSec, sizeof(KeepIdleSec));
    ::setsockopt(mFd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepIntervalSec, sizeof(KeepIntervalSec));
    ::setsockopt(mFd, IPPROTO_TCP, TCP_KEEPCNT, &KeepCount, sizeof(KeepCount));
    ::setsockopt(mFd, IPPROTO_TCP, TCP_USER_TIMEOUT, &UserTimeoutMsec, sizeof(UserTimeoutMsec));
    // Only the sending side: the broker's close is what is waited for.
    ::shutdown(mFd, SHUT_WR);

    mNotifier = new QSocketNotifier(mFd, QSocketNotifier::Read, this);
    QObject::connect(mNotifier, &QSocketNotifier::activated, this, &ClosingConnection::onReadable);
    mBound.setSingleShot(true);
    mBound.setInterval(BoundMsec);
    QObject::connect(&mBound, &QTimer::timeout, this, &ClosingConnection::end);
    mBound.start();
    mBrokerTimeOut.setSingleShot(true);
    mBrokerTimeOut.setTimerType(Qt::PreciseTimer);
    if (keepAliveSec > 0) {
        mBrokerTimeOut.setInterval(brokerTimeOutMsec(keepAliveSec));
        QObject::connect(&mBrokerTimeOut, &QTimer::timeout, this, &ClosingConnection::brokerTimeOutPassed);
        mBrokerTimeOut.start();
    }
}

int ClosingConnection::brokerTimeOutMsec(int keepAliveSec) {
    return keepAliveSec > 0 ? keepAliveSec * 1500 + 1000 : BoundMsec;
}

ClosingConnection::~ClosingConnection() {
    delete mNotifier;
    if (mFd >= 0)
        ::close(mFd);
}

bool ClosingConnection::holds(const QHostAddress& address, quint16 port) const {
    if (mFd < 0)
        return false;
    const bool samePeer = port == mPeerPort && address.isEqual(mPeer, QHostAddress::TolerantConversion);
    return samePeer || mKeepAliveSec == 0 || mBrokerTimeOut.isActive();
}

void ClosingConnection::onReadable() {
    char dropped[4096];
    for (int i = 0; i < ReadsPerWakeUp; ++i) {
        const ssize_t n = ::recv(mFd, dropped, sizeof(dropped), 0);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Closed by the broker (n == 0), or dropped by TCP.
        end();
        return;
    }
}

void ClosingConnection::end() {
    if (mFd < 0)
        return;
    mBound.stop();
    mBrokerTimeOut.stop();
    mNotifier->setEnabled(false);
    ::close(mFd);
    mFd = -1;
    emit closed();
}

} // namespace manager
