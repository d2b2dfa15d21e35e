#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/state.hpp"

namespace vessin::state {

// How a recorded destination compares with the disk.
enum DriftStatus : int {
  DriftUntracked = 0,  // no entry in the state ("unknown")
  DriftNone = 1,       // the on-disk hash equals the recorded one
  DriftMissing = 2,    // the path no longer exists
  DriftModified = 3,   // the on-disk hash differs
};

// "unknown", "none", "missing", "modified"; "unknown" for any other value.
std::string_view String(DriftStatus s);

// The on-disk hash of a destination as the strategy records it: for
// "symlink" the link's target text (a readlink failure returned unchanged),
// otherwise the file's bytes.
core::Result<std::string> HashOnDisk(const std::string& dst, std::string_view strategy);

// Compares a destination with its entry. No entry → DriftUntracked; a path
// that no longer exists → DriftMissing; any other failure to hash it is
// returned as an error (the status is then DriftUntracked).
core::Result<DriftStatus> Detect(const Store& store, const std::string& dst);

}  // namespace vessin::state
