#include "engine/exec.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "core/format.hpp"
#include "core/ignore.hpp"
#include "core/path.hpp"
#include "engine/graph_build.hpp"
#include "fetch/download.hpp"
#include "fs/applier.hpp"
#include "fs/ops.hpp"
#include "keyed/keyed.hpp"
#include "pathx/pathx.hpp"
#include "secret/age.hpp"
#include "state/drift.hpp"
#include "state/hash.hpp"

namespace vessin::engine {

bool excludedBelow(const core::IgnoreRules& exclude, const std::string& root,
                   const std::string& path, bool isDir) {
  if (exclude.Empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
      (path[root.size()] != '/' && root != "/")) {
    return false;
  }
  auto relPath = core::path::rel(root, path);
  return relPath && exclude.Excluded(*relPath, isDir);
}

namespace {

core::Error nodeError(const dag::Node& node, const core::Error& cause) {
  return core::wrapf(cause, "config node {}", core::quote(node.ID));
}

core::Time now(const RunContext& run) {
  return run.Clock ? run.Clock() : core::timeNow();
}

void notifyAll(RunContext& run, const dag::Node& node, const domain::ConfigItem& item) {
  for (const auto& name : item.Notify)
    run.Notify(node.AppName, name);
}

// A file's mode as the reference's FileMode prints it: type letters
// ("dalTLDpSugct?"), or "-", then the nine permission characters.
std::string modeText(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m)) out += 'D';
  if (S_ISCHR(m)) out += "Dc";
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (m & S_ISVTX) out += 't';
  if (out.empty() && !S_ISREG(m)) out += '?';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++)
    out += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// The bits a rewritten file gets when its item declares none: those of the
// file already there when they only lack group or other bits of want (the
// user made it stricter), else want. The owner's bits always follow want, so
// a source that became executable makes its copy executable.
mode_t keptStricter(const core::Result<struct stat>& st, mode_t want) {
  if (!st || !S_ISREG(st->st_mode)) return want;
  mode_t now = st->st_mode & 0777;
  bool stricter = (now & 0700) == (want & 0700) && (now & 077 & ~want) == 0;
  return stricter ? now : want;
}

// Gives a regular file at dst the declared bits; true when they differed.
core::Result<bool> restoreMode(const core::Context& ctx, const RunContext& run,
                               const std::string& dst, mode_t bits) {
  auto st = run.FS->Stat(ctx, dst, false);
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 07777) == (bits & 07777)) return false;
  VESSIN_TRY(run.FS->Chmod(ctx, dst, bits));
  run.Logger.info("mode restored", {{"dst", dst}, {"mode", fs::permissionText(bits)}});
  return true;
}

// Moves an existing regular file aside when its content is neither what the
// last run recorded there nor what is about to be written: the user (or
// another program) put it there, and replacing it would lose it. Forced runs
// need no help here (the applier backs up every replaced file). A dry-run
// applier would only log the move; dry runs skip it so that they report what
// a real run writes, not the move as well.
core::Status keepForeignContent(RunContext& run, const std::string& dst,
                                const std::string& newHash) {
  if (run.DryRun || run.Force) return core::ok();
  if (auto info = run.FS->Inspect(run.Ctx, dst, true)) {
    if (info->Kind != fs::kindRegular || info->Hash == newHash) return core::ok();
    auto entry = run.State->Get(dst);
    // A merged file holds the user's edits too: once the repository renders
    // something new it is moved aside like any other foreign content.
    if (entry && entry->Hash == info->Hash && entry->Merged.empty()) return core::ok();
  } else {
    // Unreadable content cannot be compared: a regular file is kept anyway.
    auto kind = run.FS->Inspect(run.Ctx, dst, false);
    if (!kind || kind->Kind != fs::kindRegular) return core::ok();
  }
  VESSIN_TRY_ASSIGN(std::string saved, run.FS->MoveAside(run.Ctx, dst));
  run.Logger.warn("existing file was not written by vessin; moved aside before overwrite",
                  {{"path", dst}, {"backup", saved}});
  return core::ok();
}

// Clears the way when an item changes shape (a link becomes a file or the
// other way round) or a link is retargeted, as long as the disk holds exactly
// what the state recorded: that is this program's own work, which it may
// replace without --force. Anything else is left for the applier to refuse.
core::Status replaceOwnShape(RunContext& run, const std::string& dst, bool wantLink,
                             const std::string& linkTarget) {
  if (run.DryRun || run.Force) return core::ok();
  auto entry = run.State->Get(dst);
  if (!entry) return core::ok();
  bool recordedLink = entry->Strategy == domain::StrategySymlink;
  auto info = run.FS->Inspect(run.Ctx, dst, !recordedLink);
  if (!info) return core::ok();
  bool own = false;
  if (info->Kind == fs::kindSymlink && recordedLink) {
    bool same = wantLink && info->Target == linkTarget;
    own = !same && state::HashBytes(info->Target) == entry->Hash;
  } else if (info->Kind == fs::kindRegular && !recordedLink && wantLink) {
    own = info->Hash == entry->Hash;
  }
  if (!own) return core::ok();
  if (auto rm = run.FS->Remove(run.Ctx, dst); !rm)
    return core::wrapf(rm.error(), "replace {}", dst);
  run.Logger.debug("replacing what the last run wrote", {{"path", dst}});
  return core::ok();
}

