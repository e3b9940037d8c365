// The console's table, and each benchmark's time kept for the ratios a
// benchmark program prints at the end: the median when there are
// repetitions, else the one run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

// Whether a run failed: Google Benchmark 1.8 turned Run::error_occurred
// (Debian 12's 1.7) into Run::skipped, an enum (Debian 13's 1.9).
template <class TRun>
auto RunFailed(const TRun& run, int) -> decltype(run.skipped, bool()) {
  return run.skipped != std::decay_t<decltype(run.skipped)>{};
}
template <class TRun>
bool RunFailed(const TRun& run, long) {
  return run.error_occurred;
}

class TMedianReporter : public benchmark::ConsoleReporter {
public:
  TMedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool repeated = run.repetitions > 1;
      if (RunFailed(run, 0) || (repeated && run.aggregate_name != "median") || (!repeated && run.run_type != Run::RT_Iteration))
        continue;
      Times[run.run_name.function_name][run.run_name.args] = run.GetAdjustedRealTime();
    }
  }

protected:
  // The time kept for a benchmark, 0 when it did not run.
  double Time(const std::string& name, const std::string& args = "") const {
    const auto found = Times.find(name);
    if (found == Times.end()) return 0;
    const auto time = found->second.find(args);
    return time == found->second.end() ? 0 : time->second;
  }

  // Real time by benchmark name, then by its arguments ("" when it has none).
  std::map<std::string, std::map<std::string, double>> Times;
};

// The main() of a benchmark program whose reporter prints a table at the end.
template <class TReporter>
int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
