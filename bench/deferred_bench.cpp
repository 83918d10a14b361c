// Cost of the deferred-result operations the program uses on every asynchronous
// step, against calling the same std::function directly.

#include "bench/BenchArguments.h"
#include "deferred/deferreddata.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

void directCall(benchmark::State& state) {
    int sum = 0;
    std::function<void(int)> callback = [&sum](int v) {
        sum += v;
    };
    for (auto _ : state) {
        std::function<void(int)> copy = callback;
        copy(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(directCall);

void createDoneResolve(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state) {
        Deferred<int> d;
        d.done([&sum](int v) { sum += v; });
        d.resolve(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(createDoneResolve);

void createFailReject(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state) {
        Deferred<int> d;
        d.fail([&sum](int v) { sum += v; });
        d.reject(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(createFailReject);

void chainOfTenSteps(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state) {
        Deferred<int> source;
        Deferred<int> last = source;
        for (int i = 0; i < 10; ++i)
            last = last.thenAlias([](int v) {
                Deferred<int> step;
                step.resolve(v + 1);
                return step;
            });
        last.done([&sum](int v) { sum += v; });
        source.resolve(0);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(chainOfTenSteps);

void joinOfEight(benchmark::State& state) {
    int joined = 0;
    for (auto _ : state) {
        QList<Deferred<QString>> inputs;
        for (int i = 0; i < 8; ++i)
            inputs.append(Deferred<QString>());
        Deferred<>::when(inputs).done([&joined] { ++joined; });
        for (const Deferred<QString>& input : inputs)
            input.resolve(QStringLiteral("reading"));
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(joinOfEight);

// A callback registered by the main thread, resolved by a second thread and
// delivered through the main thread's proxy event; one round trip per iteration.
// The second thread spins on a slot so that no wake-up latency is measured.
void crossThreadResolve(benchmark::State& state) {
    std::atomic<Deferred<int>*> slot{nullptr};
    std::atomic<bool> stop{false};
    std::thread resolver([&] {
        while (!stop.load(std::memory_order_acquire)) {
            if (Deferred<int>* job = slot.exchange(nullptr, std::memory_order_acq_rel))
                job->resolve(1);
        }
    });
    int delivered = 0;
    for (auto _ : state) {
        Deferred<int> d;
        d.done([&delivered](int v) { delivered += v; });
        const int target = delivered + 1;
        slot.store(&d, std::memory_order_release);
        while (delivered < target)
            QCoreApplication::sendPostedEvents();
    }
    stop.store(true, std::memory_order_release);
    resolver.join();
}
BENCHMARK(crossThreadResolve);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Google Benchmark takes its own flags out of the command line; anything left is unread.
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        BenchArguments::refuse(argv[0], BenchArguments::GoogleBenchmarkUsage, argv[1]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