// A source, links resolved, must stay inside the repository: a link
// committed there (key -> ../../.ssh/id_rsa) would otherwise copy whatever it
// names to a destination anyone may read. Links within the repository are
// fine.
core::Status checkInsideRepo(const RunContext& run, const std::string& appDir,
                             const std::string& src, const core::Result<struct stat>& lstat) {
  auto st = run.RealPaths.CheckWithin(run.RepoRoot.empty() ? appDir : run.RepoRoot, src, lstat);
  if (!st) return core::wrap(st.error(), "source outside the repository");
  return st;
}

core::Result<std::string> sourcePath(const RunContext& run, const dag::Node& node,
                                     const domain::ConfigItem& item,
                                     std::optional<struct stat>* looked = nullptr) {
  if (item.Strategy == domain::StrategyDownload || item.Strategy == domain::StrategyUnarchive ||
      item.Strategy == domain::StrategyMerge) {
    return std::string();
  }
  auto dir = run.AppDirs.find(node.AppName);
  if (dir == run.AppDirs.end()) {
    return core::errorf("config node {}: no app dir registered for {}", core::quote(node.ID),
                        core::quote(node.AppName));
  }
  auto src = pathx::ResolveWithin(dir->second, item.Src);
  if (!src) return nodeError(node, src.error());
  auto lstat = core::fsys::lstatPath(*src);
  if (auto st = checkInsideRepo(run, dir->second, *src, lstat); !st) {
    return nodeError(node, st.error());
  }
  // What stat would say too, when the source is no link.
  if (looked != nullptr && lstat && !S_ISLNK(lstat->st_mode)) *looked = *lstat;
  return std::move(*src);
}

// The bytes (empty for a link) and hash of what the destination should hold.
struct Desired {
  std::string Bytes;
  std::string Hash;
  bool Secret = false;  // the rendering resolved a secret
};

core::Result<Desired> readSource(const core::Context& ctx, const RunContext& run,
                                 const dag::Node& node, const std::string& src) {
  auto bytes = run.FS->ReadFile(ctx, src);
  if (!bytes) return nodeError(node, core::wrapf(bytes.error(), "read {}", src));
  std::string hash = state::HashBytes(*bytes);
  return Desired{std::move(*bytes), std::move(hash), false};
}

core::Result<Desired> renderSource(const core::Context& ctx, const RunContext& run,
                                   const dag::Node& node, const ConfigPayload& p,
                                   const std::string& src) {
  VESSIN_TRY_ASSIGN(Desired d, readSource(ctx, run, node, src));
  core::Value::Map data{{"DagIndex", core::Value(static_cast<int64_t>(node.DagIndex))}};
  for (const auto& [k, v] : p.IterationBindings)
    data[k] = v;
  bool secret = false;
  auto text = renderForApp(ctx, run, node.AppName, p.Item.Src, d.Bytes, &data, &secret);
  if (!text) return nodeError(node, text.error());
  std::string hash = state::HashBytes(*text);
  return Desired{std::move(*text), std::move(hash), secret};
}

// The plaintext of an encrypted source, through the age tool and the user's
// identity. It counts as a secret: kept from logs, errors and diffs like a
// resolved one, and written 0600 unless the item declares a mode. Runs that
// fill placeholders for secrets (sandbox renders) write one here too and need
// no key.
core::Result<Desired> decryptSource(const core::Context& ctx, const RunContext& run,
                                    const ConfigPayload& p, const std::string& src) {
  std::string plain;
  if (run.Placeholders) {
    plain = "<secret:age:" + p.Item.Src + ">";
  } else {
    VESSIN_TRY_ASSIGN(plain, secret::AgeDecrypt(ctx, run.Runner, run.AgeIdentity, src));
  }
  if (!run.Placeholders && run.SecretCache) run.SecretCache->Set("age", src, "", plain);
  std::string hash = state::HashBytes(plain);
  return Desired{std::move(plain), std::move(hash), true};
}

core::Result<Desired> desiredContent(const core::Context& ctx, const RunContext& run,
                                     const dag::Node& node, const ConfigPayload& p,
                                     const std::string& src) {
  const std::string& strategy = p.Item.Strategy;
  if (p.Item.Decrypt == domain::DecryptAge) {
    auto d = decryptSource(ctx, run, p, src);
    if (!d) return nodeError(node, d.error());
    return d;
  }
  if (strategy == domain::StrategySymlink) return Desired{{}, state::HashBytes(src), false};
  if (strategy == domain::StrategyDownload) {
    auto bytes = fetch::fetchURL(ctx, p.Item.URL, p.Item.Checksum);
    if (!bytes) return nodeError(node, bytes.error());
    std::string hash = state::HashBytes(*bytes);
    return Desired{std::move(*bytes), std::move(hash), false};
  }
  if (strategy == domain::StrategyTemplate) return renderSource(ctx, run, node, p, src);
  if (strategy == domain::StrategyCopy) return readSource(ctx, run, node, src);
  return core::errorf("config node {}: unknown strategy {}", core::quote(node.ID),
                      core::quote(strategy));
}

