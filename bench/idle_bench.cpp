// What a ready terminal costs while nothing happens: a real terminal among the
// in-process peers of the passage test (tests/terminal/PassageRig.h), Ready
// and Idle, left to its event loop for 60 s. Reports the process's CPU time over
// that span as % of one core and ms per second, with the context switches. The
// board's pins and the controller are polled as often as the program does. The
// peers' own share (an MQTT client, the listeners) is in the figure; the broker
// is a process of its own and is not. The program's log is dropped.
// A plain program: build/bench/idle_bench [--seconds N] (60 s)

#include "bench/BenchArguments.h"
#include "devices/Barrier.h"
#include "devices/MIOBoard.h"
#include "terminal/PassageRig.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/time.h>

using namespace PassagePeers;

namespace {

struct Usage {
    double cpuMsec = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
};

Usage usage() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0;
    };
    return {ms(self.ru_utime) + ms(self.ru_stime), self.ru_nvcsw, self.ru_nivcsw};
}

// How often the program polls the board's pins and the controller's status.
constexpr int ProgramBoardPollMsec = 100;
constexpr int ProgramBarrierPollMsec = 1000;

void silent(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

int main(int argc, char* argv[]) {
    const char* synopsis =
        "[--seconds N]\n"
        "  --seconds N  how long the terminal is left idle, in whole seconds from 1 (default 60)";
    BenchArguments::answerHelp(argc, argv, synopsis);
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") != 0)
            BenchArguments::refuse(argv[0], synopsis, argv[i]);
        if (i + 1 == argc)
            BenchArguments::refuse(argv[0], synopsis, "--seconds, with no N");
        const std::optional<int> given = BenchArguments::count(argv[++i]);
        if (!given)
            BenchArguments::refuse(argv[0], synopsis, argv[i]);
        seconds = *given;
    }
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIntValue("IDLE_BENCH_LOG") == 0)
        qInstallMessageHandler(silent);

    PassageRig rig(QStringLiteral("ELR19093"));
    if (!rig.start(Engine::Delays{})) {
        std::fprintf(stderr, "The terminal did not start among its peers\n");
        return 1;
    }
    Terminal& terminal = rig.terminal();
    // The rig polls the board's pins and the controller far more often than a
    // terminal does, for its passages' sake; idle, the program's own polls count.
    terminal.board()->setPollIntervalMsec(ProgramBoardPollMsec);
    terminal.barrier()->setPollInterval(ProgramBarrierPollMsec);
    const auto ready = [&terminal]() {
        return terminal.state() == Terminal::Ready && terminal.session()->state() == Session::Idle;
    };
    if (!waitFor(ready, Timeouts::Round)) {
        std::fprintf(stderr, "The terminal did not become ready: %s\n",
                     qPrintable(Terminal::stateToStr(terminal.state())));
        return 1;
    }
    // Start-up's own work (first queries, connections settling) is not idling.
    waitFor([]() { return false; }, 2000);

    const Usage before = usage();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wallMsec = double(wall.elapsed());
    const Usage after = usage();

    const double cpu = after.cpuMsec - before.cpuMsec;
    const double perSecond = cpu / (wallMsec / 1000.0);
    std::printf("idle %.1f s, terminal %s and %s at the end\n", wallMsec / 1000.0,
                qPrintable(Terminal::stateToStr(terminal.state())), ready() ? "Idle" : "not Idle");
    std::printf("cpu %.1f ms in all, %.3f ms per second, %.3f %% of one core\n", cpu, perSecond,
                perSecond / 10.0);
    std::printf("context switches per second: %.1f voluntary, %.1f involuntary\n",
                double(after.voluntarySwitches - before.voluntarySwitches) / (wallMsec / 1000.0),
                double(after.involuntarySwitches - before.involuntarySwitches) / (wallMsec / 1000.0));
    return ready() ? 0 : 1;
}
