/*
 * Registers the doctor subcommand, which runs the host checks from ops and presents their results.
 * Each result becomes either a printed line or an element of a JSON array, and failures are
 * counted the same way in both modes. The output is complete before the count decides the exit
 * status, so a failing host still gets its full report.
 */
#include <cstdio>

#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "config/config.hpp"
#include "ops/doctor.hpp"

namespace vessin::cli {

namespace {

const char* const kDoctorLong =
    "doctor checks that this host is ready for vessin: the user\n"
    "configuration, the repository checkout and its remote, the active\n"
    "machine, the state file and its lock, git, the package managers of\n"
    "this host, the secret stores the machine references, and that the\n"
    "destinations can be written. Each check prints one line, ok, warn or\n"
    "fail, with the fix for warn and fail. Nothing is changed. The exit\n"
    "status is 1 when any check fails.";

// The switch has no default, so compilers can warn when a new level is not handled. The return
// after it covers values outside the enum and picks "fail", so an unknown level does not pass as
// ok.
const char* levelName(ops::CheckLevel l) {
  switch (l) {
    case ops::CheckLevel::Ok:
      return "ok";
    case ops::CheckLevel::Warn:
      return "warn";
    case ops::CheckLevel::Fail:
      return "fail";
  }
  return "fail";
}

Json checkJson(const ops::CheckResult& r) {
  Json c = {{"name", r.Name}, {"level", levelName(r.Level)}, {"reason", r.Reason}};
  // Readers of the JSON must treat "fix" as optional: it is left out for passing checks and for
  // warnings or failures that carry no advice.
  if (r.Level != ops::CheckLevel::Ok && !r.Fix.empty()) c["fix"] = r.Fix;
  return c;
}

}  // namespace

void newDoctorCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  CLI::App* app = cmds.add(
      "doctor", "Check that this host is ready for vessin", kDoctorLong, ArgCount::exactly(0),
      [&g](const core::Context& ctx, const std::vector<std::string>&) -> core::Status {
        std::string path = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
        int failed = 0;
        Json checks = Json::array();
        for (const auto& r : ops::runDoctor(ctx, path, ops::DoctorHost{})) {
          // Warnings are not counted. With two ok, one warn and one fail, failed is 1, "ok" is
          // false and the command ends in an error; without the fail, the same host reports true
          // and exits normally.
          if (r.Level == ops::CheckLevel::Fail) failed++;
          if (g.Json) {
            checks.push_back(checkJson(r));
          } else {
            std::printf("%s\n", ops::formatCheck(r).c_str());
          }
        }
        std::fflush(stdout);
        // The document goes out before the error return below, so a script can read which checks
        // failed even though the command exits non-zero.
        if (g.Json) VESSIN_TRY(printJson({{"ok", failed == 0}, {"checks", std::move(checks)}}));
        if (failed > 0) return core::errorf("doctor: {} check(s) failed", failed);
        return core::ok();
      });
  addJsonFlag(app, g.Json);
}

}  // namespace vessin::cli
