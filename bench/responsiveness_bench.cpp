// How long the program's main thread keeps a request waiting: the real program at
// a lane of simulators (tests/app/ProgramLane.h, a fourth camera address added),
// asked for its info over MQTT every 20 ms by a client on a thread of its own
// (the next request goes out 20 ms after the last one went, or at its reply when
// that came later). Each phase reports the replies, their median and the longest,
// and the requests left unanswered:
//   idle             12 s with nothing to do (the clock's status read runs every 10 s)
//   passage          one entry passage driven by sim/passage.py
//   request burst    2000 status requests sent at once, then 3 s
//   1 MiB requests   20 settings requests of 1 MiB each, one every 100 ms
//   16 MiB message   one message of 16 MiB on a device topic, then 3 s; the
//                    program's resident memory before, its peak since start,
//                    and 3 s later
//   100 MiB message  the same with 100 MiB
//   camera uploads   20 readings of 5 MiB posted at once from the four cameras'
//                    addresses; the program's resident memory before, once all
//                    are answered, and 10 s later
// A plain program: build/bench/responsiveness_bench [phase ...], where a phase is
// named by its first word (idle, passage, request, 1, 16, 100, camera); all of
// them, in this order, when none is named.

#include "app/CameraUploads.h"
#include "app/ProgramLane.h"
#include "bench/BenchArguments.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The phases, by the first word of their names, in the order they run.
constexpr const char* Phases[] = {"idle", "passage", "request", "1", "16", "100", "camera"};

using Clock = std::chrono::steady_clock;

constexpr int kIntervalMsec = 20;
// A request that waits this long counts as unanswered.
constexpr int kReplyWaitMsec = 5000;
const std::string kBase = "deva/ui";

// Asks for the program's info every 20 ms from a thread of its own, so that
// what the bench itself does meanwhile never delays a request or its reply.
class Prober {
public:
    ~Prober() { stop(); }

    bool start(const QString& host, int port) {
        mosquitto_lib_init();
        mMosq = mosquitto_new("responsiveness-prober", true, this);
        if (!mMosq)
            return false;
        mosquitto_int_option(mMosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(mMosq, [](mosquitto* m, void*, int) {
            mosquitto_subscribe(m, nullptr, (kBase + "/info").c_str(), 0);
        });
        mosquitto_subscribe_callback_set(mMosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Prober*>(self)->onSubscribed();
        });
        mosquitto_message_callback_set(mMosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            // The retained copy the subscription brings is no reply.
            if (!message->retain)
                static_cast<Prober*>(self)->onReply();
        });
        if (mosquitto_connect(mMosq, host.toUtf8().constData(), port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mMosq) != MOSQ_ERR_SUCCESS)
            return false;
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(10), [this]() { return mSubscribed; }))
            return false;
        mRunning = true;
        mThread = std::thread([this]() { run(); });
        return true;
    }

    void stop() {
        if (mRunning.exchange(false))
            mThread.join();
        if (mMosq) {
            mosquitto_disconnect(mMosq);
            mosquitto_loop_stop(mMosq, true);
            mosquitto_destroy(mMosq);
            mMosq = nullptr;
        }
    }

    // The reply times since the last call, in ms; unanswered requests as -1.
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(mSamples, {});
    }

private:
    void onSubscribed() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSubscribed = true;
        mChanged.notify_all();
    }

    void onReply() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mReplies;
        mChanged.notify_all();
    }

    void run() {
        const std::string topic = kBase + "/info/get";
        while (mRunning) {
            const Clock::time_point sent = Clock::now();
            std::unique_lock<std::mutex> lock(mMutex);
            const int before = mReplies;
            lock.unlock();
            mosquitto_publish(mMosq, nullptr, topic.c_str(), 2, "{}", 0, false);
            lock.lock();
            const bool answered = mChanged.wait_for(lock, std::chrono::milliseconds(kReplyWaitMsec),
                                                    [&]() { return mReplies > before || !mRunning; });
            if (!mRunning)
                return;
            mSamples.push_back(
                answered ? std::chrono::duration<double, std::milli>(Clock::now() - sent).count() : -1.0);
            lock.unlock();
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(kIntervalMsec));
        }
    }

    mosquitto* mMosq = nullptr;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSubscribed = false;
    int mReplies = 0;
    std::vector<double> mSamples;
};

void report(const char* phase, std::vector<double> samples) {
    std::vector<double> answered;
    for (double sample : samples) {
        if (sample >= 0)
            answered.push_back(sample);
    }
    const int missing = int(samples.size() - answered.size());
    if (answered.empty()) {
        std::printf("%-16s no reply (%d requests)\n", phase, missing);
        return;
    }
    std::sort(answered.begin(), answered.end());
    std::printf("%-16s %5zu replies, median %6.1f ms, longest %7.1f ms, unanswered %d\n", phase,
                answered.size(), answered[answered.size() / 2], answered.back(), missing);
    std::fflush(stdout);
}

void settle(int msec) {
    QTest::qWait(msec);
}

// One message of the given size on a device topic, from a client of its own that
// waits until the broker has taken it all (or dropped the link for it).
void publishOnDeviceTopic(quint16 port, int bytes) {
    mosquitto* device = mosquitto_new("responsiveness-device", true, nullptr);
    if (mosquitto_connect(device, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "The device client did not connect\n");
        mosquitto_destroy(device);
        return;
    }
    const std::string payload(std::size_t(bytes), 'x');
    mosquitto_publish(device, nullptr, "deva/dispenser/card/disposed", bytes, payload.data(), 0, false);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (mosquitto_want_write(device) && Clock::now() < end) {
        if (mosquitto_loop(device, 10, 1) != MOSQ_ERR_SUCCESS)
            break;
    }
    mosquitto_disconnect(device);
    mosquitto_destroy(device);
}

