#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/fsys.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "run/runner.hpp"

namespace vessin::pkgmgr {

// One system package manager. Each acts only on its own section of the
// install block it is given and succeeds without running anything when that
// section is absent or empty. Implementations keep no state between calls.
class PackageManager {
 public:
  virtual ~PackageManager() = default;
  // True when the manager's work adds to that of an application's primary
  // manager; false when it competes for the primary place.
  virtual bool Additive() const = 0;
  // Whether the manager can be used on this host.
  virtual bool Available(const core::Context& ctx) const = 0;
  // Brings the manager's section of the block onto the host.
  virtual core::Status Install(const core::Context& ctx,
                               const domain::InstallBlock& block) const = 0;
  // The registry key, equal to the manager's section name in an install block.
  virtual std::string Name() const = 0;
  // Removes what the manager's section of the block names.
  virtual core::Status Uninstall(const core::Context& ctx,
                                 const domain::InstallBlock& block) const = 0;
  // Brings everything the manager installed up to date.
  virtual core::Status Update(const core::Context& ctx) const = 0;
};

// The host queries the managers rely on. The defaults ask this machine; tests
// replace them so nothing depends on (or touches) the real host.
struct HostQueries {
  // The program's real user id.
  std::function<uid_t()> Uid = [] { return ::getuid(); };
  // The executable a run of the name would start (run::LookPath).
  std::function<core::Result<std::string>(const std::string&)> LookPath = run::LookPath;
  // Whether a file-status query on the path succeeds (symbolic links followed).
  std::function<bool(const std::string&)> PathExists = core::fsys::exists;
  // The whole content of a file.
  std::function<core::Result<std::string>(const std::string&)> ReadFile = core::fsys::readFile;
  // Whether the host is macOS (decided by how the program was built).
  std::function<bool()> MacOs = [] {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
  };
};

// Options for running name with args: no standard input, the inherited
// environment, output captured and not echoed.
run::Options quietCommand(std::string name, std::vector<std::string> args);

// The same, with the output echoed live behind the label when stream is set
// (the label is given either way).
run::Options labelledCommand(std::string name, std::vector<std::string> args, bool stream,
                             std::string label);

// head followed by tail.
std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail);

}  // namespace vessin::pkgmgr
