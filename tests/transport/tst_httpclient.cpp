// The JSON HTTP client against real HTTP and HTTPS servers on 127.0.0.1.

#include "transport/HttpClient.h"

#include "HttpFixture.h"
#include "common/FreePort.h"

#include <QAuthenticator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

using Result = Deferred<int, QJsonValue>;

struct Outcome {
    bool settled = false;
    bool resolved = false;
    int status = -100;
    QJsonValue body;
    QList<QPair<int, QString>> progress;
};

std::shared_ptr<Outcome> watch(const Result& result) {
    auto outcome = std::make_shared<Outcome>();
    result
        .progress([outcome](int percentage, const QJsonValue& text) {
            outcome->progress.append({percentage, text.toString()});
        })
        .fail([outcome](int status, const QJsonValue& body) {
            *outcome = Outcome{true, false, status, body, outcome->progress};
        })
        .done([outcome](int status, const QJsonValue& body) {
            *outcome = Outcome{true, true, status, body, outcome->progress};
        });
    return outcome;
}

bool settle(const std::shared_ptr<Outcome>& outcome, int ms = 15000) {
    return QTest::qWaitFor([outcome]() { return outcome->settled; }, ms);
}

Result perform(HttpClient& client, const QString& operation, const QUrl& url, const QJsonValue& data,
               int timeout = 10000) {
    if (operation == QLatin1String("GET"))
        return client.get(url, timeout);
    if (operation == QLatin1String("DELETE"))
        return client.del(url, timeout);
    if (operation == QLatin1String("PUT"))
        return client.put(url, data, timeout);
    return client.post(url, data, timeout);
}

} // namespace

class tst_HttpClient : public QObject {
    Q_OBJECT

private:
    HttpFixture::Certificates mCerts;
    HttpFixture::TestServer mHttp;
    // Refuses every connection for the whole run.
    FreePort::Closed mRefusing;
    // Mutual TLS: the server asks for a client certificate signed by the test CA.
    HttpFixture::TestServer mHttps;

    void configureTls(HttpClient& client) {
        client.setTLSRootCA(mCerts.path("ca.crt"));
        client.setTLSCert(mCerts.path("client.crt"));
        client.setTLSKey(mCerts.path("client.key"));
    }

private slots:
    void initTestCase() {
        QVERIFY(mCerts.make());
        QVERIFY(mHttp.start());
        QVERIFY(mHttps.start({"--cert", mCerts.path("server.crt"), "--key", mCerts.path("server.key"), "--ca",
                              mCerts.path("ca.crt"), "--require-client-cert"}));
    }

