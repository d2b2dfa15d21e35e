/*
 * Runs the checks of the doctor command and turns each finding into a CheckResult with a level, a
 * reason and, unless all is well, a remedy. runDoctor fixes the order: the configuration supplies
 * the repository path, the machine name and the state path, and the machine check passes its
 * resolved applications on to the secret store and destination checks. A failed check yields a
 * result instead of ending the run, so the checks that do not depend on it still report. PATH
 * lookups, path existence and the git and op commands go through DoctorHost, which lets a caller
 * replace them. formatCheck turns a result into one printable line.
 */
#include "ops/doctor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/preflight.hpp"
#include "engine/setup.hpp"
#include "git/git.hpp"
#include "loader/load.hpp"
#include "loader/profile.hpp"
#include "loader/repo.hpp"
#include "pathx/pathx.hpp"
#include "pkgmgr/apt.hpp"
#include "pkgmgr/brew.hpp"
#include "pkgmgr/mas.hpp"
#include "secret/registry.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

CheckResult ok(std::string name, std::string reason) {
  return {std::move(name), CheckLevel::Ok, std::move(reason), {}};
}

CheckResult warn(std::string name, std::string reason, std::string fix) {
  return {std::move(name), CheckLevel::Warn, std::move(reason), std::move(fix)};
}

CheckResult fail(std::string name, std::string reason, std::string fix) {
  return {std::move(name), CheckLevel::Fail, std::move(reason), std::move(fix)};
}

// The machine names of the repository, for a fix that says what to pick.
std::string machineNames(const std::string& repoRoot) {
  std::vector<std::string> names;
  // A machines directory that cannot be read gives an empty list; the names only enrich a hint, so
  // the error is dropped.
  if (auto entries = core::fsys::readDir(core::path::join({repoRoot, "machines"}))) {
    for (const auto& e : *entries) {
      std::string name = loader::yamlBasename(e.Name);
      // A name that yamlBasename returns unchanged is not a YAML document and is left out.
      if (name != e.Name) names.push_back(name);
    }
  }
  return core::formatList(names);
}

// Whether someone holds the state lock, and the pid written into its file
// (0 when unknown). A shared, non-blocking attempt tells without waiting and
// without keeping anyone else out; a missing lock file is a free lock.
core::Result<std::optional<long>> lockHolder(const std::string& lockPath) {
  // Without O_CREAT the check never creates a lock file, and O_NOFOLLOW makes a symbolic link at
  // this path an error instead of opening its target.
  core::fsys::UniqueFd fd(open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<long>{};
    return core::pathError("open", lockPath, errno);
  }
  // A shared lock conflicts only with an exclusive one, so two doctor runs at the same time do not
  // report each other as holders.
  if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    (void)flock(fd.get(), LOCK_UN);
    return std::optional<long>{};
  }
  // EWOULDBLOCK is the one errno that means a conflicting holder; any other is a failure of the
  // call and must not be reported as a held lock.
  if (errno != EWOULDBLOCK) return core::pathError("flock", lockPath, errno);
  // The pid is a best effort: "4711\n" gives 4711, while an empty, unreadable or non-numeric file
  // gives 0. Negative values also become 0, because the caller puts the pid into a kill command,
  // where a negative number would address a process group.
  long pid = 0;
  if (auto text = core::fsys::readFile(lockPath)) pid = std::strtol(text->c_str(), nullptr, 10);
  return std::optional<long>{pid > 0 ? pid : 0};
}

// The directory itself when it exists, else its nearest existing ancestor.
std::string existingAncestor(std::string dir, const DoctorHost& host) {
  // With only /home/u present, /home/u/.config/app climbs two steps and yields /home/u. The loop
  // also ends when a path is its own parent, as "/" is, since it could climb no further.
  while (!host.Queries.PathExists(dir)) {
    std::string parent = core::path::dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return dir;
}

}  // namespace

// Fills cfg only on success; runDoctor takes an empty cfg as the sign to leave out the checks that
// need a configuration.
CheckResult checkConfig(const std::string& path, std::optional<config::Config>& cfg) {
  auto loaded = config::Load(path);
  if (!loaded) {
    // A missing file and a broken one need different remedies: the first has to be created, the
    // second corrected.
    if (core::isNotExist(loaded.error())) {
      return fail("config", "no user configuration at " + path,
                  "run `vessin clone <url>` and edit " + path + ", or run `vessin bootstrap`");
    }
    return fail("config", loaded.error().message(), "correct " + path);
  }
  cfg = std::move(*loaded);
  return ok("config", path);
}

