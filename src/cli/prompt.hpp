#pragma once

#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ops/common.hpp"

namespace vessin::cli {

// The process-wide reader of standard input.
ops::LineReader& stdinReader();

// Prints a prompt on standard output (no line feed) and reads the answer line.
core::Result<ops::InputLine> prompt(const core::Context& ctx, const std::string& question);

}  // namespace vessin::cli
