// Request/response round trips through a local mosquitto broker: 2000 sequential
// MqttClient::executeRpc calls against a responder process, and side by side the
// same exchange (subscribe the response topic, publish the request with QoS 1,
// wait for the answer, unsubscribe) made with raw libmosquitto calls, the floor.
// Prints the median and the 99th percentile of both and their ratio.
//
// Then requests served by the terminal's own MQTT interface, on a real terminal
// hub, from the message arriving at its client to the reply: 50 messages just
// under the 1 MiB bound (a settings object holding one long text, a camera
// trigger naming one camera with a long name) and 1000 small ones of the same
// shapes, at the default level and at debug, through the program's logger
// (writing nowhere). Reported per message, beside what reading the payload
// alone costs; and the peak resident set.
//
// Run: LD_LIBRARY_PATH=build-dir/platform build-dir/bench/mqtt_rpc_bench
// (Google Benchmark flags apply; --benchmark_filter=interface for the requests).

#include "app/Log.h"
#include "app/Logger.h"
#include "app/Utils.h"
#include "bench/BenchArguments.h"
#include "common/MosquittoBroker.h"
#include "services/Inspector.h"
#include "terminal/TerminalFixture.h"
#include "transport/MqttClient.h"
#include "transport/MqttMessage.h"
#include "ui/Diagnostics.h"
#include "ui/MqttInterface.h"
#include "ui/SessionManager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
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
#include <memory>
#include <string>
#include <vector>

#include <time.h>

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

// A camera trigger naming one camera, or a settings object holding one text:
// just under the bound, or as small as they come.
QByteArray requestPayload(bool cameras, bool large) {
    const int fill = large ? 1024 * 1024 - 64 : 5;
    if (cameras)
        return "[\"" + QByteArray(fill, 'c') + "\"]";
    return R"({"bench":{"pad":")" + QByteArray(fill, 'x') + R"("}})";
}

// The requester, a process of its own so that the requests it holds in flight
// stay out of the figures: publishes its batch of requests (0 configuration
// set, 1 camera trigger; 0 small, 1 large) on every line "go" it reads.
int runPublisher(int port, bool cameras, bool large, int count) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("bench-publisher", true, nullptr);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        return 1;
    mosquitto_loop_start(mosq);
    const QByteArray payload = requestPayload(cameras, large);
    std::puts("ready");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "info", 4) == 0) {
            mosquitto_publish(mosq, nullptr, "bench/ui/info/get", 2, "{}", 1, false);
            continue;
        }
        for (int i = 0; i < count; ++i) {
            const std::string topic =
                cameras ? "bench/ui/cameras/trigger/request/" + std::to_string(i) : "bench/ui/config/set";
            mosquitto_publish(mosq, nullptr, topic.c_str(), payload.size(), payload.constData(), 1, false);
        }
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    return 0;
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

