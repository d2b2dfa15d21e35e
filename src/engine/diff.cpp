/*
 * Runs the configuration as a forced dry run, collects what it would change, and prints each
 * change as a unified diff. CollectDiff sets the options, runs setup and the preflights, then
 * executes the graph and returns the changes together with how the run ended. The applier made by
 * DiffRecorder::Wrap reads the disk just before a write, link or chmod is handed on and records a
 * FileChange when the two sides differ. Nodes may run on several threads, so the change list sits
 * behind a mutex, while the current application is kept per thread. FormatChange comes last and
 * works from the recorded values alone.
 */
#include "engine/diff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "dag/graph.hpp"
#include "engine/graph_build.hpp"
#include "engine/preflight.hpp"
#include "engine/reconcile.hpp"
#include "engine/redact.hpp"
#include "engine/setup.hpp"
#include "git/buffer_diff.hpp"

namespace vessin::engine {

namespace {

// Points at the string given to the innermost AppScope of this thread and does not copy it. One
// pointer per thread keeps nodes running in parallel from labelling each other's changes.
thread_local const std::string* tCurrentApp = nullptr;

// What sits at path now, read the way apply's own checks read it.
DiffSide diskSide(const core::Context& ctx, const fs::Applier& fs, const std::string& path) {
  auto info = fs.Inspect(ctx, path, false);
  // A failure becomes a side of its own instead of an error, so one unreadable path does not stop
  // the run; sideText later prints this text as the line for that side.
  if (!info) return DiffSide{fs::kindOther, "(cannot be read: " + info.error().message() + ")", 0};
  DiffSide side{info->Kind, {}, 0};
  if (info->Kind == fs::kindSymlink) {
    side.Content = info->Target;
  } else if (info->Kind == fs::kindRegular) {
    auto bytes = fs.ReadFile(ctx, path);
    if (!bytes) {
      return DiffSide{fs::kindOther, "(cannot be read: " + bytes.error().message() + ")", 0};
    }
    side.Content = std::move(*bytes);
    // When Stat fails the mode stays 0, which FormatChange takes as unknown and prints no mode
    // lines for.
    if (auto st = fs.Stat(ctx, path, false)) side.Mode = st->st_mode & 07777;
  }
  return side;
}

// Passes everything to the applier it wraps; writes, links and chmods are
// recorded first, with the disk as it is before them.
class RecordingApplier : public fs::Applier {
 public:
  RecordingApplier(std::shared_ptr<const fs::Applier> inner, DiffRecorder* rec)
      : inner_(std::move(inner)), rec_(rec) {}

