/*
 * Checks a whole configuration repository and reports its problems as text or JSON. The directory
 * is settled first, from --repo or the user configuration, and must exist before the validator is
 * run on it. Problems are printed in full and then also turned into an error, so the command fails
 * in both output forms.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "config/config.hpp"
#include "core/fsys.hpp"
#include "ops/validate.hpp"

namespace vessin::cli {

namespace {

core::Status runValidate(const core::Context& ctx, const GlobalFlags& g, std::string repo,
                         bool json) {
  // The user configuration is read only when no repository was named, so --repo works on a machine
  // that has none.
  if (repo.empty()) {
    VESSIN_TRY_ASSIGN(config::Config cfg,
                      config::Load(g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath));
    repo = cfg.Repo.Path;
  }
  // A relative path is resolved here, so later messages and the JSON name the full location.
  auto abs = core::fsys::absolute(repo);
  if (!abs) return core::wrapf(abs.error(), "--repo {}", repo);
  auto st = core::fsys::statPath(*abs);
  if (!st) return core::wrapf(st.error(), "repository {}", *abs);
  if (!S_ISDIR(st->st_mode)) return core::errorf("repository {}: not a directory", *abs);
  ops::ValidateReport report = ops::ValidateRepo(ctx, *abs);
  if (json) {
    Json problems = Json::array();
    for (const auto& p : report.Problems)
      problems.push_back({{"file", p.File}, {"line", p.Line}, {"message", p.Message}});
    // "ok" and the count below come from the report, not from the JSON array, which is moved from
    // here.
    VESSIN_TRY(printJson({{"repo", *abs},
                          {"ok", report.Problems.empty()},
                          {"applications", report.Apps},
                          {"profiles", report.Profiles},
                          {"machines", report.Machines},
                          {"problems", std::move(problems)}}));
    if (report.Problems.empty()) return core::ok();
    return core::errorf("{} problem(s) in {}", report.Problems.size(), *abs);
  }
  for (const auto& p : report.Problems)
    std::cout << ops::FormatProblem(p) << "\n";
  // Flushed before the error is returned, so the problem lines are out before a caller can print
  // it. Two problems give two lines and then the error "2 problem(s) in" followed by the path.
  std::cout << std::flush;
  if (!report.Problems.empty()) {
    return core::errorf("{} problem(s) in {}", report.Problems.size(), *abs);
  }
  std::cout << report.Apps << " applications, " << report.Profiles << " profiles, "
            << report.Machines << " machines: ok\n"
            << std::flush;
  return core::ok();
}

}  // namespace

void newValidateCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto repo = std::make_shared<std::string>();
  CLI::App* app = cmds.add(
      "validate", "Check every application, profile and machine of a config repo",
      "validate loads every document of the config repository, not only the active machine's, "
      "and prints each mistake a run would refuse or trip over as path:line: message. It takes "
      "no lock, does not pull and needs no network, so it suits a pre-commit hook.",
      ArgCount::exactly(0), [&g, repo](const core::Context& ctx, const std::vector<std::string>&) {
        return runValidate(ctx, g, *repo, g.Json);
      });
  app->add_option("--repo", *repo,
                  "repository to check (default: repo.path of the user configuration)");
  addJsonFlag(app, g.Json);
}

}  // namespace vessin::cli
