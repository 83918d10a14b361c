// Request/response round trips through a local mosquitto broker: 2000 sequential
// MqttClient::executeRpc calls against a responder process, and side by side the
// same exchange (subscribe the response topic, publish the request with QoS 1,
// wait for the answer, unsubscribe) made with raw libmosquitto calls, the floor.
// Prints the median and the 99th percentile of both and their ratio.
//
// Then large requests as the terminal's interface takes them: 50 messages just
// under the 1 MiB bound (a settings object, a list of camera names) received by
// an MqttClient, each read as the interface reads it and shown in the debug
// lines the client and the interface write, at the default level and at debug,
// through the program's logger (writing nowhere). Reported per message, beside
// what reading the payload alone costs.
//
// Run: build-dir/bench/mqtt_rpc_bench (Google Benchmark flags apply).

#include "app/Log.h"
#include "app/Logger.h"
#include "app/Utils.h"
#include "common/MosquittoBroker.h"
#include "transport/MqttClient.h"
#include "transport/MqttMessage.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int RoundTrips = 2000;
constexpr int WarmUp = 100;
constexpr char Request[] = "{\"cmd\":\"ping\"}";
constexpr char Answer[] = "{\"ok\":true}";

using Clock = std::chrono::steady_clock;

quint16 g_port = 0;

struct Figures {
    double median = 0;
    double p99 = 0;
};
Figures g_rpc;
Figures g_raw;

Figures summarise(std::vector<double> micros) {
    if (micros.empty())
        return {};
    std::sort(micros.begin(), micros.end());
    const auto rank = [&](double q) {
        const auto index = std::size_t(std::ceil(q * double(micros.size()))) - 1;
        return micros[std::min(index, micros.size() - 1)];
    };
    return {rank(0.5), rank(0.99)};
}

void report(benchmark::State& state, const Figures& figures) {
    state.counters["median_us"] = figures.median;
    state.counters["p99_us"] = figures.p99;
}

// The device service: answers every "<service>/request/<id>" on
// "<service>/response/<id>", from inside the library's message callback.
int runResponder(int port) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("bench-responder", true, nullptr);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        mosq, [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "bench/+/request/+", 1); });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void*, int, int, const int*) {
        std::puts("ready");
        std::fflush(stdout);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto* m, void*, const mosquitto_message* message) {
        std::string topic(message->topic);
        const auto at = topic.find("/request/");
        if (at == std::string::npos)
            return;
        topic.replace(at, std::strlen("/request/"), "/response/");
        mosquitto_publish(m, nullptr, topic.c_str(), int(std::strlen(Answer)), Answer, 1, false);
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        return 1;
    return mosquitto_loop_forever(mosq, -1, 1);
}

void BM_executeRpc(benchmark::State& state) {
    manager::MqttClient client;
    client.setPort(g_port);
    client.setClientId(QStringLiteral("bench-rpc"));
    QEventLoop loop;
    QObject::connect(&client, &manager::MqttClient::connected, &loop, &QEventLoop::quit);
    client.connect();
    loop.exec();

    int id = 0;
    const QJsonObject request{{"cmd", "ping"}};
    const auto roundTrip = [&]() {
        bool settled = false;
        bool answered = false;
        client.executeRpc(QStringLiteral("bench/rpc"), QString::number(++id), request, 3000)
            .fail([&](QJsonValue) {
                settled = true;
                loop.quit();
            })
            .done([&](QJsonValue) {
                settled = answered = true;
                loop.quit();
            });
        if (!settled)
            loop.exec();
        return answered;
    };
    for (int i = 0; i < WarmUp; ++i)
        roundTrip();

    std::vector<double> micros;
    micros.reserve(RoundTrips);
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool answered = roundTrip();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
        if (!answered) {
            state.SkipWithError("request not answered");
            break;
        }
    }
    g_rpc = summarise(micros);
    report(state, g_rpc);
    client.disconnect();
}

struct RawContext {
    bool answered = false;
};

void BM_rawLibmosquitto(benchmark::State& state) {
    RawContext context;
    mosquitto* mosq = mosquitto_new("bench-raw", true, &context);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* data, const mosquitto_message*) {
        static_cast<RawContext*>(data)->answered = true;
    });
    if (mosquitto_connect(mosq, "127.0.0.1", g_port, 60) != MOSQ_ERR_SUCCESS) {
        state.SkipWithError("no connection");
        mosquitto_destroy(mosq);
        return;
    }

    int id = 0;
    const auto roundTrip = [&]() {
        const std::string suffix = std::to_string(++id);
        const std::string response = "bench/raw/response/" + suffix;
        const std::string request = "bench/raw/request/" + suffix;
        context.answered = false;
        mosquitto_subscribe(mosq, nullptr, response.c_str(), 1);
        mosquitto_publish(mosq, nullptr, request.c_str(), int(std::strlen(Request)), Request, 1, false);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!context.answered && Clock::now() < deadline)
            mosquitto_loop(mosq, 100, 1);
        mosquitto_unsubscribe(mosq, nullptr, response.c_str());
        return context.answered;
    };
    for (int i = 0; i < WarmUp; ++i)
        roundTrip();

    std::vector<double> micros;
    micros.reserve(RoundTrips);
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool answered = roundTrip();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
        if (!answered) {
            state.SkipWithError("request not answered");
            break;
        }
    }
    g_raw = summarise(micros);
    report(state, g_raw);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
}

