/*
 * Accepts TCP connections, reads one HTTP request from each, hands it on through requestReceived,
 * answers with a fixed 200 and closes. onNewConnection admits a peer and gives it a Connection
 * that the socket's handlers share; each chunk of data then goes through handleRequest, which
 * feeds the Parser, books the body with admitBody and returns an Outcome for the handler to act
 * on. The Connections keep their counts in one shared Load, from which the limits per address and
 * in total are checked. When a total is reached, roomFor picks an open connection to close or
 * leaves the newcomer to be refused. The closing flag must be set before a socket is closed,
 * because the disconnected handler would otherwise report a request cut short.
 */
#include "transport/HttpServer.h"

#include "app/Log.h"
#include "app/Utils.h"
#include "transport/BodyPace.h"
#include "transport/RefusalLog.h"

#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>

namespace {

const LogTag httpServerLog("HttpServer");

// It carries no Content-Length, so the end of the connection marks the end of the answer; the
// socket has to be closed after it.
const QByteArray Answer = QByteArrayLiteral("HTTP/1.1 200 OK\r\n\r\n");

// The dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses; the
// cameras are known by their IPv4 addresses.
QHostAddress plainAddress(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : address;
}

// Stricter than toLongLong, which would also take a sign: "+5", "-5" and an empty text all fail
// here. The cast is needed because isdigit is undefined for negative char values.
bool isDecimal(const QByteArray& text) {
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(),
                                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

} // namespace

// The receive state of one connection; it ends with the connection, and gives
// back its part of the listener's load then, or earlier when it is closed to
// make room for another.
struct HttpServer::Connection {
    // Books the connection under its counted address, creating that address's entry if it is the
    // first one. From here until release(), the load holds a plain pointer to this object.
    Connection(std::shared_ptr<Load> sharedLoad, const QHostAddress& address, QTcpSocket* connection)
        : load(std::move(sharedLoad))
        , peer(address)
        , counted(countedAddress(address))
        , socket(connection) {
        ++load->connections;
        ++load->peers[counted].connections;
        load->open.append(this);
        touch();
    }
    ~Connection() { release(); }
    // A copy would give back the same share a second time, and the load's list knows only the
    // original's address.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The clock is a counter that moves on with each touch, not a time, so lastActive gives a
    // strict order from the longest unused connection to the latest.
    void touch() { lastActive = ++load->clock; }

    // The size is kept in heldBodyBytes so that release() subtracts exactly what was added here.
    // admitBody calls this at most once for a connection.
    void holdBody(qint64 size) {
        heldBodyBytes = size;
        load->bodyBytes += size;
        load->peers[counted].bodyBytes += size;
    }

    // Runs at eviction and again in the destructor; the flag makes the second call do nothing, or
    // the counts would drop twice.
    void release() {
        if (released)
            return;
        released = true;
        --load->connections;
        load->bodyBytes -= heldBodyBytes;
        // Looked up with find, since operator[] would create an entry. The entry goes with the
        // address's last connection, so the map holds only addresses that have one open.
        const auto held = load->peers.find(counted);
        if (held != load->peers.end()) {
            held->bodyBytes -= heldBodyBytes;
            if (--held->connections <= 0)
                load->peers.erase(held);
        }
        load->open.removeOne(this);
    }

