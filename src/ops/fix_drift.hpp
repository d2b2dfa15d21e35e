#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ops/common.hpp"
#include "state/state.hpp"

namespace vessin::ops {

// One recorded destination whose content on disk no longer matches its
// entry. OnDisk is empty when the file is gone or replaced by something of
// another kind, which OnDiskKind then names ("regular file", "directory", ...).
struct Drift {
  std::string Dst;
  std::string Strategy;
  std::string SourceApp;
  std::string Recorded;
  std::string OnDisk;
  std::string OnDiskKind;
  // A drift of permission bits only: the declared mode ("0644") and the bits
  // found, with the content as recorded. Empty for every other drift.
  std::string DeclaredMode{};
  unsigned OnDiskMode = 0;
};

// Every entry of the store whose on-disk hash (taken as the strategy records
// it) differs from the recorded one, whose path is gone, or whose path now
// holds another kind of thing (a link saved over as a file), or whose
// permission bits differ from the mode its item declares, sorted by
// destination. Entries that cannot be read for another reason are left out.
std::vector<Drift> findDrifts(const state::Store& store);

// The block shown before each question: an empty line, the destination, its
// app and strategy, and both hashes cut to 12 characters.
std::string printDrift(const Drift& d);

// How the user wants one drift reconciled; Diff asks to see the change first,
// Merge merges the repository's rendering into the file on disk.
enum class FixChoice { Git, Machine, Skip, Quit, Diff, Merge };

// Asks on out until the answer is one of g/git, m/machine, s/skip (or empty),
// q/quit, d/diff, 3/merge, case and surrounding blanks ignored. End of input and read failures
// answer quit; only a cancelled context is returned as an error.
core::Result<FixChoice> promptFixDecision(const core::Context& ctx, LineReader& in, std::FILE* out);

}  // namespace vessin::ops
