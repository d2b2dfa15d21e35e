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
// entry. OnDisk is empty when the file is gone.
struct Drift {
  std::string Dst;
  std::string Strategy;
  std::string SourceApp;
  std::string Recorded;
  std::string OnDisk;
};

// Every entry of the store whose on-disk hash (taken as the strategy records
// it) differs from the recorded one or whose path is gone, sorted by
// destination. Entries that cannot be hashed for another reason are left out.
std::vector<Drift> findDrifts(const state::Store& store);

// The block shown before each question: an empty line, the destination, its
// app and strategy, and both hashes cut to 12 characters.
std::string printDrift(const Drift& d);

// How the user wants one drift reconciled.
enum class FixChoice { Git, Machine, Skip, Quit };

// Asks on out until the answer is one of g/git, m/machine, s/skip (or empty),
// q/quit, case and surrounding blanks ignored. End of input and read failures
// answer quit; only a cancelled context is returned as an error.
core::Result<FixChoice> promptFixDecision(const core::Context& ctx, LineReader& in, std::FILE* out);

}  // namespace vessin::ops
