// The start-up shared by the benchmark programs that print their own summary afterwards.
#pragma once

#include <benchmark/benchmark.h>

namespace kelo {

// Runs the registered benchmarks with the command line's options; false after an unknown option.
inline bool RunRegisteredBenchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

}  // namespace kelo
