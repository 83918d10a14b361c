#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>

#include <array>
#include <memory>

class QTcpServer;
class RefusalLog;

// The small HTTP/1.1 listener the cameras post their heartbeats and readings to.
// One request per connection: each complete request is answered with a bare
// "200 OK", the connection is closed, and the request is handed on with the
// address of the peer that sent it.
class HttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString method;
        QString path;
        QByteArray body;
    };

    // Gathers one request from the bytes of one connection, in whatever pieces
    // they arrive.
    class Parser {
    public:
        enum Status {
            Incomplete, // waiting for more bytes
            Complete,   // request() holds the request
            Unmatched,  // complete, but the request line makes no sense
            Rejected    // the connection is to be closed unanswered; error() says why
        };

        // Posts carry Base64 images, so the body limit is generous; heads are small.
        static constexpr int MaxHeadSize = 64 * 1024;
        static constexpr int MaxBodySize = 16 * 1024 * 1024;

        // Once the status is no longer Incomplete, further bytes are dropped.
        Status feed(const QByteArray& data);

        Status status() const { return mStatus; }
        const Request& request() const { return mRequest; }
        const QString& error() const { return mError; }
        bool hasData() const { return mReceived; }
        // Whether the head has been read and the body it announces is being kept.
        bool receivingBody() const { return mHeadEnd >= 0 && (mStatus == Incomplete || mStatus == Complete); }
        // The body length the head announces; valid while receivingBody().
        int bodySize() const { return mContentLength; }

    private:
        bool findHeadEnd(int from);
        bool readLength();
        Status finish();
        Status reject(const QString& error);

        // The head, and what came with it up to the body.
        QByteArray mBuffer;
        // Kept apart from the head at the size the head announces, so that it is
        // neither copied as it grows nor moved when the request is taken.
        QByteArray mBody;
        int mHeadEnd = -1;
        int mBodyOffset = 0;
        int mContentLength = 0;
        bool mReceived = false;
        Status mStatus = Incomplete;
        Request mRequest;
        QString mError;
    };

    // A connection that sends nothing for this long is closed.
    static constexpr int IdleTimeout = 5000;
    // What a connection reads at a time: many images arriving at once are read
    // in turns of this size, with the program's other work served between
    // them, instead of each taking what the system has gathered (megabytes).
    static constexpr int ReadChunkBytes = 64 * 1024;
    // The cameras open one connection per request, a handful at a time per lane;
    // beyond this a peer floods or leaks connections. Each may hold a head of up
    // to MaxHeadSize meanwhile, 4 MiB in all.
    static constexpr int MaxConnections = 64;
    // A camera posts a request or two at a time: one address holding more floods
    // or leaks connections, and is refused further ones while the other
    // addresses are still served. An address here is the one countedAddress gives.
    static constexpr int MaxConnectionsPerPeer = 16;
    // Bodies count at the length their heads announce, from the end of the head:
    // a request is taken or dropped before its body arrives, and one taken is cut
    // short only when it stalls and room is needed (below). Ten at the largest
    // size: eight cameras posting their largest images at once, and two more to
    // spare.
    static constexpr qint64 MaxBufferedBodyBytes = 10LL * Parser::MaxBodySize;
    // Two of the largest bodies per address: a camera's image and the next one.
    static constexpr qint64 MaxBodyBytesPerPeer = 2LL * Parser::MaxBodySize;
    // A body is arriving while it keeps up MinBodyRate on average; it may fall
    // behind by no more than this, and one that brings no bytes for this long
    // has stalled.
    static constexpr int BodyStallTimeout = 1000;
    // Bytes a second: a camera posts far faster even over a poor link, while a
    // peer that trickles a few bytes a second only holds its place.
    static constexpr int MinBodyRate = 16 * 1024;
    // When the connections or the bodies are held in all, a newcomer takes the
    // place of the connection silent the longest among those still in their head
    // and those whose body stalled or fell behind (for a body, only the latter
    // free bytes). When every body is arriving, an address that would still hold
    // at least as much as the newcomer's afterwards gives up its connection
    // silent the longest, so that a few addresses cannot keep the others out by
    // keeping pace; when there is none, the newcomer is dropped.
    //
    // The configured cameras' addresses (setReservedAddresses) keep a place
    // each: their connections and bodies are never closed for another
    // address's, and one of theirs that finds no room by the rules above takes
    // the place of a connection from another address, the address that holds
    // the most giving up its connection silent the longest. Only when every
    // place is a camera's do the rules above apply among the cameras.

    // The address a peer's connections are counted under: an IPv4 peer's own
    // (also when it comes IPv4-mapped), an IPv6 peer's /64 prefix, since a host
    // given a /64 may take any address in it.
    static QHostAddress countedAddress(const QHostAddress& peer);
    // The same as an operator reads it ("10.0.0.5", "fe80::/64").
    static QString countedText(const QHostAddress& peer);

    explicit HttpServer(QObject* parent = nullptr);

    // Returns whether the listener is now listening.
    bool listen(int port);
    void close();
    // The port bound (the one given, or the one the system chose for 0); 0 when
    // not listening.
    int serverPort() const;

    // What the open connections hold in all: their number and the body bytes
    // admitted for them.
    int openConnections() const;
    qint64 heldBodyBytes() const;

    // How long a silent connection is kept (IdleTimeout unless set); applies to
    // connections accepted afterwards.
    void setIdleTimeout(int msec);
    // How long a body may pause, or fall behind MinBodyRate, and still count as
    // arriving (BodyStallTimeout unless set); applies to bodies that start
    // afterwards.
    void setBodyStallTimeout(int msec);
    // How often refusals of one address, connections of one address closed to
    // make room, requests of one address dropped, and connections taken from
    // one address are written to the log (RefusalLog::Interval unless set).
    void setRefusalLogInterval(int msec);
    // The configured cameras' addresses, which keep their places (above);
    // counted as countedAddress gives them. Applies from the next newcomer on.
    void setReservedAddresses(const QList<QHostAddress>& addresses);

