#pragma once

// A listener on 127.0.0.1 that stands for a broker's host dropping SYNs (a
// cable, a switch, a firewall, a host rebooting): its queue of connections is
// full, so the system answers no new one and a client's connect waits as it
// would for a silent host. forwardTo() is the host coming back: the queue is
// freed and every connection from then on, the ones still retrying their SYN
// included, is carried to the given port (the test's broker) byte for byte.

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QVector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

class HeldListener : public QObject {
public:
    HeldListener() = default;
    ~HeldListener() override {
        if (mListener >= 0)
            ::close(mListener);
    }

    // On the given port, or on a free one.
    bool listen(quint16 port = 0) {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(mListener, 0) != 0)
            return false;
        mPort = ntohs(address.sin_port);
        // The one connection the queue takes.
        mFiller = std::make_unique<QTcpSocket>();
        mFiller->connectToHost(QHostAddress::LocalHost, mPort);
        return mFiller->waitForConnected(5000);
    }
    quint16 port() const { return mPort; }

    void forwardTo(quint16 port) {
        mTarget = port;
        const int filler = ::accept(mListener, nullptr, nullptr);
        if (filler >= 0)
            ::close(filler);
        mFiller.reset();
        mNotifier = std::make_unique<QSocketNotifier>(mListener, QSocketNotifier::Read);
        QObject::connect(mNotifier.get(), &QSocketNotifier::activated, this, [this] { acceptAll(); });
        acceptAll();
    }

    // How many of the connections forwarded are still open.
    int open() const {
        int count = 0;
        for (const Bridge& bridge : mBridges)
            count += bridge.in->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return count;
    }

    // Connections to this listener still waiting for their SYN to be answered:
    // openings that could yet reach the broker.
    int waiting() const {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray remote =
            QByteArray("0100007F:") + QByteArray::number(mPort, 16).toUpper().rightJustified(4, '0');
        int count = 0;
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl, local address, remote address, state (02: SYN sent).
            if (fields.size() > 3 && fields.at(2) == remote && fields.at(3) == "02")
                ++count;
        }
        return count;
    }

private:
    struct Bridge {
        std::shared_ptr<QTcpSocket> in;
        std::shared_ptr<QTcpSocket> out;
    };

    void acceptAll() {
        for (int fd; (fd = ::accept4(mListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            Bridge bridge{std::make_shared<QTcpSocket>(), std::make_shared<QTcpSocket>()};
            bridge.in->setSocketDescriptor(fd);
            QTcpSocket* in = bridge.in.get();
            QTcpSocket* out = bridge.out.get();
            // Written before the broker's side is connected, bytes wait in its buffer.
            QObject::connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
            QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            QObject::connect(in, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
            QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            out->connectToHost(QHostAddress::LocalHost, mTarget);
            out->write(in->readAll());
            mBridges.append(bridge);
        }
    }

    int mListener = -1;
    quint16 mPort = 0;
    quint16 mTarget = 0;
    std::unique_ptr<QTcpSocket> mFiller;
    std::unique_ptr<QSocketNotifier> mNotifier;
    QVector<Bridge> mBridges;
};