// Whether dst already is a link whose target text is exactly src.
bool linkIsCurrent(const core::Context& ctx, const RunContext& run, const std::string& src,
                   const std::string& dst) {
  auto info = run.FS->Inspect(ctx, dst, false);
  return info && info->Kind == fs::kindSymlink && info->Target == src;
}

// Links dst to src unless it already points there; returns whether it changed.
core::Result<bool> linkOne(const core::Context& ctx, RunContext& run, const dag::Node& node,
                           const std::string& src, const std::string& dst,
                           const std::string& hash) {
  if (auto unchanged = planMutation(run, dst, hash, domain::Strategy(domain::StrategySymlink));
      !unchanged) {
    return nodeError(node, unchanged.error());
  }
  if (auto st = replaceOwnShape(run, dst, true, src); !st) return nodeError(node, st.error());
  bool current = linkIsCurrent(ctx, run, src, dst);
  if (!current) {
    if (auto st = run.FS->Symlink(ctx, src, dst); !st) return nodeError(node, st.error());
    run.NoteChanged(node.AppName, dst, std::string(domain::StrategySymlink));
  }
  if (!run.DryRun) {
    run.State->Set(dst, state::FileEntry{hash, std::string(domain::StrategySymlink), node.AppName,
                                         now(run), ""});
  }
  return !current;
}

core::Status unarchiveStep(const core::Context& ctx, RunContext& run, const dag::Node& node,
                           const ConfigPayload& p, const std::string& dst, mode_t mode) {
  const domain::ConfigItem& item = p.Item;
  run.Logger.info("config (unarchive)", {{"app", node.AppName},
                                         {"url", item.URL},
                                         {"dst", dst},
                                         {"format", item.Format},
                                         {"strip", item.Strip},
                                         {"dry_run", run.DryRun}});
  auto changed = execConfigUnarchive(ctx, run, node, dst, item.Mode.empty() ? 0 : mode, p);
  if (!changed) return nodeError(node, changed.error());
  if (*changed) notifyAll(run, node, item);
  run.Stats.ConfigNodes++;
  return core::ok();
}

core::Status treeStep(const core::Context& ctx, RunContext& run, const dag::Node& node,
                      const domain::ConfigItem& item, const std::string& src,
                      const std::string& dst, WantMode mode) {
  if (item.DropIn) {
    return core::errorf("config node {}: drop_in is incompatible with directory src",
                        core::quote(node.ID));
  }
  run.Logger.info("config (tree)", {{"app", node.AppName},
                                    {"src", src},
                                    {"dst", dst},
                                    {"mode", fs::permissionText(mode.Bits)},
                                    {"dry_run", run.DryRun}});
  auto changed = execConfigCopyTree(ctx, run, node, src, dst, mode);
  if (!changed) return nodeError(node, changed.error());
  if (*changed) notifyAll(run, node, item);
  run.Stats.ConfigNodes++;
  return core::ok();
}

bool isDirectory(const core::Context& ctx, const RunContext& run, const std::string& path) {
  auto st = run.FS->Stat(ctx, path, true);
  return st && S_ISDIR(st->st_mode);
}

// The drop-in name without its "NN-" position prefix, or "" for a name
// without one.
std::string dropInBase(const std::string& name) {
  std::size_t dash = name.find('-');
  if (dash == std::string::npos || dash < 2) return "";
  for (std::size_t i = 0; i < dash; i++) {
    if (name[i] < '0' || name[i] > '9') return "";
  }
  return name.substr(dash + 1);
}

// A drop-in's number is its place in the graph, so an unrelated application
// added or removed renames it. The file the item wrote under its old number
// goes, together with its entry, unless it was edited since: then it stays
// and the user is told, since a directory read as a whole (a shell's rc.d)
// would otherwise take both copies.
void retireOldDropIns(const core::Context& ctx, RunContext& run, const dag::Node& node,
                      const std::string& dst) {
  std::string dir = core::path::dir(dst);
  std::string base = dropInBase(core::path::base(dst));
  if (base.empty()) return;
  for (const auto& [path, entry] : run.State->Files()) {
    if (path == dst || entry.SourceApp != node.AppName || core::path::dir(path) != dir ||
        dropInBase(core::path::base(path)) != base) {
      continue;
    }
    bool link = entry.Strategy == domain::StrategySymlink;
    auto now = run.FS->Inspect(ctx, path, !link);
    if (!now) {
      run.Logger.warn("previous drop-in cannot be read; kept",
                      {{"app", node.AppName}, {"path", path}, {"err", now.error()}});
      continue;
    }
    bool unmodified =
        link ? now->Kind == fs::kindSymlink && state::HashBytes(now->Target) == entry.Hash
             : now->Kind == fs::kindRegular && now->Hash == entry.Hash;
    if (now->Kind != fs::kindMissing && !unmodified) {
      run.Logger.warn("previous drop-in was modified since it was written; kept",
                      {{"app", node.AppName}, {"path", path}, {"dst", dst}});
      continue;
    }
    if (auto st = run.FS->Remove(ctx, path); !st) {
      run.Logger.warn("previous drop-in cannot be removed; kept",
                      {{"app", node.AppName}, {"path", path}, {"err", st.error()}});
      continue;
    }
    run.State->Delete(path);
    run.Logger.info("removed previous drop-in",
                    {{"app", node.AppName}, {"path", path}, {"dst", dst}});
  }
}

