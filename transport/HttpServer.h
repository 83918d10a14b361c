#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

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

    explicit HttpServer(QObject* parent = nullptr);

    // Returns whether the listener is now listening.
    bool listen(int port);
    void close();

signals:
    void requestReceived(const QHostAddress& peer, const HttpServer::Request& request);

private:
    void onNewConnection();
    // True when the connection's request was completed and consumed.
    bool handleRequest(Parser& parser, const QHostAddress& peer, const QByteArray& data);

    QTcpServer* mServer = nullptr;
};

Q_DECLARE_METATYPE(HttpServer::Request)
