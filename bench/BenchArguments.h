// What a benchmark does with its command line: it reads what its usage names
// and refuses anything else with that usage and exit code 2, before it starts
// anything. A word it cannot read (a typo, a README's "[runs]" pasted as
// written) would otherwise run the whole benchmark with a count nobody asked
// for, and its figures would be read as the ones asked for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace BenchArguments {

// What a benchmark built on Google Benchmark takes: that library's own flags.
inline constexpr const char* GoogleBenchmarkUsage =
    "[--benchmark_filter=REGEX] [other flags of Google Benchmark, listed by --help]";

// The usage: "usage: PROGRAM SYNOPSIS", then the lines that explain it.
inline void printUsage(std::FILE* to, const char* program, const char* usage) {
    std::fprintf(to, "usage: %s %s\n", program, usage);
}

// -h or --help anywhere: the usage on standard output, and the program ends.
inline void answerHelp(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            printUsage(stdout, argv[0], usage);
            std::exit(0);
        }
    }
}

// An argument the program cannot read: named, with the usage, and exit code 2.
[[noreturn]] inline void refuse(const char* program, const char* usage, const char* argument) {
    std::fprintf(stderr, "%s: cannot read the argument \"%s\"\n", program, argument);
    printUsage(stderr, program, usage);
    std::exit(2);
}

// A count written in full in decimal digits, from 1 to 999,999,999; nothing
// for any other text ("0", "-5", "50x", "").
inline std::optional<int> count(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 9)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (value < 1)
        return std::nullopt;
    return value;
}

} // namespace BenchArguments
