// The cameras' HTTP listener: request parsing, and real connections from raw
// sockets and curl on 127.0.0.1.

#include "common/Timeouts.h"
#include "transport/BodyPace.h"
#include "transport/HttpServer.h"
#include "transport/RefusalLog.h"

#include "HttpFixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Parser = HttpServer::Parser;

// A raw client that keeps everything it is sent and notes when the server closes.
class RawClient {
public:
    // From the given local address when there is one: the listener tells its
    // peers apart by address, and all of 127.0.0.0/8 reaches it.
    explicit RawClient(int port, const QHostAddress& from = QHostAddress()) {
        QObject::connect(&mSocket, &QTcpSocket::readyRead, [this]() { mReceived += mSocket.readAll(); });
        QObject::connect(&mSocket, &QTcpSocket::disconnected, [this]() { mClosed = true; });
        QObject::connect(&mSocket, &QTcpSocket::errorOccurred, [this]() {
            if (mSocket.state() == QAbstractSocket::UnconnectedState)
                mClosed = true;
        });
        if (!from.isNull())
            mBound = mSocket.bind(from);
        mSocket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        mSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    bool connected() { return mBound && mSocket.waitForConnected(Timeouts::Prompt); }

    // Sends one piece and lets the server read it before the next one.
    void send(const QByteArray& piece) {
        mSocket.write(piece);
        mSocket.flush();
        QCoreApplication::processEvents();
    }

    void abort() { mSocket.abort(); }
    // Closes after what was sent, so that the server reads it before the end.
    void close() { mSocket.disconnectFromHost(); }
    bool closed() const { return mClosed; }
    const QByteArray& received() const { return mReceived; }

private:
    QTcpSocket mSocket;
    QByteArray mReceived;
    bool mClosed = false;
    bool mBound = true;
};

Parser::Status parseInPieces(Parser& parser, const QList<QByteArray>& pieces) {
    for (const QByteArray& piece : pieces)
        parser.feed(piece);
    return parser.status();
}

const QByteArray Answer = "HTTP/1.1 200 OK\r\n\r\n";

// A literal with its NUL bytes.
template <int N>
QByteArray raw(const char (&text)[N]) {
    return QByteArray(text, N - 1);
}

using Clients = std::vector<std::unique_ptr<RawClient>>;

int closedCount(const Clients& clients) {
    return static_cast<int>(
        std::count_if(clients.cbegin(), clients.cend(),
                      [](const std::unique_ptr<RawClient>& client) { return client->closed(); }));
}

// Sends heartbeats from address until one is answered, as a camera does; the
// number of tries it took, or 0 when none was answered.
int heartbeatUntilAnswered(int port, const QHostAddress& from, int tries) {
    for (int attempt = 1; attempt <= tries; ++attempt) {
        RawClient fresh(port, from);
        if (!fresh.connected())
            return 0;
        fresh.send("GET /heartbeat HTTP/1.1\r\n\r\n");
        if (!QTest::qWaitFor([&fresh]() { return fresh.closed(); }, Timeouts::Prompt))
            return 0;
        if (fresh.received() == Answer)
            return attempt;
        QTest::qWait(200);
    }
    return 0;
}

} // namespace

class tst_HttpServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HttpServer> mServer;
    QList<QPair<QHostAddress, HttpServer::Request>> mReceived;
    int mPort = 0;

    HttpServer::Request request(int index) const { return mReceived.at(index).second; }
    QHostAddress peer(int index) const { return mReceived.at(index).first; }

