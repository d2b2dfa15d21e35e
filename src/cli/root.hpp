#pragma once

#include "core/context.hpp"
#include "core/result.hpp"

namespace vessin::cli {

// Builds the root command, parses the arguments and runs the selected
// command with ctx; returns its error (parse errors included).
core::Status Execute(const core::Context& ctx, int argc, const char* const* argv);

}  // namespace vessin::cli
