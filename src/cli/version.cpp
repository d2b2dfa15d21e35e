/*
 * Registers the command that prints the version and a newline; it accepts any number of arguments
 * and ignores them.
 */
#include <iostream>

#include "cli/command.hpp"
#include "version/version.hpp"

namespace vessin::cli {

void newVersionCmd(Commands& cmds) {
  cmds.add("version", "Print the vessin version", "", ArgCount::any(),
           [](const core::Context&, const std::vector<std::string>&) -> core::Status {
             std::cout << version::kVersion << '\n' << std::flush;
             return core::ok();
           });
}

}  // namespace vessin::cli
