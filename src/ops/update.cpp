/*
 * Runs the update command as a sequence of stages: pull the configuration repository, update
 * packages, update the operating system, then run the user's own commands. runHostUpdate binds the
 * real logger, detected system and runner into callbacks, and runUpdate decides which of them run
 * and in what order. A failure in one stage keeps the later ones from starting. Custom commands
 * come from fragment files, which are parsed into command and description pairs and handed to sh
 * one at a time.
 */
#include "ops/update.hpp"

#include <unistd.h>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/setup.hpp"
#include "log/console.hpp"
#include "ops/common.hpp"
#include "pathx/pathx.hpp"
#include "pkgmgr/registry.hpp"
#include "run/sudo_keepalive.hpp"

namespace vessin::ops {

namespace {

const char* const kFragmentDir = "~/.config/update-commands.d";

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned: for "a" and ".conf", 1 - 5
  // would wrap to a huge offset and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Runs one stage unless skipped, giving its failure the stage prefix.
core::Status stage(bool skip, const std::function<core::Status()>& fn, const char* prefix) {
  if (skip) return core::ok();
  if (auto st = fn(); !st) return core::wrap(st.error(), prefix);
  return core::ok();
}

// Runs a fragment's commands in file order, each in its own sh, so a cd or a variable set on one
// line does not reach the next. The first failure returns, named by the line's description when it
// has one and by the fragment alone otherwise.
core::Status runFragment(const core::Context& ctx, const log::Logger& logger, run::Runner& runner,
                         const std::string& name, const std::string& data) {
  for (const auto& line : parseCustomUpdateFile(data)) {
    logger.info("custom update", {{"fragment", name}, {"desc", line.Desc}, {"cmd", line.Cmd}});
    run::Options opts;
    opts.Name = "sh";
    opts.Args = {"-c", line.Cmd};
    opts.Stdin = run::StdinInherit;
    // A command that reads the terminal may prompt first: its output must show.
    opts.Stream = true;
    auto [res, st] = runner.Run(ctx, opts);
    if (st) continue;
    if (!line.Desc.empty()) {
      return core::wrapf(st.error(), "custom update {} ({})", core::quote(line.Desc), name);
    }
    return core::wrapf(st.error(), "custom update from {}", name);
  }
  return core::ok();
}

}  // namespace

core::Status runUpdate(const UpdateFlags& flags, const UpdateStages& stages) {
  VESSIN_TRY(stage(flags.NoPull, stages.Pull, "pull config repo"));
  // Started after the pull, so a failed pull returns before there is anything to stop.
  std::function<void()> stop = stages.Keepalive();
  // From here failures are kept in st instead of returned at once, because stop() must run
  // whatever the stages give.
  core::Status st = stage(flags.NoPackages, stages.Packages, "package updates");
  if (st) st = stage(flags.NoSystem, stages.System, "system updates");
  if (st) st = stage(flags.NoCustom, stages.Custom, "custom updates");
  stop();
  return st;
}

core::Status updatePullRepo(const core::Context& ctx, const log::Logger& logger,
                            const std::string& configPath) {
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(configPath.empty() ? config::DefaultPath() : configPath));
  if (!cfg.Pull) {
    logger.info("pull turned off in the user configuration; skipping pull",
                {{"path", cfg.Repo.Path}});
    return core::ok();
  }
  // Only a missing .git means there is nothing to pull; other stat errors, such as a denied
  // permission, are returned. The kind of entry is not tested, so a .git file, as in a linked
  // worktree, passes too.
  auto gitDir = core::fsys::statPath(core::path::join({cfg.Repo.Path, ".git"}));
  if (!gitDir) {
    if (!core::isNotExist(gitDir.error())) return gitDir.error();
    logger.debug("config repo is not a git working tree; skipping pull", {{"path", cfg.Repo.Path}});
    return core::ok();
  }
  // A running apply reads its sources from the checkout until it ends; the
  // state lock keeps the pull from moving HEAD under it.
  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  VESSIN_TRY_ASSIGN(auto store, engine::LockState(ctx, statePath, logger));
  // The status is held, not returned directly, so that the lock is released after a failed pull as
  // well.
  core::Status st = engine::pullConfigRepo(ctx, cfg.Repo.Path, logger);
  (void)store->Release();
  return st;
}

core::Status updateManagers(
    const core::Context& ctx, const log::Logger& logger, const std::string& family,
    const std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>>& m) {
  // Having no manager is logged and counts as success, so the stages after this one still run.
  if (m.empty()) {
    logger.info("update: no package managers available for this family", {{"family", family}});
    return core::ok();
  }
  // The map is ordered by name, which is the order managers are updated in.
  for (const auto& [name, mgr] : m) {
    // Managers earlier in the order have already been updated when one fails; nothing is rolled
    // back.
    if (auto st = mgr->Update(ctx); !st) return core::wrapf(st.error(), "{} update", name);
  }
  return core::ok();
}

