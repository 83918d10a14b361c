#pragma once

// A broker of one connection at a time, played by the test: it answers CONNECT with the
// reason code it is given, or not at all, and sends the packets it is given,
// each on the client's socket when the call returns. It keeps the CONNECT
// packet, and reads what follows only when asked. For the cases a real broker
// cannot stage: an answer waiting unread while the client's event loop is held
// up, a CONNECT left unanswered, the bytes of a packet.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

class ScriptedBroker {
public:
    ScriptedBroker() = default;
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;
    ~ScriptedBroker() {
        if (mPeer >= 0)
            ::close(mPeer);
        if (mListener >= 0)
            ::close(mListener);
    }

    bool listen() {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(mListener, 1) != 0)
            return false;
        mPort = ntohs(address.sin_port);
        return true;
    }
    quint16 port() const { return mPort; }

    // Ready, true, once CONNACK is on the client's socket.
    std::future<bool> answerConnect(quint8 reasonCode) {
        return std::async(std::launch::async, [this, reasonCode] {
            if (!takeConnect())
                return false;
            // CONNACK: no session present, the reason code, no properties.
            const unsigned char connack[] = {0x20, 0x03, 0x00, reasonCode, 0x00};
            return sendBytes(QByteArray(reinterpret_cast<const char*>(connack), sizeof(connack)));
        });
    }

    // Ready, true, once CONNECT has come; it is never answered.
    std::future<bool> holdConnect() {
        return std::async(std::launch::async, [this] { return takeConnect(); });
    }

    // The CONNECT packet whole, once it has come.
    QByteArray connectPacket() const { return mConnect; }

    // What the client sends after CONNECT until it closes the connection, or
    // until msec pass.
    QByteArray readUntilClosed(int msec) {
        QByteArray bytes;
        timeval limit{msec / 1000, (msec % 1000) * 1000};
        ::setsockopt(mPeer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        char chunk[256];
        for (ssize_t n; (n = ::recv(mPeer, chunk, sizeof(chunk), 0)) > 0;)
            bytes.append(chunk, int(n));
        return bytes;
    }

    // What the client sends after CONNECT over the next msec, or until it
    // closes the connection.
    QByteArray readFor(int msec) {
        QByteArray bytes;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
        char chunk[256];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd waiting{mPeer, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&waiting, 1, int(left.count())) <= 0)
                return bytes;
            const ssize_t n = ::recv(mPeer, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return bytes;
            bytes.append(chunk, int(n));
        }
    }

    // Closes the client's connection, as a broker does once it has read a
    // DISCONNECT.
    void closePeer() {
        if (mPeer >= 0)
            ::close(mPeer);
        mPeer = -1;
    }

    // A QoS 0 PUBLISH, after the connection was answered.
    bool publish(const QString& topic, const QByteArray& payload) {
        const QByteArray name = topic.toUtf8();
        QByteArray body;
        body.append(char(name.size() >> 8)).append(char(name.size() & 0xff)).append(name);
        body.append('\0'); // no properties
        body.append(payload);
        QByteArray packet(1, char(0x30));
        for (int length = body.size();;) {
            char digit = char(length & 0x7f);
            length >>= 7;
            packet.append(length > 0 ? char(digit | 0x80) : digit);
            if (length == 0)
                break;
        }
        return sendBytes(packet + body);
    }

    // Bytes as they are, a packet's start cut short included.
    bool sendBytes(const QByteArray& bytes) {
        return mPeer >= 0 &&
               ::send(mPeer, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

private:
    // The client's next connection takes the place of its last one.
    bool takeConnect() {
        if (mPeer >= 0)
            ::close(mPeer);
        mPeer = ::accept(mListener, nullptr, nullptr);
        if (mPeer < 0)
            return false;
        // CONNECT: its type byte, its length (1 to 4 bytes), then that many bytes.
        unsigned char byte = 0;
        if (::recv(mPeer, &byte, 1, MSG_WAITALL) != 1 || (byte >> 4) != 1)
            return false;
        QByteArray packet(1, char(byte));
        int length = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (::recv(mPeer, &byte, 1, MSG_WAITALL) != 1)
                return false;
            packet.append(char(byte));
            length |= (byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
        std::vector<char> rest(size_t(length) + 1);
        if (length > 0 && ::recv(mPeer, rest.data(), size_t(length), MSG_WAITALL) != length)
            return false;
        mConnect = packet + QByteArray(rest.data(), length);
        return true;
    }

    int mListener = -1;
    int mPeer = -1;
    QByteArray mConnect;
    quint16 mPort = 0;
};
