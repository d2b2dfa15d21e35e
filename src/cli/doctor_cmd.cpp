#include <cstdio>

#include "cli/command.hpp"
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

}  // namespace

void newDoctorCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  cmds.add("doctor", "Check that this host is ready for vessin", kDoctorLong, ArgCount::exactly(0),
           [&g](const core::Context& ctx, const std::vector<std::string>&) -> core::Status {
             std::string path = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
             int failed = 0;
             for (const auto& r : ops::runDoctor(ctx, path, ops::DoctorHost{})) {
               std::printf("%s\n", ops::formatCheck(r).c_str());
               if (r.Level == ops::CheckLevel::Fail) failed++;
             }
             std::fflush(stdout);
             if (failed > 0) return core::errorf("doctor: {} check(s) failed", failed);
             return core::ok();
           });
}

}  // namespace vessin::cli
