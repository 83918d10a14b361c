// Whole passages through a real terminal whose peers answer at once (the
// in-process peers of the passage test, on a broker of the benchmark's own):
// 50 entry passages, then 50 exit passages. The waits the design mandates
// (return to Idle 2000 ms after a passage, retries every 1000 ms, the exit's
// 1000 ms before a card is offered back) are set to 0, so what is left is the
// program's own time per passage, with the peers' in-process share and the
// broker's round trips. The truck and the boom move only once the terminal has
// read them where they are, so the rig's polls of the board's pins and of the
// controller's status are in the wall time too.
// Reports wall and CPU time per passage and the peak RSS.
// With --rss, the resident set instead: before the first passage, after 10 and
// after all of them, entry and exit each on a terminal of its own, to show
// whether memory grows with every passage.
// A plain program: build/bench/passage_bench [PASSAGES] [--rss] (50 passages; 100 with --rss)

#include "bench/BenchArguments.h"
#include "devices/Barrier.h"
#include "devices/Loop.h"
#include "terminal/PassageRig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/time.h>

using namespace PassagePeers;

namespace {

double cpuMsec() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The resident set now (VmRSS), which unlike the peak also shows memory given back.
long rssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Drives one passage after another as a truck, its driver and the barrier
// controller would, each move made as soon as the terminal is ready for it:
// the truck rolls onto the loop through the board's input and waits until the
// terminal has read it there; the entry driver presses the button and takes the
// card once the terminal has seen it in the mouth, the exit driver inserts the
// card; the controller carries out an open by reporting the boom up, and once
// the terminal has read it up the truck drives off the loop and the controller
// reports the boom down, which the terminal must read before the passage ends.
class Driver : public QObject {
public:
    Driver(PassageRig& rig, bool exit)
        : mRig(rig)
        , mExit(exit) {
        Terminal& terminal = rig.terminal();
        connect(&terminal, &Terminal::sessionFinished, this, [this](bool result) {
            mFinished = true;
            mSucceeded = result;
            mError = mRig.session()->error();
        });
        connect(terminal.dispenser(), &manager::Dispenser::cardInMouthChanged, this, [this]() {
            if (mRig.terminal().dispenser()->cardInMouth())
                QTimer::singleShot(0, this, [this]() { mRig.cards().take(); });
        });
        // The camera posts its reading as soon as the terminal waits for it.
        const DOZCamera* camera = terminal.cameras()->find(rig.cameraName());
        connect(camera, &DOZCamera::lastTriggerChanged, this,
                [this]() { QTimer::singleShot(0, this, [this]() { mRig.camera().postReading(); }); });
        // Every command carried out at once, as the status word then tells.
        rig.barrier().refuse = [this](quint16 command) {
            if (command == BarrierPeer::Open) {
                ++mOpens;
                mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
            } else if (command == BarrierPeer::Close) {
                mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
            }
            return false;
        };
    }

    // Runs count passages; returns how many ended successfully. A passage that
    // stalls is reported on stderr with the step it stalled at.
    int run(int count) {
        for (int i = 0; i < count; ++i) {
            if (!passage())
                return i;
        }
        return count;
    }

private:
    bool passage() {
        if (!step("the terminal ready for a truck", [this]() { return ready(); }))
            return false;
        mFinished = false;
        mSucceeded = false;
        const int opens = mOpens;
        loop(true);
        if (!step("the truck read on the loop", [this]() { return loopRead(true); }))
            return false;
        if (mExit) {
            if (!mRig.cards().insert(true)) {
                std::fprintf(stderr, "The dispenser took no card\n");
                return false;
            }
        } else {
            emit mRig.terminal().button()->pressed();
        }
        // The truck waits until the controller has been read reporting the boom up:
        // a boom that went up and down between two reads leaves the word as it was.
        if (!step("the boom read up",
                  [&]() { return mOpens > opens && mRig.terminal().barrier()->boomUp(); }))
            return false;
        // The truck drives through and the boom comes down behind it.
        loop(false);
        mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
        return step("the passage ended", [this]() { return mFinished && mSucceeded; });
    }

    // A passage that failed meanwhile ends the wait at once: it is reported with its error.
    bool step(const char* what, const std::function<bool()>& done) {
        if (waitFor([&]() { return done() || (mFinished && !mSucceeded); }, Timeouts::Round) && done())
            return true;
        if (mFinished && !mSucceeded) {
            std::fprintf(stderr, "A passage failed: %s\n", qPrintable(mError));
            return false;
        }
        std::fprintf(stderr, "Stalled waiting for %s (session %s)\n", what,
                     qPrintable(Session::stateToStr(mRig.session()->state())));
        return false;
    }

    // Idle with its action done (a card prepared on the reader at the entry,
    // cards taken in at the exit), the lane empty and the boom read down.
    bool ready() {
        Terminal& terminal = mRig.terminal();
        Session* session = terminal.session();
        return terminal.state() == Terminal::Ready && session->state() == Session::Idle &&
               (mExit ? mRig.cards().accepting() : !session->cardId().isEmpty()) && loopRead(false) &&
               !terminal.barrier()->notDown();
    }

    bool loopRead(bool occupied) {
        const manager::Loop* loop = mRig.terminal().loop();
        return loop->isKnown() && loop->isOccupied() == occupied;
    }

