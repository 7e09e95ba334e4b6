#pragma once
// Console reporter that also prints each benchmark's CPU time as a share of
// the audio time it processed, the figure that matters for a real-time path.
// A benchmark states its audio seconds per iteration in the counter
// "audio_s"; the reporter prints "<name>: 0.00045 of real time".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace torva::bench {

inline void setAudioSecondsPerIteration(benchmark::State& state, double seconds) {
  state.counters["audio_s"] = seconds;
}

class RealTimeReporter : public benchmark::ConsoleReporter {
 public:
  RealTimeReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: logs, not terminals
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("audio_s");
      if (it == run.counters.end() || run.iterations == 0) continue;
      const double cpuPerIteration = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      const double share = cpuPerIteration / it->second.value;
      std::printf("%s: %.6f of real time (real-time factor %.0f)\n", run.benchmark_name().c_str(),
                  share, 1.0 / share);
    }
    std::fflush(stdout);
  }
};

inline int runWithRealTimeReport(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace torva::bench
