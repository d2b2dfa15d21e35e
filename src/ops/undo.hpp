#pragma once

#include <cstdio>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"

namespace vessin::ops {

// The inputs of `undo`.
struct UndoOptions {
  std::string ConfigPath;  // empty: the default path
  bool Verbose = false;
  bool List = false;  // only list the runs that can be undone
};

// Puts the machine's files back to what they were before the last
// journalled apply: replaced files get their old content and mode, files it
// created are removed, directories it created go when empty, and the state
// returns to the document the apply started from. A file changed since that
// apply is moved aside first, with a warning. Packages are not uninstalled;
// the packages the apply installed are listed. With List, prints the runs
// that can be undone, newest first.
core::Status runUndo(const core::Context& ctx, const UndoOptions& o, std::FILE* out);

}  // namespace vessin::ops
