#pragma once

#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ops/scaffold.hpp"

namespace vessin::ops {

// The inputs of `add` once its flags are parsed.
struct AddOptions {
  PackageFlags Pkgs;
  std::string Profile;  // empty: the active machine's profile
  bool NoPush = false;
  std::string Bucket;
  bool Flat = false;
  bool NonInteractive = false;
  std::string ConfigPath;  // empty: the default path
  bool Verbose = false;
  Asker Ask;  // asks for the bucket and, without package flags, the install block
};

// Scaffolds apps/<bucket>/<name>/app.yaml with the install block from the
// flags (or the answers), appends name to the profile, then commits and
// pushes both files. Fails on an invalid name or bucket, an existing
// directory, an empty install block, or a configuration, lookup, write or
// git error.
core::Status runAdd(const core::Context& ctx, const AddOptions& f, const std::string& name);

}  // namespace vessin::ops
