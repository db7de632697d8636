// The benchmarks' shared reporter: the console output as usual, plus one
// figure per benchmark for the ratios each program prints at the end.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace kelvo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The figure a run is compared by; nullopt when the run has none.
  using Measure = std::optional<double> (*)(const Run& run);

  // Real or CPU time per iteration in nanoseconds, or the bytes processed per second.
  static std::optional<double> real_nanoseconds(const Run& run);
  static std::optional<double> cpu_nanoseconds(const Run& run);
  static std::optional<double> bytes_per_second(const Run& run);

  // Colour and table only on a terminal.
  explicit RatioReporter(Measure measure);

  void ReportRuns(const std::vector<Run>& runs) override;

  // The figure of the benchmark `name` ("BM_Function/capture/arg", without
  // the real-time or repetition suffixes): its median when repetitions were
  // asked for, else its last run.
  std::optional<double> figure(const std::string& name) const;
  // figure(numerator) / figure(denominator); nullopt when either is missing
  // or the denominator is not positive.
  std::optional<double> ratio(const std::string& numerator, const std::string& denominator) const;
  // Prints "ratio <label> <ours/peer>" on the reporter's own stream (so it
  // never interleaves with the table), or "missing <label>" and returns false.
  bool print_ratio(std::string_view label, const std::string& ours, const std::string& peer);
  // What the figures are: "median" or "last run".
  std::string_view source() const;

 private:
  Measure measure_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> last_;
};

}  // namespace kelvo::bench
