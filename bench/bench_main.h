#pragma once

// RunBenchmarks is the main of a Google Benchmark program of ours: it
// prints the figure to compare with (a goal or a floor) before the
// results, so that the output says what it should be read against.

#include <benchmark/benchmark.h>

#include <cstdio>

namespace signaling::bench {

inline int RunBenchmarks(int argc, char** argv, const char* compareWith) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("%s\n", compareWith);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace signaling::bench