  core::Result<fs::PathInfo> Inspect(const core::Context& ctx, const std::string& path,
                                     bool withHash) const override {
    return inner_->Inspect(ctx, path, withHash);
  }
  core::Result<std::string> ReadFile(const core::Context& ctx,
                                     const std::string& path) const override {
    return inner_->ReadFile(ctx, path);
  }
  core::Result<std::vector<core::fsys::DirEntry>> ReadDir(const core::Context& ctx,
                                                          const std::string& path) const override {
    return inner_->ReadDir(ctx, path);
  }
  core::Result<struct stat> Stat(const core::Context& ctx, const std::string& path,
                                 bool follow) const override {
    return inner_->Stat(ctx, path, follow);
  }
  core::Result<std::string> MoveAside(const core::Context& ctx,
                                      const std::string& path) const override {
    return inner_->MoveAside(ctx, path);
  }
  core::Status Remove(const core::Context& ctx, const std::string& path) const override {
    return inner_->Remove(ctx, path);
  }
  core::Status Symlink(const core::Context& ctx, const std::string& src,
                       const std::string& dst) const override {
    // The old side has to be read before the call is forwarded, since afterwards the path may hold
    // the new link. The record is also made first, so it stays in the list even if the inner
    // applier then returns an error.
    DiffSide old = diskSide(ctx, *inner_, dst);
    // Targets are compared as text: a relative and an absolute link to the same file count as a
    // change.
    if (old.Kind != fs::kindSymlink || old.Content != src) {
      rec_->Record(FileChange{dst, DiffRecorder::CurrentApp(), std::move(old),
                              DiffSide{fs::kindSymlink, src, 0}, false});
    }
    return inner_->Symlink(ctx, src, dst);
  }
  core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                             const std::string& dst, std::string_view bytes,
                             mode_t mode) const override {
    DiffSide old = diskSide(ctx, *inner_, dst);
    // Kind and bytes decide whether there is a change. When there is one, the new mode goes along,
    // so rewriting a 0644 file with mode 0600 also prints the two mode lines.
    if (old.Kind != fs::kindRegular || old.Content != bytes) {
      rec_->Record(FileChange{dst, DiffRecorder::CurrentApp(), std::move(old),
                              DiffSide{fs::kindRegular, std::string(bytes), mode & 07777}, false});
    }
    return inner_->WriteRendered(ctx, verb, dst, bytes, mode);
  }
  core::Status Chmod(const core::Context& ctx, const std::string& dst, mode_t mode) const override {
    auto st = inner_->Stat(ctx, dst, false);
    // If Stat failed nothing is recorded, but the call is still forwarded and reports its own
    // status. Both sides leave Content empty because ModeOnly makes FormatChange return before it
    // compares any text.
    if (st && (st->st_mode & 07777) != (mode & 07777)) {
      rec_->Record(FileChange{dst, DiffRecorder::CurrentApp(),
                              DiffSide{fs::kindRegular, {}, st->st_mode & 07777},
                              DiffSide{fs::kindRegular, {}, mode & 07777}, true});
    }
    return inner_->Chmod(ctx, dst, mode);
  }
  core::Status MakeParents(const core::Context& ctx, const std::string& path,
                           mode_t dirMode) const override {
    return inner_->MakeParents(ctx, path, dirMode);
  }

 private:
  std::shared_ptr<const fs::Applier> inner_;
  // Not owned: the recorder must outlive every applier that Wrap returned.
  DiffRecorder* rec_;
};

// The text a side is compared as: a file's bytes, or one line naming what
// else is there.
std::string sideText(const std::string& path, const DiffSide& side) {
  switch (side.Kind) {
    case fs::kindMissing:
      return "";
    case fs::kindRegular:
      return side.Content;
    case fs::kindSymlink:
      return "link " + path + " -> " + side.Content + "\n";
    case fs::kindDir:
      return "directory " + path + "\n";
    default:
      // Content here is the reason diskSide stored when it could not read the path; without one,
      // the kind and path are named instead.
      return side.Content.empty() ? std::string(fs::kindText(side.Kind)) + " " + path + "\n"
                                  : side.Content + "\n";
  }
}

// The pieces of every secret value a line may hold: the value itself, and
// each line of a value that spans several.
std::vector<std::string> secretNeedles(const std::vector<std::string>& values) {
  // Diffs are searched line by line, so a value with a newline in it could not match as a whole.
  // For example "ab\r\ncd\n" yields "ab" and "cd": the carriage return is dropped, and so is the
  // empty piece after the last newline.
  std::vector<std::string> out;
  for (const std::string& v : values) {
    // An empty needle would be found in every line and redact the whole diff.
    if (v.empty()) continue;
    if (v.find('\n') == std::string::npos) {
      out.push_back(v);
      continue;
    }
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t end = v.find('\n', start);
      if (end == std::string::npos) end = v.size();
      std::string part = v.substr(start, end - start);
      if (!part.empty() && part.back() == '\r') part.pop_back();
      if (!part.empty()) out.push_back(std::move(part));
      start = end + 1;
    }
  }
  return out;
}

// Matches anywhere in the line, so a short secret also hides lines that merely contain the same
// characters. With no needles the answer is false, which is how ShowSecrets switches redaction
// off.
bool holdsSecret(const std::string& line, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&line](const std::string& n) { return line.find(n) != std::string::npos; });
}

constexpr const char* kBold = "\33[1m";
constexpr const char* kRed = "\33[31m";
constexpr const char* kGreen = "\33[32m";
constexpr const char* kCyan = "\33[36m";
constexpr const char* kReset = "\33[0m";

