#pragma once

// Readings of about 5 MiB each, posted at once to the program's camera listener
// from the addresses of its cameras (all of 127.0.0.0/8 reaches the listener),
// the way cameras post a reading with its Base64 image.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QRandomGenerator>
#include <QString>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace CameraUploads {

// A reading either kind of camera reads: a plate and a container code, and an
// image of about 5 MiB as Base64 text.
inline QByteArray readingBody() {
    QByteArray image(5 * 1024 * 1024 * 3 / 4, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char& byte : image)
        byte = char(generator.generate());
    return QByteArray(R"({"plate":"BNC1234","containercode":"MSCU1234565","confidence":0.9,"image":")") +
           image.toBase64() + R"("})";
}

// Posts `count` readings at once, in turn from each (address, path) of
// `cameras`, and waits for every connection to end. Returns how many were
// answered "200 OK".
inline int post(quint16 port, const QList<QPair<QString, QByteArray>>& cameras, int count, int msec) {
    const QByteArray body = readingBody();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        const auto& camera = cameras.at(i % cameras.size());
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(camera.first));
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write("POST " + camera.second + " HTTP/1.1\r\nHost: terminal\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\n\r\n");
        socket->write(body);
        sockets.push_back(std::move(socket));
    }
    const bool ended = QTest::qWaitFor(
        [&]() {
            return std::all_of(sockets.cbegin(), sockets.cend(),
                               [](const std::unique_ptr<QTcpSocket>& socket) {
                                   return socket->state() == QAbstractSocket::UnconnectedState;
                               });
        },
        msec);
    if (!ended)
        qWarning("Camera uploads still open after %d ms", msec);
    int answered = 0;
    for (const auto& socket : sockets) {
        if (socket->readAll().startsWith("HTTP/1.1 200"))
            ++answered;
    }
    return answered;
}

} // namespace CameraUploads
