#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"

// Checking a whole configuration repository without touching the host:
// every application, profile and machine, not only the active machine's.
namespace vessin::ops {

// One mistake: the file (relative to the repository root when inside it),
// its 1-based line (0 when no line applies) and what is wrong.
struct Problem {
  std::string File;
  int Line = 0;
  std::string Message;
};

struct ValidateReport {
  int Apps = 0;
  int Profiles = 0;
  int Machines = 0;
  std::vector<Problem> Problems;  // sorted by file and line, each once
};

// Loads every document of the repository at root and checks what a run
// would refuse or trip over: decoding and document rules, references
// between documents (depends_on, excludes, extends, overrides), template
// syntax, sources missing from or leaving their application's directory,
// and, for every machine, for_each variables, depends_on cycles and
// destinations (empty, relative, or written twice). Needs no lock, no pull
// and no network.
ValidateReport ValidateRepo(const core::Context& ctx, const std::string& root);

// "path:line: message" ("path: message" without a line).
std::string FormatProblem(const Problem& p);

}  // namespace vessin::ops
