/*
 * Prints the usual console table while noting one figure per benchmark, so that two benchmarks can
 * be compared after the run. The measure given to the constructor picks the figure from each run;
 * ReportRuns stores it, and figure, ratio and print_ratio read it back, so they are useful only
 * once the benchmarks have run.
 */
#include "bench/ratio_reporter.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace kelvo::bench {

namespace {

// Brings times in different units to one scale, so their ratio is meaningful: 2.5 microseconds
// become 2500.
double nanoseconds(double time, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return time;
    case benchmark::kMicrosecond:
      return time * 1e3;
    case benchmark::kMillisecond:
      return time * 1e6;
    case benchmark::kSecond:
      return time * 1e9;
  }
  return time;
}

}  // namespace

std::optional<double> RatioReporter::real_nanoseconds(const Run& run) {
  return nanoseconds(run.GetAdjustedRealTime(), run.time_unit);
}

std::optional<double> RatioReporter::cpu_nanoseconds(const Run& run) {
  return nanoseconds(run.GetAdjustedCPUTime(), run.time_unit);
}

std::optional<double> RatioReporter::bytes_per_second(const Run& run) {
  const auto rate = run.counters.find("bytes_per_second");
  // Present only for benchmarks that report bytes processed.
  if (rate == run.counters.end()) return std::nullopt;
  return rate->second;
}

RatioReporter::RatioReporter(Measure measure)
    : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular), measure_(measure) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const auto value = measure_(run);
    if (!value) continue;
    const auto& name = run.run_name;
    // Leaves out suffixes such as the repetition count, so callers look up "BM_X" or "BM_X/4096".
    const std::string key = name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    if (run.run_type != Run::RT_Aggregate) {
      // Later repetitions overwrite earlier ones.
      last_[key] = *value;
    } else if (run.aggregate_name == "median") {
      medians_[key] = *value;
    }
  }
}

std::optional<double> RatioReporter::figure(const std::string& name) const {
  // Chosen for all names at once, so a ratio never mixes a median with a single run.
  const auto& figures = medians_.empty() ? last_ : medians_;
  const auto found = figures.find(name);
  if (found == figures.end()) return std::nullopt;
  return found->second;
}

std::optional<double> RatioReporter::ratio(const std::string& numerator, const std::string& denominator) const {
  const auto top = figure(numerator);
  const auto bottom = figure(denominator);
  // A zero denominator counts as missing.
  if (!top || !bottom || *bottom <= 0) return std::nullopt;
  return *top / *bottom;
}

bool RatioReporter::print_ratio(std::string_view label, const std::string& ours, const std::string& peer) {
  const auto quotient = ratio(ours, peer);
  if (!quotient) {
    GetOutputStream() << fmt::format("missing {}\n", label);
    return false;
  }
  GetOutputStream() << fmt::format("ratio {} {:.3f}\n", label, *quotient);
  return true;
}

std::string_view RatioReporter::source() const { return medians_.empty() ? "last run" : "median"; }

}  // namespace kelvo::bench
