// Cost of receiving camera posts through the HTTP listener on 127.0.0.1: one
// large post, many concurrent posts, how the cost grows with the body size, and
// the memory that many clients holding large partial bodies can take.
// The posting clients run in their own threads with blocking sockets, so the
// main thread only runs the listener's event loop, as in the program.

#include "bench/BenchArguments.h"
#include "transport/HttpServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A socket connected to the listener, or -1. Client n connects from an address
// of its own in 127.0.1.0/24, as each camera does: the listener limits what one
// address may hold, and the figures are of the listener as a whole.
int connectTo(int port, int client) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(client % 254 + 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends until all is sent or the listener closes the connection.
void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
}

// Sends one request as the given client and reads the answer until the listener closes; returns the
// answer.
std::string post(int port, int client, const std::string& request) {
    const int fd = connectTo(port, client);
    if (fd < 0)
        return std::string();
    sendAll(fd, request);
    std::string answer;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

QByteArray body(int size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('A' + (seed + i / 4096) % 26);
    return bytes;
}

std::string request(const QByteArray& body, int index) {
    const QByteArray head =
        "POST /ccr1/image/" + QByteArray::number(index) +
        " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\n\r\n";
    return (head + body).toStdString();
}

// Posts `count` bodies of `size` bytes at once and waits until all are handed
// on.
void run(benchmark::State& state, int count, int size) {
    HttpServer server;
    // Its own port, which no other process can take before it binds.
    if (!server.listen(0))
        throw std::runtime_error("listen failed");
    const int port = server.serverPort();

    std::vector<QByteArray> bodies;
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i) {
        bodies.push_back(body(size, static_cast<char>(i)));
        requests.push_back(request(bodies.back(), i));
    }

    int received = 0;
    bool intact = true;
    QEventLoop loop;
    QObject::connect(&server, &HttpServer::requestReceived, &loop,
                     [&](const QHostAddress&, const HttpServer::Request& request) {
                         const int index = request.path.section('/', -1).toInt();
                         intact = intact && request.body == bodies[static_cast<size_t>(index)];
                         ++received;
                     });

    for (auto _ : state) {
        received = 0;
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < count; ++i) {
            clients.emplace_back([&, i]() {
                if (post(port, i, requests[static_cast<size_t>(i)]) == "HTTP/1.1 200 OK\r\n\r\n")
                    ++answered;
            });
        }
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
            if (received == count && answered == count)
                loop.quit();
        });
        poll.start(0);
        loop.exec();
        for (std::thread& client : clients)
            client.join();
    }
    if (!intact)
        state.SkipWithError("a body was not handed on intact");
    state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(size));
}

void onePost(benchmark::State& state) {
    run(state, 1, static_cast<int>(state.range(0)) * 1024 * 1024);
}
BENCHMARK(onePost)->Arg(1)->Arg(2)->Arg(4)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void concurrentPosts(benchmark::State& state) {
    run(state, static_cast<int>(state.range(0)), 200 * 1024);
}
BENCHMARK(concurrentPosts)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A figure of /proc/self/status in MiB, e.g. VmHWM, the peak resident size.
double statusMiB(const QByteArray& key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

// Clients that each send the head of a large post and all of its body but the
// last byte, then hold the connection: the most a flood of stalled posts makes
// the listener keep. Reports the peak resident size the process reaches.
void heldPartialBodies(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1)) * 1024 * 1024;
    HttpServer server;
    // Its own port, which no other process can take before it binds.
    if (!server.listen(0))
        throw std::runtime_error("listen failed");
    const int port = server.serverPort();
    std::string held = request(body(size, 'A'), 0);
    held.pop_back();

    for (auto _ : state) {
        // The peak so far belongs to what ran before.
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        if (clearRefs.open(QIODevice::WriteOnly))
            clearRefs.write("5");
        clearRefs.close();
        state.counters["rss_before_MiB"] = statusMiB("VmRSS");

        std::atomic<int> sent{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < count; ++i) {
            clients.emplace_back([&, i]() {
                const int fd = connectTo(port, i);
                if (fd >= 0)
                    sendAll(fd, held);
                ++sent;
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (fd >= 0)
                    ::close(fd);
            });
        }
        // Once every client has handed its bytes to the kernel, a little more
        // time lets the listener read what the socket buffers still hold.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
            if (sent == count) {
                poll.stop();
                QTimer::singleShot(500, &loop, &QEventLoop::quit);
            }
        });
        poll.start(10);
        loop.exec();
        state.counters["peak_rss_MiB"] = statusMiB("VmHWM");

        release = true;
        for (std::thread& client : clients)
            client.join();
        // The listener lets go of the closed connections.
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(heldPartialBodies)->Args({40, 15})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The listener's own log lines would swamp the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Google Benchmark takes its own flags out of the command line; anything left is unread.
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        BenchArguments::refuse(argv[0], BenchArguments::GoogleBenchmarkUsage, argv[1]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