// Asks from the basic to the specific and returns at the first finding, since each question makes
// sense only once the one before is answered. A missing directory or a failing git command is a
// Fail; a directory that merely cannot be pulled or pushed is a Warn.
CheckResult checkRepo(const core::Context& ctx, const config::Config& cfg, const DoctorHost& host) {
  const std::string& repo = cfg.Repo.Path;
  if (!host.Queries.PathExists(repo)) {
    if (!cfg.Repo.URL.empty()) {
      return fail("repository", repo + " missing",
                  fmt::format("run `vessin clone {} {}`", cfg.Repo.URL, repo));
    }
    return fail("repository", repo + " missing",
                "clone the configuration repository there, or correct repo.path");
  }
  // Existence is enough here, because .git is a plain file in a linked worktree or a submodule.
  if (!host.Queries.PathExists(core::path::join({repo, ".git"}))) {
    return warn("repository", repo + " is not a Git checkout: nothing to pull or push",
                "clone the configuration repository there with `vessin clone <url>`");
  }
  // Only a warning, as checkGit reports the missing program as a failure of its own.
  if (!host.Queries.LookPath("git")) {
    return warn("repository", "cannot look for a remote: git not found on PATH", "install git");
  }
  auto [remotes, st] =
      run::orDefault(host.Runner).Run(ctx, pkgmgr::quietCommand("git", {"-C", repo, "remote"}));
  if (!st) return fail("repository", st.error().message(), "check that " + repo + " is a checkout");
  // git remote exits successfully with no output when there are no remotes, so blank output is
  // what tells this case.
  if (remotes.Stdout.find_first_not_of(" \t\r\n") == std::string::npos) {
    return warn("repository", repo + " has no remote: changes are never pulled or pushed",
                fmt::format("git -C {} remote add origin <url> && git -C {} push -u origin HEAD",
                            repo, repo));
  }
  git::Git g;
  g.Runner = host.Runner;
  auto tracking = g.HasUpstream(ctx, repo);
  // An error means the question could not be answered; only a definite false below means that the
  // branch lacks an upstream.
  if (!tracking) return fail("repository", tracking.error().message(), "check " + repo);
  if (!*tracking) {
    return warn("repository", repo + ": the current branch has no upstream, so pull skips it",
                fmt::format("git -C {} push -u origin HEAD", repo));
  }
  return ok("repository", repo + " has a remote and an upstream");
}

// Resolves the machine down to its final application list. The result goes to out only at the very
// end, so a failure leaves out empty and runDoctor skips the checks built on it.
CheckResult checkMachine(const config::Config& cfg, std::optional<MachineApps>& out) {
  loader::Repo repo(cfg.Repo.Path);
  auto mp = loader::LoadMachineWithProfile(repo, cfg.Machine);
  if (!mp) {
    // The load fails alike for an unknown machine and for a broken document; looking up the path
    // afterwards tells them apart, so that the remedy can list the valid names.
    if (!repo.MachinePath(cfg.Machine)) {
      return fail("machine",
                  fmt::format("no machine {} in {}", core::quote(cfg.Machine), cfg.Repo.Path),
                  "set machine in the user configuration to one of " + machineNames(cfg.Repo.Path) +
                      ", or add machines/" + cfg.Machine + ".yaml");
    }
    return fail("machine", mp.error().message(), "correct the documents it names");
  }
  auto apps = loader::ResolveTransitive(repo, mp->Profile);
  // The filter runs on the resolved list, so the Only and Skip settings apply to applications
  // pulled in by others too.
  if (apps) apps = engine::filterApps(std::move(*apps), mp->Only, mp->Skip);
  if (!apps) return fail("machine", apps.error().message(), "correct the documents it names");
  MachineApps m;
  for (const auto& app : *apps) {
    // An application without a directory simply gets no entry in the map.
    if (auto dir = repo.AppDir(app.Name)) m.AppDirs[app.Name] = *dir;
  }
  // The variables must be built before the next statement moves the application list away.
  m.AppVars = engine::buildAppVars(*apps, mp->Profile);
  m.Apps = std::move(*apps);
  // The text is made while m still owns the applications; after the move into out their count
  // could no longer be read from it.
  std::string reason = fmt::format("{} (profile {}, {} applications)", core::quote(cfg.Machine),
                                   core::quote(mp->Profile.Name), m.Apps.size());
  out = std::move(m);
  return ok("machine", reason);
}

