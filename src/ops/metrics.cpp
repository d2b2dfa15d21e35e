/*
 * Turns the recorded files and the last apply of one host into a Prometheus text file. The data
 * passes through CollectStatusMetrics, StatusMetricFamilies, FormatMetrics and WriteTextfile, each
 * taking what the one before returned, with the caller chaining them. The first reads the
 * configuration, the state and the disk; the two in the middle only transform values; the last one
 * writes. No state is shared between them.
 */
#include "ops/metrics.hpp"

#include <fmt/format.h>

#include <cmath>

#include "config/config.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "core/unicode.hpp"
#include "state/drift.hpp"

namespace vessin::ops {

namespace {

// The help text escapes only backslash and line feed.
std::string escapeHelp(std::string_view help) {
  // Double quotes pass through unchanged, because help text is not enclosed in quotes as label
  // values are.
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string formatValue(double v) {
  // The special values are spelled out because fmt would print them as nan and inf, not in the
  // spelling used by the text format.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

double seconds(const core::Time& t) {
  // The zero time means no apply has ended. It is mapped to 0 explicitly, so the result does not
  // depend on what UnixSec holds in that case.
  if (t.isZero()) return 0;
  // 1700000000 s and 500000000 ns give 1700000000.5. A double of that size resolves about a
  // quarter of a microsecond, so finer digits are lost.
  return static_cast<double>(t.UnixSec) + static_cast<double>(t.Nsec) / 1e9;
}

MetricFamily gauge(std::string name, std::string help, double value) {
  // The single sample has no labels, so FormatMetrics prints it without braces.
  return MetricFamily{std::move(name), std::move(help), "gauge", {MetricSample{{}, value}}};
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  // The index is advanced by hand because one step may consume several bytes of a UTF-8 sequence.
  while (i < value.size()) {
    char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      core::DecodedRune r = core::decodeRune(value.substr(i));
      // Size 1 marks a malformed byte. A genuine U+FFFD in the input decodes to the same rune but
      // takes three bytes, so it is copied as it stands. The byte 0xFF between two letters becomes
      // one U+FFFD between them.
      if (r.Rune == core::kRuneError && r.Size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(value.substr(i, r.Size));
      }
      // The whole sequence is consumed here, and the continue skips the i++ below, which would
      // otherwise drop the byte that follows.
      i += r.Size;
      continue;
    }
    i++;
  }
  return out;
}

std::string FormatMetrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.Name, escapeHelp(f.Help), f.Name, f.Type);
    for (const MetricSample& s : f.Samples) {
      out += f.Name;
      // A sample with labels reads name{a="x",b="y"} 3, one without reads name 3.
      if (!s.Labels.empty()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [name, value] : s.Labels) {
          if (!first) out.push_back(',');
          first = false;
          out += fmt::format("{}=\"{}\"", name, EscapeLabelValue(value));
        }
        out.push_back('}');
      }
      // Each sample ends its own line, so the text also ends in a line feed, which the format
      // requires of the last line.
      out += " " + formatValue(s.Value) + "\n";
    }
  }
  return out;
}

std::vector<MetricFamily> StatusMetricFamilies(const StatusMetrics& m) {
  std::vector<MetricFamily> out;
  out.push_back(gauge("vessin_tracked_files", "Files recorded in the vessin state file.",
                      static_cast<double>(m.Tracked)));
  MetricFamily drifted{"vessin_drifted_files",
                       "Recorded files that differ from what vessin last wrote, by kind of drift.",
                       "gauge",
                       {}};
  // All three states are written even at 0, so a series does not vanish from the output when its
  // count drops.
  drifted.Samples.push_back({{{"state", "modified"}}, static_cast<double>(m.Modified)});
  drifted.Samples.push_back({{{"state", "missing"}}, static_cast<double>(m.Missing)});
  drifted.Samples.push_back({{{"state", "mode"}}, static_cast<double>(m.Mode)});
  out.push_back(std::move(drifted));
  out.push_back(gauge("vessin_last_apply_timestamp_seconds",
                      "When the last apply ended, in seconds since the epoch; 0 when never.",
                      seconds(m.Last.Timestamp)));
  // Success counts only together with a timestamp, so a host without a recorded apply reports 0
  // whatever the flag says.
  out.push_back(gauge("vessin_last_apply_success", "1 when the last apply ran without error.",
                      m.Last.Success && !m.Last.Timestamp.isZero() ? 1 : 0));
  out.push_back(gauge("vessin_last_apply_changed", "Items the last apply changed.",
                      static_cast<double>(m.Last.Changed)));
  out.push_back(gauge("vessin_last_apply_partial",
                      "1 when the last apply left out steps that need a password.",
                      m.Last.Partial ? 1 : 0));
  // The value is a constant 1; the information sits in the labels, which queries can join onto
  // other metrics.
  out.push_back(MetricFamily{
      "vessin_info",
      "The vessin build, machine document and last applied profile of this host.",
      "gauge",
      {MetricSample{
          {{"version", m.Version}, {"machine", m.Machine}, {"profile", m.Last.ProfileName}}, 1}}});
  return out;
}

core::Result<StatusMetrics> CollectStatusMetrics(const std::string& configPath,
                                                 const std::string& machine,
                                                 const std::string& version) {
  StatusMetrics m;
  m.Version = version;
  m.Machine = machine;
  std::string statePath;
  auto cfg = config::Load(configPath);
  if (cfg) {
    statePath = cfg->StatePath;
    // The configuration's machine only fills a gap, so a name passed by the caller wins.
    if (m.Machine.empty()) m.Machine = cfg->Machine;
  } else if (!core::isNotExist(cfg.error())) {
    return cfg.error();
  }
  // This covers both a missing configuration and one that sets no state path.
  if (statePath.empty()) statePath = state::DefaultPath();
  auto store = state::Load(statePath);
  if (!store) return core::wrap(store.error(), "load state");
  m.Last = (*store)->LastApplied();
  for (const auto& [dst, entry] : (*store)->Files()) {
    // Counted before Detect, so a file that cannot be examined still shows up in Tracked. The
    // drift counters may therefore add up to less than the files that really differ.
    m.Tracked++;
    auto st = state::Detect(**store, dst);
    if (!st) continue;
    // A file left with conflict markers by a merge is a modified one here.
    if (*st == state::DriftModified || *st == state::DriftConflict) m.Modified++;
    if (*st == state::DriftMissing) m.Missing++;
    if (*st == state::DriftMode) m.Mode++;
  }
  return m;
}

core::Status WriteTextfile(const std::string& path, std::string_view text) {
  // The directory has to exist first, because the temporary file is created beside the target.
  std::string dir = core::path::dir(path);
  if (auto st = core::fsys::mkdirAll(dir, 0755); !st) {
    return core::wrapf(st.error(), "mkdir {}", dir);
  }
  core::fsys::AtomicWriteOptions opts;
  opts.Mode = 0644;
  return core::fsys::writeAtomic(path, text, opts);
}

}  // namespace vessin::ops