// The keys a merge item owns inside a file the application also writes: set
// (or removed) when their values differ from what the item wants, leaving
// the rest of the file as it is. Like a whole file, owned values changed on
// disk while the item stayed the same are refused without --force.
core::Status mergeStep(const core::Context& ctx, RunContext& run, const dag::Node& node,
                       const domain::ConfigItem& item, const std::string& dst, WantMode mode) {
  run.MarkTouched(dst);
  run.Logger.info("config", {{"app", node.AppName},
                             {"strategy", item.Strategy},
                             {"format", item.Format},
                             {"dst", dst},
                             {"dry_run", run.DryRun}});
  keyed::Ownership owned = keyed::FromItem(item.Format, item.Set, item.Unset);
  std::string want = keyed::DesiredHash(owned);
  auto there = run.FS->Inspect(ctx, dst, false);
  if (!there) return nodeError(node, there.error());
  std::string bytes;
  if (there->Kind != fs::kindMissing) {
    auto read = run.FS->ReadFile(ctx, dst);
    if (!read) return nodeError(node, core::wrapf(read.error(), "read {}", dst));
    bytes = std::move(*read);
  }
  auto have = keyed::HashOf(owned, bytes);
  if (!have) return nodeError(node, core::wrapf(have.error(), "parse {}", dst));
  bool changed = false;
  if (*have != want) {
    auto entry = run.State->Get(dst);
    if (entry && entry->Hash == want && there->Kind != fs::kindMissing && !run.Force) {
      return nodeError(node, core::errorf("refusing to overwrite locally-modified {} (re-run "
                                          "with --force)",
                                          dst));
    }
    auto next = keyed::Apply(owned, bytes);
    if (!next) return nodeError(node, core::wrapf(next.error(), "parse {}", dst));
    mode_t bits = mode.Bits;
    if (!mode.Declared) {
      auto st = run.FS->Stat(ctx, dst, true);
      bits = st && S_ISREG(st->st_mode) ? (st->st_mode & 07777) : 0644;
    }
    if (auto st = run.FS->WriteRendered(ctx, item.Strategy, dst, *next, bits); !st)
      return nodeError(node, st.error());
    run.NoteChanged(node.AppName, dst, item.Strategy);
    changed = true;
  } else if (mode.Declared) {
    auto chmodded = restoreMode(ctx, run, dst, mode.Bits);
    if (!chmodded) return nodeError(node, chmodded.error());
    changed = *chmodded;
    if (changed) run.NoteChanged(node.AppName, dst, item.Strategy);
  }
  if (changed) notifyAll(run, node, item);
  if (!run.DryRun) {
    std::string declared = mode.Declared ? fmt::format("{:04o}", mode.Bits & 07777) : "";
    run.State->Set(dst, state::FileEntry{want, item.Strategy, node.AppName, now(run), declared,
                                         false, keyed::Encode(owned)});
  }
  run.Stats.ConfigNodes++;
  return core::ok();
}

// The hash the recorded stamp of a copy source vouches for, or "": while the
// source file's metadata is what it was when the entry at dst recorded it,
// the source holds the entry's hash and need not be read. Entries whose hash
// is not the source's (merges, create-once files) never vouch.
std::string vouchedSourceHash(const RunContext& run, const std::string& dst,
                              const struct stat& src) {
  auto entry = run.State->Get(dst);
  if (!entry || entry->Strategy != domain::StrategyCopy || !entry->Merged.empty() ||
      entry->Conflict || entry->Seeded) {
    return {};
  }
  if (!state::StampHolds(entry->SourceStamp, entry->Hash, src, run.State->WrittenAt())) return {};
  return entry->Hash;
}

// A plain copy of one source file, whose metadata (links followed) is st:
// its hash and stamp, with the bytes left unread while the stamp holds.
// Bytes read here are kept in storage.
core::Result<Content> copyContent(const core::Context& ctx, const RunContext& run,
                                  const std::string& src, const struct stat& st,
                                  const std::string& dst, bool once, std::string& storage) {
  std::string vouched = once ? std::string() : vouchedSourceHash(run, dst, st);
  if (!vouched.empty()) return Content{{}, vouched, src, state::StampOf(st, vouched)};
  VESSIN_TRY_ASSIGN(storage, run.FS->ReadFile(ctx, src));
  std::string hash = state::HashBytes(storage);
  std::string stamp = state::StampOf(st, hash);
  return Content{storage, std::move(hash), {}, std::move(stamp)};
}

