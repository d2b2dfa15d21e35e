/*
 * Turns the options of a run and the config file into a filled RunContext and the list of
 * applications to work on. setup does this in a fixed order: check names, redirect the home
 * directory for a sandbox render, load the config, take or read the state, pull the repository,
 * then resolve, filter and extend the applications. Helpers handle one step each and report errors
 * in terms of the flag or path involved. The file applier is built last, as layers around the
 * host's own.
 */
#include "engine/setup.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/merge.hpp"
#include "core/path.hpp"
#include "engine/diff.hpp"
#include "fs/confined.hpp"
#include "git/git.hpp"
#include "loader/load.hpp"
#include "loader/profile.hpp"
#include "loader/repo.hpp"
#include "secret/registry.hpp"
#include "state/state.hpp"

namespace vessin::engine {

// Counts the processors this process may run on, not those of the machine: pinned to 2 of 16, it
// gets 2. The result is the parallelism of the graph run and is at least 1.
int processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Another user who owns the sandbox, or may write to it, could plant a link
// in it that sends a destination elsewhere between the check and the write.
core::Status checkSandboxOwner(const std::string& abs) {
  VESSIN_TRY_ASSIGN(struct stat st, core::fsys::statPath(abs));
  if (!S_ISDIR(st.st_mode)) return core::errorf("--render-to {}: not a directory", abs);
  if (st.st_uid != geteuid()) {
    return core::errorf("--render-to {}: owned by uid {}, not uid {}", abs, st.st_uid, geteuid());
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    // The mask drops the file type bits, so a directory with st_mode 040777 is shown as mode 0777.
    return core::errorf("--render-to {}: writable by other users (mode {:04o})", abs,
                        st.st_mode & 07777);
  }
  return core::ok();
}

// Creates the sandbox if needed, checks it and points the process environment at it. Called from
// /work with "out", it sets HOME to /work/out and XDG_STATE_HOME to /work/out/.local/state. The
// returned path has its links resolved, and setup confines file writes to it. setenv must not race
// with threads reading the environment, so this belongs before any parallel work.
core::Result<std::string> applyRenderTo(const std::string& dir) {
  auto absDir = core::fsys::absolute(dir);
  if (!absDir) return core::wrapf(absDir.error(), "--render-to {}", dir);
  const std::string& abs = *absDir;
  // An existing directory is accepted here, so the owner and mode check has to follow, before
  // anything is redirected into it.
  if (auto st = core::fsys::mkdirAll(abs, 0755); !st) {
    return core::wrapf(st.error(), "--render-to mkdir {}", abs);
  }
  VESSIN_TRY(checkSandboxOwner(abs));
  auto real = core::fsys::realPath(abs);
  if (!real) return core::wrapf(real.error(), "--render-to {}", dir);
  if (setenv("HOME", abs.c_str(), 1) != 0) {
    return core::wrap(core::sysError(errno), "--render-to set HOME");
  }
  std::string stateHome = core::path::join({abs, ".local", "state"});
  if (setenv("XDG_STATE_HOME", stateHome.c_str(), 1) != 0) {
    return core::wrap(core::sysError(errno), "--render-to set XDG_STATE_HOME");
  }
  return std::move(*real);
}

core::Result<std::unique_ptr<state::Store>> LockState(const core::Context& ctx,
                                                      const std::string& statePath,
                                                      const log::Logger& logger) {
  // The callback only tells the user why the run stands still; the pid is named when it is
  // positive.
  return state::LoadAndLock(ctx, statePath, [&logger](long pid) {
    if (pid > 0) {
      logger.info(fmt::format("waiting for another vessin (pid {}) to finish", pid));
    } else {
      logger.info("waiting for another vessin to finish");
    }
  });
}

core::Status pullConfigRepo(const core::Context& ctx, const std::string& repoPath,
                            const log::Logger& logger, run::Runner* runner) {
  // Any entry named .git will do, since a linked worktree has a file there instead of a directory.
  if (!core::fsys::lstatPath(core::path::join({repoPath, ".git"}))) {
    logger.debug("config repo is not a git working tree; skipping pull", {{"path", repoPath}});
    return core::ok();
  }
  git::Git g;
  g.Logger = logger;
  g.Runner = runner;
  // A fresh or local-only checkout has nothing to pull from; that is no failure.
  VESSIN_TRY_ASSIGN(bool tracking, g.HasUpstream(ctx, repoPath));
  if (!tracking) {
    logger.info("config repo has no remote or upstream; skipping pull", {{"path", repoPath}});
    return core::ok();
  }
  core::Status st = g.Pull(ctx, repoPath);
  // Cancellation is passed on unchanged, as a hint about working offline would mislead someone who
  // stopped the run.
  if (st || core::isCancelled(st.error())) return st;
  // Working offline would not help there: the message already names the fix.
  if (g.Diverged(ctx, repoPath)) return st;
  return core::wrapText(st.error(), st.error().message() + " (use --no-pull to work offline)");
}

namespace {

using AppIndex = std::map<std::string, const domain::Application*>;

// Adds a name and everything it depends on, directly or not: if web needs db and db needs base,
// web yields all three. The name is inserted before its dependencies are visited, so a cycle ends.
// Names missing from the index are ignored; those the user typed have been through checkNamed.
void addClosure(const AppIndex& index, const std::string& name, std::set<std::string>& set) {
  auto it = index.find(name);
  if (set.count(name) != 0 || it == index.end()) return;
  set.insert(name);
  for (const auto& dep : it->second->DependsOn)
    addClosure(index, dep, set);
}

core::Status checkNamed(const AppIndex& index, const std::vector<std::string>& names,
                        const char* flag) {
  for (const auto& name : names) {
    if (index.count(name) != 0) continue;
    std::vector<std::string> all;
    // The index is a sorted map, so the names in the message come out sorted.
    for (const auto& [n, app] : index)
      all.push_back(n);
    return core::errorf("--{}={}: app not in profile (resolved set: {})", flag, name,
                        core::formatList(all));
  }
  return core::ok();
}

}  // namespace

// Keeps the chosen applications with their dependencies, minus the skipped ones, in their original
// order. The index points into apps, so no element may be moved before the last lookup.
core::Result<std::vector<domain::Application>> filterApps(std::vector<domain::Application> apps,
                                                          const std::vector<std::string>& only,
                                                          const std::vector<std::string>& skip) {
  if (only.empty() && skip.empty()) return apps;
  AppIndex index;
  for (const auto& app : apps)
    index[app.Name] = &app;
  VESSIN_TRY(checkNamed(index, only, "only"));
  VESSIN_TRY(checkNamed(index, skip, "skip"));
  std::set<std::string> kept;
  if (!only.empty()) {
    for (const auto& name : only)
      addClosure(index, name, kept);
  } else {
    // With only a skip list, the selection starts from all applications.
    for (const auto& [name, app] : index)
      kept.insert(name);
  }
  std::set<std::string> skipped(skip.begin(), skip.end());
  for (const auto& name : skip)
    kept.erase(name);
  for (const auto& name : kept) {
    for (const auto& dep : index[name]->DependsOn) {
      // Catches a kept application that would lose a dependency. With only = web, skip = db and
      // web depending on db, the closure holds both, db is erased, and web then fails here.
      if (skipped.count(dep) != 0) {
        return core::errorf(
            "app {} depends on skipped {} (cannot satisfy --only/--skip combination)",
            core::quote(name), core::quote(dep));
      }
    }
  }
  std::vector<domain::Application> out;
  for (auto& app : apps) {
    if (kept.count(app.Name) != 0) out.push_back(std::move(app));
  }
  return out;
}

// Adds the extras and sorts everything by name. An extra whose name is already taken is dropped,
// so the application from the repository wins; a repeated extra is added once.
std::vector<domain::Application> appendExtras(std::vector<domain::Application> apps,
                                              const std::vector<domain::Application>& extras) {
  std::set<std::string> names;
  for (const auto& app : apps)
    names.insert(app.Name);
  for (const auto& extra : extras) {
    if (names.insert(extra.Name).second) apps.push_back(extra);
  }
  std::stable_sort(apps.begin(), apps.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return apps;
}

// Gives each application an entry, even when it has no variables. The layers go to Merge as
// application, profile, then the profile's override for that application, which is null when there
// is none.
std::map<std::string, Vars> buildAppVars(const std::vector<domain::Application>& apps,
                                         const domain::Profile& profile) {
  std::map<std::string, Vars> out;
  for (const auto& app : apps) {
    const core::Value::Map* override = nullptr;
    if (auto it = profile.Overrides.find(app.Name); it != profile.Overrides.end()) {
      override = &it->second;
    }
    out[app.Name] = core::Merge({&app.Vars, &profile.Vars, override});
  }
  return out;
}

namespace {

// An empty name ("--only ''", "--skip a,,b") is a slip, never a selection.
core::Status checkNames(const std::vector<std::string>& names, const char* flag) {
  for (const auto& name : names) {
    if (name.empty()) return core::errorf("--{}: empty app name", flag);
  }
  return core::ok();
}

// Tells the user how to go on when the repository cannot be found: with a URL configured the
// message is a command to run, otherwise it carries the underlying error.
core::Status checkRepoPath(const config::Config& cfg) {
  auto st = core::fsys::statPath(cfg.Repo.Path);
  if (st) return core::ok();
  if (!cfg.Repo.URL.empty()) {
    return core::errorf("repo path {} missing; run `vessin clone {} {}` first", cfg.Repo.Path,
                        cfg.Repo.URL, cfg.Repo.Path);
  }
  return core::wrapf(st.error(), "repo path {} missing (no repo.url to clone from)", cfg.Repo.Path);
}

// Records each application's directory. An extra application without config
// items needs none (the secret-store applications bootstrap adds are made
// up in code and have no directory in the repository).
core::Status recordAppDirs(const loader::Repo& repo, const std::vector<domain::Application>& apps,
                           const std::set<std::string>& extraNames, RunContext& run) {
  for (const auto& app : apps) {
    auto dir = repo.AppDir(app.Name);
    if (dir) {
      run.AppDirs[app.Name] = *dir;
      continue;
    }
    // Such an application gets no AppDirs entry. One with config items still fails, since its
    // sources would have no directory to come from.
    if (extraNames.count(app.Name) != 0 && app.Configs.empty()) continue;
    return core::wrapf(dir.error(), "resolve app dir for {}", core::quote(app.Name));
  }
  return core::ok();
}

std::map<std::string, std::map<std::string, domain::Handler>> collectHandlers(
    const std::vector<domain::Application>& apps) {
  std::map<std::string, std::map<std::string, domain::Handler>> out;
  for (const auto& app : apps) {
    // Applications without handlers get no entry; findHandler treats a missing application like a
    // missing handler.
    if (!app.Handlers.empty()) out[app.Name] = app.Handlers;
  }
  return out;
}

// Takes the state lock, giving up after opts.LockWait when that is set: the
// run is then skipped, not queued behind the holder.
core::Result<std::unique_ptr<state::Store>> lockForRun(const core::Context& ctx,
                                                       const std::string& statePath,
                                                       const log::Logger& logger,
                                                       const ApplyOptions& opts) {
  // Zero or less sets no limit, and the wait then lasts as long as ctx allows.
  if (opts.LockWait.count() <= 0) return LockState(ctx, statePath, logger);
  // The timeout covers the wait for the lock alone; the rest of the run goes on with ctx.
  auto store = LockState(ctx.withTimeout(opts.LockWait), statePath, logger);
  // Only our own wait running out goes past this line. A lock obtained, an ended outer context and
  // any other error are returned as they are.
  if (store || ctx.done() || !store.error().is(core::ErrorKind::DeadlineExceeded)) return store;
  std::string waited = core::formatDuration(opts.LockWait);
  logger.warn("another vessin still holds the state lock; run skipped",
              {{"waited", waited}, {"lock", statePath + ".lock"}});
  // Reconcile reads this flag to report the skipped run as success; a caller without an Outcome
  // gets the error.
  if (opts.Outcome) opts.Outcome->LockBusy = true;
  return core::errorf("state lock {} still held after {}; run skipped", statePath + ".lock",
                      waited);
}

}  // namespace

// With locked set, the returned context holds the state lock and the caller has to release it, as
// Reconcile does through releaseLock and PlanLocked through the function it hands out.
core::Result<SetupResult> setup(const core::Context& ctx, bool locked, const ApplyOptions& opts) {
  const Host host = opts.Host.withDefaults();
  VESSIN_TRY(checkNames(opts.Only, "only"));
  VESSIN_TRY(checkNames(opts.Skip, "skip"));
  std::string sandbox;
  // Has to come before the config and the default state path are looked up, so that whatever they
  // derive from HOME or XDG_STATE_HOME lies in the sandbox.
  if (!opts.RenderTo.empty()) {
    VESSIN_TRY_ASSIGN(sandbox, applyRenderTo(opts.RenderTo));
  }
  VESSIN_TRY_ASSIGN(config::Config cfg, config::Load(opts.ConfigPath));
  VESSIN_TRY(checkRepoPath(cfg));
  log::Logger logger = host.NewLogger(opts.Verbose);
  // The lock comes before the pull: a run that holds it reads its sources from
  // the checkout at every graph level, so nobody may move HEAD under it.
  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  std::unique_ptr<state::Store> store;
  if (locked) {
    VESSIN_TRY_ASSIGN(store, lockForRun(ctx, statePath, logger, opts));
    // Both the option and the config can turn the pull off.
    if (!opts.NoPull && cfg.Pull) {
      if (auto st = pullConfigRepo(ctx, cfg.Repo.Path, logger, host.Runner); !st) {
        return core::wrap(st.error(), "git pull config repo");
      }
    }
  } else {
    // Without the lock the state is only read, and the checkout is used as it stands.
    VESSIN_TRY_ASSIGN(store, state::Load(statePath));
  }

  loader::Repo repo(cfg.Repo.Path);
  std::string machine = opts.Machine.empty() ? cfg.Machine : opts.Machine;
  VESSIN_TRY_ASSIGN(loader::MachineProfile mp,
                    loader::LoadMachineWithProfile(repo, machine, opts.ProfileOverride));
  VESSIN_TRY_ASSIGN(std::vector<domain::Application> apps,
                    loader::ResolveTransitive(repo, mp.Profile));
  // Each command-line list replaces only its own counterpart of the machine: --only a together
  // with a machine that skips b still skips b.
  VESSIN_TRY_ASSIGN(apps, filterApps(std::move(apps), opts.Only.empty() ? mp.Only : opts.Only,
                                     opts.Skip.empty() ? mp.Skip : opts.Skip));
  std::set<std::string> extraNames;
  // Extras join after the filter, so neither --only nor --skip removes them.
  if (!opts.ExtraApps.empty()) {
    for (const auto& extra : opts.ExtraApps)
      extraNames.insert(extra.Name);
    apps = appendExtras(std::move(apps), opts.ExtraApps);
  }

  auto run = std::make_unique<RunContext>();
  VESSIN_TRY(recordAppDirs(repo, apps, extraNames, *run));
  run->OS = host.Detect();
  run->PkgMgrs = host.NewManagers(ctx, logger, run->OS);
  run->Secrets = secret::Registry(logger);
  run->AgeIdentity = cfg.AgeIdentity;
  run->State = std::move(store);
  run->Clock = opts.Clock ? opts.Clock : host.Clock;
  // The wrappers below each hold the applier built so far, so a call enters at the last one added
  // and works inwards. Confinement and journal never meet, since the journal requires an empty
  // sandbox.
  run->FS = host.NewApplier(logger, opts.DryRun, opts.Force, run->Clock);
  // A sandbox render writes nothing outside the sandbox and runs nothing.
  if (!sandbox.empty()) run->FS = std::make_shared<fs::ConfinedApplier>(run->FS, sandbox);
  // Only a run that changes the real host is journaled, and JournalRuns of zero turns the journal
  // off.
  if (locked && !opts.DryRun && sandbox.empty() && cfg.JournalRuns > 0) {
    // The state file as it was before this run, read while the lock is held. It stays unset when
    // there is no file yet, which differs from an empty file; any other read error ends the run
    // before something is changed.
    std::optional<std::string> before;
    if (auto prev = core::fsys::readFile(statePath)) {
      before = std::move(*prev);
    } else if (!core::isNotExist(prev.error())) {
      return core::wrap(prev.error(), "journal");
    }
    run->Journal =
        std::make_shared<fs::Journal>(fs::JournalDir(statePath), fs::NewRunID(), std::move(before));
    run->FS = std::make_shared<fs::JournalingApplier>(run->FS, run->Journal);
    run->JournalRuns = static_cast<int>(cfg.JournalRuns);
  }
  // Wrapped last, so the recorder sees each call before the confining or journaling layer does.
  if (opts.Diff) run->FS = opts.Diff->Wrap(run->FS);
  run->AppVars = buildAppVars(apps, mp.Profile);
  run->Handlers = collectHandlers(apps);
  // Only command-line lists narrow a run. The machine's own lists are its normal selection, so
  // files of applications they leave out can still show up in Orphans. Extras are in apps by now
  // and count as selected.
  if (!opts.Only.empty() || !opts.Skip.empty()) {
    run->Narrowed.emplace();
    for (const auto& app : apps)
      run->Narrowed->insert(app.Name);
  }
  run->Ctx = ctx;
  run->ProfileName = mp.Profile.Name;
  run->RepoRoot = cfg.Repo.Path;
  run->DryRun = opts.DryRun;
  run->Force = opts.Force;
  // A sandbox render must not install on the host, so it is always limited to configs;
  // reconcileLocked then also runs the provider preflight as a dry run.
  run->ConfigsOnly = opts.ConfigsOnly || !sandbox.empty();
  run->InstallsOnly = opts.InstallsOnly;
  run->Placeholders = opts.NoResolveSecrets;
  run->DeferredScripts = opts.DeferredScripts;
  run->Unattended = opts.Unattended;
  run->Observer = opts.Observer;
  run->Logger = logger;
  run->Runner = host.Runner;
  return SetupResult{std::move(run), std::move(apps)};
}

}  // namespace vessin::engine