void addLine(std::string& out, bool color, const char* code, const std::string& text) {
  if (color) out += code;
  out += text;
  // The reset goes before the newline so that the colour ends with its own line.
  if (color) out += kReset;
  out += '\n';
}

// A hunk's range as unified diffs write it: the count is left out when it is one.
std::string hunkRange(int start, int lines) {
  return lines == 1 ? std::to_string(start) : fmt::format("{},{}", start, lines);
}

std::string modeText(mode_t m) {
  return fmt::format("{:04o}", m & 07777);
}

}  // namespace

std::shared_ptr<const fs::Applier> DiffRecorder::Wrap(std::shared_ptr<const fs::Applier> inner) {
  return std::make_shared<RecordingApplier>(std::move(inner), this);
}

void DiffRecorder::SetSecrets(std::shared_ptr<tmpl::SecretCache> cache) {
  std::lock_guard lock(mu_);
  secrets_ = std::move(cache);
}

// Asks the cache at the time of the call, so call it after the run: nodes add to the cache while
// they execute, for instance the plaintext of decrypted sources.
std::vector<std::string> DiffRecorder::SecretValues() const {
  std::lock_guard lock(mu_);
  return secrets_ ? secrets_->Values() : std::vector<std::string>{};
}

std::vector<FileChange> DiffRecorder::Changes() const {
  std::vector<FileChange> out;
  {
    std::lock_guard lock(mu_);
    out = changes_;
  }
  // Sorting happens on the copy, outside the lock. It is stable, so several changes to one path,
  // such as a write followed by a chmod, keep the order in which they were recorded.
  std::stable_sort(out.begin(), out.end(),
                   [](const FileChange& a, const FileChange& b) { return a.Path < b.Path; });
  return out;
}

void DiffRecorder::Record(FileChange change) {
  std::lock_guard lock(mu_);
  changes_.push_back(std::move(change));
}

// The previous pointer is kept so that nested scopes restore the outer name. The string must
// outlive the scope, and the scope must end on the thread that began it.
DiffRecorder::AppScope::AppScope(const std::string& app) : prev_(tCurrentApp) {
  tCurrentApp = &app;
}

DiffRecorder::AppScope::~AppScope() {
  tCurrentApp = prev_;
}

std::string DiffRecorder::CurrentApp() {
  return tCurrentApp != nullptr ? *tCurrentApp : std::string();
}

core::Result<std::string> FormatChange(const FileChange& change, const DiffFormat& format) {
  // The sides are swapped once here; everything below uses only from and to, so mode lines,
  // headers and hunks all turn round together.
  const DiffSide& from = format.Reverse ? change.New : change.Old;
  const DiffSide& to = format.Reverse ? change.Old : change.New;
  const bool color = format.Color;
  std::string out;
  // Both modes must be known: links and missing paths carry 0, so creating a file prints no mode
  // lines, while 0644 to 0755 prints "old mode 0644" and "new mode 0755".
  if (from.Mode != 0 && to.Mode != 0 && from.Mode != to.Mode) {
    addLine(out, color, kBold, "old mode " + modeText(from.Mode));
    addLine(out, color, kBold, "new mode " + modeText(to.Mode));
  }
  // No slash is added because an absolute path brings its own: "/etc/x" becomes "a/etc/x".
  std::string oldName = from.Kind == fs::kindMissing ? "/dev/null" : "a" + change.Path;
  std::string newName = to.Kind == fs::kindMissing ? "/dev/null" : "b" + change.Path;
  addLine(out, color, kBold, "--- " + oldName);
  addLine(out, color, kBold, "+++ " + newName);
  if (change.ModeOnly) return out;

  VESSIN_TRY_ASSIGN(git::BufferDiff diff,
                    git::DiffBuffers(sideText(change.Path, from), sideText(change.Path, to)));
  if (diff.Binary) {
    out += "Binary files " + oldName + " and " + newName + " differ\n";
    return out;
  }
  std::vector<std::string> needles =
      format.ShowSecrets ? std::vector<std::string>{} : secretNeedles(format.Secrets);
  for (const git::DiffHunk& h : diff.Hunks) {
    addLine(out, color, kCyan,
            "@@ -" + hunkRange(h.OldStart, h.OldLines) + " +" + hunkRange(h.NewStart, h.NewLines) +
                " @@");
    for (const git::DiffLine& l : h.Lines) {
      // The whole line is replaced, but its origin mark stays, so the line counts in the hunk
      // header still fit.
      std::string text = holdsSecret(l.Text, needles) ? "<secret redacted>" : l.Text;
      const char* code = l.Origin == '+' ? kGreen : l.Origin == '-' ? kRed : nullptr;
      // Context lines have no colour code, and addLine would append the null pointer when colour
      // is on, so they are written out directly.
      if (code != nullptr) {
        addLine(out, color, code, std::string(1, l.Origin) + text);
      } else {
        out += l.Origin;
        out += text;
        out += '\n';
      }
    }
  }
  return out;
}