// One file or link: touched, logged, produced, decided, written, recorded.
// srcStat is the source's metadata (links followed) where it was looked at.
core::Status singleStep(const core::Context& ctx, RunContext& run, const dag::Node& node,
                        const ConfigPayload& p, const std::string& src, const std::string& dst,
                        WantMode mode, const std::optional<struct stat>& srcStat) {
  const domain::ConfigItem& item = p.Item;
  run.MarkTouched(dst);
  // One line per file: its fields are not even built when nobody reads them.
  if (run.Logger.enabled(log::kInfo)) {
    run.Logger.info("config", {{"app", node.AppName},
                               {"strategy", item.Strategy},
                               {"src", src},
                               {"dst", dst},
                               {"dry_run", run.DryRun}});
  }
  if (item.Strategy == domain::StrategyCopy && item.Decrypt.empty() && srcStat &&
      S_ISREG(srcStat->st_mode)) {
    std::string storage;
    auto content = copyContent(ctx, run, src, *srcStat, dst, mode.Once, storage);
    if (!content) return nodeError(node, core::wrapf(content.error(), "read {}", src));
    auto changed = applyFile(ctx, run, node.AppName, dst, item.Strategy, *content, mode);
    if (!changed) return nodeError(node, changed.error());
    if (*changed) notifyAll(run, node, item);
    if (item.DropIn && !run.DryRun) retireOldDropIns(ctx, run, node, dst);
    run.Stats.ConfigNodes++;
    return core::ok();
  }
  VESSIN_TRY_ASSIGN(Desired d, desiredContent(ctx, run, node, p, src));
  if (!item.Decrypt.empty() && !run.Placeholders && run.SecretCache) {
    // What the destination holds now is the previous plaintext, as secret
    // as the new one: a diff shows neither.
    auto info = run.FS->Inspect(ctx, dst, false);
    if (info && info->Kind == fs::kindRegular) {
      if (auto old = run.FS->ReadFile(ctx, dst)) run.SecretCache->Set("age", dst, "", *old);
    }
  }
  if (item.Strategy == domain::StrategySymlink) {
    VESSIN_TRY_ASSIGN(bool changed, linkOne(ctx, run, node, src, dst, d.Hash));
    if (changed) notifyAll(run, node, item);
  } else {
    if (d.Secret) {
      // A credential is nobody else's to read unless the item says so.
      mode.Secret = true;
      if (!mode.Declared) mode.Bits = 0600;
    }
    auto changed = applyFile(ctx, run, node.AppName, dst, item.Strategy,
                             Content{d.Bytes, d.Hash, {}, {}}, mode);
    if (!changed) return nodeError(node, changed.error());
    if (*changed) notifyAll(run, node, item);
  }
  if (item.DropIn && !run.DryRun) retireOldDropIns(ctx, run, node, dst);
  run.Stats.ConfigNodes++;
  return core::ok();
}

core::Status runConfig(const core::Context& ctx, RunContext& run, const dag::Node& node) {
  const auto* p = std::get_if<ConfigPayload>(&node.Payload);
  if (p == nullptr) {
    return core::errorf("config node {}: bad payload type {}", core::quote(node.ID),
                        payloadTypeName(node.Payload));
  }
  const domain::ConfigItem& item = p->Item;
  if (run.InstallsOnly) {
    run.Logger.info("config skipped (--installs-only)", {{"app", node.AppName}, {"id", node.ID}});
    run.Stats.ConfigNodes++;
    return core::ok();
  }
  if (!run.State || !run.FS) {
    // Install-only runs (bootstrap) have neither; a config node there cannot work.
    return core::errorf("config node {}: run has no state store or file applier",
                        core::quote(node.ID));
  }
  std::optional<struct stat> srcStat;
  VESSIN_TRY_ASSIGN(std::string src, sourcePath(run, node, item, &srcStat));
  auto dst = configDst(ctx, run, node, *p);
  if (!dst) return nodeError(node, core::wrap(dst.error(), "render dst"));
  auto mode = pathx::ParseFileMode(item.Mode, 0644);
  if (!mode) return nodeError(node, mode.error());
  if (item.Strategy == domain::StrategyUnarchive) {
    return unarchiveStep(ctx, run, node, *p, *dst, *mode);
  }
  WantMode want{*mode, !item.Mode.empty(), false, item.Once};
  if (item.Strategy == domain::StrategyMerge) return mergeStep(ctx, run, node, item, *dst, want);
  if (item.Strategy == domain::StrategyCopy) {
    if (!srcStat) {
      if (auto st = run.FS->Stat(ctx, src, true)) srcStat = *st;
    }
    if (item.Decrypt.empty() && srcStat && S_ISDIR(srcStat->st_mode)) {
      return treeStep(ctx, run, node, item, src, *dst, want);
    }
    if (!want.Declared) want.Bits = srcStat ? modeOf(*srcStat) : 0644;
  }
  return singleStep(ctx, run, node, *p, src, *dst, want, srcStat);
}