void silent(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

int main(int argc, char* argv[]) {
    const char* usage =
        "[PHASE ...]\n"
        "  PHASE  a phase to run alone, by its first word: idle, passage, request, 1, 16, 100,\n"
        "         camera (all of them, in this order, when none is named)";
    BenchArguments::answerHelp(argc, argv, usage);
    for (int i = 1; i < argc; ++i) {
        if (!std::any_of(std::begin(Phases), std::end(Phases),
                         [&](const char* phase) { return std::strcmp(argv[i], phase) == 0; }))
            BenchArguments::refuse(argv[0], usage, argv[i]);
    }
    QCoreApplication app(argc, argv);
    const QStringList named = app.arguments().mid(1);
    const auto wanted = [&named](const char* phase) {
        return named.isEmpty() || named.contains(QLatin1String(phase));
    };
    qInstallMessageHandler(silent);
    // The program's window, drawn where no display is needed, as in the tests.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");

    // A fourth camera address, so that the 20 uploads fit within what the
    // listener takes from one address at once.
    ProgramLane lane;
    lane.setSettings({{QStringLiteral("cameras/ccr2"), QStringLiteral("http://127.0.0.5:9")}});
    if (!lane.start() || !lane.startProgram()) {
        std::fprintf(stderr, "The lane or the program did not start\n");
        return 1;
    }
    const int cameraPort = QSettings(lane.path(QStringLiteral("gui.conf")), QSettings::IniFormat)
                               .value(QStringLiteral("cameras/serverPort"))
                               .toInt();
    // Resident memory of the program in MiB.
    const auto rssMiB = [&lane]() {
        return double(lane.program()->residentBytes()) / (1024.0 * 1024.0);
    };

    Prober prober;
    if (!prober.start(lane.broker().host(), lane.broker().port())) {
        std::fprintf(stderr, "The prober did not connect\n");
        return 1;
    }
    settle(1000);
    prober.take();

    if (wanted("idle")) {
        settle(12000);
        report("idle", prober.take());
    }

    if (wanted("passage")) {
        if (!lane.drive())
            std::fprintf(stderr, "The passage did not end as it should\n");
        report("passage", prober.take());
    }

    if (wanted("request")) {
        mosquitto* burst = mosquitto_new("responsiveness-burst", true, nullptr);
        mosquitto_connect(burst, "127.0.0.1", lane.broker().port(), 60);
        const std::string topic = kBase + "/status/get";
        for (int i = 0; i < 2000; ++i) {
            mosquitto_publish(burst, nullptr, topic.c_str(), 2, "{}", 0, false);
            mosquitto_loop(burst, 0, 1);
        }
        for (int i = 0; i < 50; ++i)
            mosquitto_loop(burst, 10, 1);
        settle(3000);
        mosquitto_disconnect(burst);
        mosquitto_destroy(burst);
        report("request burst", prober.take());
    }

    if (wanted("1")) {
        mosquitto* large = mosquitto_new("responsiveness-large", true, nullptr);
        mosquitto_connect(large, "127.0.0.1", lane.broker().port(), 60);
        const std::string topic = kBase + "/config/set";
        const std::string payload = R"({"bench":{"pad":")" + std::string(1024 * 1024 - 20, 'x') + R"("}})";
        for (int i = 0; i < 20; ++i) {
            mosquitto_publish(large, nullptr, topic.c_str(), int(payload.size()), payload.data(), 0, false);
            for (int k = 0; k < 10; ++k)
                mosquitto_loop(large, 10, 1);
        }
        settle(2000);
        mosquitto_disconnect(large);
        mosquitto_destroy(large);
        report("1 MiB requests", prober.take());
    }

    for (const int mebibytes : {16, 100}) {
        if (!wanted(std::to_string(mebibytes).c_str()))
            continue;
        const double before = rssMiB();
        publishOnDeviceTopic(lane.broker().port(), mebibytes * 1024 * 1024);
        settle(3000);
        const double peak = double(lane.program()->peakResidentBytes()) / (1024.0 * 1024.0);
        const std::string phase = std::to_string(mebibytes) + " MiB message";
        report(phase.c_str(), prober.take());
        std::printf(
            "%-16s program resident memory: %.0f MiB before, peak since start %.0f MiB, %.0f MiB 3 s later\n",
            "", before, peak, rssMiB());
    }

    if (!wanted("camera")) {
        prober.stop();
        return 0;
    }
    const double before = rssMiB();
    const int uploaded = CameraUploads::post(quint16(cameraPort),
                                             {{"127.0.0.2", "/alpr/plate"},
                                              {"127.0.0.3", "/alpr/plate"},
                                              {"127.0.0.4", "/ccr/container"},
                                              {"127.0.0.5", "/ccr/container"}},
                                             20, 120000);
    std::printf("%-16s %d of 20 uploads answered\n", "", uploaded);
    const double answered = rssMiB();
    settle(2000);
    report("camera uploads", prober.take());
    settle(8000);
    const double later = rssMiB();
    std::printf(
        "%-16s program resident memory: %.0f MiB before, %.0f MiB once answered, %.0f MiB 10 s later\n", "",
        before, answered, later);
    prober.stop();
    return 0;
}
