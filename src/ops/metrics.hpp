#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "state/state.hpp"

// Metrics for a Prometheus node exporter's textfile collector: the format's
// writer, the metrics of one workstation, and the atomic file write.
namespace vessin::ops {

// One sample: its labels in the order given, and its value.
struct MetricSample {
  std::vector<std::pair<std::string, std::string>> Labels;
  double Value = 0;
};

// One metric family: name, help text, type ("gauge", "counter", ...) and samples.
struct MetricFamily {
  std::string Name;
  std::string Help;
  std::string Type;
  std::vector<MetricSample> Samples;
};

// A label value as the text format writes it between double quotes:
// backslash, double quote and line feed escaped, and every byte that is not
// valid UTF-8 replaced with U+FFFD (the format is UTF-8 only).
std::string EscapeLabelValue(std::string_view value);

// The families in the text exposition format: "# HELP" and "# TYPE" lines,
// then one line per sample, each family once, in the order given.
std::string FormatMetrics(const std::vector<MetricFamily>& families);

// What the metrics of one workstation are made of.
struct StatusMetrics {
  int64_t Tracked = 0;
  int64_t Modified = 0;
  int64_t Missing = 0;
  int64_t Mode = 0;
  state::AppliedRun Last;
  std::string Version;
  std::string Machine;
};

// vessin_tracked_files, vessin_drifted_files{state}, vessin_last_apply_*
// and vessin_info{version,machine,profile}. A machine never applied reports
// timestamp 0 and success 0.
std::vector<MetricFamily> StatusMetricFamilies(const StatusMetrics& m);

// Reads the user configuration at configPath (a missing one means the
// default state file and no machine name) and the state file, and checks
// every recorded file for drift. machine, when set, replaces the
// configuration's machine. A file that cannot be examined counts as tracked
// but not drifted. Fails when the configuration or the state cannot be read.
core::Result<StatusMetrics> CollectStatusMetrics(const std::string& configPath,
                                                 const std::string& machine,
                                                 const std::string& version);

// Replaces path with text through a temporary sibling and a rename, readable
// by everyone (the exporter usually runs as another user); creates the
// directory when it is missing.
core::Status WriteTextfile(const std::string& path, std::string_view text);

}  // namespace vessin::ops
