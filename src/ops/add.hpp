#pragma once

#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ops/scaffold.hpp"

namespace vessin::ops {

// The inputs of `add` once its flags are parsed.
struct AddOptions {
  PackageFlags pkgs;
  std::string profile;  // empty: the active machine's profile
  bool noPush = false;
  std::string bucket;
  bool flat = false;
  bool nonInteractive = false;
  std::string configPath;  // empty: the default path
  bool verbose = false;
  Asker ask;  // asks for the bucket and, without package flags, the install block
};

// Scaffolds apps/<bucket>/<name>/app.yaml with the install block from the
// flags (or the answers), appends name to the profile, then commits and
// pushes both files. Fails on an invalid name or bucket, an existing
// directory, an empty install block, or a configuration, lookup, write or
// git error.
core::Status runAdd(const core::Context& ctx, const AddOptions& f, const std::string& name);

}  // namespace vessin::ops