core::IgnoreRules treeExcludes(const dag::Node& node) {
  const auto* p = std::get_if<ConfigPayload>(&node.Payload);
  return p ? core::IgnoreRules(p->Item.Exclude) : core::IgnoreRules();
}

// Entries this application recorded below dstDir before a pattern excluded
// them: the files stay where they are, only the record goes, so they are
// neither checked for drift nor taken for orphans.
void forgetExcluded(RunContext& run, const dag::Node& node, const std::string& dstDir,
                    const core::IgnoreRules& exclude) {
  if (exclude.Empty()) return;
  for (const auto& [path, entry] : run.State->Files()) {
    if (entry.SourceApp != node.AppName || !excludedBelow(exclude, dstDir, path)) continue;
    run.State->Delete(path);
    run.Logger.info("excluded file no longer tracked", {{"app", node.AppName}, {"path", path}});
  }
}

core::Status copyLeaf(const core::Context& ctx, RunContext& run, const dag::Node& node,
                      const std::string& srcDir, const std::string& dstDir, WantMode mode,
                      const std::string& path, bool isLink, bool& changed) {
  auto relPath = core::path::rel(srcDir, path);
  if (!relPath) return core::wrapf(relPath.error(), "rel {}", path);
  std::string dst = core::path::join({dstDir, *relPath});
  if (isLink) VESSIN_TRY(checkInsideRepo(run, srcDir, path, core::fsys::lstatPath(path)));
  auto st = run.FS->Stat(ctx, path, true);
  if (!st) return core::wrapf(st.error(), "read {}", path);
  std::string storage;
  auto content = copyContent(ctx, run, path, *st, dst, mode.Once, storage);
  if (!content) return core::wrapf(content.error(), "read {}", path);
  run.MarkTouched(dst);
  if (!mode.Declared) mode.Bits = modeOf(*st);
  VESSIN_TRY_ASSIGN(bool wrote, applyFile(ctx, run, node.AppName, dst, "copy", *content, mode));
  changed = changed || wrote;
  return core::ok();
}

// Lexical, depth-first: the entries of each directory in name order, each
// directory entered where it sorts.
// Entries the item's exclude patterns name are passed over: neither copied nor
// recorded, and an excluded directory is not entered.
core::Status walkTree(const core::Context& ctx, RunContext& run, const dag::Node& node,
                      const std::string& srcDir, const std::string& dstDir, WantMode mode,
                      const core::IgnoreRules& exclude, const std::string& dir, bool& changed) {
  VESSIN_TRY_ASSIGN(std::vector<core::fsys::DirEntry> entries, run.FS->ReadDir(ctx, dir));
  for (const auto& e : entries) {
    std::string path = core::path::join({dir, e.Name});
    if (excludedBelow(exclude, srcDir, path, e.IsDir)) continue;
    if (e.IsDir) {
      VESSIN_TRY(walkTree(ctx, run, node, srcDir, dstDir, mode, exclude, path, changed));
      continue;
    }
    if (!e.IsRegular && !e.IsSymlink) {
      auto st = run.FS->Stat(ctx, path, false);
      if (!st) return st.error();
      return core::errorf("tree copy: refusing to handle non-regular leaf {} ({})", path,
                          modeText(st->st_mode));
    }
    VESSIN_TRY(copyLeaf(ctx, run, node, srcDir, dstDir, mode, path, e.IsSymlink, changed));
  }
  return core::ok();
}

}  // namespace

core::Status execConfig(const core::Context& ctx, RunContext& run, const dag::Node& node) {
  core::Status st = runConfig(ctx, run, node);
  if (!st) run.Stats.Errors++;
  return st;
}

core::Result<bool> planMutation(RunContext& run, const std::string& dst, const std::string& hash,
                                const std::string& strategy) {
  if (strategy == domain::StrategySymlink) return false;
  auto entry = run.State->Get(dst);
  if (!entry || entry->Hash != hash) return false;
  auto onDisk = run.FS->Inspect(run.Ctx, dst, true);
  if (!onDisk) return core::wrapf(onDisk.error(), "hash {}", dst);
  if (onDisk->Hash.empty()) return false;  // gone: re-create it
  if (onDisk->Hash == entry->Hash) return true;
  if (run.Force) return false;
  return core::errorf("refusing to overwrite locally-modified {} (re-run with --force)", dst);
}