// The terminal's own MQTT interface on a real terminal hub (built as the
// interface's tests build it: settings in a temporary folder, one camera
// configured at an address that answers nothing), connected to the broker like
// the program: requests published by a second client reach it through the
// client's message signal and its own routing, reading and handling, and are
// answered on their reply topics.
class InterfaceRig {
public:
    InterfaceRig() {
        Config& config = mFixture.config();
        config.set(QStringLiteral("mqtt/base"), QStringLiteral("bench/ui"));
        config.set(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        config.set(QStringLiteral("mqtt/port"), g_port);
        config.set(QStringLiteral("cameras/alpr1"), QStringLiteral("http://127.0.0.1:9/"));
        config.set(QStringLiteral("cameras/statusIntervalMsec"), 0);
        Terminal& terminal = mFixture.build();
        mInspector =
            std::make_unique<manager::Inspector>(mFixture.client(), QStringLiteral("bench/inspector"));
        mLogin = std::make_unique<SessionManager>(config);
        mDiagnostics = std::make_unique<Diagnostics>(terminal);
        mInterface = std::make_unique<MqttInterface>(config, mFixture.client(), terminal, *mDiagnostics,
                                                     *mLogin, *mInspector);
    }

    // True once connected and subscribed to its request topics.
    bool connect() {
        QEventLoop loop;
        // Its requests are subscribed before the connection is announced.
        QObject::connect(mInterface.get(), &MqttInterface::idleScreenWanted, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        mInterface->initMqtt();
        loop.exec();
        return mFixture.client().isConnected();
    }

    manager::MqttClient& client() { return mFixture.client(); }

private:
    TerminalFixture mFixture;
    std::unique_ptr<manager::Inspector> mInspector;
    std::unique_ptr<SessionManager> mLogin;
    std::unique_ptr<Diagnostics> mDiagnostics;
    std::unique_ptr<MqttInterface> mInterface;
};

constexpr int LargeMessages = 50;
constexpr int SmallMessages = 1000;

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The peak resident set since the last reset, in MiB.
double peakRssMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

void resetPeakRss() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Arguments: the request (0 configuration set, 1 camera trigger naming one
// camera), its size (0 small, 1 just under the bound), the level (0 default,
// 1 debug). Reported per message: the wall time of the run, the main thread's
// CPU time, and the median and longest time the interface held the thread for
// one message (from the client handing it on until the interface is done with
// it); and the peak resident set during the runs.
void BM_interfaceRequests(benchmark::State& state) {
    const bool cameras = state.range(0) == 1;
    const bool large = state.range(1) == 1;
    const int messages = large ? LargeMessages : SmallMessages;
    manager::Logger::instance()->setLevel(state.range(2) == 1 ? manager::Logger::LevelDebug
                                                              : manager::Logger::LevelInfo);
    // Around the interface's own slot, which the rig connects in between.
    Clock::time_point handedOn;
    std::vector<double> heldMillis;
    InterfaceRig rig;
    QObject::connect(&rig.client(), &manager::MqttClient::message,
                     [&handedOn](const manager::MqttMessage&) { handedOn = Clock::now(); });
    if (!rig.connect()) {
        state.SkipWithError("no connection");
        return;
    }
    QEventLoop loop;
    int handled = 0;
    bool ready = false;
    QObject::connect(&rig.client(), &manager::MqttClient::message, &loop,
                     [&](const manager::MqttMessage& message) {
                         if (message.topic.endsWith(QLatin1String("/info/get"))) {
                             ready = true;
                             loop.quit();
                             return;
                         }
                         if (!message.topic.contains(QLatin1String("/request/")) &&
                             !message.topic.endsWith(QLatin1String("/config/set")))
                             return;
                         const std::chrono::duration<double, std::milli> held = Clock::now() - handedOn;
                         heldMillis.push_back(held.count());
                         if (++handled == messages)
                             loop.quit();
                     });

    QProcess publisher;
    publisher.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--publisher"), QString::number(g_port), QString::number(int(cameras)),
                     QString::number(int(large)), QString::number(messages)});
    QByteArray output;
    while (!output.contains("ready") && publisher.waitForReadyRead(5000))
        output += publisher.readAllStandardOutput();
    // Once a request goes through, the broker holds the interface's subscriptions.
    {
        QTimer retry;
        QObject::connect(&retry, &QTimer::timeout, &loop, &QEventLoop::quit);
        for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
            publisher.write("info\n");
            publisher.waitForBytesWritten(1000);
            retry.start(200);
            loop.exec();
        }
    }
    if (!ready)
        state.SkipWithError("requests not subscribed");
    double cpuSeconds = 0;
    resetPeakRss();
    for (auto _ : state) {
        if (!ready)
            break;
        handled = 0;
        const double cpuStart = threadCpuSeconds();
        const auto start = Clock::now();
        publisher.write("go\n");
        publisher.waitForBytesWritten(1000);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(120000);
        loop.exec();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count() / messages);
        cpuSeconds += threadCpuSeconds() - cpuStart;
        if (handled != messages) {
            state.SkipWithError("requests not handled");
            break;
        }
    }
    const Figures held = summarise(heldMillis);
    if (state.iterations() > 0)
        state.counters["cpu_ms"] = cpuSeconds * 1e3 / double(state.iterations() * messages);
    state.counters["held_median_ms"] = held.median;
    state.counters["held_max_ms"] =
        heldMillis.empty() ? 0 : *std::max_element(heldMillis.begin(), heldMillis.end());
    state.counters["peak_rss_MiB"] = peakRssMiB();
    publisher.closeWriteChannel();
    if (!publisher.waitForFinished(5000))
        publisher.kill();
    rig.client().disconnect();
    manager::Logger::instance()->setLevel(manager::Logger::LevelInfo);
}

// Reading one such payload alone, the floor of the above.
void BM_largeRequestRead(benchmark::State& state) {
    const bool cameras = state.range(0) == 1;
    const QByteArray payload = requestPayload(cameras, true);
    for (auto _ : state) {
        // As the interface reads them: names kept to what a log line shows.
        const Utils::JsonPayload read =
            cameras ? Utils::readJsonTexts(payload, Utils::MaxLoggableChars) : Utils::readJsonObject(payload);
        benchmark::DoNotOptimize(read.ok());
    }
}

BENCHMARK(BM_executeRpc)->Iterations(RoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rawLibmosquitto)->Iterations(RoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_interfaceRequests)
    ->ArgNames({"cameras", "large", "debug"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_largeRequestRead)->ArgName("cameras")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--responder") == 0)
        return runResponder(std::atoi(argv[2]));
    if (argc >= 6 && std::strcmp(argv[1], "--publisher") == 0)
        return runPublisher(std::atoi(argv[2]), std::atoi(argv[3]) == 1, std::atoi(argv[4]) == 1,
                            std::atoi(argv[5]));

    // Google Benchmark takes its own flags out of the command line; anything
    // left is unread, and refused before the broker and the responder start.
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        BenchArguments::refuse(argv[0], BenchArguments::GoogleBenchmarkUsage, argv[1]);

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
