#pragma once

#include <string>

#include "cli/command.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "log/logger.hpp"

// What disable, enable and remove share: the application they act on and
// the commit that records their edit.
namespace vessin::cli {

// An application found for editing, disabled or not.
struct EditTarget {
  config::Config cfg;
  std::string dir;       // the directory holding app.yaml
  std::string manifest;  // dir/app.yaml
  domain::Application app;
};

// Loads the user configuration (--config or the default path), finds the
// application's directory and decodes its app.yaml without validating it.
// Configuration and lookup errors are returned unchanged; a manifest that
// cannot be read or decoded fails with "load app: %w".
core::Result<EditTarget> openApp(const globalFlags& g, const std::string& name);

// Registers one of the three commands: exactly one argument and --no-push.
// run receives the context, the logger, the name and the --no-push value.
using EditAction = std::function<core::Status(const core::Context&, const log::Logger&,
                                              const std::string& name, bool noPush)>;
void addEditCommand(Commands& cmds, const std::string& name, const std::string& shortHelp,
                    const std::string& longHelp, EditAction run);

}  // namespace vessin::cli
