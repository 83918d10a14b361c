// Start-up time to the first screen: the real program started N times on the
// offscreen platform with Qt Quick's software renderer, each time in a fresh
// working directory with HOME in a fresh directory and a settings file that
// sends the log to stderr at level 3 (the line waited for is the window's
// console.log, a debug message that level 2 filters out). Measured from just
// before the process is started to the log line the window prints once its
// main file has loaded. No broker: the program is given a port that refuses
// every connection (never the default one, where a demo lane or a machine's
// own broker may listen) and keeps trying to connect, which is what a terminal
// does when its services come up after it. Its camera listener takes a port
// found free. Reports min/median/max.
// A plain program: build/bench/startup_bench [RUNS] (10 runs)

#include "bench/BenchArguments.h"
#include "common/FreePort.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRunTimeoutMsec = 30000;
const QByteArray kLoaded = "MAIN QML LOADED";

// Milliseconds to the first screen, or -1 when it never came.
qint64 startOnce(quint16 brokerPort) {
    QTemporaryDir work;
    QTemporaryDir home;
    if (!work.isValid() || !home.isValid())
        return -1;
    const QString settings = work.filePath(QStringLiteral("bench.ini"));
    QFile file(settings);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write("[log]\nstderr=true\nlevel=3\n\n[cameras]\nserverPort=" +
               QByteArray::number(FreePort::find()) + "\n");
    file.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // The GPIO stand-in, loaded as the board maker's library would be.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(STARTUP_BENCH_LIBDIR));
    // The on-screen keyboard stand-in, found as the installed one would be.
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(STARTUP_BENCH_PLUGIN_PATH));
    env.insert(QStringLiteral("QML2_IMPORT_PATH"), QStringLiteral(STARTUP_BENCH_QML_PATH));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(work.path());
    program.setProcessChannelMode(QProcess::MergedChannels);

    QByteArray output;
    qint64 msec = -1;
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(STARTUP_BENCH_PROGRAM),
                  {QStringLiteral("--config"), settings, QStringLiteral("--host"),
                   QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(brokerPort)});
    while (msec < 0 && clock.elapsed() < kRunTimeoutMsec && program.state() != QProcess::NotRunning) {
        // Short waits: the line is seen within a millisecond of its arrival.
        if (program.waitForReadyRead(1)) {
            output += program.readAll();
            if (output.contains(kLoaded))
                msec = clock.elapsed();
        }
    }
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    if (msec < 0)
        std::fprintf(stderr, "No first screen; the program said:\n%s\n", output.right(4000).constData());
    return msec;
}

} // namespace

int main(int argc, char* argv[]) {
    const char* usage = "[RUNS]\n"
                        "  RUNS  starts of the program timed, a whole number from 1 (default 10)";
    BenchArguments::answerHelp(argc, argv, usage);
    const std::optional<int> given = argc > 1 ? BenchArguments::count(argv[1]) : std::optional<int>(10);
    if (!given)
        BenchArguments::refuse(argv[0], usage, argv[1]);
    if (argc > 2)
        BenchArguments::refuse(argv[0], usage, argv[2]);
    const int runs = *given;
    QCoreApplication app(argc, argv);

    const FreePort::Closed noBroker;
    if (noBroker.port() == 0) {
        std::fprintf(stderr, "No loopback port to refuse the program's broker connections\n");
        return 1;
    }
    std::vector<qint64> times;
    for (int i = 0; i < runs; ++i) {
        const qint64 msec = startOnce(noBroker.port());
        if (msec < 0)
            return 1;
        times.push_back(msec);
        std::printf("run %2d: %lld ms\n", i + 1, static_cast<long long>(msec));
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const double median =
        n % 2 != 0 ? double(times[n / 2]) : (double(times[n / 2 - 1]) + double(times[n / 2])) / 2.0;
    std::printf("start-up to the first screen over %zu runs: min %lld ms, median %.1f ms, max %lld ms\n", n,
                static_cast<long long>(times.front()), median, static_cast<long long>(times.back()));
    return 0;
}
