#pragma once

// A broker that takes up its connections as mosquitto does: in passes, one
// packet of each connection per pass, in the order they were accepted. A
// CONNECT whose client id is connected on another connection takes that
// session over: the other connection is closed and, as it never said
// DISCONNECT, its will is published. DISCONNECT closes a connection without
// its will; a connection that ends without it publishes the will. Frozen, it
// accepts and reads nothing, as a
// stopped process, while the system still takes connections into its queue.
// For the order in which a frozen broker, woken, reads what a client queued.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class PassBroker {
public:
    PassBroker() = default;
    PassBroker(const PassBroker&) = delete;
    PassBroker& operator=(const PassBroker&) = delete;
    ~PassBroker() {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        for (const Connection& connection : mConnections)
            ::close(connection.fd);
        if (mListener >= 0)
            ::close(mListener);
        for (const int listener : mMoreListeners)
            ::close(listener);
    }

    bool listen() {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(mListener, 16) != 0)
            return false;
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { run(); });
        return true;
    }
    quint16 port() const { return mPort; }

    // Another way in, as a broker with several listeners has: on address
    // (host order) and port, a free one when 0. Returns the port, 0 when it
    // could not listen.
    quint16 listenAlso(quint32 address, quint16 port) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in bound = {};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        bound.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof(bound);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            ::listen(listener, 16) != 0) {
            if (listener >= 0)
                ::close(listener);
            return 0;
        }
        const std::lock_guard<std::mutex> lock(mListenersMutex);
        mMoreListeners.push_back(listener);
        return ntohs(bound.sin_port);
    }

    void freeze() { mFrozen = true; }
    void thaw() { mFrozen = false; }

    // CONNECTs read and answered; sessions taken over by another connection of
    // the same id; wills published.
    int connects() const { return mConnects; }
    int takeovers() const { return mTakeovers; }
    int wills() const { return mWills; }

private:
    struct Connection {
        int fd = -1;
        QByteArray pending;
        QByteArray id;
        bool connected = false;
        bool will = false;
        bool ended = false;
    };

    void run() {
        while (!mStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (mFrozen)
                continue;
            std::vector<int> listeners{mListener};
            {
                const std::lock_guard<std::mutex> lock(mListenersMutex);
                listeners.insert(listeners.end(), mMoreListeners.begin(), mMoreListeners.end());
            }
            for (const int listener : listeners) {
                for (int fd;
                     (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    mConnections.emplace_back();
                    mConnections.back().fd = fd;
                }
            }
            // By index: a CONNECT may end an earlier connection.
            for (size_t i = 0; i < mConnections.size(); ++i)
                takeOnePacket(i);
            for (size_t i = mConnections.size(); i-- > 0;) {
                if (mConnections[i].ended) {
                    ::close(mConnections[i].fd);
                    mConnections.erase(mConnections.begin() + long(i));
                }
            }
        }
    }

    // The length of the first whole packet in bytes, or 0.
    static int packetLength(const QByteArray& bytes) {
        int length = 0;
        for (int i = 1, shift = 0; i < bytes.size() && i <= 4; ++i, shift += 7) {
            length |= (uchar(bytes.at(i)) & 0x7f) << shift;
            if (!(uchar(bytes.at(i)) & 0x80))
                return bytes.size() >= i + 1 + length ? i + 1 + length : 0;
        }
        return 0;
    }

    void takeOnePacket(size_t index) {
        Connection& connection = mConnections[index];
        if (connection.ended)
            return;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::recv(connection.fd, chunk, sizeof(chunk), 0)) > 0)
            connection.pending.append(chunk, int(n));
        const int length = packetLength(connection.pending);
        if (length == 0) {
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                end(connection, true);
            return;
        }
        const QByteArray packet = connection.pending.left(length);
        connection.pending.remove(0, length);
        switch (uchar(packet.at(0)) >> 4) {
        case 1:
            onConnect(index, packet);
            break;
        case 12: {
            const char pong[] = {char(0xd0), 0x00};
            ::send(connection.fd, pong, sizeof(pong), MSG_NOSIGNAL);
            break;
        }
        case 14:
            end(connection, false);
            break;
        default:
            break;
        }
    }

    void onConnect(size_t index, const QByteArray& packet) {
        // After the fixed header: protocol name, level, flags, keep-alive,
        // properties, then the client id.
        int at = 1;
        while (uchar(packet.at(at)) & 0x80)
            ++at;
        ++at;
        at += 2 + 4 + 1;
        const bool will = (uchar(packet.at(at)) & 0x04) != 0;
        at += 1 + 2;
        int properties = 0;
        for (int shift = 0;; shift += 7, ++at) {
            properties |= (uchar(packet.at(at)) & 0x7f) << shift;
            if (!(uchar(packet.at(at)) & 0x80))
                break;
        }
        at += 1 + properties;
        const int idLength = (uchar(packet.at(at)) << 8) | uchar(packet.at(at + 1));
        const QByteArray id = packet.mid(at + 2, idLength);
        for (size_t i = 0; i < mConnections.size(); ++i) {
            Connection& other = mConnections[i];
            if (i != index && !other.ended && other.connected && other.id == id) {
                ++mTakeovers;
                end(other, true);
            }
        }
        Connection& connection = mConnections[index];
        connection.connected = true;
        connection.id = id;
        connection.will = will;
        ++mConnects;
        const char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
        ::send(connection.fd, connack, sizeof(connack), MSG_NOSIGNAL);
    }

    void end(Connection& connection, bool lost) {
        if (lost && connection.connected && connection.will)
            ++mWills;
        connection.ended = true;
        connection.connected = false;
    }

    int mListener = -1;
    quint16 mPort = 0;
    std::mutex mListenersMutex;
    std::vector<int> mMoreListeners;
    std::vector<Connection> mConnections;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFrozen{false};
    std::atomic<int> mConnects{0};
    std::atomic<int> mTakeovers{0};
    std::atomic<int> mWills{0};
};
