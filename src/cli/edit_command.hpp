#pragma once

#include <functional>
#include <string>

#include "cli/command.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"

namespace vessin::cli {

// Registers one of disable, enable and remove: exactly one argument and
// --no-push. run receives the context, the logger, the name and the
// --no-push value. Returns the command, where it may declare flags of its own.
using EditAction = std::function<core::Status(const core::Context&, const log::Logger&,
                                              const std::string& name, bool noPush)>;
CLI::App* addEditCommand(Commands& cmds, const std::string& name, const std::string& shortHelp,
                         const std::string& longHelp, const EditAction& run);

}  // namespace vessin::cli