core::Status updatePackages(const core::Context& ctx, const log::Logger& logger,
                            const osinfo::OS& os) {
  return updateManagers(ctx, logger, os.Family, pkgmgr::Default(ctx, logger, os));
}

core::Status updateSystem(const core::Context& ctx, const log::Logger& logger, const osinfo::OS& os,
                          run::Runner& runner, uid_t uid) {
  if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    logger.debug("system updates: covered by apt upgrade in package stage");
    return core::ok();
  }
  if (os.Family != osinfo::kDarwin) return core::ok();
  // For uid 501 the command becomes "sudo softwareupdate -i -a"; for uid 0 it is "softwareupdate
  // -i -a" with no input attached.
  bool sudo = uid != 0;
  logger.info("softwareupdate", {{"sudo", sudo}});
  run::Options opts;
  opts.Name = sudo ? "sudo" : "softwareupdate";
  opts.Args = sudo ? std::vector<std::string>{"softwareupdate", "-i", "-a"}
                   : std::vector<std::string>{"-i", "-a"};
  // sudo may have to ask for the password on the terminal.
  opts.Stdin = sudo ? run::StdinInherit : run::StdinNone;
  return runner.Run(ctx, opts).second;
}

std::vector<CustomUpdateLine> parseCustomUpdateFile(std::string_view data) {
  std::vector<CustomUpdateLine> out;
  std::size_t start = 0;
  // With <=, a start equal to the size gives one last empty line, which is skipped: for "a\n" the
  // starts are 0 and 2, then 3 ends the loop. Text without a final newline keeps its last line.
  while (start <= data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    std::string line = trimSpace(std::string(data.substr(start, nl - start)));
    start = nl + 1;
    // The line is already trimmed, so an indented "#" is a comment too.
    if (line.empty() || line[0] == '#') continue;
    CustomUpdateLine l;
    std::size_t semi = line.find(';');
    // Without a ";" the count is npos and the whole line is the command. "brew cleanup; tidy; now"
    // gives the command "brew cleanup" and the description "tidy; now", so a command cannot
    // contain a ";" itself.
    l.Cmd = trimSpace(line.substr(0, semi));
    if (semi != std::string::npos) l.Desc = trimSpace(line.substr(semi + 1));
    // A line such as "; note" has a description but nothing to run, and is dropped.
    if (!l.Cmd.empty()) out.push_back(std::move(l));
  }
  return out;
}

core::Status updateCustomIn(const core::Context& ctx, const log::Logger& logger,
                            run::Runner& runner, const std::string& dir) {
  auto entries = core::fsys::readDir(dir);
  if (!entries) {
    if (core::isNotExist(entries.error())) {
      logger.debug("custom update: no fragment dir", {{"path", dir}});
      return core::ok();
    }
    return core::wrapf(entries.error(), "read {}", dir);
  }
  // readDir hands the entries back sorted by name in byte order.
  for (const auto& e : *entries) {
    if (e.IsDir || !endsWith(e.Name, ".conf")) continue;
    std::string path = core::path::join({dir, e.Name});
    auto data = core::fsys::readFile(path);
    // Fragments are read one by one as they are reached, so those sorted before an unreadable one
    // have already run.
    if (!data) return core::wrapf(data.error(), "read {}", path);
    VESSIN_TRY(runFragment(ctx, logger, runner, e.Name, *data));
  }
  return core::ok();
}

core::Status updateCustom(const core::Context& ctx, const log::Logger& logger,
                          run::Runner& runner) {
  return updateCustomIn(ctx, logger, runner, pathx::ExpandHome(kFragmentDir));
}

core::Status runHostUpdate(const core::Context& ctx, const UpdateFlags& flags,
                           const std::string& configPath, bool verbose) {
  log::Logger logger = log::New(verbose);
  osinfo::OS os = osinfo::Detect();
  UpdateStages stages;
  // The callbacks capture this function's locals by reference, which holds because runUpdate calls
  // them before it returns.
  stages.Pull = [&] { return updatePullRepo(ctx, logger, configPath); };
  stages.Packages = [&] { return updatePackages(ctx, logger, os); };
  stages.System = [&] { return updateSystem(ctx, logger, os, run::defaultRunner(), ::getuid()); };
  stages.Custom = [&] { return updateCustom(ctx, logger, run::defaultRunner()); };
  stages.Keepalive = [&] { return run::SudoKeepalive(ctx, logger); };
  return runUpdate(flags, stages);
}

}  // namespace vessin::ops