// Looks at the content first and the lock second, so an undecodable state file is reported even
// while another process holds the lock.
CheckResult checkState(const std::string& statePath) {
  auto store = state::Load(statePath);
  if (!store) {
    return fail("state", store.error().message(),
                "move " + statePath + " aside; the next apply writes a new one");
  }
  std::string lockPath = statePath + ".lock";
  auto holder = lockHolder(lockPath);
  if (!holder)
    return fail("state", holder.error().message(), "check the permissions of " + lockPath);
  // The outer result holds a lookup error, the inner optional is empty for a free lock, and a
  // contained 0 means held by an unknown process. Hence the double dereference for the pid.
  if (*holder) {
    long pid = **holder;
    if (pid > 0) {
      return fail("state", fmt::format("the lock {} is held by pid {}", lockPath, pid),
                  fmt::format("wait for that vessin to finish, or end it with `kill {}`", pid));
    }
    return fail("state", fmt::format("the lock {} is held by another process", lockPath),
                "wait for it to finish, or find it with `fuser " + lockPath + "`");
  }
  // Loading has succeeded by now even when there is no file, so existence is asked separately to
  // word the reason correctly.
  if (!core::fsys::exists(statePath)) return ok("state", "no state file yet; the lock is free");
  return ok("state", statePath + " readable; the lock is free");
}

CheckResult checkGit(const DoctorHost& host) {
  auto path = host.Queries.LookPath("git");
  if (!path) return fail("git", "git not found on PATH", "install git and put it on PATH");
  return ok("git", *path);
}

std::vector<CheckResult> checkPackageManagers(const core::Context& ctx, const osinfo::OS& os,
                                              const DoctorHost& host) {
  std::vector<CheckResult> out;
  // Takes the manager by value and as a generic type, so each kind can be passed as a fresh
  // object. Its Host is set before Available is asked, which makes the probe use the caller's
  // queries. The level for a missing manager is the caller's choice.
  auto probe = [&](auto manager, CheckLevel missing, const std::string& fix) {
    manager.Host = host.Queries;
    std::string name = manager.Name();
    if (manager.Available(ctx)) {
      out.push_back(ok(name, "present"));
    } else {
      out.push_back({name, missing, fmt::format("not usable on this {} host", os.Family), fix});
    }
  };
  if (os.Family == osinfo::kDarwin) {
    probe(pkgmgr::Brew{}, CheckLevel::Fail, "install Homebrew and put brew on PATH");
    probe(pkgmgr::Mas{}, CheckLevel::Warn, "`brew install mas` (needed for App Store apps only)");
  } else if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    probe(pkgmgr::Apt{}, CheckLevel::Fail, "put apt-get on PATH (apt installs need it)");
  } else {
    // On other families no manager is probed, so this single entry stands in for the whole group.
    out.push_back(warn("packages",
                       fmt::format("no package manager for host family {}", core::quote(os.Family)),
                       "use script installs on this host"));
  }
  return out;
}

// Reports only on stores that the machine's applications refer to, so an unused store that is not
// set up causes no complaint. Each of those stores adds exactly one result.
std::vector<CheckResult> checkSecretStores(const core::Context& ctx, const MachineApps& machine,
                                           const DoctorHost& host) {
  std::vector<CheckResult> out;
  // Built only for its referenced test, never run. It keeps pointers into machine, which therefore
  // has to outlive it.
  engine::Preflight pf;
  pf.Apps = machine.Apps;
  pf.AppVars = &machine.AppVars;
  pf.AppDirs = &machine.AppDirs;
  auto refs = engine::collectSecretRefs(machine.AppVars);
  for (const auto& [name, store] : secret::Registry(log::Logger())) {
    if (!pf.referenced(name, *store)) continue;
    std::string check = "secrets " + name;
    if (name == "env") {
      std::vector<std::string> unset;
      for (const auto& ref : refs) {
        // A variable set to the empty string counts as set; only an absent one is listed.
        if (ref.Provider == "env" && std::getenv(ref.Ref.c_str()) == nullptr) {
          unset.push_back(ref.Ref);
        }
      }
      if (unset.empty()) {
        out.push_back(ok(check, "every referenced variable is set"));
      } else {
        out.push_back(fail(check, "not set: " + core::formatList(unset),
                           "export them before running vessin"));
      }
      continue;
    }
    if (name != "1password") {
      // The other stores say themselves what is missing and what to run.
      if (auto st = store->Ready(ctx); !st) {
        out.push_back(fail(check, st.error().message(), "do what the message says, then re-run"));
      } else {
        out.push_back(ok(check, "ready"));
      }
      continue;
    }
    // This store is checked in two steps through the host's lookup and runner, so a missing
    // program and a missing sign-in get different remedies.
    if (!host.Queries.LookPath("op")) {
      out.push_back(fail(check, "op not found on PATH",
                         "run `vessin bootstrap`, or install the 1Password CLI"));
      continue;
    }
    // Only the status matters: op whoami fails when no account is signed in, and its output is not
    // read.
    auto [res, st] = run::orDefault(host.Runner).Run(ctx, pkgmgr::quietCommand("op", {"whoami"}));
    if (!st) {
      out.push_back(fail(check, "op is not signed in (" + st.error().message() + ")",
                         "run `eval $(op signin)`"));
      continue;
    }
    out.push_back(ok(check, "op is signed in"));
  }
  // Gives the report a line for secrets even when there was nothing to test.
  if (out.empty()) out.push_back(ok("secrets", "no secret store referenced"));
  return out;
}