signals:
    void requestReceived(const QHostAddress& peer, const HttpServer::Request& request);

private:
    struct Connection;
    // What the open connections of one address hold.
    struct PeerLoad {
        int connections = 0;
        qint64 bodyBytes = 0;
    };
    // What the open connections hold together. Shared with each connection,
    // which gives its part back when it ends, even after the listener.
    struct Load {
        int connections = 0;
        qint64 bodyBytes = 0;
        // By countedAddress.
        QHash<QHostAddress, PeerLoad> peers;
        // In the order they were accepted.
        QList<Connection*> open;
        // Counts the reads of all connections: tells the least recently active.
        quint64 clock = 0;
        // Tells how long a connection has been silent.
        QElapsedTimer uptime;
    };
    enum class Outcome { Waiting, Answer, Drop };
    // Why a connection's request was dropped; the refusal log counts each
    // cause apart, so that a count line names the cause of what it counts.
    enum class Drop { Silent, ClosedEarly, Rejected, Unmatched, OverBodyBounds, Causes };
    // A connection to close to make room, and the reason given for it.
    struct Room {
        Connection* victim = nullptr;
        QString reason;
    };

    void onNewConnection();
    // False when the connection from peer is refused; closes another one to make
    // room when that is fair.
    bool admitConnection(const QHostAddress& peer);
    Outcome handleRequest(Connection& connection, const QByteArray& data);
    // False when the body the head announces would take the bodies held, of
    // its address or in all, beyond their limits and no room can be made.
    bool admitBody(Connection& connection);
    // The connection to close so that a newcomer from peer gets its place (for
    // a body: size more body bytes); no victim when none may go.
    Room roomFor(const QHostAddress& peer, qint64 size, bool forBody) const;
    // Whether the connection is receiving a body that has not stalled.
    bool isArriving(const Connection& connection) const;
    bool isReserved(const QHostAddress& counted) const { return mReserved.contains(counted); }
    // The connection silent the longest that may be closed to make room (for a
    // body: one holding body bytes), a camera's only when cameras count too;
    // null when there is none.
    Connection* evictionCandidate(bool forBody, bool camerasToo) const;
    // When every connection may stay by the rule above: the connection silent
    // the longest of the address that holds the most beyond what the newcomer's
    // address would then hold (for a body, in body bytes), or simply the most
    // when anyShare; a camera's only when cameras count too; null when no
    // address does.
    Connection* overShareCandidate(const QHostAddress& newcomer, qint64 size, bool forBody, bool camerasToo,
                                   bool anyShare) const;
    void refuse(const QHostAddress& peer, const QString& reason);
    // A connection's request dropped for reason: a peer that keeps sending
    // what is dropped is written once an interval, like one that is refused.
    void dropped(const Connection& connection, Drop cause, const QString& reason);
    void evict(Connection& victim, const QString& reason);

    QTcpServer* mServer = nullptr;
    std::shared_ptr<Load> mLoad;
    int mIdleTimeout = IdleTimeout;
    int mBodyStallTimeout = BodyStallTimeout;
    RefusalLog* mRefusals = nullptr;
    // The kind the refusal log counts taken connections by.
    int mAccepted = 0;
    // The kinds it counts dropped requests by, by cause.
    std::array<int, size_t(Drop::Causes)> mDropped{};
    QSet<QHostAddress> mReserved;
};

Q_DECLARE_METATYPE(HttpServer::Request)
