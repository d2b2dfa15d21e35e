/*
 * Shows how a file on disk differs from what vessin recorded for it, by rendering the repository
 * again. The first Show runs CollectDiff and keeps the outcome in report_; later calls only search
 * that report. The object keeps a reference to the context, which must therefore outlive it.
 */
#include "ops/recorded_diff.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "config/config.hpp"
#include "core/format.hpp"
#include "log/console.hpp"
#include "ops/app_edit.hpp"
#include "state/hash.hpp"

namespace vessin::ops {

log::Logger diffRunLogger(bool verbose) {
  if (verbose) return log::New(true);
  // Colour is decided by stderr, where these messages go, not by the stream the diff is printed
  // on.
  return log::Logger(
      log::newHandler(log::fdWriter(STDERR_FILENO), log::kWarn, log::ColorEnabled(STDERR_FILENO)));
}

RecordedDiffs::RecordedDiffs(const core::Context& ctx, std::string configPath, std::string machine,
                             bool verbose, std::set<std::string> apps)
    : ctx_(ctx),
      configPath_(std::move(configPath)),
      machine_(std::move(machine)),
      verbose_(verbose),
      apps_(std::move(apps)) {}

void RecordedDiffs::Show(std::FILE* out, const std::string& path, const state::FileEntry& entry) {
  // The optional says whether rendering was tried, the Result inside whether it worked. A failure
  // is kept too, so later files repeat the message without rendering again.
  if (!report_) {
    engine::ApplyOptions opts;
    opts.ConfigPath = configPath_.empty() ? config::DefaultPath() : configPath_;
    opts.Machine = machine_;
    opts.Verbose = verbose_;
    opts.Host.NewLogger = diffRunLogger;
    for (const std::string& name : apps_) {
      auto t = openApp(opts.ConfigPath, name);
      if (!t) continue;  // gone from the repository: nothing to rebuild from
      // A manifest without a name takes the one it was looked up by.
      if (t->App.Name.empty()) t->App.Name = name;
      opts.ExtraApps.push_back(std::move(t->App));
    }
    report_ = engine::CollectDiff(ctx_, opts);
  }
  if (!*report_) {
    fmt::print(out, "  cannot render the repository to compare {}: {}\n", path,
               report_->error().message());
    return;
  }
  const engine::DiffReport& r = **report_;
  auto it = std::find_if(r.Changes.begin(), r.Changes.end(), [&](const engine::FileChange& c) {
    // The matching hash proves that the repository still renders the recorded content. If the
    // source has changed since, the hashes differ and no diff is shown, because it would mix
    // repository changes with the user's edits.
    return c.Path == path && !c.ModeOnly && state::HashBytes(c.New.Content) == entry.Hash;
  });
  if (it == r.Changes.end()) {
    fmt::print(out, "  the recorded content of {} cannot be rebuilt from the repository\n", path);
    return;
  }
  // Colour follows out here, so redirecting it to a file gives plain text.
  engine::DiffFormat format{log::ColorEnabled(fileno(out)), false, r.Secrets, true};
  auto text = engine::FormatChange(*it, format);
  if (!text) {
    fmt::print(out, "  cannot show the diff of {}: {}\n", path, text.error().message());
    return;
  }
  fmt::print(out, "changed since vessin wrote it (a = recorded, b = on disk):\n{}", *text);
}

}  // namespace vessin::ops