private slots:
    void init() {
        mServer = std::make_unique<HttpServer>();
        mReceived.clear();
        connect(mServer.get(), &HttpServer::requestReceived, this,
                [this](const QHostAddress& peer, const HttpServer::Request& request) {
                    mReceived.append({peer, request});
                });
        // Bound by the listener itself: a port found free a moment earlier may be
        // taken by another process before it is bound.
        QVERIFY(mServer->listen(0));
        mPort = mServer->serverPort();
        QVERIFY(mPort > 0);
    }

    void cleanup() { mServer.reset(); }

    void parser_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");

        const int complete = Parser::Complete;
        QTest::newRow("query left out, 5 body bytes")
            << QByteArray("POST /reading?id=3 HTTP/1.1\r\nHost: cam\r\nContent-Length: 5\r\n\r\nhello")
            << complete << "POST"
            << "/reading" << QByteArray("hello") << "";
        QTest::newRow("header in capitals without blank")
            << QByteArray("POST /a HTTP/1.1\r\nCONTENT-LENGTH:5\r\n\r\nhello") << complete << "POST"
            << "/a" << QByteArray("hello") << "";
        QTest::newRow("header in lower case with blanks")
            << QByteArray("POST /a HTTP/1.1\r\n  content-length:   5  \r\n\r\nhello") << complete << "POST"
            << "/a" << QByteArray("hello") << "";
        QTest::newRow("LF-only head")
            << QByteArray("POST /a HTTP/1.1\nContent-Length: 5\n\nhello") << complete << "POST"
            << "/a" << QByteArray("hello") << "";
        QTest::newRow("blank line in the body of an LF-only head")
            << QByteArray("POST /a HTTP/1.1\nContent-Length: 8\n\nab\r\n\r\ncd") << complete << "POST"
            << "/a" << QByteArray("ab\r\n\r\ncd") << "";
        QTest::newRow("bytes beyond the body dropped")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n")
            << complete << "POST"
            << "/a" << QByteArray("hello") << "";
        QTest::newRow("binary body") << raw("POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\na\0b\0") << complete
                                     << "POST"
                                     << "/a" << QByteArray("a\0b\0", 4) << "";
        QTest::newRow("NUL ends the head text")
            << raw("POST /a\0junk HTTP/1.1\r\nContent-Length: 2\r\n\r\nok") << complete << "POST"
            << "/a" << QByteArray("ok") << "";
        QTest::newRow("first Content-Length counts")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nok") << complete
            << "POST"
            << "/a" << QByteArray("ok") << "";
        QTest::newRow("no Content-Length: no body")
            << QByteArray("GET /heartbeat HTTP/1.1\r\nHost: x\r\n\r\n") << complete << "GET"
            << "/heartbeat" << QByteArray() << "";
        QTest::newRow("Content-Length 0")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << complete << "POST"
            << "/a" << QByteArray() << "";
        QTest::newRow("body at the limit is awaited")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 16777216\r\n\r\nabc")
            << int(Parser::Incomplete) << ""
            << "" << QByteArray() << "";
        QTest::newRow("head not ended")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 5\r\n") << int(Parser::Incomplete) << ""
            << "" << QByteArray() << "";

        const int unmatched = Parser::Unmatched;
        QTest::newRow("blank before the method") << QByteArray(" GET / HTTP/1.1\r\n\r\n") << unmatched << ""
                                                 << "" << QByteArray() << "";
        QTest::newRow("no path") << QByteArray("GET\r\n\r\n") << unmatched << ""
                                 << "" << QByteArray() << "";
        QTest::newRow("no path, a header follows")
            << QByteArray("GET\r\nHost: cam\r\n\r\n") << unmatched << ""
            << "" << QByteArray() << "";
        QTest::newRow("no path but a blank, a header follows")
            << QByteArray("POST \r\nContent-Length: 2\r\n\r\nok") << unmatched << ""
            << "" << QByteArray() << "";
        QTest::newRow("no path, LF-only head") << QByteArray("GET\nHost: cam\n\n") << unmatched << ""
                                               << "" << QByteArray() << "";
        QTest::newRow("only a query") << QByteArray("GET ?x=1 HTTP/1.1\r\n\r\n") << unmatched << ""
                                      << "" << QByteArray() << "";

        const int rejected = Parser::Rejected;
        QTest::newRow("length not a number")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n") << rejected << ""
            << "" << QByteArray() << "invalid Content-Length";
        QTest::newRow("negative length")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello") << rejected << ""
            << "" << QByteArray() << "invalid Content-Length";
        QTest::newRow("signed length")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello") << rejected << ""
            << "" << QByteArray() << "invalid Content-Length";
        QTest::newRow("empty length")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length:\r\n\r\n") << rejected << ""
            << "" << QByteArray() << "invalid Content-Length";
        QTest::newRow("length beyond 64 bits")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n") << rejected
            << ""
            << "" << QByteArray() << "invalid Content-Length";
        QTest::newRow("body over the limit")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n") << rejected << ""
            << "" << QByteArray() << "body of 16777217 bytes, more than 16777216";
        QTest::newRow("chunked body")
            << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello") << rejected
            << ""
            << "" << QByteArray() << "unsupported Transfer-Encoding";
        QTest::newRow("head over the limit") << QByteArray("GET /" + QByteArray(70000, 'a')) << rejected << ""
                                             << "" << QByteArray() << "head longer than 65536 bytes";
        QTest::newRow("ended head over the limit")
            << QByteArray("GET /" + QByteArray(70000, 'a') + "\r\n\r\n") << rejected << ""
            << "" << QByteArray() << "head longer than 65536 bytes";
    }

    // Whatever the pieces the bytes arrive in, the outcome is the same.
    void parser() {
        QFETCH(QByteArray, input);
        QFETCH(int, status);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);

        QList<QList<QByteArray>> splits{{input}};
        if (input.size() < 1000) {
            QList<QByteArray> bytes;
            for (int i = 0; i < input.size(); ++i)
                bytes.append(input.mid(i, 1));
            splits.append(bytes);
            for (int i = 1; i < input.size(); ++i)
                splits.append({input.left(i), input.mid(i)});
        } else {
            splits.append({input.left(input.size() / 3), input.mid(input.size() / 3)});
        }

        for (const QList<QByteArray>& pieces : splits) {
            Parser parser;
            const QString where = QStringLiteral("first piece of %1 bytes").arg(pieces.first().size());
            QVERIFY2(parseInPieces(parser, pieces) == status, qPrintable(where));
            QCOMPARE(parser.request().method, method);
            QCOMPARE(parser.request().path, path);
            QCOMPARE(parser.request().body, body);
            QCOMPARE(parser.error(), error);
        }
    }

    void answersAndCloses_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("handedOn");
        QTest::newRow("request") << QByteArray("POST /x?y=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
                                 << true;
        QTest::newRow("unmatched request line") << QByteArray("\r\n\r\n") << false;
    }

    void answersAndCloses() {
        QFETCH(QByteArray, input);
        QFETCH(bool, handedOn);

        HttpFixture::LogCapture log;
        RawClient client(mPort);
        QVERIFY(client.connected());
        client.send(input);
        QTRY_VERIFY(client.closed());
        QCOMPARE(client.received(), Answer);
        QVERIFY(log.contains("[HttpServer] New connection received from : 127.0.0.1"));
        QCOMPARE(mReceived.size(), handedOn ? 1 : 0);
        if (!handedOn) {
            QVERIFY(log.contains(
                "[HttpServer] WARN: Dropping request from : 127.0.0.1 (malformed request line)"));
            return;
        }
        QCOMPARE(peer(0), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(request(0).method, QStringLiteral("POST"));
        QCOMPARE(request(0).path, QStringLiteral("/x"));
        QCOMPARE(request(0).body, QByteArray("abc"));
        QVERIFY(log.contains("[HttpServer] HTTP request received : method=POST, path=/x"));
    }

    void interleavedSlowClients() {
        RawClient a(mPort);
        RawClient b(mPort);
        QVERIFY(a.connected());
        QVERIFY(b.connected());

        a.send("POST /alpr1 HTTP/1.1\r\nContent-Len");
        b.send("POST /ccr1 HTTP/1.1\r\nContent-Length: 10\r\n");
        a.send("gth: 8\r\n\r\nAAAA");
        b.send("\r\nBBBBB");
        QCOMPARE(mReceived.size(), 0);
        b.send("BBBBBtrailing");
        QTRY_COMPARE(mReceived.size(), 1);
        a.send("AAAA");
        QTRY_COMPARE(mReceived.size(), 2);

        QCOMPARE(request(0).path, QStringLiteral("/ccr1"));
        QCOMPARE(request(0).body, QByteArray("BBBBBBBBBB"));
        QCOMPARE(request(1).path, QStringLiteral("/alpr1"));
        QCOMPARE(request(1).body, QByteArray("AAAAAAAA"));
        QTRY_VERIFY(a.closed() && b.closed());
        QCOMPARE(a.received(), Answer);
        QCOMPARE(b.received(), Answer);
    }

    void closedEarlyLeavesNothingBehind() {
        HttpFixture::LogCapture log;
        {
            RawClient early(mPort);
            QVERIFY(early.connected());
            early.send("POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
            early.abort();
        }
        QTRY_VERIFY(log.contains("[HttpServer] WARN: Dropping request from : 127.0.0.1 (connection closed "
                                 "before the request was complete)"));

        RawClient next(mPort);
        QVERIFY(next.connected());
        next.send("POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\nnext");
        QTRY_COMPARE(mReceived.size(), 1);
        QCOMPARE(request(0).path, QStringLiteral("/b"));
        QCOMPARE(request(0).body, QByteArray("next"));
    }

    void rejectedAreClosedUnanswered_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("reason");
        QTest::newRow("oversized") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 20971520\r\n\r\n" +
                                                 QByteArray(100000, 'x'))
                                   << "body of 20971520 bytes, more than 16777216";
        QTest::newRow("bad length") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello")
                                    << "invalid Content-Length";
        QTest::newRow("chunked")
            << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
            << "unsupported Transfer-Encoding";
        QTest::newRow("endless head")
            << QByteArray("GET /" + QByteArray(70000, 'a')) << "head longer than 65536 bytes";
    }

    void rejectedAreClosedUnanswered() {
        QFETCH(QByteArray, input);
        QFETCH(QString, reason);

        HttpFixture::LogCapture log;
        RawClient client(mPort);
        QVERIFY(client.connected());
        client.send(input);
        QTRY_VERIFY(client.closed());
        QCOMPARE(client.received(), QByteArray());
        QCOMPARE(mReceived.size(), 0);
        QVERIFY(log.contains("[HttpServer] WARN: Dropping request from : 127.0.0.1 (" + reason + ")"));
    }

    void idleConnectionIsClosed() {
        HttpFixture::LogCapture log;
        RawClient client(mPort);
        QVERIFY(client.connected());
        client.send("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        QTRY_VERIFY_WITH_TIMEOUT(client.closed(), HttpServer::IdleTimeout * 3);
        QCOMPARE(client.received(), QByteArray());
        QCOMPARE(mReceived.size(), 0);
        QVERIFY(log.contains(
            QStringLiteral("[HttpServer] WARN: Dropping request from : 127.0.0.1 (no data for %1 msec)")
                .arg(HttpServer::IdleTimeout)));
    }

    // One address holds a limited number of connections; however one ends, its
    // place goes to the next one.
    void connectionLimit_data() {
        QTest::addColumn<QByteArray>("ending");
        QTest::newRow("peer closes") << QByteArray();
        QTest::newRow("request answered") << QByteArray("Content-Length: 2\r\n\r\nok");
        QTest::newRow("request rejected") << QByteArray("Transfer-Encoding: chunked\r\n\r\n");
    }

    void connectionLimit() {
        QFETCH(QByteArray, ending);

        HttpFixture::LogCapture log;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i <= HttpServer::MaxConnectionsPerPeer; ++i) {
            clients.push_back(std::make_unique<RawClient>(mPort));
            QVERIFY(clients.back()->connected());
            clients.back()->send("POST /held HTTP/1.1\r\n");
        }
        const QString dropped =
            QStringLiteral("[HttpServer] WARN: Dropping request from : 127.0.0.1 (%1 connections "
                           "already open from this address)")
                .arg(HttpServer::MaxConnectionsPerPeer);
        // Taken in the order they came: the last one is over the limit.
        QTRY_VERIFY(clients.back()->closed());
        QCOMPARE(clients.back()->received(), QByteArray());
        QCOMPARE(log.all().count(dropped), 1);

        RawClient& first = *clients.front();
        if (ending.isEmpty()) {
            first.abort();
            QTRY_VERIFY(
                log.contains("[HttpServer] WARN: Dropping request from : 127.0.0.1 (connection closed "
                             "before the request was complete)"));
        } else {
            first.send(ending);
            QTRY_VERIFY(first.closed());
        }

        RawClient next(mPort);
        QVERIFY(next.connected());
        next.send("GET /heartbeat HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(next.closed());
        QCOMPARE(next.received(), Answer);
        QCOMPARE(log.all().count(dropped), 1);
    }

    // An address that keeps knocking while it holds its share gets one line at
    // once and then its refusals counted, at most one line an interval: every
    // refusal is accounted for, and the log does not grow with the attempts.
    void refusalsAreCounted_data() {
        QTest::addColumn<int>("intervalMsec");
        QTest::newRow("all within one interval") << 600000;
        QTest::newRow("over several intervals") << 100;
    }

    void refusalsAreCounted() {
        QFETCH(int, intervalMsec);
        const int attempts = 200;
        mServer->setRefusalLogInterval(intervalMsec);
        mServer->setIdleTimeout(120000);

        HttpFixture::LogCapture log;
        Clients holding;
        for (int i = 0; i < HttpServer::MaxConnectionsPerPeer; ++i) {
            holding.push_back(std::make_unique<RawClient>(mPort));
            QVERIFY(holding.back()->connected());
            holding.back()->send("POST /held HTTP/1.1\r\n");
        }
        QTRY_COMPARE(mServer->openConnections(), HttpServer::MaxConnectionsPerPeer);
        for (int i = 0; i < attempts; ++i) {
            RawClient knocking(mPort);
            QVERIFY(knocking.connected());
            QTRY_VERIFY(knocking.closed());
            QCOMPARE(knocking.received(), QByteArray());
        }

        const QString reason = QStringLiteral("(%1 connections already open from this address)")
                                   .arg(HttpServer::MaxConnectionsPerPeer);
        const QString first = "[HttpServer] WARN: Dropping request from : 127.0.0.1 " + reason;
        const QRegularExpression counted(QStringLiteral("^\\[HttpServer\\] WARN: Refused (\\d+) more "
                                                        "connections from : 127\\.0\\.0\\.1 in \\d+ msec ") +
                                         QRegularExpression::escape(reason) + "$");
        const auto accounted = [&]() {
            int refusals = log.all().count(first);
            for (const QString& line : log.all()) {
                const QRegularExpressionMatch match = counted.match(line);
                refusals += match.hasMatch() ? match.captured(1).toInt() : 0;
            }
            return refusals;
        };
        if (intervalMsec > 100000) {
            QCOMPARE(log.all().count(first), 1);
            QCOMPARE(accounted(), 1);
        } else {
            QTRY_COMPARE(accounted(), attempts);
            QVERIFY(log.all().count(first) < attempts / 2);
        }
        // The connections taken are counted the same way, at debug: a host that
        // keeps connecting writes no line per connection either.
        const QString taken = QStringLiteral("[HttpServer] New connection received from : 127.0.0.1");
        const QRegularExpression takenCounted(QStringLiteral(
            "^\\[HttpServer\\] Accepted (\\d+) more connections from : 127\\.0\\.0\\.1 in \\d+ msec$"));
        const auto takenAccounted = [&]() {
            int connections = log.all().count(taken);
            for (const QString& line : log.all()) {
                const QRegularExpressionMatch match = takenCounted.match(line);
                connections += match.hasMatch() ? match.captured(1).toInt() : 0;
            }
            return connections;
        };
        if (intervalMsec > 100000) {
            QCOMPARE(log.all().count(taken), 1);
            QCOMPARE(takenAccounted(), 1);
        } else {
            QTRY_COMPARE(takenAccounted(), HttpServer::MaxConnectionsPerPeer);
        }
    }

    // An address that keeps sending what the listener drops, for whatever
    // cause, gets one line at once and then its drops counted, at most one
    // line an interval, as refused connections are; another address is still
    // named at once.
    void droppedAreCounted_data() {
        QTest::addColumn<QByteArray>("sent");
        // Whether the client closes after sending, rather than wait to be closed.
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("garbage, closed")
            << raw("\x01\x02garbage\0") << true << "connection closed before the request was complete";
        QTest::newRow("partial request line, closed")
            << QByteArray("GET /heart") << true << "connection closed before the request was complete";
        QTest::newRow("silent") << QByteArray("GET /heart") << false << "no data for 50 msec";
        QTest::newRow("malformed request line")
            << QByteArray("\r\n\r\n") << false << "malformed request line";
        QTest::newRow("rejected") << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                  << false << "unsupported Transfer-Encoding";
    }

    void droppedAreCounted() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, closes);
        QFETCH(QString, reason);
        const int attempts = 60;
        mServer->setRefusalLogInterval(500);
        // Short only where the time-out is the cause: elsewhere the request
        // ends before it on a loaded machine too.
        if (reason.startsWith("no data"))
            mServer->setIdleTimeout(50);

        HttpFixture::LogCapture log;
        for (int i = 0; i < attempts; ++i) {
            RawClient flooding(mPort);
            QVERIFY(flooding.connected());
            flooding.send(sent);
            if (closes)
                flooding.close();
            QTRY_VERIFY(flooding.closed());
        }

        const QString first = "[HttpServer] WARN: Dropping request from : 127.0.0.1 (" + reason + ")";
        const QRegularExpression counted(QStringLiteral("^\\[HttpServer\\] WARN: Dropped (\\d+) more "
                                                        "requests from : 127\\.0\\.0\\.1 in \\d+ msec \\(") +
                                         QRegularExpression::escape(reason) + "\\)$");
        const auto accounted = [&]() {
            int drops = log.all().count(first);
            for (const QString& line : log.all()) {
                const QRegularExpressionMatch match = counted.match(line);
                drops += match.hasMatch() ? match.captured(1).toInt() : 0;
            }
            return drops;
        };
        QTRY_COMPARE(accounted(), attempts);
        QVERIFY(log.all().count(first) < attempts / 2);
        QCOMPARE(log.withPrefix("[HttpServer] WARN: Dropping request from : ").size(),
                 log.all().count(first));

        RawClient other(mPort, QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(other.connected());
        other.send(sent);
        if (closes)
            other.close();
        QTRY_VERIFY(log.contains("[HttpServer] WARN: Dropping request from : 127.0.0.2 (" + reason + ")"));
    }

    // What the refusal log keeps is bounded whatever the addresses a peer
    // takes: beyond its addresses, the others are counted on one line.
    void refusalLogBoundsAddresses() {
        HttpFixture::LogCapture log;
        RefusalLog refusals(LogTag("Test"));
        refusals.setInterval(50);
        const int beyond = 36;
        for (int i = 0; i < RefusalLog::MaxAddresses + beyond; ++i) {
            const QString address = QStringLiteral("192.0.2.%1").arg(i);
            refusals.refused(address, address, "full");
            refusals.refused(address, address, "full");
        }
        QCOMPARE(log.withPrefix("[Test] WARN: Dropping request from : 192.0.2.").size(),
                 RefusalLog::MaxAddresses);
        QTRY_COMPARE(log.withPrefix("[Test] WARN: Refused 1 more connections from : 192.0.2.").size(),
                     RefusalLog::MaxAddresses);
        // The others were first counted after the last address was named: their
        // line falls due later, in a flush of its own on a loaded machine.
        QTRY_COMPARE(
            log.all()
                .filter(QRegularExpression(QStringLiteral("^\\[Test\\] WARN: Refused %1 connections from "
                                                          "other addresses in \\d+ msec \\(full\\)$")
                                               .arg(2 * beyond)))
                .size(),
            1);
    }

    // A count line names every reason it counts, with how many each: a peer
    // that sends several kinds of faults shows them all, not only the last.
    void refusalLogNamesEachReason() {
        HttpFixture::LogCapture log;
        RefusalLog refusals(LogTag("Test"));
        refusals.setInterval(50);
        const QString address = QStringLiteral("192.0.2.7");
        refusals.refused(address, address, "first");
        for (const char* reason : {"bad line", "bad line", "header too long", "bad line"})
            refusals.refused(address, address, reason);
        const QRegularExpression line(
            QStringLiteral("^\\[Test\\] WARN: Refused 4 more connections from : 192\\.0\\.2\\.7 in \\d+ msec "
                           "\\(3 for bad line; 1 for header too long\\)$"));
        QTRY_COMPARE(log.all().filter(line).size(), 1);

        // Beyond the reasons named, the others are counted together.
        const QString other = QStringLiteral("192.0.2.8");
        refusals.refused(other, other, "first");
        for (int i = 0; i < RefusalLog::MaxReasons + 2; ++i)
            refusals.refused(other, other, QStringLiteral("fault %1").arg(i));
        QTRY_COMPARE(log.all()
                         .filter(QStringLiteral("Refused 6 more connections from : 192.0.2.8 in "))
                         .filter(QStringLiteral(" msec (1 for fault 0; 1 for fault 1; 1 for fault 2; 1 for "
                                                "fault 3; 2 for other reasons)"))
                         .size(),
                     1);
    }

    // Bodies count at the length their heads announce: the request beyond the
    // limit of its address is dropped before its body comes, one without a body
    // still passes, the bodies taken complete, and a completed one makes room
    // again.
    void bufferedBodyLimit() {
        const int largest = Parser::MaxBodySize;
        const QByteArray head =
            "POST /image HTTP/1.1\r\nContent-Length: " + QByteArray::number(largest) + "\r\n\r\n";
        // Eight cameras may post their largest images at once.
        QVERIFY(HttpServer::MaxBufferedBodyBytes / largest >= 8);
        const int fitting = static_cast<int>(HttpServer::MaxBodyBytesPerPeer / largest);
        QVERIFY(fitting >= 1);

        HttpFixture::LogCapture log;
        std::vector<std::unique_ptr<RawClient>> posting;
        for (int i = 0; i <= fitting; ++i) {
            posting.push_back(std::make_unique<RawClient>(mPort));
            QVERIFY(posting.back()->connected());
            posting.back()->send(head + "AAAA");
        }
        const auto closed = [&posting]() {
            return std::count_if(posting.cbegin(), posting.cend(),
                                 [](const std::unique_ptr<RawClient>& client) { return client->closed(); });
        };
        QTRY_COMPARE(closed(), 1L);
        QCOMPARE(
            log.all().count(QStringLiteral("[HttpServer] WARN: Dropping request from : 127.0.0.1 (body of "
                                           "%1 bytes, bodies held from this address would exceed %2 bytes)")
                                .arg(largest)
                                .arg(HttpServer::MaxBodyBytesPerPeer)),
            1);
        posting.erase(
            std::find_if(posting.begin(), posting.end(),
                         [](const std::unique_ptr<RawClient>& client) { return client->closed(); }));

        RawClient heartbeat(mPort);
        QVERIFY(heartbeat.connected());
        heartbeat.send("GET /heartbeat HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(heartbeat.closed());
        QCOMPARE(heartbeat.received(), Answer);

        RawClient& completing = *posting.front();
        completing.send(QByteArray(largest - 4, 'A'));
        QTRY_VERIFY_WITH_TIMEOUT(completing.closed(), 10000);
        QCOMPARE(completing.received(), Answer);
        QCOMPARE(mReceived.size(), 2);
        QCOMPARE(request(1).body.size(), largest);

        RawClient small(mPort);
        QVERIFY(small.connected());
        small.send("POST /plate HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
        QTRY_VERIFY(small.closed());
        QCOMPARE(small.received(), Answer);
        QCOMPARE(request(2).body, QByteArray("hello"));
    }

    // One address, or several, hold every connection or every body byte the
    // listener takes (each address up to its own limit): a request from another
    // address is still served, in place of the held connection silent the
    // longest; when every held body is still arriving, in place of one from an
    // address that holds more than the newcomer's then would, and otherwise
    // not, unless the newcomer is a configured camera.
    void fairShares_data() {
        QTest::addColumn<bool>("bodies");
        QTest::addColumn<int>("addresses");
        QTest::addColumn<bool>("arriving");
        // Whether the newcomer's address is a configured camera's.
        QTest::addColumn<bool>("camera");
        const int connectionShares = HttpServer::MaxConnections / HttpServer::MaxConnectionsPerPeer;
        const int bodyShares = int(HttpServer::MaxBufferedBodyBytes / HttpServer::MaxBodyBytesPerPeer);
        const int largestBodies = int(HttpServer::MaxBufferedBodyBytes / Parser::MaxBodySize);
        QTest::newRow("connections, one address") << false << 1 << false << false;
        QTest::newRow("connections, several addresses") << false << connectionShares << false << false;
        QTest::newRow("bodies, one address") << true << 1 << false << false;
        QTest::newRow("stalled bodies, several addresses") << true << bodyShares << false << false;
        QTest::newRow("bodies arriving, two from each address") << true << bodyShares << true << false;
        QTest::newRow("bodies arriving, one from each address") << true << largestBodies << true << false;
        QTest::newRow("bodies arriving, one from each address, a configured camera comes")
            << true << largestBodies << true << true;
    }

    void fairShares() {
        QFETCH(bool, bodies);
        QFETCH(int, addresses);
        QFETCH(bool, arriving);
        QFETCH(bool, camera);
        const int largest = Parser::MaxBodySize;
        const QByteArray head =
            "POST /image HTTP/1.1\r\nContent-Length: " + QByteArray::number(largest) + "\r\n\r\n";
        const qint64 total = bodies ? HttpServer::MaxBufferedBodyBytes / largest : HttpServer::MaxConnections;
        const int each = static_cast<int>(total / addresses);

        // Holding everything takes long under the sanitizers: the held connections
        // must not end by their idle time-out before the newcomer comes, nor
        // their bodies stall when the row has them arriving.
        mServer->setIdleTimeout(120000);
        const int stallMsec = arriving ? 120000 : 100;
        mServer->setBodyStallTimeout(stallMsec);
        HttpFixture::LogCapture log;
        std::vector<std::unique_ptr<RawClient>> holding;
        for (int address = 0; address < addresses; ++address) {
            const QHostAddress from(QStringLiteral("127.0.0.%1").arg(10 + address));
            for (int i = 0; i < each; ++i) {
                holding.push_back(std::make_unique<RawClient>(mPort, from));
                QVERIFY(holding.back()->connected());
                holding.back()->send(bodies ? head + "AAAA" : QByteArray("POST /held HTTP/1.1\r\n"));
            }
        }
        // Every one of them is taken or dropped before the newcomer comes.
        const auto closed = [&holding]() {
            return static_cast<int>(
                std::count_if(holding.cbegin(), holding.cend(),
                              [](const std::unique_ptr<RawClient>& client) { return client->closed(); }));
        };
        if (bodies)
            QTRY_COMPARE(mServer->heldBodyBytes() + qint64(closed()) * largest, total * largest);
        else
            QTRY_COMPARE(mServer->openConnections() + closed(), int(total));
        const int closedBefore = closed();
        if (!arriving)
            QTest::qWait(2 * stallMsec);

        const QHostAddress other(QStringLiteral("127.0.0.6"));
        if (camera)
            mServer->setReservedAddresses({other});
        RawClient fresh(mPort, other);
        QVERIFY(fresh.connected());
        if (bodies) {
            fresh.send(head);
            fresh.send(QByteArray(largest, 'B'));
        } else {
            fresh.send("GET /heartbeat HTTP/1.1\r\n\r\n");
        }
        QTRY_VERIFY_WITH_TIMEOUT(fresh.closed(), 10000);
        if (arriving && each == 1 && !camera) {
            QCOMPARE(fresh.received(), QByteArray());
            QCOMPARE(mReceived.size(), 0);
            QVERIFY(
                log.contains(QStringLiteral("[HttpServer] WARN: Dropping request from : 127.0.0.6 (body of "
                                            "%1 bytes, bodies held would exceed %2 bytes)")
                                 .arg(largest)
                                 .arg(HttpServer::MaxBufferedBodyBytes)));
            QCOMPARE(closed(), closedBefore);
            return;
        }
        QCOMPARE(fresh.received(), Answer);
        QCOMPARE(mReceived.size(), 1);
        QCOMPARE(peer(0), other);
        QCOMPARE(request(0).body.size(), bodies ? largest : 0);

        // Room was made by closing the connection silent the longest, and only
        // when the addresses held everything between them.
        const int evicted = addresses > 1 ? 1 : 0;
        QTRY_COMPARE(closed(), closedBefore + evicted);
        if (evicted)
            QVERIFY(holding.front()->closed());
        const QString closing =
            QStringLiteral("for %1 from 127.0.0.6, ").arg(bodies ? "a body" : "a connection");
        QCOMPARE(log.all().filter(closing).size(), evicted);
    }

    // A crowd of idle connections, one from each of many addresses, and uploads
    // under way fill the listener; the uploads were sent their last bytes before
    // the crowd's. A newcomer takes the place of the crowd's connection silent
    // the longest, whatever any address holds, and no upload is cut for it. With
    // uploads only, an address that holds more than the newcomer's then would
    // gives up its upload silent the longest; when none does, the newcomer is
    // dropped.
    void crowdedListener_data() {
        // Under way: sent their head and a part of their body; perAddress from
        // each address from 127.0.0.20 on.
        QTest::addColumn<int>("uploads");
        QTest::addColumn<int>("perAddress");
        // Sent a part of their head, one from each address from 127.0.0.100 on.
        QTest::addColumn<int>("idle");
        QTest::addColumn<QString>("newcomer");
        // The connection closed for the newcomer: "crowd", "upload", or none.
        QTest::addColumn<QString>("closedForIt");
        // Whether the newcomer's address is a configured camera's.
        QTest::addColumn<bool>("camera");
        const int share = HttpServer::MaxConnectionsPerPeer;
        QTest::newRow("a camera's 2 uploads, an attacker comes") << 2 << share << 62 << "127.0.0.200"
                                                                 << "crowd" << false;
        QTest::newRow("a camera's 3 uploads, an attacker comes") << 3 << share << 61 << "127.0.0.200"
                                                                 << "crowd" << false;
        QTest::newRow("64 addresses idle, a camera comes") << 0 << share << 64 << "127.0.0.20"
                                                           << "crowd" << false;
        QTest::newRow("64 uploads from 4 addresses, another comes") << 64 << share << 0 << "127.0.0.200"
                                                                    << "upload" << false;
        QTest::newRow("64 uploads from 64 addresses, another comes") << 64 << 1 << 0 << "127.0.0.200"
                                                                     << "" << false;
        // A configured camera keeps its place: an upload from another address
        // gives way, however well it keeps pace.
        QTest::newRow("64 uploads from 64 addresses, a configured camera comes")
            << 64 << 1 << 0 << "127.0.0.200"
            << "upload" << true;
    }

    void crowdedListener() {
        QFETCH(int, uploads);
        QFETCH(int, perAddress);
        QFETCH(int, idle);
        QFETCH(QString, newcomer);
        QFETCH(QString, closedForIt);
        QFETCH(bool, camera);
        QCOMPARE(uploads + idle, HttpServer::MaxConnections);
        if (camera)
            mServer->setReservedAddresses({QHostAddress(newcomer)});
        const int bodySize = 1000;
        const QByteArray head =
            "POST /image HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n";

        // Filling the listener takes long under the sanitizers: nothing may end
        // by its idle time-out, nor an upload stall or fall behind, before the
        // newcomer comes.
        mServer->setIdleTimeout(120000);
        mServer->setBodyStallTimeout(120000);
        HttpFixture::LogCapture log;
        Clients uploading;
        for (int i = 0; i < uploads; ++i) {
            const QHostAddress from(QStringLiteral("127.0.0.%1").arg(20 + i / perAddress));
            uploading.push_back(std::make_unique<RawClient>(mPort, from));
            QVERIFY(uploading.back()->connected());
            uploading.back()->send(head + QByteArray(10, 'A'));
        }
        QTRY_COMPARE(mServer->heldBodyBytes(), qint64(uploads) * bodySize);
        Clients crowd;
        for (int i = 0; i < idle; ++i) {
            crowd.push_back(
                std::make_unique<RawClient>(mPort, QHostAddress(QStringLiteral("127.0.0.%1").arg(100 + i))));
            QVERIFY(crowd.back()->connected());
            crowd.back()->send("POST /held HTTP/1.1\r\n");
        }
        QTRY_COMPARE(mServer->openConnections(), HttpServer::MaxConnections);

        RawClient fresh(mPort, QHostAddress(newcomer));
        QVERIFY(fresh.connected());
        fresh.send("GET /heartbeat HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(fresh.closed());
        const QString dropping = QStringLiteral("[HttpServer] WARN: Dropping request from : ");
        if (closedForIt == "crowd") {
            QCOMPARE(fresh.received(), Answer);
            QTRY_VERIFY(crowd.front()->closed());
            QVERIFY(log.contains(dropping + QStringLiteral("127.0.0.100 (closed for a connection from %1, %2 "
                                                           "connections open)")
                                                .arg(newcomer)
                                                .arg(HttpServer::MaxConnections)));
        } else if (closedForIt == "upload") {
            QCOMPARE(fresh.received(), Answer);
            QTRY_VERIFY(uploading.front()->closed());
            QVERIFY(log.contains(
                dropping +
                QStringLiteral("127.0.0.20 (closed for a connection from %1, %2%3 connections open and "
                               "%4 of them from this address)")
                    .arg(newcomer, camera ? QStringLiteral("a configured camera, ") : QString())
                    .arg(HttpServer::MaxConnections)
                    .arg(perAddress)));
        } else {
            QCOMPARE(fresh.received(), QByteArray());
            QVERIFY(log.contains(dropping + QStringLiteral("%1 (%2 connections already open)")
                                                .arg(newcomer)
                                                .arg(HttpServer::MaxConnections)));
        }
        QCOMPARE(closedCount(crowd), closedForIt == "crowd" ? 1 : 0);
        const int cut = closedForIt == "upload" ? 1 : 0;
        QCOMPARE(closedCount(uploading), cut);

        for (const std::unique_ptr<RawClient>& upload : uploading) {
            if (!upload->closed())
                upload->send(QByteArray(bodySize - 10, 'A'));
        }
        QTRY_COMPARE(closedCount(uploading), uploads);
        for (size_t i = 0; i < uploading.size(); ++i)
            QCOMPARE(uploading[i]->received(), i < size_t(cut) ? QByteArray() : Answer);
        int images = 0;
        for (const auto& received : qAsConst(mReceived))
            images +=
                received.second.path == QStringLiteral("/image") && received.second.body.size() == bodySize;
        QCOMPARE(images, uploads - cut);
    }

    // Bodies that trickle in a few bytes at a time, however steadily, are not
    // arriving: a camera's request takes the place of one, whether the trickle
    // comes from a few addresses or from as many as there are places.
    void tricklingBodies_data() {
        QTest::addColumn<int>("perAddress");
        QTest::newRow("4 addresses, 16 each") << HttpServer::MaxConnectionsPerPeer;
        QTest::newRow("64 addresses, 1 each") << 1;
    }

    void tricklingBodies() {
        QFETCH(int, perAddress);
        const int bodySize = 100000;
        const QByteArray head =
            "POST /image HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n";

        // Only the trickle's pace may make a place: no connection ends by its
        // idle time-out, and each is sent its bytes well within the stall time.
        mServer->setIdleTimeout(120000);
        HttpFixture::LogCapture log;
        Clients trickling;
        QTimer trickle;
        trickle.setInterval(100);
        QObject::connect(&trickle, &QTimer::timeout, [&trickling]() {
            for (const std::unique_ptr<RawClient>& client : trickling) {
                if (!client->closed())
                    client->send("AA");
            }
        });
        trickle.start();
        for (int i = 0; i < HttpServer::MaxConnections; ++i) {
            const QHostAddress from(QStringLiteral("127.0.0.%1").arg(20 + i / perAddress));
            trickling.push_back(std::make_unique<RawClient>(mPort, from));
            QVERIFY(trickling.back()->connected());
            trickling.back()->send(head + "AA");
        }
        QTRY_COMPARE(mServer->heldBodyBytes(), qint64(HttpServer::MaxConnections) * bodySize);

        const QHostAddress camera(QStringLiteral("127.0.0.200"));
        QVERIFY(heartbeatUntilAnswered(mPort, camera, 50) > 0);
        QCOMPARE(mReceived.size(), 1);
        QCOMPARE(peer(0), camera);
        QTRY_COMPARE(closedCount(trickling), 1);
        QCOMPARE(log.withPrefix("[HttpServer] WARN: Dropping request from : 127.0.0.")
                     .filter(QStringLiteral("(closed for a connection from 127.0.0.200, %1 connections open")
                                 .arg(HttpServer::MaxConnections))
                     .size(),
                 1);
    }

    // A configured camera's upload slower than the floor, among a crowd just as
    // slow from a few addresses or from many, is not cut for the newcomers that
    // fill the listener: the crowd's connections make room, and closing them is
    // logged once per address and interval, not once per connection.
    void slowCameraKeepsItsPlace_data() {
        QTest::addColumn<int>("perAddress");
        QTest::newRow("4 addresses crowd") << HttpServer::MaxConnectionsPerPeer;
        QTest::newRow("63 addresses crowd") << 1;
    }

    void slowCameraKeepsItsPlace() {
        QFETCH(int, perAddress);
        const int bodySize = 100000;
        const QByteArray head =
            "POST /image HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n";
        const QHostAddress camera(QStringLiteral("127.0.0.200"));
        mServer->setReservedAddresses({camera});
        mServer->setIdleTimeout(120000);
        const int intervalMsec = 500;
        mServer->setRefusalLogInterval(intervalMsec);
        HttpFixture::LogCapture log;

        // Everyone trickles a few bytes at a time, the camera first: its
        // connection is the one silent the longest.
        Clients trickling;
        QTimer trickle;
        trickle.setInterval(100);
        QObject::connect(&trickle, &QTimer::timeout, [&trickling]() {
            for (const std::unique_ptr<RawClient>& client : trickling) {
                if (!client->closed())
                    client->send("AA");
            }
        });
        trickling.push_back(std::make_unique<RawClient>(mPort, camera));
        QVERIFY(trickling.back()->connected());
        trickling.back()->send(head + "AA");
        trickle.start();
        const int crowd = HttpServer::MaxConnections - 1;
        for (int i = 0; i < crowd; ++i) {
            const QHostAddress from(QStringLiteral("127.0.0.%1").arg(20 + i / perAddress));
            trickling.push_back(std::make_unique<RawClient>(mPort, from));
            QVERIFY(trickling.back()->connected());
            trickling.back()->send(head + "AA");
        }
        QTRY_COMPARE(mServer->heldBodyBytes(), qint64(HttpServer::MaxConnections) * bodySize);
        // None keeps pace.
        QTest::qWait(2 * HttpServer::BodyStallTimeout);

        // Newcomers, each from an address of its own, that stay and trickle too.
        const int newcomers = 6;
        for (int i = 0; i < newcomers; ++i) {
            trickling.push_back(
                std::make_unique<RawClient>(mPort, QHostAddress(QStringLiteral("127.0.0.%1").arg(150 + i))));
            QVERIFY(trickling.back()->connected());
            trickling.back()->send("POST /image HTTP/1.1\r\n");
            QTRY_COMPARE(closedCount(trickling), i + 1);
        }
        QVERIFY(!trickling.front()->closed());
        QCOMPARE(mServer->openConnections(), HttpServer::MaxConnections);

        // Each address whose connections were closed is named once at once,
        // and the rest from it are counted when the interval ends: on one line,
        // or on more when the closings spread over more than one interval (a
        // loaded machine), never one of them left out.
        QMap<QString, int> closedFrom;
        for (int i = 1; i <= crowd; ++i) {
            if (trickling[size_t(i)]->closed())
                ++closedFrom[QStringLiteral("127.0.0.%1").arg(20 + (i - 1) / perAddress)];
        }
        for (auto address = closedFrom.cbegin(); address != closedFrom.cend(); ++address) {
            const QString named =
                "[HttpServer] WARN: Dropping request from : " + address.key() + " (closed for ";
            QCOMPARE(log.withPrefix(named).size(), 1);
            const QRegularExpression counted(
                QStringLiteral(R"(^\[HttpServer\] WARN: Closed (\d+) more connections from : %1 in )")
                    .arg(QRegularExpression::escape(address.key())));
            const auto countedClosings = [&]() {
                int sum = 0;
                for (const QString& line : log.withPrefix("[HttpServer] WARN: Closed ")) {
                    const QRegularExpressionMatch match = counted.match(line);
                    if (match.hasMatch())
                        sum += match.captured(1).toInt();
                }
                return sum;
            };
            QTRY_COMPARE_WITH_TIMEOUT(countedClosings(), address.value() - 1, 10 * intervalMsec);
        }
        QCOMPARE(log.withPrefix("[HttpServer] WARN: Dropping request from : 127.0.0.200").size(), 0);

        // The camera's upload ends whole (what goes beyond its body is dropped).
        trickle.stop();
        trickling.front()->send(QByteArray(bodySize, 'A'));
        QTRY_VERIFY(trickling.front()->closed());
        QCOMPARE(trickling.front()->received(), Answer);
        QCOMPARE(mReceived.size(), 1);
        QCOMPARE(peer(0), camera);
        QCOMPARE(request(0).body.size(), bodySize);
    }

    // Every address of an IPv6 /64 counts as one: taking another costs a host
    // given the prefix nothing.
    void countedAddress_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("counted");
        QTest::newRow("IPv4") << "192.0.2.7"
                              << "192.0.2.7";
        QTest::newRow("IPv4, IPv4-mapped") << "::ffff:192.0.2.7"
                                           << "192.0.2.7";
        QTest::newRow("IPv4 neighbour apart") << "192.0.2.8"
                                              << "192.0.2.8";
        QTest::newRow("IPv6") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                              << "2001:db8:1:2::";
        QTest::newRow("IPv6, same /64") << "2001:db8:1:2::1"
                                        << "2001:db8:1:2::";
        QTest::newRow("IPv6, same /64, last address") << "2001:db8:1:2:ffff:ffff:ffff:ffff"
                                                      << "2001:db8:1:2::";
        QTest::newRow("IPv6, next /64") << "2001:db8:1:3::1"
                                        << "2001:db8:1:3::";
        QTest::newRow("IPv6 link-local with scope") << "fe80::1:2%lo"
                                                    << "fe80::";
        QTest::newRow("IPv6 loopback") << "::1"
                                       << "::";
    }

    void countedAddress() {
        QFETCH(QString, peer);
        QFETCH(QString, counted);
        QCOMPARE(HttpServer::countedAddress(QHostAddress(peer)), QHostAddress(counted));
    }

    // A body keeps up while its bytes pay for the time at 1000 bytes a second,
    // with at most a second saved up. Times in msec from the head's end.
    void bodyPace_data() {
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("until");
        QTest::addColumn<QList<int>>("keepsUp");
        QTest::addColumn<QList<int>>("fallsBehind");
        QTest::newRow("nothing after the head")
            << 0 << 0 << 0 << QList<int>{0, 999} << QList<int>{1000, 5000};
        QTest::newRow("at the rate") << 100 << 100 << 60000 << QList<int>{999, 30050, 60999}
                                     << QList<int>{61000};
        QTest::newRow("half the rate")
            << 100 << 50 << 60000 << QList<int>{1500, 1949} << QList<int>{1950, 2500, 30050};
        QTest::newRow("2 bytes each 100 msec")
            << 100 << 2 << 60000 << QList<int>{500} << QList<int>{1100, 30050};
        QTest::newRow("a burst, then nothing")
            << 10 << 10000000 << 10 << QList<int>{1009} << QList<int>{1010, 5000};
    }

    void bodyPace() {
        QFETCH(int, every);
        QFETCH(int, bytes);
        QFETCH(int, until);
        QFETCH(QList<int>, keepsUp);
        QFETCH(QList<int>, fallsBehind);

        QList<QPair<int, bool>> checks;
        for (int at : keepsUp)
            checks.append({at, true});
        for (int at : fallsBehind)
            checks.append({at, false});
        for (const auto& check : qAsConst(checks)) {
            BodyPace pace(1000, 1000);
            pace.start(0);
            for (int at = every; every > 0 && at <= std::min(until, check.first); at += every)
                pace.add(bytes, at);
            QVERIFY2(pace.keepsUp(check.first) == check.second, qPrintable(QString::number(check.first)));
        }
    }

    // Behind, a body must make up what it owes before it counts as arriving
    // again; bytes count whatever pieces they come in.
    void bodyPaceMakesUp() {
        BodyPace pace(1000, 1000);
        pace.start(0);
        QVERIFY(!pace.keepsUp(3000));
        pace.add(1500, 3000);
        QVERIFY(!pace.keepsUp(3000));
        pace.add(600, 3000);
        QVERIFY(pace.keepsUp(3000));
        QVERIFY(!pace.keepsUp(3100));
        pace.add(100000, 3000);
        QVERIFY(pace.keepsUp(3999));
        QVERIFY(!pace.keepsUp(4000));
    }

    void curl_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");

        QByteArray image;
        for (int i = 0; image.size() < 2 * 1024 * 1024; ++i)
            image += QByteArray::number(i * 7919).toBase64();

        QTest::newRow("JSON reading with query")
            << QStringList{"-H", "Content-Type: application/json"} << "/alpr/plate?id=3"
            << QByteArray(R"({"plate":"ABC123"})") << "POST"
            << "/alpr/plate";
        QTest::newRow("2 MiB Base64 image") << QStringList{"-H", "Expect:"} << "/ccr/image" << image << "POST"
                                            << "/ccr/image";
        QTest::newRow("GET without body") << QStringList() << "/heartbeat" << QByteArray() << "GET"
                                          << "/heartbeat";
    }

    void curl() {
        QFETCH(QStringList, options);
        QFETCH(QString, target);
        QFETCH(QByteArray, body);
        QFETCH(QString, method);
        QFETCH(QString, path);

        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(body);
        file.flush();

        QStringList arguments{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"};
        arguments += options;
        if (!body.isEmpty())
            arguments += QStringList{"--data-binary", "@" + file.fileName()};
        arguments += QStringLiteral("http://127.0.0.1:%1%2").arg(mPort).arg(target);

        // The server runs in this event loop, so curl runs beside it.
        QProcess curl;
        QSignalSpy finished(&curl, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        curl.start("curl", arguments);
        QVERIFY(finished.wait(30000));
        QCOMPARE(curl.exitCode(), 0);
        QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));

        QCOMPARE(mReceived.size(), 1);
        QCOMPARE(request(0).method, method);
        QCOMPARE(request(0).path, path);
        QCOMPARE(request(0).body.size(), body.size());
        QVERIFY(request(0).body == body);
        QCOMPARE(peer(0), QHostAddress(QHostAddress::LocalHost));
    }

    void listenFailure_data() {
        QTest::addColumn<bool>("portInUse");
        QTest::addColumn<QString>("logged");
        QTest::newRow("port in use") << true << "[HttpServer] ERROR: Failed to listen : ";
        QTest::newRow("port out of range")
            << false << "[HttpServer] ERROR: Failed to listen : Invalid port 70000";
    }

    void listenFailure() {
        QFETCH(bool, portInUse);
        QFETCH(QString, logged);

        QTcpServer occupier;
        int port = 70000;
        if (portInUse) {
            QVERIFY(occupier.listen(QHostAddress::Any, 0));
            port = occupier.serverPort();
        }
        HttpFixture::LogCapture log;
        HttpServer server;
        QVERIFY(!server.listen(port));
        QVERIFY(log.contains(
            QStringLiteral("[HttpServer] Listening for HTTP requests on : 0.0.0.0:%1").arg(port)));
        QCOMPARE(log.withPrefix(logged).size(), 1);
    }

    void relistenAndClose() {
        HttpFixture::LogCapture log;
        // The system may hand the port just given up out again.
        int second = mPort;
        for (int attempt = 0; attempt < 5 && second == mPort; ++attempt) {
            QVERIFY(mServer->listen(0));
            second = mServer->serverPort();
        }
        QVERIFY(second > 0 && second != mPort);

        RawClient old(mPort);
        QVERIFY(!old.connected());
        RawClient current(second);
        QVERIFY(current.connected());
        current.send("GET /a HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(mReceived.size(), 1);

        mServer->close();
        QVERIFY(log.contains("[HttpServer] Stopped listening for HTTP requests"));
        RawClient after(second);
        QVERIFY(!after.connected());
        mServer->close();
        QCOMPARE(log.all().filter("Stopped listening").size(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_HttpServer)
#include "tst_httpserver.moc"
