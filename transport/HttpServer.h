#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class QTcpServer;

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

        QByteArray mBuffer;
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
    // The cameras open one connection per request, a handful at a time per lane;
    // beyond this a peer floods or leaks connections. Each may hold a head of up
    // to MaxHeadSize meanwhile, 4 MiB in all.
    static constexpr int MaxConnections = 64;
    // Bodies count at the length their heads announce, from the end of the head:
    // a request is taken or dropped before its body arrives, and one taken is
    // never cut short by others. Ten at the largest size: eight cameras posting
    // their largest images at once, and two more to spare.
    static constexpr qint64 MaxBufferedBodyBytes = 10LL * Parser::MaxBodySize;

    explicit HttpServer(QObject* parent = nullptr);

    // Returns whether the listener is now listening.
    bool listen(int port);
    void close();

signals:
    void requestReceived(const QHostAddress& peer, const HttpServer::Request& request);

private:
    // What the open connections hold together. Shared with each connection,
    // which gives its part back when it ends, even after the listener.
    struct Load {
        int connections = 0;
        qint64 bodyBytes = 0;
    };
    struct Connection;
    enum class Outcome { Waiting, Answer, Drop };

    void onNewConnection();
    Outcome handleRequest(Connection& connection, const QByteArray& data);
    // False when the body the head announces would take the bodies held beyond
    // MaxBufferedBodyBytes.
    bool admitBody(Connection& connection);

    QTcpServer* mServer = nullptr;
    std::shared_ptr<Load> mLoad;
};

Q_DECLARE_METATYPE(HttpServer::Request)
