/*
 * Compares the files recorded in the state with the disk and prints the result in one of three
 * forms: metrics, a bare drift count or a report. The report collects rows first and then renders
 * them as text or JSON, so both forms share the same filters. The count and the report find the
 * state file through the same lookup, while the metrics path passes the configuration path on to
 * its collector. Drift is a result and not a failure: finding it still returns ok.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/time.hpp"
#include "log/console.hpp"
#include "ops/metrics.hpp"
#include "state/drift.hpp"
#include "state/state.hpp"
#include "version/version.hpp"

namespace vessin::cli {

namespace {

// Filled by the option parser after registration and read by the command's callback.
struct StatusFlags {
  bool Count = false;
  bool Prometheus = false;
  std::string Textfile;
  bool Changed = false;
  std::string App;
};

// One line of the report, made after the filters have run.
struct Row {
  std::string Dst;
  std::string App;
  state::DriftStatus Status;
  std::string Reason;  // why the path could not be examined; empty otherwise
};

const char* const kStatusLong =
    "status compares vessin's recorded hashes against the current files on\n"
    "disk and reports each tracked file as ok, modified, or missing. Useful\n"
    "for finding hand-edits before re-running apply, and for verifying that\n"
    "a previous apply did materialize what it claimed.\n"
    "\n"
    "Use --changed to skip clean rows. --app filters to one app's\n"
    "contributions. --count emits a plain integer drift count (-1 when\n"
    "apply has never run, 0 when clean, N when N files drifted) for\n"
    "shell prompt segments \u2014 all glyph and colour logic stays in the\n"
    "prompt template, not here. status never mutates state or the\n"
    "filesystem.";

// The state file apply writes: the user configuration's state_path, or the
// default place when there is no configuration or it names none.
core::Result<std::string> statePath(const std::string& configPath) {
  // Only a configuration file that does not exist falls back to the default place. One that is
  // unreadable or invalid is an error, since guessing a state file could report on the wrong
  // record.
  auto cfg = config::Load(configPath.empty() ? config::DefaultPath() : configPath);
  if (!cfg) {
    if (core::isNotExist(cfg.error())) return state::DefaultPath();
    return cfg.error();
  }
  return cfg->StatePath.empty() ? state::DefaultPath() : cfg->StatePath;
}

// The drift count for shell prompts; a state that cannot be read prints nothing.
core::Status runCount(const std::string& configPath) {
  auto path = statePath(configPath);
  // Errors become ok with no output, so a prompt that calls this on each redraw shows nothing
  // instead of an error message.
  if (!path) return core::ok();
  auto store = state::Load(*path);
  if (!store) return core::ok();
  // A zero timestamp means no apply was recorded. It must be told apart from a clean state, which
  // prints 0.
  if ((*store)->LastApplied().Timestamp.isZero()) {
    std::printf("-1\n");
    return core::ok();
  }
  int drifted = 0;
  for (const auto& [dst, entry] : (*store)->Files()) {
    auto st = state::Detect(**store, dst);
    // Seeded files are not drift, and a path whose check fails is left out rather than counted.
    // With one file each of ok, seeded, modified and missing, the output is 2.
    if (st && (*st == state::DriftMissing || *st == state::DriftModified ||
               *st == state::DriftMode || *st == state::DriftConflict)) {
      drifted++;
    }
  }
  std::printf("%d\n", drifted);
  return core::ok();
}

// A status as shown in the text report, with the colour it is wrapped in.
struct Label {
  const char* Text;
  std::string_view Code;
};

// Each text is padded to eight characters here, because colour codes added later would upset a
// width computed on the finished string. A new label must keep that width and have no space inside
// its word, since driftName cuts at the first space.
Label statusLabel(state::DriftStatus s) {
  switch (s) {
    case state::DriftNone:
      return {"ok      ", log::color::kGreen};
    case state::DriftMissing:
      return {"missing ", log::color::kRed};
    case state::DriftModified:
      return {"modified", log::color::kYellow};
    case state::DriftMode:
      return {"mode    ", log::color::kYellow};
    case state::DriftSeeded:
      return {"seeded  ", log::color::kGreen};
    case state::DriftConflict:
      return {"conflict", log::color::kRed};
    default:
      return {"unknown ", log::color::kDim};
  }
}

// The label's word: "ok", "missing", "modified", "mode", "seeded" or "unknown".
std::string driftName(state::DriftStatus s) {
  // "ok      " gives "ok". "modified" has no space, so find returns npos and substr keeps the
  // whole text.
  std::string text = statusLabel(s).Text;
  return text.substr(0, text.find(' '));
}

// "2026-12-15 07:06:08Z": the stored zone, Z for UTC, else ±hh:mm.
std::string stampText(const core::Time& t) {
  core::CivilTime c = core::civil(t);
  std::string zone = "Z";
  if (t.OffsetSec != 0) {
    // The sign is split off first, so that division and remainder work on a positive number. An
    // offset of -12600 seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
    int off = t.OffsetSec < 0 ? -t.OffsetSec : t.OffsetSec;
    zone = fmt::format("{}{:02d}:{:02d}", t.OffsetSec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}", c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second, zone);
}

// Ends in a blank line, which sets the header apart from the rows or from the message that there
// are none.
std::string lastAppliedLine(const state::AppliedRun& run, bool color) {
  std::string label = log::Wrap(color, log::color::kDim, "last applied");
  if (run.Timestamp.isZero()) return label + "  never\n\n";
  std::string result = run.Success ? log::Wrap(color, log::color::kGreen, "ok")
                                   : log::Wrap(color, log::color::kRed, "failed");
  return fmt::format("{}  {}  {}  {}\n\n", label, run.ProfileName, stampText(run.Timestamp),
                     result);
}

// Tallies the rows that passed the filters, next to the unfiltered number of tracked files. With
// five tracked files and --changed leaving two modified ones, the line reads "summary  5 tracked
// 2 shown  2 modified  0 ok".
std::string summaryLine(const std::vector<Row>& rows, std::size_t tracked, const StatusFlags& f,
                        bool color) {
  // Indexed by the numeric value of the drift status; the clamp below keeps a value outside 0 to 6
  // from writing past the array.
  int counts[7] = {0, 0, 0, 0, 0, 0, 0};
  for (const Row& r : rows)
    counts[std::clamp<int>(r.Status, 0, 6)]++;
  std::vector<std::string> parts{fmt::format("{} tracked", tracked)};
  if (f.Changed || !f.App.empty()) parts.push_back(fmt::format("{} shown", rows.size()));
  auto add = [&](int n, const char* word, std::string_view code) {
    // Zero counts are dropped to keep the line short, except for "ok", which is added directly
    // further down.
    if (n == 0) return;
    std::string text = fmt::format("{} {}", n, word);
    parts.push_back(code.empty() ? text : log::Wrap(color, code, text));
  };
  add(counts[state::DriftModified], "modified", log::color::kYellow);
  add(counts[state::DriftMode], "mode", log::color::kYellow);
  add(counts[state::DriftMissing], "missing", log::color::kRed);
  add(counts[state::DriftConflict], "conflict", log::color::kRed);
  add(counts[state::DriftUntracked], "unknown", "");
  add(counts[state::DriftSeeded], "seeded", "");
  parts.push_back(fmt::format("{} ok", counts[state::DriftNone]));
  std::string line = "\n" + log::Wrap(color, log::color::kDim, "summary");
  for (const auto& p : parts)
    line += "  " + p;
  return line + "\n";
}

// The report as one document: the last run, the rows shown and their counts.
Json reportJson(const state::AppliedRun& run, const std::vector<Row>& rows, std::size_t tracked) {
  Json doc = Json::object();
  // Null, not an object with empty fields, tells a reader that no apply has been recorded.
  if (run.Timestamp.isZero()) {
    doc["last_applied"] = nullptr;
  } else {
    doc["last_applied"] = {{"profile", run.ProfileName},
                           {"timestamp", core::formatRFC3339Nano(run.Timestamp)},
                           {"success", run.Success},
                           {"changed", run.Changed},
                           {"partial", run.Partial}};
  }
  Json files = Json::array();
  Json counts = {{"tracked", tracked}, {"shown", rows.size()}, {"ok", 0},      {"modified", 0},
                 {"mode", 0},          {"missing", 0},         {"unknown", 0}, {"seeded", 0}};
  for (const Row& r : rows) {
    std::string status = driftName(r.Status);
    Json file = {{"path", r.Dst}, {"app", r.App}, {"status", status}};
    // The key is present only for paths that could not be examined.
    if (!r.Reason.empty()) file["reason"] = r.Reason;
    files.push_back(std::move(file));
    counts[status] = counts[status].get<int>() + 1;
  }
  doc["files"] = std::move(files);
  doc["summary"] = std::move(counts);
  return doc;
}

// Builds the rows once and then picks the output form. JSON leaves before any text is composed, so
// standard output holds nothing but the document.
core::Status runReport(const StatusFlags& f, const std::string& configPath, bool json) {
  VESSIN_TRY_ASSIGN(std::string path, statePath(configPath));
  auto store = state::Load(path);
  if (!store) return core::wrap(store.error(), "load state");
  bool color = log::ColorEnabled(STDOUT_FILENO);
  auto files = (*store)->Files();
  std::vector<Row> rows;
  for (const auto& [dst, entry] : files) {
    if (!f.App.empty() && f.App != entry.SourceApp) continue;
    // One path that cannot be read is a row of its own, never the end of the report.
    auto st = state::Detect(**store, dst);
    if (!st) {
      // This comes before the --changed test, so a path that could not be examined is shown even
      // when only drift was asked for.
      rows.push_back(Row{dst, entry.SourceApp, state::DriftUntracked, st.error().message()});
      continue;
    }
    if (f.Changed && (*st == state::DriftNone || *st == state::DriftSeeded)) continue;
    rows.push_back(Row{dst, entry.SourceApp, *st, {}});
  }
  if (json) return printJson(reportJson((*store)->LastApplied(), rows, files.size()));
  std::string out = lastAppliedLine((*store)->LastApplied(), color);
  if (rows.empty()) {
    std::fputs((out + "no drifted files.\n").c_str(), stdout);
    return core::ok();
  }
  // The longest path sets the column. Padding is added after each path, outside the coloured
  // parts, so escape codes do not count towards it.
  std::size_t width = 0;
  for (const Row& r : rows)
    width = std::max(width, r.Dst.size());
  for (const Row& r : rows) {
    Label l = statusLabel(r.Status);
    out += fmt::format("  {}  {}{}  {}", log::Wrap(color, l.Code, l.Text), r.Dst,
                       std::string(width - r.Dst.size(), ' '),
                       log::Wrap(color, log::color::kDim, r.App));
    out += r.Reason.empty() ? "\n" : fmt::format("  ({})\n", r.Reason);
  }
  out += summaryLine(rows, files.size(), f, color);
  std::fputs(out.c_str(), stdout);
  return core::ok();
}

// The metrics of this host in the textfile collector's format, on standard
// output or replacing the textfile.
core::Status runPrometheus(const StatusFlags& f, const GlobalFlags& g) {
  std::string configPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  // A failed collection returns here, before anything is printed or the textfile is touched.
  VESSIN_TRY_ASSIGN(ops::StatusMetrics m,
                    ops::CollectStatusMetrics(configPath, g.Machine, version::kVersion));
  std::string text = ops::FormatMetrics(ops::StatusMetricFamilies(m));
  if (f.Textfile.empty()) {
    std::fputs(text.c_str(), stdout);
    return core::ok();
  }
  return ops::WriteTextfile(f.Textfile, text);
}

}  // namespace

void newStatusCmd(Commands& cmds) {
  // Shared because the callback runs after this function has returned. The options below write
  // through references into the same object, which the callback's copy of the pointer keeps alive.
  auto flags = std::make_shared<StatusFlags>();
  const GlobalFlags& g = cmds.flags();
  CLI::App* app = cmds.add(
      "status", "Report drift between recorded state and the filesystem", kStatusLong,
      ArgCount::exactly(0), [flags, &g](const core::Context&, const std::vector<std::string>&) {
        // Metrics take precedence over the count, and the count over the report.
        if (flags->Prometheus) return runPrometheus(*flags, g);
        return flags->Count ? runCount(g.ConfigPath) : runReport(*flags, g.ConfigPath, g.Json);
      });
  // Kept so that --count and --prometheus can exclude it: neither has a JSON form, and the parser
  // rejects the combination before the callback runs.
  CLI::Option* json = addJsonFlag(app, cmds.flags().Json);
  app->add_flag("--count", flags->Count,
                "emit the drift count (-1 = never applied, 0 = clean, N = drift) for shell prompt "
                "segments")
      ->excludes(json);
  app->add_flag("--changed", flags->Changed,
                "show only files that have drifted (modified or missing)");
  app->add_option("--app", flags->App, "only show files contributed by this app");
  CLI::Option* prom = app->add_flag(
      "--prometheus", flags->Prometheus,
      "write metrics in the Prometheus textfile-collector format instead of the report");
  prom->excludes(json);
  app->add_option("--textfile", flags->Textfile,
                  "with --prometheus: replace this file atomically instead of printing")
      ->needs(prom);
}

}  // namespace vessin::cli