    // Shared, because the handlers that keep a Connection alive can outlast the server's own
    // members during its destruction, and release() still needs the counts then.
    const std::shared_ptr<Load> load;
    const QHostAddress peer;
    const QHostAddress counted;
    // Clears itself when the socket is deleted, so evict() can test it before use.
    const QPointer<QTcpSocket> socket;
    Parser parser;
    QTimer* idle = nullptr;
    bool closing = false;
    bool released = false;
    bool bodyAdmitted = false;
    qint64 heldBodyBytes = 0;
    quint64 lastActive = 0;
    // Replaced in admitBody, which applies the configured stall time-out; isArriving reads it only
    // after that.
    BodyPace pace{MinBodyRate, BodyStallTimeout};
};

// Takes the data in whatever pieces it arrives. While mHeadEnd is negative the bytes collect in
// mBuffer; after that they go straight to mBody. Once the status is anything but Incomplete it is
// final, and further data is ignored.
HttpServer::Parser::Status HttpServer::Parser::feed(const QByteArray& data) {
    if (mStatus != Incomplete || data.isEmpty())
        return mStatus;
    mReceived = true;

    if (mHeadEnd < 0) {
        // Up to three bytes of a four-byte blank line may have come with the previous chunk. With
        // 100 bytes buffered the search starts at 97, which finds a split end without scanning the
        // whole head again.
        const int searchFrom = std::max(0, mBuffer.size() - 3);
        mBuffer.append(data);
        if (!findHeadEnd(searchFrom)) {
            // Whatever comes later, the head would end beyond the limit.
            if (mBuffer.size() >= MaxHeadSize)
                return reject(QStringLiteral("head longer than %1 bytes").arg(MaxHeadSize));
            return Incomplete;
        }
        // The check above covers only a head whose end has not been seen; this one covers an end
        // that arrives in the same chunk that passes the limit.
        if (mBodyOffset > MaxHeadSize)
            return reject(QStringLiteral("head longer than %1 bytes").arg(MaxHeadSize));
        // On failure readLength has already set the status through reject().
        if (!readLength())
            return mStatus;
        // The peer chooses this length, so the memory is reserved only after readLength has held
        // it against MaxBodySize.
        mBody.reserve(mContentLength);
        // Bytes beyond the body are dropped.
        mBody.append(mBuffer.constData() + mBodyOffset,
                     std::min(mBuffer.size() - mBodyOffset, mContentLength));
        // Only the head is still needed, for the request line that finish() reads.
        mBuffer.truncate(mBodyOffset);
    } else {
        // Greater than zero here, as a full body would have ended the Incomplete state. With a
        // length of 10 and 7 bytes received, a chunk of 5 adds 3 and the rest is dropped.
        const int missing = mContentLength - mBody.size();
        mBody.append(data.constData(), std::min(missing, data.size()));
    }

    // A request without a body has length 0 and so finishes as soon as its head is complete.
    if (mBody.size() < mContentLength)
        return Incomplete;
    return finish();
}

bool HttpServer::Parser::findHeadEnd(int from) {
    // The earliest blank line ends the head, whether its lines end in CR LF or
    // in a bare LF.
    const int crlf = mBuffer.indexOf("\r\n\r\n", from);
    const int lf = mBuffer.indexOf("\n\n", from);
    if (crlf < 0 && lf < 0)
        return false;
    // mHeadEnd is where the blank line's sequence starts and mBodyOffset is just past it: a CR LF
    // match at 60 puts the body at 64, a bare LF match at 60 puts it at 62.
    if (lf < 0 || (crlf >= 0 && crlf < lf)) {
        mHeadEnd = crlf;
        mBodyOffset = crlf + 4;
    } else {
        mHeadEnd = lf;
        mBodyOffset = lf + 2;
    }
    return true;
}

// Returns false only after reject() has set the status and the error. Lines are trimmed and
// lowercased first, so a CR left by the split and the case of header names do not matter.
bool HttpServer::Parser::readLength() {
    bool hasLength = false;
    QByteArray lengthText;
    bool encoded = false;
    const QList<QByteArray> lines = mBuffer.left(mHeadEnd).split('\n');
    for (const QByteArray& rawLine : lines) {
        const QByteArray line = rawLine.trimmed().toLower();
        // The first Content-Length counts; later ones are ignored.
        if (!hasLength && line.startsWith("content-length:")) {
            hasLength = true;
            lengthText = line.mid(15).trimmed();
        } else if (line.startsWith("transfer-encoding:") && line.mid(18).trimmed() != "identity") {
            encoded = true;
        }
    }

    // A chunked body would be taken for an empty one and lost.
    if (encoded) {
        reject(QStringLiteral("unsupported Transfer-Encoding"));
        return false;
    }
    if (!hasLength) {
        mContentLength = 0;
        return true;
    }
    // Ten digits reach at most 9999999999, which fits a qint64, so the conversion below cannot
    // overflow. Leading zeros count towards the ten.
    if (!isDecimal(lengthText) || lengthText.size() > 10) {
        reject(QStringLiteral("invalid Content-Length"));
        return false;
    }
    const qint64 length = lengthText.toLongLong();
    if (length > MaxBodySize) {
        reject(QStringLiteral("body of %1 bytes, more than %2").arg(length).arg(MaxBodySize));
        return false;
    }
    // Narrowed only after the bound check, since ten digits can exceed an int.
    mContentLength = static_cast<int>(length);
    return true;
}

HttpServer::Parser::Status HttpServer::Parser::finish() {
    // Built once: every request of the process goes through it.
    static const QRegularExpression requestLine(QStringLiteral("^(\\w+)\\s+([^\\s?]+)"));

    // Within the first line only: a blank also matches its line break, and a line
    // without a path would take the next header's name for one.
    const int lineEnd = mBuffer.indexOf('\n');
    // In a head of one line, the first LF belongs to the blank line: for "GET / HTTP/1.1" ended by
    // two CR LF, mHeadEnd is 14 and the LF is at 15, so the cut is made at 14 and leaves out the
    // CR.
    QByteArray line = mBuffer.left(lineEnd < 0 || lineEnd > mHeadEnd ? mHeadEnd : lineEnd);
    // A zero byte ends the line, so neither the method nor the path can contain one.
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);
    const QRegularExpressionMatch match = requestLine.match(QString::fromUtf8(line));
    mBuffer = QByteArray();
    if (!match.hasMatch()) {
        mBody = QByteArray();
        // Kept apart from Rejected because handleRequest still answers such a request, while a
        // rejected one is cut off.
        mStatus = Unmatched;
        return mStatus;
    }