constexpr int LargeMessages = 50;

// Just under the bound: a settings object holding one long text, or a list
// naming one camera with a long name.
QByteArray largePayload(bool cameras) {
    const int fill = 1024 * 1024 - 64;
    if (cameras)
        return "[\"" + QByteArray(fill, 'c') + "\"]";
    return R"({"bench":{"pad":")" + QByteArray(fill, 'x') + R"("}})";
}

// What the interface does with a request on the main thread, besides acting on
// it: reads it, and at debug level shows it in its own line.
void takeRequest(const QByteArray& payload, bool cameras) {
    const Utils::JsonPayload read = cameras ? Utils::readJsonArray(payload) : Utils::readJsonObject(payload);
    benchmark::DoNotOptimize(read.ok());
    if (LogTag::debugEnabled())
        qDebug().noquote() << "[Bench] Data : " << Utils::shownPayload(payload);
}

// Arguments: the payload (0 settings, 1 camera names), the level (0 default, 1 debug).
void BM_largeRequests(benchmark::State& state) {
    const bool cameras = state.range(0) == 1;
    manager::Logger::instance()->setLevel(state.range(1) == 1 ? manager::Logger::LevelDebug
                                                              : manager::Logger::LevelInfo);
    manager::MqttClient client;
    client.setPort(g_port);
    client.setClientId(QStringLiteral("bench-large"));
    QEventLoop loop;
    QObject::connect(&client, &manager::MqttClient::connected, &loop, &QEventLoop::quit);
    client.connect();
    loop.exec();
    client.subscribe(QStringLiteral("bench/large"), 1);
    int received = 0;
    QObject::connect(&client, &manager::MqttClient::message, &loop, [&](const manager::MqttMessage& message) {
        takeRequest(message.payload, cameras);
        if (++received == LargeMessages)
            loop.quit();
    });
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();

    mosquitto* publisher = mosquitto_new("bench-large-publisher", true, nullptr);
    mosquitto_connect(publisher, "127.0.0.1", g_port, 60);
    mosquitto_loop_start(publisher);
    const QByteArray payload = largePayload(cameras);
    for (auto _ : state) {
        received = 0;
        const auto start = Clock::now();
        for (int i = 0; i < LargeMessages; ++i)
            mosquitto_publish(publisher, nullptr, "bench/large", payload.size(), payload.constData(), 1,
                              false);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(120000);
        loop.exec();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count() / LargeMessages);
        if (received != LargeMessages) {
            state.SkipWithError("messages not received");
            break;
        }
    }
    mosquitto_disconnect(publisher);
    mosquitto_loop_stop(publisher, false);
    mosquitto_destroy(publisher);
    client.disconnect();
    manager::Logger::instance()->setLevel(manager::Logger::LevelInfo);
}

// Reading one such payload alone, the floor of the above.
void BM_largeRequestRead(benchmark::State& state) {
    const bool cameras = state.range(0) == 1;
    const QByteArray payload = largePayload(cameras);
    for (auto _ : state) {
        const Utils::JsonPayload read =
            cameras ? Utils::readJsonArray(payload) : Utils::readJsonObject(payload);
        benchmark::DoNotOptimize(read.ok());
    }
}

BENCHMARK(BM_executeRpc)->Iterations(RoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rawLibmosquitto)->Iterations(RoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_largeRequests)
    ->ArgNames({"cameras", "debug"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_largeRequestRead)->ArgName("cameras")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--responder") == 0)
        return runResponder(std::atoi(argv[2]));

    QCoreApplication app(argc, argv);
    // As the program runs: its logger, here writing nowhere, debug lines
    // filtered out by default.
    manager::Logger::instance()->setSyslog(false);
    manager::Logger::instance()->setStderr(false);
    manager::Logger::instance()->setLevel(manager::Logger::LevelInfo);
    mosquitto_lib_init();

    MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    g_port = broker.port();

    QProcess responder;
    responder.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--responder"), QString::number(g_port)});
    QByteArray output;
    while (!output.contains("ready") && responder.waitForReadyRead(5000))
        output += responder.readAllStandardOutput();
    if (!output.contains("ready")) {
        std::fprintf(stderr, "responder did not come up\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\n%d sequential round trips through mosquitto on 127.0.0.1\n", RoundTrips);
    std::printf("  executeRpc          median %8.1f us   p99 %8.1f us\n", g_rpc.median, g_rpc.p99);
    std::printf("  raw libmosquitto    median %8.1f us   p99 %8.1f us\n", g_raw.median, g_raw.p99);
    if (g_raw.median > 0 && g_raw.p99 > 0)
        std::printf("  ratio               median %8.2f x    p99 %8.2f x\n", g_rpc.median / g_raw.median,
                    g_rpc.p99 / g_raw.p99);

    responder.kill();
    responder.waitForFinished(5000);
    return 0;
}
