/*
 * Runs the script of an install block with sh, from a temporary file that lives only as long as
 * the call. Install first checks the path in Creates, then writes the text through ScriptFile,
 * chooses sudo or plain sh, and runs it. ScriptFile owns the file and removes it on every return
 * path, including failed writes.
 */
#include "pkgmgr/script.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "pathx/pathx.hpp"

namespace vessin::pkgmgr {

namespace {

bool hasRun(const domain::InstallBlock& block) {
  return block.Script && !block.Script->IsEmpty();
}

// A script's text in a temporary file only its owner can read (mkstemp makes
// it 0600), removed when the object goes.
class ScriptFile {
 public:
  ScriptFile() = default;
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  // path_ stays empty until a file exists, so a failed creation leaves nothing to unlink. Copying
  // is disabled because two owners would both remove the same file.
  ~ScriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  core::Status create(std::string_view text) {
    const char* dir = std::getenv("TMPDIR");
    // mkostemp replaces the six X characters in place, so name has to be a writable string. An
    // unset or empty TMPDIR falls back to /tmp.
    std::string name =
        core::path::join({dir != nullptr && *dir != '\0' ? dir : "/tmp", "vessin-script-XXXXXX"});
    core::fsys::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return core::wrap(core::pathError("create", name, errno), "temporary script");
    // Recorded before writing, so that the destructor also removes a file whose write or close
    // fails.
    path_ = name;
    if (auto st = core::fsys::writeAll(fd.get(), text); !st) {
      return core::wrapf(st.error(), "write {}", path_);
    }
    // Closed explicitly because a write error may only show up at close, and sh must not be
    // started on an incomplete script.
    if (auto st = fd.close(); !st) return core::wrapf(st.error(), "close {}", path_);
    return core::ok();
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

core::Status Script::Install(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!hasRun(block)) return core::ok();
  const auto& script = *block.Script;
  // An empty Creates turns the check off, and the script then runs on every install.
  if (!script.Creates.empty() && Host.PathExists(pathx::ExpandHome(script.Creates))) {
    Logger.info("script skipped (creates exists)", {{"creates", script.Creates}});
    return core::ok();
  }
  // The text may hold rendered secrets: it goes to the shell through a
  // private file, never through argv, which every local user can read.
  ScriptFile file;
  if (auto st = file.create(script.Run); !st) return core::wrap(st.error(), "script install");
  // sh gets the file as an argument, so it needs no execute permission. The false for streaming is
  // provisional and is replaced below.
  run::Options cmd = script.Sudo ? labelledCommand("sudo", {"sh", file.path()}, false, "script")
                                 : labelledCommand("sh", {file.path()}, false, "script");
  if (script.Sudo) Logger.warn("script: sudo escalation", {{"creates", script.Creates}});
  // Only the length of the text is logged, since the text itself may hold secrets.
  Logger.info("script install", {{"creates", script.Creates},
                                 {"len", script.Run.size()},
                                 {"sudo", script.Sudo},
                                 {"interactive", Interactive}});
  // The || binds before the ?:, so either flag is enough. With Interactive off and Sudo on, the
  // input is inherited for sudo, but the output is echoed only if Stream is set.
  cmd.Stdin = Interactive || script.Sudo ? run::StdinInherit : run::StdinNone;
  cmd.Stream = Interactive || Stream;
  auto [res, st] = runner().Run(ctx, cmd);
  if (!st) return core::wrap(st.error(), "script install");
  return core::ok();
}

// The effects of a free-form script are unknown here, so this warns and still reports success, and
// the uninstall as a whole can go on.
core::Status Script::Uninstall(const core::Context&, const domain::InstallBlock& block) const {
  if (hasRun(block)) {
    Logger.warn("script: no automatic uninstall; revert the original script's effects by hand");
  }
  return core::ok();
}

}  // namespace vessin::pkgmgr