    void loop(bool occupied) { mRig.gpio().setLevel(LoopPin, occupied ? 1 : 0); }

    static constexpr int LoopPin = 1;
    PassageRig& mRig;
    bool mExit;
    int mOpens = 0;
    bool mFinished = false;
    bool mSucceeded = false;
    QString mError;
};

struct Figures {
    int passages = 0;
    qint64 wallMsec = 0;
    double cpuMsec = 0;
};

Engine::Delays noDelays() {
    Engine::Delays none;
    none.successResetMsec = 0;
    none.failureResetMsec = 0;
    none.retryMsec = 0;
    none.returnDelayMsec = 0;
    return none;
}

bool startRig(PassageRig& rig) {
    // The card stays in the machine: an exit passage without a card handed back.
    rig.config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
    if (rig.start(noDelays())) {
        // The bus answers at once; a loaded machine must not turn its late answer
        // into a failed passage, which would stop the run.
        rig.config().set(QStringLiteral("esb/responseTimeoutMsec"), Timeouts::Prompt);
        return true;
    }
    std::fprintf(stderr, "The terminal did not start among its peers\n");
    return false;
}

bool isExit(const QString& model) {
    return model == QLatin1String("ELG0909");
}

Figures measure(const QString& model, int passages) {
    PassageRig rig(model);
    if (!startRig(rig))
        return {};
    Driver driver(rig, isExit(model));
    // One passage to warm up: first connections, first queries.
    if (driver.run(1) != 1)
        return {};
    const double cpuBefore = cpuMsec();
    QElapsedTimer wall;
    wall.start();
    Figures figures;
    figures.passages = driver.run(passages);
    figures.wallMsec = wall.elapsed();
    figures.cpuMsec = cpuMsec() - cpuBefore;
    return figures;
}

// VmRSS on a fresh terminal before its first passage, after 10 and after all;
// returns whether all passages ended successfully.
bool measureRss(const char* name, const QString& model, int passages) {
    PassageRig rig(model);
    if (!startRig(rig))
        return false;
    Driver driver(rig, isExit(model));
    const int first = qMin(10, passages);
    const long before = rssKiB();
    int done = driver.run(first);
    const long afterFirst = rssKiB();
    if (done == first)
        done += driver.run(passages - first);
    const long afterAll = rssKiB();
    std::printf("%-6s %3d of %3d passages  VmRSS before %ld KiB, after %d %ld KiB, after %d %ld KiB "
                "(%+.1f KiB/passage from %d to %d)\n",
                name, done, passages, before, first, afterFirst, passages, afterAll,
                passages > first ? double(afterAll - afterFirst) / (passages - first) : 0.0, first, passages);
    return done == passages;
}

void report(const char* name, const Figures& figures, int wanted) {
    const int n = qMax(1, figures.passages);
    std::printf("%-6s %3d of %3d passages  wall %7.2f ms/passage  cpu %7.2f ms/passage\n", name,
                figures.passages, wanted, double(figures.wallMsec) / n, figures.cpuMsec / n);
}

// The log is the program's, not the benchmark's: dropped, as a syslog without a reader would.
void silent(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

int main(int argc, char* argv[]) {
    const char* usage =
        "[PASSAGES] [--rss]\n"
        "  PASSAGES  passages timed at each road, a whole number from 1 (default 50; 100 with --rss)\n"
        "  --rss     the resident set as the passages go, in place of their times";
    BenchArguments::answerHelp(argc, argv, usage);
    int passages = 0;
    bool rss = false;
    for (int i = 1; i < argc; ++i) {
        const std::optional<int> count = BenchArguments::count(argv[i]);
        if (std::strcmp(argv[i], "--rss") == 0 && !rss)
            rss = true;
        else if (count && passages == 0)
            passages = *count;
        else
            BenchArguments::refuse(argv[0], usage, argv[i]);
    }
    if (passages == 0)
        passages = rss ? 100 : 50;
    QCoreApplication app(argc, argv);
    // PASSAGE_BENCH_LOG=1 keeps the program's log, to see where a passage stands.
    if (qEnvironmentVariableIntValue("PASSAGE_BENCH_LOG") == 0)
        qInstallMessageHandler(silent);

    std::printf("Waits set to 0 (mandated: 2000 ms to Idle after success, 5000 ms after failure, 1000 ms "
                "retries, 1000 ms before an exit card is offered back); the driver takes the card at once, "
                "the boom comes down as soon as it was read up (board polled every %d ms, controller every "
                "%d ms); card collect time-out, camera and bus answers never waited for.\n",
                PassageRig::BoardPollMsec, PassageRig::BarrierPollMsec);
    if (rss) {
        const bool entryOk = measureRss("entry", QStringLiteral("ELR19093"), passages);
        const bool exitOk = measureRss("exit", QStringLiteral("ELG0909"), passages);
        return entryOk && exitOk ? 0 : 1;
    }
    const Figures entry = measure(QStringLiteral("ELR19093"), passages);
    const Figures exit = measure(QStringLiteral("ELG0909"), passages);
    report("entry", entry, passages);
    report("exit", exit, passages);
    std::printf("peak RSS %ld KiB\n", peakRssKiB());
    return entry.passages == passages && exit.passages == passages ? 0 : 1;
}
