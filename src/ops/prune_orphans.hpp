#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"
#include "ops/common.hpp"
#include "state/state.hpp"

namespace vessin::ops {

// How many orphans were removed (or were already gone) and how many stayed.
struct PruneCounts {
  int Pruned = 0;
  int Kept = 0;
};

// Where a prune session reads answers and prints: the listing and prompts go
// to out, removal failures to errOut.
struct PruneIO {
  LineReader& In;
  std::FILE* Out;
  std::FILE* ErrOut;
  log::Logger Logger = {};  // warnings about files moved aside; unset: a console logger
  // A dry run hands each file it would move aside here when set.
  std::function<void(const std::string& path, const state::FileEntry& entry)> ShowMovedAside{};
};

// Lists the orphans with the app that managed each, then asks about each one
// in order (every one approved when yes) and takes the approved paths away
// without recursing: what is exactly as recorded is removed, anything edited
// since (or of another kind now) is moved aside to a ".vessin-backup-" name
// with one warning naming both paths. A path taken away or already missing
// loses its state entry; a failure prints "remove %s: %v" on errOut and keeps
// the entry. Only y or Y (blanks around ignored) approves; at the end of input
// every remaining orphan is kept. A dry run asks nothing, logs what it would
// remove or move aside, and leaves disk and store alone. Fails with "read
// prompt: %w" when reading an answer fails; the store is not saved here.
core::Result<PruneCounts> pruneOrphans(const core::Context& ctx, state::Store& store,
                                       const std::vector<std::string>& orphans, bool yes,
                                       const PruneIO& io, bool dryRun = false);

// The result once the lock has been released: a failed release replaces a
// success with "release state lock: %w" and is dropped silently otherwise.
core::Status releaseAfter(core::Status result, const std::function<core::Status()>& release);

// The inputs of `prune` once its flags are parsed.
struct PruneOptions {
  std::string ConfigPath;  // empty: the default path
  std::string Machine;     // empty: the user configuration's machine
  bool Verbose = false;
  bool Yes = false;
  bool NoPull = false;  // skip the automatic pull of the repository
  bool DryRun = false;  // list what would go; change nothing
};

// Plans the active machine under the state lock, finds the recorded files no
// longer declared and prunes them as pruneOrphans does, printing on io.out;
// saves the state and releases the lock (see releaseAfter).
core::Status runPrune(const core::Context& ctx, const PruneOptions& o, const PruneIO& io);

}  // namespace vessin::ops