    mRequest.method = match.captured(1);
    // The pattern stops at a blank or a question mark: "GET /a/b?id=3 HTTP/1.1" gives the path
    // "/a/b", without the query.
    mRequest.path = match.captured(2);
    mRequest.body = std::move(mBody);
    mBody = QByteArray();
    mStatus = Complete;
    return mStatus;
}

// Final, as feed() takes no more data after it. Assigning empty arrays frees the memory at once,
// although the connection may last a little longer.
HttpServer::Parser::Status HttpServer::Parser::reject(const QString& error) {
    mBuffer = QByteArray();
    mBody = QByteArray();
    mError = error;
    mStatus = Rejected;
    return mStatus;
}

// The address under which limits and reservations are kept. An IPv6 host can usually pick any
// address within its /64 network, so the last eight bytes are zeroed and the whole network shares
// one count; an IPv4 address counts by itself.
QHostAddress HttpServer::countedAddress(const QHostAddress& peer) {
    const QHostAddress plain = plainAddress(peer);
    if (plain.protocol() != QAbstractSocket::IPv6Protocol)
        return plain;
    Q_IPV6ADDR prefix = plain.toIPv6Address();
    std::fill(std::begin(prefix.c) + 8, std::end(prefix.c), quint8(0));
    return QHostAddress(prefix);
}