CheckResult checkDestinations(const MachineApps& machine, const DoctorHost& host) {
  // A set, so many files under one directory cost one test and appear once in the message.
  std::set<std::string> dirs;
  for (const auto& app : machine.Apps) {
    for (const auto& item : app.Configs) {
      // A templated destination is only known at run time.
      if (item.Dst.find("{{") != std::string::npos) continue;
      std::string dst = pathx::ExpandHome(item.Dst);
      // An empty or relative path has no fixed directory to test and is passed over.
      if (dst.empty() || dst[0] != '/') continue;
      // For /home/u/.config/app/a.conf with only /home/u/.config present, that directory is
      // recorded, because the missing app directory would be created in it. The count in the final
      // message is thus of distinct existing directories, not of files.
      dirs.insert(existingAncestor(core::path::dir(dst), host));
    }
  }
  std::vector<std::string> closed;
  for (const auto& dir : dirs) {
    if (!host.Writable(dir)) closed.push_back(dir);
  }
  if (!closed.empty()) {
    return fail("destinations", "not writable: " + core::formatList(closed),
                "fix their owner or permissions, or run as the user who owns them");
  }
  return ok("destinations", fmt::format("{} destination directories writable", dirs.size()));
}

std::vector<CheckResult> runDoctor(const core::Context& ctx, const std::string& configPath,
                                   const DoctorHost& hostIn) {
  // Copied so that the default below can be filled in without changing the caller's object.
  DoctorHost host = hostIn;
  if (!host.Writable) {
    // Creating an entry needs both write and search permission on the directory, hence the two
    // bits together.
    host.Writable = [](const std::string& dir) { return access(dir.c_str(), W_OK | X_OK) == 0; };
  }
  std::vector<CheckResult> out;
  std::optional<config::Config> cfg;
  out.push_back(checkConfig(configPath, cfg));
  std::optional<MachineApps> machine;
  if (cfg) {
    out.push_back(checkRepo(ctx, *cfg, host));
    out.push_back(checkMachine(*cfg, machine));
  }
  // Runs without a configuration as well; an unloaded one and an empty StatePath both fall back to
  // the default path.
  out.push_back(checkState(cfg && !cfg->StatePath.empty() ? cfg->StatePath : state::DefaultPath()));
  out.push_back(checkGit(host));
  for (auto& r : checkPackageManagers(ctx, host.Detect(), host))
    out.push_back(std::move(r));
  // Set only when the machine resolved, so a broken machine document is reported once and not
  // again by the checks that depend on it.
  if (machine) {
    for (auto& r : checkSecretStores(ctx, *machine, host))
      out.push_back(std::move(r));
    out.push_back(checkDestinations(*machine, host));
  }
  return out;
}

std::string formatCheck(const CheckResult& r) {
  const char* level = r.Level == CheckLevel::Ok     ? "ok"
                      : r.Level == CheckLevel::Warn ? "warn"
                                                    : "fail";
  // The level is padded to four characters so that names line up: "ok" is followed by four spaces,
  // "warn" and "fail" by two.
  std::string line = fmt::format("{:<4}  {}: {}", level, r.Name, r.Reason);
  if (r.Level != CheckLevel::Ok && !r.Fix.empty()) line += "; fix: " + r.Fix;
  return line;
}

}  // namespace vessin::ops
