#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/application.hpp"
#include "ops/common.hpp"

// The inputs of `add`: the name and bucket rules and the install block built
// from flags or from answers to prompts.
namespace vessin::ops {

// The package flags of `add`, each a list of names in the order given.
struct PackageFlags {
  std::vector<std::string> Brew;
  std::vector<std::string> Cask;
  std::vector<std::string> Tap;
  std::vector<std::string> Apt;
  std::vector<std::string> Mas;

  bool any() const {
    return !Brew.empty() || !Cask.empty() || !Tap.empty() || !Apt.empty() || !Mas.empty();
  }
};

// Asks one question and returns the answer line (the prompt() of a command).
using Asker = std::function<core::Result<InputLine>(const std::string& question)>;

// "app name is required", "invalid app name %q (no separators or traversal
// segments)" or "invalid app name %q (allowed: [a-zA-Z0-9._-])".
core::Status validateAppName(std::string_view name);

// Accepts the empty bucket and relative paths of segments made of
// [a-zA-Z0-9._-] that neither are "." or ".." nor start with "."; the first
// broken rule's "--in %q: ..." message otherwise.
core::Status validateBucket(std::string_view bucket);

// A decimal integer with an optional sign, read as a signed 64-bit value.
// Fails with "strconv.ParseInt: parsing %q: invalid syntax" or
// "... value out of range".
core::Result<int64_t> parseInt64(std::string_view text);

// label=id values as a label → id map (a repeated label keeps the last id).
// Fails with "--mas %q: expected label=id" or "--mas %q: id %q is not
// numeric: %w".
core::Result<std::map<std::string, int64_t>> parseMasFlags(const std::vector<std::string>& values);

// The install block the package flags describe: brew from --brew/--cask/--tap,
// apt from --apt, mas from --mas (its parse error returned).
core::Result<domain::InstallBlock> blockFromFlags(const PackageFlags& f);

// The install block for one manager chosen and described through questions.
// Unreadable answers count as empty. Fails with "unknown package manager %q
// (want brew/apt/mas)" or a mas parse error.
core::Result<domain::InstallBlock> promptForBlock(const Asker& ask);

}  // namespace vessin::ops
