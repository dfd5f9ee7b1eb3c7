// Ratios between the rows of one benchmark run: the rows are held until the
// run is over, set against their reference rows and then reported in the
// order they were registered, whatever order they ran in
// (--benchmark_enable_random_interleaving runs the repetitions of all rows in
// turn, so that a drifting machine affects them alike).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace ratio_rows {

using Run = benchmark::BenchmarkReporter::Run;

// "record/colour/png-jobs4/1920x1080" -> {"record", "colour", "png-jobs4", "1920x1080"}.
inline std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t slash; (slash = name.find('/', from)) != std::string::npos; from = slash + 1)
    parts.push_back(name.substr(from, slash - from));
  parts.push_back(name.substr(from));
  return parts;
}

inline double secondsOf(const Run& run) {
  return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

// Which measurement of a row: the repetition, or the aggregate. A row is set
// against the same measurement of its reference.
inline std::string which(const Run& run) {
  return run.run_type == Run::RT_Aggregate ? run.aggregate_name
                                           : std::to_string(run.repetition_index);
}

// Whether a row has a ratio: it did not fail, and it is a repetition, a mean
// or a median (a spread over a spread says nothing).
inline bool compared(const Run& run) {
  return !run.error_occurred &&
         (run.run_type != Run::RT_Aggregate || run.aggregate_name == "mean" ||
          run.aggregate_name == "median");
}

// Calls visit(run, measuring) on every row that has a ratio, in two passes
// over all of them: the first (measuring) takes the reference rows' times,
// the second sets the rows against them.
template <class Visit>
void inTwoPasses(std::vector<std::vector<Run>>& held, Visit visit) {
  for (const bool measuring : {true, false})
    for (std::vector<Run>& runs : held)
      for (Run& run : runs)
        if (compared(run)) visit(run, measuring);
}

// A file reporter of our own needs --benchmark_out; without it, none.
inline bool writesFile(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) return true;
  return false;
}

// Ratios is what a program sets against what: default constructed once a
// reporter, `void addTo(std::vector<std::vector<Run>>&)` adds the counters to
// the held rows, `void printSummary(std::ostream&) const` sums the targets up
// under the table.
template <class Reporter, class Ratios>
class HeldRowsReporter : public Reporter {
public:
  template <class... Options>
  HeldRowsReporter(bool isTable, bool showsProgress, Options... options)
      : Reporter(options...), isTable(isTable), showsProgress(showsProgress) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    held.push_back(runs);
    if (progress()) std::fprintf(stderr, "\r%zu rows measured", held.size());
  }

  void Finalize() override {
    if (progress()) std::fprintf(stderr, "\n");
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return a.front().family_index < b.front().family_index;
    });
    Ratios ratios;
    ratios.addTo(held);
    for (const std::vector<Run>& runs : held) Reporter::ReportRuns(runs);
    if (isTable) ratios.printSummary(this->GetOutputStream());
    Reporter::Finalize();
  }

private:
  bool progress() const { return isTable && showsProgress && ::isatty(STDERR_FILENO); }

  bool isTable;
  bool showsProgress;
  std::vector<std::vector<Run>> held;
};

// Runs the registered rows: the table on stdout (showing progress on a
// terminal if asked), and Google Benchmark's JSON with the same counters
// where --benchmark_out asks for it.
template <class Ratios>
void runRows(bool toFile, bool showsProgress) {
  HeldRowsReporter<benchmark::ConsoleReporter, Ratios> table(
      true, showsProgress,
      ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                              : benchmark::ConsoleReporter::OO_Tabular);
  HeldRowsReporter<benchmark::JSONReporter, Ratios> json(false, false);
  benchmark::RunSpecifiedBenchmarks(&table, toFile ? &json : nullptr);
}

}  // namespace ratio_rows