core::Result<DiffReport> CollectDiff(const core::Context& ctx, ApplyOptions opts) {
  auto recorder = std::make_shared<DiffRecorder>();
  opts.DryRun = true;
  opts.ConfigsOnly = true;
  opts.InstallsOnly = false;
  // A file edited by hand is what a diff is most often asked about: compare
  // it with what a forced apply would write instead of refusing it.
  opts.Force = true;
  opts.NoResolveSecrets = false;
  // Has to be set before setup, which receives the recorder only through these options.
  opts.Diff = recorder;
  VESSIN_TRY_ASSIGN(SetupResult s, setup(ctx, false, opts));
  RunContext& run = *s.Run;
  Preflight pre{s.Apps,     run.OS, run.PkgMgrs,  run.Secrets,
                run.Logger, true,   &run.AppVars, &run.AppDirs};
  // A problem found up to the building of the graph is returned as this function's error; failures
  // of nodes go into the report instead.
  VESSIN_TRY(pre.Run(ctx));
  SecretsPreflight secrets{&run.AppVars, run.Secrets, run.Logger, false};
  VESSIN_TRY_ASSIGN(run.SecretCache, secrets.Run(ctx));
  // The recorder and the logger both get the cache before the graph is built, so the logger the
  // nodes use already redacts.
  recorder->SetSecrets(run.SecretCache);
  run.Logger = RedactingLogger(run.Logger, run.SecretCache);
  VESSIN_TRY_ASSIGN(dag::Graph graph,
                    BuildGraph(s.Apps, &run.AppVars, run.PkgMgrs, run.Logger, run.OS));
  dag::RunOptions ropts;
  ropts.KeepGoing = true;
  std::mutex failedMu;
  std::vector<core::Error> failed;
  dag::Executor base = MakeExecutor(run);
  // Wraps the real executor to keep each node's error, under a lock because nodes may fail at the
  // same time. The status is passed on unchanged, so dag::Run still sees the failure.
  dag::Executor exec = [&](const core::Context& c, const dag::Node& n) {
    core::Status st = base(c, n);
    if (!st) {
      std::lock_guard lock(failedMu);
      failed.push_back(st.error());
    }
    return st;
  };
  core::Status result = dag::Run(ctx, graph, exec, processorCount(), ropts);
  // A cancellation or a single failure keeps the result as dag::Run gave it. With three failures,
  // each message is logged and the result becomes "3 nodes failed".
  if (!result && !core::isCancelled(result.error()) && failed.size() > 1) {
    // Every failure is worth knowing about; the result only counts them.
    for (const core::Error& e : failed)
      run.Logger.error(e.message());
    result = core::errorf("{} nodes failed", failed.size());
  }
  // An error message can quote a secret value, so the result is redacted before it leaves.
  if (!result) result = RedactSecrets(run.SecretCache.get(), result.error());
  std::vector<std::string> apps;
  for (const domain::Application& app : s.Apps)
    apps.push_back(app.Name);
  // Built after the run has ended, so changes recorded before or beside a failure are still
  // reported along with the failed Result.
  return DiffReport{recorder->Changes(), recorder->SecretValues(), std::move(apps),
                    std::move(result)};
}

}  // namespace vessin::engine