    void answers_data() {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<int>("status");
        // Undefined: the reply's error text in place of the body.
        QTest::addColumn<QJsonValue>("body");

        QTest::newRow("object") << mHttp.url("/object") << true << 200
                                << QJsonValue(QJsonObject{{"a", 1}, {"b", "x"}});
        QTest::newRow("array") << mHttp.url("/array") << true << 200
                               << QJsonValue(QJsonArray{1, "two", QJsonObject{{"three", 3}}});
        QTest::newRow("empty is an empty string") << mHttp.url("/empty") << true << 200 << QJsonValue("");
        QTest::newRow("text") << mHttp.url("/text") << true << 200
                              << QJsonValue(QString::fromUtf8("hello wörld"));
        QTest::newRow("invalid JSON is an empty object")
            << mHttp.url("/invalid") << true << 200 << QJsonValue(QJsonObject());
        QTest::newRow("text up to NUL") << mHttp.url("/nul") << true << 200 << QJsonValue("abc");
        QTest::newRow("201 object") << mHttp.url("/status?code=201&body=object") << true << 201
                                    << QJsonValue(QJsonObject{{"error", "bad thing"}, {"code", 7}});
        QTest::newRow("204") << mHttp.url("/status?code=204") << true << 204 << QJsonValue("");
        QTest::newRow("404 object") << mHttp.url("/status?code=404&body=object") << false << 404
                                    << QJsonValue(QJsonObject{{"error", "bad thing"}, {"code", 7}});
        QTest::newRow("500 text") << mHttp.url("/status?code=500&body=text") << false << 500
                                  << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("400 array") << mHttp.url("/status?code=400&body=array") << false << 400
                                   << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("503 empty") << mHttp.url("/status?code=503&body=empty") << false << 503
                                   << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("connection refused")
            << QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(mRefusing.port())) << false << 0
            << QJsonValue("Connection refused");
    }

    void answers() {
        QFETCH(QUrl, url);
        QFETCH(bool, resolved);
        QFETCH(int, status);
        QFETCH(QJsonValue, body);

        HttpClient client;
        const auto outcome = watch(client.get(url, 10000));
        QVERIFY(settle(outcome));
        QCOMPARE(outcome->resolved, resolved);
        QCOMPARE(outcome->status, status);
        if (body.isUndefined()) {
            QVERIFY(outcome->body.isString());
            QVERIFY(outcome->body.toString().contains(QLatin1String("server replied")));
        } else {
            QCOMPARE(outcome->body, body);
            QCOMPARE(outcome->body.type(), body.type());
        }
    }

    void requestBodies_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<QByteArray>("sent");

        const QJsonObject object{{"a", 1}, {"b", QJsonArray{true, QJsonValue()}}};
        QTest::newRow("POST object") << "POST" << QJsonValue(object)
                                     << QByteArray(R"({"a":1,"b":[true,null]})");
        QTest::newRow("POST array") << "POST" << QJsonValue(QJsonArray{1, "x"}) << QByteArray(R"([1,"x"])");
        QTest::newRow("POST string") << "POST" << QJsonValue(QString::fromUtf8("héllo"))
                                     << QString::fromUtf8("héllo").toUtf8();
        QTest::newRow("POST number") << "POST" << QJsonValue(5) << QByteArray();
        QTest::newRow("POST null") << "POST" << QJsonValue() << QByteArray();
        QTest::newRow("PUT object") << "PUT" << QJsonValue(object)
                                    << QByteArray(R"({"a":1,"b":[true,null]})");
        QTest::newRow("PUT bool") << "PUT" << QJsonValue(true) << QByteArray();
        QTest::newRow("GET") << "GET" << QJsonValue() << QByteArray();
        QTest::newRow("DELETE") << "DELETE" << QJsonValue() << QByteArray();
    }

    void requestBodies() {
        QFETCH(QString, operation);
        QFETCH(QJsonValue, data);
        QFETCH(QByteArray, sent);

        HttpClient client;
        client.setHeader("Content-Type", "application/json");
        client.setHeader("X-Api-Key", "first");
        client.setHeader("X-Api-Key", "second");
        QCOMPARE(client.headers().size(), 2);
        QCOMPARE(client.headers().value("X-Api-Key"), QStringLiteral("second"));

        const auto outcome = watch(perform(client, operation, mHttp.url("/echo"), data));
        QVERIFY(settle(outcome));
        QVERIFY(outcome->resolved);
        const QJsonObject echo = outcome->body.toObject();
        QCOMPARE(echo.value("method").toString(), operation);
        QCOMPARE(QByteArray::fromHex(echo.value("body").toString().toLatin1()), sent);
        const QJsonObject headers = echo.value("headers").toObject();
        QCOMPARE(headers.value("content-type").toString(), QStringLiteral("application/json"));
        QCOMPARE(headers.value("x-api-key").toString(), QStringLiteral("second"));
    }

    void invalidUrl_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QUrl>("url");
        QTest::newRow("empty GET") << "GET" << QUrl();
        QTest::newRow("bad host POST") << "POST" << QUrl("http://exa mple.com/x");
    }

    void invalidUrl() {
        QFETCH(QString, operation);
        QFETCH(QUrl, url);

        HttpClient client;
        HttpFixture::LogCapture log;
        const Result result = perform(client, operation, url, QJsonObject{{"a", 1}});

        // Already rejected: a fail callback registered now runs at once.
        int status = -100;
        QJsonValue body;
        result.fail([&](int s, const QJsonValue& b) {
            status = s;
            body = b;
        });
        QCOMPARE(status, 0);
        QCOMPARE(body, QJsonValue("Invalid URL"));
        QVERIFY(log.contains("[HttpClient] ERROR: Invalid URL : "));
        QVERIFY(log.contains("[HttpClient] Performing " + operation + " request : "));
        QCOMPARE(client.findChild<QNetworkAccessManager*>(), nullptr);
    }

    void logLines() {
        HttpClient client;
        HttpFixture::LogCapture log;
        const QString url = mHttp.url("/echo").toString();

        QVERIFY(settle(watch(client.put(mHttp.url("/echo"), QJsonObject{{"a", 1}}))));
        QVERIFY(settle(watch(client.post(mHttp.url("/echo"), QJsonObject{{"a", 1}}))));
        QVERIFY(settle(watch(client.get(mHttp.url("/echo")))));

        const QStringList expected{
            "[HttpClient] Performing PUT request : " + url,
            R"([HttpClient] Data : {"a":1})",
            "[HttpClient] Creating new Network Access Manager for thread ",
            "[HttpClient] Received response for : " + url,
            "[HttpClient] Performing POST request : " + url,
            R"([HttpClient] Data : {"a":1})",
            "[HttpClient] Received response for : " + url,
            "[HttpClient] Performing GET request : " + url,
            "[HttpClient] Received response for : " + url,
        };
        QCOMPARE(log.withPrefix("[HttpClient]"), expected);
    }

    void passwordsAreNotLogged() {
        HttpClient client;
        HttpFixture::LogCapture log;
        QUrl url = mHttp.url("/redirect?to=/object");
        url.setUserName("gate");
        url.setPassword("hunter2");

        const auto outcome = watch(client.get(url));
        QVERIFY(settle(outcome));
        QVERIFY(outcome->resolved);

        const QString host = QStringLiteral("http://gate@127.0.0.1:%1").arg(mHttp.port());
        QVERIFY(log.contains("[HttpClient] Performing GET request : " + host + "/redirect?to=/object"));
        QVERIFY(log.contains("[HttpClient] WARN: Request was redirected to : " + host + "/object"));
        QVERIFY(log.contains("[HttpClient] Received response for : " + host + "/object"));
        QCOMPARE(log.all().filter("hunter2"), QStringList());
    }

    // A failure's text names the address: without its password, as its
    // receivers log it and publish it.
    void failureTextHoldsNoPassword() {
        HttpClient client;
        QUrl url = mHttp.url("/status?code=404&body=text");
        url.setUserName("gate");
        url.setPassword("hunter3\"x");
        const auto outcome = watch(client.get(url, 10000));
        QVERIFY(settle(outcome));
        QVERIFY(!outcome->resolved);
        const QString text = outcome->body.toString();
        QVERIFY2(text.contains("server replied") && text.contains("gate@127.0.0.1"), qPrintable(text));
        QVERIFY2(!text.contains("hunter3"), qPrintable(text));
    }

    // A heartbeat carries every camera address, a settings object the broker
    // password: the log shows them masked, the server gets them as they are.
    void bodySecretsMaskedInLogOnly_data() {
        QTest::addColumn<QString>("operation");
        QTest::newRow("POST") << "POST";
        QTest::newRow("PUT") << "PUT";
    }

    void bodySecretsMaskedInLogOnly() {
        QFETCH(QString, operation);
        const QJsonObject body{
            {"config", QJsonArray{QJsonObject{{"name", "cameras/alpr1"},
                                              {"type", "STR"},
                                              {"value", "http://admin:cam-secret@10.0.0.5/"}},
                                  QJsonObject{{"name", "mqtt/password"}, {"value", "broker-secret"}}}},
            {"settings", QJsonObject{{"gui", QJsonObject{{"settingsPin", "97531"}}}}},
            {"url", "http://u:p@ss-secret@cam/"},
        };
        HttpClient client;
        HttpFixture::LogCapture log;
        QUrl url = mHttp.url("/echo");
        url.setQuery("user=gate&pwd=query-secret");
        const auto outcome = watch(perform(client, operation, url, body));
        QVERIFY(settle(outcome));
        QVERIFY(outcome->resolved);

        const QByteArray sent =
            QByteArray::fromHex(outcome->body.toObject().value("body").toString().toLatin1());
        QCOMPARE(QJsonDocument::fromJson(sent).object(), body);
        for (const char* secret : {"cam-secret", "broker-secret", "97531", "ss-secret", "query-secret"})
            QVERIFY2(log.all().filter(secret).isEmpty(), qPrintable(log.all().filter(secret).join('\n')));
        const QStringList data = log.all().filter("[HttpClient] Data : ");
        QCOMPARE(data.size(), 1);
        QVERIFY2(data.first().contains("http://admin@10.0.0.5/"), qPrintable(data.first()));
        QVERIFY(log.contains("[HttpClient] Performing " + operation +
                             " request : " + mHttp.url("/echo").toString() + "?user=gate&pwd=********"));
    }

    void progress_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("percentage");
        QTest::addColumn<QString>("text");

        QTest::newRow("2.5 KB") << "" << 2500 << 100 << "Downloaded 2.5 KB / 2.5 KB";
        QTest::newRow("1000000 bytes in KB") << "" << 1000000 << 100 << "Downloaded 1000.0 KB / 1000.0 KB";
        QTest::newRow("1000001 bytes in MB") << "" << 1000001 << 100 << "Downloaded 1.0 MB / 1.0 MB";
        // The first half arrives alone, while the size is still unknown.
        QTest::newRow("unknown size") << "&unsized=1&slow=1" << 3000 << 0 << "Downloaded 1.5 KB / -- KB";
    }

    void progress() {
        QFETCH(QString, query);
        QFETCH(int, size);
        QFETCH(int, percentage);
        QFETCH(QString, text);

        HttpClient client;
        const auto outcome = watch(client.get(mHttp.url(QStringLiteral("/bytes?n=%1").arg(size) + query)));
        QVERIFY(settle(outcome));
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->body.toString().size(), size);
        QVERIFY(!outcome->progress.isEmpty());
        QVERIFY(outcome->progress.contains({percentage, text}));
        for (const auto& step : outcome->progress)
            QVERIFY(step.first >= 0 && step.first <= 100);
    }

    void redirects_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        // When set, the answer is the echo of a request with this method and the body sent.
        QTest::addColumn<QString>("echoMethod");

        const QJsonObject object{{"a", 1}, {"b", "x"}};
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(mHttp.port());
        const QString refused = QStringLiteral("Cannot redirect request to : ");

        QTest::newRow("relative path")
            << "GET" << mHttp.url("/redirect?to=/object") << true << 200 << QJsonValue(object) << "";
        QTest::newRow("relative name")
            << "GET" << mHttp.url("/redirect?to=object") << true << 200 << QJsonValue(object) << "";
        QTest::newRow("absolute") << "GET" << mHttp.url("/redirect?to=" + base + "/object") << true << 200
                                  << QJsonValue(object) << "";
        QTest::newRow("POST keeps its body")
            << "POST" << mHttp.url("/redirect?to=/echo&code=307") << true << 200 << QJsonValue() << "POST";
        QTest::newRow("PUT keeps its body")
            << "PUT" << mHttp.url("/redirect?to=/echo&code=308") << true << 200 << QJsonValue() << "PUT";
        QTest::newRow("DELETE") << "DELETE" << mHttp.url("/redirect?to=/echo") << true << 200 << QJsonValue()
                                << "DELETE";
        QTest::newRow("10 redirects") << "GET" << mHttp.url("/chain?n=10") << true << 200
                                      << QJsonValue(QJsonObject{{"done", true}}) << "";
        QTest::newRow("11 redirects") << "GET" << mHttp.url("/chain?n=11") << false << -1
                                      << QJsonValue(refused + base + "/chain?n=0") << "";
        QTest::newRow("loop") << "GET" << mHttp.url("/loop") << false << -1
                              << QJsonValue(refused + base + "/loop") << "";
        QTest::newRow("to a local file") << "GET" << mHttp.url("/redirect?to=file:///etc/hostname") << false
                                         << -1 << QJsonValue(refused + "file:///etc/hostname") << "";
    }

    void redirects() {
        QFETCH(QString, operation);
        QFETCH(QUrl, url);
        QFETCH(bool, resolved);
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(QString, echoMethod);

        HttpClient client;
        const QJsonObject sent{{"k", "v"}};
        const auto outcome = watch(perform(client, operation, url, sent));
        QVERIFY(settle(outcome));
        QCOMPARE(outcome->resolved, resolved);
        QCOMPARE(outcome->status, status);
        if (echoMethod.isEmpty()) {
            QCOMPARE(outcome->body, body);
            return;
        }
        const QJsonObject echo = outcome->body.toObject();
        QCOMPARE(echo.value("method").toString(), echoMethod);
        QCOMPARE(echo.value("path").toString(), QStringLiteral("/echo"));
        const QByteArray expected = operation == "DELETE" ? QByteArray() : QByteArray(R"({"k":"v"})");
        QCOMPARE(QByteArray::fromHex(echo.value("body").toString().toLatin1()), expected);
    }

    void tlsRedirects_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<QJsonValue>("body");

        QTest::newRow("https to https")
            << "/peer" << true << QJsonValue(QJsonObject{{"cn", "gate-terminal"}});
        const QString plain = mHttp.url("/object").toString();
        QTest::newRow("https to http")
            << plain << false << QJsonValue("Cannot redirect request to : " + plain);
    }

    void tlsRedirects() {
        QFETCH(QString, target);
        QFETCH(bool, resolved);
        QFETCH(QJsonValue, body);

        HttpClient client;
        configureTls(client);
        const auto outcome = watch(client.get(mHttps.url("/redirect?to=" + target)));
        QVERIFY(settle(outcome));
        QCOMPARE(outcome->resolved, resolved);
        QCOMPARE(outcome->status, resolved ? 200 : -1);
        QCOMPARE(outcome->body, body);
    }

    void timeout() {
        HttpClient client;
        HttpFixture::LogCapture log;
        const auto outcome = watch(client.post(mHttp.url("/silent"), QJsonObject{{"a", 1}}, 300));
        QVERIFY(settle(outcome));
        QVERIFY(!outcome->resolved);
        QCOMPARE(outcome->status, 0);
        QCOMPARE(outcome->body, QJsonValue("Operation canceled"));
        QVERIFY(log.contains("[HttpClient] ERROR: Request timed-out (timeout=300 msec). Aborting."));
    }

    // Answers at and beyond the size bound, from servers that send what they
    // announce, announce far more than they send, or never stop. No time-out: only
    // the bound can end the ones beyond it.
    void answerSizeBound_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("resolved");
        // Rejected: how the log line gives the size ("announced" or "received").
        QTest::addColumn<QString>("size");

        const qint64 bound = HttpClient::MaxAnswerBytes;
        QTest::newRow("at the bound, sized") << QStringLiteral("/bytes?n=%1").arg(bound) << true << QString();
        QTest::newRow("at the bound, unsized")
            << QStringLiteral("/bytes?n=%1&unsized=1").arg(bound) << true << QString();
        QTest::newRow("one byte over, sized")
            << QStringLiteral("/bytes?n=%1").arg(bound + 1) << false << QStringLiteral("announced");
        QTest::newRow("one byte over, unsized")
            << QStringLiteral("/bytes?n=%1&unsized=1").arg(bound + 1) << false << QStringLiteral("received");
        QTest::newRow("announces 256 MiB")
            << QStringLiteral("/announce?n=268435456") << false << QStringLiteral("announced");
        QTest::newRow("endless until closed")
            << QStringLiteral("/endless") << false << QStringLiteral("received");
        QTest::newRow("endless in chunks")
            << QStringLiteral("/endless?chunked=1") << false << QStringLiteral("received");
    }

    void answerSizeBound() {
        QFETCH(QString, path);
        QFETCH(bool, resolved);
        QFETCH(QString, size);

        const qint64 bound = HttpClient::MaxAnswerBytes;
        HttpClient client;
        HttpFixture::LogCapture log;
        const auto outcome = watch(client.get(mHttp.url(path), 0));
        QVERIFY(settle(outcome));
        QCOMPARE(outcome->resolved, resolved);
        if (resolved) {
            QCOMPARE(outcome->status, 200);
            QCOMPARE(outcome->body.toString().size(), static_cast<int>(bound));
            QVERIFY(log.withPrefix("[HttpClient] ERROR: Answer too large").isEmpty());
        } else {
            // Failed as a time-out fails: no status, the reason as the body.
            QCOMPARE(outcome->status, 0);
            QCOMPARE(outcome->body, QJsonValue(QStringLiteral("Answer too large (more than 4194304 bytes)")));
            const QStringList lines = log.withPrefix("[HttpClient] ERROR: Answer too large");
            QCOMPARE(lines.size(), 1);
            const QRegularExpression line(QStringLiteral(
                R"(^\[HttpClient\] ERROR: Answer too large \(limit=4194304 bytes, (\w+) (\d+) )"
                R"(bytes\) from : (.+)\. Aborting\.$)"));
            const QRegularExpressionMatch match = line.match(lines.first());
            QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
            QCOMPARE(match.captured(1), size);
            QCOMPARE(match.captured(3), mHttp.url(path).toDisplayString());
            // Cut off near the bound: what was read when it passed, not what the
            // server announced or could have sent meanwhile.
            const qint64 count = match.captured(2).toLongLong();
            QVERIFY(count > bound);
            if (size == QLatin1String("received"))
                // Read in chunks as they come: a little past the bound, never without end
                // (more under the sanitizers, which read slower than the server sends).
                QVERIFY2(count <= 8 * bound, qPrintable(lines.first()));
        }

        // The client goes on serving.
        const auto next = watch(client.get(mHttp.url("/object"), 10000));
        QVERIFY(settle(next));
        QVERIFY(next->resolved);
        QCOMPARE(next->body, QJsonValue(QJsonObject{{"a", 1}, {"b", "x"}}));
    }

    // A failure in the handling of an answer, here a throwing callback, is logged
    // and ends neither the program nor the client.
    void throwingHandlerIsContained() {
        HttpClient client;
        HttpFixture::LogCapture log;
        auto failed = std::make_shared<int>(0);
        client.get(mHttp.url("/text"), 10000)
            .fail([failed](int, const QJsonValue&) { ++*failed; })
            .done([](int, const QJsonValue&) { throw std::runtime_error("cannot take this"); });
        QVERIFY(QTest::qWaitFor(
            [&log]() {
                return log.contains("[HttpClient] ERROR: Could not handle the answer : cannot take this");
            },
            15000));
        // The request had resolved already: it does not fail on top.
        QCOMPARE(*failed, 0);

        const auto next = watch(client.get(mHttp.url("/object"), 10000));
        QVERIFY(settle(next));
        QVERIFY(next->resolved);
    }

    // Answers are asked for uncompressed, so that the bound counts what arrives.
    void asksForIdentityEncoding() {
        HttpClient client;
        const auto outcome = watch(client.get(mHttp.url("/echo"), 10000));
        QVERIFY(settle(outcome));
        QVERIFY(outcome->resolved);
        const QJsonObject headers = outcome->body.toObject().value("headers").toObject();
        QCOMPARE(headers.value("accept-encoding").toString(), QStringLiteral("identity"));
    }

    void authRequired_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("credentials given") << true;
        QTest::newRow("no credentials") << false;
    }

    void authRequired() {
        QFETCH(bool, answer);

        HttpClient client;
        int asked = 0;
        connect(&client, &HttpClient::authRequired, this, [&](QNetworkReply*, QAuthenticator* authenticator) {
            ++asked;
            if (!answer)
                return;
            authenticator->setUser("gate");
            authenticator->setPassword("secret");
        });
        const auto outcome = watch(client.get(mHttp.url("/auth")));
        QVERIFY(settle(outcome));
        QCOMPARE(asked, 1);
        QCOMPARE(outcome->resolved, answer);
        QCOMPARE(outcome->status, answer ? 200 : 401);
    }

    void mutualTls_data() {
        QTest::addColumn<QString>("rootCA");
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("ignoreSslErrors");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<QStringList>("logged");

        const QString ca = mCerts.path("ca.crt");
        const QString cert = mCerts.path("client.crt");
        const QString key = mCerts.path("client.key");
        const QString missing = mCerts.path("missing.crt");
        const QString sslErrors = "[HttpClient] SSL Error(s) occured : ";
        const QString ignoring =
            "[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)";

        QTest::newRow("client certificate") << ca << cert << key << false << true << QStringList();
        QTest::newRow("no client certificate")
            << ca << ""
            << "" << false << false << QStringList{"[HttpClient] ERROR: Could not open file : "};
        QTest::newRow("missing certificate file")
            << ca << missing << key << false << false
            << QStringList{"[HttpClient] ERROR: Could not open file : " + missing};
        // The client certificate is no CA: the server's certificate cannot be verified.
        QTest::newRow("untrusted server") << cert << cert << key << false << false << QStringList{sslErrors};
        QTest::newRow("untrusted server, errors ignored")
            << cert << cert << key << true << true << QStringList{sslErrors, ignoring};
    }

    void mutualTls() {
        QFETCH(QString, rootCA);
        QFETCH(QString, cert);
        QFETCH(QString, key);
        QFETCH(bool, ignoreSslErrors);
        QFETCH(bool, resolved);
        QFETCH(QStringList, logged);

        HttpClient client;
        client.setTLSRootCA(rootCA);
        if (!cert.isEmpty())
            client.setTLSCert(cert);
        if (!key.isEmpty())
            client.setTLSKey(key);
        client.setIgnoreSslErrors(ignoreSslErrors);
        QCOMPARE(client.ignoreSslErrors(), ignoreSslErrors);

        HttpFixture::LogCapture log;
        const auto outcome = watch(client.get(mHttps.url("/peer"), 10000));
        QVERIFY(settle(outcome));
        QCOMPARE(outcome->resolved, resolved);
        if (resolved) {
            QCOMPARE(outcome->status, 200);
            QCOMPARE(outcome->body, QJsonValue(QJsonObject{{"cn", "gate-terminal"}}));
        } else {
            QCOMPARE(outcome->status, 0);
            QVERIFY(outcome->body.isString());
        }
        for (const QString& line : logged)
            QVERIFY2(log.contains(line), qPrintable(line));
        if (logged.contains("[HttpClient] SSL Error(s) occured : "))
            QVERIFY(!log.withPrefix("[HttpClient]  - ").isEmpty());
    }

    void tlsFilesReadPerRequest() {
        QTemporaryDir dir;
        const QString cert = dir.filePath("device.crt");
        HttpClient client;
        client.setTLSRootCA(mCerts.path("ca.crt"));
        client.setTLSCert(cert);
        client.setTLSKey(mCerts.path("client.key"));

        HttpFixture::LogCapture log;
        const auto first = watch(client.get(mHttps.url("/peer"), 10000));
        QVERIFY(settle(first));
        QVERIFY(!first->resolved);
        QVERIFY(log.contains("[HttpClient] ERROR: Could not open file : " + cert));

        QVERIFY(QFile::copy(mCerts.path("client.crt"), cert));
        const auto second = watch(client.get(mHttps.url("/peer"), 10000));
        QVERIFY(settle(second));
        QVERIFY(second->resolved);
        QCOMPARE(second->body, QJsonValue(QJsonObject{{"cn", "gate-terminal"}}));

        // The server's certificate is not one for a client: the server refuses it,
        // although the connection of the request before is still open.
        const QString key = dir.filePath("device.key");
        QVERIFY(QFile::remove(cert));
        QVERIFY(QFile::copy(mCerts.path("server.crt"), cert));
        QVERIFY(QFile::copy(mCerts.path("server.key"), key));
        client.setTLSKey(key);
        const auto third = watch(client.get(mHttps.url("/peer"), 10000));
        QVERIFY(settle(third));
        QVERIFY(!third->resolved);
        QCOMPARE(third->status, 0);
    }

    void destroyedMidRequest() {
        auto* client = new HttpClient;
        const auto outcome = watch(client->get(mHttp.url("/silent"), 0));
        QPointer<QNetworkAccessManager> manager = client->findChild<QNetworkAccessManager*>();
        QVERIFY(manager);
        QPointer<QNetworkReply> reply = manager->findChild<QNetworkReply*>();
        QVERIFY(reply);

        delete client;
        QVERIFY(manager.isNull());
        QVERIFY(reply.isNull());
        // The holder is gone with its client: nothing calls back into it.
        QCoreApplication::processEvents();
        QVERIFY(!outcome->settled);
    }
};

QTEST_GUILESS_MAIN(tst_HttpClient)
#include "tst_httpclient.moc"
