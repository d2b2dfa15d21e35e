#pragma once

#include <cstdio>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ops/common.hpp"

namespace vessin::ops {

// Where a fix session reads answers and prints drifts, questions and outcomes.
struct FixIO {
  LineReader& In;
  std::FILE* Out;
};

// Holds the state lock while it asks about every drifted file: git removes
// the file and its entry, machine copies a plain copy's file back into the
// repository, skip leaves it, quit stops asking. Saves the state, commits and
// pushes the back-ported sources, and releases the lock on every path.
core::Status runFix(const core::Context& ctx, const std::string& configPath, bool verbose,
                    bool noPush, const FixIO& io);

}  // namespace vessin::ops