mode_t modeOf(const struct stat& source) {
  return (source.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
}

namespace {

// A create-once file: written only where nothing exists (not even a dangling
// link), then recorded as seeded. Whatever exists is left alone; an entry
// already held for it (an item that became create-once) turns seeded, so it
// is never compared again.
core::Result<bool> seedFile(const core::Context& ctx, RunContext& run, const std::string& app,
                            const std::string& dst, const std::string& strategy,
                            std::string_view bytes, const std::string& hash, WantMode mode) {
  VESSIN_TRY_ASSIGN(fs::PathInfo there, run.FS->Inspect(ctx, dst, false));
  if (there.Kind != fs::kindMissing) {
    auto entry = run.State->Get(dst);
    if (entry && !run.DryRun) {
      entry->Seeded = true;
      entry->AppliedAt = now(run);
      run.State->Set(dst, std::move(*entry));
    }
    run.Logger.debug("create-once file exists; left alone", {{"dst", dst}});
    return false;
  }
  if (mode.Secret) VESSIN_TRY(run.FS->MakeParents(ctx, dst, 0700));
  VESSIN_TRY(run.FS->WriteRendered(ctx, strategy, dst, bytes, mode.Bits));
  if (mode.Declared && !run.DryRun) VESSIN_TRY(restoreMode(ctx, run, dst, mode.Bits));
  run.NoteChanged(app, dst, strategy);
  if (!run.DryRun) {
    std::string declared = mode.Declared ? fmt::format("{:04o}", mode.Bits & 07777) : "";
    run.State->Set(dst, state::FileEntry{hash, strategy, app, now(run), declared, true});
  }
  return true;
}

// The recorded stamp of dst when it still vouches for `hash`: the file is
// then known to hold what apply would write, without reading it.
std::string heldStamp(const core::Context& ctx, const RunContext& run,
                      const std::optional<state::FileEntry>& entry, const std::string& dst,
                      const std::string& hash) {
  if (!entry || entry->Stamp.empty() || entry->Hash != hash || !entry->Merged.empty() ||
      entry->Conflict) {
    return {};
  }
  auto st = run.FS->Stat(ctx, dst, false);
  if (!st || !state::StampHolds(*entry, *st, run.State->WrittenAt())) return {};
  return entry->Stamp;
}

// Reads the bytes that a source's stamp let the decision go without, now
// that the file has to be written. The source is hashed again: it may have
// changed since it was looked at, and the stamp then no longer vouches.
core::Status readUnread(const core::Context& ctx, const RunContext& run, Content& content,
                        std::string& storage) {
  if (content.Unread.empty()) return core::ok();
  auto bytes = run.FS->ReadFile(ctx, content.Unread);
  if (!bytes) return core::wrapf(bytes.error(), "read {}", content.Unread);
  storage = std::move(*bytes);
  std::string hash = state::HashBytes(storage);
  if (hash != content.Hash) {
    content.Hash = std::move(hash);
    content.SourceStamp.clear();
  }
  content.Bytes = storage;
  content.Unread.clear();
  return core::ok();
}

// The stamp of what dst holds now, which apply has just made hold `hash`.
std::string currentStamp(const core::Context& ctx, const RunContext& run, const std::string& dst,
                         const std::string& hash) {
  auto st = run.FS->Stat(ctx, dst, false);
  return st ? state::StampOf(*st, hash) : std::string();
}

}  // namespace

namespace {

// The entry of a file that a three-way merge wrote and that stays as it is:
// the repository still renders what was merged into it and the disk still
// holds the merge's result. A file edited again since is refused, as any
// locally modified file is, and so is one whose merge left conflicts; --force
// replaces both. Nothing when the file is no merge's or apply should write.
core::Result<std::optional<state::FileEntry>> keptMerge(
    RunContext& run, const std::optional<state::FileEntry>& entry, const std::string& dst,
    const std::string& hash) {
  if (!entry || entry->Merged.empty() || run.Force) return std::nullopt;
  if (entry->Conflict) {
    return core::errorf(
        "refusing to overwrite {}: its merge left conflicts (resolve them, then run `vessin "
        "merge {}`; or re-run with --force)",
        dst, dst);
  }
  if (hash != entry->Merged) return std::nullopt;
  auto onDisk = run.FS->Inspect(run.Ctx, dst, true);
  if (!onDisk) return core::wrapf(onDisk.error(), "hash {}", dst);
  if (onDisk->Hash.empty()) return std::nullopt;  // gone: re-create it
  if (onDisk->Hash == entry->Hash) return entry;
  return core::errorf("refusing to overwrite locally-modified {} (re-run with --force)", dst);
}

}  // namespace

core::Result<bool> applyFile(const core::Context& ctx, RunContext& run, const std::string& app,
                             const std::string& dst, const std::string& strategy, Content content,
                             WantMode mode) {
  if (mode.Once) {
    return seedFile(ctx, run, app, dst, strategy, content.Bytes, content.Hash, mode);
  }
  const std::string& hash = content.Hash;
  const std::optional<state::FileEntry> recorded = run.State->Get(dst);
  VESSIN_TRY_ASSIGN(std::optional<state::FileEntry> merged, keptMerge(run, recorded, dst, hash));
  std::string stamp = merged ? std::string() : heldStamp(ctx, run, recorded, dst, hash);
  bool unchanged = merged.has_value() || !stamp.empty();
  std::string storage;
  if (!unchanged) {
    VESSIN_TRY(readUnread(ctx, run, content, storage));
    VESSIN_TRY_ASSIGN(unchanged, planMutation(run, dst, hash, strategy));
  }
  std::string_view bytes = content.Bytes;
  bool changed = false;
  if (!unchanged) {
    auto there = run.FS->Stat(ctx, dst, false);
    mode_t bits = mode.Declared ? mode.Bits : keptStricter(there, mode.Bits);
    // Nothing there, nothing to keep.
    if (there || !core::isNotExist(there.error())) VESSIN_TRY(keepForeignContent(run, dst, hash));
    VESSIN_TRY(replaceOwnShape(run, dst, false, {}));
    if (mode.Secret) VESSIN_TRY(run.FS->MakeParents(ctx, dst, 0700));
    VESSIN_TRY(run.FS->WriteRendered(ctx, strategy, dst, bytes, bits));
    // The umask may have taken bits the item declares.
    if (mode.Declared && !run.DryRun) VESSIN_TRY(restoreMode(ctx, run, dst, bits));
    changed = true;
  } else if (mode.Declared) {
    VESSIN_TRY_ASSIGN(changed, restoreMode(ctx, run, dst, mode.Bits));
  }
  if (changed) run.NoteChanged(app, dst, strategy);
  if (!run.DryRun) {
    std::string declared = mode.Declared ? fmt::format("{:04o}", mode.Bits & 07777) : "";
    state::FileEntry entry{hash, strategy, app, now(run), declared};
    if (merged) {
      entry.Hash = merged->Hash;
      entry.Merged = merged->Merged;
    } else {
      entry.SourceStamp = std::move(content.SourceStamp);
    }
    if (changed || stamp.empty()) stamp = currentStamp(ctx, run, dst, entry.Hash);
    entry.Stamp = std::move(stamp);
    run.State->Set(dst, std::move(entry));
  }
  return changed;
}

core::Result<bool> execConfigCopyTree(const core::Context& ctx, RunContext& run,
                                      const dag::Node& node, const std::string& srcDir,
                                      const std::string& dstDir, WantMode mode) {
  core::IgnoreRules exclude = treeExcludes(node);
  bool changed = false;
  VESSIN_TRY(walkTree(ctx, run, node, srcDir, dstDir, mode, exclude, srcDir, changed));
  if (!run.DryRun) forgetExcluded(run, node, dstDir, exclude);
  return changed;
}

namespace {

// The same walk as walkTree, naming the destinations instead of writing them.
core::Status collectTree(const core::Context& ctx, const RunContext& run, const std::string& srcDir,
                         const std::string& dstDir, const core::IgnoreRules& exclude,
                         const std::string& dir, std::vector<std::string>& out) {
  VESSIN_TRY_ASSIGN(std::vector<core::fsys::DirEntry> entries, run.FS->ReadDir(ctx, dir));
  for (const auto& e : entries) {
    std::string path = core::path::join({dir, e.Name});
    if (excludedBelow(exclude, srcDir, path, e.IsDir)) continue;
    if (e.IsDir) {
      VESSIN_TRY(collectTree(ctx, run, srcDir, dstDir, exclude, path, out));
      continue;
    }
    auto relPath = core::path::rel(srcDir, path);
    if (!relPath) return core::wrapf(relPath.error(), "rel {}", path);
    out.push_back(core::path::join({dstDir, *relPath}));
  }
  return core::ok();
}

}  // namespace

core::Result<std::vector<std::string>> configLeaves(const core::Context& ctx, const RunContext& run,
                                                    const dag::Node& node,
                                                    const ConfigPayload& payload) {
  VESSIN_TRY_ASSIGN(std::string dst, configDst(ctx, run, node, payload));
  const domain::ConfigItem& item = payload.Item;
  if (item.Strategy == domain::StrategyUnarchive) return archiveLeaves(ctx, payload, dst);
  if (item.Strategy == domain::StrategyCopy) {
    VESSIN_TRY_ASSIGN(std::string src, sourcePath(run, node, item));
    if (isDirectory(ctx, run, src)) {
      std::vector<std::string> out;
      VESSIN_TRY(collectTree(ctx, run, src, dst, core::IgnoreRules(item.Exclude), src, out));
      return out;
    }
  }
  return std::vector<std::string>{std::move(dst)};
}

core::Result<std::string> configDst(const core::Context& ctx, const RunContext& run,
                                    const dag::Node& node, const ConfigPayload& payload) {
  if (payload.IterationBindings.empty()) return computeDst(node, payload);
  VESSIN_TRY_ASSIGN(std::string dst, renderForApp(ctx, run, node.AppName, payload.Item.Src + ":dst",
                                                  payload.Item.Dst, &payload.IterationBindings));
  return pathx::ExpandHome(dst);
}

}  // namespace vessin::engine