QString HttpServer::countedText(const QHostAddress& peer) {
    const QHostAddress counted = countedAddress(peer);
    return counted.protocol() == QAbstractSocket::IPv6Protocol ? counted.toString() + QStringLiteral("/64")
                                                               : counted.toString();
}

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
    , mServer(new QTcpServer(this))
    , mLoad(std::make_shared<Load>())
    , mRefusals(new RefusalLog(httpServerLog, this))
    , mAccepted(mRefusals->addKind(QtDebugMsg, QStringLiteral("New connection received from : "),
                                   QStringLiteral("Accepted"), QStringLiteral("connections"))) {
    // Each Drop cause gets a kind from its own addKind call, and dropped() uses the cause as the
    // index.
    for (int& kind : mDropped)
        kind = mRefusals->addKind(QtWarningMsg, QStringLiteral("WARN: Dropping request from : "),
                                  QStringLiteral("Dropped"), QStringLiteral("requests"));
    mLoad->uptime.start();
    // By name, for queued connections and signal spies on requestReceived.
    qRegisterMetaType<QHostAddress>("QHostAddress");
    qRegisterMetaType<HttpServer::Request>("HttpServer::Request");
    connect(mServer, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

// A listener already open is closed first, so after a failure, even for an invalid port, nothing
// is listening. Port 0 lets the system choose one, which serverPort() then tells.
bool HttpServer::listen(int port) {
    if (mServer->isListening())
        mServer->close();
    httpServerLog.info() << "Listening for HTTP requests on : 0.0.0.0:" << port;
    // A port out of range would otherwise be cut to 16 bits and open another port.
    if (port < 0 || port > 65535) {
        httpServerLog.critical() << "ERROR: Failed to listen : Invalid port " << port;
        return false;
    }
    if (!mServer->listen(QHostAddress::Any, static_cast<quint16>(port))) {
        httpServerLog.critical() << "ERROR: Failed to listen : " << Utils::loggable(mServer->errorString());
        return false;
    }
    return true;
}

// Only stops accepting; connections already taken in run on to their answer or time-out.
void HttpServer::close() {
    if (!mServer->isListening())
        return;
    httpServerLog.info() << "Stopped listening for HTTP requests";
    mServer->close();
}

int HttpServer::serverPort() const {
    return mServer->isListening() ? mServer->serverPort() : 0;
}

int HttpServer::openConnections() const {
    return mLoad->connections;
}

qint64 HttpServer::heldBodyBytes() const {
    return mLoad->bodyBytes;
}

// A timer already running keeps its interval; the new value applies when a connection is accepted
// or next receives data.
void HttpServer::setIdleTimeout(int msec) {
    mIdleTimeout = msec;
}

// Applies to bodies admitted from now on, since each takes the value when its pace is set up.
void HttpServer::setBodyStallTimeout(int msec) {
    mBodyStallTimeout = msec;
}

void HttpServer::setRefusalLogInterval(int msec) {
    mRefusals->setInterval(msec);
}

// Replaces the whole set. Entries are stored in counted form, so an IPv6 camera reserves its
// entire /64 network.
void HttpServer::setReservedAddresses(const QList<QHostAddress>& addresses) {
    mReserved.clear();
    for (const QHostAddress& address : addresses)
        mReserved.insert(countedAddress(address));
}

void HttpServer::onNewConnection() {
    while (QTcpSocket* connection = mServer->nextPendingConnection()) {
        const QHostAddress peer = plainAddress(connection->peerAddress());
        // A refused one is left to the refusal log, which a peer that keeps
        // knocking cannot fill.
        if (!admitConnection(peer)) {
            connection->abort();
            connection->deleteLater();
            continue;
        }
        // At debug, and once an interval per address: a host on the network
        // that keeps connecting writes no line per connection.
        mRefusals->note(mAccepted, peer.toString(), countedText(peer));
        // The handlers below hold this by shared pointer. When the socket is deleted they go with
        // it, and the last one to go ends the Connection and gives back its load.
        auto state = std::make_shared<Connection>(mLoad, peer, connection);
        // Limits what Qt reads ahead, so a peer cannot pile up a large body in the socket before
        // its head has been parsed and the body admitted.
        connection->setReadBufferSize(ReadChunkBytes);

        // Bounds how long a silent or stalled peer holds its connection and buffer.
        state->idle = new QTimer(connection);
        state->idle->setSingleShot(true);
        state->idle->start(mIdleTimeout);

        connect(connection, &QTcpSocket::readyRead, this, [this, state, connection]() {
            const QByteArray data = connection->readAll();
            if (state->closing)
                return;
            // Restarted by each arrival, so the time-out measures silence and not the length of
            // the whole request.
            state->idle->start(mIdleTimeout);
            state->touch();

            const QPointer<QTcpSocket> alive(connection);
            switch (handleRequest(*state, data)) {
            case Outcome::Waiting:
                break;
            case Outcome::Answer:
                // The receiver of the request may have closed the listener.
                if (!alive)
                    return;
                state->closing = true;
                connection->write(Answer);
                connection->disconnectFromHost();
                break;
            case Outcome::Drop:
                // Set first, because abort() emits disconnected at once and that handler would
                // report the drop a second time.
                state->closing = true;
                connection->abort();
                break;
            }
        });

        // Also ends an answered connection whose peer does not let the close complete; that one is
        // aborted without a report.
        connect(state->idle, &QTimer::timeout, this, [this, state, connection, timeout = mIdleTimeout]() {
            if (!state->closing)
                dropped(*state, Drop::Silent, QStringLiteral("no data for %1 msec").arg(timeout));
            state->closing = true;
            connection->abort();
        });

        connect(connection, &QTcpSocket::disconnected, this, [this, state]() {
            if (!state->closing && state->parser.hasData())
                dropped(*state, Drop::ClosedEarly,
                        QStringLiteral("connection closed before the request was complete"));
            state->closing = true;
            state->idle->stop();
        });
        // The socket itself is the context here, so this does not depend on the listener. Deferred
        // deletion lets handlers still running on the socket finish.
        connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    }
}

// The chunk is parsed first because the body's size is known only from the head. Admission comes
// before the status is looked at, so a body over the bounds is dropped whatever the parser
// returned.
HttpServer::Outcome HttpServer::handleRequest(Connection& connection, const QByteArray& data) {
    Parser& parser = connection.parser;
    const Parser::Status status = parser.feed(data);
    // The chunk that gets the body admitted only starts the pace; the chunks after it are counted.
    if (connection.bodyAdmitted)
        connection.pace.add(data.size(), mLoad->uptime.elapsed());
    else if (!admitBody(connection))
        return Outcome::Drop;
    switch (status) {
    case Parser::Incomplete:
        return Outcome::Waiting;
    case Parser::Rejected:
        dropped(connection, Drop::Rejected, parser.error());
        return Outcome::Drop;
    case Parser::Unmatched:
        dropped(connection, Drop::Unmatched, QStringLiteral("malformed request line"));
        return Outcome::Answer;
    case Parser::Complete:
        break;
    }
    const Request& request = parser.request();
    httpServerLog.debug() << QStringLiteral("HTTP request received : method=%1, path=%2")
                                 .arg(Utils::loggable(request.method), Utils::loggable(request.path));
    // Directly connected receivers run before the answer is written, and the caller therefore
    // checks that the socket still exists.
    emit requestReceived(connection.peer, request);
    return Outcome::Answer;
}

bool HttpServer::admitConnection(const QHostAddress& peer) {
    const QHostAddress counted = countedAddress(peer);
    // Tested before the total, so an address at its own limit is refused without costing another
    // connection its place. value() adds no entry for an address that is turned away.
    if (mLoad->peers.value(counted).connections >= MaxConnectionsPerPeer) {
        refuse(peer,
               QStringLiteral("%1 connections already open from this address").arg(MaxConnectionsPerPeer));
        return false;
    }
    if (mLoad->connections < MaxConnections)
        return true;
    // One eviction is enough, as release() lowers the count at once and the newcomer is booked
    // only after this returns.
    const Room room = roomFor(peer, 1, false);
    if (room.victim) {
        evict(*room.victim, room.reason);
        return true;
    }
    refuse(peer, QStringLiteral("%1 connections already open").arg(MaxConnections));
    return false;
}

// True also means there is nothing to admit, either because it was done before or because no body
// is being received.
bool HttpServer::admitBody(Connection& connection) {
    if (connection.bodyAdmitted || !connection.parser.receivingBody())
        return true;
    const qint64 size = connection.parser.bodySize();
    if (mLoad->peers.value(connection.counted).bodyBytes + size > MaxBodyBytesPerPeer) {
        dropped(connection, Drop::OverBodyBounds,
                QStringLiteral("body of %1 bytes, bodies held from this address would exceed %2 bytes")
                    .arg(size)
                    .arg(MaxBodyBytesPerPeer));
        return false;
    }
    // One victim may free too little, so this repeats until the body fits or no candidate is left.
    // Each eviction shortens the list of open connections, which ends the loop. Connections closed
    // on the way stay closed even if the body is then refused.
    while (mLoad->bodyBytes + size > MaxBufferedBodyBytes) {
        // This connection cannot be its own victim: it holds no body bytes yet, and the comparison
        // of shares skips its address.
        const Room room = roomFor(connection.peer, size, true);
        if (room.victim) {
            evict(*room.victim, room.reason);
            continue;
        }
        dropped(connection, Drop::OverBodyBounds,
                QStringLiteral("body of %1 bytes, bodies held would exceed %2 bytes")
                    .arg(size)
                    .arg(MaxBufferedBodyBytes));
        return false;
    }
    connection.bodyAdmitted = true;
    connection.holdBody(size);
    connection.pace = BodyPace(MinBodyRate, mBodyStallTimeout);
    connection.pace.start(mLoad->uptime.elapsed());
    return true;
}

// Other addresses' connections first, by the rules of the header; a camera's
// only for another camera, once no other address holds any.
HttpServer::Room HttpServer::roomFor(const QHostAddress& peer, qint64 size, bool forBody) const {
    const QHostAddress counted = countedAddress(peer);
    const bool camera = isReserved(counted);
    const QString wanted = forBody ? QStringLiteral("closed for a body from %1").arg(peer.toString())
                                   : QStringLiteral("closed for a connection from %1").arg(peer.toString());
    const QString full = forBody
                             ? QStringLiteral("bodies held would exceed %1 bytes").arg(MaxBufferedBodyBytes)
                             : QStringLiteral("%1 connections open").arg(MaxConnections);
    // What the victim's address holds.
    const auto share = [this, forBody](const Connection& victim) {
        const PeerLoad held = mLoad->peers.value(victim.counted);
        return forBody ? QStringLiteral(" and %1 of them are from this address").arg(held.bodyBytes)
                       : QStringLiteral(" and %1 of them from this address").arg(held.connections);
    };
    // The first round spares cameras and tries an inactive connection, then one from an address
    // holding more than its share. A newcomer that is no camera stops there. A camera may next
    // take a place from any other address that is not a camera's, and only in the second round
    // from cameras.
    for (const bool camerasToo : {false, true}) {
        if (camerasToo && !camera)
            break;
        if (Connection* victim = evictionCandidate(forBody, camerasToo))
            return {victim, wanted + QStringLiteral(", ") + full};
        if (Connection* victim = overShareCandidate(counted, size, forBody, camerasToo, false))
            return {victim, wanted + QStringLiteral(", ") + full + share(*victim)};
        // The last argument waives the comparison of shares, so a camera gets in even where the
        // other addresses hold less than it does.
        if (!camerasToo && camera) {
            if (Connection* victim = overShareCandidate(counted, size, forBody, false, true))
                return {victim, wanted + QStringLiteral(", a configured camera, ") + full + share(*victim)};
        }
    }
    return {};
}

// True for an admitted body that is still incomplete and keeps its pace. A connection still
// sending its head never qualifies.
bool HttpServer::isArriving(const Connection& connection) const {
    return connection.bodyAdmitted && connection.parser.status() == Parser::Incomplete &&
           connection.pace.keepsUp(mLoad->uptime.elapsed());
}

// Activity decides, not what the peer's address holds: idle connections spread
// over many addresses would otherwise lock newcomers out, and a crowd of them
// would make a camera's steady upload the one to go.
HttpServer::Connection* HttpServer::evictionCandidate(bool forBody, bool camerasToo) const {
    // Picks the one untouched for longest. It may belong to the newcomer's own address, and stays
    // null when each open connection is exempt.
    Connection* candidate = nullptr;
    for (Connection* open : qAsConst(mLoad->open)) {
        // One that has been answered is on its way out anyway; one without a
        // body frees no body bytes.
        if (open->closing || isArriving(*open) || (forBody && open->heldBodyBytes == 0) ||
            (!camerasToo && isReserved(open->counted)))
            continue;
        if (!candidate || open->lastActive < candidate->lastActive)
            candidate = open;
    }
    return candidate;
}

// Evens out what the addresses hold, one connection at a time: the address
// chosen still holds at least as much as the newcomer's afterwards, so two
// addresses never take a place back and forth.
HttpServer::Connection* HttpServer::overShareCandidate(const QHostAddress& newcomer, qint64 size,
                                                       bool forBody, bool camerasToo, bool anyShare) const {
    struct Holding {
        qint64 held = 0;
        Connection* victim = nullptr;
    };
    const auto amount = [forBody](const Connection& open) -> qint64 {
        return forBody ? open.heldBodyBytes : 1;
    };
    QHash<QHostAddress, Holding> holdings;
    for (Connection* open : qAsConst(mLoad->open)) {
        // Closing one of the newcomer's own would even out nothing. A body that is arriving
        // steadily gets no exemption here, unlike in evictionCandidate.
        if (open->closing || open->counted == newcomer || amount(*open) == 0 ||
            (!camerasToo && isReserved(open->counted)))
            continue;
        Holding& holding = holdings[open->counted];
        holding.held += amount(*open);
        if (!holding.victim || open->lastActive < holding.victim->lastActive)
            holding.victim = open;
    }

    const PeerLoad own = mLoad->peers.value(newcomer);
    // What the newcomer's address would hold once let in. With 2 connections open, a third makes
    // 3: an address with 4 keeps 3 and can give one up, an address with 3 would keep 2 and is
    // passed over.
    const qint64 newcomerAfter = (forBody ? own.bodyBytes : own.connections) + size;
    Connection* candidate = nullptr;
    qint64 candidateAfter = 0;
    for (const Holding& holding : qAsConst(holdings)) {
        const qint64 after = holding.held - amount(*holding.victim);
        // The address left with the most gives way. On a tie the longer unused victim goes, so the
        // choice does not hang on the unspecified order of the hash.
        const bool better = !candidate || after > candidateAfter ||
                            (after == candidateAfter && holding.victim->lastActive < candidate->lastActive);
        if ((anyShare || after >= newcomerAfter) && better) {
            candidate = holding.victim;
            candidateAfter = after;
        }
    }
    return candidate;
}

void HttpServer::refuse(const QHostAddress& peer, const QString& reason) {
    mRefusals->refused(peer.toString(), countedText(peer), reason);
}

void HttpServer::dropped(const Connection& connection, Drop cause, const QString& reason) {
    mRefusals->note(mDropped[size_t(cause)], connection.peer.toString(), countedText(connection.peer),
                    reason);
}

// The order matters: closing keeps the disconnected handler quiet, and release() frees the share
// at once for the caller's next check. The abort comes last; it deletes the socket only later, so
// the reference to the victim stays valid throughout.
void HttpServer::evict(Connection& victim, const QString& reason) {
    mRefusals->closed(victim.peer.toString(), countedText(victim.peer), reason);
    victim.closing = true;
    victim.release();
    if (victim.idle)
        victim.idle->stop();
    if (victim.socket)
        victim.socket->abort();
}
