#pragma once

// Test fixtures for the HTTP client and listener: a captured log, throw-away TLS
// certificates and the Python test server on a free 127.0.0.1 port.

#include "common/ChildProcess.h"
#include "common/Timeouts.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QtGlobal>

namespace HttpFixture {

// Records every message while it lives; messages still reach the previous
// handler (the test's output).
class LogCapture {
public:
    LogCapture() {
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }

    QStringList all() const { return lines(); }
    QStringList withPrefix(const QString& prefix) const {
        return lines().filter(QRegularExpression("^" + QRegularExpression::escape(prefix)));
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    void clear() { lines().clear(); }

private:
    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        lines().append(message);
        if (previous())
            previous()(type, context, message);
    }
};

// A CA, a server certificate for localhost and 127.0.0.1, and a client
// certificate, made fresh by openssl in a temporary directory.
class Certificates {
public:
    bool make() {
        if (!mDir.isValid())
            return false;
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        openssl.start(QStringLiteral("/bin/bash"),
                      {QStringLiteral(GATE_SOURCE_DIR "/tests/transport/make_test_certs.sh"), mDir.path()});
        return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit &&
               openssl.exitCode() == 0;
    }
    QString path(const QString& name) const { return mDir.filePath(name); }
    QString dir() const { return mDir.path(); }

private:
    QTemporaryDir mDir;
};

// tests/transport/http_test_server.py on a free port, stopped with the object.
class TestServer {
public:
    // Empty arguments give plain HTTP.
    bool start(const QStringList& arguments = {}) {
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{QStringLiteral("-u"),
                                   QStringLiteral(GATE_SOURCE_DIR "/tests/transport/http_test_server.py")} +
                           arguments);
        mTls = arguments.contains(QStringLiteral("--cert"));
        while (!mProcess.canReadLine()) {
            if (!mProcess.waitForReadyRead(Timeouts::Ready))
                return false;
        }
        const QByteArray line = mProcess.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        mPort = line.mid(5).toInt();
        return mPort > 0;
    }

    void stop() { mProcess.stop(); }

    int port() const { return mPort; }

    // A URL on this server; the path may carry a query.
    QUrl url(const QString& pathAndQuery) const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(mTls ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(mPort)
                        .arg(pathAndQuery));
    }

private:
    ChildProcess mProcess;
    int mPort = 0;
    bool mTls = false;
};

} // namespace HttpFixture
